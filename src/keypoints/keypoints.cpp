/*
 * Turns the user's asks in a transcript into short labelled points, remembering the result per
 * file so that a growing transcript is read only from where the last scan stopped. ForFormat binds
 * a format's scanner and forWithScanner decides between the stored points, a resumed scan and a
 * fresh one, all under one mutex. New asks then go through appendAsks, which merges, filters and
 * labels them with SummarizeAsk. FromItems takes the same last step on items already in memory,
 * without touching the cache.
 */
#include "keypoints/keypoints.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "transcript/text.h"

namespace vesk::keypoints {
namespace {

using transcript::Ask;
using transcript::decodeRune;
using transcript::isUnicodeSpace;
using transcript::runes;
using transcript::utf8;
using transcript::trimSpace;

// Reaching this many entries empties the whole map; there is no eviction by age.
constexpr size_t kCacheMax = 256;
// Counted in code points, not bytes; the ellipsis of a cut label comes on top, so a label may
// reach 61.
constexpr size_t kLabelMax = 60;

// What one file's next scan needs: offset and lastStep say where to resume, size and modTime
// whether to scan at all. seenOff holds just the offsets that produced a point, so points and
// seenOff must be reset together.
struct FileState {
  int64_t size = 0;
  int64_t modTime = 0;
  int64_t offset = 0;
  int lastStep = 0;
  std::vector<Point> points;
  std::set<int64_t> seenOff;
};

std::mutex cacheMu;
// guarded by cacheMu; held across scans, so calls for different files queue
std::map<std::pair<std::string, transcript::Dialect>, FileState> cache;

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Letters and digits in the Unicode sense, as far as command names need:
// ASCII, full-width digits, and characters above U+007F that are neither
// white space nor punctuation of the common blocks.
bool isLetter(char32_t c) {
  if (c < 0x80) return asciiLetter(static_cast<char>(c));
  if (isUnicodeSpace(c)) return false;
  // The gaps between the full-width ranges are deliberate in effect: U+FF21 to U+FF3A and U+FF41
  // to U+FF5A, the full-width Latin letters, still count as letters.
  if ((c >= 0x80 && c <= 0xBF) || (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF65) || c == 0xFFFD)
    return false;
  return !(c >= 0xFF10 && c <= 0xFF19);
}
bool isDigit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

// Removes each block including its tags, matching an opening tag without attributes. A block ends
// at the first closing tag after it; one that is never closed takes the rest of the text with it.
std::string stripXMLBlock(std::string text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  size_t at = 0;
  while ((at = text.find(open, at)) != std::string::npos) {
    size_t end = text.find(close, at + open.size());
    if (end == std::string::npos) {
      text.resize(at);
      break;
    }
    text.erase(at, end + close.size() - at);
  }
  return text;
}

// Drops markers such as [Image #12], which need at least one digit and the closing bracket.
// `removed` is set but never cleared here, so the caller must start it at false.
std::string stripImageTags(std::string_view text, bool* removed) {
  constexpr std::string_view kOpen = "[Image #";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(kOpen, i);
    if (at == std::string_view::npos) break;
    size_t p = at + kOpen.size();
    size_t digits = p;
    while (digits < text.size() && asciiDigit(text[digits])) ++digits;
    if (digits > p && digits < text.size() && text[digits] == ']') {
      out.append(text.substr(i, at - i));
      i = digits + 1;
      *removed = true;
    } else {
      // Not a marker after all: copy the opener alone and search on right behind it, so a real
      // marker later in the text is still found.
      out.append(text.substr(i, p - i));
      i = p;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Peels nested prefixes one per round until none is left, then drops bold marks: "> ## - Fix
// **x**" becomes "## - Fix **x**", "- Fix **x**", "Fix **x**" and finally "Fix x". Hashes need no
// space after them, while the dash, star and bullet do.
std::string cleanMarkdownPrefix(std::string_view line) {
  std::string_view l = trimSpace(line);
  while (true) {
    if (!l.empty() && l[0] == '#') {
      while (!l.empty() && l[0] == '#') l.remove_prefix(1);
      l = trimSpace(l);
      continue;
    }
    if (!l.empty() && l[0] == '>') {
      l = trimSpace(l.substr(1));
      continue;
    }
    if (l.starts_with("- ") || l.starts_with("* ")) {
      l = trimSpace(l.substr(1));
      continue;
    }
    if (l.starts_with("• ")) {
      l = trimSpace(l.substr(std::string_view("•").size()));
      continue;
    }
    break;
  }
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l.compare(i, 2, "**") == 0) {
      ++i;
      continue;
    }
    out.push_back(l[i]);
  }
  return std::string(trimSpace(out));
}

// The minimum is in bytes: "--" is too short, but a single em dash takes three bytes in UTF-8 and
// passes. Spaces are allowed, so "- - -" is a rule too.
bool isRule(std::string_view line) {
  if (line.size() < 3) return false;
  for (char32_t c : runes(line)) {
    if (c != ' ' && c != '*' && c != '-' && c != '=' && c != '_' && c != U'–' && c != U'—')
      return false;
  }
  return true;
}

// Chinese prose often follows a path without a space, so its punctuation and quotes have to end
// the path. Ideographs do not, since they may belong to a file name.
bool isCJKPathStop(char32_t c) {
  if (isUnicodeSpace(c)) return true;
  switch (c) {
    case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x3001: case 0x3002:
    case 0x300C: case 0x300D: case 0x300E: case 0x300F: case 0xFF01: case 0xFF08:
    case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool isDrivePath(std::string_view p) {
  return p.size() >= 3 && asciiLetter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string unescapePosix(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      out.push_back(p[++i]);
      continue;
    }
    out.push_back(p[i]);
  }
  return out;
}

// The last component of an absolute path, or nothing when the text should stay as written.
// "/usr/lib/" loses its final slash and gives "lib"; "~/notes" gives "notes".
std::optional<std::string> absPathBase(std::string_view path) {
  std::string p;
  bool rooted = false;
  if (isDrivePath(path)) {
    p = std::string(path);
    std::replace(p.begin(), p.end(), '\\', '/');
  } else if (path.starts_with("~/") || path.starts_with("/")) {
    rooted = path[0] == '/';
    // These prefixes look like paths but are left whole, as routes rather than files.
    if (rooted && (path.starts_with("/api/") || path.starts_with("/local/") ||
                   path.starts_with("/auth/")))
      return std::nullopt;
    p = unescapePosix(path);
  } else {
    return std::nullopt;
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == "~") return std::nullopt;
  // Counted after the trailing slashes are gone: "/usr" and "/usr/" both have one slash and are
  // refused, so a single slash-word in prose is not shortened.
  if (rooted && std::count(p.begin(), p.end(), '/') < 2) return std::nullopt;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so "C:" left over from "C:\" is
  // returned whole.
  std::string base = p.substr(p.rfind('/') + 1);
  if (base.empty() || base == "." || base == "/" || base == "~") return std::nullopt;
  return base;
}

// The end of an absolute path starting at `pos`; `pos` when none starts there.
size_t scanBareAbsPath(std::string_view line, size_t pos) {
  std::string_view rest = line.substr(pos);
  const bool drive = isDrivePath(rest);
  if (!drive && !rest.starts_with("~/") && !rest.starts_with("/")) return pos;
  size_t i = pos;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || std::string_view("\"'`<>(),;[]|").find(static_cast<char>(c)) !=
                       std::string_view::npos)
      break;
    // Decoded as a whole character, because the stop set is defined on code points and not on
    // single bytes.
    if (c >= 0x80) {
      size_t len = 1;
      if (isCJKPathStop(decodeRune(line, i, &len))) break;
      i += len;
      continue;
    }
    // An escaped character belongs to the path even if it is a space, which would otherwise end
    // it. In drive paths the backslash is a separator, so it gets no such treatment.
    if (c == '\\' && !drive && i + 1 < line.size()) {
      i += 2;
      continue;
    }
    ++i;
  }
  while (i > pos && std::string_view("!.:?").find(line[i - 1]) != std::string_view::npos) --i;
  // Sentence marks at the end were handed back to the text: in "see /a/b.txt." the path stops
  // before the last dot.
  return i;
}

// A run of white space is only noted and written as one space before the next kept character, so
// none appears at either end. Control characters vanish without ending the run.
std::string collapseSpaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decodeRune(text, i, &len);
    std::string_view bytes = text.substr(i, len);
    i += len;
    if (isUnicodeSpace(c)) {
      space = true;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(bytes);
  }
  return out;
}

