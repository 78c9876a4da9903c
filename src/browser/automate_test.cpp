/*
 * Drives the tab commands, snapshots and screenshots against a scripted browser and checks both
 * the answers and the protocol messages sent. Most tests build TwoTabs, script a reply for a
 * protocol method, call the manager and then read the recorded messages with sentOf. A later
 * script for a method replaces the earlier one, so the order of scripting and calling is part of
 * each test. Browser events are injected through the rig, and internal state is read under the
 * manager's mutex or through its own methods.
 */
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/fastloop.h"
#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Rig;
using testing::sentOf;
using testing::targetsJSON;

// The refusal expected while a dialog is open. The events below may carry the message with spaces
// around it; the text has it trimmed.
const std::string kDialogText =
    "页面当前存在未处理的原生弹窗（alert：「你好」），请先运行 vesk browser dialog accept 或 vesk "
    "browser dialog "
    "dismiss";

// Gives each command a deadline, so that a browser scripted to stay silent ends in a timeout and
// not in a hanging test.
vesk::Ctx within(std::chrono::milliseconds d = 10s) { return vesk::Ctx::Background().WithTimeout(d); }

// Wraps a JSON value the way Runtime.evaluate returns it by value, under result and value.
std::string evalValue(std::string_view valueJSON) {
  return fmt::format(R"({{"result":{{"type":"object","value":{}}}}})", valueJSON);
}

// Two elements with different ways back: the first has a path in the page, the second an empty
// path and a frame path. The snapshot test looks up both.
const std::string kSnapshotReply = evalValue(
    R"({"title":"表单","url":"http://a/","viewport":[800,600],"text":"正文",)"
    R"("elements":[{"index":1,"tag":"button","text":"保存","x":10,"y":20,"width":30,"height":40,"domPath":"#save"},)"
    R"({"index":2,"tag":"a","href":"/x","text":"链接","x":1,"y":2,"width":3,"height":4,"domPath":"","framePath":["#f"]}]})");

// Goes through the ways to name a tab: empty, id, id prefix and position. Letter case does not
// matter, an ambiguous prefix is an error, and a number is read as a position counted from 1.
TEST(TabRefs, Resolution) {
  auto tab = [](std::string id, bool active = false) { return browserapi::TabInfo{.id = id, .active = active}; };
  // The ids are picked to collide: two share the prefix ab in different case, and one consists of
  // digits. The active tab is second, so an empty reference can't pass by just taking the first.
  const std::vector<browserapi::TabInfo> tabs = {tab("AB12cd"), tab("ab34ef", true), tab("123"), tab("X9")};
  // With no active tab, a blank reference falls back to the first in the list.
  const std::vector<browserapi::TabInfo> noneActive = {tab("p"), tab("q")};
  struct Case {
    const char* ref;
    const std::vector<browserapi::TabInfo>* list;
    std::string want;  // the tab's id, or the error
  } cases[] = {
      {"", &tabs, "ab34ef"},
      {"  ", &noneActive, "p"},
      {"ab", &tabs, "标签页编号前缀「ab」匹配到 2 个标签，请提供更长前缀或序号"},
      {"AB1", &tabs, "AB12cd"},
      {"aB3", &tabs, "ab34ef"},
      {"AB12cd", &tabs, "AB12cd"},
      {"ab34ef", &tabs, "ab34ef"},
      {"x9", &tabs, "X9"},
      {"1", &tabs, "AB12cd"},
      {"+2", &tabs, "ab34ef"},
      {"0", &tabs, "标签页序号 0 超出范围（当前共 4 个标签页）"},
      {"-1", &tabs, "标签页序号 -1 超出范围（当前共 4 个标签页）"},
      {"5", &tabs, "标签页序号 5 超出范围（当前共 4 个标签页）"},
      // An all-digit id is only ever reached by its position.
      {"123", &tabs, "标签页序号 123 超出范围（当前共 4 个标签页）"},
      {" zz ", &tabs, "未找到标签页「zz」"},
  };
  for (const auto& c : cases) {
    auto got = resolveTabRef(*c.list, c.ref);
    // Success and failure are folded into one string, so the table needs a single expected column.
    EXPECT_EQ(got ? got->id : got.error().message, c.want) << "ref " << c.ref;
  }
  // An empty list gets its own message before the reference is looked at: a blank one and a
  // position fail alike.
  const std::vector<browserapi::TabInfo> empty;
  EXPECT_EQ(resolveTabRef(empty, "").error().message, "当前没有可用的浏览器标签页");
  EXPECT_EQ(resolveTabRef(empty, "1").error().message, "当前没有可用的浏览器标签页");
}

// A scripted browser with the active tab T1 (session S1) and a background
// tab T2, whose temporary sessions are S2.
struct TwoTabs {
  // The target list is scripted before the connect, which reads it. The reply with S2 comes after
  // it, so S2 stands for later attaches while the active tab keeps S1. The check is an EXPECT
  // because ASSERT returns from the function and can't be used in a constructor.
  TwoTabs() {
    rig.fake->Script("Target.getTargets",
                     {.result = targetsJSON({{.id = "T1", .url = "http://a/"}, {.id = "T2", .url = "http://b/"}})});
    rig.start();
    EXPECT_TRUE(rig.connectCDP());
    rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S2"})"});
  }
  // Temporary sessions still registered; zero after a command means that it cleaned up after
  // itself.
  size_t temps() {
    std::lock_guard lock(rig.in().mu);
    return rig.in().tempSessions.size();
  }
  // Actions begun and not yet ended. A command that returns early without ending its action would
  // leave this above zero.
  int actions() {
    std::lock_guard lock(rig.in().mu);
    return rig.in().activeActions;
  }
  Rig rig;
};

