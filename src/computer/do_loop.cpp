// `Do`: one short desktop goal. The instant matcher answers the common ones
// with one fixed action; the rest run a closed loop on the fast model:
// snapshot, prompt, action lines, `Execute`, until the model is done or
// stuck, the window stops changing, the model stops acting, or a budget or
// the user ends it. A run's screenshot may show anything on the screen, so
// it lives only while the run does.
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "computer/fast_loop.h"
#include "computer/manager.h"
#include "computer/sharp.h"
#include "config/files.h"

namespace vesk::computer {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBlankGoalText = "缺少子目标描述，请传入如：vesk computer do \"点击右上角保存按钮\"";
constexpr std::string_view kTimedOutText = "控屏任务已超时或被取消";
constexpr std::string_view kChooseModelText = "请先在设置 → 偏好设置 → 快速模型中选择一个模型";
constexpr std::string_view kUnchangedText = "连续 2 步操作后界面控件无变化，已自动熔断并交还主模型";
constexpr std::string_view kIdleText = "控屏快模型连续 2 轮未产出有效动作，已交还主模型处理";
constexpr std::string_view kDoneText = "已完成目标操作";
constexpr std::string_view kStuckText = "无法继续完成该目标";
constexpr std::string_view kTurnFailedText = "控屏快模型执行失败：";
// The window list only helps the matcher guess the app, so a slow helper gets half a second before
// the run goes on without a hint.
constexpr auto kHintTimeout = std::chrono::milliseconds(500);
constexpr auto kShotTimeout = std::chrono::seconds(4);
constexpr int kSnapElements = 160;
constexpr int kShotEdge = 1280;
// After this many successful actions the turn ends, and the model gets a new snapshot before it
// acts again.
constexpr int kMaxActionsPerTurn = 3;
// Limit for both the unchanged and the idle counter. kUnchangedText and kIdleText spell the number
// out, so change all three together.
constexpr int kBreakerCycles = 2;

int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// An emergency stop, a refused or an unanswered confirmation: the run ends
// with the user in control.
bool endsRun(const Error& e) { return IsManualTakeover(e) || IsConfirmRejected(e) || IsConfirmTimeout(e); }

// Empty arguments leave their key out of the request instead of sending an empty string.
jsx::ObjectPtr scopedRequest(std::string_view action, std::string_view app, std::string_view window,
                             std::string_view sessionID) {
  auto req = jsx::Obj({{"action", action}});
  if (!app.empty()) req->Set("app", app);
  if (!window.empty()) req->Set("window", window);
  if (!sessionID.empty()) req->Set("sessionId", sessionID);
  return req;
}

// An empty path means that no screenshot was taken. The result of unlink is ignored, so a file
// that is already gone does no harm.
void removeFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// Without a home directory the path is empty, which captureTempShotFile takes as "no screenshots".
std::string Manager::fastWorkspace() const { return home_.empty() ? "" : home_ + "/computer-fast-ws"; }

// An app named by the caller wins and costs no helper call. Otherwise the focused window is used,
// or the first readable one if none has the focus. Each failure gives an empty hint, and the run
// goes on with it.
Manager::appHint Manager::detectFrontmostAppHint(const Scope& scope, std::string_view app) {
  if (!TrimSpace(app).empty()) return {.name = std::string(TrimSpace(app))};
  auto c = peekConnectedClient();
  if (!c) return {};
  auto params = jsx::NewObject();
  applyActionPolicy(*params);
  TimedScope limit(scope, kHintTimeout);
  auto r = c->client->call(limit, c->token, "win.list", jsx::Value(params));
  if (!r) return {};
  const jsx::List* list = jsx::Get(*r, "windows").AsList();
  if (!list || list->empty()) return {};
  std::optional<computerapi::WindowInfo> first;
  for (const auto& v : *list) {
    computerapi::WindowInfo w;
    // One unreadable entry is skipped, so the other windows can still give the hint.
    if (!computerapi::FromJSON(v, w)) continue;
    if (w.Focused) return {.name = w.AppName, .bundleID = w.BundleID};
    if (!first) first = std::move(w);
  }
  if (!first) return {};
  return {.name = first->AppName, .bundleID = first->BundleID};
}

// Goes through Execute like the model's other requests, so an emergency stop comes back here as an
// error that Do can recognise. A failed action and an unreadable answer both end up in the error.
HelperResult<computerapi::SnapResult> Manager::captureInteractiveSnap(const Scope& scope, std::string_view app,
                                                                     std::string_view window,
                                                                     std::string_view sessionID) {
  auto req = scopedRequest("snap", app, window, sessionID);
  req->Set("interactive", true);
  req->Set("max", kSnapElements);
  auto r = Execute(scope, req);
  if (!r) return std::unexpected(std::move(r).error());
  computerapi::SnapResult snap;
  if (auto st = computerapi::FromJSON(*r, snap); !st) return std::unexpected(std::move(st).error());
  return snap;
}

// Returns the path of a new PNG, or an empty string on any failure, because a turn can do without
// its picture. The caller owns the file and has to delete it.
std::string Manager::captureTempShotFile(const Scope& scope, std::string_view app, std::string_view window,
                                         std::string_view sessionID) {
  const std::string dir = fastWorkspace();
  if (dir.empty()) return "";
  auto req = scopedRequest("shot", app, window, sessionID);
  req->Set("maxEdge", kShotEdge);
  TimedScope limit(scope, kShotTimeout);
  auto r = Execute(limit, req);
  if (!r) return "";
  computerapi::ShotResult shot;
  if (!computerapi::FromJSON(*r, shot)) return "";
  auto png = decodeBase64(shot.Data);
  if (!png || png->empty()) return "";
  // The folder is protected before the picture is written into it. If that fails, nothing is
  // written.
  if (!config::MakeDirs(dir) || !config::ProtectPath(dir)) return "";
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string path = fmt::format("{}/shot-{}.png", dir, ns);
  if (!config::WriteFile(path, *png)) return "";
  return path;
}

// A blank goal is the one case that returns an error. Every later outcome is a DoResult whose
// status is done, stuck, aborted or need_config, so callers must read the status and not just test
// for a value.
Result<computerapi::DoResult> Manager::Do(const Scope& scope, const DoRequest& req) {
  const auto start = SteadyClock::now();
  const std::string goal(TrimSpace(req.Goal));
  if (goal.empty()) return Fail(Code::kInvalid, std::string(kBlankGoalText));

  LeaseCoordinator::Tracked tracked = leases_.trackTask(scope);
  // Reports the end of the task on every return path. It holds a reference into tracked, which is
  // declared first and so outlives it.
  struct untrack {
    std::function<void()>& done;
    ~untrack() { done(); }
  } untracked{tracked.done};
  // From here on the code uses the tracked scope and not the caller's, so that ending the tracked
  // task also ends the helper calls and the loop.
  const Scope& run = tracked.scope;
  if (run.Done()) {
    return computerapi::DoResult{.Status = "aborted", .Summary = std::string(kTimedOutText), .ElapsedMs = msSince(start)};
  }

  const appHint hint = detectFrontmostAppHint(run, req.App);
  // Runs before the fast model settings are read, so a matched goal works even when no model is
  // chosen. instant_ carries the last scroll from one run to the next.
  if (auto m = MatchInstant(goal, req.App, hint.name, hint.bundleID, &instant_)) {
    auto params = m->Params->Clone();
    if (!req.SessionID.empty()) params->Set("sessionId", req.SessionID);
    const auto t0 = SteadyClock::now();
    auto r = Execute(run, params);
    computerapi::DoResult out{.UsedInstant = true};
    out.Steps.push_back({.Step = 1, .Line = goal, .Action = m->Action, .OK = r.has_value(), .ElapsedMs = msSince(t0)});
    if (!r) {
      out.Steps[0].Error = r.error().Text();
      // The conditional applies to the whole "or": a finished scope or a user's refusal gives
      // aborted, and any other failure, such as a missing helper, gives stuck.
      out.Status = run.Done() || endsRun(r.error().ToError()) ? "aborted" : "stuck";
      out.Summary = r.error().Text();
    } else {
      if (m->Scroll) {
        // Recorded only after the scroll succeeded, so a follow-up like "继续滚" repeats a movement
        // that took place. The app is the caller's, or else the hint.
        instant_.RecordScroll(m->Dir, !TrimSpace(req.App).empty() ? std::string(TrimSpace(req.App)) : hint.name,
                              m->Delta);
      }
      out.Status = "done";
      out.Summary = m->Summary;
      out.FinalSummary = m->Summary;
    }
    out.ElapsedMs = msSince(start);
    return out;
  }

  const computerapi::FastModelPublic view = FastModelPublic(run);
  const std::shared_ptr<FastAgentBackend> backend = FastBackend();
  if (!view.Enabled || view.Agent.empty() || view.Model.empty()) {
    return computerapi::DoResult{
        .Status = "need_config", .Summary = std::string(kChooseModelText), .ElapsedMs = msSince(start)};
  }
  // A model is chosen but cannot run now. The reason from the settings view is shown if there is
  // one.
  if (!view.Ready || !backend) {
    const std::string_view reason = TrimSpace(view.Reason);
    return computerapi::DoResult{.Status = "need_config",
                                 .Summary = std::string(reason.empty() ? kChooseModelText : reason),
                                 .ElapsedMs = msSince(start)};
  }

  // A positive value in the request beats the setting, and the clamp applies to whichever is used:
  // a request for 1 step becomes 3, and 99 becomes 30.
  const int64_t budget = clampFastSteps(req.MaxSteps >= 1 ? req.MaxSteps : view.MaxSteps);
  const int64_t timeout = clampFastTimeout(req.TimeoutSec > 0 ? req.TimeoutSec : view.TimeoutSec);
  // The time budget starts here, while ElapsedMs counts from the start of Do and includes the hint
  // and the settings check.
  auto [loop, cancelLoop] = run.WithTimeout(std::chrono::seconds(timeout));

  // Also the step counter: failed actions are added too, so they use up the budget like successful
  // ones.
  std::vector<computerapi::DoStepResult> steps;
  std::optional<computerapi::SnapResult> last;
  std::string shotPath;
  // Runs on every return below. The path is held by reference because the loop replaces the
  // screenshot as it goes, and the one left at the end is deleted.
  struct cleanup {
    CancelFunc& cancel;
    std::string& shot;
    ~cleanup() {
      cancel();
      removeFile(shot);
    }
  } cleaned{cancelLoop, shotPath};

  // FinalSummary describes the latest snapshot in last, so update last before calling this. It is
  // null when the run ends before the first snapshot.
  const auto finish = [&](std::string_view status, std::string summary) {
    return computerapi::DoResult{.Status = std::string(status),
                                 .Summary = std::move(summary),
                                 .Steps = steps,
                                 .Agent = view.EffectiveAgent,
                                 .Model = view.EffectiveModel,
                                 .Effort = view.EffectiveEffort,
                                 .ElapsedMs = msSince(start),
                                 .FinalSummary = summarizeSnapCompact(last ? &*last : nullptr)};
  };
  const auto stepsLeft = [&] { return budget - static_cast<int64_t>(steps.size()); };

  // Acting cycles in a row that left the window as it was. A cycle that changes it sets this back
  // to 0.
  int unchanged = 0;
  // Turns in a row without a successful action. A turn whose only action failed counts as idle
  // too.
  int idle = 0;
  // Hash after the previous acting cycle. Comparing with it catches a window that only returns to
  // the state it already had.
  std::string previousAfter;
  std::string lastFail;
  for (;;) {
    if (stepsLeft() <= 0) {
      return finish("stuck", fmt::format("已达到单次最大步数上限（{} 步），已将当前界面状态交还主模型", budget));
    }
    if (loop.Done()) return finish("aborted", std::string(kTimedOutText));

    computerapi::SnapResult snap;
    if (auto s = captureInteractiveSnap(loop, req.App, req.Window, req.SessionID)) {
      snap = std::move(*s);
    } else {
      // Only a takeover ends the run here. Any other snapshot error becomes the hint, so the model
      // can read it and decide.
      if (IsManualTakeover(s.error().ToError())) return finish("aborted", s.error().Text());
      snap.Hint = s.error().Text();
    }
    last = snap;
    const std::string before = computeSnapHash(&snap);

    std::string image;
    // A picture goes along until a step has run, when no controls are listed, or after one
    // unchanged cycle. The second unchanged cycle ends the run, so testing for exactly 1 is
    // enough.
    if (steps.empty() || snap.Elements.empty() || unchanged == 1) {
      image = captureTempShotFile(loop, req.App, req.Window, req.SessionID);
      // The old picture goes only once a new one exists. If the capture fails, the old file stays
      // until cleanup but is not sent, since the request uses image.
      if (!image.empty() && image != shotPath) {
        removeFile(shotPath);
        shotPath = image;
      }
    }
    // The snapshot and the screenshot can use up the time left, so this is checked before a model
    // turn starts.
    if (loop.Done()) return finish("aborted", std::string(kTimedOutText));

    const std::string prompt =
        buildFastLoopPrompt(goal, req.App, &snap, steps, stepsLeft(), unchanged > 0, lastFail);

    // The turn's state: written by the line handler on the backend's task,
    // read here once `StreamTurn` has returned.
    struct turnState {
      bool done = false;
      bool stuck = false;
      bool aborted = false;
      std::string text;  // of done, stuck or aborted
      bool actedNonWait = false;
      int actions = 0;
      std::string failText;
    } ts;
    // The turn can be cancelled by itself after a failed action while the loop's scope stays
    // usable for the next cycle.
    auto [turn, cancelTurn] = loop.WithCancel();
    // Returns true to hear the next line and false to end the turn.
    const auto onLine = [&, turn = turn, cancelTurn = cancelTurn](std::string_view line) {
      if (turn.Done()) return false;
      auto cmd = ParseFastActionLine(line);
      // Prose and code fences are not actions; they are passed over and do not end the turn.
      if (!cmd) return true;
      if (cmd->Action == "done") {
        // The last actions changed the window: the next cycle checks the
        // goal on a new snapshot.
        if (ts.actedNonWait) return false;
        ts.done = true;
        ts.text = TrimSpace(cmd->Summary).empty() ? std::string(kDoneText) : std::string(TrimSpace(cmd->Summary));
        return false;
      }
      if (cmd->Action == "stuck") {
        ts.stuck = true;
        ts.text = TrimSpace(cmd->Summary).empty() ? std::string(kStuckText) : std::string(TrimSpace(cmd->Summary));
        return false;
      }
      if (stepsLeft() <= 0) return false;
      const auto t0 = SteadyClock::now();
      // Runs under the loop's scope and not the turn's, so cancelling the turn does not cut an
      // action short.
      auto r = executeFastCommand(loop, req.App, req.Window, req.SessionID, *cmd);
      computerapi::DoStepResult step{.Step = static_cast<int64_t>(steps.size()) + 1,
                                     .Line = cmd->Line,
                                     .Action = cmd->Action,
                                     .OK = r.has_value(),
                                     .ElapsedMs = msSince(t0)};
      if (r) {
        steps.push_back(std::move(step));
        ++ts.actions;
        // A wait does not count as a change, so "wait 20" followed by "done" may finish in the
        // same turn.
        if (cmd->Action != "wait") ts.actedNonWait = true;
        return ts.actions < kMaxActionsPerTurn && stepsLeft() > 0;
      }
      step.Error = r.error().Text();
      steps.push_back(std::move(step));
      if (endsRun(r.error().ToError())) {
        ts.aborted = true;
        ts.text = r.error().Text();
      } else {
        ts.failText = r.error().Text();
      }
      // The lines still to come were written before the model knew of this failure, so the turn
      // stops here.
      cancelTurn();
      return false;
    };
    auto reply = backend->StreamTurn(turn,
                                     FastTurnRequest{.Agent = view.EffectiveAgent,
                                                     .Model = view.EffectiveModel,
                                                     .Effort = view.EffectiveEffort,
                                                     .Fast = view.EffectiveFast,
                                                     .Prompt = prompt,
                                                     .ImagePath = image},
                                     onLine);
    cancelTurn();

    // Checked first, so a run whose time is up or that was stopped reports that, even if the model
    // said done or an action was refused.
    if (loop.Done()) return finish("aborted", std::string(kTimedOutText));
    if (ts.aborted) return finish("aborted", ts.text);
    if (ts.done) {
      // Only for FinalSummary; if this snapshot fails, the earlier one is kept and the run is
      // still done.
      if (auto fresh = captureInteractiveSnap(loop, req.App, req.Window, req.SessionID)) last = std::move(*fresh);
      return finish("done", ts.text);
    }
    if (ts.stuck) return finish("stuck", ts.text);

    // A broken turn ends the run only if no action was tried. After a successful action the next
    // cycle goes on, and after a failed one the turn was cancelled here, so its error says nothing
    // new.
    if (!reply && ts.actions == 0 && ts.failText.empty()) {
      return finish("stuck", std::string(kTurnFailedText) + reply.error().message);
    }
    if (ts.actions > 0) {
      if (auto after = captureInteractiveSnap(loop, req.App, req.Window, req.SessionID)) {
        last = std::move(*after);
        const std::string hash = computeSnapHash(&*last);
        // Example: the cycle before ended in B, and this one went from C to B. The window moved,
        // but it is back at B and counts as unchanged.
        const bool same = hash == before || hash == previousAfter;
        previousAfter = hash;
        if (!same) {
          unchanged = 0;
        } else if (++unchanged >= kBreakerCycles) {
          return finish("stuck", std::string(kUnchangedText));
        }
      }
      idle = 0;
    } else if (++idle >= kBreakerCycles) {
      return finish("stuck", std::string(kIdleText));
    }
    // Empty when nothing failed, so an error shows up in the next prompt only.
    lastFail = ts.failText;
  }
}

}  // namespace vesk::computer
