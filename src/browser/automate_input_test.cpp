// The pointer, key, scroll, wait and batch actions against the scripted
// browser, where what must be exact is checked as sent: the input events'
// parameters, the pointer events told to the live view, and a background
// tab whose input calls never answer.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/fastloop.h"
#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Rig;
using testing::Sent;
using testing::sentOf;
using testing::targetsJSON;
using Kind = testsupport::CDPAnswer::Kind;

// Every call gets a deadline, so a call that never answers fails its test instead of hanging it.
// Tests that have to block for longer pass their own, such as the 40 s for the sleeping batch.
Ctx within(std::chrono::milliseconds d = 10s) { return vesk::Ctx::Background().WithTimeout(d); }

// The argument is pasted in unquoted, so it must already be JSON: evalValue("true") gives
// {"result":{"type":"object","value":true}}. The doubled braces are fmt's escape for single ones.
std::string evalValue(std::string_view valueJSON) {
  return fmt::format(R"({{"result":{{"type":"object","value":{}}}}})", valueJSON);
}

// The active tab T1 on session S1 and a background tab T2, attached as S2.
struct Tabs {
  // The order matters: the target list has to be scripted before the browser starts, and the
  // subscription is drained last so that a test sees only the events it causes itself.
  Tabs() {
    rig.fake->Script("Target.getTargets",
                     {.result = targetsJSON({{.id = "T1", .url = "http://a/"}, {.id = "T2", .url = "http://b/"}})});
    rig.start();
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(rig.connectCDP());
    // Scripted only after the connection, so T1 keeps S1 and the next attach, the one for T2, is
    // answered with S2.
    rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S2"})"});
    sub = rig.m->SubscribeWithPeer(within(), "test");
    drainEvents();
  }
  // The destructor's body runs before any member is destroyed, so the manager behind the
  // subscription is still alive here.
  ~Tabs() { sub.unsubscribe(); }
  // Takes what is queued at this moment and does not wait for more. The events are consumed, so a
  // second call returns only newer ones.
  std::vector<StreamEvent> drainEvents() {
    std::vector<StreamEvent> out;
    while (auto e = sub.events->TryPop()) out.push_back(std::move(*e));
    return out;
  }
  // The agent pointer kinds told since the last call, with their buttons.
  std::vector<std::string> pointer() {
    std::vector<std::string> out;
    for (const auto& e : drainEvents()) {
      // Events of other kinds are thrown away here, so a test that needs them, or needs other
      // members of the pointer events, must call drainEvents() itself instead of pointer().
      if (e.kind != "agent_pointer") continue;
      std::string b = jsx::Str(jsx::Get(e.data, "button"));
      out.push_back(jsx::Str(jsx::Get(e.data, "kind")) + (b.empty() ? "" : " " + b));
    }
    return out;
  }
  // The mouse events sent, as "type x,y button buttons count".
  std::vector<std::string> mouse() {
    // Unlike pointer(), this reads the whole log of sent frames, so lines from earlier actions in
    // the same test are still in it. Tests either remember the size beforehand or match a subset.
    std::vector<std::string> out;
    for (const auto& s : sentOf(*rig.fake, "Input.dispatchMouseEvent")) {
      const auto& p = s.params;
      std::string line = fmt::format("{} {},{}", jsx::Str(jsx::Get(p, "type")), jsx::Num(jsx::Get(p, "x")),
                                     jsx::Num(jsx::Get(p, "y")));
      // The optional parts appear only if the parameter was sent, which lets a test see their
      // absence: a move reads "mouseMoved 10,20", a press "mousePressed 5,6 right 2 1" and a wheel
      // "mouseWheel 640,420 d0,600".
      if (!jsx::Get(p, "button").IsAbsent())
        line += fmt::format(" {} {} {}", jsx::Str(jsx::Get(p, "button")), jsx::Num(jsx::Get(p, "buttons")),
                            jsx::Num(jsx::Get(p, "clickCount")));
      if (!jsx::Get(p, "deltaY").IsAbsent())
        line += fmt::format(" d{},{}", jsx::Num(jsx::Get(p, "deltaX")), jsx::Num(jsx::Get(p, "deltaY")));
      out.push_back(line);
    }
    return out;
  }
  // Lists all key events first and all inserted text after them, whatever order they were sent in.
  // A test that cares about the order between the two has to read the frames.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& s : sentOf(*rig.fake, "Input.dispatchKeyEvent")) {
      const auto& p = s.params;
      std::string line = fmt::format("{} {} {} {} m{}", jsx::Str(jsx::Get(p, "type")), jsx::Str(jsx::Get(p, "key")),
                                     jsx::Str(jsx::Get(p, "code")), jsx::Num(jsx::Get(p, "windowsVirtualKeyCode")),
                                     jsx::Num(jsx::Get(p, "modifiers")));
      // Marshalled as JSON so that a carriage return shows up as the visible escape "\r" and the
      // commands as a bracketed list.
      if (auto t = jsx::Get(p, "text"); !t.IsAbsent()) line += " text=" + jsx::Marshal(t).value();
      if (auto c = jsx::Get(p, "commands"); !c.IsAbsent()) line += " " + jsx::Marshal(c).value();
      out.push_back(line);
    }
    for (const auto& s : sentOf(*rig.fake, "Input.insertText"))
      out.push_back("insert " + jsx::Str(jsx::Get(s.params, "text")));
    return out;
  }
  size_t evaluations() { return sentOf(*rig.fake, "Runtime.evaluate").size(); }
  Automation& a() { return rig.m->Automate(); }
  // Writes straight into the manager's dialog table, under its lock, without any browser event. No
  // message is set, so the errors name only the type, （alert）, with no quoted text.
  void openDialog(std::string_view tab) {
    std::lock_guard lock(rig.in().mu);
    rig.in().dialogs[std::string(tab)] = browserapi::DialogInfo{.targetId = std::string(tab), .type = "alert"};
  }

  // Declared before the subscription because members are destroyed in reverse order: the
  // subscription must go first, while the manager it came from still exists.
  Rig rig;
  Subscription sub;
};

