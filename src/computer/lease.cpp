/*
 * Arbitrates one write slot, `lease_`, and one confirmation ticket, `pending_`, both under `mu_`.
 * Two numbers tell a late caller from a current one: its token must match the lease, and its abort
 * generation must match the last stop. A confirmation joins two threads: `WaitConfirm` files a
 * shared ticket and sleeps, `ResolveConfirm` or `abort` writes a decision and unlinks it, and the
 * woken waiter settles the lease. Expiry is lazy: time alone changes nothing until `AcquireWrite`
 * or `Snapshot` looks. `changed` must run after `mu_` is released, because the callback takes it
 * again through `Snapshot`.
 */
#include "computer/lease.h"

#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::computer {
namespace {

// These texts are also the identity of their errors: the `Is...` checks search the message for
// them, not the code. Rewording one is harmless here, but an error text stored or matched
// elsewhere under the old wording would no longer be recognised.
constexpr std::string_view kManualTakeoverText = "检测到人工介入急停，已立即停止自动操控并交还控制权";
constexpr std::string_view kConfirmRejectedText = "用户已拒绝执行该高危动作并接管控制";
constexpr std::string_view kConfirmTimeoutText = "高危动作等待用户确认超时，已自动取消";
constexpr std::string_view kConfirmGoneText = "该确认请求已过期或已被处理";

// A substring search, so an error that was wrapped or given a suffix, such as the reason in
// `ManualTakeoverError`, still matches.
bool contains(const Error& e, std::string_view text) { return e.message.find(text) != std::string::npos; }

}  // namespace

Error ErrManualTakeover() { return Error(Code::kCanceled, std::string(kManualTakeoverText)); }
Error ManualTakeoverError(std::string_view reason) {
  return Error(Code::kCanceled, fmt::format("{}（{}）", kManualTakeoverText, reason));
}
bool IsManualTakeover(const Error& e) { return contains(e, kManualTakeoverText); }
Error ErrConfirmRejected() { return Error(Code::kPermission, std::string(kConfirmRejectedText)); }
bool IsConfirmRejected(const Error& e) { return contains(e, kConfirmRejectedText); }
Error ErrConfirmTimeout() { return Error(Code::kTimeout, std::string(kConfirmTimeoutText)); }
bool IsConfirmTimeout(const Error& e) { return contains(e, kConfirmTimeoutText); }

std::string makeConfirmID() {
  try {
    std::random_device rd;  // the kernel's random source
    // Two 32-bit draws make one 64-bit value, the first in the high half. The cast before the
    // shift matters: shifting a 32-bit value by 32 is undefined.
    const uint64_t v = (static_cast<uint64_t>(rd()) << 32) | static_cast<uint64_t>(rd());
    // The zero padding keeps the width at 16 digits even when the leading bits are zero: a value
    // of 255 gives "cfm_00000000000000ff".
    return fmt::format("cfm_{:016x}", v);
  } catch (const std::exception&) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("cfm_{}", ns);
  }
}

LeaseCoordinator::LeaseCoordinator(std::function<void()> onChange, std::shared_ptr<WallClock> clock)
    : onChange_(std::move(onChange)), clock_(clock ? std::move(clock) : SystemWallClock()) {}

void LeaseCoordinator::changed() const {
  if (onChange_) onChange_();
}

bool LeaseCoordinator::cleanupExpiredLocked(TimePoint now) {
  // A waiting or paused lease outlives its expiry time, since a person has yet to act. The end is
  // inclusive: at exactly `expiresAt` the lease is already over.
  if (!lease_ || lease_->waitingConfirm || lease_->paused || now < lease_->expiresAt) return false;
  lease_.reset();
  return true;
}

Error LeaseCoordinator::abortErrorLocked() const {
  // The reason can be empty because `cancelWrite` stores what it is given, unlike `abort`, which
  // fills in a default; the plain text avoids empty parentheses.
  return lastAbortReason_.empty() ? ErrManualTakeover() : ManualTakeoverError(lastAbortReason_);
}

