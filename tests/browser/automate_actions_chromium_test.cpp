// Clicks, typing, scrolling, evaluation and waits with Debian's chromium
// (headless) against fixture pages of their own: an overlay over a button,
// a fixed header half over one, a button below the fold, a scrolling
// container, fields, a same-origin frame and a shadow root, a hidden
// ancestor, an alert on press and a context menu.
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "support/automation_site.h"
#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::AutomationSite;

// Each call starts a fresh 30 s deadline, so a slow earlier step takes no time from the next one.
// Call it anew for every command rather than keeping one result for a whole test.
Ctx within(std::chrono::seconds d = 30s) { return vesk::Ctx::Background().WithTimeout(d); }

// Polls every 20 ms. The condition is tested before the clock, so one that already holds passes
// whatever the limit. The limit doesn't interrupt a running `done`, which may overrun it. Inside
// the body `within` is the duration and hides the function above.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Maps a path to its HTML. An unknown path gives an empty string, which the server's handler in
// SetUp turns into a 404, so a page added here must never be empty.
std::string fixture(std::string_view path) {
  const auto page = [](std::string_view title, std::string_view body) { return AutomationSite::page(title, body); };
  // The overlay fills the viewport, so the button has no uncovered point to fall back on. The
  // class name matters: the refusal quotes it as <div.modal-mask>.
  if (path == "/mask")
    return page("遮罩",
                "<button id=under style=\"margin:100px\">下面的按钮</button>"
                "<div class=\"modal-mask\" style=\"position:fixed;left:0;top:0;right:0;bottom:0;z-index:100;"
                "background:rgba(0,0,0,.3)\"></div>");
  // The header covers y 0 to 40 and the button spans 10 to 50, which leaves a 10 px strip free
  // while the button's centre, y 30, lies under the header.
  if (path == "/sticky")
    return page("吸顶",
                "<div class=header style=\"position:fixed;left:0;top:0;width:100%;height:40px;background:#eee;"
                "z-index:5\">顶栏</div><button id=half style=\"position:absolute;left:20px;top:10px;height:40px\">"
                "半遮</button>");
  // The 1000 px after the button give the page room to bring it to the middle of the viewport;
  // without them it would stop near the bottom edge.
  if (path == "/fold")
    return page("长页", "<div style=\"height:3000px\"></div><button id=low onclick=\"window.hits=(window.hits||0)+1\">"
                        "底部按钮</button><div style=\"height:1000px\"></div>");
  // Both the box and the window can scroll, so a test can tell which of the two moved.
  if (path == "/scroller")
    return page("滚动区",
                "<div id=box style=\"position:fixed;left:0;top:0;width:100vw;height:100vh;overflow:auto\">"
                "<div style=\"height:5000px\">内容</div></div><div style=\"height:3000px\"></div>");
  // Returning false stops the navigation, which would otherwise discard `window.sent`. With two
  // text fields, Enter submits the form because it has a submit button.
  if (path == "/fields")
    return page("字段",
                "<form id=f onsubmit=\"window.sent=document.getElementById('name').value;return false\">"
                "<input id=name value=\"张三\"><input id=pw type=password value=\"old\"><button>提交</button></form>");
  // The border and padding put the frame's content 7 px inside its box, so a point computed
  // without them is visibly off. The shadow root is open, so page script can reach the button in
  // it.
  if (path == "/frames")
    return page("框架",
                "<div style=\"height:50px\"></div><iframe id=same src=\"/inner\" "
                "style=\"margin-left:30px;width:300px;height:150px;border:5px solid #000;padding:2px\"></iframe>"
                "<div id=host></div><script>document.getElementById('host').attachShadow({mode:'open'}).innerHTML="
                "'<button id=shadowed>影子按钮</button>';</script>");
  if (path == "/inner") return page("内框", "<button id=framed style=\"margin:20px\">框内按钮</button>");
  // The opacity is set two levels above the button, whose own computed opacity stays 1. A
  // visibility check has to look at the ancestors to find it hidden.
  if (path == "/hidden")
    return page("隐藏", "<div style=\"opacity:0\"><div><button id=ghost>看不见</button></div></div>");
  // The alert opens on mouse down, so the page is already blocked before the button is released.
  if (path == "/alert")
    return page("提示", "<button id=warn onmousedown=\"alert('按下了')\" style=\"margin:40px\">提示按钮</button>");
  // One counter for each kind of event, so a test can check exact numbers. Returning false keeps
  // the native context menu from opening.
  if (path == "/menu")
    return page("菜单",
                "<div id=zone style=\"width:300px;height:200px;background:#ddd\" oncontextmenu=\""
                "window.menus=(window.menus||0)+1;return false\" onclick=\"window.clicks=(window.clicks||0)+1\""
                " ondblclick=\"window.dbl=(window.dbl||0)+1\">区域</div>");
  return "";
}

