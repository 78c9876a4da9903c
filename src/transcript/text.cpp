/*
 * Decodes, measures, trims and shortens UTF-8 text, and reads timestamps and base64. The character
 * walks rest on decodeRune, which moves one byte past anything invalid, so they always advance.
 * Lengths are counted in UTF-16 units, as JavaScript counts them, and the pruning of JSON values
 * uses the same count for its text limit. Bad input is reported through return values such as 0,
 * false or a shorter result.
 */
#include "transcript/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/civil.h"
#include "base/strings.h"

namespace vesk::transcript {

// Needs `i` inside `s`. Overlong forms, surrogates and values past U+10FFFF give U+FFFD with a
// length of 1, so the caller resumes at the very next byte. A genuine U+FFFD in the text has
// length 3, which tells the two apart.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  // Gives the six payload bits of a continuation byte, or -1 for another byte or the end of the
  // text, so a character cut off at the end is never read past.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *len = 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the end.
  // Example: C3 A9 gives (3 << 6) | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    *len = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Below 0x800 a shorter form exists, and D800 to DFFF are surrogate halves, which UTF-8 does
    // not allow.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *len = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *len = 4;
    return r;
  }
  return 0xFFFD;
}

// Each invalid byte becomes one U+FFFD, so converting back with utf8 does not restore such input.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(decodeRune(s, i, &len));
    i += len;
  }
  return out;
}

// Expects valid code points: the branches choose the byte count by size alone and do not look for
// surrogates.
std::string utf8(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) {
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
  return out;
}

// A character above U+FFFF counts as two units and an invalid byte as one, so "a😀" has length 3.
int64_t utf16Len(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t w;
      // Copying avoids an unaligned read; the mask below then tests the top bit of all eight bytes
      // at once.
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        n += 8;
        i += 8;
        continue;
      }
    }
    // Plain ASCII runs dominate tool output; count them without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    n += r > 0xFFFF ? 2 : 1;
    i += len;
  }
  return n;
}

// Returns a view into `s`, valid only as long as its storage, and never splits a character: two
// units of "a😀" give just "a", because the emoji would bring the count to 3.
std::string_view utf16Prefix(std::string_view s, int64_t units) {
  if (units <= 0) return {};
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // The block is taken only if all eight units still fit; the rest is counted singly.
    if (i + 8 <= s.size() && n + 8 <= units) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        n += 8;
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      if (n + 1 > units) break;
      ++n;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    int w = r > 0xFFFF ? 2 : 1;
    if (n + w > units) break;
    n += w;
    i += len;
  }
  return s.substr(0, i);
}

