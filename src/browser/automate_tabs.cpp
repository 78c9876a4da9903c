// The tab commands of the automation: open an address (in the active tab,
// a new or background tab or a named one), navigate a tab, look at and
// answer its JavaScript dialog, list, switch and close tabs, and set the
// viewport by preset or size.
#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/history.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// An open drops the outcome of this wait, while a goto through navigateOnSession returns its
// failure to the caller.
constexpr auto kOpenReadyLimit = 6s;
constexpr auto kGotoReadyLimit = 6s;
constexpr auto kHistoryReadyLimit = 4s;
constexpr auto kMetaLimit = 800ms;
// Applied to a background context, so the detach can still be sent once the command's own deadline
// has passed.
constexpr auto kDetachLimit = 1s;

// Runs `fn` once when it goes out of scope.
struct Finally {
  // May be empty, in which case the destructor does nothing; openWithOptions relies on this when
  // it attached no session. A copy of the guard would run the function a second time.
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

struct PresetSize {
  std::string_view name;
  int width;
  int height;
  bool mobile;
};
// Names are lower case because the lookup compares them with lowered input. The two mobile entries
// are the same screen with its sides swapped.
constexpr PresetSize kPresets[] = {
    {"desktop", 1280, 800, false},
    {"mobile", 390, 844, true},
    {"landscape", 844, 390, true},
};

}  // namespace

