// Viewer input on a manager connected to the scripted browser: which
// DevTools commands a batch becomes, the touch clock, the focus probe, and
// the two pipelines' queues, merges and resets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/input_pipeline.h"
#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Rig;
using testing::Sent;
using testsupport::CDPAnswer;

constexpr std::string_view kTrue = R"({"result":{"type":"boolean","value":true}})";

InputEvent ev(std::string kind, double x = 0, double y = 0) { return {.Kind = std::move(kind), .X = x, .Y = y}; }
InputEvent hover(double x) { return ev("mouseMoved", x, 1); }
InputEvent wheel(double x, double dy, int mods = 0) {
  InputEvent e = ev("mouseWheel", x, 1);
  e.DeltaY = dy;
  e.Modifiers = mods;
  return e;
}
InputEvent touch(std::string kind, double x, double ms, int id = 1) {
  InputEvent e = ev(std::move(kind), x, 5);
  e.TouchID = id;
  e.TimeMS = ms;
  return e;
}

// The input commands the browser got, in order.
std::vector<Sent> inputs(Rig& rig) {
  std::vector<Sent> out;
  for (auto& s : testing::sentFrames(*rig.fake))
    if (s.method.starts_with("Input.") || s.method == "Runtime.evaluate") out.push_back(std::move(s));
  return out;
}
double num(const Sent& s, std::string_view key) { return jsx::Num(jsx::Get(s.params, key)); }
std::string str(const Sent& s, std::string_view key) { return jsx::Str(jsx::Get(s.params, key)); }
double touchX(const Sent& s) {
  const jsx::List* pts = jsx::Get(s.params, "touchPoints").AsList();
  return pts && !pts->empty() ? jsx::Num(jsx::Get((*pts)[0], "x")) : -1;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
  }
  Result<InputResult> send(std::vector<InputEvent> events, std::string target = "") {
    return rig.m->SendInputToTarget(vesk::Ctx::Background().WithTimeout(5s), target, events);
  }
  void setScale(double s) {
    std::lock_guard lock(rig.in().mu);
    rig.in().pageScaleFactor = s;
  }
  size_t mouseInFlight() {
    std::lock_guard lock(rig.in().mousePipe->mu);
    return rig.in().mousePipe->inFlight.size();
  }
  Rig rig;
};

// Positions and wheel deltas farther from 0 than any viewport are no event;
// other numbers keep what they may be.
TEST(InputEvents, NumbersOutOfRangeAreNoEvent) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"kind":"mouseMoved","x":1000000,"y":-1000000})", true},
      {R"({"kind":"mouseWheel","deltaX":-1000000,"deltaY":1000000})", true},
      {R"({"kind":"mouseMoved","x":1e39})", false},
      {R"({"kind":"mouseMoved","y":-1000000.5})", false},
      {R"({"kind":"touchStart","x":0.5,"y":1e7,"normalized":true})", false},
      {R"({"kind":"mouseWheel","deltaX":1e308})", false},
      {R"({"kind":"mouseWheel","deltaY":-2e6})", false},
      {R"({"kind":"touchMove","x":5,"ts":1e300})", true},
      {R"({"kind":"mousePressed","clickCount":2147483648})", false},
  };
  for (const Case& c : cases) {
    auto v = jsx::Decode(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(InputEventFromJSON(*v).has_value(), c.ok) << c.json;
  }
}

