// The remote-unlock guard: one-time challenges bound to a device, the count
// of wrong passwords and the lockout it starts, and the audit trail. Lives
// inside the power manager; nothing of it is stored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "power/errors.h"

namespace vesk::power {

struct UnlockAuditEvent {
  TimePoint Time;
  std::string DeviceID;
  std::string Outcome;
  std::string Detail;
};

class unlockGuard {
 public:
  struct Options {
    std::function<TimePoint()> now;
    int maxFailures = 5;
    Duration cooldown = std::chrono::seconds(300);
    std::function<void(std::string_view)> log;
    // The random source; empty: the system's.
    std::function<vesk::Status(std::span<unsigned char>)> random;
  };
  explicit unlockGuard(Options o);

  // (nonce, expiry in Unix ms). A lockout answers without an audit record.
  Outcome<std::pair<std::string, int64_t>> issue(const std::string& deviceID);
  // Uses the challenge up, whatever follows.
  Outcome<void> consume(const std::string& deviceID, std::string_view nonce);
  // (lock end, locked)
  std::pair<TimePoint, bool> recordFailure(const std::string& deviceID, const std::string& detail);
  void recordSuccessDetail(const std::string& deviceID, const std::string& detail);
  void recordNote(const std::string& deviceID, const std::string& outcome, const std::string& detail);
  // The lock end in Unix ms during a lockout, else 0.
  int64_t lockedUntilMillis();

  std::vector<UnlockAuditEvent> audits() const;
  size_t openChallenges() const;

  static constexpr Duration kTTL = std::chrono::seconds(60);
  static constexpr size_t kMaxChallenges = 32;
  static constexpr size_t kMaxAudits = 64;

 private:
  struct entry {
    std::string deviceID;
    TimePoint expiresAt;
  };
  void pruneLocked(TimePoint now);
  void recordLocked(TimePoint t, const std::string& deviceID, std::string outcome, std::string detail);

  const Options o_;
  mutable std::mutex mu_;
  std::map<std::string, entry> challenges_;  // guarded by mu_
  int failures_ = 0;                         // guarded by mu_
  TimePoint lockedUntil_{};                  // guarded by mu_; epoch: none
  std::deque<UnlockAuditEvent> audits_;      // guarded by mu_
};

int64_t UnixMillis(TimePoint t);

}  // namespace vesk::power
