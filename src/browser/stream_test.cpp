// The window video and tab sound of a managed browser, against the computer
// manager speaking to the scripted native helper: the spec the streamer is
// asked for, the loop's reactions to refusals, locks and disconnects, the
// viewers' subscriptions and checks, and the shared sound capture.
#include "browser/stream.h"

#include <gtest/gtest.h>

#include "browser/manager_testutil.h"
#include "computer/manager_testing.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using computer::testing::HelperRig;
using testing::eventually;
using testing::Rig;
using testsupport::HelperAnswer;

// The window streaming tests run a real browser manager and a real computer manager against a
// scripted DevTools port and a scripted helper. A test scripts the helper's answers first, then
// connects and subscribes, because a subscription sets the streaming loop going. Results are read
// from both ends: packets, queues, events and status on the browser side, and the requests
// recorded by the helper on the other. What happens in the background is polled with `eventually`;
// that something does not happen is shown by a fixed sleep followed by a count.
constexpr int kPID = 4242;

// A managed browser (the scripted DevTools port as its launch) with a
// window the computer manager can stream.
class LiveRig {
 public:
  // `scale` shortens the live view's waits: the 1.5 s back-off lasts about 75 ms at 0.05. The
  // helper must run before the computer manager connects to it, and the event subscription comes
  // before any connect so that `statuses` misses nothing of the later changes.
  explicit LiveRig(double scale = 0.05, bool streamer = true) {
    rig.env.Set("VESK_BROWSER_HEADLESS", nullptr);
    rig.env.Set("DISPLAY", ":0");
    helper.StartHelper();
    cm = std::shared_ptr<computer::Manager>(helper.Make());
    HelperRig::Connect(*cm);
    Options o = rig.options();
    // The launcher starts no process and only hands back the fake's address. It captures `this`,
    // so a LiveRig has to stay where it was built.
    o.managedLauncher = [this](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
    o.tuning.liveViewTimeScale = scale;
    rig.start(std::move(o));
    events = rig.m->SubscribeWithPeer({}, "viewer");
    if (streamer) {
      ws = ComputerWindowStreamer(cm);
      rig.m->SetWindowStreamer(ws);
    }
  }
  // Closes the browser manager while the helper and the computer manager still exist, so a loop
  // that is still streaming can end against live objects. One test closes it earlier by itself, so
  // a second Close has to be harmless.
  ~LiveRig() { rig.m->Close(); }

  // The launcher yields an address but no process, so the pid is planted by hand once Connect is
  // through. A failed ASSERT here leaves only this method; the calling test goes on.
  void connect(int pid = kPID) {
    ASSERT_TRUE(rig.m->Connect(vesk::Ctx::Background().WithTimeout(10s), {}));
    std::lock_guard lock(rig.in().mu);
    rig.in().managedPID = pid;
  }
  computer::StreamSubscription watch(std::string owner, std::string stream = "s1") {
    return rig.m->SubscribeVideoStreamWithOptions("direct", false, 0, owner, stream, false);
  }
  // Counts from the start of the rig and never goes back, so a test that cares about later
  // requests takes a baseline first.
  size_t requests(std::string_view method) { return helper.Requests(method).size(); }
  // The status events so far, in order (the queue keeps the last 32).
  std::vector<jsx::Value> statuses() {
    // Popping removes an event for good, hence the copy in `seen`, which lets repeated calls
    // return the whole history. Events of another kind are dropped. A test that lets more than 32
    // events pile up between calls loses the oldest.
    while (auto ev = events.events->TryPop())
      if (ev->kind == "status") seen.push_back(ev->data);
    return seen;
  }
  // Counts status events that carry the value, not changes to it: two events in a row with the
  // same value count as two. Values are compared as JSON text, and the differing fallbacks "" and
  // "-" keep two failed conversions from passing as equal.
  int statusesWith(std::string_view key, const jsx::Value& v) {
    int n = 0;
    for (const auto& s : statuses())
      if (jsx::Marshal(jsx::Get(s, key)).value_or("") == jsx::Marshal(v).value_or("-")) ++n;
    return n;
  }

  // Destruction runs from the bottom up: events, streamer and computer manager references go
  // before the helper they talk to, and the browser rig goes last.
  Rig rig;
  HelperRig helper;
  std::shared_ptr<computer::Manager> cm;
  std::shared_ptr<WindowStreamer> ws;
  Subscription events;
  std::vector<jsx::Value> seen;
};

// Closed: whatever it still held is read off first.
template <class Q>
bool closedQueue(Q& q) {
  // The loop also stops at a queue that is merely empty, so the answer has to come from Ended.
  // Everything read here is lost; call this only on a queue whose packets no longer matter.
  while (q->TryPop()) {
  }
  return q->Ended();
}

// Counts only packets with a payload and takes them off the queue. The 50 ms waits let the
// deadline be checked even when nothing arrives. A later call counts other packets, though some of
// them may have been queued before it began.
bool gotPackets(const computer::StreamSubscription& s, int n, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  int got = 0;
  while (got < n && std::chrono::steady_clock::now() < until) {
    computer::VideoPacketPtr p;
    if (s.queue->WaitPop(p, 50ms) == computer::VideoQueue::Pop::kItem && p && !p->Payload.empty()) ++got;
  }
  return got >= n;
}

TEST(WindowStreamSpecTest, FromTheViewportAndTheTopBar) {
  // The cases use designated initializers, which must follow the order of these fields. A field
  // left out keeps its default, so a case without `requested` asks for edge 0 and one without a
  // frame size has 1280x840.
  struct Case {
    std::string name;
    int desiredW = 0, desiredH = 0;
    // Expected scale: 0 (unmeasured) and 0.5 both give 2, 1 to 3 are taken as they are, and 4 is
    // cut to 3.
    double dpr = 0;
    double frameW = 1280, frameH = 840;
    // A measured bar counts from 36 to 220 inclusive and then becomes the crop's top. Outside that
    // range, as with 35 or 221, the top is 87.
    double bar = 0;
    int requested = 0;
    std::string profile = "direct";
    // want
    double cropW, cropH, cropY, scale;
    // With a desired size this is its longer side times the scale, raised to an even number: 1000
    // x 1.5 = 1500, and 999 x 1 = 999 becomes 1000. The requested edge of 640 is then ignored.
    // Without a desired size the requested edge holds, and 3840 if that is 0.
    int maxEdge;
  };
  // Two cases mix rules. In "narrow" the width 63 is below 64 and falls back to the frame's 1280,
  // while the height 900 stays; the edge still comes from the desired size, 900 x 1. In "relay
  // clamp" 2000 x 2 = 4000 is cut to 1920, the limit for a profile other than "direct", which also
  // halves the frame rate to 30.
  const Case cases[] = {
      {.name = "unmeasured", .frameW = 0, .frameH = 0, .requested = 1000,
       .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 2, .maxEdge = 1000},
      {.name = "even edge", .desiredW = 1000, .desiredH = 700, .dpr = 1.5, .requested = 640,
       .cropW = 1000, .cropH = 700, .cropY = 87, .scale = 1.5, .maxEdge = 1500},
      {.name = "scale 1.25", .desiredW = 1000, .desiredH = 700, .dpr = 1.25, .requested = 640,
       .cropW = 1000, .cropH = 700, .cropY = 87, .scale = 1.25, .maxEdge = 1250},
      {.name = "odd raised", .desiredW = 999, .desiredH = 400, .dpr = 1, .requested = 640,
       .cropW = 999, .cropH = 400, .cropY = 87, .scale = 1, .maxEdge = 1000},
      {.name = "dpr 0.5", .dpr = 0.5, .requested = 700, .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 2,
       .maxEdge = 700},
      {.name = "dpr 4", .dpr = 4, .requested = 700, .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 3,
       .maxEdge = 700},
      {.name = "dpr 3", .dpr = 3, .requested = 700, .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 3,
       .maxEdge = 700},
      {.name = "bar 35", .bar = 35, .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 2, .maxEdge = 3840},
      {.name = "bar 36", .bar = 36, .cropW = 1280, .cropH = 840, .cropY = 36, .scale = 2, .maxEdge = 3840},
      {.name = "bar 220", .bar = 220, .cropW = 1280, .cropH = 840, .cropY = 220, .scale = 2, .maxEdge = 3840},
      {.name = "bar 221", .bar = 221, .cropW = 1280, .cropH = 840, .cropY = 87, .scale = 2, .maxEdge = 3840},
      {.name = "narrow", .desiredW = 63, .desiredH = 900, .dpr = 1, .requested = 640,
       .cropW = 1280, .cropH = 900, .cropY = 87, .scale = 1, .maxEdge = 900},
      {.name = "relay clamp", .desiredW = 2000, .desiredH = 1000, .dpr = 2, .profile = "RELAY",
       .cropW = 2000, .cropH = 1000, .cropY = 87, .scale = 2, .maxEdge = 1920},
  };
  Rig rig;
  rig.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held for the whole case, because the spec is built from these fields under the manager's
    // lock and nothing may change them in between.
    std::lock_guard lock(rig.in().mu);
    auto& in = rig.in();
    in.desiredWidth = c.desiredW;
    in.desiredHeight = c.desiredH;
    in.desiredDPR = c.dpr;
    in.frameWidth = c.frameW;
    in.frameHeight = c.frameH;
    in.chromeTopBarPt = c.bar;
    const computer::WindowStreamSpec s = in.buildWindowStreamSpecLocked(7, c.profile, c.requested);
    EXPECT_EQ(s.StreamKey, "browser:default");
    EXPECT_EQ(s.PID, 7);
    EXPECT_EQ(s.Codec, "h264");
    EXPECT_EQ(s.Crop.x, 0);
    EXPECT_EQ(s.Crop.width, c.cropW);
    EXPECT_EQ(s.Crop.height, c.cropH);
    EXPECT_EQ(s.Crop.y, c.cropY);
    EXPECT_EQ(s.Scale, c.scale);
    EXPECT_EQ(s.MaxEdge, c.maxEdge);
    EXPECT_EQ(s.FPS, c.profile == "direct" ? 60 : 30);
  }
  // A crop side below 64 is tested before rounding: 63.6 is not 64.
  EXPECT_EQ(computeWindowCropRect(-5, 63.6, 900).width, 1280);
  // The first argument is the crop's top; a negative one is raised to 0.
  EXPECT_EQ(computeWindowCropRect(-5, 63.6, 900).y, 0);
  EXPECT_EQ(computeWindowCropRect(40, 800.5, 600.4).width, 801);
}

