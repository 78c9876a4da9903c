#include <future>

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
  vesk::Status InstallWithPassword(std::span<const char> p) override {
    passwords.emplace_back(p.begin(), p.end());
    return install ? install(p) : vesk::Status{};
  }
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
  std::function<Outcome<void>(std::span<const char>)> unlock;  // empty: success
  std::function<vesk::Status(std::span<const char>)> install;  // empty: success
  std::vector<std::string> passwords;                          // what reached the helper
  Outcome<void> UnlockScreen(std::span<const char> p) override {
    passwords.emplace_back(p.begin(), p.end());
    return unlock ? unlock(p) : Outcome<void>{};
  }
};

struct Rig {
  testkit::TempDir home;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::mutex mu;
  osutil::BatteryInfo battery{.HasBattery = true, .OnBattery = false, .Charging = true, .Percent = 80};  // guarded by mu
  std::vector<int> lowCalls;      // guarded by mu
  std::vector<std::string> logs;  // guarded by mu
  int changes = 0;                // guarded by mu
  bool screenLocked = true;       // guarded by mu

  std::unique_ptr<Manager> New() {
    return std::make_unique<Manager>(Options{
        .Home = home.path(),
        .Guard = osutil::PowerGuard(),
        .SleepNow = [] { return vesk::Status{}; },
        .LidCapable = true,
        .Helper = helper,
        .DisableProbes = true,
        .ScreenLockedFn = [this] {
          std::lock_guard l(mu);
          return screenLocked;
        },
        .BatteryStatusFn = [this] {
          std::lock_guard l(mu);
          return battery;
        },
        .Now = clock->Fn(),
        .OnChange = [this](const Status&) {
          std::lock_guard l(mu);
          ++changes;
        },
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
    if (low) {
      EXPECT_EQ(again.error().message, "当前电池电量低于 20%，为防过热耗尽电量，暂不允许开启合盖保持运行");
    }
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

TEST(PowerProbe, TaskRefreshesUntilClose) {
  std::atomic<int> calls{0};
  std::promise<void> third;
  std::atomic<int> changes{0};
  Manager m(Options{.Guard = osutil::PowerGuard(),
                    .DisableProbes = true,
                    .ScreenLockedFn =
                        [&] {
                          if (++calls == 3) third.set_value();
                          return true;
                        },
                    .ProbeInterval = std::chrono::milliseconds(1),
                    .OnChange = [&](const Status&) { ++changes; }});
  m.StartProbe();
  third.get_future().wait();
  EXPECT_TRUE(m.Status().Locked);
  ASSERT_TRUE(m.Close());
  EXPECT_EQ(changes, 1);  // only the first refresh changed what shows
}

TEST(PowerProbe, CloseTurnsTheLidLeaseOff) {
  Rig rig;
  auto m = lidOn(rig);
  ASSERT_TRUE(m->Close());
  ASSERT_TRUE(m->Close());
  std::lock_guard l(rig.helper->mu);
  EXPECT_EQ(rig.helper->disables, 1);
  EXPECT_FALSE(rig.helper->lease);
}

std::span<char> bytes(std::string& s) { return {s.data(), s.size()}; }

TEST(PowerUnlockWithHelper, WrongPasswordsLockOut) {
  Rig rig;
  rig.helper->unlock = [](std::span<const char>) -> Outcome<void> { return std::unexpected(ErrPasswordWrong()); };
  auto m = rig.New();
  for (int i = 1; i <= 4; ++i) {
    auto c = m->IssueUnlockChallenge("phone");
    std::string pw = "wrong";
    auto r = m->Unlock("phone", c->first, bytes(pw));
    EXPECT_EQ(r.error().what(), "密码不正确");
    EXPECT_EQ(pw, std::string(5, '\0'));
  }
  auto c = m->IssueUnlockChallenge("phone");
  std::string pw = "wrong";
  auto r = m->Unlock("phone", c->first, bytes(pw));
  ASSERT_TRUE(r.error().rateLimit);
  EXPECT_EQ(r.error().what(), "连续解锁失败次数过多，请 5 分钟后再试");
  // The lockout is the phone's own: the shared status tells nobody else to wait.
  EXPECT_EQ(m->Status().UnlockLockedUntil, 0);
  EXPECT_FALSE(m->IssueUnlockChallenge("phone"));
  EXPECT_TRUE(m->IssueUnlockChallenge("laptop"));
  EXPECT_EQ(rig.helper->passwords, std::vector<std::string>(5, "wrong"));
}

TEST(PowerUnlockWithHelper, UnlockOutcomes) {
  Rig rig;
  auto m = rig.New();
  m->RefreshRuntimeState();
  ASSERT_TRUE(m->Status().Locked);
  auto c = m->IssueUnlockChallenge("phone");
  std::string pw = "right";
  EXPECT_EQ(m->Unlock("phone", c->first, bytes(pw)), false);
  EXPECT_FALSE(m->Status().Locked);
  EXPECT_EQ(m->UnlockAudits().back().Detail, "远程解锁成功");

  rig.helper->unlock = [](std::span<const char>) -> Outcome<void> {
    return std::unexpected(Failure::NonCredential({.Code = "account_locked", .Message = "账号已锁定"}));
  };
  c = m->IssueUnlockChallenge("phone");
  pw = "right";
  auto blocked = m->Unlock("phone", c->first, bytes(pw));
  EXPECT_EQ(blocked.error().nonCredential->Code, "account_locked");
  EXPECT_EQ(m->UnlockAudits().back().Outcome, "unlock_blocked");
  EXPECT_EQ(m->UnlockAudits().back().Detail, "account_locked");

  {
    std::lock_guard l(rig.mu);
    rig.screenLocked = false;
  }
  c = m->IssueUnlockChallenge("phone");
  pw = "right";
  EXPECT_EQ(m->Unlock("phone", c->first, bytes(pw)), true);
  EXPECT_EQ(m->UnlockAudits().back().Outcome, "not_locked");
  for (const auto& e : m->UnlockAudits()) EXPECT_EQ(e.Detail.find("right"), std::string::npos);
}

TEST(PowerUnlockWithHelper, InstallWithPasswordThenUnlock) {
  Rig rig;
  auto m = rig.New();
  auto c = m->IssueUnlockChallenge("phone");
  std::string admin = "admin-pass";
  auto [res, fail] = m->InstallHelperWithPassword("phone", c->first, bytes(admin), true);
  ASSERT_FALSE(fail) << fail->what();
  EXPECT_FALSE(res.alreadyUnlocked);
  EXPECT_TRUE(res.status.HelperReady);
  EXPECT_EQ(admin, std::string(10, '\0'));
  EXPECT_EQ(rig.helper->passwords, (std::vector<std::string>{"admin-pass", "admin-pass"}));
  EXPECT_EQ(m->UnlockAudits().back().Detail, "远程授权安装电源助手并解锁成功");

  rig.helper->install = [](std::span<const char>) -> vesk::Status { return Fail(ErrNotAdmin()); };
  c = m->IssueUnlockChallenge("phone");
  admin = "x";
  auto [res2, fail2] = m->InstallHelperWithPassword("phone", c->first, bytes(admin), false);
  EXPECT_EQ(fail2->what(), "当前电脑账号没有管理员权限");
  EXPECT_EQ(m->UnlockAudits().back().Detail, "账号无管理员权限");
}

TEST(PowerUnlockWithHelper, UninstallTurnsTheLidOff) {
  Rig rig;
  auto m = lidOn(rig);
  auto s = m->UninstallHelper();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HelperReady);
  EXPECT_FALSE(s->LidAwake);
  EXPECT_THAT(testkit::ReadAll(rig.home / "power.json"), HasSubstr("\"lidAwake\": false"));
}

}  // namespace
}  // namespace vesk::power