TEST(Clicks, PressAndReleasePairsAsSent) {
  Tabs t;
  auto dbl = t.a().Click(within(), {.target = "100,200", .doubleClick = true, .force = true, .sessionID = "agent-1"});
  ASSERT_TRUE(dbl) << dbl.error().message;
  EXPECT_EQ(dbl->targetId, "T1");
  EXPECT_EQ(dbl->label, "100,200");
  // One move, then two pairs whose last number, the click count, goes 1, 1, 2, 2. The number
  // before it is the mask of buttons held: 1 for left while pressed, 0 once released.
  EXPECT_THAT(t.mouse(), ElementsAre("mouseMoved 100,200", "mousePressed 100,200 left 1 1",
                                     "mouseReleased 100,200 left 0 1", "mousePressed 100,200 left 1 2",
                                     "mouseReleased 100,200 left 0 2"));
  std::vector<std::string> sessions;
  for (const auto& e : t.drainEvents())
    if (e.kind == "agent_pointer") sessions.push_back(jsx::Str(jsx::Get(e.data, "sessionId")));
  // Five events because each mouse event sent is told once: one move, two presses and two
  // releases.
  EXPECT_EQ(sessions, std::vector<std::string>(5, "agent-1")) << "the options' agent, with none in the context";
  EXPECT_EQ(t.evaluations(), 0u) << "a forced point needs no page check";

  auto right = t.a().Click(within(), {.target = "5,6", .right = true, .force = true});
  ASSERT_TRUE(right) << right.error().message;
  // A subset match, since the log still holds the five lines of the double click. The right
  // button's bit in the mask is 2.
  EXPECT_THAT(t.mouse(), ::testing::IsSupersetOf({"mousePressed 5,6 right 2 1", "mouseReleased 5,6 right 0 1"}));
}

