#include "browser/fastloop.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_fast.h"

namespace vesk::browser {
namespace {

using browserapi::SnapshotElement;
using browserapi::SnapshotResult;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records every call; a click on "9" fails; each executed non-wait action
// changes the page unless `static_` is set.
class recordingDriver final : public browserDoDriver {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> tabs;  // the tab of every snapshot
  int version = 0;
  bool staticPage = false;
  std::optional<browserapi::DialogInfo> dialog;
  std::string snapshotError;  // every snapshot fails with it
  SnapshotResult base{.targetId = "T1",
                      .title = "表单",
                      .url = "https://form.test/",
                      .viewport = {1280, 840},
                      .elements = {{.index = 1, .tag = "input", .type = "text", .placeholder = "姓名", .x = 100, .y = 100,
                                    .width = 200, .height = 30},
                                   {.index = 3, .tag = "button", .text = "提交", .x = 100, .y = 200, .width = 80,
                                    .height = 30}}};
  std::function<void(SnapshotResult&)> edit;  // a test's change of the page

  Result<browserapi::ActionPointResult> Click(const Ctx&, const ClickOptions& o) override {
    calls.push_back(fmt::format("click {}{}{} @{}", o.target, o.right ? " right" : "", o.doubleClick ? " double" : "",
                                o.tabRef));
    if (o.target == "9") return Fail(Code::kInvalid, "未找到编号 9 的元素");
    change();
    return browserapi::ActionPointResult{.targetId = "T1"};
  }
  vesk::Status NavigateTab(const Ctx&, std::string_view tab, std::string_view action, std::string_view url) override {
    calls.push_back(fmt::format("nav {} {} @{}", action, url, tab));
    change();
    return {};
  }
  vesk::Status Press(const Ctx&, std::string_view tab, std::string_view key) override {
    calls.push_back(fmt::format("press {} @{}", key, tab));
    return {};
  }
  Result<browserapi::ActionPointResult> Scroll(const Ctx&, std::string_view tab, std::string_view dir,
                                               double amount) override {
    calls.push_back(fmt::format("scroll {} {} @{}", dir, amount, tab));
    return browserapi::ActionPointResult{.targetId = "T1"};
  }
  Result<browserapi::ActionPointResult> ScrollEdge(const Ctx&, std::string_view tab, bool bottom) override {
    calls.push_back(fmt::format("edge {} @{}", bottom ? "bottom" : "top", tab));
    if (tab == "gone") return Fail(Code::kNotFound, "未找到标签页：gone");
    return browserapi::ActionPointResult{.targetId = "T1"};
  }
  Result<SnapshotResult> Snapshot(const Ctx&, std::string_view tab, int limit) override {
    EXPECT_EQ(limit, 100);
    tabs.emplace_back(tab);
    if (!snapshotError.empty()) return Fail(Code::kInvalid, snapshotError);
    SnapshotResult s = base;
    s.text = fmt::format("版本 {}", version);
    if (edit) edit(s);
    return s;
  }
  Result<browserapi::ActionPointResult> Type(const Ctx&, const TypeOptions& o) override {
    calls.push_back(fmt::format("type {} {}{} @{}", o.target, o.text, o.enter ? " enter" : "", o.tabRef));
    change();
    return browserapi::ActionPointResult{.targetId = "T1"};
  }
  std::optional<browserapi::DialogInfo> ActiveDialog(std::string_view) override { return dialog; }

