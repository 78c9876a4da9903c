// The fast model's settings: loading and repairing the file, the checks of
// an update and when it resets the backend, and the views built from a
// catalog.
#include "computer/fast_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace vesk::computer {
namespace {

using computerapi::FastModelAgentInfo;
using computerapi::FastModelConfig;
using computerapi::FastModelOption;

// Only `SupportsFastMode` is asked here.
class FakeBackend final : public FastAgentBackend {
 public:
  std::vector<FastModelAgentInfo> Catalog(const Scope&) override { return {}; }
  void ResetHotSession() override {}
  Result<std::string> StreamTurn(const Scope&, const FastTurnRequest&,
                                 const std::function<bool(std::string_view)>&) override {
    return Fail(Code::kUnsupported, "not here");
  }
  bool SupportsFastMode(std::string_view agent) override {
    ++asked;
    return agent == "codex";
  }
  FastTestOutcome TestConnection(const Scope&, std::string_view, std::string_view, std::string_view, bool) override {
    return {};
  }
  // Counts the `SupportsFastMode` calls, so that a test can tell an answer taken from the catalog
  // from one asked of the backend.
  int asked = 0;
};

// None when the file cannot be opened and "" when it is empty, so comparing two results also
// notices a file that appeared or vanished.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The `{}` is the default-constructed end-of-stream iterator: everything up to the end is read,
  // byte for byte.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Works for configurations, summaries and public views alike. The comparison is on JSON text, so
// the order of the members and the ones left out count as well as their values.
std::string Encoded(const auto& r) { return *jsx::Marshal(jsx::Value(computerapi::ToJSON(r))); }

// Loading never refuses: each case names what the store holds after the constructor has repaired,
// defaulted or ignored the file.
TEST(FastConfigTest, Loading) {
  struct Case {
    std::string name, fileName, file;
    FastModelConfig want;
  };
  // Budgets of 0 or absent become the defaults 15 and 60, while others move to the nearest bound:
  // 2 steps become 3, 31 become 30, and 301 seconds become 300. `enabled` does not survive a
  // missing agent or model, though a valid agent and effort are kept without it. One member of the
  // wrong type discards the whole file, so the valid "claude" next to `"enabled":"yes"` is gone
  // too.
  const Case cases[] = {
      {"no file", "", "", {.MaxSteps = 15, .TimeoutSec = 60}},
      {"budgets of 0 and none", "fast-model.json", R"({"maxSteps":0})", {.MaxSteps = 15, .TimeoutSec = 60}},
      {"budgets too small", "fast-model.json", R"({"maxSteps":2,"timeoutSec":5})", {.MaxSteps = 3, .TimeoutSec = 10}},
      {"budgets too large", "fast-model.json", R"({"maxSteps":31,"timeoutSec":301})",
       {.MaxSteps = 30, .TimeoutSec = 300}},
      {"enabled without a model", "fast-model.json", R"({"enabled":true,"agent":" Codex ","effort":"HIGH"})",
       {.Agent = "codex", .Effort = "high", .MaxSteps = 15, .TimeoutSec = 60}},
      {"agent auto", "fast-model.json", R"({"enabled":true,"agent":"AUTO","model":"gpt-5"})",
       {.MaxSteps = 15, .TimeoutSec = 60}},
      {"a bad kind and effort", "fast-model.json", R"({"agent":"co dex","model":"m","effort":"x!"})",
       {.MaxSteps = 15, .TimeoutSec = 60}},
      {"a model with a control character", "fast-model.json", "{\"agent\":\"claude\",\"model\":\"a\\u0085b\"}",
       {.Agent = "claude", .MaxSteps = 15, .TimeoutSec = 60}},
      {"a whole choice", "fast-model.json",
       R"({"enabled":true,"agent":"claude","model":" claude-haiku-4-5 ","fast":true,"maxSteps":20,"timeoutSec":90})",
       {.Enabled = true, .Agent = "claude", .Model = "claude-haiku-4-5", .Fast = true, .MaxSteps = 20,
        .TimeoutSec = 90}},
      {"an older name", "computer-fast.json", R"({"enabled":true,"agent":"Codex","model":"gpt-5-mini"})",
       {.Enabled = true, .Agent = "codex", .Model = "gpt-5-mini", .MaxSteps = 15, .TimeoutSec = 60}},
      {"the oldest name", "computer-fast-model.json", R"({"agent":"agy"})",
       {.Agent = "agy", .MaxSteps = 15, .TimeoutSec = 60}},
      {"not JSON", "fast-model.json", "{", {.MaxSteps = 15, .TimeoutSec = 60}},
      {"a wrong type", "fast-model.json", R"({"enabled":"yes","agent":"claude"})", {.MaxSteps = 15, .TimeoutSec = 60}},
  };
  for (const Case& c : cases) {
    // A new directory for each case: migration writes fast-model.json, which the next case would
    // otherwise load instead of its own file.
    testkit::TempDir tmp;
    if (!c.fileName.empty()) tmp.Write(c.fileName, c.file);
    FastConfigStore s(tmp.path());
    EXPECT_EQ(Encoded(s.Config()), Encoded(c.want)) << c.name;
    // Both older names begin with "computer-fast", and the current name "fast-model.json" does
    // not.
    const bool migrated = c.fileName.starts_with("computer-fast");
    if (migrated) {
      EXPECT_EQ(ReadFile(tmp.Path(c.fileName)), c.file) << c.name << ": the older file stays";
      auto written = ReadFile(tmp.Path("fast-model.json"));
      ASSERT_TRUE(written) << c.name;
      // The new file holds the repaired settings and not a copy of the old bytes: "Codex" is
      // written as "codex", with the budgets 15 and 60 filled in.
      EXPECT_EQ(*written, *jsx::MarshalIndent(jsx::Value(computerapi::ToJSON(c.want)))) << c.name;
    } else if (c.fileName.empty()) {
      EXPECT_FALSE(ReadFile(tmp.Path("fast-model.json"))) << c.name << ": loading writes nothing";
    }
  }
}

// Every case starts from the same enabled choice and must leave both the settings in memory and
// the bytes on disk as they were.
TEST(FastConfigTest, UpdateRefusalsChangeNothing) {
  struct Case {
    std::string name;
    FastModelUpdate u;
    std::string want;
  };
  // An update is stricter than loading: 2 steps are refused here, where a file with the same value
  // is raised to 3. The model of 161 bytes is one over the limit. Naming "codex" alone fails
  // because a change of agent drops the old agent's model, and an enabled configuration needs one.
  const Case cases[] = {
      {"agent auto", {.agent = " Auto "}, "请指定快速模型所属的 Agent 与模型"},
      {"a bad agent", {.agent = "my agent"}, "不支持的快速模型 Agent，请选择已登录的 Agent"},
      {"a bad model", {.model = "a\nb"}, "快速模型标识无效，请重新选择模型"},
      {"a long model", {.model = std::string(161, 'm')}, "快速模型标识无效，请重新选择模型"},
      {"switching agents without a model", {.agent = "codex"}, "启用快速模型时必须明确指定具体模型"},
      {"enabled with the agent cleared", {.agent = ""}, "启用快速模型时必须明确指定 Agent 与模型"},
      {"a bad effort", {.effort = "very high"}, "快速模型推理强度参数无效"},
      {"two steps", {.maxSteps = 2}, "单次最大步数需在 3 到 30 之间"},
      {"negative steps", {.maxSteps = -1}, "单次最大步数需在 3 到 30 之间"},
      {"a short time-out", {.timeoutSec = 9}, "单次超时秒数需在 10 到 300 之间"},
      {"a long time-out", {.timeoutSec = 301}, "单次超时秒数需在 10 到 300 之间"},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    FastConfigStore s(tmp.path());
    // The start has to be enabled: clearing the agent is refused only in that state, and is
    // accepted together with `enabled = false` in the next test.
    ASSERT_TRUE(s.Update({.enabled = true, .agent = "claude", .model = "claude-haiku-4-5", .fast = true}));
    const auto before = ReadFile(tmp.Path("fast-model.json"));
    const FastModelConfig cfg = s.Config();
    auto got = s.Update(c.u);
    // This must be an ASSERT, as the next line reads `error()`, which a successful result does not
    // have.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
    EXPECT_EQ(s.Config(), cfg) << c.name;
    EXPECT_EQ(ReadFile(tmp.Path("fast-model.json")), before) << c.name;
  }
}

TEST(FastConfigTest, UpdatesAndResets) {
  struct Case {
    std::string name;
    FastModelUpdate u;
    bool reset;
  };
  // Values are compared after normalising. "CLAUDE" equals the stored "claude" and resets nothing,
  // while "High" becomes "high" and differs from the stored "low". The budgets are no part of what
  // a warm worker was started with.
  const Case cases[] = {
      {"steps only", {.maxSteps = 20}, false},
      {"time-out only", {.timeoutSec = 120}, false},
      {"the same agent in capitals", {.agent = "CLAUDE"}, false},
      {"the effort", {.effort = "High"}, true},
      {"the model", {.model = "claude-sonnet-4-5"}, true},
      {"the fast flag", {.fast = false}, true},
      {"switching off", {.enabled = false}, true},
      {"another agent and model", {.agent = "codex", .model = "gpt-5-mini"}, true},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    FastConfigStore s(tmp.path());
    // The choice is stored while still switched off, so that the second update changes nothing but
    // `enabled` and its reset flag can be judged alone.
    ASSERT_TRUE(s.Update({.agent = "claude", .model = "claude-haiku-4-5", .effort = "low", .fast = true}));
    auto on = s.Update({.enabled = true});
    ASSERT_TRUE(on);
    EXPECT_FALSE(on->reset) << "switching on alone resets nothing";
    auto got = s.Update(c.u);
    // The streamed operands are evaluated only when the assertion fails, so `error()` is not
    // called on a success.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->reset, c.reset) << c.name;
    EXPECT_EQ(s.Config(), got->config) << c.name;
    // A second store on the same directory has only the file to go by, which shows that the update
    // reached the disk.
    FastConfigStore again(tmp.path());
    EXPECT_EQ(again.Config(), got->config) << c.name << ": saved";
  }

  testkit::TempDir tmp;
  FastConfigStore s(tmp.path());
  ASSERT_TRUE(s.Update({.enabled = true, .agent = "claude", .model = "m", .effort = "low", .fast = true}));
  // Only agent and model are given: the fast flag and the effort "low" belonged to "claude" and
  // must not carry over to "codex".
  auto switched = s.Update({.agent = "codex", .model = "gpt-5"});
  ASSERT_TRUE(switched);
  EXPECT_FALSE(switched->config.Fast) << "a new agent starts without its fast mode";
  EXPECT_EQ(switched->config.Effort, "") << "nor the old agent's effort";
  // Clearing the agent passes here because the same update switches the model off. The stored
  // "gpt-5" goes with it.
  auto off = s.Update({.enabled = false, .agent = ""});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->config.Model, "") << "no model without an agent";

