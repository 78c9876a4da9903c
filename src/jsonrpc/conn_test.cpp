/*
 * Checks a live connection from both ends: the test calls the `Conn` on one side and plays the
 * peer on the other, with raw text sent in and exact lines read out. Handlers run on the
 * connection's threads, so results come back to the test thread through a locked `Recorder`,
 * promises, or a string filled by the decoder from `into`. What handlers capture is declared
 * before the pair, because destroying the connection waits for its dispatch thread, which may
 * still be using it. A reply is matched apart from the handling of notifications, so tests flush
 * or poll before they look at what was recorded.
 */
#include "jsonrpc/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonrpc/testing.h"
#include "jsx/jsx.h"
#include "osutil/process.h"

namespace vesk::jsonrpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testing::OpenPair;
using testing::Pair;

Pair open(Handlers handlers = {}, ConnOptions opts = {}) {
  return OpenPair(std::move(handlers), opts);
}

// Collects notifications as "method params".
struct Recorder {
  // Guards `seen`: handlers add on the connection's threads while the test thread reads.
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so the caller can match or index it without the lock while handlers go on
  // adding.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The decoder keeps a reference, so `out` must outlive the wait. It copies `raw`, which is only a
// view. A string preset by the test keeps its value when the decoder is not called.
ResultDecoder into(std::string& out) {
  return [&out](std::string_view raw) -> Status {
    out = std::string(raw);
    return {};
  };
}

TEST(ConnTest, WritesTheFourShapesWithIdsFromOne) {
  struct Case {
    std::string name;
    bool omit;
    // Returns void because `ASSERT_TRUE` needs that. A failed assertion leaves only the lambda,
    // and the loop still goes on to compare the line.
    std::function<void(Conn&)> act;
    std::string want;
  };
  std::vector<Case> cases = {
      {"first request, with params", false,
       [](Conn& c) { (void)c.StartCall({}, "session/new", R"({"cwd":"/w"})", nullptr); },
       R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w"}})"},
      {"request without params", false,
       [](Conn& c) { (void)c.StartCall({}, "ping", std::nullopt, nullptr); },
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"no jsonrpc member", true,
       [](Conn& c) { (void)c.StartCall({}, "ping", std::nullopt, nullptr); },
       R"({"id":1,"method":"ping"})"},
      {"notification", false,
       [](Conn& c) { ASSERT_TRUE(c.Notify("session/cancel", R"({"sessionId":"s"})")); },
       R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"},
      {"notification without params", true,
       [](Conn& c) { ASSERT_TRUE(c.Notify("x", std::nullopt)); }, R"({"method":"x"})"},
      {"result echoes the raw id", false,
       [](Conn& c) { ASSERT_TRUE(c.Respond(R"("ab\u0063")", R"({"ok":1})")); },
       R"({"jsonrpc":"2.0","id":"ab\u0063","result":{"ok":1}})"},
      {"absent result is null", false, [](Conn& c) { ASSERT_TRUE(c.Respond("0", std::nullopt)); },
       R"({"jsonrpc":"2.0","id":0,"result":null})"},
      {"error response", false,
       [](Conn& c) { ASSERT_TRUE(c.RespondError("5", -32601, "no \"such\"")); },
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"no \"such\""}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Numbering belongs to the connection, so a fresh pair per case is what lets each request case
    // expect id 1.
    Pair p = open({}, {.omitJSONRPC = tc.omit});
    tc.act(*p.conn);
    EXPECT_EQ(p.peer.Line(), tc.want);
  }

  // Two calls on one connection take ids 1 and 2. Their waits are dropped at once, which shows
  // that a request is written by `StartCall` itself and not by the wait.
  Pair p = open();
  (void)p.conn->StartCall({}, "a", std::nullopt, nullptr);
  (void)p.conn->StartCall({}, "b", std::nullopt, nullptr);
  EXPECT_EQ(p.peer.Line(), R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  EXPECT_EQ(p.peer.Line(), R"({"jsonrpc":"2.0","id":2,"method":"b"})");
}

TEST(ConnTest, RepliesEndCalls) {
  struct Case {
    std::string name;
    std::string reply;  // for the call with id 1
    std::string wantErr;
    // Must be set whenever `wantErr` is not empty, since it is dereferenced there without a check.
    std::optional<int64_t> wantCode;
    std::string wantResult;  // what the decoder saw; "untouched" when not called
  };
  // Whether data is repeated depends on its raw JSON text. The message "bad: oops" holds oops but
  // not the quoted "oops", so the data is appended; {"why":1} stands in its message letter for
  // letter and is left out. An empty object is left out although the message does not contain it.
  std::vector<Case> cases = {
      {"number id", R"({"jsonrpc":"2.0","id":1,"result":{"a":[1, 2]}})", "", {}, R"({"a":[1, 2]})"},
      {"string id holding the number", R"({"id":"1","result":true})", "", {}, "true"},
      {"id with white space", R"({"id": 1 ,"result":"x"})", "", {}, R"("x")"},
      {"error wins over result",
       R"({"id":1,"result":{},"error":{"code":-32000,"message":"login"}})",
       "jsonrpc error -32000: login", -32000, "untouched"},
      {"error with data", R"({"id":1,"error":{"code":5,"message":"bad","data":{"why":"x"}}})",
       R"(jsonrpc error 5: bad ({"why":"x"}))", 5, "untouched"},
      {"data already in the message",
       R"({"id":1,"error":{"code":5,"message":"bad: oops","data":"oops"}})",
       R"(jsonrpc error 5: bad: oops ("oops"))", 5, "untouched"},
      {"data within the message",
       R"({"id":1,"error":{"code":5,"message":"bad {\"why\":1}","data":{"why":1}}})",
       R"(jsonrpc error 5: bad {"why":1})", 5, "untouched"},
      {"empty data", R"({"id":1,"error":{"code":5,"message":"bad","data":{}}})",
       "jsonrpc error 5: bad", 5, "untouched"},
      {"null result", R"({"id":1,"result":null})", "", {}, "untouched"},
      {"no result", R"({"id":1})", "", {}, "untouched"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p = open();
    std::string seen = "untouched";
    // The call has to be started before its reply is sent: a reply whose id matches no waiting
    // call is dropped, and the wait would then never end.
    auto wait = p.conn->StartCall({}, "m", std::nullopt, into(seen));
    ASSERT_TRUE(wait);
    p.peer.SendLine(tc.reply);
    CallStatus st = (*wait)();
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.wantErr);
      ASSERT_TRUE(st.error().rpc);
      EXPECT_EQ(st.error().rpc->code, *tc.wantCode);
    }
    EXPECT_EQ(seen, tc.wantResult);
  }
}

