// Hand-driven time for the power tests: one clock that is both the
// manager's `Now` and its timer source. Time moves only in `Advance`, which
// fires every timer falling due on the way, in order, on the calling thread.
// Also a keep-awake driver that counts and can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "osutil/power.h"
#include "power/manager.h"
#include "power/timers.h"

namespace vesk::power::testing {

class ManualClock final : public Timers {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50))) : now_(start) {}

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::function<TimePoint()> Fn() {
    return [this] { return Now(); };
  }
  uint64_t After(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    const uint64_t id = ++nextID_;
    due_.emplace(std::make_pair(now_ + std::chrono::duration_cast<TimePoint::duration>(std::max(d, Duration::zero())), id),
                 std::move(fn));
    return id;
  }
  void Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    std::erase_if(due_, [&](const auto& kv) { return kv.first.second == id; });
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.clear();
  }
  // Moves time on by `d`, firing what falls due (timers set meanwhile too).
  void Advance(Duration d) {
    const TimePoint end = Now() + std::chrono::duration_cast<TimePoint::duration>(d);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (due_.empty() || due_.begin()->first.first > end) {
          now_ = end;
          return;
        }
        auto it = due_.begin();
        now_ = std::max(now_, it->first.first);
        fn = std::move(it->second);
        due_.erase(it);
      }
      fn();
    }
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> due_;
  uint64_t nextID_ = 0;
  bool stopped_ = false;
};

struct GuardCounts {
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  std::atomic<bool> fail{false};
};

class CountingDriver final : public osutil::PowerDriver {
 public:
  explicit CountingDriver(std::shared_ptr<GuardCounts> c) : c_(std::move(c)) {}
  vesk::Status Acquire() override {
    if (c_->fail) return Fail(Code::kUnavailable, "拿不到系统的睡眠抑制锁：测试");
    ++c_->acquired;
    return {};
  }
  vesk::Status Release() override {
    ++c_->released;
    return {};
  }
  vesk::Status Close() override { return {}; }

 private:
  std::shared_ptr<GuardCounts> c_;
};

inline osutil::PowerGuard CountingGuard(std::shared_ptr<GuardCounts> c) {
  return osutil::NewPowerGuardWith(std::make_unique<CountingDriver>(std::move(c)));
}

}  // namespace vesk::power::testing