// Each test gets its own manager, server and home directory. Members are destroyed in reverse
// order, so the manager goes first, while the server, environment and home still exist.
class ActionsChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    http = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
             const std::string body = fixture(req.path);
             if (body.empty()) return ex.Reply(404, "text/plain", "not found");
             ex.Reply(200, "text/html; charset=utf-8", body);
           }).value();
    m = Manager::New({.home = home.path()});
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << (out.error ? out.error->message : "");
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, so `m` may still be null here.
    if (m) m->Close();
  }
  Manager::Impl& in() { return internals(*m); }
  Automation& a() { return m->Automate(); }
  std::string url(std::string_view path) { return http->BaseURL() + std::string(path); }
  // A failed ASSERT returns from this helper and not from the test: the test records the failure
  // and carries on with the page it had.
  void go(std::string_view path, std::string_view tab = "") {
    auto nav = m->NavigateTab(within(), tab, "goto", url(path));
    ASSERT_TRUE(nav) << nav.error().message;
  }
  // Uses EXPECT because gtest's ASSERT needs a void function. On failure the caller gets a default
  // value and the test goes on.
  jsx::Value eval(std::string_view expr, std::string_view tab = "") {
    auto v = a().Eval(within(), tab, expr);
    EXPECT_TRUE(v) << expr << ": " << v.error().message;
    return v ? *v : jsx::Value();
  }
  double number(std::string_view expr, std::string_view tab = "") { return jsx::Num(eval(expr, tab)); }
  // The last agent pointer event among those queued.
  std::optional<jsx::Value> lastPointer(Subscription& sub) {
    std::optional<jsx::Value> out;
    // Empties the queue and drops events of other kinds, so a second call sees just what arrived
    // since. Gives nullopt when no pointer event was queued.
    while (auto e = sub.events->TryPop())
      if (e->kind == "agent_pointer") out = e->data;
    return out;
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  std::unique_ptr<testsupport::LoopbackHTTP> http;
  std::shared_ptr<Manager> m;
};