// A result the decoder rejects fails the call with the decoder's text behind the method name.
// `rpc` stays empty, because the peer answered with a result and not with an error object.
TEST(ConnTest, ResultThatDoesNotDecodeNamesTheMethod) {
  Pair p = open();
  auto wait = p.conn->StartCall({}, "session/new", std::nullopt, [](std::string_view) -> Status {
    return Fail(Code::kInvalid, "want an object");
  });
  ASSERT_TRUE(wait);
  p.peer.SendLine(R"({"id":1,"result":[1]})");
  CallStatus st = (*wait)();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "jsonrpc decode session/new result: want an object");
  EXPECT_FALSE(st.error().rpc);
}

TEST(ConnTest, SkipsWhatIsNotAMessageAndKeepsReading) {
  Recorder rec;
  Pair p = open({.onNotify = [&](std::string m, RawJSON params) { rec.Add(m + " " + params); }});
  std::string seen;
  auto wait = p.conn->StartCall({}, "m", std::nullopt, into(seen));
  ASSERT_TRUE(wait);
  // Four of these lines carry id 1 but only the last may end the call: the batch is an array, the
  // second is cut short and the third has a method that is no string. The line with a null id
  // counts as a notification, not as a request to answer. The carriage returns are trimmed with
  // the other white space.
  p.peer.Send(
      "Loading extensions...\n"
      "\n"
      "   \n"
      "[{\"id\":1,\"result\":\"batch\"}]\n"
      "{\"id\":1,\"result\":\n"     // not valid JSON
      "{\"id\":99,\"result\":1}\n"  // nobody asked
      "{\"id\":1,\"method\":7}\n"   // method of the wrong type
      "{\"id\":null,\"method\":\"n\",\"params\":[1]}\r\n"
      "{}\n"
      "{\"id\":1,\"result\":\"ok\"}\r\n");
  ASSERT_TRUE((*wait)());
  EXPECT_EQ(seen, R"("ok")");
  // The reply can end the wait while the notification is still queued for the dispatch thread, so
  // the record is complete only after the flush.
  p.conn->FlushNotifications();
  EXPECT_THAT(rec.Seen(), ElementsAre("n [1]"));
  EXPECT_FALSE(p.conn->Done().Fired());
}

