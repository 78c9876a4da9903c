// The power manager: holds the computer awake while agent sessions are busy
// (and for a cooldown after), for a chosen time, or not at all; puts it to
// sleep when nobody uses it or on request; keeps `power.json`; carries the
// runtime state the probe refreshes (screen lock, battery, the privileged
// helper and its lid-close lease) and the remote-unlock guard. One per
// service, closed last when the service stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "jsx/jsx.h"
#include "osutil/power.h"
#include "power/errors.h"
#include "power/helper.h"
#include "power/timers.h"
#include "power/unlock_guard.h"

namespace vesk::power {

// The content of `power.json`.
struct Config {
  int SchemaVersion = 1;
  std::string Mode = "off";  // "off", "auto" or "manual"
  int IdleMinutes = 60;      // 30, 60 or 120
  bool SleepOnIdle = false;
  int ManualMinutes = 60;    // 0 (until changed), 60 or 240
  int64_t ManualUntil = 0;   // Unix ms; 0: none
  bool LidAwake = false;
  bool operator==(const Config&) const = default;
};

// The legacy `policy` word of `power.json`, applied when `mode` is missing
// or empty, then `normalizeConfig`. None for anything that does not decode.
std::optional<Config> DecodeConfig(std::string_view bytes);
// The same with the defaults for what does not decode.
Config ParseConfig(std::string_view bytes);
Config normalizeConfig(Config c);
// Two-space indentation, the keys in order.
[[nodiscard]] Result<std::string> EncodeConfig(const Config& c);

struct BatteryStatus {
  bool hasBattery = false;
  int percent = -1;
  bool charging = false;
  bool onBattery = false;
  bool operator==(const BatteryStatus&) const = default;
};

struct Status {
  std::string Policy;
  std::string Mode;
  bool Active = false;
  std::string Reason;
  int BusyCount = 0;
  std::vector<std::string> BusyTitles;
  int64_t IdleUntil = 0;
  int64_t ManualUntil = 0;
  int IdleMinutes = 0;
  bool SleepOnIdle = false;
  int ManualMinutes = 0;
  bool CanSleep = false;
  bool Locked = false;
  bool LidCapable = false;
  bool HelperSupported = false;
  bool HelperReady = false;
  bool HelperOutdated = false;  // "helperUpdateRequired"
  bool LidAwake = false;
  bool LowBatteryPaused = false;
  int64_t UnlockLockedUntil = 0;
  BatteryStatus Battery;

