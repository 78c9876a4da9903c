// A batch: steps run one after another under one write lease, renewed
// before each step. An ordinary failure stops the batch unless the caller
// asked to go on; a refused or expired confirmation and an emergency stop
// always stop it. Step failures are the batch's result, never its error.
#include "computer/execute.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "computer/manager.h"
#include "computerapi/parse.h"

namespace vesk::computer {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kEmptyBatchText = "批处理步骤数组不能为空";
constexpr std::string_view kSleepWithoutLength = "sleep 步骤需指定 duration（如 300ms）或 ms";

int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

std::string firstNonBlank(std::string_view a, std::string_view b) {
  return std::string(!TrimSpace(a).empty() ? TrimSpace(a) : TrimSpace(b));
}

}  // namespace

jsx::ObjectPtr batchStepToMap(std::string_view batchApp, std::string_view batchWindow, std::string_view sessionID,
                              const computerapi::BatchStep& step) {
  auto o = jsx::Obj({{"action", step.Action},
                     {"right", step.Right},
                     {"double", step.Double},
                     {"clear", step.Clear},
                     {"enter", step.Enter},
                     {"confirm", step.Confirm}});
  if (!sessionID.empty()) o->Set("sessionId", sessionID);
  if (std::string app = firstNonBlank(step.App, batchApp); !app.empty()) o->Set("app", std::move(app));
  if (std::string window = firstNonBlank(step.Window, batchWindow); !window.empty()) o->Set("window", std::move(window));
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o->Set(key, v);
  };
  text("target", step.Target);
  text("to", step.To);
  if (!step.Modifiers.empty()) {
    jsx::List mods;
    for (const auto& m : step.Modifiers) mods.emplace_back(m);
    o->Set("modifiers", std::move(mods));
  }
  text("text", step.Text);
  text("key", step.Key);
  text("dir", step.Dir);
  text("role", step.Role);
  text("gone", step.Gone);
  text("timeout", step.Timeout);
  text("interval", step.Interval);
  text("scope", step.Scope);
  text("waitText", step.WaitText);
  text("waitGone", step.WaitGone);
  text("waitTimeout", step.WaitTimeout);
  if (step.Delta != 0) o->Set("delta", step.Delta);
  if (step.Max > 0) o->Set("max", step.Max);
  if (step.Interactive) o->Set("interactive", true);
  if (step.Foreground) o->Set("foreground", true);
  if (step.Activate) o->Set("activate", true);
  if (step.Wait) o->Set("wait", true);
  return o;
}

HelperResult<computerapi::BatchResult> Manager::execBatch(const Scope& scope, const stepCall& k,
                                                          const jsx::Object& req) {
  std::vector<computerapi::BatchStep> steps;
  {
    const jsx::List* list = req.Get("steps").AsList();
    if (!list || list->empty()) return std::unexpected(Error(Code::kInvalid, std::string(kEmptyBatchText)));
    steps.resize(list->size());
    for (size_t i = 0; i < list->size(); ++i)
      if (!computerapi::FromJSON((*list)[i], steps[i]) || !(*list)[i].AsObject()) {
        return std::unexpected(Error(Code::kInvalid, std::string(kEmptyBatchText)));
      }
  }
  const bool continueOnError = boolMember(req, "continueOnError");
  const std::string batchApp(TrimSpace(textMember(req, "app")));
  const std::string batchWindow(TrimSpace(textMember(req, "window")));
  const auto start = SteadyClock::now();
  const int64_t total = static_cast<int64_t>(steps.size());
  computerapi::BatchResult out{.Total = total};

  auto failStep = [&](int64_t n, std::string word, int64_t elapsed, std::string err) {
    ++out.Failed;
    if (out.FailedStep == 0) {
      out.FailedStep = n;
      out.Error = err;
    }
    out.Steps.push_back({.Step = n, .Action = std::move(word), .ElapsedMs = elapsed, .Error = std::move(err)});
  };

  for (int64_t n = 1; n <= total; ++n) {
    const computerapi::BatchStep& step = steps[n - 1];
    const auto stepStart = SteadyClock::now();
    const std::string word = AsciiLower(TrimSpace(step.Action));

    std::optional<Error> before = scope.Cause();
    if (!before) {
      if (auto st = leases_.RenewWrite(k.leaseToken, k.abortGen); !st) before = st.error();
    }
    if (before) {
      out.Aborted = true;
      failStep(n, word, msSince(stepStart), before->message);
      break;
    }
    pushOverlayHud(k.conn.client, k.conn.token, true, k.sessionTitle,
                   fmt::format("批量第 {}/{} 步 · {}", n, total, word), false, false);

    HelperResult<jsx::Value> r = jsx::Value();
    if (word == "sleep") {
      std::chrono::nanoseconds length = std::chrono::milliseconds(step.MS);
      std::optional<Error> bad;
      if (!step.Duration.empty()) {
        auto d = computerapi::ParseDurationFlex(step.Duration, std::chrono::milliseconds(1));
        if (d) {
          length = *d;
        } else {
          bad = d.error();
        }
      }
      if (!bad && length < std::chrono::nanoseconds(1)) bad = Error(Code::kInvalid, std::string(kSleepWithoutLength));
      if (bad) {
        r = std::unexpected(*bad);
      } else if (scope.Sleep(length)) {
        if (auto st = leases_.RenewWrite(k.leaseToken, k.abortGen); !st) r = std::unexpected(st.error());
      } else {
        r = std::unexpected(scope.Cause().value_or(ErrCanceled()));
      }
    } else {
      auto stepReq = batchStepToMap(batchApp, batchWindow, k.sessionID, step);
      const std::string app = textMember(*stepReq, "app");
      // An open or focus step names its application in `target`: it goes
      // through the same block check as a single step.
      const std::string target(TrimSpace(step.Target));
      BlockCheck blocked = app.empty() ? BlockCheck{} : policy_.CheckBlocked("", app);
      if (!blocked.blocked && (word == "open" || word == "focus") && !target.empty()) {
        blocked = policy_.CheckBlocked(target, target);
      }
      if (blocked.blocked) {
        r = std::unexpected(Error(Code::kPermission, blocked.reason));
      } else {
        r = execSingleStep(scope, k, word, *stepReq, isInputAction(word));
      }
    }

    ++out.Completed;
    const int64_t elapsed = msSince(stepStart);
    if (!r) {
      const Error err = r.error().ToError();
      failStep(n, word, elapsed, r.error().Text());
      out.Aborted = scope.Done() || IsManualTakeover(err);
      if (out.Aborted || IsConfirmRejected(err) || IsConfirmTimeout(err) || !continueOnError) break;
      continue;
    }
    ++out.Succeeded;
    out.Steps.push_back({.Step = n, .Action = word, .OK = true, .ElapsedMs = elapsed, .Result = std::move(*r)});
  }
  out.ElapsedMs = msSince(start);
  return out;
}

}  // namespace vesk::computer
