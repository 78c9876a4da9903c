#include "power/manager.h"

#include <unistd.h>

#include <fmt/format.h>

#include "config/files.h"
#include "jsx/record.h"

namespace vesk::jsx {
template <>
inline constexpr auto kFields<power::Config> = std::tuple{
    F("schemaVersion", &power::Config::SchemaVersion), F("mode", &power::Config::Mode),
    F("idleMinutes", &power::Config::IdleMinutes),     F("sleepOnIdle", &power::Config::SleepOnIdle),
    F("manualMinutes", &power::Config::ManualMinutes), F("manualUntil", &power::Config::ManualUntil),
    F("lidAwake", &power::Config::LidAwake)};
template <>
inline constexpr auto kFields<power::BatteryStatus> = std::tuple{
    F("hasBattery", &power::BatteryStatus::hasBattery), F("percent", &power::BatteryStatus::percent),
    F("charging", &power::BatteryStatus::charging), F("onBattery", &power::BatteryStatus::onBattery)};
template <>
inline constexpr auto kFields<power::Status> = std::tuple{
    F("policy", &power::Status::Policy),
    F("mode", &power::Status::Mode),
    F("active", &power::Status::Active),
    F("reason", &power::Status::Reason),
    F("busyCount", &power::Status::BusyCount),
    F("busyTitles", &power::Status::BusyTitles, Omit::kEmpty),
    F("idleUntil", &power::Status::IdleUntil, Omit::kEmpty),
    F("manualUntil", &power::Status::ManualUntil, Omit::kEmpty),
    F("idleMinutes", &power::Status::IdleMinutes),
    F("sleepOnIdle", &power::Status::SleepOnIdle),
    F("manualMinutes", &power::Status::ManualMinutes),
    F("canSleep", &power::Status::CanSleep),
    F("locked", &power::Status::Locked),
    F("lidCapable", &power::Status::LidCapable),
    F("helperSupported", &power::Status::HelperSupported),
    F("helperReady", &power::Status::HelperReady),
    F("helperUpdateRequired", &power::Status::HelperOutdated, Omit::kEmpty),
    F("lidAwake", &power::Status::LidAwake),
    F("lowBatteryPaused", &power::Status::LowBatteryPaused, Omit::kEmpty),
    F("unlockLockedUntil", &power::Status::UnlockLockedUntil, Omit::kEmpty),
    F("battery", &power::Status::Battery)};
}  // namespace vesk::jsx

