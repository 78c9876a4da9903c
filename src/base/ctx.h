// The cancellation context of an operation that may wait: a stop token (the
// request or the service going away) and an optional deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vesk {

struct Ctx {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  // A context that never ends (the service acting on its own).
  static Ctx Background() { return {}; }
  // The same stop token with a deadline `d` from now (kept when earlier).
  Ctx WithTimeout(Clock::duration d) const {
    Ctx c = *this;
    auto at = Clock::now() + d;
    if (at < c.deadline) c.deadline = at;
    return c;
  }

  bool Done() const { return stop.stop_requested() || Clock::now() >= deadline; }

  // Waits up to `d`, ending early when the context ends; true when the
  // whole wait passed without the context ending.
  bool Sleep(Clock::duration d) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const auto end = Clock::now() + d;
    const auto until = deadline < end ? deadline : end;
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested() && Clock::now() >= end;
  }
};

}  // namespace vesk
