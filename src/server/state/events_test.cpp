// The event stream of a running service, read by a loopback SSE client that
// signs in with a paired device's login cookie.
#include "server/state/events.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <random>
#include <set>

#include "server/state/overview.h"
#include "server/sse_testing.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::SSEClient;
using Event = testing::SSEEvent;

// Runs the service on a loopback port and reads its event streams as a client does, checking the
// names, payloads and order of events. A test adds sessions and fills the fake provider, calls
// `Start`, opens a stream, then changes state and signals it with `PublishOverview` or
// `PokeStream`. Events arrive from other threads, so the tests poll with `Eventually` rather than
// expect them at once. The load test reads raw sockets, so that one of them can be left unread.
// The login check reads the fixture's token set, so emptying it unpairs the device under streams
// that are already open.
class EventsTest : public testing::ServiceTest {
 protected:
  // The base set-up comes first, since the provider and state used here belong to it. The check
  // can run on a service thread while a test empties the set, so both sides take `mu_`. An unknown
  // login gives no device.
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
    state().devices.check = [this](std::string_view login) -> std::optional<Device> {
      std::lock_guard lock(mu_);
      if (tokens_.contains(std::string(login))) return Device{.id = "phone"};
      return std::nullopt;
    };
  }
  // Sends the one login that `tokens_` starts with, under the cookie name the state asks for. The
  // port is read here, so the tests call this after `Start`.
  std::unique_ptr<SSEClient> Open(const std::string& target) {
    return std::make_unique<SSEClient>(srv_->Port(), target, LoginCookieName(state()) + "=tok");
  }
  // From here on the check answers no device for any login, also when it is asked about a stream
  // opened earlier.
  void Unpair() {
    std::lock_guard lock(mu_);
    tokens_.clear();
  }
  void Session(const std::string& id) {
    AddSession(id, {.title = "会话 " + id, .workspace = home_, .added = 1700000000000, .agent = "fake"});
  }
  std::string Frame() { return Call("GET", "/api/sessions").body; }

  std::shared_ptr<fakes::FakeProvider> fake_;
  std::mutex mu_;
  // Logins the device check accepts, guarded by `mu_`.
  std::set<std::string> tokens_{"tok"};
};

TEST_F(EventsTest, OverviewThenPatchesThatRebuildEachFrame) {
  // The first frame already has four rows, `sess0000aa` to `sess0003aa`; `next` then starts at 4
  // so that new ids never repeat.
  for (int i = 0; i < 4; ++i) Session(fmt::format("sess{:04d}aa", i));
  Start();
  auto sse = Open("/api/events?proto=2");
  auto first = sse->At(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "overview");
  EXPECT_EQ(first->data, Frame()) << "the stream's frame is the one GET /api/sessions answers";
  EXPECT_NE(sse->Head().find("text/event-stream; charset=utf-8"), std::string::npos);
  EXPECT_NE(sse->Head().find("X-Accel-Buffering: no"), std::string::npos);

  // The fixed seed makes each run take the same steps. `held` is the client's own copy of the
  // overview, changed only by what the stream sends.
  std::mt19937 rng(7);
  jsx::Value held = *jsx::Decode(first->data);
  size_t seen = 1;
  int patches = 0, next = 4;
  for (int step = 0; step < 25; ++step) {
    // Picks among all numbers given out so far, so the id may belong to a session erased in an
    // earlier step.
    std::string id = fmt::format("sess{:04d}aa", static_cast<int>(rng() % next));
    switch (rng() % 4) {
      case 0:
        Session(fmt::format("sess{:04d}aa", next++));
        break;
      case 1:
        ASSERT_TRUE(state().list->Update([&](sessions::Entries& m) { return m.erase(id) > 0; }));
        break;
      // Two of the four draws land here. The status may be the one the session already had, so the
      // wait below compares content and does not count events.
      default:
        fake_->SetStatus(id, rng() % 2 ? "busy" : "idle");
    }
    PublishOverview(state());
    // Wait until the stream caught up with the frame of now.
    ASSERT_TRUE(Eventually([&] {
      // The lambda runs many times, and `seen` outlives each run, so an event is applied once and
      // in order. A patch applied twice or skipped would leave `held` on the wrong base for the
      // next one.
      for (size_t i = seen; i < sse->Count(); ++i) {
        Event ev = *sse->At(i);
        // A whole frame may still come between patches; it replaces the held value, whatever that
        // was.
        if (ev.name == "overview") held = *jsx::Decode(ev.data);
        else if (ev.name == "overview_patch") {
          held = jsx::Value(testing::ApplyOverviewPatch(held, *jsx::Decode(ev.data)));
          ++patches;
        }
        seen = i + 1;
      }
      return held == *jsx::Decode(Frame());
    })) << "step " << step;
  }
  // Without this a stream that sent a whole frame at each of the 25 steps would pass too.
  EXPECT_GT(patches, 10);
  for (const Event& e : sse->Events()) EXPECT_TRUE(e.name == "overview" || e.name == "overview_patch") << e.name;
}

