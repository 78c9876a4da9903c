// Goal runs: the instant matcher, the settings a run needs, the budgets and
// the loop on a scripted fast model against the fake helper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "computer/fast_testing.h"
#include "computer/manager.h"
#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::FakeFastBackend;
using testing::HelperRig;
using testing::ScriptedTurn;
using testsupport::HelperAnswer;

// A manager with the scripted fast model chosen; with the fake helper
// unless `helper` is false.
struct DoRig : HelperRig {
  // Shared with the manager, so a test can still read the recorded turns after the run.
  std::shared_ptr<FakeFastBackend> backend = std::make_shared<FakeFastBackend>();
  std::unique_ptr<Manager> m;
  // With choose set to false the fast model settings stay untouched, as on a machine where nobody
  // has picked a model.
  explicit DoRig(bool helper = true, bool choose = true) {
    if (helper) StartHelper();
    m = Make([&](ManagerOptions& o) {
      o.fastBackend = backend;
      if (!helper) o.helper = {};
    });
    if (choose) {
      auto u = m->fastConfig().Update({.enabled = true, .agent = "claude", .model = "claude-haiku-4-5"});
      EXPECT_TRUE(u) << u.error().message;
    }
  }
  // Adds one model turn; the loop uses them in the order they were added.
  void Turn(std::vector<std::string> lines) { backend->AddTurn({.lines = std::move(lines)}); }
  // The answer is used up after the given number of calls, and then the fake goes back to its
  // default. The assertion only leaves this helper, not the calling test.
  void Script(std::string_view method, const HelperAnswer& a, int times = 1) {
    auto st = fake->Answer(method, a, times);
    ASSERT_TRUE(st) << st.error().message;
  }
  // For runs that must give a result. On an error the test fails and gets an empty result, so the
  // expectations after it can still run.
  computerapi::DoResult Run(DoRequest req) {
    auto r = m->Do(Within(60s), req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : computerapi::DoResult{};
  }
  // Screenshots left in the run's folder.
  int Shots() {
    int n = 0;
    // With the error code a missing folder counts as no screenshots instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + "/computer-fast-ws", ec))
      n += e.path().filename().string().starts_with("shot-") ? 1 : 0;
    return n;
  }
};

// Only the title differs between two of these snapshots, so the loop sees a new title as a changed
// window. The doubled braces are how fmt writes a literal brace.
std::string snapOf(std::string_view title) {
  return fmt::format(R"({{"appName":"Mail","windowId":7,"windowTitle":"{}","bounds":[0,0,800,600],
      "elements":[{{"ref":"@e1","index":1,"role":"AXButton","title":"保存"}}]}})",
                     title);
}

TEST(DoTest, InstantGoalsNeverReachTheModel) {
  DoRig rig;
  // The spaces around the goal are trimmed, but the full stop stays in the step's line, while the
  // matcher still recognises the scroll.
  auto r = rig.Run({.Goal = " 往下滚。", .SessionID = "s1"});
  EXPECT_EQ(r.Status, "done");
  EXPECT_TRUE(r.UsedInstant);
  EXPECT_EQ(r.Summary, "已向下滚动");
  EXPECT_EQ(r.FinalSummary, "已向下滚动");
  ASSERT_EQ(r.Steps.size(), 1u);
  // The elapsed time is copied from the result because it differs from run to run; the other
  // fields are compared for real.
  EXPECT_EQ(r.Steps[0], (computerapi::DoStepResult{.Step = 1, .Line = "往下滚。", .Action = "scroll", .OK = true,
                                                   .ElapsedMs = r.Steps[0].ElapsedMs}));
  // An instant result does not name a model, since none took part.
  EXPECT_TRUE(r.Agent.empty());
  const auto exec = rig.Requests("act.exec");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(exec[0].params, "dir")), "down");
  EXPECT_EQ(jsx::Num(jsx::Get(exec[0].params, "delta")), 420);
  EXPECT_EQ(jsx::Str(jsx::Get(exec[0].params, "sessionId")), "s1");
  // The scroll is remembered for a follow-up.
  r = rig.Run({.Goal = "继续滚"});
  // This goal names no direction. It comes from the scroll that the first run recorded in the same
  // manager.
  EXPECT_EQ(r.Summary, "已按上次方向继续滚动");
  EXPECT_TRUE(rig.backend->Turns().empty());
  // Not even the list of models is asked for, because the matcher returns before the settings are
  // looked at.
  EXPECT_EQ(rig.backend->CatalogCalls(), 0);
}

