// What a manager tells the rest of the service: its status record and
// summary, the events its viewers get, and the mark that says an agent is
// driving the browser right now.
#include <cmath>
#include <set>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/manager_impl.h"
#include "jsx/record.h"

namespace vesk::browser {
namespace {

constexpr auto kAgentMoveThrottle = std::chrono::milliseconds(30);
constexpr size_t kEventQueueSize = 32;
constexpr size_t kPeerIDMax = 128;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

Summary summaryOf(const browserapi::Status& st) {
  return Summary{.connected = st.connected,
                 .agentControlled = st.agentControlled,
                 .screenLocked = st.screenLocked,
                 .sessions = st.sessions,
                 .agentSessions = st.agentSessions,
                 .mode = st.mode,
                 .headless = st.headless};
}

jsx::Value stringsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return jsx::Encode(items);
}

// NaN, the infinities and negative values give 0, values above a positive
// limit the limit, the rest one decimal.
double clampCoord(double v, double limit) {
  if (!std::isfinite(v) || v < 0) return 0;
  if (limit > 0 && v > limit) return limit;
  return std::round(v * 10) / 10;
}

}  // namespace

std::string summarySignature(const Summary& s) {
  auto bit = [](bool b) { return b ? '1' : '0'; };
  std::string out{bit(s.connected), bit(s.agentControlled), bit(s.headless), bit(s.screenLocked)};
  return out + "|" + s.mode + "|" + join(s.sessions) + "|" + join(s.agentSessions);
}

browserapi::Status Manager::Impl::status() {
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    st = statusLocked();
  }
  enrichTabs(st.tabs);
  return st;
}

browserapi::Status Manager::Impl::statusLocked() {
  browserapi::Status st;
  st.tabs = visibleTabsLocked();
  st.connected = client != nullptr;
  st.profileId = profileID;
  st.profileName = profileName;
  st.mode = mode;
  st.preferredMode = preferredMode;
  st.headless = forceHeadless || envForceHeadless();
  // Over a pipe the browser has no address: the way in is the proxy's.
  st.endpoint = SafeEndpointLabel(!wsURL.empty() ? wsURL : (client && proxy ? proxy->WSURL() : std::string()));
  st.managedRunning = managedKnownLocked();
  st.activeTargetId = activeTargetID;
  st.canGoBack = canGoBack;
  st.canGoForward = canGoForward;
  st.lastTabCount = static_cast<int>(lastTabs.size());
  st.lastTabs = lastTabs;
  st.frequentSites = frequentSites;
  if (!activeTargetID.empty()) st.dialog = activeDialogForTargetLocked(activeTargetID);
  st.hostOs = "linux";
  const char* cdpWS = std::getenv("VESK_BROWSER_CDP_WS");
  st.chromeAvailable = managedLauncher || !FindChromeBinary().empty() || (cdpWS && !TrimSpace(cdpWS).empty());
  const StreamStatus ss = streamStatusSnapshotLocked();
  st.streamSupported = ss.supported;
  st.streamUnsupportedReason = ss.reason;
  st.screenRecordingPermission = ss.permission;
  st.screenLocked = ss.screenLocked;
  st.streamActive = ss.active;
  st.streamSubscribers = ss.subscribers;
  st.lastError = lastError;
  sessionListsLocked(st.tabs, st.sessions, st.agentSessions);
  st.agentControlled = isAgentControlledLocked();
  summaryCache.store(std::make_shared<const Summary>(summaryOf(st)));
  return st;
}

Summary Manager::Impl::buildSummaryLocked() {
  std::vector<browserapi::TabInfo> tabs = visibleTabsLocked();
  Summary s{.connected = client != nullptr,
            .agentControlled = isAgentControlledLocked(),
            .screenLocked = streamStatusSnapshotLocked().screenLocked,
            .mode = mode,
            .headless = forceHeadless || envForceHeadless()};
  sessionListsLocked(tabs, s.sessions, s.agentSessions);
  return s;
}

void Manager::Impl::refreshSummaryLocked() { summaryCache.store(std::make_shared<const Summary>(buildSummaryLocked())); }