TEST_F(ActionsChromium, ClickablePoints) {
  // An overlay refuses at once, and in wait mode after about 2 s.
  go("/mask");
  auto covered = a().Click(within(), {.target = "#under"});
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().message,
            "点击目标 #under（下面的按钮） 被遮罩 <div.modal-mask> 遮挡，可加 --retry 2s 等待散开，或加 --force 强制点击");
  const auto started = std::chrono::steady_clock::now();
  covered = a().Click(within(), {.target = "#under", .waitClickable = true});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(covered);
  // This text differs from the immediate refusal and holds the measured wait, which varies, so it
  // is matched by its start and a later piece.
  EXPECT_THAT(covered.error().message, StartsWith("点击目标 #under（下面的按钮） 被 <div.modal-mask> 遮挡（等待 "));
  EXPECT_THAT(covered.error().message, HasSubstr("ms 后仍未散开）"));
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  // Forced, the press goes through the overlay's point.
  auto forced = a().Click(within(), {.target = "#under", .force = true});
  ASSERT_TRUE(forced) << forced.error().message;

  // A header over the centre is no overlay: the centre is returned.
  go("/sticky");
  auto half = a().Click(within(), {.target = "#half"});
  ASSERT_TRUE(half) << half.error().message;
  EXPECT_EQ(half->label, "半遮");
  // The top at 10 plus half the height of 40 gives 30.
  EXPECT_NEAR(half->y, 30, 0.5);

  // Below the fold: scrolled to the middle, then pressed.
  go("/fold");
  auto low = a().Click(within(), {.target = "#low"});
  ASSERT_TRUE(low) << low.error().message;
  // The coordinates are the viewport's. The button lies more than 3000 px down the page, so a y
  // within the window shows that the page was scrolled first.
  EXPECT_GT(low->y, 0);
  EXPECT_LT(low->y, number("innerHeight"));
  EXPECT_EQ(number("window.hits"), 1);

  // Inside a same-origin frame the point is the top page's.
  go("/frames");
  auto s = in().targetSession(within(), "");
  ASSERT_TRUE(s);
  auto framed = in().resolveClickablePointOnSession(within(), *s, {.target = "#framed"});
  auto shadowed = in().resolveClickablePointOnSession(within(), *s, {.target = "#shadowed"});
  // Released before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  s->release();
  ASSERT_TRUE(framed) << framed.error().message;
  ASSERT_TRUE(shadowed) << shadowed.error().message;
  // The expected x adds the frame's left edge, 7 px for border 5 and padding 2, and the button's
  // centre measured within the frame's own viewport.
  EXPECT_NEAR(framed->x, number(R"((() => { const f = document.getElementById('same');
      const b = f.contentDocument.getElementById('framed').getBoundingClientRect();
      return f.getBoundingClientRect().left + 7 + b.left + b.width / 2; })())"),
              0.11);
  EXPECT_EQ(framed->label, "框内按钮");
  EXPECT_EQ(shadowed->label, "影子按钮");

  // A snapshot number: gone from the page, and from before a navigation.
  go("/sticky");
  auto snap = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(snap);
  // The header is not numbered, so the single element is the button and `front()` may be used
  // below.
  ASSERT_EQ(snap->elements.size(), 1u);
  const int n = snap->elements.front().index;
  eval("document.getElementById('half').remove(), 1");
  const std::string num = std::to_string(n);
  auto vanished = a().Click(within(), {.target = num});
  ASSERT_FALSE(vanished);
  EXPECT_THAT(vanished.error().message,
              StartsWith(fmt::format("快照编号 [{}] 对应元素已不存在或不可见（未找到匹配元素：", n)));
  EXPECT_THAT(vanished.error().message, HasSubstr("），请重新运行 vesk browser snapshot"));
  // The bracketed form of a number works too. With force the element need not exist: the click
  // goes to the point stored in the snapshot, hence the exact match on x.
  auto forcedNumber = a().Click(within(), {.target = "[" + num + "]", .force = true});
  ASSERT_TRUE(forcedNumber) << forcedNumber.error().message;
  EXPECT_EQ(forcedNumber->x, snap->elements.front().x);
  // A navigation drops the numbering, so the same number is now unknown rather than stale, and the
  // message changes.
  go("/fold");
  EXPECT_EQ(a().Click(within(), {.target = num}).error().message,
            fmt::format("未找到快照编号 [{}]，请先运行 vesk browser snapshot", n));
  // A number inside a frame that has gone: the reason names the element.
  go("/frames");
  auto framedSnap = m->Snapshot(within(), "", 0);
  ASSERT_TRUE(framedSnap);
  // Found by its text, because its number depends on what else the page lists.
  auto inFrame = std::ranges::find_if(framedSnap->elements, [](const auto& e) { return e.text == "框内按钮"; });
  ASSERT_NE(inFrame, framedSnap->elements.end());
  eval("document.getElementById('same').remove(), 1");
  const std::string frameGone = a().Click(within(), {.target = std::to_string(inFrame->index)}).error().message;
  EXPECT_THAT(frameGone, HasSubstr("（未找到目标所在同源 iframe：#framed）")) << frameGone;
  // A digit run past 64 bits is a selector, which the page refuses.
  EXPECT_THAT(a().Click(within(), {.target = "123456789012345678901234"}).error().message,
              StartsWith("CSS 选择器语法无效："));
}

