// One-shot timers for the power manager. The manager's own source is one
// thread on the steady clock; tests give a source whose time moves by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "power/errors.h"

namespace vesk::power {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once after `d` (negative counts as 0) on the source's thread;
  // the id cancels it.
  virtual uint64_t After(Duration d, std::function<void()> fn) = 0;
  // A timer that already started running is not waited for.
  virtual void Cancel(uint64_t id) = 0;
  // Drops every pending timer and waits for one that is running; nothing
  // fires afterwards. Never call it from a timer.
  virtual void Stop() = 0;
};

// A thread of its own, started at the first timer.
std::shared_ptr<Timers> NewTimerThread();

}  // namespace vesk::power
