// The tab table of a manager: the DevTools targets the browser reported,
// which of them are tabs a user sees, which tabs agents work in, and the
// one tab kept attached as the active one through a flattened session.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "browser/history.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHorse = "\xF0\x9F\x90\xB4";  // U+1F434
constexpr std::string_view kNewTabTitle = "新标签页";

bool isWebURL(std::string_view url) {
  const std::string lower = AsciiLower(TrimSpace(url));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

Error wrap(std::string_view what, const Error& cause) { return Error(cause.code, std::string(what) + cause.message); }

std::string resultText(const std::string& raw, std::string_view key) {
  auto v = jsx::Decode(raw);
  return v ? jsx::Str(jsx::Get(*v, key)) : std::string();
}

bool sameDialog(const std::optional<browserapi::DialogInfo>& a, const std::optional<browserapi::DialogInfo>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return browserapi::ToJSON(*a) == browserapi::ToJSON(*b);
}

Error errNoVisibleTab() { return Error(Code::kNotFound, std::string(kNoVisibleTabText)); }
bool isNoVisibleTab(const Error& e) { return e.code == Code::kNotFound && e.message == kNoVisibleTabText; }

bool hasHorseMarker(std::string_view title) {
  return title.starts_with(kHorse) || title.find(std::string(kHorse) + " ") != std::string_view::npos;
}

bool isIgnoredTargetURL(std::string_view url) {
  const std::string lower = AsciiLower(TrimSpace(url));
  return lower.starts_with("devtools://") || lower.starts_with("chrome-extension://") ||
         lower.starts_with("chrome-untrusted://");
}

void markAgentTabs(std::vector<browserapi::TabInfo>& tabs, const std::vector<std::string>& titles,
                   const AgentMarkInput& in) {
  const std::string s(TrimSpace(in.lastSession));
  bool marked = false;
  auto mark = [&](browserapi::TabInfo& t) {
    t.agentActive = true;
    marked = true;
  };
  auto bound = [](const browserapi::TabInfo& t) { return std::string(TrimSpace(t.sessionId)); };
  if (in.proxyOpen || (in.agentWindow && s.empty())) {
    for (size_t i = 0; i < tabs.size(); ++i)
      if (hasHorseMarker(titles[i])) mark(tabs[i]);
  }
  if (in.agentWindow && !s.empty()) {
    bool own = false;
    for (size_t i = 0; i < tabs.size(); ++i) {
      if (bound(tabs[i]) == s && hasHorseMarker(titles[i])) {
        mark(tabs[i]);
        own = true;
      }
    }
    auto first = [&](auto pred) {
      for (auto& t : tabs) {
        if (pred(t)) {
          mark(t);
          return true;
        }
      }
      return false;
    };
    if (!own && !in.lastTarget.empty()) {
      own = first([&](const browserapi::TabInfo& t) {
        return t.id == in.lastTarget && (bound(t) == s || bound(t).empty());
      });
    }
    if (!own) own = first([&](const browserapi::TabInfo& t) { return t.active && bound(t) == s; });
    if (!own) {
      for (auto& t : tabs)
        if (bound(t) == s) mark(t);
    }
  }
  if (!marked && (in.proxyOpen || (in.agentWindow && s.empty()))) {
    for (auto& t : tabs) {
      if (t.active) {
        t.agentActive = true;
        break;
      }
    }
  }
}

std::optional<size_t> pickAttachTab(const std::vector<browserapi::TabInfo>& tabs,
                                    const std::vector<std::string>& titles, std::string_view activeTargetID) {
  auto first = [&](auto pred) -> std::optional<size_t> {
    for (size_t i = 0; i < tabs.size(); ++i)
      if (pred(i)) return i;
    return std::nullopt;
  };
  auto blank = [&](size_t i) { return isBlankTabURL(tabs[i].url); };
  const std::function<bool(size_t)> rules[] = {
      [&](size_t i) { return !activeTargetID.empty() && tabs[i].id == activeTargetID && !blank(i); },
      [&](size_t i) { return tabs[i].agentActive && !blank(i); },
      [&](size_t i) { return hasHorseMarker(titles[i]) && !blank(i); },
      [&](size_t i) { return isWebURL(tabs[i].url); },
      [&](size_t i) { return !blank(i); },
      [&](size_t i) { return tabs[i].agentActive || hasHorseMarker(titles[i]); },
      [&](size_t) { return true; },
  };
  for (const auto& rule : rules) {
    if (auto i = first(rule)) return i;
  }
  return std::nullopt;
}

std::vector<browserapi::TabInfo> Manager::Impl::visibleTabsLocked(std::vector<std::string>* ownTitles) {
  std::vector<browserapi::TabInfo> tabs;
  std::vector<std::string> titles;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& id) {
    if (!seen.insert(id).second) return;
    auto it = targets.find(id);
    if (it == targets.end()) return;
    const cdp::TargetInfo& t = it->second;
    if (t.type != "page" || isIgnoredTargetURL(t.url)) return;
    browserapi::TabInfo tab{.id = id, .url = t.url, .active = id == activeTargetID};
    const std::string_view title = TrimSpace(t.title);
    tab.title = !title.empty() ? std::string(title) : !t.url.empty() ? t.url : std::string(kNewTabTitle);
    if (auto s = tabSessions.find(id); s != tabSessions.end()) tab.sessionId = s->second;
    tabs.push_back(std::move(tab));
    titles.push_back(t.title);
  };
  for (const auto& id : targetOrder) add(id);
  for (const auto& [id, t] : targets) add(id);  // the map is sorted by id

  const bool proxyOpen = proxyHasClientsLocked();
  const bool window = hasActiveAgentWindowLocked();
  if (client && (proxyOpen || window) && !tabs.empty()) {
    markAgentTabs(tabs, titles,
                  {.proxyOpen = proxyOpen, .agentWindow = window, .lastSession = lastAgentSession,
                   .lastTarget = lastAgentTarget});
  }
  if (ownTitles) *ownTitles = std::move(titles);
  return tabs;
}