TEST_F(ActionsChromium, ClicksAndDialogs) {
  go("/menu");
  auto dbl = a().Click(within(), {.target = "#zone", .doubleClick = true});
  ASSERT_TRUE(dbl) << dbl.error().message;
  // A double click makes the page fire two click events and one dblclick.
  EXPECT_EQ(number("window.clicks"), 2);
  EXPECT_EQ(number("window.dbl"), 1);
  ASSERT_TRUE(a().Click(within(), {.target = "#zone", .right = true}));
  EXPECT_EQ(number("window.menus"), 1);
  // The script's click fires the context menu too.
  auto s = in().targetSession(within(), "");
  ASSERT_TRUE(s);
  // The point 50, 50 lies inside the 300 by 200 zone, while 5000, 5000 below hits no element.
  EXPECT_TRUE(in().dispatchClickViaJS(within(), *s, false, 50, 50, "right"));
  auto miss = in().dispatchClickViaJS(within(), *s, false, 5000, 5000, "left");
  // Waiting for something that stays keeps the click's point with the failure.
  actionOutcome kept =
      in().clickOnSession(within(), *s, {.target = "#zone", .waitGone = "#zone", .waitTimeout = 300ms});
  s->release();
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, "目标坐标处未命中页面元素");
  // One from the real right click and one from the script's; the missed click adds none.
  EXPECT_EQ(number("window.menus"), 2);
  ASSERT_TRUE(kept.error);
  EXPECT_THAT(kept.error->message, StartsWith("已点击目标，但等待「#zone」消失失败：等待超时（300ms）：元素仍可见"));
  EXPECT_GT(kept.result.x, 0);
  EXPECT_EQ(kept.result.label, "区域");

  // A press that opens an alert counts as done; the next action is refused.
  go("/alert");
  auto warned = a().Click(within(), {.target = "#warn"});
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_TRUE(in().currentDialogForTarget(m->Status().activeTargetId));
  auto next = a().Press(within(), "", "Enter");
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().message, HasSubstr("页面当前存在未处理的原生弹窗（alert：「按下了」）"));
  ASSERT_TRUE(m->DialogTab(within(), "", "accept", ""));
}

TEST_F(ActionsChromium, TypingAndScrolling) {
  go("/fields");
  // `clear` replaces the value 张三 already in the field, and `enter` submits the form, whose
  // handler copies the field into `window.sent`.
  auto typed = a().Type(within(), {.text = "李四", .target = "#name", .clear = true, .enter = true});
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(jsx::Str(eval("document.getElementById('name').value")), "李四");
  EXPECT_EQ(jsx::Str(eval("window.sent")), "李四");
  ASSERT_TRUE(a().Type(within(), {.text = "new", .target = "#pw", .clear = true}));
  EXPECT_EQ(jsx::Str(eval("document.getElementById('pw').value")), "new");
  // Press takes no target: the keys go to #pw because the Type before left the focus there. Ctrl+A
  // selects the text and Backspace deletes it, so the order matters.
  ASSERT_TRUE(a().Press(within(), "", "Ctrl+A"));
  ASSERT_TRUE(a().Press(within(), "", "Backspace"));
  EXPECT_EQ(jsx::Str(eval("document.getElementById('pw').value")), "");

  // The wheel at the centre of the active tab.
  go("/fold");
  auto wheel = a().Scroll(within(), "", "down", 500);
  ASSERT_TRUE(wheel) << wheel.error().message;
  // The manager's own measure of the viewport, which leaves the scroll bar out.
  EXPECT_NEAR(wheel->x, number("innerWidth") / 2, 10);
  // Wheel scrolling can finish after the call returns, so the position is polled, with 400
  // accepted of the 500 asked.
  EXPECT_TRUE(eventually([&] { return number("scrollY") >= 400; }));

  // A background tab scrolls by script: the container under the centre, not the window.
  auto bg = m->OpenWithOptions(within(), {.url = url("/scroller"), .background = true});
  ASSERT_TRUE(bg) << bg.error->message;
  // An empty direction and an amount of 0 take the defaults, seen below as 600 px down.
  auto scrolled = a().Scroll(within(), bg.targetID, "", 0);
  ASSERT_TRUE(scrolled) << scrolled.error().message;
  EXPECT_EQ(number("document.getElementById('box').scrollTop", bg.targetID), 600);
  EXPECT_EQ(number("scrollY", bg.targetID), 0);
}

