// The runtime side of the manager: the probe of screen lock, battery and
// helper, and the lid-close lease (taking, renewing, re-enabling and
// dropping it).
#include <condition_variable>

#include <fmt/format.h>

#include "power/manager.h"

namespace vesk::power {
namespace {

using std::chrono::duration_cast;
using SysDur = std::chrono::system_clock::duration;

// Length asked for each time the lease is taken or renewed, so it has to be longer than the
// renewal interval for the hold to be unbroken.
constexpr Duration kLease = std::chrono::hours(4);
// Pause after a failed renewal: one that fails at second 100 is not tried again before second 160.
constexpr Duration kRenewRetry = std::chrono::seconds(60);

}  // namespace

// Runs with mu_ held. Raising lidGen_ tells a probe pass that is still talking to the helper that
// its decision is out of date, so it will not record its lease.
void Manager::resetLidLeaseLocked() {
  ++lidGen_;
  lidApplied_ = false;
  lidLastRenewedAt_.reset();
  lidRenewRetryAt_.reset();
  lidHasBatterySample_ = false;
  lidAppliedOnBattery_ = false;
}

// Forgets the helper along with the lease. The file is written only if the lid setting was on, and
// a failed save is logged while the setting stays off in memory.
void Manager::removalResetLocked() {
  helperReady_ = false;
  helperOutdated_ = false;
  resetLidLeaseLocked();
  lowBatteryPaused_ = false;
  if (cfg_.LidAwake) {
    cfg_.LidAwake = false;
    if (auto saved = saveDiskLocked(); !saved) logf(fmt::format("电源：保存电源配置失败（{}）", saved.error()));
  }
}

// A negative percent means no reading and never counts as low. The limit itself is excluded: with
// a threshold of 20, 19 is low and 20 is not.
bool Manager::batteryLow(const osutil::BatteryInfo& b) const {
  return b.HasBattery && b.OnBattery && b.Percent >= 0 && b.Percent < o_.LowBatteryThreshold;
}

// Does nothing after closing, when a probe thread exists, or when there is no source to read.
void Manager::StartProbe(std::stop_token st) {
  std::lock_guard lock(mu_);
  if (closed_ || probe_.joinable()) return;
  if (!o_.ScreenLockedFn && !o_.Helper && !o_.BatteryStatusFn) return;
  probe_ = std::jthread([this, st] {
    // The caller's end stops the probe as `Close` does.
    std::stop_callback relay(st, [this] { probeStop_.request_stop(); });
    const std::stop_token stop = probeStop_.get_token();
    refreshRuntimeState(true);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is constantly false, so the wait ends by interval or by stop, and the separate
    // stop check is what leaves the loop. The mutex is local and guards no data; the wait merely
    // needs one.
    while (!cv.wait_for(l, stop, duration_cast<std::chrono::steady_clock::duration>(o_.ProbeInterval),
                        [] { return false; }) &&
           !stop.stop_requested()) {
      l.unlock();
      refreshRuntimeState(false);
      l.lock();
    }
  });
}

// One pass reads the outside world first and then merges the result. probeMu_ keeps passes from
// overlapping, while mu_ is taken only in short sections so that slow helper and battery calls do
// not block Status. Where both are held, probeMu_ comes first.
void Manager::refreshRuntimeState(bool force) {
  std::lock_guard probeLock(probeMu_);
  TimePoint t;
  bool batteryDue = false;
  osutil::BatteryInfo reading;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    t = now();
    batteryDue = o_.BatteryStatusFn &&
                 (force || !batteryProbedAt_ || t - *batteryProbedAt_ >= duration_cast<SysDur>(o_.BatteryProbeInterval));
    reading = battery_;
  }
  const bool locked = o_.ScreenLockedFn ? o_.ScreenLockedFn() : false;

  HelperClient* helper = o_.Helper.get();
  helperResponse state = probeHelper(helper);
  const bool ready = state.ok;
  bool leaseOn = state.lidAwake;
  const bool outdated = state.outdated();
  if (outdated && !leaseOn && legacySleepDisabled_) state.sleepDisabled = legacySleepDisabled_();