vesk::Status Manager::Impl::refreshTargets(const Ctx& ctx, const ClientPtr& c) {
  std::set<std::string, std::less<>> closed;
  {
    std::lock_guard lock(mu);
    closed = closedTargets;
  }
  auto raw = c->Call(ctx, "", "Target.getTargets");
  if (!raw) return Fail(wrap("获取浏览器标签列表失败：", raw.error()));
  auto v = jsx::Decode(*raw);
  const jsx::List* infos = v ? jsx::Get(*v, "targetInfos").AsList() : nullptr;
  if (!infos) return Fail(Code::kInvalid, "获取浏览器标签列表失败：浏览器回复格式无效");
  std::map<std::string, cdp::TargetInfo, std::less<>> next;
  std::vector<std::string> order;
  for (const jsx::Value& item : *infos) {
    cdp::TargetInfo t;
    if (!cdp::FromJSON(item, t) || t.targetId.empty()) continue;
    if (closed.contains(t.targetId)) continue;
    if (next.contains(t.targetId)) continue;
    order.push_back(t.targetId);
    next.emplace(t.targetId, std::move(t));
  }
  std::lock_guard lock(mu);
  if (client != c) return {};  // a reply for a connection that is gone
  targets = std::move(next);
  targetOrder = std::move(order);
  refreshSummaryLocked();
  return {};
}

vesk::Status Manager::Impl::ensureAttachedTabWithOptions(const Ctx& ctx, const ClientPtr& c, bool createIfNone) {
  std::vector<browserapi::TabInfo> tabs;
  std::vector<std::string> titles;
  std::string active;
  auto take = [&]() -> vesk::Status {
    std::lock_guard lock(mu);
    if (client != c) return Fail(Code::kUnavailable, std::string(kReplacedText));
    tabs = visibleTabsLocked(&titles);
    active = activeTargetID;
    return {};
  };
  TRY(take());
  if (tabs.empty()) {
    (void)refreshTargets(ctx, c);
    TRY(take());
  }
  std::string id;
  if (auto i = pickAttachTab(tabs, titles, active)) {
    id = tabs[*i].id;
  } else {
    if (!createIfNone) return Fail(errNoVisibleTab());
    const bool background = shouldGuardManagedFocus();
    auto params = jsx::Obj({{"url", "about:blank"}});
    if (background) params->Set("background", true);
    Result<std::string> created = Fail(Code::kUnknown, "");
    runWithManagedFocusGuard([&] { created = c->Call(ctx, "", "Target.createTarget", params); });
    if (!created) return Fail(wrap("创建初始标签页失败：", created.error()));
    id = resultText(*created, "targetId");
    (void)refreshTargets(ctx, c);
  }
  return attachTarget(ctx, c, id, false);
}

