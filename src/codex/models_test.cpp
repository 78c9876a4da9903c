/*
 * Checks model settings, the model and effort choices, skill commands and what is recovered from
 * rollout files for threads that are not live. Tests seed a Runtime with SetModels or let it talk
 * to a fake app-server; where a call waits for a reply, it runs in std::async while the test
 * thread reads the request and answers it. The rollout tests write JSONL files under a temporary
 * CODEX_HOME and read them back through UsageFromRollout. Environment changes are scoped to a
 * test, but the lookup of the Codex program is cached, so ResetBinCache has to follow each change
 * of its path.
 */
#include <algorithm>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "codex/testing.h"

namespace vesk::codex {
namespace {

using scripted::Fixture;
using scripted::kThread;
using namespace std::chrono_literals;

// Made anew for each call, so every call has its own ten seconds.
agent::Ctx ctx10() { return agent::Ctx::Background().WithTimeout(10s); }

// Sets the id but not the model name, so matching in these tests goes by id. The fast tier is
// given by the single service tier "fast".
ModelInfo model(std::string id, std::vector<std::string> efforts = {}, bool fast = false,
                bool isDefault = false, bool hidden = false) {
  ModelInfo m{.id = std::move(id), .isDefault = isDefault, .hidden = hidden};
  for (auto& e : efforts) m.supportedReasoningEfforts.emplace_back(e, "");
  if (fast) m.serviceTiers = {"fast"};
  return m;
}

// Each case starts from fast-one, medium and fast on. An empty fail text means success, and the
// last three columns are the state afterwards, which for a refusal is the starting state.
TEST(ModelConfig, Table) {
  struct Case {
    const char* name;
    agent::ModelConfigReq req;
    std::string fail;
    std::string model, effort;
    bool fast;
  } cases[] = {
      {"nothing to change", {}, "请指定要修改的配置", "fast-one", "medium", true},
      {"a name of 101 characters", {.Model = std::string(101, 'm')}, "模型名不正确", "fast-one", "medium", true},
      {"a name with a tab", {.Model = "a\tb"}, "模型名不正确", "fast-one", "medium", true},
      {"a name of 100 characters", {.Model = std::string(100, 'm')}, "", std::string(100, 'm'), "medium", true},
      {"a model without the tier turns fast off", {.Model = "slow-one"}, "", "slow-one", "medium", false},
      {"and refuses fast with it", {.Model = "slow-one", .Fast = true}, "所选模型不支持快速模式", "fast-one",
       "medium", true},
      {"an effort is trimmed and lower-cased", {.Effort = " High "}, "", "fast-one", "high", true},
      {"an empty effort clears it", {.Effort = ""}, "", "fast-one", "", true},
      {"an unknown effort", {.Effort = "huge"}, "推理强度只能是 low、medium、high、xhigh、max、ultra、minimal",
       "fast-one", "medium", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // "minimal" is listed by fast-one, which is why the refusal of "huge" names it after the six
    // standard levels. The list is not empty, so that refusal needs no fetch.
    f.rt.SetModels({model("fast-one", {"minimal"}, true, true), model("slow-one")});
    f.locked([](sessionState& s) {
      s.model = "fast-one";
      s.effort = "medium";
      s.fast = true;
      return 0;
    });
    auto r = f.rt.SetModelConfig(ctx10(), kThread, c.req);
    if (c.fail.empty()) {
      ASSERT_TRUE(r) << r.error().Msg;
      EXPECT_EQ(r->Model, c.model);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code, 400);
      EXPECT_EQ(r.error().Msg, c.fail);
    }
    // Read after refusals too: a request that fails halfway through its checks must leave the
    // session as it was.
    auto snap = f.rt.Snapshot(kThread).first;
    EXPECT_EQ(snap.Model, c.model);
    EXPECT_EQ(snap.Effort, c.effort);
    EXPECT_EQ(snap.Fast, c.fast);
  }
}

// Fast for a thread with no model is checked against the list's default;
// a thread that is not live keeps its choice in the runtime.
TEST(ModelConfig, DefaultModelAndDormantThreads) {
  Fixture f(false);
  f.rt.SetModels({model("slow-default", {}, false, true), model("quick", {}, true)});
  // With no model the list's visible default is checked, and slow-default has no fast tier.
  auto r = f.rt.SetModelConfig(ctx10(), "dormant-1", {.Fast = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg, "当前模型不支持快速模式");
  // The same wish passes here because the new model is put in place before fast is checked.
  auto ok = f.rt.SetModelConfig(ctx10(), "dormant-1", {.Model = "quick", .Fast = true});
  ASSERT_TRUE(ok) << ok.error().Msg;
  auto prefs = f.rt.effectivePrefs("dormant-1");
  ASSERT_TRUE(prefs.found);
  EXPECT_EQ(prefs.prefs.model, "quick");
  EXPECT_TRUE(prefs.prefs.fast && prefs.prefs.fastSet);
  auto u = f.rt.DormantUsage("dormant-1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Provider, "openai");
  EXPECT_TRUE(u->Fast);
}

// The list holds a hidden default, a repeated id and a visible default at the end, so that each
// rule of the choice decides at least one result.
TEST(ModelList, MatchOrderAndChoices) {
  std::vector<ModelInfo> list = {model("hidden-default", {}, false, true, true), model("gpt-5", {"HIGH", "low"}),
                                 model("gpt-5", {"x"}), model("pro", {"minimal", "high"}, true, true)};
  // hidden-default comes first and is marked default, but being hidden it gives way to pro.
  EXPECT_EQ(Runtime::matchModelInfo(list, "")->id, "pro");
  EXPECT_EQ(Runtime::matchModelInfo(list, " GPT-5 ")->id, "gpt-5");
  EXPECT_FALSE(Runtime::matchModelInfo(list, "nope"));
  EXPECT_FALSE(Runtime::matchModelInfo({}, ""));
  std::vector<ModelInfo> allHidden = {model("a", {}, false, false, true), model("b", {}, false, false, true)};
  // With nothing visible, the first entry is the last resort.
  EXPECT_EQ(Runtime::matchModelInfo(allHidden, "")->id, "a");

  // Duplicates are found after lower-casing, and the level that is not standard goes to the end.
  EXPECT_EQ(Runtime::orderEfforts({"HIGH", "minimal", "low", "high"}),
            (std::vector<std::string>{"low", "high", "minimal"}));

  // The choices come from the cached list; Codex is found as a plain program.
  testkit::TempDir tmp;
  // An empty script is enough: Models needs an installed program, while the list comes from
  // SetModels.
  const std::string bin = tmp.path() + "/codex";
  { std::ofstream(bin) << "#!/bin/sh\n"; }
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  testkit::ScopedEnv env("VESK_CODEX_BIN", bin);
  ResetBinCache();
  Runtime rt;
  rt.SetModels(list);
  commands::Models m;
  ASSERT_TRUE(rt.Models(ctx10(), m));
  std::vector<std::string> values, efforts;
  for (const auto& o : m.models) values.push_back(o.value);
  for (const auto& o : m.efforts) efforts.push_back(o.value);
  // The second gpt-5 is dropped whole, so its level "x" is missing from the efforts below as well.
  EXPECT_EQ(values, (std::vector<std::string>{"hidden-default", "gpt-5", "pro"}));
  // low and high are in standard order, minimal is the extra one, and medium is left out because
  // no listed model has it.
  EXPECT_EQ(efforts, (std::vector<std::string>{"low", "high", "minimal"}));
  EXPECT_EQ(m.model, "pro");
  // A model without levels is fixed: there is no effort to choose for it.
  EXPECT_TRUE(m.models[0].fixed && m.models[0].hidden);
  EXPECT_EQ(m.models[1].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(m.models[2].fast);

  rt.SetModels(allHidden);
  ASSERT_TRUE(rt.Models(ctx10(), m));
  // Hidden models give no default, and as they name no levels all six standard efforts are
  // offered.
  EXPECT_EQ(m.model, "");
  EXPECT_EQ(m.efforts.size(), 6u);

  env.Set("VESK_CODEX_BIN", (tmp.path() + "/missing").c_str());
  ResetBinCache();
  EXPECT_FALSE(rt.Models(ctx10(), m));
  // Leaves no cached lookup of the missing path for the tests that follow.
  ResetBinCache();
}

// The model config.toml names is offered and chosen, whether the catalogue
// has it or not.
TEST(ModelList, TheConfiguredModelIsOfferedAndChosen) {
  for (const char* configured : {"gpt-fake", "m-c1"}) {
    SCOPED_TRACE(configured);
    scripted::FakeCodex fake("ok");
    // Reaches the fake process through SetStartEnv, which must be called before Models starts it.
    fake.extra["FAKE_CODEX_CONFIG_MODEL"] = configured;
    Runtime rt;
    rt.SetStartEnv(fake.extra);
    commands::Models m;
    ASSERT_TRUE(rt.Models(ctx10(), m));
    std::vector<std::string> values;
    for (const auto& o : m.models) values.push_back(o.value);
    // Exactly one: a configured model the catalogue already has must not be added a second time.
    EXPECT_EQ(std::ranges::count(values, std::string(configured)), 1)
        << fmt::format("{}", fmt::join(values, ","));
    EXPECT_EQ(m.model, configured);
    rt.Shutdown(ctx10());
  }
}

TEST(Skills, CommandsFromTheFolder) {
  testkit::TempDir tmp;
  const std::string bin = tmp.path() + "/codex";
  { std::ofstream(bin) << "#!/bin/sh\n"; }
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  testkit::ScopedEnv env("VESK_CODEX_BIN", bin);
  ResetBinCache();
  Fixture f;
  const std::vector<commands::Command> base = {{.name = "model"}};
  // SkillsCommands waits for the app-server's reply, which this thread gives below, so calling it
  // directly would block the test.
  auto fut = std::async(std::launch::async, [&] { return f.rt.SkillsCommands(ctx10(), "/w", base); });
  auto call = f.call();
  EXPECT_EQ(jsx::Marshal(jsx::Get(call, "params")).value(), R"({"cwds":["/w"]})");
  // The answer mixes usable skills with a disabled one, a nameless one, names of built-in commands
  // and a name repeated in a second entry.
  f.answer(call, R"({"data":[{"cwd":"/w","skills":[  {"name":"review","shortDescription":"审查","description":"long","enabled":true},  {"name":"model","enabled":true},{"name":"compact","enabled":true},{"name":"effort","enabled":true},  {"name":"off","enabled":false},{"name":"","enabled":true},  {"name":"Model","description":"只有长说明","enabled":true}]},{"cwd":"/w","skills":[{"name":"review","enabled":true},{"name":"bare","enabled":true}]}]})");
  auto got = fut.get();
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& c : got) names.emplace_back(c.name, c.hint);
  // The base command keeps its place and the skill called model is dropped, while Model stays
  // because names are compared with case. compact appears with its built-in hint, effort not at
  // all. The short description is preferred to the long one, the second review is ignored, and
  // bare has no hint.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"model", ""}, {"compact", "压缩对话，释放上下文"}, {"review", "审查"},
                       {"Model", "只有长说明"}, {"bare", ""}}));
  EXPECT_TRUE(got[1].run);