// Neighbouring asks with the same Off become one point: texts joined by newlines, the first
// positive time, the largest image count. Asks sharing an offset must therefore be adjacent, as a
// later stray one is skipped once its point exists.
void appendAsks(FileState& st, const std::vector<Ask>& asks) {
  size_t i = 0;
  while (i < asks.size()) {
    const int64_t off = asks[i].Off;
    if (st.seenOff.contains(off)) {
      ++i;
      continue;
    }
    std::string text;
    double time = 0;
    int images = 0;
    // Moves `i` past the whole group, so the `continue` lines below go on to the next group
    // instead of looping on this one.
    for (; i < asks.size() && asks[i].Off == off; ++i) {
      std::string_view t = trimSpace(asks[i].Text);
      if (!t.empty()) {
        if (!text.empty()) text.push_back('\n');
        text.append(t);
      }
      if (time <= 0 && asks[i].Time > 0) time = asks[i].Time;
      images = std::max(images, asks[i].Images);
    }
    if (shouldSkipAsk(text, images)) continue;
    std::string label = SummarizeAsk(text, images);
    if (label.empty()) continue;
    // Recorded only once a label exists; a skipped group leaves no trace and is judged again if a
    // later scan returns it.
    st.seenOff.insert(off);
    st.points.push_back(
        {.off = off, .start = off, .ts = formatTime(time), .label = std::move(label)});
  }
}

}  // namespace

