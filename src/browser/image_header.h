// Width and height from the first bytes of a PNG or WebP image, without
// decoding it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace vesk::browser {

std::optional<std::pair<int, int>> pngSize(std::string_view data);
// Lossy ("VP8 "), lossless ("VP8L") and extended ("VP8X") files.
std::optional<std::pair<int, int>> webpSize(std::string_view data);
// `decodeSharpImageSize`: by MIME type; 0 by 0 when unreadable.
std::pair<int, int> decodeSharpImageSize(std::string_view mimeType, std::string_view data);

}  // namespace vesk::browser
