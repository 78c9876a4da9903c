// A cancellation scope for desktop work: it ends when its cancel function
// runs, when its deadline passes, or when its parent ends, and it keeps why
// it ended (its cause), so that a run can tell an emergency stop from a
// time-out or a caller that went away. A scope is a cheap handle; copies
// share one state. It converts to the providers' `agent::Ctx` for calls
// that take one.
//
//   auto [run, cancel] = parent.WithTimeout(60s);
//   ... run.Done(), run.Cause(), run.Sleep(d) ...
//   cancel();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "agent/ctx.h"
#include "base/error.h"

namespace vesk::computer {

// The end of a scope cancelled without a cause: "操作已取消".
Error ErrCanceled();
bool IsCanceled(const Error& e);
// The end of a scope whose deadline passed: "操作已超时".
Error ErrDeadlineExceeded();
bool IsDeadlineExceeded(const Error& e);

// Ends a scope; any number of calls, only the first counts.
using CancelFunc = std::function<void()>;
// Ends a scope with a cause (none: `ErrCanceled`); only the first call counts.
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

class Scope {
 public:
  using Clock = std::chrono::steady_clock;

  // The background scope: it never ends.
  Scope() = default;

  // Children end with this scope (with its cause) or through their own
  // cancel function. A child's deadline is never later than its parent's.
  std::pair<Scope, CancelFunc> WithCancel() const;
  std::pair<Scope, CancelCauseFunc> WithCancelCause() const;
  std::pair<Scope, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Scope, CancelFunc> WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  bool Done() const;
  // None while the scope lives; then `ErrCanceled` or `ErrDeadlineExceeded`.
  std::optional<Error> Err() const;
  // None while the scope lives; then the cause it was cancelled with, else
  // what `Err` gives.
  std::optional<Error> Cause() const;
  Clock::time_point Deadline() const;
  // Requested when the scope is cancelled (a passed deadline alone does not
  // request it: waits take `Deadline` too).
  std::stop_token StopToken() const;

  // For provider calls: the stop token and the deadline.
  agent::Ctx Ctx() const { return agent::Ctx{.stop = StopToken(), .deadline = Deadline()}; }
  operator agent::Ctx() const { return Ctx(); }  // NOLINT: a scope is usable where a context is

  // Waits on `cv` (its `lock` held) until `wake` answers true, the scope
  // ends or `until` passes; `wake`'s last answer.
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                 const std::function<bool()>& wake) const;
  // Waits `d` or until the scope ends; true when the whole wait passed.
  bool Sleep(Clock::duration d) const;

 private:
  struct State;
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> child(Clock::time_point deadline) const;

  std::shared_ptr<State> s_;  // null: the background scope
};

// A child of `parent` with a time limit of its own, ended when this goes.
class TimedScope {
 public:
  TimedScope(const Scope& parent, Scope::Clock::duration d);
  ~TimedScope() { cancel_(); }
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

  const Scope& scope() const { return scope_; }
  operator const Scope&() const { return scope_; }  // NOLINT: used where a scope is

 private:
  Scope scope_;
  CancelFunc cancel_;
};

// A child of `parent` that also ends when `stop` is requested (an owner's
// shutdown), ended when this goes.
class LinkedScope {
 public:
  LinkedScope(const Scope& parent, std::stop_token stop);
  ~LinkedScope();
  LinkedScope(const LinkedScope&) = delete;
  LinkedScope& operator=(const LinkedScope&) = delete;

  const Scope& scope() const { return scope_; }
  operator const Scope&() const { return scope_; }  // NOLINT: used where a scope is

 private:
  Scope scope_;
  CancelFunc cancel_;
  std::optional<std::stop_callback<CancelFunc>> onStop_;
};

}  // namespace vesk::computer
