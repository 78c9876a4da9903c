/*
 * Checks the error table through `ErrorText` and the reset and delay helpers on their own. Many
 * inputs fit more than one row of the table, so their expected sentences fix the order of the rows
 * as well as the patterns. The reset test passes in its own current time and sets the time zone,
 * since the result depends on both.
 */
#include "alerts/errortext.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace vesk::alerts {
namespace {

// Repeats the network sentence of the table, which isn't visible outside its source file; a change
// of wording has to be made in both places.
constexpr const char* kNet = "网络异常，请检查电脑的网络连接或代理设置后重试";

// When a row is added or moved, the cases named "before" or "beats" show which neighbour must not
// take the text. "GEOFFREY" guards against matches inside a word.
TEST(ErrorTextTest, RowsAndPrecedence) {
  struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"empty", "   ", ""},
      {"no row: trimmed", "  something odd happened \n", "something odd happened"},
      {"503 before the generic row",
       "API Error: 503 Service Unavailable", "Claude 服务出错（503），请稍后重试"},
      {"529 before the 5xx row", "API Error: 529 {\"type\":\"error\"}", "Claude 服务繁忙，请稍后重试"},
      {"overloaded", "API Error: 500 Overloaded", "Claude 服务繁忙，请稍后重试"},
      {"timeout before 5xx", "API Error: 504 Request timed out", "请求超时，请重试"},
      {"429 anchored", "API Error: 429 rate limited", "请求过于频繁，请稍后重试"},
      {"429 elsewhere", "upstream said code: 429", "请求过于频繁或已达速率上限，请稍后重试"},
      {"quota word beats 429", "{\"code\":429,\"status\":\"QUOTA_EXHAUSTED\"}", "已达额度上限，请稍后重试"},
      {"joined quota word is row 2", "{\"code\":429,\"reason\":\"MODEL_QUOTA_EXHAUSTED\"}",
       "当前模型额度已用尽，可切换其他模型或等待额度重置后再试"},
      {"validation with link",
       "{\"error\":\"VALIDATION_REQUIRED\",\"validation_url\":\"https://accounts.google.com/v?a=1\\u0026b=2\"}",
       "Google 账号需要安全验证，请在浏览器打开链接完成验证后重试：https://accounts.google.com/v?a=1&b=2"},
      {"validation without link", "Please verify your account to continue.",
       "Google 账号需要安全验证，请先在浏览器登录该账号完成验证后重试"},
      {"not logged in", "Not logged in · Please run /login", "未登录，请在电脑上运行 /login"},
      {"401", "API Error: 401 {}", "未登录，请在电脑上运行 /login"},
      {"prompt too long", "API Error: 400 Prompt is too long", "对话超出上下文长度，请运行 /compact 压缩"},
      {"connection lost", "API Error: Connection lost mid-response", "连接中断，回复可能不完整"},
      {"refused", "connect ECONNREFUSED 10.0.0.1:443", kNet},
      {"proxy", "proxyconnect tcp: dial failed", kNet},
      {"deadline", "context deadline exceeded", kNet},
      {"reset", "read: connection reset by peer", kNet},
      {"eof", "unexpected error: EOF", kNet},
      {"eof inside a word", "GEOFFREY", "GEOFFREY"},
      {"not found", "Requested entity was not found.", "请求的会话或模型资源不存在，请切换模型或新开会话后重试"},
      {"internal", "{\"status\": \"INTERNAL\"}", "AI 服务暂时不可用，请稍后重试"},
      {"permission", "PERMISSION_DENIED: caller", "当前账号无权使用该服务或登录已失效，请重新登录后重试"},
      {"weekly limit at 9am", "You've hit your weekly limit · resets 9am (Asia/Shanghai)", "已用完 7 天额度，09:00 重置"},
      {"weekly limit no time", "You've hit your weekly limit", "已用完 7 天额度"},
      {"5-hour at 3pm", "You've hit your 5-hour limit ∙ resets 3pm", "已用完 5 小时额度，15:00 重置"},
      {"5-hour at 12:30am", "You've hit your 5-hour limit, resets 12:30am", "已用完 5 小时额度，00:30 重置"},
      {"credit", "Credit balance is too low", "余额不足"},
      {"relative reset", "Individual quota reached. Resets in 1h30m.",
       "当前模型额度已用尽，预计 1 小时 30 分钟后重置，可切换其他模型或等待额度重置后再试"},
      {"delay field", "{\"reason\":\"QUOTA_EXHAUSTED\",\"quotaResetDelay\":\"45s\"}", "已达额度上限，预计 45 秒后重置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.in), c.want);
  }
}

TEST(ErrorTextTest, ResetPhrasePrefersTheTimeStamp) {
  // The phrase is formed in local time, so the zone must be fixed before the first call. The
  // setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  // `localtime_r` isn't required to read a changed TZ by itself.
  tzset();
  const auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // Both fields are present and the stamp wins: the 3h delay would have given "预计 3 小时后重置". The
  // stamp falls on the same day as `now`, so no date is shown.
  EXPECT_EQ(quotaResetPhrase(R"({"quotaResetTimeStamp":"2026-01-01T15:04:05Z","quotaResetDelay":"3h"})", now),
            "15:04 重置");
  // 08:30 at +02:00 is 06:30 UTC; the fraction is dropped, and another day adds the date.
  EXPECT_EQ(quotaResetPhrase("resets at 2026-01-03T08:30:00.123+02:00", now), "01-03 06:30 重置");
  // Month 13 makes the stamp unreadable, so the delay is used, and 90 s rounds up to 2 minutes.
  EXPECT_EQ(quotaResetPhrase(R"({"quotaResetTimeStamp":"2026-13-01T00:00:00Z","quotaResetDelay":"90s"})", now),
            "预计 2 分钟后重置");
  EXPECT_EQ(quotaResetPhrase("nothing here", now), "");
}

// Covers compact notation, spelled-out units, rounding up, text returned as written, and input
// that is empty once its punctuation is gone.
TEST(ErrorTextTest, Delays) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1h30m", "1 小时 30 分钟"}, {"45 seconds", "45 秒"},   {"2.5s", "3 秒"},
      {"90s", "2 分钟"},          {"3601s", "1 小时 1 分钟"}, {"24h30m", "1 天 1 小时"},
      {"2 days 3 hours", "2 天 3 小时"}, {"soon", "soon"},     {"  ).", ""},
      {"1h30m.", "1 小时 30 分钟"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDelayCN(c.in), c.want) << c.in;
  EXPECT_EQ(formatDurationCN(std::chrono::nanoseconds(0)), "");
}

}  // namespace
}  // namespace vesk::alerts
