/*
 * Drives the power manager through its calls and checks its status, the saved power.json, the
 * keep-awake references and the sleeps it asks for. A rig supplies a temporary home folder,
 * callbacks that record what the manager does, and one hand-moved clock that serves both as the
 * time and as the source of timers. Advancing that clock runs what has fallen due, so cooldowns
 * and countdowns end without real waiting; only the last test uses real timers. The manager reads
 * its stored settings as it is built, so a test that needs a starting state writes the file first
 * and creates the manager after.
 */
#include "power/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "jsx/jsx.h"
#include "power/testing.h"
#include "testkit/testkit.h"

namespace vesk::power {
namespace {

using ::testing::HasSubstr;
using testing::ManualClock;

// One minute of the settings is one millisecond here.
constexpr Duration kUnit = std::chrono::milliseconds(1);
// Turns minutes of the settings into clock time: mins(30) is 30 ms. Because a setting minute
// equals one millisecond, the tests can add plain minute numbers to millisecond stamps, as in
// NowMs() + 60 for a manual hour.
Duration mins(int n) { return kUnit * n; }

// Holds everything a Manager reaches out to, with the recorded calls behind one mutex because
// callbacks can arrive on a timer thread or on a thread the test started. The callbacks capture
// this, so a rig has to outlive its manager; each test declares the rig first for that reason.
struct Rig {
  testkit::TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::GuardCounts> counts = std::make_shared<testing::GuardCounts>();
  std::mutex mu;
  int sleeps = 0;                  // guarded by mu
  // Empty means the idle time of the user is unknown, which is the starting state unless a test
  // calls SetIdle.
  std::optional<Duration> idle;    // guarded by mu
  bool remote = false;             // guarded by mu
  std::vector<Status> changes;     // guarded by mu
  std::vector<std::string> logs;   // guarded by mu

