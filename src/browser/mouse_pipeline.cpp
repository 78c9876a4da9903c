// The mouse pipeline: moves and wheel turns go to the tab without waiting
// for each reply, at most four unanswered; what waits collapses into the
// newest position (wheel turns into summed deltas), and work queued for a
// tab, connection or page that is gone is thrown away.
#include <algorithm>
#include <cmath>

#include "browser/input_pipeline.h"
#include "browser/manager_impl.h"

namespace vesk::browser {

std::shared_ptr<mousePipeline> newMousePipeline() { return std::make_shared<mousePipeline>(); }

void pipelineBase::doneLocked(int64_t id) {
  auto it = std::find_if(inFlight.begin(), inFlight.end(), [id](const inFlightInput& f) { return f.id == id; });
  if (it != inFlight.end()) {
    inFlight.erase(it);
  } else {
    earlyDone.insert(id);
  }
}

void pipelineBase::recordSentLocked(int64_t id, PipeClock::time_point now) {
  if (earlyDone.erase(id) > 0) return;  // the reply overtook the sender
  inFlight.push_back({.id = id, .sentAt = now});
}

int effectiveButtons(const InputEvent& ev) {
  if (ev.Buttons != 0) return ev.Buttons;
  if (ev.Button == "left") return 1;
  if (ev.Button == "right") return 2;
  if (ev.Button == "middle") return 4;
  return 0;
}

bool isHoverMove(const InputEvent& ev) { return ev.Kind == "mouseMoved" && effectiveButtons(ev) == 0; }

bool canMergeMouseInput(const InputEvent& last, const InputEvent& ev) {
  if (last.Kind != ev.Kind || last.Normalized != ev.Normalized || last.Modifiers != ev.Modifiers) return false;
  if (ev.Kind == "mouseWheel") return true;
  return ev.Kind == "mouseMoved" && last.Button == ev.Button && effectiveButtons(last) == effectiveButtons(ev);
}

void mousePipeline::pushPendingLocked(pendingMouseEvent e) {
  if (e.ev.Kind == "mouseWheel") {
    // A scroll makes the hover positions before it pointless.
    while (!pending.empty() && isHoverMove(pending.back().ev)) pending.pop_back();
  }
  if (!pending.empty() && canMergeMouseInput(pending.back().ev, e.ev)) {
    InputEvent& last = pending.back().ev;
    if (e.ev.Kind == "mouseMoved") {
      last = e.ev;
    } else {
      last.X = e.ev.X;
      last.Y = e.ev.Y;
      last.DeltaX += e.ev.DeltaX;
      last.DeltaY += e.ev.DeltaY;
      if (e.ev.TimeMS > 0) last.TimeMS = e.ev.TimeMS;
    }
    return;
  }
  if (pending.size() >= kMousePendingMax) pending.pop_front();
  pending.push_back(std::move(e));
}

droppedInput mousePipeline::resetLocked() {
  droppedInput out{.client = client, .session = session};
  for (const inFlightInput& f : inFlight) out.ids.push_back(f.id);
  ++gen;
  source.clear();
  client.reset();
  session.clear();
  targetID.clear();
  inFlight.clear();
  earlyDone.clear();
  pending.clear();
  pumpScheduled = false;
  signalLocked();
  return out;
}

std::pair<double, double> mapInputPoint(double visibleWidth, double visibleHeight, const InputEvent& ev) {
  if (!ev.Normalized) return {ev.X, ev.Y};
  auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  return {unit(ev.X) * visibleWidth, unit(ev.Y) * visibleHeight};
}

namespace {

// The button name and mask a move is sent with.
std::pair<std::string, int> moveButtons(const InputEvent& ev) {
  std::string button = ev.Button;
  int mask = ev.Buttons;
  if (mask != 0) {
    if (button.empty() || button == "none") {
      button = (mask & 1) ? "left" : (mask & 2) ? "right" : (mask & 4) ? "middle" : button;
    }
  } else {
    mask = effectiveButtons(ev);
  }
  return {button, mask};
}

}  // namespace

jsx::ObjectPtr buildAsyncMouseEventParams(double visibleWidth, double visibleHeight, double scale,
                                          const InputEvent& ev) {
  auto [x, y] = mapInputPoint(visibleWidth, visibleHeight, ev);
  auto p = jsx::Obj({{"type", ev.Kind}, {"x", x}, {"y", y}, {"modifiers", ev.Modifiers}});
  if (ev.Kind == "mouseMoved") {
    auto [button, mask] = moveButtons(ev);
    if (!button.empty()) p->Set("button", button);
    if (mask != 0) p->Set("buttons", mask);
  } else if (ev.Kind == "mouseWheel") {
    const double s = scale > 0 ? scale : 1;
    p->Set("deltaX", ev.DeltaX / s);
    p->Set("deltaY", ev.DeltaY / s);
  }
  return p;
}

namespace {

bool servesSource(std::string_view source) { return source == "http" || source.starts_with("async"); }

bool waitSlot(pipelineBase& p, const vesk::Ctx& ctx, uint64_t gen, int allowed, PipeClock::time_point deadline) {
  std::unique_lock lock(p.mu);
  for (;;) {
    if (p.gen != gen) return false;
    if (static_cast<int>(p.inFlight.size()) <= allowed) return true;
    const auto until = std::min(deadline, ctx.deadline);
    if (PipeClock::now() >= until || ctx.stop.stop_requested()) return false;
    const uint64_t seen = p.changedSeq;
    p.changed.wait_until(lock, ctx.stop, until, [&] { return p.changedSeq != seen; });
  }
}

}  // namespace

bool waitPipelineSlot(pipelineBase& p, const vesk::Ctx& ctx, uint64_t gen, int allowed,
                      PipeClock::time_point deadline) {
  return waitSlot(p, ctx, gen, allowed, deadline);
}

void Manager::Impl::invalidateMouse() {
  droppedInput d;
  {
    std::lock_guard lock(mousePipe->mu);
    d = mousePipe->resetLocked();
  }
  if (d.client)
    for (int64_t id : d.ids) d.client->CancelPending(id);
}

Result<bool> Manager::Impl::enqueueMousePipelineLocked(const vesk::Ctx& ctx, std::string_view source,
                                                       const ClientPtr& c, const std::string& session,
                                                       const std::string& targetID, double vw, double vh,
                                                       double scale, const InputEvent& ev) {
  if (!servesSource(source) || (ev.Kind != "mouseMoved" && ev.Kind != "mouseWheel")) return false;
  mousePipeline& p = *mousePipe;
  bool busy = false, same = false, expired = false;
  {
    std::lock_guard lock(p.mu);
    busy = p.busyLocked();
    same = p.client == c && p.session == session && p.targetID == targetID && p.source == source;
    expired = p.expiredLocked(PipeClock::now());
  }
  if (expired) {
    invalidateMouse();
  } else if (busy && !same) {
    barrierMousePipelineLocked(ctx);
  }
  std::vector<InputEvent> take;
  {
    std::lock_guard lock(p.mu);
    if (!(p.client == c && p.session == session && p.targetID == targetID && p.source == source)) {
      p.client = c;
      p.session = session;
      p.targetID = targetID;
      p.source = std::string(source);
    }
    p.pushPendingLocked({.ev = ev, .client = c, .sid = session, .tid = targetID, .source = std::string(source)});
    while (!p.pending.empty() && static_cast<int>(take.size() + p.inFlight.size()) < p.limitLocked()) {
      take.push_back(std::move(p.pending.front().ev));
      p.pending.pop_front();
    }
  }
  for (const InputEvent& e : take) {
    if (auto st = sendMouseAsyncLocked(c, session, vw, vh, scale, e); !st) {
      invalidateMouse();
      return Fail(st.error());
    }
  }
  return true;
}

vesk::Status Manager::Impl::sendMouseAsyncLocked(const ClientPtr& c, const std::string& session, double vw, double vh,
                                           double scale, const InputEvent& ev) {
  mousePipeline& p = *mousePipe;
  uint64_t gen = 0;
  {
    std::lock_guard lock(p.mu);
    gen = p.gen;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  auto id = c->CallAsync(session, "Input.dispatchMouseEvent", jsx::Value(buildAsyncMouseEventParams(vw, vh, scale, ev)),
                         [weak, gen](int64_t id, const vesk::Status&) {
                           if (auto s = weak.lock()) s->onMouseEventDone(gen, id);
                         });
  if (!id) return Fail(id.error());
  bool pump = false;
  {
    std::lock_guard lock(p.mu);
    if (p.gen != gen) return {};
    p.recordSentLocked(*id, PipeClock::now());
    if (p.wantsPumpLocked()) pump = p.pumpScheduled = true;
  }
  if (pump) spawn([gen](Impl& s) { s.pumpPendingMouse(gen); });
  return {};
}

void Manager::Impl::onMouseEventDone(uint64_t gen, int64_t id) {
  mousePipeline& p = *mousePipe;
  bool pump = false;
  {
    std::lock_guard lock(p.mu);
    if (p.gen != gen) return;
    p.doneLocked(id);
    if (p.wantsPumpLocked()) pump = p.pumpScheduled = true;
    p.signalLocked();
  }
  // The reader thread never waits for the input lock: the pump does.
  if (pump) spawn([gen](Impl& s) { s.pumpPendingMouse(gen); });
}

namespace {

double visible(double size, double fallback, double scale) { return (size > 0 ? size : fallback) / scale; }

}  // namespace

bool Manager::Impl::sendMouseToActiveLocked(const pendingMouseEvent& e) {
  auto a = requireActiveWithTarget();
  if (!a || a->client != e.client || a->session != e.sid || a->target != e.tid) return false;
  const double scale = a->scale > 0 ? a->scale : 1;
  return static_cast<bool>(sendMouseAsyncLocked(a->client, a->session, visible(a->width, 1280, scale),
                                                visible(a->height, 840, scale), scale, e.ev));
}

void Manager::Impl::pumpPendingMouse(uint64_t gen) {
  std::lock_guard input(inputMu);
  mousePipeline& p = *mousePipe;
  pendingMouseEvent next;
  {
    std::lock_guard lock(p.mu);
    p.pumpScheduled = false;
    if (p.gen != gen || p.pending.empty() || static_cast<int>(p.inFlight.size()) >= p.limitLocked()) return;
    next = std::move(p.pending.front());
    p.pending.pop_front();
  }
  if (!sendMouseToActiveLocked(next)) invalidateMouse();
}

void Manager::Impl::barrierMousePipelineLocked(const vesk::Ctx& ctx) {
  mousePipeline& p = *mousePipe;
  int limit = 0;
  uint64_t gen = 0;
  PipeClock::time_point deadline;
  {
    std::lock_guard lock(p.mu);
    if (!p.busyLocked()) return;
    limit = p.limitLocked();
    gen = p.gen;
    deadline = PipeClock::now() + p.ttlLocked();
  }
  for (;;) {
    {
      std::lock_guard lock(p.mu);
      if (p.gen != gen) return;
      if (p.pending.empty()) break;
    }
    if (limit > 1 && !waitSlot(p, ctx, gen, limit - 1, deadline)) return invalidateMouse();
    pendingMouseEvent next;
    {
      std::lock_guard lock(p.mu);
      if (p.gen != gen || p.pending.empty()) return;
      next = std::move(p.pending.front());
      p.pending.pop_front();
    }
    if (!sendMouseToActiveLocked(next)) return invalidateMouse();
  }
  if (!waitSlot(p, ctx, gen, 0, deadline)) invalidateMouse();
}

}  // namespace vesk::browser