namespace vesk::power {
namespace {

constexpr std::string_view kFileName = "power.json";
// What this build reads of the file; the legacy `policy` is read, not kept.
constexpr std::string_view kKnownKeys[] = {"schemaVersion", "mode",        "idleMinutes", "sleepOnIdle",
                                           "manualMinutes", "manualUntil", "lidAwake",    "policy"};

using std::chrono::duration_cast;
using SysDur = std::chrono::system_clock::duration;

bool oneOf(int v, std::initializer_list<int> allowed) {
  for (int a : allowed) {
    if (v == a) return true;
  }
  return false;
}

std::string policyOf(const std::string& mode) {
  if (mode == "auto") return "idle_1h";
  if (mode == "manual") return "always";
  return "off";
}

}  // namespace

Config normalizeConfig(Config c) {
  c.SchemaVersion = 1;
  if (c.Mode == "always" || c.Mode == "continuous") {
    c.Mode = "manual";
    c.ManualMinutes = 0;
    c.ManualUntil = 0;
  } else if (c.Mode == "idle_1h") {
    c.Mode = "auto";
    c.IdleMinutes = 60;
  }
  if (c.Mode != "off" && c.Mode != "auto" && c.Mode != "manual") c.Mode = "off";
  if (!oneOf(c.IdleMinutes, {30, 60, 120})) c.IdleMinutes = 60;
  if (!oneOf(c.ManualMinutes, {0, 60, 240})) c.ManualMinutes = 60;
  if (c.Mode != "manual" || c.ManualMinutes == 0 || c.ManualUntil < 0) c.ManualUntil = 0;
  return c;
}

std::optional<Config> DecodeConfig(std::string_view bytes) {
  auto value = jsx::Decode(bytes);
  if (!value || value->AsObject() == nullptr) return std::nullopt;
  Config c;
  c.Mode.clear();
  if (!jsx::DecodeInto(*value, c)) return std::nullopt;
  const jsx::Value& policy = jsx::Get(*value, "policy");
  if (policy.AsString() == nullptr && !policy.IsAbsent()) return std::nullopt;
  const std::string legacy = policy.AsString() ? *policy.AsString() : "";
  if (c.Mode.empty()) {
    if (legacy == "off") {
      c.Mode = "off";
    } else if (legacy == "always" || legacy == "continuous") {
      c.Mode = "manual";
      c.ManualMinutes = 0;
      c.ManualUntil = 0;
    } else if (legacy == "idle_1h") {
      c.Mode = "auto";
      if (c.IdleMinutes == 0) c.IdleMinutes = 60;
    }
  }
  return normalizeConfig(std::move(c));
}

Config ParseConfig(std::string_view bytes) { return DecodeConfig(bytes).value_or(Config{}); }

Result<std::string> EncodeConfig(const Config& c) { return jsx::MarshalIndent(jsx::Encode(c)); }

jsx::ObjectPtr Status::ToJSON() const { return jsx::EncodeFields(*this); }

// --- construction -----------------------------------------------------------

Manager::Manager(Options o) : o_(std::move(o)) {
  unit_ = o_.Unit > Duration::zero() ? o_.Unit : std::chrono::minutes(1);
  sleepDelay_ = o_.SleepDelay > Duration::zero() ? o_.SleepDelay : std::chrono::seconds(1);
  if (o_.ProbeInterval <= Duration::zero()) o_.ProbeInterval = std::chrono::seconds(3);
  if (o_.BatteryProbeInterval <= Duration::zero()) o_.BatteryProbeInterval = std::chrono::seconds(20);
  if (o_.LidRenewInterval <= Duration::zero()) o_.LidRenewInterval = std::chrono::minutes(30);
  if (o_.LowBatteryThreshold <= 0) o_.LowBatteryThreshold = 20;
  if (o_.OwnerPID <= 0) o_.OwnerPID = ::getpid();
  if (o_.UnlockMaxFailures <= 0) o_.UnlockMaxFailures = 5;
  if (o_.UnlockCooldown <= Duration::zero()) o_.UnlockCooldown = std::chrono::seconds(300);
  if (o_.HelperReadyTimeout <= Duration::zero()) o_.HelperReadyTimeout = std::chrono::seconds(8);
  if (!o_.Now) o_.Now = [] { return std::chrono::system_clock::now(); };
  if (!o_.Guard) o_.Guard = osutil::NewPowerGuard();
  if (!o_.SleepNow) o_.SleepNow = [] { return osutil::SleepNow(); };
  if (!o_.Runner) o_.Runner = std::make_shared<noopHelperRunner>();
  if (!o_.Pause) o_.Pause = [](Duration d) { std::this_thread::sleep_for(d); };
  if (!o_.DisableProbes) {
    if (!o_.UserIdle) {
      o_.UserIdle = []() -> std::optional<Duration> {
        if (auto idle = osutil::UserIdleDuration()) return *idle;
        return std::nullopt;
      };
    }
    if (!o_.ScreenLockedFn) o_.ScreenLockedFn = [] { return osutil::ScreenLocked().value_or(false); };
    if (!o_.BatteryStatusFn) o_.BatteryStatusFn = [] { return osutil::BatteryStatus(); };
  }
  canSleep_ = o_.CanSleep.value_or(true);
  lidCapable_ = o_.LidCapable.value_or(false);
  if (lidCapable_ && !o_.DisableProbes) {
    legacySleepDisabled_ = [runner = o_.Runner] {
      auto r = runner->IsSleepDisabled();
      return r && *r;
    };
  }
  timers_ = o_.TimerSource ? o_.TimerSource : NewTimerThread();
  if (!o_.Home.empty()) file_ = o_.Home + "/power.json";
  unlock_ = std::make_unique<unlockGuard>(unlockGuard::Options{
      .now = o_.Now, .maxFailures = o_.UnlockMaxFailures, .cooldown = o_.UnlockCooldown, .log = o_.Log});

  loadDisk();
  std::lock_guard lock(mu_);
  reason_ = "off";
  bool rewrite = false;
  if (cfg_.Mode == "auto") {
    reason_ = "idle";
    armAutoSleepCheckLocked(minutes(cfg_.IdleMinutes), false);
  } else if (cfg_.Mode == "manual" && cfg_.ManualMinutes > 0) {
    const int64_t nowMs = UnixMillis(now());
    if (cfg_.ManualUntil <= 0 || nowMs >= cfg_.ManualUntil) {
      cfg_.Mode = "off";
      cfg_.ManualUntil = 0;
      rewrite = true;
    } else {
      reason_ = "manual";
      if (auto held = holdLocked(); !held) logf(fmt::format("电源：启动恢复防睡眠失败（{}）", held.error()));
      armManualTimerLocked(std::chrono::milliseconds(cfg_.ManualUntil - nowMs));
    }
  } else if (cfg_.Mode == "manual") {
    reason_ = "manual";
    if (auto held = holdLocked(); !held) logf(fmt::format("电源：启动恢复防睡眠失败（{}）", held.error()));
  }
  if (cfg_.LidAwake && (!lidCapable_ || cfg_.Mode == "off")) {
    cfg_.LidAwake = false;
    rewrite = true;
  }
  if (rewrite) {
    if (auto saved = saveDiskLocked(); !saved) logf(fmt::format("电源：保存电源配置失败（{}）", saved.error()));
  }
}

Manager::~Manager() { (void)Close(); }

void Manager::logf(std::string line) const {
  if (o_.Log) o_.Log(line);
}

void Manager::notify(const power::Status& s) const {
  if (o_.OnChange) o_.OnChange(s);
}

void Manager::loadDisk() {
  if (file_.empty()) return;
  const std::string bytes = guard_.ReadStore(file_);
  if (bytes.empty()) return;
  const int64_t version = config::InspectSchemaVersion(bytes);
  std::optional<Config> c = DecodeConfig(bytes);
  if (!c) {
    // The defaults stay; a newer format is never overwritten, an older
    // damaged file is kept aside by the next save.
    guard_.DecodeFailed(kFileName, version);
    return;
  }
  guard_ = config::NewSchemaGuard(bytes, kKnownKeys);
  cfg_ = std::move(*c);
}

vesk::Status Manager::saveDiskLocked() { return saveDiskLocked(cfg_); }

vesk::Status Manager::saveDiskLocked(Config& cfg) {
  if (file_.empty()) return {};
  TRY(guard_.CheckWritable(kFileName));
  cfg.SchemaVersion = 1;
  TRY(config::MakeDirs(o_.Home));
  TRY(config::ProtectPath(o_.Home));
  // The keys in their order, unless a newer file's members are kept.
  std::string bytes = guard_.Extras().empty() && guard_.EffectiveVersion() == 1
                          ? TRY(EncodeConfig(cfg))
                          : TRY(guard_.MarshalIndent(*jsx::Encode(cfg).AsObject(), kFileName));
  return guard_.WriteFile(file_, bytes);
}

vesk::Status Manager::holdLocked() {
  if (closed_) return Fail(ErrPowerStopped());
  if (release_) return {};
  release_ = TRY(o_.Guard->Acquire());
  return {};
}

void Manager::releaseLocked() {
  if (auto r = std::exchange(release_, nullptr)) r();
}

bool Manager::guardActiveLocked() const { return release_ && o_.Guard->Active(); }

BatteryStatus Manager::shownBatteryLocked() const {
  BatteryStatus b;
  b.hasBattery = battery_.HasBattery;
  b.percent = battery_.HasBattery && battery_.Percent >= 0 && battery_.Percent <= 100 ? battery_.Percent : -1;
  b.charging = battery_.HasBattery && !battery_.OnBattery && battery_.Charging;
  b.onBattery = battery_.HasBattery && battery_.OnBattery;
  return b;
}

power::Status Manager::statusLocked() {
  power::Status s;
  s.Policy = policyOf(cfg_.Mode);
  s.Mode = cfg_.Mode;
  s.Active = guardActiveLocked();
  s.Reason = reason_;
  s.BusyCount = busyCount_;
  s.BusyTitles = busyTitles_;
  s.IdleUntil = idleUntil_;
  s.ManualUntil = cfg_.ManualUntil;
  s.IdleMinutes = cfg_.IdleMinutes;
  s.SleepOnIdle = cfg_.SleepOnIdle;
  s.ManualMinutes = cfg_.ManualMinutes;
  s.CanSleep = canSleep_;
  s.Locked = locked_;
  s.LidCapable = lidCapable_;
  s.HelperSupported = o_.Helper != nullptr;
  s.HelperReady = helperReady_ && !helperOutdated_;
  s.HelperOutdated = helperOutdated_;
  s.LidAwake = lidApplied_ && lidCapable_ && helperReady_ && cfg_.LidAwake;
  s.LowBatteryPaused = lowBatteryPaused_;
  s.UnlockLockedUntil = unlock_->lockedUntilMillis();
  s.Battery = shownBatteryLocked();
  return s;
}

power::Status Manager::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

// --- busy sessions and the cooldown -----------------------------------------

void Manager::UpdateBusy(int count, const std::vector<std::string>& titles) {
  count = std::max({count, 0, static_cast<int>(titles.size())});
  std::optional<power::Status> changed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const int prevCount = busyCount_;
    const std::string prevReason = reason_;
    const bool prevActive = guardActiveLocked();
    const int64_t prevIdleUntil = idleUntil_;
    // The watch loop hands over the same titles again and again: compare in
    // place and copy only a change.
    size_t kept = 0;
    bool sameTitles = true;
    for (const auto& t : titles) {
      if (t.empty()) continue;
      if (kept >= busyTitles_.size() || busyTitles_[kept] != t) sameTitles = false;
      ++kept;
    }
    sameTitles = sameTitles && kept == busyTitles_.size();
    if (!sameTitles) {
      busyTitles_.clear();
      for (const auto& t : titles) {
        if (!t.empty()) busyTitles_.push_back(t);
      }
    }
    busyCount_ = count;
    if (cfg_.Mode == "auto") {
      if (count > 0) {
        if (prevCount == 0) stopIdleTimerLocked();
        if (auto held = holdLocked(); !held) logf(fmt::format("电源：自动模式持有防睡眠失败（{}）", held.error()));
        reason_ = "busy";
      } else if (prevCount > 0 || reason_ == "busy") {
        const Duration length = minutes(cfg_.IdleMinutes);
        if (auto held = holdLocked(); !held) logf(fmt::format("电源：空闲倒计时维持防睡眠失败（{}）", held.error()));
        reason_ = "cooldown";
        const TimePoint start = now();
        armIdleTimerLocked(length, start, UnixMillis(start + duration_cast<SysDur>(length)));
      }
    }
    if (count != prevCount || reason_ != prevReason || guardActiveLocked() != prevActive ||
        idleUntil_ != prevIdleUntil || !sameTitles) {
      changed = statusLocked();
    }
  }
  if (changed) notify(*changed);
}