TEST_F(InputTest, BatchesBecomeCommands) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::string error;                      // empty: success
    std::function<void(const std::vector<Sent>&)> check;
    double scale = 1;
    std::string target;
  };
  std::vector<InputEvent> keys64(64, ev("keyDown"));
  std::vector<InputEvent> keys65(65, ev("keyDown"));
  InputEvent normal = ev("mousePressed", 0.5, 0.5);
  normal.Normalized = true;
  InputEvent wide = ev("mousePressed", 1.7, 0.5);
  wide.Normalized = true;
  InputEvent right = ev("mousePressed", 1, 1);
  right.Button = "right";
  InputEvent secret = ev("insertText");
  secret.Sensitive = true;
  secret.Text = std::string(4096, 'p');
  InputEvent tooLong = secret;
  tooLong.Text += "p";
  InputEvent empty = ev("insertText");
  InputEvent key = ev("keyDown");
  key.Key = "a";
  key.Code = "KeyA";
  key.KeyCode = 65;
  key.Text = "a";
  const Case cases[] = {
      {"64 events are handled", keys64, "", [](auto& s) { EXPECT_EQ(s.size(), 64u); }},
      {"65 are refused before anything is sent", keys65, "单次输入事件过多", [](auto& s) { EXPECT_TRUE(s.empty()); }},
      {"two wheels merge at the second position",
       {wheel(10, 30), wheel(20, 50)},
       "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(num(s[0], "x"), 20);
         EXPECT_EQ(num(s[0], "deltaY"), 80);
       }},
      {"a wheel with other modifiers stays apart", {wheel(10, 30), wheel(20, 50, 8)}, "",
       [](auto& s) { EXPECT_EQ(s.size(), 2u); }},
      {"three touch moves of ids 0 and 1 become the last",
       {touch("touchMove", 1, 0, 0), touch("touchMove", 2, 0, 1), touch("touchMove", 3, 0, 0)},
       "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(touchX(s[0]), 3);
       }},
      {"a normalised point at page scale 2",
       {normal, wide},
       "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(num(s[0], "x"), 320);
         EXPECT_EQ(num(s[0], "y"), 210);
         EXPECT_EQ(num(s[1], "x"), 640);
       },
       2},
      {"a press without button and a right press",
       {ev("mousePressed", 1, 1), right},
       "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(str(s[0], "button"), "left");
         EXPECT_EQ(num(s[0], "buttons"), 1);
         EXPECT_EQ(num(s[0], "clickCount"), 1);
         EXPECT_EQ(num(s[1], "buttons"), 2);
       }},
      {"a key with its codes and text",
       {key},
       "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(num(s[0], "windowsVirtualKeyCode"), 65);
         EXPECT_EQ(str(s[0], "unmodifiedText"), "a");
       }},
      {"an empty insertion is skipped", {empty}, "", [](auto& s) { EXPECT_TRUE(s.empty()); }},
      {"a secret of 4096 bytes is sent", {secret}, "",
       [](auto& s) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].method, "Input.insertText");
       }},
      {"a secret of 4097 bytes is refused", {tooLong}, "安全填入内容过长", [](auto& s) { EXPECT_TRUE(s.empty()); }},
      {"an expected tab that is not active", {ev("keyDown")}, "浏览器标签页已切换",
       [](auto& s) { EXPECT_TRUE(s.empty()); }, 1, "T7"},
      {"an unknown kind after two delivered events",
       {ev("keyDown"), ev("keyUp"), ev("bogus")},
       "不支持的输入类型：bogus",
       [](auto& s) { EXPECT_EQ(s.size(), 2u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setScale(c.scale);
    const size_t before = inputs(rig).size();
    auto r = send(c.events, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    rig.settle();
    auto all = inputs(rig);
    c.check(std::vector<Sent>(all.begin() + static_cast<long>(before), all.end()));
  }
}

TEST_F(InputTest, SecretFailureNeverEchoesTheText) {
  rig.fake->Script("Input.insertText", {.kind = CDPAnswer::Kind::kError, .message = "no focus"});
  InputEvent e = ev("insertText");
  e.Text = "hunter2";
  e.Sensitive = true;
  auto r = send({e});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "安全填入失败，请确认远端输入框已获得焦点");
  EXPECT_TRUE(rig.lines.has("远程输入 insertText 失败"));
  for (const std::string& line : rig.lines.all()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  e.Sensitive = false;
  r = send({e});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("no focus"));
}

TEST_F(InputTest, TouchClockKeepsTheViewersSpacing) {
  auto& in = rig.in();
  std::lock_guard lock(in.inputMu);
  const double base = 1000;
  auto start = in.resolveTouchTimestampLocked("touchStart", base, 500);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, base);
  EXPECT_DOUBLE_EQ(*in.resolveTouchTimestampLocked("touchMove", base + 0.01, 750), base + 0.25);
  // 70 s after the base: rebased onto now.
  EXPECT_DOUBLE_EQ(*in.resolveTouchTimestampLocked("touchMove", base + 5, 70500), base + 5);
  // Before the base: the last timestamp again.
  EXPECT_DOUBLE_EQ(*in.resolveTouchTimestampLocked("touchMove", base + 6, 100), base + 5);
  // No usable time: none, and a boundary ends the clock.
  EXPECT_FALSE(in.resolveTouchTimestampLocked("touchEnd", base + 6, 0));
  EXPECT_FALSE(in.touchClockActive);
  // A new start whose now lies before the last timestamp still moves on.
  auto again = in.resolveTouchTimestampLocked("touchStart", base + 1, 10);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, base + 5);
}

