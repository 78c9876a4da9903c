// The spine every automation command passes through: which tab a reference
// names, the DevTools session the command acts through (the active tab's,
// or one attached for this command alone), whether an open JavaScript
// dialog forbids touching the page, and the wait for a page to be ready.
#include <charconv>
#include <stop_token>

#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/history.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// Bounds the Page.enable sent to a freshly attached session, whose outcome is ignored.
constexpr auto kPageEnableLimit = 500ms;
constexpr auto kDetachLimit = 1s;
// Limit of a single readiness check, so that one hanging evaluation does not use up the whole
// wait.
constexpr auto kReadyEvalLimit = 800ms;
constexpr auto kReadyPoll = 80ms;
// How long after its first "interactive" answer a page is still given to reach "complete".
constexpr auto kInteractiveGrace = 1500ms;
// Used when the caller passes a limit of zero or less.
constexpr auto kReadyDefaultLimit = 6s;

// A whole decimal number with an optional sign, in 64 bits.
std::optional<int64_t> parseIndex(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked before converting, so "+-5" is refused: from_chars would take the minus once the plus
  // is skipped.
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  int64_t n = 0;
  // from_chars reads a minus but no plus, so only the plus is stepped over.
  const char* from = s.data() + (s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), n);
  // A number beyond 64 bits is no index either, and resolveTabRef goes on to treat the text as a
  // tab id.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Tries the readings of a reference in a fixed order: empty means the active tab, or the first
// when none is active; then a position counted from 1, an exact id, and last an id prefix without
// regard to case, which must match one tab only.
Result<browserapi::TabInfo> resolveTabRef(const std::vector<browserapi::TabInfo>& tabs, std::string_view raw) {
  if (tabs.empty()) return Fail(Code::kNotFound, "当前没有可用的浏览器标签页");
  const std::string ref(TrimSpace(raw));
  if (ref.empty()) {
    for (const auto& t : tabs)
      if (t.active) return t;
    return tabs.front();
  }
  // A number is taken as a position and nothing else: with three tabs "12" is out of range, even
  // if an id starts with "12".
  if (auto n = parseIndex(ref)) {
    const auto count = static_cast<int64_t>(tabs.size());
    if (*n >= 1 && *n <= count) return tabs[static_cast<size_t>(*n - 1)];
    return Fail(Code::kInvalid, fmt::format("标签页序号 {} 超出范围（当前共 {} 个标签页）", *n, count));
  }
  for (const auto& t : tabs)
    if (t.id == ref) return t;
  const std::string lower = AsciiLower(ref);
  // With the ids "AB12" and "AB34", "ab1" finds the first, while "ab" hits both and is refused
  // rather than guessed. The pointers refer into `tabs`, so the result is copied out.
  std::vector<const browserapi::TabInfo*> hits;
  for (const auto& t : tabs)
    if (AsciiLower(t.id).starts_with(lower)) hits.push_back(&t);
  if (hits.size() == 1) return *hits.front();
  if (hits.empty()) return Fail(Code::kNotFound, fmt::format("未找到标签页「{}」", ref));
  return Fail(Code::kInvalid,
              fmt::format("标签页编号前缀「{}」匹配到 {} 个标签，请提供更长前缀或序号", ref, hits.size()));
}

// Takes the first text that is not empty: the exception's description, the thrown value, the
// general text of the details, then a fixed sentence. The result is therefore never empty.
std::string exceptionText(const jsx::Value& details) {
  const jsx::Value& ex = jsx::Get(details, "exception");
  if (std::string d(TrimSpace(jsx::Str(jsx::Get(ex, "description")))); !d.empty()) return d;
  const jsx::Value& v = jsx::Get(ex, "value");
  if (!v.IsAbsent()) {
    // A thrown string is used as it is, without the quotes that marshalling would add.
    std::string text = v.AsString() ? *v.AsString() : jsx::Marshal(v).value_or("");
    if (!text.empty()) return text;
  }
  if (std::string t(TrimSpace(jsx::Str(jsx::Get(details, "text")))); !t.empty()) return t;
  return "脚本执行出错";
}

