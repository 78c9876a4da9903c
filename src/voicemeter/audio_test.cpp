/*
 * Builds WAV clips and speech-service frames byte by byte and checks the durations read back from
 * them. The clip helpers nest little-endian chunks inside a RIFF wrapper, while the frame helpers
 * put a big-endian size in front of a JSON body that may be gzipped. Both tables carry a name for
 * each row, printed when that row fails, and expect 0 wherever the input must not yield a
 * duration. The last test places one payload on each side of the inflate limit.
 */
#include <zlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "voicemeter/voicemeter.h"

namespace vesk::voicemeter {
namespace {

// Lowest byte first, as RIFF stores numbers: le(32000, 4) gives 00 7D 00 00. `bytes` must not
// exceed 4, because shifting a 32-bit value by 32 or more is undefined.
std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// Highest byte first. The index is signed so that the loop can end at -1. A negative sequence
// number arrives as its two's complement: -3 becomes FF FF FF FD.
std::string be(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// A RIFF chunk, padded to an even size.
std::string chunk(std::string_view id, std::string_view data) {
  // The size field leaves out the pad byte. "INFOabc" is written with size 7 and then one zero, so
  // a reader has to step 8 bytes to reach the next chunk.
  return std::string(id) + le(data.size(), 4) + std::string(data) + (data.size() % 2 ? std::string(1, '\0') : "");
}

// 16 kHz, 16-bit mono: 32000 bytes a second.
std::string fmtChunk() {
  return chunk("fmt ", le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2));
}
// The RIFF size counts the "WAVE" tag and the body, but not "RIFF" or the size field itself, hence
// the 4.
std::string riff(std::string body) { return "RIFF" + le(body.size() + 4, 4) + "WAVE" + body; }

// The row with too much data writes its chunk header by hand, because chunk() can only state the
// true size. The short fmt row keeps 12 bytes, which still hold a complete non-zero byte rate, so
// its 0 has to come from the chunk's length.
TEST(WAVSeconds, ReadsTheByteRateAndTheDataSize) {
  const std::string second(32000, '\0');
  struct Case {
    const char* name;
    std::string wav;
    double want;
  } cases[] = {
      {"one second", riff(fmtChunk() + chunk("data", second)), 1.0},
      {"a LIST chunk between", riff(fmtChunk() + chunk("LIST", "INFOabc") + chunk("data", second)), 1.0},
      {"half a second", riff(fmtChunk() + chunk("data", std::string(16000, '\0'))), 0.5},
      {"data before fmt", riff(chunk("data", second) + fmtChunk()), 0},
      {"data larger than the bytes", riff(fmtChunk() + "data" + le(64000, 4) + second), 0},
      {"no RIFF", "RIFX" + riff(fmtChunk() + chunk("data", second)).substr(4), 0},
      {"no WAVE", riff(fmtChunk() + chunk("data", second)).replace(8, 4, "AVI "), 0},
      {"shorter than a header", riff(fmtChunk()).substr(0, 40), 0},
      {"no data chunk", riff(fmtChunk() + chunk("LIST", std::string(20, 'x'))), 0},
      {"a fmt chunk too short", riff(chunk("fmt ", std::string(12, '\1')) + chunk("data", second)), 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(WAVSeconds(c.wav), c.want) << c.name;
}

std::string gzip(std::string_view in) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is large enough for the whole stream, so a single deflate call with Z_FINISH
  // completes it. The unused tail is cut off afterwards by total_out.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A server frame: header of one word, then the optional sequence number,
// the payload size and the payload.
std::string frame(unsigned type, unsigned flags, unsigned compression, std::string_view body,
                  std::optional<int32_t> seq = std::nullopt, int sizeSkew = 0) {
  std::string f;
  f.push_back(static_cast<char>(0x11));
  // Type in the high four bits, flags in the low four: type 9 with flags 2 gives 0x92.
  f.push_back(static_cast<char>(type << 4 | flags));
  f.push_back(static_cast<char>(0x10 | compression));
  f.push_back('\0');
  if (seq) f += be(static_cast<uint32_t>(*seq));
  // The sum is signed so that a skew of -1 can state one byte less than the body holds.
  f += be(static_cast<uint32_t>(static_cast<int64_t>(body.size()) + sizeSkew));
  f += body;
  return f;
}

// Flags 2 mark the last packet without a sequence number. With flags 1 the sign decides: -3 counts
// as final and 3 does not. The shortest row is given an explicit length of 5 because its literal
// contains zero bytes.
TEST(StreamDurationMS, OnlyTheFinalResponseCounts) {
  const std::string body = R"({"result":{"text":"好"},"audio_info":{"duration":4200}})";
  struct Case {
    const char* name;
    std::string frame;
    int64_t want;
  } cases[] = {
      {"last packet flag", frame(9, 2, 0, body), 4200},
      {"negative sequence", frame(9, 1, 0, body, -3), 4200},
      {"positive sequence", frame(9, 1, 0, body, 3), 0},
      {"flags 0", frame(9, 0, 0, body), 0},
      {"size field one byte off", frame(9, 2, 0, body, std::nullopt, 1), 0},
      {"size field one byte short", frame(9, 2, 0, body, std::nullopt, -1), 0},
      {"an error frame", frame(15, 2, 0, body), 0},
      {"gzip", frame(9, 3, 1, gzip(body), -1), 4200},
      {"keys in another case", frame(9, 2, 0, R"({"Audio_Info":{"DURATION":17}})"), 17},
      {"a fractional duration", frame(9, 2, 0, R"({"audio_info":{"duration":1.5}})"), 0},
      {"no duration", frame(9, 2, 0, R"({"audio_info":{}})"), 0},
      {"not JSON", frame(9, 2, 0, "{"), 0},
      {"unknown compression", frame(9, 2, 2, body), 0},
      {"damaged gzip", frame(9, 2, 1, gzip(body).substr(0, 12)), 0},
      {"too short", std::string("\x11\x92\x10\x00\x00", 5), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamDurationMS(c.frame), c.want) << c.name;
}

TEST(StreamDurationMS, APayloadPastTwoMiBIsRefused) {
  // The padding alone is 2097152 bytes, and the JSON around it puts the text 38 bytes over the
  // limit. Gzip shrinks the run of equal letters to a small frame, so only the inflated size can
  // cause the refusal.
  std::string big = R"({"audio_info":{"duration":9},"pad":")" + std::string(size_t{2} << 20, 'a') + "\"}";
  EXPECT_EQ(StreamDurationMS(frame(9, 2, 1, gzip(big))), 0);
  // Cutting 1000 bytes also removes the closing quote and brace, which are then put back to keep
  // the JSON valid. The result is 960 bytes below 2 MiB.
  big.resize(big.size() - 1000);
  big += "\"}";
  EXPECT_EQ(StreamDurationMS(frame(9, 2, 1, gzip(big))), 9) << "just under the limit";
}

}  // namespace
}  // namespace vesk::voicemeter
