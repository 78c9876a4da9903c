// Agents' desktop actions through `Execute` against the fake helper: what
// the helper is sent, the confirmations, the output filter, batches, the
// lease after an action and the overlay.
#include "computer/execute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "computer/manager.h"
#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testsupport::HelperAnswer;
using testsupport::HelperRequest;

jsx::Value parse(std::string_view json) {
  auto v = jsx::Decode(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : jsx::Value();
}

std::string marshal(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

// Every member of `want` is in `got` with that value (null: absent), lists
// element by element; other values compare as JSON.
bool subset(const jsx::Value& want, const jsx::Value& got, std::string& why, const std::string& at = "") {
  if (const jsx::Object* w = want.AsObject()) {
    if (!got.AsObject()) {
      why = at + ": not an object in " + marshal(got);
      return false;
    }
    for (const auto& [k, v] : w->entries()) {
      const jsx::Value& g = jsx::Get(got, k);
      if (v.IsAbsent()) {
        if (!g.IsAbsent()) {
          why = at + "." + k + " should be absent, is " + marshal(g);
          return false;
        }
        continue;
      }
      if (!subset(v, g, why, at + "." + k)) return false;
    }
    return true;
  }
  if (const jsx::List* w = want.AsList()) {
    const jsx::List* g = got.AsList();
    if (!g || g->size() != w->size()) {
      why = at + ": " + marshal(got) + " is not a list of " + std::to_string(w->size());
      return false;
    }
    for (size_t i = 0; i < w->size(); ++i)
      if (!subset((*w)[i], (*g)[i], why, at + "[" + std::to_string(i) + "]")) return false;
    return true;
  }
  if (marshal(want) != marshal(got)) {
    why = at + ": want " + marshal(want) + ", got " + marshal(got);
    return false;
  }
  return true;
}

#define EXPECT_SUBSET(want, got)              \
  do {                                        \
    std::string why_;                         \
    EXPECT_TRUE(subset((want), (got), why_)) << why_; \
  } while (0)

// A manager connected to the fake helper, with one application of the
// user's own blocked ("Secret Notes").
struct ExecRig : HelperRig {
  std::unique_ptr<Manager> m;
  explicit ExecRig(std::string_view probe = "{}") {
    StartHelper(probe);
    m = Make();
    EXPECT_TRUE(m->UpdatePolicy({.addName = "Secret Notes"}));
  }
  void Script(std::string_view method, const HelperAnswer& a, int times = 1) {
    auto st = fake->Answer(method, a, times);
    ASSERT_TRUE(st) << st.error().message;
  }
  // The helper's requests that are actions, in order.
  std::vector<HelperRequest> ActionCalls() {
    std::vector<HelperRequest> out;
    for (auto& r : Requests()) {
      if (r.method == "auth.hello" || r.method == "env.probe" || r.method == "overlay.hud" ||
          r.method == "policy.sync" || r.method == "act.abort")
        continue;
      out.push_back(std::move(r));
    }
    return out;
  }
  HelperResult<jsx::Value> Run(std::string_view request, std::chrono::milliseconds limit = 10s) {
    const jsx::Value v = parse(request);
    return m->Execute(Within(limit), v.ObjectRef());
  }
};

constexpr std::string_view kSnapFixture = R"({"snapshotId":"s1","appName":"Mail","windowId":42,
  "windowTitle":"收件箱","bounds":[0,0,1200,800],"elements":[
  {"ref":"@e1","index":1,"role":"AXSecureTextField","title":"密码","value":"hunter2"},
  {"ref":"@e2","index":2,"role":"AXButton","title":"发送"},
  {"ref":"@e3","index":3,"role":"axstatictext","title":"发送"},
  {"ref":"@e4","index":4,"role":"AXButton","title":"发送","highRisk":true,"riskReason":"助手自己的理由"},
  {"ref":"@e5","index":5,"role":"密码输入框","value":""},
  {"ref":"@e6","index":6,"role":"AXGroup","description":" 立即支付 "}]})";

