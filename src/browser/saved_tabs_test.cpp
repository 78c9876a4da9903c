/*
 * Runs the browser manager against a scripted DevTools peer and checks what it remembers between
 * runs: visit counts per site, the saved tab list, and the reopening of those tabs on a managed
 * connect. A test scripts answers or seeds browser.json first, then starts the rig, connects, and
 * feeds events or calls commands. Results are read from three sides: the manager's Status, the
 * text of browser.json, and the commands the fake received. Work that goes on in the background is
 * awaited by polling, so the order of script, start and connect matters in each test.
 */
#include <atomic>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"
#include "config/files.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;

vesk::Ctx ctx() { return vesk::Ctx::Background().WithTimeout(10s); }

// Gives 0 for a host that is not in the list, so a check for 0 also passes when the site was never
// recorded.
int visitsOf(Rig& rig, std::string_view host) {
  for (const auto& s : rig.m->Status().frequentSites)
    if (s.host == host) return s.visits;
  return 0;
}

// Reads from the rig's home rather than through the manager, so it still works after rig.m is
// reset. A file that cannot be read gives an empty string, which makes every "not found" check on
// it pass.
std::string browserJSON(Rig& rig) { return config::ReadFile(rig.home.Path("browser.json")).value_or(""); }

// The doubled braces are fmt's escape for literal ones. Nothing is JSON-escaped, so the url must
// hold no quotes or backslashes. The host is "h" for every entry, so tests tell stored sites apart
// by url.
std::string site(std::string_view url, int visits, int64_t at) {
  return fmt::format(R"({{"url":"{}","title":"t","host":"h","visits":{},"lastVisitedAt":{}}})", url, visits, at);
}

// Follows one site through its counts: the first load makes 1, a second load in the same tab
// leaves it at 1, and another tab on the same address makes 2.
TEST(SiteVisits, AReloadAddsNoVisitASecondTabDoes) {
  Rig rig;
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/x"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.event("Page.loadEventFired", "{}", "S1");
  EXPECT_EQ(visitsOf(rig, "a.test"), 1);
  rig.event("Page.loadEventFired", "{}", "S1");
  EXPECT_EQ(visitsOf(rig, "a.test"), 1);
  rig.event("Target.targetCreated", Rig::targetInfo({.id = "T2", .title = "甲", .url = "https://a.test/x"}));
  EXPECT_EQ(visitsOf(rig, "a.test"), 2);
  // Passing sign-in steps are never counted.
  rig.event("Target.targetCreated",
            Rig::targetInfo({.id = "T3", .url = "https://c.test/auth/callback?code=x&state=y"}));
  // The title alone marks this page as a passing one; its address is a plain origin that would
  // otherwise count.
  rig.event("Target.targetCreated", Rig::targetInfo({.id = "T4", .title = "正在跳转…", .url = "https://d.test/"}));
  EXPECT_EQ(visitsOf(rig, "c.test"), 0);
  EXPECT_EQ(visitsOf(rig, "d.test"), 0);
  // A page counted before its title showed it was a redirect.
  rig.event("Target.targetCreated", Rig::targetInfo({.id = "T5", .url = "https://a.test/go?to=x"}));
  // The newest counted address stands for the whole site, so T5 replaces /x here. Once its title
  // shows a redirect, the entry falls back to the bare origin, not to the earlier /x.
  EXPECT_EQ(rig.m->Status().frequentSites[0].url, "https://a.test/go?to=x");
  rig.event("Target.targetInfoChanged", Rig::targetInfo({.id = "T5", .title = "正在跳转…", .url = "https://a.test/go?to=x"}));
  EXPECT_EQ(rig.m->Status().frequentSites[0].url, "https://a.test/");
}

