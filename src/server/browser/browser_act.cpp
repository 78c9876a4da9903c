// POST /local/browser/act: one agent action on one profile's browser, with
// a deadline that fits the action, run through the manager's automation.
#include <openssl/evp.h>

#include <cmath>

#include "base/strings.h"
#include "browser/manager.h"
#include "browserapi/parse.h"
#include "server/browser/browser_api.h"

namespace vesk::server {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// ActDeadline applies this cap last, whatever the fields add up to: a hundred "press" steps come
// to 315 s and are cut to 300 s.
constexpr nanoseconds kMaxDeadline = 300s;
// Limits only a sleep step's own length; a step's explicit timeout is not held to it.
constexpr nanoseconds kBatchSleepCap = 30s;

std::string text(const jsx::Object& o, std::string_view key) { return jsx::Str(o.Get(key)); }
std::string trimmed(const jsx::Object& o, std::string_view key) { return std::string(TrimSpace(text(o, key))); }
bool flag(const jsx::Object& o, std::string_view key) { return jsx::Truthy(o.Get(key)); }
// NaN and the infinities become 0, so integer() below has a finite value to truncate and clamp.
double number(const jsx::Object& o, std::string_view key) {
  double n = jsx::Num(o.Get(key));
  return std::isfinite(n) ? n : 0;
}
// Drops the fraction toward zero (390.7 gives 390) and clamps to one billion either way before the
// cast, because converting a double outside int's range is undefined behaviour.
int integer(const jsx::Object& o, std::string_view key) {
  double n = std::trunc(number(o, key));
  return n > 1e9 ? 1'000'000'000 : n < -1e9 ? -1'000'000'000 : static_cast<int>(n);
}

// A valid, positive duration, else 0.
nanoseconds positive(std::string_view s, nanoseconds unit) {
  // A parse error and a zero length look the same to the caller, which reads 0 as "not given" and
  // picks its own default. Refusing bad text is left to DispatchAct, which parses the act fields
  // again.
  auto d = browserapi::ParseDurationFlex(s, unit);
  return d && *d > 0ns ? *d : 0ns;
}
// The time a retry may take: its duration, or 100 ms a try.
nanoseconds retryAllowance(std::string_view s) {
  auto r = browserapi::ParseRetrySpec(s);
  if (!r) return 0ns;
  // A duration wins over a count: "2s" allows 2 s, "3" allows 300 ms.
  return r->duration > 0ns ? r->duration : r->count * nanoseconds(100ms);
}

// All or nothing: one element that is not an object, or that FromJSON refuses, discards the whole
// list. The callers treat nullopt differently: ActDeadline keeps its 90 s, DispatchAct answers
// 400. An empty list is valid and gives an empty vector.
std::optional<std::vector<browserapi::BatchStep>> stepsOf(const jsx::Value& v) {
  const jsx::List* l = v.AsList();
  if (!l) return std::nullopt;
  std::vector<browserapi::BatchStep> out;
  for (const jsx::Value& e : *l) {
    browserapi::BatchStep step;
    if (!e.AsObject() || !browserapi::FromJSON(e, step)) return std::nullopt;
    out.push_back(std::move(step));
  }
  return out;
}

// Adds up one step's time: its base length, then the wait for something to go away, then the
// retries. A click with retry "50" gets 3 s + 5 s = 8 s.
nanoseconds stepAllowance(const browserapi::BatchStep& st) {
  // An explicit timeout replaces the per-action default below; a bare number counts seconds, so
  // "100" is 100 s.
  nanoseconds t = positive(st.timeout, 1s);
  const std::string action = AsciiLower(TrimSpace(st.action));
  if (t == 0ns) {
    if (action == "sleep") {
      // The step's own length (a bare number counts milliseconds, as the
      // batch runner reads it), which the runner caps at 30 s.
      nanoseconds d = positive(st.duration, 1ms);
      // `ms` counts only when `duration` gave nothing usable. With ms 45000 the step gets 45 s,
      // cut to 30 s on the next line; with neither field usable it falls back to 3 s.
      if (d == 0ns && st.ms > 0) d = std::chrono::milliseconds(st.ms);
      t = d > 0ns ? std::min(d, kBatchSleepCap) : nanoseconds(3s);
    } else {
      t = action == "wait" ? 10s : 3s;
    }
  }
  // A usable waitTimeout is added whether or not waitGone is set; waitGone alone adds 10 s.
  if (nanoseconds w = positive(st.waitTimeout, 1s); w > 0ns) {
    t += w;
  } else if (!TrimSpace(st.waitGone).empty()) {
    t += 10s;
  }
  return t + retryAllowance(st.retry);
}

}  // namespace

