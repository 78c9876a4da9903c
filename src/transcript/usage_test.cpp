/*
 * Runs the usage reader, the row windows, the image size readers and the edit list against
 * transcripts built in a temporary folder or headers built in memory. Small helpers make single
 * JSON lines, which the tests join into a body, write out and read back, comparing rows, offsets
 * and flags. Byte offsets are taken from the body string itself, so expectations follow the
 * helpers' line lengths. Two bodies are sized to cross a limit: the 2 MiB window chunk and the 32
 * MiB read for edits.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/testkit.h"
#include "transcript/agy.h"
#include "transcript/claude.h"
#include "transcript/edits.h"
#include "transcript/testutil.h"
#include "transcript/usage.h"

namespace vesk::transcript {
namespace {

using testing::Q;
using testkit::TempDir;

// `extra` is spliced in right after the type, so it must bring its own leading comma. The fixed 9
// output tokens show that output isn't counted: 10 + 5 + 100 gives 115, not 124.
std::string Usage(int in, int create, int read, std::string_view model = "m-1",
                  std::string_view extra = "") {
  return fmt::format(
             R"({{"type":"assistant"{},"message":{{"model":{},"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":9}}}}}})",
             extra, Q(model), in, create, read) + "\n";
}
std::string Compact(std::string_view meta) {
  return fmt::format(R"({{"type":"system","subtype":"compact_boundary"{}}})", meta) + "\n";
}

TEST(LastUsage, LastMainChainTurnCorrectedByCompaction) {
  struct Case {
    std::string name;
    std::string body;
    ContextUsage want;
  };
  // In the case without figures the tokens stay at 10 while `ok` is false, because the marker only
  // says that the old count is out of date.
  const std::vector<Case> cases = {
      {"sum of the three inputs", Usage(1, 1, 1, "old") + Usage(10, 5, 100), {"m-1", true, 115}},
      {"zero usage passed over", Usage(7, 0, 0, "old") + Usage(0, 0, 0), {"old", true, 7}},
      {"sidechain passed over", Usage(7, 0, 0) + Usage(50, 0, 0, "x", R"(,"isSidechain":true)"),
       {"m-1", true, 7}},
      {"compaction after it", Usage(10, 0, 0) + Compact(R"(,"compactMetadata":{"postTokens":2048})"),
       {"m-1", true, 2048}},
      {"compaction without figures", Usage(10, 0, 0) + Compact(""), {"m-1", false, 10}},
      {"compaction before it", Compact(R"(,"compactMetadata":{"postTokens":5})") + Usage(10, 0, 0),
       {"m-1", true, 10}},
      {"no usage", testing::UserLine("hi"), {"", false, 0}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file per case keeps one case from being answered with another's cached usage, as the
    // cache is keyed by path.
    const std::string p = dir.Write(fmt::format("u{}.jsonl", n++), c.body);
    EXPECT_EQ(LastUsage(p), c.want);
    EXPECT_EQ(LastUsage(p), c.want);  // from the cache
  }
  EXPECT_EQ(LastUsage(""), ContextUsage{});
  EXPECT_EQ(LastUsage(dir.Path("missing")), ContextUsage{});
}

TEST(ReadWindows, ForwardAndAround) {
  TempDir dir;
  std::string body;
  std::vector<int64_t> offsets;
  for (int i = 0; i < 6; ++i) {
    offsets.push_back(static_cast<int64_t>(body.size()));
    body += i % 2 ? testing::AssistantText(fmt::format("a{}", i)) : testing::UserLine(fmt::format("u{}", i));
  }
  const int64_t end = static_cast<int64_t>(body.size());
  // The last line is unfinished, so the windows must end at `end`, before it.
  const std::string p = dir.Write("t.jsonl", body + R"({"type":"user")");

  Window w = ReadAfter("claude", p, offsets[2], 1);
  // The whole first chunk is kept, though it holds more than the limit.
  EXPECT_EQ(w.page.Items.size(), 4u);
  EXPECT_EQ(w.page.Start, offsets[2]);
  EXPECT_EQ(w.page.End, end);
  EXPECT_TRUE(w.tail);

  // With no rows wanted nothing is read, and the window stops at offsets[2], short of the end.
  Window none = ReadAfter("claude", p, offsets[2], 0);
  EXPECT_TRUE(none.page.Items.empty());
  EXPECT_EQ(none.page.End, none.page.Start);
  EXPECT_FALSE(none.tail);

  Window past = ReadAfter("claude", p, end + 1000, 5);
  EXPECT_TRUE(past.page.Items.empty());
  EXPECT_EQ(past.page.Start, end);
  EXPECT_EQ(past.page.End, end);
  EXPECT_TRUE(past.tail);

  // Backward, the limit of 2 is exact and gives rows 1 and 2; forward, the one chunk brings rows 3
  // to 5.
  Window around = ReadAround("claude", p, offsets[3], 2);
  std::vector<std::string> texts;
  for (const Item& it : around.page.Items) texts.push_back(it.Text.value_or(""));
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "u2", "a3", "u4", "a5"}));
  EXPECT_EQ(around.page.Start, offsets[1]);
  jsx::ObjectPtr js = ToJSON(around);
  EXPECT_TRUE(js->Has("tail"));
  EXPECT_FALSE(js->Has("missing"));

  Window atStart = ReadAround("claude", p, 0, 2);
  EXPECT_EQ(atStart.page.Start, 0);
  EXPECT_EQ(atStart.page.Items.front().Text, "u0");
}

TEST(ReadWindows, ALongLineGrowsTheChunk) {
  TempDir dir;
  // 3 MiB of text doesn't fit the first 2 MiB chunk; doubled to 4 MiB, it takes in both lines, so
  // two rows come back for a limit of 1.
  const std::string big = testing::UserLine(std::string(3 << 20, 'x'));
  const std::string p = dir.Write("t.jsonl", big + testing::UserLine("after"));
  Window w = ReadAfter("claude", p, 0, 1);
  ASSERT_EQ(w.page.Items.size(), 2u);
  EXPECT_GT(w.page.Items[0].Cut, 0);
  EXPECT_EQ(w.page.Items[1].Text, "after");
  EXPECT_TRUE(w.tail);
}

TEST(Images, WebpHeaders) {
  // The sizes are stored less one, lowest byte first: FF 03 00 is 1023, giving 1024, and 1F 00 00
  // is 31, giving 32.
  std::string vp8x = "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(4, '\0') + std::string(4, '\0');
  // 24-bit width-1 and height-1 fields at offsets 24 and 27.
  vp8x += std::string("\xFF\x03\x00", 3) + std::string("\x1F\x00\x00", 3);
  ASSERT_EQ(vp8x.size(), 30u);
  EXPECT_EQ(webpSize(vp8x), (std::pair<int, int>{1024, 32}));
  EXPECT_EQ(decodeImageSize(vp8x), (std::pair<int, int>{1024, 32}));
  std::string vp8 = "RIFF" + std::string(4, '\0') + "WEBPVP8 " + std::string(10, '\0');
  // Low byte first this is 0xC190; without its top two bits it is 0x0190, or 400.
  vp8 += std::string("\x90\xC1", 2) + std::string("\x20\x00", 2);  // top bits cleared
  EXPECT_EQ(webpSize(vp8), (std::pair<int, int>{400, 32}));
  // One byte short of the 30 that hold both sizes.
  EXPECT_EQ(webpSize(vp8x.substr(0, 29)), (std::pair<int, int>{0, 0}));
}

TEST(Edits, OnlyTheLast32MiBOfATurnAreRead) {
  TempDir dir;
  auto edit = [](std::string_view id, std::string_view file) {
    return testing::ToolUse(id, "Edit",
                            fmt::format(R"({{"file_path":{},"old_string":"a","new_string":"b"}})", Q(file))) +
           testing::ToolResult(id, "ok");
  };
  // 40 MiB: an edit at the start, filler, an edit at the end.
  std::string body = edit("e1", "/early");
  const std::string filler = testing::AssistantText(std::string((1 << 20) - 200, 'f'));
  while (body.size() < (40u << 20)) body += filler;
  body += edit("e2", "/late");
  const std::string p = dir.Write("t.jsonl", body);
  std::vector<Edit> edits = Edits("claude", p, 0, static_cast<int64_t>(body.size()));
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Path, "/late");
  // A short range from the start sees the early one.
  const int64_t firstResult = static_cast<int64_t>(body.find("\n") + 1);
  // The range ends after the call line, before its result, and the edit is still listed.
  edits = Edits("claude", p, 0, firstResult);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Path, "/early");
}

TEST(Edits, AntigravityWritesAndMultiEdits) {
  TempDir dir;
  const std::string body =
      std::string(R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"write_to_file","args":{"TargetFile":"/n","CodeContent":"hi"}},{"name":"replace_file_content","args":{"Path":"/m","Edits":"[{\"Target\":\"a\",\"Replacement\":\"b\"},{\"Target\":\"c\",\"Replacement\":\"d\"}]"}},{"name":"edit_file","args":{"Path":"/x","Target":"1","Replacement":"2"}}]})") + "\n" +
      R"({"step_index":2,"type":"GENERIC","status":"DONE","content":"Created At: now\n\nCreated file /n"})" + "\n" +
      R"({"step_index":3,"type":"GENERIC","status":"DONE","content":"ok"})" + "\n" +
      R"({"step_index":4,"type":"GENERIC","status":"ERROR","content":"no"})" + "\n";
  const std::string p = dir.Write("t.jsonl", body);
  std::vector<Edit> edits = Edits("agy", p, 0, static_cast<int64_t>(body.size()));
  // The outcomes carry no call id and match the three calls in order, so the ERROR drops the last,
  // `edit_file`. `Edits` is itself a JSON string, whose two entries become the pairs.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].Name, "Write");
  ASSERT_TRUE(edits[0].Result.has_value());
  EXPECT_EQ(edits[0].Result->Type, "create");
  EXPECT_EQ(edits[0].Result->Content, "hi");
  EXPECT_EQ(edits[1].Name, "MultiEdit");
  EXPECT_EQ(edits[1].Pairs, (std::vector<Pair>{{"a", "b"}, {"c", "d"}}));
}

}  // namespace
}  // namespace vesk::transcript