TEST(ConnTest, LastLineWithoutLineFeedIsStillRead) {
  Recorder rec;
  Pair p = open({.onNotify = [&](std::string m, RawJSON) { rec.Add(m); }});
  p.peer.Send(R"({"method":"last"})");
  // Closing the peer's output puts the end of the stream right behind the text, with no line feed
  // between them.
  p.peer.toConn.Reset();
  ASSERT_TRUE(p.conn->Done().WaitFor(5s));
  // From here on a flush returns at once because the connection has ended, so it cannot be used to
  // wait for the handler; the record is polled instead.
  EXPECT_TRUE(IsConnClosed(p.conn->Err()));
  // Queued before the end: still delivered.
  for (int i = 0; i < 500 && rec.Seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(rec.Seen(), ElementsAre("last"));
}

TEST(ConnTest, FrameLimitCountsTheLineFeed) {
  constexpr int64_t kMax = 100;
  // A notification padded to `size` bytes, its line feed included.
  auto frame = [](size_t size) {
    std::string head = R"({"method":"n","params":")";
    std::string tail = "\"}\n";
    // The head is 24 bytes and the tail 3, so a size of 100 takes 73 filler bytes and 101 takes
    // 74. A size below 27 would wrap the unsigned subtraction.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    Recorder rec;
    Pair p =
        open({.onNotify = [&](std::string m, RawJSON) { rec.Add(m); }}, {.maxLineBytes = kMax});
    p.peer.Send(frame(kMax));
    // Shows that a frame of exactly the limit is consumed whole and the next line starts in the
    // right place.
    p.peer.SendLine(R"({"method":"after"})");
    std::string seen;
    auto wait = p.conn->StartCall({}, "m", std::nullopt, into(seen));
    // The reply follows both notifications in the stream, so once the wait ends they have been
    // read and queued, and the flush covers them.
    p.peer.SendLine(R"({"id":1,"result":1})");
    ASSERT_TRUE((*wait)());
    p.conn->FlushNotifications();
    EXPECT_THAT(rec.Seen(), ElementsAre("n", "after"));
  }
  {
    Pair p = open({}, {.maxLineBytes = kMax});
    auto wait = p.conn->StartCall({}, "m", std::nullopt, nullptr);
    // One byte over the limit ends the whole connection, not just this line: the waiting call
    // fails with the frame error, and `Err` keeps it as the reason.
    p.peer.Send(frame(kMax + 1));
    CallStatus st = (*wait)();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "jsonrpc frame exceeds 100 bytes");
    EXPECT_EQ(p.conn->Err().message, "jsonrpc frame exceeds 100 bytes");
  }
}

