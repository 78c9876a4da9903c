/*
 * Checks hint shortening, front matter parsing, model labels, JSON output and the merged, cached
 * command list. The first groups call the functions directly on literal text. The catalog tests
 * write real files into a temporary folder and hand the catalog a clock and a user folder they
 * control, so neither the real time nor the user's own configuration affects them.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace vesk::commands {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesOf(const std::vector<Command>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

TEST(BriefTest, LengthBoundariesAndSentences) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string a48(48, 'a');
  const std::string a49(49, 'a');
  const std::string a60(60, 'a');
  // 23 CJK characters are 23 units; an emoji above U+FFFF counts two.
  std::string emoji47 = std::string(46, 'b') + "😀";      // 48 units
  std::string emojiCross = std::string(47, 'b') + "😀c";  // the emoji crosses 48
  // The limit itself passes whole, at 48 units; one more brings the cut to 47 plus "…". The
  // crossing case has 47 + 2 + 1 = 50 units, and its cut falls just before the emoji.
  const Case cases[] = {
      {a48, a48},
      {a49, std::string(47, 'a') + "…"},
      {a60, std::string(47, 'a') + "…"},
      {emoji47, emoji47},
      {emojiCross, std::string(47, 'b') + "…"},
      {"  部署到生产环境。然后检查日志", "部署到生产环境"},
      {"先做这个；再做那个", "先做这个"},
      {"first line\nsecond line", "first line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Brief(c.in), c.want) << c.in;
}

TEST(FrontMatterTest, Parsing) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  // Covers both line endings, quotes, block values with and without an indicator, and a repeated
  // key. The last three yield no fields: wrong case or indentation, no opening marker, no closing
  // marker.
  const Case cases[] = {
      {"---\nname: deploy\ndescription: Ship it\n---\nbody",
       {{"name", "deploy"}, {"description", "Ship it"}}},
      {"---\r\nname: 'quoted'\r\ndescription: \"double\"\r\n---\r\n",
       {{"name", "quoted"}, {"description", "double"}}},
      {"---\ndescription: >\n  first line\n  second line\nname: x\n---\n",
       {{"description", "first line second line"}, {"name", "x"}}},
      {"---\ndescription: |-\n\tone\n   \nname: y\n---\n", {{"description", "one"}, {"name", "y"}}},
      {"---\ndescription:\n  folded\n---\n", {{"description", "folded"}}},
      {"---\nname: a\nname: b\n---\n", {{"name", "b"}}},
      {"---\nargument-hint: \"[pr] [base]\"\nallowed-tools: Bash\n---\n", {{"argument-hint", "[pr] [base]"}}},
      {"---\nName: upper\n title: no\n---\n", {}},
      {"no front matter\nname: x\n", {}},
      {"---\nname: unterminated\n", {}},
  };
  for (const auto& c : cases) {
    FrontMatter fm = ParseFrontMatter(c.text);
    // The flag tells that text was available, not that front matter was found, so it holds for the
    // empty results too.
    EXPECT_TRUE(fm.read);
    EXPECT_EQ(fm.fields, c.want) << c.text;
  }
}

TEST(FrontMatterTest, OnlyTheFirst6000CodePointsCount) {
  // The opening and the name line take 12 characters, so this padding ends at 6002, past the
  // limit. With 5970 it ends at 5982 and the closing marker still fits.
  std::string pad(5990, 'x');
  FrontMatter fm = ParseFrontMatter("---\nname: n\n" + pad + "\n---\n");
  EXPECT_TRUE(fm.fields.empty());  // the closing line lies past the limit
  FrontMatter ok = ParseFrontMatter("---\nname: n\n" + std::string(5970, 'x') + "\n---\n");
  EXPECT_EQ(ok.fields["name"], "n");
}

TEST(WithModelNamesTest, LatestMatchingNameWins) {
  // Names run from oldest to newest, so "Opus 4.5 [1m]" beats "Opus 4.1" and loses its bracketed
  // note. The last name starts with none of the option values and changes nothing.
  auto out = WithModelNames(BuiltIn(),
                            {"Opus 4.1", "Opus 4.5 [1m]", "Sonnet 4 (preview)", "(only a note)"});
  ASSERT_EQ(out[0].name, "model");
  EXPECT_EQ(out[0].options[0].label, "Fable 5.2");  // no recorded name
  EXPECT_EQ(out[0].options[1].label, "Opus 4.5");
  EXPECT_EQ(out[0].options[2].label, "Sonnet 4");
  EXPECT_EQ(out[0].options[3].label, "Haiku 5.5");
  // The built-in list itself is untouched.
  EXPECT_EQ(BuiltIn()[0].options[1].label, "Opus 5.5");
}

TEST(MarshalCommandTest, OmitsEmptyMembers) {
  // One command has run but no arg, the other arg but no run, so both kinds of omission show up.
  auto text = MarshalCommands({BuiltIn()[2], BuiltIn()[4]});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"name":"compact","hint":"压缩对话，释放上下文","run":true},{"name":"rename","hint":"修改会话名称","arg":"名称"}])");
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = root_ + "/user";
    ws_ = root_ + "/ws";
    // The user folder holds "skills" and "commands" directly, while a workspace keeps them under
    // ".claude".
    fs::create_directories(user_);
    fs::create_directories(ws_ + "/.claude");
  }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // catalog scans it.
    std::ofstream(path) << text;
  }

  Catalog Make() {
    // The lambdas read the fixture's members at the time of the call, so a test can move now_
    // after creating the catalog, which must not outlive the fixture.
    return Catalog([this] { return now_; }, [this] { return user_; });
  }

  // Must be declared before root_, whose initializer asks it for the path.
  testkit::TempDir tmp_;
  std::string root_ = tmp_.path(), user_, ws_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(CatalogTest, BuiltInsThenWorkspaceThenUser) {
  Write(user_ + "/skills/review/SKILL.md", "no front matter here");
  // Skills are scanned before commands, so this one, renamed to "deploy", beats commands/deploy.md
  // below.
  Write(user_ + "/skills/x/SKILL.md",
        "---\nname: deploy\ndescription: Deploy the app。More text\n---\n");
  Write(user_ + "/commands/deploy.md", "---\ndescription: duplicate\n---\n");
  Write(user_ + "/commands/model.md", "---\ndescription: never replaces the built-in\n---\n");
  Write(user_ + "/commands/notes.txt", "ignored");
  Write(user_ + "/commands/.hidden.md", "ignored");
  Write(user_ + "/skills/_private/SKILL.md", "ignored");
  Write(user_ + "/skills/.dot/SKILL.md", "ignored");
  // Unlike the skipped entries above, this one and the next are read and become commands, and are
  // dropped only in the merge.
  Write(user_ + "/skills/中文/SKILL.md", "dropped by the name rule");
  Write(user_ + "/skills/" + std::string(65, 'l') + "/SKILL.md", "too long");
  Write(user_ + "/skills/nofile/README.md", "no SKILL.md: skipped");
  Write(user_ + "/commands/sub/inner.md", "sub-folders are not searched");
  Write(ws_ + "/.claude/commands/review.md",
        "---\ndescription: workspace review\nargument-hint: [pr-number]\n---\n");

  Catalog cat = Make();
  auto list = cat.For(ws_);
  EXPECT_EQ(namesOf(list), (std::vector<std::string>{"model", "effort", "compact", "clear",
                                                     "rename", "review", "deploy"}));
  EXPECT_EQ(list[5].hint, "workspace review");  // the workspace's wins over the user's
  EXPECT_EQ(list[5].arg, "[pr-number]");
  EXPECT_EQ(list[6].arg, "");
  EXPECT_EQ(list[6].hint, "Deploy the app");
  EXPECT_EQ(list[0].hint, "切换模型");

  // The empty workspace has its own cache entry, so this is a fresh build. The names are the same,
  // but "review" now comes from the user's skill.
  auto userOnly = cat.For("");
  EXPECT_EQ(namesOf(userOnly), (std::vector<std::string>{"model", "effort", "compact", "clear",
                                                         "rename", "review", "deploy"}));
  EXPECT_EQ(userOnly[5].hint, "");  // the user's skill without front matter
}

TEST_F(CatalogTest, CachedForThirtySeconds) {
  Catalog cat = Make();
  EXPECT_EQ(cat.For(ws_).size(), 5u);
  Write(user_ + "/skills/fresh/SKILL.md", "---\ndescription: new\n---\n");
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(cat.For(ws_).size(), 5u);
  // The entry was stored at time 0; at 29 seconds it is still served, at exactly 30 it is rebuilt
  // and the new skill appears.
  now_ += std::chrono::seconds(1);
  auto list = cat.For(ws_);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.back().name, "fresh");
}

TEST_F(CatalogTest, CappedAt120) {
  // Empty files are readable and so count as commands. The five built-ins leave room for 115
  // files, c000 to c114; the zero padding makes byte order equal to numeric order.
  for (int i = 0; i < 130; ++i) Write(fmt::format("{}/commands/c{:03}.md", user_, i), "");
  auto list = Make().For("");
  ASSERT_EQ(list.size(), 120u);
  EXPECT_EQ(list[0].name, "model");
  EXPECT_EQ(list.back().name, "c114");
}

}  // namespace
}  // namespace vesk::commands
