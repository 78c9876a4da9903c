// What the profile pool and the local DevTools proxy need of a manager: the
// cache pruning of a sleeping browser's profile, and the proxy's hook-up.
#include "browser/manager_impl.h"
#include "browser/profile_cache.h"

namespace vesk::browser {

void Manager::Impl::pruneCacheLocked() {
  {
    std::lock_guard lock(mu);
    if (closed || client || managedKnownLocked()) return;
  }
  if (home.empty() && profileDirOverride.empty()) return;
  // Pooled profiles use the pool's check; without one the port probe and
  // the processes started on the folder decide.
  (void)pruneProfileCacheDirs(managedProfileDir(), cacheAlive);
}

void Manager::Impl::startCachePrune() {
  {
    std::lock_guard lock(cacheMu);
    ++cacheRunning;
  }
  auto done = [](Impl& s) {
    std::lock_guard lock(s.cacheMu);
    --s.cacheRunning;
    s.cacheCv.notify_all();
  };
  std::weak_ptr<Impl> weak = weak_from_this();
  const bool started = tasks.Spawn([weak, done](std::stop_token) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard life(s->lifeMu);
      s->pruneCacheLocked();
    }
    done(*s);
  });
  if (!started) done(*this);
}

void Manager::Impl::waitCachePrunes() {
  std::unique_lock lock(cacheMu);
  cacheCv.wait(lock, [&] { return cacheRunning == 0; });
}

bool Manager::Impl::proxyHasClientsLocked() const { return proxy && proxy->ActiveConns() > 0; }

Result<std::string> Manager::Impl::ensureProxy() {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(Code::kUnavailable, std::string(kClosedText));
    if (proxy) return proxy->WSURL();
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  auto started = CDPProxy::Start(ProxyHooks{
      .onPointer =
          [weak](std::string_view sid, std::string_view type, double x, double y, std::string_view button) {
            if (auto s = weak.lock()) s->emitAgentPointer(sid, type, button, x, y);
          },
      .ensureUpstream = [weak](const vesk::Ctx& ctx) -> Result<Upstream> {
        auto s = weak.lock();
        if (!s) return Fail(Code::kUnavailable, std::string(kClosedText));
        return s->ensureUpstreamForProxy(ctx);
      },
      .onActivity =
          [weak] {
            if (auto s = weak.lock()) s->touchActivity();
          },
      .onConnChange =
          [weak] {
            if (auto s = weak.lock()) s->onProxyConnStateChanged();
          },
  });
  if (!started) return Fail(started.error());
  std::shared_ptr<CDPProxy> fresh = std::move(*started);
  std::string url;
  {
    std::unique_lock lock(mu);
    if (closed || proxy) {
      std::shared_ptr<CDPProxy> other = proxy;
      const bool wasClosed = closed;
      lock.unlock();
      fresh->Close();
      if (wasClosed) return Fail(Code::kUnavailable, std::string(kClosedText));
      return other->WSURL();
    }
    if (client && clientPipe) {
      fresh->SetUpstream(clientPipe);
    } else if (!wsURL.empty()) {
      (void)fresh->SetUpstream(wsURL);
    }
    proxy = fresh;
    url = fresh->WSURL();
  }
  if (onWSChange) onWSChange(url);
  return url;
}

Result<Upstream> Manager::Impl::ensureUpstreamForProxy(const vesk::Ctx& ctx) {
  auto current = [this]() -> std::optional<Upstream> {
    std::lock_guard lock(mu);
    if (client && clientPipe) return Upstream{.pipe = clientPipe};
    if (client && !wsURL.empty()) return Upstream{.ws = wsURL};
    return std::nullopt;
  };
  if (auto up = current()) return *up;
  Outcome out = connect(Ctx(ctx), ConnectRequest{.mode = "managed"});
  if (out.error) return Fail(*out.error);
  if (auto up = current()) return *up;
  return Fail(Code::kUnavailable, "远程浏览器未返回有效调试地址");
}

void Manager::Impl::onProxyConnStateChanged() {
  touchActivity();
  std::unique_lock lock(mu);
  if (closed) return;
  if (client) {
    refreshSummaryLocked();
    lock.unlock();
    broadcastTabs();
    return;
  }
  lock.unlock();
  notifySummaryIfChanged();
}

std::string Manager::Impl::activeWSURL() {
  std::lock_guard lock(mu);
  if (proxy) return proxy->WSURL();
  return client ? wsURL : std::string();
}

std::string Manager::Impl::proxyWSURL() {
  std::lock_guard lock(mu);
  return proxy ? proxy->WSURL() : std::string();
}

Result<std::string> Manager::EnsureProxy() { return impl_->ensureProxy(); }
std::string Manager::ActiveWSURL() { return impl_->activeWSURL(); }
std::string Manager::ProxyWSURL() { return impl_->proxyWSURL(); }

}  // namespace vesk::browser