namespace {

// Unlike isUnicodeSpace, this set includes U+FEFF and leaves out U+0085.
bool isJSSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Trims both ends without copying. An invalid byte stops the trimming on its side, as it decodes
// to U+FFFD, which is not a space.
template <class Pred>
std::string_view trimWith(std::string_view s, Pred isSpace) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    char32_t r = decodeRune(s, b, &len);
    if (!isSpace(r) || r == 0xFFFD) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t len;
    // Decoding forwards checks the backward step: for a space followed by a stray 0x80, `st` lands
    // on the space, whose length 1 does not reach `e`.
    char32_t r = decodeRune(s, st, &len);
    if (st + len != e) {  // not a whole character: an invalid tail byte
      break;
    }
    if (!isSpace(r) || r == 0xFFFD) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Reads exactly `n` digits, with no sign or blanks, and writes `*out` only on success. It checks
// the bounds itself.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// `m` must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000 but 28 in
// 1900.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Filled at compile time; -1 marks every byte outside the alphabet, including the padding sign.
struct B64Table {
  int8_t v[256];
  constexpr B64Table() : v() {
    for (int k = 0; k < 256; ++k) v[k] = -1;
    for (int k = 0; k < 26; ++k) v['A' + k] = static_cast<int8_t>(k);
    for (int k = 0; k < 26; ++k) v['a' + k] = static_cast<int8_t>(26 + k);
    for (int k = 0; k < 10; ++k) v['0' + k] = static_cast<int8_t>(52 + k);
    v[static_cast<unsigned char>('+')] = 62;
    v[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr B64Table kB64;

// A plain char may be negative, so it is made unsigned before it serves as an index.
inline int b64Value(char c) { return kB64.v[static_cast<unsigned char>(c)]; }

}  // namespace

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trimJS(std::string_view s) { return trimWith(s, isJSSpace); }
std::string_view trimSpace(std::string_view s) { return trimWith(s, isUnicodeSpace); }

// Only `text` is lowered, so the words must be given in lower case. An empty word is found in
// every text.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string l = AsciiLower(text);
  for (std::string_view w : words) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

// Returns milliseconds since the Unix epoch, or 0 for text it cannot read. It takes a date alone
// or a date and time to the second, with an optional fraction and zone; without a zone the time
// counts as UTC.
double parseTimeText(std::string_view s) {
  int y, mo, d;
  if (s.size() < 10 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d))
    return 0;
  // The month is tested before daysIn uses it.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return 0;
  int64_t ms = DaysFromCivil(y, mo, d) * 86400000;
  if (s.size() == 10) return static_cast<double>(ms);
  int h, mi, se;
  if (s[10] != 'T' || !digits(s, 11, 2, &h) || s.size() < 19 || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
    return 0;
  if (h > 23 || mi > 59 || se > 59) return 0;
  ms += (h * 3600 + mi * 60 + se) * int64_t{1000};
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t st = ++i;
    int frac = 0, kept = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the third are read but dropped: ".6789" adds 678 ms. Shorter fractions are
      // filled up below, so ".5" adds 500.
      if (kept < 3) {
        frac = frac * 10 + (s[i] - '0');
        ++kept;
      }
      ++i;
    }
    if (i == st) return 0;
    while (kept < 3) {
      frac *= 10;
      ++kept;
    }
    ms += frac;
  }
  if (i == s.size()) return static_cast<double>(ms);
  if (s[i] == 'Z' && i + 1 == s.size()) return static_cast<double>(ms);
  if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || !digits(s, i + 4, 2, &om) || oh > 23 || om > 59) return 0;
    int64_t off = (oh * 60 + om) * int64_t{60000};
    // A zone ahead of UTC shows a later clock, so its offset is taken away: 08:00+08:00 is 00:00
    // UTC.
    return static_cast<double>(s[i] == '+' ? ms - off : ms + off);
  }
  return 0;
}

double parseTime(const jsx::Value& v) {
  const std::string* s = v.AsString();
  return s ? parseTimeText(*s) : 0;
}

// Bounds a JSON value in depth, width and text length. Counting from depth 0, containers at levels
// 0 to 4 keep up to 50 members and deeper ones are emptied; strings keep up to 6000 UTF-16 units.
void pruneInPlace(jsx::Value& v, int depth) {
  constexpr size_t kMembers = 50;
  constexpr int64_t kText = 6000;
  if (jsx::Object* o = v.AsObject()) {
    if (depth > 4) {
      v = jsx::Value(jsx::NewObject());
      return;
    }
    if (o->size() > kMembers) {
      auto kept = jsx::NewObject();
      const auto& es = o->entries();
      // `es` refers into the old object, so the copying has to finish before `v` is replaced. `o`
      // then moves to the new object, so that the loop below works on what `v` holds.
      for (size_t k = 0; k < kMembers; ++k) kept->Set(es[k].first, es[k].second);
      v = jsx::Value(kept);
      o = kept.get();
    }
    for (const std::string& key : o->Keys()) {
      if (jsx::Value* m = o->Find(key)) pruneInPlace(*m, depth + 1);
    }
    return;
  }
  if (jsx::List* l = v.AsList()) {
    if (depth > 4) {
      l->clear();
      return;
    }
    if (l->size() > kMembers) l->resize(kMembers);
    for (jsx::Value& e : *l) pruneInPlace(e, depth + 1);
    return;
  }
  if (const std::string* s = v.AsString()) {
    if (s->size() <= static_cast<size_t>(kText)) return;  // bytes bound units
    int64_t n = utf16Len(*s);
    if (n <= kText) return;
    std::string out(utf16Prefix(*s, kText));
    // A text of 6100 units is cut at 6000 and the note reports the 100 left out. The note itself
    // comes on top of the limit.
    out += fmt::format("\n…（已截断，余 {} 字）", n - kText);
    v = jsx::Value(std::move(out));
  }
}

