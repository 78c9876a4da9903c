/*
 * Turns text arguments into checked values (element references, points, regions and durations) and
 * judges from a label or a key combination whether an action is high-risk. The public parsers trim
 * their input and rest on strict number readers that accept a text only as a whole, so trailing
 * characters make it invalid. `ValidateTarget` reuses the reference and point parsers, and
 * `ParseDurationFlex` tries the form with units before a bare number. The risk check works through
 * constant tables in a fixed order: exempt roles, harmless terms, then the rules. Nothing here
 * keeps state between calls.
 */
#include "computerapi/parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/strings.h"
#include "computerapi/status.h"
#include "jsx/jsx.h"
#include "osutil/trash.h"

namespace vesk::computerapi {
namespace {

// A whole text as a 64-bit float, as a float reader takes it: an optional
// sign, digits with a point and an exponent, or the words inf and nan.
std::optional<double> parseFloat(std::string_view s) {
  // `from_chars` takes no leading plus, so one is removed. It stays when another sign follows,
  // otherwise "+-5" would be read as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing `end` refuses "12px", and `ec` refuses a number out of range such as "1e999".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// `from_chars` also reads inf and nan; coordinates, sizes and bare durations must not let them in.
std::optional<double> parseFinite(std::string_view s) {
  auto v = parseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A whole text as a decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The magnitude of the most negative 64-bit count, one more than the largest positive one. Sums
// are kept unsigned so that this value can be held until the sign is applied.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The units of a duration text, in nanoseconds.
std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // Two characters look alike here, the micro sign (U+00B5) and the Greek letter mu (U+03BC), and
  // both are accepted.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// A duration written with units: a sign, then numbers each followed by a
// unit ("1h30m", "1.5s", "300ms"), or a lone "0". None when the text is
// not of that form or does not fit 64-bit nanoseconds.
std::optional<int64_t> parseUnitDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number allowed without a unit; "-0" and "+0" end up here too.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so the product cannot wrap; the test after the addition catches
      // the last digit.
      if (whole > (kMaxDuration - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxDuration - 1) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed so that the unit is found behind them, but neither
        // `frac` nor `scale` changes, which keeps their ratio right.
        if (overflow) continue;
        if (frac > (kMaxDuration - 1) / 10) {
          overflow = true;  // later digits cannot matter at nanosecond scale
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    // A number with no unit ends the attempt, which lets `ParseDurationFlex` read "5" in the
    // caller's unit. The unit runs up to the next digit or point, so "1h30m" splits after the h,
    // while in "1 h" the space becomes part of the unit and is refused.
    if (k == 0) return std::nullopt;
    auto unit = unitOf(s.substr(0, k));
    if (!unit) return std::nullopt;
    s.remove_prefix(k);
    // Dividing avoids an overflowing product. For hours the quotient is 2562047, so "2562048h" is
    // refused.
    if (whole > kMaxDuration / *unit) return std::nullopt;
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // For "1.5s", `frac` is 5 and `scale` 10, which adds 5 * (1e9 / 10) = 500000000 to the
      // 1000000000 of the whole part. Fractions of a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxDuration) return std::nullopt;
    }
    total += v;
    if (total > kMaxDuration) return std::nullopt;
  }
  // 2^63 has no positive 64-bit counterpart to negate, so that one total is mapped to the minimum
  // directly.
  if (neg) return total == kMaxDuration ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  if (total > kMaxDuration - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

// Bytes of non-ASCII characters are not word bytes, so a Chinese character directly beside an
// English phrase counts as a word boundary.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Several of these contain a risky term: "已发送" holds "发送" and "删除线" holds "删除". They must
// therefore be checked before the rules.
constexpr std::array<std::string_view, 12> kRiskSafeTerms = {
    "已发送", "发送记录", "发送历史", "发送设置", "草稿", "删除线",
    "已删除", "最近删除", "付款记录", "交易记录", "转账记录", "账单明细",
};

// `terms` match anywhere in a label, `asciiPhrases` only as whole words and in lower case. The
// spans refer to the arrays below and do not own them.
struct RiskRule {
  std::string_view reason;
  std::span<const std::string_view> terms;
  std::span<const std::string_view> asciiPhrases;
};

constexpr std::string_view kSendTerms[] = {"发送", "群发", "立即发送", "确认发送", "提交并发送", "发送邮件", "发布", "发表"};
constexpr std::string_view kSendPhrases[] = {"send", "send message", "send mail", "post", "publish"};
constexpr std::string_view kPayTerms[] = {"转账",     "立即支付", "确认支付", "确认付款",   "支付",
                                          "付款",     "打款",     "发红包",   "塞钱进红包", "立即下单",
                                          "提交订单", "确认买入", "确认卖出", "提现"};
constexpr std::string_view kPayPhrases[] = {"pay", "pay now", "transfer", "checkout", "place order", "confirm payment"};
constexpr std::string_view kDeleteTerms[] = {"删除",       "永久删除",   "彻底删除", "移到废纸篓", "清倒废纸篓",
                                             "清空废纸篓", "清空回收站", "清废纸篓", "清空聊天记录", "退出群聊",
                                             "解散群",     "移除成员",   "抹掉",     "格式化",     "卸载"};
constexpr std::string_view kDeletePhrases[] = {"delete", "delete permanently", "move to trash", "empty trash",
                                               "erase",  "format",             "uninstall",     "leave group"};
constexpr std::string_view kAccountTerms[] = {"修改密码", "重置密码", "注销账号",         "删除账号",
                                              "关闭双重认证", "移除设备", "关闭防火墙", "授予权限",
                                              "允许完全磁盘访问", "关机", "重启"};
constexpr std::string_view kAccountPhrases[] = {"change password", "reset password", "delete account",
                                                "remove device",   "shut down",      "restart"};

// The first matching rule supplies the reason. "删除账号" contains "删除", so it gets the deletion
// reason although the account rule lists it as well.
constexpr RiskRule kRiskRules[] = {
    {"对外发送消息或内容后无法撤回", kSendTerms, kSendPhrases},
    {"涉及资金支付、转账或交易下单", kPayTerms, kPayPhrases},
    {"涉及不可逆删除或成员变更", kDeleteTerms, kDeletePhrases},
    {"涉及账号凭证或系统安全设置变更", kAccountTerms, kAccountPhrases},
};

// Text inputs and static text hold such words as content, not as commands.
constexpr std::string_view kExemptRoles[] = {"textarea",   "textfield",   "文本框",       "输入框",
                                             "axtextarea", "axtextfield", "axstatictext", "静态文本"};

}  // namespace

std::optional<int64_t> ParseElementRef(std::string_view s) {
  s = jsx::Trim(s);
  if (s.empty()) return std::nullopt;
  // The two-character prefix must be tried first; stripping just the "@" from "@e3" would leave
  // "e3", which is no integer. "e3" and "@3" are accepted as well, a bare "3" is not.
  if (s.starts_with("@e") || s.starts_with("@E")) {
    s.remove_prefix(2);
  } else if (s[0] == 'e' || s[0] == 'E' || s[0] == '@') {
    s.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  auto n = parseInt(s);
  // References count from 1, so 0 and negative numbers are refused.
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::optional<Point> ParsePoint(std::string_view s) {
  s = jsx::Trim(s);
  // Splits at the first comma. In "1,2,3" the second half is "2,3", which is not a number, so the
  // text is refused.
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = parseFinite(jsx::Trim(s.substr(0, comma)));
  auto y = parseFinite(jsx::Trim(s.substr(comma + 1)));
  // Past the pointer's range the helper's input would stop, as a person's would.
  if (!x || !y || !PointerPixelsInRange(*x) || !PointerPixelsInRange(*y)) return std::nullopt;
  return Point{*x, *y};
}

// Only checks the form and hands back no coordinates; the caller has to parse the target again.
vesk::Status ValidateTarget(std::string_view s) {
  std::string_view t = jsx::Trim(s);
  if (t.empty()) return Fail(Code::kInvalid, "目标参数不能为空（示例：@e1 或 420,300）");
  if (ParseElementRef(t) || ParsePoint(t)) return {};
  // Percent positions: the signs are dropped and the rest must be a point from 0 to 100 on both
  // axes. "50%,30%" becomes "50,30" and passes, "150%,20%" does not.
  if (t.find('%') != std::string_view::npos) {
    std::string bare;
    for (char c : t)
      if (c != '%') bare.push_back(c);
    if (auto p = ParsePoint(bare); p && p->x >= 0 && p->x <= 100 && p->y >= 0 && p->y <= 100) return {};
  }
  return Fail(Code::kInvalid,
              fmt::format("无效的目标格式 {}（请传入 @e1 或 x,y 逻辑坐标）", osutil::QuotePath(s)));
}

Result<Region> ParseRegion(std::string_view s) {
  s = jsx::Trim(s);
  std::array<double, 4> v{};
  size_t n = 0;
  std::array<std::string_view, 4> parts;
  for (size_t start = 0;;) {
    const size_t comma = s.find(',', start);
    // Refuses a fifth part before it would be stored past the array's end. A trailing comma counts
    // as one more, empty part.
    if (n == parts.size()) return Fail(Code::kInvalid, "区域格式须为 x,y,宽,高（例如 100,80,800,600）");
    parts[n++] = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n != parts.size()) return Fail(Code::kInvalid, "区域格式须为 x,y,宽,高（例如 100,80,800,600）");
  for (size_t i = 0; i < parts.size(); ++i) {
    auto f = parseFinite(jsx::Trim(parts[i]));
    if (!f) return Fail(Code::kInvalid, fmt::format("区域第 {} 项不是有效数字", i + 1));
    v[i] = *f;
  }
  for (double side : {v[2], v[3]}) {
    // Only the width and height are limited; x and y may be any finite number, negative ones
    // included.
    if (!(side > 0 && side <= 16384)) return Fail(Code::kInvalid, "区域的宽高须为 1 到 16384 之间的正数");
  }
  return Region{v[0], v[1], v[2], v[3]};
}

// `unit` applies to a bare number only: "1.5" with a unit of one second gives 1500000000 ns, while
// "300ms" ignores it.
Result<std::chrono::nanoseconds> ParseDurationFlex(std::string_view s, std::chrono::nanoseconds unit) {
  std::string_view t = jsx::Trim(s);
  if (t.empty()) return Fail(Code::kInvalid, "时长不能为空");
  if (auto d = parseUnitDuration(t)) {
    // "0" and "-5s" are well-formed durations and stop here; a bare "-5" fails the unit form and
    // ends in the general message below.
    if (*d <= 0) return Fail(Code::kInvalid, "时长必须大于 0");
    return std::chrono::nanoseconds(*d);
  }
  if (auto f = parseFinite(t); f && *f > 0) {
    // The fraction is cut before the test against 0, so "0.5" with a unit of one nanosecond is
    // refused instead of becoming an empty duration.
    const double ns = std::trunc(*f * static_cast<double>(unit.count()));
    // Past 2^63 ns (292 years) the count does not fit; no caller wants that.
    if (ns > 0 && ns < 9.2e18) return std::chrono::nanoseconds(static_cast<int64_t>(ns));
  }
  return Fail(Code::kInvalid, fmt::format("无效时长 {}（示例：5s 或 300ms）", osutil::QuotePath(s)));
}

// Finds `phrase` as whole words; `lower` must already be in lower case. "send" matches "send now"
// but not "sender".
bool matchesASCIIWordPhrase(std::string_view lower, std::string_view phrase) {
  if (lower == phrase) return true;
  if (phrase.empty()) return false;
  // Goes on from the next byte after a miss: in "resend send" the hit at 2 follows a letter, the
  // one at 7 stands alone and counts.
  for (size_t p = lower.find(phrase); p != std::string_view::npos; p = lower.find(phrase, p + 1)) {
    const size_t end = p + phrase.size();
    const bool left = p == 0 || !isWordByte(static_cast<unsigned char>(lower[p - 1]));
    const bool right = end == lower.size() || !isWordByte(static_cast<unsigned char>(lower[end]));
    if (left && right) return true;
  }
  return false;
}

Risk DetectHighRiskAction(std::string_view role, std::string_view label) {
  const std::string_view r = jsx::Trim(role);
  for (std::string_view exempt : kExemptRoles)
    if (AsciiEqualFold(r, exempt)) return {};
  const std::string_view trimmed = jsx::Trim(label);
  if (trimmed.empty()) return {};
  // Every term is Chinese and every phrase has letters: a label without
  // non-ASCII bytes can hold no term, one without ASCII letters no phrase,
  // and lower-casing (ASCII only) cannot change where a Chinese term occurs.
  // Skipping what cannot match keeps a snapshot's filter cheap.
  bool wide = false, letters = false;
  for (unsigned char c : trimmed) {
    wide |= c >= 0x80;
    letters |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (wide) {
    // One harmless term settles the whole label, so neither a risky term nor an English phrase
    // elsewhere in it is looked at.
    for (std::string_view safe : kRiskSafeTerms)
      if (trimmed.find(safe) != std::string_view::npos) return {};
  }
  // Lower-cased once for all rules; without letters it stays empty and is not read.
  const std::string lower = letters ? AsciiLower(trimmed) : std::string();
  for (const RiskRule& rule : kRiskRules) {
    if (wide) {
      for (std::string_view term : rule.terms)
        if (trimmed.find(term) != std::string_view::npos) return {true, rule.reason};
    }
    if (letters) {
      for (std::string_view phrase : rule.asciiPhrases)
        if (matchesASCIIWordPhrase(lower, phrase)) return {true, rule.reason};
    }
  }
  return {};
}

Risk IsHighRiskShortcut(std::string_view keys) {
  std::string k;
  // Spaces are dropped throughout, so "Cmd + Enter" becomes "cmd+enter".
  for (char c : jsx::Trim(keys))
    if (c != ' ') k.push_back(c);
  k = AsciiLower(k);
  if (k.empty()) return {};
  bool modified = false;
  // The modifier may stand anywhere, as in "shift+cmd+enter". Shift or Alt alone does not count,
  // so "shift+enter" is not flagged.
  for (std::string_view m : {"cmd+", "command+", "meta+", "ctrl+", "control+"})
    if (k.find(m) != std::string::npos) modified = true;
  if (!modified) return {};
  std::string_view v = k;
  // The leading plus makes the last key match as a whole name and not as the tail of a longer one.
  if (v.ends_with("+backspace") || v.ends_with("+delete"))
    return {true, "快捷键将把选中项移到废纸篓或清倒废纸篓"};
  if (v.ends_with("+enter") || v.ends_with("+return"))
    return {true, "组合回车键在聊天与邮件客户端中将直接发送消息"};
  return {};
}

}  // namespace vesk::computerapi
