// The remote-unlock guard: one-time challenges bound to a device, the count
// of wrong passwords and the lockout it starts, and the audit trail. Lives
// inside the power manager; nothing of it is stored.
//
// Each caller (a paired device by its id; "" for callers without one) has
// challenges, a count and a lockout of its own, so that one device's wrong
// passwords, its many challenges or its tries with another's nonce never use
// up or lock out what the others hold.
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
  // Uses the challenge up, whatever follows; a challenge of another caller
  // stays with it.
  Outcome<void> consume(const std::string& deviceID, std::string_view nonce);
  // (lock end, locked)
  std::pair<TimePoint, bool> recordFailure(const std::string& deviceID, const std::string& detail);
  void recordSuccessDetail(const std::string& deviceID, const std::string& detail);
  void recordNote(const std::string& deviceID, const std::string& outcome, const std::string& detail);
  // The lock end of the caller in Unix ms during its lockout, else 0; the
  // status reports that of the callers without a device.
  int64_t lockedUntilMillis(const std::string& deviceID = "");

  std::vector<UnlockAuditEvent> audits() const;
  size_t openChallenges() const;

  static constexpr Duration kTTL = std::chrono::seconds(60);
  static constexpr size_t kMaxChallenges = 32;
  static constexpr size_t kMaxChallengesPerCaller = 8;
  static constexpr size_t kMaxAudits = 64;

 private:
  struct entry {
    std::string deviceID;
    TimePoint expiresAt;
  };
  struct caller {
    int failures = 0;
    TimePoint lockedUntil{};  // epoch: none
  };
  void pruneLocked(TimePoint now);
  // Drops the caller's entry once it holds nothing.
  void forgetIdleLocked(const std::string& deviceID, TimePoint now);
  bool lockedLocked(const std::string& deviceID, TimePoint now, TimePoint* until) const;
  void recordLocked(TimePoint t, const std::string& deviceID, std::string outcome, std::string detail);

  const Options o_;
  mutable std::mutex mu_;
  std::map<std::string, entry> challenges_;  // guarded by mu_
  std::map<std::string, caller> callers_;    // by device id; guarded by mu_
  std::deque<UnlockAuditEvent> audits_;      // guarded by mu_
};

int64_t UnixMillis(TimePoint t);

}  // namespace vesk::power