  // Sleep left disabled by an earlier lease nobody holds any more.
  if (lidCapable_ && ready && state.sleepDisabled && !state.leaseActive && helper) {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      // Checked again under the lock, because clearing the flag while the setting is on would end
      // a hold the user wants.
      idle = !closed_ && !cfg_.LidAwake && !lidApplied_;
    }
    if (idle) {
      Result<bool> changed = false;
      auto* sock = dynamic_cast<UnixHelperClient*>(helper);
      // The plain call does not say whether it changed anything, so success counts as a change.
      // The other branch reports it, and the log stays quiet when there was nothing to clear.
      if (sock == nullptr || outdated) {
        auto off = helper->DisableLidAwake();
        changed = off ? Result<bool>(true) : Result<bool>(std::unexpected(off.error()));
      } else {
        changed = sock->disableLidAwake(true);
      }
      if (!changed) logf(fmt::format("电源：清理残留 SleepDisabled 失败（{}）", changed.error()));
      else if (*changed) logf("电源：已清理残留 SleepDisabled，恢复合盖休眠");
    }
  }

  if (batteryDue) reading = o_.BatteryStatusFn();
  const bool low = batteryLow(reading);

  bool renew = false, reEnable = false, sampleFresh = false, switched = false;
  uint64_t gen = 0;
  // On a low battery no lease is taken, since the merge below is about to drop it.
  if (lidCapable_ && helper && ready && !low) {
    std::lock_guard lock(mu_);
    if (!closed_ && cfg_.LidAwake) {
      // Also true when an earlier reading exists, not just when one was taken in this pass.
      sampleFresh = batteryDue || batteryProbedAt_.has_value();
      // The first reading becomes the baseline, so it is not mistaken for a change of power
      // source.
      if (sampleFresh && reading.HasBattery && !lidHasBatterySample_) {
        lidHasBatterySample_ = true;
        lidAppliedOnBattery_ = reading.OnBattery;
      }
      switched = sampleFresh && reading.HasBattery && lidHasBatterySample_ && reading.OnBattery != lidAppliedOnBattery_;
      const bool retryAllowed = !lidRenewRetryAt_ || t >= *lidRenewRetryAt_;
      const bool renewDue =
          !lidLastRenewedAt_ || t - *lidLastRenewedAt_ >= duration_cast<SysDur>(o_.LidRenewInterval);
      // A missing lease is requested at once, even during the retry pause; an early or regular
      // renewal has to wait for that pause to end.
      renew = !leaseOn || ((switched || renewDue) && retryAllowed);
      gen = lidGen_;
      reEnable = !leaseOn;
    }
  }
  vesk::Status renewed;
  if (renew) renewed = helper->EnableLidAwake(o_.OwnerPID, kLease);

  std::optional<power::Status> changed;
  bool undoLease = false, becameOutdated = false, lowPaused = false;
  {
    std::unique_lock lock(mu_);
    // Close came in during the helper call, so a lease just obtained is handed back rather than
    // left behind.
    if (closed_) {
      lock.unlock();
      if (renew && renewed) (void)helper->DisableLidAwake();
      return;
    }
    const bool oldLocked = locked_, oldReady = helperReady_, oldOutdated = helperOutdated_, oldApplied = lidApplied_,
               oldLidAwake = cfg_.LidAwake, oldPaused = lowBatteryPaused_;
    const BatteryStatus oldBattery = shownBatteryLocked();

    locked_ = locked;
    becameOutdated = outdated && !helperOutdated_;
    helperReady_ = ready;
    helperOutdated_ = outdated;
    if (batteryDue) {
      battery_ = reading;
      batteryProbedAt_ = t;
    }
    if (renew) {
      // The lease is recorded only if nothing reset or switched the setting since gen was read.
      // Otherwise a lease that was granted is undone after unlocking.
      if (lidGen_ == gen && cfg_.LidAwake) {
        // Failing to restore a missing lease turns the setting off and saves that, as nothing
        // holds the lid any more. Failing to renew a live one only sets the retry time.
        if (!renewed && reEnable) {
          resetLidLeaseLocked();
          cfg_.LidAwake = false;
          if (auto saved = saveDiskLocked(); !saved) logf(fmt::format("电源：保存电源配置失败（{}）", saved.error()));
        } else if (!renewed) {
          lidRenewRetryAt_ = t + duration_cast<SysDur>(kRenewRetry);
        } else {
          lidApplied_ = true;
          lidLastRenewedAt_ = t;
          lidRenewRetryAt_.reset();
          if (sampleFresh && reading.HasBattery) {
            lidHasBatterySample_ = true;
            lidAppliedOnBattery_ = reading.OnBattery;
          }
          leaseOn = true;
        }
      } else if (renewed) {
        undoLease = true;
      }
    }
    // Without the helper the lease state is cleared but the setting is kept, so a later pass can
    // enable it again.
    if (!ready) {
      resetLidLeaseLocked();
    } else if (!renew && cfg_.LidAwake && !low) {
      lidApplied_ = leaseOn;
    }
    // Turns the setting off for good rather than suspending it: when the battery recovers, only
    // the paused mark is cleared.
    if (lidCapable_ && (lidApplied_ || cfg_.LidAwake) && low) {
      resetLidLeaseLocked();
      cfg_.LidAwake = false;
      lowBatteryPaused_ = true;
      lowPaused = true;
      if (auto saved = saveDiskLocked(); !saved) logf(fmt::format("电源：保存电源配置失败（{}）", saved.error()));
    } else if (lowBatteryPaused_ && !low) {
      lowBatteryPaused_ = false;
    }
    if (locked_ != oldLocked || helperReady_ != oldReady || helperOutdated_ != oldOutdated ||
        lidApplied_ != oldApplied || cfg_.LidAwake != oldLidAwake || lowBatteryPaused_ != oldPaused ||
        shownBatteryLocked() != oldBattery) {
      // The snapshot is taken under the lock, but it is sent at the very end, after unlocking, so
      // that the callback may call the manager.
      changed = statusLocked();
    }
  }

  if (becameOutdated) {
    logf(fmt::format("电源：电源助手协议版本 {} 低于所需版本 {}，重新授权时将升级", state.version, kHelperProtocol));
  }
  if (undoLease) (void)helper->DisableLidAwake();
  if (renew && !undoLease) {
    if (!renewed) {
      logf(reEnable ? fmt::format("电源：恢复合盖保持运行失败，已自动回落关闭（{}）", renewed.error())
                    : fmt::format("电源：续期合盖防休眠租约失败，稍后自动重试（{}）", renewed.error()));
    } else if (reEnable) {
      logf("电源：检测到电源助手合盖防休眠未生效，已自动重新开启");
    } else if (switched) {
      logf("电源：检测到供电方式切换，已刷新合盖防休眠租约");
    }
  }
  if (lowPaused) {
    if (helper) {
      if (auto off = helper->DisableLidAwake(); !off) logf(fmt::format("电源：低电量恢复合盖休眠失败（{}）", off.error()));
    }
    logf(fmt::format("电源：电池电量降至 {}%（未插电），已自动恢复合盖休眠保护", reading.Percent));
    if (o_.OnLowBattery) o_.OnLowBattery(reading.Percent);
  }
  if (changed) notify(*changed);
}