  // Passes the same clock as Now and as TimerSource, so stamps and timers cannot drift apart.
  // Probes are off, which keeps the lock, battery and helper state of the machine running the
  // tests out of the results; a test that wants something else edits the returned copy before
  // building its manager.
  Options Opts() {
    return Options{
        .Home = home.path(),
        .Guard = testing::CountingGuard(counts),
        .SleepNow = [this]() -> vesk::Status {
          std::lock_guard l(mu);
          ++sleeps;
          return {};
        },
        .UserIdle = [this] {
          std::lock_guard l(mu);
          return idle;
        },
        .RemoteActive = [this] {
          std::lock_guard l(mu);
          return remote;
        },
        .DisableProbes = true,
        .Now = clock->Fn(),
        .Unit = kUnit,
        .OnChange = [this](const Status& s) {
          std::lock_guard l(mu);
          changes.push_back(s);
        },
        .Log = [this](std::string_view line) {
          std::lock_guard l(mu);
          logs.emplace_back(line);
        },
        .TimerSource = clock,
    };
  }
  std::unique_ptr<Manager> New() { return std::make_unique<Manager>(Opts()); }
  int Sleeps() {
    std::lock_guard l(mu);
    return sleeps;
  }
  // Counts the OnChange calls, so a test can tell that an update which shows nothing new was not
  // announced.
  size_t Changes() {
    std::lock_guard l(mu);
    return changes.size();
  }
  void SetIdle(std::optional<Duration> d) {
    std::lock_guard l(mu);
    idle = d;
  }
  void SetRemote(bool r) {
    std::lock_guard l(mu);
    remote = r;
  }
  std::string File() { return testkit::ReadAll(home / "power.json"); }
  void WriteFile(std::string_view s) { home.Write("power.json", s); }
  // Reads the manual clock, so it is on the same time base as the ManualUntil and IdleUntil values
  // it is compared with.
  int64_t NowMs() { return UnixMillis(clock->Now()); }
};

// Feeds file text straight to ParseConfig, with no manager or disk involved, and compares the
// normalized result.
TEST(PowerConfig, Loads) {
  struct Case {
    const char* file;
    const char* mode;
    int idle;
    int manual;
    int64_t manualUntil;
  };
  // The first rows use the older policy key, which counts only when mode is absent or unsound
  // values do not matter: in the sixth row mode wins over policy. Numbers outside the supported
  // choices fall back, so idleMinutes 45 and manualMinutes 30 both become 60. An end time survives
  // only for manual mode with a limit: 12345 is kept with 240 minutes but becomes 0 with 0
  // minutes, which means no end. An unknown mode, a wrong type or text that does not decode gives
  // the defaults with mode off.
  const Case cases[] = {
      {R"({"policy":"idle_1h"})", "auto", 60, 60, 0},
      {R"({"policy":"idle_1h","idleMinutes":120})", "auto", 120, 60, 0},
      {R"({"policy":"continuous"})", "manual", 60, 0, 0},
      {R"({"policy":"always","manualMinutes":240})", "manual", 60, 0, 0},
      {R"({"policy":"always","mode":"off"})", "off", 60, 60, 0},
      {R"({"mode":"auto","policy":"always","idleMinutes":45,"manualMinutes":30})", "auto", 60, 60, 0},
      {R"({"mode":"auto","manualUntil":12345})", "auto", 60, 60, 0},
      {R"({"mode":"manual","manualMinutes":240,"manualUntil":12345})", "manual", 60, 240, 12345},
      {R"({"mode":"manual","manualMinutes":0,"manualUntil":12345})", "manual", 60, 0, 0},
      {R"({"mode":"sideways"})", "off", 60, 60, 0},
      {R"({"mode":"auto")", "off", 60, 60, 0},
      {R"({"mode":"auto","idleMinutes":"many"})", "off", 60, 60, 0},
      {R"([1])", "off", 60, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Config got = ParseConfig(c.file);
    EXPECT_EQ(got.Mode, c.mode);
    EXPECT_EQ(got.IdleMinutes, c.idle);
    EXPECT_EQ(got.ManualMinutes, c.manual);
    EXPECT_EQ(got.ManualUntil, c.manualUntil);
    // None of the inputs carries a version, so the parser has to supply 1 itself, for the broken
    // ones too.
    EXPECT_EQ(got.SchemaVersion, 1);
  }
}

// Loading alone must not replace a damaged file, since its text would be gone before the user has
// changed anything.
TEST(PowerConfig, BrokenFileGivesDefaultsWithoutAWrite) {
  Rig rig;
  rig.WriteFile("{broken");
  auto m = rig.New();
  EXPECT_EQ(m->Status().Mode, "off");
  EXPECT_EQ(rig.File(), "{broken");
}

// A file this build cannot read is kept aside when the settings are next
// saved; a newer one keeps its version and the members this build does not
// know, or stays untouched when it does not decode.
TEST(PowerConfig, DamagedOrNewerFilesAreNeverLost) {
  // Covers both text that does not decode and text that decodes to the wrong types, such as a
  // number for policy or an array at the top.
  const char* damaged[] = {R"({"mode":"auto")", "\x01garbage", R"({"mode":"auto","idleMinutes":"many"})",
                           R"({"policy":7})", "[1]"};
  for (const char* bad : damaged) {
    SCOPED_TRACE(bad);
    Rig rig;
    rig.WriteFile(bad);
    auto m = rig.New();
    EXPECT_EQ(m->Status().Mode, "off");
    ASSERT_TRUE(m->SetConfig({.mode = "auto"}));
    EXPECT_THAT(rig.File(), HasSubstr(R"("mode": "auto")"));
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(rig.home.path()))
      if (e.path().filename().string().starts_with("power.json.corrupt-")) aside.push_back(testkit::ReadAll(e.path().string()));
    // Compares whole contents, which checks two things at once: exactly one copy was put aside,
    // and it holds the original bytes.
    EXPECT_EQ(aside, std::vector<std::string>{bad});
  }
  {
    // This newer file still decodes, so the change is saved into it: idleMinutes moves from 30 to
    // 120, while version 3 and the unknown dimScreen member come through.
    Rig rig;
    rig.WriteFile(R"({"schemaVersion":3,"mode":"auto","idleMinutes":30,"dimScreen":{"after":5}})");
    auto m = rig.New();
    EXPECT_EQ(m->Status().IdleMinutes, 30);
    ASSERT_TRUE(m->SetConfig({.idleMinutes = 120}));
    auto saved = jsx::Decode(rig.File());
    ASSERT_TRUE(saved);
    EXPECT_EQ(jsx::Num(jsx::Get(*saved, "schemaVersion")), 3);
    EXPECT_EQ(jsx::Num(jsx::Get(*saved, "idleMinutes")), 120);
    EXPECT_EQ(jsx::Num(jsx::Path(*saved, {"dimScreen", "after"})), 5);
  }
  {
    // Here mode is an object where this build expects text. Saving would destroy a setting it
    // cannot represent, so the change is refused and the file stays byte for byte the same.
    Rig rig;
    const std::string newer = R"({"schemaVersion":3,"mode":{"kind":"auto"}})";
    rig.WriteFile(newer);
    auto m = rig.New();
    EXPECT_FALSE(m->SetConfig({.mode = "auto"}));
    EXPECT_EQ(rig.File(), newer);
  }
}

// A save that fails for want of space says so, with the cause.
TEST(PowerConfig, AFullDiskIsNamed) {
  Rig rig;
  auto m = rig.New();
  // The hook is asked at each named step of a file write and returns an errno, with 0 letting the
  // step go on. Only the write step fails here.
  config::SetFileFaultForTesting([](std::string_view step) { return step == "write" ? ENOSPC : 0; });
  auto s = m->SetConfig({.mode = "auto"});
  // The hook does not belong to the rig, so it is removed before the assertions; a failed ASSERT
  // returns at once and would leave it active for the following tests.
  config::SetFileFaultForTesting(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kNoSpace);
  EXPECT_THAT(s.error().message, HasSubstr("无法保存电源设置："));
  EXPECT_THAT(s.error().message, HasSubstr(std::strerror(ENOSPC)));
}

TEST(PowerConfig, SavedFileIsOwnerOnlyWithKeysInOrder) {
  Rig rig;
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 30, .sleepOnIdle = true}));
  // The text is compared exactly, so key order, indentation and the final newline are part of the
  // expectation, as are the members this change did not set.
  EXPECT_EQ(rig.File(),
            "{\n  \"schemaVersion\": 1,\n  \"mode\": \"auto\",\n  \"idleMinutes\": 30,\n  \"sleepOnIdle\": true,\n"
            "  \"manualMinutes\": 60,\n  \"manualUntil\": 0,\n  \"lidAwake\": false\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((rig.home / "power.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions; 0600 is read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Fixes the exact JSON of a fresh manager, including key order. The idle end, the manual end and
// the busy titles do not appear in it, because they have nothing to show while the mode is off.
TEST(PowerManager, StatusKeysAndLinuxDefaults) {
  Rig rig;
  Options o = rig.Opts();
  // Undoes the rig's setting, so the refresh calls further down really take readings.
  o.DisableProbes = false;
  o.ScreenLockedFn = nullptr;
  o.BatteryStatusFn = nullptr;
  Manager m(o);
  Status s = m.Status();
  EXPECT_FALSE(s.HelperSupported);
  EXPECT_FALSE(s.LidCapable);
  EXPECT_EQ(s.Battery, (BatteryStatus{.hasBattery = false, .percent = -1}));
  auto json = jsx::Marshal(jsx::Value(s.ToJSON()));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"policy":"off","mode":"off","active":false,"reason":"off","busyCount":0,"idleMinutes":60,)"
            R"("sleepOnIdle":false,"manualMinutes":60,"canSleep":true,"locked":false,"lidCapable":false,)"
            R"("helperSupported":false,"helperReady":false,"lidAwake":false,)"
            R"("battery":{"hasBattery":false,"percent":-1,"charging":false,"onBattery":false}})");
  // The probe with the platform's readings changes nothing it shows.
  size_t before = rig.Changes();
  m.RefreshRuntimeState();
  m.RefreshRuntimeStateCached();
  EXPECT_EQ(rig.Changes(), before);
  EXPECT_FALSE(m.Status().Locked);
}

