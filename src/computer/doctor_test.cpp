// The fast model's operations (settings view, summary, update, connection
// test) and the diagnosis of desktop control.
#include <gtest/gtest.h>

#include "computer/fast_testing.h"
#include "computer/manager.h"
#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::FakeFastBackend;
using testing::HelperRig;

// Builds the manager on the rig's options with the given fast-model backend, where null means the
// host has none. With `helper` false the helper options are cleared, and desktop control then
// reports as unsupported. With true the rig's own options stay, so a test that wants a helper
// starts it on the rig first.
std::unique_ptr<Manager> make(HelperRig& rig, std::shared_ptr<FastAgentBackend> backend, bool helper) {
  return rig.Make([&](ManagerOptions& o) {
    o.fastBackend = std::move(backend);
    if (!helper) o.helper = {};
  });
}

// Stores the choice straight through the config and not through `UpdateFastModel`, so it adds
// nothing to the fake backend's reset count. The assertion inside returns only from this helper: a
// refused update marks the test failed, but the calling test runs on.
void choose(Manager& m, std::string agent = "claude", bool fast = false) {
  auto u = m.fastConfig().Update(
      {.enabled = true, .agent = std::move(agent), .model = "claude-haiku-4-5", .effort = "medium", .fast = fast});
  ASSERT_TRUE(u) << u.error().message;
}

// The backend's counters are the evidence here. `CatalogCalls` shows which operation fetches the
// catalog, and `Resets` shows which updates give up the warm worker.
TEST(FastModelOpsTest, SummaryComesFromTheCacheOnly) {
  HelperRig rig;
  auto backend = std::make_shared<FakeFastBackend>();
  auto m = make(rig, backend, false);
  choose(*m);
  EXPECT_EQ(m->FastModelSummary().Label, "Haiku") << "no catalog yet: the family name";
  EXPECT_EQ(backend->CatalogCalls(), 0);
  // This view is what loads the catalog, raising the count from 0 to 1. The summary after it then
  // has the full label "Haiku 4.5" and leaves the count at 1.
  EXPECT_TRUE(m->FastModelPublic(Within(5s)).Ready);
  EXPECT_EQ(backend->CatalogCalls(), 1);
  EXPECT_EQ(m->FastModelSummary().Label, "Haiku 4.5");
  EXPECT_EQ(backend->CatalogCalls(), 1);

  // A change that the warm worker cannot serve resets it and tells the overview.
  const int changes = rig.stateChanges;
  auto view = m->UpdateFastModel(Within(5s), {.model = std::string("claude-sonnet-4-5")});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->Model, "claude-sonnet-4-5");
  EXPECT_EQ(backend->Resets(), 1);
  EXPECT_GT(rig.stateChanges, changes);
  ASSERT_TRUE(m->UpdateFastModel(Within(5s), {.maxSteps = 9}));
  EXPECT_EQ(backend->Resets(), 1) << "budgets need no new worker";
  // The space and the "!" make this an invalid agent name, so the update comes back as an error
  // and not as a view.
  auto bad = m->UpdateFastModel(Within(5s), {.agent = std::string("Bad Agent!")});
  EXPECT_FALSE(bad);
}

