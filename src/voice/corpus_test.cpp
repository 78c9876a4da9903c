/*
 * Checks the corpus by decoding the JSON that `BuildCorpus` returns and comparing its words and
 * context items with expected lists. The cases cover cleaning of title and project, the choice and
 * order of keywords, the merge with hotwords and the built-in list, and the cut to the byte bound.
 * Several expected counts rest on the size of the built-in list, so a change to that list has to
 * be carried into them.
 */
#include "voice/corpus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "voice/hotwords.h"

namespace vesk::voice {
namespace {

using Strs = std::vector<std::string>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The payload flattened for comparison; a member missing from the JSON leaves its field empty.
struct Decoded {
  Strs words, items;
  std::string type;
};

Decoded decode(const Corpus& c) {
  Decoded d;
  auto v = jsx::Decode(c.context);
  // A non-fatal check followed by a plain return, because GoogleTest's fatal assertions work only
  // in functions returning void.
  EXPECT_TRUE(v) << c.context;
  if (!v) return d;
  if (const jsx::List* l = jsx::Get(*v, "hotwords").AsList())
    for (const jsx::Value& w : *l) d.words.push_back(jsx::Str(jsx::Get(w, "word")));
  if (const jsx::List* l = jsx::Get(*v, "context_data").AsList())
    for (const jsx::Value& w : *l) d.items.push_back(jsx::Str(jsx::Get(w, "text")));
  d.type = jsx::Str(jsx::Get(*v, "context_type"));
  return d;
}

Strs defaults() { return {DefaultHotwords().begin(), DefaultHotwords().end()}; }

TEST(CleanSessionContext, KeepsOneLineAndTheLastPathElement) {
  // The path rows cover both kinds of slash, and the long title shows that the limit counts
  // characters: 80 of "标" are 240 bytes.
  struct Case {
    const char* name;
    std::string title, project;
    SessionContext want;
  } cases[] = {
      {"a Windows path with a trailing backslash", "t", "C:\\work\\my-app\\", {"t", "my-app"}},
      {"a POSIX path", "t", " /home/u/src/vesk/ ", {"t", "vesk"}},
      {"a single full stop", "t", ".", {"t", ""}},
      {"only slashes", "t", "//", {"t", ""}},
      {"a title cut to 80 characters", repeat("标", 100), "", {repeat("标", 80), ""}},
      {"white space runs in the title", " 修复\t\t登录 \n页 ", "p", {"修复 登录 页", "p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSessionContext(c.title, c.project), c.want) << c.name;
}

TEST(BuildCorpus, KeywordsOfTheSessionComeFirst) {
  // In the first row "my" is missing from the keywords because an ASCII word needs three letters.
  // In the row with trimmed ends, "…" is neither a separator nor trimmed, so it stays and shields
  // the full stop before "js".
  struct Case {
    const char* name;
    std::string title, project;
    Strs keywords;  // what precedes the built-in list
  } cases[] = {
      {"project pieces and title words", "修复 login 页面", "my-app", {"my-app", "app", "修复", "login", "页面"}},
      {"17 Chinese characters are too many", repeat("字", 17), "", {}},
      {"16 are not", repeat("字", 16), "", {repeat("字", 16)}},
      {"an ASCII word of 32 letters", repeat("a", 32), "", {repeat("a", 32)}},
      {"one of 33 letters", repeat("a", 33), "", {}},
      {"two letters are too few", "ab 修", "", {}},
      {"separators and trimmed ends", "（fix）_auth_.js…", "", {"fix", "auth_.js…"}},
      {"repeats in another case", "Login LOGIN login", "", {"Login"}},
      {"a built-in word from the title", "claude 问题", "", {"claude", "问题"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even a row without keywords gets a corpus, since the built-in words remain.
    auto corpus = BuildCorpus({}, c.title, c.project);
    ASSERT_TRUE(corpus);
    Decoded d = decode(*corpus);
    Strs want = c.keywords;
    // The expected list repeats the merge rule: a built-in word is added unless a keyword equals
    // it in any letter case. A "claude" from the title thus keeps its spelling and its place at
    // the front.
    for (const std::string& w : defaults())
      if (std::find_if(want.begin(), want.end(), [&](const std::string& k) { return UnicodeLower(k) == UnicodeLower(w); }) ==
          want.end())
        want.push_back(w);
    EXPECT_EQ(d.words, want);
  }
}

TEST(BuildCorpus, HotwordsContextAndTheBareCorpus) {
  auto corpus = BuildCorpus({"WebRTC"}, "修复登录", "my-app");
  ASSERT_TRUE(corpus);
  Decoded d = decode(*corpus);
  // Three session keywords and 36 built-in words make 39. The user's "WebRTC" adds none, as it is
  // in the built-in list too and merely moves ahead of it.
  ASSERT_EQ(d.words.size(), 39u);
  EXPECT_EQ(Strs(d.words.begin(), d.words.begin() + 5), (Strs{"my-app", "app", "修复登录", "WebRTC", "Vesk"}));
  EXPECT_EQ(std::count(d.words.begin(), d.words.end(), "WebRTC"), 1);
  EXPECT_EQ(d.type, "dialog_ctx");
  EXPECT_EQ(d.items, (Strs{"项目：my-app；会话：修复登录", "常用词：WebRTC"}));
  // Members in the payload's order, the text unescaped.
  EXPECT_TRUE(corpus->context.starts_with(R"({"hotwords":[{"word":"my-app"},)")) << corpus->context;
  EXPECT_NE(corpus->context.find(R"(],"context_type":"dialog_ctx","context_data":[{"text":"项目：my-app；会话：修复登录"},)"),
            std::string::npos);

  // Without session and hotwords the built-in list is all that is left, and the payload has no
  // context members, not even empty ones.
  auto bare = BuildCorpus({}, "", "");
  ASSERT_TRUE(bare);
  d = decode(*bare);
  EXPECT_EQ(d.words, defaults());
  EXPECT_TRUE(d.type.empty());
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(bare->context.find("context"), std::string::npos);

  // Only the first 30 hotwords name the common words; the title alone is
  // the session item.
  Strs many;
  // The words run from w0 to w30, so the thirtieth, w29, has to close the item and w30 must be
  // missing from it.
  for (int i = 0; i < 31; ++i) many.push_back("w" + std::to_string(i));
  d = decode(*BuildCorpus(many, "标题", ""));
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0], "会话：标题");
  EXPECT_TRUE(d.items[1].ends_with("、w29")) << d.items[1];
}

TEST(BuildCorpus, CutsBySixteenWordsUntilItFits) {
  // 200 hotwords of 40 characters (120 bytes each) are far past the bound.
  Strs many;
  // Thirty-six characters and a four-digit number make 40, and the number keeps the words
  // distinct, so none is merged away.
  for (int i = 0; i < 200; ++i) many.push_back(repeat("长", 36) + fmt::format("{:04}", i));
  auto corpus = BuildCorpus(many, "修复登录", "my-app");
  ASSERT_TRUE(corpus);
  EXPECT_LE(corpus->context.size(), 12288u);
  Decoded d = decode(*corpus);
  // Three session keywords, 200 hotwords and 36 built-in words, before the cut.
  const size_t all = 3 + 200 + 36;
  // Some words remain, so each step took exactly 16 and the number missing is a multiple of it.
  EXPECT_EQ((all - d.words.size()) % 16, 0u) << d.words.size();
  // An entry takes 11 bytes of JSON around 112 bytes of text, and a comma: 124. Putting the last
  // 16 back would pass the bound, so the cut stopped at the first size that fits.
  EXPECT_GT(corpus->context.size() + 16 * 124, 12288u) << "no more than needed was cut";
  EXPECT_EQ(d.items.size(), 2u) << "the dialog context stays";
  EXPECT_EQ(d.words.front(), "my-app");
}

}  // namespace
}  // namespace vesk::voice
