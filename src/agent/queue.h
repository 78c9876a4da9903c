// The messages a user sends while a turn runs, held until the runtime hands
// them to the agent, and the throttle that coalesces live-stream changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/provider.h"

namespace vesk::agent {

// One waiting message.
struct QueuedMsg {
  std::string ID;  // "q-<unix ms>-<seq>"
  std::string Text;
  std::vector<Part> Parts;  // never written to JSON
  int64_t At = 0;           // Unix ms when queued
  bool operator==(const QueuedMsg&) const = default;
};

// True when the trimmed text is "/compact" or begins with "/compact ".
bool IsCompactCommand(std::string_view text);
// The text without image placeholders ("[Image #3]") and without any white
// space, for comparing texts regardless of spacing.
std::string PlainQueuedText(std::string_view text);

// The queue of one live session. No lock of its own: the session record that
// owns it guards it. A default-constructed queue is empty.
class MemoryQueue {
 public:
  using Clock = std::function<int64_t()>;  // Unix ms

  MemoryQueue() = default;
  // For tests: a fixed clock.
  explicit MemoryQueue(Clock now) : now_(std::move(now)) {}

  size_t Len() const { return items.size(); }
  // A new message with the next id; not appended (the runtime appends it).
  QueuedMsg newItem(std::string_view text, const std::vector<Part>& parts);
  // The position of the message with `id`, else of the first whose plain
  // text equals that of `text` (or, when that is empty, whose text equals
  // `text`); -1 when none.
  int FindIndex(std::string_view id, std::string_view text) const;
  // Removes what `FindIndex` finds; false when nothing.
  std::pair<QueuedMsg, bool> Remove(std::string_view id, std::string_view text);
  // Remembers that a message was handed to the agent (the last 20 ids).
  void MarkDispatched(std::string_view id);
  void UnmarkDispatched(std::string_view id);
  bool WasDispatched(std::string_view id) const;

  // Waiting messages, oldest first.
  std::vector<QueuedMsg> items;
  // Ids recently handed to the agent, oldest first, at most 20.
  std::vector<std::string> dispatched;

 private:
  int64_t seq_ = 0;  // ids made so far; never reset
  Clock now_;
};

// One-shot timers: `After` runs `fn` once, `d` from now, on a timer thread;
// `Stop` cancels it when it has not started (true then).
class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Timers() = default;
  virtual uint64_t After(Clock::duration d, std::function<void()> fn) = 0;
  virtual bool Stop(uint64_t id) = 0;
};

// Real timers on one thread of their own, started with the first timer.
// Destruction cancels what is pending and joins the thread.
std::unique_ptr<Timers> NewTimers();

// Coalesces the changes of a live reply stream into at most one callback
// per window: a burst of `Mark`s gives one callback `window` after its first
// mark; a mark after that starts a new window. The callback runs on the timer
// thread, never under the throttle's lock. Destroying the throttle closes it
// and waits for a running callback (so a callback must not destroy it).
class StreamThrottle {
 public:
  // `timers` null: real timers of its own.
  StreamThrottle(Timers::Clock::duration window, std::function<void()> fire, Timers* timers = nullptr);
  StreamThrottle(const StreamThrottle&) = delete;
  StreamThrottle& operator=(const StreamThrottle&) = delete;
  ~StreamThrottle();

  void Mark();
  void Cancel();
  void Close();

 private:
  void fireStep(uint64_t gen);

  const Timers::Clock::duration window_;
  const std::function<void()> fire_;
  std::unique_ptr<Timers> own_;
  Timers* timers_;
  std::mutex mu_;
  bool dirty_ = false;    // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  uint64_t timer_ = 0;    // guarded by mu_: the pending timer, 0 for none
  uint64_t gen_ = 0;      // guarded by mu_: timers started so far
  uint64_t timerGen_ = 0; // guarded by mu_: the generation of `timer_`
};

// A throttle that may be missing: the calls do nothing on null.
inline void Mark(StreamThrottle* t) {
  if (t) t->Mark();
}
inline void Cancel(StreamThrottle* t) {
  if (t) t->Cancel();
}
inline void Close(StreamThrottle* t) {
  if (t) t->Close();
}

// The window every live runtime uses.
inline constexpr auto kStreamWindow = std::chrono::milliseconds(32);
std::unique_ptr<StreamThrottle> NewStreamThrottle(Timers::Clock::duration window, std::function<void()> fire);

}  // namespace vesk::agent
