/*
 * Checks the raw JSON readers against accepted and refused texts, and that values come back byte
 * for byte while keys and strings are unescaped.
 */
#include "jsonrpc/raw.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::jsonrpc {
namespace {

TEST(RawTest, ValidFollowsTheGrammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused texts each break one rule: a trailing comma, a leading zero, a missing digit, a
  // bare key, a raw tab inside a string, a second value or a mismatched bracket.
  std::vector<Case> cases = {
      {R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n"],"b":{}})", true},
      {" [ ] ", true},
      {"0", true},
      {R"("\ud83d\ude00")", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"\"tab\there\"", false},
      {R"("\x")", false},
      {"[1] [2]", false},
      {"nul", false},
      {R"({"a":1]})", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(Valid(tc.text), tc.valid) << tc.text;
}

TEST(RawTest, DeepNestingNeitherCrashesNorPasses) {
  // A scanner that recursed once per bracket could use up the thread's stack at a million levels.
  // Left open the text is invalid; with its closers it must pass.
  std::string deep(1'000'000, '[');
  EXPECT_FALSE(Valid(deep));
  EXPECT_TRUE(Valid(deep + std::string(1'000'000, ']')));
}

TEST(RawTest, MembersKeepTheirExactText) {
  auto m = ObjectMembers(R"( {"id" : "a\u0062" , "params":{"x": [1, 2 ]},"k\"q":1.50e1, "id":2} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "id");
  // The value keeps its escape as sent, whereas the key of the third member below is compared
  // unescaped.
  EXPECT_EQ((*m)[0].value, R"("a\u0062")");
  EXPECT_EQ((*m)[1].value, R"({"x": [1, 2 ]})");
  EXPECT_EQ((*m)[2].key, "k\"q");
  EXPECT_EQ((*m)[2].value, "1.50e1");
  EXPECT_EQ(*Member(*m, "id"), "2");  // the last one counts
  EXPECT_FALSE(Member(*m, "nope"));

  EXPECT_FALSE(ObjectMembers("[1]"));
  // Anything after the closing brace refuses the whole text, even though the object itself is
  // complete.
  EXPECT_FALSE(ObjectMembers(R"({"a":1} x)"));
  auto l = ListElements(R"([ {"a":1}, "b" ,3])");
  ASSERT_TRUE(l);
  EXPECT_THAT(*l, ::testing::ElementsAre(R"({"a":1})", R"("b")", "3"));
  EXPECT_FALSE(ListElements("{}"));
}

TEST(RawTest, ScalarReaders) {
  EXPECT_EQ(*Unquote(R"("a\"b\u00e9")"), "a\"b\u00e9");
  EXPECT_EQ(*Unquote(R"( "plain" )"), "plain");
  EXPECT_FALSE(Unquote("12"));
  EXPECT_EQ(ParseInt(" -42 "), -42);
  EXPECT_FALSE(ParseInt("4.0"));
  EXPECT_FALSE(ParseInt("1e3"));
  // Twenty digits exceed the signed 64-bit range, which ends at 9223372036854775807.
  EXPECT_FALSE(ParseInt("99999999999999999999"));
  EXPECT_FALSE(ParseInt("\"1\""));
  EXPECT_EQ(KindOf("  {"), RawKind::kObject);
  EXPECT_EQ(KindOf(""), RawKind::kAbsent);
  EXPECT_TRUE(IsNullish(" null "));
  EXPECT_TRUE(IsNullish(""));
  EXPECT_FALSE(IsNullish("0"));
}

}  // namespace
}  // namespace vesk::jsonrpc
