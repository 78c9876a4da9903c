// The option parser shared by the browser and computer words, and the
// format helpers of their printouts.
#include <gtest/gtest.h>

#include "cli/flags.h"

namespace vesk::cli {
namespace {

TEST(Flags, Parser) {
  static constexpr std::string_view kValues[] = {"tab", "text"};
  static constexpr std::string_view kSwitches[] = {"json", "force"};
  struct Case {
    std::vector<std::string> words;
    std::string sub;
    std::string want;  // "values|switches|words" or the error
  };
  const std::vector<Case> cases = {
      {{"--json=false", "a"}, "", "|json=0|a"},
      {{"--json=0"}, "", "|json=0|"},
      {{"--json=FALSE", "--force="}, "", "|force=1 json=0|"},
      {{"--json=on"}, "", "|json=1|"},
      {{"--tab", "--json", "-5", "-"}, "", "tab=--json||-5 -"},
      {{"--text=", "--", "--json"}, "", "text=||--json"},
      {{"--tab", "1", "--tab=2"}, "", "tab=2||"},
      {{"--tab"}, "", "选项 --tab 缺少参数值"},
      {{"--tab"}, "click", "选项 --tab 缺少参数值\n正确用法：" + std::string(browserUsage("click"))},
      {{"--jsno"}, "", "未知选项 --jsno，你是不是想用：--json"},
      {{"--JSON"}, "", "未知选项 --JSON，你是不是想用：--json"},
      {{"--zzz=1"}, "", "未知选项 --zzz"},
      {{"--fo"}, "", "未知选项 --fo，你是不是想用：--force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto f = parseSubBrowserFlags(c.sub, c.words, kValues, kSwitches);
    if (!f) {
      EXPECT_EQ(f.error().message, c.want);
      continue;
    }
    std::string got;
    for (const auto& [k, v] : f->values) got += (got.empty() ? "" : " ") + k + "=" + v;
    got += "|";
    std::string sw;
    for (const auto& [k, v] : f->switches) sw += (sw.empty() ? "" : " ") + k + "=" + (v ? "1" : "0");
    got += sw + "|";
    for (size_t i = 0; i < f->words.size(); ++i) got += (i ? " " : "") + f->words[i];
    EXPECT_EQ(got, c.want);
  }
}

TEST(Flags, Suggestions) {
  static constexpr std::string_view kNames[] = {"profiles", "profile", "open", "do", "goto", "snapshot", "shot"};
  EXPECT_EQ(suggestAmong("snpashot", kNames), "snapshot");
  EXPECT_EQ(suggestAmong("sn", kNames), "snapshot") << "a prefix hit beats a nearer name";
  EXPECT_EQ(suggestAmong("s", kNames), "do") << "one character makes no prefix hit, only the nearest name";
  EXPECT_EQ(suggestAmong("xyzzy", kNames), "");
  EXPECT_EQ(suggestAmong(" PROF ", kNames), "profiles") << "the first prefix hit";
  EXPECT_EQ(suggestAmong("", kNames), "");
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("ABC", "abd"), 1u);
  EXPECT_EQ(editDistance("快照", "快"), 1u) << "counted in code points";
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
}

TEST(Flags, Formats) {
  struct Q {
    std::string in, out;
  };
  for (const Q& q : std::vector<Q>{{"a\"b\\c", R"("a\"b\\c")"},
                                   {"保存\n", "\"保存\\n\""},
                                   {"\t\x01\x7f", R"("\t\x01\x7f")"},
                                   {"\xff", R"("\xff")"},
                                   {"\u200b", R"("\u200b")"},
                                   {"é😀", "\"é😀\""}}) {
    EXPECT_EQ(goQuote(q.in), q.out);
  }
  EXPECT_EQ(fixed(0.5), "0");
  EXPECT_EQ(fixed(1.5), "2");
  EXPECT_EQ(fixed(2.5), "2");
  EXPECT_EQ(fixed(-0.4), "-0");
  EXPECT_EQ(fixed(1.25, 1), "1.2");
  EXPECT_EQ(fixed(2, 2), "2.00");
  EXPECT_EQ(shortest(1.5), "1.5");
  EXPECT_EQ(shortest(2), "2");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(123456), "123456");
  EXPECT_EQ(shortest(1e6), "1e+06");
  EXPECT_EQ(shortest(1e21), "1e+21");
  EXPECT_EQ(shortest(0.00001), "1e-05");
  EXPECT_EQ(padRunes("微信", 5), "微信   ");
  EXPECT_EQ(padRunes("toolong", 3), "toolong");
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_FALSE(decodeBase64("aGk"));
  EXPECT_FALSE(decodeBase64("a=Gk"));
  EXPECT_FALSE(decodeBase64("aG k"));
}

}  // namespace
}  // namespace vesk::cli