TEST(DoTest, WithoutAHelper) {
  DoRig rig(false);
  // An instant goal ends stuck with the reason.
  auto viaExecute = rig.m->Execute(Within(10s), jsx::Obj({{"action", "do"}, {"goal", "往下滚"}}));
  // A run that ends stuck is still a successful Execute; the failure is in the status field.
  ASSERT_TRUE(viaExecute) << viaExecute.error().Text();
  EXPECT_EQ(jsx::Str(jsx::Get(*viaExecute, "status")), "stuck");
  EXPECT_EQ(jsx::Str(jsx::Get(*viaExecute, "summary")), kUnsupportedText);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(*viaExecute, "usedInstant")));
  // The loop shows it to the model as the snapshot's hint.
  rig.Turn({"stuck \"无法操作这台电脑\""});
  auto r = rig.Run({.Goal = "点击右上角保存按钮"});
  EXPECT_EQ(r.Status, "stuck");
  EXPECT_EQ(r.Summary, "无法操作这台电脑");
  // The failed snapshot has no window to describe, so its hint, the helper's error, becomes the
  // final summary.
  EXPECT_EQ(r.FinalSummary, kUnsupportedText);
  EXPECT_EQ(r.Agent, "claude");
  EXPECT_EQ(r.Model, "claude-haiku-4-5");
  EXPECT_EQ(r.Effort, "low");
  const auto turns = rig.backend->Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].request.Prompt.find(fmt::format("提示：{}\n", kUnsupportedText)), std::string::npos);
  EXPECT_TRUE(turns[0].request.ImagePath.empty()) << "no screenshot without a helper";
}

TEST(DoTest, WhatARunNeeds) {
  {
    // No model is chosen here. The blank goal is turned down as an error before that matters,
    // while a real goal gets a need_config result.
    DoRig rig(true, false);
    auto blank = rig.m->Do(Within(5s), {.Goal = "  "});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "缺少子目标描述，请传入如：vesk computer do \"点击右上角保存按钮\"");
    auto r = rig.Run({.Goal = "点击保存"});
    EXPECT_EQ(r.Status, "need_config");
    EXPECT_EQ(r.Summary, "请先在设置 → 偏好设置 → 快速模型中选择一个模型");
    EXPECT_TRUE(r.Steps.empty());
  }
  {
    DoRig rig;
    // The settings still name the agent, but the empty catalog no longer offers it. The summary is
    // then the specific reason and not the general request to choose a model.
    rig.backend->SetCatalog({});
    auto r = rig.Run({.Goal = "点击保存"});
    EXPECT_EQ(r.Status, "need_config");
    EXPECT_EQ(r.Summary, "所选快速模型 Agent（claude）当前不可用，请检查安装与登录状态");
    EXPECT_TRUE(rig.backend->Turns().empty());
  }
}

TEST(DoTest, Budgets) {
  // Each budget is given as the request's value, the stored setting and the value the run should
  // use. A 0 in a setting leaves the default in place.
  struct Case {
    int64_t maxSteps, settingSteps, wantSteps;
    int64_t timeoutSec, settingTimeout, wantTimeout;
  };
  // The rows are: too small, so 1 step becomes 3 and 5 seconds become 10; taken from the settings,
  // 7 and 45; too large, so 99 becomes 30 and 400 becomes 300; and neither given, which means 15
  // steps and 60 seconds. A timeout of -1 counts as not given.
  for (const Case& c : std::vector<Case>{{1, 0, 3, 5, 0, 10},
                                         {0, 7, 7, 0, 45, 45},
                                         {99, 0, 30, 400, 0, 300},
                                         {0, 0, 15, -1, 0, 60}}) {
    SCOPED_TRACE(fmt::format("maxSteps {} timeoutSec {}", c.maxSteps, c.timeoutSec));
    DoRig rig;
    if (c.settingSteps || c.settingTimeout) {
      FastModelUpdate u;
      if (c.settingSteps) u.maxSteps = c.settingSteps;
      if (c.settingTimeout) u.timeoutSec = c.settingTimeout;
      ASSERT_TRUE(rig.m->fastConfig().Update(u));
    }
    rig.Turn({"stuck"});
    // Calls Do directly with an hour to spare, because the 60 seconds of Run would cut the
    // 300-second case short.
    auto r = rig.m->Do(Within(1h), {.Goal = "点击保存", .MaxSteps = c.maxSteps, .TimeoutSec = c.timeoutSec});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Summary, "无法继续完成该目标");
    const auto turns = rig.backend->Turns();
    ASSERT_EQ(turns.size(), 1u);
    // No step has run before the first prompt, so the steps left equal the whole budget.
    EXPECT_NE(turns[0].request.Prompt.find(fmt::format("【剩余步数】{}\n", c.wantSteps)), std::string::npos);
    EXPECT_LE(turns[0].deadlineIn.count(), c.wantTimeout * 1000);
    // The clock starts before the first snapshot and screenshot, so the turn sees a little less
    // than the full time. Five seconds of slack cover that.
    EXPECT_GT(turns[0].deadlineIn.count(), c.wantTimeout * 1000 - 5000);
  }
}