// A top-level object is cloned first because pruneInPlace edits objects through their pointer.
jsx::Value prune(jsx::Value v, int depth) {
  if (const jsx::Object* o = v.AsObject()) v = jsx::Value(o->Clone());
  pruneInPlace(v, depth);
  return v;
}

// Decodes as much as it can and never reports an error. Input stops at `maxIn` characters, line
// breaks included, and output at `maxOut` bytes. Bits that do not fill a byte are dropped: "TW"
// gives "M" and leaves four bits unused.
std::string decodeBase64Prefix(std::string_view in, size_t maxIn, size_t maxOut) {
  std::string out;
  out.reserve(std::min(maxOut, in.size() / 4 * 3 + 3));
  uint32_t acc = 0;
  int bits = 0;
  size_t n = std::min(in.size(), maxIn);
  for (size_t i = 0; i < n && out.size() < maxOut; ++i) {
    char c = in[i];
    if (c == '\n' || c == '\r') continue;
    int v = b64Value(c);
    if (v < 0) break;  // padding or a bad character ends what is usable
    // Older bits run off the top of the unsigned value, which does no harm as only the newest ones
    // are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Accepts only whole groups of four, ignoring line breaks. On false, `*out` may already hold the
// bytes decoded so far; empty input succeeds with empty output.
bool decodeBase64Strict(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size() / 4 * 3);
  char q[4];
  int count = 0;
  bool ended = false;  // a quantum with padding was seen
  for (char c : in) {
    if (c == '\n' || c == '\r') continue;
    // After a padded group only line breaks may follow.
    if (ended) return false;
    q[count++] = c;
    if (count < 4) continue;
    count = 0;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (q[k] == '=') {
        // One byte needs two characters, so padding can begin at the third at the earliest.
        if (k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // data after padding inside the quantum
      v[k] = b64Value(q[k]);
      if (v[k] < 0) return false;
    }
    uint32_t acc = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(acc >> 16));
    // Padding decides the byte count: "TQ==" yields one byte and "TWE=" two.
    if (pad < 2) out->push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(acc & 0xFF));
    if (pad > 0) ended = true;
  }
  // One to three characters left over mean that the last group is incomplete.
  return count == 0;
}

// Lowers one character at a time, so the result may differ from `s` in byte length.
std::string unicodeLower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return AsciiLower(s);
  // Created once on first use and kept for the life of the process. Having its own locale makes
  // the result independent of the one the program has set.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const char b = s[i]; static_cast<unsigned char>(b) < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : b);
      ++i;
      continue;
    }
    size_t len = 1;
    const char32_t c = decodeRune(s, i, &len);
    // CJK, kana, Hangul and Yi have no case: no need to ask the locale.
    const bool caseless = (c >= 0x2E80 && c <= 0xA48F) || (c >= 0xAC00 && c <= 0xD7AF);
    const char32_t l = loc && !caseless ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
    // Copying the source bytes keeps an invalid byte as it was; encoding `c` would put the three
    // bytes of U+FFFD in its place.
    if (l == c || c == 0xFFFD) {
      out.append(s.data() + i, len);
    } else {
      out += utf8(std::u32string_view(&l, 1));
    }
    i += len;
  }
  return out;
}

}  // namespace vesk::transcript
