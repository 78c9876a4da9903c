// Connecting a manager to its browser, letting it go, closing the manager
// for good, and what happens when the browser drops the connection itself.
#include <cstdlib>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/history.h"
#include "browser/manager_impl.h"
#include "cdp/pipe.h"

namespace vesk::browser {
namespace {

// No single DevTools command of a connect may hold the life lock longer.
constexpr auto kCommandTimeout = std::chrono::seconds(10);

// Runs the release of a launch slot once, on every way out.
class Release {
 public:
  Release() = default;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (fn_) fn_();
  }
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

}  // namespace

Outcome Manager::Impl::fail(Error e) { return Outcome{.status = status(), .error = std::move(e)}; }

Outcome Manager::Impl::connect(const Ctx& ctx, const ConnectRequest& req) {
  std::lock_guard life(lifeMu);
  return connectLocked(ctx, req);
}

Outcome Manager::Impl::connectLocked(const Ctx& ctx, const ConnectRequest& req) {
  std::string first(TrimSpace(req.url));
  if (!first.empty()) {
    auto p = sanitizePersistableURL(first);
    if (!p) return fail(Error(Code::kPermission, "出于安全限制，仅允许打开 http 或 https 网址"));
    first = p->url;
  }
  const std::string session(TrimSpace(req.sessionID));

  std::unique_lock lock(mu);
  if (closed) {
    lock.unlock();
    return fail(Error(Code::kUnavailable, std::string(kClosedText)));
  }
  const std::string_view askedMode = TrimSpace(req.mode);
  std::string wantMode = NormalizeMode(askedMode.empty() ? std::string_view(preferredMode) : askedMode);
  std::string endpoint(TrimSpace(req.endpoint));
  if (endpoint.empty()) {
    const char* env = std::getenv("VESK_BROWSER_CDP_WS");
    endpoint = env ? std::string(TrimSpace(env)) : std::string();
  }
  if (!endpoint.empty()) wantMode = "cdp";

  if (client && mode == wantMode && (endpoint.empty() || endpoint == wsURL)) {
    lock.unlock();
    if (!first.empty()) {
      const std::optional<focus::Foreground> focusBefore = captureConnectFocusSnapshot(wantMode);
      if (auto st = openOrSwitchURL(WithAgentSession(ctx, session), first); !st) return fail(st.error());
      verifyConnectFocusSnapshot(focusBefore);
    }
    if (!session.empty()) {
      {
        std::lock_guard again(mu);
        if (client && bindActiveTabLocked(session)) refreshSummaryLocked();
      }
      broadcastTabs();
    }
    touchActivity();
    return Outcome{.status = status()};
  }

  ClientPtr old = client;
  resetConnectionStateLocked(false);
  refreshSummaryLocked();
  lock.unlock();
  runResetSideEffects();
  if (old) (void)old->Close();

  if (auto p = ensureProxy(); !p) logf("启动常驻本机 CDP 代理失败（将直连上游）：{}", p.error().message);

  Release release;
  Error stepErr;
  bool failed = false;
  if (wantMode == "managed" && beforeLaunch) {
    auto r = beforeLaunch();
    if (r) {
      release.Set(std::move(*r));
    } else {
      failed = true;
      stepErr = std::move(r.error());
    }
  }
  Upstream up;
  // The person's window before the browser is launched or taken again.
  const std::optional<focus::Foreground> focusBefore = failed ? std::nullopt : captureConnectFocusSnapshot(wantMode);
  if (!failed) {
    Result<Upstream> r = Upstream{};
    if (wantMode == "cdp") {
      auto ws = resolveWSForMode(ctx, wantMode, endpoint, nullptr);
      r = ws ? Result<Upstream>(Upstream{.ws = std::move(*ws)}) : Result<Upstream>(Fail(ws.error()));
    } else {
      r = ensureManagedChrome(ctx);
    }
    if (r) {
      up = std::move(*r);
    } else {
      failed = true;
      stepErr = std::move(r.error());
    }
  }
  if (failed) {
    browserapi::Status st;
    {
      std::lock_guard again(mu);
      lastError = stepErr.message;
      st = statusLocked();
    }
    notifyStatus(st);
    return fail(std::move(stepErr));
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  cdp::Client::EventFn onEvent = [weak](cdp::Client& c, const cdp::Event& ev) {
    if (auto s = weak.lock()) s->handleCDPEvent(c, ev);
  };
  cdp::Client::CloseFn onClose = [weak](cdp::Client& c, const Error& err) {
    if (auto s = weak.lock()) s->handleCDPClosed(c, &err);
  };
  Result<ClientPtr> dialed = Fail(Code::kUnavailable, "");
  if (up.pipe) {
    auto conn = up.pipe->OpenRoot();
    if (conn) {
      dialed = cdp::Client::Over(std::move(*conn), std::move(onEvent), std::move(onClose));
    } else {
      dialed = Fail(conn.error());
    }
  } else {
    dialed = cdp::Client::Dial(ctx.WithTimeout(kCommandTimeout), up.ws, std::move(onEvent), std::move(onClose));
  }
  if (!dialed) {
    Error err(dialed.error().code, "连接 Chrome CDP 失败：" + dialed.error().message);
    browserapi::Status st;
    {
      std::lock_guard again(mu);
      lastError = err.message;
      st = statusLocked();
    }
    notifyStatus(st);
    return fail(std::move(err));
  }
  ClientPtr c = std::move(*dialed);

  {
    std::lock_guard again(mu);
    client = c;
    clientPipe = up.pipe;
    mode = wantMode;
    wsURL = up.ws;
    lastError.clear();
    lossUntold = false;
    if (wantMode == "managed") {
      preferredMode = "managed";
      saveConfigLocked();
    }
    refreshSummaryLocked();
  }
  if (std::shared_ptr<CDPProxy> p = currentProxy()) {
    if (up.pipe) {
      p->SetUpstream(up.pipe);
    } else if (auto st = p->SetUpstream(up.ws); !st) {
      logf("更新常驻 CDP 代理上游失败：{}", st.error().message);
    }
  } else if (onWSChange && !up.ws.empty()) {
    onWSChange(up.ws);
  }

  (void)c->Call(ctx.WithTimeout(kCommandTimeout), "", "Target.setDiscoverTargets", jsx::Obj({{"discover", true}}));
  auto dropConnection = [&](const Error& err) {
    (void)c->Close();
    handleCDPClosed(*c, &err);
    return fail(err);
  };
  if (auto st = refreshTargets(ctx.WithTimeout(kCommandTimeout), c); !st) return dropConnection(st.error());

  bool restore = false;
  std::vector<browserapi::SavedTab> saved;
  std::string savedActive;
  {
    std::lock_guard again(mu);
    restore = !req.skipRestore && wantMode == "managed" && hasOnlyBlankTabsLocked() && !lastTabs.empty();
    if (restore) {
      restoringTabs = true;
      saved = lastTabs;
      savedActive = lastActiveURL;
    }
  }
  if (auto st = ensureAttachedTabWithOptions(ctx.WithTimeout(kCommandTimeout), c, true); !st) {
    {
      std::lock_guard again(mu);
      if (client == c) restoringTabs = false;
    }
    return dropConnection(st.error());
  }
  verifyConnectFocusSnapshot(focusBefore);
  if (wantMode == "managed") parkManagedWindowAtBottom(ctx, c);

  if (restore) {
    RestoreStart start;
    {
      std::lock_guard again(mu);
      start = RestoreStart{.client = c,
                           .initialTarget = activeTargetID,
                           .initialSession = activeSession,
                           .generation = userActedGen,
                           .saved = std::move(saved),
                           .savedActive = std::move(savedActive),
                           .first = first,
                           .focusBefore = focusBefore};
    }
    spawn([start = std::move(start)](Impl& s, const vesk::Ctx& task) { s.restoreLastTabs(task, start); });
  } else {
    if (!first.empty()) {
      if (auto st = openOrSwitchURL(ctx, first); !st) logf("连接后直达目标网址失败：{}", st.error().message);
      // Opening it in front may raise the window the check above lowered.
      verifyConnectFocusSnapshot(focusBefore);
    }
    std::lock_guard again(mu);
    if (client == c) syncPersistedTabsLocked(false);
  }

  live->syncWindowStreamConfig();
  bool streamLoop = false;
  {
    std::lock_guard again(mu);
    streamLoop = streamWant && !closed;
  }
  if (streamLoop) spawn([](Impl& s) { s.live->ensureWindowStreamLoop(); });

  if (!session.empty()) {
    std::lock_guard again(mu);
    if (client == c && bindActiveTabLocked(session)) refreshSummaryLocked();
  }

  browserapi::Status st;
  {
    std::lock_guard again(mu);
    st = statusLocked();
  }
  touchActivity();
  notifyStatus(st);
  enrichTabs(st.tabs);
  return Outcome{.status = std::move(st)};
}

void Manager::Impl::resetConnectionStateLocked(bool clearWS) {
  client.reset();
  clientPipe.reset();
  activeTargetID.clear();
  activeSession.clear();
  canGoBack = false;
  canGoForward = false;
  clearAgentActivityLocked();
  stopIdleTimerLocked();
  cancelEmptyCloseTimerLocked();
  dialogs.clear();
  tempSessions.clear();
  for (auto& [id, signal] : dialogSignals) signal->request_stop();
  dialogSignals.clear();
  pageScaleFactor = 1;
  targets.clear();
  tabSessions.clear();
  lastVisitByTarget.clear();
  pageFates.clear();
  lastAgentPos.clear();
  targetOrder.clear();
  closedTargets.clear();
  lastAgentGlobalPos = {};
  hasLastAgentGlobalPos = false;
  restoringTabs = false;
  if (clearWS) wsURL.clear();
}

std::shared_ptr<CDPProxy> Manager::Impl::currentProxy() {
  std::lock_guard lock(mu);
  return proxy;
}

void Manager::Impl::runResetSideEffects() {
  invalidateTouchPipeline(false);
  if (std::shared_ptr<CDPProxy> p = currentProxy()) p->ClearUpstream();
  live->stopStreamsOnDisconnect();
  clearSnapshotCache("");
}

browserapi::Status Manager::Impl::disconnectLocked(bool stopProcess) {
  std::unique_lock lock(mu);
  return disconnectWithStateLocked(lock, stopProcess, false);
}

browserapi::Status Manager::Impl::disconnectWithStateLocked(std::unique_lock<std::mutex>& lock, bool stopProcess,
                                                            bool noStoppingMark) {
  ClientPtr old = client;
  const bool hadDialog = activeDialogForTargetLocked("").has_value();
  resetConnectionStateLocked(true);
  lastError.clear();
  lossUntold = false;
  std::shared_ptr<ManagedProcess> handle;
  if (stopProcess) {
    stopping = managedKnownLocked() && !noStoppingMark;
    handle = managedHandle;
    forgetManagedLocked();
  }
  browserapi::Status st = statusLocked();
  lock.unlock();

  runResetSideEffects();
  if (hadDialog) broadcastEvent("dialog", nullptr);
  notifyStatus(st);
  if (stopProcess) {
    finishStopManagedProcess(old, std::move(handle));
    std::lock_guard again(mu);
    stopping = false;
  }
  if (old) (void)old->Close();
  if (!currentProxy() && onWSChange) onWSChange("");
  return status();
}

void Manager::Impl::close() {
  std::shared_ptr<CDPProxy> p;
  {
    std::unique_lock life(lifeMu);
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      streamStop.request_stop();
      stopIdleTimerLocked();
      p = std::move(proxy);
    }
    if (p) p->ClearUpstream();
    (void)disconnectLocked(true);
  }
  // The follow-ups of events and commands end with the manager; a close
  // from one of them leaves the wait to the owner's last step.
  if (!onOwnTask()) tasks.Stop();
  waitCachePrunes();
  if (p) p->Close();
  if (onWSChange) onWSChange("");
}

void Manager::Impl::handleCDPClosed(cdp::Client& c, const Error* err) {
  browserapi::Status st;
  bool hadDialog = false;
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    hadDialog = activeDialogForTargetLocked("").has_value();
    resetConnectionStateLocked(true);
    if (err) {
      lastError = std::string(kConnectionLostText);
      lossUntold = toldLoss != &c;
    }
    toldLoss = nullptr;
    st = statusLocked();
  }
  runResetSideEffects();
  if (!currentProxy() && onWSChange) onWSChange("");
  if (hadDialog) broadcastEvent("dialog", nullptr);
  notifyStatus(st);
}

Result<ClientPtr> Manager::Impl::ensureAutoConnected(const Ctx& ctx) {
  {
    std::lock_guard lock(mu);
    // A connection that ended a moment ago, before its end was handled.
    if (client && client->Done()) {
      toldLoss = client.get();
      return Fail(Code::kUnavailable, std::string(kConnectionLostText));
    }
    if (client) return client;
    if (lossUntold) {
      lossUntold = false;
      return Fail(Code::kUnavailable, std::string(kConnectionLostText));
    }
  }
  Outcome out = connect(ctx, ConnectRequest{.mode = "managed"});
  if (out.error) return Fail(*out.error);
  std::lock_guard lock(mu);
  if (!client) return Fail(Code::kUnavailable, "远程浏览器连接未就绪");
  return client;
}

}  // namespace vesk::browser