jsx::ObjectPtr ToJSON(const Point& p) {
  jsx::ObjectPtr o = jsx::NewObject();
  o->Set("kind", p.kind);
  o->Set("off", static_cast<long long>(p.off));
  o->Set("start", static_cast<long long>(p.start));
  o->Set("ts", p.ts);
  o->Set("label", p.label);
  if (!p.ver.empty()) o->Set("ver", p.ver);
  if (!p.full.empty()) o->Set("full", p.full);
  return o;
}

jsx::List ToJSON(const std::vector<Point>& points) {
  jsx::List out;
  out.reserve(points.size());
  for (const Point& p : points) out.emplace_back(ToJSON(p));
  return out;
}

std::vector<Point> ForFormat(const std::string& path, std::string_view agent) {
  const transcript::Format format = transcript::FormatForAgent(agent);
  return forWithScanner(path, format, [format](const std::string& p, int64_t from, int step) {
    return transcript::ScanAsks(format, p, from, step);
  });
}

std::vector<Point> forWithScanner(const std::string& path, transcript::Format format,
                                  const Scanner& scan) {
  if (path.empty()) return {};
  struct stat sb;
  // Taken before the scan. If the file grows in between, the stored size and time are the older
  // ones, so the next call sees a difference and scans on.
  if (::stat(path.c_str(), &sb) != 0) return {};
  const int64_t size = sb.st_size;
  const int64_t mod = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  std::lock_guard lock(cacheMu);
  const auto key = std::make_pair(path, format.dialect());
  auto it = cache.find(key);
  if (it != cache.end() && it->second.size == size && it->second.modTime == mod)
    return it->second.points;
  if (it == cache.end()) {
    if (cache.size() >= kCacheMax) cache.clear();
    it = cache.emplace(key, FileState{}).first;
  } else if (size < it->second.offset) {
    // The file is now shorter than what was already read, so the old offset and points no longer
    // describe it.
    it->second = FileState{};
  }
  FileState& st = it->second;
  // Runs with cacheMu held, and that mutex is not recursive: a scanner must not call back into
  // ForFormat or forWithScanner.
  transcript::AskScan r = scan(path, st.offset, st.lastStep);
  if (r.restart) {
    // The old points must go before the full scan is appended; otherwise they would stay in front,
    // and seenOff would suppress new asks at the same offsets.
    st = FileState{};
    r = scan(path, 0, 0);
  }
  appendAsks(st, r.asks);
  st.offset = r.end;
  st.lastStep = r.lastStep;
  st.size = size;
  st.modTime = mod;
  // Copied out while the lock is still held, so callers never share the cached vector.
  return st.points;
}

