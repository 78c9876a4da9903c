// Which forms of a path count as a mention, and where a mention must stop.
#include "files/mentions.h"

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"
#include "jsx/jsx.h"

namespace vesk::files {
namespace {

// A transcript line holding `text` as a JSON string, as agents write them.
std::string Line(std::string_view text) {
  // Quote supplies the surrounding quotes and escapes the text, so the needles meet the path as it
  // stands inside a JSON string.
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + jsx::Quote(text) + "}]}}\n";
}

TEST(Mentions, FormsAndBoundaries) {
  testing::Tree t;
  const std::string p = t.ws + "/my notes.txt";  // a space: escaped, URL-encoded
  // Line writes this name as a\"b\\c.txt, which the JSON needle matches. In the raw row the bytes
  // are not escaped, and only the second needle can match there.
  const std::string q = t.ws + "/a\"b\\c.txt";   // a quote and a backslash: JSON-escaped
  const std::string z = t.ws + "/中文.txt";
  // Serves two rows: with src/x.txt later in the line both folder and remainder are found; without
  // it the folder alone says nothing about the file.
  const std::string deep = t.ws + "/deep/src/x.txt";
  struct Case {
    std::string name, text, path;
    bool want;
  } cases[] = {
      {"as it stands, JSON-escaped", Line("看这里 " + q + " 就好"), q, true},
      {"raw, not JSON", "see " + q + "\n", q, true},
      {"plain", Line("写到了 " + p), p, true},
      {"shell-escaped", Line("cat " + Escape(p)), p, true},
      {"file URL with %20", Line("file://" + t.ws + "/my%20notes.txt"), p, true},
      {"file URL percent-encoded", Line("file://" + t.ws + "/%E4%B8%AD%E6%96%87.txt"), z, true},
      {"~ for the home", Line("~/code/app/my notes.txt"), p, true},
      {"folder plus remainder", Line("cd " + t.ws + "/deep 然后 cat src/x.txt"), deep, true},
      {"folder without its remainder", Line("cd " + t.ws + "/deep"), deep, false},
      {"after a Chinese letter", Line("文件" + p), p, false},
      {"after a full-width comma", Line("文件，" + p), p, true},
      {"after a full-width colon", Line("文件：" + p), p, true},
      {"a further extension", Line(p + ".bak 也有"), p, false},
      {"a sentence's full stop", Line("看 " + p + ". 然后"), p, true},
      {"at the end of the text", "x " + p, p, true},
      {"a further component", Line(p + "/more"), p, false},
      {"another letter", Line(p + "x"), p, false},
      {"a longer path", Line("/x" + p), p, false},
      {"after an escape sequence", R"({"text":"\n)" + p + R"("})", p, true},
      {"not at all", Line("nothing here"), p, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mentioned(c.text, {c.path}), c.want) << c.name;
  EXPECT_FALSE(mentioned(Line(p), {"relative/x.txt", ""}));
  // The empty candidate is skipped without ending the loop, so the one behind it still counts.
  EXPECT_TRUE(mentioned(Line(p), {"", p}));
}

TEST(Mentions, RelativeToTheWorkspace) {
  testing::Tree t;
  const std::string file = t.Write("~/code/app/src/x.txt", "x");
  struct Case {
    std::string name, text, asked;
    bool want;
  } cases[] = {
      {"as asked", Line("改了 src/x.txt"), "src/x.txt", true},
      {"after ./", Line("改了 ./src/x.txt"), "src/x.txt", true},
      {"after ../", Line("改了 ../src/x.txt"), "src/x.txt", false},
      {"below another folder", Line("改了 lib/src/x.txt"), "src/x.txt", false},
      {"a bare name, however often", Line("x.txt x.txt x.txt"), "x.txt", false},
      {"the real path relative to the workspace", Line("改了 src/x.txt"), "./src/../src/x.txt", true},
      {"no transcript", "", "src/x.txt", false},
  };
  // `full` is joined but not cleaned, and `file` is the real path. "./src/../src/x.txt" cleans to
  // src/x.txt and so matches the plain text; a bare x.txt has no slash and is dropped before the
  // search.
  for (const Case& c : cases)
    EXPECT_EQ(mentionedRel(c.text, c.asked, t.ws + "/" + c.asked, t.ws, file), c.want) << c.name;
  // A workspace that may not be used gives no relative right.
  EXPECT_FALSE(mentionedRel(Line("src/x.txt"), "src/x.txt", t.home + "/src/x.txt", t.home, file));
}

// One scan answers every question of a request.
TEST(Mentions, OneScanManyQuestions) {
  testing::Tree t;
  MentionScan s;
  std::vector<MentionScan::Query> qs;
  // Every question is entered before the single Run, since a needle added later would stay
  // unmarked. Each keeps its own handle, so a hit for one file must not answer for another.
  for (int i = 0; i < 60; ++i) qs.push_back(s.Absolute({t.ws + "/f" + std::to_string(i) + ".txt"}));
  // f7.txt ends at a space and f59.txt at a full-width semicolon, so both count. f1.txt occurs
  // too, but a dot and a letter follow, which makes it a longer name.
  s.Run(Line(t.ws + "/f7.txt 和 " + t.ws + "/f59.txt；还有 " + t.ws + "/f1.txt.orig"));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(s.Mentioned(qs[i]), i == 7 || i == 59) << i;
}

TEST(Mentions, EscapeAndURLEncoding) {
  // Works on single bytes: each special character gets a backslash in front, the closing ~
  // included, while slashes stay.
  EXPECT_EQ(Escape("/w/a b/(x)&$y~"), "/w/a\\ b/\\(x\\)\\&\\$y\\~");
  EXPECT_EQ(Escape("/w/dir", true), "/w/dir/");
  EXPECT_EQ(Escape("/w/dir/", true), "/w/dir/");
  // The three bytes of 中 are encoded one by one; + and @ are kept as they are.
  EXPECT_EQ(urlEncodePath("/w/a b/中+x@y"), "/w/a%20b/%E4%B8%AD+x@y");
}

}  // namespace
}  // namespace vesk::files