TEST(PowerManager, RestoresManualAtStart) {
  {  // expired
    // The stored end lies 1 ms in the past. The manager has to notice this as it is built: it goes
    // to off, writes that back and never takes a keep-awake reference.
    Rig rig;
    rig.WriteFile(fmt::format(R"({{"mode":"manual","manualMinutes":60,"manualUntil":{}}})", rig.NowMs() - 1));
    auto m = rig.New();
    EXPECT_EQ(m->Status().Mode, "off");
    EXPECT_EQ(m->Status().Reason, "off");
    EXPECT_THAT(rig.File(), HasSubstr("\"mode\": \"off\""));
    EXPECT_EQ(rig.counts->acquired, 0);
  }
  {  // ten minutes left
    // Only the remaining time counts, not a fresh hour: after 9 of the 10 minutes the mode still
    // holds, and the tenth ends it, releases the reference and saves off.
    Rig rig;
    rig.WriteFile(fmt::format(R"({{"mode":"manual","manualMinutes":60,"manualUntil":{}}})",
                              rig.NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(mins(10)).count()));
    auto m = rig.New();
    EXPECT_EQ(m->Status().Reason, "manual");
    EXPECT_TRUE(m->Status().Active);
    rig.clock->Advance(mins(9));
    EXPECT_EQ(m->Status().Mode, "manual");
    rig.clock->Advance(mins(1));
    EXPECT_EQ(m->Status().Mode, "off");
    EXPECT_FALSE(m->Status().Active);
    EXPECT_EQ(rig.counts->released, 1);
    EXPECT_THAT(rig.File(), HasSubstr("\"mode\": \"off\""));
  }
  {  // lid keep-running is dropped where it cannot exist
    // Zero manualMinutes has no end, so the manual reason stays in force. Only the lid setting is
    // cleared, and the file is rewritten at start to match.
    Rig rig;
    rig.WriteFile(R"({"mode":"manual","manualMinutes":0,"lidAwake":true})");
    auto m = rig.New();
    EXPECT_EQ(m->Status().Reason, "manual");
    EXPECT_THAT(rig.File(), HasSubstr("\"lidAwake\": false"));
  }
}

