// The preview encoder: palette-friendly pictures (screenshots, diagrams,
// flat artwork) become paletted PNGs quantized by a median cut, with a light
// error diffusion only on smooth ramps; the rest become a full PNG or a
// JPEG, whichever is smaller enough. Transparent pictures stay PNG.
#include <algorithm>
#include <unordered_map>

#include "files/picture.h"

namespace vesk::files {
namespace {

// Weights for red, green, blue and alpha. The first three add up to 10, so two opaque greys v
// levels apart are 10 * v * v from each other; the thresholds in this file can be read that way.
constexpr int64_t kWeights[4] = {3, 5, 2, 8};

rgbaPoint PointAt(const Picture& p, int x, int y) {
  const uint8_t* c = p.At(x, y);
  return {c[0], c[1], c[2], c[3]};
}
// Packs one channel per byte, which is unique only while each channel is within 0..255.
uint32_t Key(const rgbaPoint& c) {
  return static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) | (static_cast<uint32_t>(c[2]) << 16) |
         (static_cast<uint32_t>(c[3]) << 24);
}

struct colorBox {
  std::vector<colorSample> samples;
  rgbaPoint center{};
  int64_t mass = 0;
  int axis = 0;
  int64_t score = 0;
};

// Finds the box's mean colour and the channel worth cutting. The score is the weighted squared
// spread times the pixel count, so a busy box outranks a rare one. Two single samples differing
// only in green, 0 and 10, give 5 * (100 - 100 / 2) = 250 and a centre of 5. A box with no mass
// keeps zeros.
colorBox measureBox(std::vector<colorSample> samples) {
  colorBox b;
  int64_t sum[4] = {}, sq[4] = {};
  for (const colorSample& s : samples) {
    b.mass += s.count;
    for (int c = 0; c < 4; ++c) {
      sum[c] += int64_t{s.point[static_cast<size_t>(c)]} * s.count;
      sq[c] += int64_t{s.point[static_cast<size_t>(c)]} * s.point[static_cast<size_t>(c)] * s.count;
    }
  }
  for (int c = 0; c < 4 && b.mass > 0; ++c) {
    b.center[static_cast<size_t>(c)] = static_cast<int>((sum[c] + b.mass / 2) / b.mass);
    const int64_t score = kWeights[c] * (sq[c] - sum[c] * sum[c] / b.mass);
    if (score > b.score) {
      b.score = score;
      b.axis = c;
    }
  }
  b.samples = std::move(samples);
  return b;
}

// On a tie the lower index wins; an empty palette gives 0.
int nearestColor(const std::vector<rgbaPoint>& palette, const rgbaPoint& c) {
  int best = 0;
  int64_t bestD = -1;
  for (size_t i = 0; i < palette.size(); ++i) {
    const int64_t d = colorDistance(palette[i], c);
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace

int64_t colorDistance(const rgbaPoint& a, const rgbaPoint& b) {
  int64_t d = 0;
  for (int c = 0; c < 4; ++c) {
    const int64_t v = a[static_cast<size_t>(c)] - b[static_cast<size_t>(c)];
    d += kWeights[c] * v * v;
  }
  return d;
}

std::vector<colorSample> samplePreview(const Picture& p, bool& friendly) {
  // Rounded up, so at most 128 samples are taken along each side: a width of 1000 gives a step of
  // 8 and 125 columns.
  const int stepX = (p.w + 127) / 128, stepY = (p.h + 127) / 128;
  std::vector<colorSample> colors;
  std::unordered_map<uint32_t, size_t> place;
  int64_t flat = 0, edges = 0, total = 0;
  for (int y = 0; y < p.h; y += stepY) {
    for (int x = 0; x < p.w; x += stepX) {
      // Shifts the sample by one pixel more on each sampled row, wrapping at the step, so that a
      // regular grid doesn't keep missing thin lines or fall in step with a pattern. With a step
      // of 8, the fourth row reads x = 3, 11, 19.
      const int sx = std::min(p.w - 1, x + (y / stepY) % stepX);
      const int sy = std::min(p.h - 1, y + (x / stepX) % stepY);
      const rgbaPoint c = PointAt(p, sx, sy);
      const rgbaPoint right = PointAt(p, std::min(sx + 2, p.w - 1), sy);
      const rgbaPoint below = PointAt(p, sx, std::min(sy + 2, p.h - 1));
      // Flat means exactly equal two pixels to the right and below; an edge is a jump of more than
      // 32 grey levels (10 * 32 * 32 = 10240).
      if (right == c && below == c) ++flat;
      else if (std::max(colorDistance(c, right), colorDistance(c, below)) > 10240) ++edges;
      auto [it, fresh] = place.try_emplace(Key(c), colors.size());
      if (fresh) colors.push_back({c, 0});
      ++colors[it->second].count;
      ++total;
    }
  }
  const auto distinct = static_cast<int64_t>(colors.size());
  // Few colours are enough alone. Otherwise half the samples must be flat, and either colours
  // repeat more than five times on average or over 2.5% are edges. With 16000 samples that means
  // 8000 flat and fewer than 3200 colours or more than 400 edges.
  friendly = distinct <= 256 || (2 * flat >= total && (5 * distinct < total || total < 40 * edges));
  return colors;
}

std::vector<rgbaPoint> previewPalette(const std::vector<colorSample>& colors) {
  std::vector<rgbaPoint> palette;
  // Everything fits, so the sampled colours are kept exactly, without averaging.
  if (colors.size() <= 256) {
    for (const colorSample& s : colors) palette.push_back(s.point);
    return palette;
  }
  std::vector<colorBox> boxes;
  boxes.push_back(measureBox(colors));
  while (boxes.size() < 256) {
    size_t pick = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].score > boxes[pick].score) pick = i;
    colorBox& b = boxes[pick];
    const auto axis = static_cast<size_t>(b.axis);
    std::sort(b.samples.begin(), b.samples.end(),
              [axis](const colorSample& l, const colorSample& r) { return l.point[axis] < r.point[axis]; });
    // Walks up to the sample where half the mass is passed. Counts 1, 2, 3, 4 take m from 10 to 8,
    // 4 and -2, so three samples go below the cut and one above. Stopping before the last sample
    // leaves both halves filled.
    int64_t m = b.mass;
    size_t l = 0;
    while (m > 0 && l + 1 < b.samples.size()) m -= 2 * int64_t{b.samples[l++].count};
    if (l == 0 || l >= b.samples.size()) break;  // one colour left: nothing to cut
    std::vector<colorSample> rest(b.samples.begin() + static_cast<std::ptrdiff_t>(l), b.samples.end());
    b.samples.resize(l);
    b = measureBox(std::move(b.samples));
    // The push may move the vector's storage, so `b` is not to be used after it.
    boxes.push_back(measureBox(std::move(rest)));
  }
  for (const colorBox& b : boxes) palette.push_back(b.center);
  // One refinement: every entry becomes the mean of the colours nearest it.
  std::vector<std::array<int64_t, 4>> sum(palette.size());
  std::vector<int64_t> n(palette.size());
  for (const colorSample& s : colors) {
    const auto i = static_cast<size_t>(nearestColor(palette, s.point));
    for (size_t c = 0; c < 4; ++c) sum[i][c] += int64_t{s.point[c]} * s.count;
    n[i] += s.count;
  }
  // An entry that no colour chose keeps its box centre.
  for (size_t i = 0; i < palette.size(); ++i)
    if (n[i] > 0)
      for (size_t c = 0; c < 4; ++c) palette[i][c] = static_cast<int>((sum[i][c] + n[i] / 2) / n[i]);
  return palette;
}

// `c` is the middle pixel. Both steps must be there and stay under 20 grey levels (10 * 20 * 20 =
// 4000), so flat areas and hard edges are not dithered.
bool smoothRamp(const rgbaPoint& a, const rgbaPoint& c, const rgbaPoint& b) {
  if (c == a || c == b) return false;
  return colorDistance(c, a) < 4000 && colorDistance(b, c) < 4000;
}

std::optional<Paletted> quantizePreview(const Picture& p, const std::vector<colorSample>& colors) {
  std::vector<rgbaPoint> palette = previewPalette(colors);
  std::unordered_map<uint32_t, int> memo;
  // Seeding the memo makes pixels that equal an entry hit it without a search.
  for (size_t i = 0; i < palette.size(); ++i) memo[Key(palette[i])] = static_cast<int>(i);
  const bool dither = p.w <= 65535;
  std::vector<std::array<int16_t, 4>> row(dither ? static_cast<size_t>(p.w) + 2 : 0);
  Paletted out{.w = p.w, .h = p.h, .idx = std::vector<uint8_t>(static_cast<size_t>(p.w) * p.h)};
  const rgbaPoint none{0, 0, 0, 0};
  // Outside the picture counts as transparent black, which is too far from an opaque pixel to form
  // a ramp across the border.
  auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= p.w || y >= p.h ? none : PointAt(p, x, y); };
  int64_t total = 0;
  for (int y = 0; y < p.h; ++y) {
    std::array<int16_t, 4> carry{};
    for (int x = 0; x < p.w; ++x) {
      const auto i = static_cast<size_t>(x);
      const rgbaPoint c = PointAt(p, x, y);
      const bool ramp =
          dither && (smoothRamp(at(x - 1, y), c, at(x + 1, y)) || smoothRamp(at(x, y - 1), c, at(x, y + 1)));
      rgbaPoint looked = c;
      if (ramp)
        for (size_t k = 0; k < 4; ++k) {
          // Slot i + 1 belongs to column i, which leaves slot 0 free for the error pushed left of
          // the first column. Errors are held to 8 either way, so the sum is at most 16 + 16 and
          // the colour moves by no more than 8.
          const auto sum = static_cast<int16_t>(row[i + 1][k] + carry[k]);
          looked[k] = std::clamp(c[k] + sum / 4, 0, 255);
        }
      int index;
      if (auto it = memo.find(Key(looked)); it != memo.end()) {
        index = it->second;
      } else {
        if (memo.size() >= 65536) return std::nullopt;
        if (palette.size() < 256) {
          // While there is room, a colour the sampling missed gets its own entry, taken from the
          // real pixel and not from the dithered value.
          palette.push_back(c);
          index = static_cast<int>(palette.size() - 1);
        } else {
          index = nearestColor(palette, looked);
        }
        memo[Key(looked)] = index;
      }
      out.idx[static_cast<size_t>(y) * p.w + i] = static_cast<uint8_t>(index);
      const rgbaPoint& q = palette[static_cast<size_t>(index)];
      const int64_t d = colorDistance(c, q);
      // Gives up on a single pixel off by more than 64 grey levels, or on a fully transparent
      // pixel that would become visible.
      if (d > 40960 || (c[3] == 0 && q[3] != 0)) return std::nullopt;
      total += d;
      if (ramp) {
        for (size_t k = 0; k < 4; ++k) {
          const auto e = static_cast<int16_t>(std::clamp(looked[k] - q[k], -8, 8));
          // Spreads the error as 2/4 right, 1/4 below and 1/4 below left. This overwrites the
          // value just read, so one row buffer serves both the current and the next row.
          row[i + 1][k] = e;
          row[i][k] = static_cast<int16_t>(row[i][k] + e);
          carry[k] = static_cast<int16_t>(2 * e);
        }
      } else {
        carry = {};
        // Clears the slot so that old error doesn't leak into a ramp further down.
        if (dither) row[i + 1] = {};
      }
    }
  }
  // Also gives up when the mean error is above that of 5 grey levels (10 * 5 * 5 = 250).
  if (total > 250 * int64_t{p.w} * p.h) return std::nullopt;
  for (const rgbaPoint& c : palette)
    out.palette.push_back({static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]),
                           static_cast<uint8_t>(c[3])});
  return out;
}