// A snapshot of T2 attaches a session, enables the page domain on it, runs the script there and
// detaches, leaving the active tab's session alone.
TEST(TabSessions, ABackgroundTabIsAttachedForTheCommandAlone) {
  TwoTabs t;
  t.rig.fake->Script("Runtime.evaluate", {.result = kSnapshotReply});
  auto snap = t.rig.m->Snapshot(within(), "T2", 0);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->targetId, "T2");
  ASSERT_EQ(snap->elements.size(), 2u);
  EXPECT_EQ(snap->elements[0].text, "保存");

  auto attach = sentOf(*t.rig.fake, "Target.attachToTarget");
  // The list is asserted non-empty before back() is called, which is undefined on an empty one.
  ASSERT_FALSE(attach.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(attach.back().params, "targetId")), "T2");
  EXPECT_EQ(jsx::Get(attach.back().params, "flatten"), jsx::Value(true));
  auto enable = sentOf(*t.rig.fake, "Page.enable");
  // Searched rather than taken from the end, since the active tab's session may have sent the same
  // method.
  EXPECT_TRUE(std::any_of(enable.begin(), enable.end(), [](auto& s) { return s.sessionId == "S2"; }));
  auto eval = sentOf(*t.rig.fake, "Runtime.evaluate");
  ASSERT_FALSE(eval.empty());
  EXPECT_EQ(eval.back().sessionId, "S2");
  auto detach = sentOf(*t.rig.fake, "Target.detachFromTarget");
  ASSERT_FALSE(detach.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(detach.back().params, "sessionId")), "S2");
  EXPECT_EQ(t.temps(), 0u);
  EXPECT_EQ(t.actions(), 0);

  // The numbering is the tab's, with the ways back to each element.
  auto cached = t.rig.in().lookupSnapshotElement("T2", 2);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->framePath, std::vector<std::string>{"#f"});
  EXPECT_EQ(t.rig.in().lookupSnapshotElement("T2", 1)->domPath, "#save");
  // Numbering is kept per tab: the snapshot of T2 gives T1 no element 1.
  EXPECT_FALSE(t.rig.in().lookupSnapshotElement("T1", 1));

  // The active tab costs no attach.
  const size_t attaches = sentOf(*t.rig.fake, "Target.attachToTarget").size();
  ASSERT_TRUE(t.rig.m->Snapshot(within(), "", 0));
  EXPECT_EQ(sentOf(*t.rig.fake, "Target.attachToTarget").size(), attaches);
  EXPECT_EQ(sentOf(*t.rig.fake, "Runtime.evaluate").back().sessionId, "S1");
}

