// The tab commands a user or an agent gives: switch, open, close one or
// many, navigate the active tab and answer its JavaScript dialog. Each
// takes a snapshot under `mu`, sends without it, and applies the answer
// only while the connection is still the one it started on.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/history.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

jsx::Value dialogJSON(const std::optional<browserapi::DialogInfo>& d) {
  return d ? browserapi::ToJSON(*d) : jsx::Value();
}

// A close in progress until `release` or the end of its scope: the
// empty-tab rule waits for it.
class closingMark {
 public:
  explicit closingMark(Manager::Impl& m) : m_(m) {
    std::lock_guard lock(m_.mu);
    ++m_.closingTabsCount;
    m_.cancelEmptyCloseTimerLocked();
  }
  closingMark(const closingMark&) = delete;
  closingMark& operator=(const closingMark&) = delete;
  ~closingMark() { release(); }

  void release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(m_.mu);
    if (m_.closingTabsCount > 0) --m_.closingTabsCount;
  }

 private:
  Manager::Impl& m_;
  bool held_ = true;
};

}  // namespace

bool isNoDialogShowingError(const Error& e, const cdp::ProtocolError* protocol) {
  auto hit = [](std::string text) {
    text = AsciiLower(text);
    return text.find("no dialog is showing") != std::string::npos ||
           text.find("no javascript dialog") != std::string::npos;
  };
  if (protocol && (protocol->code != 0 || !protocol->message.empty()))
    return hit(protocol->message + " " + protocol->data);
  return hit(e.message);
}

void Manager::Impl::purgeTabLocked(const std::string& id) {
  targets.erase(id);
  targetOrder.erase(std::remove(targetOrder.begin(), targetOrder.end(), id), targetOrder.end());
  lastVisitByTarget.erase(id);
  tabSessions.erase(id);
  dialogs.erase(id);
  // A guarded call still running on the tab ends with it.
  if (auto it = dialogSignals.find(id); it != dialogSignals.end()) {
    it->second->request_stop();
    dialogSignals.erase(it);
  }
  lastAgentPos.erase(id);
  if (lastAgentPos.empty()) {
    lastAgentGlobalPos = {};
    hasLastAgentGlobalPos = false;
  }
  clearSnapshotCache(id);
}

Outcome Manager::Impl::switchTab(const Ctx& ctx, std::string_view targetID) {
  ClientPtr c;
  {
    std::lock_guard lock(mu);
    c = client;
    ++userActedGen;
  }
  if (!c) return fail(Error(Code::kUnavailable, std::string(kNotConnectedText)));
  const std::string id(TrimSpace(targetID));
  if (id.empty()) return fail(Error(Code::kInvalid, "缺少标签页编号"));
  if (auto st = attachTarget(ctx, c, std::string(targetID), true); !st) return fail(st.error());
  {
    std::lock_guard lock(mu);
    syncPersistedTabsLocked(false);
    touchActivityLocked();
  }
  return Outcome{.status = status()};
}

NewTabOutcome Manager::Impl::newTabWithOptions(const Ctx& ctx, std::string_view rawURL, bool background) {
  auto failed = [&](Error e) { return NewTabOutcome{.status = status(), .error = std::move(e)}; };
  ClientPtr c;
  {
    std::lock_guard lock(mu);
    c = client;
    ++userActedGen;
  }
  if (!c) return failed(Error(Code::kUnavailable, std::string(kNotConnectedText)));
  std::string url = "about:blank";
  if (!TrimSpace(rawURL).empty()) {
    auto checked = ValidateNavURL(rawURL);
    if (!checked) return failed(checked.error());
    url = std::move(*checked);
  }
  auto params = jsx::Obj({{"url", url}});
  if (background || shouldGuardManagedFocus()) params->Set("background", true);
  Result<std::string> created = Fail(Code::kUnknown, "");
  runWithManagedFocusGuard([&] { created = c->Call(ctx, "", "Target.createTarget", params); });
  if (!created) return failed(wrap("新建标签页失败：", created.error()));
  const std::string id = resultText(*created, "targetId");
  (void)refreshTargets(ctx, c);
  if (!background) {
    if (auto st = attachTarget(ctx, c, id, true); !st) return failed(st.error());
  }
  NewTabOutcome out;
  {
    std::lock_guard lock(mu);
    if (client == c) {
      const std::string session = agentSessionFromContext(ctx);
      if (!session.empty()) {
        tabSessions[id] = session;
        refreshSummaryLocked();
      }
      out.tab.active = id == activeTargetID;
      if (auto it = targets.find(id); it != targets.end()) {
        const cdp::TargetInfo& t = it->second;
        out.tab.id = id;
        out.tab.title = std::string(TrimSpace(t.title));
        out.tab.url = t.url;
        out.tab.agentActive = isAgentControlledLocked() && hasHorseMarker(t.title);
        recordSiteVisitLocked(id, t.url, t.title);
      } else {
        out.tab.id = id;
        out.tab.title = url;
        out.tab.url = url;
        recordSiteVisitLocked(id, url, url);
      }
      out.tab.sessionId = boundSessionLocked(id);
      syncPersistedTabsLocked(false);
    }
  }
  broadcastTabs();
  touchActivity();
  out.status = status();
  return out;
}