// Options and address are checked first, so a bad request fails before anything is connected. Then
// one of three routes runs: a named tab goes through navigateOnSession and returns early, the
// active tab through navigate, and a new or background tab through newTabWithOptions. The last two
// share the wait and the title reading at the end.
OpenOutcome Manager::Impl::openWithOptions(const Ctx& ctx, const OpenOptions& o) {
  auto end = beginAction();
  Finally ended{end};
  auto failed = [](Error e, std::string ws = {}) { return OpenOutcome{.wsURL = std::move(ws), .error = std::move(e)}; };

  const std::string tabRef(TrimSpace(o.tabRef));
  if (!tabRef.empty() && (o.newTab || o.background))
    return failed(Error(Code::kInvalid, "--tab 不能与 --new 或 --bg 同时使用"));
  std::string url(TrimSpace(o.url));
  if (!url.empty()) {
    auto checked = ValidateNavURL(url);
    if (!checked) return failed(checked.error());
    url = std::move(*checked);
  }
  if (!tabRef.empty() && url.empty()) return failed(Error(Code::kInvalid, "指定 --tab 时请提供要跳转的网址"));

  // A proxy that can't be had is no error here: its address just stays empty in the answer.
  const std::string proxyURL = ensureProxy().value_or("");
  const std::string cdpURL(TrimSpace(o.cdpURL));
  const std::string agent = agentSessionFromContext(ctx);
  // True only when an address goes into the active tab. It asks connect to skip the restore and
  // later decides which keepalive notices are sent.
  const bool inActive = !url.empty() && !o.newTab && !o.background && tabRef.empty();
  bool connected = false;
  {
    std::lock_guard lock(mu);
    connected = client != nullptr;
  }
  // An explicit endpoint goes through connect even when a client already exists.
  if (!connected || !cdpURL.empty()) {
    Outcome out = connect(
        ctx, ConnectRequest{.mode = "managed", .endpoint = cdpURL, .skipRestore = inActive, .sessionID = agent});
    if (out.error) return failed(*out.error, proxyURL);
  }
  std::string ws = activeWSURL();
  if (ws.empty()) ws = proxyURL;

  if (!tabRef.empty()) {
    auto s = targetSession(ctx, tabRef);
    if (!s) return failed(s.error(), ws);
    // The release runs when this block is left, so the session lasts through the navigation and is
    // given back on failure too.
    Finally released{s->release};
    auto nav = navigateOnSession(ctx, *s, "goto", url);
    if (!nav) return failed(nav.error(), ws);
    return OpenOutcome{.targetID = nav->targetId, .title = nav->title, .url = nav->url, .wsURL = ws};
  }

  ClientPtr c;
  std::string target, session;
  std::function<void()> detach;
  if (!o.newTab && !o.background) {
    if (!url.empty()) {
      if (auto st = navigate(ctx, "goto", url); !st) return failed(st.error(), ws);
    }
    // Client, tab and session are copied under one lock so that the three belong together.
    std::lock_guard lock(mu);
    c = client;
    target = activeTargetID;
    session = activeSession;
  } else {
    NewTabOutcome created = newTabWithOptions(ctx, url.empty() ? "about:blank" : url, o.background);
    if (created.error) return failed(*created.error, ws);
    target = created.tab.id;
    {
      std::lock_guard lock(mu);
      c = client;
      // If the new tab did not become the active one, the session stays empty. The ready wait is
      // then skipped and the title comes from the recorded targets.
      if (!o.background && !target.empty() && target == activeTargetID) session = activeSession;
    }
    if (o.background && c && !target.empty()) {
      // A session of this command alone, not a tab session: no dialog
      // bookkeeping, no page events.
      auto attached = c->Call(ctx, "", "Target.attachToTarget", jsx::Obj({{"targetId", target}, {"flatten", true}}));
      if (attached) session = resultText(*attached, "sessionId");
      if (!session.empty()) {
        // Client and session are captured by value, since the guard calls this when the function
        // is left. A failed attach leaves the function unset and the open carries on without a
        // session.
        detach = [c, session] {
          (void)c->Call(vesk::Ctx::Background().WithTimeout(kDetachLimit), "", "Target.detachFromTarget",
                        jsx::Obj({{"sessionId", session}}));
        };
      }
    }
  }
  // The guard copies the function, so this line has to come after the assignment above.
  Finally detached{detach};

  if (!agent.empty()) bindTabSession(target, agent);
  // The tab is reported before the wait, except when an agent opens an address in the active tab;
  // then this function reports it once, after the page has been read.
  if (!(inActive && !agent.empty())) notifyAgentKeepalive(target, agent);
  if (!url.empty() && !session.empty()) waitPageReady(ctx, c, session, url, kOpenReadyLimit);
  if (c) (void)refreshTargets(ctx, c);
  auto [title, pageURL] = readPageMeta(ctx, c, target, session, url.empty() ? "about:blank" : url);
  if (!url.empty()) notifyAgentKeepalive(target, agent);
  return OpenOutcome{.targetID = target, .title = title, .url = pageURL, .wsURL = ws};
}

