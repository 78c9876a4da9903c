// Control-character cleaning shared by group names and project folders.
#pragma once

#include <string>
#include <string_view>

namespace vesk::groups {

enum class ControlMode {
  kBlankLineBreaks,  // CR, LF and tab become a blank; other controls go
  kDropAll,          // every control character goes
};

// Removes the characters below U+0020 and U+007F as the mode says. Bytes of
// multi-byte UTF-8 characters are never below 0x80, so a byte walk is exact.
inline std::string StripControls(std::string_view s, ControlMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      if (mode == ControlMode::kBlankLineBreaks && (c == '\r' || c == '\n' || c == '\t'))
        out += ' ';
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace vesk::groups
