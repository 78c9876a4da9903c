// Cancellation scopes and the small bounded queues the link's tasks wait on.
// A queue belongs to a `Mailbox`: one lock and one condition for everything
// an owner waits on, so a task can wait for the first of several queues, a
// deadline and its scope's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace vesk::remotep2p {

using Clock = std::chrono::steady_clock;

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  // A root scope, or a child that ends with `parent`.
  static std::shared_ptr<Scope> make(const std::shared_ptr<Scope>& parent = nullptr);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // Idempotent; wakers run on the cancelling thread, outside any lock of
  // the scope, so never cancel while holding a mailbox's lock.
  void cancel();
  bool done() const { return done_.load(std::memory_order_acquire); }
  static Error canceledError() { return Error(Code::kCanceled, "context canceled"); }

  // `fn` runs once at cancellation (at once when already done).
  uint64_t onCancel(std::function<void()> fn);
  // Once this returns, `token`'s waker has either finished or will never
  // run: waiters see `done()` before the wakers run, so an owner may be torn
  // down while another thread is still cancelling. Waits for a waker that is
  // running on another thread; never call it holding a lock a waker takes.
  void removeOnCancel(uint64_t token);

 private:
  Scope() = default;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  uint64_t next_ = 1;                                 // guarded by mu_
  std::map<uint64_t, std::function<void()>> wakers_;  // guarded by mu_
  std::condition_variable ran_;                       // a waker returned
  uint64_t running_ = 0;                              // guarded by mu_; the waker being run
  std::thread::id canceller_;                         // guarded by mu_
  std::weak_ptr<Scope> parent_;
  uint64_t parentToken_ = 0;
};

class Mailbox {
 public:
  enum class Wake { kReady, kDone, kTimeout };
  // Waits until `ready` (called under the lock) holds, `scope` ends or
  // `deadline` passes; readiness wins over the other two.
  template <class Pred>
  Wake wait(const Scope* scope, Clock::time_point deadline, Pred ready) {
    std::unique_lock lock(mu_);
    while (true) {
      if (ready()) return Wake::kReady;
      if (scope && scope->done()) return Wake::kDone;
      if (deadline == Clock::time_point::max()) {
        cv_.wait(lock);  // a wait_until this far off overflows
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (ready()) return Wake::kReady;
        if (scope && scope->done()) return Wake::kDone;
        return Wake::kTimeout;
      }
    }
  }
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::mutex& mutex() { return mu_; }
  std::condition_variable& cv() { return cv_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A queue whose puts never wait: a full queue refuses.
template <class T>
class Queue {
 public:
  Queue(Mailbox& box, size_t capacity) : box_(box), capacity_(capacity) {}
  bool tryPut(T v) {
    {
      std::lock_guard lock(box_.mutex());
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    box_.cv().notify_all();
    return true;
  }
  std::optional<T> tryTake() {
    std::lock_guard lock(box_.mutex());
    return tryTakeLocked();
  }
  std::optional<T> tryTakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool readyLocked() const { return !items_.empty(); }
  bool fullLocked() const { return items_.size() >= capacity_; }
  // Waits for an item; the scope's end or the deadline give nothing.
  std::optional<T> take(const Scope* scope, Clock::time_point deadline, Mailbox::Wake* why = nullptr) {
    std::optional<T> out;
    auto w = box_.wait(scope, deadline, [&] { return (out = tryTakeLocked()).has_value(); });
    if (why) *why = w;
    return out;
  }

 private:
  Mailbox& box_;
  size_t capacity_;
  std::deque<T> items_;  // guarded by box_
};

struct Unit {};
using Signal = Queue<Unit>;

}  // namespace vesk::remotep2p
