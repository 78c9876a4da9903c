// The turn changes view: the line diff, hunk building, composing a file's
// edits into one net change (and falling back to per-edit hunks), the cap,
// the JSON shape, and the action on a running service.
#include "server/search/changes.h"

#include <gtest/gtest.h>

#include "server/session_ops_testing.h"

namespace vesk::server {
namespace {

using transcript::Edit;
using transcript::EditResult;
using transcript::Hunk;

// Comparing the marshalled text also checks key order and which optional keys appear. A failed
// marshal yields "?", which then shows up as a mismatch.
std::string JSON(const FileChange& f) { return jsx::Marshal(jsx::Value(ToJSON(f))).value_or("?"); }

// Reduces a diff to one character per op, so x,a,y against x,b,y reads " -+ ". The text and gap
// sizes are not compared.
std::string Kinds(const std::vector<LineOp>& ops) {
  std::string out;
  for (const LineOp& op : ops) out += op.k;
  return out;
}

// The counts are taken as given, not derived from `lines`, so a caller keeps them in step: " a",
// "+new", " b" spans 2 old lines and 3 new ones.
Hunk H(int64_t oldStart, int64_t oldLines, int64_t newStart, int64_t newLines, std::vector<std::string> lines) {
  return {.OldStart = oldStart, .OldLines = oldLines, .NewStart = newStart, .NewLines = newLines,
          .Lines = std::move(lines)};
}

// Leaving `original` out gives an edit of a file whose earlier text is unknown. `Pairs` stays
// empty; tests that need the call's own old and new strings set it afterwards.
Edit Replace(std::vector<Hunk> patch, std::optional<std::string> original = std::nullopt,
             std::string path = "/w/f.txt") {
  return {.Tool = "t", .Name = "Edit", .Path = std::move(path),
          .Result = EditResult{.OriginalFile = std::move(original), .Patch = std::move(patch)}, .done = true};
}

// The content is set on the call and on the result alike, since a sealed file shows only the
// call's side. The result type "create" is what marks a creation.
Edit Create(std::string content, std::string path = "/w/f.txt") {
  return {.Tool = "t", .Name = "Write", .Path = std::move(path), .Content = content,
          .Result = EditResult{.Type = "create", .Content = content}, .done = true};
}

// Different prefixes give lists with no line in common: "old0", "old1" against "new0", "new1".
std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(SplitLinesTest, OneTrailingFeedEndsTheLastLine) {
  // Empty text has no lines, while a lone line feed is one empty line. The carriage return stays
  // part of its line, so a change of line endings is a visible change.
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

TEST(LineOpsTest, Alignment) {
  struct Case {
    std::vector<std::string> a, b;
    std::string kinds;
  } cases[] = {
      {{"a", "b"}, {"c", "d"}, "--++"},        // a replaced block: removals first
      {{"x", "a", "y"}, {"x", "b", "y"}, " -+ "},
      {{"a\r"}, {"a"}, "-+"},                 // a trailing carriage return counts
      {{"a", "b", "c"}, {"b"}, "- -"},
      {{}, {"a"}, "+"},
      {{"k", "a", "k"}, {"k", "k"}, " - "},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(LineOps(c.a, c.b)), c.kinds);
}

// Past 4,000,000 cells the middle shows as removals then additions, even
// where a line is common; at the cap it is still aligned.
TEST(LineOpsTest, CellCountFallback) {
  // Only the middle counts towards the cap: 2001 * 2000 = 4,002,000 is over it and 2000 * 2000 is
  // exactly at it. With "head" and "tail" included, the second case would be 2002 * 2002 =
  // 4,008,004 and fall back as well.
  struct Case {
    int oldMiddle, newMiddle;
    bool aligned;
  } cases[] = {{2001, 2000, false}, {2000, 2000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldMiddle);
    std::vector<std::string> a = Numbered("old", c.oldMiddle - 1), b = Numbered("new", c.newMiddle - 1);
    // The shared line ends the old middle and starts the new one, so it cannot be taken as part of
    // the common head or tail; only a real alignment finds it.
    a.push_back("same");
    b.insert(b.begin(), "same");
    a.insert(a.begin(), "head");
    b.insert(b.begin(), "head");
    a.push_back("tail");
    b.push_back("tail");
    std::vector<LineOp> ops = LineOps(a, b);
    std::string want;
    if (c.aligned) {
      // Aligned, "same" is one unchanged line between the blocks, leaving one line fewer on each
      // side. In the fallback it is counted both as removed and as added.
      want = " " + std::string(c.oldMiddle - 1, '-') + " " + std::string(c.newMiddle - 1, '+') + " ";
    } else {
      want = " " + std::string(c.oldMiddle, '-') + std::string(c.newMiddle, '+') + " ";
    }
    EXPECT_EQ(Kinds(ops), want);
  }
}

// Two changes 6 unchanged lines apart share a hunk; 7 apart they do not.
TEST(BuildHunksTest, SixLinesMergeSevenSplit) {
  struct Case {
    int between;
    std::vector<ChangeHunk> want;
  };
  // The second change is a removal without a replacement, so the fixture mixes a replaced line
  // with a deleted one.
  auto ops = [](int between) {
    std::vector<LineOp> v = {{.k = ' ', .s = "top"}, {.k = '-', .s = "x"}, {.k = '+', .s = "X"}};
    for (int i = 0; i < between; ++i) v.push_back({.k = ' ', .s = "m" + std::to_string(i)});
    v.push_back({.k = '-', .s = "y"});
    v.push_back({.k = ' ', .s = "end"});
    return v;
  };
  Case cases[] = {
      {6,
       {{.Old = 1, .New = 1, .Lines = {" top", "-x", "+X", " m0", " m1", " m2", " m3", " m4", " m5", "-y", " end"}}}},
      {7,
       {{.Old = 1, .New = 1, .Lines = {" top", "-x", "+X", " m0", " m1", " m2"}},
        {.Old = 7, .New = 7, .Lines = {" m4", " m5", " m6", "-y", " end"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    EXPECT_EQ(BuildHunks(ops(c.between)), c.want);
  }
}

TEST(BuildHunksTest, GapsCountLinesButNeverJoinAHunk) {
  std::vector<LineOp> ops = {{.k = 'g', .gap = 9}, {.k = ' ', .s = "j"}, {.k = '-', .s = "k"},
                             {.k = '+', .s = "K"}, {.k = ' ', .s = "l"}, {.k = 'g', .gap = -1},
                             {.k = '+', .s = "z"}};
  std::vector<ChangeHunk> want = {{.Old = 10, .New = 10, .Lines = {" j", "-k", "+K", " l"}},
                                  {.Old = 13, .New = 13, .Lines = {"+z"}}};
  EXPECT_EQ(BuildHunks(ops), want);
}

TEST(ComposeTest, TwoEditsOfAKnownFileComposeIntoOneHunk) {
  const std::string original = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
  // Only the first edit carries the original; the second applies to the result of the first. The
  // six lines c to h lie between the changes, so both land in one hunk.
  FileChange f = MergeEdits("/w/f.txt",
                            {Replace({H(1, 5, 1, 5, {" a", "-b", "+B", " c", " d", " e"})}, original),
                             Replace({H(6, 5, 6, 5, {" f", " g", " h", "-i", "+I", " j"})})},
                            false);
  EXPECT_EQ(JSON(f),
            R"({"path":"/w/f.txt","edits":2,"created":false,"merged":true,"plus":2,"minus":2,"hunks":[)"
            R"({"old":1,"new":1,"lines":[" a","-b","+B"," c"," d"," e"," f"," g"," h","-i","+I"," j"]}],"more":0})");
}

TEST(ComposeTest, SecondEditChangingBackLeavesNothing) {
  // "b" is deleted and then added again with equal text, so the net change is empty. The file is
  // still reported, with both edits counted and `merged` true.
  FileChange f = MergeEdits("/w/f.txt",
                            {Replace({H(1, 3, 1, 3, {" a", "-b", "+B", " c"})}, "a\nb\nc\n"),
                             Replace({H(1, 3, 1, 3, {" a", "-B", "+b", " c"})})},
                            false);
  EXPECT_EQ(JSON(f), R"({"path":"/w/f.txt","edits":2,"created":false,"merged":true,"plus":0,"minus":0,"hunks":[],"more":0})");
}

// Without the file's earlier text the unknown lines before the patch are a
// gap that still counts line numbers; the unknown rest makes no hunk.
TEST(ComposeTest, UnknownFileKeepsLineNumbersAcrossTheGap) {
  std::vector<Edit> edits = {Replace({H(10, 3, 10, 3, {" j", "-k", "+K", " l"})})};
  auto ops = Compose(edits);
  ASSERT_TRUE(ops);
  ASSERT_FALSE(ops->empty());
  EXPECT_EQ(ops->front(), (LineOp{.k = 'g', .gap = 9}));
  EXPECT_EQ(ops->back(), (LineOp{.k = 'g', .gap = -1}));
  FileChange f = MergeEdits("/w/f.txt", edits, false);
  EXPECT_TRUE(f.Merged);
  EXPECT_EQ(f.Hunks, (std::vector<ChangeHunk>{{.Old = 10, .New = 10, .Lines = {" j", "-k", "+K", " l"}}}));
}

TEST(ComposeTest, SecondHunkOfOneEditIsShiftedByTheFirst) {
  // The first hunk adds a line, so the second (in old numbers) lies one
  // further down in the text it applies to.
  const std::string original = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
  FileChange f = MergeEdits("/w/f.txt",
                            {Replace({H(1, 2, 1, 3, {" a", "+new", " b"}), H(9, 2, 10, 2, {" i", "-j", "+J"})},
                                     original)},
                            false);
  EXPECT_TRUE(f.Merged);
  EXPECT_EQ(f.Plus, 2);
  EXPECT_EQ(f.Minus, 1);
  ASSERT_EQ(f.Hunks.size(), 2u);
  EXPECT_EQ(f.Hunks[1], (ChangeHunk{.Old = 7, .New = 8, .Lines = {" g", " h", " i", "-j", "+J"}}));
}

TEST(ComposeTest, FailuresFallBackToEachEditsOwnHunks) {
  struct Case {
    std::string name;
    std::vector<Edit> edits;
  };
  // Without a result there is no patch to compose, so this edit's own hunk has to come from its
  // pairs.
  Edit noResult = Replace({H(1, 1, 1, 1, {"-b", "+c"})});
  noResult.Result.reset();
  noResult.Pairs = {{.Old = "b", .New = "c"}};
  // Each case holds two edits and fails on a different condition. The labels 1 and 2 on the first
  // and last hunks show that both edits kept their own.
  Case cases[] = {
      {"context does not match",
       {Replace({H(1, 2, 1, 2, {" a", "-b", "+B"})}, "a\nb\n"), Replace({H(1, 1, 1, 1, {"-zzz", "+q"})})}},
      {"missing result", {Replace({H(1, 2, 1, 2, {" a", "-b", "+B"})}, "a\nb\n"), noResult}},
      {"second creation", {Create("x\n"), Create("y\n")}},
      {"bad line kind", {Replace({H(1, 1, 1, 1, {"?a"})}, "a\n"), Replace({H(1, 1, 1, 1, {"-a", "+b"})})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileChange f = MergeEdits("/w/f.txt", c.edits, false);
    EXPECT_FALSE(f.Merged);
    ASSERT_FALSE(f.Hunks.empty());
    EXPECT_EQ(f.Hunks.front().Edit, 1);
    EXPECT_EQ(f.Hunks.back().Edit, 2);
  }
  // The fallback hunks carry the patch numbers; a lone edit has no "edit".
  FileChange one = MergeEdits("/w/f.txt", {Replace({H(4, 1, 4, 1, {"-zzz", "+q"})}, "a\n")}, false);
  EXPECT_EQ(one.Hunks, (std::vector<ChangeHunk>{{.Old = 4, .New = 4, .Lines = {"-zzz", "+q"}}}));
}

TEST(ComposeTest, CreatedThenEditedIsOnlyAdditions) {
  // "y" was added by this turn, so replacing it is no removal against the file before the turn: it
  // disappears and `minus` stays 0.
  FileChange f = MergeEdits("/w/f.txt", {Create("x\ny\n"), Replace({H(1, 2, 1, 2, {" x", "-y", "+Y"})})}, false);
  EXPECT_EQ(JSON(f), R"({"path":"/w/f.txt","edits":2,"created":true,"merged":true,"plus":2,"minus":0,"hunks":[)"
                     R"({"old":1,"new":1,"lines":["+x","+Y"]}],"more":0})");
}

TEST(SealedTest, OnlyWhatTheToolCallHeld) {
  // Even a lone edit of a sealed file is not merged. The "sealed" key is written only when true,
  // which is why the other expected texts lack it.
  FileChange created = MergeEdits("/w/.env", {Create("A=1\nB=2\nC=3\n")}, true);
  EXPECT_EQ(JSON(created), R"({"path":"/w/.env","edits":1,"created":true,"merged":false,"sealed":true,"plus":3,)"
                           R"("minus":0,"hunks":[{"old":0,"new":1,"lines":["+A=1","+B=2","+C=3"]}],"more":0})");
  // An empty write: a hunk without lines, written as null.
  FileChange empty = MergeEdits("/w/.env", {Create("")}, true);
  EXPECT_EQ(JSON(empty), R"({"path":"/w/.env","edits":1,"created":true,"merged":false,"sealed":true,"plus":0,)"
                         R"("minus":0,"hunks":[{"old":0,"new":1,"lines":null}],"more":0})");
  // A replacement shows its pairs, not the patch with the file's context.
  Edit e = Replace({H(1, 3, 1, 3, {" secret-context", "-old", "+new", " more-context"})}, "secret-context\nold\n");
  // Pairs carry no positions, so the expected hunk leaves both start numbers at 0, meaning not
  // known.
  e.Pairs = {{.Old = "old", .New = "new"}};
  FileChange replaced = MergeEdits("/w/.env", {e}, true);
  EXPECT_EQ(replaced.Hunks, (std::vector<ChangeHunk>{{.Lines = {"-old", "+new"}}}));
  // Both context lines of the patch contain this word, so one search over the whole record shows
  // that neither got through.
  EXPECT_EQ(JSON(replaced).find("context"), std::string::npos);
}

TEST(CapTest, FiveThousandLinesPerFile) {
  // The cap trims only what is sent: 5000 of 6000 lines stay, 1000 are counted in `more`, and
  // `plus` still covers all 6000.
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + "\n";
  FileChange f = MergeEdits("/w/big.txt", {Create(text)}, false);
  ASSERT_EQ(f.Hunks.size(), 1u);
  EXPECT_EQ(f.Hunks[0].Lines.size(), 5000u);
  EXPECT_EQ(f.More, 1000);
  EXPECT_EQ(f.Plus, 6000);

  // Later hunks past the budget are dropped whole but still counted.
  Edit a = Create(text, "/w/big.txt");
  a.Result->Type = "update";  // per-edit: the write's own lines
  Edit b = Replace({H(1, 1, 1, 1, {"-x", "+y"})}, std::nullopt, "/w/big.txt");
  b.Pairs = {{.Old = "x", .New = "y"}};
  // Sealed, so both edits keep their own hunks. The first uses up the 5000 lines and leaves 1000
  // over; the second adds its two dropped lines, giving 1002.
  FileChange two = MergeEdits("/w/big.txt", {a, b}, true);
  ASSERT_EQ(two.Hunks.size(), 1u);
  EXPECT_EQ(two.Hunks[0].Edit, 1);
  EXPECT_EQ(two.More, 1002);
  EXPECT_EQ(two.Plus, 6001);
  EXPECT_EQ(two.Minus, 1);
}

TEST(GroupChangesTest, ByCleanedPathInFirstEditOrder) {
  // Records each path the predicate is asked about, to show that it gets the cleaned path and is
  // asked once per file, not once per edit.
  std::vector<std::string> asked;
  std::vector<FileChange> files = GroupChanges(
      {Create("1\n", "/w//x/../b.txt"), Create("2\n", "/w/a.txt"), Replace({}, std::nullopt, "/w/./b.txt")},
      [&](std::string_view p) {
        asked.emplace_back(p);
        return p == "/w/a.txt";
      });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "/w/b.txt");
  EXPECT_EQ(files[0].Edits, 2);
  EXPECT_FALSE(files[0].Sealed);
  EXPECT_EQ(files[1].Path, "/w/a.txt");
  EXPECT_TRUE(files[1].Sealed);
  EXPECT_EQ(asked, (std::vector<std::string>{"/w/b.txt", "/w/a.txt"}));
}

using ChangesActionTest = testing::SessionOpsTest;

TEST_F(ChangesActionTest, RefusalsAndTheSubAgentGuard) {
  Listed("sess000001");
  fake_->SetHistory("sess000001", {transcript::Item{.ID = "1", .Kind = "user", .Text = "hi"}});
  // Reversed, negative and non-numeric positions are refused with 400, and agent ids with slashes,
  // dots or a space with 404. An empty body, a numeric string and a fraction are accepted.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"from":5,"to":3})", 400, R"({"error":"参数位置无效"})"},
      {R"({"from":-1,"to":3})", 400, R"({"error":"参数位置无效"})"},
      {R"({"from":"x","to":3})", 400, R"({"error":"参数位置无效"})"},
      {R"({"from":0,"to":9,"agent":"../../etc/passwd"})", 404, R"({"error":"会话记录不存在"})"},
      {R"({"from":0,"to":9,"agent":"a b"})", 404, R"({"error":"会话记录不存在"})"},
      {R"({})", 200, R"({"files":[]})"},
      {R"({"from":"2","to":7.9,"agent":"a1b2"})", 200, R"({"files":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::Answer a = Act("sess000001", "changes", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Text(a.json()), c.reply);
  }
  // Only the two well-formed requests reached the history, the bad sub-agent
  // ids never did.
  std::vector<fakes::Call> calls = fake_->CallsOf("TurnEdits");
  // Five of the seven requests were refused, so the call count proves that the checks run before
  // the history is touched.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arg, "");
  EXPECT_EQ(calls[1].arg, "a1b2");

  EXPECT_EQ(Act("sess000002", "changes", "{}").status, 404) << "a session without history";
}

}  // namespace
}  // namespace vesk::server
