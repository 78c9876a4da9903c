// The DevTools events of one connection, kept in step with the tab table.
// The handler runs on the connection's reader, one event at a time: it
// never sends a command nor waits for one, and every follow-up an event
// calls for runs as a task of the manager's own under its own deadline.
#include "base/strings.h"
#include "browser/history.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kFollowTimeout = 4s;
constexpr auto kReattachTimeout = 3s;

bool visiblePage(const cdp::TargetInfo& t) { return t.type == "page" && !isIgnoredTargetURL(t.url); }

}  // namespace

void Manager::Impl::handleCDPEvent(cdp::Client& c, const cdp::Event& ev) {
  const std::string_view m = ev.method;
  // Only the methods below are decoded; the rest pass at no cost.
  const bool known = m == "Target.targetCreated" || m == "Target.targetInfoChanged" ||
                     m == "Target.targetDestroyed" || m == "Page.frameNavigated" ||
                     m == "Page.navigatedWithinDocument" || m == "Page.loadEventFired" ||
                     m == "Page.frameStartedLoading" || m == "Page.frameStoppedLoading" ||
                     m == "Page.javascriptDialogOpening" || m == "Page.javascriptDialogClosed" ||
                     m == "Inspector.targetCrashed" || m == "Target.targetCrashed" ||
                     m == "Target.detachedFromTarget";
  if (!known) return;
  EventSaveScope gathered;
  auto params = ev.params.empty() ? Result<jsx::Value>(jsx::Value(jsx::NewObject())) : jsx::Decode(ev.params);
  const bool decoded = params && (params->AsObject() != nullptr);
  ClientPtr cur;
  std::string activeSess, activeTarget;
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;  // a replaced or closed connection
    cur = client;
    activeSess = activeSession;
    activeTarget = activeTargetID;
  }
  const bool onActive = !ev.sessionId.empty() && ev.sessionId == activeSess;

  if (m == "Target.targetCreated" || m == "Target.targetInfoChanged") {
    cdp::TargetInfo info;
    if (!decoded || !cdp::FromJSON(jsx::Get(*params, "targetInfo"), info) || info.targetId.empty()) return;
    onTargetCreatedOrChanged(cur, info, m == "Target.targetCreated");
    return;
  }
  // A page that crashed or went: whatever waits on it stops waiting.
  auto sessionsOf = [&](const std::string& target) {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    if (target == activeTargetID && !activeSession.empty()) out.push_back(activeSession);
    for (const auto& [session, t] : tempSessions)
      if (t == target) out.push_back(session);
    return out;
  };
  if (m == "Inspector.targetCrashed") {
    pageEnded(c, {ev.sessionId}, kPageCrashedText);
    return;
  }
  if (m == "Target.targetCrashed" || m == "Target.targetDestroyed") {
    const std::string* id = decoded ? jsx::Get(*params, "targetId").AsString() : nullptr;
    if (!id || id->empty()) return;
    pageEnded(c, sessionsOf(*id), m == "Target.targetCrashed" ? kPageCrashedText : kPageClosedText);
    if (m == "Target.targetDestroyed") onTargetDestroyed(cur, *id);
    return;
  }
  if (m == "Target.detachedFromTarget") {
    const std::string* session = decoded ? jsx::Get(*params, "sessionId").AsString() : nullptr;
    if (!session || session->empty()) return;
    // The session is gone for good: nothing to remember of it.
    {
      std::lock_guard lock(mu);
      if (client.get() != &c) return;
      pageFates.erase(*session);
    }
    c.FailSession(*session, Error(Code::kUnavailable, std::string(kPageClosedText)));
    return;
  }
  if (m == "Page.frameNavigated") {
    if (!decoded) return;
    const jsx::Value& frame = jsx::Get(*params, "frame");
    if (frame.AsObject() != nullptr && jsx::Str(jsx::Get(frame, "parentId")).empty()) {
      // A new document: the page lives again.
      std::lock_guard lock(mu);
      if (auto it = pageFates.find(ev.sessionId); it != pageFates.end()) it->second.down = false;
    }
    if (!onActive) return;
    const std::string* url = jsx::Get(frame, "url").AsString();
    if (frame.AsObject() == nullptr || !jsx::Str(jsx::Get(frame, "parentId")).empty()) return;
    onPageChange(cur, ev.sessionId, PageChange::kFrameNavigated, url ? *url : std::string());
    return;
  }
  if (m == "Page.navigatedWithinDocument") {
    // Runs also when the parameters do not decode: the history changed.
    if (!onActive) return;
    const std::string* url = decoded ? jsx::Get(*params, "url").AsString() : nullptr;
    onPageChange(cur, ev.sessionId, PageChange::kWithinDocument, url ? *url : std::string());
    return;
  }
  if (m == "Page.loadEventFired") {
    if (onActive) onPageChange(cur, ev.sessionId, PageChange::kLoad, "");
    return;
  }
  if (m == "Page.frameStartedLoading" || m == "Page.frameStoppedLoading") {
    if (!decoded || !onActive || activeTarget.empty()) return;
    const std::string* frame = jsx::Get(*params, "frameId").AsString();
    if (!frame || *frame != activeTarget) return;
    if (m == "Page.frameStartedLoading") {
      markSharpNavigating(ev.sessionId);
    } else {
      clearSharpNavigating(ev.sessionId);
    }
    return;
  }

  // The dialogs.
  cdp::DialogOpeningEvent opening;
  const bool opened = m == "Page.javascriptDialogOpening";
  if (opened && (!decoded || !cdp::FromJSON(*params, opening))) return;
  bool active = false;
  std::optional<browserapi::DialogInfo> record;
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    const std::string tab = dialogTabLocked(c, ev.sessionId, active);
    if (tab.empty()) return;
    if (opened) {
      browserapi::DialogInfo d{.targetId = tab, .type = opening.type, .message = opening.message,
                               .defaultPrompt = opening.defaultPrompt, .url = opening.url};
      dialogs[tab] = d;
      record = d;
      if (auto it = dialogSignals.find(tab); it != dialogSignals.end()) {
        it->second->request_stop();
        dialogSignals.erase(it);
      }
    } else {
      dialogs.erase(tab);
    }
  }
  if (active) broadcastEvent("dialog", record ? browserapi::ToJSON(*record) : jsx::Value());
  // The page takes no input while the dialog stands: what the viewer's
  // pipelines hold is stale. The page's own gesture is ended by the dialog.
  if (active && opened) invalidateTouchPipeline(false);
}