// With the mouse events left unanswered, the click has to fall back to the page script, and the
// live view must still be told of a complete click.
TEST(Clicks, ABackgroundTabThatTakesNoInputIsClickedByScript) {
  Tabs t;
  t.rig.fake->Script("Input.dispatchMouseEvent", {.kind = Kind::kSilence});
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"ok":true})")});
  const auto started = std::chrono::steady_clock::now();
  auto got = t.a().Click(within(), {.tabRef = "T2", .target = "10,20", .right = true, .force = true});
  ASSERT_TRUE(got) << got.error().message;
  // Well before the call's own 10 s: the move gave up after its 450 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(got->targetId, "T2");
  EXPECT_THAT(t.mouse(), ElementsAre("mouseMoved 10,20")) << "the press is never tried once the move timed out";
  auto evals = sentOf(*t.rig.fake, "Runtime.evaluate");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].sessionId, "S2");
  // The script gets the same point and button that the input events would have carried: 10, 20 and
  // "right".
  EXPECT_THAT(jsx::Str(jsx::Get(evals[0].params, "expression")),
              HasSubstr(R"(("click", "", null, 10, 20, false, true, "right", false))"));
  EXPECT_EQ(jsx::Get(evals[0].params, "userGesture"), jsx::Value(true));
  // The press and release are told although neither was sent as input, so someone watching sees
  // the same click whichever way it was made.
  EXPECT_THAT(t.pointer(), ElementsAre("mouseMoved", "mousePressed right", "mouseReleased right"));

  // Nothing at the point: the script's own reason.
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"ok":false,"err":"目标坐标处未命中页面元素"})")});
  got = t.a().Click(within(), {.tabRef = "T2", .target = "10,20", .force = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "后台标签点击失败：目标坐标处未命中页面元素");
}

// The reply's members are checked for their type before any of them is acted on. So
// {"fatal":"坏","y":"6"} fails on y and the fatal text is not reported, while a null counts as a
// missing member and leaves the label empty.
TEST(Clicks, ACheckReplyOfOtherKindsIsRefusedBeforeAnyPress) {
  Tabs t;
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // empty: pressed at 5,6
  } cases[] = {
      {"the point as text", R"({"ok":true,"x":"5","y":6})", "解析点击遮挡检测结果失败：JSON 字段 x 的类型不对"},
      {"ok as text", R"({"ok":"yes","x":5,"y":6})", "解析点击遮挡检测结果失败：JSON 字段 ok 的类型不对"},
      {"a label as a number", R"({"ok":true,"x":5,"y":6,"label":7})",
       "解析点击遮挡检测结果失败：JSON 字段 label 的类型不对"},
      {"a fatal text after a bad member", R"({"fatal":"坏","y":"6"})",
       "解析点击遮挡检测结果失败：JSON 字段 y 的类型不对"},
      {"nulls read as nothing", R"({"ok":true,"x":5,"y":6,"label":null,"blocker":null})", ""},
  };
  for (const auto& c : cases) {
    t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(c.reply)});
    // The log is cumulative over the cases, so its length now is both the index of this click's
    // first event and the value that must not change when the click is refused.
    const size_t before = t.mouse().size();
    auto got = t.a().Click(within(), {.target = "#save"});
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->label, "") << c.name;
      // The move goes to 5,6, the point in the reply: for a selector target it is the page's
      // answer that decides where the pointer goes.
      EXPECT_EQ(t.mouse().at(before), "mouseMoved 5,6") << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
    EXPECT_EQ(t.mouse().size(), before) << c.name << ": nothing pressed";
  }
}

TEST(EdgeScroll, TheEvaluateRulesApply) {
  Tabs t;
  // The edge scroll is reached through the driver and not through Automate(), but it must refuse
  // and report in the same way as the other evaluations.
  auto d = t.rig.m->doDriver();
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue("true")});
  auto bottom = d->ScrollEdge(within(), "", true);
  ASSERT_TRUE(bottom) << bottom.error().message;
  EXPECT_EQ(bottom->targetId, "T1");
  const auto sent = sentOf(*t.rig.fake, "Runtime.evaluate").back().params;
  EXPECT_THAT(jsx::Str(jsx::Get(sent, "expression")), HasSubstr("scrollHeight"));
  EXPECT_EQ(jsx::Get(sent, "awaitPromise"), jsx::Value(true));

  // Here the call itself succeeds and the exception sits inside the reply. The message is built in
  // layers: the scroll's prefix, the evaluation's prefix, then the exception's description.
  t.rig.fake->Script("Runtime.evaluate",
                     {.result = R"({"result":{},"exceptionDetails":{"exception":{"description":"TypeError: x"}}})"});
  EXPECT_EQ(d->ScrollEdge(within(), "", false).error().message, "滚动页面失败：表达式执行异常：TypeError: x");

  // Counted after the two scrolls above, so the later comparison shows that the refused one added
  // no evaluation.
  const size_t before = t.evaluations();
  t.openDialog("T1");
  EXPECT_EQ(d->ScrollEdge(within(), "", false).error().message,
            "滚动页面失败：页面当前存在未处理的原生弹窗（alert），请先运行 vesk browser dialog accept 或 vesk "
            "browser dialog dismiss");
  EXPECT_EQ(t.evaluations(), before) << "a dialog on the tab refuses before the page is touched";
}

