/*
 * Turns JSON text into `Value` trees and back, and reads such values loosely as text, numbers or
 * truth values. `Decode` runs a `Decoder` that keeps its own stack of open containers in a
 * workspace reused per thread; `Reader` drives the same decoder step by step, so both accept the
 * same grammar. `Encoder` recurses over a tree and appends to a string. Errors are recorded once
 * in the decoder or encoder and passed up as `false`. Objects are shared by pointer and keep their
 * insertion order, with a hash index beside the entries once they grow. The depth limit in the
 * decoder and encoder bounds the recursion elsewhere.
 */
#include "jsx/jsx.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <locale.h>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::jsx {

// Lets the decoder set aside room in an object's entry vector before filling it. Only the capacity
// changes, so size and index stay as they were.
struct ObjectAccess {
  static void reserve(Object& o, size_t n) { o.entries_.reserve(n); }
};

namespace {

// Deeper documents are refused: the encoder, equality, cloning and the
// destructors recurse per level, and 1000 levels stay well inside a thread's
// stack even in an unoptimised build (10000 would not).
constexpr size_t kMaxDepth = 1000;

// Objects up to this size are searched linearly.
constexpr size_t kIndexFrom = 8;

// One shared empty value for lookups that miss. It lives until the program ends, so `Get` and
// `Path` can return it by reference.
const Value& absent() {
  static const Value v;
  return v;
}

// ---------------------------------------------------------------------------
// UTF-8, decoded the lenient way: an invalid byte is one U+FFFD of length 1.

struct Rune {
  // `size` is at least 1, so a loop that advances by it makes progress even on broken input.
  // `valid` tells a replaced byte (size 1) from a real U+FFFD in the text (3 bytes).
  char32_t c;
  size_t size;
  bool valid;
};

// Reads `p[0]` at once, so `p` must be before `end`. The bytes E2 82 AC give (2 << 12) | (2 << 6)
// | 0x2C = U+20AC with size 3. On an error only the first byte is consumed, and decoding starts
// again at the next one.
[[gnu::always_inline]] inline Rune decodeRune(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  size_t avail = static_cast<size_t>(end - p);
  // 0x80 to 0xBF are continuation bytes without a start, and 0xC0 and 0xC1 could begin only
  // overlong forms of ASCII.
  if (b0 < 0xC2) return bad;
  if (b0 < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    if (avail < 2) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would spell a character that fits in two bytes, so it is
    // refused as overlong.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    if (p[1] < lo || p[1] > hi) return bad;
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
            true};
  }
  if (b0 < 0xF5) {
    if (avail < 2) return bad;
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 a second byte below 90 would be an overlong form of something under U+10000; after
    // F4 one above 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi) return bad;
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return bad;
    if (avail < 4 || (p[3] & 0xC0) != 0x80) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  return bad;
}

inline Rune decodeRune(std::string_view s, size_t i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return decodeRune(p + i, p + s.size());
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The white space of the platform's general trimming (used by `Num`):
// unlike the JavaScript set it has U+0085 and lacks U+FEFF.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of fixed widths.
      return c >= 0x2000 && c <= 0x200A;
  }
}

template <class Pred>
std::string_view trimBy(std::string_view s, Pred isSpace) {
  // One pass from the front notes where the first character to keep starts and where the last one
  // ends. `first == s.size()` doubles as "none yet". An invalid byte does not count as space and
  // is kept.
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!(r.valid && isSpace(r.c))) {
      if (first == s.size()) first = i;
      last = i + r.size;
    }
    i += r.size;
  }
  if (first == s.size()) return {};
  // A view into `s`, so it is good only as long as the caller's text.
  return s.substr(first, last - first);
}

// ---------------------------------------------------------------------------
// Floating-point text.

