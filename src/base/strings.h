// ASCII-only text helpers: case and white space of protocol words, keys and
// command output, where a UTF-8 byte must never be touched.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Space, \t, \n, \r, \v or \f.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` with A-Z turned into a-z; every other byte is kept.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are lowered (header names, media
// types, host names).
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Whether every '%' in `s` starts a complete two-hex-digit escape, as a URL
// parser demands.
bool PercentEscapesComplete(std::string_view s);

// `s` with every "%XX" escape turned into its byte; nothing when an escape
// is incomplete. "+" stays "+" (a path, not a form).
std::optional<std::string> PercentDecode(std::string_view s);

// `s` without ASCII white space at either end; other bytes, UTF-8 spaces
// among them, are kept.
std::string_view TrimSpace(std::string_view s);

// A duration as the log lines print it: the largest units first, a
// fraction only where the value has one ("1h0m0s", "30m0s", "1m30.5s",
// "1.5s", "382.5ms", "2µs", "0s").
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace vesk
