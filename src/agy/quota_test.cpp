/*
 * Checks the parts of the quota code that need no process: the parsing of usage documents, against
 * a table of buckets and expected quotas, and the mapping of model and provider words to groups.
 * The cache and its threads are not exercised here.
 */
#include "agy/quota.h"

#include <gtest/gtest.h>

namespace vesk::agy {
namespace {

// The buckets go into one group named "all", so the split into Gemini and third-party in the
// results can come from the bucket ids alone.
std::string usageDoc(const std::string& buckets) {
  return R"({"status":"ok","command":{"data":{"groups":[{"name":"all","buckets":[)" + buckets + "]}]}}}";
}

// Fields a case leaves out must come back at their defaults, as with the unreadable reset time
// "soon". The expected reset time is in milliseconds since 1970. Either sign of a week is enough
// for the label: the id "gemini-weekly" with the window "daily" and the id "3p-5h" with "weekly"
// both give 7d.
TEST(ParseUsageJSONTest, BucketsBecomeTheTwoGroupsWindowsRoundedAndLabelled) {
  struct Case {
    std::string name, buckets;
    std::vector<usage::ProviderQuota> want;
  } cases[] = {
      {"rounding halves away and clamping",
       R"({"id":"gemini-5h","remaining_fraction":0.125,"reset_time":"2027-01-01T00:00:00Z"},
          {"id":"gemini-weekly","remaining_fraction":1.2},
          {"id":"3p-5h","remaining_fraction":-0.5},{"id":"3p-weekly","remaining_fraction":0.25})",
       {{.Provider = "gemini", .Name = "Gemini",
         .Limits = {{.Label = "5h", .Used = 88, .Resets = 1798761600000}, {.Label = "7d", .Used = 0}}},
        {.Provider = "third-party", .Name = "Claude 和 GPT",
         .Limits = {{.Label = "5h", .Used = 100}, {.Label = "7d", .Used = 75}}}}},
      {"labels from the id or the window",
       R"({"id":"gemini-weekly","window":"daily","remaining_fraction":0.5},
          {"id":"3p-5h","window":"weekly","remaining_fraction":0.5})",
       {{.Provider = "gemini", .Name = "Gemini", .Limits = {{.Label = "7d", .Used = 50}}},
        {.Provider = "third-party", .Name = "Claude 和 GPT", .Limits = {{.Label = "7d", .Used = 50}}}}},
      {"only the third-party group",
       R"({"id":"3p-5h","remaining_fraction":0.9,"reset_time":"soon"})",
       {{.Provider = "third-party", .Name = "Claude 和 GPT", .Limits = {{.Label = "5h", .Used = 10}}}}},
      {"the later of two buckets wins, other ids are ignored",
       R"({"id":"gemini-5h","remaining_fraction":0.9},{"id":"gemini-5h","remaining_fraction":0.4},
          {"id":"other-5h","remaining_fraction":0.1})",
       {{.Provider = "gemini", .Name = "Gemini", .Limits = {{.Label = "5h", .Used = 60}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUsageJSON(usageDoc(c.buckets)), c.want);
  }
  // The inputs fail at different depths: no JSON, an array at the top, `groups` as an object, and
  // a well-formed document whose bucket list is empty.
  for (const std::string& bad : std::vector<std::string>{"", "not json", "[]", R"({"command":{"data":{"groups":{}}}})", usageDoc("")})
    EXPECT_TRUE(ParseUsageJSON(bad).empty()) << bad;
}

TEST(GroupForModelTest, ClaudeAndGptAreThirdPartyEverythingElseGemini) {
  for (auto [model, group] : std::vector<std::pair<std::string, std::string>>{
           {"Claude Opus 5.5", "third-party"}, {"gpt-5", "third-party"}, {"gemini-4-neon", "gemini"},
           {"", "gemini"}, {"Orchestrator (Carbon)", "gemini"}})
    EXPECT_EQ(GroupForModel(model).first, group) << model;
  EXPECT_EQ(GroupForModel("gpt-5").second, "Claude 和 GPT");
  // The catalog's rule: a provider word other than "gemini" is third-party.
  EXPECT_EQ(GroupForProvider("gemini").first, "gemini");
  EXPECT_EQ(GroupForProvider("anthropic").first, "third-party");
  // An empty provider word is third-party, whereas the empty model text above is Gemini.
  EXPECT_EQ(GroupForProvider("").first, "third-party");
}

}  // namespace
}  // namespace vesk::agy