bool equalFold(std::string_view a, std::string_view lowerB) {
  // Folds ASCII letters of `a` only; `lowerB` must be given in lower case.
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `strtod` takes its decimal point from the locale in force. This one is made once and kept, so a
// program running under a locale with a decimal comma still reads "1.5" as one and a half.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The copy supplies the terminating NUL that `strtod_l` needs and a view does not have.
double strtodC(std::string_view s) {
  std::string z(s);
  return strtod_l(z.c_str(), nullptr, cLocale());
}

// The syntax of a floating-point literal: optional sign, then decimal digits
// with optional fraction and exponent, or 0x with hexadecimal digits and a
// mandatory p exponent, or Inf / Infinity / NaN in any case. Nothing on a
// syntax error or when the value is beyond the float64 range; a value too
// small for it reads as zero (or a subnormal), as it does in C.
std::optional<double> parseFloat(std::string_view s) {
  // The sign is taken off first and applied at the end. `from_chars` refuses a leading plus, so
  // what it is given below must start after the sign.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (equalFold(rest, "inf") || equalFold(rest, "infinity")) return neg ? -inf : inf;
  // Equal sizes mean that no sign was removed, so "nan" is read but "-nan" and "+nan" are not.
  if (rest.size() == s.size() && equalFold(rest, "nan"))
    return std::numeric_limits<double>::quiet_NaN();
  if (rest.empty()) return std::nullopt;

  // Digits are counted on both sides of the point, so "0x.8p1" is fine and "0x.p1" is not.
  // "0x1.8p1" gives 1.5 × 2 = 3, and plain "0x10" is refused for want of the exponent.
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    size_t i = 2, digits = 0;
    while (i < rest.size() && isHexDigit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && isHexDigit(rest[i])) ++i, ++digits;
    }
    if (digits == 0 || i >= rest.size() || (rest[i] != 'p' && rest[i] != 'P')) return std::nullopt;
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++expDigits;
    if (expDigits == 0 || i != rest.size()) return std::nullopt;
    double v = strtodC(rest);
    // The syntax has been checked by now, so an infinity here can only be an overflow.
    if (std::isinf(v)) return std::nullopt;
    return neg ? -v : v;
  }

  size_t i = 0, digits = 0;
  // May wrap on a long run of digits; it is used only when there are at most 15, which cannot
  // wrap.
  uint64_t whole = 0;
  while (i < rest.size() && isDigit(rest[i])) {
    whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
    ++i, ++digits;
  }
  // Whole numbers (times, sizes, counts: most numbers read here) of up to 15
  // digits are exact in a double and need no conversion.
  if (i == rest.size() && digits > 0 && digits <= 15) {
    const double v = static_cast<double>(whole);
    // Negating the double rather than the integer keeps the sign of "-0".
    return neg ? -v : v;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++digits;
  }
  // Either side of the point may be empty but not both: ".5" and "5." pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec == std::errc::result_out_of_range) {
    v = strtodC(rest);  // tells an overflow from an underflow
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Appends the shortest digits that read back as `x` (finite), in exponent
// form ("1.5e+06", as the C library writes it) or as plain decimal. The plain
// form is built from the shortest digits padded with zeros: `to_chars` in
// fixed form would print the exact binary value of large integers instead.
void appendShortest(std::string& out, double x, bool exponentForm) {
  // The scientific text is taken apart into digits and exponent. 1234.5 is written as 1.2345e+03,
  // which gives the digits 12345 and exponent 3; the point then goes after 3 + 1 digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (exponentForm) {
    out.append(buf, r.ptr);
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(r.ptr - p)));
  char digits[32];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  // `from_chars` reads a minus but not a plus, so a plus is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);
  if (exp >= 0) {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    // All digits belong to the whole part and zeros fill the rest: 1500 has the digits 15 and 4
    // whole places, so two zeros follow.
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.");
    // For 0.00015 the exponent is -4, so 3 zeros stand between the point and the digits 15.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

// The decimal exponent of the shortest form of a finite nonzero `x`.
int shortestExponent(double x) {
  char buf[64];
  // Read from the printed form instead of a logarithm, so that it agrees with the digits
  // `appendShortest` writes.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);
  return exp;
}

// The float text of the encoder: shortest round trip, plain decimal within
// [1e-6, 1e21), exponent form outside it.
void appendFloatJSON(std::string& out, double x) {
  // A whole number below 2^53 is its own shortest form; negative zero keeps
  // its sign below.
  if (x == std::trunc(x) && std::fabs(x) < 0x1p53 && !(x == 0 && std::signbit(x))) {
    // Below 2^53 the cast to an integer is exact, and 24 bytes hold the longest result.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    out.append(buf, r.ptr);
    return;
  }
  double a = std::fabs(x);
  // Zero is kept out of the exponent form. Negative zero arrives here and comes out as -0.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  size_t start = out.size();
  appendShortest(out, x, exp);
  size_t n = out.size() - start;
  char* b = out.data() + start;
  // Only negative exponents can have the padding zero, as the positive ones here start at 21. With
  // the zero overwritten by the last digit, the spare byte at the end goes.
  if (exp && n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
    b[n - 2] = b[n - 1];  // e-07 → e-7
    out.pop_back();
  }
}

// A JSON number literal, as the encoder checks number text before writing it.
bool isValidNumber(std::string_view s) {
  // Stricter than `parseFloat`: no plus sign, leading zeros, bare point, hexadecimal, Inf or NaN.
  // The encoder copies number text into its output, so text that fails here would break the
  // document.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

// ---------------------------------------------------------------------------
// Escaping.

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need a look in a string: controls, the quote, the backslash and
// every non-ASCII byte (for UTF-8 checks).
struct ByteClass {
  // Filled at compile time and indexed with the unsigned byte; a signed `char` would give negative
  // indexes from 0x80 up.
  bool special[256] = {};
  constexpr ByteClass() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
  }
};
constexpr ByteClass kByteClass;

// Advances `p` past bytes that need no look: the quote, the backslash and
// controls stop it, non-ASCII bytes too when `stopAtNonASCII` (a kept string
// checks its UTF-8; one passed over unkept has invalid UTF-8 replaced, never
// refused). Sixteen at a time where SSE2 is at hand.
template <bool stopAtNonASCII>
inline const unsigned char* skipBytes(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // SSE2 compares bytes as signed, which would put non-ASCII bytes below 0x20 as well. The
  // unsigned minimum avoids that: min(v, 0x1F) equals v exactly for the bytes up to 0x1F.
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // below 0x20
    int mask = _mm_movemask_epi8(special);
    if constexpr (stopAtNonASCII) mask |= _mm_movemask_epi8(v);  // sign bits: non-ASCII bytes
    // Bit k of the mask stands for byte k, so the lowest set bit is the first byte to stop at: for
    // mask 0b1000 the result is p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && ((!stopAtNonASCII && *p >= 0x80) || !kByteClass.special[*p])) ++p;
  return p;
}
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  return skipBytes<true>(p, end);
}
inline const unsigned char* skipUnkept(const unsigned char* p, const unsigned char* end) {
  return skipBytes<false>(p, end);
}

// The letter after the backslash for characters with a short escape.
struct ShortEscape {
  // Zero means that there is no short form. The table covers ASCII only, so bytes from 0x80 up
  // must be dealt with before it is consulted.
  char of[128] = {};
  constexpr ShortEscape() {
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
    of[static_cast<unsigned char>('\b')] = 'b';
    of[static_cast<unsigned char>('\f')] = 'f';
    of[static_cast<unsigned char>('\n')] = 'n';
    of[static_cast<unsigned char>('\r')] = 'r';
    of[static_cast<unsigned char>('\t')] = 't';
  }
};
constexpr ShortEscape kShortEscape;

enum class Mode {
  kMarshal,  // \ufffd for invalid bytes, \u2028 and \u2029 escaped
  kQuote,    // U+FFFD written as a character, U+2028 and U+2029 plain
};

// Copies the longest stretch that needs no change in one go, then deals with the single character
// that ended it. The surrounding quotes are up to the caller.
void appendEscaped(std::string& out, std::string_view s, Mode mode) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    auto* run = p;
    p = skipPlain(p, end);
    // Valid UTF-8 other than U+2028/U+2029 in marshal mode joins the run.
    while (p < end && *p >= 0x80) {
      Rune r = decodeRune(p, end);
      if (!r.valid || (mode == Mode::kMarshal && (r.c == 0x2028 || r.c == 0x2029))) break;
      p += r.size;
      p = skipPlain(p, end);
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    // The loop above stops on a non-ASCII byte only when it is invalid or, in marshal mode, one of
    // the two line separators, so the choice below is complete.
    if (c >= 0x80) {
      Rune r = decodeRune(p, end);
      if (!r.valid) {
        if (mode == Mode::kMarshal) {
          out.append("\\ufffd");
        } else {
          out.append(kReplacement);
        }
      } else {
        out.append(r.c == 0x2028 ? "\\u2028" : "\\u2029");
      }
      p += r.size;
      continue;
    }
    if (char e = kShortEscape.of[c]) {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    } else {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
    ++p;
  }
}

// ---------------------------------------------------------------------------
// Encoder.