// Eight stored sites with 3 visits each fill the list, so new.test with its single visit ranks
// ninth and is cut. Should the limit of eight change, the number of seeded sites has to change
// with it.
TEST(SiteVisits, ANewcomerDoesNotSurviveEightBusierSites) {
  Rig rig;
  std::string sites;
  // Visit times run from 1000 to 1007, so equal counts are ordered by time alone and s7 must come
  // first.
  for (int i = 0; i < 8; ++i) sites += (i ? "," : "") + site(fmt::format("https://s{}.test/", i), 3, 1000 + i);
  rig.home.Write("browser.json", R"({"schemaVersion":1,"mode":"managed","frequentSites":[)" + sites + "]}");
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "https://new.test/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.event("Page.loadEventFired", "{}", "S1");
  auto st = rig.m->Status();
  ASSERT_EQ(st.frequentSites.size(), 8u);
  for (const auto& s : st.frequentSites) EXPECT_NE(s.host, "new.test");
  // the newest of the equals first
  EXPECT_EQ(st.frequentSites[0].url, "https://s7.test/");
}

// Visits add up, 2 + 3 = 5, and one address is kept. Here /two has both the later visit (20
// against 10) and the higher count.
TEST(SiteVisits, TwoStoredSitesOfOneOriginMergeOnLoad) {
  Rig rig;
  rig.home.Write("browser.json", R"({"schemaVersion":1,"frequentSites":[)" + site("https://a.test/one", 2, 10) + "," +
                                     site("https://a.test/two", 3, 20) + "]}");
  rig.start();
  auto sites = rig.m->Status().frequentSites;
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].visits, 5);
  EXPECT_EQ(sites[0].url, "https://a.test/two");
}

// The argument differs from the stored address in path, query and surrounding spaces, yet it
// removes the entry: the match goes by site after trimming, not by the full address.
TEST(SiteVisits, RemovingASiteTakesAnyAddressOfIt) {
  Rig rig;
  rig.home.Write("browser.json", R"({"schemaVersion":1,"frequentSites":[)" + site("https://a.test/one", 2, 10) + "," +
                                     site("https://b.test/", 3, 20) + "]}");
  rig.start();
  auto st = rig.m->RemoveFrequentSite(" https://a.test/elsewhere?x=1 ").value();
  ASSERT_EQ(st.frequentSites.size(), 1u);
  EXPECT_EQ(st.frequentSites[0].url, "https://b.test/");
  EXPECT_EQ(browserJSON(rig).find("a.test"), std::string::npos);
  // An empty address is no error: the call succeeds and b.test stays.
  EXPECT_EQ(rig.m->RemoveFrequentSite("").value().frequentSites.size(), 1u);
}