// Three ways to fail on a background tab: the script errors, the attach errors, and the deadline
// passes. In each the temporary session must be gone afterwards.
TEST(TabSessions, FailuresLeaveNoSessionBehind) {
  {
    TwoTabs t;
    t.rig.fake->Script("Runtime.evaluate", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "boom"});
    // Names the tab by position, where the other blocks use its id; 2 resolves to T2.
    auto snap = t.rig.m->Snapshot(within(), "2", 0);
    ASSERT_FALSE(snap);
    EXPECT_THAT(snap.error().message, HasSubstr("提取页面快照失败："));
    EXPECT_THAT(snap.error().message, HasSubstr("boom"));
    EXPECT_EQ(t.temps(), 0u);
    EXPECT_EQ(t.actions(), 0);
    EXPECT_FALSE(sentOf(*t.rig.fake, "Target.detachFromTarget").empty());
  }
  {
    TwoTabs t;
    t.rig.fake->Script("Target.attachToTarget", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "gone"});
    auto snap = t.rig.m->Snapshot(within(), "T2", 0);
    ASSERT_FALSE(snap);
    EXPECT_THAT(snap.error().message, HasSubstr("附着标签页失败："));
    EXPECT_EQ(t.temps(), 0u);
    EXPECT_EQ(t.actions(), 0);
    // Without a session the page script must not be sent at all, least of all to the active tab.
    EXPECT_TRUE(sentOf(*t.rig.fake, "Runtime.evaluate").empty());
  }
  {
    // The command's deadline passes in the page script: the detach still goes out.
    TwoTabs t;
    // The browser gives no answer, so the 300 ms deadline ends the command. By then its context
    // has expired, and a detach sent under that same context could not go out.
    t.rig.fake->Script("Runtime.evaluate", {.kind = testsupport::CDPAnswer::Kind::kSilence});
    auto snap = t.rig.m->Snapshot(within(300ms), "T2", 0);
    ASSERT_FALSE(snap);
    auto detach = sentOf(*t.rig.fake, "Target.detachFromTarget");
    ASSERT_FALSE(detach.empty());
    EXPECT_EQ(jsx::Str(jsx::Get(detach.back().params, "sessionId")), "S2");
    EXPECT_EQ(t.temps(), 0u);
  }
}

// The first call fails at the attach, yet T2 is bound, so binding does not depend on it. The agent
// name is trimmed, and a blank one binds nothing, as the call on T1 shows.
TEST(TabSessions, AnAgentSessionBindsTheTabEvenWhenAttachingFails) {
  TwoTabs t;
  t.rig.fake->Script("Target.attachToTarget", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "gone"});
  ASSERT_FALSE(t.rig.m->Snapshot(WithAgentSession(within(), " agent-7 "), "T2", 0));
  ASSERT_TRUE(t.rig.m->Snapshot(WithAgentSession(within(), "  "), "T1", 0));
  std::lock_guard lock(t.rig.in().mu);
  EXPECT_EQ(t.rig.in().tabSessions["T2"], "agent-7");
  EXPECT_FALSE(t.rig.in().tabSessions.contains("T1"));
}

// With a dialog on record both a snapshot and a reload are refused before their protocol call is
// sent, so neither waits for a page that can't answer.
TEST(Dialogs, AnOpenDialogRefusesAtOnce) {
  TwoTabs t;
  t.rig.event("Page.javascriptDialogOpening", R"({"url":"http://a/","message":" 你好 ","type":"alert"})", "S1");
  t.rig.fake->Script("Runtime.evaluate", {.result = kSnapshotReply});
  auto snap = t.rig.m->Snapshot(within(), "", 0);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message, kDialogText);
  EXPECT_TRUE(sentOf(*t.rig.fake, "Runtime.evaluate").empty());
  auto nav = t.rig.m->NavigateTab(within(), "", "reload", "");
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error().message, kDialogText);
  EXPECT_TRUE(sentOf(*t.rig.fake, "Page.reload").empty());

  // Without a message, only the type; a blank type reads "dialog".
  {
    // The record is put in directly, which allows a blank type without an event to carry it.
    std::lock_guard lock(t.rig.in().mu);
    t.rig.in().dialogs["T2"] = browserapi::DialogInfo{.targetId = "T2", .type = " "};
  }
  EXPECT_EQ(t.rig.in().checkBlockingDialog("T2").error().message,
            "页面当前存在未处理的原生弹窗（dialog），请先运行 vesk browser dialog accept 或 vesk "
            "browser dialog "
            "dismiss");
}

