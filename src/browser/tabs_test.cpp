/*
 * Checks how a browser manager chooses, lists, attaches, closes and navigates tabs, against a
 * scripted fake of the DevTools protocol. The TabRules tests feed tables of tabs to plain
 * functions and need no browser. The others build a Rig, script the fake's answers, start the
 * manager and then compare what the fake was sent with what Status and the commands return. Order
 * matters there: answers the connect depends on are scripted before it, and answers that take
 * their place for a later command are scripted after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;
using ::testing::ElementsAre;

const std::string kHorse = "\xF0\x9F\x90\xB4";

// A marker counts at the very start of a title, or further in with a space on both sides. The
// title is not trimmed first, so a leading space with nothing after the marker fails both forms.
TEST(TabRules, MarkersAndIgnoredPages) {
  EXPECT_TRUE(hasHorseMarker(kHorse + "搜索"));
  EXPECT_TRUE(hasHorseMarker("任务 " + kHorse + " 搜索"));
  EXPECT_FALSE(hasHorseMarker("任务 " + kHorse + "搜索"));
  EXPECT_FALSE(hasHorseMarker(" " + kHorse));
  EXPECT_FALSE(hasHorseMarker(""));
  EXPECT_TRUE(isIgnoredTargetURL("  DevTools://devtools/inspector.html"));
  EXPECT_TRUE(isIgnoredTargetURL("chrome-extension://abc/x"));
  EXPECT_TRUE(isIgnoredTargetURL("chrome-untrusted://x"));
  EXPECT_FALSE(isIgnoredTargetURL("chrome://newtab/"));
}

// The cases fill these fields by position, so {"b", "y", "", true} is an active tab that belongs
// to no session.
struct MarkTab {
  std::string id;
  std::string title;  // the target's own title
  std::string session;
  bool active = false;
};

// The cases walk down a ladder in which a lower step counts only when the steps above it find
// nothing. With a session: its marked tabs, the tab it last acted on, its active tab, then all its
// tabs. Without one, or for a proxy client: the marked titles, then the active tab. Session names
// are compared without surrounding spaces, so " s " and "s" are the same session.
TEST(TabRules, AgentMarking) {
  const std::string agentTitle = kHorse + " 任务";
  struct Case {
    const char* name;
    std::vector<MarkTab> tabs;
    AgentMarkInput in;
    // The expected ids stand in tab order, because the result is gathered by one pass over the
    // tabs.
    std::vector<std::string> marked;
  } cases[] = {
      {"a proxy client marks the marked titles",
       {{"a", agentTitle}, {"b", "plain"}, {"c", agentTitle, "s"}},
       {.proxyOpen = true},
       {"a", "c"}},
      {"a proxy client and no marked title: the active tab",
       {{"a", "x"}, {"b", "y", "", true}},
       {.proxyOpen = true},
       {"b"}},
      {"an agent without a session marks the marked titles",
       {{"a", "x"}, {"b", agentTitle}},
       {.agentWindow = true},
       {"b"}},
      {"an agent without a session, nothing marked: the active tab",
       {{"a", "x", "", true}, {"b", "y"}},
       {.agentWindow = true},
       {"a"}},
      {"a session's own marked tabs first",
       {{"a", agentTitle, "s"}, {"b", agentTitle, "t"}, {"c", "x", "s", true}},
       {.agentWindow = true, .lastSession = "s", .lastTarget = "c"},
       {"a"}},
      {"then the tab it acted on, when it is its own or nobody's",
       {{"a", "x", "s"}, {"b", "y"}},
       {.agentWindow = true, .lastSession = "s", .lastTarget = "b"},
       {"b"}},
      {"not a tab of another session",
       {{"a", "x", "s", true}, {"b", "y", "t"}},
       {.agentWindow = true, .lastSession = "s", .lastTarget = "b"},
       {"a"}},
      {"then its active tab",
       {{"a", "x", "s"}, {"b", "y", "s", true}},
       {.agentWindow = true, .lastSession = " s "},
       {"b"}},
      {"then every tab of the session",
       {{"a", "x", "s"}, {"b", "y"}, {"c", "z", " s "}},
       {.agentWindow = true, .lastSession = "s"},
       {"a", "c"}},
      {"a session with no tab marks nothing, not even the active one",
       {{"a", "x", "", true}},
       {.agentWindow = true, .lastSession = "s"},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<browserapi::TabInfo> tabs;
    std::vector<std::string> titles;
    for (const auto& t : c.tabs) {
      tabs.push_back({.id = t.id, .title = t.title, .active = t.active, .sessionId = t.session});
      // The titles travel beside the tabs and are matched by index, so both lists must grow
      // together.
      titles.push_back(t.title);
    }
    // The tabs are changed in place; the test reads the result back from agentActive.
    markAgentTabs(tabs, titles, c.in);
    std::vector<std::string> got;
    for (const auto& t : tabs)
      if (t.agentActive) got.push_back(t.id);
    EXPECT_EQ(got, c.marked) << c.name;
  }
}

TEST(TabRules, TabToAttach) {
  const std::string agentTitle = kHorse + " 任务";
  struct Case {
    const char* name;
    std::vector<browserapi::TabInfo> tabs;
    // One title for each tab, by index; a marker here counts even while the TabInfo itself has no
    // title.
    std::vector<std::string> titles;
    std::string active;
    std::string want;  // "" for none
  } cases[] = {
      {"1. the active tab",
       {{.id = "a", .url = "https://a"}, {.id = "b", .url = "https://b"}}, {"", ""}, "b", "b"},
      {"1. not when it is blank",
       {{.id = "a", .url = "https://a"}, {.id = "b", .url = "about:blank"}}, {"", ""}, "b", "a"},
      {"2. an agent's tab",
       {{.id = "a", .url = "https://a"}, {.id = "b", .url = "chrome://x", .agentActive = true}}, {"", ""}, "", "b"},
      {"3. a marked title",
       {{.id = "a", .url = "https://a"}, {.id = "b", .url = "chrome://x"}}, {"", agentTitle}, "", "b"},
      {"4. a web page",
       {{.id = "a", .url = "chrome://settings"}, {.id = "b", .url = " HTTPS://b"}}, {"", ""}, "", "b"},
      {"5. any page that is not blank",
       {{.id = "a", .url = ""}, {.id = "b", .url = "chrome://newtab/"}}, {"", ""}, "", "b"},
      {"6. a blank agent's tab",
       {{.id = "a", .url = ""}, {.id = "b", .url = "about:blank"}}, {"", agentTitle}, "", "b"},
      {"7. the first tab", {{.id = "a", .url = " About:Blank "}, {.id = "b", .url = ""}}, {"", ""}, "", "a"},
      {"none", {}, {}, "", ""},
  };
  for (const Case& c : cases) {
    // The answer is an index into the tabs, not an id. No answer becomes the empty string, which
    // is what the last case, with no tabs, expects.
    auto i = pickAttachTab(c.tabs, c.titles, c.active);
    EXPECT_EQ(i ? c.tabs[*i].id : std::string(), c.want) << c.name;
  }
}

// The listing leaves out workers and devtools pages and keeps the browser's order rather than
// sorting by id. Titles are trimmed; a tab with a blank title shows its address, and one with
// neither shows the fixed new-tab text.
TEST(TabTable, VisibleTabs) {
  Rig rig;
  rig.fake->Script("Target.getTargets",
                   {.result = targetsJSON({{.id = "T3", .title = "  三  ", .url = "https://c/"},
                                           {.id = "W", .title = "worker", .url = "https://w/", .type = "worker"},
                                           {.id = "D", .url = "devtools://devtools/x"},
                                           {.id = "T1", .title = "", .url = ""},
                                           {.id = "T2", .title = " ", .url = "https://b/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  {
    // The target table is guarded by mu, and the block ends the lock before Status is called.
    std::lock_guard lock(rig.in().mu);
    // A target first seen in an event stands after the listed ones.
    rig.in().targets["T0"] = cdp::TargetInfo{.targetId = "T0", .type = "page", .title = "零", .url = "https://0/"};
  }
  auto st = rig.m->Status();
  std::vector<std::string> ids, titles;
  for (const auto& t : st.tabs) {
    ids.push_back(t.id);
    titles.push_back(t.title);
  }
  EXPECT_THAT(ids, ElementsAre("T3", "T1", "T2", "T0"));
  EXPECT_THAT(titles, ElementsAre("三", "新标签页", "https://b/", "零"));
  EXPECT_EQ(st.activeTargetId, "T3");  // the web page, attached at the connect
  EXPECT_TRUE(st.tabs[0].active);
}

// Moving to another tab must detach the session of the old one, even when the request that caused
// the move is cancelled right afterwards.
TEST(TabTable, AttachingAnotherTabDetachesTheOldSessionOnItsOwn) {
  Rig rig;
  rig.fake->Script("Target.getTargets",
                   {.result = targetsJSON({{.id = "T1", .url = "https://a/"}, {.id = "T2", .url = "https://b/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  ASSERT_EQ(rig.m->Status().activeTargetId, "T1");

  rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S2"})"});
  // The slow reply keeps the detach unanswered while the caller is cancelled below, so a detach
  // tied to the caller's context would be caught in the middle.
  rig.fake->Script("Target.detachFromTarget", {.delay = 300ms});
  // The context gets a stop source of its own, so the test can cancel just this caller.
  std::stop_source caller;
  Ctx ctx;
  ctx.stop = caller.get_token();
  ASSERT_TRUE(rig.in().attachTarget(ctx, rig.in().client, "T2", true));
  caller.request_stop();  // the request that asked is gone
  // Polled, because attachTarget may return before the detach has gone out.
  ASSERT_TRUE(testing::eventually([&] { return !testing::sentOf(*rig.fake, "Target.detachFromTarget").empty(); }));
  auto detach = testing::sentOf(*rig.fake, "Target.detachFromTarget");
  // S1 is the session from the connect. Detaching S2 instead would cut off the tab that has just
  // become active.
  EXPECT_EQ(jsx::Str(jsx::Get(detach[0].params, "sessionId")), "S1");
  EXPECT_EQ(rig.m->Status().activeTargetId, "T2");
  EXPECT_EQ(rig.in().activeSession, "S2");

  // The tab already attached is only activated.
  const size_t attaches = testing::sentOf(*rig.fake, "Target.attachToTarget").size();
  ASSERT_TRUE(rig.in().attachTarget(vesk::Ctx::Background().WithTimeout(5s), rig.in().client, "T2", true));
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.attachToTarget").size(), attaches);
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.activateTarget").size(), 2u);
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.detachFromTarget").size(), 1u);
}

// With no page to attach, the connect must create exactly one blank tab and attach that one. With
// a visible browser it is created in the background; in headless mode it is not.
TEST(TabTable, ConnectWithoutATabCreatesOneInTheBackgroundWhenGuarded) {
  struct Case {
    bool headless;
    bool background;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    Rig rig;
    rig.env.Set("VESK_BROWSER_HEADLESS", c.headless ? "1" : nullptr);
    rig.env.Set("DISPLAY", ":99");
    rig.fake->Script("Target.getTargets", {.result = targetsJSON({})});
    Options o = rig.options();
    // Hands back the fake's address in place of starting a browser. The lambda refers to rig,
    // which lives until the end of this loop round.
    o.managedLauncher = [&rig](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
    rig.start(std::move(o));
    auto out = rig.m->Connect(vesk::Ctx::Background().WithTimeout(10s), {});
    ASSERT_TRUE(out) << out.error->message;
    auto created = testing::sentOf(*rig.fake, "Target.createTarget");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(jsx::Str(jsx::Get(created[0].params, "url")), "about:blank");
    EXPECT_EQ(jsx::Truthy(jsx::Get(created[0].params, "background")), c.background) << c.headless;
    auto attached = testing::sentOf(*rig.fake, "Target.attachToTarget");
    ASSERT_EQ(attached.size(), 1u);
    // T9 is not scripted in this test; it is the id the fake gives to a created tab, so the attach
    // has to use the reply to createTarget.
    EXPECT_EQ(jsx::Str(jsx::Get(attached[0].params, "targetId")), "T9");
  }
}

// When a tab step fails, the connect fails as a whole. The returned error names the step that
// broke, while lastError in the status records only that the connection is gone.
TEST(TabTable, FailuresOfTheTabStepsDropTheConnection) {
  struct Case {
    const char* method;
    const char* want;
  } cases[] = {
      {"Target.getTargets", "获取浏览器标签列表失败：CDP 错误 -32000：boom"},
      {"Target.attachToTarget", "附着标签页失败：CDP 错误 -32000：boom"},
  };
  for (const Case& c : cases) {
    Rig rig;
    // No code is given here, so the -32000 in the expected texts is the default of the fake's
    // error answer.
    rig.fake->Script(c.method, {.kind = testsupport::CDPAnswer::Kind::kError, .message = "boom"});
    rig.start();
    auto out = rig.connectCDP();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error->message, c.want);
    EXPECT_FALSE(out.status.connected);
    EXPECT_EQ(out.status.lastError, "浏览器连接已断开");
  }
}

// Without a connection the call gives an error and no half-filled view. The size expected after
// connecting equals the 1280 by 840 that viewportStateLocked falls back to when no size is known.
TEST(TabTable, ActiveTabRequirement) {
  Rig rig;
  rig.start();
  auto none = rig.in().requireActiveWithTarget();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "远程浏览器尚未连接");
  ASSERT_TRUE(rig.connectCDP());
  auto a = rig.in().requireActiveWithTarget();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->session, "S1");
  EXPECT_EQ(a->target, "T1");
  EXPECT_EQ(a->width, 1280);
  EXPECT_EQ(a->height, 840);
  EXPECT_EQ(a->scale, 1);
}


// Each call makes a fresh ten-second limit, so a slow command does not eat into the time of the
// next one.
vesk::Ctx within() { return vesk::Ctx::Background().WithTimeout(10s); }

// The browser reports the tab as destroyed while CloseTab still waits for its reply. Both paths
// could attach the next tab; only the close may do it, or T2 would be attached twice.
TEST(TabCommands, ADestroyDuringACloseLeavesTheReattachToTheClose) {
  Rig rig;
  rig.fake->Script("Target.getTargets",
                   {.result = targetsJSON({{.id = "T1", .url = "https://a/"}, {.id = "T2", .url = "https://b/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.fake->Script("Target.closeTarget", {.delay = 200ms});
  // Scripted after the connect, which still had to see both tabs; from here on T1 is gone from the
  // list.
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T2", .url = "https://b/"}})});
  rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S2"})"});
  // CloseTab waits for the delayed reply, so it runs on its own thread. An empty id closes the
  // active tab, here T1.
  std::thread closer([&] {
    auto out = rig.m->CloseTab(within(), "");
    EXPECT_TRUE(out) << out.error->message;
    EXPECT_EQ(out.status.activeTargetId, "T2");
  });
  // The event must arrive after the close has begun and before its 200 ms reply, so the test first
  // waits for the command to reach the fake.
  ASSERT_TRUE(testing::eventually([&] { return !testing::sentOf(*rig.fake, "Target.closeTarget").empty(); }));
  rig.event("Target.targetDestroyed", R"({"targetId":"T1"})");
  closer.join();
  // Leaves a wrong extra attach some time to show up before the count.
  std::this_thread::sleep_for(50ms);
  // One attach of T1 at the connect and one of T2 by the close; a third would come from the
  // destroy event.
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.attachToTarget").size(), 2u);
  std::lock_guard lock(rig.in().mu);
  // A count left above zero would make the manager believe that a close is still running.
  EXPECT_EQ(rig.in().closingTabsCount, 0);
}

// Closing what is already gone is no failure: the fake refuses each close, yet the call succeeds
// and the connection stays up.
TEST(TabCommands, CloseTabsWithNothingToClose) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.fake->Script("Target.closeTarget", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "No target"});
  // The first list holds only blank ids and sends nothing. In the second, " X1 " is trimmed and
  // then dropped as a repeat of X1.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{" ", ""}, {"X1", " X1 ", "X2"}}) {
    auto out = rig.m->CloseTabs(within(), ids);
    EXPECT_TRUE(out);
    EXPECT_TRUE(out.status.connected);
  }
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.closeTarget").size(), 2u);  // X1 once, X2
  std::lock_guard lock(rig.in().mu);
  EXPECT_EQ(rig.in().closingTabsCount, 0);
}

TEST(TabCommands, NavigationThroughTheHistory) {
  Rig rig;
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "一", .url = "https://a/1"}})});
  // The scripted history stays at its first entry whatever is sent.
  rig.fake->Script("Page.getNavigationHistory",
                   {.result = R"({"currentIndex":0,"entries":[{"id":11,"url":"https://a/1","title":"一"},)"
                              R"({"id":12,"url":"https://a/2","title":"二"}]})"});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  ASSERT_TRUE(testing::eventually([&] { return rig.m->Status().canGoForward; }));  // the attach's read
  // At index 0 there is nothing to go back to, so the call succeeds without sending a step.
  ASSERT_TRUE(rig.m->Navigate(within(), "back", ""));
  EXPECT_TRUE(testing::sentOf(*rig.fake, "Page.navigateToHistoryEntry").empty());
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  // Empties the queue of events from before the step, so that the next one popped belongs to it.
  while (sub.events->TryPop()) {
  }
  // The action is accepted with spaces around it and in capitals.
  ASSERT_TRUE(rig.m->Navigate(within(), " FORWARD ", ""));
  auto stepped = testing::sentOf(*rig.fake, "Page.navigateToHistoryEntry");
  ASSERT_EQ(stepped.size(), 1u);
  // Index 0 plus one is the second entry, whose id is 12; the id is sent, not the index.
  EXPECT_EQ(jsx::Num(jsx::Get(stepped[0].params, "entryId")), 12);
  // The state the step made known is announced before any later read.
  auto ev = sub.events->TryPop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, "status");
  // The scripted history would still answer with index 0, so these values can only come from the
  // step itself.
  EXPECT_TRUE(jsx::Truthy(jsx::Get(ev->data, "canGoBack")));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(ev->data, "canGoForward")));
  EXPECT_EQ(rig.m->Status().tabs[0].url, "https://a/2");

  auto bad = rig.m->Navigate(within(), " Jump ", "");
  ASSERT_FALSE(bad);
  // The message quotes the action as it was given, spaces and capitals included.
  EXPECT_EQ(bad.error().message, "不支持的导航动作： Jump ");

  ASSERT_TRUE(rig.m->Navigate(within(), "goto", "about:blank"));
  std::lock_guard lock(rig.in().mu);
  // The title of the page just left must not stay on the tab beside the new address.
  EXPECT_EQ(rig.in().targets["T1"].title, "");
  EXPECT_EQ(rig.in().targets["T1"].url, "about:blank");
}

// A dialog may close by itself before the answer arrives. The browser's complaint that no dialog
// is showing then counts as success and clears the stored dialog, while any other error reaches
// the caller.
TEST(TabCommands, AnsweringADialogThePageClosedClearsIt) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.event("Page.javascriptDialogOpening", R"({"url":"https://a/","message":"嗨","type":"alert"})", "S1");
  ASSERT_TRUE(rig.m->Status().dialog.has_value());
  rig.fake->Script("Page.handleJavaScriptDialog",
                   {.kind = testsupport::CDPAnswer::Kind::kError, .code = -32602, .message = "No dialog is showing"});
  ASSERT_TRUE(rig.m->HandleDialog(within(), true, ""));
  EXPECT_FALSE(rig.m->Status().dialog.has_value());
  rig.fake->Script("Page.handleJavaScriptDialog", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "boom"});
  // The answer is sent although no dialog is recorded any more, which is why the scripted error
  // can come back.
  auto st = rig.m->HandleDialog(within(), false, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "CDP 错误 -32000：boom");
  auto sent = testing::sentOf(*rig.fake, "Page.handleJavaScriptDialog");
  EXPECT_EQ(jsx::Str(jsx::Get(sent.back().params, "promptText")), "x");
  // The first answer had no text, so promptText must be left out rather than sent as an empty
  // string.
  EXPECT_FALSE(jsx::Get(sent.front().params, "promptText").AsString());
}

// Without a connection each command reports just that, whatever its arguments. Once connected, the
// arguments are checked: a blank id counts as missing and a javascript: address is refused.
TEST(TabCommands, WithoutABrowser) {
  Rig rig;
  rig.start();
  EXPECT_EQ(rig.m->SwitchTab(within(), "T1").error->message, "远程浏览器尚未连接");
  EXPECT_EQ(rig.m->NewTabWithOptions(within(), "", false).error->message, "远程浏览器尚未连接");
  EXPECT_EQ(rig.m->CloseTab(within(), "").error->message, "远程浏览器尚未连接");
  EXPECT_EQ(rig.m->Navigate(within(), "reload", "").error().message, "远程浏览器尚未连接");
  ASSERT_TRUE(rig.connectCDP());
  EXPECT_EQ(rig.m->SwitchTab(within(), "  ").error->message, "缺少标签页编号");
  EXPECT_EQ(rig.m->NewTabWithOptions(within(), "javascript:alert(1)", false).error.has_value(), true);
}

TEST(TabCommands, AnAgentsNavigationKeepsItsPointer) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  ASSERT_TRUE(rig.m->Navigate(WithAgentSession(within(), "agent-1"), "goto", "https://a.test/"));
  bool pointer = false;
  // Navigation raises other events as well; they are skipped, and the flag makes sure that at
  // least one pointer event was among them.
  while (auto ev = sub.events->TryPop()) {
    if (ev->kind != "agent_pointer") continue;
    pointer = true;
    EXPECT_EQ(jsx::Str(jsx::Get(ev->data, "kind")), "mouseMoved");
    EXPECT_EQ(jsx::Str(jsx::Get(ev->data, "sessionId")), "agent-1");
    // 1280 * 0.52 is 665.6; the tolerance leaves room for rounding to one decimal.
    EXPECT_NEAR(jsx::Num(jsx::Get(ev->data, "x")), 1280 * 0.52, 0.05);
  }
  EXPECT_TRUE(pointer);
}

}  // namespace
}  // namespace vesk::browser