// Each case starts from the same stored file, off with 30 idle minutes and sleepOnIdle set, so the
// expected columns show which members a change overwrites and which it leaves.
TEST(PowerManager, SetConfig) {
  struct Case {
    const char* name;
    Manager::Change change;
    const char* mode;
    int idle;
    int manual;
    bool sleepOnIdle;
  };
  // The idle_1h policy sets a whole preset, turning 30 into 60 and sleepOnIdle into false, while
  // the off policy changes the mode only. Mode always is stored as manual with 0 minutes, unless
  // the same change names a limit such as 240.
  const Case cases[] = {
      {"policy idle_1h alone", {.policy = "idle_1h"}, "auto", 60, 60, false},
      {"policy wins over mode", {.policy = "off", .mode = "auto"}, "off", 30, 60, true},
      {"mode always", {.mode = "always"}, "manual", 30, 0, true},
      {"mode always with minutes", {.mode = "always", .manualMinutes = 240}, "manual", 30, 240, true},
      {"mode auto keeps the rest", {.mode = "auto"}, "auto", 30, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.WriteFile(R"({"mode":"off","idleMinutes":30,"sleepOnIdle":true})");
    auto m = rig.New();
    auto s = m->SetConfig(c.change);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->Mode, c.mode);
    EXPECT_EQ(s->IdleMinutes, c.idle);
    EXPECT_EQ(s->ManualMinutes, c.manual);
    EXPECT_EQ(s->SleepOnIdle, c.sleepOnIdle);
  }
}

