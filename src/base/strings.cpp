/*
 * Text helpers that work byte by byte and ignore the locale, so bytes from 0x80 up pass unchanged
 * through folding and trimming. PercentDecode reads hex digits only after PercentEscapesComplete
 * has accepted the whole text. DurationString uses a single unit below one second and joins hours,
 * minutes and seconds above it.
 */
#include "base/strings.h"

namespace vesk {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

bool PercentEscapesComplete(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // In "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so no digit is read past the end.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  if (!PercentEscapesComplete(s)) return std::nullopt;
  // Right only for hex digits, which the check above ensures: 'F' | 0x20 is 'f', and 'f' - 'a' +
  // 10 is 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(nibble(s[i + 1]) << 4 | nibble(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string DurationString(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  const uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // `v` in units of `unit` (a power of ten), without trailing zeros.
  auto decimal = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    // Adding the unit keeps the fraction's leading zeros: a rest of 5 in 1'000 gives "1005", then
    // "005".
    std::string frac = std::to_string(v % unit + unit).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  constexpr uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = decimal(u, 1'000) + "µs";
  } else if (u < kSecond) {
    out = decimal(u, 1'000'000) + "ms";
  } else {
    if (u >= kHour) out += std::to_string(u / kHour) + "h";
    // Tests the whole value, so 3600 s keeps its zero minutes: "1h0m0s".
    if (u >= kMinute) out += std::to_string(u % kHour / kMinute) + "m";
    out += decimal(u % kMinute, kSecond) + "s";
  }
  return ns < 0 ? "-" + out : out;
}

}  // namespace vesk
