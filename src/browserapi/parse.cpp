#include "browserapi/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::browserapi {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `s` as a number; none when it overflows.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction: their value and the power of ten they
// were scaled by; digits past what fits are read and dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // "µs" (micro sign) and "μs" (mu)
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

Error badDuration(std::string_view text) {
  return Error(Code::kInvalid, fmt::format("无效的时长格式「{}」（示例：5s、3000ms）", text));
}

// An integer with an optional sign, as the command line writes one.
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseStandardDuration(std::string_view text) {
  const auto bad = [&] { return Fail(Code::kInvalid, fmt::format("时长格式无效：{}", QuoteText(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  uint64_t d = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !isDigit(s.front())) return bad();
    const size_t before = s.size();
    auto v = leadingInt(s);
    if (!v) return bad();
    const bool pre = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, frac, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return bad();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return bad();  // no unit
    auto unit = unitOf(s.substr(0, i));
    if (!unit) return bad();
    s.remove_prefix(i);
    if (*v > (uint64_t{1} << 63) / *unit) return bad();
    *v *= *unit;
    if (frac > 0) {
      *v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (*v > (uint64_t{1} << 63)) return bad();
    }
    d += *v;
    if (d > (uint64_t{1} << 63)) return bad();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Result<std::chrono::nanoseconds> ParseDurationFlex(std::string_view text, std::chrono::nanoseconds unit) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return std::chrono::nanoseconds(0);
  const auto notPositive = [&] { return Fail(Code::kInvalid, fmt::format("时长必须大于 0：{}", text)); };
  if (auto d = ParseStandardDuration(s)) {
    if (d->count() <= 0) return notPositive();
    return *d;
  }
  // A bare decimal number: digits with an optional sign, fraction and
  // exponent; no infinities, no hexadecimal.
  std::string_view num = s;
  bool neg = false;
  if (num.front() == '+' || num.front() == '-') {
    neg = num.front() == '-';
    num.remove_prefix(1);
  }
  if (num.empty() || !(isDigit(num.front()) || num.front() == '.')) return Fail(badDuration(text));
  double x = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), x, std::chars_format::general);
  if (ec != std::errc() || p != num.data() + num.size() || !std::isfinite(x)) return Fail(badDuration(text));
  if (neg) x = -x;
  if (x <= 0) return notPositive();
  const double ns = x * static_cast<double>(unit.count());
  if (!(ns < 9.2233720368547758e18)) return Fail(badDuration(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Result<RetrySpec> ParseRetrySpec(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return RetrySpec{};
  bool digits = true;
  for (char c : s) digits = digits && isDigit(c);
  if (digits) {
    auto n = parseInt(s);
    if (!n || *n <= 0) {
      return Fail(Code::kInvalid, fmt::format("--retry 次数必须为正整数（收到 {}）", QuoteText(text)));
    }
    return RetrySpec{.count = *n};
  }
  auto d = ParseStandardDuration(s);
  if (!d || d->count() <= 0) {
    return Fail(Code::kInvalid,
                fmt::format("--retry 参数无效「{}」（请传时长如 2s/500ms 或正整数重试次数）", text));
  }
  return RetrySpec{.duration = *d};
}

Result<ViewportSize> ParseViewportSize(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return Fail(Code::kInvalid, "请指定分辨率（格式：宽x高，如 1280x800）");
  std::string norm;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("\xC3\x97")) {  // "×"
      norm += 'x';
      ++i;
    } else {
      norm += s[i] == 'X' || s[i] == '*' ? 'x' : s[i];
    }
  }
  const size_t x = norm.find('x');
  if (x == std::string::npos || norm.find('x', x + 1) != std::string::npos) {
    return Fail(Code::kInvalid, fmt::format("分辨率格式无效「{}」（示例：1280x800）", s));
  }
  auto w = parseInt(TrimSpace(std::string_view(norm).substr(0, x)));
  auto h = parseInt(TrimSpace(std::string_view(norm).substr(x + 1)));
  const auto inRange = [](const std::optional<int64_t>& v) { return v && *v >= 100 && *v <= 4096; };
  if (!inRange(w) || !inRange(h)) {
    return Fail(Code::kInvalid, fmt::format("分辨率尺寸无效「{}」（宽与高须为 100–4096 之间的整数）", s));
  }
  return ViewportSize{static_cast<int>(*w), static_cast<int>(*h)};
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A whole UTF-8 sequence is kept; a stray byte is escaped.
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool whole = n > 0 && i + n <= s.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

}  // namespace vesk::browserapi