void Manager::Impl::sessionListsLocked(const std::vector<browserapi::TabInfo>& tabs,
                                       std::vector<std::string>& sessions, std::vector<std::string>& agentSessions) {
  sessions.clear();
  agentSessions.clear();
  if (!client) return;
  std::set<std::string> all, active;
  for (const auto& t : tabs) {
    const std::string id(TrimSpace(t.sessionId));
    if (id.empty()) continue;
    all.insert(id);
    if (t.agentActive) active.insert(id);
  }
  const std::string last(TrimSpace(lastAgentSession));
  if (!last.empty() && hasActiveAgentWindowLocked() && all.contains(last)) active.insert(last);
  sessions.assign(all.begin(), all.end());
  agentSessions.assign(active.begin(), active.end());
}

void Manager::Impl::notifySummaryIfChanged() {
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    st = statusLocked();
    const std::string sig = summarySignature(summaryOf(st));
    if (sig == lastSummarySig) return;
    lastSummarySig = sig;
  }
  if (onStatusChange) onStatusChange(st);
}

void Manager::Impl::notifyStatus(browserapi::Status st) {
  {
    std::lock_guard lock(mu);
    lastSummarySig = summarySignature(summaryOf(st));
  }
  enrichTabs(st.tabs);
  broadcastEvent("status", browserapi::ToJSON(st));
  if (onStatusChange) onStatusChange(st);
}

void Manager::Impl::broadcastTabs() {
  browserapi::Status st;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    st = statusLocked();
    const std::string sig = summarySignature(summaryOf(st));
    changed = sig != lastSummarySig;
    if (changed) lastSummarySig = sig;
  }
  enrichTabs(st.tabs);
  broadcastEvent("tabs", jsx::Obj({{"tabs", jsx::Encode(st.tabs)},
                                   {"activeTargetId", st.activeTargetId},
                                   {"agentControlled", st.agentControlled},
                                   {"sessions", stringsOrNull(st.sessions)},
                                   {"agentSessions", stringsOrNull(st.agentSessions)}}));
  if (changed && onStatusChange) onStatusChange(st);
}

void Manager::Impl::enrichTabs(std::vector<browserapi::TabInfo>& tabs) {
  std::function<std::pair<std::string, std::string>(std::string_view)> resolve;
  {
    std::lock_guard lock(mu);
    resolve = resolveSession;
  }
  if (!resolve) return;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> seen;
  for (auto& t : tabs) {
    const std::string id(TrimSpace(t.sessionId));
    if (id.empty()) continue;
    auto it = seen.find(id);
    if (it == seen.end()) {
      auto [title, provider] = resolve(id);
      it = seen.emplace(id, std::make_pair(std::string(TrimSpace(title)), std::string(TrimSpace(provider)))).first;
    }
    t.sessionTitle = it->second.first;
    t.modelProvider = it->second.second;
  }
}

std::string Manager::Impl::boundSessionLocked(std::string_view targetID) const {
  auto it = targetID.empty() ? tabSessions.end() : tabSessions.find(targetID);
  return it == tabSessions.end() ? std::string() : std::string(TrimSpace(it->second));
}

bool Manager::Impl::bindActiveTabLocked(const std::string& session) {
  if (activeTargetID.empty() || !boundSessionLocked(activeTargetID).empty()) return false;
  tabSessions[activeTargetID] = session;
  return true;
}

std::optional<browserapi::DialogInfo> Manager::Impl::activeDialogForTargetLocked(std::string_view targetID) {
  const std::string_view id = targetID.empty() ? std::string_view(activeTargetID) : targetID;
  if (id.empty()) return std::nullopt;
  auto it = dialogs.find(id);
  if (it == dialogs.end()) return std::nullopt;
  return it->second;
}

// --- Events -------------------------------------------------------------------

void Manager::Impl::broadcastEvent(std::string_view kind, jsx::Value data) {
  std::lock_guard lock(subsMu);
  for (const auto& sub : subs) {
    if (sub->closed.load()) continue;
    sub->queue->PushDropOldest(StreamEvent{std::string(kind), data});
  }
}

int Manager::Impl::subscriberCount() {
  std::lock_guard lock(subsMu);
  int n = 0;
  for (const auto& sub : subs) n += sub->closed.load() ? 0 : 1;
  return n;
}