Result<browserapi::TabInfo> Manager::Impl::resolveTabRefLocked(std::string_view ref) {
  return resolveTabRef(visibleTabsLocked(), ref);
}

// Returns the tab's session together with a `release` that the caller must run when done. The
// active tab lends its existing session, and release merely ends the action; another tab gets a
// temporary session, which release also detaches.
Result<TabSession> Manager::Impl::targetSession(const Ctx& ctx, std::string_view rawRef) {
  auto end = beginAction();
  // Ends the action on each early return. Once `end` has been copied into the session's release,
  // the original is set to null and this guard does nothing.
  struct EndOnFailure {
    std::function<void()>* end;
    ~EndOnFailure() {
      if (*end) (*end)();
    }
  } guard{&end};

  ClientPtr c = TRY(ensureAutoConnected(ctx));
  const std::string_view ref = TrimSpace(rawRef);
  // A named tab may be newer than the known list. A failed refresh is ignored, and the list as it
  // stands decides.
  if (!ref.empty()) (void)refreshTargets(ctx, c);
  browserapi::TabInfo tab;
  std::string activeTarget, active;
  {
    // Tab, active session and client are read under one hold of `mu`, so they belong together even
    // if the client was replaced during the refresh.
    std::lock_guard lock(mu);
    tab = TRY(resolveTabRefLocked(ref));
    activeTarget = activeTargetID;
    active = activeSession;
    if (client) c = client;
  }
  // Before the session is chosen, so that it stays when attaching fails.
  if (const std::string agent = agentSessionFromContext(ctx); !agent.empty()) bindTabSession(tab.id, agent);
  if (tab.id == activeTarget && !active.empty()) {
    TabSession s{.client = c, .targetID = tab.id, .sessionID = active, .active = true, .release = end};
    end = nullptr;
    return s;
  }

  // With "flatten" the new session shares this connection, and its commands are told apart by the
  // session id.
  auto attached = c->Call(ctx, "", "Target.attachToTarget", jsx::Obj({{"targetId", tab.id}, {"flatten", true}}));
  if (!attached) return Fail(wrap("附着标签页失败：", attached.error()));
  const std::string session = resultText(*attached, "sessionId");
  if (session.empty()) return Fail(Code::kUnknown, "附着标签页失败：浏览器未返回会话");
  {
    std::lock_guard lock(mu);
    tempSessions[session] = tab.id;
  }
  (void)c->Call(ctx.WithTimeout(kPageEnableLimit), session, "Page.enable");

  std::weak_ptr<Impl> weak = weak_from_this();
  // Copies of `release` share this flag, so the detach and the end of the action happen once
  // however many copies run.
  auto once = std::make_shared<std::once_flag>();
  TabSession s{.client = c, .targetID = tab.id, .sessionID = session, .active = false};
  s.release = [weak, once, c, session, end] {
    std::call_once(*once, [&] {
      // The manager may be gone by then; the session is still detached through the client held
      // here. The lock ends with this block, before the call to the browser.
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->tempSessions.erase(session);
      }
      // A fresh context: the command's own may have ended already.
      (void)c->Call(vesk::Ctx::Background().WithTimeout(kDetachLimit), "", "Target.detachFromTarget",
                    jsx::Obj({{"sessionId", session}}));
      end();
    });
  };
  end = nullptr;
  return s;
}

