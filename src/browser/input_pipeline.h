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
};

// Both pipelines' common part: the commands in flight, replies that came
// before their command was recorded, and the signal waiters watch.
struct pipelineBase {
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
  // The binding, guarded by mu.
  std::string source;
  PipeClient client;
  std::string session;
  std::string targetID;
  std::deque<pendingMouseEvent> pending;  // guarded by mu, at most 8

  // Merges into or appends to the queue.
  void pushPendingLocked(pendingMouseEvent e);
  bool busyLocked() const { return !inFlight.empty() || !pending.empty(); }
  bool wantsPumpLocked() const {
    return !pending.empty() && static_cast<int>(inFlight.size()) < limitLocked() && !pumpScheduled;
  }
  droppedInput resetLocked();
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
  // The open gesture, guarded by mu.
  bool active = false;
  std::string source;
  PipeClient client;
  std::string session;
  std::string targetID;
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
  bool wantsPumpLocked() {
    return active && hasWaitingLocked() && static_cast<int>(inFlight.size()) < limitLocked() && !pumpScheduled;
  }
  // Clears the gesture and everything queued (a reset or a closed gesture).
  void clearLocked();
  droppedInput resetLocked();
};

inline int effectiveTouchID(const InputEvent& ev) { return ev.TouchID <= 0 ? 1 : ev.TouchID; }

}  // namespace vesk::browser
