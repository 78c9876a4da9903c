// `Execute`: the one entry for a desktop action an agent asks for. Every
// action counts as an agent's (a caller cannot claim to be a person or to
// have confirmed anything), blocked applications are refused before the
// helper hears of them, input actions run under the write lease with the
// overlay up, high-risk steps wait for the user, and what the helper
// returns is filtered before an agent sees it.
#include "computer/execute.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "computer/manager.h"
#include "computerapi/parse.h"

namespace vesk::computer {
namespace {

// Reason shown in the confirmation when the request itself asked for one with `confirm` and the
// shortcut check found no risk.
constexpr std::string_view kExplicitConfirmReason = "调用方显式要求执行前人工确认";
// Given both to the lease coordinator and to the helper when the caller's scope ends during an
// input action.
constexpr std::string_view kCallerGoneReason = "调用方请求已取消或超时";
constexpr std::string_view kStopByCommand = "命令行执行 vesk computer stop";
constexpr std::string_view kRedactedSecret = "[密码框已脱敏]";
constexpr std::string_view kWindowMarker = "|window=";

// One row ties an action word to the helper method that serves it. `input` says whether the word
// needs the write lease.
struct wordMethod {
  std::string_view word;
  std::string_view method;
  bool input;
};
// "batch" is left out because no helper method serves it as a whole; `isInputAction` handles it by
// name. Keep the size equal to the number of rows: a larger one leaves blank rows, whose empty
// word would match an empty action.
constexpr std::array<wordMethod, 14> kWords{{
    {"key", "act.exec", true},
    {"type", "act.exec", true},
    {"click", "act.exec", true},
    {"hover", "act.exec", true},
    {"drag", "act.exec", true},
    {"scroll", "act.exec", true},
    {"open", "app.open", true},
    {"focus", "win.focus", true},
    {"wait", "act.wait", false},
    {"shot", "ui.shot", false},
    {"snap", "ui.snap", false},
    {"snapshot", "ui.snap", false},
    {"apps", "app.list", false},
    {"windows", "win.list", false},
}};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The result is trimmed whichever side it comes from, and is empty when both are blank.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  return !TrimSpace(a).empty() ? trimmed(a) : trimmed(b);
}

// A JSON number as an integer, cut towards zero; 0 for anything else.
int64_t truncatedInt(const jsx::Value& v) {
  if (!jsx::IsNumber(v)) return 0;
  const double d = jsx::Num(v);
  // Converting a double outside the range of int64_t is undefined, and the limit lies just below
  // 2^63, about 9.22e18. So 2.9 gives 2, -2.9 gives -2, and 1e19 or infinity gives 0.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

Error refusal(const BlockCheck& c) { return Error(Code::kPermission, c.reason); }

}  // namespace

// An unknown word counts as no input. It therefore takes no lease and is refused later, in
// `execSingleStep`, for having no helper method.
bool isInputAction(std::string_view word) {
  if (word == "batch") return true;
  for (const auto& w : kWords)
    if (w.word == word) return w.input;
  return false;
}

std::string_view helperMethodFor(std::string_view word) {
  for (const auto& w : kWords)
    if (w.word == word) return w.method;
  return {};
}

std::string textMember(const jsx::Object& o, std::string_view key) {
  const std::string* s = o.Get(key).AsString();
  return s ? *s : std::string();
}

bool boolMember(const jsx::Object& o, std::string_view key) {
  const bool* b = o.Get(key).AsBool();
  return b && *b;
}

// Cuts at the first three bars only, so the reason may hold bars of its own. "App|Title|Send|pays
// money|window=42" gives the reason "pays money" and the window id "42".
highRiskMessage parseHighRiskHostMessage(std::string_view message, std::string_view app, std::string_view target) {
  std::vector<std::string_view> parts;
  std::string_view rest = message;
  while (parts.size() < 3) {
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    parts.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  parts.push_back(rest);
  highRiskMessage out;
  // With fewer than three bars the message does not have the expected form. All of it becomes the
  // reason, and the names come from the request.
  if (parts.size() != 4) {
    out.appName = std::string(app);
    out.elementLabel = std::string(target);
    out.reason = std::string(message);
    return out;
  }
  out.reason = std::string(parts[3]);
  if (const size_t at = parts[3].find(kWindowMarker); at != std::string_view::npos) {
    const std::string_view digits = parts[3].substr(at + kWindowMarker.size());
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The digits must run to the end of the message and fit 1 to 2^32-1. Otherwise no id is taken
    // and the marker stays in the reason: "|window=0" and "|window=42x" both remain as text.
    if (ec == std::errc() && end == digits.data() + digits.size() && id >= 1 && id <= 4294967295ULL) {
      out.reason = std::string(parts[3].substr(0, at));
      // Formatted again from the number, so "007" becomes "7".
      out.windowID = fmt::format("{}", id);
    }
  }
  out.appName = firstNonBlank(parts[0], app);
  out.elementLabel = firstNonBlank(parts[2], target);
  // Unlike the other two names, the title has no fallback in the request and is kept untrimmed.
  out.windowTitle = std::string(parts[1]);
  return out;
}

// `open` prefers the application over the target, while `focus` prefers the target. `type` gives a
// fixed text, so what is typed does not appear on the overlay.
std::string actionSummaryLabel(std::string_view action, const jsx::Object& req) {
  if (action == "key") return "发送快捷键 " + textMember(req, "key");
  if (action == "drag") return "拖拽 " + textMember(req, "target");
  if (action == "open") return "打开 " + firstNonBlank(textMember(req, "app"), textMember(req, "target"));
  if (action == "type") return "填写文本";
  if (action == "focus") return "切换窗口 " + firstNonBlank(textMember(req, "target"), textMember(req, "app"));
  if (action == "hover") return "悬停 " + textMember(req, "target");
  if (action == "batch") return "执行批量操作";
  if (action == "click") return "点击 " + textMember(req, "target");
  if (action == "scroll") return "滚动窗口";
  return "正在操作桌面";
}

// --- the entry ----------------------------------------------------------------

HelperResult<jsx::Value> Manager::Execute(const Scope& callerScope, const jsx::ObjectPtr& request) {
  // Works on a copy, so the caller's object keeps its members. A null request becomes an empty one
  // and fails below for its missing action.
  const jsx::ObjectPtr req = request ? request->Clone() : jsx::NewObject();
  // Removed before anything reads the request. `execSingleStep` sets `confirmed` again only after
  // the user has agreed.
  req->Delete("actor");
  req->Delete("confirmed");
  const std::string action = AsciiLower(TrimSpace(textMember(*req, "action")));
  if (action.empty()) return std::unexpected(Error(Code::kInvalid, "缺少 action 参数"));

  // From here to `display`, each action returns on its own, before the application check, the
  // write lease and the step's helper connection.
  if (action == "status") return jsx::Value(computerapi::ToJSON(Status(callerScope, true)));
  if (action == "doctor") return jsx::Value(computerapi::ToJSON(Doctor(callerScope)));
  if (action == "do") {
    DoRequest d{.Goal = textMember(*req, "goal"),
                .App = textMember(*req, "app"),
                .Window = textMember(*req, "window"),
                .SessionID = textMember(*req, "sessionId"),
                .MaxSteps = truncatedInt(req->Get("maxSteps")),
                .TimeoutSec = truncatedInt(req->Get("timeoutSec"))};
    auto r = Do(callerScope, d);
    if (!r) return std::unexpected(std::move(r).error());
    return jsx::Value(computerapi::ToJSON(*r));
  }
  // Needs no lease, so it can stop an action that is holding one.
  if (action == "stop") {
    Stop(kStopByCommand);
    return jsx::Value(jsx::Obj({{"ok", true}, {"stopped", true}}));
  }
  if (action == "open_settings") {
    if (auto st = OpenPermissionSettings(callerScope, textMember(*req, "permission")); !st) {
      return std::unexpected(std::move(st).error());
    }
    return jsx::Value(jsx::Obj({{"ok", true}}));
  }
  if (action == "display") {
    const std::string sub = AsciiLower(firstNonBlank(textMember(*req, "mode"), textMember(*req, "displayAction")));
    if (sub.empty() || sub == "status") return jsx::Value(computerapi::ToJSON(Status(callerScope, true)));
    auto params = req->Clone();
    // The sub-action takes the place of "display", so `ConfigureDisplay` finds its own word under
    // `action`. For example, a `mode` of " ON " arrives as "on", and the members it may have come
    // from are dropped.
    params->Set("action", sub);
    params->Delete("mode");
    params->Delete("displayAction");
    params->Delete("sessionId");
    auto r = ConfigureDisplay(callerScope, params);
    if (!r) return std::unexpected(std::move(r).error());
    return jsx::Value(computerapi::ToJSON(*r));
  }

  if (auto c = policy_.CheckBlocked(TrimSpace(textMember(*req, "bundleId")), TrimSpace(textMember(*req, "app")));
      c.blocked) {
    return std::unexpected(refusal(c));
  }
  // These two words may name the application in `target`, which the check above does not look at.
  // The text is tried both as a bundle id and as a name.
  if (action == "open" || action == "focus") {
    const std::string target = trimmed(textMember(*req, "target"));
    if (auto c = policy_.CheckBlocked(target, target); !target.empty() && c.blocked) {
      return std::unexpected(refusal(c));
    }
  }

  const bool input = isInputAction(action);
  Scope scope = callerScope;
  LeaseCoordinator::Tracked tracked;
  if (input) {
    // An input action runs under the scope the lease coordinator returns for it, and the cause
    // checks below look at that scope. Reads stay on the caller's own.
    tracked = leases_.trackTask(callerScope);
    scope = tracked.scope;
  }
  // Forgets the tracked scope on every return, after the lease end below.
  struct untrack {
    // Refers to `tracked.done`, so this object must be declared after `tracked`: locals are
    // destroyed in reverse order, and the function has to be alive when the destructor calls it.
    std::function<void()>& done;
    ~untrack() {
      if (done) done();
    }
  } untracked{tracked.done};

  // A scope that has already ended stops here, before a helper connection is requested.
  if (auto cause = scope.Cause()) return std::unexpected(*cause);
  stepCall k;
  k.sessionID = trimmed(textMember(*req, "sessionId"));
  k.sessionTitle = resolveTitle(k.sessionID);
  if (!k.sessionID.empty()) {
    k.holder = "session:" + k.sessionID;
  } else {
    // Without a session the clock reading makes the holder name, so separate calls do not normally
    // pass for the same holder.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    k.holder = fmt::format("cli:{}", ns);
  }
  auto conn = ensureClient(scope, true);
  if (!conn) return std::unexpected(std::move(conn).error());
  k.conn = std::move(*conn);

  // Reads end here. They take no lease, put up no overlay and ask for no confirmation.
  if (!input) return execSingleStep(scope, k, action, *req, false);

  // Connecting can take time, so the scope is checked again before the lease is taken.
  if (auto cause = scope.Cause()) return std::unexpected(*cause);
  // An earlier action may have left its lease on a timed hold. The timer is cancelled first so
  // that it cannot fire while this action is running.
  cancelLeaseHoldTimer();
  auto grant = leases_.AcquireWrite(k.holder, k.sessionID, k.sessionTitle, action);
  if (!grant) return std::unexpected(std::move(grant).error());
  k.leaseToken = grant->token;
  // Remembered so that later steps can tell whether an abort came after this grant: renewals pass
  // it along, and `endInputLease` compares it with the current generation.
  k.abortGen = grant->abortGen;

  pushOverlayHud(k.conn.client, k.conn.token, true, k.sessionTitle, actionSummaryLabel(action, *req), false, false);
  // The lambda is called at once, and its returns leave only the lambda. That way both success and
  // failure reach `endInputLease` below.
  HelperResult<jsx::Value> out = [&]() -> HelperResult<jsx::Value> {
    if (action != "batch") return execSingleStep(scope, k, action, *req, true);
    auto batch = execBatch(scope, k, *req);
    if (!batch) return std::unexpected(std::move(batch).error());
    return jsx::Value(computerapi::ToJSON(*batch));
  }();
  endInputLease(scope, k, !out.has_value());
  return out;
}

// Ends an input action in one of three ways. Success keeps the lease for a while, a failure or an
// abort under a live scope releases it now, and an ended scope cancels it.
void Manager::endInputLease(const Scope& scope, const stepCall& k, bool failed) {
  // All four conditions are needed for the hold. A changed generation means an abort came in
  // during the action, and a `leaseHold_` of zero turns holding off. The timer gets the client and
  // title, and the overlay is left up here.
  if (!failed && !scope.Done() && leases_.AbortGeneration() == k.abortGen &&
      leaseHold_ > std::chrono::milliseconds::zero()) {
    scheduleLeaseHoldRelease(k.leaseToken, k.conn.client, k.conn.token, k.sessionTitle);
    return;
  }
  if (!scope.Done()) {
    leases_.ReleaseWrite(k.leaseToken);
  } else if (leases_.cancelWrite(k.leaseToken, k.abortGen, kCallerGoneReason)) {
    notifyNativeAbortAsync(std::string(kCallerGoneReason));
  }
  pushOverlayHud(k.conn.client, k.conn.token, false, k.sessionTitle, "", false, failed);
}

// --- one step -------------------------------------------------------------------

HelperError Manager::takeoverOr(HelperError e) {
  // Only the helper's "aborted" code is turned into a manual takeover, which also aborts the
  // leases with the helper's message. Any other error passes through unchanged.
  const HostError* h = e.host();
  if (!h || h->Code != "aborted") return e;
  leases_.abort(h->Message, AbortWhen::kAlways);
  return ManualTakeoverError(h->Message);
}

// Runs one step in a fixed order: confirm if the request is known to be risky, call the helper,
// confirm if the helper asks for it, renew the lease, wait after a click, filter the output.
// `leased` is false for reads, which skip both confirmations and the renewals.
HelperResult<jsx::Value> Manager::execSingleStep(const Scope& scope, const stepCall& k, std::string_view action,
                                                 const jsx::Object& req, bool leased) {
  bool approved = false;
  if (leased) {
    computerapi::Risk risk;
    if (action == "key") risk = computerapi::IsHighRiskShortcut(textMember(req, "key"));
    std::string reason(risk.reason);
    // A shortcut already found high-risk keeps its own reason; `confirm` matters only when nothing
    // was found.
    if (!risk.high && boolMember(req, "confirm")) {
      risk.high = true;
      reason = std::string(kExplicitConfirmReason);
    }
    if (risk.high) {
      // A key action usually has no target, so the shortcut itself is shown to the user.
      const std::string what = firstNonBlank(textMember(req, "target"), textMember(req, "key"));
      auto gate = gateHighRiskConfirm(scope, k,
                                      computerapi::PendingConfirm{.SessionID = k.sessionID,
                                                                  .SessionTitle = k.sessionTitle,
                                                                  .AppName = textMember(req, "app"),
                                                                  .Action = std::string(action),
                                                                  .Target = what,
                                                                  .ElementLabel = what,
                                                                  .Reason = reason});
      if (!gate) return std::unexpected(std::move(gate).error());
      approved = true;
    }
  }
  const std::string_view method = helperMethodFor(action);
  // Catches unknown words and also "batch", which has no method of its own.
  if (method.empty()) {
    return std::unexpected(
        Error(Code::kInvalid, fmt::format("不支持的操作类型 {}", browserapi::QuoteText(action))));
  }
  // `req` must stay as it came, because the confirmation and the wait after a click still read it.
  // The changes go into this copy.
  auto hreq = req.Clone();
  hreq->Delete("confirmed");
  hreq->Set("actor", "agent");
  applyActionPolicy(*hreq);
  if (approved) hreq->Set("confirmed", true);

  auto r = k.conn.client->call(scope, k.conn.token, method, jsx::Value(hreq));
  // Only a leased step may turn this refusal into a question. For a read it goes back as an
  // ordinary error.
  if (!r && leased && r.error().IsHost("high_risk_confirm")) {
    // The helper found it high-risk itself: ask the user, then repeat the
    // call on the same window, confirmed.
    const highRiskMessage m =
        parseHighRiskHostMessage(r.error().host()->Message, textMember(req, "app"), textMember(req, "target"));
    // Without a reported id, the request's own `window` stays as it was.
    if (!m.windowID.empty()) hreq->Set("window", m.windowID);
    auto gate = gateHighRiskConfirm(scope, k,
                                    computerapi::PendingConfirm{.SessionID = k.sessionID,
                                                                .SessionTitle = k.sessionTitle,
                                                                .AppName = m.appName,
                                                                .WindowTitle = m.windowTitle,
                                                                .Action = std::string(action),
                                                                .Target = textMember(req, "target"),
                                                                .ElementLabel = m.elementLabel,
                                                                .Reason = m.reason});
    if (!gate) return std::unexpected(std::move(gate).error());
    // The user may take a while to answer, so the lease is renewed before the confirmed call is
    // sent. If it was lost meanwhile, the step ends without repeating the action.
    if (auto st = leases_.RenewWrite(k.leaseToken, k.abortGen); !st) return std::unexpected(std::move(st).error());
    applyActionPolicy(*hreq);
    hreq->Set("confirmed", true);
    r = k.conn.client->call(scope, k.conn.token, method, jsx::Value(hreq));
    // The user is asked once per refusal path: if the confirmed call is refused again, that error
    // ends the step.
    if (!r) return std::unexpected(takeoverOr(std::move(r).error()));
  } else if (!r) {
    return std::unexpected(takeoverOr(std::move(r).error()));
  } else if (leased) {
    // The helper has already carried out the action at this point, so an error from here does not
    // mean that nothing happened on the desktop.
    if (auto st = leases_.RenewWrite(k.leaseToken, k.abortGen); !st) return std::unexpected(std::move(st).error());
  }
  auto waited = maybeRunPostClickWait(scope, k, action, req, std::move(*r), leased);
  if (!waited) return waited;
  return filterOutput(action, std::move(*waited));
}

// Shows the waiting state on the overlay, then blocks in `WaitConfirm` until that returns. Success
// means the step may go on; any error is handed back for the caller to stop on.
vesk::Status Manager::gateHighRiskConfirm(const Scope& scope, const stepCall& k, computerapi::PendingConfirm info) {
  // The client is looked up afresh here and again after the wait, as the connection can change
  // while the user decides. With none connected, only the overlay update is skipped.
  if (auto c = peekConnectedClient()) pushOverlayHud(c->client, c->token, true, info.SessionTitle, "等待确认", true, false);
  // Copied now because `info` is moved into `WaitConfirm`, and the overlay text is needed
  // afterwards.
  const std::string title = info.SessionTitle;
  const std::string action = info.Action;
  const std::string target = info.Target;
  auto st = leases_.WaitConfirm(
      scope, k.holder, k.leaseToken, k.abortGen,
      [this](const computerapi::PendingConfirm& filed) { broadcastEvent(Event{.Type = "confirm", .Confirm = filed}); },
      std::move(info));
  if (auto c = peekConnectedClient()) {
    if (!st) {
      // The overlay stays up, marked as failed. `endInputLease` takes it down when the action
      // ends.
      pushOverlayHud(c->client, c->token, true, title, "", false, true);
    } else {
      pushOverlayHud(c->client, c->token, true, title, actionSummaryLabel(action, *jsx::Obj({{"target", target}})),
                     false, false);
    }
  }
  return st;
}

// Lets a click wait for text to appear or vanish before it returns. Other actions, and clicks that
// name neither text, get their result back unchanged.
HelperResult<jsx::Value> Manager::maybeRunPostClickWait(const Scope& scope, const stepCall& k,
                                                        std::string_view action, const jsx::Object& req,
                                                        jsx::Value result, bool leased) {
  if (action != "click") return result;
  const std::string text = trimmed(textMember(req, "waitText"));
  const std::string gone = trimmed(textMember(req, "waitGone"));
  if (text.empty() && gone.empty()) return result;

  auto w = jsx::NewObject();
  applyActionPolicy(*w);
  if (const std::string app = trimmed(textMember(req, "app")); !app.empty()) w->Set("app", app);
  const jsx::Value& windowID = jsx::Get(result, "windowId");
  // The window the click reported comes before the one in the request. A `windowId` of 42 gives
  // "42"; if it is missing, zero or not a number, the request's `window` is used, if there is one.
  if (result.AsObject() && jsx::IsNumber(windowID) && jsx::Num(windowID) > 0) {
    w->Set("window", fmt::format("{}", truncatedInt(windowID)));
  } else if (const std::string window = trimmed(textMember(req, "window")); !window.empty()) {
    w->Set("window", window);
  }
  if (!text.empty()) w->Set("text", text);
  if (!gone.empty()) w->Set("gone", gone);
  const std::string timeout = trimmed(textMember(req, "waitTimeout"));
  w->Set("timeout", timeout.empty() ? "8s" : timeout);

  auto r = k.conn.client->call(scope, k.conn.token, "act.wait", jsx::Value(w));
  // A failed wait fails the whole step, although the click itself has been made.
  if (!r) return std::unexpected(takeoverOr(std::move(r).error()));
  if (leased) {
    if (auto st = leases_.RenewWrite(k.leaseToken, k.abortGen); !st) return std::unexpected(std::move(st).error());
  }
  // The wait's answer is attached only to an object. Any other click result is returned without
  // it.
  if (jsx::Object* o = result.AsObject()) {
    const jsx::Value& elapsed = jsx::Get(*r, "elapsedMs");
    // Worked out before `*r` is moved into the result, since the test reads `r`.
    const bool timed = r->AsObject() && jsx::IsNumber(elapsed);
    o->Set("wait", std::move(*r));
    if (timed) o->Set("waitMs", truncatedInt(elapsed));
  }
  return result;
}

// --- what agents may see ----------------------------------------------------------

namespace {

// The list under `key` of a helper result, each entry read as `T`.
template <class T>
std::optional<std::vector<T>> listOf(const jsx::Value& result, std::string_view key) {
  // An absent key counts as an empty list. No value comes back when the result is not an object,
  // the member is not a list, or even one entry cannot be read.
  if (!result.AsObject()) return std::nullopt;
  const jsx::Value& v = jsx::Get(result, key);
  if (v.IsAbsent()) return std::vector<T>{};
  const jsx::List* list = v.AsList();
  if (!list) return std::nullopt;
  std::vector<T> out(list->size());
  for (size_t i = 0; i < list->size(); ++i)
    if (!computerapi::FromJSON((*list)[i], out[i])) return std::nullopt;
  return out;
}

// Builds a new object with this one key, so other members of the helper's answer are not carried
// over.
template <class T>
jsx::Value keptList(std::string_view key, const std::vector<T>& items) {
  jsx::List l;
  l.reserve(items.size());
  for (const auto& e : items) l.emplace_back(computerapi::ToJSON(e));
  return jsx::Value(jsx::Obj({{key, std::move(l)}}));
}

// Any one sign is enough: the flag, or a role that contains "secure" in any case or the Chinese
// word. "AXSecureTextField" matches by its role alone.
bool isPasswordField(const computerapi::SnapElement& e) {
  return e.Secure || AsciiLower(e.Role).find("secure") != std::string::npos ||
         e.Role.find("密码") != std::string::npos;
}

}  // namespace

// Chooses the filter by action word; results of words not handled here pass through as they are.
HelperResult<jsx::Value> Manager::filterOutput(std::string_view action, jsx::Value result) {
  if (action == "apps") {
    auto apps = listOf<computerapi::AppInfo>(result, "apps");
    if (!apps) return result;
    // Blocked applications are left out silently, so the agent gets a shorter list and no error.
    // The window list below works the same way.
    std::erase_if(*apps, [&](const computerapi::AppInfo& a) { return policy_.CheckBlocked(a.BundleID, a.Name).blocked; });
    return keptList("apps", *apps);
  }
  if (action == "windows") {
    auto windows = listOf<computerapi::WindowInfo>(result, "windows");
    if (!windows) return result;
    std::erase_if(*windows, [&](const computerapi::WindowInfo& w) {
      return policy_.CheckBlocked(w.BundleID, w.AppName).blocked;
    });
    return keptList("windows", *windows);
  }
  if (action == "snap" || action == "snapshot") {
    computerapi::SnapResult snap;
    if (!result.AsObject() || !computerapi::FromJSON(result, snap)) return result;
    // The request need not name an application, so the one in the snapshot is checked as well. A
    // snapshot shows a single application, and a blocked one is refused whole.
    if (auto c = policy_.CheckBlocked(snap.BundleID, snap.AppName); c.blocked) return std::unexpected(refusal(c));
    for (auto& e : snap.Elements) {
      if (isPasswordField(e)) {
        // Set also for fields recognised only by their role, so the reader sees the same flag on
        // each of them.
        e.Secure = true;
        // An empty value stays empty, which still shows whether the field has been filled in.
        if (!e.Value.empty()) e.Value = std::string(kRedactedSecret);
      }
      // A verdict from the helper is kept with its reason. Otherwise the role and label decide,
      // the label being the title or, if that is blank, the description.
      if (!e.HighRisk) {
        const std::string label = firstNonBlank(e.Title, e.Description);
        if (const computerapi::Risk risk = computerapi::DetectHighRiskAction(e.Role, label); risk.high) {
          e.HighRisk = true;
          e.RiskReason = std::string(risk.reason);
        }
      }
    }
    return jsx::Value(computerapi::ToJSON(snap));
  }
  return result;
}

}  // namespace vesk::computer