// Runs one connection test per row. A row with `wantError` must be refused before the backend is
// asked; a row without it must lead to exactly one backend call that matches `wantCall`.
TEST(FastModelOpsTest, ConnectionTest) {
  struct Case {
    std::string name;
    bool backend = true;
    bool chosen = true;
    std::vector<computerapi::FastModelAgentInfo> catalog = testing::ReadyCatalog();
    // Left empty, these three fall back to the stored choice, as an unset `fast` does.
    std::string agent, model, effort;
    std::optional<bool> fast;
    std::string wantError;
    std::string wantCall;  // agent/model/effort/fast the backend was asked
  };
  // Only the first entry changes: the agent stays installed but is logged out and unavailable. The
  // error expected for it uses the catalog's display name, while an agent the catalog lacks is
  // named by its id, as "agy" is.
  auto notLoggedIn = testing::ReadyCatalog();
  notLoggedIn[0].LoggedIn = false;
  notLoggedIn[0].Available = false;
  // Here the one model offers fast mode, so a request for it ends in "/1". Against the ready
  // catalog the same request for the stored model ends in "/0", without an error.
  auto fastCodex = std::vector<computerapi::FastModelAgentInfo>{
      {.Kind = "codex", .Name = "Codex", .Installed = true, .LoggedIn = true, .Available = true,
       .Models = {{.Value = "gpt-5-mini", .Label = "GPT-5 mini", .Fast = true}}}};
  // Effort shows where the choice came from. The stored choice has "medium", which survives a
  // change of model within the same agent. Naming another agent, or having nothing stored, gives
  // "low" instead. The agent " Claude " also shows that the name is trimmed and lowercased.
  const std::vector<Case> cases = {
      {.name = "no backend", .backend = false, .wantError = "快速模型暂时不可用，请稍后重试"},
      {.name = "the stored choice", .wantCall = "claude/claude-haiku-4-5/medium/0"},
      {.name = "another model of the stored agent", .model = "claude-opus", .wantCall = "claude/claude-opus/medium/0"},
      {.name = "nothing chosen", .chosen = false, .wantError = "请先在设置 → 偏好设置 → 快速模型中选择一个模型"},
      {.name = "an agent without a model", .chosen = false, .agent = "claude",
       .wantError = "请先在设置 → 偏好设置 → 快速模型中选择一个模型"},
      {.name = "a given agent and model", .chosen = false, .agent = " Claude ", .model = "claude-haiku-4-5",
       .wantCall = "claude/claude-haiku-4-5/low/0"},
      {.name = "a bad agent", .agent = "Bad Agent!", .wantError = "不支持的 Agent：Bad Agent!"},
      {.name = "installed but not logged in", .catalog = notLoggedIn,
       .wantError = "Claude Code 当前未登录或未启用，无法连接测试"},
      {.name = "an agent not in the catalog", .agent = "agy", .model = "gemini",
       .wantError = "agy 当前未登录或未启用，无法连接测试"},
      {.name = "fast only where offered", .fast = true, .wantCall = "claude/claude-haiku-4-5/medium/0"},
      {.name = "a fast model", .catalog = fastCodex, .agent = "codex", .model = "gpt-5-mini", .fast = true,
       .wantCall = "codex/gpt-5-mini/low/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig;
    auto backend = std::make_shared<FakeFastBackend>();
    backend->SetCatalog(c.catalog);
    // The local `backend` exists even when the manager gets null, so the check that no call was
    // recorded works for that row too.
    auto m = make(rig, c.backend ? backend : nullptr, false);
    if (c.chosen) choose(*m);
    auto r = m->TestFastModel(Within(5s), c.agent, c.model, c.effort, c.fast);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.wantError);
      EXPECT_TRUE(backend->TestCalls().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    const auto calls = backend->TestCalls();
    // Stops the test before `calls[0]` is read from an empty list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(fmt::format("{}/{}/{}/{}", calls[0].agent, calls[0].model, calls[0].effort, calls[0].fast ? 1 : 0),
              c.wantCall);
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(r->LatencyMs, 12);
    EXPECT_EQ(r->Reply, "OK");
    EXPECT_EQ(r->Agent, calls[0].agent);
  }
  // The backend's failure comes back as it is.
  HelperRig rig;
  auto backend = std::make_shared<FakeFastBackend>();
  backend->SetTestOutcome({.latencyMs = 40, .error = Error(Code::kUnavailable, "快速模型连接中断，请重试")});
  auto m = make(rig, backend, false);
  choose(*m);
  // Nothing is given, so the stored choice is tested. It passes the checks, and the error can then
  // only be the outcome set on the backend.
  auto r = m->TestFastModel(Within(5s), "", "", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "快速模型连接中断，请重试");
}

// With neither helper nor backend, the diagnosis still returns a full answer. The one issue is the
// unsupported text, and the fast model's trouble appears only in its own block, not among the
// issues or hints.
TEST(DoctorTest, WithoutAHelper) {
  HelperRig rig;
  auto m = make(rig, nullptr, false);
  choose(*m);
  auto d = m->Doctor(Within(5s));
  EXPECT_FALSE(d.Supported);
  EXPECT_EQ(d.HostOS, "linux");
  EXPECT_EQ(d.Issues, std::vector<std::string>{std::string(kUnsupportedText)});
  EXPECT_TRUE(d.Hints.empty());
  EXPECT_GT(d.SystemBlockedCount, 0);
  // The fast-model block is there, built without a backend.
  EXPECT_TRUE(d.FastModel.Enabled);
  EXPECT_FALSE(d.FastModel.Ready);
  EXPECT_EQ(d.FastModel.Reason, "所选快速模型 Agent（claude）当前不可用，请检查安装与登录状态");
  // The same through `Execute`.
  auto viaExecute = m->Execute(Within(5s), jsx::Obj({{"action", "doctor"}}));
  ASSERT_TRUE(viaExecute);
  // Both sides are marshalled so that the JSON list is compared as text, order included.
  EXPECT_EQ(jsx::Marshal(jsx::Get(*viaExecute, "issues")).value(),
            jsx::Marshal(jsx::List{std::string(kUnsupportedText)}).value());
  EXPECT_FALSE(jsx::Get(*viaExecute, "fastModel").IsAbsent());
}