std::string Manager::Impl::dialogTabLocked(const cdp::Client& c, const std::string& sessionID, bool& active) {
  active = false;
  if (client.get() != &c) return {};
  if (!sessionID.empty() && sessionID == activeSession && !activeTargetID.empty()) {
    active = true;
    return activeTargetID;
  }
  if (auto it = tempSessions.find(sessionID); it != tempSessions.end() && !sessionID.empty()) {
    active = it->second == activeTargetID;
    return it->second;
  }
  return {};
}

void Manager::Impl::onTargetCreatedOrChanged(const ClientPtr& c, const cdp::TargetInfo& info, bool created) {
  bool follow = false;
  {
    std::lock_guard lock(mu);
    if (client != c || closedTargets.contains(info.targetId)) return;
    auto [it, fresh] = targets.insert_or_assign(info.targetId, info);
    if (fresh) targetOrder.push_back(info.targetId);
    const bool page = visiblePage(info);
    if (created && page && !info.openerId.empty()) {
      const std::string opener = boundSessionLocked(info.openerId);
      if (!opener.empty() && boundSessionLocked(info.targetId).empty()) tabSessions[info.targetId] = opener;
    }
    if (page) {
      cancelEmptyCloseTimerLocked();
      recordSiteVisitLocked(info.targetId, info.url, info.title);
      syncPersistedTabsLocked(false);
    }
    follow = created && page && !info.openerId.empty() && info.openerId == activeTargetID &&
             info.targetId != activeTargetID;
    refreshSummaryLocked();
  }
  if (!follow) {
    broadcastTabs();
    return;
  }
  spawn([c, id = info.targetId](Impl& s, const vesk::Ctx& task) {
    if (auto st = s.attachTarget(Ctx(task.WithTimeout(kFollowTimeout)), c, id, true); !st) {
      s.logf("自动切换到新开标签页 {} 失败：{}", id, st.error().message);
      s.broadcastTabs();
    }
  });
}