TEST(ExecuteTest, Table) {
  struct Call {
    std::string method;
    std::string params;  // a subset of what the helper got
  };
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::pair<std::string, HelperAnswer>> script;
    std::optional<testing::Confirmer::Answer> answer;
    std::vector<std::string> wantConfirms;  // subsets of the filed confirmations
    std::vector<Call> wantCalls;
    std::string wantResult;  // a subset; empty when it fails
    std::string wantError;
  };
  const std::string kHighRisk = "Mail|收件箱|发送|对外发送消息或内容后无法撤回";
  const std::vector<Case> cases = {
      {.name = "a caller cannot act as a person",
       .request = R"({"action":"click","target":"@e2","actor":"human","confirmed":true,"sessionId":"s1"})",
       .wantCalls = {{"act.exec", R"({"action":"click","target":"@e2","actor":"agent","confirmed":null,
                      "sessionId":"s1"})"}},
       .wantResult = "{}"},
      {.name = "confirm asks first",
       .request = R"({"action":"click","target":"@e2","confirm":true})",
       .answer = testing::Confirmer::Answer::kApprove,
       .wantConfirms = {R"({"action":"click","target":"@e2","elementLabel":"@e2",
                          "reason":"调用方显式要求执行前人工确认"})"},
       .wantCalls = {{"act.exec", R"({"confirmed":true,"actor":"agent"})"}},
       .wantResult = "{}"},
      {.name = "a refusal",
       .request = R"({"action":"click","target":"@e2","confirm":true})",
       .answer = testing::Confirmer::Answer::kReject,
       .wantConfirms = {R"({"action":"click"})"},
       .wantError = "用户已拒绝执行该高危动作并接管控制"},
      {.name = "cmd+delete asks with the trash reason",
       .request = R"({"action":"key","key":"cmd+delete","app":"Finder"})",
       .answer = testing::Confirmer::Answer::kApprove,
       .wantConfirms = {R"({"action":"key","appName":"Finder","target":"cmd+delete",
                          "reason":"快捷键将把选中项移到废纸篓或清倒废纸篓"})"},
       .wantCalls = {{"act.exec", R"({"key":"cmd+delete","confirmed":true})"}},
       .wantResult = "{}"},
      {.name = "delete alone is not asked",
       .request = R"({"action":"key","key":"delete"})",
       .wantCalls = {{"act.exec", R"({"key":"delete","confirmed":null})"}},
       .wantResult = "{}"},
      {.name = "a read action with confirm is not asked",
       .request = R"({"action":"wait","text":"好","confirm":true})",
       .wantCalls = {{"act.wait", R"({"text":"好","actor":"agent","confirmed":null})"}},
       .wantResult = "{}"},
      {.name = "open of a blocked target",
       .request = R"({"action":"open","target":" 1Password "})",
       .wantError = "安全限制：「1Password」属于系统隐私红线禁止范围，不允许读取或操控"},
      {.name = "the same open in a batch",
       .request = R"({"action":"batch","steps":[{"action":"open","target":"1Password"}]})",
       .wantResult = R"({"total":1,"completed":1,"succeeded":0,"failed":1,"failedStep":1,
                        "error":"安全限制：「1Password」属于系统隐私红线禁止范围，不允许读取或操控"})"},
      {.name = "a blocked application of the request",
       .request = R"({"action":"click","app":"secret notes","target":"@e1"})",
       .wantError = "安全限制：「Secret Notes」已被加入远程电脑禁止名单，如需操作请在设置中移除"},
      {.name = "the helper's high-risk answer with a window",
       .request = R"({"action":"click","target":"@e2","app":"Mail"})",
       .script = {{"act.exec", {.errorCode = "high_risk_confirm", .errorMessage = kHighRisk + "|window=42"}}},
       .answer = testing::Confirmer::Answer::kApprove,
       .wantConfirms = {R"({"appName":"Mail","windowTitle":"收件箱","elementLabel":"发送",
                          "reason":"对外发送消息或内容后无法撤回","action":"click","target":"@e2"})"},
       .wantCalls = {{"act.exec", R"({"confirmed":null,"window":null})"},
                     {"act.exec", R"({"confirmed":true,"window":"42"})"}},
       .wantResult = "{}"},
      {.name = "window 0 stays in the reason",
       .request = R"({"action":"click","target":"@e2"})",
       .script = {{"act.exec", {.errorCode = "high_risk_confirm", .errorMessage = kHighRisk + "|window=0"}}},
       .answer = testing::Confirmer::Answer::kApprove,
       .wantConfirms = {R"({"reason":"对外发送消息或内容后无法撤回|window=0"})"},
       .wantCalls = {{"act.exec", R"({"window":null})"}, {"act.exec", R"({"confirmed":true,"window":null})"}},
       .wantResult = "{}"},
      {.name = "a short high-risk message",
       .request = R"({"action":"click","target":"@e2","app":"Mail"})",
       .script = {{"act.exec", {.errorCode = "high_risk_confirm", .errorMessage = "需要确认"}}},
       .answer = testing::Confirmer::Answer::kApprove,
       .wantConfirms = {R"({"appName":"Mail","elementLabel":"@e2","reason":"需要确认"})"},
       .wantCalls = {{"act.exec", "{}"}, {"act.exec", R"({"confirmed":true})"}},
       .wantResult = "{}"},
      {.name = "a high-risk answer to a read action",
       .request = R"({"action":"wait","text":"好"})",
       .script = {{"act.wait", {.errorCode = "high_risk_confirm", .errorMessage = kHighRisk}}},
       .wantCalls = {{"act.wait", "{}"}},
       .wantError = kHighRisk},
      {.name = "a person took over",
       .request = R"({"action":"type","text":"你好"})",
       .script = {{"act.exec", {.errorCode = "aborted", .errorMessage = "用户移动了鼠标"}}},
       .wantCalls = {{"act.exec", R"({"text":"你好"})"}},
       .wantError = "检测到人工介入急停，已立即停止自动操控并交还控制权（用户移动了鼠标）"},
      {.name = "apps lose blocked entries",
       .request = R"({"action":"apps"})",
       .script = {{"app.list", {.result = R"({"apps":[{"name":"Safari","bundleId":"com.apple.Safari","pid":1},
                                 {"name":"1Password","bundleId":"com.1password.1password","pid":2},
                                 {"name":"Secret Notes","pid":3},{"name":"Terminal","pid":4}]})"}}},
       .wantCalls = {{"app.list", R"({"action":"apps"})"}},
       .wantResult = R"({"apps":[{"name":"Safari","pid":1},{"name":"Terminal","pid":4}]})"},
      {.name = "windows lose blocked entries",
       .request = R"({"action":"windows"})",
       .script = {{"win.list", {.result = R"({"windows":[{"windowId":1,"appName":"Safari"},
                                 {"windowId":2,"appName":"Bitwarden","bundleId":"com.bitwarden.desktop"},
                                 {"windowId":3,"appName":"Mail"}]})"}}},
       .wantCalls = {{"win.list", R"({"actor":"agent"})"}},
       .wantResult = R"({"windows":[{"windowId":1},{"windowId":3}]})"},
      {.name = "a result that is no list passes",
       .request = R"({"action":"apps"})",
       .script = {{"app.list", {.result = R"({"apps":"none"})"}}},
       .wantCalls = {{"app.list", "{}"}},
       .wantResult = R"({"apps":"none"})"},
      {.name = "a snapshot redacts and marks",
       .request = R"({"action":"snapshot"})",
       .script = {{"ui.snap", {.result = std::string(kSnapFixture)}}},
       .wantCalls = {{"ui.snap", "{}"}},
       .wantResult = R"({"appName":"Mail","elements":[
            {"ref":"@e1","secure":true,"value":"[密码框已脱敏]"},
            {"ref":"@e2","highRisk":true,"riskReason":"对外发送消息或内容后无法撤回"},
            {"ref":"@e3","highRisk":null,"riskReason":null},
            {"ref":"@e4","highRisk":true,"riskReason":"助手自己的理由"},
            {"ref":"@e5","secure":true,"value":null},
            {"ref":"@e6","highRisk":true,"riskReason":"涉及资金支付、转账或交易下单"}]})"},
      {.name = "a blocked application's snapshot",
       .request = R"({"action":"snap"})",
       .script = {{"ui.snap", {.result = R"({"appName":"KeePassXC","windowTitle":"库","elements":[]})"}}},
       .wantCalls = {{"ui.snap", "{}"}},
       .wantError = "安全限制：「KeePassXC」属于系统隐私红线禁止范围，不允许读取或操控"},
      {.name = "a click waits in the clicked window",
       .request = R"({"action":"click","target":"@e2","waitText":" 已发送 ","window":"主窗口","app":" Mail "})",
       .script = {{"act.exec", {.result = R"({"action":"click","windowId":42})"}},
                  {"act.wait", {.result = R"({"elapsedMs":120,"condition":"text"})"}}},
       .wantCalls = {{"act.exec", R"({"window":"主窗口"})"},
                     {"act.wait", R"({"window":"42","text":"已发送","timeout":"8s","app":"Mail","actor":null,
                                    "confirmed":null,"action":null,"gone":null})"}},
       .wantResult = R"({"windowId":42,"wait":{"elapsedMs":120,"condition":"text"},"waitMs":120})"},
      {.name = "a click without a window id waits in the asked window",
       .request = R"({"action":"click","target":"@e2","waitGone":"加载中","window":"主窗口","waitTimeout":"3s"})",
       .script = {{"act.exec", {.result = R"({"windowId":0})"}}, {"act.wait", {.result = R"({"condition":"gone"})"}}},
       .wantCalls = {{"act.exec", "{}"}, {"act.wait", R"({"window":"主窗口","gone":"加载中","timeout":"3s"})"}},
       .wantResult = R"({"wait":{"condition":"gone"},"waitMs":null})"},
      {.name = "a batch inside a batch",
       .request = R"({"action":"batch","steps":[{"action":"batch"}]})",
       .wantResult = R"({"total":1,"failed":1,"error":"不支持的操作类型 \"batch\""})"},
      {.name = "an empty batch",
       .request = R"({"action":"batch","steps":[]})",
       .wantError = "批处理步骤数组不能为空"},
      {.name = "an unknown word",
       .request = R"({"action":" Fly "})",
       .wantError = "不支持的操作类型 \"fly\""},
      {.name = "no action",
       .request = R"({"action":3})",
       .wantError = "缺少 action 参数"},
      {.name = "stop",
       .request = R"({"action":"stop"})",
       .wantResult = R"({"ok":true,"stopped":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecRig rig;
    for (const auto& [method, a] : c.script) rig.Script(method, a);
    std::optional<testing::Confirmer> confirmer;
    if (c.answer) confirmer.emplace(*rig.m, *c.answer);
    auto r = rig.Run(c.request);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_SUBSET(parse(c.wantResult), *r);
    } else {
      ASSERT_FALSE(r) << marshal(*r);
      EXPECT_EQ(r.error().Text(), c.wantError);
    }
    const auto calls = rig.ActionCalls();
    EXPECT_EQ(calls.size(), c.wantCalls.size());
    for (size_t i = 0; i < calls.size() && i < c.wantCalls.size(); ++i) {
      EXPECT_EQ(calls[i].method, c.wantCalls[i].method);
      EXPECT_SUBSET(parse(c.wantCalls[i].params), calls[i].params);
    }
    const auto seen = confirmer ? confirmer->Seen() : std::vector<computerapi::PendingConfirm>{};
    EXPECT_EQ(seen.size(), c.wantConfirms.size());
    for (size_t i = 0; i < seen.size() && i < c.wantConfirms.size(); ++i) EXPECT_SUBSET(parse(c.wantConfirms[i]), jsx::Value(ToJSON(seen[i])));
  }
}