void Manager::cancelLocked(uint64_t& timer) {
  if (timer != 0) timers_->Cancel(std::exchange(timer, 0));
}

void Manager::armIdleTimerLocked(Duration d, TimePoint start, int64_t endMs) {
  const uint64_t gen = ++idleGen_;
  cancelLocked(idleTimer_);
  idleStart_ = start;
  idleUntil_ = endMs;
  idleTimer_ = timers_->After(std::max(d, Duration::zero()), [this, gen] { onIdleExpired(gen); });
}

void Manager::stopIdleTimerLocked() {
  ++idleGen_;
  autoSlept_ = false;
  cancelLocked(autoSleepCheckTimer_);
  cancelLocked(idleTimer_);
  idleStart_.reset();
  idleUntil_ = 0;
}

void Manager::onIdleExpired(uint64_t gen) {
  power::Status s;
  bool force = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen != idleGen_ || cfg_.Mode != "auto" || busyCount_ != 0) return;
    idleTimer_ = 0;
    idleUntil_ = 0;
    idleStart_.reset();
    reason_ = "idle";
    releaseLocked();
    s = statusLocked();
    force = cfg_.SleepOnIdle;
  }
  notify(s);
  checkAutoSleep(gen, force);
}

void Manager::armAutoSleepCheckLocked(Duration delay, bool force) {
  if (!canSleep_ || (!o_.UserIdle && !force)) return;
  // One check chain at a time: a new check replaces a pending one.
  cancelLocked(autoSleepCheckTimer_);
  const uint64_t gen = idleGen_;
  autoSleepCheckTimer_ = timers_->After(std::max(delay, Duration::zero()), [this, gen, force] { checkAutoSleep(gen, force); });
}