TEST(WindowStreamTest, TwoViewersGetTheHelpersPacketsAndTheLastOneStopsIt) {
  LiveRig r;
  r.connect();
  auto a = r.watch("dev:a");
  auto b = r.watch("dev:b");
  EXPECT_TRUE(gotPackets(a, 5));
  EXPECT_TRUE(gotPackets(b, 5));
  // Both viewers are fed by one helper stream, so the second subscription must not open another.
  ASSERT_EQ(r.requests("stream.window"), 1u);
  const jsx::Value params = r.helper.Requests("stream.window")[0].params;
  EXPECT_EQ(jsx::Str(jsx::Get(params, "streamKey")), "browser:default");
  EXPECT_EQ(jsx::Num(jsx::Get(params, "pid")), kPID);
  EXPECT_EQ(jsx::Num(jsx::Get(jsx::Get(params, "crop"), "y")), 87);

  const browserapi::Status st = r.rig.m->Status();
  EXPECT_TRUE(st.streamSupported);
  EXPECT_EQ(st.screenRecordingPermission, "granted");
  EXPECT_TRUE(st.streamActive);
  EXPECT_EQ(st.streamSubscribers, 2);
  EXPECT_EQ(st.streamUnsupportedReason, "");

  std::this_thread::sleep_for(150ms);  // past the hub's keyframe spacing
  r.rig.m->RequestStreamKeyframe();
  EXPECT_TRUE(eventually([&] { return r.requests("stream.window.keyframe") >= 1; }));

  // Only the cancel that really removes the viewer returns true, so repeating it cannot count the
  // other viewer out.
  EXPECT_TRUE(a.cancel());
  EXPECT_FALSE(a.cancel());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.requests("stream.window.stop"), 0u) << "one viewer still watches";
  EXPECT_TRUE(b.cancel());
  EXPECT_TRUE(eventually([&] { return r.requests("stream.window.stop") == 1; }));
  EXPECT_TRUE(eventually([&] { return r.rig.m->Status().streamSubscribers == 0; }));
  // Leaves time for a surplus stop or a reopening to show up before the exact counts below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.requests("stream.window.stop"), 1u);
  EXPECT_EQ(r.requests("stream.window"), 1u);
}