class Encoder {
 public:
  // Appends to the caller's string. After a failure that string holds the part written so far,
  // which the callers in this code throw away.
  Encoder(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // `depth` is the number of containers around `v`. It sets the indentation and is the guard
  // against deep recursion.
  bool value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::kAbsent: out_.append("null"); return true;
      case Value::Kind::kBool: out_.append(*v.AsBool() ? "true" : "false"); return true;
      case Value::Kind::kString:
        out_.push_back('"');
        appendEscaped(out_, *v.AsString(), Mode::kMarshal);
        out_.push_back('"');
        return true;
      case Value::Kind::kNumber: {
        const std::string& t = v.AsNumber()->text;
        // A number made without text counts as zero.
        if (t.empty()) {
          out_.push_back('0');
          return true;
        }
        if (!isValidNumber(t)) return fail(fmt::format("json: invalid number literal \"{}\"", t));
        out_.append(t);
        return true;
      }
      case Value::Kind::kList: return list(*v.AsList(), depth);
      case Value::Kind::kObject: return object(*v.AsObject(), depth);
      case Value::Kind::kInt: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *v.AsInt());
        out_.append(buf, r.ptr);
        return true;
      }
      case Value::Kind::kFloat: {
        double d = *v.AsFloat();
        // JSON has no spelling for NaN or the infinities, so they fail the whole document instead
        // of being written as null.
        if (std::isnan(d)) return fail("json: unsupported value: NaN");
        if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        appendFloatJSON(out_, d);
        return true;
      }
    }
    return fail("json: unsupported value");
  }

  bool object(const Object& o, int depth) {
    if (o.empty()) {
      out_.append("{}");
      return true;
    }
    // Checked before going down, so recursion stops at 1000 nested containers. An object that
    // contains itself ends here with an error too.
    if (depth >= static_cast<int>(kMaxDepth)) return fail("json: value nested too deeply");
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, val] : o.entries()) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      out_.push_back('"');
      appendEscaped(out_, key, Mode::kQuote);
      out_.append(indent_ ? "\": " : "\":");
      if (!value(val, depth + 1)) return false;
    }
    newline(depth);
    out_.push_back('}');
    return true;
  }

  bool list(const List& l, int depth) {
    if (l.empty()) {
      out_.append("[]");
      return true;
    }
    if (depth >= static_cast<int>(kMaxDepth)) return fail("json: value nested too deeply");
    out_.push_back('[');
    bool first = true;
    for (const auto& v : l) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!value(v, depth + 1)) return false;
    }
    newline(depth);
    out_.push_back(']');
    return true;
  }

  Error& error() { return error_; }

 private:
  // Does nothing in compact mode. Otherwise it starts a line with two spaces per level; entries
  // pass depth + 1 and the closing bracket passes depth, which lines it up with the line that
  // opened it.
  void newline(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  // Returns `false` so that a caller can record the error and leave in one statement.
  bool fail(std::string msg) {
    error_ = Error(Code::kInvalid, std::move(msg));
    return false;
  }

  std::string& out_;
  bool indent_;
  Error error_;
};

// ---------------------------------------------------------------------------
// Decoder: one pass over the bytes with an explicit stack, building the
// final containers directly.

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default:
      break;
  }
  // Works on a single byte, so a part of a multi-byte character is shown as its code, such as
  // '\xe4', and the message stays plain ASCII.
  if (c < 0x20 || c >= 0x7F) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