// A removal browser.json could not take is answered with why, and the site
// stays: in memory and in the file.
TEST(SiteVisits, ARemovalThatCannotBeSavedKeepsTheSite) {
  Rig rig;
  // The small disk (1 MiB) is set up over the rig's home before browser.json is written, so the
  // file lives on it and Fill can make later writes fail.
  testkit::SmallDisk disk(rig.home.path(), size_t{1} << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  rig.home.Write("browser.json", R"({"schemaVersion":1,"frequentSites":[)" + site("https://a.test/", 2, 10) + "]}");
  rig.start();
  const std::string before = browserJSON(rig);
  disk.Fill();
  auto refused = rig.m->RemoveFrequentSite("https://a.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kNoSpace) << refused.error().message;
  EXPECT_EQ(rig.m->Status().frequentSites.size(), 1u);
  EXPECT_EQ(browserJSON(rig), before);
  disk.Free();
  // The same call succeeds once there is room, so the refused attempt left nothing behind that
  // blocks a retry.
  EXPECT_TRUE(rig.m->RemoveFrequentSite("https://a.test/").value().frequentSites.empty());
}

// Separates two ways of having no tabs: a refresh that merely finds none keeps the saved list,
// while closing the last tab clears it. The blank tab T2 is never saved, which is why one entry is
// expected from two targets.
TEST(SavedTabs, ClosingTheLastTabStoresEmptyListsARefreshKeepsThem) {
  Rig rig;
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/"},
                                                                {.id = "T2", .url = "about:blank"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  auto st = rig.m->Status();
  ASSERT_EQ(st.lastTabs.size(), 1u);
  EXPECT_EQ(st.lastTabs[0].url, "https://a.test/");
  EXPECT_EQ(st.lastTabs[0].title, "甲");
  EXPECT_NE(browserJSON(rig).find(R"("lastActiveUrl": "https://a.test/")"), std::string::npos);

  {  // a refresh that finds no tab, without a close
    // Reaches into the manager's internals, so it must hold mu as the Locked method requires. The
    // lock ends with this block, before Status is called below.
    std::lock_guard lock(rig.in().mu);
    rig.in().targets.clear();
    rig.in().syncPersistedTabsLocked(false);
  }
  EXPECT_EQ(rig.m->Status().lastTabs.size(), 1u);

  // Scripted ahead of the close, so that a listing made during or after it no longer shows T1.
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({})});
  auto out = rig.m->CloseTab(ctx(), "T1");
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_FALSE(out.status.connected);
  EXPECT_TRUE(out.status.lastTabs.empty());
  // Empty lists are left out of the file altogether, so the test looks for the missing key and not
  // for an empty array.
  EXPECT_EQ(browserJSON(rig).find("lastTabs"), std::string::npos);
  EXPECT_EQ(browserJSON(rig).find("lastActiveUrl"), std::string::npos);
}

TEST(SavedTabs, PassingSignInPagesNeverReachTheFile) {
  Rig rig;
  rig.fake->Script("Target.getTargets",
                   {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/"},
                                           {.id = "T2", .url = "https://b.test/auth/callback?code=x&state=y"},
                                           {.id = "T3", .title = "正在跳转…", .url = "https://c.test/go"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  // Makes the callback page the active tab before the load event. The search for "callback"
  // therefore covers the last active address and the visited sites as well as the tab list.
  ASSERT_TRUE(rig.m->SwitchTab(ctx(), "T2"));
  rig.event("Page.loadEventFired", "{}", "S1");
  const std::string file = browserJSON(rig);
  EXPECT_NE(file.find("https://a.test/"), std::string::npos) << file;
  EXPECT_EQ(file.find("callback"), std::string::npos) << file;
  EXPECT_EQ(file.find("c.test"), std::string::npos) << file;
  EXPECT_EQ(file.find("正在跳转"), std::string::npos) << file;
}

TEST(SavedTabs, WritesAskedForByEventsAreGatheredAndNeverLost) {
  Rig rig;
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  rig.event("Target.targetCreated", Rig::targetInfo({.id = "T2", .title = "乙", .url = "https://b.test/"}));
  // The write follows the event with a delay, so the file is polled instead of read once.
  EXPECT_TRUE(testing::eventually([&] { return browserJSON(rig).find("https://b.test/") != std::string::npos; }));
  // A change just before the manager goes still reaches the file.
  rig.event("Target.targetInfoChanged", Rig::targetInfo({.id = "T2", .title = "乙二", .url = "https://b.test/"}));
  // Destroying the manager has to flush a write that is still pending. The new title is checked
  // straight after, without polling, because nothing is left that could write it later.
  rig.m.reset();
  EXPECT_NE(browserJSON(rig).find("乙二"), std::string::npos) << browserJSON(rig);
}

// On a full disk the answer says what browser.json holds, the log says why
// it holds no more, and once there is room the next change writes it all.
TEST(SavedTabs, OnAFullDiskTheAnswerIsWhatWasWritten) {
  Rig rig;
  testkit::SmallDisk disk(rig.home.path(), size_t{1} << 20);
  // Skips instead of failing where the small disk cannot be set up.
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/"}})});
  rig.start();
  ASSERT_TRUE(rig.connectCDP());
  ASSERT_EQ(rig.m->Status().lastTabs.size(), 1u);
  // Taken before the disk fills, so the later comparison shows that the visit to b.test is missing
  // from the answer too.
  const size_t sites = rig.m->Status().frequentSites.size();
  const std::string before = browserJSON(rig);

  disk.Fill();
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .title = "甲", .url = "https://a.test/"},
                                                                {.id = "T9", .title = "乙", .url = "https://b.test/"}})});
  NewTabOutcome made = rig.m->NewTabWithOptions(ctx(), "https://b.test/", false);
  // The tab did open, so the command reports no error even though its state could not be stored.
  // The failed write shows only in the unchanged lists and in the log.
  ASSERT_FALSE(made.error) << made.error->message;
  std::vector<std::string> answered;
  for (const auto& t : made.status.lastTabs) answered.push_back(t.url);
  EXPECT_EQ(answered, std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(made.status.frequentSites.size(), sites) << "the visit of b.test was not stored";
  EXPECT_EQ(browserJSON(rig), before);
  EXPECT_TRUE(rig.lines.has("browser.json 写入失败：")) << fmt::format("{}", fmt::join(rig.lines.all(), "\n"));
  EXPECT_TRUE(rig.lines.has("No space left on device"));

  disk.Free();
  // Switching to T1 says nothing about b.test itself. That b.test still reaches the file shows
  // that a write stores the whole current state and not just the latest change.
  ASSERT_TRUE(rig.m->SwitchTab(ctx(), "T1"));
  EXPECT_EQ(rig.m->Status().lastTabs.size(), 2u);
  EXPECT_NE(browserJSON(rig).find("https://b.test/"), std::string::npos) << browserJSON(rig);
}

// A managed connect to the scripted browser that shows one blank tab,
// with saved tabs in browser.json.
class RestoreTest : public ::testing::Test {
 protected:
  // Only prepares the file and the script; each test calls start or builds its own options, so it
  // can still change the environment or the scripted answers first.
  void SetUp() override {
    rig.home.Write("browser.json",
                   R"({"schemaVersion":1,"mode":"managed","lastActiveUrl":"https://b.test/","lastTabs":[)"
                   R"({"url":"https://a.test/","title":"甲"},{"url":"https://b.test/","title":"乙"},)"
                   R"({"url":"https://c.test/","title":"丙"}]})");
    rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "about:blank"}})});
  }
  void start() {
    Options o = rig.options();
    // Hands back the fake's address in place of launching a browser, so a managed connect runs its
    // usual path against the script.
    o.managedLauncher = [this](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
    o.tuning.restoreTimeout = 400ms;
    rig.start(std::move(o));
  }
  // Takes mu itself, so it must not be called while the test holds that lock.
  bool restoring() {
    std::lock_guard lock(rig.in().mu);
    return rig.in().restoringTabs;
  }
  // Lists the addresses in the order they were requested, and on the way checks that each tab was
  // asked for in the background.
  std::vector<std::string> createdURLs() {
    std::vector<std::string> out;
    for (const auto& s : testing::sentOf(*rig.fake, "Target.createTarget")) {
      out.push_back(jsx::Str(jsx::Get(s.params, "url")));
      EXPECT_TRUE(jsx::Truthy(jsx::Get(s.params, "background")));
    }
    return out;
  }
  Rig rig;
};