void Manager::checkAutoSleep(uint64_t gen, bool force) {
  std::unique_lock lock(mu_);
  if (closed_ || gen != idleGen_ || !canSleep_ || cfg_.Mode != "auto" || busyCount_ != 0) return;
  autoSleepCheckTimer_ = 0;
  lock.unlock();

  bool remote = o_.RemoteActive ? o_.RemoteActive() : false;
  std::optional<Duration> idle;
  if (!remote && !force && o_.UserIdle) {
    idle = o_.UserIdle();
    remote = o_.RemoteActive ? o_.RemoteActive() : false;
  }

  lock.lock();
  if (closed_ || gen != idleGen_) return;
  const TimePoint t = now();
  const Duration limit = minutes(cfg_.IdleMinutes);
  const Duration half = unit_ / 2;
  const Duration sinceRemote = duration_cast<Duration>(t - lastRemote_);
  if (remote) {
    lastRemote_ = t;
    autoSlept_ = false;
    armAutoSleepCheckLocked(half, force);
  } else if (sinceRemote < limit) {
    armAutoSleepCheckLocked(std::max(half, limit - sinceRemote), force);
  } else if (idle && *idle < limit) {
    autoSlept_ = false;
    armAutoSleepCheckLocked(std::max(half, limit - *idle), force);
  } else if (autoSlept_) {
    armAutoSleepCheckLocked(unit_, force);
  } else if (idle || force) {
    autoSlept_ = true;
    armAutoSleepCheckLocked(unit_, false);
    lock.unlock();
    if (auto slept = o_.SleepNow(); !slept) logf(fmt::format("电源：自动睡眠失败（{}）", slept.error()));
  } else {
    armAutoSleepCheckLocked(unit_, false);
  }
}

