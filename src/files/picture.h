// Decoded pictures inside the file service: PNG, JPEG and WebP decoding,
// PNG and JPEG encoding, Catmull-Rom scaling, and the colour preview
// encoder. Pixels are premultiplied RGBA, 8 bits a channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::files {

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // w*h*4, premultiplied
  uint8_t* At(int x, int y) { return px.data() + (static_cast<size_t>(y) * w + x) * 4; }
  const uint8_t* At(int x, int y) const { return px.data() + (static_cast<size_t>(y) * w + x) * 4; }
  bool Opaque() const;
};

// A paletted picture: one index a pixel, premultiplied palette entries.
struct Paletted {
  int w = 0, h = 0;
  std::vector<uint8_t> idx;
  std::vector<std::array<uint8_t, 4>> palette;
};

enum class PictureFormat { kNone, kPNG, kJPEG, kWebP, kGIF };
PictureFormat FormatOf(std::string_view bytes);

// Width and height from the header alone; nothing when it cannot be read.
std::optional<std::pair<int, int>> PictureSize(std::string_view bytes);
// Decodes the whole picture. JPEG pictures may be decoded at 1/2, 1/4 or
// 1/8 of their size when that still covers `atLeastW` x `atLeastH` (0: the
// full size).
std::optional<Picture> DecodePicture(std::string_view bytes, int atLeastW = 0, int atLeastH = 0);

std::optional<std::string> EncodePNG(const Picture& p);
std::optional<std::string> EncodePNG(const Paletted& p);
// Opaque pictures only: alpha is dropped.
std::optional<std::string> EncodeJPEG(const Picture& p, int quality);

// `p` scaled to w x h with a Catmull-Rom cubic filter.
Picture Scale(const Picture& p, int w, int h);

// The preview encoding: a paletted PNG, a full PNG or a JPEG, whichever
// fits best; `type` is set to the chosen content type.
std::optional<std::string> encodePreview(const Picture& p, bool alpha, std::string& type);

// Parts of the preview encoder, for its tests.
using rgbaPoint = std::array<int, 4>;
struct colorSample {
  rgbaPoint point{};
  int count = 0;
};
int64_t colorDistance(const rgbaPoint& a, const rgbaPoint& b);
std::vector<colorSample> samplePreview(const Picture& p, bool& friendly);
std::vector<rgbaPoint> previewPalette(const std::vector<colorSample>& colors);
bool smoothRamp(const rgbaPoint& a, const rgbaPoint& c, const rgbaPoint& b);
std::optional<Paletted> quantizePreview(const Picture& p, const std::vector<colorSample>& colors);

}  // namespace vesk::files
