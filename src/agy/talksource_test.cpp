#include <filesystem>

#include <gtest/gtest.h>

#include "agy/provider.h"
#include "agy/testing.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

const std::string kA = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
const std::string kSub = "1f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
const std::string kRel = "/.system_generated/logs/transcript_full.jsonl";

TEST(TalkSourceTest, SubagentsAreLeftOutAndTheFirstHomeWins) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
  env.Set("VESK_AGY_HOME", tmp.Path("home"));
  env.Set("VESK_AGY_DESKTOP_HOME", "none");
  tmp.Write("iso/brain/" + kA + kRel, "{}\n");
  tmp.Write("home/brain/" + kA + kRel, "{}\n{}\n");
  tmp.Write("home/brain/" + kA + "/.system_generated/subagents/" + kSub + ".json", "{}");
  tmp.Write("home/brain/" + kSub + kRel, "{}\n");
  tmp.Write("home/brain/short" + kRel, "{}\n");      // not a session name
  tmp.Write("home/brain/.hidden-one" + kRel, "{}\n");  // hidden
  std::filesystem::create_directories(tmp.Path("home/brain/no-transcript-here"));

  talkSource src;
  talkindex::ScanResult r = src.Scan(agent::Ctx::Background());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries.at(kA).Path, tmp.Path("iso/brain/" + kA + kRel));
  EXPECT_EQ(r.entries.at(kA).Format, "agy");
  EXPECT_EQ(r.prefixes.size(), 2u);
  EXPECT_TRUE(src.Owns(tmp.Path("home/brain/" + kSub + kRel)));
  EXPECT_FALSE(src.Owns(tmp.Path("elsewhere/brain/" + kA + kRel)));
  EXPECT_FALSE(src.Owns(tmp.Path("home/brain/" + kA + "/notes.md")));
}

}  // namespace
}  // namespace vesk::agy