TEST(ConnTest, LongLinesArriveWholeThroughTheBuffer) {
  Recorder rec;
  Pair p = open({.onNotify = [&](std::string, RawJSON params) { rec.Add(params); }});
  // Longer than the reader's 64 KiB buffer, so the line has to be put together from at least five
  // fills.
  std::string big(300000, 'y');
  // Sent from a second thread, since a write this long can fill the pipe and block until the
  // connection drains it.
  std::thread writer([&] { p.peer.SendLine(R"({"method":"n","params":")" + big + "\"}"); });
  p.conn->FlushNotifications(Ctx{}.WithTimeout(100ms));  // may come before the line
  writer.join();
  for (int i = 0; i < 500 && rec.Seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Stops the test here if nothing arrived, as the next line indexes the first element.
  ASSERT_EQ(rec.Seen().size(), 1u);
  EXPECT_EQ(rec.Seen()[0], "\"" + big + "\"");
}

TEST(ConnTest, FlushWaitsForNotificationsSentBeforeTheReply) {
  Recorder rec;
  Pair p = open({.onNotify = [&](std::string m, RawJSON) {
    std::this_thread::sleep_for(30ms);  // slow handler: the reply overtakes it
    rec.Add(m);
  }});
  auto wait = p.conn->StartCall({}, "c", std::nullopt, nullptr);
  p.peer.Send("{\"method\":\"A\"}\n{\"method\":\"B\"}\n{\"id\":1,\"result\":{}}\n");
  ASSERT_TRUE((*wait)());
  // The two handlers take about 60 ms together while the reply is matched at once, so without the
  // flush the record could still be empty or hold only A.
  p.conn->FlushNotifications();
  EXPECT_THAT(rec.Seen(), ElementsAre("A", "B"));
}

TEST(ConnTest, FlushReturnsOnTheEndOrTheContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Pair p = open({.onNotify = [&](std::string, RawJSON) { released.wait(); }});
  p.peer.SendLine(R"({"method":"stuck"})");
  // Gives the notification time to arrive. A flush covers only what was queued before it, so one
  // made too early would return at once.
  std::this_thread::sleep_for(50ms);

  auto start = std::chrono::steady_clock::now();
  p.conn->FlushNotifications(Ctx{}.WithTimeout(100ms));
  // Somewhat under the 100 ms timeout, to leave room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.conn->Close();
  });
  p.conn->FlushNotifications();  // no context: only the end releases it
  closer.join();
  EXPECT_TRUE(p.conn->Done().Fired());
  p.conn->FlushNotifications();  // ended: at once
  // The dispatch thread is still inside the handler, and the connection's destructor waits for
  // that thread. Without the release the test would hang at the end of the scope.
  release.set_value();
}

TEST(ConnTest, RequestsRunOnTheirOwnThreadsOrInOrderWhenSerialized) {
  for (bool serialize : {false, true}) {
    SCOPED_TRACE(serialize ? "serialized" : "concurrent");
    Recorder rec;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> requested;
    Pair p = open({.onNotify =
                       [&](std::string m, RawJSON) {
                         // When serialized, the request cannot start before this handler returns,
                         // and the test releases only after the request, so an unbounded wait
                         // would deadlock. The timeout lets the handler go on by itself, while a
                         // request that wrongly started early would be recorded first.
                         if (serialize) {
                           released.wait_for(200ms);
                         } else {
                           // Blocks until the request has been seen, which can happen only if the
                           // request runs on another thread.
                           released.wait();
                         }
                         rec.Add(m);
                       },
                   .onRequest =
                       [&](RawJSON id, std::string m, RawJSON params) {
                         // Recorded before the promise is set, so the entry is there once the test
                         // thread has the id.
                         rec.Add("request " + m + " " + params);
                         requested.set_value(id);
                       }},
                  {.serializeRequests = serialize});
    p.peer.Send(
        "{\"method\":\"A\"}\n{\"id\":\"q1\",\"method\":\"session/"
        "request_permission\",\"params\":{}}\n");
    std::string id = requested.get_future().get();
    if (!serialize) release.set_value();
    EXPECT_EQ(id, R"("q1")");
    if (serialize) {
      EXPECT_THAT(rec.Seen(), ElementsAre("A", "request session/request_permission {}"));
      release.set_value();
    } else {
      // Only the front is compared: A was released just now and may or may not be recorded yet.
      EXPECT_EQ(rec.Seen().front(), "request session/request_permission {}");
    }
    // Answered from the test thread, outside the handler. The id goes back as raw JSON, with its
    // quotes.
    ASSERT_TRUE(p.conn->Respond(id, R"({"outcome":{"outcome":"cancelled"}})"));
    EXPECT_EQ(p.peer.Line(),
              R"({"jsonrpc":"2.0","id":"q1","result":{"outcome":{"outcome":"cancelled"}}})");
  }
}

