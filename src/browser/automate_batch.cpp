// A batch: up to 200 steps against one tab in one request, on one tab
// session held for the whole batch (a step naming another tab attaches it
// for that step alone). Failures are the steps' own, reported in the
// result; only a batch that cannot start fails as a whole.
#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/manager_impl.h"
#include "browserapi/parse.h"
#include "cdp/loopback.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// The limit is inclusive: 200 steps run, 201 are refused before a tab session is taken.
constexpr size_t kMaxBatchSteps = 200;
// Longer sleeps are cut to this length, not refused.
constexpr auto kMaxSleep = 30s;

// Looked up with text already lower-cased, so an alias must be written in lower case. The lookup
// makes one pass, so the right-hand word must be a name that the batch itself handles, not another
// alias.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"js", "eval"},   {"fwd", "forward"},  {"key", "press"},     {"nav", "goto"},     {"navigate", "goto"},
    {"fill", "type"}, {"snap", "snapshot"}, {"alert", "dialog"}, {"refresh", "reload"},
};

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs its function when the scope ends, whichever return leaves it. An empty function is skipped.
// A copy would run the function a second time, so objects are built in place and not passed
// around.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

// One step's answer: its record (`hasResult`), and its failure.
struct stepOutcome {
  // Result and error are not exclusive: a failed navigation or wait carries both.
  jsx::Value result;
  bool hasResult = false;
  std::optional<Error> error;
};

// With `resultOnFailure`, a failed call is still recorded as a default-built T, so the step has a
// record of the usual type beside its error. Without it, a failure leaves the record out.
template <class T>
stepOutcome recorded(const Result<T>& r, bool resultOnFailure) {
  if (r) return {.result = browserapi::ToJSON(*r), .hasResult = true};
  if (resultOnFailure) return {.result = browserapi::ToJSON(T{}), .hasResult = true, .error = r.error()};
  return {.error = r.error()};
}

// The record is taken even with an error, because a click can fail after its input was sent and
// the point pressed is then still worth reporting.
stepOutcome recorded(const actionOutcome& a) {
  return {.result = browserapi::ToJSON(a.result), .hasResult = true, .error = a.error};
}

}  // namespace

std::string normalizeBatchAction(std::string_view action) {
  // For example " Navigate " becomes "navigate" and then "goto".
  std::string a = AsciiLower(TrimSpace(action));
  for (auto [alias, name] : kAliases)
    if (a == alias) return std::string(name);
  return a;
}