TEST(ExecuteTest, WithoutAHelper) {
  HelperRig rig;
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  auto status = m->Execute(Within(5s), jsx::Obj({{"action", "status"}}));
  ASSERT_TRUE(status);
  EXPECT_EQ(jsx::Str(jsx::Get(*status, "unsupportedReason")), kUnsupportedText);
  // The block check comes first, then the missing helper.
  auto blocked = m->Execute(Within(5s), jsx::Obj({{"action", "focus"}, {"target", "Bitwarden"}}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "安全限制：「Bitwarden」属于系统隐私红线禁止范围，不允许读取或操控");
  for (std::string_view word : {"click", "snap", "batch"}) {
    auto r = m->Execute(Within(5s), jsx::Obj({{"action", word}}));
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().Text(), kUnsupportedText);
  }
  EXPECT_FALSE(m->leases().Snapshot().lease);
}

TEST(ExecuteTest, Batches) {
  const std::string three = R"([{"action":"click","target":"@e1"},{"action":"click","target":"@e2"},
                                {"action":"click","target":"@e3"}])";
  const HelperAnswer notFound{.errorCode = "not_found", .errorMessage = "找不到控件"};
  struct Case {
    std::string name;
    std::string request;
    std::optional<testing::Confirmer::Answer> answer;
    std::string want;
    size_t wantExec;  // act.exec calls
  };
  const std::vector<Case> cases = {
      {"stops at the first failure", R"({"action":"batch","steps":)" + three + "}", {},
       R"({"total":3,"completed":2,"succeeded":1,"failed":1,"failedStep":2,"error":"找不到控件","aborted":null})", 2},
      {"goes on when asked", R"({"action":"batch","continueOnError":true,"steps":)" + three + "}", {},
       R"({"total":3,"completed":3,"succeeded":2,"failed":1,"failedStep":2})", 3},
      {"not past a refusal",
       R"({"action":"batch","continueOnError":true,"steps":[{"action":"click","target":"@e1","confirm":true},
          {"action":"click","target":"@e2"}]})",
       testing::Confirmer::Answer::kReject,
       R"({"total":2,"completed":1,"failed":1,"failedStep":1,"error":"用户已拒绝执行该高危动作并接管控制",
           "aborted":null})",
       0},
      {"not past an expiry",
       R"({"action":"batch","continueOnError":true,"steps":[{"action":"key","key":"ctrl+enter"},
          {"action":"click","target":"@e2"}]})",
       testing::Confirmer::Answer::kExpire,
       R"({"completed":1,"failed":1,"error":"高危动作等待用户确认超时，已自动取消"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecRig rig;
    auto* clock = static_cast<testing::FakeWallClock*>(rig.clock.get());
    rig.Script("act.exec", {.result = "{}"});
    rig.Script("act.exec", notFound);
    std::optional<testing::Confirmer> confirmer;
    if (c.answer) confirmer.emplace(*rig.m, *c.answer, clock);
    auto r = rig.Run(c.request);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_SUBSET(parse(c.want), *r);
    EXPECT_EQ(rig.Requests("act.exec").size(), c.wantExec);
    EXPECT_EQ(jsx::Get(*r, "steps").AsList()->size(), static_cast<size_t>(jsx::Num(jsx::Get(*r, "completed"))));
  }
}