// Returns a copy, so the caller can read it after `mu` is released.
std::optional<browserapi::DialogInfo> Manager::Impl::currentDialogForTarget(std::string_view targetID) {
  if (targetID.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  if (auto it = dialogs.find(targetID); it != dialogs.end()) return it->second;
  return std::nullopt;
}

// Succeeds when the tab has no open dialog; otherwise the error tells the dialog's type, its
// message if there is one, and the commands that close it.
vesk::Status Manager::Impl::checkBlockingDialog(std::string_view targetID) {
  auto d = currentDialogForTarget(targetID);
  if (!d) return {};
  std::string type(TrimSpace(d->type));
  if (type.empty()) type = "dialog";
  const std::string message(TrimSpace(d->message));
  if (!message.empty()) {
    return Fail(Code::kUnavailable, fmt::format("页面当前存在未处理的原生弹窗（{}：「{}"
                                                "」），请先运行 vesk browser dialog accept 或 vesk "
                                                "browser dialog dismiss",
                                                type, message));
  }
  return Fail(Code::kUnavailable,
              fmt::format("页面当前存在未处理的原生弹窗（{}），请先运行 vesk browser dialog accept 或 vesk browser "
                          "dialog dismiss",
                          type));
}

// Derives a context that also ends when a dialog opens on the tab, so a call the dialog would
// block returns early. The caller runs `cancel` after the call; without a target the context is
// passed through unchanged.
DialogGuard Manager::Impl::contextCanceledOnDialog(const Ctx& ctx, std::string_view targetID) {
  if (targetID.empty()) return DialogGuard{.ctx = ctx, .cancel = [] {}};
  // The derived context ends with its parent, when the tab's signal fires,
  // or when the caller cancels it; the callbacks stand in for a watcher
  // task and are gone once `cancel` has run.
  struct Watch {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> onParent;
    std::optional<std::stop_callback<std::function<void()>>> onDialog;
  };
  auto w = std::make_shared<Watch>();
  std::stop_token dialogToken;
  bool already = false;
  {
    // The look at `dialogs` and the choice of the signal share one hold of `mu`, so no change made
    // under it falls between them.
    std::lock_guard lock(mu);
    if (dialogs.contains(targetID)) {
      already = true;
    } else {
      auto it = dialogSignals.find(targetID);
      if (it == dialogSignals.end())
        it = dialogSignals.emplace(std::string(targetID), std::make_shared<std::stop_source>()).first;
      dialogToken = it->second->get_token();
    }
  }
  DialogGuard g{.ctx = ctx};
  g.ctx.stop = w->source.get_token();
  // The dialog is already open: the context is handed out ended, and no callbacks are needed.
  if (already) {
    w->source.request_stop();
    g.cancel = [] {};
    return g;
  }
  // Captures the stop source, whose copies share one state, and not `w`: the callbacks live inside
  // `w`, and holding it from there would keep it alive for good.
  std::function<void()> fire = [src = w->source]() mutable { src.request_stop(); };
  // A token that has already been stopped runs its callback during this construction, so an
  // earlier stop is not lost.
  w->onParent.emplace(ctx.stop, fire);
  w->onDialog.emplace(dialogToken, fire);
  g.cancel = [w] {
    // Destroying a stop_callback unregisters it and waits for a run in progress on another thread,
    // so none fires after this.
    w->onDialog.reset();
    w->onParent.reset();
    w->source.request_stop();
  };
  return g;
}

// Two kinds of failure are kept apart: a script that threw is a successful result with `threw` set
// and its text, while an error means that the evaluation itself got no usable answer.
// `blockedByDialog` may be null and is written only when a dialog is found to be the cause.
Result<PageEval> Manager::Impl::evalGuarded(const Ctx& ctx, const TabSession& s, const std::string& expression,
                                            bool* blockedByDialog, EvalFlags flags) {
  auto params = jsx::Obj({{"expression", expression}, {"returnByValue", true}});
  if (flags.awaitPromise) params->Set("awaitPromise", true);
  if (flags.userGesture) params->Set("userGesture", true);
  if (flags.silent) params->Set("silent", true);
  // A page that crashed or went and has not navigated since answers no
  // script: said at once rather than after the caller's time-out.
  uint64_t since = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = pageFates.find(s.sessionID); it != pageFates.end()) {
      if (it->second.down) return Fail(Code::kUnavailable, it->second.why);
      // The count before the call lets pageCallError tell an ending during the call from an older
      // one: with 1 noted here, a later 2 means that the page went meanwhile.
      since = it->second.endings;
    }
  }
  // A caller that has given up sends nothing (a fast reply would otherwise
  // win the race against its end).
  if (ctx.Done()) return Fail(cdp::ContextError(ctx));
  DialogGuard g = flags.guardDialog ? contextCanceledOnDialog(ctx, s.targetID) : DialogGuard{.ctx = ctx, .cancel = [] {}};
  auto raw = s.client->Call(g.ctx, s.sessionID, "Runtime.evaluate", params);
  g.cancel();
  if (!raw) {
    // A changed message means that the connection or the page ended, which explains the failure
    // better than the call's own error and comes before the dialog check.
    if (Error e = pageCallError(s.client, s.sessionID, since, raw.error()); e.message != raw.error().message) {
      return Fail(std::move(e));
    }
    // Asks the caller's context, not the derived one: if the caller has ended, the dialog is not
    // blamed.
    if (flags.guardDialog && !ctx.Done()) {
      if (auto st = checkBlockingDialog(s.targetID); !st) {
        if (blockedByDialog) *blockedByDialog = true;
        return Fail(st.error());
      }
    }
    return Fail(raw.error());
  }
  PageEval out;
  // An empty reply is read as an empty object, so it yields a result without a value instead of a
  // decoding error.
  auto v = jsx::Decode(raw->empty() ? "{}" : *raw);
  if (!v) return Fail(v.error());
  if (const jsx::Value& details = jsx::Get(*v, "exceptionDetails"); !details.IsAbsent()) {
    out.threw = true;
    out.exception = exceptionText(details);
    return out;
  }
  out.remote = jsx::Get(*v, "result");
  out.value = jsx::Get(out.remote, "value");
  return out;
}