// Two snapshots wait on the same tab when the dialog opens, and both must end with the dialog's
// message. A signal that woke a single waiter would leave the other hanging.
TEST(Dialogs, ADialogDuringAPageScriptCancelsEveryCommandOnTheTab) {
  TwoTabs t;
  t.rig.fake->Script("Runtime.evaluate", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  // The async policy puts each command on its own thread; a deferred one would not start until
  // get(). The 20 s deadline is far above the 5 s allowed below, so ending in time proves that the
  // dialog woke them.
  auto run = [&] { return std::async(std::launch::async, [&] { return t.rig.m->Snapshot(within(20s), "", 0); }); };
  auto a = run();
  auto b = run();
  ASSERT_TRUE(t.rig.fake->WaitReceived(0));
  // Both scripts have to be under way first. A command that started after the event would be
  // refused up front and would not test the cancelling.
  ASSERT_TRUE(testing::eventually([&] { return sentOf(*t.rig.fake, "Runtime.evaluate").size() == 2; }));
  const auto started = std::chrono::steady_clock::now();
  t.rig.event("Page.javascriptDialogOpening", R"({"url":"http://a/","message":"你好","type":"alert"})", "S1");
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kDialogText);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::lock_guard lock(t.rig.in().mu);
  // Each waiter has to take its signal off the map when it ends, or entries would pile up with
  // every command.
  EXPECT_TRUE(t.rig.in().dialogSignals.empty());
}

// The event arrives on S2, a session that exists just for this command. It has to be traced back
// to T2 while the command runs, or the snapshot would wait out its 20 s.
TEST(Dialogs, ADialogOnABackgroundTabIsFoundThroughItsTemporarySession) {
  TwoTabs t;
  t.rig.fake->Script("Runtime.evaluate", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  auto f = std::async(std::launch::async, [&] { return t.rig.m->Snapshot(within(20s), "T2", 0); });
  ASSERT_TRUE(testing::eventually([&] { return !sentOf(*t.rig.fake, "Runtime.evaluate").empty(); }));
  t.rig.event("Page.javascriptDialogOpening", R"({"url":"http://b/","message":"你好","type":"alert"})", "S2");
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kDialogText);
  EXPECT_EQ(t.temps(), 0u);
}

// A dialog is on record and the request is already stopped. The cancellation must win: the dialog
// flag stays false and the message is not the dialog's.
TEST(Dialogs, ACancelledRequestReportsTheCancellation) {
  TwoTabs t;
  t.rig.event("Page.javascriptDialogOpening", R"({"message":"你好","type":"alert"})", "S1");
  std::stop_source stop;
  Ctx ctx = within();
  ctx.stop = stop.get_token();
  stop.request_stop();
  // Built by hand so that evalGuarded is called directly, without the dialog check a full command
  // makes first.
  TabSession s{.client = t.rig.in().client, .targetID = "T1", .sessionID = "S1", .active = true};
  bool dialog = false;
  auto got = t.rig.in().evalGuarded(ctx, s, "1", &dialog);
  ASSERT_FALSE(got);
  EXPECT_FALSE(dialog);
  EXPECT_NE(got.error().message, kDialogText);
}

// An interactive page is accepted after a grace period: between 1.4 and 4 s here, well short of
// the 6 s limit. A page that keeps loading holds the wait until its own limit, 400 ms here, with
// some room in the bounds for timer jitter.
TEST(ReadyWait, InteractiveIsTakenAfterAGraceAndASlowPageAtTheDeadline) {
  TwoTabs t;
  ClientPtr c = t.rig.in().client;
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"state":"interactive","href":"http://a/"})")});
  auto started = std::chrono::steady_clock::now();
  t.rig.in().waitPageReady(within(), c, "S1", "http://a/", 6s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);

  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"state":"loading","href":"about:blank"})")});
  started = std::chrono::steady_clock::now();
  t.rig.in().waitPageReady(within(), c, "S1", "http://a/", 400ms);
  took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);

  // Nothing to wait for.
  const size_t evals = sentOf(*t.rig.fake, "Runtime.evaluate").size();
  t.rig.in().waitPageReady(within(), c, "S1", "About:Blank", 6s);
  t.rig.in().waitPageReady(within(), c, "", "http://a/", 6s);
  EXPECT_EQ(sentOf(*t.rig.fake, "Runtime.evaluate").size(), evals);
}

// A renderer that hangs answers no check: that is no ready page, and the
// goto fails as the other page commands do.
TEST(ReadyWait, AHungRendererIsNoReadyPage) {
  using Kind = testsupport::CDPAnswer::Kind;
  TwoTabs t;
  ClientPtr c = t.rig.in().client;
  t.rig.fake->Script("Runtime.evaluate", {.kind = Kind::kSilence});
  // The 1 s limit of the wait ends this, not the 10 s of the context. The goto further down runs
  // under its own limit of 6 s.
  auto waited = t.rig.in().waitPageReady(within(), c, "S1", "http://a/", 1s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "已超时");
  auto go = t.rig.m->NavigateTab(within(), "", "goto", "http://b/");
  ASSERT_FALSE(go);
  EXPECT_EQ(go.error().message, "已超时");
  // A page that answers again is waited for as before.
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"state":"complete","href":"http://a/"})")});
  EXPECT_TRUE(t.rig.in().waitPageReady(within(), c, "S1", "http://a/", 1s));
}