  env.Set("VESK_CODEX_BIN", (tmp.path() + "/missing").c_str());
  ResetBinCache();
  // Without the program the skills are gone and two commands remain.
  EXPECT_EQ(f.rt.SkillsCommands(ctx10(), "/w", base).size(), 2u);
  ResetBinCache();
}

// ---- dormant threads --------------------------------------------------------

TEST(Rollouts, SessionIDFromFileName) {
  // The id contains hyphens itself, so it cannot be found by cutting at the last one. The cases
  // also show that a nine-character id is accepted and a three-character one is not.
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"rollout-2025-05-01T10-20-30-" + uuid + ".jsonl", uuid},
      {"rollout-2025-05-01T10-20-30-short_id1.jsonl", "short_id1"},
      {"rollout-2025-05-01T10-20-30-abc.jsonl", ""},
      {"rollout-2025-05-01.jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rolloutSessionID(c.name), c.want) << c.name;
}

// A temporary Codex home with one day's session folder. tmp must be declared before dir, whose
// initializer uses its path.
struct RolloutHome {
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  std::string dir = tmp.path() + "/sessions/2025/05/01";
  RolloutHome() {
    std::filesystem::create_directories(dir);
    // The spaces around the path check that the variable is trimmed before use.
    env.Set("CODEX_HOME", ("  " + tmp.path() + " ").c_str());
  }
  std::string write(const std::string& id, const std::vector<std::string>& lines) {
    const std::string path = dir + "/rollout-2025-05-01T10-20-30-" + id + ".jsonl";
    // Appending lets a test write to the same id twice and so grow the file as a running thread
    // would.
    std::ofstream out(path, std::ios::app);
    for (const auto& l : lines) out << l << "\n";
    return path;
  }
};

// The opening text leaves two braces open and the closing "}}" ends both, so extra is only the
// members of the payload.
std::string turnContext(std::string_view extra) {
  return std::string(R"({"type":"turn_context","payload":{)") + std::string(extra) + "}}";
}
// Doubled braces are fmt's escape for literal ones. A total or window of 0 makes the reader fall
// back to the sum or the default window.
std::string tokens(int total, int in, int cached, int out, int window) {
  return fmt::format(
      R"({{"type":"event_msg","payload":{{"type":"token_count","info":{{"model_context_window":{},"last_token_usage":{{"total_tokens":{},"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}}}})",
      window, total, in, cached, out);
}