// --- manual countdown -------------------------------------------------------

void Manager::armManualTimerLocked(Duration d) {
  const uint64_t gen = ++manualGen_;
  cancelLocked(manualTimer_);
  manualTimer_ = timers_->After(std::max(d, Duration::zero()), [this, gen] { onManualExpired(gen); });
}

void Manager::stopManualTimerLocked() {
  ++manualGen_;
  cancelLocked(manualTimer_);
}

void Manager::onManualExpired(uint64_t gen) {
  power::Status s;
  bool disableLid = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen != manualGen_ || cfg_.Mode != "manual") return;
    manualTimer_ = 0;
    cfg_.Mode = "off";
    cfg_.ManualUntil = 0;
    reason_ = "off";
    releaseLocked();
    if (cfg_.LidAwake || lidApplied_) {
      cfg_.LidAwake = false;
      resetLidLeaseLocked();
      disableLid = true;
    }
    if (auto saved = saveDiskLocked(); !saved) logf(fmt::format("电源：保存手动到期配置失败（{}）", saved.error()));
    s = statusLocked();
  }
  if (disableLid && o_.Helper) {
    if (auto off = o_.Helper->DisableLidAwake(); !off) {
      logf(fmt::format("电源：手动到期恢复合盖休眠失败（{}）", off.error()));
    }
  }
  logf("电源：手动保持清醒已到期，恢复系统电源策略");
  notify(s);
}

// --- settings ---------------------------------------------------------------

