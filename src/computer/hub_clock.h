// Time and timers of a video hub: its frame-rate and keyframe-recovery
// checks run on one small timer thread of its own, and its input claims
// wait against the same clock, so tests can drive all of it by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vesk::computer {

class HubClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~HubClock() = default;
  virtual TimePoint Now() = 0;
  // Runs `fn` once, `d` from now, on the timer thread; the id (never 0)
  // cancels it.
  virtual uint64_t After(Duration d, std::function<void()> fn) = 0;
  // A timer that has not fired never will; one already running finishes.
  virtual void Cancel(uint64_t id) = 0;
  // Cancels every timer and ends the timer thread, joining it unless it is
  // the caller or busy in a callback (then it ends right after by itself).
  // A later `After` starts a new one.
  virtual void Stop() = 0;
  // Waits on `cv` (its `lock` held) until `done` answers true or `d` has
  // passed on this clock; `done`'s last answer.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                       const std::function<bool()>& done) = 0;
};

// The production clock: `steady_clock` and a thread started on demand.
std::shared_ptr<HubClock> NewSteadyHubClock();

}  // namespace vesk::computer