  jsx::ObjectPtr ToJSON() const;
  bool operator==(const Status&) const = default;
};

struct Options {
  std::string Home;  // empty: no settings file
  std::optional<osutil::PowerGuard> Guard;
  std::function<vesk::Status()> SleepNow;
  // The user's idle time; none when unknown.
  std::function<std::optional<Duration>()> UserIdle;
  std::function<bool()> RemoteActive;
  std::optional<bool> CanSleep;
  std::optional<bool> LidCapable;
  std::shared_ptr<HelperClient> Helper;
  std::function<Outcome<void>(std::span<const char> password)> ScreenUnlocker;
  Duration HelperReadyTimeout{0};
  bool DisableProbes = false;
  std::function<bool()> ScreenLockedFn;
  std::function<osutil::BatteryInfo()> BatteryStatusFn;
  Duration ProbeInterval{0};
  Duration BatteryProbeInterval{0};
  Duration LidRenewInterval{0};
  int LowBatteryThreshold = 0;
  int64_t OwnerPID = 0;
  int UnlockMaxFailures = 0;
  Duration UnlockCooldown{0};
  std::function<TimePoint()> Now;
  Duration Unit{0};
  Duration SleepDelay{0};
  std::function<void(const Status&)> OnChange;
  std::function<void(int percent)> OnLowBattery;
  std::function<void(std::string_view line)> Log;
  // The helper process's platform side, asked once whether sleep was left
  // disabled; empty: `noopHelperRunner`.
  std::shared_ptr<HelperRunner> Runner;
  // Where timers run; empty: the manager's own thread.
  std::shared_ptr<Timers> TimerSource;
  // Waits between readiness polls of the helper; empty: a real 80 ms sleep.
  std::function<void(Duration)> Pause;
};

// Thread-safe. Lock order: `probeMu_` before `mu_` before the unlock guard's
// lock; helper calls, `SleepNow`, the probes and `OnChange` run with no lock.
class Manager {
 public:
  explicit Manager(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  power::Status Status();
  // Absent arguments leave their setting unchanged.
  struct Change {
    std::optional<std::string> policy;
    std::optional<std::string> mode;
    std::optional<int> idleMinutes;
    std::optional<bool> sleepOnIdle;
    std::optional<int> manualMinutes;
    std::optional<bool> lidAwake;
  };
  [[nodiscard]] Result<power::Status> SetConfig(const Change& c);
  void UpdateBusy(int count, const std::vector<std::string>& titles);
  // <= 0: `SleepDelay`.
  [[nodiscard]] vesk::Status ScheduleSleep(Duration delay);
  void NoteRemoteActivity();
  // The probe task: one forced refresh, then one every `ProbeInterval`
  // until `st` stops or `Close`.
  void StartProbe(std::stop_token st = {});
  void RefreshRuntimeState() { refreshRuntimeState(true); }
  void RefreshRuntimeStateCached() { refreshRuntimeState(false); }
  // Idempotent: a second call gives no error.
  [[nodiscard]] vesk::Status Close();

  // Remote unlock and the helper's authorisation.
  Outcome<std::pair<std::string, int64_t>> IssueUnlockChallenge(const std::string& deviceID);
  // The end of the device's unlock lockout in Unix ms, else 0 (`Status`
  // gives that of the callers without a device).
  int64_t UnlockLockedUntil(const std::string& deviceID);
  // Already unlocked on success; the password is wiped whatever the outcome.
  Outcome<bool> Unlock(const std::string& deviceID, std::string_view nonce, std::span<char> password);
  Outcome<power::Status> InstallHelper();
  Outcome<power::Status> UninstallHelper();
  struct InstallResult {
    bool alreadyUnlocked = false;
    power::Status status;
  };
  // On failure the status rides along where it was built (`status`); the
  // password is wiped at once.
  std::pair<InstallResult, std::optional<Failure>> InstallHelperWithPassword(const std::string& deviceID,
                                                                             std::string_view nonce,
                                                                             std::span<char> password,
                                                                             bool unlockAfter);
  std::pair<power::Status, std::optional<Failure>> UninstallHelperWithPassword(const std::string& deviceID,
                                                                               std::string_view nonce,
                                                                               std::span<char> password);

  // The audit trail (newest last), for the doctor and tests.
  std::vector<UnlockAuditEvent> UnlockAudits() const { return unlock_->audits(); }

 private:
  // What a lid change did, applied under the lock afterwards.
  struct lidOutcome {
    bool on = false;
    helperResponse state;                        // turning on: the probe before
    std::optional<osutil::BatteryInfo> reading;  // turning on: a fresh battery reading
  };

  TimePoint now() const { return o_.Now(); }
  Duration minutes(int n) const { return unit_ * n; }
  void logf(std::string line) const;
  void notify(const power::Status& s) const;

  void loadDisk();
  vesk::Status saveDiskLocked();
  // `cfg` as the file's settings (its version set).
  vesk::Status saveDiskLocked(Config& cfg);
  vesk::Status holdLocked();
  void releaseLocked();
  power::Status statusLocked();
  bool guardActiveLocked() const;

  void armIdleTimerLocked(Duration d, TimePoint start, int64_t endMs);
  void stopIdleTimerLocked();
  void onIdleExpired(uint64_t gen);
  void armAutoSleepCheckLocked(Duration delay, bool force);
  void checkAutoSleep(uint64_t gen, bool force);
  void armManualTimerLocked(Duration d);
  void stopManualTimerLocked();
  void onManualExpired(uint64_t gen);
  void cancelLocked(uint64_t& timer);

  void resetLidLeaseLocked();
  void removalResetLocked();
  bool batteryLow(const osutil::BatteryInfo& b) const;
  BatteryStatus shownBatteryLocked() const;
  void refreshRuntimeState(bool force);
  Result<lidOutcome> lidTurnOn();
  vesk::Status lidTurnOff();
  void applyLidOutcomeLocked(const lidOutcome& out);
  bool waitHelperReady(HelperClient* helper);
  Outcome<void> invokeScreenUnlock(HelperClient* helper, std::span<const char> password);
  Failure recordUnlockError(const std::string& deviceID, const Failure& err);
  // The helper unlocked the screen: recorded for `deviceID`, the state told.
  power::Status markUnlocked(const std::string& deviceID, const std::string& detail);

  Options o_;
  Duration unit_;
  Duration sleepDelay_;
  std::string file_;
  // Keeps a damaged file aside and a newer one's version and members.
  config::SchemaGuard guard_;  // guarded by mu_ after construction
  bool canSleep_ = true;
  bool lidCapable_ = false;
  std::function<bool()> legacySleepDisabled_;
  std::shared_ptr<Timers> timers_;
  std::unique_ptr<unlockGuard> unlock_;

  std::mutex probeMu_;  // serialises runtime probes and lease changes
  mutable std::mutex mu_;
  Config cfg_;                                  // guarded by mu_
  std::string reason_ = "off";                  // guarded by mu_
  osutil::PowerRelease release_;                // guarded by mu_
  int busyCount_ = 0;                           // guarded by mu_
  std::vector<std::string> busyTitles_;         // guarded by mu_
  bool locked_ = false;                         // guarded by mu_
  bool helperReady_ = false;                    // guarded by mu_
  bool helperOutdated_ = false;                 // guarded by mu_
  bool lidApplied_ = false;                     // guarded by mu_
  uint64_t lidGen_ = 0;                         // guarded by mu_
  std::optional<TimePoint> lidLastRenewedAt_;   // guarded by mu_
  std::optional<TimePoint> lidRenewRetryAt_;    // guarded by mu_
  bool lidHasBatterySample_ = false;            // guarded by mu_
  bool lidAppliedOnBattery_ = false;            // guarded by mu_
  bool lowBatteryPaused_ = false;               // guarded by mu_
  osutil::BatteryInfo battery_;                 // guarded by mu_
  std::optional<TimePoint> batteryProbedAt_;    // guarded by mu_
  std::optional<TimePoint> idleStart_;          // guarded by mu_
  int64_t idleUntil_ = 0;                       // guarded by mu_
  uint64_t idleTimer_ = 0;                      // guarded by mu_
  uint64_t idleGen_ = 0;                        // guarded by mu_
  uint64_t autoSleepCheckTimer_ = 0;            // guarded by mu_
  bool autoSlept_ = false;                      // guarded by mu_
  TimePoint lastRemote_{};                      // guarded by mu_
  uint64_t manualTimer_ = 0;                    // guarded by mu_
  uint64_t manualGen_ = 0;                      // guarded by mu_
  uint64_t sleepTimer_ = 0;                     // guarded by mu_
  uint64_t sleepGen_ = 0;                       // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::stop_source probeStop_;
  std::jthread probe_;  // started once by `StartProbe`, joined by `Close`
};

}  // namespace vesk::power