  const std::string file = tmp.Path("fast-model.json");
  // The mask drops the file type's extra bits such as set-user-ID and sticky. What remains must be
  // exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  auto bytes = ReadFile(file);
  ASSERT_TRUE(bytes);
  // Empty agent, model and effort and a false `fast` are left out, but `enabled` is written even
  // when false, and the budgets even at their defaults. The text ends in a newline.
  EXPECT_EQ(*bytes, "{\n  \"enabled\": false,\n  \"maxSteps\": 15,\n  \"timeoutSec\": 60\n}\n");
}

TEST(FastConfigTest, ADamagedFileIsKeptAside) {
  testkit::TempDir tmp;
  tmp.Write("fast-model.json", "{\"enabled\":");
  FastConfigStore s(tmp.path());
  // The save must succeed although the file on disk cannot be decoded, and it moves the old
  // content aside before replacing it.
  ASSERT_TRUE(s.Update({.maxSteps = 5}));
  int aside = 0;
  // The end of the kept file's name is not fixed, so the test looks for the prefix and counts the
  // matches: exactly one copy, with the original bytes.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (!e.path().filename().string().starts_with("fast-model.json.corrupt-")) continue;
    ++aside;
    EXPECT_EQ(ReadFile(e.path()), "{\"enabled\":");
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(FastConfigStore(tmp.path()).Config().MaxSteps, 5);

  // With an empty directory name there is no file to write, and an update still succeeds and is
  // seen by `Config`.
  FastConfigStore memory("");
  ASSERT_TRUE(memory.Update({.maxSteps = 7}));
  EXPECT_EQ(memory.Config().MaxSteps, 7);
}

