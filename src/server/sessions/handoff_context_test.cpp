// The hand-off brief, its context block, the store that parks the block for
// the first send, and the naming helpers.
#include "server/sessions/handoff_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::server {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

size_t Runes(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

transcript::Item User(std::string text) { return {.Kind = "user", .Text = std::move(text)}; }
transcript::Item Reply(std::string text) { return {.Kind = "text", .Text = std::move(text)}; }
transcript::Item Tool(std::string path) {
  return {.Kind = "tool", .Input = jsx::Value(jsx::Obj({{"file_path", std::move(path)}}))};
}

TEST(HandoffStoreTest, DeliversOnceRestoresAndExpires) {
  auto now = std::chrono::steady_clock::now();
  DeferredHandoffStore store([&] { return now; });
  store.Put("s1", "  block  ");
  EXPECT_EQ(store.Take("s1"), "block");
  EXPECT_EQ(store.Take("s1"), "");

  store.Put("s1", "newer");
  store.Restore("s1", "older");  // a block parked meanwhile wins
  EXPECT_EQ(store.Take("s1"), "newer");
  store.Restore("s1", "again");
  EXPECT_EQ(store.Take("s1"), "again");

  store.Put("", "x");
  store.Put("s2", "   ");
  store.Restore("s2", "");
  EXPECT_EQ(store.Take("s2"), "");

  store.Put("old", "stale");
  now += std::chrono::hours(2) + std::chrono::seconds(1);
  store.Put("s3", "fresh");  // any Put sweeps
  now -= std::chrono::hours(3);
  EXPECT_EQ(store.Take("old"), "");
  EXPECT_EQ(store.Take("s3"), "fresh");
}

TEST(HandoffTextTest, TruncationCompactionAndTags) {
  EXPECT_EQ(HandoffTruncateRunes("abcdef", 4), "abc…");
  EXPECT_EQ(HandoffTruncateRunes("  abcdef ", 0), "abcdef");
  EXPECT_EQ(HandoffTruncateRunes("abcd", 4), "abcd");
  EXPECT_EQ(HandoffTruncateRunes("一二三四五六", 4), "一二三…");
  EXPECT_EQ(CompactLine("one\r\n\ttwo   three", 100), "one two three");
  EXPECT_EQ(StripHandoffTag("<vesk-handoff-context>a\nb</vesk-handoff-context>\n 你好 <vesk-handoff-context>c"
                            "</vesk-handoff-context>"),
            "你好");
  EXPECT_EQ(ExtractFilePathFromInput(jsx::Value(jsx::Obj({{"path", " "}, {"target_file", " /a/b "}}))), "/a/b");
  EXPECT_EQ(ExtractFilePathFromInput(jsx::Value("file_path")), "");
  EXPECT_EQ(ShortenHandoffPath("/w/proj/src/a.cc", "/w/proj"), "src/a.cc");
  EXPECT_EQ(ShortenHandoffPath("/w/project2/a.cc", "/w/proj"), "/w/project2/a.cc");
  EXPECT_EQ(ShortenHandoffPath("a\\b.cc", ""), "a/b.cc");
}

TEST(HandoffBriefTest, KeepsTheLastFiveTurns) {
  std::vector<transcript::Item> items = {User("/init"), Reply("先看看仓库")};
  for (int i = 1; i <= 6; ++i) {
    items.push_back(User(fmt::format("第{}步 修复", i)));
    items.push_back(Tool(fmt::format("/w/proj/f{}.cc", i % 3)));
    items.push_back(Reply(fmt::format("完成第{}步", i)));
  }
  items.push_back(Reply("都好了。\n下一步：  跑一遍测试\n然后发布"));
  auto [brief, block] = BuildHandoffBrief("修复", "/w/proj", items, nullptr);
  EXPECT_EQ(brief.recentTurnsCount, 5);
  EXPECT_EQ(brief.goal, "修复");  // contained in the first kept request
  ASSERT_EQ(brief.decisions.size(), 5u);
  EXPECT_EQ(brief.decisions[0], "第2步 修复 → 完成第2步");
  EXPECT_EQ(brief.touchedFiles, (std::vector<std::string>{"f0.cc", "f2.cc", "f1.cc"}));
  EXPECT_EQ(brief.nextStep, "跑一遍测试");
  EXPECT_EQ(brief.charCount, static_cast<int64_t>(Runes(block)));
  EXPECT_THAT(block, StartsWith("<vesk-handoff-context>\n以下为前序会话背景摘要：\n\n工作目录：/w/proj\n"));
  EXPECT_THAT(block, EndsWith("请直接继续回答用户接下来的消息。\n</vesk-handoff-context>"));
}

TEST(HandoffBriefTest, FallsBackToTheOriginsBriefAndTheFolder) {
  // Only slash commands: replies alone make the turns.
  auto [slash, _] = BuildHandoffBrief("proj", "/w/proj", {User("/compact"), Reply("已压缩")}, nullptr);
  EXPECT_EQ(slash.decisions, std::vector<std::string>{"已压缩"});
  EXPECT_EQ(slash.goal, "继续推进项目 proj 中的当前任务");  // a title equal to the folder is ignored

  sessions::ContinuedFrom origin;
  origin.handoffBrief = sessions::HandoffBrief{.goal = "旧目标", .decisions = {"旧结论"}, .nextStep = "旧下一步"};
  auto [b, block] = BuildHandoffBrief("", "/w/proj", {User("<vesk-handoff-context>x</vesk-handoff-context>")}, &origin);
  EXPECT_EQ(b.goal, "旧目标");
  EXPECT_EQ(b.decisions, std::vector<std::string>{"旧结论"});
  EXPECT_EQ(b.nextStep, "旧下一步");
  EXPECT_EQ(b.recentTurnsCount, 0);

  sessions::HandoffBrief huge{.version = 1, .goal = std::string(5000, 'g')};
  std::string capped = FormatHandoffContextOnly("/w", huge);
  EXPECT_EQ(Runes(capped), 4000u);
  EXPECT_THAT(capped, HasSubstr("…\n以上是前序会话背景"));
}

TEST(HandoffNamesTest, HostAndAgentNames) {
  struct Case {
    std::string in, out;
  } hosts[] = {
      {"Studio.local", "Studio"}, {"box.lan", "box"},        {"mac.example", "mac"},
      {"a.b.c", ""},              {"h1.vesk.example.net", ""}, {" plain ", "plain"},
  };
  for (const Case& c : hosts) EXPECT_EQ(CleanFriendlyHostName(c.in), c.out) << c.in;
  EXPECT_EQ(AgentDisplayName("  CODEX "), "Codex");
  EXPECT_EQ(AgentDisplayName(""), "Claude Code");
  EXPECT_EQ(AgentDisplayName("Gemini "), "Gemini ");
  EXPECT_EQ(HostFormIcon(" Mini"), "macmini");
  EXPECT_EQ(HostFormIcon("phone"), "monitor");
}

}  // namespace
}  // namespace vesk::server