// Checks the exact message for each refused value. The word auto is refused as a policy although
// it is a valid mode, and 45 idle minutes is an error here although a stored 45 quietly becomes
// 60.
TEST(PowerManager, SetConfigRefusals) {
  struct Case {
    Manager::Change change;
    const char* text;
  };
  const Case cases[] = {
      {{.policy = "auto"}, "睡眠策略无效，仅支持关闭、空闲 1 小时后睡眠或持续防止睡眠"},
      {{.mode = "sometimes"}, "防睡眠模式无效，仅支持关闭、自动或手动"},
      {{.idleMinutes = 45}, "空闲等待时长无效，仅支持 30、60 或 120 分钟"},
      {{.manualMinutes = 30}, "手动保持时长无效，仅支持 1 小时、4 小时或一直"},
      {{.lidAwake = true}, "仅 Mac 笔记本支持合盖时保持运行"},
  };
  Rig rig;
  auto m = rig.New();
  for (const Case& c : cases) {
    auto s = m->SetConfig(c.change);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.text);
  }
  EXPECT_EQ(m->Status().Mode, "off");
  // A refused change must stop before saving, and a start with no file does not create one, so
  // nothing exists at this point.
  EXPECT_FALSE(std::filesystem::exists(rig.home / "power.json"));
  // After Close even a valid change is turned down, with its own message.
  ASSERT_TRUE(m->Close());
  EXPECT_EQ(m->SetConfig({.mode = "auto"}).error().message, "电脑电源管理已停止");
}

// Naming the same limit again must not extend the countdown; only a different one starts anew.
TEST(PowerManager, ManualMinutesKeepOrRestartTheCountdown) {
  Rig rig;
  auto m = rig.New();
  auto first = m->SetConfig({.mode = "manual", .manualMinutes = 60});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ManualUntil, rig.NowMs() + 60);
  rig.clock->Advance(mins(20));
  auto same = m->SetConfig({.mode = "manual", .manualMinutes = 60});
  EXPECT_EQ(same->ManualUntil, first->ManualUntil);
  // At minute 20 the limit becomes 240 counted from now, so the end moves from minute 60 to minute
  // 260. The advances of 239 and 1 below test both sides of it.
  auto longer = m->SetConfig({.manualMinutes = 240});
  EXPECT_EQ(longer->ManualUntil, rig.NowMs() + 240);
  rig.clock->Advance(mins(239));
  EXPECT_EQ(m->Status().Reason, "manual");
  rig.clock->Advance(mins(1));
  EXPECT_EQ(m->Status().Reason, "off");
  EXPECT_EQ(rig.counts->acquired, 1);  // one reference, held throughout
}

