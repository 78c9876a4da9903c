// The desktop's live video: viewers subscribe to the video hub, whose hooks
// start and stop the helper's encoder, ask for keyframes and change its
// settings; `receiveStream` pumps the helper's packets into the hub.
#include <utility>

#include "base/strings.h"
#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr auto kEncoderCallLimit = std::chrono::seconds(2);
constexpr auto kAfterRefusal = std::chrono::milliseconds(800);
constexpr auto kAfterNoReader = std::chrono::milliseconds(400);
constexpr auto kAfterStreamEnd = std::chrono::milliseconds(250);

jsx::Value displayParams(const std::string& displayID) {
  if (displayID.empty()) return jsx::Value();
  return jsx::Obj({{"displayId", displayID}});
}

}  // namespace

StreamSubscription Manager::SubscribeVideoStream(std::string_view displayID, std::string_view profile, bool pinned,
                                                 int maxEdge, std::string_view ownerKey, std::string_view streamID,
                                                 bool hevc) {
  const std::string display(TrimSpace(displayID));
  bool switched = false;
  if (!display.empty()) {
    std::lock_guard lock(mu_);
    if (display != streamDisplayID_) {
      streamDisplayID_ = display;
      switched = videoLink_.running;
    }
  }
  if (switched) stream_.ClearCachedKeyframe();
  StreamSubscription sub = stream_.SubscribeStream(profile, pinned, maxEdge, ownerKey, streamID, hevc);
  if (switched) (void)RequestKeyframe(Scope(), display);
  notifyStreamStateChanged();
  if (!sub) return sub;
  sub.cancel = [this, cancel = std::move(sub.cancel)] {
    const bool removed = cancel();
    if (removed) notifyStreamStateChanged();
    return removed;
  };
  return sub;
}

StreamSubscription Manager::SubscribeVideoUpgrade(std::string_view ownerKey, std::string_view streamID, bool hevc) {
  return stream_.SubscribeUpgrade(ownerKey, streamID, hevc, [this] { notifyStreamStateChanged(); });
}

bool Manager::MatchesStream(std::string_view ownerKey, std::string_view streamID, std::string_view displayID) {
  if (TrimSpace(streamID).empty() || !stream_.HasStream(ownerKey, streamID)) return false;
  const std::string display(TrimSpace(displayID));
  if (display.empty()) return true;
  std::lock_guard lock(mu_);
  // No display id: the default display streams, and a frame may name one.
  return streamDisplayID_.empty() || display == streamDisplayID_;
}

std::pair<int, computerapi::Status> Manager::StopStream(std::string_view ownerKey, std::string_view streamID,
                                                        bool all) {
  const int stopped = stream_.StopSubscribers(ownerKey, streamID, all);
  reconcilePowerGuard();
  computerapi::Status s = statusNow();
  if (stopped > 0) {
    broadcastEvent(Event{.Type = "status", .Status = s});
    if (onStateChange_) onStateChange_();
  }
  return {stopped, std::move(s)};
}

HelperResult<void> Manager::RequestKeyframe(const Scope& scope, std::string_view displayID) {
  const std::string display(TrimSpace(displayID));
  if (display.empty()) {
    stream_.RequestKeyframe();
    return {};
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = display != streamDisplayID_;
    streamDisplayID_ = display;
  }
  if (changed) stream_.ClearCachedKeyframe();
  auto c = ensureClient(scope, false);
  if (!c) return {};
  auto r = c->client->call(scope, c->token, "stream.keyframe", displayParams(display));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

void Manager::onStreamWantChanged(bool want) {
  std::function<void()> cleanup;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const int subscribers = stream_.Stats().subscribers;
    if (want != (subscribers > 0)) return;  // a newer change follows
    if (videoLink_.ctx.has_value() == want) return;
    cleanup = videoLink_.switchLocked(want);
    epoch = videoLink_.epoch;
  }
  cleanup();
  reconcilePowerGuard();
  if (want) {
    spawnBG([this] {
      auto c = peekConnectedClient();
      if (!c) return;
      LinkedScope run(Scope(), stop_.get_token());
      TimedScope limit(run, kEncoderCallLimit);
      (void)c->client->call(limit, c->token, "display.viewerState", jsx::Obj({{"active", true}}));
    });
    spawnBG([this] {
      runStream(videoLink_, [this](const Scope& ctx, const streamSocketPtr& conn, const std::string& token,
                                   const std::string& display) { return receiveStream(ctx, conn, token, display); });
    });
    return;
  }
  spawnBG([this, epoch] {
    {
      std::lock_guard lock(mu_);
      if (videoLink_.epoch != epoch) return;  // started again meanwhile
    }
    auto c = peekConnectedClient();
    if (!c) return;
    LinkedScope run(Scope(), stop_.get_token());
    TimedScope limit(run, kEncoderCallLimit);
    (void)c->client->call(limit, c->token, "stream.stop", jsx::Value());
    (void)c->client->call(limit, c->token, "display.viewerState", jsx::Obj({{"active", false}}));
  });
}