TEST_F(InputTest, FocusProbeAsksOnReleaseAndTouchEnd) {
  rig.fake->Script("Runtime.evaluate", {.result = std::string(kTrue)});
  InputEvent noProbe = ev("mouseReleased");
  noProbe.ProbeFocus = false;
  InputEvent endProbe = touch("touchEnd", 0, 0);
  endProbe.ProbeFocus = true;
  struct Case {
    const char* name;
    InputEvent e;
    bool asks;
  } cases[] = {
      {"a left release", ev("mouseReleased"), true},
      {"a release with probeFocus false", noProbe, false},
      {"a touch end", touch("touchEnd", 0, 0), false},
      {"a touch end with probeFocus true", endProbe, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = testing::sentOf(*rig.fake, "Runtime.evaluate").size();
    auto r = send({c.e});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HasEditable, c.asks);
    EXPECT_EQ(r->Editable, c.asks);
    EXPECT_EQ(testing::sentOf(*rig.fake, "Runtime.evaluate").size() - before, c.asks ? 1u : 0u);
  }
}

size_t focusEvents(Subscription& sub) {
  size_t n = 0;
  while (auto e = sub.events->TryPop())
    if (e->kind == "focus") ++n;
  return n;
}

TEST_F(InputTest, SlowFocusAnswerComesAsAnEvent) {
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  rig.fake->Script("Runtime.evaluate", {.result = std::string(kTrue), .delay = 150ms});
  auto r = send({ev("mouseReleased")});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->HasEditable);
  EXPECT_TRUE(eventually([&] { return focusEvents(sub) == 1; }));
}

TEST_F(InputTest, SecondProbeAnswersNothingAndSilencesTheFirst) {
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  rig.fake->Script("Runtime.evaluate", {.result = std::string(kTrue), .delay = 200ms});
  ClientPtr c;
  std::string sid;
  {
    std::lock_guard lock(rig.in().mu);
    c = rig.in().client;
    sid = rig.in().activeSession;
  }
  std::pair<bool, bool> first;
  std::thread t([&] { first = rig.in().probeFocusEditable(vesk::Ctx::Background(), c, sid); });
  ASSERT_TRUE(eventually([&] { return rig.in().focusProbeActive.load(); }));
  auto second = rig.in().probeFocusEditable(vesk::Ctx::Background(), c, sid);
  t.join();
  EXPECT_FALSE(second.second);
  EXPECT_TRUE(first.second);  // it still answers its caller
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(focusEvents(sub), 0u);
}

TEST_F(InputTest, WheelCancelsAnEarlierProbe) {
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  rig.fake->Script("Runtime.evaluate", {.result = std::string(kTrue), .delay = 300ms});
  ASSERT_TRUE(send({ev("mouseReleased")}));
  InputEvent quiet = ev("mouseReleased");
  quiet.ProbeFocus = false;  // asks nothing itself: only the wheel acts on the first probe
  ASSERT_TRUE(send({wheel(1, 10), quiet}));
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(focusEvents(sub), 0u);
}

// --- mouse pipeline ----------------------------------------------------------

