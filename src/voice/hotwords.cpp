#include "voice/hotwords.h"

#include <locale.h>
#include <wctype.h>

#include <unordered_set>

namespace vesk::voice {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` (advancing it); a malformed sequence gives
// U+FFFD and consumes one byte.
char32_t next(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 1, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, c = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + n >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += n + 1;
  return c;
}

void append(std::string& out, char32_t c) {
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

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Unicode white space (property White_Space) outside the control range.
bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isSep(char32_t c) {
  return c == '\n' || c == '\r' || c == ',' || c == ';' || c == 0x3001 || c == 0xFF0C || c == 0xFF1B;
}

std::u32string cleanLine(std::u32string_view s, size_t limit) {
  std::u32string out;
  bool blank = false;
  for (char32_t c : s) {
    const bool space = c == '\t' || c == '\n' || c == '\r' || isSpace(c);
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

}  // namespace

std::string CleanSingleLine(std::string_view s, size_t limit) { return encode(cleanLine(decode(s), limit)); }

std::string UnicodeLower(std::string_view s) { return encode(lower(decode(s))); }

std::vector<std::string> NormalizeHotwords(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::u32string> seen;
  for (const std::string& entry : entries) {
    const std::u32string text = decode(entry);
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && !isSep(text[i])) continue;
      std::u32string piece = cleanLine(std::u32string_view(text).substr(start, i - start), kMaxHotwordLen);
      start = i + 1;
      if (piece.empty() || !seen.insert(lower(piece)).second) continue;
      out.push_back(encode(piece));
      if (out.size() == kMaxHotwords) return out;
    }
  }
  return out;
}

}  // namespace vesk::voice
