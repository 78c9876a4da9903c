/*
 * Checks how a wanted model and effort are matched against what the agent offers, how option
 * updates change the state, and what command line and environment a text-only worker gets. The
 * target tests run applyTargetConfig on a fake TargetOps that records calls and log lines, so they
 * need no process. The tests on CodeBuddyTest rely on its clean home and caches, because
 * applySessionState also updates the cached models and the text-only hooks look up the installed
 * program. The last test starts a child process and reads back the log it wrote.
 */
#include "codebuddy/runtime.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codebuddy/test_fixture.h"

namespace vesk::codebuddy {
namespace {

using acpruntime::ConfigState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The name is derived from the value, "a" giving "a name", so a test can tell whether the id or
// the display name was stored. The value is copied, not moved, because the name is built from it
// afterwards.
acp::ConfigOptionChoice choice(std::string value, std::string meta = "") {
  return {.value = value, .name = value + " name", .meta = std::move(meta)};
}

// A "model" option over `models` (each with its `_meta`) and, when given, an
// effort option (category "thinking") over `efforts`.
ConfigState stateOf(std::string current, std::vector<std::pair<std::string, std::string>> models,
                    std::vector<std::string> efforts = {}, std::string effort = "") {
  ConfigState c;
  acp::ConfigOption m{.id = "model", .category = "model", .currentValue = current};
  for (auto& [v, meta] : models) m.options.push_back(choice(v, meta));
  std::vector<acp::ConfigOption> opts{m};
  // Without efforts there is no effort option at all, which leaves the model's meta as the only
  // possible source of a list.
  if (!efforts.empty()) {
    acp::ConfigOption e{.id = "reasoning_effort", .category = "thinking", .currentValue = effort};
    for (const std::string& v : efforts) e.options.push_back(choice(v));
    opts.push_back(e);
  }
  // Goes through the real function, so the model and effort of the state are parsed as they would
  // be from an agent's reply.
  applyConfigOptionsToState(c, opts);
  return c;
}

// A `_meta` that yields the efforts low and high.
constexpr const char* kLowHigh = R"({"effortOptions":[{"value":"low"},{"value":"high"}]})";

// Each row pairs an offered state and a wish with the expected requests and log line. The row
// where the meta lacks the effort shows the precedence: the effort option lists "max", but the
// model's meta lists only low and high, so "max" is not sent.
TEST(TargetConfigTest, ModelsAndEffortsAsTheAgentOffersThem) {
  struct Case {
    std::string name;
    ConfigState state;
    std::string model, effort;
    // Refuses model requests only; effort requests still succeed, so a row can show whether the
    // effort is sent after a failed model switch.
    bool failModel = false;
    std::vector<std::string> calls;  // "model=X" / "effort=Y"
    std::string log;                 // a part of the one log line, or empty for none
  } cases[] = {
      {"listed model", stateOf("a", {{"a", ""}, {"b", ""}}), "B", "", false, {"model=B"}, ""},
      {"same model in another case", stateOf("a", {{"a", ""}}), " A ", "", false, {}, ""},
      {"unlisted model keeps the default", stateOf("a", {{"a", ""}}), "zzz", "", false, {},
       R"(CodeBuddy 会话 s1 初始模型 "zzz" 不在可用列表中，保留默认模型 "a")"},
      {"no list at all still tries", ConfigState{}, "m", "", false, {"model=m"}, ""},
      {"effort in the model's meta", stateOf("a", {{"a", kLowHigh}}), "", "High", false, {"effort=high"}, ""},
      {"effort the model's meta lacks", stateOf("a", {{"a", kLowHigh}}, {"low", "max"}), "", "max", false, {},
       R"(当前模型 "a" 不支持初始推理强度 "max"，保留默认设置)"},
      {"effort list of the effort option", stateOf("a", {{"a", ""}}, {"low", "max"}), "", "max", false,
       {"effort=max"}, ""},
      {"current effort", stateOf("a", {{"a", kLowHigh}}, {"low", "high"}, "high"), "", "high", false, {}, ""},
      {"off means none", stateOf("a", {{"a", kLowHigh}}), "", "off", false, {}, ""},
      {"failed switch, no effort list: effort not sent", ConfigState{}, "m", "high", true, {"model=m"},
       R"(切换初始模型 "m" 失败，降级保留默认模型 ""：no such model)"},
      {"failed switch, effort list known: effort sent", stateOf("a", {{"a", ""}, {"b", ""}}, {"high"}), "b", "high",
       true, {"model=b", "effort=high"}, "失败，降级保留默认模型"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls, logs;
    TargetOps ops{.session = "s1",
                  .state = [&] { return c.state; },
                  .apply = [&](const std::string& m, const std::string& e) -> acpruntime::RtStatus {
                    // One string is enough for a call, because applyTargetConfig sends model and
                    // effort separately and leaves the other argument empty.
                    calls.push_back(m.empty() ? "effort=" + e : "model=" + m);
                    if (!m.empty() && c.failModel)
                      return std::unexpected(acpruntime::RuntimeError::Fail(400, "no such model"));
                    return {};
                  },
                  .log = [&](const std::string& l) { logs.push_back(l); }};
    applyTargetConfig(ops, c.model, c.effort, "初始");
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.log.empty()) {
      EXPECT_THAT(logs, IsEmpty()) << c.name;
    } else {
      // An assertion, not an expectation, since logs[0] below would be out of range on an empty
      // list. A failure here also skips the remaining rows.
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_THAT(logs[0], HasSubstr(c.log)) << c.name;
    }
  }
}

TEST(ConfigStateTest, OptionsSetModelAndEffort) {
  ConfigState c;
  applyConfigOptionsToState(c, {{.id = "m", .category = "model", .currentValue = "gpt", .options = {choice("gpt")}},
                                {.id = "level", .category = "reasoning_effort", .currentValue = " High "},
                                {.id = "permission_mode", .currentValue = "bypass"}});
  // The ids "m" and "level" are recognised by their categories alone, and " High " is trimmed and
  // lowered. The permission option sets neither model nor effort but is still stored, which makes
  // three options.
  EXPECT_EQ(c.ModelConfigID, "m");
  EXPECT_EQ(c.ModelID, "gpt");
  EXPECT_EQ(c.ModelRaw, "gpt name");
  EXPECT_EQ(c.EffortConfigID, "level");
  EXPECT_EQ(c.Effort, "high");
  EXPECT_EQ(c.ConfigOptions.size(), 3u);

  // An update without an effort option clears the effort; an empty one
  // changes nothing.
  applyConfigOptionsToState(c, {{.id = "model", .currentValue = "other"}});
  // This option has no category, so its id is what identifies it. It has no choices either, so the
  // raw name falls back to the id.
  EXPECT_EQ(c.ModelID, "other");
  EXPECT_EQ(c.ModelRaw, "other");
  EXPECT_EQ(c.Effort, "");
  applyConfigOptionsToState(c, {});
  EXPECT_EQ(c.ModelID, "other");
}

TEST(ConfigStateTest, AvailabilityFromOptionsAndModels) {
  ConfigState c = stateOf("a", {{"a", kLowHigh}});
  EXPECT_EQ(modelAvailableInState(c, " A "), std::pair(true, true));
  // Known but not listed, in contrast to the next line, where no list exists and the first flag is
  // false as well.
  EXPECT_EQ(modelAvailableInState(c, "b"), std::pair(true, false));
  EXPECT_EQ(modelAvailableInState(ConfigState{}, "b"), std::pair(false, false));
  // This state has no config options, so AvailModels alone must answer for the model and, through
  // its meta, for the effort.
  ConfigState models;
  models.AvailModels = {{.modelId = "x", .meta = kLowHigh}};
  models.ModelID = "x";
  EXPECT_EQ(modelAvailableInState(models, "X"), std::pair(true, true));
  EXPECT_EQ(effortSupportedInState(models, "LOW"), std::pair(true, true));
  EXPECT_EQ(effortSupportedInState(models, "max"), std::pair(true, false));
  EXPECT_EQ(effortSupportedInState(ConfigState{}, "low"), std::pair(false, false));
}

using SessionStateTest = CodeBuddyTest;

TEST_F(SessionStateTest, TheOptionsModelWinsOverTheNamedCurrentModel) {
  acpruntime::Session s("/w", false);
  // The two sources disagree on purpose: the models name "named" as current, the model option says
  // "opt".
  acp::SessionStateResult r{.sessionId = "s1",
                            .models = acp::ModelsInfo{.availableModels = {{.modelId = "named", .name = "Named"},
                                                                          {.modelId = "opt", .name = "Opt"}},
                                                      .currentModelId = "named"},
                            .configOptions = {{.id = "model", .category = "model", .currentValue = "opt"}}};
  applySessionState(s, &r);
  auto [model, raw, effort, size] = s.ModelState();
  EXPECT_EQ(model, "opt");

  // A second session is needed, because the first already holds "opt" and the named current model
  // only fills an empty one.
  acpruntime::Session bare("/w", false);
  r.configOptions.clear();
  applySessionState(bare, &r);
  std::tie(model, raw, effort, size) = bare.ModelState();
  EXPECT_EQ(model, "named");
  EXPECT_EQ(raw, "Named");
}

using TextOnlyTest = CodeBuddyTest;

TEST_F(TextOnlyTest, NoToolsNoSettingsAndItsOwnHome) {
  // Has to run before install: the command is looked up while the hooks are built, so a missing
  // program shows at once.
  EXPECT_FALSE(textOnlyHooks(home_.Path("w"), {}));  // no program
  const std::string bin = exe("bin/codebuddy");
  install(bin);
  auto h = textOnlyHooks(home_.Path("w"), {});
  ASSERT_TRUE(h);
  const std::vector<std::string> want{bin, "--acp", "--permission-mode", "default", "--tools", "",
                                      "--strict-mcp-config", "--setting-sources", ""};
  // Both permission modes must give the same command line, since the hook ignores its argument.
  for (bool skip : {true, false}) {
    auto argv = h->CommandSpec(skip);
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, want) << skip;
  }
  std::vector<std::string> env = h->BuildEnv(bin, "");
  EXPECT_THAT(env, ::testing::Contains("CODEBUDDY_HOME=" + home_.Path("w")));
  EXPECT_THAT(env, ::testing::Contains("CODEBUDDY_CONFIG_DIR=" + home_.Path("w")));
  EXPECT_TRUE(h->AcceptEmptyStopReason);
  // Fallback loading, rebinding and later switches are set only by the full runtime's hooks;
  // finding one here would mean it had moved into the shared base.
  EXPECT_FALSE(h->FallbackLoadOnResume);
  EXPECT_FALSE(h->AuthRebind);
  EXPECT_FALSE(h->ApplyConfigSwitch);
}

TEST_F(TextOnlyTest, ARealProcessRunsInTheWorkersHome) {
  install(FAKE_CODEBUDDY);
  // Set before the first session is created, so that the child process finds it in its
  // environment.
  env_.Set("FAKE_CODEBUDDY_LOG", home_.Path("fake.log").c_str());
  const std::string worker = home_.Path("worker");
  const std::string cwd = home_.Path("code/demo/app");
  std::filesystem::create_directories(cwd);
  auto rt = NewTextOnlyRuntime(worker, {});
  ASSERT_TRUE(rt) << rt.error().msg;
  // A wanted model is applied directly; one the agent refuses fails the create.
  auto [bad, badErr] = (*rt)->Create(cwd, "no-such-model", "", "", {}, true);
  EXPECT_TRUE(bad.empty());
  ASSERT_TRUE(badErr);
  auto [id, err] = (*rt)->Create(cwd, "deepseek-v4-pro", "", "say:只有文字", {}, true);
  // The error may be absent even when the id is empty, so it is tested before its message is read.
  ASSERT_FALSE(id.empty()) << (err ? err->msg : "");
  auto snap = (*rt)->Snapshot(id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->ModelID, "deepseek-v4-pro");
  const std::string log = testkit::ReadAll(home_.Path("fake.log"));
  // Only the first line is decoded; it is a JSON object with the arguments and environment of the
  // first process started.
  auto first = jsx::Decode(log.substr(0, log.find('\n')));
  ASSERT_TRUE(first) << log;
  std::vector<std::string> argv;
  for (const jsx::Value& a : *jsx::Get(*first, "argv").AsList()) argv.push_back(jsx::Str(a));
  // The program's own path is not part of the logged arguments, unlike in the hook's command line.
  EXPECT_THAT(argv, ElementsAre("--acp", "--permission-mode", "default", "--tools", "", "--strict-mcp-config",
                                "--setting-sources", ""));
  EXPECT_EQ(jsx::Str(jsx::Path(*first, {"env", "CODEBUDDY_HOME"})), worker);
  EXPECT_EQ(jsx::Str(jsx::Path(*first, {"env", "CODEBUDDY_CONFIG_DIR"})), worker);
}

}  // namespace
}  // namespace vesk::codebuddy