// Sends one action on a session the caller holds and releases. The order matters: refuse on an
// open dialog, send the command, drop the element numbering, update the records under the lock,
// broadcast outside it, then wait and read the page. A command the browser refuses returns before
// the numbering or the records change.
Result<browserapi::NavResult> Manager::Impl::navigateOnSession(const Ctx& ctx, const TabSession& s,
                                                               std::string_view rawAction, std::string_view rawURL,
                                                               NavWait wait) {
  TRY(checkBlockingDialog(s.targetID));
  std::string action = AsciiLower(TrimSpace(rawAction));
  if (action.empty()) action = "goto";
  {
    std::lock_guard lock(mu);
    ++userActedGen;
  }
  if (s.active) invalidateTouchPipeline(true);

  // A goal run's navigation says which of its steps failed; the tab
  // command answers with the browser's error as it is.
  const bool goalRun = wait == NavWait::kSentStepOnly;
  auto failedStep = [&](std::string_view what, const Error& e) { return goalRun ? wrap(what, e) : e; };

  std::optional<std::string> newURL;
  std::optional<std::pair<bool, bool>> history;
  // Starts as a success, so a tab command's back or forward with no entry to go to passes the
  // error check and answers with the page as it stands.
  Result<std::string> sent = std::string();
  std::string_view sentWhat;
  if (action == "goto") {
    newURL = TRY(ValidateNavURL(rawURL));
    // Set before the call goes out, and cleared again below if the browser refuses it.
    if (s.active) markSharpNavigating(s.sessionID);
    sent = s.client->Call(ctx, s.sessionID, "Page.navigate", jsx::Obj({{"url", *newURL}}));
    sentWhat = "导航到目标页面失败：";
  } else if (action == "back" || action == "forward") {
    auto listed = s.client->Call(ctx, s.sessionID, "Page.getNavigationHistory");
    if (!listed) return Fail(failedStep("读取导航历史失败：", listed.error()));
    auto v = jsx::Decode(*listed);
    const jsx::List* entries = v ? jsx::Get(*v, "entries").AsList() : nullptr;
    const double current = v ? jsx::Num(jsx::Get(*v, "currentIndex")) : -1;
    // The range is tested on the double before the cast to size_t. Going back from index 0 gives
    // -1, which fails the test instead of turning into a huge index.
    const double next = current + (action == "back" ? -1 : 1);
    cdp::NavigationEntry entry;
    if (entries && next >= 0 && next < static_cast<double>(entries->size()) &&
        cdp::FromJSON((*entries)[static_cast<size_t>(next)], entry)) {
      const auto index = static_cast<size_t>(next);
      if (s.active) markSharpNavigating(s.sessionID);
      sent = s.client->Call(ctx, s.sessionID, "Page.navigateToHistoryEntry", jsx::Obj({{"entryId", entry.id}}));
      sentWhat = "切换历史页面失败：";
      newURL = entry.url;
      // Whether back and forward are possible after the move. Landing on index 0 of two entries
      // gives false and true.
      history = std::make_pair(index > 0, index + 1 < entries->size());
    } else if (goalRun) {
      // With no entry to go to, a goal run answers at once: no wait, and title and address left
      // empty.
      return browserapi::NavResult{.targetId = s.targetID, .action = action};
    }
  } else if (action == "reload") {
    if (s.active) markSharpNavigating(s.sessionID);
    sent = s.client->Call(ctx, s.sessionID, "Page.reload", jsx::NewObject());
    sentWhat = "刷新页面失败：";
  } else if (action == "stop" && !goalRun) {
    if (s.active) clearSharpNavigating(s.sessionID);
    sent = s.client->Call(ctx, s.sessionID, "Page.stopLoading");
  } else {
    return Fail(Code::kInvalid, goalRun ? fmt::format("不支持的标签页导航动作：{}", rawAction)
                                        : fmt::format("不支持的导航动作：{}", rawAction));
  }
  if (!sent) {
    if (s.active) clearSharpNavigating(s.sessionID);
    return Fail(failedStep(sentWhat, sent.error()));
  }
  clearSnapshotCache(s.targetID);

  std::optional<browserapi::Status> historyStatus;
  {
    std::lock_guard lock(mu);
    // The connection may have been replaced while the call was under way; the records then belong
    // to another client and must not be changed.
    if (client == s.client) {
      if (s.active && history && (history->first != canGoBack || history->second != canGoForward)) {
        canGoBack = history->first;
        canGoForward = history->second;
        historyStatus = statusLocked();
      }
      if (newURL) {
        if (auto it = targets.find(s.targetID); it != targets.end()) {
          it->second.url = *newURL;
          // A blank page has no title to wait for, so the former page's title is removed at once.
          if (isBlankTabURL(*newURL)) it->second.title.clear();
          recordSiteVisitLocked(s.targetID, it->second.url, it->second.title);
        }
        syncPersistedTabsLocked(false);
      }
    }
  }
  // The status was taken under the lock, but it is enriched and sent only after the lock is
  // released.
  if (historyStatus) {
    enrichTabs(historyStatus->tabs);
    broadcastEvent("status", browserapi::ToJSON(*historyStatus));
  }
  if (s.active) {
    // The task gets copies because the session object belongs to the caller and may be gone when
    // the task runs.
    spawn([c = s.client, session = s.sessionID, target = s.targetID](Impl& self, const vesk::Ctx& task) {
      self.refreshNavigationHistory(task, c, session, target);
    });
  }
  if (action == "reload" && goalRun) {
    if (const std::string agent = agentSessionFromContext(ctx); !agent.empty()) notifyAgentKeepalive(s.targetID, agent);
    touchActivity();
    return browserapi::NavResult{.targetId = s.targetID, .action = action};
  }
  if (action == "goto") {
    TRY(waitPageReady(ctx, s.client, s.sessionID, *newURL, kGotoReadyLimit));
  } else if (action != "stop") {
    // Back and forward wait for the address of their history entry. A reload, or a move without an
    // entry, has no expected address and passes the placeholder. Stop does not wait at all.
    TRY(waitPageReady(ctx, s.client, s.sessionID, newURL && !newURL->empty() ? *newURL : kReadyPlaceholderURL,
                      kHistoryReadyLimit));
  }
  (void)refreshTargets(ctx, s.client);
  auto [title, url] = readPageMeta(ctx, s.client, s.targetID, s.sessionID, newURL.value_or(""));
  if (const std::string agent = agentSessionFromContext(ctx); !agent.empty()) notifyAgentKeepalive(s.targetID, agent);
  touchActivity();
  return browserapi::NavResult{.targetId = s.targetID, .action = action, .title = title, .url = url};
}

