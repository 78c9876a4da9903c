// Who may drive the desktop now: the single write lease, held by an agent
// session ("session:<id>") or a command-line call ("cli:<unix ns>",
// "cli:ephemeral"), with every other driver refused by name. The same
// object keeps the emergency-stop generation that running actions check,
// the pause a person's touch causes, the tasks an emergency stop cancels,
// and the one high-risk confirmation that waits for the user's answer.
//
// One action: `trackTask`, `AcquireWrite`, `RenewWrite` before each step,
// `WaitConfirm` for a high-risk step, then `HoldWrite` (the owner's timer
// later calls `ReleaseHeldWrite`), `ReleaseWrite`, or `cancelWrite` when the
// caller went away.
//
// All methods are safe from any thread. `onChange` runs after every change,
// always with the lock released (it reads `Snapshot` again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer/scope.h"
#include "computer/wall_clock.h"
#include "computerapi/status.h"

namespace vesk::computer {

// "检测到人工介入急停，已立即停止自动操控并交还控制权": a person took over.
Error ErrManualTakeover();
// The emergency stop's error: the takeover text and the reason in
// full-width parentheses; it still counts as `ErrManualTakeover`.
Error ManualTakeoverError(std::string_view reason);
bool IsManualTakeover(const Error& e);
// "用户已拒绝执行该高危动作并接管控制".
Error ErrConfirmRejected();
bool IsConfirmRejected(const Error& e);
// "高危动作等待用户确认超时，已自动取消".
Error ErrConfirmTimeout();
bool IsConfirmTimeout(const Error& e);

// "cfm_" and 16 lower-case hexadecimal digits from the system's random
// source ("cfm_" and the Unix time in nanoseconds if that fails).
std::string makeConfirmID();

inline constexpr std::chrono::seconds kLeaseTTL{30};
inline constexpr std::chrono::seconds kConfirmTimeout{120};
inline constexpr std::chrono::seconds kConfirmKeepAlive{5};
// A pause without an auto-stop time stops on its own after this long.
inline constexpr std::chrono::milliseconds kPauseAutoStop{6000};

enum class AbortWhen { kAlways, kOnlyIfActive };

class LeaseCoordinator {
 public:
  // An empty clock is the system's.
  explicit LeaseCoordinator(std::function<void()> onChange = {}, std::shared_ptr<WallClock> clock = nullptr);
  LeaseCoordinator(const LeaseCoordinator&) = delete;
  LeaseCoordinator& operator=(const LeaseCoordinator&) = delete;

  struct Grant {
    uint64_t token = 0;     // this lease's; tokens only grow
    uint64_t abortGen = 0;  // the emergency-stop generation it started in
  };
  // A new lease when there is none or the current one only lingers
  // (`HoldWrite`); otherwise refused with a text that names the holder. An
  // empty holder is "session:<sessionID>", or "cli:ephemeral" without one.
  [[nodiscard]] Result<Grant> AcquireWrite(std::string_view holder, std::string_view sessionID,
                                           std::string_view sessionTitle, std::string_view action);
  // Extends the lease with `token` (none: nothing to do, not an error);
  // fails only when an emergency stop came after `abortGen`.
  [[nodiscard]] vesk::Status RenewWrite(uint64_t token, uint64_t abortGen);
  // The action is over but the lease lingers for `hold` (a new acquirer of
  // any holder replaces it). A hold of 0 or less releases at once; false
  // then, and when the lease is not this one's or waits for a confirmation.
  bool HoldWrite(uint64_t token, std::chrono::milliseconds hold);
  // Ends a lingering lease unless it is paused or waits; true when it did.
  bool ReleaseHeldWrite(uint64_t token);
  // Ends this token's lease, paused or not, unless it waits for a confirmation.
  void ReleaseWrite(uint64_t token);
  // The acting caller went away: ends its lease and counts as an abort with
  // `reason`, but only while no newer lease or abort came.
  bool cancelWrite(uint64_t token, uint64_t abortGen, std::string_view reason);
  // The emergency stop: a new generation, the lease and the confirmation
  // dropped, every tracked task cancelled with the stop's error. With
  // `kOnlyIfActive` nothing happens (false) unless a lease, a confirmation
  // or a task exists. An empty reason is "用户手动停止".
  bool abort(std::string_view reason, AbortWhen when = AbortWhen::kAlways);
  uint64_t AbortGeneration();