vesk::Status Manager::Impl::attachTarget(const Ctx& ctx, const ClientPtr& c, const std::string& targetID, bool activate) {
  std::string prevSession, prevTarget, atMode;
  bool headless = false;
  size_t visible = 0;
  struct Set {
    int width = 0, height = 0;
    double dpr = 0;
    bool mobile = false;
    bool operator==(const Set&) const = default;
  } set;
  auto takeSetLocked = [&] { return Set{desiredWidth, desiredHeight, desiredDPR, desiredMobile}; };
  {
    std::lock_guard lock(mu);
    prevSession = activeSession;
    prevTarget = activeTargetID;
    atMode = mode;
    headless = forceHeadless || envForceHeadless();
    visible = visibleTabsLocked().size();
    set = takeSetLocked();
  }
  auto activateTab = [&] {
    runWithManagedFocusGuard(
        [&] { (void)c->Call(ctx, "", "Target.activateTarget", jsx::Obj({{"targetId", targetID}})); });
  };
  if (!prevSession.empty() && targetID == prevTarget) {
    if (activate) activateTab();
    return {};
  }
  invalidateTouchPipeline(true);
  auto attached =
      c->Call(ctx, "", "Target.attachToTarget", jsx::Obj({{"targetId", targetID}, {"flatten", true}}));
  if (!attached) return Fail(wrap("附着标签页失败：", attached.error()));
  const std::string session = resultText(*attached, "sessionId");
  if (session.empty()) return Fail(Code::kInvalid, "附着标签页失败：浏览器没有给出会话编号");
  (void)c->Call(ctx, session, "Page.enable");
  if (set.width > 0 && set.height > 0)
    (void)applyDeviceMetrics(ctx, c, session, set.width, set.height, set.mobile, set.dpr);

  std::optional<browserapi::DialogInfo> newDialog;
  bool dialogChanged = false;
  Set now;
  {
    std::lock_guard lock(mu);
    if (client != c) return Fail(Code::kUnavailable, std::string(kReplacedText));
    auto dialogOf = [&](const std::string& id) -> std::optional<browserapi::DialogInfo> {
      auto it = id.empty() ? dialogs.end() : dialogs.find(id);
      if (it == dialogs.end()) return std::nullopt;
      return it->second;
    };
    auto oldDialog = dialogOf(prevTarget);
    activeTargetID = targetID;
    activeSession = session;
    canGoBack = false;
    canGoForward = false;
    pageScaleFactor = 1;
    newDialog = dialogOf(targetID);
    dialogChanged = !sameDialog(oldDialog, newDialog);
    now = takeSetLocked();
  }
  invalidateTouchPipeline(false);
  if (now.width > 0 && now.height > 0 && !(now == set))
    (void)applyDeviceMetrics(ctx, c, session, now.width, now.height, now.mobile, now.dpr);
  if (activate || (atMode == "managed" && (headless || visible > 1))) activateTab();
  if (!prevSession.empty() && prevSession != session) {
    // Its own deadline: the old session goes even when the caller gave up.
    spawn([c, prevSession](Impl&, const vesk::Ctx& task) {
      (void)c->Call(task.WithTimeout(800ms), "", "Target.detachFromTarget", jsx::Obj({{"sessionId", prevSession}}));
    });
  }
  if (dialogChanged) broadcastEvent("dialog", newDialog ? browserapi::ToJSON(*newDialog) : jsx::Value());
  live->notifyTabSwitchedForStream();
  schedulePageScaleSync(c, session, targetID);
  broadcastTabs();
  spawn([c, session, targetID](Impl& s, const vesk::Ctx& task) {
    s.refreshNavigationHistory(task, c, session, targetID);
  });
  return {};
}

void Manager::Impl::refreshNavigationHistory(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& sessionID,
                                             const std::string& targetID) {
  if (!c || sessionID.empty() || targetID.empty()) return;
  auto raw = c->Call(ctx.WithTimeout(1200ms), sessionID, "Page.getNavigationHistory");
  if (!raw) return;
  auto v = jsx::Decode(*raw);
  if (!v) return;
  const jsx::List* entries = jsx::Get(*v, "entries").AsList();
  const double index = jsx::Num(jsx::Get(*v, "currentIndex"));
  if (!entries || entries->empty() || !(index >= 0) || index >= static_cast<double>(entries->size())) return;
  const auto n = static_cast<double>(entries->size());
  browserapi::Status st;
  {
    std::lock_guard lock(mu);
    if (client != c || activeSession != sessionID || activeTargetID != targetID) return;
    const bool back = index > 0, forward = index + 1 < n;
    if (back == canGoBack && forward == canGoForward) return;
    canGoBack = back;
    canGoForward = forward;
    st = statusLocked();
  }
  enrichTabs(st.tabs);
  broadcastEvent("status", browserapi::ToJSON(st));
}

Result<Manager::Impl::Active> Manager::Impl::requireActiveWithTarget() {
  std::lock_guard lock(mu);
  if (!client || activeSession.empty()) return Fail(Code::kUnavailable, std::string(kNotConnectedText));
  Active a{.client = client, .session = activeSession, .target = activeTargetID};
  if (desiredWidth > 0 && desiredHeight > 0) {
    a.width = desiredWidth;
    a.height = desiredHeight;
  } else {
    a.width = frameWidth > 0 ? frameWidth : 1280;
    a.height = frameHeight > 0 ? frameHeight : 840;
  }
  a.scale = pageScaleFactor > 0 ? pageScaleFactor : 1;
  return a;
}

bool Manager::Impl::hasOnlyBlankTabsLocked() {
  for (const auto& t : visibleTabsLocked())
    if (!isBlankTabURL(t.url)) return false;
  return true;
}

}  // namespace vesk::browser