// A growable byte buffer without zero-filling, for unescaping strings.
class Buffer {
 public:
  // Forgets the contents but keeps the memory, so the next string with escapes usually needs no
  // allocation.
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  const char* data() const { return data_.get(); }
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }

  // `p` must not point into this buffer: growing frees the old block before the bytes are copied.
  void append(const void* p, size_t n) {
    // Also keeps `memcpy` from being called with the null pointer of a buffer that has not grown
    // yet.
    if (n == 0) return;
    if (size_ + n > cap_) grow(n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void put(char c) {
    if (size_ + 1 > cap_) grow(1);
    data_[size_++] = c;
  }
  void putRune(char32_t c) {
    // Makes room for the longest form before the length is known. `c` must not be a surrogate;
    // `readEscaped` replaces those first.
    if (size_ + 4 > cap_) grow(4);
    char* o = data_.get() + size_;
    if (c < 0x80) {
      o[0] = static_cast<char>(c);
      size_ += 1;
    } else if (c < 0x800) {
      o[0] = static_cast<char>(0xC0 | (c >> 6));
      o[1] = static_cast<char>(0x80 | (c & 0x3F));
      size_ += 2;
    } else if (c < 0x10000) {
      o[0] = static_cast<char>(0xE0 | (c >> 12));
      o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      o[2] = static_cast<char>(0x80 | (c & 0x3F));
      size_ += 3;
    } else {
      o[0] = static_cast<char>(0xF0 | (c >> 18));
      o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      o[3] = static_cast<char>(0x80 | (c & 0x3F));
      size_ += 4;
    }
  }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    // Doubling keeps repeated appends cheap, and `size_ + n` covers one large piece: with 256
    // bytes full and 1000 to add, the new size is 1256.
    size_t cap = std::max({cap_ * 2, size_ + n, size_t{256}});
    auto d = std::make_unique_for_overwrite<char[]>(cap);
    if (size_) std::memcpy(d.get(), data_.get(), size_);
    data_ = std::move(d);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// An open object or list while decoding.
struct Frame {
  ObjectPtr obj;  // set for an object, else a list
  List list;
  std::string key;  // the key whose value is being read
  const Keep* keep = nullptr;       // the shape of this container; null keeps all
  const Keep* valueKeep = nullptr;  // the shape of the member being read
};

// How reading a key ended: a kept member's value comes next, or the members
// left were all skipped and the object is closed.
enum class KeyStep { kFail, kValue, kClosed };

// What a thread keeps between decodes: JSON Lines readers decode many small
// documents, and this spares each one its stack and unescaping buffer.
struct Workspace {
  // Both keep their capacity from one decode to the next; the frames themselves do not outlive the
  // lease.
  std::vector<Frame> stack;
  Buffer scratch;
  // The size of the last object closed at each depth: lines of one file
  // share their shape, so it sizes the next object there in one allocation.
  std::vector<uint32_t> sizeHints;
  // Set while a lease holds the workspace, so that a second one on this thread does not take the
  // same stack and buffer.
  bool busy = false;
};

// Hands out the thread's workspace, or a fresh one should a decode ever run
// inside another on the same thread.
class WorkspaceLease {
 public:
  WorkspaceLease() {
    thread_local Workspace shared;
    if (!shared.busy) {
      ws_ = &shared;
      shared.busy = true;
    } else {
      own_ = std::make_unique<Workspace>();
      ws_ = own_.get();
    }
  }
  ~WorkspaceLease() {
    // A decode that failed leaves its open frames behind. Clearing drops their values but keeps
    // the vector's capacity.
    ws_->stack.clear();
    // Keep a modest buffer, not the largest string ever seen.
    if (ws_->scratch.capacity() > (1 << 20)) ws_->scratch.release();
    ws_->busy = false;
  }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  Workspace& operator*() { return *ws_; }

 private:
  // Points at the thread's workspace, or at `own_` when that one was busy; only the second case
  // owns memory.
  Workspace* ws_ = nullptr;
  std::unique_ptr<Workspace> own_;
};

class Decoder {
  friend class vesk::jsx::Reader;  // and its Impl: the pull reader runs on these steps

 public:
  // Holds pointers into the text and references into the workspace, so both must outlive the
  // decoder. `keep` is held as a pointer too; null keeps everything.
  Decoder(std::string_view in, Workspace& ws, const Keep* keep = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(in.data())),
        end_(p_ + in.size()),
        keep_(keep),
        stack_(ws.stack),
        scratch_(ws.scratch),
        hints_(ws.sizeHints) {}

  Result<Value> run() {
    Value result;
    if (!parse(result)) return std::unexpected(std::move(error_));
    skipWs();
    // `parse` stops right after the first value, so a second value or stray text is caught here.
    if (p_ != end_) return Fail(Code::kInvalid, "JSON 后面还有别的内容");
    return result;
  }

 private:
  // An error with an empty message means "no error" to `Reader`, so the text given here must not
  // be empty.
  bool fail(std::string msg) {
    error_ = Error(Code::kInvalid, std::move(msg));
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  // Names the byte at `p_`, so callers rule out the end of the input first.
  bool badChar(std::string_view context) {
    return fail(fmt::format("invalid character {} {}", quoteChar(*p_), context));
  }

  // Inline for the common case of a compact document: no white space here.
  [[gnu::always_inline]] void skipWs() {
    // JSON white space is all at or below the space character, so one comparison settles the usual
    // case.
    if (p_ < end_ && *p_ > ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads `"key":` into the frame, `p_` on the quote. Under a shape, the
  // members it does not name are skipped up to the next named one or the
  // object's end.
  KeyStep readKey(Frame& f) {
    for (;;) {
      if (p_ >= end_) return eof(), KeyStep::kFail;
      if (*p_ != '"') return badChar("looking for beginning of object key string"), KeyStep::kFail;
      // The frame's string is reused for each key, so its capacity carries over from member to
      // member.
      if (!readString(f.key)) return KeyStep::kFail;
      skipWs();
      if (p_ >= end_) return eof(), KeyStep::kFail;
      if (*p_ != ':') return badChar("after object key"), KeyStep::kFail;
      ++p_;
      if (!f.keep) return KeyStep::kValue;
      // Compared with the unescaped key, in the order the shape lists its names. The matching
      // entry also gives the shape for the value, which may be null for "keep all of it".
      for (const auto& [name, shape] : f.keep->members) {
        if (name == f.key) {
          f.valueKeep = shape;
          return KeyStep::kValue;
        }
      }
      if (!skipValue()) return KeyStep::kFail;
      skipWs();
      if (p_ >= end_) return eof(), KeyStep::kFail;
      // For a skipped member the separator is read here, for a kept one in `parse`. After a comma
      // the loop asks for a quote again, which refuses `{"x":1,}`.
      if (*p_ == ',') {
        ++p_;
        skipWs();
        continue;
      }
      if (*p_ != '}') return badChar("after object key:value pair"), KeyStep::kFail;
      ++p_;
      return KeyStep::kClosed;
    }
  }

  // Passes over one value with the checks `parse` makes, building nothing.
  bool skipValue() {
    // A member rather than a local, so one decoder reuses its memory over many skipped values.
    std::string& open = skipOpen_;
    open.clear();
    for (;;) {
      skipWs();
      if (p_ >= end_) return eof();
      switch (*p_) {
        case '{':
        case '[': {
          // Adds the containers being built to those being skipped, so the depth limit does not
          // depend on what the shape keeps.
          if (stack_.size() + open.size() >= kMaxDepth) return fail("JSON nested too deeply (more than 1000 levels)");
          const char c = static_cast<char>(*p_);
          ++p_;
          skipWs();
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            break;
          }
          open.push_back(c);
          // An object is entered by passing its first key and colon, so the next round starts on
          // the value, just as it does in a list.
          if (c == '{') {
            if (!skipKey()) return false;
          } else if (p_ < end_ && *p_ == '}') {
            return badChar("looking for beginning of value");
          }
          continue;
        }
        case ']':
        case '}':
          // A closing byte where a value is due, as in `[1,]`; an end that is allowed is taken
          // elsewhere.
          return fail("JSON 格式不对");
        case '"':
          if (!skipString()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p_ == '-' || isDigit(static_cast<char>(*p_))) {
            if (!readNumber()) return false;
            break;
          }
          return badChar("looking for beginning of value");
      }
      // One value is complete. Each round closes a container that ends here, so `]]}` takes three
      // rounds; a comma leaves this loop for the next value.
      for (;;) {
        if (open.empty()) return true;
        skipWs();
        if (p_ >= end_) return eof();
        if (open.back() == '{') {
          if (*p_ == ',') {
            ++p_;
            skipWs();
            if (!skipKey()) return false;
            break;
          }
          if (*p_ != '}') return badChar("after object key:value pair");
        } else {
          if (*p_ == ',') {
            ++p_;
            break;
          }
          if (*p_ != ']') return badChar("after array element");
        }
        ++p_;
        open.pop_back();
      }
    }
  }

  bool skipKey() {
    if (p_ >= end_) return eof();
    if (*p_ != '"') return badChar("looking for beginning of object key string");
    if (!skipString()) return false;
    skipWs();
    if (p_ >= end_) return eof();
    if (*p_ != ':') return badChar("after object key");
    ++p_;
    return true;
  }

  // `readString` without keeping the text: the same bytes are refused.
  bool skipString() {
    // `p_` is on the opening quote, as in `readString`.
    ++p_;
    for (;;) {
      p_ = skipUnkept(p_, end_);
      if (p_ >= end_) return eof();
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {  // invalid UTF-8 is replaced, never refused
        ++p_;
        continue;
      }
      if (c < 0x20) return badChar("in string literal");
      ++p_;  // the backslash
      if (p_ >= end_) return eof();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          // `readHex4` has recorded the error already. Lone surrogates are not refused here, nor
          // are they when the string is kept.
          if (readHex4() < 0) return false;
          break;
        default:
          return badChar("in string escape code");
      }
    }
  }

  // Builds one value with `stack_` in place of recursion; the stack must be empty on entry. For
  // `{"a":[1]}` an object frame and a list frame are opened, 1 goes into the list, `]` makes the
  // list the current value, it is set under "a", and `}` makes the object the result.
  bool parse(Value& result) {
    std::vector<Frame>& stack = stack_;
    Value v;
    for (;;) {
      // Read one value into `v`, or open a container and loop.
      const Keep* shape = stack.empty()        ? keep_
                          : stack.back().obj ? stack.back().valueKeep
                                             : stack.back().keep;
      skipWs();
      if (p_ >= end_) return eof();
      switch (*p_) {
        case '{': {
          if (stack.size() >= kMaxDepth) return fail("JSON nested too deeply (more than 1000 levels)");
          ++p_;
          skipWs();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            // An empty object needs no frame and leaves the size hint for its depth alone.
            v = Value(NewObject());
            break;
          }
          size_t depth = stack.size();
          stack.emplace_back();
          stack.back().obj = NewObject();
          stack.back().keep = shape;
          // The hint comes from the last object closed at this depth. It only reserves room, so a
          // wrong one costs memory or a reallocation but not correctness.
          if (depth < hints_.size()) ObjectAccess::reserve(*stack.back().obj, hints_[depth]);
          KeyStep step = readKey(stack.back());
          if (step == KeyStep::kFail) return false;
          if (step == KeyStep::kValue) continue;
          // `readKey` has consumed the closing brace, so the object is finished without a value
          // having been read into it.
          v = Value(std::move(stack.back().obj));  // no member kept
          stack.pop_back();
          break;
        }
        case '[': {
          if (stack.size() >= kMaxDepth) return fail("JSON nested too deeply (more than 1000 levels)");
          ++p_;
          skipWs();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            v = Value(List{});
            break;
          }
          if (p_ < end_ && *p_ == '}') return badChar("looking for beginning of value");
          stack.emplace_back();
          // A list passes its own shape on to its elements, so the shape of an object applies to
          // each object in a list of them.
          stack.back().keep = shape;
          continue;
        }
        case ']':
        case '}':
          return fail("JSON 格式不对");
        case '"': {
          std::string s;
          if (!readString(s)) return false;
          v = Value(std::move(s));
          break;
        }
        case 't':
          if (!literal("true")) return false;
          v = Value(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          v = Value(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          v = Value();
          break;
        default:
          if (*p_ == '-' || isDigit(static_cast<char>(*p_))) {
            const unsigned char* start = p_;
            if (!readNumber()) return false;
            // The digits are kept as written, so 1.50 or a 30-digit integer loses nothing until a
            // reader asks for a double.
            v = Value(Number{std::string(reinterpret_cast<const char*>(start),
                                         static_cast<size_t>(p_ - start))});
            break;
          }
          return badChar("looking for beginning of value");
      }

      // Hand `v` to its container; close containers as their ends come.
      for (;;) {
        if (stack.empty()) {
          result = std::move(v);
          return true;
        }
        Frame& f = stack.back();
        skipWs();
        if (f.obj) {
          // A repeated key overwrites the earlier value and stays at the position where the key
          // first stood.
          f.obj->Set(f.key, std::move(v));
          if (p_ >= end_) return eof();
          if (*p_ == ',') {
            ++p_;
            skipWs();
            KeyStep step = readKey(f);
            if (step == KeyStep::kFail) return false;
            if (step == KeyStep::kValue) break;
          } else {
            if (*p_ != '}') return badChar("after object key:value pair");
            ++p_;
          }
          size_t depth = stack.size() - 1;
          if (depth >= hints_.size()) hints_.resize(depth + 1);
          // Capped at 64, so one huge object does not make each later one at this depth reserve as
          // much.
          hints_[depth] = static_cast<uint32_t>(std::min<size_t>(f.obj->size(), 64));
          v = Value(std::move(f.obj));
        } else {
          f.list.push_back(std::move(v));
          if (p_ >= end_) return eof();
          if (*p_ == ',') {
            ++p_;
            break;
          }
          if (*p_ != ']') return badChar("after array element");
          ++p_;
          v = Value(std::move(f.list));
        }
        // Only now, since `v` has just been moved out of the frame this removes. The loop then
        // hands it to the container below, or returns it.
        stack.pop_back();
      }
    }
  }

  // Inline, so that the whole word is compared at once.
  [[gnu::always_inline]] bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return badLiteral(word);
  }
  // Where `literal` failed, the byte that differs.
  [[gnu::noinline]] bool badLiteral(std::string_view word) {
    // Moves `p_` to the first byte that differs, so for "trux" the message names the x and the
    // expected 'e'.
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ >= end_) return eof();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        return badChar(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    return true;
  }

  // `p_` must be on a minus or a digit. Stops at the first byte that cannot continue the number
  // and leaves it to the caller: of "01" only the zero is read and the 1 is then refused as a
  // separator.
  bool readNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ >= end_) return eof();
      if (!isDigit(static_cast<char>(*p_))) return badChar("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_) return eof();
      if (!isDigit(static_cast<char>(*p_))) return badChar("after decimal point in numeric literal");
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return eof();
      if (!isDigit(static_cast<char>(*p_))) return badChar("in exponent of numeric literal");
      while (p_ < end_ && isDigit(static_cast<char>(*p_))) ++p_;
    }
    return true;
  }

  static int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at `q`, or -1 (bounds checked by the caller).
  static int hex4(const unsigned char* q) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexValue(q[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Reads a string literal, `p_` on the opening quote, into `out`. Invalid
  // UTF-8 bytes and lone surrogates become U+FFFD. A string without escapes
  // is copied once; one with escapes is built in the scratch buffer, then
  // copied at its exact size.
  bool readString(std::string& out) {
    ++p_;
    const unsigned char* start = p_;
    // Tries to find the closing quote without meeting an escape or invalid UTF-8; then a single
    // copy is enough.
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ >= end_) return eof();
      unsigned char c = *p_;
      if (c == '"') {
        out.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Below 0x80 this is a backslash or a control character; `readEscaped` handles the first and
      // refuses the second.
      if (c < 0x80) break;
      Rune r = decodeRune(p_, end_);
      if (!r.valid) break;
      p_ += r.size;
    }
    scratch_.clear();
    // Given the start of the string, not `p_`, so that the plain part already passed is copied as
    // well.
    if (!readEscaped(start)) return false;
    out.assign(scratch_.data(), scratch_.size());
    return true;
  }

  // The rest of a string literal into the scratch buffer; its plain part
  // began at `run` and `p_` is on the first byte that needs more than copying.
  bool readEscaped(const unsigned char* run) {
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ >= end_) return eof();
      unsigned char c = *p_;
      if (c == '"') {
        scratch_.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        Rune r = decodeRune(p_, end_);
        if (r.valid) {
          p_ += r.size;
          continue;
        }
        // Everything since `run` is flushed before the replacement goes in, and `run` then
        // restarts after the bad byte. Moving `run` without the flush would lose text.
        scratch_.append(run, static_cast<size_t>(p_ - run));
        scratch_.append(kReplacement.data(), kReplacement.size());
        ++p_;
        run = p_;
        continue;
      }
      if (c < 0x20) return badChar("in string literal");
      // A backslash.
      scratch_.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      if (p_ >= end_) return eof();
      switch (*p_) {
        case '"': scratch_.put('"'); break;
        case '\\': scratch_.put('\\'); break;
        case '/': scratch_.put('/'); break;
        case 'b': scratch_.put('\b'); break;
        case 'f': scratch_.put('\f'); break;
        case 'n': scratch_.put('\n'); break;
        case 'r': scratch_.put('\r'); break;
        case 't': scratch_.put('\t'); break;
        case 'u': {
          ++p_;
          int u = readHex4();
          if (u < 0) return false;
          char32_t cp = static_cast<char32_t>(u);
          if (cp >= 0xD800 && cp < 0xE000) {
            // A high surrogate pairs with a following low one; anything
            // else leaves a replacement and the next escape is read anew.
            cp = 0xFFFD;
            // Six bytes are needed for a whole second escape. `hex4` gives -1 on a bad digit,
            // which fails the range test below, so that escape stays unread and the next round
            // reports the error.
            if (u < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              int lo = hex4(p_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                     (static_cast<char32_t>(lo) - 0xDC00);
                p_ += 6;
              }
            }
          }
          scratch_.putRune(cp);
          run = p_;
          // `readHex4` has already moved past the digits, so this leaves before the common `++p_`,
          // which would swallow the next byte.
          continue;
        }
        default:
          return badChar("in string escape code");
      }
      ++p_;
      run = p_;
    }
  }

  // Four hexadecimal digits at `p_`, advancing past them.
  int readHex4() {
    // Advances with each digit, so after an error `p_` is on the offending byte, the one `badChar`
    // shows.
    int v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ >= end_) {
        eof();
        return -1;
      }
      int d = hexValue(*p_);
      if (d < 0) {
        badChar("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const Keep* keep_;
  std::string skipOpen_;  // the containers open inside a skipped value
  std::vector<Frame>& stack_;
  Buffer& scratch_;
  std::vector<uint32_t>& hints_;
  Error error_;
};

// A plain copy of a value shares its object, so objects are cloned and lists rebuilt element by
// element, since they may contain objects. Other kinds are copied as they are.
Value cloneValue(const Value& v) {
  if (const Object* o = v.AsObject()) return Value(o->Clone());
  if (const List* l = v.AsList()) {
    List copy;
    copy.reserve(l->size());
    for (const Value& e : *l) copy.push_back(cloneValue(e));
    return Value(std::move(copy));
  }
  return v;
}

void appendStr(std::string& out, const Value& v);

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value::Value(ObjectPtr o) {
  // A null pointer leaves the value absent instead of making an object value with nothing behind
  // it.
  if (o) v_ = std::move(o);
}

// Gives a mutable object even from a const `Value`, as the value holds only a pointer. A change is
// seen by every value that shares the object.
Object* Value::AsObject() const {
  const ObjectPtr* p = std::get_if<ObjectPtr>(&v_);
  return p ? p->get() : nullptr;
}

ObjectPtr Value::ObjectRef() const {
  const ObjectPtr* p = std::get_if<ObjectPtr>(&v_);
  return p ? *p : ObjectPtr();
}

bool Value::operator==(const Value& other) const {
  // Different kinds are unequal even when they mean the same, so the integer 1 does not equal the
  // number text "1".
  if (v_.index() != other.v_.index()) return false;
  if (const ObjectPtr* a = std::get_if<ObjectPtr>(&v_)) {
    const Object* x = a->get();
    const Object* y = std::get<ObjectPtr>(other.v_).get();
    if (x == y) return true;
    if (!x || !y || x->size() != y->size()) return false;
    // Entries are compared by position, so the same members in another order make unequal objects.
    for (size_t i = 0; i < x->size(); ++i) {
      const auto& ex = x->entries()[i];
      const auto& ey = y->entries()[i];
      if (ex.first != ey.first || !(ex.second == ey.second)) return false;
    }
    return true;
  }
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------
// Object

size_t Object::indexOf(std::string_view key) const {
  // Returns the position of the key, or `entries_.size()` when it is missing. Without an index the
  // entries are searched in turn.
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return entries_.size();
  }
  size_t mask = index_.size() - 1;
  // The index has a power of two of slots, so the mask stands in for a remainder. At least half of
  // them stay empty, which is why the probe for a missing key ends.
  for (size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    uint32_t pos = index_[slot];
    if (pos == 0) return entries_.size();
    if (entries_[pos - 1].first == key) return pos - 1;
  }
}

// Stores the position plus one, since zero marks an empty slot. The key must not be in the index
// yet, and there must be a free slot.
void Object::indexAdd(uint32_t pos) {
  size_t mask = index_.size() - 1;
  size_t slot = std::hash<std::string_view>{}(entries_[pos].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = pos + 1;
}

void Object::reindex() {
  index_.clear();
  // Up to 8 entries carry no index at all, and an object shrunk to that size gives its memory
  // back.
  if (entries_.size() <= kIndexFrom) {
    index_.shrink_to_fit();
    return;
  }
  // At least two slots per entry: 9 entries need 18 and get 32.
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap *= 2;
  index_.assign(cap, 0);
  for (size_t i = 0; i < entries_.size(); ++i) indexAdd(static_cast<uint32_t>(i));
}

void Object::Set(std::string_view key, Value value) {
  size_t i = indexOf(key);
  // An existing key keeps its place in the order; only the value changes.
  if (i < entries_.size()) {
    entries_[i].second = std::move(value);
    return;
  }
  // May move the entries, so references from `Get` and pointers from `Find` do not survive adding
  // a key.
  entries_.emplace_back(std::string(key), std::move(value));
  // While the index stays at most half full the new entry is simply added. With 32 slots that
  // holds up to 16 entries; the 17th rebuilds it with 64.
  if (!index_.empty() && entries_.size() * 2 <= index_.size()) {
    indexAdd(static_cast<uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kIndexFrom) {
    reindex();
  }
}

void Object::Delete(std::string_view key) {
  size_t i = indexOf(key);
  if (i >= entries_.size()) return;
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
  // Erasing shifts the later entries down, which makes the positions in the index wrong, so it is
  // rebuilt. A delete therefore costs time in proportion to the object's size.
  if (!index_.empty()) reindex();
}

// A missing key gives the shared absent value. A stored null looks the same here; `Has` tells the
// two apart.
const Value& Object::Get(std::string_view key) const {
  size_t i = indexOf(key);
  return i < entries_.size() ? entries_[i].second : absent();
}

// Null when the key is missing. The pointer is good until a key is added or removed.
Value* Object::Find(std::string_view key) {
  size_t i = indexOf(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

bool Object::Has(std::string_view key) const { return indexOf(key) < entries_.size(); }

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

Result<std::string> Object::MarshalJSON() const {
  std::string out;
  Encoder enc(out, false);
  if (!enc.object(*this, 0)) return std::unexpected(std::move(enc.error()));
  return out;
}

Status Object::UnmarshalJSON(std::string_view bytes) {
  // Decoded in full before this object is touched, so bad input leaves the old members in place.
  Value v = TRY(Decode(bytes));
  ObjectPtr o = v.ObjectRef();
  if (!o) return Fail(Code::kInvalid, "不是 JSON 对象");
  // Drops the second reference, so `o` is the sole owner of the object that is about to be moved
  // from.
  v = Value();
  *this = std::move(*o);
  return {};
}

// Copies the entries directly, as their keys are known to be unique. The index can be copied as it
// stands because it refers to positions, which are the same in the copy.
ObjectPtr Object::Clone() const {
  auto copy = std::make_shared<Object>();
  copy->entries_.reserve(entries_.size());
  for (const auto& [k, v] : entries_) copy->entries_.emplace_back(k, cloneValue(v));
  copy->index_ = index_;
  return copy;
}

ObjectPtr NewObject() { return std::make_shared<Object>(); }

ObjectPtr Obj(std::initializer_list<std::pair<std::string_view, Value>> pairs) {
  auto o = NewObject();
  // A key given twice keeps its first position and takes the last value.
  for (const auto& [k, v] : pairs) o->Set(k, v);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding and encoding

Result<Value> Decode(std::string_view bytes) {
  // A named variable, so the lease lasts until the decoder is done with the stack and buffer it
  // borrows.
  WorkspaceLease ws;
  return Decoder(bytes, *ws).run();
}

Result<Value> Decode(std::string_view bytes, const Keep& keep) {
  // `keep` is only read during this call; the result does not refer to it.
  WorkspaceLease ws;
  return Decoder(bytes, *ws, &keep).run();
}

// The state of a pull reader: the decoder gives the position and the error, and `opened` the
// containers entered and not yet left. After the first error each step becomes a no-op, so a
// caller may read on and ask `Finish` once at the end.
struct Reader::Impl {
  explicit Impl(std::string_view bytes) : dec(bytes, *ws) {}

  // An open container: its closing byte and whether nothing was read in it.
  struct Open {
    char close;
    bool first;
  };

  bool ok() const { return dec.error_.message.empty(); }
  // False means either another kind of value, which is skipped so that the reader stands after it,
  // or an error. Only `Finish` tells which.
  bool enter(char open, char close) {
    if (!ok()) return false;
    dec.skipWs();
    if (dec.p_ >= dec.end_ || *dec.p_ != static_cast<unsigned char>(open)) {
      dec.skipValue();
      return false;
    }
    // The containers entered count towards the same limit as those a later `Read` or `Skip` opens.
    if (dec.stack_.size() + opened.size() >= kMaxDepth) {
      return dec.fail("JSON nested too deeply (more than 1000 levels)");
    }
    ++dec.p_;
    opened.push_back({close, true});
    return true;
  }
  // Past the separator before the next entry, or the container's end.
  bool next(const char* after) {
    // False means the end of the container or an error, so a `while` loop over members or elements
    // stops in both cases.
    if (!ok() || opened.empty()) return false;
    Open& o = opened.back();
    dec.skipWs();
    if (dec.p_ >= dec.end_) return dec.eof();
    if (*dec.p_ == static_cast<unsigned char>(o.close)) {
      ++dec.p_;
      opened.pop_back();
      return false;
    }
    // The first entry has no comma before it. A comma is consumed without looking at what follows;
    // in `[1,]` the next read meets the `]` and fails.
    if (!o.first) {
      if (*dec.p_ != ',') return dec.badChar(after);
      ++dec.p_;
      dec.skipWs();
    } else if (o.close == ']' && *dec.p_ == '}') {
      return dec.badChar("looking for beginning of value");
    }
    o.first = false;
    return true;
  }

  // Must stay ahead of `dec`: members are initialised in this order, and the decoder binds to the
  // workspace in its constructor.
  WorkspaceLease ws;
  Decoder dec;
  std::vector<Open> opened;
  // Holds the text of a key that could not be handed out as a view of the input.
  std::string key;
};

// The bytes are not copied; they must outlive the reader and the views it gives out.
Reader::Reader(std::string_view bytes) : impl_(std::make_unique<Impl>(bytes)) {}
Reader::~Reader() = default;

bool Reader::EnterObject() { return impl_->enter('{', '}'); }
bool Reader::EnterList() { return impl_->enter('[', ']'); }

// The view in `key` points into the input or, for a key with escapes or non-ASCII bytes, into a
// buffer that the next such key overwrites. Copy it if it is needed beyond that. Each member's
// value must be read or skipped before the next call.
bool Reader::NextMember(std::string_view& key) {
  Impl& m = *impl_;
  if (!m.next("after object key:value pair")) return false;
  Decoder& d = m.dec;
  if (d.p_ >= d.end_) return d.eof();
  if (*d.p_ != '"') return d.badChar("looking for beginning of object key string");
  // A key of plain ASCII is handed out where it stands, uncopied.
  const unsigned char* start = d.p_ + 1;
  const unsigned char* stop = skipPlain(start, d.end_);
  if (stop < d.end_ && *stop == '"') {
    key = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start));
    d.p_ = stop + 1;
  } else {
    // Starts again from the opening quote, as `p_` has not moved yet.
    if (!d.readString(m.key)) return false;
    key = m.key;
  }
  d.skipWs();
  if (d.p_ >= d.end_) return d.eof();
  if (*d.p_ != ':') return d.badChar("after object key");
  ++d.p_;
  return true;
}

bool Reader::NextElement() { return impl_->next("after array element"); }

void Reader::Text(std::string& out) {
  Decoder& d = impl_->dec;
  if (impl_->ok()) {
    d.skipWs();
    // Only a string fills `out`. Another kind is skipped and clears it, as an error does, so a
    // wrong kind and an empty string look alike.
    if (d.p_ < d.end_ && *d.p_ == '"') {
      if (d.readString(out)) return;
    } else {
      d.skipValue();
    }
  }
  out.clear();
}

// Nothing for another kind of value, which is skipped. A number beyond the double range, such as
// 1e999, gives NaN, so "not a number in the text" and "too large" stay distinct.
std::optional<double> Reader::Number() {
  Decoder& d = impl_->dec;
  if (!impl_->ok()) return std::nullopt;
  d.skipWs();
  if (d.p_ < d.end_ && (*d.p_ == '-' || isDigit(static_cast<char>(*d.p_)))) {
    const unsigned char* start = d.p_;
    if (!d.readNumber()) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(start), static_cast<size_t>(d.p_ - start));
    return parseFloat(text).value_or(std::numeric_limits<double>::quiet_NaN());
  }
  d.skipValue();
  return std::nullopt;
}

// True only for the literal `true`; `false`, other kinds and errors all give false.
bool Reader::Bool() {
  Decoder& d = impl_->dec;
  if (!impl_->ok()) return false;
  d.skipWs();
  if (d.p_ < d.end_ && *d.p_ == 't') return d.literal("true");
  d.skipValue();
  return false;
}

// Builds the whole value under the current position. After an error the result is absent, the same
// as for a null.
Value Reader::Read() {
  Value v;
  if (impl_->ok() && !impl_->dec.parse(v)) return Value();
  return v;
}

void Reader::Skip() {
  if (impl_->ok()) impl_->dec.skipValue();
}

// Skips the value and returns the bytes passed over, with the checks of a skip. For ` [1, 2]` the
// view starts at the bracket and keeps the inner space.
std::string_view Reader::Raw() {
  Decoder& d = impl_->dec;
  if (!impl_->ok()) return {};
  d.skipWs();
  const unsigned char* start = d.p_;
  if (!d.skipValue()) return {};
  return {reinterpret_cast<const char*>(start), static_cast<size_t>(d.p_ - start)};
}

Status Reader::Finish() {
  Impl& m = *impl_;
  // Containers that were entered but not read to their end count as an input that stops short, so
  // loops must run until `NextMember` or `NextElement` gives false.
  if (m.ok() && !m.opened.empty()) m.dec.eof();
  if (m.ok()) {
    m.dec.skipWs();
    if (m.dec.p_ != m.dec.end_) m.dec.fail("JSON 后面还有别的内容");
  }
  // The error is copied rather than moved, so asking again gives the same answer.
  if (!m.ok()) return std::unexpected(m.dec.error_);
  return {};
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  Encoder enc(out, false);
  if (!enc.value(v, 0)) return std::unexpected(std::move(enc.error()));
  return out;
}

Result<std::string> MarshalIndent(const Value& v) {
  std::string out;
  // Compared with `Marshal`, entries go on lines of their own and the text ends in a line feed.
  Encoder enc(out, true);
  if (!enc.value(v, 0)) return std::unexpected(std::move(enc.error()));
  out.push_back('\n');
  return out;
}

std::string EscapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The quote mode, so invalid bytes become the character U+FFFD and U+2028 stays plain;
  // `AppendQuoted` uses the marshal mode and escapes both.
  appendEscaped(out, s, Mode::kQuote);
  out.push_back('"');
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s, Mode::kMarshal);
  out.push_back('"');
}

void AppendFloat(std::string& out, double x) { appendFloatJSON(out, x); }

// The escaped text without the quotes around it, for a caller that builds a longer string literal
// from parts.
std::string QuoteInner(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, Mode::kQuote);
  return out;
}