// A keep-awake that cannot be taken makes the change fail and leaves the mode at off, so the
// status never claims protection that is not there.
TEST(PowerManager, FailingGuardRollsBack) {
  Rig rig;
  auto m = rig.New();
  rig.counts->fail = true;
  auto s = m->SetConfig({.mode = "manual"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "无法开启手动防睡眠，请稍后重试");
  EXPECT_EQ(m->Status().Mode, "off");
  EXPECT_EQ(m->Status().Reason, "off");
  // Work is made busy first, so that switching to auto needs the keep-awake at once and the
  // failure comes back from SetConfig itself.
  m->UpdateBusy(1, {"a"});
  ASSERT_TRUE(m->SetConfig({.mode = "auto"}).error().message == "无法开启防睡眠，请稍后重试");
}

// A change that cannot be saved leaves the settings, the reason, the
// keep-awake and the timers as they were, and says why; the same change
// goes through once the file can be written.
TEST(PowerManager, AChangeThatCannotBeSavedChangesNothing) {
  // One starting state: reach brings a new manager there, and change is then tried from it, first
  // with the fault and then without.
  struct Start {
    const char* name;
    std::function<void(Manager&)> reach;
    Manager::Change change;
  };
  const Start starts[] = {
      {"off to a manual hour", [](Manager&) {}, {.mode = "manual", .manualMinutes = 60}},
      {"off to auto", [](Manager&) {}, {.mode = "auto", .idleMinutes = 30}},
      {"busy auto to manual", [](Manager& m) {
         ASSERT_TRUE(m.SetConfig({.mode = "auto"}));
         m.UpdateBusy(1, {"a"});
       }, {.mode = "manual", .manualMinutes = 0}},
      {"a manual hour to off", [](Manager& m) { ASSERT_TRUE(m.SetConfig({.mode = "manual", .manualMinutes = 60})); },
       {.mode = "off"}},
      {"a manual hour to four", [](Manager& m) { ASSERT_TRUE(m.SetConfig({.mode = "manual", .manualMinutes = 60})); },
       {.manualMinutes = 240}},
      {"a cooldown shortened", [](Manager& m) {
         ASSERT_TRUE(m.SetConfig({.mode = "auto", .idleMinutes = 120}));
         m.UpdateBusy(1, {"a"});
         m.UpdateBusy(0, {});
       }, {.idleMinutes = 30}},
  };
  // One way for a save to fail, with on and off to set it up and take it away, and the errno whose
  // text the message has to contain.
  struct Fault {
    const char* name;
    int err;
    std::function<void(Rig&)> on, off;
  };
  const Fault faults[] = {
      {"a full disk", ENOSPC,
       [](Rig&) { config::SetFileFaultForTesting([](std::string_view step) { return step == "write" ? ENOSPC : 0; }); },
       [](Rig&) { config::SetFileFaultForTesting(nullptr); }},
      {"a folder in the file's place", EISDIR,
       [](Rig& rig) {
         // The folder is given a child, so it is not an empty one that a save might simply
         // replace. Removing a file that was never written is not an error, which matters for the
         // starts that save nothing.
         std::filesystem::remove(rig.home / "power.json");
         std::filesystem::create_directories(std::filesystem::path(rig.home / "power.json") / "inside");
       },
       [](Rig& rig) { std::filesystem::remove_all(rig.home / "power.json"); }},
  };
  for (const Start& st : starts) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(st.name) + ", " + f.name);
      Rig rig;
      auto m = rig.New();
      // A failed ASSERT inside reach leaves only that lambda; this wrapper also stops the test, so
      // the rest does not run from a wrong state.
      ASSERT_NO_FATAL_FAILURE(st.reach(*m));
      // Moves on from the moment the countdowns began, so a restarted one would show. A manual
      // hour keeps its end at minute 60, whereas the change to four hours made now would put it at
      // 250.
      rig.clock->Advance(mins(10));
      const std::string before = *jsx::Marshal(jsx::Value(m->Status().ToJSON()));
      // The difference is the number of references held now, which stays comparable when earlier
      // steps took and gave back some.
      const int held = rig.counts->acquired - rig.counts->released;
      const size_t timers = rig.clock->Pending(), changes = rig.Changes();
      const std::string file = rig.File();

      f.on(rig);
      auto s = m->SetConfig(st.change);
      // Taken away before the first assertion, so a failure cannot carry the fault into other
      // tests.
      f.off(rig);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code, f.err == ENOSPC ? Code::kNoSpace : Code::kIO);
      EXPECT_THAT(s.error().message, ::testing::StartsWith("无法保存电源设置："));
      EXPECT_THAT(s.error().message, HasSubstr(std::strerror(f.err)));
      EXPECT_EQ(*jsx::Marshal(jsx::Value(m->Status().ToJSON())), before);
      EXPECT_EQ(rig.counts->acquired - rig.counts->released, held) << "the keep-awake as it was";
      EXPECT_EQ(rig.clock->Pending(), timers) << "no timer armed or stopped";
      EXPECT_EQ(rig.Changes(), changes) << "nothing told";
      // The folder fault has deleted the file itself, so comparing contents makes sense only for
      // the full disk.
      if (f.err == ENOSPC) {
        EXPECT_EQ(rig.File(), file);
      }

      // Repeats the identical change. If the failed attempt had left any of it in memory, this one
      // could be taken for no change and would not reach the file.
      auto again = m->SetConfig(st.change);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_NE(*jsx::Marshal(jsx::Value(again->ToJSON())), before);
      const Config saved = ParseConfig(rig.File());
      EXPECT_EQ(saved.Mode, again->Mode);
      EXPECT_EQ(saved.IdleMinutes, again->IdleMinutes);
      EXPECT_EQ(saved.ManualMinutes, again->ManualMinutes);
      EXPECT_EQ(saved.ManualUntil, again->ManualUntil);
    }
  }
}