TEST(WindowStreamTest, PermissionRefusedTwiceIsAnnouncedOnce) {
  LiveRig r;
  // The first two opens are refused and the third gets the helper's normal answer, which makes
  // three requests in all.
  ASSERT_TRUE(r.helper.fake->Answer("stream.window",
                                    {.errorCode = "permission_denied", .errorMessage = "没有屏幕录制权限"}, 2));
  r.connect();
  auto a = r.watch("dev:a");
  EXPECT_TRUE(gotPackets(a, 2));
  EXPECT_EQ(r.requests("stream.window"), 3u);
  // Waiting for "granted" first matters: it follows the refusals, so every "denied" event is
  // already in the queue when they are counted.
  EXPECT_TRUE(eventually([&] { return r.statusesWith("screenRecordingPermission", "granted") >= 1; }));
  EXPECT_EQ(r.statusesWith("screenRecordingPermission", "denied"), 1);
}

TEST(WindowStreamTest, ALockedScreenIsWaitedOutAndAnUnlockWakesTheLoop) {
  LiveRig r(1);  // real back-offs: the wake must beat the 1.5 s timer
  ASSERT_TRUE(r.helper.fake->Answer("stream.window", {.errorCode = "screen_locked", .errorMessage = "屏幕已锁定"}));
  r.connect();
  auto a = r.watch("dev:a");
  ASSERT_TRUE(eventually([&] { return r.rig.m->Status().screenLocked; }));
  EXPECT_FALSE(r.rig.m->Status().streamActive);
  const auto t0 = std::chrono::steady_clock::now();
  r.rig.m->NotifyScreenLocked(false, false);
  EXPECT_TRUE(gotPackets(a, 1));
  // The bound lies below the 1.5 s back-off, so packets within it cannot be owed to the timer.
  // With the default scale the timer would fire after some 75 ms and prove nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms) << "the wake ended the wait";
  EXPECT_EQ(r.requests("stream.window"), 2u);
  // The helper's cached answer still said locked after the refusal; the
  // unlock notice wins until the stream proves otherwise.
  EXPECT_FALSE(r.rig.m->Status().screenLocked);
}