Result<LeaseCoordinator::Grant> LeaseCoordinator::AcquireWrite(std::string_view holder, std::string_view sessionID,
                                                               std::string_view sessionTitle, std::string_view action) {
  std::string who(holder);
  // Callers with neither holder nor session share one name, so a second one meets the refusal for
  // the same holder, not the one that names another driver.
  if (who.empty()) who = sessionID.empty() ? "cli:ephemeral" : "session:" + std::string(sessionID);
  std::unique_lock lock(mu_);
  const TimePoint now = clock_->Now();
  // The result can be ignored: if this drops a lease, the branch below grants a new one and
  // announces both changes with a single notice.
  cleanupExpiredLocked(now);
  if (!lease_ || lease_->holding) {
    // Replacing a lingering lease needs no word to its old owner. The token is new, so the owner's
    // later `ReleaseHeldWrite` or `ReleaseWrite` no longer matches and cannot end this lease.
    lease_ = ActiveLease{.token = ++nextLeaseToken_,
                         .holder = std::move(who),
                         .sessionID = std::string(sessionID),
                         .sessionTitle = std::string(sessionTitle),
                         .action = std::string(action),
                         .acquiredAt = now,
                         .expiresAt = now + kLeaseTTL};
    // Both numbers are read under the same lock as the grant, so a stop that comes later is sure
    // to leave this grant with an older generation.
    Grant g{.token = lease_->token, .abortGen = abortGen_};
    lock.unlock();
    changed();
    return g;
  }
  if (lease_->holder == who) {
    if (lease_->waitingConfirm) {
      return Fail(Code::kExists,
                  "当前会话已有高危操作正在等待用户确认，请先在手机或电脑上完成确认或执行 vesk computer stop");
    }
    return Fail(Code::kExists, "当前会话上一条桌面操作尚未执行完毕，请等待完成后再发起新操作");
  }
  std::string label = !lease_->sessionTitle.empty() ? lease_->sessionTitle
                      : !lease_->sessionID.empty()  ? lease_->sessionID
                                                    : "另一个任务";
  std::string suffix;
  if (lease_->waitingConfirm) {
    suffix = "（正在等待用户确认高危操作）";
  } else {
    // Whole seconds, rounded half up; a lease about to end still shows 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lease_->expiresAt - now).count();
    const int64_t secs = left > 0 ? (left + 500) / 1000 : 0;
    suffix = fmt::format("（剩余租约 {} 秒）", secs > 0 ? secs : 1);
  }
  return Fail(Code::kExists,
              fmt::format("远程电脑当前正由「{}」操控中{}，请等待其完成或执行 vesk computer stop", label, suffix));
}

vesk::Status LeaseCoordinator::RenewWrite(uint64_t token, uint64_t abortGen) {
  std::lock_guard lock(mu_);
  // The generation is checked before the token. After a stop the lease is gone too, and looking at
  // the token first would report success to an action that must end.
  if (abortGen != abortGen_) return Fail(abortErrorLocked());
  // An expiry nobody looked at is renewed too: only a look drops a lease.
  if (lease_ && lease_->token == token) lease_->expiresAt = clock_->Now() + kLeaseTTL;
  return {};
}

bool LeaseCoordinator::HoldWrite(uint64_t token, std::chrono::milliseconds hold) {
  if (hold <= std::chrono::milliseconds::zero()) {
    // Must come before the lock below: `ReleaseWrite` takes `mu_` itself, and the mutex is not
    // recursive.
    ReleaseWrite(token);
    return false;
  }
  std::lock_guard lock(mu_);
  // A waiting lease belongs to `WaitConfirm` until its finish step, so it can be neither turned
  // into a lingering one here nor released by the two methods below.
  if (!lease_ || lease_->token != token || lease_->waitingConfirm) return false;
  lease_->holding = true;
  lease_->expiresAt = clock_->Now() + hold;
  return true;
}

bool LeaseCoordinator::ReleaseHeldWrite(uint64_t token) {
  {
    std::lock_guard lock(mu_);
    if (!lease_ || lease_->token != token || !lease_->holding || lease_->waitingConfirm || lease_->paused) return false;
    lease_.reset();
  }
  changed();
  return true;
}

void LeaseCoordinator::ReleaseWrite(uint64_t token) {
  {
    std::lock_guard lock(mu_);
    if (!lease_ || lease_->token != token || lease_->waitingConfirm) return;
    lease_.reset();
  }
  changed();
}

bool LeaseCoordinator::cancelWrite(uint64_t token, uint64_t abortGen, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    // Compares with the newest token ever issued, not with the current lease. An action whose
    // lease has already ended can therefore still count as an abort, as long as nobody acquired
    // after it.
    if (token != nextLeaseToken_ || abortGen != abortGen_) return false;
    lease_.reset();
    ++abortGen_;
    lastAbortReason_ = std::string(reason);
    lastAbortAt_ = clock_->Now();
  }
  changed();
  return true;
}