TEST(Rollouts, UsageFromTheNewestLines) {
  RolloutHome home;
  // First case: 1000 + 500 + 500 = 2000 tokens of the default 200000 is 1 percent. In the third
  // the newest context names no tier, so the older "fast" does not count, and its model is read
  // from the nested settings.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool none;
    std::string model, effort;
    bool fast;
    double used, tokens;
  } cases[] = {
      {"tokens summed when the total is 0, the default window",
       {turnContext(R"("model":"gpt-5","effort":"HIGH")"), tokens(0, 1000, 500, 500, 0)},
       false, "gpt-5", "high", false, 1, 2000},
      {"a newer compaction hides older counts",
       {turnContext(R"("model":"gpt-5")"), tokens(5000, 0, 0, 0, 10000),
        R"({"type":"event_msg","payload":{"type":"context_compacted"}})"},
       false, "gpt-5", "", false, 0, 0},
      {"the newest turn context decides the tier",
       {turnContext(R"("model":"old","service_tier":"fast")"),
        turnContext(R"("collaboration_mode":{"settings":{"model":"gpt-5","reasoning_effort":"low"}})")},
       false, "gpt-5", "low", false, 0, 0},
      {"nothing of use", {R"({"type":"response_item","payload":{}})", "not json"}, true, "", "", false, 0, 0},
  };
  // Written before the first look: the file index is rebuilt at most every 30 s.
  auto idOf = [](int i) { return "thread-" + std::to_string(i) + "-abcdef"; };
  int n = 0;
  for (const auto& c : cases) home.write(idOf(++n), c.lines);
  // Restarts the numbering so that each case reads the file written for it above.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = UsageFromRollout(idOf(++n));
    if (c.none) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Model, commands::NormalizeModel(c.model, c.model).label);
    EXPECT_EQ(u->Provider, "openai");
    EXPECT_EQ(u->Effort, c.effort);
    EXPECT_EQ(u->Fast, c.fast);
    // A row with 0 tokens expects no context at all, not a context of zero.
    if (c.tokens > 0) {
      ASSERT_TRUE(u->Context);
      EXPECT_EQ(u->Context->Used, c.used);
      EXPECT_EQ(u->Context->Tokens, c.tokens);
      EXPECT_EQ(u->Context->Size, 200000);
    } else {
      EXPECT_FALSE(u->Context);
    }
  }
}

