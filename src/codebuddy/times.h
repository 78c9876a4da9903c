// Date-time texts of the agent's files and the billing service.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::codebuddy {

// "YYYY-MM-DD<sep>HH:MM:SS" at the start of `s`: Unix ms as if in UTC.
std::optional<int64_t> wallClockMs(std::string_view s, char sep);
// RFC 3339 with optional fractional seconds and a zone ("Z" or an offset);
// with `zoneless`, also the form without a zone, read as UTC.
std::optional<int64_t> rfc3339Ms(std::string_view s, bool zoneless);

}  // namespace vesk::codebuddy