TEST(MouseQueue, MergesAndDrops) {
  auto drag = [](double x) {
    InputEvent e = hover(x);
    e.Buttons = 1;
    return e;
  };
  InputEvent shift = hover(9);
  shift.Modifiers = 8;
  struct Case {
    const char* name;
    std::vector<InputEvent> pushed;
    std::vector<double> xs;  // of what waits, oldest first
    double lastDelta = 0;
  } cases[] = {
      {"hover moves collapse into the newest", {hover(1), hover(2), hover(3)}, {3}},
      {"a wheel removes waiting hover moves", {hover(1), hover(2), wheel(5, 10)}, {5}, 10},
      {"but not a drag move", {drag(1), wheel(5, 10)}, {1, 5}, 10},
      {"30 and 50 px wheels merge to 80", {wheel(1, 30), wheel(2, 50)}, {2}, 80},
      {"Shift against no Shift is not merged", {hover(1), shift}, {1, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mousePipeline p;
    for (const InputEvent& e : c.pushed) p.pushPendingLocked({.ev = e});
    std::vector<double> xs;
    for (const auto& w : p.pending) xs.push_back(w.ev.X);
    EXPECT_EQ(xs, c.xs);
    if (c.lastDelta != 0) { EXPECT_EQ(p.pending.back().ev.DeltaY, c.lastDelta); }
  }
  mousePipeline p;
  for (int i = 0; i < 9; ++i) {
    InputEvent e = hover(i);
    e.Modifiers = i % 2;
    p.pushPendingLocked({.ev = e});
  }
  ASSERT_EQ(p.pending.size(), 8u);
  EXPECT_EQ(p.pending.front().ev.X, 1);
  EXPECT_EQ(p.pending.back().ev.X, 8);
}

TEST(MouseQueue, EarlyReplyLeavesNothingBehind) {
  mousePipeline p;
  p.doneLocked(7);  // the reply overtook the sender
  p.recordSentLocked(7, PipeClock::now());
  EXPECT_TRUE(p.inFlight.empty());
  EXPECT_TRUE(p.earlyDone.empty());
}

TEST_F(InputTest, HoverMovesBehindFourInFlightLeaveTheNewest) {
  rig.fake->Script("Input.dispatchMouseEvent", {.kind = CDPAnswer::Kind::kSilence});
  for (int i = 1; i <= 14; ++i) ASSERT_TRUE(send({hover(i)}));
  rig.settle();
  EXPECT_EQ(testing::sentOf(*rig.fake, "Input.dispatchMouseEvent").size(), 4u);
  std::lock_guard lock(rig.in().mousePipe->mu);
  ASSERT_EQ(rig.in().mousePipe->pending.size(), 1u);
  EXPECT_EQ(rig.in().mousePipe->pending.front().ev.X, 14);
}

TEST_F(InputTest, StaleCommandResetsOnTheNextMove) {
  rig.fake->Script("Input.dispatchMouseEvent", {.kind = CDPAnswer::Kind::kSilence});
  rig.in().mousePipe->inFlightTTL = 100ms;
  ASSERT_TRUE(send({hover(1)}));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(send({hover(2)}));
  rig.settle();
  auto sent = testing::sentOf(*rig.fake, "Input.dispatchMouseEvent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(num(sent[1], "x"), 2);
  EXPECT_EQ(mouseInFlight(), 1u);
}

TEST_F(InputTest, PressWaitsForQueuedMoves) {
  rig.fake->Script("Input.dispatchMouseEvent", {.delay = 120ms});
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send({hover(i)}));
  ASSERT_TRUE(send({ev("mousePressed", 4, 4)}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 220ms);  // three replies, then the press's own
  EXPECT_EQ(mouseInFlight(), 0u);
}

TEST_F(InputTest, PressGoesAnywayWhenMovesStayUnanswered) {
  rig.fake->Script("Input.dispatchMouseEvent", {.kind = CDPAnswer::Kind::kSilence});
  rig.in().mousePipe->inFlightTTL = 200ms;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send({hover(i)}));
  uint64_t gen = 0;
  {
    std::lock_guard lock(rig.in().mousePipe->mu);
    gen = rig.in().mousePipe->gen;
  }
  // The press itself is never answered either: its own call times out.
  auto r = rig.m->SendInputToTarget(vesk::Ctx::Background().WithTimeout(600ms), "", {ev("mousePressed", 4, 4)});
  EXPECT_FALSE(r);
  auto sent = testing::sentOf(*rig.fake, "Input.dispatchMouseEvent");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(str(sent[3], "type"), "mousePressed");
  std::lock_guard lock(rig.in().mousePipe->mu);
  EXPECT_GT(rig.in().mousePipe->gen, gen);
  EXPECT_TRUE(rig.in().mousePipe->inFlight.empty());
}

TEST_F(InputTest, TabSwitchDropsQueuedMoves) {
  rig.fake->Script("Input.dispatchMouseEvent", {.delay = 300ms});
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(send({hover(i)}));
  {
    std::lock_guard lock(rig.in().mu);
    rig.in().activeTargetID = "T2";
    rig.in().activeSession = "S2";
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.in().mousePipe->mu);
    return rig.in().mousePipe->pending.empty() && rig.in().mousePipe->inFlight.empty();
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::sentOf(*rig.fake, "Input.dispatchMouseEvent").size(), 4u);
}

// --- touch pipeline ------------------------------------------------------------

class TouchTest : public InputTest {
 protected:
  // A gesture opened as a delivered start would, without sending it.
  void open(double startMS) {
    std::lock_guard lock(rig.in().mu);
    c_ = rig.in().client;
    sid_ = rig.in().activeSession;
    tid_ = rig.in().activeTargetID;
    rig.in().touchPipe->beginGesture("http", c_, sid_, tid_, 1, startMS);
  }
  Result<bool> move(double x, double ms, int id = 1) {
    std::lock_guard lock(rig.in().inputMu);
    return rig.in().enqueueTouchMovePipelineLocked(vesk::Ctx::Background(), "http", c_, sid_, tid_, 1280, 840,
                                                   touch("touchMove", x, ms, id));
  }
  std::vector<double> sentXs() {
    std::vector<double> xs;
    for (const Sent& s : testing::sentOf(*rig.fake, "Input.dispatchTouchEvent"))
      if (str(s, "type") == "touchMove") xs.push_back(touchX(s));
    return xs;
  }
  ClientPtr c_;
  std::string sid_, tid_;
};

TEST_F(TouchTest, TimingRows) {
  rig.fake->Script("Input.dispatchTouchEvent", {.kind = CDPAnswer::Kind::kSilence});
  open(90);
  for (double ms : {100, 104, 110, 118}) ASSERT_TRUE(*move(ms, ms));
  rig.settle();
  EXPECT_EQ(sentXs(), (std::vector<double>{100, 104, 110, 118}));
  // Four in flight now: 200, 205 and 212 supersede each other.
  for (double ms : {200, 205, 212}) ASSERT_TRUE(*move(ms, ms));
  touchPipeline& p = *rig.in().touchPipe;
  {
    std::lock_guard lock(p.mu);
    ASSERT_TRUE(p.pending);
    EXPECT_EQ(p.pending->ev.TimeMS, 212);
    EXPECT_FALSE(p.pendingAnchor);
  }
  ASSERT_TRUE(*move(225, 225));
  std::lock_guard lock(p.mu);
  ASSERT_TRUE(p.pendingAnchor);
  EXPECT_EQ(p.pendingAnchor->ev.TimeMS, 212);
  EXPECT_EQ(p.pending->ev.TimeMS, 225);
}

TEST(TouchQueue, AnchorRule) {
  struct Case {
    double anchorMS;
    double sentMS;  // of what is sent first
  } cases[] = {{200, 200}, {180, 225}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchorMS);
    touchPipeline p;
    p.active = true;
    p.lastSentTimeMS = 150;
    p.pendingAnchor = pendingTouchMove{.seq = 1, .ev = touch("touchMove", 0, c.anchorMS)};
    p.pending = pendingTouchMove{.seq = 2, .ev = touch("touchMove", 0, 225)};
    auto next = p.popNextPendingLocked();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ev.TimeMS, c.sentMS);
  }
}