// Records the ending first and fails the pending calls after it, so a caller woken by FailSession
// already finds the raised count in pageCallError. The calls are failed outside `mu`, which those
// callers take.
void Manager::Impl::pageEnded(cdp::Client& c, const std::vector<std::string>& sessions, std::string_view why) {
  {
    std::lock_guard lock(mu);
    // An event from a client that has since been replaced must not mark the sessions of the
    // current one.
    if (client.get() != &c) return;
    for (const auto& session : sessions) {
      if (session.empty()) continue;
      PageFate& f = pageFates[session];
      ++f.endings;
      f.down = true;
      f.why = std::string(why);
    }
  }
  const Error err(Code::kUnavailable, std::string(why));
  for (const auto& session : sessions) c.FailSession(session, err);
}

// A session without a record counts 0 endings, so its first ending is already greater than the
// noted value.
uint64_t Manager::Impl::pageEndings(const std::string& session) {
  std::lock_guard lock(mu);
  auto it = pageFates.find(session);
  return it == pageFates.end() ? 0 : it->second.endings;
}

// Replaces a call's error by its deeper cause, if there is one: the connection is done, the
// manager has moved to another client, or the page ended after `since` was noted. Otherwise `e`
// comes back unchanged, which the callers rely on to see that nothing ended.
Error Manager::Impl::pageCallError(const ClientPtr& c, const std::string& session, uint64_t since, Error e) {
  if (c && c->Done()) return Error(Code::kUnavailable, std::string(kConnectionLostText));
  std::lock_guard lock(mu);
  if (client != c) return Error(Code::kUnavailable, std::string(kConnectionLostText));
  if (auto it = pageFates.find(session); it != pageFates.end() && it->second.endings > since) {
    return Error(Code::kUnavailable, it->second.why);
  }
  return e;
}

