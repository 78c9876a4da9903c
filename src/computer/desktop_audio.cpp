// The desktop's sound: listeners subscribe to the audio hub, whose hook opens
// and closes one audio link to the helper; `receiveAudio` pumps its VAUD
// packets into the hub. Also the managed browser's tab audio.
#include <utility>

#include "base/strings.h"
#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kAudioUnavailable = "电脑声音暂时不可用，请稍后重试";
constexpr std::string_view kBrowserAudioUnavailable = "浏览器声音不可用";
constexpr auto kAudioStopLimit = std::chrono::seconds(2);
constexpr auto kAfterRefusal = std::chrono::milliseconds(800);
constexpr auto kAfterNoReader = std::chrono::milliseconds(400);
constexpr auto kAfterBreak = std::chrono::milliseconds(250);

}  // namespace

Result<bool> Manager::CheckAudioStreamAllowed(const Scope& scope) {
  if (isClosed()) return Fail(Code::kUnavailable, std::string(kAudioUnavailable));
  if (!customDial_) return Fail(Code::kUnsupported, std::string(kUnsupportedText));
  bool probed = false;
  {
    std::lock_guard lock(mu_);
    if (cachedProbe_) {
      if (cachedProbe_->ScreenLocked) return true;
      probed = true;
    }
  }
  if (!probed) probeNativeSingleflight(scope);
  return IsScreenLocked();
}

bool Manager::IsScreenLocked() {
  std::lock_guard lock(mu_);
  return cachedProbe_ && cachedProbe_->ScreenLocked;
}

AudioSubscription Manager::SubscribeAudioSessionWithIdentity(std::string_view displayID, std::string_view ownerKey,
                                                             std::string_view streamID) {
  const std::string display(TrimSpace(displayID));
  std::function<void()> restart;
  if (!display.empty()) {
    std::lock_guard lock(mu_);
    const bool changed = display != audioDisplayID_;
    audioDisplayID_ = display;
    // The running loop dials again for the new display.
    if (changed && audioLink_.ctx) restart = audioLink_.switchLocked(true);
  }
  if (restart) restart();
  AudioSubscription sub = audio_.SubscribeWithIdentity(ownerKey, streamID);
  notifyStreamStateChanged();
  sub.cancel = [this, cancel = std::move(sub.cancel)] {
    cancel();
    notifyStreamStateChanged();
  };
  return sub;
}

void Manager::onAudioWantChanged(bool want) {
  std::function<void()> cleanup;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (want != (audio_.Stats().listeners > 0)) return;  // a newer change follows
    if (audioLink_.ctx.has_value() == want) return;
    cleanup = audioLink_.switchLocked(want);
    epoch = audioLink_.epoch;
  }
  cleanup();
  reconcilePowerGuard();
  if (want) {
    spawnBG([this] {
      runStream(audioLink_, [this](const Scope& ctx, const streamSocketPtr& conn, const std::string& token,
                                   const std::string& display) { return receiveAudio(ctx, conn, token, display); });
    });
    return;
  }
  spawnBG([this, epoch] {
    {
      std::lock_guard lock(mu_);
      if (audioLink_.epoch != epoch) return;  // started again meanwhile
    }
    auto c = peekConnectedClient();
    if (!c) return;
    LinkedScope run(Scope(), stop_.get_token());
    TimedScope limit(run, kAudioStopLimit);
    (void)c->client->call(limit, c->token, "audio.stop", jsx::Value());
  });
}

std::chrono::milliseconds Manager::receiveAudio(const Scope& ctx, const streamSocketPtr& conn,
                                                const std::string& token, const std::string& displayID) {
  auto params = jsx::NewObject();
  if (!displayID.empty()) params->Set("displayId", displayID);
  attachResult a = attachStream(*conn, 1, "audio.attach", params, token, kAudioStreamBuffer);
  if (ctx.Done()) return std::chrono::milliseconds::zero();
  // A locked screen ends every listener; the empty hub then stops the link.
  auto lockedOut = [this](AudioPacket* end) {
    const bool changed = markScreenLocked();
    if (end) {
      audio_.Broadcast(std::move(*end));
    } else {
      audio_.closeSubscribers(true, false);
    }
    if (changed) notifyStreamStateChanged();
    return std::chrono::milliseconds::zero();
  };
  if (a.refusal) {
    if (a.refusal->Code == "screen_locked") return lockedOut(nullptr);
    setLastError(a.refusal->Message);
    return kAfterRefusal;
  }
  if (!a.reader) return kAfterNoReader;
  for (;;) {
    auto p = ReadAudioStreamPacket(*a.reader);
    if (!p || ctx.Done()) {
      audio_.Reset();
      return kAfterBreak;
    }
    if (p->Flags & kAudioEnd) return lockedOut(&*p);
    const bool was = audio_.Stats().active;
    audio_.Broadcast(std::move(*p));
    if (!was && audio_.Stats().active) notifyStreamStateChanged();
  }
}

HelperResult<std::unique_ptr<AudioByteStream>> Manager::OpenBrowserAudio(const Scope& scope, int pid,
                                                                        std::string_view profileDir) {
  if (isClosed() || pid <= 0 || profileDir.empty()) {
    return std::unexpected(Error(Code::kUnavailable, std::string(kBrowserAudioUnavailable)));
  }
  auto s = openNativeStream(scope, "audio.browser", jsx::Obj({{"pid", pid}, {"profileDir", profileDir}}));
  if (!s) return std::unexpected(std::move(s).error());
  return std::unique_ptr<AudioByteStream>(std::move(*s));
}

}  // namespace vesk::computer
