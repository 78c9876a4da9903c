// The helper connection over a socket pair, with the test as the helper:
// request lines, replies matched by id, cancellation and deadlines, the
// line limit, the notices, the token file and the helper hanging up.
#include "computer/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "computer/lease.h"
#include "testkit/testkit.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

// The helper's end of a socket pair, read and written by the test.
class HelperEnd {
 public:
  explicit HelperEnd(int fd) : fd_(fd) {}
  ~HelperEnd() { Close(); }

  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  jsx::Value ReadRequest() { return jsx::Decode(ReadLine()).value_or(jsx::Value()); }
  void Write(std::string_view s) {
    std::string line = std::string(s) + "\n";
    for (size_t off = 0; off < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
  std::string buf_;
};

// A client over a socket pair whose hooks write what they hear into `heard`.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    helper = std::make_unique<HelperEnd>(fds[1]);
    hostHooks h;
    h.onAbort = [this](std::string r) { hear(fmt::format("aborted '{}'", r)); };
    h.onPaused = [this](std::string r, int64_t at) { hear(fmt::format("paused '{}' {}", r, at)); };
    h.onResumed = [this] { hear("resumed"); };
    h.onCursor = [this](computerapi::CursorState c) {
      hear(fmt::format("cursor {},{} {} {}", c.X, c.Y, c.Action, c.UpdatedAt));
    };
    h.onCursorShape = [this](std::string s) { hear("shape " + s); };
    h.onDisplay = [this](displayNotice n) {
      hear(fmt::format("display {} '{}' {}", n.displays.size(), n.activeDisplayID,
                       n.virtualDisplay ? n.virtualDisplay->Mode : "-"));
    };
    h.onDisconnect = [this] { ++disconnects; };
    client = newHostClient(osutil::UniqueFd(fds[0]), std::move(h));
  }

  void hear(std::string s) {
    std::lock_guard lock(mu);
    heard.push_back(std::move(s));
  }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mu);
    return heard;
  }

  std::future<HelperResult<jsx::Value>> CallAsync(std::string method, Scope scope = {},
                                                  jsx::Value params = jsx::Value(), std::string token = "t0k") {
    return std::async(std::launch::async, [this, method, scope, params, token] {
      return client->call(scope, token, method, params);
    });
  }

  std::unique_ptr<HelperEnd> helper;
  std::shared_ptr<hostClient> client;
  std::mutex mu;
  std::vector<std::string> heard;
  std::atomic<int> disconnects{0};
};

std::string textOf(const HelperResult<jsx::Value>& r) {
  if (r) return "ok " + jsx::Marshal(*r).value_or("?");
  return r.error().Text();
}

TEST(TransportTest, RequestLinesAndRepliesInAnyOrder) {
  Pair p;
  auto a = p.CallAsync("win.list", {}, jsx::Obj({{"blockedNames", jsx::List{"1password"}}}));
  auto b = p.CallAsync("app.list");
  jsx::Value first = p.helper->ReadRequest();
  jsx::Value second = p.helper->ReadRequest();
  const int64_t id1 = static_cast<int64_t>(jsx::Num(jsx::Get(first, "id")));
  const int64_t id2 = static_cast<int64_t>(jsx::Num(jsx::Get(second, "id")));
  EXPECT_EQ(std::min(id1, id2), 1);
  EXPECT_EQ(std::max(id1, id2), 2);
  // Each reply names the method it answers; the later id is answered first.
  const jsx::Value& later = id1 > id2 ? first : second;
  const jsx::Value& earlier = id1 > id2 ? second : first;
  for (const jsx::Value* req : {&later, &earlier}) {
    p.helper->Write(fmt::format(R"({{"id":{},"result":{{"m":"{}"}}}})", jsx::Str(jsx::Get(*req, "id")),
                                jsx::Str(jsx::Get(*req, "method"))));
  }
  EXPECT_EQ(textOf(a.get()), R"(ok {"m":"win.list"})");
  EXPECT_EQ(textOf(b.get()), R"(ok {"m":"app.list"})");

  // The exact lines, params and token only when given; a helper's error.
  auto bare = p.CallAsync("env.probe", {}, jsx::Value(), "");
  EXPECT_EQ(p.helper->ReadLine(), R"({"id":3,"method":"env.probe"})");
  p.helper->Write(R"({"id":3,"error":{"code":"screen_locked","message":"屏幕已锁定"}})");
  auto r = bare.get();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().host());
  EXPECT_EQ(r.error().host()->Code, "screen_locked");
  EXPECT_EQ(r.error().Text(), "屏幕已锁定");
  auto withAll = p.CallAsync("policy.sync", {}, jsx::Obj({{"blockedBundleIds", jsx::List{}}}), "abc");
  EXPECT_EQ(p.helper->ReadLine(), R"({"id":4,"method":"policy.sync","params":{"blockedBundleIds":[]},"token":"abc"})");
  p.helper->Write(R"({"id":4})");
  EXPECT_EQ(textOf(withAll.get()), "ok null");
}