TEST(FastConfigTest, Views) {
  // The entries cover the states a view must tell apart: "agy" is disabled, "codebuddy" not
  // installed, "acme" logged in but not available, and "zed" installed but not logged in. "claude"
  // and "codex" are ready.
  const std::vector<FastModelAgentInfo> catalog = {
      {.Kind = "claude", .Name = "Claude Code", .Installed = true, .LoggedIn = true, .Available = true,
       .Models = {{.Value = "claude-haiku-4-5", .Label = "Haiku 4.5（最快）"}}},
      {.Kind = "codex", .Name = "Codex", .Installed = true, .LoggedIn = true, .Available = true,
       .Models = {{.Value = "gpt-5-mini", .Label = "GPT-5 mini", .Fast = true}, {.Value = "gpt-5", .Label = "GPT-5"}}},
      {.Kind = "agy", .Name = "Antigravity", .Installed = true, .LoggedIn = true, .Disabled = true},
      {.Kind = "codebuddy", .Name = "WorkBuddy", .Installed = false},
      {.Kind = "acme", .Name = "Acme", .Installed = true, .LoggedIn = true},
      {.Kind = "zed", .Name = "Zed", .Installed = true},
  };
  struct Case {
    std::string name;
    FastModelUpdate choice;
    std::string summary, view;
  };
  // An empty `summary` or `view` is not checked. A `view` starting with "{" is the whole JSON, any
  // other is the expected reason. Without a chosen effort the views report "low". A model is found
  // whatever its case, so "CLAUDE-HAIKU-4-5" gets its catalog label but keeps the user's spelling.
  const Case cases[] = {
      {"not chosen", {}, R"({"enabled":false,"label":"不启用"})",
       R"({"enabled":false,"maxSteps":15,"timeoutSec":60,"ready":false,"reason":"请先在设置 → 偏好设置 → 快速模型中选择一个模型"})"},
      {"ready, label without its remark",
       {.enabled = true, .agent = "claude", .model = "CLAUDE-HAIKU-4-5", .fast = true},
       R"({"enabled":true,"agent":"claude","model":"CLAUDE-HAIKU-4-5","label":"Haiku 4.5","effort":"low"})",
       R"({"enabled":true,"agent":"claude","model":"CLAUDE-HAIKU-4-5","fast":true,"maxSteps":15,"timeoutSec":60,)"
       R"("effectiveAgent":"claude","effectiveModel":"CLAUDE-HAIKU-4-5","effectiveEffort":"low","ready":true})"},
      {"a listed fast model", {.enabled = true, .agent = "codex", .model = "gpt-5-mini", .effort = "high", .fast = true},
       R"({"enabled":true,"agent":"codex","model":"gpt-5-mini","label":"GPT-5 mini","effort":"high","fast":true})", ""},
      {"a model the catalog does not list is not fast",
       {.enabled = true, .agent = "codex", .model = "gpt-9", .fast = true},
       R"({"enabled":true,"agent":"codex","model":"gpt-9","label":"gpt-9","effort":"low"})", ""},
      {"switched off in the settings", {.enabled = true, .agent = "agy", .model = "gemini-3"},
       R"({"enabled":true,"agent":"agy","model":"gemini-3","label":"gemini-3","effort":"low"})",
       R"(Antigravity 已在设置中停用，请重新启用或改选其他已登录 Agent)"},
      {"not installed", {.enabled = true, .agent = "codebuddy", .model = "m"}, "",
       R"(WorkBuddy 尚未安装，请先安装或改选其他已登录 Agent)"},
      {"logged in but not available", {.enabled = true, .agent = "acme", .model = "m"}, "", R"(Acme 当前暂不可用)"},
      {"not logged in", {.enabled = true, .agent = "zed", .model = "m"}, "",
       R"(Zed 尚未登录，请先登录或改选其他已登录 Agent)"},
      {"not in the catalog", {.enabled = true, .agent = "gone", .model = "m"}, "",
       R"(所选快速模型 Agent（gone）当前不可用，请检查安装与登录状态)"},
  };
  for (const Case& c : cases) {
    FastConfigStore s("");
    ASSERT_TRUE(s.Update(c.choice)) << c.name;
    FakeBackend backend;
    if (!c.summary.empty()) {
      EXPECT_EQ(Encoded(s.Summary(&backend, catalog)), c.summary) << c.name;
    }
    auto view = s.BuildPublic(&backend, catalog);
    if (c.view.starts_with("{")) {
      // The agent list would repeat the whole catalog in the expected JSON, so it is emptied here.
      // The branch below checks its length instead.
      view.Agents.clear();
      EXPECT_EQ(Encoded(view), c.view) << c.name;
    } else if (!c.view.empty()) {
      EXPECT_FALSE(view.Ready) << c.name;
      EXPECT_EQ(view.Reason, c.view) << c.name;
      EXPECT_EQ(view.Agents.size(), catalog.size()) << c.name;
    }
  }
}

