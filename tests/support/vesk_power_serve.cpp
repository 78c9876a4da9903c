// `vesk serve` with a power manager that has what this machine lacks, for the
// web tests of the power settings: a scripted privileged helper (authorised
// with the administrator password, it unlocks the screen with the login
// password), a lid that can be kept awake and a battery read from a file.
//
//   VESK_TEST_ADMIN_PASSWORD  the administrator password (default "admin-pass")
//   VESK_TEST_LOGIN_PASSWORD  the login password (default "login-pass")
//   VESK_TEST_BATTERY_FILE    "<percent> <charging 0|1>"; missing: no battery
//   VESK_TEST_LOCK_FILE       the screen is locked while this file exists
//   VESK_TEST_UNLOCK_COOLDOWN seconds of the lock-out after five failures (90)
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "osutil/power.h"
#include "power/errors.h"
#include "power/helper.h"
#include "power/manager.h"
#include "server/power/part.h"
#include "server/server_state.h"

namespace {

using namespace vesk;

std::string env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool same(std::span<const char> got, const std::string& want) {
  return std::string_view(got.data(), got.size()) == want;
}

// The helper: not authorised until the administrator password installs it.
class ScriptedHelper final : public power::HelperClient {
 public:
  ScriptedHelper(std::string admin, std::string login, std::string lockFile)
      : admin_(std::move(admin)), login_(std::move(login)), lockFile_(std::move(lockFile)) {}

  vesk::Status DisableLidAwake() override {
    std::lock_guard l(mu_);
    lease_ = false;
    return {};
  }
  vesk::Status EnableLidAwake(int64_t, power::Duration) override {
    std::lock_guard l(mu_);
    if (!ready_) return std::unexpected(power::ErrHelperSetupNeeded());
    lease_ = true;
    return {};
  }
  vesk::Status Install() override { return std::unexpected(power::ErrAuthCancelled()); }
  vesk::Status InstallWithPassword(std::span<const char> password) override {
    if (!same(password, admin_)) return std::unexpected(power::ErrAdminPasswordWrong());
    std::lock_guard l(mu_);
    ready_ = true;
    return {};
  }
  std::pair<bool, bool> ProbeStatus() override {
    std::lock_guard l(mu_);
    return {ready_, lease_};
  }
  bool Ready() override {
    std::lock_guard l(mu_);
    return ready_;
  }
  vesk::Status Uninstall() override { return std::unexpected(power::ErrAuthCancelled()); }
  vesk::Status UninstallWithPassword(std::span<const char> password) override {
    if (!same(password, admin_)) return std::unexpected(power::ErrAdminPasswordWrong());
    std::lock_guard l(mu_);
    ready_ = false;
    lease_ = false;
    return {};
  }
  power::Outcome<void> UnlockScreen(std::span<const char> password) override {
    if (!same(password, login_)) return std::unexpected(power::Failure(power::ErrPasswordWrong()));
    std::remove(lockFile_.c_str());
    return {};
  }

 private:
  const std::string admin_, login_, lockFile_;
  std::mutex mu_;
  bool ready_ = false;  // guarded by mu_
  bool lease_ = false;  // guarded by mu_
};

osutil::BatteryInfo readBattery(const std::string& path) {
  osutil::BatteryInfo b;
  std::ifstream in(path);
  int percent = -1, charging = 0;
  if (!(in >> percent)) return b;
  in >> charging;
  b.HasBattery = true;
  b.Percent = percent;
  b.Charging = charging != 0;
  b.OnBattery = !b.Charging;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty()) words.push_back("serve");
  const std::string battery = env("VESK_TEST_BATTERY_FILE", "");
  const std::string lockFile = env("VESK_TEST_LOCK_FILE", "");
  const int cooldown = std::atoi(env("VESK_TEST_UNLOCK_COOLDOWN", "90").c_str());
  daemon::Neighbours n{
      .beforeRun =
          [&](server::Server& srv) {
            server::PowerPart& part = srv.state();
            power::Options o = server::PowerOptions(part, config::Home());
            o.Helper = std::make_shared<ScriptedHelper>(env("VESK_TEST_ADMIN_PASSWORD", "admin-pass"),
                                                        env("VESK_TEST_LOGIN_PASSWORD", "login-pass"), lockFile);
            o.ScreenUnlocker = nullptr;  // the helper types the password
            o.LidCapable = true;
            o.HelperReadyTimeout = std::chrono::seconds(1);
            o.UnlockCooldown = std::chrono::seconds(cooldown > 0 ? cooldown : 90);
            o.ProbeInterval = std::chrono::seconds(1);
            o.BatteryProbeInterval = std::chrono::seconds(1);
            o.ScreenLockedFn = [lockFile] {
              std::ifstream f(lockFile);
              return !lockFile.empty() && f.good();
            };
            o.BatteryStatusFn = [battery] { return battery.empty() ? osutil::BatteryInfo{} : readBattery(battery); };
            (void)part.power->Close();
            part.power = std::make_unique<power::Manager>(std::move(o));
          },
  };
  return daemon::Serve(config::Load(), daemon::Mode::kForeground, words, n);
}