Subscription Manager::Impl::subscribeWithPeer(std::string_view peerID) {
  auto sub = std::make_shared<Subscriber>();
  sub->queue = std::make_shared<EventQueue>(kEventQueueSize);
  sub->peer = std::string(TrimSpace(peerID).substr(0, kPeerIDMax));
  browserapi::Status st;
  std::optional<browserapi::ViewportState> locked;  // a viewer must not resize what an agent holds
  {
    std::lock_guard lock(mu);
    st = statusLocked();
    if (client && viewportLocked) locked = viewportStateLocked();
  }
  enrichTabs(st.tabs);
  (void)sub->queue->TryPush(StreamEvent{"status", browserapi::ToJSON(st)});
  if (locked) (void)sub->queue->TryPush(StreamEvent{"viewport", browserapi::ToJSON(*locked)});
  {
    std::lock_guard lock(subsMu);
    subs.push_back(sub);
  }
  touchActivity();

  std::weak_ptr<Impl> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return Subscription{.events = sub->queue, .unsubscribe = [weak, sub, once] {
                        std::call_once(*once, [&] {
                          sub->closed.store(true);
                          auto s = weak.lock();
                          if (!s) return;
                          {
                            std::lock_guard lock(s->subsMu);
                            std::erase(s->subs, sub);
                          }
                          s->touchActivity();
                        });
                      }};
}

// --- Agent sessions and activity ------------------------------------------------

void Manager::Impl::bindTabSession(std::string_view targetID, std::string_view sessionID) {
  const std::string target(TrimSpace(targetID)), session(TrimSpace(sessionID));
  if (target.empty() || session.empty()) return;
  bool changed = false, connected = false;
  {
    std::lock_guard lock(mu);
    std::string& bound = tabSessions[target];
    changed = bound != session;
    bound = session;
    if (changed) refreshSummaryLocked();
    connected = client != nullptr;
  }
  if (changed && connected) broadcastTabs();
}

Result<browserapi::Status> Manager::Impl::updateConfig(std::string_view wanted) {
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    const std::string oldPreferred = preferredMode, oldMode = mode;
    if (!TrimSpace(wanted).empty()) {
      preferredMode = NormalizeMode(wanted);
      if (!client) mode = preferredMode;
    }
    // Written now, not gathered: the answer says whether it was stored.
    if (auto written = writeConfigLocked(); !written) {
      preferredMode = oldPreferred;
      mode = oldMode;
      return Fail(written.error());
    }
    st = statusLocked();
  }
  notifyStatus(st);
  enrichTabs(st.tabs);
  return st;
}

bool Manager::Impl::hasActiveAgentWindowLocked() {
  if (lastAgentAt == TimePoint{}) return false;
  return timers->Now() - lastAgentAt < agentActiveWindow;
}

bool Manager::Impl::isAgentControlledLocked() {
  return client && (hasActiveAgentWindowLocked() || proxyHasClientsLocked());
}

void Manager::Impl::clearAgentActivityLocked() {
  lastAgentSession.clear();
  lastAgentTarget.clear();
  lastAgentAt = TimePoint{};
  ++lastAgentGen;
  cancelTimer(lastAgentTimer);
}

Point Manager::Impl::referenceSizeLocked() const {
  double w = frameWidth > 0 ? frameWidth : 1280, h = frameHeight > 0 ? frameHeight : 840;
  if (desiredWidth >= 1 && desiredHeight >= 1) {
    w = desiredWidth;
    h = desiredHeight;
  }
  const double scale = pageScaleFactor > 0 ? pageScaleFactor : 1;
  return {w / scale, h / scale};
}