// Polls a script in the page until it reports a loaded document. `expectedURL` only decides
// whether to wait at all; it is not compared with the address the page reports. Success does not
// prove that loading finished, as a wait that runs out after an answered check succeeds too.
vesk::Status Manager::Impl::waitPageReady(const Ctx& ctx, const ClientPtr& c, const std::string& sessionID,
                                          std::string_view expectedURL, std::chrono::nanoseconds limit) {
  if (expectedURL.empty() || isBlankTabURL(expectedURL) || !c || sessionID.empty()) return {};
  const uint64_t since = pageEndings(sessionID);
  const auto deadline = Clock::now() + (limit > 0ns ? limit : std::chrono::nanoseconds(kReadyDefaultLimit));
  const std::string expression = fmt::format("({})()", pageScript("ready.js"));
  std::optional<TimePoint> interactiveSince;
  // The page or the connection gone is the navigation's failure.
  auto ended = [&]() -> vesk::Status {
    // A probe with an empty message: it comes back empty while connection and page live, so any
    // text means that one of them ended.
    Error e = pageCallError(c, sessionID, since, Error(Code::kUnknown, ""));
    if (!e.message.empty()) return Fail(std::move(e));
    return {};
  };
  // A check that got no answer is no sign of a ready page: a renderer that
  // hangs answers none. The wait goes on, and ends with the last check's
  // failure when no later one answered.
  std::optional<Error> unanswered;
  while (Clock::now() < deadline && !ctx.Done()) {
    auto raw = c->Call(ctx.WithTimeout(kReadyEvalLimit), sessionID, "Runtime.evaluate",
                       jsx::Obj({{"expression", expression}, {"returnByValue", true}, {"silent", true}}));
    if (!raw) {
      // Returns at once when page or connection ended; a mere time-out of this check is remembered
      // and tried again.
      TRY(ended());
      unanswered = raw.error();
    } else {
      unanswered.reset();
      auto v = jsx::Decode(*raw);
      // An answer that cannot be read, here or as a missing object below, ends the wait as success
      // instead of failing the navigation.
      if (!v) return {};
      const jsx::Value& value = jsx::Path(*v, {"result", "value"});
      if (!value.AsObject()) return {};
      const std::string href = jsx::Str(jsx::Get(value, "href"));
      const std::string state = jsx::Str(jsx::Get(value, "state"));
      // The blank page from before the navigation can report "complete" as well, so its state does
      // not count.
      if (AsciiLower(href) != "about:blank") {
        if (state == "complete") return {};
        if (state == "interactive") {
          const auto now = Clock::now();
          // The grace runs from the first sighting and is not restarted: if that was at 200 ms,
          // the first "interactive" check at or after 1700 ms ends the wait.
          if (!interactiveSince) {
            interactiveSince = now;
          } else if (now - *interactiveSince >= kInteractiveGrace) {
            return {};
          }
        }
      }
    }
    // The pause is cut to what remains: with 30 ms left it lasts 30 ms, not 80.
    const auto left = deadline - Clock::now();
    if (left <= 0ns) break;
    if (!ctx.Sleep(std::min<Clock::duration>(kReadyPoll, left)) && ctx.Done()) break;
    // Also asked after the pause, so an ending in between is reported without another evaluation.
    TRY(ended());
  }
  if (unanswered) return Fail(std::move(*unanswered));
  return {};
}

namespace {

// The manager's automation: what is built forwards to the manager, the rest
// keeps the base class's "not built" answer.
class managerAutomation final : public Automation {
 public:
  explicit managerAutomation(Manager& m) : m_(m) {}

  Result<browserapi::NavResult> NavigateTab(const Ctx& ctx, std::string_view tab, std::string_view action,
                                            std::string_view url) override {
    return m_.NavigateTab(ctx, tab, action, url);
  }
  Result<std::string> Screenshot(const Ctx& ctx, std::string_view tab, bool fullPage) override {
    return m_.Screenshot(ctx, tab, fullPage);
  }
  Result<browserapi::SnapshotResult> SnapshotWithOptions(const Ctx& ctx, std::string_view tab, int maxElements,
                                                         std::string_view scope) override {
    return m_.SnapshotWithOptions(ctx, tab, maxElements, scope);
  }
  Result<std::vector<browserapi::TabInfo>> ListTabs(const Ctx& ctx) override { return m_.ListTabs(ctx); }
  Result<browserapi::TabInfo> SwitchTabByRef(const Ctx& ctx, std::string_view ref) override {
    return m_.SwitchTabByRef(ctx, ref);
  }
  Result<browserapi::Status> CloseTabByRef(const Ctx& ctx, std::string_view ref) override {
    Outcome out = m_.CloseTabByRef(ctx, ref);
    // On failure only the error is passed on; the status that came with it is dropped.
    if (out.error) return Fail(std::move(*out.error));
    return std::move(out.status);
  }
  Result<browserapi::DialogResult> DialogTab(const Ctx& ctx, std::string_view tab, std::string_view mode,
                                             std::string_view promptText) override {
    return m_.DialogTab(ctx, tab, mode, promptText);
  }
  Result<browserapi::ViewportState> ApplyViewport(const Ctx& ctx, const ViewportOptions& o) override {
    return m_.ApplyViewport(ctx, o);
  }
  OpenOutcome OpenWithOptions(const Ctx& ctx, const OpenOptions& o) override { return m_.OpenWithOptions(ctx, o); }