  struct Tracked {
    Scope scope;                // ends with the parent or with an emergency stop
    std::function<void()> done;  // call on every exit: forgets and ends the scope
  };
  // Work an emergency stop must cancel. `done` refers to this coordinator:
  // call it before the coordinator goes (its owner outlives its actions).
  Tracked trackTask(const Scope& parent);

  // Files `info` as the one pending confirmation and waits for the answer:
  // none when approved (the lease stays); `ErrConfirmRejected`,
  // `ErrConfirmTimeout` after 120 s, the emergency stop's error, or the
  // scope's cause otherwise, each of which drops the lease with `leaseToken`.
  // `created` hears the completed record once it is filed. The lease is kept
  // alive while the ticket waits.
  [[nodiscard]] vesk::Status WaitConfirm(const Scope& scope, std::string_view holder, uint64_t leaseToken,
                                         uint64_t abortGen,
                                         const std::function<void(const computerapi::PendingConfirm&)>& created,
                                         computerapi::PendingConfirm info);
  // The user's answer; refused when `id` (trimmed) names no waiting ticket.
  [[nodiscard]] vesk::Status ResolveConfirm(std::string_view id, bool approve);

  struct LeaseSnapshot {
    std::optional<computerapi::LeaseInfo> lease;
    std::optional<computerapi::PendingConfirm> pending;
    std::string lastAbortReason;
    int64_t lastAbortAt = 0;  // Unix ms; 0 when never
  };
  // Drops an expired lease first (then `onChange` runs).
  LeaseSnapshot Snapshot();
  std::optional<computerapi::PauseState> PauseSnapshot();
  // Pauses the current lease, whoever holds it; `autoStopAtMs` 0 or less
  // means 6 s from now. Nothing without a lease.
  void SetPaused(std::string_view reason, int64_t autoStopAtMs);
  void ClearPaused();

 private:
  using TimePoint = WallClock::TimePoint;

  struct ActiveLease {
    uint64_t token = 0;
    std::string holder;
    std::string sessionID;
    std::string sessionTitle;
    std::string action;
    TimePoint acquiredAt;
    TimePoint expiresAt;
    bool waitingConfirm = false;
    bool holding = false;
    bool paused = false;
    std::string pauseReason;
    TimePoint pausedAt;
    TimePoint pauseAutoStopAt;
  };
  struct Outcome {
    bool approved = false;
    std::optional<Error> err;  // set only by an emergency stop
  };
  struct Ticket {
    Scope scope;
    computerapi::PendingConfirm info;
    std::string holder;
    uint64_t leaseToken = 0;
    std::optional<Outcome> decision;  // guarded by mu_; set once
  };

  // True when it dropped an expired lease.
  bool cleanupExpiredLocked(TimePoint now);
  Error abortErrorLocked() const;
  void changed() const;

  std::function<void()> onChange_;
  std::shared_ptr<WallClock> clock_;

  std::mutex mu_;
  std::condition_variable_any decided_;  // a ticket got its decision
  std::map<uint64_t, CancelCauseFunc> tasks_;  // guarded by mu_
  uint64_t nextTask_ = 0;                     // guarded by mu_
  std::optional<ActiveLease> lease_;          // guarded by mu_
  std::shared_ptr<Ticket> pending_;           // guarded by mu_
  uint64_t nextLeaseToken_ = 0;               // guarded by mu_
  uint64_t abortGen_ = 0;                     // guarded by mu_
  std::string lastAbortReason_;               // guarded by mu_
  TimePoint lastAbortAt_;                     // guarded by mu_
};

}  // namespace vesk::computer