void Manager::Impl::emitAgentPointerWithThrottle(std::string_view targetID, std::string_view sessionID,
                                                 std::string_view kind, std::string_view button, double x, double y,
                                                 bool throttle) {
  const std::string target(TrimSpace(targetID)), session(TrimSpace(sessionID));
  const bool valid = std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0;
  bool changed = false;
  std::string eventSession;
  Point ref;
  TimePoint now;
  {
    std::lock_guard lock(mu);
    now = timers->Now();
    const std::string key = target.empty() ? activeTargetID : target;
    if (valid) {
      if (!key.empty()) lastAgentPos[key] = {x, y};
      lastAgentGlobalPos = {x, y};
      hasLastAgentGlobalPos = true;
    }
    if (kind == "mouseMoved") {
      if (throttle && lastAgentMove != TimePoint{} && now - lastAgentMove < kAgentMoveThrottle) return;
      lastAgentMove = now;
    }
    if (!session.empty() && !key.empty() && boundSessionLocked(key).empty()) {
      tabSessions[key] = session;
      changed = true;
    }
    eventSession = session.empty() ? boundSessionLocked(key) : session;
    if (client) {
      const bool repeat = hasActiveAgentWindowLocked() && lastAgentSession == eventSession && lastAgentTarget == key;
      if (!repeat) changed = true;
      lastAgentSession = eventSession;
      lastAgentTarget = key;
      lastAgentAt = now;
      const uint64_t gen = ++lastAgentGen;
      cancelTimer(lastAgentTimer);
      lastAgentTimer = after(agentActiveWindow, [gen](Impl& s) { s.onAgentActivityTimeout(gen); });
      stopIdleTimerLocked();
    }
    if (changed) refreshSummaryLocked();
    ref = referenceSizeLocked();
  }
  if (changed) broadcastTabs();
  std::string label, provider;
  if (resolveAgent) {
    auto [l, p] = resolveAgent(session);
    label = TrimSpace(l);
    provider = TrimSpace(p);
  }
  auto ev = jsx::Obj({{"kind", kind}, {"x", x}, {"y", y}, {"width", ref.x}, {"height", ref.y}});
  if (!button.empty()) ev->Set("button", button);
  if (!eventSession.empty()) ev->Set("sessionId", eventSession);
  if (!label.empty()) ev->Set("label", label);
  if (!provider.empty()) ev->Set("provider", provider);
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  ev->Set("at", static_cast<int64_t>(at.count()));
  broadcastEvent("agent_pointer", ev);
}

void Manager::Impl::emitAgentPointer(std::string_view sessionID, std::string_view kind, std::string_view button,
                                     double x, double y) {
  emitAgentPointerWithThrottle("", sessionID, kind, button, x, y, true);
}

void Manager::Impl::onAgentActivityTimeout(uint64_t gen) {
  bool connected = false;
  {
    std::lock_guard lock(mu);
    if (closed || gen != lastAgentGen || lastAgentAt == TimePoint{}) return;
    const auto since = timers->Now() - lastAgentAt;
    if (since < agentActiveWindow) {
      // Fired early against the agent clock: the mark ends when its window does.
      lastAgentTimer = after(agentActiveWindow - since, [gen](Impl& s) { s.onAgentActivityTimeout(gen); });
      return;
    }
    lastAgentSession.clear();
    lastAgentTarget.clear();
    lastAgentAt = TimePoint{};
    lastAgentTimer = 0;
    refreshSummaryLocked();
    rescheduleIdleTimerLocked();
    connected = client != nullptr;
  }
  if (connected) {
    broadcastTabs();
  } else {
    notifySummaryIfChanged();
  }
}

Point Manager::Impl::fallbackAgentPos(std::string_view targetID) {
  const std::string target(TrimSpace(targetID));
  std::lock_guard lock(mu);
  Point ref = referenceSizeLocked();
  if (!(ref.x > 0)) ref.x = 1280;
  if (!(ref.y > 0)) ref.y = 840;
  auto clamped = [&](Point p) { return Point{clampCoord(p.x, ref.x), clampCoord(p.y, ref.y)}; };
  if (!target.empty()) {
    if (auto it = lastAgentPos.find(target); it != lastAgentPos.end()) return clamped(it->second);
  }
  if (!activeTargetID.empty()) {
    if (auto it = lastAgentPos.find(activeTargetID); it != lastAgentPos.end()) return clamped(it->second);
  }
  if (hasLastAgentGlobalPos) return clamped(lastAgentGlobalPos);
  return {std::round(ref.x * 0.52 * 10) / 10, std::round(ref.y * 0.36 * 10) / 10};
}

// --- The empty-tabs timer ---------------------------------------------------------

void Manager::Impl::cancelEmptyCloseTimerLocked() {
  ++emptyCloseGen;
  cancelTimer(emptyCloseTimer);
}

void Manager::Impl::scheduleEmptyTabsDisconnectLocked(const ClientPtr& c) {
  if (closed || !c || client != c) return;
  const uint64_t gen = ++emptyCloseGen;
  cancelTimer(emptyCloseTimer);
  std::weak_ptr<cdp::Client> weakClient = c;
  emptyCloseTimer = after(emptyCloseDebounce, [gen, weakClient](Impl& s) {
    // The disconnect waits for the life lock: never on the timers' thread.
    s.spawn([gen, weakClient](Impl& s2) {
      if (auto cl = weakClient.lock()) s2.onEmptyTabsDisconnect(gen, cl);
    });
  });
}

}  // namespace vesk::browser