TEST(WindowStreamTest, ALockNoticeEndsTheStreamAndADisconnectKeepsTheViewers) {
  LiveRig r;
  r.connect();
  auto a = r.watch("dev:a");
  ASSERT_TRUE(gotPackets(a, 2));
  // The helper's own answer is changed before the notice, so a probe made after it agrees with it
  // instead of reporting the screen as unlocked.
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":true})"));
  r.rig.m->NotifyScreenLocked(true, false);
  EXPECT_TRUE(r.rig.m->Status().screenLocked);
  // A failed query counts as one open stream, so it can't pass for "none left".
  EXPECT_TRUE(eventually([&] { return r.helper.fake->Streams().value_or(1) == 0; }));
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":false})"));
  r.rig.m->NotifyScreenLocked(false, false);
  EXPECT_TRUE(gotPackets(a, 2));
  // The baseline already includes the reopening after the unlock; the reconnect below must add
  // exactly one.
  const size_t opens = r.requests("stream.window");

  (void)r.rig.m->Disconnect(Stop::kKeepRunning);
  EXPECT_TRUE(eventually([&] { return r.requests("stream.window.stop") >= 1; }));
  EXPECT_EQ(r.rig.m->Status().streamSubscribers, 1) << "viewers stay";
  r.connect();
  EXPECT_TRUE(gotPackets(a, 2));
  EXPECT_EQ(r.requests("stream.window"), opens + 1);

  // Closing ends every wait: the loop leaves and opens nothing more.
  r.rig.m->Close();
  const size_t after = r.requests("stream.window");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.requests("stream.window"), after);
}

