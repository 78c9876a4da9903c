// The wall clock of desktop control's rules: lease and confirmation times
// are Unix times, and the waits measured against them go through the same
// clock, so that tests can move time by hand (testing.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "computer/scope.h"

namespace vesk::computer {

class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~WallClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `cv` (its `lock` held) until `wake` answers true, `scope` ends
  // or `until` passes on this clock; `wake`'s last answer.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Scope& scope,
                         TimePoint until, const std::function<bool()>& wake) = 0;
};

// `system_clock`; its waits run on the steady clock for the same length, so
// a change of the system time neither stretches nor cuts them.
std::shared_ptr<WallClock> SystemWallClock();

// Milliseconds since the Unix epoch; 0 for the clock's zero.
int64_t UnixMs(WallClock::TimePoint t);

}  // namespace vesk::computer