// Does the helper work for switching on and returns what it learned; applyLidOutcomeLocked puts it
// into the state afterwards. It takes mu_ itself, so the caller must not hold it.
Result<Manager::lidOutcome> Manager::lidTurnOn() {
  HelperClient* helper = o_.Helper.get();
  if (!lidCapable_ || helper == nullptr) return Fail(ErrHelperUnsupported());
  lidOutcome out{.on = true};
  out.state = probeHelper(helper);
  if (!out.state.ok) {
    std::lock_guard lock(mu_);
    helperReady_ = false;
    resetLidLeaseLocked();
    cfg_.LidAwake = false;
    return Fail(ErrHelperSetupNeeded());
  }
  if (o_.BatteryStatusFn) {
    out.reading = o_.BatteryStatusFn();
    // Refused before any lease is requested. The reading is stored all the same, so the status
    // shows the level that caused the refusal.
    if (batteryLow(*out.reading)) {
      std::lock_guard lock(mu_);
      if (!closed_) {
        battery_ = *out.reading;
        batteryProbedAt_ = now();
      }
      return Fail(Code::kUnavailable, fmt::format("当前电池电量低于 {}%，为防过热耗尽电量，暂不允许开启合盖保持运行",
                                                  o_.LowBatteryThreshold));
    }
  }
  // Keeps a probe pass from working with the helper while the lease is being taken.
  std::lock_guard probeLock(probeMu_);
  if (auto on = helper->EnableLidAwake(o_.OwnerPID, kLease); !on) {
    return Fail(on.error().code, "开启合盖保持运行失败：" + on.error().message);
  }
  return out;
}

// A helper that is not set up counts as success, because it has no hold to release.
vesk::Status Manager::lidTurnOff() {
  if (!o_.Helper) return {};
  if (auto off = o_.Helper->DisableLidAwake(); !off && !Is(off.error(), ErrHelperSetupNeeded())) {
    return Fail(off.error().code, "关闭合盖保持运行失败：" + off.error().message);
  }
  return {};
}

void Manager::applyLidOutcomeLocked(const lidOutcome& out) {
  // Raised for both directions, so a probe pass that began before the switch discards its own
  // result.
  ++lidGen_;
  if (out.on) {
    helperReady_ = out.state.ok;
    helperOutdated_ = out.state.outdated();
    const TimePoint t = now();
    if (out.reading) {
      battery_ = *out.reading;
      batteryProbedAt_ = t;
    }
    cfg_.LidAwake = true;
    lidApplied_ = true;
    lidLastRenewedAt_ = t;
    lidRenewRetryAt_.reset();
    // Takes the present power source as the baseline, so the next pass renews early only after a
    // real switch between battery and mains.
    if ((out.reading || batteryProbedAt_) && battery_.HasBattery) {
      lidHasBatterySample_ = true;
      lidAppliedOnBattery_ = battery_.OnBattery;
    }
    lowBatteryPaused_ = false;
  } else {
    cfg_.LidAwake = false;
    lidApplied_ = false;
    lidLastRenewedAt_.reset();
    lidRenewRetryAt_.reset();
    lidHasBatterySample_ = false;
    lidAppliedOnBattery_ = false;
    lowBatteryPaused_ = false;
  }
}

}  // namespace vesk::power
