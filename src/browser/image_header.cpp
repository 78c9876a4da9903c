#include "browser/image_header.h"

#include <cstdint>

namespace vesk::browser {

namespace {

uint32_t byteAt(std::string_view d, size_t i) { return static_cast<unsigned char>(d[i]); }
uint32_t be32(std::string_view d, size_t i) {
  return byteAt(d, i) << 24 | byteAt(d, i + 1) << 16 | byteAt(d, i + 2) << 8 | byteAt(d, i + 3);
}
uint32_t le16(std::string_view d, size_t i) { return byteAt(d, i) | byteAt(d, i + 1) << 8; }
uint32_t le24(std::string_view d, size_t i) { return le16(d, i) | byteAt(d, i + 2) << 16; }
uint32_t le32(std::string_view d, size_t i) { return le24(d, i) | byteAt(d, i + 3) << 24; }

std::optional<std::pair<int, int>> positive(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

std::optional<std::pair<int, int>> pngSize(std::string_view d) {
  // The signature, then the first chunk, which must be IHDR.
  if (d.size() < 24 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || d.substr(12, 4) != "IHDR")
    return std::nullopt;
  return positive(be32(d, 16), be32(d, 20));
}

std::optional<std::pair<int, int>> webpSize(std::string_view d) {
  if (d.size() < 20 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = d.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code, then 14-bit width and height.
    if (d.size() < 30 || d.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    return positive(le16(d, 26) & 0x3fff, le16(d, 28) & 0x3fff);
  }
  if (chunk == "VP8L") {
    if (d.size() < 25 || byteAt(d, 20) != 0x2f) return std::nullopt;
    const uint32_t bits = le32(d, 21);
    return positive((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (chunk == "VP8X") {
    if (d.size() < 30) return std::nullopt;
    return positive(le24(d, 24) + 1, le24(d, 27) + 1);
  }
  return std::nullopt;
}

std::pair<int, int> decodeSharpImageSize(std::string_view mimeType, std::string_view data) {
  std::optional<std::pair<int, int>> got;
  if (mimeType == "image/png") got = pngSize(data);
  else if (mimeType == "image/webp") got = webpSize(data);
  return got.value_or(std::pair<int, int>(0, 0));
}

}  // namespace vesk::browser
