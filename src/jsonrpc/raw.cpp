/*
 * Scans JSON text by index and hands out spans of it, building no tree. The small scanners take a
 * position and return the one after what they matched, or `kBad`; `scanValue` joins them into a
 * loop with its own stack of open containers. `scanContainer` walks the top level of one object or
 * list and passes each entry to a callback, which is how `ObjectMembers` and `ListElements` work.
 * The spans point into the caller's text, so that text must outlive them. Only a string with
 * escapes goes to the `jsx` decoder.
 */
#include "jsonrpc/raw.h"

#include <charconv>

#include "jsx/jsx.h"

namespace vesk::jsonrpc {

namespace {

// The largest `size_t`, so it cannot be mistaken for an index and differs from the size of any
// text. Callers can therefore test "matched to the end" and "matched at all" with one comparison
// against `size()`.
constexpr size_t kBad = std::string_view::npos;

constexpr bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// A string literal starting at s[i] == '"'; the index after its closing
// quote, or kBad.
size_t scanString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kBad;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Control characters must be escaped in JSON. Bytes from 0x80 up pass here without a check of
    // their UTF-8.
    if (c < 0x20) return kBad;
    if (c != '\\') continue;
    if (++i >= s.size()) return kBad;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // `i` is on the `u`, so the digits stand at i+1 to i+4 and the last of them must still be
        // inside the text.
        if (i + 4 >= s.size()) return kBad;
        for (int k = 1; k <= 4; ++k) {
          if (!isHex(s[i + k])) return kBad;
        }
        i += 4;
        break;
      default:
        return kBad;
    }
  }
  return kBad;
}

size_t scanDigits(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // An empty run is an error, which is what refuses "1." and "1e" in `scanNumber`.
  return i == start ? kBad : i;
}

size_t scanNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return kBad;
  // A leading zero ends the whole part. For "01" the scan returns 1, and the caller then refuses
  // the digit left over.
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    i = scanDigits(s, i);
  } else {
    return kBad;
  }
  if (i < s.size() && s[i] == '.') {
    i = scanDigits(s, i + 1);
    if (i == kBad) return kBad;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = scanDigits(s, i);
  }
  return i;
}

size_t scanScalar(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  char c = s[i];
  if (c == '"') return scanString(s, i);
  if (c == '-' || isDigit(c)) return scanNumber(s, i);
  for (std::string_view lit : {"true", "false", "null"}) {
    // Only the word itself is matched; for "nullx" the index after "null" comes back and the
    // caller trips over the `x`.
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  }
  return kBad;
}

// One value starting at s[i] (white space already skipped); the index after
// it, or kBad. Iterative, so that a hostile nesting depth cannot exhaust the
// stack.
size_t scanValue(std::string_view s, size_t i) {
  // What the grammar allows next. For `[1,{"a":2}]` the states run kValue, kValueOrEnd,
  // kCommaOrEnd, kValue, kKeyOrEnd, kColon, kValue, and then kCommaOrEnd for each of the two
  // closing brackets.
  enum class Want { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd };
  std::vector<char> open;  // '{' or '[' of each open container
  Want want = Want::kValue;
  for (;;) {
    i = skipWS(s, i);
    if (i >= s.size()) return kBad;
    char c = s[i];
    bool valueDone = false;
    switch (want) {
      case Want::kValueOrEnd:
        // An end is accepted here only straight after the opening bracket. After a comma the state
        // is kValue, so the `]` of `[1,]` reaches `scanScalar` and fails.
        if (c == ']') {
          open.pop_back();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{') {
          open.push_back('{');
          ++i;
          want = Want::kKeyOrEnd;
        } else if (c == '[') {
          open.push_back('[');
          ++i;
          want = Want::kValueOrEnd;
        } else {
          i = scanScalar(s, i);
          if (i == kBad) return kBad;
          valueDone = true;
        }
        break;
      case Want::kKeyOrEnd:
        if (c == '}') {
          open.pop_back();
          ++i;
          valueDone = true;
          break;
        }
        [[fallthrough]];
      case Want::kKey:
        i = scanString(s, i);
        if (i == kBad) return kBad;
        want = Want::kColon;
        break;
      case Want::kColon:
        if (c != ':') return kBad;
        ++i;
        want = Want::kValue;
        break;
      case Want::kCommaOrEnd:
        if (c == ',') {
          ++i;
          // `open` is not empty in this state, as it is entered only when a finished value still
          // has a container around it.
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          ++i;
          valueDone = true;
        } else {
          return kBad;
        }
        break;
    }
    if (valueDone) {
      // White space after the value is left unread; callers skip it themselves.
      if (open.empty()) return i;
      want = Want::kCommaOrEnd;
    }
  }
}

std::unexpected<Error> notA(std::string_view what) {
  return Fail(Code::kInvalid, fmt::format("not a valid JSON {}", what));
}

// Calls `each(keySpan, valueSpan)` for the members (or, for a list, with an
// empty key span) of the container that `text` must be, exactly.
template <class Fn>
Status scanContainer(std::string_view text, char opener, Fn&& each) {
  // The opener selects the closer, the word in the error message and whether keys are read.
  const char closer = opener == '{' ? '}' : ']';
  const std::string_view what = opener == '{' ? "object" : "list";
  size_t i = skipWS(text, 0);
  if (i >= text.size() || text[i] != opener) return notA(what);
  i = skipWS(text, i + 1);
  if (i < text.size() && text[i] == closer) {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (opener == '{') {
        // `scanString` also fails when there is no quote at all, which covers unquoted keys and
        // the trailing comma in `{"a":1,}`.
        size_t k = scanString(text, i);
        if (k == kBad) return notA(what);
        key = text.substr(i, k - i);
        i = skipWS(text, k);
        if (i >= text.size() || text[i] != ':') return notA(what);
        i = skipWS(text, i + 1);
      }
      size_t end = scanValue(text, i);
      if (end == kBad) return notA(what);
      // The callback runs before the rest of the container is checked. Entries collected ahead of
      // a later syntax error are dropped by the callers, which then return the error alone.
      TRY(each(key, text.substr(i, end - i)));
      i = skipWS(text, end);
      if (i >= text.size()) return notA(what);
      if (text[i] == closer) {
        ++i;
        break;
      }
      if (text[i] != ',') return notA(what);
      i = skipWS(text, i + 1);
    }
  }
  // The text must hold the container and nothing else but white space.
  if (skipWS(text, i) != text.size()) return notA(what);
  return {};
}

}  // namespace

