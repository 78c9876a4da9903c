// The command-line values the client, the batch runner and the service
// share: durations, retry counts and times, and viewport sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::browserapi {

// A duration in the standard notation ("5s", "1m30s", "1.5h", "300ms"; a
// sign is allowed, a lone "0" needs no unit), or a bare finite number of
// `unit`s, truncated to whole nanoseconds. Blank text is (0, no error): not
// given. Fails with "时长必须大于 0：<text>" for zero or less, else with
// "无效的时长格式「<text>」（示例：5s、3000ms）"; the text as given.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDurationFlex(std::string_view text, std::chrono::nanoseconds unit);

// A duration in the standard notation alone ("5s"), as `ParseDurationFlex`
// reads it: none for anything else.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseStandardDuration(std::string_view text);

// Retry for a while or a number of times; at most one is set.
struct RetrySpec {
  std::chrono::nanoseconds duration{0};
  int64_t count = 0;
  bool operator==(const RetrySpec&) const = default;
};
// Digits alone are a count above 0 ("--retry 次数必须为正整数（收到 "<text>"）"
// otherwise); anything else a duration above 0 ("--retry 参数无效「<text>」
// （请传时长如 2s/500ms 或正整数重试次数）" otherwise). Blank text retries not.
[[nodiscard]] Result<RetrySpec> ParseRetrySpec(std::string_view text);

struct ViewportSize {
  int width = 0;
  int height = 0;
  bool operator==(const ViewportSize&) const = default;
};
// "1280x800" (also with "×", "X" or "*", blanks around each side), each side
// an integer from 100 to 4096.
[[nodiscard]] Result<ViewportSize> ParseViewportSize(std::string_view text);

// `s` in double quotes with escapes, as a "%q" verb writes it.
std::string QuoteText(std::string_view s);

}  // namespace vesk::browserapi
