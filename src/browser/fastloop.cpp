/*
 * Carries out a browser goal either as one instant action or as a loop in which a fast model reads
 * the page and issues action lines. `runDo` tries the instant table first, then checks the model
 * settings and hands the run to `doRun::Loop`. Each cycle there snapshots the page, checks it,
 * prompts the model, and lets `onLine` execute lines while the reply is still streaming. `onLine`
 * leaves its verdict in `turn_`, which the loop reads after the stream returns; `afterActions`
 * then compares page hashes to decide whether the run is getting anywhere. Most endings are
 * ordinary results with a status, not errors.
 */
#include "browser/fastloop.h"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserfast/fast_diff.h"
#include "browserfast/fast_guard.h"
#include "browserfast/fast_prompt.h"

namespace vesk::browser {
namespace {

using browserapi::DoResult;
using browserapi::DoStepResult;
using browserapi::SnapshotResult;
using browserfast::BrowserFastAction;
using browserfast::truncateBrowserRunes;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNeedConfig = "请先在设置 → 偏好设置 → 快速模型中选择一个模型";
// Serves both as the summary of an aborted run and as the error text of an interrupted wait.
constexpr std::string_view kAborted = "网页执行任务已超时或被取消";
constexpr std::string_view kDefaultHuman = "当前页面需要人工接管，请在电脑或手机的 Vesk 远程浏览器中完成该步骤";
constexpr int kSnapshotLimit = 100;
// Caps successful actions per turn, so the model gets a new look at the page after at most three.
constexpr int kActionsPerTurn = 3;

// The steady clock keeps these durations correct when the system time is changed during a run.
int64_t msSince(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// One run's state; it never outlives `runDo`.
class doRun {
 public:
  // Keeps references to everything but the budget and tab, so the context, request and state must
  // outlive the object; `runDo` holds them as locals declared before it.
  doRun(const Ctx& run, const DoRequest& req, browserDoDriver& d, FastBackend& backend, const FastModelState& state,
        int budget)
      : run_(run), req_(req), d_(d), backend_(backend), state_(state), budget_(budget),
        tab_(trimmed(req.TabRef)) {}

  DoResult Loop() {
    for (;;) {
      // Failed actions count too, since `onLine` records a step either way. This comes before the
      // snapshot, so no model turn starts without a step left.
      if (static_cast<int>(steps_.size()) >= budget_) {
        return finish("stuck", fmt::format("已达到单次最大步数上限（{} 步），已将当前页面状态交还主模型", budget_));
      }
      if (run_.Done()) return finish("aborted", std::string(kAborted));
      // Empty on the first cycle, after an idle turn and after a failed check snapshot. Otherwise
      // the snapshot taken by `afterActions` is reused, which saves a second one per cycle.
      if (!current_) {
        auto snap = takeSnapshot();
        if (!snap) {
          if (run_.Done()) return finish("aborted", std::string(kAborted));
          // A dialog blocks the snapshot itself: it is still the human's.
          if (auto dialog = d_.ActiveDialog(tab_)) return dialogOpen(*dialog);
          return finish("stuck", "获取页面快照失败：" + snap.error().message);
        }
        current_ = std::move(*snap);
      }
      if (auto dialog = d_.ActiveDialog(current_->targetId)) return dialogOpen(*dialog);
      if (auto v = browserfast::CheckPageSafety(*current_); v.refuse) return human(v.message);
      // Fingerprint of the page before the turn; `afterActions` compares it with the page
      // afterwards.
      const std::string beforeHash = browserfast::computeBrowserSnapHash(*current_);

      std::string text;
      if (!sent_) {
        text = browserfast::FormatFullSnapshot(*current_);
        ++fullSnapSteps_;
      } else {
        // The diff is against the page last put in a prompt, not the last one taken.
        // `BuildSnapshotDiff` may still fall back to full text, which is why `UsedDiff` picks the
        // counter.
        auto diff = browserfast::BuildSnapshotDiff(*sent_, *current_);
        text = std::move(diff.Text);
        ++(diff.UsedDiff ? diffSteps_ : fullSnapSteps_);
      }
      // Must follow the diff: assigned earlier, the page would be compared with itself.
      sent_ = *current_;
      const std::string prompt =
          browserfast::buildBrowserFastPrompt(trimmed(req_.Goal), text, steps_,
                                              budget_ - static_cast<int>(steps_.size()), unchangedStreak_ > 0,
                                              lastError_);

      turn_ = {};
      // The turn gets its own stop source so that `onLine` can end the model's reply without
      // ending the run. The callback passes a stop of the run on to the turn, but not the other
      // way round.
      std::stop_source cancel;
      std::stop_callback linked(run_.stop, [&] { cancel.request_stop(); });
      Ctx turnCtx = run_;
      turnCtx.stop = cancel.get_token();
      turnCancel_ = &cancel;
      const auto started = SteadyClock::now();
      auto reply = backend_.StreamTurn(
          turnCtx, [this](std::string_view line) { return onLine(line); },
          {.Agent = state_.Agent, .Model = state_.Model, .Effort = state_.Effort, .Fast = state_.Fast,
           .Prompt = prompt});
      modelMs_ += msSince(started);
      cancel.request_stop();
      // `cancel` is local to this cycle, so the pointer has to be cleared before it goes out of
      // scope.
      turnCancel_ = nullptr;

      // The verdicts are read before the reply's error, because a turn that `onLine` cut short may
      // well come back as an error while its outcome is already settled.
      if (turn_.human) return human(turn_.humanReason);
      if (turn_.done) {
        // Refreshes the page for the final title, address and summary. If this fails, the run is
        // still done and reports the earlier snapshot.
        if (auto snap = takeSnapshot()) current_ = std::move(*snap);
        return finish("done", turn_.doneSummary);
      }
      if (turn_.stuck) return finish("stuck", turn_.stuckSummary);
      // A stream error ends the run only if the turn yielded nothing. After an executed action, or
      // a failed one whose error is kept for the next prompt, the loop carries on.
      if (!reply && turn_.executed == 0 && turn_.lastError.empty()) {
        if (run_.Done()) return finish("aborted", std::string(kAborted));
        return finish("stuck", "快速模型执行失败：" + reply.error().message);
      }
      if (turn_.executed > 0) {
        if (auto out = afterActions(beforeHash)) return std::move(*out);
      } else {
        // A turn whose first action failed also lands here, as `executed` is still 0. The first
        // such turn raises the counter to 1 and forces a new snapshot; a second one in a row ends
        // the run.
        if (idleCycles_ >= 1) return finish("stuck", "快速模型连续 2 轮未产出有效动作，已自动交还主模型处理");
        current_.reset();
        ++idleCycles_;
      }
      // Shown to the model in the next prompt. A turn without a failure clears it, so an old error
      // is not repeated.
      lastError_ = turn_.lastError;
    }
  }

  // Builds the result from whatever the run has gathered so far, so it works at any point, even
  // before a first snapshot. `elapsedMs` is left to `runDo`, which also times the setup.
  DoResult finish(std::string status, std::string summary, std::string humanReason = "") {
    DoResult r{.status = std::move(status), .summary = std::move(summary), .steps = steps_};
    r.needsHuman = r.status == "need_human";
    if (r.needsHuman) r.humanReason = std::move(humanReason);
    r.agent = state_.Agent;
    r.model = state_.Model;
    r.effort = state_.Effort;
    r.snapMs = snapMs_;
    r.modelMs = modelMs_;
    r.execMs = execMs_;
    r.diffSteps = diffSteps_;
    r.fullSnapSteps = fullSnapSteps_;
    if (current_) {
      r.targetId = trimmed(!TrimSpace(current_->targetId).empty() ? current_->targetId : tab_);
      r.title = current_->title;
      r.url = current_->url;
      r.finalSummary = summarizeBrowserSnapCompact(*current_);
    } else {
      r.targetId = tab_;
    }
    return r;
  }

 private:
  // What one streamed turn produced; `Loop` resets it before each turn. `executed` counts
  // successes alone, and `changed` is set by a successful action other than `wait`.
  struct Turn {
    int executed = 0;
    bool done = false, stuck = false, human = false, changed = false;
    std::string doneSummary, stuckSummary, humanReason, lastError;
    std::vector<std::string> signatures;
  };

  DoResult human(std::string reason) { return finish("need_human", reason, reason); }

  DoResult dialogOpen(const browserapi::DialogInfo& dialog) {
    const std::string type = trimmed(dialog.type);
    return human(fmt::format("页面弹出原生对话框（{}：{}），已暂停自动操作，请在 Vesk 远程浏览器中亲自处理后再继续",
                             type.empty() ? "弹窗" : type, truncateBrowserRunes(dialog.message, 80)));
  }

  // The first snapshot that names a tab fixes `tab_` when the request gave none, so later actions
  // stay on that tab even if another becomes active. Failed attempts are timed as well.
  Result<SnapshotResult> takeSnapshot() {
    const auto started = SteadyClock::now();
    auto snap = d_.Snapshot(run_, tab_, kSnapshotLimit);
    snapMs_ += msSince(started);
    if (snap && tab_.empty() && !TrimSpace(snap->targetId).empty()) tab_ = trimmed(snap->targetId);
    return snap;
  }

  // Runs one reply line as it arrives; returning false asks the backend for no more lines. Lines
  // that don't parse as an action are skipped, so stray prose from the model does no harm to the
  // turn.
  bool onLine(std::string_view line) {
    auto a = browserfast::ParseBrowserFastActionLine(line);
    if (!a) return true;
    if (a->Action == "stuck") {
      turn_.stuck = true;
      turn_.stuckSummary = TrimSpace(a->Message).empty() ? "无法继续完成该网页目标" : trimmed(a->Message);
      return false;
    }
    if (a->Action == "need_human") {
      turn_.human = true;
      turn_.humanReason = TrimSpace(a->Message).empty() ? std::string(kDefaultHuman) : trimmed(a->Message);
      return false;
    }
    if (a->Action == "done") {
      // Done after a change in the same turn waits for the next snapshot.
      if (turn_.changed) return false;
      // Reached when nothing has changed the page in this turn: `wait` then `done` is accepted,
      // while `click` then `done` drops the `done` and lets the model judge the new page.
      turn_.done = true;
      turn_.doneSummary = TrimSpace(a->Message).empty() ? "已完成网页目标操作" : trimmed(a->Message);
      return false;
    }
    // Checked against the snapshot the model was prompted with, before the action runs. A refusal
    // records no step and hands the run to the human.
    if (auto v = browserfast::CheckActionSafety(*a, *current_); v.refuse) {
      turn_.human = true;
      turn_.humanReason = v.message;
      if (turnCancel_) turnCancel_->request_stop();
      return false;
    }
    if (static_cast<int>(steps_.size()) >= budget_) return false;
    const auto started = SteadyClock::now();
    // Uses the run's context, not the turn's, so stopping the model's reply does not interrupt an
    // action on the page.
    auto st = executeBrowserFastCommand(run_, d_, tab_, trimmed(req_.SessionID), *a);
    const int64_t took = msSince(started);
    execMs_ += took;
    steps_.push_back({.step = static_cast<int>(steps_.size()) + 1, .line = a->Line, .action = a->Action,
                      .ok = static_cast<bool>(st), .elapsedMs = took, .error = st ? "" : st.error().message});
    // The lines after a failed action were written on the assumption that it worked, so the rest
    // of the reply is cancelled and the error goes to the next prompt.
    if (!st) {
      turn_.lastError = st.error().message;
      if (turnCancel_) turnCancel_->request_stop();
      return false;
    }
    ++turn_.executed;
    if (a->Action != "wait") turn_.changed = true;
    turn_.signatures.push_back(normalizeActionSignature(*a));
    // Stops at whichever limit comes first: with a budget of 15 and 14 steps used, one action ends
    // the turn although three are allowed.
    return turn_.executed < kActionsPerTurn && static_cast<int>(steps_.size()) < budget_;
  }

  // The check after a turn that ran actions; a result when the run ends.
  std::optional<DoResult> afterActions(const std::string& beforeHash) {
    // Joins the turn's successful actions, so a repeat means the same whole sequence, not one
    // shared action.
    const std::string signature = Join(turn_.signatures, ";");
    if (!signature.empty() && signature == lastSignature_) {
      ++repeats_;
    } else {
      lastSignature_ = signature;
      repeats_ = 1;
    }
    auto snap = takeSnapshot();
    // Not fatal by itself, for the page may be loading or blocked by a dialog. With `current_`
    // empty, `Loop` tries again and there tells a dialog from a second failure.
    if (!snap) {
      if (run_.Done()) return finish("aborted", std::string(kAborted));
      current_.reset();
      idleCycles_ = 0;
      return std::nullopt;
    }
    current_ = std::move(*snap);
    // Comes before the no-change checks, so a page that needs a person is reported as such and not
    // as stuck.
    if (auto v = browserfast::CheckPageSafety(*current_); v.refuse) return human(v.message);
    const std::string afterHash = browserfast::computeBrowserSnapHash(*current_);
    // The second comparison matters when the page was snapshotted again in between, as after an
    // idle turn: a page that drifted away and came back to the last result still counts as
    // unchanged.
    const bool unchanged = afterHash == beforeHash || (!lastAfterHash_.empty() && afterHash == lastAfterHash_);
    if (unchanged) {
      // Repeating is fine while the page changes, as when clicking through pages. If a click
      // worked once and its repeat does nothing, `repeats_` is 2 and the run ends at once, with no
      // second unchanged turn needed.
      if (repeats_ > 1) return finish("stuck", "检测到连续 2 轮重复执行相同无效动作，已自动熔断并交还主模型");
      // Catches different actions that all have no effect: the first unchanged turn sets the
      // streak to 1 and is mentioned in the next prompt, the second ends the run.
      if (++unchangedStreak_ > 1) return finish("stuck", "连续 2 轮操作后页面无变化，已自动熔断并交还主模型");
    } else {
      unchangedStreak_ = 0;
    }
    lastAfterHash_ = afterHash;
    idleCycles_ = 0;
    return std::nullopt;
  }

  const Ctx& run_;
  const DoRequest& req_;
  browserDoDriver& d_;
  FastBackend& backend_;
  const FastModelState& state_;
  const int budget_;

  std::string tab_;  // the working tab
  std::vector<DoStepResult> steps_;
  // `current_` is the page as last seen, empty when a new snapshot is due; `sent_` is the page in
  // the latest prompt and the base for the next diff.
  std::optional<SnapshotResult> current_, sent_;
  int64_t snapMs_ = 0, modelMs_ = 0, execMs_ = 0;
  int diffSteps_ = 0, fullSnapSteps_ = 0;
  int unchangedStreak_ = 0, repeats_ = 0, idleCycles_ = 0;
  std::string lastSignature_, lastAfterHash_, lastError_;
  Turn turn_;
  std::stop_source* turnCancel_ = nullptr;  // the running turn's
};

// Absent settings are a normal result with their own status, so the caller can show the hint
// instead of an error.
DoResult needConfig(std::string summary, SteadyClock::time_point started) {
  return {.status = "need_config", .summary = std::move(summary), .elapsedMs = msSince(started)};
}

}  // namespace

// A positive request wins over the setting, and the clamp applies to both: 50 gives 30, no request
// with a setting of 2 gives 3, and neither gives 15.
int doStepBudget(int requested, int configured) {
  const int n = requested > 0 ? requested : configured;
  return n <= 0 ? 15 : std::clamp(n, 3, 30);
}

// Same rule in seconds: a request of 5 gives 10, one of 900 gives 300, and neither value gives 60.
int doTimeLimitSec(int requested, int configured) {
  const int n = requested > 0 ? requested : configured;
  return n <= 0 ? 60 : std::clamp(n, 10, 300);
}

// Clicking target 12 gives `click|12|||`. Target and text keep their case, as it can matter there.
// Scroll amount and wait time are left out, so two scrolls down by different amounts count as a
// repeat.
std::string normalizeActionSignature(const BrowserFastAction& a) {
  return fmt::format("{}|{}|{}|{}|{}", AsciiLower(TrimSpace(a.Action)), TrimSpace(a.Target), TrimSpace(a.Text),
                     AsciiLower(TrimSpace(a.Key)), AsciiLower(TrimSpace(a.Direction)));
}

std::string summarizeBrowserSnapCompact(const SnapshotResult& s) {
  const std::string title = truncateBrowserRunes(TrimSpace(s.title).empty() ? "(无标题)" : s.title, 48);
  if (TrimSpace(s.url).empty()) return fmt::format("{}（可交互元素 {} 个）", title, s.elements.size());
  return fmt::format("{} — {}（可交互元素 {} 个）", title, truncateBrowserRunes(s.url, 80), s.elements.size());
}

// Navigation and key presses return the tab reference as given, which may be empty; scrolls return
// the target the driver reports. `runDo` copes with an empty one.
Result<std::string> executeBrowserInstant(const Ctx& ctx, browserDoDriver& d, std::string_view tab,
                                          const browserfast::BrowserInstantAction& a) {
  const std::string same(tab);
  if (a.Action == "back" || a.Action == "forward" || a.Action == "reload") {
    TRY(d.NavigateTab(ctx, tab, a.Action, ""));
    return same;
  }
  if (a.Action == "goto") {
    TRY(d.NavigateTab(ctx, tab, "goto", a.URL));
    return same;
  }
  if (a.Action == "press") {
    TRY(d.Press(ctx, tab, a.Key));
    return same;
  }
  if (a.Action == "scroll") return TRY(d.Scroll(ctx, tab, a.Direction, a.Amount)).targetId;
  if (a.Action == "scroll_top" || a.Action == "scroll_bottom") {
    return TRY(d.ScrollEdge(ctx, tab, a.Action == "scroll_bottom")).targetId;
  }
  return Fail(Code::kInvalid, fmt::format("不支持的瞬时浏览器动作：{}", a.Action));
}

// Maps a parsed line to one driver call. Whatever error comes back ends the turn in `onLine` and
// is shown to the model.
vesk::Status executeBrowserFastCommand(const Ctx& ctx, browserDoDriver& d, std::string_view tab,
                                       std::string_view sessionID, const BrowserFastAction& a) {
  const std::string& act = a.Action;
  if (act == "click" || act == "right-click" || act == "double-click") {
    TRY(d.Click(ctx, {.tabRef = std::string(tab), .target = a.Target, .right = act == "right-click",
                      .doubleClick = act == "double-click", .sessionID = std::string(sessionID)}));
    return {};
  }
  if (act == "type") {
    TRY(d.Type(ctx, {.tabRef = std::string(tab), .text = a.Text, .target = a.Target, .clear = a.Clear,
                     .enter = a.Enter, .sessionID = std::string(sessionID)}));
    return {};
  }
  if (act == "press") return d.Press(ctx, tab, a.Key);
  if (act == "scroll") {
    const std::string dir = trimmed(a.Direction);
    // A missing direction means down, so a bare `scroll` line still works.
    TRY(d.Scroll(ctx, tab, dir.empty() ? "down" : dir, a.Amount));
    return {};
  }
  if (act == "scroll-top" || act == "scroll-bottom") {
    TRY(d.ScrollEdge(ctx, tab, act == "scroll-bottom"));
    return {};
  }
  // In these action lines the address travels in `Target`; the instant table has a `URL` field for
  // it.
  if (act == "goto") return d.NavigateTab(ctx, tab, "goto", a.Target);
  if (act == "back" || act == "forward" || act == "reload") return d.NavigateTab(ctx, tab, act, "");
  if (act == "wait") {
    // Values under 50, including zero and negatives, become 100, and long waits are cut to 5000: 0
    // gives 100, 60 stays 60, 9000 gives 5000.
    const auto ms = std::clamp<int64_t>(a.WaitMs < 50 ? 100 : a.WaitMs, 0, 5000);
    // A cut-short sleep is an error only if the context has ended; otherwise the wait counts as
    // completed.
    if (!ctx.Sleep(std::chrono::milliseconds(ms)) && ctx.Done()) return Fail(Code::kCanceled, std::string(kAborted));
    return {};
  }
  return Fail(Code::kInvalid, fmt::format("不支持的浏览器动作指令：{}", act));
}

Result<DoResult> runDo(const Ctx& ctx, const DoRequest& req, browserDoDriver& d, FastBackend* backend) {
  const auto started = SteadyClock::now();
  const std::string goal = trimmed(req.Goal);
  if (goal.empty()) {
    return Fail(Code::kInvalid, "缺少网页子任务描述，请传入如：vesk browser do \"滚动到底部\"");
  }
  // Comes before the backend checks, so these goals work with no model configured. It runs on the
  // caller's context, without the run's time limit, and a failure is reported as it is, not passed
  // on to the model.
  if (auto instant = browserfast::MatchBrowserInstant(goal)) {
    const auto execStarted = SteadyClock::now();
    auto ran = executeBrowserInstant(ctx, d, trimmed(req.TabRef), *instant);
    const int64_t took = msSince(execStarted);
    DoResult r{.steps = {{.step = 1, .line = goal, .action = instant->Action, .ok = static_cast<bool>(ran),
                          .elapsedMs = took, .error = ran ? "" : ran.error().message}},
               .usedInstant = true};
    // Falls back to the requested tab when the action failed or named none.
    r.targetId = trimmed(ran && !TrimSpace(*ran).empty() ? *ran : req.TabRef);
    r.execMs = took;
    if (ran) {
      r.status = "done";
      r.summary = r.finalSummary = instant->Summary;
    } else {
      r.status = ctx.Done() ? "aborted" : "stuck";
      r.summary = ran.error().message;
    }
    r.elapsedMs = msSince(started);
    return r;
  }
  if (!backend) return needConfig(std::string(kNeedConfig), started);
  const FastModelState state = backend->Resolve(ctx);
  if (!state.Enabled || TrimSpace(state.Agent).empty() || TrimSpace(state.Model).empty()) {
    return needConfig(std::string(kNeedConfig), started);
  }
  // The backend's own reason is more precise than the general hint, so it is preferred when there
  // is one.
  if (!state.Ready) {
    return needConfig(TrimSpace(state.Reason).empty() ? std::string(kNeedConfig) : trimmed(state.Reason), started);
  }
  const int budget = doStepBudget(req.MaxSteps, state.MaxSteps);
  // The clock for the limit starts here, after the settings are resolved. It covers snapshots,
  // model turns and actions together, since all of them run on this context or one derived from
  // it.
  const Ctx run = ctx.WithTimeout(std::chrono::seconds(doTimeLimitSec(req.TimeoutSec, state.TimeoutSec)));
  doRun loop(run, req, d, *backend, state, budget);
  DoResult r = loop.Loop();
  r.elapsedMs = msSince(started);
  return r;
}

}  // namespace vesk::browser
