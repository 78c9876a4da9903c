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

std::optional<pendingMouseEvent> mousePipeline::popPendingLocked() {
  if (pending.empty()) return std::nullopt;
  std::optional<pendingMouseEvent> out = std::move(pending.front());
  pending.pop_front();
  return out;
}

droppedInput mousePipeline::resetLocked() {
  droppedInput out{.client = client, .session = session};
  for (const inFlightInput& f : inFlight) out.ids.push_back(f.id);
  clearBaseLocked();
  pending.clear();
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

}  // namespace

void Manager::Impl::invalidateMouse() { mousePipe->reset().cancelReplies(); }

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
    same = p.boundToLocked(source, c, session, targetID);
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
    if (!p.boundToLocked(source, c, session, targetID)) {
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
  uint64_t gen = 0;
  {
    std::lock_guard lock(mousePipe->mu);
    gen = mousePipe->gen;
  }
  return sendPipelinedLocked(*mousePipe, &Impl::pumpPendingMouse, gen, c, session, "Input.dispatchMouseEvent",
                             buildAsyncMouseEventParams(vw, vh, scale, ev), ev);
}

bool Manager::Impl::sendMouseToActiveLocked(const pendingMouseEvent& e) {
  auto v = activeViewForLocked(e.client, e.sid, e.tid);
  return v && sendMouseAsyncLocked(e.client, e.sid, v->width, v->height, v->scale, e.ev);
}

void Manager::Impl::pumpPendingMouse(uint64_t gen) {
  std::lock_guard input(inputMu);
  std::optional<pendingMouseEvent> next;
  {
    std::lock_guard lock(mousePipe->mu);
    if (mousePipe->pumpTurnLocked(gen)) next = mousePipe->popPendingLocked();
  }
  if (next && !sendMouseToActiveLocked(*next)) invalidateMouse();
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
    if (limit > 1 && !waitPipelineSlot(p, ctx, gen, limit - 1, deadline)) return invalidateMouse();
    std::optional<pendingMouseEvent> next;
    {
      std::lock_guard lock(p.mu);
      if (p.gen != gen) return;
      next = p.popPendingLocked();
    }
    if (!next) return;
    if (!sendMouseToActiveLocked(*next)) return invalidateMouse();
  }
  if (!waitPipelineSlot(p, ctx, gen, 0, deadline)) invalidateMouse();
}

}  // namespace vesk::browser