TEST(Rollouts, CacheFollowsTheFileAndEdgeFiles) {
  RolloutHome home;
  const std::string id = "cached-thread-1";
  home.write(id, {turnContext(R"("model":"gpt-5")")});
  const std::string big = "big-thread-01";
  // The filler line is 3 MiB, so the model's line lies outside the part of the file that is read
  // and the token count inside it.
  home.write(big, {turnContext(R"("model":"far-away")"),
                   std::string(3 << 20, 'x'), tokens(100, 0, 0, 0, 1000)});
  home.write("empty-thread-1", {});
  // The name fits the pattern of a rollout, so only the check for a regular file can turn it down.
  std::filesystem::create_directories(home.dir + "/rollout-2025-05-01T10-20-30-folder-thread.jsonl");
  auto first = UsageFromRollout(id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Context);
  // Written after the first lookup: the result kept for this id must be dropped once the file has
  // grown.
  home.write(id, {tokens(20000, 0, 0, 0, 100000)});
  auto second = UsageFromRollout(id);
  ASSERT_TRUE(second && second->Context);
  // 20000 of 100000 tokens.
  EXPECT_EQ(second->Context->Used, 20);

  // A large file whose only settings lie before the last 2 MiB gives no model.
  auto far = UsageFromRollout(big);
  // There is still a result, because the token count at the end of the file is within reach.
  ASSERT_TRUE(far);
  EXPECT_EQ(far->Model, "");
  // An empty file, and a folder named like one.
  EXPECT_FALSE(UsageFromRollout("empty-thread-1"));
  EXPECT_FALSE(UsageFromRollout("folder-thread"));

  testkit::ScopedEnv noHome("CODEX_HOME", "");
  noHome.Set("VESK_CODEX_BIN", "/nowhere/codex");
  EXPECT_EQ(codexHomeDir(), "");
  // This id was found moments ago; without a home folder the earlier result must not be returned.
  EXPECT_FALSE(UsageFromRollout(id));
}

