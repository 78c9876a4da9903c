// Text helpers shared by the transcript readers: UTF-16 lengths as a browser
// counts them, the two white-space trims, ASCII case folding, times, display
// pruning and base64.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "jsx/jsx.h"

namespace vesk::transcript {

// Decodes one UTF-8 character at `s[i]`; an invalid byte is U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
// The characters of UTF-8 text (invalid bytes as U+FFFD), and back.
std::u32string runes(std::string_view s);
std::string utf8(std::u32string_view r);

// Length in UTF-16 code units (a character above U+FFFF counts 2, an invalid
// byte 1).
int64_t utf16Len(std::string_view s);
// The longest prefix of whole characters within `units` UTF-16 code units.
std::string_view utf16Prefix(std::string_view s, int64_t units);

// Trim with the JavaScript white-space set (`jsx::IsSpace`: no U+0085).
std::string_view trimJS(std::string_view s);
// Trim with Unicode white space (U+0085 included, U+FEFF not).
std::string_view trimSpace(std::string_view s);
bool isUnicodeSpace(char32_t c);

// Every letter lowered by its simple Unicode mapping (not only ASCII);
// invalid bytes are kept as they are.
std::string unicodeLower(std::string_view s);

// Whether `text`, ASCII-lowered, holds any of `words` (given in lower case).
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

// Unix milliseconds of an RFC 3339 time (fraction optional), the same
// without a zone (UTC), or a bare date; 0 for anything else.
double parseTimeText(std::string_view s);
double parseTime(const jsx::Value& v);

// A tool input bounded for display: objects keep their first 50 members,
// lists their first 50 elements, both become empty past depth 4, and texts
// above 6000 UTF-16 units are cut with a notice. Changes `v` in place.
void pruneInPlace(jsx::Value& v, int depth);
jsx::Value prune(jsx::Value v, int depth);

// Standard base64 with line breaks ignored. `decodeBase64Prefix` decodes at
// most `maxIn` input characters into at most `maxOut` bytes and keeps what was
// decoded before an error; `decodeBase64Strict` fails on any bad input.
std::string decodeBase64Prefix(std::string_view in, size_t maxIn, size_t maxOut);
bool decodeBase64Strict(std::string_view in, std::string* out);

// The loose readers for a member that may be missing.
inline bool isText(const jsx::Value& v) { return v.AsString() != nullptr; }
inline const std::string& textOr(const jsx::Value& v, const std::string& dflt) {
  const std::string* s = v.AsString();
  return s ? *s : dflt;
}

}  // namespace vesk::transcript
