/*
 * Checks reading, writing and quoting of session titles, and the adding of trusted folders to
 * settings.json. The text functions are tested on tables of input and expected output. The file
 * functions run in a temporary folder: environment variables point the homes into it, and the test
 * then compares the exact bytes, modes or inodes left on disk. In the test of writable homes each
 * step builds on the files left by the one before, so its order matters.
 */
#include "agy/titles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agy/testing.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

// Well-formed, so it passes the id check that refuses "nope" below; it also names the .pbtxt file.
constexpr std::string_view kID = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

TEST(AgyTitles, QuotingEscapesControlBytesAndKeepsUTF8) {
  // The wanted texts are raw strings, so their backslashes are literal: byte 0x01 becomes the four
  // characters \x01. That input has an explicit length of 4 because it holds x, 0x01, y and 0x7F.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},       {"a \"q\" \\ b\nc", R"("a \"q\" \\ b\nc")"},
      {"t\tr\r", R"("t\tr\r")"},    {std::string("x\x01y\x7f", 4), R"("x\x01y\x7f")"},
      {"修复登录", "\"修复登录\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(encodeProtoString(in), want) << in;
    // Decoding the wanted text must give the input back, so encoder and decoder are held to the
    // same escapes.
    auto [back, ok] = decodeProtoStrings(want);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, in);
  }
}

