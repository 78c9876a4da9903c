// Picture codecs over libpng, libjpeg-turbo and libwebp, and the scaler.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "files/picture.h"

namespace vesk::files {
namespace {

// Rounds to the nearest byte: colour 128 at alpha 128 gives (16384 + 127) / 255 = 64. No result
// exceeds its alpha, a rule that Scale restores after filtering.
void Premultiply(std::vector<uint8_t>& px) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<uint8_t>((px[i + c] * a + 127) / 255);
  }
}

// Undoes Premultiply for the PNG writers: 64 at alpha 128 gives (16320 + 64) / 128 = 128. At alpha
// 0 the colour is already lost, so 0 stands in and the division by zero is avoided.
uint8_t Straight(uint8_t c, uint8_t a) { return a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2) / a)); }

// `mgr` has to stay the first member: libjpeg hands back only a pointer to it, and JpegFail casts
// that to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg requires that error_exit does not return, so control goes back to the setjmp of the
// function that made the call, which must still be running.
void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// Swallows warnings and trace output, so damage that libjpeg merely warns about neither prints nor
// fails the read.
void JpegQuiet(j_common_ptr, int) {}

// Reads the JPEG header (and with `decode` the pixels) into `out`. Kept free
// of objects with destructors: the error path jumps out.
bool JpegRead(std::string_view bytes, bool decode, int atLeastW, int atLeastH, Picture* out) {
  // Zeroed so that jpeg_destroy_decompress has nothing to release if the jump comes before the
  // object is created.
  jpeg_decompress_struct d{};
  JpegError err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  uint8_t* row = nullptr;
  if (setjmp(err.jump)) {
    std::free(row);
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  out->w = static_cast<int>(d.image_width);
  out->h = static_cast<int>(d.image_height);
  if (!decode) {
    jpeg_destroy_decompress(&d);
    return true;
  }
  // Has to be set after jpeg_read_header, which picks default colour spaces, and before
  // jpeg_start_decompress. The libjpeg-turbo RGBA output fills alpha with 255, so the rows already
  // have Picture's layout.
  d.out_color_space = JCS_EXT_RGBA;
  if (atLeastW > 0 && atLeastH > 0) {
    // Tries 1/8 first and backs off until both sides cover the request. A 4000x3000 picture wanted
    // at 900x600 fails at 1/8 (500 wide) and stops at 1/4 (1000x750). The division rounds down
    // while libjpeg rounds the output size up, so the decoded picture is not smaller than tested.
    unsigned denom = 8;
    while (denom > 1 && (out->w / static_cast<int>(denom) < atLeastW || out->h / static_cast<int>(denom) < atLeastH))
      denom /= 2;
    d.scale_num = 1;
    d.scale_denom = denom;
  }
  jpeg_start_decompress(&d);
  // The scaled size replaces the header's size, and the buffer below must follow it.
  out->w = static_cast<int>(d.output_width);
  out->h = static_cast<int>(d.output_height);
  out->px.resize(static_cast<size_t>(out->w) * out->h * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = out->px.data() + static_cast<size_t>(d.output_scanline) * out->w * 4;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

uint32_t BigEndian(const unsigned char* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Catmull-Rom (B=0, C=1/2), support 2.
double CatmullRom(double x) {
  // The curve is 1 at 0, falls to 0 at 1, dips to -0.0625 at 1.5 and is 0 again from 2 on. The
  // negative part sharpens, and it is also why filtered values can leave 0..255.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For destination pixel i, weights[i][k] belongs to source pixel first[i] + k, so the source
// pixels of one destination pixel are consecutive.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};
// The weights of every destination column over the source, the filter
// widened when shrinking so that every source pixel counts.
Taps Weights(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  // Enlarging keeps the filter at its natural width; only shrinking stretches it.
  const double width = std::max(scale, 1.0);
  const double support = 2 * width;
  t.first.resize(static_cast<size_t>(dst));
  t.weights.resize(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    // Maps pixel centres, not corners. Going from 8 to 4 pixels, scale is 2 and destination 0 is
    // centred at 0.5, between source pixels 0 and 1. With a support of 4 the range is -3..4, cut
    // to 0..4.
    const double center = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::floor(center - support)) + 1, hi = static_cast<int>(std::floor(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, src - 1);
    std::vector<float>& w = t.weights[static_cast<size_t>(i)];
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double v = CatmullRom((j - center) / width);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    // Normalizing makes up for taps cut off at the borders and for sampling the curve at discrete
    // points. Without it flat areas would change brightness, most visibly along the edges.
    if (sum != 0)
      for (float& v : w) v = static_cast<float>(v / sum);
    t.first[static_cast<size_t>(i)] = lo;
  }
  return t;
}

// Clamps after rounding, because the negative lobes of the filter can push a sum below 0 or above
// 255.
uint8_t Clamp8(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// An empty picture counts as opaque.
bool Picture::Opaque() const {
  for (size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 255) return false;
  return true;
}

PictureFormat FormatOf(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return PictureFormat::kPNG;
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return PictureFormat::kJPEG;
  // Bytes 4 to 7 hold the RIFF chunk size, so they are skipped in the comparison.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return PictureFormat::kWebP;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return PictureFormat::kGIF;
  return PictureFormat::kNone;
}

std::optional<std::pair<int, int>> PictureSize(std::string_view b) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  switch (FormatOf(b)) {
    case PictureFormat::kPNG:
      // Eight signature bytes, then the chunk length and its type at 12, then width at 16 and
      // height at 20: 24 bytes in all.
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
      return std::pair{static_cast<int>(BigEndian(u + 16)), static_cast<int>(BigEndian(u + 20))};
    case PictureFormat::kJPEG: {
      // Yields the full size from the header, while DecodePicture may return the same JPEG
      // smaller.
      Picture p;
      if (!JpegRead(b, false, 0, 0, &p)) return std::nullopt;
      return std::pair{p.w, p.h};
    }
    case PictureFormat::kWebP: {
      int w = 0, h = 0;
      if (!WebPGetInfo(u, b.size(), &w, &h)) return std::nullopt;
      return std::pair{w, h};
    }
    case PictureFormat::kGIF:
      if (b.size() < 10) return std::nullopt;
      // GIF stores its sizes low byte first, right after the six-byte signature: 0x40 0x01 is 320.
      return std::pair{u[6] | (u[7] << 8), u[8] | (u[9] << 8)};
    case PictureFormat::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<Picture> DecodePicture(std::string_view b, int atLeastW, int atLeastH) {
  Picture p;
  switch (FormatOf(b)) {
    case PictureFormat::kPNG: {
      png_image img{};
      img.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return std::nullopt;
      // Asks libpng to convert whatever the file holds to straight 8-bit RGBA, which Premultiply
      // below then turns into Picture's form.
      img.format = PNG_FORMAT_RGBA;
      p.w = static_cast<int>(img.width);
      p.h = static_cast<int>(img.height);
      p.px.resize(PNG_IMAGE_SIZE(img));
      if (!png_image_finish_read(&img, nullptr, p.px.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::nullopt;
      }
      break;
    }
    case PictureFormat::kJPEG:
      if (!JpegRead(b, true, atLeastW, atLeastH, &p)) return std::nullopt;
      break;
    case PictureFormat::kWebP: {
      int w = 0, h = 0;
      uint8_t* out = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h);
      if (!out) return std::nullopt;
      p.w = w;
      p.h = h;
      p.px.assign(out, out + static_cast<size_t>(w) * h * 4);
      WebPFree(out);
      break;
    }
    // GIF ends here too: PictureSize can measure it, but it is not decoded.
    default:
      return std::nullopt;
  }
  Premultiply(p.px);
  return p;
}

std::optional<std::string> EncodePNG(const Picture& p) {
  // Without transparency the alpha byte is left out, so the buffer has three bytes a pixel instead
  // of four.
  const bool opaque = p.Opaque();
  std::vector<uint8_t> px(static_cast<size_t>(p.w) * p.h * (opaque ? 3 : 4));
  for (size_t i = 0, o = 0; i < p.px.size(); i += 4) {
    const uint8_t a = p.px[i + 3];
    for (int c = 0; c < 3; ++c) px[o++] = opaque ? p.px[i + c] : Straight(p.px[i + c], a);
    if (!opaque) px[o++] = a;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.w);
  img.height = static_cast<png_uint_32>(p.h);
  img.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no memory given, libpng only works out the size; the second call writes into a string of
  // that length. A row stride of 0 means rows are packed without gaps.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> EncodePNG(const Paletted& p) {
  // PNG palettes hold straight colours, so the entries are converted once here and the indices
  // pass through untouched.
  std::vector<uint8_t> map;
  for (const auto& e : p.palette) {
    for (int c = 0; c < 3; ++c) map.push_back(Straight(e[static_cast<size_t>(c)], e[3]));
    map.push_back(e[3]);
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.w);
  img.height = static_cast<png_uint_32>(p.h);
  img.format = PNG_FORMAT_RGBA_COLORMAP;
  img.colormap_entries = static_cast<png_uint_32>(p.palette.size());
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, p.idx.data(), 0, map.data())) return std::nullopt;
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.idx.data(), 0, map.data())) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> EncodeJPEG(const Picture& p, int quality) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return std::nullopt;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(p.w);
  c.image_height = static_cast<JDIMENSION>(p.h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // Reads in_color_space, so it comes after that is set, and it resets the quantization tables, so
  // it comes before jpeg_set_quality.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = const_cast<uint8_t*>(p.px.data()) + static_cast<size_t>(c.next_scanline) * p.w * 4;
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Flushes the last bytes and stores the final buffer and length in `mem` and `size`, which are
  // not to be read before this.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  std::free(mem);
  return out;
}

Picture Scale(const Picture& p, int w, int h) {
  // Across first, into floats, then down. Only the source rows the current
  // row below needs are kept across, in a ring: the whole pass would be
  // w x p.h floats, some 300 MB for the preview of a 64 Mpx picture.
  const Taps across = Weights(p.w, w), down = Weights(p.h, h);
  // The tallest window decides the ring's size. The rows of one window are consecutive and no more
  // than `taps`, so their slots y % taps cannot collide. Starting at 1 keeps the modulo valid when
  // there are no rows.
  size_t taps = 1;
  for (const auto& wt : down.weights) taps = std::max(taps, wt.size());
  const size_t stride = static_cast<size_t>(w) * 4;
  std::vector<float> ring(taps * stride);
  std::vector<int> held(taps, -1);  // the source row each slot holds
  auto acrossRow = [&](int y) -> const float* {
    float* o = ring.data() + static_cast<size_t>(y) % taps * stride;
    // Neighbouring destination rows share most of their source rows, so a row is usually filtered
    // across once and found here afterwards.
    if (held[static_cast<size_t>(y) % taps] == y) return o;
    held[static_cast<size_t>(y) % taps] = y;
    const uint8_t* row = p.At(0, y);
    for (int x = 0; x < w; ++x) {
      const auto& wt = across.weights[static_cast<size_t>(x)];
      const uint8_t* s = row + static_cast<size_t>(across.first[static_cast<size_t>(x)]) * 4;
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < wt.size(); ++k, s += 4)
        for (int c = 0; c < 4; ++c) acc[c] += wt[k] * s[c];
      for (int c = 0; c < 4; ++c) o[x * 4 + c] = acc[c];
    }
    return o;
  };
  Picture out{.w = w, .h = h, .px = std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::vector<float> acc(stride);
  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const auto& wt = down.weights[static_cast<size_t>(y)];
    for (size_t k = 0; k < wt.size(); ++k) {
      // The pointer lasts only until another source row takes the same slot, so it is used up at
      // once.
      const float* s = acrossRow(down.first[static_cast<size_t>(y)] + static_cast<int>(k));
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wt[k] * s[i];
    }
    uint8_t* o = out.At(0, y);
    for (int x = 0; x < w; ++x) {
      // Alpha is rounded first because it caps the three colours below.
      const uint8_t a = Clamp8(acc[static_cast<size_t>(x) * 4 + 3]);
      o[x * 4 + 3] = a;
      // Premultiplied: no channel above its alpha.
      for (int c = 0; c < 3; ++c) o[x * 4 + c] = std::min(Clamp8(acc[static_cast<size_t>(x) * 4 + c]), a);
    }
  }
  return out;
}

}  // namespace vesk::files
