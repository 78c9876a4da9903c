// The update manager with its install step replaced (`Apply`,
// `PrepareRestart`) and a scripted list of busy sessions, reading real
// release files from a loopback download site or the fake relay.
#include "update/manager.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/remote.h"
#include "support/fake_relay/fixture.h"
#include "support/release_site.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"
#include "update/source.h"
#include "update/testing.h"

namespace vesk::update {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Each row gives the error that ended the watch, how long it ran and the previous wait. The kind
// of error counts before the running time: the last row ran 6 min, yet a relay without update
// commands still gets 1 h. Exactly 5 min is not a long watch, so that row doubles 60 s to 2 min,
// while 6 min drops a 10 min wait back to 60 s.
TEST(WatchDelay, BacksOffByWhatEndedTheWatch) {
  // Neither of the two special errors, so rows that use it reach the doubling and the long-watch
  // rule.
  const Error quick(Code::kUnavailable, "远程服务器已断开连接");
  struct Case {
    Error err;
    std::chrono::milliseconds ran, previous, want;
  } cases[] = {
      {ErrNoRemote(), 1s, 10min, 60s},
      {ErrNoUpdateSupport(), 1s, 60s, 1h},
      {quick, 1s, 60s, 2min},
      {quick, 1s, 2min, 4min},
      {quick, 1s, 4min, 8min},
      {quick, 1s, 8min, 10min},
      {quick, 1s, 10min, 10min},
      {quick, 6min, 10min, 60s},
      {quick, 5min, 60s, 2min},
      {ErrNoUpdateSupport(), 6min, 60s, 1h},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NextWatchDelay(c.err, c.ran, c.previous), c.want) << c.err.message << " " << c.previous.count();
  // Quick failures one after another.
  std::vector<std::chrono::minutes> waits;
  std::chrono::milliseconds d = 60s;
  // The assignment inside the argument feeds each result back in as the next previous wait: 60 s
  // gives 2 min, then 4, 8, 10 (16 capped) and 10 again.
  for (int i = 0; i < 5; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::minutes>(d = NextWatchDelay(quick, 1s, d)));
  EXPECT_EQ(waits, (std::vector<std::chrono::minutes>{2min, 4min, 8min, 10min, 10min}));
}

TEST(RestartChannel, HoldsOneValue) {
  RestartChannel ch;
  EXPECT_TRUE(ch.Offer("a"));
  EXPECT_FALSE(ch.Offer("b")) << "a waiting value keeps its place";
  // Receiving takes "a" out. The refused "b" was dropped rather than queued, so the next receive
  // runs into its 10 ms limit.
  EXPECT_EQ(ch.ReceiveFor(1s), "a");
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
  std::stop_source stop;
  // The stop may come before or after the other thread starts waiting. `Receive` has to return
  // none in both orders, or `later.get()` would block for good.
  auto later = std::async(std::launch::async, [&] { return ch.Receive(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(later.get(), std::nullopt);
}

// Counts `OnChange` and lets a test wait for a state.
class Changes {
 public:
  // Called through `OnChange`, also from the manager's own tasks, hence the lock around the count.
  // A counter rather than a flag lets a waiter tell whether something changed since it last
  // looked.
  void Poke() {
    {
      std::lock_guard l(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard l(mu_);
    return count_;
  }
  // Waits until `done` holds, looking again at every change.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // One deadline for the whole call. Further changes do not extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mu_);
    for (;;) {
      // The count is read before `done` runs. A change that lands while `done` is being evaluated
      // makes the count differ from `seen`, so the wait below returns at once instead of missing
      // it.
      const int seen = count_;
      // `done` usually calls into the manager, which takes its own lock. Running it without `mu_`
      // keeps the two locks from nesting and lets `Poke` proceed meanwhile.
      l.unlock();
      const bool ok = done();
      l.lock();
      if (ok) return true;
      // False means the deadline passed with no new change. The condition then gets one last look,
      // so a state that holds without a matching `Poke` still counts.
      if (!cv_.wait_until(l, end, [&] { return count_ != seen; })) {
        l.unlock();
        return done();
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Tests create their managers as locals of the test body, so these are destroyed, and their tasks
// waited for, before the fixture members that the callbacks in `options` use through `this`.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::move(testsupport::ReleaseSite::Start().value());
    // The key is made once per process and copied into each test's fixture. The check on the seed
    // catches a failed key creation before anything is signed with it.
    static const testing::ReleaseKey made = testing::MakeKey();
    key = made;
    ASSERT_FALSE(key.seed.empty());
  }

  // Publishes a release of `version` on the site for linux-amd64.
  void publish(const std::string& version, std::vector<Note> history = {}) {
    // Without a history the release gets a single note built from its version, e.g. "第 1.3.0 版"
    // for 1.3.0, which later state comparisons rely on.
    if (history.empty()) history = {{version, "第 " + version + " 版"}};
    const std::string file = tmp.Write("Vesk-" + version + "-linux-amd64.tar.gz", "installer " + version);
    const std::string text = testing::Sign(key, "linux-amd64", file, history);
    // `Sign` reports a failure in its returned text. A failing ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_FALSE(text.starts_with("error")) << text;
    // The path is the same for every version, so publishing again replaces the release the site
    // offers.
    site->Put("/releases/linux-amd64/release.jws", text);
  }

  Options options() {
    // The loopback site is the only source, since `Remote` and `Site` stay unset. A 10 ms busy
    // check and a negative restart delay keep the tests quick. `PrepareRestart` is unset too, so
    // the path offered for restart is the text `Apply` returns, e.g. "/staged/1.3.0".
    return Options{.Home = tmp.Path("home"),
                   .Current = "1.2.0",
                   .Target = "linux-amd64",
                   .App = tmp.Path("app"),
                   .Web = site->BaseURL(),
                   .Keys = key.Keys(),
                   .Log =
                       [this](std::string_view line) {
                         std::lock_guard l(mu);
                         lines.emplace_back(line);
                       },
                   .OnChange = [this] { changes.Poke(); },
                   .BusySessions =
                       [this] {
                         std::lock_guard l(mu);
                         return busy;
                       },
                   .WaitInterval = 10ms,
                   .RestartDelay = -1ms,
                   .Apply =
                       [this](const Release& r) -> Result<std::string> {
                         // The call is recorded before it stops at the gate. While it waits there
                         // the manager stays in phase "working", and the wait gives up `mu`, so
                         // the test can still change `busy`, read the log or open the gate.
                         std::unique_lock l(mu);
                         applied.push_back(r.Version);
                         gateCv.wait(l, [&] { return gateOpen; });
                         // Read after the gate opens, so the error set at that moment decides the
                         // outcome.
                         if (!applyError.empty()) return Fail(Code::kIO, applyError);
                         return "/staged/" + r.Version;
                       }};
  }
  void setBusy(std::vector<std::string> titles) {
    std::lock_guard l(mu);
    busy = std::move(titles);
  }
  // Holds only calls of `Apply` that reach the gate from now on. A test that needs to observe
  // "working" must call this before its install request.
  void holdApply() {
    std::lock_guard l(mu);
    gateOpen = false;
  }
  void releaseApply() {
    {
      std::lock_guard l(mu);
      gateOpen = true;
    }
    gateCv.notify_all();
  }
  std::vector<std::string> logged() {
    std::lock_guard l(mu);
    return lines;
  }
  // Lines logged after the change a test waited for.
  bool loggedSoon(const std::string& line) {
    // Up to 200 looks 50 ms apart, about 10 s. The guard ends with the loop body, before the sleep
    // in the loop header, so the manager's threads can log between looks.
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(50ms)) {
      std::lock_guard l(mu);
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    }
    return false;
  }
  // Depends on `OnChange` following a phase change. A phase that passes quickly can be gone by the
  // time the predicate looks, so short ones have to be held, as `holdApply` does for "working".
  bool phaseIs(Manager& m, std::string_view phase) {
    return changes.WaitFor([&] { return m.State().Phase == phase; });
  }

  testkit::TempDir tmp;
  // Uses `tmp` in its initialiser, so it must stay declared after it.
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::unique_ptr<testsupport::ReleaseSite> site;
  testing::ReleaseKey key;
  Changes changes;
  std::mutex mu;
  std::condition_variable gateCv;
  // Open by default, so `Apply` returns without waiting unless a test closes it.
  bool gateOpen = true;                 // guarded by mu
  std::string applyError;               // guarded by mu
  std::vector<std::string> applied;     // guarded by mu
  std::vector<std::string> busy;        // guarded by mu
  std::vector<std::string> lines;       // guarded by mu
};

TEST_F(ManagerTest, ChecksAndShowsTheNewestRelease) {
  // The history also lists the running version 1.2.0. The expected notes leave it out because only
  // versions above the running one are shown.
  publish("1.3.0", {{"1.3.0", "三"}, {"1.2.1", "二"}, {"1.2.0", "当前"}});
  Manager m(options());
  EXPECT_EQ(m.Shown(), std::nullopt);
  auto st = m.Check({});
  ASSERT_TRUE(st) << st.error().message;
  const State want{.Version = "1.2.0", .Latest = "1.3.0", .Notes = {{"1.3.0", "三"}, {"1.2.1", "二"}}};
  EXPECT_EQ(*st, want);
  EXPECT_EQ(m.Shown(), want);
  EXPECT_THAT(logged(), Contains("更新：远程服务器上有新版本 1.3.0"));
  // Phase, step, progress, error and waiting sessions are empty here, so the JSON must not contain
  // them.
  EXPECT_EQ(jsx::Marshal(jsx::Value(st->ToJSON())).value(),
            R"({"version":"1.2.0","latest":"1.3.0","notes":[{"version":"1.3.0","notes":"三"},{"version":"1.2.1","notes":"二"}]})");

  // The same release again is no news; an older valid one replaces it.
  ASSERT_TRUE(m.Check({}));
  // 1.1.0 is validly signed and is taken, but lies below the running 1.2.0, so nothing is offered
  // and `Shown` goes back to none.
  publish("1.1.0");
  auto older = m.Check({});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->Latest, "");
  EXPECT_EQ(m.Shown(), std::nullopt);
  auto lines = logged();
  // Two checks saw 1.3.0, but only the first one logs it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "更新：远程服务器上有新版本 1.3.0"), 1);

  // A refused file never replaces what was taken.
  publish("1.4.0");
  ASSERT_TRUE(m.Check({}));
  site->Put("/releases/linux-amd64/release.jws", "not.a.release");
  EXPECT_EQ(m.Check({}).error().message, "版本文件的签名无效");
  EXPECT_THAT(logged(), Contains("更新：版本文件的签名无效"));
  // Signed with the same release key, so the signature passes and the refusal comes from the kind
  // of manifest. That is why the message differs from the one for the unreadable text above.
  site->Put("/releases/linux-amd64/release.jws",
            SignFernhop(std::move(*PrivateKey::FromSeed(DecodeBase64Std(key.seed).value())),
                        {.Version = "1.4.0", .File = "Fernhop-1.4.0.dmg", .Size = 1, .SHA256 = std::string(64, 'a'),
                         .Requirement = "identifier \"app.fernhop.desktop\""})
                .value());
  EXPECT_EQ(m.Check({}).error().message, "不是 Vesk 的版本文件");
  // Both refused files leave the 1.4.0 taken earlier in place.
  EXPECT_EQ(m.State().Latest, "1.4.0");
}

TEST_F(ManagerTest, WithoutAnInstallationOrASource) {
  Options o = options();
  o.App.clear();
  Manager outside(o);
  EXPECT_EQ(outside.Check({}).error().message, "当前 vesk 不在 Vesk 应用里，请用 git 更新");
  EXPECT_EQ(outside.Able().error().message, "当前 vesk 不在 Vesk 应用里，请用 git 更新");
  EXPECT_EQ(outside.InstallWithOptions({}, "", false, false).error().message,
            "当前 vesk 不在 Vesk 应用里，请用 git 更新");
  // The refusal comes before any download: none of the three calls contacted the site.
  EXPECT_TRUE(site->Requests().empty());

  // No site and no relay; a relay that is not set up falls through to the
  // default site; any other relay error is the answer.
  o = options();
  o.Web.clear();
  EXPECT_TRUE(Is(Manager(o).Check({}).error(), ErrNoRemote()));
  // Only this particular error lets the choice move on from the relay to `Site`.
  o.Remote = [] { return Result<relay::Remote>(Fail(ErrNoRemote())); };
  o.Site = site->BaseURL();
  publish("1.3.0");
  EXPECT_EQ(Manager(o).Check({}).value().Latest, "1.3.0");
  // `Site` is still set and would work, so getting this error shows that a wrongly configured
  // relay is not silently bypassed.
  o.Remote = [] { return Result<relay::Remote>(Fail(Code::kInvalid, "远程服务器地址无效")); };
  EXPECT_EQ(Manager(o).Able().error().message, "远程服务器地址无效");
  o.Site = "http://localhost:1";
  o.Remote = nullptr;
  // The address is refused for its scheme, so the error is about https and not about a failed
  // connection.
  EXPECT_EQ(Manager(o).Check({}).error().message, "下载页的地址要是 https");
}

TEST_F(ManagerTest, InstallsAndOffersTheRestartOnce) {
  publish("1.3.0");
  // Declared before the manager, whose tasks write to it through `Progress`, so it outlives them.
  std::vector<std::pair<std::string, double>> steps;
  Options o = options();
  o.Progress = [&](std::string_view step, double p) {
    std::lock_guard l(mu);
    steps.emplace_back(step, p);
  };
  Manager m(o);
  // An empty optional means the request was accepted. The install itself runs on another thread,
  // so the test learns its outcome from the restart channel.
  ASSERT_EQ(m.InstallWithOptions({}, "", false, false).value(), std::nullopt);
  EXPECT_EQ(m.Restart().ReceiveFor(10s), "/staged/1.3.0");
  EXPECT_EQ(m.State(), (State{.Version = "1.2.0",
                              .Latest = "1.3.0",
                              .Notes = {{"1.3.0", "第 1.3.0 版"}},
                              .Phase = "restarting",
                              .Step = "已更新，正在重启",
                              .Progress = 1}));
  EXPECT_THAT(logged(), Contains("更新：已装好 1.3.0，正在重启"));
  // Once the restart is under way even a forced request is refused, so a second path cannot be
  // offered.
  EXPECT_EQ(m.InstallWithOptions({}, "", false, true).error().message, "正在更新，请稍候");
  EXPECT_EQ(m.Restart().ReceiveFor(100ms), std::nullopt);
  // Declared after `m`, so it is released before the manager's destructor waits for tasks that may
  // still need `mu` to log.
  std::lock_guard l(mu);
  EXPECT_EQ(steps.front(), (std::pair<std::string, double>{"正在检查新版本", 0.02}));
}

TEST_F(ManagerTest, RequestsThatPrepareNothing) {
  Manager m(options());
  publish("1.2.0");
  // A refusal at this stage is returned to the caller and leaves the phase empty. It does not turn
  // into "failed".
  EXPECT_EQ(m.InstallWithOptions({}, "", false, false).error().message, "已是最新版本");
  EXPECT_EQ(m.State().Phase, "");
  publish("1.4.0", {{"1.4.0", "四"}, {"1.3.0", "三"}});
  // The caller asks for 1.3.0 while the site now offers 1.4.0. Instead of installing a version
  // nobody confirmed, the call returns the new state, and the phase is cleared again.
  auto offered = m.InstallWithOptions({}, "1.3.0", false, false);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ(**offered, (State{.Version = "1.2.0", .Latest = "1.4.0", .Notes = {{"1.4.0", "四"}, {"1.3.0", "三"}}}));
  EXPECT_EQ(m.State().Phase, "");
  EXPECT_EQ(m.Upgrade({}, "1.3.0").value(), offered.value());
  std::lock_guard l(mu);
  EXPECT_TRUE(applied.empty());
}

TEST_F(ManagerTest, RequestsWhileWorking) {
  publish("1.3.0");
  setBusy({"写测试"});
  // Closed before the first request, so the install cannot finish before the requests made while
  // working.
  holdApply();
  {
    // Wait asked while working: the finished install waits for the session.
    Manager m(options());
    ASSERT_TRUE(m.InstallWithOptions({}, "", false, false));
    ASSERT_TRUE(phaseIs(m, "working"));
    EXPECT_EQ(m.InstallWithOptions({}, "", false, false).error().message, "正在更新，请稍候");
    // The first request did not ask to wait. This one is accepted and changes how the running
    // install ends, without starting another.
    EXPECT_EQ(m.InstallWithOptions({}, "", true, false).value(), std::nullopt);
    releaseApply();
    ASSERT_TRUE(phaseIs(m, "waiting"));
    // The session is still busy when the block ends, so the manager's destructor has to end the
    // pending wait itself.
    EXPECT_EQ(m.State().WaitingSessions, (std::vector<std::string>{"写测试"}));
  }
  // `releaseApply` left the gate open, so it is closed again for the second manager.
  holdApply();
  {
    // A force after it restarts right after the install; a wait after a
    // force is refused.
    Manager m(options());
    ASSERT_TRUE(m.InstallWithOptions({}, "", true, false));
    ASSERT_TRUE(phaseIs(m, "working"));
    EXPECT_EQ(m.InstallWithOptions({}, "", false, true).value(), std::nullopt);
    EXPECT_EQ(m.InstallWithOptions({}, "", true, false).error().message, "正在更新，请稍候");
    releaseApply();
    // The session is still listed as busy, so the path arrives only because the force overrode the
    // earlier wait.
    EXPECT_EQ(m.Restart().ReceiveFor(10s), "/staged/1.3.0");
    EXPECT_THAT(logged(), Contains("更新：收到立即更新指令，下载安装完成后将直接重启"));
  }
}

TEST_F(ManagerTest, WaitsForBusySessionsAndFollowsThem) {
  publish("1.3.0");
  // Three titles go in and two come out: the blanks around "写测试" are trimmed and the empty title
  // is dropped.
  setBusy({" 写测试 ", "", "修 bug"});
  Manager m(options());
  ASSERT_TRUE(m.InstallWithOptions({}, "", true, false));
  ASSERT_TRUE(phaseIs(m, "waiting"));
  EXPECT_EQ(m.State(), (State{.Version = "1.2.0",
                              .Latest = "1.3.0",
                              .Notes = {{"1.3.0", "第 1.3.0 版"}},
                              .Phase = "waiting",
                              .Step = "已就绪，等待当前会话结束后重启",
                              .Progress = 1,
                              .WaitingSessions = {"写测试", "修 bug"}}));
  // The line may be written after the phase has become visible, so the test polls for it instead
  // of reading the log once.
  EXPECT_TRUE(loggedSoon("更新：已装好 1.3.0，等待会话空闲后重启：写测试、修 bug"));

  // Ticks with the same list change nothing.
  int before = changes.Count();
  // About ten busy checks at the 10 ms interval.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(changes.Count(), before);
  setBusy({"修 bug"});
  ASSERT_TRUE(changes.WaitFor([&] { return m.State().WaitingSessions == std::vector<std::string>{"修 bug"}; }));
  // Exactly one more change: the shorter list is reported once, not at every check.
  EXPECT_EQ(changes.Count(), before + 1);

  // Requests while waiting.
  EXPECT_EQ(m.InstallWithOptions({}, "", true, false).value(), std::nullopt);
  // A plain request neither restarts nor cancels the wait, and its message differs from the one
  // given while working.
  EXPECT_EQ(m.InstallWithOptions({}, "", false, false).error().message, "正在等待当前会话结束后重启");
  EXPECT_EQ(m.State().Phase, "waiting");

  // An empty list ends the wait, and the path follows without another request.
  setBusy({});
  EXPECT_EQ(m.Restart().ReceiveFor(10s), "/staged/1.3.0");
  EXPECT_EQ(m.State().Phase, "restarting");
  EXPECT_THAT(logged(), Contains("更新：托管会话已空闲，正在重启到 1.3.0"));
}

TEST_F(ManagerTest, AForceWhileWaitingRestartsOnce) {
  publish("1.3.0");
  setBusy({"写测试"});
  Manager m(options());
  ASSERT_TRUE(m.InstallWithOptions({}, "", true, false));
  ASSERT_TRUE(phaseIs(m, "waiting"));
  EXPECT_EQ(m.InstallWithOptions({}, "", false, true).value(), std::nullopt);
  EXPECT_EQ(m.Restart().ReceiveFor(10s), "/staged/1.3.0");
  EXPECT_THAT(logged(), Contains("更新：收到立即更新指令，跳过等待重启到 1.3.0"));
  // A wait loop that was still running would now find no busy session and offer a second path. 300
  // ms gives it about thirty checks to do so.
  setBusy({});
  EXPECT_EQ(m.Restart().ReceiveFor(300ms), std::nullopt) << "the wait loop stopped without a second restart";
  EXPECT_THAT(logged(), Not(Contains(HasSubstr("托管会话已空闲"))));
}

TEST_F(ManagerTest, CancellingTheWait) {
  publish("1.3.0");
  Manager m(options());
  const int before = changes.Count();
  // With no wait pending the call only reports the state: no change is signalled and nothing is
  // logged.
  EXPECT_EQ(m.CancelWait(), m.State());
  EXPECT_EQ(changes.Count(), before);
  EXPECT_TRUE(logged().empty());

  setBusy({"写测试"});
  ASSERT_TRUE(m.InstallWithOptions({}, "", true, false));
  ASSERT_TRUE(phaseIs(m, "waiting"));
  State s = m.CancelWait();
  EXPECT_EQ(s.Phase, "");
  EXPECT_TRUE(s.WaitingSessions.empty());
  EXPECT_THAT(logged(), Contains("更新：已取消等待重启"));
  // The sessions go idle after the cancel, which would have triggered the restart had the wait
  // survived.
  setBusy({});
  EXPECT_EQ(m.Restart().ReceiveFor(200ms), std::nullopt);

  // The watcher's end drops a wait too.
  setBusy({"写测试"});
  // Cancelling leaves the manager usable: the same release can be requested and waited for again.
  ASSERT_TRUE(m.InstallWithOptions({}, "", true, false));
  ASSERT_TRUE(phaseIs(m, "waiting"));
  std::stop_source service;
  std::thread watcher([&] { m.Watch({.stop = service.get_token()}); });
  // The stop may arrive before `Watch` has started or while it runs. The pending wait must be
  // dropped either way.
  service.request_stop();
  watcher.join();
  EXPECT_TRUE(phaseIs(m, ""));
}

TEST_F(ManagerTest, FailuresShowInTheState) {
  publish("1.3.0");
  {
    std::lock_guard l(mu);
    applyError = "磁盘满了";
  }
  Manager m(options());
  ASSERT_TRUE(m.InstallWithOptions({}, "", false, false));
  ASSERT_TRUE(phaseIs(m, "failed"));
  EXPECT_EQ(m.State().Error, "磁盘满了");
  EXPECT_THAT(logged(), Contains("更新失败：磁盘满了"));
  // The failed phase does not block a new attempt, and `Upgrade` returns the error to its caller,
  // unlike the background install.
  EXPECT_EQ(m.Upgrade({}, "").error().message, "磁盘满了");

  // A later request starts afresh; a failed restart preparation fails too.
  {
    std::lock_guard l(mu);
    applyError.clear();
  }
  Options o = options();
  // Receives the text `Apply` returned, which is why the expected error ends in "/staged/1.3.0".
  o.PrepareRestart = [](const std::string& p) -> Result<std::string> {
    return Fail(Code::kIO, "换不了 " + p);
  };
  Manager again(o);
  ASSERT_TRUE(again.InstallWithOptions({}, "", false, false));
  ASSERT_TRUE(phaseIs(again, "failed"));
  EXPECT_EQ(again.State().Error, "换不了 /staged/1.3.0");
  EXPECT_EQ(again.Restart().ReceiveFor(100ms), std::nullopt);
}

TEST_F(ManagerTest, CloseWithinTheRestartDelay) {
  publish("1.3.0");
  Options o = options();
  // Zero selects the default delay, unlike the fixture's negative value, which means none.
  o.RestartDelay = 0ms;  // 1.5 s
  {
    Manager m(o);
    ASSERT_TRUE(m.InstallWithOptions({}, "", false, false));
    // "restarting" shows before the delay is over, which leaves the test time to close the manager
    // within it.
    ASSERT_TRUE(phaseIs(m, "restarting"));
    m.Close();
    // Waits 2.5 s, longer than the 1.5 s delay, so a path that was merely late would still be
    // caught.
    EXPECT_EQ(m.Restart().ReceiveFor(2500ms), std::nullopt);
    EXPECT_EQ(m.InstallWithOptions({}, "", false, true).error().message, "更新服务已停止");
  }
  // The counterpart: with the same options and no `Close`, the path does arrive once the delay is
  // over.
  Manager m(o);
  ASSERT_TRUE(m.InstallWithOptions({}, "", false, false));
  EXPECT_EQ(m.Restart().ReceiveFor(10s), "/staged/1.3.0");
}

TEST_F(ManagerTest, UpgradeInstallsWithoutOffering) {
  publish("1.3.0");
  Options o = options();
  std::string prepared;
  o.PrepareRestart = [&](const std::string& p) -> Result<std::string> {
    prepared = p;
    // Differs from the staged path and is not offered on the channel either. The caller of
    // `Upgrade` does its own reopening, so the phase ends empty and only the step text remains.
    return "/app/bin/vesk";
  };
  Manager m(o);
  EXPECT_EQ(m.Upgrade({}, "1.3.0").value(), std::nullopt);
  EXPECT_EQ(prepared, "/staged/1.3.0");
  EXPECT_EQ(m.State().Phase, "");
  EXPECT_EQ(m.State().Step, "已更新，正在重新打开");
  EXPECT_EQ(m.Restart().ReceiveFor(100ms), std::nullopt);
}

// The watcher against the fake relay's "watch" stream, through our own
// client (false) and the system ssh (true).
class ManagerWatch : public e2e::FakeRelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // An ASSERT failing in the base `SetUp` returns only from that function. The wrapper stops
    // this one too, before it uses `fake`.
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    env.Set("VESK_SSH", nullptr);
    env.Set("VESK_UPDATE_SSH", GetParam() ? "/usr/bin/ssh" : nullptr);
    // One second of waiting becomes one millisecond: 60 s passes in 60 ms and 2 min in 120 ms,
    // while the log lines keep the unscaled times.
    env.Set("VESK_TEST_TICK", "1");  // reconnect waits in milliseconds
    static const testing::ReleaseKey made = testing::MakeKey();
    key = made;
    remote = relay::Remote{.Host = "127.0.0.1", .Port = fake->SSHPort(), .User = "g1", .HostKey = fake->HostKey(),
                           .Key = tunnel::KeyFile()};
  }
  std::string signedFor(const std::string& version) {
    const std::string file = tmp.Write("Vesk-" + version + "-linux-amd64.tar.gz", "x");
    return testing::Sign(key, "linux-amd64", file, {{version, "第 " + version + " 版"}});
  }
  Options options() {
    // `Web` and `Site` stay empty, so releases can reach the manager only through the relay.
    return Options{.Home = tmp.Path("home"),
                   .Current = "1.2.0",
                   .Target = "linux-amd64",
                   .App = tmp.Path("app"),
                   .Remote = [this] { return Result<relay::Remote>(remote); },
                   .Keys = key.Keys(),
                   .Log =
                       [this](std::string_view line) {
                         std::lock_guard l(mu);
                         lines.emplace_back(line);
                       },
                   .OnChange = [this] { changes.Poke(); }};
  }
  bool loggedSoon(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(mu);
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::ReleaseKey key;
  relay::Remote remote;
  Changes changes;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

TEST_P(ManagerWatch, TakesEveryReleaseOfTheStream) {
  // Set before the watcher connects, so the stream has to deliver the current release as well as
  // later ones.
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"platform", "linux-amd64"}, {"text", signedFor("1.3.0")}})));
  Manager m(options());
  std::stop_source service;
  std::thread watcher([&] { m.Watch({.stop = service.get_token()}); });
  EXPECT_TRUE(changes.WaitFor([&] { return m.State().Latest == "1.3.0"; }));
  // A text that fails verification is logged and passed over. The 1.4.0 set next must still
  // arrive.
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"platform", "linux-amd64"}, {"text", "garbage"}})));
  EXPECT_TRUE(loggedSoon("更新：版本文件的签名无效"));
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"platform", "linux-amd64"}, {"text", signedFor("1.4.0")}})));
  EXPECT_TRUE(changes.WaitFor([&] { return m.State().Latest == "1.4.0"; }));

  // The relay ends the stream: reconnect after the doubled wait.
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"close", true}})));
  // The first wait doubles the initial 60 s to 2 min, and the message carries the reason in
  // brackets.
  EXPECT_TRUE(loggedSoon("更新：与远程服务器的连接已断开（远程服务器已断开连接），2m0s后重连"));
  jsx::List log;
  // Polls for up to 10 s until the relay has logged a second command, the reconnect after the
  // closed stream.
  for (int i = 0; i < 200 && log.size() < 2; ++i, std::this_thread::sleep_for(50ms)) log = fake->Log().value();
  service.request_stop();
  watcher.join();
  ASSERT_EQ(log.size(), 2u) << "connected again";
  EXPECT_EQ(jsx::Str(jsx::Get(log[1], "command")), "watch linux-amd64");
}

