// The rules of the site-icon cache: one file per site origin, named by the
// origin's SHA-256, holding a small PNG checked by hand (signature and
// header).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::browser {

inline constexpr size_t kMaxStoredIcon = 16384;    // read and stored
inline constexpr size_t kMaxCapturedIcon = 12288;  // what a capture may hand back

struct FaviconOrigin {
  std::string origin;   // "https://host[:port]": lower case, default port left out, IPv6 bracketed
  std::string fileKey;  // 64 lower-case hex digits of the origin's SHA-256
};
// The origin of any http or https address; none for anything else.
std::optional<FaviconOrigin> normalizeFaviconOrigin(std::string_view raw);

// A PNG of at most `limit` bytes whose header says 1..256 pixels a side.
bool isValidFaviconPNG(std::string_view bytes, size_t limit);

// Deletes the least recently modified ".png" files of `dir` beyond `keep`.
void pruneFaviconCacheDir(const std::string& dir, size_t keep);

}  // namespace vesk::browser
