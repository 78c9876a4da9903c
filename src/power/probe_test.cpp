#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "power/manager.h"
#include "power/testing.h"
#include "testkit/testkit.h"

namespace vesk::power {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A helper that answers as told and counts the lease calls.
class FakeHelper final : public HelperClient {
 public:
  std::mutex mu;
  bool ready = true;         // guarded by mu
  bool lease = false;        // guarded by mu
  bool failEnable = false;   // guarded by mu
  int enables = 0, disables = 0;  // guarded by mu
  std::function<void()> onEnable;  // runs inside EnableLidAwake, without mu

  vesk::Status DisableLidAwake() override {
    std::lock_guard l(mu);
    ++disables;
    lease = false;
    return {};
  }
  vesk::Status EnableLidAwake(int64_t, Duration) override {
    if (onEnable) onEnable();
    std::lock_guard l(mu);
    ++enables;
    if (failEnable) return Fail(Code::kUnavailable, "助手拒绝");
    lease = true;
    return {};
  }
  vesk::Status Install() override { return {}; }
  vesk::Status InstallWithPassword(std::span<const char>) override { return {}; }
  std::pair<bool, bool> ProbeStatus() override {
    std::lock_guard l(mu);
    return {ready, lease};
  }
  bool Ready() override {
    std::lock_guard l(mu);
    return ready;
  }
  vesk::Status Uninstall() override { return {}; }
  vesk::Status UninstallWithPassword(std::span<const char>) override { return {}; }
  Outcome<void> UnlockScreen(std::span<const char>) override { return {}; }
};

struct Rig {
  testkit::TempDir home;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::mutex mu;
  osutil::BatteryInfo battery{.HasBattery = true, .OnBattery = false, .Charging = true, .Percent = 80};  // guarded by mu
  std::vector<int> lowCalls;      // guarded by mu
  std::vector<std::string> logs;  // guarded by mu

  std::unique_ptr<Manager> New() {
    return std::make_unique<Manager>(Options{
        .Home = home.path(),
        .Guard = osutil::PowerGuard(),
        .SleepNow = [] { return vesk::Status{}; },
        .LidCapable = true,
        .Helper = helper,
        .DisableProbes = true,
        .ScreenLockedFn = [] { return false; },
        .BatteryStatusFn = [this] {
          std::lock_guard l(mu);
          return battery;
        },
        .Now = clock->Fn(),
        .OnLowBattery = [this](int p) {
          std::lock_guard l(mu);
          lowCalls.push_back(p);
        },
        .Log = [this](std::string_view line) {
          std::lock_guard l(mu);
          logs.emplace_back(line);
        },
        .TimerSource = clock,
    });
  }
  void Battery(bool onBattery, int percent) {
    std::lock_guard l(mu);
    battery.OnBattery = onBattery;
    battery.Charging = !onBattery;
    battery.Percent = percent;
  }
  int Enables() {
    std::lock_guard l(helper->mu);
    return helper->enables;
  }
};

std::unique_ptr<Manager> lidOn(Rig& rig) {
  auto m = rig.New();
  auto s = m->SetConfig({.mode = "manual", .manualMinutes = 0, .lidAwake = true});
  EXPECT_TRUE(s) << s.error().message;
  EXPECT_TRUE(m->Status().LidAwake);
  return m;
}

TEST(PowerProbe, LowBatteryPausesLidKeepRunning) {
  Rig rig;
  auto m = lidOn(rig);
  rig.Battery(true, 15);
  m->RefreshRuntimeState();
  Status s = m->Status();
  EXPECT_FALSE(s.LidAwake);
  EXPECT_TRUE(s.LowBatteryPaused);
  EXPECT_THAT(testkit::ReadAll(rig.home / "power.json"), HasSubstr("\"lidAwake\": false"));
  EXPECT_EQ(rig.lowCalls, std::vector<int>{15});
  EXPECT_THAT(rig.logs, Contains("电源：电池电量降至 15%（未插电），已自动恢复合盖休眠保护"));
  rig.Battery(false, 15);  // charging again
  m->RefreshRuntimeState();
  EXPECT_FALSE(m->Status().LowBatteryPaused);
  EXPECT_FALSE(m->Status().LidAwake);
}

TEST(PowerProbe, LowBatteryThreshold) {
  for (auto [percent, low] : {std::pair{20, false}, std::pair{19, true}}) {
    SCOPED_TRACE(percent);
    Rig rig;
    auto m = lidOn(rig);
    rig.Battery(true, percent);
    m->RefreshRuntimeState();
    EXPECT_EQ(m->Status().LowBatteryPaused, low);
    // Turning it on again on a low battery is refused.
    auto again = m->SetConfig({.lidAwake = true});
    EXPECT_EQ(!again, low);
    if (low) EXPECT_EQ(again.error().message, "当前电池电量低于 20%，为防过热耗尽电量，暂不允许开启合盖保持运行");
  }
}

TEST(PowerProbe, FailedRenewalRetriesAfterAMinute) {
  Rig rig;
  auto m = lidOn(rig);
  const int before = rig.Enables();
  {
    std::lock_guard l(rig.helper->mu);
    rig.helper->failEnable = true;
  }
  rig.clock->Advance(std::chrono::minutes(30));
  m->RefreshRuntimeState();
  EXPECT_EQ(rig.Enables(), before + 1);
  EXPECT_TRUE(m->Status().LidAwake);  // the lease still stands
  rig.clock->Advance(std::chrono::seconds(59));
  m->RefreshRuntimeState();
  EXPECT_EQ(rig.Enables(), before + 1);
  rig.clock->Advance(std::chrono::seconds(1));
  m->RefreshRuntimeState();
  EXPECT_EQ(rig.Enables(), before + 2);
}

TEST(PowerProbe, FailedReEnableTurnsTheFeatureOff) {
  Rig rig;
  auto m = lidOn(rig);
  {
    std::lock_guard l(rig.helper->mu);
    rig.helper->lease = false;  // the helper lost it
    rig.helper->failEnable = true;
  }
  m->RefreshRuntimeState();
  EXPECT_FALSE(m->Status().LidAwake);
  EXPECT_THAT(testkit::ReadAll(rig.home / "power.json"), HasSubstr("\"lidAwake\": false"));
  EXPECT_THAT(rig.logs, Contains(HasSubstr("电源：恢复合盖保持运行失败，已自动回落关闭")));
}

TEST(PowerProbe, LeaseArrivingAfterAResetIsTurnedOff) {
  Rig rig;
  auto m = lidOn(rig);
  {
    std::lock_guard l(rig.helper->mu);
    rig.helper->lease = false;
  }
  // While the renewal is under way the user turns the feature off.
  rig.helper->onEnable = [&] {
    rig.helper->onEnable = nullptr;
    std::thread([&] { ASSERT_TRUE(m->SetConfig({.lidAwake = false})); }).join();
  };
  m->RefreshRuntimeState();
  std::lock_guard l(rig.helper->mu);
  EXPECT_FALSE(rig.helper->lease);
  EXPECT_FALSE(m->Status().LidAwake);
}

TEST(PowerProbe, HelperNotReadyRefusesTheLid) {
  Rig rig;
  {
    std::lock_guard l(rig.helper->mu);
    rig.helper->ready = false;
  }
  auto m = rig.New();
  ASSERT_TRUE(m->SetConfig({.mode = "manual"}));
  auto s = m->SetConfig({.lidAwake = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "需要管理员密码完成首次授权");
}

}  // namespace
}  // namespace vesk::power