// Follows one stretch of work through busy, cooldown, idle and a single sleep.
TEST(PowerManager, BusyCooldownIdleAndSleep) {
  Rig rig;
  // Far above the 30 minute limit, so the user's own idle time does not hold the sleep back.
  rig.SetIdle(mins(1000));
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 30, .sleepOnIdle = true}));
  // The count given is lower than the number of titles, and the titles win: the result is 2. The
  // empty title still counts as work but is left out of the list shown.
  m->UpdateBusy(0, {"", "写代码"});
  Status s = m->Status();
  EXPECT_EQ(s.BusyCount, 2);
  EXPECT_EQ(s.BusyTitles, std::vector<std::string>{"写代码"});
  EXPECT_EQ(s.Reason, "busy");
  EXPECT_TRUE(s.Active);
  size_t changes = rig.Changes();
  m->UpdateBusy(2, {"", "写代码"});
  EXPECT_EQ(rig.Changes(), changes);  // nothing it shows changed
  m->UpdateBusy(0, {});
  s = m->Status();
  EXPECT_EQ(s.Reason, "cooldown");
  // The cooldown starts when the last work ends and lasts idleMinutes. The keep-awake is held
  // through it, so Active stays true until the end.
  EXPECT_EQ(s.IdleUntil, rig.NowMs() + 30);
  EXPECT_TRUE(s.Active);
  rig.clock->Advance(mins(29));
  EXPECT_EQ(rig.Sleeps(), 0);
  rig.clock->Advance(mins(1));
  s = m->Status();
  EXPECT_EQ(s.Reason, "idle");
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.IdleUntil, 0);
  EXPECT_EQ(rig.Sleeps(), 1);
  rig.clock->Advance(mins(200));
  EXPECT_EQ(rig.Sleeps(), 1);  // once per idle stretch
}

// Remote use does not prolong the cooldown, only the wait for sleep. Use at minute 20 allows sleep
// from minute 50: the checks at 30 and 49 find none, and the one at 51 finds it.
TEST(PowerManager, RemoteUsePostponesSleep) {
  Rig rig;
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 30, .sleepOnIdle = true}));
  m->UpdateBusy(1, {"a"});
  m->UpdateBusy(0, {});
  rig.clock->Advance(mins(20));
  m->NoteRemoteActivity();
  rig.clock->Advance(mins(10));  // the cooldown ends 10 minutes after remote use
  EXPECT_EQ(m->Status().Reason, "idle");
  EXPECT_EQ(rig.Sleeps(), 0);
  rig.clock->Advance(mins(19));
  EXPECT_EQ(rig.Sleeps(), 0);
  rig.clock->Advance(mins(2));
  EXPECT_EQ(rig.Sleeps(), 1);
}

TEST(PowerManager, ShorterIdleMinutesPastTheEndChecksAtOnce) {
  Rig rig;
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 120, .sleepOnIdle = true}));
  m->UpdateBusy(1, {"a"});
  m->UpdateBusy(0, {});
  // The cooldown began 40 minutes ago, so a limit of 30 puts its end in the past and the change
  // itself has to report idle.
  rig.clock->Advance(mins(40));
  auto s = m->SetConfig({.idleMinutes = 30});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reason, "idle");
  EXPECT_FALSE(s->Active);
  // An advance by zero runs timers that are already due, which is how the immediate check gets its
  // turn.
  rig.clock->Advance(Duration::zero());
  EXPECT_EQ(rig.Sleeps(), 1);
}

TEST(PowerManager, ShorterIdleMinutesWithinTheCooldownMovesItsEnd) {
  Rig rig;
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 120}));
  m->UpdateBusy(1, {"a"});
  m->UpdateBusy(0, {});
  const int64_t start = rig.NowMs();
  rig.clock->Advance(mins(10));
  auto s = m->SetConfig({.idleMinutes = 30});
  EXPECT_EQ(s->Reason, "cooldown");
  // The new limit is measured from the start of the cooldown, not from the change: 10 minutes have
  // gone, so 20 remain.
  EXPECT_EQ(s->IdleUntil, start + 30);
  rig.clock->Advance(mins(20));
  EXPECT_EQ(m->Status().Reason, "idle");
}