Outcome Manager::Impl::closeTab(const Ctx& ctx, std::string_view targetID) {
  ClientPtr c;
  std::string id(TrimSpace(targetID));
  {
    std::lock_guard lock(mu);
    c = client;
    ++userActedGen;
    if (id.empty()) id = activeTargetID;
  }
  if (!c) return fail(Error(Code::kUnavailable, std::string(kNotConnectedText)));
  if (id.empty()) return fail(Error(Code::kInvalid, "没有可关闭的标签页"));

  closingMark mark(*this);

  Result<std::string> closed = Fail(Code::kUnknown, "");
  runWithManagedFocusGuard([&] { closed = c->Call(ctx, "", "Target.closeTarget", jsx::Obj({{"targetId", id}})); });
  if (!closed) {
    bool current = false;
    {
      std::lock_guard lock(mu);
      current = client == c;
    }
    if (current) return fail(wrap("关闭标签页失败：", closed.error()));
    return Outcome{.status = status()};
  }
  (void)refreshTargets(ctx, c);

  bool activeClosed = false, keepAlive = false, managed = false, dialogChanged = false;
  size_t visible = 0;
  std::optional<browserapi::DialogInfo> newDialog;
  {
    std::lock_guard lock(mu);
    if (client != c) return Outcome{.status = statusLocked()};
    auto oldDialog = activeDialogForTargetLocked(activeTargetID);
    purgeTabLocked(id);
    closedTargets.insert(id);
    activeClosed = id == activeTargetID || activeTargetID.empty();
    if (id == activeTargetID) {
      activeTargetID.clear();
      activeSession.clear();
      pageScaleFactor = 1;
    }
    newDialog = activeDialogForTargetLocked(activeTargetID);
    dialogChanged = !sameDialog(oldDialog, newDialog);
    visible = visibleTabsLocked().size();
    keepAlive = restoringTabs || isAgentControlledLocked() || !agentSessionFromContext(ctx).empty();
    managed = mode == "managed";
    syncPersistedTabsLocked(true);
    refreshSummaryLocked();
  }
  if (dialogChanged) broadcastEvent("dialog", dialogJSON(newDialog));
  return afterClose(ctx, c, activeClosed, visible > 0, keepAlive, managed, [&] { mark.release(); });
}

Outcome Manager::Impl::afterClose(const Ctx& ctx, const ClientPtr& c, bool activeClosed, bool visibleLeft,
                                  bool keepAlive, bool managed, const std::function<void()>& releaseClosing) {
  auto letGo = [&] {
    releaseClosing();
    invalidateTouchPipeline(false);
    return Outcome{.status = disconnectIfEmptyTabs(c, managed).first};
  };
  if (!visibleLeft && !keepAlive) return letGo();
  if (activeClosed) {
    invalidateTouchPipeline(false);
    auto st = ensureAttachedTabWithOptions(ctx, c, keepAlive);
    if (!st && isNoVisibleTab(st.error()) && !keepAlive) {
      releaseClosing();
      return Outcome{.status = disconnectIfEmptyTabs(c, managed).first};
    }
    if (!st) {
      logf("关闭标签页后重新附着失败：{}", st.error().message);
      broadcastTabs();
    }
    std::lock_guard lock(mu);
    if (client == c) syncPersistedTabsLocked(true);
  } else {
    broadcastTabs();
  }
  return Outcome{.status = status()};
}