Result<power::Status> Manager::SetConfig(const Change& c) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrPowerStopped());
  Config next = cfg_;
  bool modeChanged = false, idleChanged = false, manualChanged = false;

  auto applyLegacy = [&](const std::string& word) {
    if (word == "off") {
      next.Mode = "off";
    } else if (word == "always" || word == "continuous") {
      next.Mode = "manual";
      if (!c.manualMinutes && next.ManualMinutes != 0) {
        next.ManualMinutes = 0;
        manualChanged = true;
      }
    } else {  // "idle_1h"
      next.Mode = "auto";
      if (!c.idleMinutes && next.IdleMinutes != 60) {
        next.IdleMinutes = 60;
        idleChanged = true;
      }
      if (!c.sleepOnIdle) next.SleepOnIdle = false;
    }
    modeChanged = next.Mode != cfg_.Mode;
  };
  auto isLegacy = [](const std::string& w) { return w == "always" || w == "continuous" || w == "idle_1h"; };

  if (c.policy) {
    if (*c.policy != "off" && !isLegacy(*c.policy)) {
      return Fail(Code::kInvalid, "睡眠策略无效，仅支持关闭、空闲 1 小时后睡眠或持续防止睡眠");
    }
    applyLegacy(*c.policy);
  } else if (c.mode) {
    if (isLegacy(*c.mode)) {
      applyLegacy(*c.mode);
    } else if (*c.mode == "off" || *c.mode == "auto" || *c.mode == "manual") {
      next.Mode = *c.mode;
      modeChanged = next.Mode != cfg_.Mode;
    } else {
      return Fail(Code::kInvalid, "防睡眠模式无效，仅支持关闭、自动或手动");
    }
  }
  if (c.idleMinutes) {
    if (!oneOf(*c.idleMinutes, {30, 60, 120})) return Fail(Code::kInvalid, "空闲等待时长无效，仅支持 30、60 或 120 分钟");
    idleChanged = idleChanged || *c.idleMinutes != next.IdleMinutes;
    next.IdleMinutes = *c.idleMinutes;
  }
  if (c.sleepOnIdle) next.SleepOnIdle = *c.sleepOnIdle;
  if (c.manualMinutes) {
    if (!oneOf(*c.manualMinutes, {0, 60, 240})) return Fail(Code::kInvalid, "手动保持时长无效，仅支持 1 小时、4 小时或一直");
    manualChanged = manualChanged || *c.manualMinutes != next.ManualMinutes;
    next.ManualMinutes = *c.manualMinutes;
  }
  if (c.lidAwake == true && !lidCapable_) return Fail(Code::kUnsupported, "仅 Mac 笔记本支持合盖时保持运行");

  std::optional<bool> lidTarget;
  if (c.lidAwake) {
    lidTarget = *c.lidAwake;
  } else if (next.Mode == "off" && modeChanged && (cfg_.LidAwake || lidApplied_)) {
    lidTarget = false;
  }

  // The lid change talks to the helper: without the lock.
  std::optional<lidOutcome> lid;
  if (lidTarget) {
    lock.unlock();
    if (*lidTarget) {
      auto on = lidTurnOn();
      if (!on) return Fail(on.error());
      lid = std::move(*on);
    } else {
      TRY(lidTurnOff());
      lid = lidOutcome{.on = false};
    }
    lock.lock();
    if (closed_) {
      lock.unlock();
      if (lid->on && o_.Helper) (void)o_.Helper->DisableLidAwake();
      return Fail(ErrPowerStopped());
    }
  }

  if (lid) applyLidOutcomeLocked(*lid);
  if (lid) next.LidAwake = cfg_.LidAwake;

  // What the new mode needs is made ready first (the keep-awake, the end of
  // a manual countdown) and saved; only then do the settings, the timers and
  // the reason change, so a refusal leaves everything running as it was.
  const bool holds = next.Mode == "manual" || (next.Mode == "auto" && busyCount_ > 0);
  const bool tookHold = holds && !release_;
  if (holds) {
    if (auto held = holdLocked(); !held) {
      lock.unlock();
      if (next.Mode == "manual") {
        logf(fmt::format("电源：开启手动防睡眠失败（{}）", held.error()));
        return Fail(Code::kUnavailable, "无法开启手动防睡眠，请稍后重试");
      }
      logf(fmt::format("电源：开启防睡眠失败（{}）", held.error()));
      return Fail(Code::kUnavailable, "无法开启防睡眠，请稍后重试");
    }
  }
  bool restartManual = false;
  if (next.Mode == "manual" && next.ManualMinutes != 0) {
    const TimePoint t = now();
    if (modeChanged || manualChanged || UnixMillis(t) >= next.ManualUntil) {
      next.ManualUntil = UnixMillis(t + duration_cast<SysDur>(minutes(next.ManualMinutes)));
      restartManual = true;
    }
  } else {
    next.ManualUntil = 0;
  }
  if (auto saved = saveDiskLocked(next); !saved) {
    if (tookHold) releaseLocked();
    lock.unlock();
    logf(fmt::format("电源：保存电源配置失败（{}）", saved.error()));
    // The cause goes to the caller: a full disk, a newer file, a folder in
    // the file's place.
    return Fail(saved.error().code == Code::kNoSpace ? Code::kNoSpace : Code::kIO,
                fmt::format("无法保存电源设置：{}", saved.error().message));
  }

  cfg_ = next;
  bool checkNow = false;
  if (cfg_.Mode == "auto") {
    stopManualTimerLocked();
    if (busyCount_ > 0) {
      stopIdleTimerLocked();
      reason_ = "busy";
    } else if (modeChanged || reason_ != "cooldown") {
      stopIdleTimerLocked();
      reason_ = "idle";
      releaseLocked();
    } else if (idleChanged && idleStart_) {
      const TimePoint start = *idleStart_;
      const TimePoint end = start + duration_cast<SysDur>(minutes(cfg_.IdleMinutes));
      const TimePoint t = now();
      if (end > t) {
        armIdleTimerLocked(duration_cast<Duration>(end - t), start, UnixMillis(end));
      } else {
        stopIdleTimerLocked();
        reason_ = "idle";
        releaseLocked();
        checkNow = true;
      }
    }
  } else if (cfg_.Mode == "manual") {
    stopIdleTimerLocked();
    reason_ = "manual";
    if (restartManual) armManualTimerLocked(minutes(cfg_.ManualMinutes));
    else if (cfg_.ManualMinutes == 0) stopManualTimerLocked();
  } else {
    stopIdleTimerLocked();
    stopManualTimerLocked();
    reason_ = "off";
    releaseLocked();
  }

  if (checkNow) {
    armAutoSleepCheckLocked(Duration::zero(), cfg_.SleepOnIdle);
  } else if (cfg_.Mode == "auto" && reason_ == "idle") {
    armAutoSleepCheckLocked(minutes(cfg_.IdleMinutes), false);
  }
  power::Status s = statusLocked();
  lock.unlock();
  notify(s);
  return s;
}