TEST(DoTest, Loop) {
  // One scripted run and what it should end with. An empty wantDelivered leaves the line counts
  // unchecked, and a maxSteps of 0 takes the default budget.
  struct Case {
    std::string name;
    std::vector<ScriptedTurn> turns;
    std::vector<std::string> snaps;  // the helper's snapshots in order; then {}
    std::vector<std::pair<std::string, HelperAnswer>> script;
    int64_t maxSteps = 0;
    std::string wantStatus;
    std::string wantSummary;
    std::vector<std::string> wantSteps;  // "action" or "action!" for a failure
    size_t wantTurns;
    std::vector<int> wantDelivered;  // lines each turn's handler heard
  };
  const auto lines = [](std::vector<std::string> l) { return ScriptedTurn{.lines = std::move(l)}; };
  // Once the scripted snapshots run out, the helper's answers are all alike, so each acting turn
  // then counts as unchanged. A case without snaps may therefore act in one turn, but a second
  // acting turn in a row ends it, as in "two unchanged cycles".
  const std::vector<Case> cases = {
      {.name = "click then done in one turn: the done waits for a new snapshot",
       .turns = {lines({"click @e2", "done 已发送"}), lines({"done \"已发送\""})},
       .wantStatus = "done", .wantSummary = "已发送", .wantSteps = {"click"}, .wantTurns = 2,
       .wantDelivered = {2, 1}},
      {.name = "wait then done",
       .turns = {lines({"wait 20", "done 好了"})},
       .wantStatus = "done", .wantSummary = "好了", .wantSteps = {"wait"}, .wantTurns = 1},
      {.name = "four lines run three",
       .turns = {lines({"1. click @e1", "2. click @e2", "3. click @e3", "4. click @e4"}), lines({"done"})},
       .wantStatus = "done", .wantSummary = "已完成目标操作", .wantSteps = {"click", "click", "click"},
       .wantTurns = 2, .wantDelivered = {3, 1}},
      {.name = "two idle turns",
       .turns = {lines({"我先看看界面"}), lines({"还在看"})},
       .wantStatus = "stuck", .wantSummary = "控屏快模型连续 2 轮未产出有效动作，已交还主模型处理",
       .wantTurns = 2},
      {.name = "an action between idle turns resets the count",
       .turns = {lines({"看看"}), lines({"click @e1"}), lines({"想想"}), lines({"done 完成"})},
       .wantStatus = "done", .wantSummary = "完成", .wantSteps = {"click"}, .wantTurns = 4},
      {.name = "an ordinary failure goes on",
       .turns = {lines({"click @e9", "click @e1"}), lines({"stuck 没有这个控件"})},
       .script = {{"act.exec", {.errorCode = "not_found", .errorMessage = "找不到控件 @e9"}}},
       .wantStatus = "stuck", .wantSummary = "没有这个控件", .wantSteps = {"click!"}, .wantTurns = 2,
       .wantDelivered = {1, 1}},
      {.name = "two unchanged cycles",
       .turns = {lines({"click @e1"}), lines({"click @e1"}), lines({"done"})},
       .wantStatus = "stuck", .wantSummary = "连续 2 步操作后界面控件无变化，已自动熔断并交还主模型",
       .wantSteps = {"click", "click"}, .wantTurns = 2},
      {.name = "back to the previous cycle's state counts as unchanged",
       .turns = {lines({"click @e1"}), lines({"click @e1"}), lines({"click @e1"}), lines({"done"})},
       .snaps = {snapOf("A"), snapOf("B"), snapOf("C"), snapOf("B"), snapOf("B"), snapOf("B")},
       .wantStatus = "stuck", .wantSummary = "连续 2 步操作后界面控件无变化，已自动熔断并交还主模型",
       .wantSteps = {"click", "click", "click"}, .wantTurns = 3},
      {.name = "an empty turn",
       .turns = {lines({})},
       .wantStatus = "stuck", .wantSummary = "控屏快模型执行失败：快速模型未返回内容", .wantTurns = 1},
      {.name = "a failed turn that acted goes on",
       .turns = {ScriptedTurn{.lines = {"scroll down"}, .error = Error(Code::kUnavailable, "快速模型连接中断，请重试")},
                 lines({"done 好"})},
       .wantStatus = "done", .wantSummary = "好", .wantSteps = {"scroll"}, .wantTurns = 2},
      {.name = "the step budget",
       .turns = {lines({"click @e1", "click @e2", "click @e3"}), lines({"done"})},
       .snaps = {snapOf("A"), snapOf("B")},
       .maxSteps = 3,
       .wantStatus = "stuck", .wantSummary = "已达到单次最大步数上限（3 步），已将当前界面状态交还主模型",
       .wantSteps = {"click", "click", "click"}, .wantTurns = 1},
      {.name = "the model is stuck",
       .turns = {lines({"```", "stuck", "click @e1"})},
       .wantStatus = "stuck", .wantSummary = "无法继续完成该目标", .wantTurns = 1, .wantDelivered = {2}},
  };
  // An acting cycle takes two snapshots, one before the turn and one after. In the case with A, B,
  // C, B, B, B the first cycle goes from A to B and changes the window. The second goes from C to
  // B, where the first had ended, and counts 1. The third goes from B to B and counts 2, which
  // ends the run after three turns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoRig rig;
    for (const auto& t : c.turns) rig.backend->AddTurn(t);
    // Queued in order, so the position in the list decides which cycle sees which snapshot.
    for (const auto& s : c.snaps) rig.Script("ui.snap", {.result = s});
    for (const auto& [method, a] : c.script) rig.Script(method, a);
    auto r = rig.Run({.Goal = "点击发送按钮", .App = "Mail", .MaxSteps = c.maxSteps});
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Summary, c.wantSummary);
    std::vector<std::string> steps;
    for (const auto& s : r.Steps) steps.push_back(s.Action + (s.OK ? "" : "!"));
    EXPECT_EQ(steps, c.wantSteps);
    // The numbers run on across turns, and a failed step takes one too.
    for (size_t i = 0; i < r.Steps.size(); ++i) EXPECT_EQ(r.Steps[i].Step, static_cast<int64_t>(i) + 1);
    const auto turns = rig.backend->Turns();
    EXPECT_EQ(turns.size(), c.wantTurns);
    for (size_t i = 0; i < c.wantDelivered.size() && i < turns.size(); ++i)
      EXPECT_EQ(turns[i].delivered, c.wantDelivered[i]) << "turn " << i + 1;
    ASSERT_FALSE(turns.empty());
    // The fake notes this during the turn, because the file is already deleted when Do returns.
    EXPECT_TRUE(turns[0].imageExisted) << "the first cycle sends a screenshot";
    EXPECT_TRUE(turns[0].request.ImagePath.starts_with(rig.home + "/computer-fast-ws/shot-"));
    EXPECT_EQ(turns[0].imageMode, 0600u);
    struct stat ws {};
    ASSERT_EQ(::stat((rig.home + "/computer-fast-ws").c_str(), &ws), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may enter the
    // folder.
    EXPECT_EQ(ws.st_mode & 07777, 0700u);
    EXPECT_EQ(rig.Shots(), 0) << "the screenshot is gone after the run";
    EXPECT_EQ(r.Agent, "claude");
    // Each scripted list ends in B, so the summary must come from the last snapshot taken and not
    // from the one the prompt was built on. With a budget of 3 steps, that is the one after the
    // third click.
    if (!c.snaps.empty()) { EXPECT_EQ(r.FinalSummary, "当前窗口：Mail — B（可交互控件 1 个）"); }
  }
}