TEST(TransportTest, CancelAndDeadline) {
  Pair p;
  {
    auto [scope, cancel] = Scope().WithCancel();
    auto call = p.CallAsync("act.wait", scope);
    p.helper->ReadRequest();
    cancel();
    EXPECT_EQ(textOf(call.get()), "操作已取消");
    // Its late reply is dropped; the next call gets its own.
    p.helper->Write(R"({"id":1,"result":"late"})");
    auto next = p.CallAsync("env.probe");
    EXPECT_EQ(jsx::Num(jsx::Get(p.helper->ReadRequest(), "id")), 2);
    p.helper->Write(R"({"id":2,"result":"mine"})");
    EXPECT_EQ(textOf(next.get()), R"(ok "mine")");
  }
  {
    auto [scope, cancel] = Scope().WithTimeout(50ms);
    auto call = p.CallAsync("act.wait", scope);
    p.helper->ReadRequest();
    auto r = call.get();
    EXPECT_EQ(textOf(r), "电脑未及时响应，请稍后重试");
    EXPECT_EQ(r.error().ToError().code, Code::kTimeout);
    EXPECT_TRUE(p.client->alive()) << "a slow answer leaves the connection up";
  }
  {
    // An emergency stop's own text travels as the cause.
    auto [scope, cancel] = Scope().WithCancelCause();
    auto call = p.CallAsync("act.exec", scope);
    p.helper->ReadRequest();
    cancel(ManualTakeoverError("用户主动点击停止"));
    EXPECT_EQ(textOf(call.get()), "检测到人工介入急停，已立即停止自动操控并交还控制权（用户主动点击停止）");
  }
}

TEST(TransportTest, LineLimit) {
  struct Case {
    size_t length;
    bool accepted;
  };
  for (const Case c : {Case{kHelperLineLimit, true}, Case{kHelperLineLimit + 1, false}}) {
    SCOPED_TRACE(c.length);
    Pair p;
    auto call = p.CallAsync("ui.shot");
    p.helper->ReadRequest();
    const std::string head = R"({"id":1,"result":")";
    const std::string tail = R"("})";
    p.helper->Write(head + std::string(c.length - head.size() - tail.size(), 'x') + tail);
    auto r = call.get();
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->AsString()->size(), c.length - head.size() - tail.size());
      EXPECT_TRUE(p.client->alive());
    } else {
      EXPECT_EQ(textOf(r), "电脑未响应，请稍后重试");
      EXPECT_TRUE(p.client->waitDone(Scope().WithTimeout(5s).first));
      EXPECT_EQ(p.disconnects.load(), 1);
    }
  }
}

TEST(TransportTest, Notices) {
  Pair p;
  auto call = p.CallAsync("env.probe");
  p.helper->ReadRequest();
  for (std::string_view line : {
           R"({"method":"event.cursor","params":"5"})",
           R"({"method":"event.cursor","params":{"x":"left"}})",
           R"({"method":"event.cursor","params":{"x":1,"y":2,"action":"move","updatedAt":5}})",
           R"({"method":"event.paused","params":[1,2]})",
           R"({"method":"event.paused","params":{"reason":"r","autoStopAt":"soon"}})",
           R"({"method":"event.paused","params":{"reason":"r","autoStopAt":99}})",
           R"({"method":"event.aborted","params":{"reason":7}})",
           R"({"method":"event.resumed"})",
           R"({"method":"event.cursorShape","params":{"cursorShape":3}})",
           R"({"method":"event.cursorShape","params":{"cursorShape":"ibeam"}})",
           R"({"method":"event.display","params":{"displays":"all"}})",
           R"({"method":"event.display","params":{"displays":[{"id":"2"}],"activeDisplayId":"2","virtualDisplay":{"mode":"mirror"}}})",
           R"({"method":"event.unknown","params":{}})",
           R"({"id":77,"result":1})",
           R"(not json)",
           R"([1])",
           R"({"id":"1","result":"a string id is no reply"})",
           R"({"id":1e300,"result":"an id past the integers is no reply"})",
           R"({"id":-1e19,"result":"nor one below them"})",
           "",
       }) {
    p.helper->Write(line);
  }
  p.helper->Write(R"({"id":1,"result":{}})");
  EXPECT_EQ(textOf(call.get()), "ok {}");
  EXPECT_EQ(p.Heard(), (std::vector<std::string>{
                           "cursor 1,2 move 5",
                           "paused '' 0",
                           "paused 'r' 0",
                           "paused 'r' 99",
                           "aborted ''",
                           "resumed",
                           "shape ibeam",
                           "display 1 '2' mirror",
                       }));
}

TEST(TransportTest, HelperHangsUp) {
  Pair p;
  auto waiting = p.CallAsync("act.wait");
  p.helper->ReadRequest();
  p.helper->Close();
  EXPECT_EQ(textOf(waiting.get()), "电脑未响应，请稍后重试");
  EXPECT_TRUE(p.client->waitDone(Scope().WithTimeout(5s).first));
  EXPECT_FALSE(p.client->alive());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(textOf(p.client->call({}, "t", "env.probe", jsx::Value())), "电脑未响应，请稍后重试");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a closed client fails at once";
  p.client->close();
  EXPECT_EQ(p.disconnects.load(), 1);
}

TEST(TransportTest, Token) {
  testkit::TempDir tmp;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const std::string forty(40, 'a');
  for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"20 characters", std::string(20, 'b'), false},
                        Case{"40 characters", forty, true}, Case{"40 with blanks", "  " + forty + "\n\n", true}}) {
    SCOPED_TRACE(c.name);
    const std::string home = tmp.Path(c.name + "/home");
    if (c.content) tmp.Write(c.name + "/home/computer.token", *c.content);
    auto t = ensureAuthToken(home);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(testkit::ModeOf(home), 0700u);
    if (c.kept) {
      EXPECT_EQ(*t, forty);
      continue;
    }
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testkit::ReadAll(home + "/computer.token"), *t + "\n");
    EXPECT_EQ(testkit::ModeOf(home + "/computer.token"), 0600u);
    EXPECT_EQ(ensureAuthToken(home).value_or(""), *t) << "made once, then read";
  }
}

}  // namespace
}  // namespace vesk::computer