// Returns an error only when the steps are empty or too many, or when the batch's own tab session
// cannot be had. From then on failures go into the result, so a caller must read its `failed` and
// `error` as well as the status.
Result<browserapi::BatchResult> Manager::Impl::batch(const Ctx& callerCtx, std::string_view rawTab,
                                                     const std::vector<browserapi::BatchStep>& steps,
                                                     bool continueOnError, std::string_view sessionID) {
  if (steps.empty()) return Fail(Code::kInvalid, "批处理步骤不能为空");
  if (steps.size() > kMaxBatchSteps)
    return Fail(Code::kInvalid,
                fmt::format("单次批处理步骤过多（最多 {} 步，当前 {} 步）", kMaxBatchSteps, steps.size()));
  const std::string tabRef(TrimSpace(rawTab));
  TabSession session = TRY(targetSession(callerCtx, tabRef));
  // Declared after the session, so it is destroyed first and the release runs while the session
  // still exists, also on an early return.
  Finally released{session.release};

  // An explicit session id wins over the one in the caller's context.
  std::string agent(TrimSpace(sessionID));
  if (agent.empty()) agent = agentSessionFromContext(callerCtx);
  // A context that already names an agent session is kept as it is. The chosen id still reaches
  // click, type and press as an argument.
  const Ctx ctx =
      !agent.empty() && callerCtx.agentSession.empty() ? WithAgentSession(callerCtx, agent) : callerCtx;

  const auto start = Clock::now();
  browserapi::BatchResult out{.targetId = session.targetID, .total = static_cast<int>(steps.size())};

  // The session is a parameter, not captured from the batch, so the same code serves a step that
  // attaches its own tab. The action must already be normalized, since the comparisons below are
  // exact.
  auto run = [&](const browserapi::BatchStep& st, const std::string& action, const TabSession& s) -> stepOutcome {
    if (action == "goto") {
      std::string url(TrimSpace(st.url));
      // A goto step may give its address as `target` when `url` is blank.
      if (url.empty()) url = TrimSpace(st.target);
      return recorded(navigateOnSession(ctx, s, "goto", url), true);
    }
    if (action == "back" || action == "forward" || action == "reload")
      return recorded(navigateOnSession(ctx, s, action, ""), true);
    if (action == "click" || action == "type") {
      // Parsed before anything touches the page, so a malformed retry fails the step with no input
      // sent.
      auto retry = browserapi::ParseRetrySpec(st.retry);
      if (!retry) return {.error = retry.error()};
      if (action == "type") {
        return recorded(typeOnSession(ctx, s,
                                      {.text = st.text,
                                       .target = st.target,
                                       .clear = st.clear,
                                       .enter = st.enter,
                                       .force = st.force,
                                       .waitClickable = st.waitClickable,
                                       .retry = retry->duration,
                                       .retryCount = retry->count,
                                       .sessionID = agent}));
      }
      auto waitTimeout = browserapi::ParseDurationFlex(st.waitTimeout, 1s);
      if (!waitTimeout) return {.error = waitTimeout.error()};
      return recorded(clickOnSession(ctx, s,
                                     {.target = st.target,
                                      .right = st.right,
                                      .doubleClick = st.doubleClick,
                                      .force = st.force,
                                      .sessionID = agent,
                                      .waitClickable = st.waitClickable,
                                      .retry = retry->duration,
                                      .retryCount = retry->count,
                                      .waitGone = st.waitGone,
                                      .waitTimeout = *waitTimeout}));
    }
    if (action == "press") {
      if (auto r = pressOnSession(ctx, s, st.key, agent); !r) return {.error = r.error()};
      return {.result = jsx::Value(jsx::Obj({{"ok", true}})), .hasResult = true};
    }
    if (action == "scroll") return recorded(scrollOnSession(ctx, s, st.delta, st.dir), true);
    if (action == "eval") {
      auto v = evalOnSession(ctx, s, st.expr);
      // A failed evaluation leaves no record, unlike navigation, scroll or wait.
      if (!v) return {.error = v.error()};
      return {.result = jsx::Value(jsx::Obj({{"value", std::move(*v)}})), .hasResult = true};
    }
    if (action == "wait") {
      auto timeout = browserapi::ParseDurationFlex(st.timeout, 1s);
      if (!timeout) return {.error = timeout.error()};
      auto interval = browserapi::ParseDurationFlex(st.interval, 1ms);
      if (!interval) return {.error = interval.error()};
      return recorded(waitOnSession(ctx, s,
                                    {.selector = st.selector,
                                     .gone = st.gone,
                                     .text = st.text,
                                     .script = st.js,
                                     .timeout = *timeout,
                                     .interval = *interval}),
                      true);
    }
    if (action == "sleep") {
      std::chrono::nanoseconds d{0};
      // A non-blank `duration` takes precedence over `ms`, even when it fails to parse. With
      // `duration` blank, `ms` must be at least 1.
      if (!TrimSpace(st.duration).empty()) {
        auto parsed = browserapi::ParseDurationFlex(st.duration, 1ms);
        if (!parsed) return {.error = parsed.error()};
        d = *parsed;
      } else if (st.ms >= 1) {
        d = std::chrono::milliseconds(st.ms);
      } else {
        return {.error = Error(Code::kInvalid, "sleep 步骤需要指定 duration（如 300ms）或 ms")};
      }
      // The type is spelled out because the two arguments have different units. With ms = 45000, d
      // is 45s, the minimum is 30s and the step reports sleptMs 30000.
      d = std::min<std::chrono::nanoseconds>(d, kMaxSleep);
      // An interrupted sleep fails the step only if the context has ended.
      if (!ctx.Sleep(d) && ctx.Done()) return {.error = cdp::ContextError(ctx)};
      // This is the requested time after the cap, not a measured one; the measured time is the
      // step's `elapsedMs`.
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      return {.result = jsx::Value(jsx::Obj({{"sleptMs", slept}})), .hasResult = true};
    }
    if (action == "snapshot") return recorded(snapshotOnSession(ctx, s, st.max, st.scope), true);
    if (action == "dialog") {
      std::string mode(TrimSpace(st.mode));
      // `accept` is optional, so unset differs from false: false means "dismiss", while unset goes
      // on to try `target`. An explicit `mode` beats both.
      if (mode.empty() && st.accept) mode = *st.accept ? "accept" : "dismiss";
      if (mode.empty()) mode = TrimSpace(st.target);
      return recorded(dialogOnSession(ctx, s, mode, st.text), true);
    }
    if (action == "viewport") {
      return recorded(applyViewportPresetOrSize(ctx, {.preset = st.preset,
                                                      .width = st.width,
                                                      .height = st.height,
                                                      .mobile = st.mobile,
                                                      .automatic = st.automatic,
                                                      .dpr = st.dpr}),
                      true);
    }
    // Quotes the action as the caller wrote it, not its normalized form.
    return {.error = Error(Code::kInvalid, fmt::format("批处理不支持的动作「{}」", st.action))};
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    const browserapi::BatchStep& st = steps[i];
    const std::string action = normalizeBatchAction(st.action);
    // Taken before a step's own tab is attached, so the step's elapsed time includes attaching.
    const auto stepStart = Clock::now();
    stepOutcome done;
    const std::string stepTab(TrimSpace(st.tab));
    // Compared with both the reference the batch was given and the id it resolved to, so a step
    // naming the batch's own tab either way reuses the held session.
    if (!stepTab.empty() && stepTab != tabRef && stepTab != session.targetID) {
      auto own = targetSession(ctx, stepTab);
      if (!own) {
        // Failing to attach is this step's failure only; with `continueOnError` the next step
        // still runs.
        done.error = own.error();
      } else {
        // Released at the end of this block, before the next step starts, so such sessions do not
        // pile up over the batch.
        Finally ownReleased{own->release};
        done = run(st, action, *own);
      }
    } else {
      done = run(st, action, session);
    }

    // Steps are numbered from 1, which leaves 0 in `failedStep` to mean that none has failed.
    browserapi::BatchStepResult rec{.step = static_cast<int>(i + 1),
                                    .action = action,
                                    .ok = !done.error,
                                    .elapsedMs = msSince(stepStart)};
    if (done.hasResult) rec.result = std::move(done.result);
    // Counts every step that ran, failed ones too, so completed equals succeeded plus failed. If
    // step 3 of 5 fails without `continueOnError`, total is 5, completed 3, succeeded 2, failed 1
    // and failedStep 3.
    ++out.completed;
    if (done.error) {
      rec.error = done.error->message;
      ++out.failed;
      // Only the first failure becomes the batch's error; later ones stay in their own step
      // records.
      if (out.failedStep == 0) {
        out.failedStep = rec.step;
        out.error = fmt::format("第 {} 步（{}）失败：{}", rec.step, action, rec.error);
      }
    } else {
      ++out.succeeded;
    }
    out.steps.push_back(std::move(rec));
    // Comes after the push, so the step that stopped the batch is the last one listed.
    if (done.error && !continueOnError) break;
  }
  out.elapsedMs = msSince(start);
  return out;
}

}  // namespace vesk::browser