// The blank tab T1 is reused for the first saved address, a.test, so there is one navigation and
// two new tabs. The requested b.test is already second in the saved list, so it is opened there
// once, not added again.
TEST_F(RestoreTest, AFirstAddressKeepsItsSavedPlace) {
  start();
  ASSERT_TRUE(rig.m->Connect(ctx(), {.url = "https://b.test/"}));
  ASSERT_TRUE(testing::eventually([&] { return !restoring(); }));
  auto navigated = testing::sentOf(*rig.fake, "Page.navigate");
  ASSERT_EQ(navigated.size(), 1u);
  EXPECT_EQ(navigated[0].sessionId, "S1");
  EXPECT_EQ(jsx::Str(jsx::Get(navigated[0].params, "url")), "https://a.test/");
  EXPECT_THAT(createdURLs(), ::testing::ElementsAre("https://b.test/", "https://c.test/"));
  // The goal's tab became the active one.
  auto attached = testing::sentOf(*rig.fake, "Target.attachToTarget");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(jsx::Str(jsx::Get(attached[1].params, "targetId")), "T9");
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.closeTarget").size(), 0u);  // the reused tab stays
}

// The restore ends with the same check of the person's focus as the
// connect that started it.
TEST_F(RestoreTest, ItsEndChecksTheFocusAgain) {
  // The focus is guarded only for a windowed browser (a display, not headless).
  rig.env.Set("VESK_BROWSER_HEADLESS", nullptr);
  rig.env.Set("DISPLAY", ":7319");
  // Atomic because the hook may run on another thread than the test's.
  std::atomic<int> checks = 0;
  Options o = rig.options();
  o.managedLauncher = [this](const vesk::Ctx&) -> Result<std::string> { return rig.fake->WSURL(); };
  o.tuning.restoreTimeout = 400ms;
  o.tuning.focusVerify = [&](int) { ++checks; };
  rig.start(std::move(o));
  ASSERT_TRUE(rig.m->Connect(ctx(), {}));
  ASSERT_TRUE(testing::eventually([&] { return !restoring(); }));
  // One check belongs to the connect and one to the end of the restore, which makes two.
  EXPECT_TRUE(testing::eventually([&] { return checks.load() == 2; })) << checks.load();
}