TEST_F(EventsTest, WithoutProtocolOnlyWholeFrames) {
  Session("sessaaaa01");
  Start();
  // The query names no protocol, so even a change of one status has to come as a whole frame.
  auto sse = Open("/api/events");
  ASSERT_TRUE(sse->At(0));
  fake_->SetStatus("sessaaaa01", "busy");
  PublishOverview(state());
  auto second = sse->At(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "overview");
  EXPECT_EQ(second->data, Frame());
  // The overview stream is never a session stream.
  fake_->SetStream("sessaaaa01", agent::StreamSnap{.Text = "x"});
  PokeStream(state());
  // That nothing comes cannot be polled for, so the test waits a fixed time in which a wrong event
  // would show up.
  std::this_thread::sleep_for(300ms);
  for (const Event& e : sse->Events()) EXPECT_EQ(e.name, "overview");
}

TEST_F(EventsTest, SessionStreamItemsQueueAndLiveText) {
  const std::string sid = "sessbbbb02";
  Session(sid);
  fake_->SetStatus(sid, "busy");
  fake_->SetHistory(sid, {{.ID = "0.0", .Kind = "user", .Text = "你好"}});
  Start();
  // The one history item is sent from cursor 0, which moves `end` to 1.
  auto sse = Open("/api/sessions/" + sid + "/events?proto=2&after=abc");
  ASSERT_TRUE(Eventually([&] { return !sse->Named("items").empty(); }));
  auto items = *jsx::Decode(sse->Named("items")[0].data);
  EXPECT_EQ(jsx::Str(jsx::Get(items, "session")), sid);
  EXPECT_EQ(jsx::Num(jsx::Get(items, "end")), 1) << "a cursor that is no number starts from 0";
  EXPECT_TRUE(sse->Named("queue").empty()) << "an empty queue from the start is only held";
  EXPECT_TRUE(sse->Named("stream").empty()) << "nothing streams yet";

  fake_->SetStream(sid, agent::StreamSnap{.Text = "正在"});
  PokeStream(state());
  ASSERT_TRUE(Eventually([&] { return !sse->Named("stream").empty(); }));
  // The new text continues the old one, so only its tail is sent: after "正在", the text "正在回答"
  // gives a `textAdd` of "回答".
  fake_->SetStream(sid, agent::StreamSnap{.Text = "正在回答"});
  PokeStream(state());
  ASSERT_TRUE(Eventually([&] { return !sse->Named("stream_delta").empty(); }));
  EXPECT_EQ(sse->Named("stream_delta")[0].data, R"({"session":")" + sid + R"(","textAdd":"回答"})");

  // The reply lands in the transcript: the streamed text is flushed.
  fake_->SetHistory(sid, {{.ID = "0.0", .Kind = "user", .Text = "你好"}, {.ID = "1.0", .Kind = "text", .Text = "正在回答"}});
  PokeStream(state());
  ASSERT_TRUE(Eventually([&] { return sse->Named("items").size() >= 2; }));
  // The test never clears the live text itself; the call comes from the stream, once the new item
  // holds the streamed text.
  EXPECT_EQ(fake_->CallsOf("ClearFlushedStream").size(), 1u);
  ASSERT_TRUE(Eventually([&] {
    auto s = sse->Named("stream");
    return s.size() >= 2 && s.back().data == R"({"session":")" + sid + R"(","streaming":null})";
  })) << "the end of the live text is told once";

  // A queued message, then the queue empties again.
  ASSERT_TRUE(fake_->Send({}, sid, {.Text = "下一条"}));
  // No poke follows the queue changes, so the stream has to notice them through its other
  // wake-ups.
  ASSERT_TRUE(Eventually([&] { return !sse->Named("queue").empty(); }));
  EXPECT_NE(sse->Named("queue")[0].data.find("下一条"), std::string::npos);
  ASSERT_TRUE(fake_->DispatchQueued(sid));
  ASSERT_TRUE(Eventually([&] {
    auto q = sse->Named("queue");
    return q.size() >= 2 && q.back().data.find(R"("queued":[])") != std::string::npos;
  }));

  // A replaced transcript resets the client, then items come from 0.
  fake_->SetHistory(sid, {{.ID = "0.0", .Kind = "user", .Text = "新的"}});
  // The new history has one item where two were sent, and that item reuses the id `0.0` with other
  // text, so the client's old items cannot be continued.
  ASSERT_TRUE(Eventually([&] { return !sse->Named("reset").empty(); }, 5s));
  ASSERT_TRUE(Eventually([&] {
    auto it = sse->Named("items");
    // Earlier `items` events stay in the client's list, so `back()` has an element even before the
    // new batch arrives.
    return it.back().data.find("新的") != std::string::npos;
  }));
}