// The backend is asked when the catalog names no models for the agent. Where it lists some, as
// "codex" does in the test above, an unlisted model such as "gpt-9" has no fast mode, although
// this backend would say yes.
TEST(FastConfigTest, FastModeOfUnlistedModels) {
  FakeBackend backend;
  const std::vector<FastModelAgentInfo> catalog = {{.Kind = "codex", .Name = "Codex"}};
  EXPECT_TRUE(lookupFastModel(&backend, catalog, "codex", "any").fast) << "an agent listing no models asks";
  EXPECT_EQ(backend.asked, 1);
  // Agent kinds are matched without regard to case, and the pointer refers to an element of
  // `catalog`, which therefore has to outlive the result.
  EXPECT_NE(lookupFastModel(&backend, catalog, "CODEX", "x").agent, nullptr);
  EXPECT_FALSE(lookupFastModel(nullptr, catalog, "codex", "any").fast) << "no backend, no fast mode";
  EXPECT_FALSE(lookupFastModel(&backend, {}, "claude", "any").fast);
  EXPECT_EQ(lookupFastModel(&backend, {}, "claude", "any").agent, nullptr);
}

TEST(FastConfigTest, ShortLabels) {
  struct Case {
    std::string_view model, label, want;
  };
  // A remark is cut with ASCII or full-width brackets, but a label that begins with a bracket
  // stays whole, as nothing would be left before it. A label of blanks counts as none, and then
  // the model id decides: "claude-3-OPUS" gives "Opus", and an id without a family name is
  // returned trimmed.
  const Case cases[] = {
      {"x", "Sonnet 4.5 (推荐)", "Sonnet 4.5"},
      {"x", " GPT-5（快） ", "GPT-5"},
      {"x", "(beta) Neon", "(beta) Neon"},
      {"claude-haiku-4-5", "", "Haiku"},
      {"claude-3-OPUS", "  ", "Opus"},
      {"hydrogen-sonnet", "", "Hydrogen"},
      {" gpt-5-mini ", "", "gpt-5-mini"},
      {"  ", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFastModelLabel(c.model, c.label), c.want) << c.label << c.model;
}

}  // namespace
}  // namespace vesk::computer
