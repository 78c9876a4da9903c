// The power package's failures. Well-known ones are single values compared by
// identity (`Is`); a lockout and an unlock that failed for a reason other
// than a wrong password carry more than a text (`Failure`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace vesk::power {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

Error ErrPowerStopped();        // "电脑电源管理已停止"
Error ErrSleepUnsupported();    // "当前系统不支持立即睡眠"
Error ErrHelperUnsupported();   // "当前系统不支持合盖保持运行和远程解锁"
Error ErrHelperSetupNeeded();   // "需要管理员密码完成首次授权"
Error ErrNoResponse();          // "电脑未响应，请稍后重试"
Error ErrHelperOutdated();      // "电源助手版本较旧，请重新授权以完成升级"
Error ErrAuthCancelled();       // "已取消管理员授权"
Error ErrAdminPasswordWrong();  // "管理员密码不正确"
Error ErrNotAdmin();            // "当前电脑账号没有管理员权限"
Error ErrAdminPasswordEmpty();  // "请输入电脑管理员密码"
Error ErrPasswordEmpty();       // "请输入密码"
Error ErrNotLocked();           // "电脑当前未锁屏"
Error ErrPasswordWrong();       // "密码不正确"
Error ErrChallengeInvalid();    // "解锁凭证已过期或已使用，请重试"
Error ErrUnlockRateLimited();   // "连续解锁失败次数过多，请稍后再试"

// Identity of the values above: same code and same text.
bool Is(const Error& err, const Error& value);

// A wrong login or administrator password, or a missing administrator
// right: what the lockout counts.
bool IsCredentialFailure(const Error& err);

// A lockout answer.
struct UnlockRateLimitError {
  TimePoint LockedUntil;
  int64_t RetryAfterSec = 0;

  // `RetryAfterSec` when above 0, else the whole seconds left until
  // `LockedUntil` (rounded up) seen from `now`; at least 1.
  int64_t Seconds(TimePoint now) const;
  // "连续解锁失败次数过多，请 %d 分钟后再试", the minutes rounded up.
  std::string Text(TimePoint now) const;
};

// The lockout answer of a lock ending at `until`, seen from `now`.
UnlockRateLimitError NewUnlockRateLimitError(TimePoint now, TimePoint until);

// An unlock failure that is not a wrong password; its text is `Message`.
struct NonCredentialUnlockError {
  std::string Code;
  std::string Message;
};

// What the unlock and helper operations answer on failure. `err` is always
// set (the text a user sees); a lockout also carries `rateLimit` (then `err`
// has the code of `ErrUnlockRateLimited`), an unlock blocked for another
// reason `nonCredential`.
struct Failure {
  Error err;
  std::optional<UnlockRateLimitError> rateLimit;
  std::optional<NonCredentialUnlockError> nonCredential;

  Failure() = default;
  Failure(Error e) : err(std::move(e)) {}  // NOLINT: every plain error is a failure
  static Failure RateLimited(UnlockRateLimitError e, TimePoint now);
  static Failure NonCredential(NonCredentialUnlockError e);
  const std::string& what() const { return err.message; }
};

template <class T>
using Outcome = std::expected<T, Failure>;

}  // namespace vesk::power