TEST_F(EventsTest, AStepThatFailsSendsAFaultAndGoesOn) {
  const std::string sid = "sesscccc03";
  Session(sid);
  // Atomic because the hook is called from the service's threads while the test body runs.
  std::atomic<int> calls = 0;
  fake_->OnCall("StreamSnap", [&](const fakes::Call&) {
    // Only the second call throws. The first lets the stream start normally, and the third and
    // later ones work again, which shows that one failed step does not end the stream.
    if (++calls == 2) throw std::runtime_error("坏了");
  });
  Start();
  auto sse = Open("/api/sessions/" + sid + "/events");
  ASSERT_TRUE(sse->At(0));
  PokeStream(state());
  ASSERT_TRUE(Eventually([&] { return !sse->Named("fault").empty(); }));
  EXPECT_EQ(sse->Named("fault")[0].data, R"({"error":"坏了"})");
  fake_->SetStatus(sid, "busy");
  PublishOverview(state());
  // One overview came at the opening, so the second must be the status change made after the
  // fault.
  ASSERT_TRUE(Eventually([&] { return sse->Named("overview").size() >= 2; })) << "the stream goes on";
  EXPECT_FALSE(sse->Ended());
}

TEST_F(EventsTest, UnpairedDeviceIsToldGone) {
  Start();
  auto sse = Open("/api/events");
  ASSERT_TRUE(sse->At(0));
  Unpair();
  ASSERT_TRUE(Eventually([&] { return sse->Ended(); }));
  auto events = sse->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "gone");
  EXPECT_EQ(events.back().data, "{}");
  // The client can see the end before the hub has dropped the stream from its count, hence a
  // second wait.
  EXPECT_TRUE(Eventually([&] { return OpenEventStreams(state()) == 0; }));
}

TEST_F(EventsTest, StopTellsEveryStreamTheHostRestarts) {
  Start();
  auto a = Open("/api/events");
  // This session was never added; its stream opens and sends a first event all the same.
  auto b = Open("/api/sessions/sessdddd04/events");
  ASSERT_TRUE(a->At(0));
  ASSERT_TRUE(b->At(0));
  auto start = std::chrono::steady_clock::now();
  srv_.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms) << "the broadcast gives open streams their time";
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(Eventually([&] { return c->Ended(); }));
    EXPECT_EQ(c->Events().back().name, "host_restarting");
    EXPECT_EQ(c->Events().back().data, R"({"restarting":true,"graceMs":25000})");
  }
}

TEST_F(EventsTest, AStreamOpenedDuringARestartGetsOnlyThat) {
  Start();
  // Broadcast on the state without stopping the service, so the connection below is still
  // accepted.
  state().restarting.Broadcast(std::chrono::milliseconds(-1));
  auto sse = Open("/api/events");
  ASSERT_TRUE(Eventually([&] { return sse->Ended(); }));
  auto events = sse->Events();
  // Exactly one event: no overview goes ahead of the restart notice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "host_restarting");
}

