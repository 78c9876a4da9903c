// The sharp-frame state of a manager: the capture in flight, the frame kept
// for reuse and the navigation mark. Private to the browser component; its
// lock `mu` is never held with the manager's `mu` nor across a call to the
// browser or the video hub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "browser/sharp_frame.h"

namespace vesk::browser {

struct browserSharpCall {
  std::string sessionID;
  std::string targetID;
  int64_t maxBytes = 0;
  // Set once under the state's `mu`, with `done`.
  bool done = false;
  SharpFrame frame;
  std::optional<Error> err;
};

struct browserSharpState {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any doneCv;  // a call finished
  std::function<Clock::time_point()> now;  // empty: the steady clock
  std::shared_ptr<browserSharpCall> inFlight;
  bool hasCache = false;
  Clock::time_point cachedAt;
  uint64_t cachedSeq = 0;
  uint64_t cachedNavGen = 0;
  std::string cachedTarget;
  std::string cachedSession;
  double cachedVPW = 0;
  double cachedVPH = 0;
  double cachedDPR = 0;
  int64_t cachedLimit = 0;
  SharpFrame cached;
  uint64_t navGen = 0;
  std::string navSession;
  Clock::time_point navUntil;
  int captures = 0;  // screenshots taken, for tests and benchmarks
};

}  // namespace vesk::browser
