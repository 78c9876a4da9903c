/*
 * Issues short-lived nonces per device and spends them once, while counting failed passwords and
 * starting a cooldown when the limit is reached. issue puts a nonce into challenges_ and consume
 * takes it out. recordFailure then raises the count in callers_, and recordSuccessDetail clears
 * it. The public operations take mu_ themselves, and the helpers ending in Locked expect it to be
 * held already; the mutex is not recursive, so a helper must not call a public method. The clock
 * and log callbacks run under mu_ too and must not call back into the guard.
 */
#include "power/unlock_guard.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/random.h"
#include "base/strings.h"

namespace vesk::power {
namespace {

// Unpadded output: a rest of one byte gives two characters and a rest of two gives three.
std::string base64URL(std::span<const unsigned char> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length: 24 bytes give 98 / 3 = 32, one byte gives 6 / 3 = 2.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// RFC 3339 with seconds and the local zone's offset.
std::string rfc3339Local(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  ::localtime_r(&secs, &local);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf, n) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is printed apart, so the division works on the magnitude: -12600 becomes "-", 3 and
  // 30, that is "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", std::string_view(buf, n), sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

unlockGuard::unlockGuard(Options o) : o_(std::move(o)) {}

// The comparison is strict, so a lock is over at the very instant lockedUntil names. *until is
// written only when the answer is true.
bool unlockGuard::lockedLocked(const std::string& deviceID, TimePoint now, TimePoint* until) const {
  auto it = callers_.find(deviceID);
  if (it == callers_.end() || !(it->second.lockedUntil > now)) return false;
  if (until) *until = it->second.lockedUntil;
  return true;
}

// An entry with a running count is kept even without a lock; dropping it would give the device its
// tries back.
void unlockGuard::forgetIdleLocked(const std::string& deviceID, TimePoint now) {
  auto it = callers_.find(deviceID);
  if (it != callers_.end() && it->second.failures == 0 && !(it->second.lockedUntil > now)) callers_.erase(it);
}

Outcome<std::pair<std::string, int64_t>> unlockGuard::issue(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  const TimePoint now = o_.now();
  if (TimePoint until; lockedLocked(deviceID, now, &until))
    return std::unexpected(Failure::RateLimited(NewUnlockRateLimitError(now, until), now));
  // Expired challenges go before the counting below, so that they neither fill a share nor cause
  // an eviction.
  pruneLocked(now);
  // The earliest challenge of the caller goes when it holds its share; when
  // all are taken, the earliest of whoever holds the most.
  std::map<std::string, size_t> held;
  for (const auto& [nonce, e] : challenges_) ++held[e.deviceID];
  const std::string* from = nullptr;
  if (held[deviceID] >= kMaxChallengesPerCaller) {
    from = &deviceID;
  } else if (challenges_.size() >= kMaxChallenges) {
    // held is ordered by device id and max_element returns the first of equals, so a tie falls on
    // the smallest id.
    auto most = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    from = &most->first;
  }
  // At most one entry leaves for the one that enters, so the total stays within kMaxChallenges.
  // from points at a key of held or at the argument; both outlive this block.
  if (from) {
    auto oldest = challenges_.end();
    for (auto it = challenges_.begin(); it != challenges_.end(); ++it)
      if (it->second.deviceID == *from && (oldest == challenges_.end() || it->second.expiresAt < oldest->second.expiresAt))
        oldest = it;
    if (oldest != challenges_.end()) challenges_.erase(oldest);
  }
  unsigned char raw[24];
  auto drawn = o_.random ? o_.random(raw) : SystemRandom(raw);
  if (!drawn) return std::unexpected(Failure(drawn.error()));
  std::string nonce = base64URL(raw);
  const TimePoint expires = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kTTL);
  challenges_[nonce] = entry{deviceID, expires};
  return std::pair{nonce, UnixMillis(expires)};
}

Outcome<void> unlockGuard::consume(const std::string& deviceID, std::string_view nonce) {
  std::lock_guard lock(mu_);
  const TimePoint now = o_.now();
  if (TimePoint until; lockedLocked(deviceID, now, &until)) {
    recordLocked(now, deviceID, "rate_limited", "处于冷却锁定期");
    return std::unexpected(Failure::RateLimited(NewUnlockRateLimitError(now, until), now));
  }
  // An expired nonce vanishes here, so it is reported below as unknown or used.
  pruneLocked(now);
  nonce = TrimSpace(nonce);
  if (nonce.empty()) {
    recordLocked(now, deviceID, "replay", "缺少一次性挑战凭证");
    return std::unexpected(ErrChallengeInvalid());
  }
  auto it = challenges_.find(std::string(nonce));
  if (it == challenges_.end()) {
    recordLocked(now, deviceID, "replay", "挑战不存在或已使用");
    return std::unexpected(ErrChallengeInvalid());
  }
  // Another caller's challenge is not spent by this one's try.
  const bool theirs = it->second.deviceID != deviceID;
  // Both answers are taken before the erase, which invalidates the iterator.
  const bool expired = it->second.expiresAt <= now;
  if (!theirs) challenges_.erase(it);
  if (theirs || expired) {
    recordLocked(now, deviceID, "replay", "挑战已过期或设备不匹配");
    return std::unexpected(ErrChallengeInvalid());
  }
  return {};
}

std::pair<TimePoint, bool> unlockGuard::recordFailure(const std::string& deviceID, const std::string& detail) {
  std::lock_guard lock(mu_);
  const TimePoint now = o_.now();
  // A failure during a lockout is neither counted nor recorded and does not extend the lock.
  if (TimePoint until; lockedLocked(deviceID, now, &until)) return {until, true};
  caller& c = callers_[deviceID];
  // With a limit of 5, calls one to four return here and the fifth starts the lockout.
  if (++c.failures < o_.maxFailures) {
    recordLocked(now, deviceID, "failed", detail);
    return {TimePoint{}, false};
  }
  // Zeroing the count gives the device a full set of tries after the cooldown, and lets
  // forgetIdleLocked drop the entry then.
  c.failures = 0;
  c.lockedUntil = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(o_.cooldown);
  const TimePoint until = c.lockedUntil;
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.deviceID == deviceID; });
  recordLocked(now, deviceID, "rate_limited",
               fmt::format("连续失败 {} 次，锁定至 {}", o_.maxFailures, rfc3339Local(until)));
  return {until, true};
}