// Never fails: a field that does not parse counts as absent, and the deadline falls back to a
// default. The action is compared exactly, so it must arrive trimmed and in lower case.
nanoseconds ActDeadline(std::string_view action, const jsx::Object& body) {
  nanoseconds d = 20s;
  if (action == "type" || action == "click") {
    nanoseconds t = retryAllowance(text(body, "retry"));
    if (action == "click" && !TrimSpace(text(body, "waitGone")).empty()) {
      // waitTimeout matters here only when waitGone is set: "4" gives 4 s + 15 s = 19 s in all,
      // and no waitTimeout gives 10 s + 15 s = 25 s.
      nanoseconds w = positive(text(body, "waitTimeout"), 1s);
      t += w > 0ns ? w : nanoseconds(10s);
    }
    // The 15 s margin goes on top of a requested allowance and replaces the 20 s default, so retry
    // "3" ends at 15.3 s.
    d = t == 0ns ? nanoseconds(20s) : t + nanoseconds(15s);
  } else if (action == "wait") {
    nanoseconds t = positive(text(body, "timeout"), 1s);
    d = t > 0ns ? t + nanoseconds(10s) : nanoseconds(25s);
  } else if (action == "batch") {
    d = 90s;
    if (auto steps = stepsOf(body.Get("steps"))) {
      // Starts at a fixed 15 s and adds each step, with 90 s as the floor. Two plain steps make 21
      // s and get 90 s; ten sleeps of 20 s make 215 s.
      nanoseconds sum = 15s;
      for (const auto& st : *steps) sum += stepAllowance(st);
      d = std::max(sum, d);
    }
  }
  return std::min(d, kMaxDeadline);
}