// Inline requests are handled on the dispatch thread: a notification that
// came after one waits for its handler, however long it takes.
TEST(ConnTest, InlineRequestsKeepTheirPlaceAmongNotifications) {
  Recorder rec;
  std::promise<void> both;
  Pair p = open({.onNotify =
                     [&](std::string m, RawJSON) {
                       rec.Add(m);
                       // B is the last line sent and is recorded before the promise is set, so the
                       // wait below ends with the record complete.
                       if (m == "B") both.set_value();
                     },
                 .onRequest =
                     [&](RawJSON, std::string m, RawJSON) {
                       // Long enough for B to overtake the request if the two ran on different
                       // threads.
                       std::this_thread::sleep_for(50ms);
                       rec.Add("request " + m);
                     }},
                {.inlineRequests = true});
  p.peer.Send("{\"method\":\"A\"}\n{\"id\":1,\"method\":\"ask\"}\n{\"method\":\"B\"}\n");
  ASSERT_EQ(both.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_THAT(rec.Seen(), ElementsAre("A", "request ask", "B"));
}

// Without a handler the peer still gets an answer, so it does not wait forever. The id 0 is a real
// id and must not be taken for a missing one.
TEST(ConnTest, RequestWithoutHandlerIsRefused) {
  Pair p = open();
  p.peer.SendLine(R"({"jsonrpc":"2.0","id":0,"method":"elicitation/create","params":{}})");
  EXPECT_EQ(p.peer.Line(),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"method not handled"}})");
}

TEST(ConnTest, ClosingEndsEveryWaitingCall) {
  Pair p = open();
  EXPECT_TRUE(IsConnClosed(p.conn->Err()));  // before the end as well
  auto a = p.conn->StartCall({}, "a", std::nullopt, nullptr);
  auto b = p.conn->StartCall({}, "b", std::nullopt, nullptr);
  ASSERT_TRUE(a && b);
  auto ra = std::async(std::launch::async, *a);
  auto rb = std::async(std::launch::async, *b);
  // Lets both waits block first, so that `Close` has to wake them rather than be found already
  // done.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.conn->Close());
  for (auto* r : {&ra, &rb}) {
    CallStatus st = r->get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "jsonrpc connection closed");
    EXPECT_TRUE(IsConnClosed(st.error()));
  }
  EXPECT_TRUE(p.conn->Done().Fired());
  // Later calls fail at once with the same error; writes report their failure.
  auto late = p.conn->StartCall({}, "c", std::nullopt, nullptr);
  // The failure comes from `StartCall` itself, so there is no wait to run.
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsConnClosed(late.error()));
  EXPECT_FALSE(p.conn->Notify("x", std::nullopt));
  // The peer reads the two requests, then the end of its input.
  EXPECT_EQ(p.peer.Line(), R"({"jsonrpc":"2.0","id":1,"method":"a"})");
  EXPECT_EQ(p.peer.Line(), R"({"jsonrpc":"2.0","id":2,"method":"b"})");
  // An empty line here means the end of the stream: the refused call and notification wrote
  // nothing.
  EXPECT_EQ(p.peer.Line(), "");
  EXPECT_TRUE(p.peer.pending.empty());
}

TEST(ConnTest, PeerEndOfOutputEndsTheConnection) {
  Pair p = open();
  auto a = p.conn->StartCall({}, "a", std::nullopt, nullptr);
  p.peer.toConn.Reset();
  CallStatus st = (*a)();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnClosed(st.error()));
}