// Erasing the whole entry clears the count and also a lock that is still running.
void unlockGuard::recordSuccessDetail(const std::string& deviceID, const std::string& detail) {
  std::lock_guard lock(mu_);
  callers_.erase(deviceID);
  recordLocked(o_.now(), deviceID, "success", detail);
}

void unlockGuard::recordNote(const std::string& deviceID, const std::string& outcome, const std::string& detail) {
  std::lock_guard lock(mu_);
  recordLocked(o_.now(), deviceID, outcome, detail);
}

// Not a pure read: once the lock has ended, the call also removes the caller's idle entry.
int64_t unlockGuard::lockedUntilMillis(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  const TimePoint now = o_.now();
  TimePoint until;
  if (lockedLocked(deviceID, now, &until)) return UnixMillis(until);
  forgetIdleLocked(deviceID, now);
  return 0;
}

std::vector<UnlockAuditEvent> unlockGuard::audits() const {
  std::lock_guard lock(mu_);
  return {audits_.begin(), audits_.end()};
}

size_t unlockGuard::openChallenges() const {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

void unlockGuard::pruneLocked(TimePoint now) {
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
}

// The log line must be formatted before the strings are moved into the event. It names an empty id
// "local", while the stored event keeps it empty. One event in and at most one out holds the trail
// at kMaxAudits, oldest first.
void unlockGuard::recordLocked(TimePoint t, const std::string& deviceID, std::string outcome, std::string detail) {
  if (o_.log) {
    o_.log(fmt::format("电源审计：远程解锁 device={} outcome={} detail={}", deviceID.empty() ? "local" : deviceID,
                       outcome, detail));
  }
  audits_.push_back(UnlockAuditEvent{t, deviceID, std::move(outcome), std::move(detail)});
  if (audits_.size() > kMaxAudits) audits_.pop_front();
}

}  // namespace vesk::power