RawKind KindOf(std::string_view raw) {
  raw = TrimJSON(raw);
  if (raw.empty()) return RawKind::kAbsent;
  switch (raw[0]) {
    case 'n':
      return RawKind::kNull;
    case 't':
    case 'f':
      return RawKind::kBool;
    case '"':
      return RawKind::kString;
    case '[':
      return RawKind::kList;
    case '{':
      return RawKind::kObject;
    // Whatever has no other first byte ends up here, so a number is assumed rather than
    // recognised: text such as `xyz` gives kNumber too.
    default:
      return RawKind::kNumber;
  }
}

std::string_view TrimJSON(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && isWS(raw[b])) ++b;
  while (e > b && isWS(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

bool IsNullish(std::string_view raw) {
  raw = TrimJSON(raw);
  return raw.empty() || raw == "null";
}

bool Valid(std::string_view text) {
  size_t i = skipWS(text, 0);
  // For empty or blank text `scanValue` finds no byte to start on and returns `kBad`.
  size_t end = scanValue(text, i);
  return end != kBad && skipWS(text, end) == text.size();
}

Result<std::vector<RawMember>> ObjectMembers(std::string_view text) {
  std::vector<RawMember> out;
  TRY(scanContainer(text, '{', [&](std::string_view key, std::string_view value) -> Status {
    out.push_back({TRY(Unquote(key)), value});
    return {};
  }));
  return out;
}

std::optional<std::string_view> Member(const std::vector<RawMember>& members,
                                       std::string_view key) {
  // Searched from the back, so that the first hit is the last duplicate.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

Result<std::vector<std::string_view>> ListElements(std::string_view text) {
  std::vector<std::string_view> out;
  TRY(scanContainer(text, '[', [&](std::string_view, std::string_view value) -> Status {
    out.push_back(value);
    return {};
  }));
  return out;
}

Result<std::string> Unquote(std::string_view raw) {
  raw = TrimJSON(raw);
  // Refuses text that is no string as well as a string followed by more. Success also guarantees
  // two quotes, so the `size() - 2` below cannot wrap.
  if (scanString(raw, 0) != raw.size()) return notA("string");
  // Plain text needs no decoder.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto v = jsx::Decode(raw);
  if (!v || !v->AsString()) return notA("string");
  return *v->AsString();
}

std::optional<int64_t> ParseInt(std::string_view raw) {
  raw = TrimJSON(raw);
  // `from_chars` alone would take leading zeros; the JSON scan refuses "007" first.
  if (raw.empty() || scanNumber(raw, 0) != raw.size()) return std::nullopt;
  // Decided by the spelling, not the value: 4.0 and 1e3 give none although they are whole.
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Digits beyond 64 bits are reported as out of range and give none instead of a clamped number.
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace vesk::jsonrpc