TEST(ExecuteTest, BatchStopsAtAnEmergencyStop) {
  ExecRig rig;
  rig.Script("act.exec", {.result = "{}", .delay = 5s});
  auto run = std::async(std::launch::async, [&] {
    return rig.Run(R"({"action":"batch","continueOnError":true,"sessionId":"s1","steps":[
      {"action":"click","target":"@e1"},{"action":"click","target":"@e2"}]})");
  });
  ASSERT_TRUE(rig.fake->WaitRequests("act.exec", 1));
  rig.m->Stop("手机上按了停止");
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_SUBSET(parse(R"({"completed":1,"failed":1,"aborted":true,
      "error":"检测到人工介入急停，已立即停止自动操控并交还控制权（手机上按了停止）"})"),
                *r);
  EXPECT_EQ(rig.fake->Count("act.exec"), 1u);
}

TEST(ExecuteTest, BatchSleeps) {
  ExecRig rig;
  auto r = rig.Run(R"({"action":"batch","continueOnError":true,"steps":[{"action":"sleep","ms":0},
      {"action":"Sleep","duration":"300"},{"action":"sleep","duration":"soon"}]})");
  ASSERT_TRUE(r) << r.error().Text();
  const jsx::List& steps = *jsx::Get(*r, "steps").AsList();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(jsx::Str(jsx::Get(steps[0], "error")), "sleep 步骤需指定 duration（如 300ms）或 ms");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(steps[1], "ok")));
  EXPECT_EQ(jsx::Str(jsx::Get(steps[1], "action")), "sleep");
  EXPECT_GE(jsx::Num(jsx::Get(steps[1], "elapsedMs")), 300);
  EXPECT_FALSE(jsx::Str(jsx::Get(steps[2], "error")).empty());
  EXPECT_EQ(rig.ActionCalls().size(), 0u);
}