std::optional<std::string> encodePreview(const Picture& p, bool alpha, std::string& type) {
  bool friendly = false;
  const std::vector<colorSample> colors = samplePreview(p, friendly);
  std::optional<Paletted> q;
  // Transparent pictures try the palette even when unfriendly, since JPEG is closed to them and
  // the alternative is a full PNG.
  if (alpha || friendly) {
    q = quantizePreview(p, colors);
    if (q && alpha) {
      // A paletted form of a transparent picture must keep its transparency.
      std::vector<bool> used(q->palette.size());
      // Looks only at entries some pixel uses; a translucent entry left unused proves nothing.
      for (uint8_t i : q->idx) used[i] = true;
      bool seeThrough = false;
      for (size_t i = 0; i < used.size(); ++i) seeThrough = seeThrough || (used[i] && q->palette[i][3] < 255);
      if (!seeThrough) q.reset();
    }
  }
  std::optional<std::string> png;
  if (q || alpha) {
    png = q ? EncodePNG(*q) : EncodePNG(p);
    if (!png) return std::nullopt;
    type = "image/png";
    if (alpha) return png;
    // At up to a fifth of a byte per pixel, 200000 bytes for 1000x1000, the JPEG isn't even tried.
    if (png->size() <= static_cast<size_t>(p.w) * p.h / 5) return png;
  }
  std::optional<std::string> jpeg = EncodeJPEG(p, 92);
  // The PNG gives way only to a JPEG under three quarters of its size: against 400000 bytes it
  // must be below 300000. If the JPEG fails, the PNG is still returned.
  if (!png || (jpeg && 4 * jpeg->size() < 3 * png->size())) {
    type = "image/jpeg";
    return jpeg;
  }
  return png;
}

}  // namespace vesk::files