bool LeaseCoordinator::abort(std::string_view reason, AbortWhen when) {
  std::map<uint64_t, CancelCauseFunc> tasks;
  Error err;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the stop itself, so no lease or task can appear or vanish
    // between the test and the abort.
    if (when == AbortWhen::kOnlyIfActive && !lease_ && !pending_ && tasks_.empty()) return false;
    ++abortGen_;
    lastAbortReason_ = reason.empty() ? "用户手动停止" : std::string(reason);
    lastAbortAt_ = clock_->Now();
    lease_.reset();
    err = ManualTakeoverError(lastAbortReason_);
    // Only the coordinator's reference goes; the waiter holds its own, so the decision written
    // here is still readable when it wakes. The decision must be set before the notice, or the
    // waiter would find nothing and sleep again.
    if (pending_) {
      // Only one outcome ever reaches a ticket: it leaves `pending_` here.
      pending_->decision = Outcome{.approved = false, .err = err};
      pending_.reset();
      decided_.notify_all();
    }
    // Swapping empties the map under the lock but leaves the cancelling until after it. A cancel
    // callback may run code that calls `done`, which locks `mu_` and would deadlock.
    tasks.swap(tasks_);
  }
  for (auto& [id, cancel] : tasks) cancel(err);
  changed();
  return true;
}

uint64_t LeaseCoordinator::AbortGeneration() {
  std::lock_guard lock(mu_);
  return abortGen_;
}

LeaseCoordinator::Tracked LeaseCoordinator::trackTask(const Scope& parent) {
  auto [scope, cancel] = parent.WithCancelCause();
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextTask_;
    tasks_.emplace(id, cancel);
  }
  return {scope, [this, id, cancel] {
            {
              std::lock_guard lock(mu_);
              // After an emergency stop the id is already gone from the map and this erases
              // nothing, so `done` may be called on that path too.
              tasks_.erase(id);
            }
            cancel(std::nullopt);
          }};
}

vesk::Status LeaseCoordinator::WaitConfirm(const Scope& scope, std::string_view holder, uint64_t leaseToken,
                                           uint64_t abortGen,
                                           const std::function<void(const computerapi::PendingConfirm&)>& created,
                                           computerapi::PendingConfirm info) {
  auto ticket = std::make_shared<Ticket>();
  TimePoint start;
  {
    std::lock_guard lock(mu_);
    // A stop that came before filing could not have found this ticket, so its effect has to be
    // caught here, under the lock that files it.
    if (abortGen != abortGen_) return Fail(abortErrorLocked());
    if (auto cause = scope.Cause()) return Fail(std::move(*cause));
    if (pending_) return Fail(Code::kExists, "已有另一项高危操作正在等待用户确认");
    const TimePoint now = start = clock_->Now();
    if (info.ID.empty()) info.ID = makeConfirmID();
    info.CreatedAt = UnixMs(now);
    info.ExpiresAt = UnixMs(now + kConfirmTimeout);
    ticket->scope = scope;
    ticket->info = info;
    ticket->holder = std::string(holder);
    ticket->leaseToken = leaseToken;
    pending_ = ticket;
    // The ticket is filed even when no lease matches `leaseToken`; then there is simply no lease
    // to mark or keep alive.
    if (lease_ && lease_->token == leaseToken) {
      lease_->waitingConfirm = true;
      lease_->expiresAt = now + kLeaseTTL;
    }
  }
  changed();
  // Runs without the lock, so the callback may call back into the coordinator. An answer can
  // arrive before the wait below begins; it is not lost, because the wait tests the ticket's
  // decision and not just the notice.
  if (created) created(info);

  std::unique_lock lock(mu_);
  // The expiry filed with the confirmation (and shown to the user) is the one
  // waited for, however long the announcement took.
  const TimePoint timeout = start + kConfirmTimeout;
  TimePoint nextKeepAlive = start + kConfirmKeepAlive;
  bool approved = false;
  std::optional<Error> err;
  for (;;) {
    // Wakes at whichever comes first, so with no answer the loop turns at about 5 s, 10 s and so
    // on, and last at 120 s.
    clock_->WaitUntil(decided_, lock, scope, std::min(timeout, nextKeepAlive),
                      [&] { return ticket->decision.has_value() || scope.Done(); });
    // A recorded decision is looked at before the scope and the clock, so an answer given in time
    // counts even if the waiter wakes late.
    if (ticket->decision) {
      approved = ticket->decision->approved;
      if (ticket->decision->err) {
        approved = false;
        err = ticket->decision->err;
      } else if (!approved) {
        err = ErrConfirmRejected();
      }
      break;
    }
    if (scope.Done()) {
      err = scope.Cause().value_or(ErrCanceled());
      break;
    }
    const TimePoint now = clock_->Now();
    if (now >= timeout) {
      err = ErrConfirmTimeout();
      break;
    }
    if (now >= nextKeepAlive) {
      // The waiting flag already prevents expiry; this keeps the expiry time that `Snapshot`
      // reports ahead of the clock. Once the ticket is unlinked the lease is left alone.
      if (pending_ == ticket && lease_ && lease_->token == leaseToken) lease_->expiresAt = now + kLeaseTTL;
      nextKeepAlive = now + kConfirmKeepAlive;
    }
  }

  // The finish step: under the lock, so that a late answer finds no ticket.
  if (pending_ == ticket) pending_.reset();
  std::optional<Error> result;
  if (approved) {
    // An approval alone is not enough. `cancelWrite` raises the generation without deciding the
    // ticket, and the scope may have ended after the answer, so both are checked again before the
    // action may go on.
    if (abortGen != abortGen_) {
      result = ErrManualTakeover();
    } else {
      result = scope.Cause();
    }
  } else {
    result = err;
  }
  // After a stop a new driver may hold the slot; matching the token keeps this waiter from
  // dropping or changing that lease.
  if (lease_ && lease_->token == leaseToken) {
    if (!approved || result) {
      lease_.reset();
    } else {
      lease_->waitingConfirm = false;
      lease_->expiresAt = clock_->Now() + kLeaseTTL;
    }
  }
  lock.unlock();
  changed();
  if (result) return Fail(std::move(*result));
  return {};
}