// Each target is refused for its own reason: nothing given, a point with a negative coordinate,
// which is not mistaken for a selector, and a snapshot number on a tab that has had no snapshot.
TEST(Clicks, NothingIsSentAfterADialogOrTargetError) {
  Tabs t;
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"", "请指定点击或输入目标（快照编号、CSS 选择器或坐标 x,y）"},
      {"-3,4", "坐标不能为负数「-3,4」（格式：非负数字 x,y，如 320,240）"},
      {"4", "未找到快照编号 [4]，请先运行 vesk browser snapshot"},
  };
  for (const auto& c : cases) {
    auto got = t.a().Click(within(), {.target = c.target});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    if (c.target.empty()) continue;  // typing goes where the focus is
    auto typed = t.a().Type(within(), {.text = "x", .target = c.target});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, c.want);
  }
  EXPECT_FALSE(t.a().Press(within(), "", "Ctrl++"));
  EXPECT_FALSE(t.a().Scroll(within(), "", "sideways", 0));
  // The direction is quoted back exactly as given, with its leading space and capital, so callers
  // recognise their own input.
  EXPECT_EQ(t.a().Scroll(within(), "", " Sideways", 0).error().message,
            "不支持的滚动方向「 Sideways」（可选 up/down/left/right）");
  // Opened only now, because the dialog's refusal could otherwise hide the argument errors above.
  // From here on the arguments are valid, so the dialog is the only reason left to refuse.
  t.openDialog("T1");
  EXPECT_THAT(t.a().Click(within(), {.target = "1,1", .force = true}).error().message, HasSubstr("原生弹窗"));
  EXPECT_THAT(t.a().Press(within(), "", "Enter").error().message, HasSubstr("原生弹窗"));
  EXPECT_THAT(t.a().Type(within(), {.text = "x"}).error().message, HasSubstr("原生弹窗"));
  EXPECT_THAT(t.a().Scroll(within(), "", "", 0).error().message, HasSubstr("原生弹窗"));
  // Checked once at the end: the logs cover the whole test, so one stray input event from any call
  // above would show here.
  EXPECT_TRUE(t.mouse().empty());
  EXPECT_TRUE(t.keys().empty());
}

TEST(Keys, TypeWithClearAndEnterAsSent) {
  Tabs t;
  // No target is given, so the text goes to whatever has the focus and no click comes first.
  auto got = t.a().Type(within(), {.text = "你好 world", .clear = true, .enter = true});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->targetId, "T1");
  // The clear is select-all followed by Backspace; m2 is the Ctrl bit, and the editing command
  // goes on the key down only. The insert stands last because of how keys() lists it, which is why
  // the real order is checked separately below.
  EXPECT_THAT(t.keys(), ElementsAre(R"(keyDown a KeyA 65 m2 ["selectAll"])", "keyUp a KeyA 65 m2",
                                    "keyDown Backspace Backspace 8 m0", "keyUp Backspace Backspace 8 m0",
                                    R"(keyDown Enter Enter 13 m0 text="\r")", "keyUp Enter Enter 13 m0",
                                    "insert 你好 world"));
  // The insert comes between the clear and the Enter.
  std::vector<std::string> order;
  for (const auto& s : testing::sentFrames(*t.rig.fake))
    if (s.method.starts_with("Input.")) order.push_back(s.method);
  EXPECT_THAT(order, ElementsAre("Input.dispatchKeyEvent", "Input.dispatchKeyEvent", "Input.dispatchKeyEvent",
                                 "Input.dispatchKeyEvent", "Input.insertText", "Input.dispatchKeyEvent",
                                 "Input.dispatchKeyEvent"));
  // Index 4 is the Enter key down: the select-all pair and the Backspace pair take 0 to 3.
  auto unmodified = sentOf(*t.rig.fake, "Input.dispatchKeyEvent")[4].params;
  EXPECT_EQ(jsx::Str(jsx::Get(unmodified, "unmodifiedText")), "\r");

  // Nothing focused: the pointer goes to the tab's fallback spot.
  EXPECT_THAT(t.pointer(), ElementsAre("mouseMoved"));
}

