// What the mouse and touch pipelines share: the record of commands in
// flight, the wait for a free slot, the send that does not wait for its
// reply and the reply that starts the pump.
#include "browser/input_pipeline.h"

#include <algorithm>

#include "browser/manager_impl.h"
#include "cdp/client.h"

namespace vesk::browser {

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

void pipelineBase::clearBaseLocked() {
  ++gen;
  source.clear();
  client.reset();
  session.clear();
  targetID.clear();
  inFlight.clear();
  earlyDone.clear();
  pumpScheduled = false;
}

void droppedInput::cancelReplies() const {
  if (client)
    for (int64_t id : ids) client->CancelPending(id);
}

bool waitPipelineSlot(pipelineBase& p, const vesk::Ctx& ctx, uint64_t gen, int allowed,
                      PipeClock::time_point deadline) {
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

vesk::Status Manager::Impl::sendPipelinedLocked(pipelineBase& p, pipelinePump pump, uint64_t gen, const ClientPtr& c,
                                                const std::string& session, std::string_view method,
                                                jsx::ObjectPtr params, const InputEvent& ev) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // The pipelines live as long as the manager the reply finds.
  auto id = c->CallAsync(session, method, jsx::Value(std::move(params)),
                         [weak, pipe = &p, pump, gen](int64_t id, const vesk::Status&) {
                           if (auto s = weak.lock()) s->onPipelinedReply(*pipe, pump, gen, id);
                         });
  if (!id) return Fail(id.error());
  bool start = false;
  {
    std::lock_guard lock(p.mu);
    if (p.gen != gen) return {};
    p.noteSentLocked(ev);
    p.recordSentLocked(*id, PipeClock::now());
    start = p.schedulePumpLocked();
  }
  if (start) spawn([pump, gen](Impl& s) { (s.*pump)(gen); });
  return {};
}

void Manager::Impl::onPipelinedReply(pipelineBase& p, pipelinePump pump, uint64_t gen, int64_t id) {
  bool start = false;
  {
    std::lock_guard lock(p.mu);
    if (p.gen != gen) return;
    p.doneLocked(id);
    start = p.schedulePumpLocked();
    p.signalLocked();
  }
  // The reader thread never waits for the input lock: the pump does.
  if (start) spawn([pump, gen](Impl& s) { (s.*pump)(gen); });
}

std::optional<Manager::Impl::pipelineView> Manager::Impl::activeViewForLocked(const ClientPtr& c,
                                                                              const std::string& session,
                                                                              const std::string& targetID) {
  auto a = requireActiveWithTarget();
  if (!a || a->client != c || a->session != session || a->target != targetID) return std::nullopt;
  const double scale = a->scale > 0 ? a->scale : 1;
  auto visible = [scale](double size, double fallback) { return (size > 0 ? size : fallback) / scale; };
  return pipelineView{.width = visible(a->width, 1280), .height = visible(a->height, 840), .scale = scale};
}

}  // namespace vesk::browser