vesk::Status LeaseCoordinator::ResolveConfirm(std::string_view id, bool approve) {
  const std::string_view trimmed = jsx::Trim(id);
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->scope.Done() || trimmed.empty() || trimmed != pending_->info.ID)
    return Fail(Code::kNotFound, std::string(kConfirmGoneText));
  // The lease is left to the waiter, which settles it and runs `changed`; that is why no notice is
  // sent here. Unlinking the ticket at once makes a second answer fail even before the waiter
  // wakes.
  pending_->decision = Outcome{.approved = approve};
  pending_.reset();
  decided_.notify_all();
  return {};
}

LeaseCoordinator::LeaseSnapshot LeaseCoordinator::Snapshot() {
  LeaseSnapshot out;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    dropped = cleanupExpiredLocked(clock_->Now());
    if (lease_) {
      out.lease = computerapi::LeaseInfo{.Holder = lease_->holder,
                                         .SessionID = lease_->sessionID,
                                         .SessionTitle = lease_->sessionTitle,
                                         .Action = lease_->action,
                                         .AcquiredAt = UnixMs(lease_->acquiredAt),
                                         .ExpiresAt = UnixMs(lease_->expiresAt),
                                         .WaitingConfirm = lease_->waitingConfirm};
    }
    if (pending_) out.pending = pending_->info;
    out.lastAbortReason = lastAbortReason_;
    out.lastAbortAt = UnixMs(lastAbortAt_);
  }
  // The callback reads `Snapshot` again, but that call finds no expired lease, so the recursion
  // ends after one level.
  if (dropped) changed();
  return out;
}

std::optional<computerapi::PauseState> LeaseCoordinator::PauseSnapshot() {
  std::lock_guard lock(mu_);
  if (!lease_ || !lease_->paused) return std::nullopt;
  return computerapi::PauseState{.Paused = true,
                                 .Reason = lease_->pauseReason,
                                 .PausedAt = UnixMs(lease_->pausedAt),
                                 .AutoStopAt = UnixMs(lease_->pauseAutoStopAt)};
}

void LeaseCoordinator::SetPaused(std::string_view reason, int64_t autoStopAtMs) {
  {
    std::lock_guard lock(mu_);
    if (!lease_) return;
    const TimePoint now = clock_->Now();
    // Pausing an already paused lease replaces the reason and restarts both times.
    lease_->paused = true;
    lease_->pauseReason = std::string(reason);
    lease_->pausedAt = now;
    // A positive value is an absolute Unix time in milliseconds, not a delay. It is only recorded
    // for `PauseSnapshot`; nothing in this class ends the pause when it comes.
    lease_->pauseAutoStopAt = autoStopAtMs > 0 ? TimePoint(std::chrono::milliseconds(autoStopAtMs))
                                               : now + kPauseAutoStop;
    lease_->expiresAt = now + kLeaseTTL;
  }
  changed();
}

void LeaseCoordinator::ClearPaused() {
  {
    std::lock_guard lock(mu_);
    if (!lease_ || !lease_->paused) return;
    lease_->paused = false;
    lease_->pauseReason.clear();
    lease_->pausedAt = {};
    lease_->pauseAutoStopAt = {};
    // The old expiry may have passed during the pause, and without a fresh one the next look would
    // drop the lease at once.
    lease_->expiresAt = clock_->Now() + kLeaseTTL;
  }
  changed();
}

}  // namespace vesk::computer