TEST(Keys, PressSendsTheComboAndPointsAtTheFocus) {
  Tabs t;
  // This reply stands for the position of the focused element, which Press asks the page for so
  // that the live view's pointer can be put there.
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"x":12.5,"y":30})")});
  // The agent comes from the context here, whereas the click test passes it in the options. Both
  // ways must end up in the pointer event.
  ASSERT_TRUE(t.a().Press(WithAgentSession(within(), "agent-2"), "", "Ctrl+A"));
  EXPECT_THAT(t.keys(), ElementsAre(R"(keyDown a KeyA 65 m2 ["selectAll"])", "keyUp a KeyA 65 m2"));
  jsx::Value ptr;
  for (const auto& e : t.drainEvents())
    if (e.kind == "agent_pointer") ptr = e.data;
  EXPECT_EQ(jsx::Num(jsx::Get(ptr, "x")), 12.5);
  EXPECT_EQ(jsx::Str(jsx::Get(ptr, "sessionId")), "agent-2");

  t.rig.fake->Script("Input.dispatchKeyEvent", {.kind = Kind::kError, .message = "nope"});
  auto st = t.a().Press(within(), "", " f5 ");
  ASSERT_FALSE(st);
  // " f5 " is understood as a key, since it gets as far as being sent, yet the failure quotes it
  // with its spaces; hence the doubled spaces in the expected text.
  EXPECT_THAT(st.error().message, HasSubstr("发送按键  f5  失败："));
}

TEST(Scroll, TheWheelTurnsAtTheViewportCentre) {
  Tabs t;
  // An empty direction and an amount of 0 select the defaults, down by 600, as the first wheel
  // line below shows.
  auto one = t.a().Scroll(within(), "", "", 0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->x, 640);
  EXPECT_EQ(one->y, 420);
  {
    // The inner block gives the lock back before Scroll is called, so the manager is not entered
    // with its own mutex held by this thread.
    std::lock_guard lock(t.rig.in().mu);
    t.rig.in().pageScaleFactor = 2;
  }
  auto two = t.a().Scroll(within(), "", "UP", 300);
  ASSERT_TRUE(two);
  // A page scale of 2 halves the point, 640,420 to 320,210, but not the distance: 300 upwards is
  // still sent as -300.
  EXPECT_THAT(t.mouse(), ElementsAre("mouseMoved 640,420", "mouseWheel 640,420 d0,600", "mouseMoved 320,210",
                                     "mouseWheel 320,210 d0,-300"));
  // Only the wheel is told to the live view; the move that precedes each one is sent but not told.
  EXPECT_THAT(t.pointer(), ElementsAre("mouseWheel", "mouseWheel"));

  // A wheel that fails is made up by the script; a background tab only ever scrolls by script.
  t.rig.fake->Script("Input.dispatchMouseEvent", {.kind = Kind::kError, .message = "no"});
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"x":50,"y":60})")});
  ASSERT_TRUE(t.a().Scroll(within(), "", "left", 10));
  auto bg = t.a().Scroll(within(), "T2", "right", 10);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->x, 50);
  EXPECT_EQ(bg->y, 60);
  auto evals = sentOf(*t.rig.fake, "Runtime.evaluate");
  // One evaluation for each of the last two scrolls: the failed wheel on T1, with left by 10
  // becoming (-10, 0), and the one on T2, which runs on S2.
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_THAT(jsx::Str(jsx::Get(evals[0].params, "expression")), HasSubstr("(-10, 0)"));
  EXPECT_EQ(evals[1].sessionId, "S2");
}

