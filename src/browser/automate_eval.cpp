// Evaluating an agent's expression in a tab, and waiting until conditions
// on the page hold: a selector has a visible match or none any more, a text
// is there, a script condition is true. Every evaluation ends when a dialog
// opens on the tab, and the dialog is what the agent is told.
#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/manager_impl.h"
#include "browserapi/parse.h"
#include "cdp/loopback.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitDefaultTimeout = 10s;
constexpr auto kWaitDefaultInterval = 120ms;
constexpr auto kWaitMinInterval = 20ms;

// The agent's condition awaited inside the page; a throw is only "not yet".
std::string conditionExpression(std::string_view js) {
  // The agent's code sits on a line of its own, so a trailing // comment in it cannot swallow the
  // closing parenthesis. A throw at run time is caught and comes back as ok false with err, while
  // a syntax error breaks the whole wrapper and surfaces as a thrown evaluation.
  return fmt::format(
      "(async () => {{ try {{ const v = await (\n{}\n); return {{ ok: !!v }}; }} catch (e) {{ "
      "return {{ ok: false, err: String(e && e.message !== undefined ? e.message : e) }}; }} }})()",
      js);
}

}  // namespace

// Joins the conditions that are set into one phrase, used both for the successful result and for a
// timeout that has no more specific reason to report.
std::string describeWaitCondition(const WaitOptions& o) {
  std::vector<std::string> parts;
  if (auto s = TrimSpace(o.selector); !s.empty()) parts.push_back("出现 " + std::string(s));
  if (auto s = TrimSpace(o.gone); !s.empty()) parts.push_back("消失 " + std::string(s));
  if (auto s = TrimSpace(o.text); !s.empty()) parts.push_back("包含文本 " + browserapi::QuoteText(s));
  if (!TrimSpace(o.script).empty()) parts.push_back("JS 条件为真");
  return Join(parts, " 且 ");
}

Result<jsx::Value> Manager::Impl::evalOnSession(const Ctx& ctx, const TabSession& s, std::string_view rawExpr) {
  TRY(checkBlockingDialog(s.targetID));
  const std::string expr(TrimSpace(rawExpr));
  if (expr.empty()) return Fail(Code::kInvalid, "请提供要执行的 JavaScript 表达式");
  // Set by evalGuarded when a dialog cut the evaluation short. That error then goes out unwrapped,
  // so that the dialog itself is what gets reported.
  bool dialog = false;
  auto eval = evalGuarded(ctx, s, expr, &dialog, {.awaitPromise = true, .userGesture = true, .silent = false});
  if (!eval) return Fail(dialog ? eval.error() : wrap("执行表达式失败：", eval.error()));
  if (eval->threw) return Fail(Code::kUnknown, "表达式执行异常：" + eval->exception);
  notifyAgentKeepalive(s.targetID, agentSessionFromContext(ctx));
  const jsx::Value& r = eval->remote;
  // Undefined becomes an empty value here, before the description check below can turn it into
  // text.
  if (jsx::Str(jsx::Get(r, "type")) == "undefined") return jsx::Value();
  const std::string description = jsx::Str(jsx::Get(r, "description"));
  // Values JSON cannot carry (NaN, Infinity, -0) come as their description.
  if (const jsx::Object* o = r.AsObject();
      o && !o->Has("value") && jsx::Str(jsx::Get(r, "subtype")) != "null" && !description.empty())
    return jsx::Value(description);
  return eval->value;
}

