// The tabs' sound: one capture of the managed browser's process per
// manager, opened for the first listener, fanned out through its own audio
// hub and closed when the last listener leaves, the source ends or the
// browser's process changed.
#include "browser/manager_impl.h"
#include "computer/vaud.h"

namespace vesk::browser {

// One capture and its listeners. The manager, the reader task and each subscription's cancel share
// it, so it outlives its removal from `audio`; whether it is the current one is decided by
// comparing pointers under `mu`.
struct browserAudio {
  int pid = 0;
  computer::AudioHub hub;
  std::unique_ptr<computer::AudioByteStream> source;
};

void closeBrowserAudio(browserAudio& a, bool sendEnd) {
  a.hub.closeSubscribers(sendEnd, true);
  if (a.source) a.source->Close();
}

void LiveView::closeAudio() {
  if (owner) owner->closeAudio();
}

// The pointer is taken under `mu` and closed after unlocking; the reader then no longer finds its
// capture in `audio` and leaves the closing to this call.
void Manager::Impl::closeAudio() {
  std::shared_ptr<browserAudio> a;
  {
    std::lock_guard lock(mu);
    a = std::move(audio);
  }
  if (a) closeBrowserAudio(*a, false);
}

// Called with `mu` held, before and again after a capture is opened. No value means allowed; a
// locked screen is reported apart from a missing or changed browser.
std::optional<computer::HelperError> Manager::Impl::audioAllowedLocked(int pid) {
  if (screenLocked) return computer::HelperError(computer::HostError{.Code = "screen_locked", .Message = "目标电脑已锁屏"});
  if (!closed && mode == "managed" && pid > 0 && pid == resolveManagedPIDLocked() &&
      (client || managedPIDOverride > 0))
    return std::nullopt;
  return computer::HelperError(Error(Code::kUnavailable, std::string(kAudioNeedsBrowserText)));
}

namespace {
Error ctxEnded(const vesk::Ctx& ctx) {
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "操作已取消");
  return Error(Code::kTimeout, "操作已超时");
}
}  // namespace

computer::HelperResult<computer::AudioSubscription> Manager::Impl::subscribeAudio(const vesk::Ctx& ctx,
                                                                                  AudioProvider& p,
                                                                                  std::string_view owner,
                                                                                  std::string_view streamID) {
  // Held to the end, so a second listener waits for the first one's capture instead of opening
  // another while `mu` is released.
  std::lock_guard start(audioStartMu);
  if (ctx.Done()) return std::unexpected(ctxEnded(ctx));
  const int pid = resolveOrFindManagedPID();
  std::unique_lock lock(mu);
  if (auto refused = audioAllowedLocked(pid)) return std::unexpected(std::move(*refused));
  std::shared_ptr<browserAudio> cur = audio;
  if (!cur || cur->pid != pid) {
    // Emptied before unlocking, so the old reader no longer finds its capture current.
    std::shared_ptr<browserAudio> old = std::move(audio);
    const ClientPtr noted = client;
    lock.unlock();
    if (old) closeBrowserAudio(*old, false);
    auto opened = p.OpenBrowserAudio(ctx, pid, managedProfileDir());
    if (!opened) return std::unexpected(std::move(opened).error());
    lock.lock();
    // Opening ran without `mu`, so permission, client and context are checked again; a capture
    // that no longer fits is closed here, as nothing else holds it yet.
    std::optional<computer::HelperError> refused = audioAllowedLocked(pid);
    if (!refused && client != noted)
      refused = computer::HelperError(Error(Code::kUnavailable, std::string(kAudioNeedsBrowserText)));
    if (!refused && ctx.Done()) refused = computer::HelperError(ctxEnded(ctx));
    if (refused) {
      lock.unlock();
      (*opened)->Close();
      return std::unexpected(std::move(*refused));
    }
    cur = std::make_shared<browserAudio>();
    cur->pid = pid;
    cur->source = std::move(*opened);
    audio = cur;
    // `mu` stays held until the listener is subscribed below, so the reader cannot broadcast or
    // end the capture before that.
    spawn([cur](Impl& s) { s.readAudio(cur); });
  }
  computer::AudioSubscription sub = cur->hub.SubscribeWithIdentity(owner, streamID);
  lock.unlock();
  // Weak, so a subscription does not keep the manager alive.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto inner = std::move(sub.cancel);
  sub.cancel = [weak, cur, inner = std::move(inner)] {
    auto s = weak.lock();
    if (!s) {
      inner();
      return;
    }
    bool last = false;
    {
      // Leaving and counting share one hold of `mu`, so no new listener can join between the count
      // of 0 and the reset.
      std::lock_guard l(s->mu);
      inner();
      if (cur->hub.Stats().listeners == 0 && s->audio == cur) {
        s->audio.reset();
        last = true;
      }
    }
    if (last) closeBrowserAudio(*cur, false);
  };
  return sub;
}

void Manager::Impl::readAudio(std::shared_ptr<browserAudio> a) {
  for (;;) {
    auto p = computer::ReadAudioStreamPacket(*a->source);
    std::unique_lock lock(mu);
    if (audio != a) return;  // whoever took it closes it
    // A packet with this bit ends the capture and is not broadcast; listeners are then closed with
    // `sendEnd` true, after a failed read with false.
    const bool end = p && (p->Flags & 0x40) != 0;
    if (!p || end) {
      audio.reset();
      lock.unlock();
      closeBrowserAudio(*a, end);
      return;
    }
    a->hub.Broadcast(std::move(*p));
  }
}

computer::HelperResult<computer::AudioSubscription> Manager::SubscribeAudio(const vesk::Ctx& ctx,
                                                                            AudioProvider& provider,
                                                                            std::string_view ownerKey,
                                                                            std::string_view streamID) {
  return impl_->subscribeAudio(ctx, provider, ownerKey, streamID);
}

}  // namespace vesk::browser