namespace {

ActReply ok(jsx::Value v) { return {.body = std::move(v)}; }
ActReply bad(std::string_view message) { return {.status = 400, .body = jsx::Value(jsx::Obj({{"error", message}}))}; }
// An operation's failure: 400 with its text, 501 for one not built yet.
ActReply failed(const Error& e) {
  // Tested before the general case, which would otherwise report an operation that is not built as
  // a 400.
  if (browser::IsNotBuilt(e)) return {.status = 501, .body = jsx::Value(jsx::Obj({{"error", e.message}}))};
  return bad(e.message);
}
template <class T>
ActReply record(const Result<T>& r) {
  if (!r) return failed(r.error());
  return ok(browserapi::ToJSON(*r));
}

std::string base64(std::string_view bytes) {
  // Base64 needs four characters for every three bytes begun: 4 bytes take 8 characters, and the
  // buffer has 9 with the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // and the NUL it writes
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the terminating NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Each branch reads its own fields, calls the automation and turns the result into a reply. Fields
// that fail to parse return 400 before the automation is called. An action that matches no branch
// reaches the refusal at the end.
ActReply DispatchAct(browser::Automation& a, const std::function<browserapi::Status()>& status,
                     const browser::Ctx& ctx, std::string_view action, const jsx::Object& body, std::string_view raw) {
  // Only these two are trimmed for all actions; fields such as target, text and waitGone are
  // passed on as sent.
  const std::string tab = trimmed(body, "tab"), session = trimmed(body, "sessionId");
  if (action == "goto" || action == "back" || action == "forward" || action == "reload")
    return record(a.NavigateTab(ctx, tab, action, text(body, "url")));
  if (action == "eval") {
    auto v = a.Eval(ctx, tab, text(body, "expr"));
    if (!v) return failed(v.error());
    return ok(jsx::Value(jsx::Obj({{"value", std::move(*v)}})));
  }
  if (action == "shot") {
    auto png = a.Screenshot(ctx, tab, flag(body, "full"));
    if (!png) return failed(png.error());
    return ok(jsx::Value(jsx::Obj({{"format", "png"}, {"data", base64(*png)}})));
  }
  if (action == "type" || action == "click") {
    // Strict where retryAllowance is lenient: a retry that only lost its allowance in ActDeadline
    // is refused here.
    auto retry = browserapi::ParseRetrySpec(text(body, "retry"));
    if (!retry) return bad(retry.error().message);
    if (action == "type") {
      return record(a.Type(ctx, {.tabRef = tab,
                                 .text = text(body, "text"),
                                 .target = text(body, "target"),
                                 .clear = flag(body, "clear"),
                                 .enter = flag(body, "enter"),
                                 .force = flag(body, "force"),
                                 .waitClickable = flag(body, "waitClickable"),
                                 .retry = retry->duration,
                                 .retryCount = retry->count,
                                 .sessionID = session}));
    }
    // Same unit as in ActDeadline, so a bare "4" means 4 s in both; the two must change together.
    // It is parsed even without waitGone, so a malformed value always refuses the click.
    auto waitTimeout = browserapi::ParseDurationFlex(text(body, "waitTimeout"), 1s);
    if (!waitTimeout) return bad(waitTimeout.error().message);
    return record(a.Click(ctx, {.tabRef = tab,
                                .target = text(body, "target"),
                                .right = flag(body, "right"),
                                .doubleClick = flag(body, "double"),
                                .force = flag(body, "force"),
                                .sessionID = session,
                                .waitClickable = flag(body, "waitClickable"),
                                .retry = retry->duration,
                                .retryCount = retry->count,
                                .waitGone = text(body, "waitGone"),
                                .waitTimeout = *waitTimeout}));
  }
  if (action == "press") {
    if (auto st = a.Press(ctx, tab, text(body, "key")); !st) return failed(st.error());
    return ok(jsx::Value(jsx::Obj({{"ok", true}})));
  }
  if (action == "scroll") return record(a.Scroll(ctx, tab, text(body, "dir"), number(body, "delta")));
  if (action == "wait") {
    auto timeout = browserapi::ParseDurationFlex(text(body, "timeout"), 1s);
    if (!timeout) return bad(timeout.error().message);
    // A bare interval counts milliseconds, while a bare timeout counts seconds.
    auto interval = browserapi::ParseDurationFlex(text(body, "interval"), 1ms);
    if (!interval) return bad(interval.error().message);
    return record(a.Wait(ctx, {.tabRef = tab,
                               .selector = text(body, "selector"),
                               .gone = text(body, "gone"),
                               .text = text(body, "text"),
                               .script = text(body, "js"),
                               .timeout = *timeout,
                               .interval = *interval}));
  }
  if (action == "snapshot") return record(a.SnapshotWithOptions(ctx, tab, integer(body, "max"), text(body, "scope")));
  if (action == "tabs") {
    auto tabs = a.ListTabs(ctx);
    if (!tabs) return failed(tabs.error());
    jsx::List list;
    for (const auto& t : *tabs) list.push_back(browserapi::ToJSON(t));
    return ok(jsx::Value(jsx::Obj({{"connected", status().connected}, {"tabs", std::move(list)}})));
  }
  if (action == "switch") {
    auto t = a.SwitchTabByRef(ctx, text(body, "target"));
    if (!t) return failed(t.error());
    // status() is called only after the switch has succeeded, so the reply carries the state that
    // followed it.
    return ok(jsx::Value(jsx::Obj({{"tab", browserapi::ToJSON(*t)}, {"status", browserapi::ToJSON(status())}})));
  }
  if (action == "close") {
    auto st = a.CloseTabByRef(ctx, text(body, "target"));
    if (!st) return failed(st.error());
    ActReply out = ok(jsx::Value(jsx::Obj({{"status", browserapi::ToJSON(*st)}})));
    out.pokeOverview = true;
    return out;
  }
  if (action == "dialog") {
    std::string mode = trimmed(body, "mode");
    // `mode` wins, and `accept` is read only when mode is blank. The absence test keeps "not
    // given" apart from false: {"accept":false} becomes "dismiss", while {} leaves the mode empty.
    if (mode.empty() && !body.Get("accept").IsAbsent()) mode = flag(body, "accept") ? "accept" : "dismiss";
    std::string prompt = text(body, "text");
    if (prompt.empty()) prompt = text(body, "promptText");
    return record(a.DialogTab(ctx, tab, mode, prompt));
  }
  if (action == "viewport") {
    // Three states: absent stays nullopt, true and false are passed on, and any other kind is
    // refused. The plain flags, by contrast, go by truthiness, so the text "true" would pass there
    // but not here.
    const jsx::Value& m = body.Get("mobile");
    std::optional<bool> mobile;
    if (!m.IsAbsent()) {
      if (!m.AsBool()) return bad("mobile 参数须为布尔值");
      mobile = *m.AsBool();
    }
    return record(a.ApplyViewport(ctx, {.preset = text(body, "preset"),
                                        .width = integer(body, "width"),
                                        .height = integer(body, "height"),
                                        .mobile = mobile,
                                        .automatic = flag(body, "auto"),
                                        .dpr = number(body, "dpr")}));
  }
  if (action == "batch") {
    std::vector<browserapi::BatchStep> steps;
    bool continueOnError = false;
    // A blank body is not an error: Batch runs with no steps and continueOnError false.
    if (!TrimSpace(raw).empty()) {
      // Steps come from the raw text and not from `body`, so text that does not decode is refused
      // even when `body` is an empty object.
      auto doc = jsx::Decode(raw);
      const jsx::Object* o = doc ? doc->AsObject() : nullptr;
      if (!o) return bad("批处理步骤 JSON 格式无效");
      const jsx::Value& sv = o->Get("steps");
      const jsx::Value& cv = o->Get("continueOnError");
      std::optional<std::vector<browserapi::BatchStep>> got;
      // `got` is assigned inside the condition: an absent "steps" skips stepsOf and leaves the
      // list empty, while a present one that it cannot read is refused.
      if (!sv.IsAbsent() && !(got = stepsOf(sv))) return bad("批处理步骤 JSON 格式无效");
      if (!cv.IsAbsent() && !cv.AsBool()) return bad("批处理步骤 JSON 格式无效");
      if (got) steps = std::move(*got);
      // The first test asks whether there is a boolean at all, the second reads its value.
      continueOnError = cv.AsBool() && *cv.AsBool();
    }
    return record(a.Batch(ctx, tab, steps, continueOnError, session));
  }
  return bad(fmt::format("不支持的浏览器动作：{}", action));
}

namespace {

void localActAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, std::string(TrimSpace(c.str("profile"))));
  if (!r.manager) return c.x.Fail(r.status, r.error);
  // Normalized once here, because ActDeadline and DispatchAct both match the name exactly.
  const std::string action = AsciiLower(TrimSpace(c.str("action")));
  const browser::Ctx ctx =
      browser::WithAgentSession(RequestCtx(c, ActDeadline(action, *c.body)), TrimSpace(c.str("sessionId")));
  // `r` keeps its shared pointer until the handler returns, which keeps this reference and the
  // status lambda valid throughout.
  browser::Manager& m = *r.manager;
  ActReply out = DispatchAct(m.Automate(), [&m] { return m.Status(); }, ctx, action, *c.body, c.raw);
  if (out.pokeOverview) PokeOverview(s);
  c.x.Send(out.status, out.body);
}

}  // namespace

void InstallBrowserActRoutes(Routes& r) { r.SetHandler("POST", "/local/browser/act", localActAPI); }

}  // namespace vesk::server
