// The pairing QR code: the text's bytes in byte mode at error-correction
// level M, the smallest version up to 16 that holds them, drawn as SVG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop {

struct QrMatrix {
  int32_t size = 0;           // modules per side: 4 * version + 17
  std::vector<bool> modules;  // size * size, row by row; true is dark
  int Version() const { return (size - 17) / 4; }
  bool Dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

// None when the text needs more than version 16 (more than 450 bytes) or the
// encoder fails.
std::optional<QrMatrix> QrCode(std::string_view text);

// One SVG text: a white background, one 1x1 square per dark module, and a
// white margin of `quiet` modules.
std::string RenderQrSvg(const QrMatrix& m, unsigned quiet);

}  // namespace vesk::desktop
