// Remote screen unlock and the helper's authorisation: the unlock guard
// around the helper and the screen unlocker. Passwords stay in buffers that
// are wiped when the operation returns; no log line, record or reply holds
// one.
#include <string>

#include "osutil/power.h"
#include "power/manager.h"

namespace vesk::power {
namespace {

// A private copy of a password, wiped on scope exit.
class secretCopy {
 public:
  explicit secretCopy(std::span<const char> from) : bytes_(from.begin(), from.end()) {}
  ~secretCopy() { osutil::ZeroBytes(bytes_); }
  secretCopy(const secretCopy&) = delete;
  secretCopy& operator=(const secretCopy&) = delete;
  std::span<const char> span() const { return {bytes_.data(), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

// Wipes the caller's buffer when the operation returns.
struct wipeOnExit {
  std::span<char> bytes;
  ~wipeOnExit() { osutil::ZeroBytes(bytes); }
};

}  // namespace

bool Manager::waitHelperReady(HelperClient* helper) {
  // Not scaled: the helper's own start-up takes real time.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.HelperReadyTimeout);
  bool ready = helper->Ready();
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    o_.Pause(std::chrono::milliseconds(80));
    ready = helper->Ready();
  }
  return ready;
}

Outcome<void> Manager::invokeScreenUnlock(HelperClient* helper, std::span<const char> password) {
  if (o_.ScreenUnlocker) return o_.ScreenUnlocker(password);
  return helper->UnlockScreen(password);
}

power::Status Manager::markUnlocked(const std::string& deviceID, const std::string& detail) {
  unlock_->recordSuccessDetail(deviceID, detail);
  power::Status s;
  {
    std::lock_guard lock(mu_);
    locked_ = false;
    helperReady_ = true;
    s = statusLocked();
  }
  notify(s);
  return s;
}

Failure Manager::recordUnlockError(const std::string& deviceID, const Failure& err) {
  if (IsCredentialFailure(err.err)) {
    auto [until, locked] = unlock_->recordFailure(deviceID, "锁屏解锁验证未通过");
    if (locked) {
      power::Status s = Status();
      notify(s);
      const TimePoint t = now();
      return Failure::RateLimited(NewUnlockRateLimitError(t, until), t);
    }
    return err;
  }
  unlock_->recordNote(deviceID, "unlock_blocked", err.nonCredential ? err.nonCredential->Code : "解锁未完成");
  return err;
}

Outcome<std::pair<std::string, int64_t>> Manager::IssueUnlockChallenge(const std::string& deviceID) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrPowerStopped());
  }
  return unlock_->issue(deviceID);
}

int64_t Manager::UnlockLockedUntil(const std::string& deviceID) { return unlock_->lockedUntilMillis(deviceID); }

Outcome<bool> Manager::Unlock(const std::string& deviceID, std::string_view nonce, std::span<char> password) {
  wipeOnExit wipe{password};
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrPowerStopped());
    helper = o_.Helper;
  }
  if (auto used = unlock_->consume(deviceID, nonce); !used) return std::unexpected(used.error());
  if (password.empty()) return std::unexpected(ErrPasswordEmpty());
  if (!helper) {
    unlock_->recordNote(deviceID, "helper_unavailable", "当前系统不支持特权助手");
    return std::unexpected(ErrHelperUnsupported());
  }
  helperResponse state = probeHelper(helper.get());
  if (!state.ok || state.outdated()) {
    {
      std::lock_guard lock(mu_);
      helperReady_ = state.ok;
      helperOutdated_ = state.outdated();
    }
    if (state.outdated()) {
      unlock_->recordNote(deviceID, "helper_unavailable", "电源助手需要升级");
      return std::unexpected(ErrHelperOutdated());
    }
    unlock_->recordNote(deviceID, "helper_unavailable", "电源助手未安装或未就绪");
    return std::unexpected(ErrHelperSetupNeeded());
  }
  auto notLocked = [&] {
    power::Status s;
    {
      std::lock_guard lock(mu_);
      locked_ = false;
      s = statusLocked();
    }
    notify(s);
    unlock_->recordNote(deviceID, "not_locked", "主机已处于解锁状态");
    return true;
  };
  if (o_.ScreenLockedFn && !o_.ScreenLockedFn()) {
    power::Status s;
    bool wasLocked = false;
    {
      std::lock_guard lock(mu_);
      wasLocked = std::exchange(locked_, false);
      s = statusLocked();
    }
    if (wasLocked) notify(s);
    unlock_->recordNote(deviceID, "not_locked", "主机已处于解锁状态");
    return true;
  }
  auto unlocked = invokeScreenUnlock(helper.get(), password);
  if (unlocked) {
    markUnlocked(deviceID, "远程解锁成功");
    return false;
  }
  if (Is(unlocked.error().err, ErrNotLocked())) return notLocked();
  return std::unexpected(recordUnlockError(deviceID, unlocked.error()));
}

Outcome<power::Status> Manager::InstallHelper() {
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrPowerStopped());
    if (!o_.Helper) return std::unexpected(ErrHelperUnsupported());
    helper = o_.Helper;
  }
  if (auto done = helper->Install(); !done) return std::unexpected(done.error());
  const bool ready = waitHelperReady(helper.get());
  power::Status s;
  {
    std::lock_guard lock(mu_);
    helperReady_ = ready;
    if (ready) helperOutdated_ = false;
    s = statusLocked();
  }
  notify(s);
  if (!ready) return std::unexpected(ErrNoResponse());
  return s;
}

