/*
 * Parses timestamps of a fixed layout into milliseconds and returns nullopt for malformed or
 * impossible ones. rfc3339Ms lets wallClockMs read the first 19 characters, then handles the
 * fraction and zone that follow.
 */
#include "codebuddy/times.h"

#include "base/civil.h"

namespace vesk::codebuddy {
namespace {

bool digitsAt(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Text after the 19th character is ignored, so a caller that cares must check the rest itself.
// February 29 passes the day table and is then refused outside leap years.
std::optional<int64_t> wallClockMs(std::string_view s, char sep) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !digitsAt(s, 0, 4, &y) || s[4] != '-' || !digitsAt(s, 5, 2, &mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, &d) || s[10] != sep || !digitsAt(s, 11, 2, &h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, &mi) || s[16] != ':' || !digitsAt(s, 17, 2, &se))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400000 +
         (h * 3600 + mi * 60 + se) * int64_t{1000};
}

std::optional<int64_t> rfc3339Ms(std::string_view s, bool zoneless) {
  auto base = wallClockMs(s, 'T');
  if (!base) return std::nullopt;
  int64_t ms = *base;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t first = ++i;
    int frac = 0, kept = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Digits beyond the third are cut off, not rounded: ".1239" gives 123, and ".5" is padded to
      // 500 below.
      if (kept < 3) {
        frac = frac * 10 + (s[i] - '0');
        ++kept;
      }
    }
    if (i == first) return std::nullopt;
    for (; kept < 3; ++kept) frac *= 10;
    ms += frac;
  }
  if (zoneless && i == s.size()) return ms;
  if (i + 1 == s.size() && s[i] == 'Z') return ms;
  int oh, om;
  if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digitsAt(s, i + 1, 2, &oh) && s[i + 3] == ':' &&
      digitsAt(s, i + 4, 2, &om) && oh <= 23 && om <= 59) {
    const int64_t off = (oh * 60 + om) * int64_t{60000};
    // Local time is ahead of UTC for a plus sign, so the offset is subtracted: 10:00+02:00 is
    // 08:00 UTC.
    return s[i] == '+' ? ms - off : ms + off;
  }
  return std::nullopt;
}

}  // namespace vesk::codebuddy
