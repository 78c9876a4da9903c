/*
 * Encodes text with libqrencode and draws the result as a single SVG path. QrCode copies the
 * modules out of the library's symbol and frees it before returning, so the matrix owns its data
 * and RenderQrSvg needs nothing else.
 */
#include "core/qr.h"

#include <qrencode.h>

namespace vesk::desktop {

namespace {
constexpr int kMaxVersion = 16;
}

std::optional<QrMatrix> QrCode(std::string_view text) {
  // More than version 16 holds is refused before the library is asked (it
  // would pick a larger version).
  if (text.size() > 450) return std::nullopt;
  QRcode* code = nullptr;
  if (text.empty()) {
    // The library takes no empty segment: a version 1 symbol of padding only.
    if (QRinput* in = QRinput_new2(1, QR_ECLEVEL_M)) {
      code = QRcode_encodeInput(in);
      QRinput_free(in);
    }
  } else {
    // Version 0 lets the library choose the smallest version that fits.
    code = QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  }
  if (!code) return std::nullopt;
  std::optional<QrMatrix> out;
  if (code->version >= 1 && code->version <= kMaxVersion) {
    QrMatrix m;
    m.size = code->width;
    m.modules.resize(static_cast<size_t>(m.size) * m.size);
    // Only the lowest bit of each library byte tells dark from light.
    for (size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
    out = std::move(m);
  }
  QRcode_free(code);
  return out;
}

std::string RenderQrSvg(const QrMatrix& m, unsigned quiet) {
  // The margin counts on both sides: 21 modules with a margin of 4 give a side of 29.
  std::string w = std::to_string(static_cast<unsigned>(m.size) + 2 * quiet);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + w + " " + w +
                    "\" shape-rendering=\"crispEdges\">"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>"
                    "<path fill=\"#000000\" d=\"";
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size; ++x) {
      if (!m.Dark(x, y)) continue;
      out += 'M';
      out += std::to_string(x + quiet);
      out += ',';
      out += std::to_string(y + quiet);
      // Right, down, left and close: one unit square from the point just written.
      out += "h1v1h-1z";
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace vesk::desktop
