#include "base/strings.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Strings, AsciiLowerTouchesOnlyAsciiLetters) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"HTTP/1.1 OK", "http/1.1 ok"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z stay
      {"\xc3\x84Z", "\xc3\x84z"},  // Ä is UTF-8, not a letter to lower
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLower(c.text), c.want) << c.text;
}

TEST(Strings, AsciiEqualFoldIgnoresOnlyAsciiCase) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"Content-Type", "content-typ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä are not folded
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Strings, PercentEscapesComplete) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", true},       {"a%20b", true}, {"%2f%2F", true}, {"%", false},
      {"%2", false},    {"a%2", false},  {"%g0", false},   {"%%41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEscapesComplete(c.text), c.want) << c.text;
}

TEST(Strings, TrimSpaceIsAsciiOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is no ASCII space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vesk