TEST(DoTest, WhatTheNextPromptSays) {
  DoRig rig;
  // Only the first action fails; the clicks in the later turns get the fake's normal answer.
  rig.Script("act.exec", {.errorCode = "not_found", .errorMessage = "找不到控件 @e9"});
  rig.Turn({"click @e9"});
  rig.Turn({"click @e1"});
  rig.Turn({"click @e1"});
  auto r = rig.Run({.Goal = "点击发送按钮"});
  // The failed click makes the first turn idle and is not compared with the window. The two clicks
  // after it are the two unchanged cycles.
  EXPECT_EQ(r.Summary, "连续 2 步操作后界面控件无变化，已自动熔断并交还主模型");
  const auto turns = rig.backend->Turns();
  ASSERT_EQ(turns.size(), 3u);
  const std::string& second = turns[1].request.Prompt;
  EXPECT_NE(second.find("【上步报错】找不到控件 @e9\n"), std::string::npos);
  EXPECT_NE(second.find("  1. click @e9 -> 失败(找不到控件 @e9)\n"), std::string::npos);
  // No action has succeeded yet, so there is no unchanged cycle to warn about.
  EXPECT_EQ(second.find("【注意】"), std::string::npos);
  const std::string& third = turns[2].request.Prompt;
  // The second turn had no failure, so the old error is gone from the prompt.
  EXPECT_EQ(third.find("【上步报错】"), std::string::npos);
  EXPECT_NE(third.find("【注意】上一轮动作后屏幕控件未发生变化"), std::string::npos);
  EXPECT_TRUE(turns[2].imageExisted) << "one unchanged cycle brings a new screenshot";
  EXPECT_EQ(rig.Shots(), 0);
}