TEST_P(ManagerWatch, ARelayWithoutUpdatesOrNoRelay) {
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "watch linux-amd64"}, {"exit", 4}, {"times", 0}})));
  {
    Manager m(options());
    std::stop_source service;
    std::thread watcher([&] { m.Watch({.stop = service.get_token()}); });
    // The manager turns the command's exit code 4 into the error for a relay without update
    // support, which earns the 1 h wait.
    EXPECT_TRUE(loggedSoon("更新：与远程服务器的连接已断开（远程服务不支持检查更新），1h0m0s后重连"))
        << ::testing::PrintToString(lines);
    // Even scaled down, an hour is 3.6 s. The stop has to cut that wait short for the join to
    // return promptly.
    service.request_stop();
    watcher.join();
  }
  Options o = options();
  o.Remote = [] { return Result<relay::Remote>(Fail(ErrNoRemote())); };
  Manager m(o);
  std::stop_source service;
  std::thread watcher([&] { m.Watch({.stop = service.get_token()}); });
  std::this_thread::sleep_for(300ms);  // several 60 ms waits
  service.request_stop();
  watcher.join();
  std::lock_guard l(mu);
  // `lines` still holds the first manager's entries, so this looks for the text of a missing relay
  // and not for every disconnect line.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("更新：与远程服务器的连接已断开（尚未开通远程服务"))))
      << "no relay is nothing to report";
  EXPECT_THAT(lines, Not(Contains(HasSubstr("无法检查更新"))));
}

TEST_P(ManagerWatch, AWatchOutsideAnInstallationReturnsAtOnce) {
  Options o = options();
  o.App.clear();
  Manager m(o);
  // Runs on the test's own thread with a context that is never stopped, so a watch that did not
  // return by itself would hang here.
  m.Watch({});
  EXPECT_TRUE(fake->Log().value().empty());
}

INSTANTIATE_TEST_SUITE_P(Clients, ManagerWatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SystemSSH" : "OwnClient"; });

}  // namespace
}  // namespace vesk::update
