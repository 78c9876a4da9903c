/*
 * Turns an agent's error text into one Chinese sentence by trying an ordered table of patterns on
 * the trimmed text. The first row that matches wins, so the order of the rows is part of the
 * logic. A row gives either a fixed sentence or one computed from its submatches. The quota rows
 * search the matched text for a reset time, and relative delays pass through a parser and a
 * formatter that rounds up. The table is built on first use and only read afterwards; text that no
 * row matches comes back trimmed.
 */
#include "alerts/errortext.h"

#include <time.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "jsx/jsx.h"

namespace vesk::alerts {
namespace {

using Groups = std::vector<std::string_view>;  // whole match first; absent groups are empty
using TextFn = std::function<std::string(const Groups&)>;

struct Row {
  // Held by pointer because an RE2 object can't be copied or moved, while rows must move when the
  // vector grows.
  std::unique_ptr<re2::RE2> re;
  TextFn text;
};

// The returned function owns its copy of the sentence, so the argument may be a temporary.
TextFn fixed(std::string s) {
  return [s = std::move(s)](const Groups&) { return s; };
}

// A pattern that doesn't compile is kept and logs nothing; `ErrorText` checks `ok()` and passes
// over that row.
std::unique_ptr<re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, opts);
}

// The submatches of the first match of `re` in `text`, or none.
std::optional<Groups> match(const re2::RE2& re, std::string_view text) {
  // One more than the capturing groups, for the whole match at index 0.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  // The groups are views into `text`, so they are valid only as long as the caller's text lives.
  Groups g;
  g.reserve(n);
  // A group that took no part in the match has null data. It becomes an empty view, so callers
  // need only test `empty()`.
  for (const auto& s : sub) g.emplace_back(s.data() == nullptr ? std::string_view() : std::string_view(s.data(), s.size()));
  return g;
}

// `cut` is a set of characters, not a suffix.
std::string_view trimRight(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A duration in the compact notation ("1h30m", "2.5s"), as a count of
// nanoseconds; none when it does not parse.
std::optional<double> parseCompactDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit.
  if (s == "0") return 0.0;
  if (s.empty()) return std::nullopt;
  // Number and unit pairs are summed: "1h30m" gives 1 × 3600e9 + 30 × 60e9 = 5400e9.
  double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t i = 0;
    double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Rejects a lone point, as in ".s".
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or point. In "2days3hours" it is "days", which isn't
    // known here, so the whole parse fails and `formatDelayCN` falls back to its word search.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += v * scale;
    s.remove_prefix(u);
  }
  return neg ? -total : total;
}

// An RFC 3339 time (fractional seconds allowed) as Unix seconds.
std::optional<time_t> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  char tail[64] = {0};
  // `sscanf` needs a terminated string, which a view doesn't promise.
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &Y, &M, &D, &h, &m, &sec, tail) < 6) {
    return std::nullopt;
  }
  // A month of 13 ends here, which lets `quotaResetPhrase` go on to a relative delay.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::string_view rest = tail;
  // The fraction is checked for digits and then dropped; the result has whole seconds.
  if (rest.starts_with('.')) {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    rest.remove_prefix(i);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (oh > 23 || om > 59) return std::nullopt;
    // Signed seconds east of UTC: "+02:00" gives 7200.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // `timegm` reads the fields as UTC whatever the local zone is, so taking off the offset gives
  // the true instant: 08:30 at +02:00 becomes 06:30 UTC.
  return timegm(&tm) - offset;
}

// The link may be cut from raw JSON, so "&" and "/" can still be escaped, and punctuation of the
// surrounding sentence may cling to its end.
std::string cleanValidationURL(std::string link) {
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = link.find(from, at)) != std::string::npos; at += to.size()) {
      link.replace(at, from.size(), to);
    }
  };
  replaceAll("\\u0026", "&");
  replaceAll("\\/", "/");
  return std::string(trimRight(link, ".,;:'\")}]"));
}

std::string agyQuotaExhausted(const Groups& g) {
  // `g[0]` is the whole error text, because the row's pattern has `.*` on both sides with `(?s)`.
  // Without that, a reset time elsewhere in the message would be lost.
  std::string phrase = quotaResetPhrase(g[0], std::chrono::system_clock::now());
  return phrase.empty() ? "已达额度上限，请稍后重试" : "已达额度上限，" + phrase;
}

