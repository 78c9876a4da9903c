// The touch pipeline: a finger's moves within one gesture go to the tab
// without waiting for each reply, at most four unanswered; only the newest
// waiting move survives, plus an older "anchor" that keeps the shape of a
// fast swipe after a pause.
#include <algorithm>

#include "browser/input_pipeline.h"
#include "browser/manager_impl.h"

namespace vesk::browser {

namespace {

// Both bounds are inclusive and apply to the event times of two moves: closer than the lower one
// an older move adds no shape, and further apart than the upper one it is no anchor for the
// newest.
constexpr double kAnchorMinMS = 8;
constexpr double kAnchorMaxMS = 35;
constexpr auto kCancelBound = std::chrono::milliseconds(250);

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<touchPipeline> newTouchPipeline() { return std::make_shared<touchPipeline>(); }

// Clears what the previous gesture left before binding the new one. The start time is stored as
// the last sent time, so the first move already has something to measure its gap from.
void touchPipeline::beginGesture(std::string_view src, PipeClient c, std::string_view sid, std::string_view tid,
                                 int id, double startMS) {
  std::lock_guard lock(mu);
  clearLocked();
  active = true;
  source = std::string(src);
  client = std::move(c);
  session = std::string(sid);
  targetID = std::string(tid);
  touchID = id;
  lastSentTimeMS = startMS;
}

void touchPipeline::dropStaleLocked() {
  if (pendingAnchor && pendingAnchor->seq <= lastSentSeq) pendingAnchor.reset();
  if (pending && pending->seq <= lastSentSeq) pending.reset();
}

// Not a pure query: it discards stale moves first, so that a move already overtaken does not count
// as waiting.
bool touchPipeline::hasWaitingLocked() {
  dropStaleLocked();
  return pendingAnchor || pending;
}

// Gives the next move to send, or nothing. Example: last sent at 100, anchor at 150, newest at
// 170. The gap of 70 exceeds 35 and the anchor is 20 older, so the anchor goes out and the newest
// stays for the next call. Had the last been sent at 140, the gap would be 30 and the anchor would
// be dropped.
std::optional<pendingTouchMove> touchPipeline::popNextPendingLocked() {
  dropStaleLocked();
  std::optional<pendingTouchMove> out;
  if (pendingAnchor && pending) {
    const double gap = pending->ev.TimeMS - lastSentTimeMS;
    const double before = pending->ev.TimeMS - pendingAnchor->ev.TimeMS;
    if (pendingAnchor->seq < pending->seq && pending->ev.TimeMS > 0 && lastSentTimeMS > 0 && gap > kAnchorMaxMS &&
        before >= kAnchorMinMS && before <= kAnchorMaxMS) {
      out = std::move(pendingAnchor);
      // Moving from an optional leaves it engaged, so without the reset the spent move would be
      // found again.
      pendingAnchor.reset();
      return out;
    }
    pendingAnchor.reset();
  }
  if (pendingAnchor) {
    out = std::move(pendingAnchor);
    pendingAnchor.reset();
  } else if (pending) {
    out = std::move(pending);
    pending.reset();
  }
  return out;
}

void touchPipeline::clearLocked() {
  clearBaseLocked();
  active = false;
  touchID = 0;
  nextSeq = lastSentSeq = 0;
  lastSentTimeMS = 0;
  pendingAnchor.reset();
  pending.reset();
  signalLocked();
}

// The client, session and reply ids are copied out before the clearing wipes them; the caller
// needs them to cancel the replies and to end the gesture.
droppedInput touchPipeline::resetLocked() {
  droppedInput out{.client = client, .session = session, .gestureOpen = active};
  for (const inFlightInput& f : inFlight) out.ids.push_back(f.id);
  clearLocked();
  return out;
}

jsx::ObjectPtr Manager::Impl::buildTouchEventParamsLocked(double vw, double vh, const InputEvent& ev) {
  auto [x, y] = mapInputPoint(vw, vh, ev);
  jsx::List points;
  points.push_back(jsx::Obj({{"x", x},
                             {"y", y},
                             {"id", effectiveTouchID(ev)},
                             {"radiusX", 4},
                             {"radiusY", 4},
                             {"force", 1}}));
  auto p = jsx::Obj({{"type", ev.Kind}, {"touchPoints", std::move(points)}, {"modifiers", ev.Modifiers}});
  // With no timestamp resolved the field is left out.
  if (auto ts = resolveTouchTimestampLocked(ev.Kind, nowSeconds(), ev.TimeMS)) p->Set("timestamp", *ts);
  return p;
}

void Manager::Impl::invalidateTouchPipeline(bool sendCancel) {
  invalidateMouse();
  invalidateTouchOnly(sendCancel);
}

void Manager::Impl::invalidateTouchOnly(bool sendCancel) {
  const droppedInput d = touchPipe->reset();
  d.cancelReplies();
  // A cancel is sent only for a gesture that was open and whose client and session are known.
  if (!sendCancel || !d.gestureOpen || !d.client || d.session.empty()) return;
  // Ends the page's gesture without making the caller wait for the browser.
  spawn([c = d.client, sid = d.session](Impl&, const vesk::Ctx& task) {
    auto params = jsx::Obj({{"type", "touchCancel"}, {"touchPoints", jsx::List{}}, {"modifiers", 0}});
    (void)c->Call(task.WithTimeout(kCancelBound), sid, "Input.dispatchTouchEvent", jsx::Value(params));
  });
}

// True means that the move was taken, either sent or left waiting. False means that the pipeline
// does not handle it: pipelining is off, no gesture is open, or the move belongs to another
// source, tab or finger.
Result<bool> Manager::Impl::enqueueTouchMovePipelineLocked(const vesk::Ctx& ctx, std::string_view source,
                                                           const ClientPtr& c, const std::string& session,
                                                           const std::string& targetID, double vw, double vh,
                                                           const InputEvent& ev) {
  (void)ctx;
  touchPipeline& p = *touchPipe;
  std::vector<pendingTouchMove> take;
  {
    std::unique_lock lock(p.mu);
    if (p.maxInFlight == 1 || !p.active || !p.boundToLocked(source, c, session, targetID) ||
        p.touchID != effectiveTouchID(ev))
      return false;
    if (p.expiredLocked(PipeClock::now())) {
      // Unlocked first, because the invalidation resets the same pipeline and needs its mutex.
      lock.unlock();
      invalidateTouchOnly(true);
      return false;
    }
    pendingTouchMove m{.seq = ++p.nextSeq, .ev = ev, .source = std::string(source), .client = c, .sid = session,
                       .tid = targetID};
    // The waiting move becomes the anchor if it is at least 8 ms older than the new one. With one
    // waiting at 100, a move at 112 keeps it as anchor; a move at 104 simply replaces it and
    // leaves an earlier anchor alone.
    if (p.pending && p.pending->seq > p.lastSentSeq && ev.TimeMS > 0 && p.pending->ev.TimeMS > 0 &&
        p.lastSentTimeMS > 0 && ev.TimeMS - p.pending->ev.TimeMS >= kAnchorMinMS) {
      p.pendingAnchor = std::move(p.pending);
    }
    p.pending = std::move(m);
    // Moves already taken are not in flight yet, so they are counted too, or the loop would go
    // past the limit.
    while (static_cast<int>(take.size() + p.inFlight.size()) < p.limitLocked()) {
      auto next = p.popNextPendingLocked();
      if (!next) break;
      take.push_back(std::move(*next));
    }
  }
  // Sent after the lock is released, since each send takes the pipeline's mutex again.
  for (const pendingTouchMove& m : take) {
    if (auto st = sendTouchMoveAsyncLocked(c, session, m.seq, vw, vh, m.ev); !st) {
      invalidateTouchOnly(false);
      return Fail(st.error());
    }
  }
  return true;
}

vesk::Status Manager::Impl::sendTouchMoveAsyncLocked(const ClientPtr& c, const std::string& session, uint64_t seq,
                                               double vw, double vh, const InputEvent& ev) {
  touchPipeline& p = *touchPipe;
  uint64_t gen = 0;
  {
    // The number is claimed and the generation read under one lock; the generation later tells the
    // pump whether the reply still belongs to this state.
    std::lock_guard lock(p.mu);
    gen = p.gen;
    if (seq <= p.lastSentSeq) return {};  // never twice, never after a newer one
    p.lastSentSeq = seq;
  }
  return sendPipelinedLocked(p, &Impl::pumpPendingTouchMove, gen, c, session, "Input.dispatchTouchEvent",
                             buildTouchEventParamsLocked(vw, vh, ev), ev);
}

bool Manager::Impl::sendTouchToActiveLocked(const pendingTouchMove& m) {
  auto v = activeViewForLocked(m.client, m.sid, m.tid);
  return v && sendTouchMoveAsyncLocked(m.client, m.sid, m.seq, v->width, v->height, m.ev);
}

// Sends at most one waiting move per turn. It takes inputMu before the pipeline's mutex, as the
// Locked methods of Impl called from here expect inputMu to be held.
void Manager::Impl::pumpPendingTouchMove(uint64_t gen) {
  std::lock_guard input(inputMu);
  std::optional<pendingTouchMove> next;
  {
    std::lock_guard lock(touchPipe->mu);
    if (touchPipe->pumpTurnLocked(gen) && touchPipe->active) next = touchPipe->popNextPendingLocked();
  }
  if (next && !sendTouchToActiveLocked(*next)) invalidateTouchOnly(false);
}

// Waits until the pipeline is quiet. With flush the waiting moves are sent first, otherwise they
// are dropped; then all replies must arrive. One deadline covers the whole wait, and a timeout
// invalidates the pipeline.
void Manager::Impl::barrierTouchPipelineLocked(const vesk::Ctx& ctx, bool flush, bool endGesture,
                                               bool cancelOnFailure) {
  touchPipeline& p = *touchPipe;
  int limit = 0;
  uint64_t gen = 0;
  bool waiting = false;
  PipeClock::time_point deadline;
  {
    std::lock_guard lock(p.mu);
    waiting = p.hasWaitingLocked();
    if (!p.active && p.inFlight.empty() && !waiting) return;
    limit = p.limitLocked();
    gen = p.gen;
    deadline = PipeClock::now() + p.ttlLocked();
    if (!flush) {
      p.pendingAnchor.reset();
      p.pending.reset();
      waiting = false;
    }
  }
  while (waiting) {
    // At most limit - 1 unanswered leaves one slot free for the next move.
    if (p.maxInFlight != 1 && !waitPipelineSlot(p, ctx, gen, limit - 1, deadline))
      return invalidateTouchOnly(cancelOnFailure);
    std::optional<pendingTouchMove> next;
    {
      std::lock_guard lock(p.mu);
      // The state has been replaced meanwhile, and its successor must not be invalidated from
      // here.
      if (p.gen != gen) return;
      next = p.popNextPendingLocked();
      waiting = p.hasWaitingLocked();
    }
    if (!next) break;
    if (!sendTouchToActiveLocked(*next)) return invalidateTouchOnly(false);
  }
  if (!waitPipelineSlot(p, ctx, gen, 0, deadline)) return invalidateTouchOnly(cancelOnFailure);
  if (!endGesture) return;
  std::lock_guard lock(p.mu);
  if (p.gen == gen) p.clearLocked();
}

}  // namespace vesk::browser
