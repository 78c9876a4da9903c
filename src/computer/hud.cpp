// The overlay on the controlled screen: callers store the newest state and
// never wait for the helper; one sender task at a time sends it, so a burst
// collapses into its last state, and a withdraw request not yet sent
// survives being overtaken.
#include "computer/manager.h"

#include <utility>

namespace vesk::computer {
namespace {

constexpr auto kHudTimeout = std::chrono::milliseconds(800);

}  // namespace

void Manager::pushOverlayHud(const std::shared_ptr<hostClient>& client, std::string token, bool active,
                             std::string sessionTitle, std::string stepText, bool waitingConfirm,
                             bool withdrawPreview) {
  if (!client || !client->alive()) return;
  hudState replaced;  // let go of after the lock
  {
    std::lock_guard lock(hudMu_);
    replaced = std::move(hudDesired_);
    // A withdraw request not sent yet survives a newer state.
    const bool withdraw = (replaced.withdrawPreview && hudSentSeq_ < replaced.seq) || withdrawPreview;
    hudDesired_ = hudState{.seq = ++hudSeq_,
                           .active = active,
                           .sessionTitle = std::move(sessionTitle),
                           .stepText = std::move(stepText),
                           .waitingConfirm = waitingConfirm,
                           .withdrawPreview = withdraw,
                           .client = client,
                           .token = std::move(token)};
    if (hudSending_) return;  // the running sender sends the newest state
    hudSending_ = true;
  }
  spawnBG([this] { hudSender(); });
}

void Manager::hudSender() {
  uint64_t sent = 0;
  for (;;) {
    hudState next;
    {
      std::lock_guard lock(hudMu_);
      if (hudDesired_.seq == sent || isClosed()) {
        hudSending_ = false;
        return;
      }
      next = hudDesired_;
    }
    auto params = jsx::Obj({{"active", next.active},
                            {"sessionTitle", next.sessionTitle},
                            {"step", next.stepText},
                            {"waitingConfirm", next.waitingConfirm}});
    if (next.withdrawPreview) params->Set("withdrawPreview", true);
    {
      LinkedScope run(Scope(), stop_.get_token());
      TimedScope limit(run, kHudTimeout);
      (void)next.client->call(limit, next.token, "overlay.hud", params);
    }
    sent = next.seq;
    std::lock_guard lock(hudMu_);
    hudSentSeq_ = next.seq;
  }
}

}  // namespace vesk::computer
