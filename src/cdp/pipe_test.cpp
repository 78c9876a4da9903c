// The pipe's router against a scripted browser end on the socket pair: ids
// mapped both ways, an outside conversation's session put in and taken out,
// sessions routed to the conversation that opened them, and a reply past the
// cap failing only its call.
#include "cdp/pipe.h"

#include <sys/socket.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/client.h"

namespace vesk::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

agent::Ctx within() { return agent::Ctx::Background().WithTimeout(5s); }

// The browser's end: reads NUL-ended commands, writes what the test says.
struct Browser {
  osutil::UniqueFd fd;
  std::string buffered;

  jsx::Value next() {
    for (;;) {
      if (size_t nul = buffered.find('\0'); nul != std::string::npos) {
        std::string msg = buffered.substr(0, nul);
        buffered.erase(0, nul + 1);
        return jsx::Decode(msg).value();
      }
      char chunk[4096];
      const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }
  void write(std::string_view msg) {
    std::string out(msg);
    out.push_back('\0');
    ASSERT_EQ(::send(fd.Get(), out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  }
};

struct Rig {
  Browser browser;
  std::shared_ptr<BrowserPipe> pipe;
  explicit Rig(size_t cap = 32u << 20) {
    auto ends = BrowserPipe::MakeEnds().value();
    browser.fd = std::move(ends.browsers);
    pipe = BrowserPipe::Start(std::move(ends.ours), cap);
  }
  // Opens an outside conversation; the browser answers its attach with `sid`.
  std::unique_ptr<MessageConn> session(std::string_view sid, SessionOptions opts = {}) {
    std::unique_ptr<MessageConn> out;
    std::thread opener([&] { out = pipe->OpenSession(within(), "", std::move(opts)).value(); });
    jsx::Value attach = browser.next();
    EXPECT_EQ(jsx::Str(jsx::Get(attach, "method")), "Target.attachToBrowserTarget");
    browser.write(fmt::format(R"({{"id":{},"result":{{"sessionId":"{}"}}}})", jsx::Num(jsx::Get(attach, "id")), sid));
    opener.join();
    return out;
  }
};

TEST(BrowserPipe, MapsIdsAndSessionsOfEachConversation) {
  Rig r;
  auto root = r.pipe->OpenRoot().value();
  auto a = r.session("SA");
  auto b = r.session("SB");

  // Both send id 7; each gets its own reply back, with its own id and
  // without the session the pipe put in.
  ASSERT_TRUE(a->Write(R"({"id":7,"method":"Browser.getVersion"})"));
  jsx::Value fromA = r.browser.next();
  EXPECT_EQ(jsx::Str(jsx::Get(fromA, "sessionId")), "SA");
  ASSERT_TRUE(b->Write(R"({"id":7,"method":"Browser.getVersion"})"));
  jsx::Value fromB = r.browser.next();
  EXPECT_EQ(jsx::Str(jsx::Get(fromB, "sessionId")), "SB");
  EXPECT_NE(jsx::Num(jsx::Get(fromA, "id")), jsx::Num(jsx::Get(fromB, "id")));
  r.browser.write(fmt::format(R"({{"id":{},"result":{{"who":"b"}},"sessionId":"SB"}})", jsx::Num(jsx::Get(fromB, "id"))));
  r.browser.write(fmt::format(R"({{"id":{},"result":{{"who":"a"}},"sessionId":"SA"}})", jsx::Num(jsx::Get(fromA, "id"))));
  for (auto [conn, who] : {std::pair{a.get(), "a"}, std::pair{b.get(), "b"}}) {
    auto got = conn->Read().value();
    auto v = jsx::Decode(got.payload).value();
    EXPECT_EQ(jsx::Num(jsx::Get(v, "id")), 7) << got.payload;
    EXPECT_EQ(jsx::Str(jsx::Path(v, {"result", "who"})), who);
    EXPECT_TRUE(jsx::Get(v, "sessionId").IsAbsent()) << got.payload;
  }

  // A tab session A opens is A's: its events reach A alone, with their
  // session; B may not send on it.
  r.browser.write(R"({"method":"Target.attachedToTarget","params":{"sessionId":"TA","targetInfo":{"type":"page"}},"sessionId":"SA"})");
  EXPECT_THAT(a->Read().value().payload, HasSubstr("Target.attachedToTarget"));
  r.browser.write(R"({"method":"Runtime.consoleAPICalled","params":{},"sessionId":"TA"})");
  EXPECT_THAT(a->Read().value().payload, HasSubstr(R"("sessionId":"TA")"));
  ASSERT_TRUE(b->Write(R"({"id":8,"sessionId":"TA","method":"Runtime.evaluate"})"));
  auto refused = jsx::Decode(b->Read().value().payload).value();
  EXPECT_EQ(jsx::Num(jsx::Path(refused, {"error", "code"})), -32001);

  // Events of no outside session are the service's, ids too.
  r.browser.write(R"({"method":"Target.targetCreated","params":{}})");
  EXPECT_THAT(root->Read().value().payload, HasSubstr("Target.targetCreated"));
  ASSERT_TRUE(root->Write(R"({"id":1,"method":"Target.getTargets"})"));
  jsx::Value fromRoot = r.browser.next();
  EXPECT_TRUE(jsx::Get(fromRoot, "sessionId").IsAbsent());
  r.browser.write(fmt::format(R"({{"id":{},"result":{{}}}})", jsx::Num(jsx::Get(fromRoot, "id"))));
  EXPECT_EQ(jsx::Num(jsx::Get(jsx::Decode(root->Read().value().payload).value(), "id")), 1);

  // Closing A detaches its tab session and then its own.
  a->Close();
  jsx::Value first = r.browser.next(), second = r.browser.next();
  EXPECT_EQ(jsx::Str(jsx::Get(first, "method")), "Target.detachFromTarget");
  EXPECT_EQ(jsx::Str(jsx::Path(first, {"params", "sessionId"})), "TA");
  EXPECT_EQ(jsx::Str(jsx::Path(second, {"params", "sessionId"})), "SA");
}

// The browser reads a message with "id" or "sessionId" twice as an error
// answered with the first id, which the router never mapped: the reply would
// reach whichever conversation's call has that number. Such messages are
// answered here, as the browser would, and never sent.
TEST(BrowserPipe, AMessageTheBrowserWouldReadOtherwiseIsRefused) {
  Rig r;
  auto a = r.session("SA");
  const struct {
    std::string_view name;
    std::string msg;
  } cases[] = {
      {"id twice", R"({"id":3,"id":4,"method":"Browser.getVersion"})"},
      {"id twice, escaped", R"({"id":3,"\u0069d":4,"method":"Browser.getVersion"})"},
      {"session twice", R"({"id":3,"sessionId":"SA","sessionId":"ROOT","method":"Runtime.evaluate"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(a->Write(c.msg)) << c.name;
    auto v = jsx::Decode(a->Read().value().payload).value();
    EXPECT_EQ(jsx::Num(jsx::Get(v, "id")), 3) << c.name;
    EXPECT_EQ(jsx::Num(jsx::Path(v, {"error", "code"})), -32600) << c.name;
  }
  // None reached the browser: the next thing it reads is the next good call.
  ASSERT_TRUE(a->Write(R"({"id":5,"method":"Browser.getVersion"})"));
  jsx::Value got = r.browser.next();
  EXPECT_EQ(jsx::Str(jsx::Get(got, "method")), "Browser.getVersion");
  EXPECT_EQ(jsx::Str(jsx::Get(got, "sessionId")), "SA");
}

TEST(BrowserPipe, AReplyPastTheCapFailsOnlyItsCall) {
  Rig r(4096);
  auto c = Client::Over(r.pipe->OpenRoot().value(), {}, {});
  auto big = std::async(std::launch::async, [&] { return c->Call(within(), "", "Page.captureScreenshot"); });
  jsx::Value asked = r.browser.next();
  r.browser.write(fmt::format(R"({{"id":{},"result":{{"data":"{}"}}}})", jsx::Num(jsx::Get(asked, "id")),
                              std::string(100000, 'A')));
  auto failed = big.get();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr(kReplyTooLargeText));

  // The next call on the same connection gets its answer.
  auto small = std::async(std::launch::async, [&] { return c->Call(within(), "", "Browser.getVersion"); });
  asked = r.browser.next();
  r.browser.write(fmt::format(R"({{"id":{},"result":{{"ok":true}}}})", jsx::Num(jsx::Get(asked, "id"))));
  auto answered = small.get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_THAT(*answered, HasSubstr("ok"));
  EXPECT_FALSE(c->Done());
}

// The calls of a conversation that leaves go with it; another's stay and
// get their replies.
TEST(BrowserPipe, AConversationThatLeavesTakesItsUnansweredCallsAlong) {
  Rig r;
  auto a = r.session("SA");
  auto b = r.session("SB");
  ASSERT_TRUE(b->Write(R"({"id":1,"method":"Runtime.evaluate"})"));
  const jsx::Value fromB = r.browser.next();

  constexpr int kCalls = 200;
  const std::string longID(1000, '7');
  std::thread browser([&] {
    for (int i = 0; i < kCalls + 1; ++i) r.browser.next();  // the calls, then the detach
  });
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(a->Write(fmt::format(R"({{"id":{}{},"method":"Runtime.evaluate"}})", longID, i)));
  }
  EXPECT_EQ(r.pipe->PendingCalls(), static_cast<size_t>(kCalls) + 1);
  a->Close();
  browser.join();
  EXPECT_EQ(r.pipe->PendingCalls(), 1u);

  r.browser.write(fmt::format(R"({{"id":{},"result":{{}},"sessionId":"SB"}})", jsx::Num(jsx::Get(fromB, "id"))));
  EXPECT_THAT(b->Read().value().payload, HasSubstr(R"("id":1)"));
  EXPECT_EQ(r.pipe->PendingCalls(), 0u);
}

// Past its bound of unanswered calls a conversation's call is answered at
// once, as the browser would answer it: a call on one of its tab sessions
// with that session, so that the client finds the call it answers.
TEST(BrowserPipe, ACallPastTheBoundIsAnsweredWhereItWasMade) {
  Rig r;
  auto a = r.session("SA", {.maxPending = 1});
  r.browser.write(R"({"method":"Target.attachedToTarget","params":{"sessionId":"TA","targetInfo":{"type":"page"}},"sessionId":"SA"})");
  EXPECT_THAT(a->Read().value().payload, HasSubstr("Target.attachedToTarget"));
  ASSERT_TRUE(a->Write(R"({"id":1,"sessionId":"TA","method":"Runtime.evaluate"})"));
  EXPECT_EQ(jsx::Str(jsx::Get(r.browser.next(), "sessionId")), "TA");
  const struct {
    std::string_view name, msg, session;
  } cases[] = {
      {"on a tab session", R"({"id":2,"sessionId":"TA","method":"Runtime.evaluate"})", "TA"},
      {"on its own", R"({"id":3,"method":"Browser.getVersion"})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(a->Write(c.msg)) << c.name;
    auto v = jsx::Decode(a->Read().value().payload).value();
    EXPECT_EQ(jsx::Str(jsx::Path(v, {"error", "message"})), kTooManyPendingText) << c.name;
    if (c.session.empty()) {
      EXPECT_TRUE(jsx::Get(v, "sessionId").IsAbsent()) << c.name;
    } else {
      EXPECT_EQ(jsx::Str(jsx::Get(v, "sessionId")), c.session) << c.name;
    }
  }
}

TEST(BrowserPipe, TheBrowserGoingEndsEveryConversation) {
  Rig r;
  auto root = r.pipe->OpenRoot().value();
  auto a = r.session("SA");
  r.browser.fd.Reset();
  EXPECT_FALSE(root->Read());
  EXPECT_FALSE(a->Read());
  EXPECT_TRUE(r.pipe->Ended());
  EXPECT_FALSE(r.pipe->OpenRoot());
  EXPECT_FALSE(r.pipe->Call(within(), "Browser.getVersion"));
}

}  // namespace
}  // namespace vesk::cdp