TEST(ExecuteTest, BatchStepRequests) {
  computerapi::BatchStep s{.Action = "click", .Target = "@e1", .Modifiers = {"shift"}, .Delta = -3, .Duration = "1s",
                           .MS = 5, .Max = 0, .Interactive = true, .WaitText = "好"};
  EXPECT_EQ(marshal(jsx::Value(batchStepToMap(" Mail ", "主窗口", "s1", s))),
            R"({"action":"click","right":false,"double":false,"clear":false,"enter":false,"confirm":false,)"
            R"("sessionId":"s1","app":"Mail","window":"主窗口","target":"@e1","modifiers":["shift"],)"
            R"("waitText":"好","delta":-3,"interactive":true})");
  s.App = " Notes ";
  EXPECT_EQ(jsx::Str(batchStepToMap("Mail", "", "", s)->Get("app")), "Notes");
  EXPECT_FALSE(batchStepToMap("", " ", "", s)->Has("window"));
}

TEST(ExecuteTest, HighRiskMessages) {
  struct Case {
    std::string message;
    highRiskMessage want;
  };
  const std::vector<Case> cases = {
      {"Mail|收件箱|发送|原因", {"Mail", "收件箱", "发送", "原因", ""}},
      {"Mail|收件箱|发送|原因|window=42", {"Mail", "收件箱", "发送", "原因", "42"}},
      {"Mail|收件箱|发送|原因|window=4294967296", {"Mail", "收件箱", "发送", "原因|window=4294967296", ""}},
      {"Mail|收件箱|发送|原因|window=7x", {"Mail", "收件箱", "发送", "原因|window=7x", ""}},
      {"| 标题 | |原因|更多", {"App", " 标题 ", "@e1", "原因|更多", ""}},
      {"只有原因", {"App", "", "@e1", "只有原因", ""}},
  };
  for (const auto& c : cases) {
    const highRiskMessage got = parseHighRiskHostMessage(c.message, "App", "@e1");
    EXPECT_EQ(std::tie(got.appName, got.windowTitle, got.elementLabel, got.reason, got.windowID),
              std::tie(c.want.appName, c.want.windowTitle, c.want.elementLabel, c.want.reason, c.want.windowID))
        << c.message;
  }
  const auto label = [](std::string_view action, std::string_view json) {
    return actionSummaryLabel(action, *parse(json).AsObject());
  };
  EXPECT_EQ(label("click", R"({"target":" @e2"})"), "点击  @e2");
  EXPECT_EQ(label("open", R"({"app":" ","target":" 微信 "})"), "打开 微信");
  EXPECT_EQ(label("focus", R"({"app":"Mail"})"), "切换窗口 Mail");
  EXPECT_EQ(label("key", R"({"key":3})"), "发送快捷键 ");
  EXPECT_EQ(label("wait", "{}"), "正在操作桌面");
}