std::vector<Point> FromItems(const std::vector<transcript::Item>& items) {
  if (items.empty()) return {};
  std::vector<Ask> asks;
  for (const transcript::Item& it : items) {
    if (it.Kind != "user") continue;
    asks.push_back({.Off = transcript::lineOf(it),
                    .Time = it.Time,
                    .Text = it.Text.value_or(""),
                    .Images = std::max(it.Images, static_cast<int>(it.Pics.size()))});
  }
  FileState st;
  appendAsks(st, asks);
  return st.points;
}

// An empty ask counts if it carries images. The text is still raw here, so one made up only of
// stripped blocks passes and is dropped later for its empty label.
bool shouldSkipAsk(std::string_view text, int images) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return images <= 0;
  return isPeerPrefix(t) || isSlashCommand(t);
}

// True for "[来自 alpha] hi" and its 【】 form. The closing bracket must match the opening one, with
// something before it on the same line, so "[来自]" is not a prefix.
bool isPeerPrefix(std::string_view text) {
  std::string_view close;
  if (text.starts_with("[")) {
    text.remove_prefix(1);
    close = "]";
  } else if (text.starts_with("【")) {
    text.remove_prefix(std::string_view("【").size());
    close = "】";
  } else {
    return false;
  }
  text = trimSpace(text);
  constexpr std::string_view kFrom = "来自";
  if (!text.starts_with(kFrom) || text.size() <= kFrom.size()) return false;
  std::string_view after = text.substr(kFrom.size());
  size_t at = after.find(close);
  if (at == std::string_view::npos || at == 0) return false;
  return after.substr(0, at).find('\n') == std::string_view::npos;
}