TEST(AgyTitles, UnquotingJoinsAdjacentStringsAndRefusesBadEscapes) {
  struct Case {
    std::string value;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"('a' "b" # comment)", "ab", true},
      {R"("\a\b\f\v\?\'")", "\a\b\f\v?'", true},
      {R"("\101\60x")", "A0x", true},
      {R"("\x41\X4")", "A\x04", true},
      {R"("\u00e9\U0001F600")", "é😀", true},
      {R"("\uD800")", "\xEF\xBF\xBD", true},  // a surrogate is no code point
      {R"("\q")", "q", true},
      {R"("\777")", "", false},
      {R"("\x")", "", false},
      {R"("\u12")", "", false},
      {R"("abc\)", "", false},
      {R"("abc)", "", false},
      {R"(  x "a")", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto [text, ok] = decodeProtoStrings(c.value);
    EXPECT_EQ(ok, c.ok) << c.value;
    EXPECT_EQ(text, c.text) << c.value;
  }
}

TEST(AgyTitles, NormalizeTurnsBreaksIntoSpacesAndTrimsWideSpace) {
  // CR and LF each become their own space, so two stand between b and c. The control characters go
  // before the end is trimmed; otherwise the space after c would be left.
  EXPECT_EQ(NormalizeTitle("\u3000 a\tb\r\nc \x01\x7f "), "a b  c");
  EXPECT_EQ(NormalizeTitle("x  y"), "x  y");
  EXPECT_EQ(NormalizeTitle("ok\xff"), "ok\uFFFD");
  // The byte order mark and the no-break space count as white space at the ends, so nothing is
  // left.
  EXPECT_EQ(NormalizeTitle("\uFEFF\u00A0"), "");
}

TEST(AgyTitles, ReadingTakesTheFirstUsableTopLevelTitle) {
  struct Case {
    std::string name, text, title;
  };
  // An empty title or one that does not decode is passed over and the search goes on, so "later"
  // wins as the third candidate. In the brace case a depth that counted the quoted or commented
  // brace would hide the title as nested.
  const std::vector<Case> cases = {
      {"simple", "title: \"Fix it\"\n", "Fix it"},
      {"tight and single quoted", "title:'A'\n", "A"},
      {"line feed read as a space", "title: \"a\\nb\"\n", "a b"},
      {"nested title ignored", "meta {\n  title: \"inner\"\n}\ntitle: \"outer\"\n", "outer"},
      {"empty then usable", "title: \"\"\ntitle: \"\\777\"\ntitle: \"later\"\n", "later"},
      {"brace inside a string or comment does not nest", "note: \"{\" # {\ntitle: \"t\"\n", "t"},
      {"not a title field", "titles: \"x\"\nsubtitle: \"y\"\n", ""},
      {"no value", "title: 5\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAnnotationTitle(c.text), c.title) << c.name;
}

TEST(AgyTitles, UpsertReplacesTheFirstTopLevelTitleAndDropsTheRest) {
  struct Case {
    std::string name, text, want;
  };
  // Only top-level titles count: the one inside meta stays although the later top-level one is
  // dropped. The replacement takes the place of the first title, while a new one goes at the end,
  // after a line feed is added where the last line had none.
  const std::vector<Case> cases = {
      {"empty file", "", "title:\"New\"\n"},
      {"no title and no final line feed", "archived: true", "archived: true\ntitle:\"New\"\n"},
      {"first replaced, nested kept, second removed, inner blank line kept",
       "title: \"old\"\nmeta {\n  title: \"inner\"\n}\nworkspace: \"/w\"\ntitle: \"dup\"\n\n",
       "title:\"New\"\nmeta {\n  title: \"inner\"\n}\nworkspace: \"/w\"\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(upsertAnnotationTitle(c.text, "New"), c.want) << c.name;
  EXPECT_EQ(upsertAnnotationTitle("x: 1\n", "a\"b\\c\nd"), "x: 1\ntitle:\"a\\\"b\\\\c\\nd\"\n");
}

TEST(AgyTitles, WritingPicksTheWritableHomeAndNeverAReadOnlyOne) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_HOME", tmp.Path("agent"));
  env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
  env.Set("VESK_AGY_DESKTOP_HOME", tmp.Path("desk"));
  const std::string id(kID);

  auto bad = WriteAnnotationTitle("nope", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "无效的 Antigravity 会话编号：\"nope\"");

  // Only in the desktop home: nothing is written anywhere.
  tmp.Write("desk/annotations/" + id + ".pbtxt", "title: \"desk\"\n");
  // Leaving a read-only home alone counts as success, so the caller cannot tell from the status
  // that nothing was written.
  ASSERT_TRUE(WriteAnnotationTitle(id, "renamed"));
  EXPECT_EQ(testkit::ReadAll(tmp.Path("desk/annotations/" + id + ".pbtxt")), "title: \"desk\"\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("agent/annotations")));
  // The isolated and agent homes come first but have no annotation yet, so the search falls
  // through to the desktop one.
  EXPECT_EQ(AnnotationTitle(id), "desk");

  // Held by the agent home: its annotation changes, other lines stay.
  tmp.Write("agent/annotations/" + id + ".pbtxt", "archived: true\ntitle: \"old\"\n");
  // The desktop annotation still exists; now that the agent home holds the session too, it is the
  // one written, and also the one read back first.
  ASSERT_TRUE(WriteAnnotationTitle(id, "新标题"));
  EXPECT_EQ(testkit::ReadAll(tmp.Path("agent/annotations/" + id + ".pbtxt")),
            "archived: true\ntitle:\"新标题\"\n");
  EXPECT_EQ(testkit::ModeOf(tmp.Path("agent/annotations/" + id + ".pbtxt")), 0600u);
  EXPECT_EQ(AnnotationTitle(id), "新标题");

  // Too large to be an annotation: no title.
  tmp.Write("iso/annotations/" + id + ".pbtxt", "title: \"big\"\n" + std::string(65537, '#'));
  // The padding alone is 65537 bytes, one above the 64 KiB limit, so the good title on the first
  // line is not used.
  EXPECT_EQ(annotationTitleIn(tmp.Path("iso"), id), "");
  // The isolated home is searched first, yet its oversized file only counts as having no title and
  // does not end the search.
  EXPECT_EQ(AnnotationTitle(id), "新标题");
}

TEST(AgyTitles, ANewSessionNobodyHoldsIsNamedInTheAgentHome) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_HOME", tmp.Path("agent"));
  // The agent folder does not exist before this call, so the write has to create the folders as
  // well as the file.
  ASSERT_TRUE(WriteAnnotationTitle(kID, "first"));
  const std::string path = tmp.Path("agent/annotations/" + std::string(kID) + ".pbtxt");
  EXPECT_EQ(testkit::ReadAll(path), "title:\"first\"\n");
  EXPECT_EQ(testkit::ModeOf(tmp.Path("agent/annotations")), 0700u);
}

// One settings.json before and after "/w" is trusted. The file is laid out anew with two-space
// indents, so the expected text differs in white space even for untouched members.
struct TrustCase {
  std::string name;
  std::string before;  // empty: no file
  std::string after;   // empty: unchanged
};

TEST(AgyTrust, OnlyTrustedWorkspacesChangesAndTheRestKeepsItsText) {
  // Reading numbers into a double would turn 1.50 into 1.5 and lose digits of
  // 12345678901234567890, so their text must be carried over. The entry 3 stays in the list
  // although it is no folder, and a lone text becomes a list; as it already equals "/w", it is not
  // added twice.
  const std::vector<TrustCase> cases = {
      {"no file", "", "{\n  \"trustedWorkspaces\": [\n    \"/w\"\n  ]\n}\n"},
      {"members keep order and number text",
       R"j({"z":1.50,"model":"Gemini 4 Neon (High)","big":12345678901234567890,"html":"<a&b>","trustedWorkspaces":["/a",3],"a":{"e":1e3}})j",
       "{\n  \"z\": 1.50,\n  \"model\": \"Gemini 4 Neon (High)\",\n  \"big\": "
       "12345678901234567890,\n"
       "  \"html\": \"<a&b>\",\n  \"trustedWorkspaces\": [\n    \"/a\",\n    3,\n    \"/w\"\n  ],\n"
       "  \"a\": {\n    \"e\": 1e3\n  }\n}\n"},
      {"a text becomes a list", R"({"trustedWorkspaces":"/w"})",
       "{\n  \"trustedWorkspaces\": [\n    \"/w\"\n  ]\n}\n"},
      {"null reads as empty", "null", "{\n  \"trustedWorkspaces\": [\n    \"/w\"\n  ]\n}\n"},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string home = tmp.Path("home");
    if (!c.before.empty()) tmp.Write("home/settings.json", c.before);
    ASSERT_TRUE(TrustWorkspaceIn(home, "/w"));
    EXPECT_EQ(testkit::ReadAll(home + "/settings.json"), c.after);
    // A second call finds the folder and writes nothing.
    struct stat before {
    }, after{};
    ::stat((home + "/settings.json").c_str(), &before);
    // The trailing slash on the home must lead to the same settings.json.
    ASSERT_TRUE(TrustWorkspaceIn(home + "/", "/w"));
    ::stat((home + "/settings.json").c_str(), &after);
    // An atomic replacement puts a new file in place of the old one and so changes the inode; the
    // same inode shows that no write took place.
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

TEST(AgyTrust, FoldersCompareByteForByteAndBadFilesStayUntouched) {
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  tmp.Write("home/settings.json", R"({"trustedWorkspaces":["/W"]})");
  // "/W" and "/w" differ in one byte, so the second is added even where a file system would treat
  // them as one folder.
  ASSERT_TRUE(TrustWorkspaceIn(home, "/w"));
  EXPECT_EQ(testkit::ReadAll(home + "/settings.json"),
            "{\n  \"trustedWorkspaces\": [\n    \"/W\",\n    \"/w\"\n  ]\n}\n");

  // A list, a cut-off object and a text are all refused, unlike the bare null above, which reads
  // as an empty object.
  for (const std::string bad : {"[1,2]", "{\"a\":", "\"text\""}) {
    tmp.Write("home/settings.json", bad);
    EXPECT_FALSE(TrustWorkspaceIn(home, "/w")) << bad;
    EXPECT_EQ(testkit::ReadAll(home + "/settings.json"), bad);
  }
  EXPECT_TRUE(TrustWorkspaceIn("", "/w"));
  // The file still holds "text" from the loop, which would be an error; success shows that an
  // empty folder is settled before the content is judged.
  EXPECT_TRUE(TrustWorkspaceIn(home, ""));
}

}  // namespace
}  // namespace vesk::agy