// Runs several actions in a row on the active tab, by empty reference and by position, with action
// names in mixed case or left out.
TEST(TabCommandsByRef, NavigationScenarios) {
  TwoTabs t;
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"title":"甲","url":"http://a/"})")});
  // One entry at index 0: going back gives index -1, so no history command may be sent, yet the
  // call succeeds and reports the current page.
  t.rig.fake->Script("Page.getNavigationHistory",
                     {.result = R"({"currentIndex":0,"entries":[{"id":5,"url":"http://a/","title":"甲"}]})"});
  // Stored so that the end of the test can show that navigating drops the numbering of the page.
  t.rig.in().storeSnapshotCache("T1", {cachedSnapshotElement{.element = {.index = 1}}});
  auto back = t.rig.m->NavigateTab(within(), "", "Back", "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->action, "back");
  EXPECT_EQ(back->title, "甲");
  EXPECT_EQ(back->url, "http://a/");
  EXPECT_TRUE(sentOf(*t.rig.fake, "Page.navigateToHistoryEntry").empty());

  auto stop = t.rig.m->NavigateTab(within(), "1", "stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(sentOf(*t.rig.fake, "Page.stopLoading").size(), 1u);

  auto bad = t.rig.m->NavigateTab(within(), "", "jump", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "不支持的导航动作：jump");

  // An empty action means goto, and an address without a scheme is sent with https in front.
  auto go = t.rig.m->NavigateTab(within(), "", "", "example.com");
  ASSERT_TRUE(go) << go.error().message;
  EXPECT_EQ(go->action, "goto");
  EXPECT_EQ(jsx::Str(jsx::Get(sentOf(*t.rig.fake, "Page.navigate").back().params, "url")), "https://example.com");
  EXPECT_FALSE(t.rig.in().lookupSnapshotElement("T1", 1));
  // An address with the file scheme is refused by the address check.
  EXPECT_FALSE(t.rig.m->NavigateTab(within(), "", "goto", "file:///etc/passwd"));
}

// A goal run's navigation names the step that failed; the tab command keeps
// the browser's own error.
TEST(TabCommandsByRef, GoalRunNavigationFailuresNameTheirStep) {
  using Kind = testsupport::CDPAnswer::Kind;
  const std::string boom = "CDP 错误 -32000：boom";
  // The current index is 1, so back goes to the first entry, with id 4, and a history command
  // really is sent.
  const std::string twoEntries = R"({"currentIndex":1,"entries":[{"id":4,"url":"http://z/"},{"id":5,"url":"http://a/"}]})";
  // Each row runs the same navigation twice, as a goal run and as a tab command. The first adds
  // the name of the failed step to the browser's error, the second passes it on unchanged. An
  // empty command error stands for success, as with stop, which goal runs refuse.
  struct Case {
    std::string action, url;
    std::string failing;  // the method answered with an error, or none
    std::string goalRun;  // the run's error
    std::string command;  // the tab command's error ("" for success)
  } cases[] = {
      {"back", "", "Page.getNavigationHistory", "读取导航历史失败：" + boom, boom},
      {"back", "", "Page.navigateToHistoryEntry", "切换历史页面失败：" + boom, boom},
      {"goto", "http://b/", "Page.navigate", "导航到目标页面失败：" + boom, boom},
      {"reload", "", "Page.reload", "刷新页面失败：" + boom, boom},
      {"stop", "", "", "不支持的标签页导航动作：stop", ""},
      {"Jump", "", "", "不支持的标签页导航动作：Jump", "不支持的导航动作：Jump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " with " + (c.failing.empty() ? "nothing" : c.failing) + " failing");
    // A new browser for each row keeps one row's scripted error out of the next.
    TwoTabs t;
    t.rig.fake->Script("Page.getNavigationHistory", {.result = twoEntries});
    if (!c.failing.empty()) t.rig.fake->Script(c.failing, {.kind = Kind::kError, .message = "boom"});
    auto run = t.rig.m->doDriver()->NavigateTab(within(), "", c.action, c.url);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, c.goalRun);
    auto command = t.rig.m->NavigateTab(within(), "", c.action, c.url);
    EXPECT_EQ(command ? "" : command.error().message, c.command);
  }
}

// Covers asking, accepting and dismissing, with and without a dialog on record, and the two kinds
// of browser error.
TEST(TabCommandsByRef, DialogAnswers) {
  TwoTabs t;
  // An empty action just asks for the status: it answers from the records and sends nothing to the
  // browser.
  auto status = t.rig.m->DialogTab(within(), "", "", "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->action, "status");
  EXPECT_FALSE(status->handled);
  EXPECT_FALSE(status->dialog);
  EXPECT_TRUE(sentOf(*t.rig.fake, "Page.handleJavaScriptDialog").empty());

  t.rig.event("Page.javascriptDialogOpening", R"({"message":"名字？","type":"prompt","defaultPrompt":"x"})", "S1");
  auto ok = t.rig.m->DialogTab(within(), "", " OK ", "");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->handled);
  EXPECT_EQ(ok->action, "accept");
  ASSERT_TRUE(ok->dialog);
  EXPECT_EQ(ok->dialog->message, "名字？");
  auto sent = sentOf(*t.rig.fake, "Page.handleJavaScriptDialog");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(jsx::Get(sent[0].params, "accept"), jsx::Value(true));
  // Accepting without a text leaves the field out, instead of sending an empty string as the
  // user's input.
  EXPECT_TRUE(jsx::Get(sent[0].params, "promptText").IsAbsent());

  // The browser says nothing is showing: handled only when one was recorded.
  t.rig.fake->Script("Page.handleJavaScriptDialog",
                     {.kind = testsupport::CDPAnswer::Kind::kError, .message = "No dialog is showing"});
  // The record exists while the browser denies the dialog, so the answer is handled and the stale
  // record goes. The next call finds neither, and its handled is false.
  t.rig.event("Page.javascriptDialogOpening", R"({"message":"再见","type":"confirm"})", "S1");
  auto gone = t.rig.m->DialogTab(within(), "", "no", "");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->handled);
  EXPECT_EQ(gone->action, "dismiss");
  EXPECT_FALSE(t.rig.in().currentDialogForTarget("T1"));
  auto none = t.rig.m->DialogTab(within(), "", "accept", "名字");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->handled);
  EXPECT_EQ(jsx::Str(jsx::Get(sentOf(*t.rig.fake, "Page.handleJavaScriptDialog").back().params, "promptText")), "名字");

  // An error other than the missing dialog is a real failure and reaches the caller with the
  // step's name in front.
  t.rig.fake->Script("Page.handleJavaScriptDialog", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "nope"});
  auto refused = t.rig.m->DialogTab(within(), "", "accept", "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("处理原生弹窗失败："));
  EXPECT_EQ(t.rig.m->DialogTab(within(), "", "maybe", "").error().message,
            "不支持的弹窗操作「maybe」（可选 accept / dismiss / status）");
}

// The steps build on each other: T2 is made active by the switch, then closed through the empty
// reference, which leaves one tab for the last lookup.
TEST(TabCommandsByRef, ListSwitchAndClose) {
  TwoTabs t;
  auto tabs = t.rig.m->ListTabs(within());
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_TRUE(tabs[0].active);

  EXPECT_EQ(t.rig.m->SwitchTabByRef(within(), " ").error().message, "请指定要切换的标签页编号或序号");
  auto switched = t.rig.m->SwitchTabByRef(WithAgentSession(within(), "agent-1"), "2");
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->id, "T2");
  EXPECT_TRUE(switched->active);
  {
    std::lock_guard lock(t.rig.in().mu);
    EXPECT_EQ(t.rig.in().activeTargetID, "T2");
    EXPECT_EQ(t.rig.in().tabSessions["T2"], "agent-1");
  }

  // An empty reference closes the active tab.
  t.rig.in().storeSnapshotCache("T2", {cachedSnapshotElement{.element = {.index = 1}}});
  // From now on the browser lists just T1, as after the close. The empty reference still finds T2,
  // because closing the active tab resolves it from the records without a refresh first.
  t.rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "http://a/"}})});
  auto closed = t.rig.m->CloseTabByRef(within(), "");
  ASSERT_TRUE(closed) << closed.error->message;
  auto sent = sentOf(*t.rig.fake, "Target.closeTarget");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(sent[0].params, "targetId")), "T2");
  EXPECT_FALSE(t.rig.in().lookupSnapshotElement("T2", 1));
  // Position 9 is out of range, and the count in the message shows that the closed tab has left
  // the list.
  auto missing = t.rig.m->CloseTabByRef(within(), "9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error->message, "标签页序号 9 超出范围（当前共 1 个标签页）");
}

