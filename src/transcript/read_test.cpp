/*
 * Checks the transcript readers against files written into a temporary directory: New for forward
 * reads, ReadPage and TailItems for backward ones, Stopped and LastError for the last row, and the
 * line scanners beneath them. Expected positions are computed from the sizes of the lines written,
 * so row ids and returned offsets are compared as exact bytes. Several cases feed the offset one
 * call returns into the next call, as a polling or paging caller does. The line helpers end their
 * lines with a line feed, and some cases drop it to imitate a line still being written.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/scan.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testkit::TempDir;

// A line of three rows (text, tool, tool).
std::string threeRows() {
  // All three rows share one byte offset and differ only in the index after the dot, which makes
  // this line the probe for id numbering and for cuts that must fall between lines.
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},)"
         R"({"type":"tool_use","id":"x1","name":"Read","input":{}},{"type":"tool_use","id":"x2","name":"Read","input":{}}]}})"
         "\n";
}

// Keeps the row order, so comparing the result also checks the order in which a reader returned
// its rows.
std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

TEST(ReadNew, IdsAreByteOffsetAndIndex) {
  TempDir dir;
  std::string a = testing::UserLine("one");
  std::string b = threeRows();
  std::string c = testing::AssistantText("two");
  // `a` already ends in a line feed, so the added one makes a blank line. It yields no row but
  // takes one byte, hence the + 1 in `offB`.
  std::string p = dir.Write("s.jsonl", a + "\n" + b + c);
  NewRows r = New("claude", p, 0);
  EXPECT_FALSE(r.reset);
  int64_t offB = static_cast<int64_t>(a.size() + 1), offC = offB + static_cast<int64_t>(b.size());
  EXPECT_EQ(ids(r.items), (std::vector<std::string>{"0.0", fmt::format("{}.0", offB), fmt::format("{}.1", offB),
                                                    fmt::format("{}.2", offB), fmt::format("{}.0", offC)}));
  // The next offset lies just past the last line feed, which here is the file's size.
  EXPECT_EQ(r.next, offC + static_cast<int64_t>(c.size()));
}

TEST(ReadNew, OffsetsAndReset) {
  TempDir dir;
  std::string line = testing::UserLine("one");
  std::string p = dir.Write("s.jsonl", line);
  const int64_t size = static_cast<int64_t>(line.size());
  // One case for each way the file size can compare with `from`: equal keeps the offset, smaller
  // asks the caller to start over at 0, larger reads the rest.
  struct Case {
    const char* name;
    int64_t from;
    int64_t wantNext;
    bool wantReset;
    size_t wantRows;
  } cases[] = {
      {"at the end", size, size, false, 0},
      {"past the end", size + 10, 0, true, 0},
      {"from the start", 0, size, false, 1},
  };
  for (const Case& c : cases) {
    NewRows r = New("claude", p, c.from);
    EXPECT_EQ(r.next, c.wantNext) << c.name;
    EXPECT_EQ(r.reset, c.wantReset) << c.name;
    EXPECT_EQ(r.items.size(), c.wantRows) << c.name;
  }
  // A file that cannot be opened is no reset: the offset 42 comes back unchanged, so the caller
  // keeps its place.
  NewRows missing = New("claude", dir.Path("none.jsonl"), 42);
  EXPECT_EQ(missing.next, 42);
  EXPECT_FALSE(missing.reset);
}

TEST(ReadNew, PartialLastLineWaits) {
  TempDir dir;
  std::string done = testing::UserLine("one");
  std::string partial = testing::UserLine("two");
  // Takes off the line feed, which the second write puts back after the remaining bytes.
  partial.pop_back();
  std::string p = dir.Write("s.jsonl", done + partial.substr(0, 20));
  NewRows r = New("claude", p, 0);
  EXPECT_EQ(r.items.size(), 1u);
  // The 20 bytes already written of the second line do not move the offset. It stays at that
  // line's start, so the next call reads the line from its beginning.
  EXPECT_EQ(r.next, static_cast<int64_t>(done.size()));
  dir.Append("s.jsonl", partial.substr(20) + "\n");
  NewRows r2 = New("claude", p, r.next);
  ASSERT_EQ(r2.items.size(), 1u);
  EXPECT_EQ(r2.items[0].Text, "two");
  EXPECT_EQ(r2.items[0].ID, fmt::format("{}.0", done.size()));
}

TEST(ReadNew, CleansSupersededErrorNotes) {
  TempDir dir;
  std::string p = dir.Write("s.jsonl", testing::UserLine("go") + testing::ApiError("overloaded") +
                                           testing::AssistantText("done"));
  // Three lines give two rows: the error note in the middle is dropped because an answer follows
  // it.
  NewRows r = New("claude", p, 0);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].Kind, "text");
}

TEST(ReadPage, PartialLastLineIsNotShownButTailParsesIt) {
  TempDir dir;
  std::string a = testing::UserLine("one");
  std::string b = testing::UserLine("two");
  b.pop_back();  // complete JSON, no line feed yet
  std::string p = dir.Write("s.jsonl", a + b);
  Page page = ReadPage("claude", p, -1, 0, 0);
  EXPECT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.End, static_cast<int64_t>(a.size()));
  EXPECT_EQ(page.Start, 0);
  // The page ended after the last line feed, but the tail takes the bytes up to the file's end and
  // parses a final piece without one. A size of 0 selects the default tail length.
  std::vector<Item> tail = TailItems("claude", p, 0);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1].Text, "two");
}

TEST(ReadPage, LimitNeverSplitsALine) {
  TempDir dir;
  std::string x = testing::UserLine("x");
  std::string a = threeRows();
  std::string b = testing::AssistantText("b");
  std::string p = dir.Write("s.jsonl", x + a + b);
  // Five rows with a limit of 2 put the cut at index 3, the last row of the three-row line. It
  // moves back to 1, where the line before is another one, so four rows remain and the page starts
  // at that line.
  Page page = ReadPage("claude", p, -1, 0, 2);
  const int64_t offA = static_cast<int64_t>(x.size());
  EXPECT_EQ(ids(page.Items), (std::vector<std::string>{fmt::format("{}.0", offA), fmt::format("{}.1", offA),
                                                       fmt::format("{}.2", offA),
                                                       fmt::format("{}.0", offA + a.size())}));
  EXPECT_EQ(page.Start, offA);

  // When the cut point moves back to the first row, nothing is dropped.
  std::string q = dir.Write("t.jsonl", a + b);
  // Four rows put the cut at index 2, inside the first line, and it moves back to 0.
  Page all = ReadPage("claude", q, -1, 0, 2);
  EXPECT_EQ(all.Items.size(), 4u);
  EXPECT_EQ(all.Start, 0);
}

TEST(ReadPage, PagesBackwardsWithBefore) {
  TempDir dir;
  std::string content;
  for (int k = 0; k < 10; ++k) content += testing::UserLine(fmt::format("m{}", k));
  std::string p = dir.Write("s.jsonl", content);
  // Ten rows with a limit of 3 are cut at index 7, so the page holds m7 to m9 and `Start` is the
  // offset of m7.
  Page last = ReadPage("claude", p, -1, 0, 3);
  ASSERT_EQ(last.Items.size(), 3u);
  EXPECT_EQ(last.Items[0].Text, "m7");
  // Passing `Start` as `before` makes the older page end exactly where the newer one begins: m4 to
  // m6, with no row repeated or lost.
  Page before = ReadPage("claude", p, last.Start, 0, 3);
  ASSERT_EQ(before.Items.size(), 3u);
  EXPECT_EQ(before.Items[2].Text, "m6");
  EXPECT_EQ(before.End, last.Start);
  // The turn count is tested between windows and never cuts inside one, so asking for one turn can
  // return more.
  Page turns = ReadPage("claude", p, -1, 1, 0);  // one small window holds everything
  EXPECT_EQ(turns.Items.size(), 10u);
  EXPECT_EQ(turns.Start, 0);
}

TEST(ReadPage, MissingFileGivesEmptyPage) {
  TempDir dir;
  Page page = ReadPage("claude", dir.Path("none.jsonl"), -1, 0, 10);
  EXPECT_TRUE(page.Items.empty());
  EXPECT_EQ(page.Start, 0);
  EXPECT_EQ(page.End, 0);
  EXPECT_FALSE(page.Missing);
}

// Filler lines that no reader turns into rows.
std::string filler(size_t bytes) {
  // The fixed text and the three closing bytes are subtracted, so the line is exactly `bytes` long
  // with its line feed. `bytes` must not be less than those fixed parts, as the subtraction is
  // unsigned.
  std::string line = R"({"type":"progress","data":")";
  line += std::string(bytes - line.size() - 3, 'f');
  line += "\"}\n";
  return line;
}

TEST(ReadPage, RowLimitStopsAfterEightMiB) {
  TempDir dir;
  std::string content = testing::UserLine("far back");
  for (int k = 0; k < 10; ++k) content += filler(1 << 20);
  content += testing::UserLine("recent");
  std::string p = dir.Write("s.jsonl", content);
  // Only one row turns up in the newest stretch, fewer than the limit of 10, so it is the byte cap
  // that ends the search, before the first line is reached.
  Page page = ReadPage("claude", p, -1, 0, 10);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Text, "recent");
  EXPECT_GT(page.Start, 0);
  // The byte cap goes with a row limit. With a limit of 0 the walk goes on through the filler
  // until two turn rows are found.
  Page unlimited = ReadPage("claude", p, -1, 2, 0);
  EXPECT_EQ(unlimited.Items.size(), 2u);
}

TEST(ReadPage, LineLongerThanTheWindowIsReadWhole) {
  TempDir dir;
  std::string head = testing::UserLine("before");
  std::string longText(3 << 20, 'z');
  std::string big = testing::ToolResult("t1", longText);
  std::string tail = testing::AssistantText("after");
  std::string p = dir.Write("s.jsonl", head + big + tail);
  // The first window back starts inside the big line and yields only the line after it. The next
  // finds no line start there and reaches back to the file's start, so the big line is read in one
  // range.
  Page page = ReadPage("claude", p, -1, 0, 2);
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].Kind, "result");
  EXPECT_EQ(page.Items[0].ID, fmt::format("{}.0", head.size()));
  // The row keeps 2000 characters of the text and `Cut` counts the rest: 3145728 - 2000 = 3143728.
  EXPECT_EQ(page.Items[0].Cut, (3 << 20) - 2000);
  NewRows all = New("claude", p, 0);
  ASSERT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.items[1].Cut, (3 << 20) - 2000);
}

TEST(ReadRange, HugeImageLineIsKeptSmall) {
  TempDir dir;
  // 40 MiB of base64 after a real PNG header: only the start of it is kept.
  std::string png = testing::PngHeader(640, 480);
  // Base64 turns three bytes into four characters, so these 30 MiB become 40 MiB in the line.
  png += std::string(30 << 20, '\x11');
  std::string line = R"({"type":"user","message":{"content":[)" + testing::ImageBlock(png) + "]}}\n";
  std::string tail = testing::UserLine("next");
  std::string p = dir.Write("s.jsonl", line + tail);
  size_t maxLine = 0;
  Result<File> f = File::Open(p);
  ASSERT_TRUE(f);
  int64_t next = forEachLine(*f, 0, static_cast<int64_t>(line.size() + tail.size()),
                             [&](std::string_view l, int64_t) {
                               maxLine = std::max(maxLine, l.size());
                               return true;
                             });
  EXPECT_EQ(next, static_cast<int64_t>(line.size() + tail.size()));
  // The visitor gets the shortened line, while the returned offset above still counts every byte
  // in the file.
  EXPECT_LT(maxLine, size_t{1} << 21);
  NewRows r = New("claude", p, 0);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].Pics, (std::vector<Pic>{{640, 480, 0}}));
  // The id of the next row uses the full length of the image line, not its shortened one.
  EXPECT_EQ(r.items[1].ID, fmt::format("{}.0", line.size()));
  // The bytes are still served whole from the line itself.
  Result<Image> img = ImageAt("claude", p, 0, 0);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->bytes.size(), png.size());
}

TEST(ReadRange, ShrinkingFileStopsTheWalk) {
  TempDir dir;
  std::string content;
  for (int k = 0; k < 30000; ++k) content += testing::UserLine(fmt::format("line {}", k));
  // The content must exceed one window, or a single read would take it all and the truncation
  // would have no effect.
  ASSERT_GT(content.size(), size_t{kReadWindow});
  std::string p = dir.Write("s.jsonl", content);
  Result<File> f = File::Open(p);
  ASSERT_TRUE(f);
  int seen = 0;
  int64_t next = forEachLine(*f, 0, static_cast<int64_t>(content.size()), [&](std::string_view, int64_t) {
    if (++seen == 1) {
      // Truncate under the reader: the rest of the range is gone.
      EXPECT_EQ(::truncate(p.c_str(), 100), 0);
    }
    return true;
  });
  // The lines of the first window are reported; the walk ends at the next read
  // instead of spinning.
  EXPECT_LE(next, kReadWindow);
  EXPECT_GT(seen, 1);
  NewRows r = New("claude", p, next);
  // The file is now 100 bytes long, so an offset beyond that makes New ask for a restart.
  EXPECT_TRUE(r.reset || r.items.empty());
}

TEST(ReadTail, WindowWithoutLineFeed) {
  TempDir dir;
  std::string head = testing::UserLine("a");
  std::string last = testing::UserLine(std::string(120, 'b'));
  ASSERT_GT(last.size(), 100u);
  std::string p = dir.Write("s.jsonl", head + last);
  // The last 100 bytes lie within the second line, whose line feed is the final byte. Reading
  // resumes after a line feed, where nothing is left.
  EXPECT_TRUE(TailItems("claude", p, 100).empty());
  EXPECT_EQ(TailItems("claude", p, 0).size(), 2u);
  // A directory gives no rows instead of an error.
  EXPECT_TRUE(TailItems("claude", dir.path(), 0).empty());
}

// Both functions look only at the last row. Stopped accepts an error note alone, LastError also a
// failed result, which is why the third case differs between them.
TEST(StoppedAndLastError, FromTheLastRow) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* stopped;
    const char* lastError;
  } cases[] = {
      {"ends on error note", testing::UserLine("go") + testing::ApiError("overloaded"), "overloaded", "overloaded"},
      {"error earlier, text last", testing::ApiError("old") + testing::AssistantText("fine"), "", ""},
      {"failed result last", testing::ToolResult("t", "denied", true), "", "denied"},
      {"empty file", "", "", ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Each case gets its own file name, so no content carries over from the case before.
    std::string p = dir.Write(fmt::format("s{}.jsonl", k++), c.content);
    EXPECT_EQ(Stopped("claude", p), c.stopped) << c.name;
    EXPECT_EQ(LastError("claude", p), c.lastError) << c.name;
  }
}

TEST(Prefilter, OnlyCandidateLinesAreDecoded) {
  // A line of another type that mentions "type":"user" inside a text still
  // passes the byte test and is decoded; its own type decides.
  std::string mention = R"({"type":"summary","text":"{\"type\":\"user\"}"})";
  EXPECT_TRUE(parseLine("claude", mention, 0, false, "").empty());
  std::string typed = R"({"message":{"content":"hi"},"type": "user"})";
  // One blank between the colon and the value is accepted, and the type need not be the first key.
  EXPECT_EQ(parseLine("claude", typed, 0, false, "").size(), 1u);
  // Without any listed byte string the line is never decoded.
  std::string other = R"({"type":"userx","message":{"content":"hi"}})";
  // The value must end right after `user`, so a longer word that begins with it does not count.
  EXPECT_TRUE(parseLine("claude", other, 0, false, "").empty());
}

TEST(Scan, AlignedStartAndLastNewline) {
  TempDir dir;
  std::string p = dir.Write("s.txt", "aaaa\nbbbb\ncccc\n");
  Result<File> f = File::Open(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(lastNewline(*f, 15), 15);
  // Size 14 leaves out the final line feed, so the one at 9 counts and the result is 10.
  EXPECT_EQ(lastNewline(*f, 14), 10);
  EXPECT_EQ(lastNewline(*f, 4), 0);
  EXPECT_EQ(alignedStart(*f, 0, 15), 0);
  // The line feed at 4 is the first one from offset 2 on, so the next line starts at 5.
  EXPECT_EQ(alignedStart(*f, 2, 15), 5);
  EXPECT_EQ(alignedStart(*f, 6, 15), 10);
  // No line start in (12, 15): look further back.
  EXPECT_EQ(alignedStart(*f, 12, 15), 0);
}

TEST(Scan, BackLinesVisitsNewestFirstAndStops) {
  TempDir dir;
  std::string p = dir.Write("s.txt", "x1 hit\nx2\nx3 hit\nx4 hit\n");
  Result<File> f = File::Open(p);
  ASSERT_TRUE(f);
  std::vector<int64_t> offs;
  bool stopped = backLinesAny(*f, 24, 0, {"hit"}, [&](std::string_view line, int64_t off) {
    offs.push_back(off);
    return line == "x3 hit";
  });
  EXPECT_TRUE(stopped);
  // x4 at 17 comes first, and the visit of x3 at 10 returns true, so x1 is never reached. x2 holds
  // no needle and is passed over.
  EXPECT_EQ(offs, (std::vector<int64_t>{17, 10}));
}

}  // namespace
}  // namespace vesk::transcript