// Polls until the DOM conditions and the script condition hold in the same round. The conditions
// are checked before the clock, so even a tiny timeout gets one full check.
Result<browserapi::WaitResult> Manager::Impl::waitOnSession(const Ctx& ctx, const TabSession& s,
                                                            const WaitOptions& o) {
  TRY(checkBlockingDialog(s.targetID));
  const std::string selector(TrimSpace(o.selector)), gone(TrimSpace(o.gone)), js(TrimSpace(o.script));
  if (selector.empty() && gone.empty() && o.text.empty() && js.empty())
    return Fail(Code::kInvalid, "请至少指定一项等待条件：--selector、--gone、--text 或 --js");
  // Zero or negative durations select the defaults, and a positive interval is raised to the
  // minimum: 5ms becomes 20ms, 0 becomes 120ms.
  const std::chrono::nanoseconds interval =
      o.interval > 0ns ? std::max<std::chrono::nanoseconds>(o.interval, kWaitMinInterval) : kWaitDefaultInterval;
  const std::chrono::nanoseconds timeout = o.timeout > 0ns ? o.timeout : kWaitDefaultTimeout;

  std::string domCheck, condition;
  if (!selector.empty() || !gone.empty() || !o.text.empty()) {
    // Quoting turns the agent's strings into JavaScript literals, so quotes or line breaks in a
    // selector cannot break the call. Conditions that are not set go in as empty strings.
    domCheck = fmt::format("({})({}, {}, {})", pageScript("waitcheck.js"), jsx::Quote(selector), jsx::Quote(gone),
                           jsx::Quote(o.text));
  }
  if (!js.empty()) condition = conditionExpression(js);
  const std::string described = describeWaitCondition(o);
  const std::string agent = agentSessionFromContext(ctx);
  notifyAgentKeepalive(s.targetID, agent);
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const std::string limitText = DurationString(std::chrono::round<std::chrono::milliseconds>(timeout));
  // The latest reason for not passing. It outlives a single round, so the timeout message can name
  // it.
  std::string pending;

  for (;;) {
    std::optional<Point> hit;
    bool passed = true;
    if (!domCheck.empty()) {
      bool dialog = false;
      auto eval = evalGuarded(ctx, s, domCheck, &dialog);
      if (!eval) return Fail(dialog ? eval.error() : wrap("检查等待条件失败：", eval.error()));
      if (eval->threw) return Fail(Code::kUnknown, "检查等待条件异常：" + eval->exception);
      const jsx::Value& v = eval->value;
      if (!v.AsObject()) return Fail(Code::kInvalid, "解析等待条件结果失败：不是 JSON 对象");
      // A fatal answer ends the wait at once, since polling again is pointless; a plain ok false
      // leads to another round.
      if (std::string fatal = jsx::Str(jsx::Get(v, "fatal")); !fatal.empty()) return Fail(Code::kInvalid, fatal);
      passed = jsx::Truthy(jsx::Get(v, "ok"));
      if (std::string p = jsx::Str(jsx::Get(v, "pending")); !p.empty()) pending = p;
      const jsx::Value &x = jsx::Get(v, "x"), &y = jsx::Get(v, "y");
      if (passed && jsx::Truthy(jsx::Get(v, "hasPos")) && jsx::IsNumber(x) && jsx::IsNumber(y))
        hit = Point{jsx::Num(x), jsx::Num(y)};
    }
    // Runs only in a round where the DOM part passed, so a script may rely on the awaited element
    // being there.
    if (passed && !condition.empty()) {
      bool dialog = false;
      auto eval = evalGuarded(ctx, s, condition, &dialog, {.awaitPromise = true});
      if (!eval) return Fail(dialog ? eval.error() : wrap("求值 --js 等待条件失败：", eval.error()));
      // Errors thrown while the condition runs are already caught inside the wrapper, so what
      // arrives here, such as a syntax error, would fail in each round and ends the wait.
      if (eval->threw) return Fail(Code::kInvalid, "--js 表达式语法或执行异常：" + eval->exception);
      const jsx::Value& v = eval->value;
      if (!v.AsObject()) return Fail(Code::kInvalid, "解析 --js 条件结果失败：不是 JSON 对象");
      passed = jsx::Truthy(jsx::Get(v, "ok"));
      if (!passed) {
        const std::string err = jsx::Str(jsx::Get(v, "err"));
        pending = err.empty() ? "JS 条件尚未为真" : "JS 条件报错：" + err;
      }
    }
    if (passed) {
      // A position exists only if the page check supplied numeric coordinates; otherwise the agent
      // is just kept alive without moving its pointer.
      if (hit) {
        emitAgentPointerWithThrottle(s.targetID, agent, "mouseMoved", "", hit->x, hit->y, false);
      } else {
        notifyAgentKeepalive(s.targetID, agent);
      }
      return browserapi::WaitResult{
          .targetId = s.targetID,
          .elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
          .condition = described};
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!pending.empty()) return Fail(Code::kTimeout, fmt::format("等待超时（{}）：{}", limitText, pending));
      return Fail(Code::kTimeout, fmt::format("等待超时（{}）：未满足条件（{}）", limitText, described));
    }
    // The pause is cut to the time left, so one last check falls close to the deadline: with 50ms
    // left and a 120ms interval it sleeps 50ms. The 1ms floor keeps the loop from spinning.
    const auto pause = std::max<Clock::duration>(std::min<Clock::duration>(interval, deadline - now), 1ms);
    // An interrupted sleep ends the wait only if the context is finished; otherwise the conditions
    // are checked again.
    if (!ctx.Sleep(pause) && ctx.Done()) return Fail(cdp::ContextError(ctx));
  }
}

}  // namespace vesk::browser
