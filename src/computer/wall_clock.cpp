/*
 * Provides one shared system clock, without state of its own, and turns a wall-clock deadline into
 * a steady-clock one before handing the wait to `Scope`.
 */
#include "computer/wall_clock.h"

namespace vesk::computer {
namespace {

class SystemClock final : public WallClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Scope& scope,
                 TimePoint until, const std::function<bool()>& wake) override {
    const auto left = until - Now();
    const auto steadyNow = Scope::Clock::now();
    // Far-off times (a "never") wait without a limit of their own.
    const auto end = left > std::chrono::hours(24 * 365) ? Scope::Clock::time_point::max()
                                                         : steadyNow + std::chrono::duration_cast<Scope::Clock::duration>(left);
    return scope.WaitUntil(cv, lock, end, wake);
  }
};

}  // namespace

std::shared_ptr<WallClock> SystemWallClock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t UnixMs(WallClock::TimePoint t) {
  if (t == WallClock::TimePoint()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vesk::computer