// Issues and hints are compared as whole lists, so their order is part of what is tested: screen
// lock, accessibility, screen recording, then the fast model.
TEST(DoctorTest, IssuesAndHints) {
  struct Case {
    std::string name;
    // JSON the rig's helper is started with. "{}" gives no issues, so permissions that are not
    // reported do not count as missing.
    std::string probe;
    bool chosen;
    bool ready;
    std::vector<std::string> issues, hints;
  };
  const std::string kLocked = "目标电脑当前处于锁屏或息屏状态";
  const std::string kUnlock = "请先解锁电脑屏幕后再执行桌面操控";
  const std::string kAX = "尚未开启「辅助功能」权限";
  const std::string kAXHint = "前往 系统设置 → 隐私与安全性 → 辅助功能，勾选 Vesk 并重新授权";
  const std::string kRec = "尚未开启「屏幕录制」权限";
  const std::string kRecHint = "前往 系统设置 → 隐私与安全性 → 屏幕录制，勾选 Vesk 后重启应用";
  const std::string kChoose = "如需启用 vesk computer do 极速闭环，请先在设置 → 偏好设置 → 快速模型中选择一个模型";
  // A model that was never chosen adds a hint but no issue, since only the fast loop needs it. One
  // that is chosen but not ready adds both.
  const std::vector<Case> cases = {
      {"all well", "{}", true, true, {}, {}},
      {"nothing chosen", "{}", false, true, {}, {kChoose}},
      {"locked and no permissions",
       R"({"screenLocked":true,"permissions":{"accessibility":false,"screenRecording":false,"automation":true}})",
       false, true, {kLocked, kAX, kRec}, {kUnlock, kAXHint, kRecHint, kChoose}},
      {"no screen recording, the model not ready",
       R"({"permissions":{"accessibility":true,"screenRecording":false,"automation":true}})", true, false,
       {kRec, "Claude Code 尚未登录，请先登录或改选其他已登录 Agent"},
       {kRecHint, "请在设置 → 偏好设置 → 快速模型中选择一个已登录可用的模型"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig;
    rig.StartHelper(c.probe);
    auto backend = std::make_shared<FakeFastBackend>();
    if (!c.ready) {
      auto catalog = testing::ReadyCatalog();
      catalog[0].LoggedIn = false;
      catalog[0].Available = false;
      backend->SetCatalog(catalog);
    }
    auto m = make(rig, backend, true);
    if (c.chosen) choose(*m);
    HelperRig::Connect(*m);
    auto d = m->Doctor(Within(10s));
    EXPECT_TRUE(d.Supported);
    EXPECT_TRUE(d.HelperRunning);
    EXPECT_EQ(d.Issues, c.issues);
    EXPECT_EQ(d.Hints, c.hints);
    EXPECT_EQ(d.HelperMode, "helper");
    EXPECT_EQ(d.Displays.size(), 1u);
  }
  // A helper that is not running.
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make([](ManagerOptions& o) {
    // The helper stays configured but every dial fails. That keeps `Supported` true and makes the
    // first issue "not started", unlike the cleared options in `WithoutAHelper`.
    o.helper.dial = [](const Scope&, const std::string&) -> Result<osutil::UniqueFd> {
      return Fail(Code::kUnavailable, "connection refused");
    };
  });
  auto d = m->Doctor(Within(10s));
  EXPECT_TRUE(d.Supported);
  ASSERT_FALSE(d.Issues.empty());
  EXPECT_EQ(d.Issues[0], "电脑控制尚未启动");
  EXPECT_EQ(d.Hints[0], "请在电脑上打开 Vesk 后重试");
}

}  // namespace
}  // namespace vesk::computer