// Builds the answer in layers: the fallback address, then the recorded target, then what the page
// itself reports. Each layer replaces a value only with a non-blank one, so a failed or late
// script leaves the earlier values. An empty title becomes the address, and without an address the
// text for a new tab.
std::pair<std::string, std::string> Manager::Impl::readPageMeta(const Ctx& ctx, const ClientPtr& c,
                                                                const std::string& targetID,
                                                                const std::string& sessionID,
                                                                std::string_view fallbackURL) {
  std::string title, url(fallbackURL), tab;
  bool dialog = false;
  {
    std::lock_guard lock(mu);
    tab = targetID.empty() ? activeTargetID : targetID;
    if (auto it = targets.find(tab); it != targets.end()) {
      title = std::string(TrimSpace(it->second.title));
      if (!TrimSpace(it->second.url).empty()) url = it->second.url;
    }
    dialog = dialogs.contains(tab);
  }
  // An open JavaScript dialog blocks page scripts, so asking the page would just use up the time
  // limit.
  if (c && !sessionID.empty() && !dialog) {
    auto raw = c->Call(
        ctx.WithTimeout(kMetaLimit), sessionID, "Runtime.evaluate",
        jsx::Obj(
            {{"expression", fmt::format("({})()", pageScript("meta.js"))}, {"returnByValue", true}, {"silent", true}}));
    if (raw) {
      if (auto v = jsx::Decode(*raw)) {
        const jsx::Value& value = jsx::Path(*v, {"result", "value"});
        if (std::string t(TrimSpace(jsx::Str(jsx::Get(value, "title")))); !t.empty()) title = t;
        if (std::string u(TrimSpace(jsx::Str(jsx::Get(value, "url")))); !u.empty()) url = u;
      }
    }
  }
  if (title.empty()) title = url;
  if (title.empty()) title = "新标签页";
  return {title, url};
}