TEST(WindowStreamTest, ASilentStreamOnALockedScreenIsClosedByTheWatchdog) {
  LiveRig r;
  r.connect();
  // Set before the viewer arrives: the open succeeds but no packet follows. No lock notice is
  // given in this test, so the lock has to be found by probing the helper.
  ASSERT_TRUE(r.helper.fake->Stream({.silence = true}));
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":true})"));
  auto a = r.watch("dev:a");
  ASSERT_TRUE(eventually([&] { return r.requests("stream.window") == 1; }));
  EXPECT_TRUE(eventually([&] { return r.rig.m->Status().screenLocked; }));
  EXPECT_TRUE(eventually([&] { return r.helper.fake->Streams().value_or(1) == 0; })) << "the session was closed";
  // The viewers hear of it by an event, which may come a moment later.
  EXPECT_TRUE(eventually([&] { return r.statusesWith("screenLocked", true) >= 1; }));
  // Several shortened back-offs fit into 300 ms, so a loop that reopened on a timer despite the
  // lock would be caught.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.requests("stream.window"), 1u) << "the lock is waited out";

  // Packets are restored before the screen is unlocked, or the reopened stream could be silent
  // again. No unlock notice follows; the loop must find out by itself.
  ASSERT_TRUE(r.helper.fake->Stream({}));
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":false})"));
  EXPECT_TRUE(gotPackets(a, 2));
  EXPECT_FALSE(r.rig.m->Status().screenLocked);
}

// The lock is first seen by someone reading the status (the page, the
// summary): the viewers hear of it as well.
TEST(WindowStreamTest, ALockFirstSeenByAStatusReaderReachesTheViewers) {
  LiveRig r;
  r.connect();
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":true})"));
  // Plays the other reader: a probing call straight to the streamer, past the browser manager,
  // refreshes the cached answer. No video viewer is subscribed here, so the change has to reach
  // the event listeners through the Status call below.
  ASSERT_TRUE(r.ws->WindowStreamSupport(vesk::Ctx::Background().WithTimeout(5s), true).screenLocked);
  EXPECT_TRUE(r.rig.m->Status().screenLocked);
  EXPECT_TRUE(eventually([&] { return r.statusesWith("screenLocked", true) >= 1; }));
}

// A lock notice that comes while the stream is opening stands when the open
// then succeeds: the loop waits the lock out instead of streaming on.
TEST(WindowStreamTest, ALockNoticedWhileTheStreamOpensStands) {
  LiveRig r;
  r.connect();
  ASSERT_TRUE(r.helper.fake->Answer("stream.window", {.delay = 300ms}));
  auto a = r.watch("dev:a");
  // The request has arrived but its answer is held back for 300 ms, so the notice below falls
  // inside the open.
  ASSERT_TRUE(eventually([&] { return r.requests("stream.window") == 1; }));
  ASSERT_TRUE(r.helper.fake->Probe(R"({"screenLocked":true})"));
  r.rig.m->NotifyScreenLocked(true, false);
  std::this_thread::sleep_for(700ms);  // the open has answered
  EXPECT_TRUE(r.rig.m->Status().screenLocked);
  EXPECT_EQ(r.rig.m->Status().streamActive, false);
}

