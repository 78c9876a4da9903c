// One short Chinese sentence for an agent's English error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::alerts {

// The sentence of the first matching row of the error table, computed from
// the match; the trimmed input itself when no row matches.
std::string ErrorText(std::string_view text);

// Pieces of the table, exposed for tests.
// The reset phrase of a quota message ("15:00 重置", "预计 2 分钟后重置"),
// with "today" judged from `now` in the local time zone; empty when none.
std::string quotaResetPhrase(std::string_view text, std::chrono::system_clock::time_point now);
// A delay as agents write it ("1h30m", "45 seconds") in Chinese; an
// unreadable delay comes back as written.
std::string formatDelayCN(std::string_view text);
// "45 秒", "2 分钟", "1 小时 1 分钟", "1 天 1 小时"; empty for zero or less.
std::string formatDurationCN(std::chrono::nanoseconds d);

}  // namespace vesk::alerts
