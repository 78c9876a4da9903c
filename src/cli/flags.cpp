#include "cli/flags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/files.h"

namespace vesk::cli {

namespace {

struct Usage {
  std::string_view sub, line;
};
constexpr Usage kUsage[] = {
    {"profiles", "vesk browser profiles [--json]"},
    {"profile", "vesk browser profile list|create <名称>|rename <旧> <新>|close <账号>|rm <账号> [--json]"},
    {"open", "vesk browser open [网址] [--profile 账号] [--create] [--new] [--bg] [--tab 目标] [--ws-only] [--json]"},
    {"do", "vesk browser do \"<任务>\" [--tab 目标] [--max-steps 15] [--timeout 60s] [--json]"},
    {"goto", "vesk browser goto <网址> [--tab 目标] [--json]"},
    {"reload", "vesk browser reload [--tab 目标] [--json]"},
    {"back", "vesk browser back [--tab 目标] [--json]"},
    {"forward", "vesk browser forward [--tab 目标] [--json]"},
    {"dialog", "vesk browser dialog [accept|dismiss] [--text 输入] [--tab 目标] [--json]"},
    {"status", "vesk browser status [--json]"},
    {"ws", "vesk browser ws [--json]"},
    {"tabs", "vesk browser tabs [--json]"},
    {"switch", "vesk browser switch <目标> [--tab 目标] [--json]"},
    {"close", "vesk browser close [目标] [--tab 目标] [--json]"},
    {"snapshot", "vesk browser snapshot [--tab 目标] [--scope 选择器] [--max 数量] [--json]"},
    {"wait",
     "vesk browser wait [--selector 选择器] [--gone 选择器] [--text 文本] [--js 表达式] [--timeout 时长] "
     "[--interval 时长] [--tab 目标] [--json]"},
    {"click",
     "vesk browser click <编号|选择器|x,y|x y> [--ref 编号] [--tab 目标] [--right] [--double] [--force] "
     "[--retry 时长|次数] [--wait-clickable] [--wait-gone 选择器] [--wait-timeout 时长] [--json]"},
    {"type",
     "vesk browser type <文本> [--target 编号|选择器|x,y] [--clear] [--enter] [--force] [--retry 时长|次数] "
     "[--wait-clickable] [--tab 目标] [--json]"},
    {"press", "vesk browser press <按键> [--tab 目标] [--json]"},
    {"scroll", "vesk browser scroll <up|down|left|right> [像素] [--tab 目标] [--json]"},
    {"eval", "vesk browser eval <表达式> [--tab 目标] [--raw] [--json]"},
    {"batch", "vesk browser batch [--tab 目标] [--continue-on-error] [--json]"},
    {"viewport", "vesk browser viewport [宽x高] [--desktop | --mobile | --landscape | --auto] [--dpr 数值] [--json]"},
    {"shot", "vesk browser shot [路径.png] [--tab 目标] [--full] [--json]"},
};

bool contains(Names names, std::string_view n) { return std::ranges::find(names, n) != names.end(); }

// One code point of UTF-8 at `i` (advanced); U+FFFD with one byte for a
// broken sequence, `bad` set.
char32_t nextRune(std::string_view s, size_t& i, bool* bad = nullptr) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (bad) *bad = false;
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      ++i;
      if (bad) *bad = true;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  const bool overlong = (len == 2 && r < 0x80) || (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  }
  i += len;
  return r;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(nextRune(s, i));
  return out;
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Flags::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}
std::string Flags::trimmed(std::string_view name) const { return std::string(TrimSpace(value(name))); }
bool Flags::on(std::string_view name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

std::string_view browserUsage(std::string_view sub) {
  for (const Usage& u : kUsage)
    if (u.sub == sub) return u.line;
  return {};
}

Error formatFlagError(std::string_view sub, std::string_view message) {
  std::string_view line = sub.empty() ? std::string_view() : browserUsage(sub);
  if (line.empty()) return Error(Code::kInvalid, std::string(message));
  return Error(Code::kInvalid, fmt::format("{}\n正确用法：{}", message, line));
}

Error unknownFlagError(std::string_view sub, std::string_view name, Names valueNames, std::string_view hint,
                       Names switchNames) {
  std::string msg = fmt::format("未知选项 --{}", name);
  if (std::string s = suggestFlag(name, valueNames, switchNames); !s.empty()) msg += fmt::format("，你是不是想用：--{}", s);
  if (!hint.empty()) msg += fmt::format("（{}）", hint);
  return formatFlagError(sub, msg);
}

Result<Flags> parseSubBrowserFlags(std::string_view sub, Words words, Names valueNames, Names switchNames) {
  Flags f;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      f.words.insert(f.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w.size() <= 2 || !w.starts_with("--")) {
      f.words.push_back(w);
      continue;
    }
    std::string_view body = std::string_view(w).substr(2);
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    if (eq != std::string_view::npos) {
      const std::string_view v = body.substr(eq + 1);
      if (contains(valueNames, name)) {
        f.values[name] = std::string(v);
      } else if (contains(switchNames, name)) {
        f.switches[name] = !(v == "0" || AsciiEqualFold(v, "false"));
      } else {
        return Fail(unknownFlagError(sub, name, valueNames, {}, switchNames));
      }
      continue;
    }
    if (contains(switchNames, name)) {
      f.switches[name] = true;
    } else if (contains(valueNames, name)) {
      if (i + 1 >= words.size()) return Fail(formatFlagError(sub, fmt::format("选项 --{} 缺少参数值", name)));
      f.values[name] = words[++i];
    } else {
      return Fail(unknownFlagError(sub, name, valueNames, {}, switchNames));
    }
  }
  return f;
}

Result<Flags> parseBrowserFlags(Words words, Names valueNames, Names switchNames) {
  return parseSubBrowserFlags({}, words, valueNames, switchNames);
}

size_t editDistance(std::string_view a, std::string_view b) {
  const auto ra = runesOf(AsciiLower(a));
  const auto rb = runesOf(AsciiLower(b));
  if (ra.empty()) return rb.size();
  if (rb.empty()) return ra.size();
  std::vector<size_t> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= rb.size(); ++j) {
      const size_t sub = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

std::string suggestAmong(std::string_view typed, Names candidates) {
  const std::string t = lowerTrim(typed);
  if (t.empty()) return {};
  std::string best;
  size_t bestDist = 999;
  bool prefixHit = false;
  for (std::string_view c : candidates) {
    if (t.size() >= 2 && c.starts_with(t)) {
      if (!prefixHit) {
        prefixHit = true;
        best = std::string(c);
        bestDist = 0;
      }
      continue;
    }
    const size_t d = editDistance(t, c);
    if (d <= 2 && d < bestDist) {
      best = std::string(c);
      bestDist = d;
    }
  }
  return best;
}

std::string suggestFlag(std::string_view name, Names valueNames, Names switchNames) {
  std::vector<std::string_view> all(valueNames.begin(), valueNames.end());
  all.insert(all.end(), switchNames.begin(), switchNames.end());
  return suggestAmong(name, all);
}

std::string marshalJSONNoEscape(const jsx::Value& v, bool indent) {
  auto text = indent ? jsx::MarshalIndent(v) : jsx::Marshal(v);
  if (!text) return "null";
  std::string out = std::move(*text);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void printJSON(const jsx::Value& v) { fmt::print("{}\n", marshalJSONNoEscape(v, true)); }

void printReplyJSON(const jsx::ObjectPtr& reply) { printJSON(Sorted(Loose(jsx::Value(reply)))); }

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    bool bad = false;
    const char32_t r = nextRune(s, i, &bad);
    if (bad) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string fixed(double x, int decimals) {
  // printf's rounding of the exact binary value: ties go to even.
  return fmt::format("{:.{}f}", x, decimals);
}

std::string shortest(double x) {
  if (x == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, end);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // As Go's %g: the exponent form below 1e-4 and from 1e6 on.
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, end2);
}

std::string padRunes(std::string_view s, size_t width) { return PadRight(s, width); }

std::optional<int64_t> parseInt(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseNumber(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool dropFaultyMember(jsx::Value& v, const Error& fault) {
  constexpr std::string_view kHead = "JSON 字段 ";
  const std::string& m = fault.message;
  // The two record packages word their faults "的类型不符" and "的类型不对".
  const size_t tail = m.rfind(" 的类型");
  if (!m.starts_with(kHead) || tail == std::string::npos || tail < kHead.size()) return false;
  const std::string key = m.substr(kHead.size(), tail - kHead.size());
  std::function<bool(const jsx::Value&)> drop = [&](const jsx::Value& x) -> bool {
    if (jsx::Object* o = x.AsObject()) {
      if (o->Has(key)) {
        o->Delete(key);
        return true;
      }
      for (const auto& [k, child] : o->entries())
        if (drop(child)) return true;
    } else if (const jsx::List* l = x.AsList()) {
      for (const jsx::Value& child : *l)
        if (drop(child)) return true;
    }
    return false;
  };
  return drop(v);
}

std::string doEngine(bool usedInstant, std::string_view agent, std::string_view model, std::string_view effort) {
  if (usedInstant) return "瞬时直通";
  if (agent.empty()) return "快模型闭环";
  std::string e(agent);
  if (!model.empty()) e += fmt::format("/{}", model);
  if (!effort.empty()) e += fmt::format("({})", effort);
  return e;
}

void printStepLine(bool ok, int64_t step, std::string_view field, size_t width, int64_t ms, std::string_view error) {
  if (ok) {
    fmt::print("  [✓] 第 {} 步 {} ({}ms)\n", step, padRunes(field, width), ms);
  } else {
    fmt::print("  [✗] 第 {} 步 {} ({}ms)：{}\n", step, padRunes(field, width), ms, error);
  }
}

std::optional<std::vector<std::string>> splitWords(std::string_view line, SplitRules rules) {
  // Quote marks, backslashes, blanks and tabs are ASCII, so walking bytes
  // keeps every multi-byte code point whole.
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '\\') {
      if (i + 1 < line.size()) {
        cur += line[++i];
        inWord = true;
      } else if (rules.loneBackslashFails) {
        return std::nullopt;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = inWord || rules.emptyQuotedWord;
    } else if (c == ' ' || c == '\t') {
      if (inWord || !cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      inWord = false;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (quote) return std::nullopt;
  if (inWord || !cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string lowerTrim(std::string_view s) { return AsciiLower(TrimSpace(s)); }

std::optional<std::string> decodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool stdinIsConsole() { return ::isatty(0) == 1; }

Result<std::string> readStdin(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> writeShot(const std::string& path, std::string_view png) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Code::kIO, ec.message());
  if (auto st = config::MakeDirs(abs.parent_path().string()); !st)
    return Fail(Code::kIO, "创建截图目录失败：" + st.error().message);
  if (auto st = config::WriteFile(abs.string(), png); !st)
    return Fail(Code::kIO, "写入截图文件失败：" + st.error().message);
  return abs.string();
}

}  // namespace vesk::cli