TEST_F(ActionsChromium, EvalAndWait) {
  go("/frames");
  struct Case {
    // A success is compared as JSON, so 1+1 must give {"v":2}. Errors are cut at the first
    // newline, which drops the stack trace.
    std::string expr, want;  // the value as JSON, or the error's first line
  } cases[] = {
      {"undefined", "null"},
      {"null", "null"},
      {"NaN", "\"NaN\""},
      {"1+1", "2"},
      {"new Promise(r => setTimeout(() => r({a: [1, 'x']}), 50))", R"({"a":[1,"x"]})"},
      {"document.title", "\"框架\""},
      {"throw new Error('坏了')", "表达式执行异常：Error: 坏了"},
      {"  ", "请提供要执行的 JavaScript 表达式"},
  };
  for (const auto& c : cases) {
    auto v = a().Eval(within(), "", c.expr);
    if (v) {
      EXPECT_EQ(jsx::Marshal(jsx::Obj({{"v", *v}})).value(), "{\"v\":" + c.want + "}") << c.expr;
    } else {
      EXPECT_EQ(v.error().message.substr(0, v.error().message.find('\n')), c.want) << c.expr;
    }
  }

  // Subscribed before the wait, so that the pointer event it sends is in the queue to be read.
  auto sub = m->SubscribeWithPeer(within(), "test");
  auto inFrame = a().Wait(within(), {.selector = "#framed"});
  ASSERT_TRUE(inFrame) << inFrame.error().message;
  EXPECT_EQ(inFrame->condition, "出现 #framed");
  auto at = lastPointer(sub);
  ASSERT_TRUE(at);
  // The frame has a left margin of 30 and a border of 5, and 50 px of content above it: the point
  // must lie past these edges in the top page's coordinates.
  EXPECT_GT(jsx::Num(jsx::Get(*at, "x")), 30 + 5);
  EXPECT_GT(jsx::Num(jsx::Get(*at, "y")), 50 + 5);
  sub.unsubscribe();

  auto quoted = a().Wait(within(), {.selector = "#host", .text = "框"});
  ASSERT_TRUE(quoted) << quoted.error().message;
  // The selector is already met, so the timeout names just the missing text. It shows the quotes
  // as typed, while the condition's description escapes them.
  auto escaped = a().Wait(within(), {.selector = "#shadowed", .text = "say \"x\"", .timeout = 200ms});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "等待超时（200ms）：页面尚未出现文本：say \"x\"");
  EXPECT_EQ(describeWaitCondition({.selector = "#shadowed", .text = "say \"x\""}),
            "出现 #shadowed 且 包含文本 \"say \\\"x\\\"\"");

  const auto started = std::chrono::steady_clock::now();
  auto invalid = a().Wait(within(), {.selector = "div[", .timeout = 20s});
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message, StartsWith("CSS 选择器语法无效（--selector）："));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the first poll ends it, not the timeout";

  go("/hidden");
  auto ghost = a().Wait(within(), {.selector = "#ghost", .timeout = 300ms});
  ASSERT_FALSE(ghost);
  // The element exists but is transparent through its ancestor, so it doesn't count as appeared.
  // The next wait accepts the same element as gone, and awaits the promise for its second
  // condition.
  EXPECT_EQ(ghost.error().message, "等待超时（300ms）：未出现可见元素：#ghost");
  auto gone = a().Wait(within(), {.gone = "#ghost", .script = "Promise.resolve(1)"});
  ASSERT_TRUE(gone) << gone.error().message;
  // An undefined name might still be defined later, so this error is retried until the timeout and
  // then reported. The syntax error below can't mend itself and fails with a message of its own.
  auto thrown = a().Wait(within(), {.script = "nope()", .timeout = 300ms});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "等待超时（300ms）：JS 条件报错：nope is not defined");
  auto syntax = a().Wait(within(), {.script = "1 +* 2"});
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message, StartsWith("--js 表达式语法或执行异常："));
}

}  // namespace
}  // namespace vesk::browser