TEST(WindowStreamTest, TheLastViewerLeavingDuringAnOpenStopsOnce) {
  LiveRig r;
  r.connect();
  ASSERT_TRUE(r.helper.fake->Answer("stream.window", {.delay = 400ms}));
  auto a = r.watch("dev:a");
  ASSERT_TRUE(eventually([&] { return r.requests("stream.window") == 1; }));
  EXPECT_TRUE(a.cancel());
  EXPECT_TRUE(eventually([&] { return r.requests("stream.window.stop") == 1; }));
  // Outlasts the 400 ms delay, so the open finishes with nobody watching. Its session must be
  // closed without a second stop request.
  std::this_thread::sleep_for(600ms);  // the open completes meanwhile
  EXPECT_EQ(r.helper.fake->Streams().value_or(1), 0) << "the late session was closed";
  EXPECT_EQ(r.requests("stream.window.stop"), 1u);
  EXPECT_EQ(r.requests("stream.window"), 1u);
}

TEST(WindowStreamTest, QuickViewportChangesPushOnlyTheCurrentCrop) {
  LiveRig r;
  r.connect();
  auto a = r.watch("dev:a");
  ASSERT_TRUE(gotPackets(a, 2));
  const size_t before = r.requests("stream.window.update");
  for (int w : {900, 1100}) {
    {
      // The three fields change together under the lock, so a spec built meanwhile can't mix old
      // and new values. The block ends before the sync call, which runs without the lock.
      std::lock_guard lock(r.rig.in().mu);
      r.rig.in().desiredWidth = w;
      r.rig.in().desiredHeight = 700;
      r.rig.in().desiredDPR = 1;
    }
    r.rig.in().syncWindowStreamConfig();
  }
  // After the first update, 100 ms more are allowed for others. Each must carry width 1100, even
  // one set off by the change to 900: the crop is read when the update goes out, not when it is
  // asked for.
  ASSERT_TRUE(eventually([&] { return r.requests("stream.window.update") > before; }));
  std::this_thread::sleep_for(100ms);
  const auto updates = r.helper.Requests("stream.window.update");
  for (size_t i = before; i < updates.size(); ++i)
    EXPECT_EQ(jsx::Num(jsx::Get(jsx::Get(updates[i].params, "crop"), "width")), 1100) << "a stale crop went out";
  EXPECT_TRUE(eventually([&] { return r.requests("stream.window.keyframe") >= 1; }));
}

TEST(WindowStreamTest, WhyThereIsNoVideo) {
  {
    LiveRig r(0.05, /*streamer=*/false);
    r.connect();
    const browserapi::Status st = r.rig.m->Status();
    EXPECT_FALSE(st.streamSupported);
    EXPECT_EQ(st.streamUnsupportedReason,
              "当前操作系统暂不支持远程浏览器实时视频流，仍可使用 vesk browser 自动化命令");
    EXPECT_EQ(st.screenRecordingPermission, "unsupported");
    // A viewer without a streamer keeps the loop idling; the default
    // streamer, once given, starts it.
    auto a = r.watch("dev:a");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.requests("stream.window"), 0u);
    r.rig.m->EnsureDefaultWindowStreamer(ComputerWindowStreamer(r.cm));
    EXPECT_TRUE(gotPackets(a, 1));
  }
  {
    LiveRig r;
    ASSERT_TRUE(r.rig.connectCDP());
    const browserapi::Status st = r.rig.m->Status();
    EXPECT_EQ(st.streamUnsupportedReason, "外部调试端点模式不启用单窗口硬件采集流");
    EXPECT_EQ(st.screenRecordingPermission, "unsupported");
  }
  {
    LiveRig r;
    // Must come after the constructor, which clears this variable, and before the connect.
    r.rig.env.Set("VESK_BROWSER_HEADLESS", "1");
    r.connect();
    auto a = r.watch("dev:a");
    const browserapi::Status st = r.rig.m->Status();
    EXPECT_EQ(st.streamUnsupportedReason, "无头测试模式下不启用硬件窗口视频流");
    EXPECT_EQ(st.screenRecordingPermission, "unsupported");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.requests("stream.window"), 0u);
  }
}