Result<browserapi::DialogResult> Manager::Impl::dialogOnSession(const Ctx& ctx, const TabSession& s,
                                                                std::string_view rawAction,
                                                                std::string_view promptText) {
  const std::string action = AsciiLower(TrimSpace(rawAction));
  bool accept = false;
  if (action.empty() || action == "status" || action == "check" || action == "get") {
    return browserapi::DialogResult{
        .targetId = s.targetID, .action = "status", .dialog = currentDialogForTarget(s.targetID)};
  }
  if (action == "accept" || action == "ok" || action == "yes") {
    accept = true;
  } else if (action != "dismiss" && action != "cancel" && action != "no") {
    return Fail(Code::kInvalid, fmt::format("不支持的弹窗操作「{}」（可选 accept / dismiss / status）", rawAction));
  }
  // Read before the answer is sent, because the record is erased below and the result still has to
  // show which dialog was meant.
  const auto recorded = currentDialogForTarget(s.targetID);
  if (s.active) invalidateTouchPipeline(true);
  auto params = jsx::Obj({{"accept", accept}});
  if (accept && !promptText.empty()) params->Set("promptText", promptText);
  cdp::ProtocolError protocol;
  auto r = s.client->Call(ctx, s.sessionID, "Page.handleJavaScriptDialog", params, &protocol);
  bool handled = true;
  if (!r) {
    if (!isNoDialogShowingError(r.error(), &protocol)) return Fail(wrap("处理原生弹窗失败：", r.error()));
    // The browser says no dialog is showing. If one was on record it has closed in the meantime
    // and counts as handled; otherwise nothing was.
    handled = recorded.has_value();
  }
  std::optional<browserapi::DialogInfo> remaining;
  {
    std::lock_guard lock(mu);
    // Erased even when the browser had nothing to show, or a stale record would keep blocking
    // commands on this tab.
    dialogs.erase(s.targetID);
    remaining = activeDialogForTargetLocked(activeTargetID);
  }
  if (s.active) broadcastEvent("dialog", remaining ? browserapi::ToJSON(*remaining) : jsx::Value());
  touchActivity();
  return browserapi::DialogResult{
      .targetId = s.targetID, .handled = handled, .action = accept ? "accept" : "dismiss", .dialog = recorded};
}

std::vector<browserapi::TabInfo> Manager::Impl::listTabs(const Ctx& ctx) {
  auto end = beginAction();
  Finally ended{end};
  ClientPtr c;
  {
    std::lock_guard lock(mu);
    c = client;
  }
  // Listing does not start a connection, unlike switching and closing; without a client the list
  // is empty.
  if (!c) return {};
  (void)refreshTargets(ctx, c);
  std::vector<browserapi::TabInfo> tabs;
  {
    std::lock_guard lock(mu);
    tabs = visibleTabsLocked();
  }
  enrichTabs(tabs);
  return tabs;
}

Result<browserapi::TabInfo> Manager::Impl::switchTabByRef(const Ctx& ctx, std::string_view rawRef) {
  auto end = beginAction();
  Finally ended{end};
  const std::string_view ref = TrimSpace(rawRef);
  // The resolver would read an empty reference as the active tab, which is no use as a switch
  // target.
  if (ref.empty()) return Fail(Code::kInvalid, "请指定要切换的标签页编号或序号");
  ClientPtr c = TRY(ensureAutoConnected(ctx));
  (void)refreshTargets(ctx, c);
  browserapi::TabInfo tab;
  {
    std::lock_guard lock(mu);
    tab = TRY(resolveTabRefLocked(ref));
  }
  if (Outcome out = switchTab(ctx, tab.id); out.error) return Fail(*out.error);
  if (const std::string agent = agentSessionFromContext(ctx); !agent.empty()) bindTabSession(tab.id, agent);
  // The copy was taken before the switch, so its flag has to be set by hand.
  tab.active = true;
  return tab;
}

