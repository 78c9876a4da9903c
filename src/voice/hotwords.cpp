/*
 * Brings words and single lines of text into one form: control characters gone, white space
 * folded, length cut and repeats dropped whatever their letter case. A list goes through
 * NormalizeHotwords, which cuts the entries at separators, has CleanSingleLine tidy each piece and
 * uses UnicodeLower of the result as the key for repeats. CleanSingleLine first tests whether the
 * text is clean already and then merely copies it; other text is decoded to characters and
 * rebuilt. Lower-casing beyond ASCII asks a locale that is created once and shared by later calls.
 * The built-in words are a fixed table, handed out as a view.
 */
#include "voice/hotwords.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "base/strings.h"
#include "transcript/text.h"

namespace vesk::voice {
namespace {

// Covers the controls below the blank, DEL and the range U+0080 to U+009F.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A blank is only remembered when white space is met and written once another character follows.
// Runs thus shrink to one blank, and trailing white space is never written.
std::u32string cleanLine(std::u32string_view s, size_t limit) {
  std::u32string out;
  bool blank = false;
  for (char32_t c : s) {
    // Tab and line breaks count as blanks; every other control character
    // (U+0085 among them) is dropped.
    const bool space = c == '\t' || c == '\n' || c == '\r' || (!isControl(c) && transcript::isUnicodeSpace(c));
    if (!space && isControl(c)) continue;
    if (space) {
      // White space before the first kept character sets nothing, which trims the start.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  // The cut may fall right behind a blank: 39 characters, a blank and two more, cut to 40, end in
  // that blank, which then goes too and leaves 39.
  if (limit > 0 && out.size() > limit) {
    out.resize(limit);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

locale_t utf8Locale() {
  // Created on first use, which the language makes thread-safe for a local static, and kept for
  // the life of the process. It is null when both calls fail, so users must test it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

// A CJK ideograph of U+4000 to U+9FFF in three bytes at `i`: no case, no
// space, no control; the hot loops pass over it without decoding.
bool cjkAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The length is tested first, so the reads of b(0) to b(2) stay inside `s`. E4 80 80 is U+4000
  // and E9 BF BF is U+9FFF.
  return i + 2 < s.size() && b(0) >= 0xE4 && b(0) <= 0xE9 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
}

// `s` already is one clean line of at most `limit` characters (no limit
// when 0): cleaning would give it back as it is.
bool isCleanLine(std::string_view s, size_t limit) {
  size_t n = 0;
  bool blank = true;  // a leading blank is not clean
  // `n` counts characters while `i` moves by bytes. The loop header raises `n`, so the `continue`
  // branches below count their character too.
  for (size_t i = 0; i < s.size(); ++n) {
    if (const auto b = static_cast<unsigned char>(s[i]); b > ' ' && b < 0x7F) {
      blank = false;
      ++i;
      continue;
    }
    if (cjkAt(s, i)) {
      blank = false;
      i += 3;
      continue;
    }
    size_t len = 1;
    const char32_t c = transcript::decodeRune(s, i, &len);
    // A real U+FFFD takes three bytes in UTF-8, so a shorter one stands for invalid bytes, which
    // cleaning would replace.
    if ((c == 0xFFFD && len < 3) || isControl(c)) return false;
    if (transcript::isUnicodeSpace(c)) {
      // The only white space a clean line may hold is the plain blank, one at a time; U+3000, for
      // example, sends the text to the full cleaning.
      if (c != ' ' || blank) return false;
      blank = true;
    } else {
      blank = false;
    }
    i += len;
  }
  // `blank` is still set after a trailing blank, which makes the line unclean. It is also set for
  // empty text, which counts as clean and is therefore tested by itself.
  return (s.empty() || !blank) && (limit == 0 || n <= limit);
}

// Writes one to four UTF-8 bytes by the size of `c`, six bits in each byte after the first: U+00E4
// becomes C3 A4.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr std::string_view kDefaultHotwords[] = {
    "Vesk",       "Claude",   "Claude Code", "Antigravity", "Codex",        "WorkBuddy", "OpenCode",
    "Subagent",   "Worktree", "MCP",         "ACP",         "Rebase",       "Cherry-pick", "Changelog",
    "Rollback",   "WebRTC",   "WebSocket",   "CDP",         "SSE",          "SQLite",    "Nginx",
    "Webhook",    "Schema",   "Payload",     "LocalStorage", "CORS",        "Golang",    "TypeScript",
    "Swift",      "ArkTS",    "Playwright",  "Homebrew",    "pnpm",         "Refactor",  "Popover",
    "Viewport"};
// The header promises 36 words, so a change of the table has to be matched there and here.
static_assert(std::size(kDefaultHotwords) == 36);

}  // namespace

std::span<const std::string_view> DefaultHotwords() { return kDefaultHotwords; }

std::string CleanSingleLine(std::string_view s, size_t limit) {
  if (isCleanLine(s, limit)) return std::string(s);
  return transcript::utf8(cleanLine(transcript::runes(s), limit));
}

std::string UnicodeLower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    if (const char b = s[i]; static_cast<unsigned char>(b) < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : b);
      ++i;
      continue;
    }
    if (cjkAt(s, i)) {
      out.append(s.data() + i, 3);
      i += 3;
      continue;
    }
    size_t len = 1;
    const char32_t c = transcript::decodeRune(s, i, &len);
    // CJK, kana, Hangul and Yi have no case: no need to ask the locale.
    const bool caseless = (c >= 0x2E80 && c <= 0xA48F) || (c >= 0xAC00 && c <= 0xD7AF);
    // With no locale at hand the character stays as it is, so lower-casing still works for ASCII
    // but not beyond it.
    const char32_t l = loc && !caseless ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
    // An unchanged character is copied from its own bytes. U+FFFD is encoded afresh, since it may
    // stand for a single invalid byte that must not reach the result.
    if (l == c && c != 0xFFFD) {
      out.append(s.data() + i, len);
    } else {
      appendRune(out, l);
    }
    i += len;
  }
  return out;
}

// `seen` spans all entries, so a repeat is dropped even when it comes from another entry:
// {"a，b、c", "A"} gives a, b, c.
std::vector<std::string> NormalizeHotwords(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view entry : entries) {
    // Every separator is an ASCII byte or a whole three-byte character, so
    // the pieces can be cut from the bytes.
    size_t start = 0;
    // Runs one step past the last byte, so that the end of the entry closes the last piece like a
    // separator; the step of 1 then ends the loop.
    for (size_t i = 0; i <= entry.size();) {
      size_t sep = 0;
      const char c = i < entry.size() ? entry[i] : '\0';
      if (i == entry.size()) {
        sep = 1;
      } else if (c == '\n' || c == '\r' || c == ',' || c == ';') {
        sep = 1;
      } else if ((c == '\xE3' || c == '\xEF') &&
                 (entry.substr(i, 3) == "、" || entry.substr(i, 3) == "，" || entry.substr(i, 3) == "；")) {
        // The lead bytes E3 and EF never occur inside a UTF-8 character, so a match cannot begin
        // in the middle of one. "、" is E3 80 81 and "，" is EF BC 8C.
        sep = 3;
      }
      if (sep == 0) {
        ++i;
        continue;
      }
      std::string piece = CleanSingleLine(entry.substr(start, i - start), kMaxHotwordLen);
      i += sep;
      // Moved on before the piece is judged, so a dropped piece does not run into the next one.
      start = i;
      // Repeats are judged after cleaning and cutting: two long words that differ only past the
      // fortieth character count as one.
      if (piece.empty() || !seen.insert(UnicodeLower(piece)).second) continue;
      out.push_back(std::move(piece));
      if (out.size() == kMaxHotwords) return out;
    }
  }
  return out;
}

}  // namespace vesk::voice