TEST_F(EventsTest, KeepAliveAfterQuiet) {
  testkit::ScopedEnv tick("VESK_TEST_TICK", "20");  // 20 s of quiet become 400 ms
  Start();
  auto sse = Open("/api/events");
  ASSERT_TRUE(sse->At(0));
  // A line that begins with a colon is a comment in server-sent events, which the client files
  // under the name ":". Two are awaited to show that they repeat; at 400 ms each they fit well
  // into 3 s.
  ASSERT_TRUE(Eventually([&] { return sse->Named(":").size() >= 2; }, 3s));
  EXPECT_EQ(sse->Named(":")[0].data, " 在线");
  EXPECT_EQ(sse->Named("overview").size(), 1u) << "nothing changed, nothing else was sent";
}

// Large users: an overview past the per-stream bound, a long history and a
// reader that stops reading.
TEST_F(EventsTest, AnOverviewOfTenThousandSessionsGoesOutWhole) {
  // One update adds all the rows, and each gets its own `added` time.
  ASSERT_TRUE(state().list->Update([&](sessions::Entries& m) {
    for (int i = 0; i < 10000; ++i)
      m[fmt::format("bigsess{:05d}", i)] = {.title = fmt::format("会话 {}", i), .workspace = home_,
                                             .added = 1700000000000.0 + i, .agent = "fake"};
    return true;
  }));
  Start();
  const std::string frame = Frame();
  // The bound is 4194304 bytes, so 10000 rows pass it once a row averages about 420 bytes. A
  // smaller frame would not test the case.
  ASSERT_GT(frame.size(), 4u << 20) << "the frame passes the per-stream bound";
  auto sse = Open("/api/events?proto=2");
  auto first = sse->At(0, 30s);
  ASSERT_TRUE(first) << "the stream closed before its first event";
  EXPECT_EQ(first->name, "overview");
  EXPECT_EQ(first->data.size(), frame.size());
  fake_->SetStatus("bigsess00007", "busy");
  PublishOverview(state());
  ASSERT_TRUE(Eventually([&] { return sse->Count() >= 2; }, 30s));
  EXPECT_FALSE(sse->Ended());
}

TEST_F(EventsTest, ALongHistoryStartsWithItsNewestItems) {
  const std::string sid = "sesslong01";
  Session(sid);
  std::vector<transcript::Item> items;
  // 3000 items of 2000 bytes are about 6 MB, more than the 4 MiB bound even before the last item
  // is made larger.
  for (int i = 0; i < 3000; ++i)
    items.push_back({.ID = fmt::format("{}.0", i), .Kind = "text", .Text = std::string(2000, 'a' + i % 26)});
  items.back().Text = std::string(5u << 20, 'z');  // one tool output past the bound by itself
  fake_->SetHistory(sid, items);
  Start();
  auto sse = Open("/api/sessions/" + sid + "/events?proto=2");
  // Also stops waiting when the stream ends, so a closed stream fails at the next line and not
  // after 20 s.
  ASSERT_TRUE(Eventually([&] { return !sse->Named("items").empty() || sse->Ended(); }, 20s));
  ASSERT_FALSE(sse->Named("items").empty()) << "the stream closed on its first items batch";
  auto first = *jsx::Decode(sse->Named("items")[0].data);
  const jsx::List* got = jsx::Get(first, "items").AsList();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 200u) << "the first batch is bounded";
  EXPECT_EQ(jsx::Str(jsx::Get(got->back(), "id")), "2999.0") << "and holds the newest items";
  // `end` counts positions in the whole history, not in the batch: 200 items came, yet the cursor
  // stands at 3000, so the older ones are not sent later as new.
  EXPECT_EQ(jsx::Num(jsx::Get(first, "end")), 3000);

  items.push_back({.ID = "3000.0", .Kind = "user", .Text = "再来"});
  fake_->SetHistory(sid, items);
  PokeStream(state());
  ASSERT_TRUE(Eventually([&] { return sse->Named("items").size() >= 2; }, 10s));
  auto next = *jsx::Decode(sse->Named("items")[1].data);
  EXPECT_EQ(jsx::Get(next, "items").AsList()->size(), 1u) << "later batches carry what is new";
  EXPECT_FALSE(sse->Ended());
}

