/*
 * Table-driven checks of the text helpers: a row holds an input and the wanted result, and its
 * input is printed when it fails. The rows sit at the edges, such as empty text, the neighbours of
 * the letter range, UTF-8 bytes and cut-off escapes.
 */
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

// "%" and "%2" run out of text before two digits; "%%41" fails because the first '%' is followed
// by another '%', although "%41" alone would pass.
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

// The last row is built with an explicit length, since a plain literal would end at its first NUL;
// it shows that NUL bytes are not trimmed.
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

// 1500ns drops its trailing zeros to "1.5µs", while 3h + 1ns keeps the leading zeros of its
// fraction and its zero minutes.
TEST(Strings, DurationStringPrintsLargestUnitsFirst) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},       {2us, "2µs"},         {1500ns, "1.5µs"},
      {382500us, "382.5ms"}, {1ms, "1ms"},          {1500ms, "1.5s"},     {5s, "5s"},
      {60s, "1m0s"},        {90500ms, "1m30.5s"},   {30min, "30m0s"},     {1h, "1h0m0s"},
      {3661s, "1h1m1s"},    {-1500ms, "-1.5s"},     {3h + 1ns, "3h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vesk