TEST_F(RestoreTest, YieldsWhenTheUserActsMeanwhile) {
  // The delay holds the tab listing open for 150 ms, so that the change of userActedGen below
  // falls before the restore has read the tabs.
  rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "about:blank"}}), .delay = 150ms});
  start();
  ASSERT_TRUE(rig.m->Connect(ctx(), {}));
  {  // a tab command while the restore reads the tabs
    std::lock_guard lock(rig.in().mu);
    // Stands in for a tab command. The restore then treats the blank tab as the user's: it opens
    // all three addresses in new tabs and leaves the active one alone.
    ++rig.in().userActedGen;
  }
  ASSERT_TRUE(testing::eventually([&] { return !restoring(); }));
  EXPECT_TRUE(testing::sentOf(*rig.fake, "Page.navigate").empty());  // the initial tab is not reused
  EXPECT_THAT(createdURLs(), ::testing::ElementsAre("https://a.test/", "https://b.test/", "https://c.test/"));
  EXPECT_EQ(testing::sentOf(*rig.fake, "Target.attachToTarget").size(), 1u);  // the user's tab stays active
}

TEST_F(RestoreTest, FinishesOnceAlsoAfterTheDeadline) {
  // Neither command is ever answered, so the restore can end only through its 400 ms timeout.
  rig.fake->Script("Page.navigate", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  rig.fake->Script("Target.createTarget", {.kind = testsupport::CDPAnswer::Kind::kSilence});
  start();
  Subscription sub = rig.m->SubscribeWithPeer({}, "viewer");
  ASSERT_TRUE(rig.m->Connect(ctx(), {}));
  // The clock starts after Connect has returned, when the restore may already be running, so the
  // bound below is 300 ms and not the full 400. Draining the queue first leaves only later events
  // to count.
  const auto began = std::chrono::steady_clock::now();
  while (sub.events->TryPop()) {
  }
  ASSERT_TRUE(testing::eventually([&] { return !restoring(); }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // Leaves time for a second status event to arrive, which would break the expected count of one.
  std::this_thread::sleep_for(100ms);
  int statuses = 0;
  while (auto ev = sub.events->TryPop()) statuses += ev->kind == "status" ? 1 : 0;
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(rig.m->Status().lastTabs.size(), 3u);  // kept: only blank tabs showed
}

}  // namespace
}  // namespace vesk::browser
