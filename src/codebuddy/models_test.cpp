/*
 * Checks the parsing of costs, efforts and option keys, and the merging of agent reports as
 * ModelsList shows it. The catalog outlives each call, so the steps inside a report test build on
 * one another and their order matters. Settings are tested by writing the file through the
 * fixture's home_ and listing again.
 */
#include "codebuddy/models.h"

#include <gtest/gtest.h>

#include "codebuddy/test_fixture.h"

namespace vesk::codebuddy {
namespace {

using ModelsTest = CodeBuddyTest;

std::vector<std::string> values(const std::vector<commands::Option>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.value);
  return out;
}
std::vector<std::string> labels(const std::vector<commands::Option>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.label);
  return out;
}
// The pointer leads into m, so it is good only while m lives and isn't assigned anew. An unknown
// id gives null.
const commands::Option* find(const commands::Models& m, std::string_view id) {
  for (const auto& o : m.models)
    if (o.value == id) return &o;
  return nullptr;
}

TEST(CostTest, MetaNumbersTextsAndDescriptions) {
  // The number 2 is a cost while the text "2" is not, for want of an x. Zero is accepted and -1
  // refused. With null credits the description gets its turn, and a full-width bracket must count
  // as a boundary.
  struct Case {
    std::string meta, description, want;
  } cases[] = {
      {R"({"credits":2})", "", "2x"},
      {R"({"credits":"x1.5 credits"})", "", "1.5x"},
      {R"({"credits":"2"})", "", ""},
      {R"({"credits":"2x credits"})", "", "2x"},
      {R"({"credits":-1})", "", ""},
      {R"({"credits":null})", "Fast (1.5× credits)", "1.5x"},
      {R"({"credits":0})", "", "0x"},
      {"", "Balanced · 0.5x", "0.5x"},
      {"", "Reasoning model（×3 credits）", "3x"},
      {"", "version 2x3", ""},
      {"not json", "box", ""},
  };
  for (const Case& c : cases) {
    // Repeats by hand the order of extractModelCost, which is local to models.cpp: metadata first,
    // then the description.
    std::string got = parseMetaCost(c.meta);
    if (got.empty()) got = parseCostText(c.description);
    EXPECT_EQ(got, c.want) << c.meta << " | " << c.description;
  }
}