TEST(ExecuteTest, TheLeaseAfterAnAction) {
  // The caller gives up during an input action: no lease is left.
  {
    ExecRig rig;
    rig.Script("act.exec", {.result = "{}", .delay = 2s});
    auto r = rig.Run(R"({"action":"click","target":"@e1","sessionId":"s1"})", 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "电脑未及时响应，请稍后重试");
    EXPECT_FALSE(rig.m->leases().Snapshot().lease);
    EXPECT_EQ(rig.m->Status({}, false).LastAbortReason, "调用方请求已取消或超时");
    ASSERT_TRUE(rig.fake->WaitRequests("act.abort", 1));
    auto next = rig.Run(R"({"action":"click","target":"@e1","sessionId":"s2"})");
    ASSERT_TRUE(next) << next.error().Text();
  }
  // Success: a hold the next action of anybody takes over; the overlay
  // stays up until the hold ends.
  {
    ExecRig rig;
    auto* clock = static_cast<testing::FakeWallClock*>(rig.clock.get());
    ASSERT_TRUE(rig.Run(R"({"action":"click","target":"@e1","sessionId":"s1"})"));
    auto held = rig.m->leases().Snapshot().lease;
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Holder, "session:s1");
    EXPECT_TRUE(rig.m->Summary().Controlled);
    auto other = rig.Run(R"({"action":"scroll","dir":"down"})");
    ASSERT_TRUE(other) << other.error().Text();
    held = rig.m->leases().Snapshot().lease;
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->Holder.starts_with("cli:"));
    ASSERT_TRUE(testing::Eventually([&] { return rig.fake->Count("overlay.hud") >= 1; }));
    for (const auto& h : rig.Requests("overlay.hud")) EXPECT_TRUE(jsx::Truthy(jsx::Get(h.params, "active")));
    ASSERT_TRUE(testing::Eventually([&] {
      clock->Advance(1s);
      return !rig.m->leases().Snapshot().lease;
    }));
    ASSERT_TRUE(testing::Eventually([&] {
      auto huds = rig.Requests("overlay.hud");
      return !huds.empty() && !jsx::Truthy(jsx::Get(huds.back().params, "active"));
    }));
  }
  // Failure: released at once, the overlay hidden with the preview withdrawn.
  {
    ExecRig rig;
    rig.Script("act.exec", {.errorCode = "not_found", .errorMessage = "找不到控件"});
    auto r = rig.Run(R"({"action":"click","target":"@e9","sessionId":"s1"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "找不到控件");
    EXPECT_FALSE(rig.m->leases().Snapshot().lease);
    ASSERT_TRUE(testing::Eventually([&] {
      auto huds = rig.Requests("overlay.hud");
      return !huds.empty() && !jsx::Truthy(jsx::Get(huds.back().params, "active")) &&
             jsx::Truthy(jsx::Get(huds.back().params, "withdrawPreview"));
    }));
  }
}

