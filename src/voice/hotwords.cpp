#include "voice/hotwords.h"

#include <locale.h>
#include <wctype.h>

#include <iterator>
#include <unordered_set>

#include "transcript/text.h"

namespace vesk::voice {
namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isSep(char32_t c) {
  return c == '\n' || c == '\r' || c == ',' || c == ';' || c == 0x3001 || c == 0xFF0C || c == 0xFF1B;
}

std::u32string cleanLine(std::u32string_view s, size_t limit) {
  std::u32string out;
  bool blank = false;
  for (char32_t c : s) {
    // Tab and line breaks count as blanks; every other control character
    // (U+0085 among them) is dropped.
    const bool space = c == '\t' || c == '\n' || c == '\r' || (!isControl(c) && transcript::isUnicodeSpace(c));
    if (!space && isControl(c)) continue;
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  if (limit > 0 && out.size() > limit) {
    out.resize(limit);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

std::u32string lower(std::u32string s) {
  locale_t loc = utf8Locale();
  for (char32_t& c : s) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
  }
  return s;
}

constexpr std::string_view kDefaultHotwords[] = {
    "Vesk",       "Claude",   "Claude Code", "Antigravity", "Codex",        "WorkBuddy", "OpenCode",
    "Subagent",   "Worktree", "MCP",         "ACP",         "Rebase",       "Cherry-pick", "Changelog",
    "Rollback",   "WebRTC",   "WebSocket",   "CDP",         "SSE",          "SQLite",    "Nginx",
    "Webhook",    "Schema",   "Payload",     "LocalStorage", "CORS",        "Golang",    "TypeScript",
    "Swift",      "ArkTS",    "Playwright",  "Homebrew",    "pnpm",         "Refactor",  "Popover",
    "Viewport"};
static_assert(std::size(kDefaultHotwords) == 36);

}  // namespace

std::span<const std::string_view> DefaultHotwords() { return kDefaultHotwords; }

std::string CleanSingleLine(std::string_view s, size_t limit) { return transcript::utf8(cleanLine(transcript::runes(s), limit)); }

std::string UnicodeLower(std::string_view s) { return transcript::utf8(lower(transcript::runes(s))); }

std::vector<std::string> NormalizeHotwords(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::u32string> seen;
  for (const std::string& entry : entries) {
    const std::u32string text = transcript::runes(entry);
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && !isSep(text[i])) continue;
      std::u32string piece = cleanLine(std::u32string_view(text).substr(start, i - start), kMaxHotwordLen);
      start = i + 1;
      if (piece.empty() || !seen.insert(lower(piece)).second) continue;
      out.push_back(transcript::utf8(piece));
      if (out.size() == kMaxHotwords) return out;
    }
  }
  return out;
}

}  // namespace vesk::voice