// Needs a catalog without reports, since reported values would take precedence over both the
// built-in lists and the settings.
TEST_F(ModelsTest, BuiltInListsAndSettingsDefaults) {
  commands::Models m = ModelsList();
  EXPECT_EQ(values(m.models), (std::vector<std::string>{"hy4std", "hy4flash-free", "minimax-m4", "deepseek-v4.1-flash",
                                                        "glm-5.4", "deepseek-v4-pro", "kimi-k3.1-pro"}));
  EXPECT_EQ(values(m.efforts), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(labels(m.efforts), (std::vector<std::string>{"Low", "Medium", "High", "X-High", "Max"}));
  EXPECT_EQ(m.model, "hy4std");
  EXPECT_EQ(m.effort, "high");  // the only effort of that model
  for (const auto& o : m.models) {
    EXPECT_EQ(o.quotaProvider, "codebuddy");
    EXPECT_FALSE(o.provider.empty());
    EXPECT_TRUE(o.cost.empty());
  }

  // In the third row a blank "effort" is passed over for "effortLevel". In the fifth the model
  // isn't listed and "Auto" means no effort, so medium comes from the common effort list.
  struct Case {
    std::string settings, model, effort;
  } cases[] = {
      {R"({"thoughtLevel":"Medium"})", "hy4std", "high"},                   // hy4std has only high
      {R"({"model":" minimax-m4 ","thoughtLevel":"Medium"})", "minimax-m4", "medium"},
      {R"({"defaultModel":"glm-5.4","effort":" ","effortLevel":"MAX"})", "glm-5.4", "max"},
      {R"({"model":"glm-5.4","effort":"xhigh"})", "glm-5.4", "low"},       // not its effort: no medium, the first
      {R"({"model":"private-model","effort":"Auto"})", "private-model", "medium"},
      {R"(["not an object"])", "hy4std", "high"},
  };
  for (const Case& c : cases) {
    // Nothing is invalidated between rows: the settings are read on each listing and not kept in
    // the catalog.
    home_.Write(".codebuddy/settings.json", c.settings);
    m = ModelsList();
    EXPECT_EQ(m.model, c.model) << c.settings;
    EXPECT_EQ(m.effort, c.effort) << c.settings;
  }
}

TEST_F(ModelsTest, ReportsMergeCostsAndOrderEfforts) {
  // The id matches no known key; the category alone makes this a model option.
  acp::ConfigOption modelOpt{.id = "model_choice", .category = "model", .currentValue = "cb-pro"};
  // The padded " cb-pro " has to be trimmed to merge with the same id below, and the blank third
  // value must add no model.
  modelOpt.options = {
      {.value = " cb-pro ", .name = "CB Pro", .description = "Deep (2x credits)",
       .meta = R"({"effortOptions":[{"value":"max"},{"value":"high"},{"value":"custom"},{"value":"low"}]})"},
      {.value = "cb-lite", .name = "", .description = "", .meta = R"({"credits":1})"},
      {.value = "  ", .name = "blank"},
  };
  // Has no category, so here the id marks the option as an effort.
  acp::ConfigOption effortOpt{.id = "thought_level", .currentValue = "Default"};
  // The second source repeats two models. Its metadata cost 3 replaces the "2x" read from a
  // description, its 5 comes too late against the metadata 1 already held, and cb-new is the one
  // entry it adds.
  std::vector<acp::ModelOption> available = {
      {.modelId = "cb-pro", .name = "Other name", .meta = R"({"credits":3})"},
      {.modelId = "cb-lite", .meta = R"({"credits":5})"},
      {.modelId = "cb-new", .name = "CB New", .description = "x0.5 credits"},
  };
  UpdateModelsFromACP(available, {modelOpt, effortOpt}, "cb-new");

  commands::Models m = ModelsList();
  EXPECT_EQ(values(m.models), (std::vector<std::string>{"cb-pro", "cb-lite", "cb-new"}));
  const commands::Option* pro = find(m, "cb-pro");
  ASSERT_NE(pro, nullptr);
  EXPECT_EQ(pro->cost, "3x");  // metadata beats the description
  // A model keeps the agent's own order, while the common list checked below is put in canonical
  // order with "custom" last.
  EXPECT_EQ(pro->efforts, (std::vector<std::string>{"max", "high", "custom", "low"}));
  EXPECT_EQ(find(m, "cb-lite")->cost, "1x");  // the first metadata cost stays
  EXPECT_EQ(find(m, "cb-new")->cost, "0.5x");
  EXPECT_EQ(values(m.efforts), (std::vector<std::string>{"low", "high", "max", "custom"}));
  EXPECT_EQ(labels(m.efforts), (std::vector<std::string>{"Low", "High", "Max", "Custom"}));
  EXPECT_EQ(m.model, "cb-pro");  // the model option wins over the state's current model
  EXPECT_EQ(m.effort, "max");    // "default" names no effort, the model lists no medium: its first
}

TEST_F(ModelsTest, LaterReportsReplaceOnlyWhatTheyCarry) {
  acp::ConfigOption effortOpt{.id = "reasoning", .currentValue = "Medium"};
  // "off" is dropped although it has a name, and the unnamed "medium" takes its label from the
  // built-in table.
  effortOpt.options = {{.value = "low", .name = "Quick"}, {.value = "medium"}, {.value = "off", .name = "Off"}};
  UpdateModelsFromACP({{.modelId = "a"}, {.modelId = "b"}}, {effortOpt}, "b");
  commands::Models m = ModelsList();
  EXPECT_EQ(values(m.models), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(labels(m.efforts), (std::vector<std::string>{"Quick", "Medium"}));
  // No model option was sent, so the currentModelID argument decides.
  EXPECT_EQ(m.model, "b");
  EXPECT_EQ(m.effort, "medium");

  // An option update without models keeps the models; "auto" keeps the effort.
  acp::ConfigOption autoEffort{.id = "effort", .currentValue = "auto"};
  // The models are empty and the effort option has no choices, so neither stored list may change.
  UpdateModelsFromACP({}, {autoEffort}, "");
  m = ModelsList();
  EXPECT_EQ(values(m.models), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.effort, "medium");

  // A report with one model leaves that one model.
  UpdateModelsFromACP({{.modelId = "c", .name = "C"}}, {}, "");
  m = ModelsList();
  EXPECT_EQ(values(m.models), (std::vector<std::string>{"c"}));
  EXPECT_EQ(m.model, "b");  // not in the list: kept

  // Drops the reported current model as well; otherwise "b" would stay current beside the built-in
  // list.
  InvalidateModels();
  m = ModelsList();
  EXPECT_EQ(m.models.size(), 7u);
  EXPECT_EQ(m.model, "hy4std");
}

// These functions touch neither the catalog nor the home directory, so they run without the
// fixture.
TEST(ModelKeysTest, EffortsAndConfigKeys) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" HIGH ", "high"}, {"off", ""}, {"Auto", ""}, {"none", ""}, {"default", ""}, {"enabled", ""}, {"xhigh", "xhigh"}})
    EXPECT_EQ(normalizeEffortValue(in), want) << in;
  // " Custom " has neither a known id nor a known category and so comes back trimmed and
  // lower-cased.
  struct Case {
    std::string id, category, want;
  } cases[] = {
      {"x", "Mode", "mode"},        {"permission_mode", "", "mode"}, {"m", "model", "model"},
      {"thinking", "", "effort"},    {"Reasoning_Effort", "", "effort"}, {" Custom ", "other", "custom"},
      {"model", "thought_level", "effort"},  // the category comes first
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeConfigKey(c.id, c.category), c.want) << c.id;
  // Four entries shrink to one: "high" repeats "High", "auto" means no effort and the last has no
  // value.
  EXPECT_EQ(parseMetaEfforts(R"({"effortOptions":[{"value":"High"},{"value":"high"},{"value":"auto"},{"x":1}]})"),
            (std::vector<std::string>{"high"}));
  EXPECT_TRUE(parseMetaEfforts("{broken").empty());
}

}  // namespace
}  // namespace vesk::codebuddy