Outcome<power::Status> Manager::UninstallHelper() {
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrPowerStopped());
    if (!o_.Helper) return std::unexpected(ErrHelperUnsupported());
    helper = o_.Helper;
  }
  if (auto done = helper->Uninstall(); !done) return std::unexpected(done.error());
  power::Status s;
  {
    std::lock_guard lock(mu_);
    removalResetLocked();
    s = statusLocked();
  }
  notify(s);
  return s;
}

std::pair<Manager::InstallResult, std::optional<Failure>> Manager::InstallHelperWithPassword(
    const std::string& deviceID, std::string_view nonce, std::span<char> password, bool unlockAfter) {
  secretCopy secret(password);
  osutil::ZeroBytes(password);
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, Failure(ErrPowerStopped())};
    helper = o_.Helper;
  }
  if (auto used = unlock_->consume(deviceID, nonce); !used) return {{}, used.error()};
  if (secret.empty()) return {{.status = Status()}, Failure(ErrAdminPasswordEmpty())};
  if (!helper) {
    unlock_->recordNote(deviceID, "helper_unavailable", "当前系统不支持特权助手");
    return {{.status = Status()}, Failure(ErrHelperUnsupported())};
  }
  if (auto done = helper->InstallWithPassword(secret.span()); !done) {
    const Error& err = done.error();
    if (IsCredentialFailure(err)) {
      auto [until, locked] =
          unlock_->recordFailure(deviceID, Is(err, ErrNotAdmin()) ? "账号无管理员权限" : "管理员密码验证未通过");
      power::Status s = Status();
      if (locked) {
        notify(s);
        const TimePoint t = now();
        return {{.status = s}, Failure::RateLimited(NewUnlockRateLimitError(t, until), t)};
      }
      return {{.status = s}, Failure(err)};
    }
    unlock_->recordNote(deviceID, "install_failed", "电源助手安装执行失败");
    return {{.status = Status()}, Failure(err)};
  }
  const bool ready = waitHelperReady(helper.get());
  power::Status s;
  {
    std::lock_guard lock(mu_);
    helperReady_ = ready;
    if (ready) helperOutdated_ = false;
    s = statusLocked();
  }
  notify(s);
  if (!ready) {
    unlock_->recordNote(deviceID, "helper_unavailable", "电源助手已安装但未在限时内响应");
    return {{.status = s}, Failure(ErrNoResponse())};
  }
  if (!unlockAfter) {
    unlock_->recordSuccessDetail(deviceID, "远程授权安装电源助手成功");
    return {{.status = Status()}, std::nullopt};
  }
  auto unlockedState = [&](std::string_view detail) { return markUnlocked(deviceID, std::string(detail)); };
  if (o_.ScreenLockedFn && !o_.ScreenLockedFn()) {
    return {{.alreadyUnlocked = true, .status = unlockedState("远程授权安装电源助手成功（主机未锁屏）")}, std::nullopt};
  }
  secretCopy second(secret.span());
  auto unlocked = invokeScreenUnlock(helper.get(), second.span());
  if (unlocked) return {{.status = unlockedState("远程授权安装电源助手并解锁成功")}, std::nullopt};
  if (Is(unlocked.error().err, ErrNotLocked())) {
    return {{.alreadyUnlocked = true, .status = unlockedState("远程授权安装电源助手成功（主机未锁屏）")}, std::nullopt};
  }
  Failure f = recordUnlockError(deviceID, unlocked.error());
  return {{.status = Status()}, f};
}

std::pair<power::Status, std::optional<Failure>> Manager::UninstallHelperWithPassword(const std::string& deviceID,
                                                                                      std::string_view nonce,
                                                                                      std::span<char> password) {
  secretCopy secret(password);
  osutil::ZeroBytes(password);
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, Failure(ErrPowerStopped())};
    helper = o_.Helper;
  }
  if (auto used = unlock_->consume(deviceID, nonce); !used) return {{}, used.error()};
  if (secret.empty()) return {Status(), Failure(ErrAdminPasswordEmpty())};
  if (!helper) {
    unlock_->recordNote(deviceID, "helper_unavailable", "当前系统不支持特权助手");
    return {Status(), Failure(ErrHelperUnsupported())};
  }
  if (auto done = helper->UninstallWithPassword(secret.span()); !done) {
    const Error& err = done.error();
    if (IsCredentialFailure(err)) {
      auto [until, locked] =
          unlock_->recordFailure(deviceID, Is(err, ErrNotAdmin()) ? "账号无管理员权限" : "管理员密码验证未通过");
      power::Status s = Status();
      if (locked) {
        notify(s);
        const TimePoint t = now();
        return {s, Failure::RateLimited(NewUnlockRateLimitError(t, until), t)};
      }
      return {s, Failure(err)};
    }
    return {Status(), Failure(err)};
  }
  unlock_->recordSuccessDetail(deviceID, "远程卸载电源助手成功");
  power::Status s;
  {
    std::lock_guard lock(mu_);
    removalResetLocked();
    s = statusLocked();
  }
  notify(s);
  return {s, std::nullopt};
}

}  // namespace vesk::power
