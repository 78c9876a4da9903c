// What the fake helper streams, shared with the tests that check it: the
// fixture clips cut into frames at their access-unit delimiters, V264 and
// VAUD packets as the helper writes them, and an IMA ADPCM tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::testsupport::media {

// Turns a raw H.264 or H.265 file into one buffer per picture with a keyframe mark, and wraps
// payloads in big-endian packet headers. Audio runs from Tone through ImaEncoder to VAUDPacket.
// The packet header carries the predictor and step index the decoder starts from, so both must be
// read before Encode moves them on. The encoder keeps its state between calls, while the free
// functions depend only on their arguments or the file read.
struct Frame {
  std::string data;
  bool key = false;
};

// A file that can't be opened gives the same empty string as an empty file, and CutAccessUnits
// then returns no frames.
inline std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The frames of an Annex B stream with a delimiter before every frame.
inline std::vector<Frame> CutAccessUnits(std::string_view d, bool hevc) {
  std::vector<Frame> out;
  auto nalType = [&](size_t at) {
    const auto b = static_cast<unsigned char>(d[at]);
    // H.264 keeps the type in the low five bits; HEVC keeps it in six bits above the lowest, so
    // 0x46 gives 35.
    return hevc ? (b >> 1) & 0x3f : b & 0x1f;
  };
  const int aud = hevc ? 35 : 9;
  size_t start = std::string_view::npos;
  bool key = false;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const int t = nalType(i + 3);
    if (t == aud) {
      // A zero just before 00 00 01 belongs to a four-byte start code, so the cut moves back one
      // byte to keep it with the new frame.
      const size_t at = i > 0 && d[i - 1] == 0 ? i - 1 : i;
      // Bytes ahead of the first delimiter are dropped, and a stream without delimiters gives no
      // frames.
      if (start != std::string_view::npos) out.push_back({std::string(d.substr(start, at - start)), key});
      start = at;
      key = false;
    } else if (hevc ? (t >= 16 && t <= 21) : t == 5) {
      // One IDR slice (H.264), or one of HEVC types 16 to 21, marks the whole frame as a key.
      key = true;
    }
    // With the loop's own increment this lands on the NAL header byte.
    i += 2;
  }
  // No delimiter follows the last frame, so it is added here.
  if (start != std::string_view::npos) out.push_back({std::string(d.substr(start)), key});
  return out;
}

// Writes the low `bytes` bytes, highest first, and drops anything above them: 1920 in two bytes is
// 07 80.
inline void putBE(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string V264Packet(bool key, int width, int height, int64_t ptsUs, std::string_view codec,
                              std::string_view payload) {
  std::string s = "V264";
  s.push_back(static_cast<char>(key ? 0x01 : 0x00));
  putBE(s, static_cast<uint64_t>(width), 2);
  putBE(s, static_cast<uint64_t>(height), 2);
  putBE(s, static_cast<uint64_t>(ptsUs), 8);
  // The length has one byte, so the codec string must stay within 255 characters.
  s.push_back(static_cast<char>(codec.size()));
  s.append(codec);
  putBE(s, payload.size(), 4);
  s.append(payload);
  return s;
}

inline std::string VAUDPacket(uint8_t flags, int16_t predictor, uint8_t step, uint32_t seq, uint64_t ptsMs,
                              std::string_view payload) {
  std::string s = "VAUD";
  s.push_back(1);
  s.push_back(static_cast<char>(flags));
  putBE(s, 24000, 2);
  putBE(s, static_cast<uint16_t>(predictor), 2);
  s.push_back(static_cast<char>(step));
  s.push_back(0);
  putBE(s, seq, 4);
  putBE(s, ptsMs, 8);
  // Two bytes limit the payload to 65535; 480 samples take 240.
  putBE(s, payload.size(), 2);
  s.append(payload);
  return s;
}

// The standard IMA ADPCM encoder, two samples a byte, low nibble first.
class ImaEncoder {
 public:
  int16_t predictor() const { return static_cast<int16_t>(pred_); }
  uint8_t step() const { return static_cast<uint8_t>(index_); }

  std::string Encode(const std::vector<int16_t>& pcm) {
    // Rounds up, so an odd last sample gets a byte whose high nibble stays zero.
    std::string out((pcm.size() + 1) / 2, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) {
      const uint8_t code = encodeOne(pcm[i]);
      out[i / 2] = static_cast<char>(static_cast<uint8_t>(out[i / 2]) | (i % 2 == 0 ? code : code << 4));
    }
    return out;
  }

 private:
  // From a fresh state (step 7), sample 10 gives code 6: 10 - 7 leaves 3, which covers the half
  // step 3 and leaves 0. The predictor becomes 10 and the index 6, so the next step is 13.
  uint8_t encodeOne(int16_t sample) {
    static constexpr int kSteps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
        31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
        130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
        544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
        2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
        9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static constexpr int kIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
    const int step = kSteps[index_];
    int diff = sample - pred_;
    uint8_t code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    int delta = step >> 3;
    if (diff >= step) {
      code |= 4;
      diff -= step;
      delta += step;
    }
    if (diff >= step >> 1) {
      code |= 2;
      diff -= step >> 1;
      delta += step >> 1;
    }
    if (diff >= step >> 2) {
      code |= 1;
      delta += step >> 2;
    }
    // Follows the decoder's rebuilt value, not the true sample, so quantising errors don't pile
    // up.
    pred_ += (code & 8) ? -delta : delta;
    if (pred_ > 32767) pred_ = 32767;
    if (pred_ < -32768) pred_ = -32768;
    index_ += kIndex[code];
    // Keeps the index inside the 89-entry table for the next call.
    if (index_ < 0) index_ = 0;
    if (index_ > 88) index_ = 88;
    return code;
  }

  int pred_ = 0;
  int index_ = 0;
};

// `n` samples of a 440 Hz tone at 24000 Hz from sample `from` on.
inline std::vector<int16_t> Tone(uint64_t from, size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Phase comes from the absolute sample number, so Tone(480, 480) continues Tone(0, 480)
    // without a jump.
    const double t = static_cast<double>(from + i) / 24000.0;
    out[i] = static_cast<int16_t>(8000.0 * std::sin(2 * 3.14159265358979 * 440.0 * t));
  }
  return out;
}

}  // namespace vesk::testsupport::media