Outcome Manager::Impl::closeTabByRef(const Ctx& ctx, std::string_view rawRef) {
  auto end = beginAction();
  Finally ended{end};
  auto failed = [&](Error e) { return Outcome{.status = status(), .error = std::move(e)}; };
  auto c = ensureAutoConnected(ctx);
  if (!c) return failed(c.error());
  const std::string_view ref = TrimSpace(rawRef);
  // An empty reference means the active tab and is resolved from the records as they are.
  // Positions and ids need a fresh list.
  if (!ref.empty()) (void)refreshTargets(ctx, *c);
  // A placeholder that lets the result outlive the lock's scope; it is overwritten before it is
  // read.
  Result<browserapi::TabInfo> tab = Fail(Code::kUnknown, "");
  {
    std::lock_guard lock(mu);
    tab = resolveTabRefLocked(ref);
  }
  if (!tab) return failed(tab.error());
  clearSnapshotCache(tab->id);
  return closeTab(ctx, tab->id);
}

// Automatic mode wins over everything else, then a preset fills in what the caller left out, then
// a complete size is applied. With no size and no mobile flag the call just reads the current
// viewport.
Result<browserapi::ViewportState> Manager::Impl::applyViewportPresetOrSize(const Ctx& ctx, const ViewportOptions& v) {
  const std::string preset = AsciiLower(TrimSpace(v.preset));
  if (v.automatic || preset == "auto") return clearViewport(ctx);
  int width = v.width, height = v.height;
  bool mobile = v.mobile.value_or(false);
  if (!preset.empty()) {
    const PresetSize* found = nullptr;
    for (const auto& p : kPresets)
      if (p.name == preset) found = &p;
    if (!found) {
      return Fail(Code::kInvalid,
                  fmt::format("不支持的视口预设「{}」（可选 desktop / mobile / landscape / auto）", v.preset));
    }
    // A size counts only when both sides are given: mobile with width 500 and no height becomes
    // 390 by 844, while 500 by 900 is kept.
    if (width <= 0 || height <= 0) {
      width = found->width;
      height = found->height;
    }
    // An explicit flag beats the preset's, so landscape with mobile set to false stays 844 by 390
    // but is not mobile.
    mobile = v.mobile.value_or(found->mobile);
  }
  if (width > 0 && height > 0) return setAgentViewport(ctx, width, height, mobile, v.dpr > 0 ? v.dpr : 2);
  if (v.mobile) {
    return Fail(Code::kInvalid, "请指定视口尺寸（如 1280x800）或预设（--desktop / --mobile / --landscape / --auto）");
  }
  return currentViewport(ctx);
}

// --- The public face ---------------------------------------------------------

OpenOutcome Manager::OpenWithOptions(const Ctx& ctx, const OpenOptions& o) { return impl_->openWithOptions(ctx, o); }

Result<browserapi::NavResult> Manager::NavigateTab(const Ctx& ctx, std::string_view tabRef, std::string_view action,
                                                   std::string_view url) {
  TabSession s = TRY(impl_->targetSession(ctx, tabRef));
  Finally released{s.release};
  return impl_->navigateOnSession(ctx, s, action, url);
}

Result<browserapi::DialogResult> Manager::DialogTab(const Ctx& ctx, std::string_view tabRef, std::string_view action,
                                                    std::string_view promptText) {
  TabSession s = TRY(impl_->targetSession(ctx, tabRef));
  Finally released{s.release};
  return impl_->dialogOnSession(ctx, s, action, promptText);
}

std::vector<browserapi::TabInfo> Manager::ListTabs(const Ctx& ctx) { return impl_->listTabs(ctx); }

Result<browserapi::TabInfo> Manager::SwitchTabByRef(const Ctx& ctx, std::string_view tabRef) {
  return impl_->switchTabByRef(ctx, tabRef);
}

Outcome Manager::CloseTabByRef(const Ctx& ctx, std::string_view tabRef) { return impl_->closeTabByRef(ctx, tabRef); }

Result<browserapi::ViewportState> Manager::ApplyViewport(const Ctx& ctx, const ViewportOptions& v) {
  // The action is bracketed here because the viewport method does not do it itself, as the open,
  // list, switch and close methods do.
  auto end = impl_->beginAction();
  Finally ended{end};
  return impl_->applyViewportPresetOrSize(ctx, v);
}

}  // namespace vesk::browser