void Manager::onStreamNeedKeyframe() {
  Scope ctx;
  {
    std::lock_guard lock(mu_);
    if (!videoLink_.ctx) return;
    ctx = *videoLink_.ctx;
  }
  spawnBG([this, ctx] {
    TimedScope limit(ctx, kEncoderCallLimit);
    auto c = ensureClient(limit, false);
    if (!c) return;
    (void)c->client->call(limit, c->token, "stream.keyframe", displayParams(streamDisplayID()));
  });
}

void Manager::onStreamProfileChanged(std::string_view profile, int maxEdge) {
  // Asked here, on the hook's thread: a bridged frame-rate change answers
  // only this first ask.
  const int fps = stream_.StreamProfileParams(profile).fps;
  Scope ctx;
  {
    std::lock_guard lock(mu_);
    if (!videoLink_.ctx) return;
    ctx = *videoLink_.ctx;
  }
  spawnBG([this, ctx, wanted = StreamConfig{std::string(profile), maxEdge}, fps] {
    stream_.SyncEncoder([&](std::string_view codec) {
      if (stream_.EffectiveConfig() != wanted) return;  // a newer change follows
      TimedScope limit(ctx, kEncoderCallLimit);
      auto c = ensureClient(limit, false);
      if (!c) return;
      (void)c->client->call(
          limit, c->token, "stream.profile",
          jsx::Obj({{"profile", wanted.profile}, {"maxEdge", wanted.maxEdge}, {"fps", fps}, {"codec", codec}}));
    });
  });
}

std::chrono::milliseconds Manager::receiveStream(const Scope& ctx, const streamSocketPtr& conn,
                                                 const std::string& token, const std::string& displayID) {
  const StreamConfig cfg = stream_.EffectiveConfig();
  const int fps = stream_.EffectiveFPSForProfile(cfg.profile);
  const std::string codec = stream_.EffectiveCodec();
  auto params = jsx::Obj({{"codec", codec}, {"profile", cfg.profile}, {"maxEdge", cfg.maxEdge}, {"fps", fps}});
  if (!displayID.empty()) params->Set("displayId", displayID);
  attachResult a = attachStream(*conn, 1, "stream.attach", params, token, kVideoStreamBuffer);
  if (ctx.Done()) return std::chrono::milliseconds::zero();
  if (a.refusal) {
    setLastError(a.refusal->Message);
    return kAfterRefusal;
  }
  if (!a.reader) return kAfterNoReader;
  {
    std::lock_guard lock(mu_);
    lastError_.clear();
  }
  // The encoder hears of changes made while the attach was under way.
  const StreamConfig now = stream_.EffectiveConfig();
  if (now != cfg || stream_.EffectiveCodec() != codec) onStreamProfileChanged(now.profile, now.maxEdge);

  for (;;) {
    auto p = ReadH264StreamPacket(*a.reader);
    if (!p || ctx.Done()) break;
    const bool was = stream_.Stats().streaming;
    stream_.Broadcast(std::move(*p));
    if (!was && stream_.Stats().streaming) notifyStreamStateChanged();
  }
  stream_.Reset();
  return kAfterStreamEnd;
}

}  // namespace vesk::computer