// No work is ever reported here, so the sleep comes from the check that auto mode arms by itself.
TEST(PowerManager, AutomaticSleepCheck) {
  struct Case {
    const char* name;
    bool remote;
    std::optional<Duration> idle;
    int sleeps;
  };
  // The limit is 30 minutes. With sleepOnIdle left unset, an unknown idle time prevents sleep; the
  // remote test above sets it and sleeps with the idle time equally unknown.
  const Case cases[] = {
      {"remote active", true, mins(1000), 0},
      {"user idle below the limit", false, mins(10), 0},
      {"idle unknown without force", false, std::nullopt, 0},
      {"user idle past the limit", false, mins(60), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.SetRemote(c.remote);
    rig.SetIdle(c.idle);
    auto m = rig.New();
    ASSERT_TRUE(m->SetConfig({.mode = "auto", .idleMinutes = 30}));
    rig.clock->Advance(mins(30));  // the first check, armed with the setting
    EXPECT_EQ(rig.Sleeps(), c.sleeps);
    rig.clock->Advance(mins(5));
    EXPECT_EQ(rig.Sleeps(), c.sleeps);  // `autoSlept` holds a second sleep back
  }
}

TEST(PowerManager, ScheduleSleepFiresTheLastOnlyAndCloseIsFinal) {
  Rig rig;
  auto m = rig.New();
  ASSERT_TRUE(m->ScheduleSleep(std::chrono::seconds(2)));
  // Replaces the request made before it. The single sleep comes after 1 s, and the extra 5 s show
  // that the 2 s timer is gone. These delays are real seconds, not scaled minutes.
  ASSERT_TRUE(m->ScheduleSleep(Duration::zero()));  // the default delay, 1 s
  rig.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.Sleeps(), 1);
  rig.clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(rig.Sleeps(), 1);
  ASSERT_TRUE(m->SetConfig({.mode = "manual", .manualMinutes = 0}));
  ASSERT_TRUE(m->Close());
  // Closing twice succeeds, and the reference is still released once only.
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(rig.counts->released, 1);
  EXPECT_EQ(m->ScheduleSleep(Duration::zero()).error().message, "电脑电源管理已停止");
  // Updates after Close are dropped without an error, so the count stays 0.
  m->UpdateBusy(3, {});
  EXPECT_EQ(m->Status().BusyCount, 0);

  Rig cannot;
  Options o = cannot.Opts();
  o.CanSleep = false;
  Manager n(o);
  EXPECT_EQ(n.ScheduleSleep(Duration::zero()).error().message, "当前系统不支持立即睡眠");
}

TEST(PowerManager, ChangeCallbackRunsWithoutTheLock) {
  Rig rig;
  Options o = rig.Opts();
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  std::atomic<bool> once{false};
  o.OnChange = [&](const Status&) {
    // Only the first call signals and blocks. A second set_value on the same promise would throw,
    // so later calls return here.
    if (once.exchange(true)) return;
    entered.set_value();
    left.wait();
  };
  Manager m(o);
  std::thread t([&] { m.UpdateBusy(1, {"a"}); });
  entered.get_future().wait();
  EXPECT_EQ(m.Status().BusyCount, 1);  // would deadlock with the lock held
  leave.set_value();
  t.join();
}

TEST(PowerManager, RealTimerThreadRunsTheCooldown) {
  Rig rig;
  Options o = rig.Opts();
  // With no clock given, the manager uses real time and its own timers. The unit is still 1 ms, so
  // the 30 minute cooldown takes about 30 ms.
  o.TimerSource = nullptr;
  o.Now = nullptr;
  std::promise<void> idle;
  std::atomic<bool> cooling{false}, done{false};
  o.OnChange = [&](const Status& s) {
    if (s.Reason == "cooldown") cooling = true;
    // Auto mode can report idle before any work began, so idle counts only after a cooldown was
    // seen. The done flag keeps the promise from being set twice.
    if (s.Reason == "idle" && cooling && !done.exchange(true)) idle.set_value();
  };
  Manager m(o);
  ASSERT_TRUE(m.SetConfig({.mode = "auto", .idleMinutes = 30}));
  m.UpdateBusy(1, {"a"});
  m.UpdateBusy(0, {});
  idle.get_future().wait();
  EXPECT_FALSE(m.Status().Active);
}

}  // namespace
}  // namespace vesk::power