TEST_F(TouchTest, OtherTouchIDEndsTheGestureInOrder) {
  open(90);
  EXPECT_FALSE(*move(1, 100, 2));
  // Through a batch: the start opens, the other finger's move goes in order.
  ASSERT_TRUE(send({touch("touchStart", 1, 10, 1)}));
  ASSERT_TRUE(send({touch("touchMove", 2, 20, 2)}));
  std::lock_guard lock(rig.in().touchPipe->mu);
  EXPECT_FALSE(rig.in().touchPipe->active);
}

TEST_F(TouchTest, OldSequenceNeverSent) {
  rig.fake->Script("Input.dispatchTouchEvent", {.kind = CDPAnswer::Kind::kSilence});
  open(90);
  ASSERT_TRUE(*move(1, 100));
  ASSERT_TRUE(*move(2, 110));
  {
    std::lock_guard lock(rig.in().inputMu);
    ASSERT_TRUE(rig.in().sendTouchMoveAsyncLocked(c_, sid_, 1, 1280, 840, touch("touchMove", 9, 120)));
  }
  rig.settle();
  EXPECT_EQ(sentXs(), (std::vector<double>{1, 2}));
}

TEST_F(TouchTest, InvalidateWithCancelEndsOnlyAnOpenGesture) {
  rig.in().invalidateTouchPipeline(true);
  open(90);
  rig.in().invalidateTouchPipeline(true);
  rig.in().invalidateTouchPipeline(true);
  ASSERT_TRUE(eventually([&] { return !testing::sentOf(*rig.fake, "Input.dispatchTouchEvent").empty(); }));
  std::this_thread::sleep_for(50ms);
  auto sent = testing::sentOf(*rig.fake, "Input.dispatchTouchEvent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(str(sent[0], "type"), "touchCancel");
  EXPECT_TRUE(jsx::Get(sent[0].params, "touchPoints").AsList()->empty());
  EXPECT_EQ(sent[0].sessionId, sid_);
}

TEST_F(TouchTest, DialogOnTheActiveTabDropsQueuedInputWithoutCancel) {
  rig.fake->Script("Input.dispatchTouchEvent", {.kind = CDPAnswer::Kind::kSilence});
  rig.fake->Script("Input.dispatchMouseEvent", {.kind = CDPAnswer::Kind::kSilence});
  ASSERT_TRUE(send({hover(3)}));
  open(90);
  ASSERT_TRUE(*move(1, 100));
  ASSERT_EQ(mouseInFlight(), 1u);
  rig.event("Page.javascriptDialogOpening", R"({"url":"https://a.test/","message":"x","type":"alert"})", sid_);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.in().touchPipe->mu);
    return !rig.in().touchPipe->active && rig.in().touchPipe->inFlight.empty();
  }));
  EXPECT_EQ(mouseInFlight(), 0u);
  std::this_thread::sleep_for(50ms);
  for (const Sent& s : testing::sentOf(*rig.fake, "Input.dispatchTouchEvent")) EXPECT_NE(str(s, "type"), "touchCancel");
}

