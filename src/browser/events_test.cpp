/*
 * Feeds DevTools events to a manager that is connected to a fake browser and checks what they do
 * to its tabs, sessions, dialogs and connection. The table's loop builds a new rig per row,
 * connects with T1 as the active tab on session S1, and hands the row a `World` to act through.
 * What the handler changes itself is checked right after the event; work it leaves to a background
 * task is awaited with `eventually`. Timers run on the rig's own clock, which a row moves with
 * `Advance`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLive;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;

// The kinds of the events a viewer got so far.
std::vector<std::string> drain(Subscription& sub) {
  std::vector<std::string> kinds;
  while (auto ev = sub.events->TryPop()) kinds.push_back(ev->kind);
  return kinds;
}

bool has(const std::vector<std::string>& kinds, std::string_view k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// What a row acts through. The references point to the loop's locals, so a `World` must not
// outlive its row.
struct World {
  Rig& rig;
  RecordingLive& live;
  Subscription& sub;

  std::vector<std::string> tabIDs() {
    std::vector<std::string> ids;
    for (const auto& t : rig.m->Status().tabs) ids.push_back(t.id);
    return ids;
  }
  std::string active() { return rig.m->Status().activeTargetId; }
  size_t sent(std::string_view method) { return testing::sentOf(*rig.fake, method).size(); }
  // Reads the stored target itself, which also covers targets that `Status` does not list as tabs.
  // `mu` is held while the map is read.
  std::string url(const std::string& id) {
    std::lock_guard lock(rig.in().mu);
    auto it = rig.in().targets.find(id);
    return it == rig.in().targets.end() ? "<none>" : it->second.url;
  }
};

const std::vector<Target> kTwoTabs = {{.id = "T1", .title = "甲", .url = "https://a.test/"},
                                      {.id = "T2", .title = "乙", .url = "https://b.test/"}};

TEST(DevToolsEvents, Table) {
  struct Case {
    const char* name;
    std::vector<Target> tabs;  // T1 is attached at the connect, as session S1
    std::function<void(World&)> run;
  } cases[] = {
      {"an inner frame changes and marks nothing; the main frame marks",
       kTwoTabs,
       [](World& w) {
         // F2 has a parent, so it is an inner frame: its address must not replace the tab's.
         w.rig.event("Page.frameNavigated", R"({"frame":{"id":"F2","parentId":"T1","url":"https://inner.test/"}})",
                     "S1");
         w.rig.event("Page.frameStartedLoading", R"({"frameId":"F2"})", "S1");
         EXPECT_EQ(w.url("T1"), "https://a.test/");
         EXPECT_EQ(w.live.count("mark S1"), 0);
         // A top frame has the id of its target, so "T1" on S1 is the active tab's main frame.
         w.rig.event("Page.frameStartedLoading", R"({"frameId":"T1"})", "S1");
         w.rig.event("Page.frameStoppedLoading", R"({"frameId":"T1"})", "S1");
         EXPECT_EQ(w.live.count("mark S1"), 1);
         EXPECT_EQ(w.live.count("clear S1"), 1);
         // A top frame on another session is not the active tab's.
         w.rig.event("Page.frameNavigated", R"({"frame":{"id":"T2","url":"https://c.test/"}})", "S9");
         EXPECT_EQ(w.url("T2"), "https://b.test/");
         w.rig.event("Page.frameNavigated", R"({"frame":{"id":"T1","url":"https://a.test/next"}})", "S1");
         EXPECT_EQ(w.url("T1"), "https://a.test/next");
       }},
      {"a link from the active tab is followed",
       kTwoTabs,
       [](World& w) {
         // Scripted before the event, since the follow starts on its own once the event is in.
         w.rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S3"})"});
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "T3", .url = "https://c.test/"}, "T1"));
         ASSERT_TRUE(testing::eventually([&] { return w.active() == "T3"; }));
         // The tab is brought forward after it became the active one.
         ASSERT_TRUE(testing::eventually([&] { return w.sent("Target.activateTarget") > 0; }));
         auto activated = testing::sentOf(*w.rig.fake, "Target.activateTarget");
         EXPECT_EQ(jsx::Str(jsx::Get(activated.back().params, "targetId")), "T3");
       }},
      {"one from a background tab, or without an opener, is not",
       kTwoTabs,
       [](World& w) {
         const size_t attaches = w.sent("Target.attachToTarget");
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "T3", .url = "https://c.test/"}, "T2"));
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "T4", .url = "https://d.test/"}));
         // Nothing is expected, so there is nothing to wait for; a wrong follow gets 50 ms of real
         // time to show itself.
         std::this_thread::sleep_for(50ms);
         EXPECT_EQ(w.active(), "T1");
         EXPECT_EQ(w.sent("Target.attachToTarget"), attaches);
         EXPECT_THAT(w.tabIDs(), ::testing::ElementsAre("T1", "T2", "T3", "T4"));
         EXPECT_TRUE(has(drain(w.sub), "tabs"));
       }},
      {"an agent's popup inherits its session; another tab's gets none",
       kTwoTabs,
       [](World& w) {
         // The binding goes from the opener to the new tab: T3 names T1 and gets "agent-1", T4
         // names the unbound T2 and gets none.
         w.rig.m->BindTabSession("T1", "agent-1");
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "T3", .url = "https://c.test/"}, "T1"));
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "T4", .url = "https://d.test/"}, "T2"));
         std::lock_guard lock(w.rig.in().mu);
         EXPECT_EQ(w.rig.in().boundSessionLocked("T3"), "agent-1");
         EXPECT_EQ(w.rig.in().boundSessionLocked("T4"), "");
       }},
      {"a devtools page is stored but never a tab, a visit or a follow",
       kTwoTabs,
       [](World& w) {
         const size_t attaches = w.sent("Target.attachToTarget");
         w.rig.event("Target.targetCreated", Rig::targetInfo({.id = "D", .url = "devtools://devtools/x.html"}, "T1"));
         // The store has the page while `tabIDs` leaves it out, so the filter applies to the
         // listing and not to the stored targets.
         EXPECT_EQ(w.url("D"), "devtools://devtools/x.html");
         EXPECT_THAT(w.tabIDs(), ::testing::ElementsAre("T1", "T2"));
         std::this_thread::sleep_for(50ms);
         EXPECT_EQ(w.sent("Target.attachToTarget"), attaches);
         for (const auto& s : w.rig.m->Status().frequentSites) EXPECT_NE(s.url, "devtools://devtools/x.html");
       }},
      {"a changed target replaces the stored one whole",
       kTwoTabs,
       [](World& w) {
         w.rig.event("Target.targetInfoChanged", Rig::targetInfo({.id = "T2", .title = "新", .url = "https://e.test/"}));
         auto tabs = w.rig.m->Status().tabs;
         ASSERT_EQ(tabs.size(), 2u);
         EXPECT_EQ(tabs[1].title, "新");
         EXPECT_EQ(tabs[1].url, "https://e.test/");
       }},
      {"the active tab destroyed with another open re-attaches within 3 s",
       kTwoTabs,
       [](World& w) {
         w.rig.fake->Script("Target.getTargets", {.result = targetsJSON({kTwoTabs[1]})});
         w.rig.fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S2"})"});
         w.rig.event("Target.targetDestroyed", R"({"targetId":"T1"})");
         ASSERT_TRUE(testing::eventually([&] { return w.active() == "T2"; }, 3s));
         EXPECT_THAT(w.tabIDs(), ::testing::ElementsAre("T2"));
       }},
      {"the last tab destroyed while an agent works opens a blank tab",
       {kTwoTabs[0]},
       [](World& w) {
         // This pointer event makes agent-1 count as at work; in the next row, without it, the
         // same loss ends in a disconnect.
         w.rig.in().emitAgentPointerWithThrottle("T1", "agent-1", "mouseMoved", "", 1, 1, false);
         w.rig.fake->Script("Target.getTargets", {.result = targetsJSON({})});
         w.rig.event("Target.targetDestroyed", R"({"targetId":"T1"})");
         ASSERT_TRUE(testing::eventually([&] { return w.active() == "T9"; }, 3s));
         auto created = testing::sentOf(*w.rig.fake, "Target.createTarget");
         ASSERT_EQ(created.size(), 1u);
         EXPECT_EQ(jsx::Str(jsx::Get(created[0].params, "url")), "about:blank");
         // Moves on by the idle delay of the next row, to show that no disconnect is pending.
         w.rig.clock->Advance(150ms);
         EXPECT_TRUE(w.rig.m->Status().connected);
       }},
      {"the last tab destroyed with nobody at work starts the 150 ms timer",
       {kTwoTabs[0]},
       [](World& w) {
         w.rig.fake->Script("Target.getTargets", {.result = targetsJSON({})});
         w.rig.event("Target.targetDestroyed", R"({"targetId":"T1"})");
         // 149 ms is one short of the limit, and the 1 ms after it reaches 150: the pair pins the
         // delay exactly.
         w.rig.clock->Advance(149ms);
         EXPECT_TRUE(w.rig.m->Status().connected);
         w.rig.clock->Advance(1ms);
         ASSERT_TRUE(testing::eventually([&] { return !w.rig.m->Status().connected; }));
         EXPECT_EQ(w.sent("Target.createTarget"), 0u);
       }},
      {"nothing while a close command runs",
       kTwoTabs,
       [](World& w) {
         {
           // Set by hand to stand for one running close command; meanwhile the loss of tabs must
           // start neither a re-attach, a new tab nor the idle timer.
           std::lock_guard lock(w.rig.in().mu);
           w.rig.in().closingTabsCount = 1;
         }
         const size_t attaches = w.sent("Target.attachToTarget");
         w.rig.event("Target.targetDestroyed", R"({"targetId":"T1"})");
         w.rig.event("Target.targetDestroyed", R"({"targetId":"T2"})");
         // `Advance` covers the 150 ms timer, the sleep after it covers tasks that run in real
         // time.
         w.rig.clock->Advance(200ms);
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(w.rig.m->Status().connected);
         EXPECT_EQ(w.sent("Target.attachToTarget"), attaches);
         EXPECT_EQ(w.sent("Target.createTarget"), 0u);
         EXPECT_EQ(w.active(), "");
       }},
      {"a background tab's dialog is recorded and signalled, not broadcast",
       kTwoTabs,
       [](World& w) {
         // The dialog must fire the signal stored for its target and take it out of the map, so it
         // goes off once. The test keeps its own reference to look at it afterwards.
         auto signal = std::make_shared<std::stop_source>();
         {
           std::lock_guard lock(w.rig.in().mu);
           // Session TS leads to T2 through this map; the event itself names only the session.
           w.rig.in().tempSessions["TS"] = "T2";
           w.rig.in().dialogSignals["T2"] = signal;
         }
         (void)drain(w.sub);
         w.rig.event("Page.javascriptDialogOpening",
                     R"({"url":"https://b.test/","message":"确定？","type":"confirm","defaultPrompt":"","hasBrowserHandler":false})",
                     "TS");
         EXPECT_TRUE(signal->stop_requested());
         {
           std::lock_guard lock(w.rig.in().mu);
           ASSERT_TRUE(w.rig.in().dialogs.contains("T2"));
           EXPECT_EQ(w.rig.in().dialogs["T2"].message, "确定？");
           EXPECT_FALSE(w.rig.in().dialogSignals.contains("T2"));
         }
         EXPECT_FALSE(has(drain(w.sub), "dialog"));
         EXPECT_FALSE(w.rig.m->Status().dialog.has_value());

         w.rig.event("Page.javascriptDialogOpening", R"({"url":"https://a.test/","message":"嗨","type":"alert"})", "S1");
         // The same event on S1 belongs to the active tab, so it does reach viewers and `Status`.
         EXPECT_TRUE(has(drain(w.sub), "dialog"));
         ASSERT_TRUE(w.rig.m->Status().dialog.has_value());
         EXPECT_EQ(w.rig.m->Status().dialog->targetId, "T1");
         w.rig.event("Page.javascriptDialogClosed", "{}", "S1");
         EXPECT_TRUE(has(drain(w.sub), "dialog"));
         EXPECT_FALSE(w.rig.m->Status().dialog.has_value());
         w.rig.event("Page.javascriptDialogClosed", "{}", "TS");
         EXPECT_FALSE(has(drain(w.sub), "dialog"));
         std::lock_guard lock(w.rig.in().mu);
         EXPECT_FALSE(w.rig.in().dialogs.contains("T2"));
       }},
      {"an undecodable same-document navigation still refreshes the history",
       kTwoTabs,
       [](World& w) {
         // Waits for the request that follows the connect; if it came later, the exact count below
         // would be off by one.
         ASSERT_TRUE(testing::eventually([&] { return w.sent("Page.getNavigationHistory") >= 1; }));
         const size_t before = w.sent("Page.getNavigationHistory");
         // "[1]" is valid JSON but no object, so there is no address to take over; the refresh
         // does not depend on it.
         w.rig.event("Page.navigatedWithinDocument", "[1]", "S1");
         ASSERT_TRUE(testing::eventually([&] { return w.sent("Page.getNavigationHistory") == before + 1; }));
         EXPECT_EQ(w.url("T1"), "https://a.test/");
       }},
      {"parameters that do not decode drop the event",
       kTwoTabs,
       [](World& w) {
         // Each has one field of the wrong kind: a number for an object, a list for a text, a
         // number for a text.
         w.rig.event("Target.targetCreated", R"({"targetInfo":5})");
         w.rig.event("Target.targetDestroyed", R"({"targetId":["T1"]})");
         w.rig.event("Page.javascriptDialogOpening", R"({"message":7})", "S1");
         EXPECT_THAT(w.tabIDs(), ::testing::ElementsAre("T1", "T2"));
         EXPECT_EQ(w.active(), "T1");
         EXPECT_FALSE(w.rig.m->Status().dialog.has_value());
       }},
      {"events of a replaced client change nothing",
       kTwoTabs,
       [](World& w) {
         // A second client on the same server plays the replaced one. It is passed to
         // `handleCDPEvent` directly, as the handler goes by which client sent the event.
         auto other = cdp::Client::Dial(vesk::Ctx::Background().WithTimeout(5s), w.rig.fake->WSURL(), {}, {});
         ASSERT_TRUE(other);
         w.rig.in().handleCDPEvent(**other, {.method = "Target.targetDestroyed", .params = R"({"targetId":"T1"})"});
         w.rig.in().handleCDPEvent(**other, {.method = "Target.targetCreated",
                                             .params = Rig::targetInfo({.id = "T5", .url = "https://x.test/"})});
         EXPECT_THAT(w.tabIDs(), ::testing::ElementsAre("T1", "T2"));
         EXPECT_EQ(w.active(), "T1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Must be in place before the connect, which reads the target list to choose the tab to
    // attach.
    rig.fake->Script("Target.getTargets", {.result = targetsJSON(c.tabs)});
    rig.start();
    auto live = std::make_unique<RecordingLive>();
    // Taken before the move: the object stays where it is on the heap, so the reference holds
    // while the manager's `live` owns it.
    RecordingLive& rec = *live;
    rig.in().live = std::move(live);
    ASSERT_TRUE(rig.connectCDP());
    ASSERT_EQ(rig.m->Status().activeTargetId, "T1");
    Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
    World w{rig, rec, sub};
    c.run(w);
  }
}

TEST(DevToolsEvents, CloseLeavesNoFollowUpRunning) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  // Leaves the follow-ups of the events below without an answer, so they are still waiting when
  // `Close` is called.
  rig.fake->Script("Page.getNavigationHistory", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  rig.fake->Script("Page.getLayoutMetrics", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  rig.event("Page.loadEventFired", "{}", "S1");
  rig.event("Target.targetCreated", Rig::targetInfo({.id = "T2", .url = "https://b.test/"}));
  // Without this the last check would also pass if no follow-up had started.
  ASSERT_GT(rig.in().tasks.Running(), 0u);
  rig.m->Close();
  // Read without a wait: `Close` itself has to end the tasks before it returns.
  EXPECT_EQ(rig.in().tasks.Running(), 0u);
}

}  // namespace
}  // namespace vesk::browser
