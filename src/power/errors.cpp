#include "power/errors.h"

#include <fmt/format.h>

namespace vesk::power {

Error ErrPowerStopped() { return Error(Code::kCanceled, "电脑电源管理已停止"); }
Error ErrSleepUnsupported() { return Error(Code::kUnsupported, "当前系统不支持立即睡眠"); }
Error ErrHelperUnsupported() { return Error(Code::kUnsupported, "当前系统不支持合盖保持运行和远程解锁"); }
Error ErrHelperSetupNeeded() { return Error(Code::kUnavailable, "需要管理员密码完成首次授权"); }
Error ErrNoResponse() { return Error(Code::kTimeout, "电脑未响应，请稍后重试"); }
Error ErrHelperOutdated() { return Error(Code::kUnavailable, "电源助手版本较旧，请重新授权以完成升级"); }
Error ErrAuthCancelled() { return Error(Code::kCanceled, "已取消管理员授权"); }
Error ErrAdminPasswordWrong() { return Error(Code::kPermission, "管理员密码不正确"); }
Error ErrNotAdmin() { return Error(Code::kPermission, "当前电脑账号没有管理员权限"); }
Error ErrAdminPasswordEmpty() { return Error(Code::kInvalid, "请输入电脑管理员密码"); }
Error ErrPasswordEmpty() { return Error(Code::kInvalid, "请输入密码"); }
Error ErrNotLocked() { return Error(Code::kInvalid, "电脑当前未锁屏"); }
Error ErrPasswordWrong() { return Error(Code::kPermission, "密码不正确"); }
Error ErrChallengeInvalid() { return Error(Code::kPermission, "解锁凭证已过期或已使用，请重试"); }
Error ErrUnlockRateLimited() { return Error(Code::kPermission, "连续解锁失败次数过多，请稍后再试"); }

bool Is(const Error& err, const Error& value) { return err.code == value.code && err.message == value.message; }

bool IsCredentialFailure(const Error& err) {
  return Is(err, ErrPasswordWrong()) || Is(err, ErrAdminPasswordWrong()) || Is(err, ErrNotAdmin());
}

namespace {

int64_t ceilSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  return duration_cast<seconds>(d + seconds(1) - nanoseconds(1)).count();
}

}  // namespace

int64_t UnlockRateLimitError::Seconds(TimePoint now) const {
  if (RetryAfterSec > 0) return RetryAfterSec;
  return std::max<int64_t>(1, ceilSeconds(LockedUntil - now));
}

std::string UnlockRateLimitError::Text(TimePoint now) const {
  int64_t minutes = (Seconds(now) + 59) / 60;
  return fmt::format("连续解锁失败次数过多，请 {} 分钟后再试", minutes);
}

UnlockRateLimitError NewUnlockRateLimitError(TimePoint now, TimePoint until) {
  int64_t secs = until > now ? ceilSeconds(until - now) : 0;
  return UnlockRateLimitError{.LockedUntil = until, .RetryAfterSec = std::max<int64_t>(1, secs)};
}

Failure Failure::RateLimited(UnlockRateLimitError e, TimePoint now) {
  Failure f(Error(ErrUnlockRateLimited().code, e.Text(now)));
  f.rateLimit = e;
  return f;
}

Failure Failure::NonCredential(NonCredentialUnlockError e) {
  Failure f(Error(Code::kPermission, e.Message));
  f.nonCredential = std::move(e);
  return f;
}

}  // namespace vesk::power