TEST(ViewerSubscriptionTest, OwnersStopsAndChecks) {
  LiveRig r;
  r.connect();
  // One owner twice: the first queue closes.
  auto first = r.watch("dev:a", "s1");
  // An owner holds one video queue at a time; a different stream name does not earn it a second.
  auto second = r.watch("dev:a", "s2");
  EXPECT_TRUE(closedQueue(first.queue));
  EXPECT_TRUE(gotPackets(second, 1));
  // One broadcast per removal, none for a second cancel.
  const size_t before = r.statuses().size();
  EXPECT_TRUE(second.cancel());
  EXPECT_FALSE(second.cancel());
  EXPECT_EQ(r.statuses().size(), before + 1);

  struct StopCase {
    std::string owner, stream;
    bool all;
    int want;
  };
  // Each case meets three viewers: dev:a/s1, dev:c/s3 and one without owner on s4. Empty fields
  // match anything, but both empty stop nobody unless `all` is set. Given fields must all fit, so
  // dev:b/s1 stops none although s1 is being watched.
  const StopCase stops[] = {
      {"", "", false, 0},
      {"", "", true, 3},
      {"", "s1", false, 1},
      {"dev:b", "s1", false, 0},
      {"dev:a", "", false, 1},
  };
  for (const StopCase& c : stops) {
    SCOPED_TRACE(c.owner + "/" + c.stream);
    auto x = r.watch("dev:a", "s1");
    auto y = r.watch("dev:c", "s3");
    auto z = r.watch("", "s4");
    // The returned status already reflects the removal. Whoever is left is stopped at the end of
    // the round, so every case starts with no viewers.
    auto [n, st] = r.rig.m->StopVideoStream(c.owner, c.stream, c.all);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(st.streamSubscribers, 3 - c.want);
    (void)r.rig.m->StopVideoStream("", "", true);
  }

  auto v = r.watch("dev:a", "s1");
  const std::string tab = r.rig.m->Status().activeTargetId;
  ASSERT_FALSE(tab.empty());
  // Owner, stream and active tab must all agree. An empty tab fails here, whereas BeginStreamInput
  // takes it as the active one.
  EXPECT_TRUE(r.rig.m->MatchesStream("dev:a", "s1", tab));
  EXPECT_FALSE(r.rig.m->MatchesStream("dev:a", "s1", ""));
  EXPECT_FALSE(r.rig.m->MatchesStream("dev:a", "s2", tab));
  EXPECT_FALSE(r.rig.m->MatchesStream("dev:a", "s1", "T-other"));
  {
    auto claim = r.rig.m->BeginStreamInput("dev:a", "s1", "", 5);
    ASSERT_TRUE(claim.release) << "an empty target accepts the active tab";
    EXPECT_EQ(claim.last, 0u);
    claim.release();
  }
  {
    auto claim = r.rig.m->BeginStreamInput("dev:a", "s1", tab, 6);
    ASSERT_TRUE(claim.release);
    // `last` is the number of the previous accepted input, 0 before the first: the claim with 5
    // saw 0, and this one with 6 sees 5. A refused claim comes back with an empty `release`.
    EXPECT_EQ(claim.last, 5u);
    claim.release();
  }
  EXPECT_FALSE(r.rig.m->BeginStreamInput("dev:a", "s1", "T-other", 7).release);
  EXPECT_FALSE(r.rig.m->BeginStreamInput("dev:a", "nope", "", 7).release);
  r.rig.m->NotifyScreenLocked(true, false);
  // Viewer, stream and tab are unchanged; the lock alone causes the refusal.
  EXPECT_FALSE(r.rig.m->BeginStreamInput("dev:a", "s1", "", 8).release);
  EXPECT_FALSE(r.rig.m->MatchesStream("dev:a", "s1", tab));
}

// --- tab sound ---------------------------------------------------------------