// --- sleeping on request, remote use, closing -------------------------------

vesk::Status Manager::ScheduleSleep(Duration delay) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrPowerStopped());
  if (!canSleep_) return Fail(ErrSleepUnsupported());
  if (delay <= Duration::zero()) delay = sleepDelay_;
  const uint64_t gen = ++sleepGen_;
  cancelLocked(sleepTimer_);
  sleepTimer_ = timers_->After(delay, [this, gen] {
    {
      std::lock_guard lock(mu_);
      if (closed_ || gen != sleepGen_) return;
      sleepTimer_ = 0;
    }
    logf("电源：执行远程立即睡眠");
    if (auto slept = o_.SleepNow(); !slept) logf(fmt::format("电源：立即睡眠失败（{}）", slept.error()));
  });
  return {};
}

void Manager::NoteRemoteActivity() {
  std::lock_guard lock(mu_);
  if (closed_ || cfg_.Mode != "auto") return;
  lastRemote_ = now();
  autoSlept_ = false;
}

vesk::Status Manager::Close() {
  bool lidWasOn = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    probeStop_.request_stop();
    stopIdleTimerLocked();
    stopManualTimerLocked();
    ++sleepGen_;
    cancelLocked(sleepTimer_);
    releaseLocked();
    lidWasOn = lidApplied_ || cfg_.LidAwake;
    resetLidLeaseLocked();
  }
  timers_->Stop();
  if (probe_.joinable()) probe_.join();
  vesk::Status result;
  if (lidWasOn && o_.Helper) {
    if (auto off = o_.Helper->DisableLidAwake(); !off && !Is(off.error(), ErrHelperSetupNeeded())) {
      logf(fmt::format("电源：服务退出恢复合盖休眠失败（{}）", off.error()));
      result = off;
    }
  }
  auto closed = o_.Guard->Close();
  if (result && !closed) result = closed;
  return result;
}

}  // namespace vesk::power