// ---------------------------------------------------------------------------
// Loose readers

namespace {

void appendStr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent: return;
    case Value::Kind::kBool: out.append(*v.AsBool() ? "true" : "false"); return;
    case Value::Kind::kString: out.append(*v.AsString()); return;
    case Value::Kind::kNumber: {
      const std::string& t = v.AsNumber()->text;
      auto d = parseFloat(t);
      // Number text is normalised through a double, so "1.50" becomes "1.5". Text beyond the
      // double range is written as it stands.
      out.append(d ? NumberString(*d) : t);
      return;
    }
    case Value::Kind::kList: {
      bool first = true;
      // An absent element adds nothing but its comma, and nested lists are flattened:
      // [1,null,[2,3]] gives "1,,2,3".
      for (const Value& e : *v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        appendStr(out, e);
      }
      return;
    }
    case Value::Kind::kObject: out.append("[object Object]"); return;
    case Value::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::kFloat: out.append(NumberString(*v.AsFloat())); return;
  }
}

}  // namespace

std::string Str(const Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  std::string out;
  appendStr(out, v);
  return out;
}

double Num(const Value& v) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  switch (v.kind()) {
    case Value::Kind::kAbsent: return 0;
    case Value::Kind::kBool: return *v.AsBool() ? 1 : 0;
    case Value::Kind::kInt: return static_cast<double>(*v.AsInt());
    case Value::Kind::kFloat: return *v.AsFloat();
    case Value::Kind::kString: {
      // Blank text counts as zero, and text that is not a number as NaN. The hexadecimal form
      // needs its p exponent, so "0x10" is NaN.
      std::string_view s = trimBy(*v.AsString(), isUnicodeSpace);
      if (s.empty()) return 0;
      return parseFloat(s).value_or(nan);
    }
    case Value::Kind::kNumber: return parseFloat(v.AsNumber()->text).value_or(nan);
    case Value::Kind::kList:
    case Value::Kind::kObject:
      return nan;
  }
  return nan;
}

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent: return false;
    case Value::Kind::kBool: return *v.AsBool();
    case Value::Kind::kInt: return *v.AsInt() != 0;
    case Value::Kind::kFloat: {
      double d = *v.AsFloat();
      return d != 0 && !std::isnan(d);
    }
    case Value::Kind::kString: return !v.AsString()->empty();
    case Value::Kind::kNumber: {
      auto d = parseFloat(v.AsNumber()->text);
      // Number text outside the double range has no parsed value and so counts as false.
      return d && *d != 0 && !std::isnan(*d);
    }
    case Value::Kind::kList:
    case Value::Kind::kObject:
      // Containers are true even when empty, unlike an empty string.
      return true;
  }
  return true;
}