// A thread resumed without a stored tier choice keeps the tier it last ran on.
TEST(Rollouts, ResumeTakesTheFastTierFromTheRollout) {
  RolloutHome home;
  const std::string id = "resume-fast-1";
  home.write(id, {turnContext(R"("model":"gpt-5","service_tier":"fast")")});
  Fixture f(false);
  auto fut = std::async(std::launch::async,
                        [&] { return f.rt.Resume(ctx10(), id, "/w", "", "", false); });
  auto call = f.call();
  // The tier has to be in the request itself, since nothing is stored for this thread and only its
  // rollout knows it.
  EXPECT_EQ(jsx::Str(jsx::Path(call, {"params", "serviceTier"})), "fast");
  f.answer(call, R"({"thread":{"id":"resume-fast-1"},"model":"gpt-5"})");
  ASSERT_TRUE(fut.get());
  EXPECT_TRUE(f.rt.Snapshot(id).first.Fast);
}

TEST(Rollouts, MergeAndPreferences) {
  usage::Usage rollout{.Provider = "openai", .Model = "", .Effort = "", .Fast = true};
  usage::Usage saved{.Provider = "openai", .Model = "A", .Effort = "low", .Fast = false,
                     .Context = usage::Context{.Used = 3}};
  // Fields the rollout leaves empty are filled from the saved usage. Fast is true although the
  // saved value is false, so the rollout decides it, and the context comes from the only side that
  // has one.
  auto m = mergeDormantUsage(rollout, saved);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Model, "A");
  EXPECT_EQ(m->Effort, "low");
  EXPECT_TRUE(m->Fast);
  EXPECT_TRUE(m->Context);
  EXPECT_FALSE(mergeDormantUsage(std::nullopt, std::nullopt));

  Snap none;
  // A snapshot with nothing in it has no usage, but a context alone is enough, and the provider is
  // then filled in.
  EXPECT_FALSE(none.Usage());
  Snap onlyContext{.Context = usage::Context{.Used = 5}};
  ASSERT_TRUE(onlyContext.Usage());
  EXPECT_EQ(onlyContext.Usage()->Provider, "openai");
}

}  // namespace
}  // namespace vesk::codex