// Looks at the first word only: "/review src" is a command, while "/usr/bin" fails on its second
// slash and "/2x" on its leading digit.
bool isSlashCommand(std::string_view text) {
  if (!text.starts_with("/")) return false;
  size_t end = text.find_first_of(" \t\r\n");
  std::string_view word = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  if (word.empty()) return false;
  std::u32string r = runes(word);
  if (!isLetter(r[0])) return false;
  for (char32_t c : r) {
    if (!isLetter(c) && !isDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The first line with content outside code fences, without its Markdown prefix; empty when there
// is none. Both CRLF and a lone CR count as one line break.
std::string pickFirstLine(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    norm.push_back(text[i]);
  }
  bool fence = false;
  size_t i = 0;
  std::string_view all = norm;
  while (i <= all.size()) {
    size_t nl = all.find('\n', i);
    std::string_view line =
        trimSpace(all.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    i = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (line.empty()) continue;
    if (line.starts_with("```")) {
      fence = !fence;
      continue;
    }
    // An unclosed fence hides everything after it.
    if (fence || isRule(line)) continue;
    if (std::string clean = cleanMarkdownPrefix(line); !clean.empty()) return clean;
  }
  return {};
}

// Replaces absolute paths by their last component: "open /home/me/a.txt." becomes "open a.txt.".
// Quoted paths may contain spaces and keep their quotes, but backticks are dropped. A quoted text
// that is no path is copied from its quote on and scanned like the rest.
std::string simplifyPathPills(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = line.find(c, i + 1);
      if (j != std::string_view::npos && j > i + 1) {
        std::string_view quoted = line.substr(i + 1, j - i - 1);
        if (quoted.find("://") == std::string_view::npos) {
          if (std::optional<std::string> base = absPathBase(quoted)) {
            if (c != '`') out.push_back(c);
            out += *base;
            if (c != '`') out.push_back(c);
            i = j + 1;
            continue;
          }
        }
      }
    }
    if (i > 0) {
      const char prev = line[i - 1];
      // A path cannot start in the middle of a word, so the slash in "src/a/b" and those in a URL
      // are plain text. Bytes of Chinese characters are not in this list, so a path directly after
      // them is recognised.
      if (prev == '-' || prev == '.' || prev == '/' || asciiDigit(prev) || prev == ':' ||
          asciiLetter(prev) || prev == '\\' || prev == '_') {
        out.push_back(c);
        ++i;
        continue;
      }
    }
    size_t end = scanBareAbsPath(line, i);
    if (end > i) {
      if (std::optional<std::string> base = absPathBase(line.substr(i, end - i))) {
        out += *base;
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Text within `max` code points is returned unchanged. Longer text is cut at the first sentence
// end from index 12 on: "Fix the login bug. Then…" has its dot at 17 and yields "Fix the login
// bug". ASCII marks need a space after them, so "v1.2" does not split.
std::string truncateSentence(std::string_view text, size_t max) {
  std::u32string r = runes(text);
  if (r.size() <= max) return std::string(text);
  for (size_t k = 12; k < max && k + 1 < r.size(); ++k) {
    const char32_t c = r[k], next = r[k + 1];
    if ((c == '!' || c == '?') && next == ' ') return utf8(std::u32string_view(r).substr(0, k + 1));
    if ((c == '.' || c == ';') && next == ' ') return utf8(std::u32string_view(r).substr(0, k));
    if (c == U'。' || c == U'；') return utf8(std::u32string_view(r).substr(0, k));
    if (c == U'！' || c == U'？') return utf8(std::u32string_view(r).substr(0, k + 1));
  }
  // No sentence end in range: cut hard, and drop trailing separators so that the ellipsis does not
  // follow a comma or space.
  std::u32string head = r.substr(0, max);
  static constexpr std::u32string_view kTrail = U" ,，、:：;；-";
  while (!head.empty() && kTrail.find(head.back()) != std::u32string_view::npos) head.pop_back();
  return utf8(head) + "…";
}

std::string formatTime(double ms) {
  // Written this way round so that NaN is refused along with zero and negatives; such points get
  // an empty time.
  if (!(ms > 0)) return {};
  const int64_t whole = static_cast<int64_t>(std::trunc(ms));
  const std::time_t secs = static_cast<std::time_t>(whole / 1000);
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Blocks and image markers go first, or the label could come from them instead of the user's
// words. An empty result tells appendAsks to make no point.
std::string SummarizeAsk(std::string_view text, int images) {
  std::string t = stripXMLBlock(std::string(text), "system-reminder");
  t = stripXMLBlock(std::move(t), "local-command-caveat");
  bool tagRemoved = false;
  t = stripImageTags(t, &tagRemoved);
  std::string line = pickFirstLine(t);
  if (!line.empty()) {
    // Paths shrink before the cut, so the limit applies to what is shown.
    std::string simple = collapseSpaces(simplifyPathPills(line));
    if (!simple.empty()) return truncateSentence(simple, kLabelMax);
  }
  return images > 0 || tagRemoved ? "图片" : "";
}

}  // namespace vesk::keypoints