TEST(ExecuteTest, OneDriverAtATime) {
  ExecRig rig;
  rig.Script("act.exec", {.result = "{}", .delay = 500ms});
  auto first = std::async(std::launch::async,
                          [&] { return rig.Run(R"({"action":"click","target":"@e1","sessionId":"s1"})"); });
  ASSERT_TRUE(rig.fake->WaitRequests("act.exec", 1));
  // Another agent is refused at once, by name; the same session too.
  auto other = rig.Run(R"({"action":"type","text":"好","sessionId":"s2"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "远程电脑当前正由「修复登录页」操控中（剩余租约 30 秒），请等待其完成或执行 vesk computer stop");
  auto again = rig.Run(R"({"action":"click","target":"@e2","sessionId":"s1"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "当前会话上一条桌面操作尚未执行完毕，请等待完成后再发起新操作");
  // Reading goes on beside it.
  EXPECT_TRUE(rig.Run(R"({"action":"windows","sessionId":"s2"})"));
  EXPECT_TRUE(first.get());
  EXPECT_EQ(rig.fake->Count("act.exec"), 1u);
}

TEST(ExecuteTest, OverlayBurstsCollapse) {
  ExecRig rig;
  rig.Script("overlay.hud", {.result = "{}", .delay = 30ms}, 0);
  HelperRig::Connect(*rig.m);
  auto c = rig.m->peekConnectedClient();
  ASSERT_TRUE(c);
  for (int i = 0; i < 20; ++i) {
    rig.m->pushOverlayHud(c->client, c->token, true, "修复登录页", fmt::format("第 {} 步", i), false, i == 10);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(testing::Eventually([&] {
    auto huds = rig.Requests("overlay.hud");
    return !huds.empty() && jsx::Str(jsx::Get(huds.back().params, "step")) == "第 19 步";
  }));
  std::this_thread::sleep_for(100ms);
  const auto huds = rig.Requests("overlay.hud");
  EXPECT_LT(huds.size(), 20u);
  EXPECT_EQ(jsx::Str(jsx::Get(huds.back().params, "step")), "第 19 步");
  bool withdrawn = false;
  for (size_t i = 0; i < huds.size(); ++i) {
    withdrawn |= jsx::Truthy(jsx::Get(huds[i].params, "withdrawPreview"));
    // One call at a time: the next goes out after the reply to the last.
    if (i > 0) { EXPECT_GE(huds[i].atUs - huds[i - 1].atUs, 25'000) << i; }
  }
  EXPECT_TRUE(withdrawn) << "a withdraw request survives newer states until sent";
}

}  // namespace
}  // namespace vesk::computer