TEST(Waits, PollingAndTimeouts) {
  Tabs t;
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"ok":false,"pending":"未出现可见元素：#x"})")});
  const auto started = std::chrono::steady_clock::now();
  // The interval asked for is below the 20 ms floor, so it must be raised and not obeyed.
  auto got = t.a().Wait(within(), {.selector = "#x", .timeout = 1s, .interval = 5ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "等待超时（1s）：未出现可见元素：#x");
  // At least 20 ms apart: about 50 polls in the second, never 200.
  EXPECT_LE(t.evaluations(), 52u);
  // The lower bound is loose on purpose: a slow machine may take up to about 50 ms for each poll
  // and still pass.
  EXPECT_GE(t.evaluations(), 20u);
  EXPECT_GE(took, 1s);

  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"ok":false})")});
  // A reply with neither a pending text nor an error gets the general message for scripts. The
  // timeout is written in its shortest form: 1500 ms as 1.5s, 100 ms as 100ms.
  got = t.a().Wait(within(), {.script = "window.ready", .timeout = 1500ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "等待超时（1.5s）：JS 条件尚未为真");
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"ok":false,"err":"boom"})")});
  got = t.a().Wait(within(), {.script = "x()", .timeout = 100ms});
  EXPECT_EQ(got.error().message, "等待超时（100ms）：JS 条件报错：boom");

  // An empty text counts as no condition at all, so the call is refused instead of matching every
  // page.
  EXPECT_EQ(t.a().Wait(within(), {.text = ""}).error().message,
            "请至少指定一项等待条件：--selector、--gone、--text 或 --js");
}