TEST(ConnTest, ContextEndForgetsTheCall) {
  Pair p = open();
  std::stop_source stop;
  std::string seen = "untouched";
  auto a = p.conn->StartCall({.stop = stop.get_token()}, "a", std::nullopt, into(seen));
  auto b = p.conn->StartCall(Ctx{}.WithTimeout(20ms), "b", std::nullopt, nullptr);
  // Stopped after the request went out, so the call has already used its id.
  stop.request_stop();
  CallStatus sa = (*a)();
  ASSERT_FALSE(sa);
  EXPECT_EQ(sa.error().err.code, Code::kCanceled);
  EXPECT_EQ(sa.error().message(), "context canceled");
  CallStatus sb = (*b)();
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().message(), "context deadline exceeded");

  // The late reply is dropped; the connection carries on.
  p.peer.SendLine(R"({"id":1,"result":"late"})");
  auto c = p.conn->StartCall({}, "c", std::nullopt, into(seen));
  // The id is 3 because the two forgotten calls keep 1 and 2. Ids are not used again, so a late
  // reply cannot be taken for that of a newer call.
  p.peer.SendLine(R"({"id":3,"result":"c"})");
  ASSERT_TRUE((*c)());
  EXPECT_EQ(seen, R"("c")");
}

TEST(ConnTest, CloseDoesNotWaitBehindABlockedWriter) {
  Pair p = open();  // the peer never reads
  // 4 MiB is far more than the pipe takes, so the write cannot finish while nobody reads.
  std::string big(4 << 20, 'z');
  auto writer =
      std::async(std::launch::async, [&] { return p.conn->Notify("n", "\"" + big + "\""); });
  // Blocked once the pipe holds all it can take.
  int queued = 0;
  // Polls the count of unread bytes for up to about five seconds, until 64 KiB are queued.
  for (int i = 0; i < 500 && queued < (64 << 10); ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::ioctl(p.peer.fromConn.Get(), FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 64 << 10);
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  (void)p.conn->Close();
  // Nobody reads the pipe, so a `Close` that waited for the writer to finish would not come back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  Status st = writer.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnClosed(st.error()));
  // The writer closed our end on its way out: the peer reads to the end.
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p.peer.fromConn.Get(), buf, sizeof buf)) > 0)
    all.append(buf, static_cast<size_t>(n));
  // Zero is the end of the stream, whereas a failed read would leave -1. Fewer bytes than the
  // payload shows that the writer gave up partway.
  EXPECT_EQ(n, 0);
  EXPECT_LT(all.size(), big.size());
}

TEST(ConnTest, ConcurrentCallersGetDistinctIdsAndWholeLines) {
  Pair p = open();
  constexpr int kCallers = 8, kEach = 25;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      // Each line is over 5000 bytes, more than the 4096 that Linux writes to a pipe in one piece,
      // so the connection itself has to keep concurrent lines apart.
      for (int i = 0; i < kEach; ++i)
        (void)p.conn->StartCall({}, "m", R"({"pad":")" + std::string(5000, 'p') + "\"}", nullptr);
    });
  }
  std::set<int64_t> ids;
  // The lines are read while the callers still run. Together they are about 1 MB, so joining first
  // would leave the callers blocked on a full pipe.
  for (int i = 0; i < kCallers * kEach; ++i) {
    std::string line = p.peer.Line();
    auto members = ObjectMembers(line);
    // Two lines mixed together would not parse as one object.
    ASSERT_TRUE(members) << line.substr(0, 80);
    ids.insert(*ParseInt(*Member(*members, "id")));
  }
  for (auto& t : callers) t.join();
  // 200 distinct ids with 1 as the lowest and 200 as the highest leave no gap and no duplicate.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCallers * kEach));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kCallers * kEach);
}

}  // namespace
}  // namespace vesk::jsonrpc