std::string NumberString(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::string out;
  // Whole numbers below 1e21 are written without an exponent, so 1000000 does not fall under the
  // rule for fractions below.
  if (x == std::trunc(x) && std::fabs(x) < 1e21) {
    appendShortest(out, x, false);
    return out;
  }
  int exp = shortestExponent(x);
  // 123456.5 has exponent 5 and stays plain, while 1234567.5 becomes 1.2345675e+06; 0.0001 is
  // plain and 0.00001 becomes 1e-05.
  appendShortest(out, x, exp < -4 || exp >= 6);
  return out;
}

// Goes by kind, so a string of digits is not a number here, although `Num` would read it.
bool IsNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
    case Value::Kind::kNumber:
      return true;
    case Value::Kind::kAbsent:
    case Value::Kind::kBool:
    case Value::Kind::kString:
    case Value::Kind::kList:
    case Value::Kind::kObject:
      return false;
  }
  return false;
}

bool IsInteger(const Value& v) {
  if (!IsNumber(v)) return false;
  double d = Num(v);
  // Judged by value, not spelling: 4.0 and 1e3 are integers, while NaN and the infinities are not.
  return std::isfinite(d) && d == std::trunc(d);
}

// Halves go up, not away from zero: 2.5 gives 3 and -2.5 gives -2.
double Round(double x) { return std::floor(x + 0.5); }