TEST(Waits, ADialogEndsTheWaitWithItsMessage) {
  Tabs t;
  t.rig.fake->Script("Runtime.evaluate", {.kind = Kind::kSilence});
  // Wait blocks, so it runs on its own thread. The future is declared after the tabs and is
  // destroyed first, and its destructor waits for the thread, so the thread cannot outlive what it
  // refers to.
  auto f = std::async(std::launch::async, [&] { return t.a().Wait(within(20s), {.selector = "#x", .timeout = 15s}); });
  // The dialog may open only once an evaluation is under way, because the case to check is a poll
  // that will never be answered.
  ASSERT_TRUE(testing::eventually([&] { return t.evaluations() > 0; }));
  t.rig.event("Page.javascriptDialogOpening", R"({"url":"http://a/","message":"你好","type":"alert"})", "S1");
  // Five seconds is well under both the wait's 15 s and the context's 20 s, so a result by then
  // cannot come from a timeout.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("页面当前存在未处理的原生弹窗（alert：「你好」）"));
}

TEST(Batches, LimitsAndCounting) {
  Tabs t;
  // One step over the limit. Removing one later gives exactly 200, so both sides of the boundary
  // are covered.
  std::vector<browserapi::BatchStep> many(201, browserapi::BatchStep{.action = "eval", .expr = "1"});
  const size_t before = testing::sentFrames(*t.rig.fake).size();
  auto refused = t.a().Batch(within(), "", many, false, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "单次批处理步骤过多（最多 200 步，当前 201 步）");
  EXPECT_EQ(t.a().Batch(within(), "", {}, false, "").error().message, "批处理步骤不能为空");
  EXPECT_EQ(testing::sentFrames(*t.rig.fake).size(), before);

  // This reply stays in force for the batches below as well, and its "ok" is what lets their wait
  // step succeed.
  t.rig.fake->Script("Runtime.evaluate",
                     {.result = evalValue(R"({"ok":true,"state":"complete","href":"http://a/","title":"A"})")});
  many.pop_back();
  auto all = t.a().Batch(within(), "", many, false, "");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->completed, 200);
  EXPECT_EQ(all->succeeded, 200);

  const std::vector<browserapi::BatchStep> steps = {
      {.action = " Navigate ", .target = "http://a/next"},
      {.action = "click", .target = ""},
      {.action = "wait", .selector = "#done"},
  };
  // Step 2 always fails. Stopping there gives 2 completed and 1 succeeded; going on gives 3 and 2.
  // The batch itself still returns a result, and the failed step is counted from 1.
  for (bool goOn : {false, true}) {
    auto r = t.a().Batch(within(), "", steps, goOn, "");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->total, 3);
    EXPECT_EQ(r->completed, goOn ? 3 : 2);
    EXPECT_EQ(r->succeeded, goOn ? 2 : 1);
    EXPECT_EQ(r->failed, 1);
    EXPECT_EQ(r->failedStep, 2);
    EXPECT_EQ(r->error, "第 2 步（click）失败：请指定点击或输入目标（快照编号、CSS 选择器或坐标 x,y）");
    ASSERT_EQ(r->steps.size(), goOn ? 3u : 2u);
    // Action names are trimmed, matched without regard to case and reported in one standard form:
    // " Navigate " becomes "goto", and "js" further down becomes "eval".
    EXPECT_EQ(r->steps[0].action, "goto");
    EXPECT_FALSE(r->steps[1].result.IsAbsent()) << "a failed click still carries its record";
  }
  auto nav = sentOf(*t.rig.fake, "Page.navigate");
  ASSERT_FALSE(nav.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(nav.back().params, "url")), "http://a/next");

  // Going on after errors gives each of the three bad steps its own record. Unlike the failed
  // click, the refused eval has no result, only its error.
  auto failedEval = t.a().Batch(within(), "", {{.action = "js", .expr = " "}, {.action = "sleep"}, {.action = "stop"}},
                                true, "");
  ASSERT_TRUE(failedEval);
  ASSERT_EQ(failedEval->steps.size(), 3u);
  EXPECT_EQ(failedEval->steps[0].action, "eval");
  EXPECT_TRUE(failedEval->steps[0].result.IsAbsent());
  EXPECT_EQ(failedEval->steps[0].error, "请提供要执行的 JavaScript 表达式");
  EXPECT_EQ(failedEval->steps[1].error, "sleep 步骤需要指定 duration（如 300ms）或 ms");
  EXPECT_EQ(failedEval->steps[2].error, "批处理不支持的动作「stop」");
}

TEST(Batches, AStepOnAnotherTabHoldsItsOwnSessionForTheStep) {
  Tabs t;
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue("2")});
  // Leaves out the frames from setting up the tabs, whose attaching would otherwise show up in the
  // sequence.
  const size_t before = testing::sentFrames(*t.rig.fake).size();
  auto r = t.a().Batch(within(), "", {{.action = "eval", .expr = "1"}, {.action = "eval", .tab = "T2", .expr = "1"},
                                      {.action = "eval", .tab = "T1", .expr = "1"}},
                       false, "agent-3");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->succeeded, 3);
  std::vector<std::string> seq;
  const auto frames = testing::sentFrames(*t.rig.fake);
  for (const auto& s : std::vector<Sent>(frames.begin() + static_cast<long>(before), frames.end())) {
    if (s.method == "Runtime.evaluate") seq.push_back("eval " + s.sessionId);
    if (s.method == "Target.attachToTarget") seq.push_back("attach " + jsx::Str(jsx::Get(s.params, "targetId")));
    if (s.method == "Target.detachFromTarget") seq.push_back("detach " + jsx::Str(jsx::Get(s.params, "sessionId")));
  }
  // T2 is attached just for its step and detached before the next one starts. Naming T1 outright
  // reuses S1, since it is already the active tab, so no attach is sent for it.
  EXPECT_THAT(seq, ElementsAre("eval S1", "attach T2", "eval S2", "detach S2", "eval S1"));
  std::lock_guard lock(t.rig.in().mu);
  // The agent passed to the batch is recorded for the tab its step used. If there were no entry,
  // the lookup would add an empty one, which does not match either.
  EXPECT_EQ(t.rig.in().tabSessions["T2"], "agent-3");
}

TEST(Batches, ASleepIsCutAtThirtySeconds) {
  Tabs t;
  const auto started = std::chrono::steady_clock::now();
  // Really sleeps for 30 s, so the context needs more than the default 10 s. The first step asks
  // for 45 s and must report 30000 ms; the second shows that a short sleep is left as it is.
  auto r = t.a().Batch(within(40s), "", {{.action = "sleep", .duration = "45s"}, {.action = "sleep", .ms = 20}},
                       false, "");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->steps.size(), 2u);
  EXPECT_EQ(jsx::Marshal(r->steps[0].result).value(), R"({"sleptMs":30000})");
  EXPECT_EQ(jsx::Marshal(r->steps[1].result).value(), R"({"sleptMs":20})");
  EXPECT_GE(took, 30s);
  // An uncut sleep would take 45 s, so staying under 35 s shows that the time slept was cut and
  // not just the number reported.
  EXPECT_LT(took, 35s);
}

}  // namespace
}  // namespace vesk::browser