bool gotAudio(const computer::AudioSubscription& s, int n) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  int got = 0;
  while (got < n && std::chrono::steady_clock::now() < until) {
    computer::AudioPacketPtr p;
    if (s.queue->WaitPop(p, 50ms) == computer::AudioQueue::Pop::kItem && p && !p->Payload.empty()) ++got;
  }
  return got >= n;
}

TEST(TabAudioTest, OneCaptureForEveryListenerUntilTheProcessChanges) {
  LiveRig r;
  auto provider = ComputerAudioProvider(r.cm);
  // One deadline covers every subscription below, so time spent waiting between them counts
  // towards the 5 s.
  const vesk::Ctx ctx = vesk::Ctx::Background().WithTimeout(5s);

  auto early = r.rig.m->SubscribeAudio(ctx, *provider, "dev:a", "a1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), kAudioNeedsBrowserText);

  r.connect();
  auto a = r.rig.m->SubscribeAudio(ctx, *provider, "dev:a", "a1");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = r.rig.m->SubscribeAudio(ctx, *provider, "dev:b", "b1");
  ASSERT_TRUE(b);
  EXPECT_TRUE(gotAudio(*a, 2));
  EXPECT_TRUE(gotAudio(*b, 2));
  EXPECT_EQ(r.requests("audio.browser"), 1u);
  const jsx::Value params = r.helper.Requests("audio.browser")[0].params;
  EXPECT_EQ(jsx::Num(jsx::Get(params, "pid")), kPID);

  // The same owner again replaces its queue and keeps the capture.
  auto a2 = r.rig.m->SubscribeAudio(ctx, *provider, "dev:a", "a2");
  ASSERT_TRUE(a2);
  EXPECT_TRUE(eventually([&] { return closedQueue(a->queue); }));
  EXPECT_TRUE(gotAudio(*a2, 1));
  EXPECT_EQ(r.requests("audio.browser"), 1u);

  // A new browser process: the old capture's listeners end, a new one opens.
  {
    // Changing the pid stands for a restarted browser without a disconnect. The next subscription
    // then finds a running capture that belongs to another process.
    std::lock_guard lock(r.rig.in().mu);
    r.rig.in().managedPID = kPID + 1;
  }
  auto c = r.rig.m->SubscribeAudio(ctx, *provider, "dev:c", "c1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(eventually([&] { return closedQueue(b->queue) && closedQueue(a2->queue); }));
  EXPECT_TRUE(gotAudio(*c, 1));
  EXPECT_EQ(r.requests("audio.browser"), 2u);

  // The last listener leaving closes the capture.
  c->cancel();
  // The helper's count can reach 0 only because no video viewer is subscribed in this test.
  EXPECT_TRUE(eventually([&] { return r.helper.fake->Streams().value_or(1) == 0; }));

  // An end packet from the source reaches the listener, then its queue closes.
  auto d = r.rig.m->SubscribeAudio(ctx, *provider, "dev:d", "d1");
  ASSERT_TRUE(d);
  ASSERT_TRUE(gotAudio(*d, 1));
  ASSERT_TRUE(r.helper.fake->AudioEnd());
  bool end = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Reads until the queue has ended, not until the end packet is seen, so that both the packet and
  // the closing after it are checked. The time limit keeps a queue that stays open from hanging
  // the test.
  while (!d->queue->Ended() && std::chrono::steady_clock::now() < until) {
    computer::AudioPacketPtr p;
    if (d->queue->WaitPop(p, 50ms) == computer::AudioQueue::Pop::kItem && p && (p->Flags & 0x40)) end = true;
  }
  EXPECT_TRUE(end);
  EXPECT_TRUE(d->queue->Ended());

  // A locked screen refuses before any capture is opened.
  r.rig.m->NotifyScreenLocked(true, false);
  auto locked = r.rig.m->SubscribeAudio(ctx, *provider, "dev:e", "e1");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().IsHost("screen_locked"));
  // The three are the capture shared by dev:a and dev:b, the one for the new pid, and the one for
  // dev:d; the refused dev:e adds none.
  EXPECT_EQ(r.requests("audio.browser"), 3u);
}

}  // namespace
}  // namespace vesk::browser