// The length in UTF-16 units: one per character, two for those above U+FFFF, and one for each
// invalid byte.
size_t Len(std::string_view s) {
  size_t n = 0;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      ++n;
      continue;
    }
    Rune r = decodeRune(p, end);
    n += r.c > 0xFFFF ? 2 : 1;
    p += r.size;
  }
  return n;
}

std::string_view Slice(std::string_view s, int64_t n) {
  if (n <= 0) return {};
  size_t units = 0, i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    size_t w = r.c > 0xFFFF ? 2 : 1;
    // A character of two units is taken whole or not at all, so cutting "a" followed by U+1F600 at
    // 2 gives just "a". The result is a view of `s`.
    if (units + w > static_cast<uint64_t>(n)) break;
    units += w;
    i += r.size;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    // U+FEFF, the byte order mark, counts as space here and so is removed by `Trim`.
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) { return trimBy(s, IsSpace); }

const Value& Get(const Value& v, std::string_view key) {
  // A value that is not an object has no members, so looking into a string or list gives absent
  // rather than an error.
  if (const Object* o = v.AsObject()) return o->Get(key);
  return absent();
}

const Value& Path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (std::string_view k : keys) {
    cur = &Get(*cur, k);
    // Stops at the first step that is missing or null. With no keys at all the result is `v`
    // itself; in either case it is a reference, valid only while the tree stays unchanged.
    if (cur->IsAbsent()) return absent();
  }
  return *cur;
}

}  // namespace vesk::jsx
