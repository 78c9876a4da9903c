/*
 * Pins down the exact user-facing messages, the cleaned items and the limits of answer checking.
 * Most checks go through ValidateAnswers with JSON literals, so they cover both the reading of
 * questions and the shared spec check. One test calls the spec check directly for a case the JSON
 * route stops earlier.
 */
#include "agent/answers.h"

#include <gtest/gtest.h>

namespace vesk::agent {
namespace {

jsx::Value J(std::string_view s) { return jsx::Decode(s).value(); }

TEST(AnswersTest, Messages) {
  // One option over the limit of eight. Its case passes 7 as the answers, which is no list, to
  // show that the options are reported first.
  const std::string nine = R"([{"options":[1,2,3,4,5,6,7,8,9]}])";
  const std::string single = R"([{"options":["a","b","c"]}])";
  const std::string multi = R"([{"options":["a","b","c"],"multiSelect":true}])";
  const std::string multiNoOther = R"([{"options":["a","b","c"],"multiSelect":true,"allowOther":false}])";
  // Options are sometimes plain numbers, because validation only counts them. In the last case the
  // first answer is valid, yet no items may come back.
  struct {
    const char* name;
    std::string questions, answers, msg;
  } cases[] = {
      {"no questions", "[]", "[]", "每道题都要回答"},
      {"questions not a list", "{}", "[]", "每道题都要回答"},
      {"nine options before answers", nine, "7", "题目的选项数目不支持"},
      {"no options", R"([{"options":[]}])", R"([{"pick":0}])", "题目的选项数目不支持"},
      {"too few answers", single, "[]", "每道题都要回答"},
      {"three questions two answers",
       R"([{"options":[1]},{"options":[1]},{"options":[1]}])", R"([{"pick":0},{"pick":0}])", "每道题都要回答"},
      {"answers not a list", single, R"({"pick":0})", "每道题都要回答"},
      {"single fractional pick", single, R"([{"pick":1.5}])", "第 1 题没有选择"},
      {"single negative pick", single, R"([{"pick":-1}])", "第 1 题没有选择"},
      {"single pick at count", single, R"([{"pick":3}])", "第 1 题没有选择"},
      {"single pick as text", single, R"([{"pick":"1"}])", "第 1 题没有选择"},
      {"single missing pick", single, R"([{}])", "第 1 题没有选择"},
      {"answer not an object", single, R"([5])", "第 1 题没有选择"},
      {"multi fractional pick", multi, R"([{"picks":[1.5]}])", "第 1 题至少选一项"},
      {"multi pick at count", multi, R"([{"picks":[0,3]}])", "第 1 题至少选一项"},
      {"multi nothing", multi, R"([{"picks":[]}])", "第 1 题至少选一项"},
      {"multi text refused without other", multiNoOther, R"([{"text":"mine"}])", "第 1 题至少选一项"},
      {"blank typed answer", single, "[{\"text\":\"\\n \\n  \"}]", "第 1 题的回答不能为空，最多 2000 字"},
      {"second question fails", R"([{"options":[1]},{"options":[1,2]}])", R"([{"pick":0},{"pick":2}])",
       "第 2 题没有选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ValidateAnswers(J(c.questions), J(c.answers));
    EXPECT_EQ(v.msg, c.msg);
    EXPECT_TRUE(v.items.empty());
  }
}

// The repeated 2 is dropped and the order kept. In the typed text the line feed becomes a space,
// the control character goes, and then the ends are trimmed. A pick of 1.0 counts as the whole
// number 1.
TEST(AnswersTest, CleanAnswers) {
  auto v = ValidateAnswers(J(R"([{"options":["a","b","c"],"multiSelect":true},{"options":["x","y"]},{"options":["x"]}])"),
                           J(R"([{"picks":[2,0,2],"text":" own\nwords\u0007 "},{"pick":1.0},{"text":"typed","pick":0}])"));
  ASSERT_EQ(v.msg, "");
  // Must stop the test on failure, as the lines below index the items.
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.items[0].Picks, (std::vector<int>{2, 0}));
  EXPECT_TRUE(v.items[0].HasT);
  EXPECT_EQ(v.items[0].Text, "own words");
  EXPECT_FALSE(v.items[0].HasP);
  EXPECT_TRUE(v.items[1].HasP);
  EXPECT_EQ(v.items[1].Pick, 1);
  EXPECT_TRUE(v.items[2].HasT);  // a typed single answer wins over the pick
  EXPECT_FALSE(v.items[2].HasP);
  EXPECT_EQ(v.items[2].Text, "typed");
}

TEST(AnswersTest, LengthCountsUTF16Units) {
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600: two units
  // 1998 letters and two units for the face make exactly 2000, though the string is 2002 bytes
  // long; counting bytes would refuse it. One more letter makes 2001, which fails.
  std::string at2000 = std::string(1998, 'a') + face;
  std::string at2001 = std::string(1999, 'a') + face;
  auto q = J(R"([{"options":["a"]}])");
  auto ok = ValidateAnswers(q, jsx::Value(jsx::List{jsx::Obj({{"text", at2000}})}));
  EXPECT_EQ(ok.msg, "");
  auto bad = ValidateAnswers(q, jsx::Value(jsx::List{jsx::Obj({{"text", at2001}})}));
  EXPECT_EQ(bad.msg, "第 1 题的回答不能为空，最多 2000 字");
}

TEST(AnswersTest, SpecsWithoutOptions) {
  // Called directly because ValidateAnswers refuses an empty option list before it builds any
  // spec.
  auto v = ValidateAnswerSpecs({QuestionSpec{.OptionCount = 0}}, J(R"([{"pick":0}])"));
  EXPECT_EQ(v.msg, "题目的选项数目不支持");
}

TEST(AnswersTest, Sanitize) {
  // The tab and carriage return inside the text stay. The final space goes too, since trimming
  // follows the removal of control characters.
  EXPECT_EQ(sanitizeAnswerText("a\nb\tc\rd\x01\x7f "), "a b\tc\rd");
  EXPECT_EQ(sanitizeAnswerText("\n\n"), "");
}

}  // namespace
}  // namespace vesk::agent