TEST(DoTest, RunsEndWithTheUser) {
  // A rejected confirmation.
  {
    DoRig rig;
    testing::Confirmer confirmer(*rig.m, testing::Confirmer::Answer::kReject);
    // The key press needs a confirmation, which is rejected. The click after it must not run, so a
    // single step is recorded.
    rig.Turn({"press cmd+delete", "click @e1"});
    auto r = rig.Run({.Goal = "清空废纸篓", .SessionID = "s1"});
    EXPECT_EQ(r.Status, "aborted");
    EXPECT_EQ(r.Summary, "用户已拒绝执行该高危动作并接管控制");
    ASSERT_EQ(r.Steps.size(), 1u);
    EXPECT_EQ(r.Steps[0].Error, r.Summary);
    EXPECT_EQ(rig.Shots(), 0);
  }
  // An emergency stop while the model thinks.
  {
    DoRig rig;
    // The delay holds the click back long enough for the stop to arrive first, which is why no
    // step is recorded.
    rig.backend->AddTurn({.lines = {"click @e1"}, .lineDelay = 10s});
    // Do blocks until the run is over, so it gets its own thread and this one can press stop.
    auto run = std::async(std::launch::async, [&] { return rig.Run({.Goal = "点击保存"}); });
    // Waits until the model's turn has begun; an earlier stop would test a different exit of the
    // loop.
    ASSERT_TRUE(testing::Eventually([&] { return !rig.backend->Turns().empty(); }));
    rig.m->Stop("手机上按了停止");
    auto r = run.get();
    EXPECT_EQ(r.Status, "aborted");
    // The text given to Stop does not show up here, because the loop sees its finished scope first
    // and reports the fixed message.
    EXPECT_EQ(r.Summary, "控屏任务已超时或被取消");
    EXPECT_TRUE(r.Steps.empty());
    EXPECT_EQ(rig.Shots(), 0);
  }
}

TEST(DoTest, LeftoverScreenshotsGoAtStart) {
  // Uses the plain rig because the files have to exist before the manager is made.
  HelperRig rig;
  const std::string ws = rig.home + "/computer-fast-ws";
  std::filesystem::create_directories(ws);
  std::ofstream(ws + "/shot-1.png") << "png";
  std::ofstream(ws + "/notes.txt") << "kept";
  // Making the manager is enough to clear the folder; no goal is run and no helper is needed.
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  EXPECT_FALSE(std::filesystem::exists(ws + "/shot-1.png"));
  // The cleanup leaves the folder and its other files alone.
  EXPECT_TRUE(std::filesystem::exists(ws + "/notes.txt"));
}

}  // namespace
}  // namespace vesk::computer