Outcome Manager::Impl::closeTabs(const Ctx& ctx, const std::vector<std::string>& rawIDs) {
  ClientPtr c;
  {
    std::lock_guard lock(mu);
    c = client;
    ++userActedGen;
  }
  if (!c) return fail(Error(Code::kUnavailable, std::string(kNotConnectedText)));
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : rawIDs) {
    std::string id(TrimSpace(raw));
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return Outcome{.status = status()};

  closingMark mark(*this);

  bool any = false, activeDialogGone = false, activeClosed = false;
  runWithManagedFocusGuard([&] {
    for (const auto& id : ids) {
      if (!c->Call(ctx, "", "Target.closeTarget", jsx::Obj({{"targetId", id}}))) continue;
      any = true;
      std::lock_guard lock(mu);
      if (id == activeTargetID && dialogs.contains(id)) activeDialogGone = true;
      purgeTabLocked(id);
      closedTargets.insert(id);
      if (id == activeTargetID) {
        activeTargetID.clear();
        activeSession.clear();
        pageScaleFactor = 1;
        activeClosed = true;
      }
    }
  });
  if (!any) return Outcome{.status = status()};
  (void)refreshTargets(ctx, c);

  bool keepAlive = false, managed = false;
  size_t visible = 0;
  {
    std::lock_guard lock(mu);
    if (client != c) return Outcome{.status = statusLocked()};
    if (activeTargetID.empty()) activeClosed = true;
    visible = visibleTabsLocked().size();
    keepAlive = restoringTabs || isAgentControlledLocked() || !agentSessionFromContext(ctx).empty();
    managed = mode == "managed";
    syncPersistedTabsLocked(true);
    refreshSummaryLocked();
  }
  if (activeDialogGone) broadcastEvent("dialog", nullptr);
  return afterClose(ctx, c, activeClosed, visible > 0, keepAlive, managed, [&] { mark.release(); });
}

vesk::Status Manager::Impl::navigate(const Ctx& ctx, std::string_view rawAction, std::string_view rawURL) {
  {
    std::lock_guard lock(mu);
    ++userActedGen;
  }
  Active a = TRY(requireActive());
  invalidateTouchPipeline(true);
  const std::string action = AsciiLower(TrimSpace(rawAction));
  std::optional<std::string> newURL;
  std::optional<std::pair<bool, bool>> history;
  Result<std::string> sent = std::string();
  if (action == "goto") {
    newURL = TRY(ValidateNavURL(rawURL));
    markSharpNavigating(a.session);
    sent = a.client->Call(ctx, a.session, "Page.navigate", jsx::Obj({{"url", *newURL}}));
  } else if (action == "back" || action == "forward") {
    auto raw = a.client->Call(ctx, a.session, "Page.getNavigationHistory");
    if (!raw) return Fail(raw.error());
    auto v = jsx::Decode(*raw);
    const jsx::List* entries = v ? jsx::Get(*v, "entries").AsList() : nullptr;
    const double current = v ? jsx::Num(jsx::Get(*v, "currentIndex")) : -1;
    const double next = current + (action == "back" ? -1 : 1);
    if (!entries || !(next >= 0) || next >= static_cast<double>(entries->size())) return {};
    const auto index = static_cast<size_t>(next);
    cdp::NavigationEntry entry;
    if (!cdp::FromJSON((*entries)[index], entry)) return {};
    markSharpNavigating(a.session);
    sent = a.client->Call(ctx, a.session, "Page.navigateToHistoryEntry", jsx::Obj({{"entryId", entry.id}}));
    newURL = entry.url;
    history = std::make_pair(index > 0, index + 1 < entries->size());
  } else if (action == "reload") {
    markSharpNavigating(a.session);
    sent = a.client->Call(ctx, a.session, "Page.reload", jsx::NewObject());
  } else if (action == "stop") {
    clearSharpNavigating(a.session);
    auto r = a.client->Call(ctx, a.session, "Page.stopLoading");
    if (!r) return Fail(r.error());
    return {};
  } else {
    return Fail(Code::kInvalid, fmt::format("不支持的导航动作：{}", rawAction));
  }
  if (!sent) {
    clearSharpNavigating(a.session);
    return Fail(sent.error());
  }

  std::optional<browserapi::Status> historyStatus;
  bool tabsChanged = false;
  std::string target;
  {
    std::lock_guard lock(mu);
    if (client == a.client && activeSession == a.session) {
      if (history && (history->first != canGoBack || history->second != canGoForward)) {
        canGoBack = history->first;
        canGoForward = history->second;
        historyStatus = statusLocked();
      }
      target = activeTargetID;
      if (newURL && !activeTargetID.empty()) {
        if (auto it = targets.find(activeTargetID); it != targets.end()) {
          if (it->second.url != *newURL) {
            it->second.url = *newURL;
            if (isBlankTabURL(*newURL)) it->second.title.clear();
            tabsChanged = true;
          }
          recordSiteVisitLocked(activeTargetID, it->second.url, it->second.title);
        }
        syncPersistedTabsLocked(false);
      }
    }
  }
  if (historyStatus) {
    enrichTabs(historyStatus->tabs);
    broadcastEvent("status", browserapi::ToJSON(*historyStatus));
  } else if (tabsChanged) {
    broadcastTabs();
  }
  if (!target.empty()) {
    spawn([c = a.client, session = a.session, target](Impl& s, const vesk::Ctx& task) {
      s.refreshNavigationHistory(task, c, session, target);
    });
  }
  if (const std::string agent = agentSessionFromContext(ctx); !agent.empty())
    notifyAgentKeepalive(target.empty() ? a.target : target, agent);
  touchActivity();
  return {};
}