namespace {

// The last usage cost in a block of event text, or -1.
long LastCost(std::string_view text) {
  constexpr std::string_view kCost = "\"cost\":";
  // The test gives a usage to one row only, so the last match in the text is the newest value
  // received.
  size_t at = text.rfind(kCost);
  // `strtol` stops at the first character that is no digit: `"cost":40,` gives 40.
  return at == std::string_view::npos ? -1 : std::strtol(text.data() + at + kCost.size(), nullptr, 10);
}

// Reads without blocking and keeps only the newest cost and the unfinished tail, so one thread can
// serve all the connections. Copies share `fd`, which the test closes at the end.
struct RawReader {
  int fd = -1;
  std::string buf;
  long last = -1;
  bool closed = false;
  // Reads what is there; keeps the newest cost of the complete events.
  void Take() {
    char chunk[65536];
    for (;;) {
      // With nothing to read this returns -1 at once and ends the loop; 0 means the service closed
      // the connection.
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) closed = true;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // A blank line ends an event, so what follows the last one is incomplete and stays for the
    // next call: "A\n\nB" is cut to "B". Text without a cost leaves `last` as it was.
    size_t done = buf.rfind("\n\n");
    if (done == std::string::npos) return;
    if (long c = LastCost(std::string_view(buf).substr(0, done)); c >= 0) last = c;
    buf.erase(0, done + 2);
  }
};

}  // namespace

TEST_F(EventsTest, TwoHundredStreamsKeepUpBesideAStalledReader) {
  ASSERT_TRUE(state().list->Update([&](sessions::Entries& m) {
    for (int i = 0; i < 300; ++i)
      m[fmt::format("loadsess{:04d}", i)] = {.title = fmt::format("负载会话 {}", i), .workspace = home_,
                                              .added = 1700000000000.0 + i, .agent = "fake"};
    return true;
  }));
  Start();
  const size_t frame = Frame().size();
  auto open = [&](bool patches) {
    RawReader r;
    r.fd = testkit::ConnectLoopback(srv_->Port());
    std::string req = fmt::format("GET /api/events{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}=tok\r\n\r\n",
                                  patches ? "?proto=2" : "", srv_->Port(), LoginCookieName(state()));
    (void)!::write(r.fd, req.data(), req.size());
    return r;
  };
  std::vector<RawReader> rs;
  // Indexes 0, 10, up to 190 take whole frames: 20 streams, against 180 with patches.
  for (int i = 0; i < 200; ++i) rs.push_back(open(i % 10 != 0));  // one in ten takes whole frames
  // Kept out of `rs`, so nothing reads it until the end and its unsent data piles up on the
  // service's side.
  RawReader stalled = open(false);
  // All 201 streams must be open before the first change.
  ASSERT_TRUE(Eventually([&] { return OpenEventStreams(state()) == 201; }, 10s)) << OpenEventStreams(state());

  // Enough changes that the stalled reader's frames pass the bound several times.
  const long changes = std::max<long>(40, static_cast<long>((32u << 20) / frame));
  std::vector<pollfd> fds(rs.size());
  for (long n = 1; n <= changes; ++n) {
    // The cost doubles as a sequence number, so the cost a reader saw last tells which change it
    // has reached.
    fake_->SetRowUsage("loadsess0000", usage::Usage{.Model = "fake", .Cost = static_cast<double>(n)});
    PublishOverview(state());
    // The readers are drained for 20 ms after each change, so only the stalled one falls behind.
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < rs.size(); ++i) fds[i] = {.fd = rs[i].fd, .events = POLLIN, .revents = 0};
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (size_t i = 0; i < rs.size(); ++i)
        if (fds[i].revents) rs[i].Take();
    }
  }
  // Streams may skip changes in between; only the newest has to arrive. A closed reader also ends
  // the wait, and the counts below then report it.
  EXPECT_TRUE(Eventually([&] {
    bool all = true;
    for (RawReader& r : rs) {
      // Called before the test of `all`, so each try drains every reader, also after one was found
      // behind.
      r.Take();
      all = all && (r.closed || r.last == changes);
    }
    return all;
  }, 20s));
  int closed = 0, behind = 0;
  for (const RawReader& r : rs) {
    closed += r.closed;
    behind += r.last != changes;
  }
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(behind, 0);
  // The stalled reader starts reading: it was kept, and ends on the newest frame.
  EXPECT_TRUE(Eventually([&] {
    stalled.Take();
    return stalled.closed || stalled.last == changes;
  }, 20s));
  EXPECT_FALSE(stalled.closed) << "the stalled reader was dropped";
  EXPECT_EQ(stalled.last, changes);
  for (RawReader& r : rs) ::close(r.fd);
  ::close(stalled.fd);
}

}  // namespace
}  // namespace vesk::server