std::string modelQuotaExhausted(const Groups& g) {
  std::string phrase = quotaResetPhrase(g[0], std::chrono::system_clock::now());
  if (phrase.empty()) return "当前模型额度已用尽，可切换其他模型或等待额度重置后再试";
  return "当前模型额度已用尽，" + phrase + "，可切换其他模型或等待额度重置后再试";
}

std::string agyValidationRequired(const Groups& g) {
  static const re2::RE2 field(
      R"re((?i)"?(?:validation_url|validationUrl)"?\s*[:=]\s*"?(https?://[^\s"'<>}\]]+)"?)re");
  static const re2::RE2 anyURL(R"re(https?://[^\s"'<>}\]]+)re");
  std::string link;
  // A named field is tried first, since the message may hold other links; the first link of any
  // kind is only the fallback.
  if (auto m = match(field, g[0])) {
    link = cleanValidationURL(std::string((*m)[1]));
  } else if (auto u = match(anyURL, g[0])) {
    link = cleanValidationURL(std::string((*u)[0]));
  }
  if (!link.empty()) return "Google 账号需要安全验证，请在浏览器打开链接完成验证后重试：" + link;
  return "Google 账号需要安全验证，请先在浏览器登录该账号完成验证后重试";
}

// `g[1]` is the kind of limit and `g[2]` the rest of the message. The reset time is shown as
// written: a zone named after it isn't converted.
std::string limitHit(const Groups& g) {
  static const re2::RE2 resets(R"re((?i)resets\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm))re");
  std::string base = g[1] == "weekly" ? "已用完 7 天额度" : "已用完 5 小时额度";
  auto m = match(resets, g[2]);
  if (!m) return base;
  int hour = std::stoi(std::string((*m)[1]));
  // 12 becomes 0 before the afternoon adds 12, so 12:30am gives 00:30, 12pm gives 12:00 and 3pm
  // gives 15:00.
  if (hour == 12) hour = 0;
  std::string ampm((*m)[3]);
  if (ampm == "pm" || ampm == "PM" || ampm == "Pm" || ampm == "pM") hour += 12;
  std::string minutes = (*m)[2].empty() ? "00" : std::string((*m)[2]);
  return fmt::format("{}，{:02d}:{} 重置", base, hour, minutes);
}

constexpr std::string_view kNetwork = "网络异常，请检查电脑的网络连接或代理设置后重试";

// Specific rows must stand above general ones. Without `(?m)`, `^` means the start of the trimmed
// text.
std::vector<Row> buildTable() {
  std::vector<Row> rows;
  auto add = [&](std::string_view pattern, TextFn fn) { rows.push_back(Row{compile(pattern), std::move(fn)}); };
  // An underscore counts as a word character, so `\b` keeps this row from taking
  // MODEL_QUOTA_EXHAUSTED, which belongs to the next one.
  add(R"re((?is).*\bQUOTA_EXHAUSTED\b.*)re", agyQuotaExhausted);
  // RESOURCE_EXHAUSTED counts as a used-up quota when a reset hint comes with it; without one, and
  // without other quota wording, it falls to the rate limit row far below.
  add(R"re((?is).*(?:\b(?:MODEL_QUOTA_EXHAUSTED|STOP_REASON_QUOTA_EXHAUSTED|ERROR_REASON_QUOTA_EXHAUSTED|QUOTA_EXCEEDED)\b|exhausted\s+your\s+capacity|capacity\s+exhausted|model\s+quota\s+(?:exhausted|exceeded)|quota\s+(?:exhausted|exceeded|limit)|out\s+of\s+quota|insufficient\s+quota|individual\s+quota\s+reached|usage\s+limit\s+reached|quotaResetTimeStamp|quotaResetDelay|\bRESOURCE_EXHAUSTED\b.*(?:reset\s+after|resets?\s+in)|(?:reset\s+after|resets?\s+in).*\bRESOURCE_EXHAUSTED\b).*)re",
      modelQuotaExhausted);
  add(R"re((?is).*(?:\bVALIDATION_REQUIRED\b|verify\s+your\s+account\s+to\s+continue).*)re", agyValidationRequired);
  add(R"re((?i)plan\s+model\s+not\s+specified|failed\s+to\s+construct\s+executor)re",
      fixed("当前模型不可用或登录尚未就绪，请切换模型或检查登录状态后重试"));
  add(R"re((?i)(?:corrupted\s+thought\s+signature|invalid\s+signature\s+in\s+thinking\s+block))re",
      fixed("会话思考记录异常，请运行 /compact 或新开会话"));
  add(R"re((?i)media\s+attachments\s+can'?t\s+answer\s+the\s+agent'?s\s+pending\s+question)re",
      fixed("当前有待回答的提问，暂不支持发送图片，请直接发送文字回答"));
  add(R"re(^API Error: Connection lost mid-response)re", fixed("连接中断，回复可能不完整"));
  add(R"re(^API Error: The response stopped arriving)re", fixed("回复中断，内容可能不完整"));
  add(R"re(^API Error: Your computer went to sleep)re", fixed("电脑进入了睡眠，回复可能不完整"));
  // Stands above the timeout row, so an "API Error:" text about a TLS handshake timeout is
  // reported as a network problem.
  add(R"re((?i)\b(?:connection\s+refused|ECONNREFUSED|TLS\s+handshake|dns\s+(?:(?:lookup|resolution)\s+)?(?:error|failed|failure|timeout)|failed\s+to\s+lookup\s+address\s+information|temporary\s+failure\s+in\s+name\s+resolution|network\s+(?:is\s+)?unreachable|no\s+route\s+to\s+host)\b)re",
      fixed(std::string(kNetwork)));
  add(R"re(^API Error: Connection dropped)re", fixed("电脑与 Claude 服务的连接已断开，请检查代理设置后重试"));
  // Must precede the 5xx row: "API Error: 504 Request timed out" is a timeout here. `.` stops at a
  // line break, so the word has to be on the first line.
  add(R"re((?i)^API Error: .*(timed out|timeout))re", fixed("请求超时，请重试"));
  // Also has to precede the 5xx row, which would take both 529 and "500 Overloaded".
  add(R"re((?i)^API Error: (529\b|.*overloaded))re", fixed("Claude 服务繁忙，请稍后重试"));
  // Covers only the anchored form; a 429 in another place reaches the general rate limit row.
  add(R"re(^API Error: 429\b)re", fixed("请求过于频繁，请稍后重试"));
  add(R"re(^API Error: (5\d\d)\b)re",
      [](const Groups& g) { return "Claude 服务出错（" + std::string(g[1]) + "），请稍后重试"; });
  add(R"re(^API Error: 401\b|^Not logged in\b)re", fixed("未登录，请在电脑上运行 /login"));
  add(R"re((?i)^(API Error: .*)?Prompt is too long)re", fixed("对话超出上下文长度，请运行 /compact 压缩"));
  add(R"re((?i)Credit balance is too low)re", fixed("余额不足"));
  // `(?s)` lets the second group run over line breaks, so `limitHit` sees the reset time wherever
  // it follows.
  add(R"re((?s)^You've hit your (5-hour|weekly) limit(.*))re", limitHit);
  add(R"re(disabled Claude subscription access)re", fixed("组织已停用 Claude Code 的订阅访问"));
  // A local address counts only within 60 characters of the failed connection, on the same line
  // and in either order.
  add(R"re((?i)(?:proxyconnect|socks\s*(?:5|4)?\s*(?:connect|proxy)\b|(?:socks|http|https)\s+proxy\s+error|\bERR_PROXY_CONNECTION_FAILED\b|\bTUNNEL_CONNECTION_FAILED\b|(?:127\.0\.0\.1|localhost|\[::1\]|::1)(?::\d+)?[^\n]{0,60}(?:connection\s+refused|ECONNREFUSED|connectex|actively\s+refused)|(?:connection\s+refused|ECONNREFUSED|connectex)[^\n]{0,60}(?:127\.0\.0\.1|localhost|\[::1\]|::1)))re",
      fixed(std::string(kNetwork)));
  // This row and those below look for general codes anywhere in the text. They come after the "API
  // Error:" rows, so that "API Error: 503 Service Unavailable" keeps its number in the answer.
  add(R"re((?i)(?:\bNOT_FOUND\b|\bRequested\s+entity\s+was\s+not\s+found\b|(?:\bcode|"code")\s*[:=\s]\s*404\b))re",
      fixed("请求的会话或模型资源不存在，请切换模型或新开会话后重试"));
  add(R"re((?i)(?:\b502\s+Bad\s+Gateway\b|\b503\s+Service\s+Unavailable\b|\b504\s+Gateway\s+Timeout\b|\b500\s+Internal\s+Server\s+Error\b|\bINTERNAL\b\s*\(code\s+500\)|\bInternal\s+error\s+encountered\b|"?status"?\s*:\s*"INTERNAL"|(?:\bcode|"code")\s*[:=\s]\s*(?:500|502|503|504)\b))re",
      fixed("AI 服务暂时不可用，请稍后重试"));
  add(R"re((?i)(?:\bRESOURCE_EXHAUSTED\b|\bToo\s+Many\s+Requests\b|\brate[\s_-]*limit(?:ed|[\s_-]+exceeded)?\b|(?:\bcode|"code")\s*[:=\s]\s*429\b))re",
      fixed("请求过于频繁或已达速率上限，请稍后重试"));
  add(R"re((?i)(?:\bPERMISSION_DENIED\b|\bUNAUTHENTICATED\b|(?:\bcode|"code")\s*[:=\s]\s*(?:401|403)\b))re",
      fixed("当前账号无权使用该服务或登录已失效，请重新登录后重试"));
  add(R"re((?i)(?:context\s+deadline\s+exceeded|\bDEADLINE_EXCEEDED\b|\bETIMEDOUT\b|\bClient\.Timeout\b|\bi/o\s+timeout\b|\btimed\s+out\b))re",
      fixed(std::string(kNetwork)));
  add(R"re((?i)(?:\bUNAVAILABLE\b|\bECONNRESET\b|\bENOTFOUND\b|\bEHOSTUNREACH\b|\bENETUNREACH\b|\bgetaddrinfo\b|\bfetch\s+failed\b|\bsocket\s+hang\s+up\b|\bdial\s+tcp\b|\bno\s+such\s+host\b|\bfailed\s+to\s+connect\b|\bstream\s+disconnected\b|\bconnection\s+reset\b|\bunexpected\s+eof\b))re",
      fixed(std::string(kNetwork)));
  // Case matters and EOF must stand apart, so a word such as "GEOFFREY" isn't taken for it.
  add(R"re((?:^|[:\s(])EOF(?:$|[)\s.]))re", fixed(std::string(kNetwork)));
  return rows;
}

const std::vector<Row>& table() {
  // The patterns are compiled once, and the language makes this first initialisation safe between
  // threads.
  static const std::vector<Row> rows = buildTable();
  return rows;
}

}  // namespace

std::string ErrorText(std::string_view text) {
  // Trimmed first, as leading white space would defeat the rows anchored with `^`.
  const std::string_view t = jsx::Trim(text);
  if (t.empty()) return {};
  for (const Row& row : table()) {
    if (!row.re->ok()) continue;
    if (auto g = match(*row.re, t)) return row.text(*g);
  }
  return std::string(t);
}

// Each step rounds up, so the shown wait is never shorter than the real one.
std::string formatDurationCN(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  // Rounding comes before the test for a minute: 59.5 s becomes 60 and prints as "1 分钟", not "60
  // 秒".
  const int64_t secs = (d.count() + 999999999) / 1000000000;
  if (secs < 60) return fmt::format("{} 秒", secs);
  int64_t mins = (secs + 59) / 60;
  int64_t days = 0, hours = 0, minutes = 0;
  // From one day on, minutes are rounded up into hours: 24h30m is 1470 minutes, then 25 hours,
  // shown as "1 天 1 小时".
  if (mins >= 1440) {
    const int64_t totalHours = (mins + 59) / 60;
    days = totalHours / 24;
    hours = totalHours % 24;
  } else {
    hours = mins / 60;
    minutes = mins % 60;
  }
  std::string out;
  auto part = [&](std::string p) {
    if (!out.empty()) out += ' ';
    out += p;
  };
  if (days > 0) part(fmt::format("{} 天", days));
  if (hours > 0) part(fmt::format("{} 小时", hours));
  if (minutes > 0 && days == 0) part(fmt::format("{} 分钟", minutes));
  return out;
}

std::string formatDelayCN(std::string_view text) {
  const std::string_view t = jsx::Trim(trimRight(text, ".,;:)"));
  if (t.empty()) return {};
  std::string compact;
  for (char c : t) {
    if (c != ' ') compact.push_back(c);
  }
  // The compact form has to be tried first: the word pattern below needs a word boundary after the
  // unit, and "1h30m" has none after the "h".
  if (auto ns = parseCompactDuration(compact); ns && *ns > 0) {
    return formatDurationCN(std::chrono::nanoseconds(static_cast<int64_t>(*ns)));
  }
  // The boundary also keeps "2 months" from being read as minutes; such a text comes back as
  // written.
  static const re2::RE2 terms(
      R"re((?i)(\d+(?:\.\d+)?)\s*(d(?:ays?)?|h(?:ours?|rs?)?|m(?:in(?:ute)?s?)?|s(?:ec(?:ond)?s?)?)\b)re");
  re2::StringPiece input(t.data(), t.size());
  std::string number, unit;
  int64_t total = 0;
  // Each round consumes one term, so "2 days 3 hours" adds up to 2 × 86400e9 + 3 × 3600e9.
  while (re2::RE2::FindAndConsume(&input, terms, &number, &unit)) {
    double v = 0;
    try {
      v = std::stod(number);
    } catch (...) {
      // A number too large for a double is left out; the other terms still count.
      continue;
    }
    if (!(v >= 0)) continue;
    double scale = 0;
    // The first letter is enough, because the pattern admits no two units that share one.
    switch (std::tolower(static_cast<unsigned char>(unit[0]))) {
      case 'd': scale = 86400e9; break;
      case 'h': scale = 3600e9; break;
      case 'm': scale = 60e9; break;
      case 's': scale = 1e9; break;
    }
    total += static_cast<int64_t>(v * scale);
  }
  if (total > 0) return formatDurationCN(std::chrono::nanoseconds(total));
  return std::string(t);
}

std::string quotaResetPhrase(std::string_view text, std::chrono::system_clock::time_point now) {
  static const re2::RE2 stamp(
      R"re((?i)(?:"?(?:quotaResetTimeStamp|reset_time|resetTime)"?\s*[:=]\s*"?|resets?\s+at\s+)([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2}))"?)re");
  // The capture is lazy and a point ends it only before white space, a closing mark or the end, so
  // "2.5s" stays in one piece.
  static const re2::RE2 relative(
      R"re((?i)(?:resets?\s+in|reset\s+after)\s+([0-9][0-9a-zA-Z\s.]{0,40}?)(?:\.(?:\s|$|[)"'}])|[,;)"'}\n]|$))re");
  static const re2::RE2 delay(
      R"re((?i)"?quotaResetDelay"?\s*[:=]\s*"?([0-9]+(?:\.[0-9]+)?[a-zA-Z]+(?:\s*[0-9]+(?:\.[0-9]+)?[a-zA-Z]+)*)"?)re");

  // An absolute time beats a delay; one that can't be read falls through to the delays.
  if (auto m = match(stamp, text)) {
    if (auto at = parseRFC3339((*m)[1])) {
      time_t nowT = std::chrono::system_clock::to_time_t(now);
      struct tm local {}, today {};
      localtime_r(&*at, &local);
      localtime_r(&nowT, &today);
      // The day of the year repeats every year, so the year is compared too.
      if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday) {
        return fmt::format("{:02d}:{:02d} 重置", local.tm_hour, local.tm_min);
      }
      return fmt::format("{:02d}-{:02d} {:02d}:{:02d} 重置", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min);
    }
  }
  // The wording of a sentence is tried before the delay field.
  for (const re2::RE2* re : {&relative, &delay}) {
    if (auto m = match(*re, text)) {
      std::string d = formatDelayCN(jsx::Trim((*m)[1]));
      if (!d.empty()) return "预计 " + d + "后重置";
    }
  }
  return {};
}

}  // namespace vesk::alerts
