/*
 * Checks the backward searches and the two peer-name helpers. The search tests join JSONL lines
 * from the shared builders, write them to a temporary folder and pass the path to the search under
 * test. Lines are joined oldest first, so a search meets the end of the string first. Expected
 * offsets come from the lengths of the joined strings, and expected times are milliseconds since
 * the Unix epoch. The label tests work on strings alone.
 */
#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testkit::TempDir;

// The newest mention is the result of b2, whose call only echoes the id, so the search must go on
// to b1. Its offset equals the length of `pre`, the one line before it.
TEST(OriginTest, FindsTheBashCallThatCreatedTheSession) {
  TempDir dir;
  std::string pre = testing::UserLine("please make child-123456 later");  // a mention without a result
  std::string call = testing::ToolUse("b1", "Bash", R"({"command":"vesk  new --title x"})");
  std::string result = testing::ToolResult("b1", "created child-123456");
  std::string other = testing::ToolUse("b2", "Bash", R"({"command":"echo child-123456"})");
  std::string otherResult = testing::ToolResult("b2", "child-123456");
  std::string p = dir.Write("s.jsonl", pre + call + result + other + otherResult);
  OriginOf o = Origin("claude", p, "child-123456");
  EXPECT_EQ(o.tool, "b1");
  EXPECT_EQ(o.offset, static_cast<int64_t>(pre.size()));

  // With the b1 pair left out, the echo call alone must not count as the origin.
  std::string q = dir.Write("u.jsonl", pre + other + otherResult);
  EXPECT_EQ(Origin("claude", q, "child-123456").tool, "");
  std::string onlyMention = dir.Write("m.jsonl", pre);
  EXPECT_EQ(Origin("claude", onlyMention, "child-123456").tool, "");
  // "vesknew" and "vesk newer" are not the command.
  std::string wordy = dir.Write("w.jsonl", testing::ToolUse("b3", "Bash", R"({"command":"vesk newer"})") +
                                               testing::ToolResult("b3", "child-123456"));
  EXPECT_EQ(Origin("claude", wordy, "child-123456").tool, "");
}

// There are 21 results with the id. The newest twenty, r20 down to r1, have no call and use up the
// limit, so the result of b0 is one too many and its matching call is never looked up.
TEST(OriginTest, GivesUpAfterTwentyResults) {
  TempDir dir;
  std::string content = testing::ToolUse("b0", "Bash", R"({"command":"vesk new"})") +
                        testing::ToolResult("b0", "child-xyz");
  for (int k = 1; k <= 20; ++k) content += testing::ToolResult(fmt::format("r{}", k), "child-xyz");
  std::string p = dir.Write("s.jsonl", content);
  EXPECT_EQ(Origin("claude", p, "child-xyz").tool, "");
}

// Each case gets its own file. Where `typed` is followed by a newer line, the expected time tells
// which of the two was chosen: 1735689601000 is the typed request at 00:00:01.
TEST(LastAskByTest, Table) {
  TempDir dir;
  std::string typed = testing::UserLine("do it", "2025-01-01T00:00:01Z");
  std::string slash = testing::UserLine("<command-name>/compact</command-name>", "2025-01-01T00:00:02Z");
  std::string wake = testing::UserLine("<task-notification><summary>s</summary></task-notification>",
                                       "2025-01-01T00:00:03Z");
  std::string peer = R"({"type":"user","timestamp":"2025-01-01T00:00:04Z","origin":{"kind":"peer","name":"a","body":"b"},"message":{"content":"x"}})"
                     "\n";
  struct Case {
    const char* name;
    std::string content;
    bool byUser;
    double time;
  } cases[] = {
      {"slash command skipped", typed + slash, true, 1735689601000},
      {"wake note is from elsewhere", typed + wake, false, 1735689603000},
      {"peer message is from elsewhere", typed + peer, false, 1735689604000},
      {"nothing", testing::AssistantText("x"), false, 0},
      {"untimed request passed over", typed + testing::UserLine("late", "bad"), true, 1735689601000},
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string p = dir.Write(fmt::format("s{}.jsonl", k++), c.content);
    AskBy got = LastAskBy("claude", p);
    EXPECT_EQ(got.byUser, c.byUser) << c.name;
    EXPECT_EQ(got.time, c.time) << c.name;
  }
}

TEST(LastPeerTest, NewestMatchNotOlderThanAfter) {
  TempDir dir;
  // Doubled braces are fmt escapes for single ones; the time fills the first placeholder and the
  // name the second.
  auto peerLine = [](const char* name, const char* ts) {
    return fmt::format(
               R"({{"type":"user","timestamp":"{}","origin":{{"kind":"peer","name":"{}","body":"hello"}},"message":{{"content":"x"}}}})",
               ts, name) +
           "\n";
  };
  std::string content = peerLine("alice", "2025-01-01T00:00:01Z") + peerLine("bob", "2025-01-01T00:00:02Z") +
                        testing::UserLine("[来自 carol]\nhi", "2025-01-01T00:00:03Z") +
                        testing::AssistantText("reply");
  std::string p = dir.Write("s.jsonl", content);
  PeerSeen alice = LastPeer("claude", p, {"alice"}, 0, 0);
  EXPECT_EQ(alice.time, 1735689601000);
  EXPECT_EQ(alice.end, static_cast<int64_t>(content.size()));
  EXPECT_EQ(LastPeer("claude", p, {"carol"}, 0, 0).time, 1735689603000);
  // The limit lies half a second after alice's message, so the walk passes carol and bob and then
  // stops at alice without a match.
  EXPECT_EQ(LastPeer("claude", p, {"alice"}, 0, 1735689601500).time, 0);  // older than `after`
  // Starting at the end of the file leaves an empty range, so bob is not found.
  EXPECT_EQ(LastPeer("claude", p, {"bob"}, static_cast<int64_t>(content.size()), 0).time, 0);
}

TEST(PeerLabels, FromLabelAndMatch) {
  EXPECT_EQ(PeerFromLabel("[来自 alice]\nmore text"), "alice");
  EXPECT_EQ(PeerFromLabel("  [来自  bob ] x"), "bob");
  EXPECT_EQ(PeerFromLabel("[来自 ]"), "");
  EXPECT_EQ(PeerFromLabel("alice"), "");
  EXPECT_EQ(PeerFromLabel("[来自 a\nb]"), "");
  EXPECT_TRUE(MatchPeerName("proj · alice", {"alice"}));
  EXPECT_TRUE(MatchPeerName("alice", {" alice "}));
  EXPECT_FALSE(MatchPeerName("", {"alice"}));
  // Names must be equal, not merely share a beginning, and an empty entry in the list matches
  // nothing.
  EXPECT_FALSE(MatchPeerName("alice2", {"alice", ""}));
}

}  // namespace
}  // namespace vesk::transcript