// Each row is read back from the metrics override sent to the browser, not from the returned
// state, so it shows what the page really gets.
TEST(TabCommandsByRef, ViewportPresets) {
  TwoTabs t;
  struct Case {
    const char* name;
    ViewportOptions in;
    int width, height;
    bool mobile;
  } cases[] = {
      {"mobile, half a size", {.preset = " Mobile ", .width = 500}, 390, 844, true},
      {"mobile, a whole size", {.preset = "mobile", .width = 500, .height = 900}, 500, 900, true},
      {"desktop", {.preset = "desktop"}, 1280, 800, false},
      {"landscape, not mobile", {.preset = "landscape", .mobile = false}, 844, 390, false},
      {"a bare size", {.width = 640, .height = 480, .dpr = 3}, 640, 480, false},
  };
  for (const auto& c : cases) {
    auto got = t.rig.m->ApplyViewport(within(), c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    auto sent = sentOf(*t.rig.fake, "Emulation.setDeviceMetricsOverride");
    ASSERT_FALSE(sent.empty()) << c.name;
    const jsx::Value& p = sent.back().params;
    EXPECT_EQ(jsx::Num(jsx::Get(p, "width")), c.width) << c.name;
    EXPECT_EQ(jsx::Num(jsx::Get(p, "height")), c.height) << c.name;
    EXPECT_EQ(jsx::Get(p, "mobile"), jsx::Value(c.mobile)) << c.name;
  }
  // The last row asked for a scale of 3, and it must reach the browser unchanged.
  EXPECT_EQ(
      jsx::Num(jsx::Get(sentOf(*t.rig.fake, "Emulation.setDeviceMetricsOverride").back().params, "deviceScaleFactor")),
      3);

  // Empty options are a question: the size of the last row comes back and no further override is
  // sent. A mobile flag without a size, though, is an error.
  const size_t sets = sentOf(*t.rig.fake, "Emulation.setDeviceMetricsOverride").size();
  auto current = t.rig.m->ApplyViewport(within(), {});
  ASSERT_TRUE(current);
  EXPECT_EQ(current->width, 640);
  EXPECT_EQ(sentOf(*t.rig.fake, "Emulation.setDeviceMetricsOverride").size(), sets);
  EXPECT_EQ(t.rig.m->ApplyViewport(within(), {.mobile = true}).error().message,
            "请指定视口尺寸（如 1280x800）或预设（--desktop / --mobile / --landscape / --auto）");
  EXPECT_EQ(t.rig.m->ApplyViewport(within(), {.preset = "Tablet"}).error().message,
            "不支持的视口预设「Tablet」（可选 desktop / mobile / landscape / auto）");
  auto automatic = t.rig.m->ApplyViewport(within(), {.preset = "auto"});
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->mode, "auto");
}