void Manager::Impl::notifyAgentKeepalive(std::string_view targetID, std::string_view sessionID) {
  const Point at = fallbackAgentPos(targetID);
  // Never throttled: a keepalive right after a move must still be told.
  emitAgentPointerWithThrottle(targetID, sessionID, "mouseMoved", "", at.x, at.y, false);
}

vesk::Status Manager::Impl::handleDialog(const Ctx& ctx, bool accept, std::string_view prompt) {
  Active a = TRY(requireActiveWithTarget());
  invalidateTouchPipeline(true);
  auto params = jsx::Obj({{"accept", accept}});
  if (!prompt.empty()) params->Set("promptText", prompt);
  cdp::ProtocolError protocol;
  auto r = a.client->Call(ctx, a.session, "Page.handleJavaScriptDialog", params, &protocol);
  if (!r && !isNoDialogShowingError(r.error(), &protocol)) return Fail(r.error());
  std::optional<browserapi::DialogInfo> now;
  {
    std::lock_guard lock(mu);
    dialogs.erase(a.target);
    now = activeDialogForTargetLocked(activeTargetID);
  }
  broadcastEvent("dialog", dialogJSON(now));
  touchActivity();
  return {};
}

// --- The public face ---------------------------------------------------------

Outcome Manager::SwitchTab(const Ctx& ctx, std::string_view targetID) { return impl_->switchTab(ctx, targetID); }

NewTabOutcome Manager::NewTabWithOptions(const Ctx& ctx, std::string_view url, bool background) {
  return impl_->newTabWithOptions(ctx, url, background);
}

Outcome Manager::CloseTab(const Ctx& ctx, std::string_view targetID) { return impl_->closeTab(ctx, targetID); }

Outcome Manager::CloseTabs(const Ctx& ctx, const std::vector<std::string>& targetIDs) {
  return impl_->closeTabs(ctx, targetIDs);
}

vesk::Status Manager::Navigate(const Ctx& ctx, std::string_view action, std::string_view url) {
  return impl_->navigate(ctx, action, url);
}

vesk::Status Manager::HandleDialog(const Ctx& ctx, bool accept, std::string_view promptText) {
  return impl_->handleDialog(ctx, accept, promptText);
}

}  // namespace vesk::browser
