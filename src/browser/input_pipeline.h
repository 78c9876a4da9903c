// The queues between a viewer's moves and the tab: moves and wheel turns
// (and a finger's moves) go out without waiting for each reply, a few at a
// time, and what still waits collapses into the newest. Private to the
// browser component; the manager's input lock serialises the batches and
// pumps that drive them, `mu` of each pipeline guards its own fields and is
// never held across a DevTools call or a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "browser/input.h"
#include "jsx/jsx.h"

namespace vesk::cdp {
class Client;
}

namespace vesk::browser {

using PipeClock = std::chrono::steady_clock;
using PipeClient = std::shared_ptr<cdp::Client>;

inline constexpr int kPipeMaxInFlight = 4;
inline constexpr auto kPipeTTL = std::chrono::milliseconds(1500);

struct inFlightInput {
  int64_t id = 0;
  PipeClock::time_point sentAt;
};

// What a reset leaves to do once `mu` is released: forget the replies of
// the abandoned commands.
struct droppedInput {
  PipeClient client;
  std::string session;
  std::vector<int64_t> ids;
  bool gestureOpen = false;

  void cancelReplies() const;
};

// Both pipelines' common part: the tab they are bound to, the commands in
// flight, replies that came before their command was recorded, the pump's
// schedule and the signal waiters watch.
struct pipelineBase {
  virtual ~pipelineBase() = default;
  std::mutex mu;
  int maxInFlight = kPipeMaxInFlight;
  std::chrono::nanoseconds inFlightTTL = kPipeTTL;
  uint64_t gen = 0;                  // guarded by mu
  std::deque<inFlightInput> inFlight;  // guarded by mu, oldest first
  std::set<int64_t> earlyDone;       // guarded by mu
  bool pumpScheduled = false;        // guarded by mu
  // Bumped (and waiters woken) whenever `inFlight` shrinks, a gesture
  // starts or ends, or the pipeline resets.
  uint64_t changedSeq = 0;  // guarded by mu
  std::condition_variable_any changed;
  // The tab the queued and in-flight commands are for, guarded by mu.
  std::string source;
  PipeClient client;
  std::string session;
  std::string targetID;

  bool boundToLocked(std::string_view src, const PipeClient& c, std::string_view sid, std::string_view tid) const {
    return client == c && session == sid && targetID == tid && source == src;
  }
  int limitLocked() const { return maxInFlight < 1 ? kPipeMaxInFlight : maxInFlight; }
  std::chrono::nanoseconds ttlLocked() const { return inFlightTTL.count() <= 0 ? kPipeTTL : inFlightTTL; }
  void signalLocked() {
    ++changedSeq;
    changed.notify_all();
  }
  // Whether the oldest command has waited longer than the time-to-live.
  bool expiredLocked(PipeClock::time_point now) const {
    return !inFlight.empty() && now - inFlight.front().sentAt > ttlLocked();
  }
  // A reply: removes the id, or remembers it when the sender has not
  // recorded it yet.
  void doneLocked(int64_t id);
  // The sender's record of a sent command.
  void recordSentLocked(int64_t id, PipeClock::time_point now);
  // Starts a new generation with nothing bound, queued or in flight; the
  // caller then wakes the waiters.
  void clearBaseLocked();
  // Abandons everything; the caller cancels the replies.
  virtual droppedInput resetLocked() = 0;
  droppedInput reset() {
    std::lock_guard lock(mu);
    return resetLocked();
  }

  // Whether work waits to be sent.
  virtual bool hasQueuedLocked() = 0;
  // What the pipeline keeps of a command once it is sent.
  virtual void noteSentLocked(const InputEvent&) {}
  bool wantsPumpLocked() {
    return hasQueuedLocked() && static_cast<int>(inFlight.size()) < limitLocked() && !pumpScheduled;
  }
  // Marks a pump as scheduled when one is wanted; true when the caller must start it.
  bool schedulePumpLocked() {
    if (!wantsPumpLocked()) return false;
    pumpScheduled = true;
    return true;
  }
  // A pump's start: it is no longer scheduled, and may send when generation
  // `g` still holds and a slot is free.
  bool pumpTurnLocked(uint64_t g) {
    pumpScheduled = false;
    return gen == g && static_cast<int>(inFlight.size()) < limitLocked();
  }
};

// Waits until at most `allowed` commands are in flight; false on another
// generation, the deadline or the context's end.
bool waitPipelineSlot(pipelineBase& p, const vesk::Ctx& ctx, uint64_t gen, int allowed,
                      PipeClock::time_point deadline);

// --- mouse -----------------------------------------------------------------

struct pendingMouseEvent {
  InputEvent ev;
  PipeClient client;
  std::string sid;
  std::string tid;
  std::string source;
};

struct mousePipeline : pipelineBase {
  std::deque<pendingMouseEvent> pending;  // guarded by mu, at most 8

  // Merges into or appends to the queue.
  void pushPendingLocked(pendingMouseEvent e);
  std::optional<pendingMouseEvent> popPendingLocked();
  bool busyLocked() const { return !inFlight.empty() || !pending.empty(); }
  bool hasQueuedLocked() override { return !pending.empty(); }
  droppedInput resetLocked() override;
};

inline constexpr size_t kMousePendingMax = 8;

// `Buttons`, else the mask `Button` names.
int effectiveButtons(const InputEvent& ev);
bool isHoverMove(const InputEvent& ev);
bool canMergeMouseInput(const InputEvent& last, const InputEvent& ev);
// The viewer's point on the page.
std::pair<double, double> mapInputPoint(double visibleWidth, double visibleHeight, const InputEvent& ev);
// "Input.dispatchMouseEvent" parameters of a move or wheel turn.
jsx::ObjectPtr buildAsyncMouseEventParams(double visibleWidth, double visibleHeight, double scale,
                                          const InputEvent& ev);
// Redundant touch moves and wheel turns of one batch folded together.
std::vector<InputEvent> coalesceInputEvents(std::vector<InputEvent> events);

// --- touch -----------------------------------------------------------------

struct pendingTouchMove {
  uint64_t seq = 0;
  InputEvent ev;
  std::string source;
  PipeClient client;
  std::string sid;
  std::string tid;
};

struct touchPipeline : pipelineBase {
  // The open gesture, guarded by mu; it is bound to its tab.
  bool active = false;
  int touchID = 0;
  uint64_t nextSeq = 0;
  uint64_t lastSentSeq = 0;
  double lastSentTimeMS = 0;
  std::optional<pendingTouchMove> pendingAnchor;
  std::optional<pendingTouchMove> pending;

  void beginGesture(std::string_view src, PipeClient c, std::string_view sid, std::string_view tid, int id,
                    double startMS);
  // The move to send next, or none; stale moves are dropped on the way.
  std::optional<pendingTouchMove> popNextPendingLocked();
  void dropStaleLocked();
  bool hasWaitingLocked();
  bool hasQueuedLocked() override { return active && hasWaitingLocked(); }
  void noteSentLocked(const InputEvent& ev) override {
    if (ev.TimeMS > 0 && ev.TimeMS >= lastSentTimeMS) lastSentTimeMS = ev.TimeMS;
  }
  // Clears the gesture and everything queued (a reset or a closed gesture).
  void clearLocked();
  droppedInput resetLocked() override;
};

inline int effectiveTouchID(const InputEvent& ev) { return ev.TouchID <= 0 ? 1 : ev.TouchID; }

}  // namespace vesk::browser
