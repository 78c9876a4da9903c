#include "browserapi/parse.h"

#include <vector>

#include <gtest/gtest.h>

namespace vesk::browserapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each case's answer: its value, or, when `err` is set, that error text.
template <class Case, class Parse>
void check(const std::vector<Case>& cases, Parse parse) {
  for (const Case& c : cases) {
    auto got = parse(c);
    if (c.err[0] != '\0') {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseTest, DurationsInTheStandardNotationOrAsBareNumbers) {
  struct Case {
    const char* in;
    nanoseconds unit;
    nanoseconds want;
    const char* err;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"3000", 1ms, 3s, ""},
      {"2.5", 1s, 2500ms, ""},
      {" 5s ", 1s, 5s, ""},
      {"1m30s", 1s, 90s, ""},
      {"1.5h", 1s, 90min, ""},
      {"300ms", 1s, 300ms, ""},
      {"2us", 1s, 2us, ""},
      {"2\xC2\xB5s", 1s, 2us, ""},
      {"2\xCE\xBCs", 1s, 2us, ""},
      {"7ns", 1s, 7ns, ""},
      {".5s", 1s, 500ms, ""},
      {"+2s", 1s, 2s, ""},
      {"1e3", 1ms, 1s, ""},
      {"0.0000000001", 1s, 0ns, ""},  // truncated to whole nanoseconds
      {"", 1s, 0ns, ""},
      {"   ", 1s, 0ns, ""},
      {"0", 1s, 0ns, "时长必须大于 0：0"},
      {"0s", 1s, 0ns, "时长必须大于 0：0s"},
      {"-1s", 1s, 0ns, "时长必须大于 0：-1s"},
      {" -2 ", 1s, 0ns, "时长必须大于 0： -2 "},
      {"abc", 1s, 0ns, "无效的时长格式「abc」（示例：5s、3000ms）"},
      {"5x", 1s, 0ns, "无效的时长格式「5x」（示例：5s、3000ms）"},
      {"inf", 1s, 0ns, "无效的时长格式「inf」（示例：5s、3000ms）"},
      {"0x10", 1s, 0ns, "无效的时长格式「0x10」（示例：5s、3000ms）"},
      {"1e30", 1s, 0ns, "无效的时长格式「1e30」（示例：5s、3000ms）"},
      {"s", 1s, 0ns, "无效的时长格式「s」（示例：5s、3000ms）"},
      {".s", 1s, 0ns, "无效的时长格式「.s」（示例：5s、3000ms）"},
      {"9999999999h", 1s, 0ns, "无效的时长格式「9999999999h」（示例：5s、3000ms）"},
  };
  check(cases, [](const Case& c) { return ParseDurationFlex(c.in, c.unit); });
}

TEST(ParseTest, RetryCountsAndDurations) {
  struct Case {
    const char* in;
    RetrySpec want;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"3", {.count = 3}, ""},
      {" 12 ", {.count = 12}, ""},
      {"2s", {.duration = 2s}, ""},
      {"500ms", {.duration = 500ms}, ""},
      {"", {}, ""},
      {"0", {}, "--retry 次数必须为正整数（收到 \"0\"）"},
      {" 0\t", {}, "--retry 次数必须为正整数（收到 \" 0\\t\"）"},
      {"99999999999999999999", {}, "--retry 次数必须为正整数（收到 \"99999999999999999999\"）"},
      {"3x", {}, "--retry 参数无效「3x」（请传时长如 2s/500ms 或正整数重试次数）"},
      {"2.5", {}, "--retry 参数无效「2.5」（请传时长如 2s/500ms 或正整数重试次数）"},
      {"-2s", {}, "--retry 参数无效「-2s」（请传时长如 2s/500ms 或正整数重试次数）"},
  };
  check(cases, [](const Case& c) { return ParseRetrySpec(c.in); });
}

TEST(ParseTest, ViewportSizes) {
  struct Case {
    const char* in;
    ViewportSize want;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"1280x800", {1280, 800}, ""},
      {"1280\xC3\x97" "800", {1280, 800}, ""},
      {"1280 X 800", {1280, 800}, ""},
      {"1280*800", {1280, 800}, ""},
      {" 100x4096 ", {100, 4096}, ""},
      {"", {}, "请指定分辨率（格式：宽x高，如 1280x800）"},
      {"99x800", {}, "分辨率尺寸无效「99x800」（宽与高须为 100–4096 之间的整数）"},
      {"1280x4097", {}, "分辨率尺寸无效「1280x4097」（宽与高须为 100–4096 之间的整数）"},
      {"1280xabc", {}, "分辨率尺寸无效「1280xabc」（宽与高须为 100–4096 之间的整数）"},
      {"1280x800x2", {}, "分辨率格式无效「1280x800x2」（示例：1280x800）"},
      {"1280", {}, "分辨率格式无效「1280」（示例：1280x800）"},
  };
  check(cases, [](const Case& c) { return ParseViewportSize(c.in); });
}

TEST(ParseTest, QuotesWithEscapes) {
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01中"), "\"a\\\"b\\\\c\\n\\x01中\"");
  EXPECT_EQ(QuoteText("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace vesk::browserapi
