/*
 * Checks two readers of a line-based JSON session transcript against small files written into a
 * temporary directory. `ScanAsks` collects the user's requests and returns an end offset that a
 * later call can resume from, so the first test chains calls while the file grows and shrinks.
 * `Edits` takes a byte range and returns the file-changing tool calls that were answered
 * successfully within it. Both work in byte offsets, so expected positions are computed from the
 * sizes of the strings written, and the order of concatenation is part of the expectation.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/edits.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testkit::TempDir;

TEST(ScanAsksTest, IncrementalTruncatedAndPartial) {
  TempDir dir;
  std::string a = testing::UserLine("one"), r1 = testing::AssistantText("r1");
  std::string b = testing::UserLine("two"), r2 = testing::AssistantText("r2");
  std::string c = testing::UserLine("three");
  std::string p = dir.Write("s.jsonl", a + r1 + b + r2 + c);
  AskScan s = ScanAsks("claude", p, 0, 0);
  ASSERT_EQ(s.asks.size(), 3u);
  // Offsets point at the first byte of the request's own line: "two" begins right after `a` and
  // `r1`.
  EXPECT_EQ(s.asks[1].Off, static_cast<int64_t>(a.size() + r1.size()));
  EXPECT_EQ(s.asks[1].Text, "two");
  EXPECT_EQ(s.asks[2].Step, 0);
  EXPECT_EQ(s.end, static_cast<int64_t>(a.size() + r1.size() + b.size() + r2.size() + c.size()));
  // Resuming at the end of an unchanged file finds nothing, so polling does not report old
  // requests again.
  EXPECT_TRUE(ScanAsks("claude", p, s.end, 0).asks.empty());

  // Appended lines: only the new request; a partial last line waits.
  std::string d = testing::UserLine("four");
  // The raw string stops in the middle of a JSON key, and the next append supplies the rest. For
  // the fifth request to be found from `more.end`, that offset has to stay at or before the
  // fragment's first byte.
  dir.Append("s.jsonl", testing::AssistantText("r3") + d + R"({"type":"user","mess)");
  AskScan more = ScanAsks("claude", p, s.end, 0);
  ASSERT_EQ(more.asks.size(), 1u);
  EXPECT_EQ(more.asks[0].Text, "four");
  dir.Append("s.jsonl", R"(age":{"content":"five"}})" "\n");
  AskScan rest = ScanAsks("claude", p, more.end, 0);
  ASSERT_EQ(rest.asks.size(), 1u);
  EXPECT_EQ(rest.asks[0].Text, "five");

  // Only the first line is left, so `rest.end` now lies past the end of the file. The scan reports
  // this through `restart` with no requests; scanning again from 0 finds the one that remains.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(a.size())), 0);
  AskScan again = ScanAsks("claude", p, rest.end, 0);
  EXPECT_TRUE(again.restart);
  EXPECT_TRUE(again.asks.empty());
  EXPECT_EQ(ScanAsks("claude", p, 0, 0).asks.size(), 1u);

  // An absent file hands the caller's position back, 17 and 3 here, without asking for a restart,
  // so a later call can go on from the same place.
  AskScan missing = ScanAsks("claude", dir.Path("none"), 17, 3);
  EXPECT_EQ(missing.end, 17);
  EXPECT_EQ(missing.lastStep, 3);
  EXPECT_FALSE(missing.restart);
}

TEST(ScanAsksTest, ImageCountAndQueuedPrompts) {
  TempDir dir;
  std::string img = R"({"type":"user","message":{"content":[{"type":"text","text":"look"},)" +
                    testing::ImageBlock(testing::PngHeader(1, 1)) + "," +
                    testing::ImageBlock(testing::PngHeader(2, 2)) + "]}}\n";
  // A queued prompt is stored as an attachment rather than a user line; with a human origin it
  // counts as a request too.
  std::string queued = R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"later","origin":{"kind":"human"}}})"
                       "\n";
  std::string p = dir.Write("s.jsonl", img + queued + testing::ToolResult("t", "not a request"));
  AskScan s = ScanAsks("claude", p, 0, 0);
  ASSERT_EQ(s.asks.size(), 2u);
  EXPECT_EQ(s.asks[0].Images, 2);
  EXPECT_EQ(s.asks[1].Text, "later");
}

std::string editCall(const char* id, const char* name, const std::string& input) {
  return testing::ToolUse(id, name, input);
}

TEST(EditsTest, CompletedEditsInCallOrder) {
  TempDir dir;
  std::string head = testing::UserLine("change things");
  std::string e1 = editCall("e1", "Edit", R"({"file_path":"/a.txt","old_string":"x","new_string":"y"})");
  // The hunk mixes number forms: -1 and 2000000000 are expected to come back as 0, 3 as itself and
  // the string "4" as the number 4.
  std::string r1 = testing::ToolResult(
      "e1", "ok", false,
      R"(,"toolUseResult":{"type":"update","originalFile":"x","structuredPatch":[{"oldStart":-1,"oldLines":2000000000,"newStart":3,"newLines":"4","lines":["-x","+y"]}]})");
  std::string e2 = editCall("e2", "MultiEdit",
                            R"({"file_path":"/b.txt","edits":[{"old_string":"1","new_string":"2"},{"old_string":"3","new_string":"4"},{"old_string":"5","new_string":"6"}]})");
  std::string e3 = editCall("e3", "Write", R"({"file_path":"/c.txt","content":"new file"})");
  // One line answers e2 and e3 but has a single `toolUseResult`, so that detail can't be assigned
  // to one call. Both edits still count as completed.
  std::string both = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"e2","content":"ok"},{"type":"tool_result","tool_use_id":"e3","content":"ok"}]},"toolUseResult":{"type":"create"}})"
                     "\n";
  std::string e4 = editCall("e4", "Write", R"({"file_path":"/d.txt","content":"z"})");
  // An error result keeps e4 out of the list.
  std::string r4 = testing::ToolResult("e4", "denied", true);
  // Answered successfully but without a `file_path`, so e5 is left out as well.
  std::string e5 = editCall("e5", "Edit", R"({"old_string":"no path"})");
  std::string r5 = testing::ToolResult("e5", "ok");
  // Sidechain lines inside a main transcript are skipped, although s1 has a matching result.
  std::string side = R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"tool_use","id":"s1","name":"Write","input":{"file_path":"/s"}}]}})"
                     "\n";
  std::string rs = testing::ToolResult("s1", "ok");
  std::string e6 = editCall("e6", "Edit", R"({"file_path":"/late","old_string":"a","new_string":"b"})");
  std::string r6 = testing::ToolResult("e6", "ok");
  std::string content = head + e1 + r1 + e2 + e3 + both + e4 + r4 + e5 + r5 + side + rs + e6;
  const int64_t to = static_cast<int64_t>(content.size());
  std::string p = dir.Write("s.jsonl", content + r6);

  // `to` - 1: the result of e6 (starting at `to`) is not read.
  std::vector<Edit> edits = Edits("claude", p, 0, to - 1);
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].Name, "Edit");
  EXPECT_EQ(edits[0].Pairs, (std::vector<Pair>{{"x", "y"}}));
  ASSERT_TRUE(edits[0].Result);
  EXPECT_EQ(edits[0].Result->Type, "update");
  EXPECT_EQ(edits[0].Result->OriginalFile, "x");
  EXPECT_FALSE(edits[0].Result->Content.has_value());
  ASSERT_EQ(edits[0].Result->Patch.size(), 1u);
  EXPECT_EQ(edits[0].Result->Patch[0].OldStart, 0);
  EXPECT_EQ(edits[0].Result->Patch[0].OldLines, 0);
  EXPECT_EQ(edits[0].Result->Patch[0].NewStart, 3);
  EXPECT_EQ(edits[0].Result->Patch[0].NewLines, 4);
  EXPECT_EQ(edits[1].Name, "MultiEdit");
  EXPECT_EQ(edits[1].Pairs.size(), 3u);
  EXPECT_FALSE(edits[1].Result);  // answered together with another call
  EXPECT_EQ(edits[2].Name, "Write");
  EXPECT_EQ(edits[2].Content, "new file");
  // The line starting exactly at `to` is still read.
  std::vector<Edit> withLate = Edits("claude", p, 0, to);
  ASSERT_EQ(withLate.size(), 4u);
  EXPECT_EQ(withLate[3].Tool, "e6");

  // A start inside a line moves to the next line.
  std::vector<Edit> fromMid = Edits("claude", p, static_cast<int64_t>(head.size()) + 5, to - 1);
  ASSERT_EQ(fromMid.size(), 2u);
  EXPECT_EQ(fromMid[0].Tool, "e2");
  // A reversed range yields nothing.
  EXPECT_TRUE(Edits("claude", p, 10, 5).empty());
  EXPECT_TRUE(Edits("claude", dir.Path("none"), 0, 10).empty());
}

TEST(EditsTest, SidechainReadInSubAgentFile) {
  TempDir dir;
  std::string side = R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"tool_use","id":"s1","name":"Write","input":{"file_path":"/s","content":"c"}}]}})"
                     "\n";
  std::string rs = R"({"type":"user","isSidechain":true,"message":{"content":[{"type":"tool_result","tool_use_id":"s1","content":"ok"}]}})"
                   "\n";
  std::string p = dir.Write("s1/subagents/agent-a.jsonl", side + rs);
  // The path decides: under `subagents/` sidechain lines are read, while the same bytes in
  // `s1.jsonl` below give nothing. The range may reach past the end of the file.
  EXPECT_EQ(Edits("claude", p, 0, 1 << 20).size(), 1u);
  std::string main = dir.Write("s1.jsonl", side + rs);
  EXPECT_TRUE(Edits("claude", main, 0, 1 << 20).empty());
}

TEST(EditsTest, LongTurnReadsOnlyItsLastWindow) {
  TempDir dir;
  std::string early = editCall("e1", "Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})") +
                      testing::ToolResult("e1", "ok");
  std::string pad;
  // Each filler line holds 1 MiB of data, so forty put a little over 40 MiB between the two edits.
  // That has to exceed the reader's window for e1 to fall out, even though the requested range
  // starts at 0.
  std::string fill = R"({"type":"progress","data":")" + std::string(1 << 20, 'f') + "\"}\n";
  for (int k = 0; k < 40; ++k) pad += fill;
  std::string late = editCall("e2", "Edit", R"({"file_path":"/b","old_string":"x","new_string":"y"})") +
                     testing::ToolResult("e2", "ok");
  std::string p = dir.Write("s.jsonl", early + pad + late);
  std::vector<Edit> edits = Edits("claude", p, 0, static_cast<int64_t>(early.size() + pad.size() + late.size()));
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Tool, "e2");
}

}  // namespace
}  // namespace vesk::transcript
