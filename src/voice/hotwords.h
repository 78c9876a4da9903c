// The user's custom hotwords for speech recognition: one normal form for the
// list wherever it enters the settings (editing, group sync, the client),
// and the built-in words every recognition carries after them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::voice {

inline constexpr size_t kMaxHotwords = 200;
inline constexpr size_t kMaxHotwordLen = 40;  // characters

// Every entry split at line breaks, ",", ";", "、", "，" and "；"; each piece
// cleaned to one line and cut to 40 characters; empty pieces and repeats
// (ignoring letter case; the first spelling wins) dropped; at most 200 kept,
// in order. No entries left gives an empty list.
std::vector<std::string> NormalizeHotwords(const std::vector<std::string>& entries);

// One line of text: control characters dropped (tab and line breaks count as
// white space), every run of white space one blank, trimmed, and with `limit`
// above 0 cut to that many characters and trimmed again. Invalid UTF-8 bytes
// become U+FFFD.
std::string CleanSingleLine(std::string_view s, size_t limit);

// The simple Unicode lower-case form of UTF-8 text.
std::string UnicodeLower(std::string_view s);

// The 36 product names and technical terms of developer talk that every
// corpus ends with and whose spelling every recognised text gets back.
std::span<const std::string_view> DefaultHotwords();

}  // namespace vesk::voice
