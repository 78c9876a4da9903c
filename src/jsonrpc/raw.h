// Raw JSON: values kept as the exact text the peer sent, and the few readers
// that pick members out of such text without rebuilding it. Peers' ids are
// echoed byte for byte and members such as `_meta` or `rawInput` travel on
// untouched, so they are never decoded into a tree and written again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::jsonrpc {

// One JSON value as its text; empty when absent.
using RawJSON = std::string;

enum class RawKind { kAbsent, kNull, kBool, kNumber, kString, kList, kObject };

// The kind of `raw` (trimmed) by its first byte; `kAbsent` for empty text.
// Does not validate the rest.
RawKind KindOf(std::string_view raw);

// `raw` without JSON white space (space, tab, CR, LF) at either end.
std::string_view TrimJSON(std::string_view raw);

// Empty, or the literal null.
bool IsNullish(std::string_view raw);

// Whether `text` is exactly one valid JSON value with optional white space
// around it.
bool Valid(std::string_view text);

struct RawMember {
  std::string key;         // unescaped
  std::string_view value;  // a span of the text given, trimmed
};

// The members of a JSON object in order, their values as spans of `text`.
// Fails (kInvalid) when `text` is not one valid JSON object.
[[nodiscard]] Result<std::vector<RawMember>> ObjectMembers(std::string_view text);

// The last member named `key` (duplicates: the last one counts, as in most
// decoders); none when absent.
std::optional<std::string_view> Member(const std::vector<RawMember>& members, std::string_view key);

// The elements of a JSON list as spans of `text`. Fails (kInvalid) when
// `text` is not one valid JSON list.
[[nodiscard]] Result<std::vector<std::string_view>> ListElements(std::string_view text);

// The value of a JSON string literal (escapes resolved). Fails (kInvalid)
// when `raw` is not a valid string literal.
[[nodiscard]] Result<std::string> Unquote(std::string_view raw);

// The value of an integer literal (no fraction, no exponent) that fits in 64
// bits; none otherwise.
std::optional<int64_t> ParseInt(std::string_view raw);

}  // namespace vesk::jsonrpc