 private:
  void change() {
    if (!staticPage) ++version;
  }
};

using scriptedBackend = testsupport::ScriptedFastBackend;

TEST(DoLoop, ScriptedRuns) {
  struct Row {
    std::string name;
    std::vector<std::vector<std::string>> turns;
    std::string status;
    std::string summary;  // a part of it
    std::vector<std::string> calls;
    bool staticPage = false;
  } rows[] = {
      {"done first", {{"done 已完成"}}, "done", "已完成", {}},
      {"click then done in one reply", {{"click 3", "done 提交了"}, {"done 已提交"}}, "done", "已提交",
       {"click 3 @T1"}},
      {"five lines, three run",
       {{"type 1 \"张三\"", "click 3", "scroll down", "click 3", "click 3"}, {"done ok"}},
       "done",
       "ok",
       {"type 1 张三 @T1", "click 3 @T1", "scroll down 600 @T1"}},
      {"two idle turns", {{"我先想想"}, {"还是不知道"}}, "stuck", "快速模型连续 2 轮未产出有效动作", {}},
      {"unchanged twice", {{"press Tab"}, {"press Escape"}}, "stuck", "连续 2 轮操作后页面无变化",
       {"press Tab @T1", "press Escape @T1"}, true},
      {"same actions, unchanged", {{"click 3"}, {"click 3"}}, "stuck", "检测到连续 2 轮重复执行相同无效动作",
       {"click 3 @T1", "click 3 @T1"}, true},
      {"model hands over", {{"need_human 需要扫码"}}, "need_human", "需要扫码", {}},
      {"model is stuck", {{"stuck"}}, "stuck", "无法继续完成该网页目标", {}},
  };
  for (const auto& r : rows) {
    recordingDriver d;
    d.staticPage = r.staticPage;
    scriptedBackend b;
    b.turns = r.turns;
    auto out = runDo({}, {.Goal = "填写并提交表单"}, d, &b);
    ASSERT_TRUE(out) << r.name;
    EXPECT_EQ(out->status, r.status) << r.name;
    EXPECT_THAT(out->summary, HasSubstr(r.summary)) << r.name;
    EXPECT_EQ(d.calls, r.calls) << r.name;
    EXPECT_EQ(out->needsHuman, r.status == "need_human") << r.name;
    EXPECT_EQ(out->humanReason, r.status == "need_human" ? out->summary : "") << r.name;
    EXPECT_EQ(out->steps.size(), r.calls.size()) << r.name;
    EXPECT_EQ(out->agent, "claude");
    EXPECT_EQ(out->targetId, "T1");
    EXPECT_EQ(out->fullSnapSteps + out->diffSteps, static_cast<int>(b.prompts.size())) << r.name;
  }
}

TEST(DoLoop, FailedActionIsShownInTheNextPrompt) {
  recordingDriver d;
  scriptedBackend b;
  b.turns = {{"click 9", "click 3"}, {"click 3"}, {"done 好了"}};
  auto out = runDo({}, {.Goal = "点按钮"}, d, &b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, "done");
  ASSERT_EQ(out->steps.size(), 2u);
  EXPECT_FALSE(out->steps[0].ok);
  EXPECT_EQ(out->steps[0].error, "未找到编号 9 的元素");
  EXPECT_EQ(out->steps[1].line, "click 3");
  ASSERT_GE(b.prompts.size(), 2u);
  EXPECT_THAT(b.prompts[1], HasSubstr("【上步报错】未找到编号 9 的元素\n"));
  EXPECT_THAT(b.prompts[1], HasSubstr("  1. click 9 -> 失败(未找到编号 9 的元素)\n"));
  EXPECT_THAT(b.prompts[0], HasSubstr("【完整页面快照】"));
  EXPECT_EQ(out->fullSnapSteps, 1);  // the first prompt; the later ones carry the diff
  EXPECT_EQ(out->diffSteps, 2);
}

TEST(DoLoop, GuardsHandOver) {
  {  // an open alert: before any prompt
    recordingDriver d;
    d.dialog = browserapi::DialogInfo{.targetId = "T1", .type = "alert", .message = "确定离开？"};
    scriptedBackend b;
    auto out = runDo({}, {.Goal = "提交"}, d, &b);
    EXPECT_EQ(out->status, "need_human");
    EXPECT_EQ(out->summary,
              "页面弹出原生对话框（alert：确定离开？），已暂停自动操作，请在 Vesk 远程浏览器中亲自处理后再继续");
    EXPECT_TRUE(b.prompts.empty());
    // The same when the dialog blocks the snapshot; without one a failed
    // snapshot ends the run.
    d.snapshotError = "页面当前存在未处理的原生弹窗";
    out = runDo({}, {.Goal = "提交"}, d, &b);
    EXPECT_EQ(out->status, "need_human");
    d.dialog.reset();
    out = runDo({}, {.Goal = "提交"}, d, &b);
    EXPECT_EQ(out->status, "stuck");
    EXPECT_EQ(out->summary, "获取页面快照失败：页面当前存在未处理的原生弹窗");
  }
  {  // a password field: the page guard
    recordingDriver d;
    d.edit = [](SnapshotResult& s) { s.elements.push_back({.index = 5, .tag = "input", .type = "password"}); };
    scriptedBackend b;
    auto out = runDo({}, {.Goal = "登录"}, d, &b);
    EXPECT_EQ(out->status, "need_human");
    EXPECT_TRUE(out->needsHuman);
    EXPECT_EQ(out->humanReason, out->summary);
    EXPECT_THAT(out->summary, HasSubstr("密码输入框"));
    EXPECT_TRUE(b.prompts.empty());
  }
  {  // a pay button: the action guard, nothing clicked
    recordingDriver d;
    d.base.elements[1].text = "确认支付";
    scriptedBackend b;
    b.turns = {{"click 3"}};
    auto out = runDo({}, {.Goal = "付款"}, d, &b);
    EXPECT_EQ(out->status, "need_human");
    EXPECT_THAT(out->summary, HasSubstr("「确认支付」"));
    EXPECT_EQ(out->humanReason, out->summary);
    EXPECT_TRUE(d.calls.empty());
  }
}

TEST(DoLoop, BudgetsAndLimits) {
  struct Budget {
    int requested, configured, want;
  } budgets[] = {{0, 0, 15}, {1, 0, 3}, {100, 0, 30}, {0, 20, 20}, {-1, 1, 3}};
  for (const auto& b : budgets) EXPECT_EQ(doStepBudget(b.requested, b.configured), b.want);
  struct Limit {
    int requested, configured, want;
  } limits[] = {{5, 0, 10}, {0, 0, 60}, {1000, 0, 300}, {0, 300, 300}, {0, 5, 10}};
  for (const auto& l : limits) EXPECT_EQ(doTimeLimitSec(l.requested, l.configured), l.want);

  // The step budget of 3 ends a run that keeps changing the page.
  recordingDriver d;
  scriptedBackend b;
  b.turns = {{"type 1 a", "type 1 b"}, {"type 1 c", "type 1 d"}, {"type 1 e"}};
  auto out = runDo({}, {.Goal = "逐个输入", .MaxSteps = 1}, d, &b);
  EXPECT_EQ(out->status, "stuck");
  EXPECT_EQ(out->summary, "已达到单次最大步数上限（3 步），已将当前页面状态交还主模型");
  EXPECT_EQ(out->steps.size(), 3u);

  // The time limit: a run whose turns never end is aborted.
  recordingDriver slow;
  scriptedBackend never;
  never.state.TimeoutSec = 10;
  never.pause = 50ms;
  never.turns = {std::vector<std::string>(1000, "想一想")};
  Ctx ctx;
  ctx.deadline = Ctx::Clock::now() + 300ms;  // the caller's own deadline comes first
  out = runDo(ctx, {.Goal = "慢慢做"}, slow, &never);
  EXPECT_EQ(out->status, "aborted");
  EXPECT_EQ(out->summary, "网页执行任务已超时或被取消");
}

TEST(DoLoop, InstantAndConfig) {
  recordingDriver d;
  auto out = runDo({}, {.Goal = " 返回 "}, d, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, "done");
  EXPECT_EQ(out->summary, "已后退到上一页");
  EXPECT_TRUE(out->usedInstant);
  ASSERT_EQ(out->steps.size(), 1u);
  EXPECT_EQ(out->steps[0].step, 1);
  EXPECT_EQ(out->steps[0].action, "back");
  EXPECT_EQ(d.calls, std::vector<std::string>{"nav back  @"});

  out = runDo({}, {.Goal = "滚动到底部", .TabRef = " 2 "}, d, nullptr);
  EXPECT_EQ(out->targetId, "T1");
  EXPECT_EQ(d.calls.back(), "edge bottom @2");

  // A failed instant action: stuck, or aborted once the caller has gone.
  out = runDo({}, {.Goal = "滚动到底部", .TabRef = "gone"}, d, nullptr);
  EXPECT_EQ(out->status, "stuck");
  EXPECT_EQ(out->summary, "未找到标签页：gone");
  EXPECT_FALSE(out->steps[0].ok);
  EXPECT_EQ(out->steps[0].error, "未找到标签页：gone");
  std::stop_source gone;
  gone.request_stop();
  Ctx ended;
  ended.stop = gone.get_token();
  out = runDo(ended, {.Goal = "滚动到底部", .TabRef = "gone"}, d, nullptr);
  EXPECT_EQ(out->status, "aborted");

  out = runDo({}, {.Goal = "填表"}, d, nullptr);
  EXPECT_EQ(out->status, "need_config");
  EXPECT_EQ(out->summary, "请先在设置 → 偏好设置 → 快速模型中选择一个模型");
  scriptedBackend b;
  b.state.Ready = false;
  b.state.Reason = " claude 尚未登录 ";
  out = runDo({}, {.Goal = "填表"}, d, &b);
  EXPECT_EQ(out->status, "need_config");
  EXPECT_EQ(out->summary, "claude 尚未登录");
  EXPECT_TRUE(out->steps.empty());

  auto blank = runDo({}, {.Goal = "   "}, d, nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "缺少网页子任务描述，请传入如：vesk browser do \"滚动到底部\"");
}

TEST(DoLoop, ActionsRunWhileTheModelWrites) {
  recordingDriver d;
  scriptedBackend b;
  b.pause = 300ms;
  b.turns = {{"type 1 \"vesk\"", "click 3"}, {"done 已提交"}};
  std::vector<size_t> callsWhenSent;
  b.afterLine = [&](size_t, size_t) { callsWhenSent.push_back(d.calls.size()); };
  // The first snapshot names the tab; later snapshots and actions stay on it.
  d.edit = [&](SnapshotResult& s) { s.targetId = d.tabs.size() == 1 ? "T1" : "T-other"; };
  auto out = runDo({}, {.Goal = "提交"}, d, &b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, "done");
  ASSERT_GE(callsWhenSent.size(), 2u);
  EXPECT_EQ(callsWhenSent[0], 1u);  // the type ran before the second line came
  for (size_t i = 1; i < d.tabs.size(); ++i) EXPECT_EQ(d.tabs[i], "T1");
  EXPECT_EQ(d.calls, (std::vector<std::string>{"type 1 vesk @T1", "click 3 @T1"}));
  EXPECT_GE(out->modelMs, 300);
}

}  // namespace
}  // namespace vesk::browser