// The first three calls are refused by the option checks: a tab reference together with a new tab,
// a reference without an address, and a script address.
TEST(TabCommandsByRef, OpenRules) {
  TwoTabs t;
  EXPECT_EQ(t.rig.m->OpenWithOptions(within(), {.newTab = true, .tabRef = "1"}).error->message,
            "--tab 不能与 --new 或 --bg 同时使用");
  EXPECT_EQ(t.rig.m->OpenWithOptions(within(), {.tabRef = "1"}).error->message, "指定 --tab 时请提供要跳转的网址");
  EXPECT_TRUE(t.rig.m->OpenWithOptions(within(), {.url = "javascript:alert(1)"}).error);

  // A background tab: the active tab stays, a session of its own is
  // attached and detached.
  t.rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S9"})"});
  t.rig.fake->Script("Runtime.evaluate", {.result = evalValue(R"({"state":"complete","href":"http://c/"})")});
  auto bg = t.rig.m->OpenWithOptions(within(), {.url = "http://c/", .background = true});
  ASSERT_TRUE(bg) << bg.error->message;
  EXPECT_EQ(bg.targetID, "T9");
  {
    std::lock_guard lock(t.rig.in().mu);
    // Opening in the background must not change the active tab.
    EXPECT_EQ(t.rig.in().activeTargetID, "T1");
  }
  auto detach = sentOf(*t.rig.fake, "Target.detachFromTarget");
  ASSERT_FALSE(detach.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(detach.back().params, "sessionId")), "S9");
  EXPECT_EQ(t.actions(), 0);
}

// Whatever way the page script fails, the numbering stored before must stay usable, so it may be
// replaced only after a reply has been read successfully.
TEST(SnapshotReplies, FailuresKeepTheOldNumbering) {
  TwoTabs t;
  t.rig.in().storeSnapshotCache("T1", {cachedSnapshotElement{.element = {.index = 1}, .domPath = "#old"}});
  struct Case {
    const char* name;
    std::string reply;
    // The rows give the order of preference for an exception: its description, then its value,
    // then the text, then a fixed message. In a reply with both fields, fatal comes before err.
    std::string want;
  } cases[] = {
      {"an exception's description",
       R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":" TypeError: x "}}})",
       "提取页面快照异常：TypeError: x"},
      {"an exception's value", R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"value":"坏"}}})",
       "提取页面快照异常：坏"},
      {"only a text", R"({"result":{},"exceptionDetails":{"text":" Uncaught "}})", "提取页面快照异常：Uncaught"},
      {"nothing", R"({"result":{},"exceptionDetails":{}})", "提取页面快照异常：脚本执行出错"},
      {"fatal before err", evalValue(R"({"fatal":"致命","err":"错误"})"), "致命"},
      {"err", evalValue(R"({"err":"未找到 --scope 匹配区域：#x"})"), "未找到 --scope 匹配区域：#x"},
      {"not an object", evalValue("[1]"), "解析页面快照失败：不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    t.rig.fake->Script("Runtime.evaluate", {.result = c.reply});
    auto snap = t.rig.m->Snapshot(within(), "", 0);
    ASSERT_FALSE(snap) << c.name;
    EXPECT_EQ(snap.error().message, c.want) << c.name;
    auto kept = t.rig.in().lookupSnapshotElement("T1", 1);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(kept->domPath, "#old") << c.name;
  }
  // The limit and the scope as the script receives them.
  t.rig.fake->Script("Runtime.evaluate", {.result = kSnapshotReply});
  // The limit is put in range before it reaches the script: 0 and -1 become 80, 7 stays and 301 is
  // cut to 300.
  for (auto [asked, sent] : {std::pair{0, 80}, {-1, 80}, {7, 7}, {301, 300}}) {
    ASSERT_TRUE(t.rig.m->SnapshotWithOptions(within(), "", asked, " #main \"x\" "));
    const std::string expr = jsx::Str(jsx::Get(sentOf(*t.rig.fake, "Runtime.evaluate").back().params, "expression"));
    // The scope is trimmed and quoted as a string literal, so the quotes in it can't end the
    // argument early. For 0 the expression ends in a call with 80 and the escaped scope.
    EXPECT_TRUE(expr.ends_with(fmt::format(R"()({}, "#main \"x\""))", sent))) << expr.substr(expr.size() - 40);
  }
  // A reply without a value leaves an empty numbering.
  t.rig.fake->Script("Runtime.evaluate", {.result = R"({"result":{"type":"undefined"}})"});
  auto empty = t.rig.m->Snapshot(within(), "", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->targetId, "T1");
  // Here the snapshot succeeded, so unlike in the failures above the old element 1 is replaced,
  // even though there is nothing to put in its place.
  EXPECT_FALSE(t.rig.in().lookupSnapshotElement("T1", 1));
}

TEST(Screenshots, ClipAndFailures) {
  TwoTabs t;
  // The first size is zero, so the second one has to be used. Its height of 40000 is cut to 16384
  // in the clip, while the width of 800 is kept.
  t.rig.fake->Script("Page.getLayoutMetrics",
                     {.result = R"({"cssContentSize":{"width":0,"height":0},"contentSize":{"width":800,"height":40000}})"});
  t.rig.fake->Script("Page.captureScreenshot", {.result = R"({"data":"iVBORw=="})"});
  auto full = t.rig.m->Screenshot(within(), "", true);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, "\x89PNG");
  auto sent = sentOf(*t.rig.fake, "Page.captureScreenshot").back().params;
  EXPECT_EQ(jsx::Get(sent, "captureBeyondViewport"), jsx::Value(true));
  EXPECT_EQ(jsx::Num(jsx::Path(sent, {"clip", "width"})), 800);
  EXPECT_EQ(jsx::Num(jsx::Path(sent, {"clip", "height"})), 16384);

  // Unknown page measures do not fail a full-page shot: it is taken without a clip.
  t.rig.fake->Script("Page.getLayoutMetrics", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "no"});
  ASSERT_TRUE(t.rig.m->Screenshot(within(), "", true));
  EXPECT_TRUE(jsx::Get(sentOf(*t.rig.fake, "Page.captureScreenshot").back().params, "clip").IsAbsent());
  // A shot of the visible part must not ask the browser to capture beyond the viewport.
  ASSERT_TRUE(t.rig.m->Screenshot(within(), "", false));
  EXPECT_TRUE(jsx::Get(sentOf(*t.rig.fake, "Page.captureScreenshot").back().params, "captureBeyondViewport").IsAbsent());

  // Three failures with messages of their own: empty data, data that does not decode, and an error
  // from the browser.
  t.rig.fake->Script("Page.captureScreenshot", {.result = R"({"data":""})"});
  EXPECT_EQ(t.rig.m->Screenshot(within(), "", false).error().message, "浏览器未返回截图数据");
  t.rig.fake->Script("Page.captureScreenshot", {.result = R"({"data":"@@@"})"});
  EXPECT_THAT(t.rig.m->Screenshot(within(), "", false).error().message, HasSubstr("解码截图数据失败："));
  t.rig.fake->Script("Page.captureScreenshot", {.kind = testsupport::CDPAnswer::Kind::kError, .message = "busy"});
  EXPECT_THAT(t.rig.m->Screenshot(within(), "", false).error().message, HasSubstr("页面截图失败："));
}

}  // namespace
}  // namespace vesk::browser