void Manager::Impl::onTargetDestroyed(const ClientPtr& c, const std::string& id) {
  bool wasActive = false, wasPage = false, keepAlive = false, dialogChanged = false;
  size_t visible = 0;
  int closing = 0;
  std::optional<browserapi::DialogInfo> newDialog;
  {
    std::lock_guard lock(mu);
    if (client != c) return;
    closedTargets.erase(id);
    auto oldDialog = activeDialogForTargetLocked(activeTargetID);
    if (auto it = targets.find(id); it != targets.end()) wasPage = visiblePage(it->second);
    purgeTabLocked(id);
    wasActive = !activeTargetID.empty() && id == activeTargetID;
    if (wasActive) {
      activeTargetID.clear();
      activeSession.clear();
      pageScaleFactor = 1;
    }
    newDialog = activeDialogForTargetLocked(activeTargetID);
    dialogChanged = !sameDialog(oldDialog, newDialog);
    visible = visibleTabsLocked().size();
    keepAlive = restoringTabs || isAgentControlledLocked();
    closing = closingTabsCount;
    if (visible == 0 && closing < 1 && !keepAlive && (wasActive || wasPage)) scheduleEmptyTabsDisconnectLocked(c);
    syncPersistedTabsLocked(true);
    refreshSummaryLocked();
  }
  if (dialogChanged) broadcastEvent("dialog", newDialog ? browserapi::ToJSON(*newDialog) : jsx::Value());
  if (wasActive) {
    invalidateTouchPipeline(false);
    notifySummaryIfChanged();
  }
  if (closing > 0) return;  // the close command re-attaches and broadcasts
  const bool reattach = visible > 0 ? wasActive : keepAlive && (wasActive || wasPage);
  if (!reattach) {
    broadcastTabs();
    return;
  }
  const bool create = visible == 0;
  spawn([c, create](Impl& s, const vesk::Ctx& task) {
    (void)s.ensureAttachedTabWithOptions(Ctx(task.WithTimeout(kReattachTimeout)), c, create);
  });
}

void Manager::Impl::onPageChange(const ClientPtr& c, const std::string& session, PageChange kind,
                                 const std::string& url) {
  std::string target, storedURL;
  {
    std::lock_guard lock(mu);
    if (client != c || session != activeSession) return;
    target = activeTargetID;
    auto it = target.empty() ? targets.end() : targets.find(target);
    if (kind == PageChange::kLoad) {
      if (it != targets.end()) {
        storedURL = it->second.url;
        recordSiteVisitLocked(target, it->second.url, it->second.title);
      }
      if (!target.empty()) syncPersistedTabsLocked(false);
    } else if (!url.empty() && it != targets.end()) {
      it->second.url = url;
      recordSiteVisitLocked(target, url, it->second.title);
      syncPersistedTabsLocked(false);
    }
  }
  auto history = [&] {
    spawn([c, session, target](Impl& s, const vesk::Ctx& task) {
      s.refreshNavigationHistory(task, c, session, target);
    });
  };
  switch (kind) {
    case PageChange::kFrameNavigated:
      clearSharpNavigating(session);
      schedulePageScaleSync(c, session, target);
      history();
      break;
    case PageChange::kWithinDocument:
      history();
      if (!url.empty()) scheduleFaviconCapture(c, session, target, url);
      break;
    case PageChange::kLoad:
      clearSharpNavigating(session);
      schedulePageScaleSync(c, session, target);
      history();
      if (!storedURL.empty()) scheduleFaviconCapture(c, session, target, storedURL);
      break;
  }
}

}  // namespace vesk::browser