  // The page actions, each on the session of its tab for its own length.
  Result<jsx::Value> Eval(const Ctx& ctx, std::string_view tab, std::string_view expr) override {
    return onTab(ctx, tab, [&](Manager::Impl& in, const TabSession& s) { return in.evalOnSession(ctx, s, expr); });
  }
  Result<browserapi::WaitResult> Wait(const Ctx& ctx, const WaitOptions& o) override {
    return onTab(ctx, o.tabRef, [&](Manager::Impl& in, const TabSession& s) { return in.waitOnSession(ctx, s, o); });
  }
  Result<browserapi::ActionPointResult> Click(const Ctx& ctx, const ClickOptions& o) override {
    return onTab(ctx, o.tabRef, [&](Manager::Impl& in, const TabSession& s) {
      return outcome(in.clickOnSession(ctx, s, o));
    });
  }
  Result<browserapi::ActionPointResult> Type(const Ctx& ctx, const TypeOptions& o) override {
    return onTab(ctx, o.tabRef,
                 [&](Manager::Impl& in, const TabSession& s) { return outcome(in.typeOnSession(ctx, s, o)); });
  }
  Status Press(const Ctx& ctx, std::string_view tab, std::string_view keys) override {
    // The bool carries no meaning; it gives onTab a Result to return, which is turned back into a
    // Status below.
    auto done = onTab(ctx, tab, [&](Manager::Impl& in, const TabSession& s) -> Result<bool> {
      TRY(in.pressOnSession(ctx, s, keys, agentSessionFromContext(ctx)));
      return true;
    });
    if (!done) return Fail(done.error());
    return {};
  }
  Result<browserapi::ActionPointResult> Scroll(const Ctx& ctx, std::string_view tab, std::string_view dir,
                                               double delta) override {
    return onTab(ctx, tab,
                 [&](Manager::Impl& in, const TabSession& s) { return in.scrollOnSession(ctx, s, delta, dir); });
  }
  Result<browserapi::BatchResult> Batch(const Ctx& ctx, std::string_view tab,
                                        const std::vector<browserapi::BatchStep>& steps, bool continueOnError,
                                        std::string_view sessionID) override {
    // Does not go through onTab: the tab reference is handed on as it is, and no session is taken
    // here.
    return internals(m_).batch(ctx, tab, steps, continueOnError, sessionID);
  }

 private:
  // Takes the tab's session, runs `fn` on it and releases it when `fn` returns or throws. The
  // release follows the building of the result, so `fn` must not return anything that refers to
  // the session. Its return type must accept a Fail, as the error of targetSession is returned
  // through it.
  template <class F>
  std::invoke_result_t<F&, Manager::Impl&, const TabSession&> onTab(const Ctx& ctx, std::string_view tab, F&& fn) {
    Manager::Impl& in = internals(m_);
    auto s = in.targetSession(ctx, tab);
    if (!s) return Fail(s.error());
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } released{s->release};
    return fn(in, *s);
  }
  // The act endpoint answers a failure alone.
  static Result<browserapi::ActionPointResult> outcome(actionOutcome a) {
    if (a.error) return Fail(std::move(*a.error));
    return std::move(a.result);
  }

  // Not owned: the manager must outlive this object.
  Manager& m_;
};

}  // namespace

std::unique_ptr<Automation> NewAutomation(Manager& m) { return std::make_unique<managerAutomation>(m); }

}  // namespace vesk::browser
