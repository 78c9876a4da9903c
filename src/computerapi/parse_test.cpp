// Targets, regions and durations as the command line and the helper hand
// them over, and the two high-risk tests.
#include "computerapi/parse.h"

#include <gtest/gtest.h>

namespace vesk::computerapi {
namespace {

using namespace std::chrono_literals;

// A prefix is what makes a reference: "@7" and "e7" both give 7, while a bare "12" gives nothing.
// A plus sign before the digits passes, so "@e+4" is 4, but zero, a minus sign, a fraction and a
// doubled "e" are refused. The last case has twenty digits, above the int64_t maximum of about
// 9.22e18, and must give no value instead of a wrapped or clamped index.
TEST(ParseTest, ElementRefs) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"@e12", 12}, {"@E7", 7},          {"e7", 7},           {"E7", 7},           {"@7", 7},
      {" @e3 ", 3}, {"@e+4", 4},         {"@e0", std::nullopt}, {"@e", std::nullopt}, {"e-3", std::nullopt},
      {"12", std::nullopt}, {"", std::nullopt}, {"@e1.5", std::nullopt}, {"@ee1", std::nullopt},
      {"@e99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseElementRef(c.in), c.want) << c.in;
}

// Besides syntax, the cases fix a limit on each coordinate: 1000000 and -1000000 are accepted,
// -1000000.5 is not. So "1e39" is refused although a double holds it as a finite number.
// Exponents, signs and blanks around either number are fine: " 1e2 , +3 " is (100, 3).
TEST(ParseTest, Points) {
  struct Case {
    std::string_view in;
    std::optional<Point> want;
  };
  const Case cases[] = {
      {"420,300", Point{420, 300}},
      {"-15.5, 80", Point{-15.5, 80}},
      {" 1e2 , +3 ", Point{100, 3}},
      {"420;300", std::nullopt},
      {"1,2,3", std::nullopt},
      {"NaN,5", std::nullopt},
      {"inf,5", std::nullopt},
      {"5,", std::nullopt},
      {"x,5", std::nullopt},
      {"1000000,-1000000", Point{1000000, -1000000}},
      {"1e39,5", std::nullopt},
      {"5,-1000000.5", std::nullopt},
  };
  // Comparing the optionals covers acceptance and value at once, since an empty optional equals
  // only another empty one. Point compares its doubles exactly, which works here because each
  // expected coordinate is exactly representable.
  for (const Case& c : cases) EXPECT_EQ(ParsePoint(c.in), c.want) << c.in;
}

// One percent sign is enough to make the whole target a percent point, so "50%,20" passes.
// Negative numbers depend on the form: "-10,5" is a valid logical point, but "-1%,5%" falls below
// the percent range. The error quotes the argument as it was given, blanks included, and writes a
// line break as a backslash and "n", which keeps the message on one line.
TEST(ParseTest, Targets) {
  struct Case {
    std::string_view in;
    std::string_view err;  // empty: accepted
  };
  const Case cases[] = {
      {"@e1", ""},
      {"  @e4\t", ""},
      {"420,300", ""},
      {"-10,5", ""},
      {"50%,50%", ""},
      {"0%,100%", ""},
      {"50%,20", ""},
      {"", "目标参数不能为空（示例：@e1 或 420,300）"},
      {"   ", "目标参数不能为空（示例：@e1 或 420,300）"},
      {" 101%,5% ", "无效的目标格式 \" 101%,5% \"（请传入 @e1 或 x,y 逻辑坐标）"},
      {"-1%,5%", "无效的目标格式 \"-1%,5%\"（请传入 @e1 或 x,y 逻辑坐标）"},
      {"1,2,3", "无效的目标格式 \"1,2,3\"（请传入 @e1 或 x,y 逻辑坐标）"},
      {"1e39,5", "无效的目标格式 \"1e39,5\"（请传入 @e1 或 x,y 逻辑坐标）"},
      {"保存\n按钮", "无效的目标格式 \"保存\\n按钮\"（请传入 @e1 或 x,y 逻辑坐标）"},
  };
  for (const Case& c : cases) {
    auto got = ValidateTarget(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.in << ": " << got.error().message;
    } else {
      // This must be an ASSERT: the next lines read error(), which is meaningful only when the
      // call failed.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
      EXPECT_EQ(got.error().code, Code::kInvalid);
    }
  }
}

// The expected texts show the order of the checks: first the count of items, then each number,
// then the size. "1,2,3" has three items and gets the format text, while "1,2,3," has four, the
// last one empty, and is told that item 4 is not a number. Positions count from 1. The upper size
// limit is inclusive, so 16384 passes and 16385 does not.
TEST(ParseTest, Regions) {
  constexpr std::string_view kFormat = "区域格式须为 x,y,宽,高（例如 100,80,800,600）";
  constexpr std::string_view kSize = "区域的宽高须为 1 到 16384 之间的正数";
  struct Case {
    std::string_view in;
    Region want;
    std::string_view err;
  };
  const Case cases[] = {
      {"100,80,800,600", {100, 80, 800, 600}, ""},
      {" -5 , -6.5, 0.5, 16384 ", {-5, -6.5, 0.5, 16384}, ""},
      {"1,2,3", {}, kFormat},
      {"1,2,3,4,5", {}, kFormat},
      {"", {}, kFormat},
      {"1,a,3,4", {}, "区域第 2 项不是有效数字"},
      {"1,2,3,", {}, "区域第 4 项不是有效数字"},
      {"nan,2,3,4", {}, "区域第 1 项不是有效数字"},
      {"1,2,0,4", {}, kSize},
      {"1,2,3,-4", {}, kSize},
      {"1,2,16385,4", {}, kSize},
  };
  for (const Case& c : cases) {
    auto got = ParseRegion(c.in);
    if (c.err.empty()) {
      // The streamed error text is evaluated only when the assertion fails, so error() is not
      // touched on a successful result.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

// The unit counts only for bare numbers: "250" with 1ms is 250 ms, but "300ms" with 1s stays 300
// ms. A negative duration with a unit parses and is then refused as not positive, whereas a bare
// "-5" gets the invalid-format text. "3000000h" would be 1.08e19 ns, more than 64-bit nanoseconds
// can hold, and has to be refused, not wrapped.
TEST(ParseTest, Durations) {
  constexpr std::string_view kNotPositive = "时长必须大于 0";
  struct Case {
    std::string_view in;
    std::chrono::nanoseconds unit;
    std::chrono::nanoseconds want;
    std::string_view err;
  };
  const Case cases[] = {
      {"5s", 1s, 5s, ""},
      {"300ms", 1s, 300ms, ""},
      {"5", 1s, 5s, ""},
      {"0.25", 1s, 250ms, ""},
      {"1.5", 1s, 1500ms, ""},
      {"250", 1ms, 250ms, ""},
      {" 1h2m3.5s ", 1s, 1h + 2min + 3500ms, ""},
      {"1.5h", 1s, 90min, ""},
      {"2us", 1s, 2us, ""},
      {"2\u00b5s", 1s, 2us, ""},
      {".5s", 1s, 500ms, ""},
      {"+5s", 1s, 5s, ""},
      {"1e3", 1ms, 1s, ""},
      {"0s", 1s, {}, kNotPositive},
      {"0", 1s, {}, kNotPositive},
      {"-0", 1s, {}, kNotPositive},
      {"-5s", 1s, {}, kNotPositive},
      {"-5", 1s, {}, "无效时长 \"-5\"（示例：5s 或 300ms）"},
      {"soon", 1s, {}, "无效时长 \"soon\"（示例：5s 或 300ms）"},
      {" \"x\" ", 1s, {}, "无效时长 \" \\\"x\\\" \"（示例：5s 或 300ms）"},
      {"5 s", 1s, {}, "无效时长 \"5 s\"（示例：5s 或 300ms）"},
      {"5d", 1s, {}, "无效时长 \"5d\"（示例：5s 或 300ms）"},
      {"3000000h", 1s, {}, "无效时长 \"3000000h\"（示例：5s 或 300ms）"},
      {"1e300", 1s, {}, "无效时长 \"1e300\"（示例：5s 或 300ms）"},
      {"", 1s, {}, "时长不能为空"},
      {"  ", 1s, {}, "时长不能为空"},
  };
  for (const Case& c : cases) {
    auto got = ParseDurationFlex(c.in, c.unit);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(got->count(), c.want.count()) << c.in;
    } else {
      // got->count() runs only if the assertion fails, which is exactly when the result holds a
      // value to print.
      ASSERT_FALSE(got) << c.in << " gave " << got->count();
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

// "sender send" shows that the search must go on after a failed hit: the match at offset 0 is
// followed by "e", the one at offset 7 stands alone. Bytes of Chinese characters count as
// boundaries, so "发送send" matches. Blanks in a phrase are compared literally, and two of them do
// not match one.
TEST(ParseTest, WordPhrases) {
  struct Case {
    std::string_view text, phrase;
    bool want;
  };
  const Case cases[] = {
      {"send", "send", true},         {"send now", "send", true},   {"resend", "send", false},
      {"sender", "send", false},      {"post-it", "post", true},    {"re_post", "post", false},
      {"发送send", "send", true},     {"send2", "send", false},     {"sender send", "send", true},
      {"pay now", "pay now", true},   {"pay  now", "pay now", false}, {"", "send", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesASCIIWordPhrase(c.text, c.phrase), c.want) << c.text;
}

// Finding a risky word is not enough: "发送" is high-risk, "已发送" and "发送记录" are not. When a label
// fits two groups, sending wins over deleting, as "删除并发送" shows. Text fields and static text are
// exempt whatever their label says, and the role is matched without regard to case or surrounding
// blanks.
TEST(ParseTest, HighRiskLabels) {
  constexpr std::string_view kSend = "对外发送消息或内容后无法撤回";
  constexpr std::string_view kPay = "涉及资金支付、转账或交易下单";
  constexpr std::string_view kDelete = "涉及不可逆删除或成员变更";
  constexpr std::string_view kAccount = "涉及账号凭证或系统安全设置变更";
  struct Case {
    std::string_view role, label, reason;  // empty reason: not high-risk
  };
  const Case cases[] = {
      {"AXButton", "发送", kSend},
      {"AXButton", "  发送  ", kSend},
      {"AXButton", "已发送", ""},
      {"AXButton", "发送记录", ""},
      {"AXButton", "Send", kSend},
      {"AXButton", "send now", kSend},
      {"AXButton", "Resend", ""},
      {"AXButton", "Sender", ""},
      {"AXButton", "Post-it", kSend},
      {"AXButton", "Pay Now", kPay},
      {"AXButton", "确认付款", kPay},
      {"AXButton", "删除", kDelete},
      {"AXButton", "最近删除", ""},
      {"AXButton", "Move to Trash", kDelete},
      {"AXButton", "Restart later", kAccount},
      {"AXButton", "重启", kAccount},
      {"AXButton", "删除并发送", kSend},
      {"AXTextField", "发送", ""},
      {" axtextfield ", "发送", ""},
      {"输入框", "Delete", ""},
      {"AXStaticText", "Pay", ""},
      {"AXButton", "", ""},
      {"AXButton", "   ", ""},
      {"AXButton", "保存", ""},
  };
  for (const Case& c : cases) {
    Risk r = DetectHighRiskAction(c.role, c.label);
    EXPECT_EQ(r.high, !c.reason.empty()) << c.role << " " << c.label;
    EXPECT_EQ(r.reason, c.reason) << c.role << " " << c.label;
  }
}

// Only some modifiers count: Enter with cmd, control or meta is high-risk, with shift or alt it is
// not. The key must match as a whole, so "cmd+deletex" passes as harmless, and Delete without a
// modifier does too.
TEST(ParseTest, HighRiskShortcuts) {
  constexpr std::string_view kTrash = "快捷键将把选中项移到废纸篓或清倒废纸篓";
  constexpr std::string_view kSend = "组合回车键在聊天与邮件客户端中将直接发送消息";
  struct Case {
    std::string_view keys, reason;
  };
  const Case cases[] = {
      {"cmd+delete", kTrash},      {"Cmd + Backspace", kTrash}, {"ctrl+shift+backspace", kTrash},
      {"cmd+enter", kSend},        {"control+return", kSend},   {"Meta+Enter", kSend},
      {"delete", ""},              {"shift+enter", ""},         {"cmd+a", ""},
      {"alt+enter", ""},           {"", ""},                    {"cmd+deletex", ""},
  };
  for (const Case& c : cases) {
    Risk r = IsHighRiskShortcut(c.keys);
    EXPECT_EQ(r.high, !c.reason.empty()) << c.keys;
    EXPECT_EQ(r.reason, c.reason) << c.keys;
  }
}

}  // namespace
}  // namespace vesk::computerapi