TEST_F(TouchTest, EndDeliversQueuedMovesCancelDropsThem) {
  for (std::string end : {"touchEnd", "touchCancel"}) {
    SCOPED_TRACE(end);
    rig.fake->Script("Input.dispatchTouchEvent", {.delay = 250ms});
    ASSERT_TRUE(send({touch("touchStart", 0, 10)}));
    // 1-4 go out at once; 5 waits, then 6 makes it the anchor.
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(send({touch("touchMove", i, 10 + 20.0 * i)}));
    ASSERT_TRUE(send({touch(end, 0, 200)}));
    auto all = testing::sentOf(*rig.fake, "Input.dispatchTouchEvent");
    auto start = std::find_if(all.rbegin(), all.rend(), [](const Sent& s) { return str(s, "type") == "touchStart"; });
    std::vector<double> xs;
    for (auto it = start.base(); it != all.end(); ++it) xs.push_back(touchX(*it));
    EXPECT_EQ(str(all.back(), "type"), end);
    if (end == "touchEnd") {
      EXPECT_EQ(xs, (std::vector<double>{1, 2, 3, 4, 5, 6, -1}));
    } else {
      EXPECT_EQ(xs, (std::vector<double>{1, 2, 3, 4, -1}));
    }
  }
}

}  // namespace
}  // namespace vesk::browser
