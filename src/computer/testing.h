// Hand-driven clocks for tests. `FakeHubClock`: for the hubs and their
// owners; time moves only in `Advance`, which fires due timers in order on
// the calling thread, and input claims that wait see the same time.
// `FakeWallClock`: for the lease, its confirmations and the instant
// tracker; waits against it end when `Advance` passes their time.
#pragma once

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "computer/hub_clock.h"
#include "computer/wall_clock.h"

namespace vesk::computer::testing {

class FakeHubClock final : public HubClock {
 public:
  // Far from the clock's zero, which the hubs read as "never".
  explicit FakeHubClock(TimePoint start = TimePoint(std::chrono::hours(24))) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  uint64_t After(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const uint64_t id = ++nextID_;
    due_.emplace(id, std::make_pair(now_ + d, std::move(fn)));
    return id;
  }
  void Cancel(uint64_t id) override {
    std::function<void()> fn;
    std::lock_guard lock(mu_);
    if (auto it = due_.find(id); it != due_.end()) {
      fn = std::move(it->second.second);
      due_.erase(it);
    }
  }
  void Stop() override {
    decltype(due_) dropped;
    std::lock_guard lock(mu_);
    dropped.swap(due_);
    ++stops_;
  }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
               const std::function<bool()>& done) override {
    const TimePoint deadline = Now() + d;
    ++waiters_;
    bool ok = done();
    while (!ok && Now() < deadline) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
      ok = done();
    }
    --waiters_;
    return ok;
  }

  // Moves time on by `d`, firing every timer that falls due on the way, in
  // order of their times, each at its own time.
  void Advance(Duration d) {
    const TimePoint target = Now() + d;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto next = due_.end();
        for (auto it = due_.begin(); it != due_.end(); ++it)
          if (it->second.first <= target && (next == due_.end() || it->second.first < next->second.first)) next = it;
        if (next == due_.end()) {
          now_ = target;
          return;
        }
        now_ = std::max(now_, next->second.first);
        fn = std::move(next->second.second);
        due_.erase(next);
      }
      fn();
    }
  }
  // Timers armed and not yet fired or cancelled.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return due_.size();
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Callers inside `WaitFor` now.
  int Waiters() const { return waiters_.load(); }

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> due_;  // guarded by mu_
  int stops_ = 0;                                                       // guarded by mu_
  std::atomic<int> waiters_{0};
};

class FakeWallClock final : public WallClock {
 public:
  // A fixed Unix time (2024-01-01), so that tests can name the times they expect.
  explicit FakeWallClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'704'067'200'000))) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Scope& scope,
                 TimePoint until, const std::function<bool()>& wake) override {
    ++waiters_;
    bool ok = wake();
    while (!ok && !scope.Done() && Now() < until) {
      // Short real waits, so that a moved clock is seen at once.
      scope.WaitUntil(cv, lock, Scope::Clock::now() + std::chrono::milliseconds(1), wake);
      ok = wake();
    }
    --waiters_;
    return ok;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  int64_t NowMs() { return UnixMs(Now()); }
  // Callers inside `WaitUntil` now.
  int Waiters() const { return waiters_.load(); }

 private:
  std::mutex mu_;
  TimePoint now_;  // guarded by mu_
  std::atomic<int> waiters_{0};
};

}  // namespace vesk::computer::testing
