/*
 * Encodes and decodes VAUD packets and builds the control ones that carry no payload. The writer
 * replaces a zero version, a zero rate and a step index that is too high, while the reader
 * replaces nothing and refuses a wrong version or step index. Both spell out the same fixed header
 * offsets by hand, so a change of layout has to be made on both sides.
 */
#include "computer/vaud.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

namespace vesk::computer {
namespace {

constexpr uint16_t kDefaultRate = 24000;
constexpr uint8_t kMaxStepIndex = 88;

void PutBE(char* p, uint64_t v, int bytes) {
  // Fills from the last byte backwards: 24000 is 0x5DC0, so `p[1]` gets C0 and then `p[0]` gets
  // 5D.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xFF);
}

uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

AudioPacket AudioControlPacket(uint8_t flags) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return AudioPacket{
      .Version = 1,
      .Flags = flags,
      .SampleRate = kDefaultRate,
      .PtsMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
  };
}

Status WriteAudioStreamPacket(ByteWriter& w, const AudioPacket& p) {
  if (p.Payload.size() > kVAUDMaxPayload) return Fail(Code::kTooLarge, "音频数据超过上限");
  char h[kVAUDHeaderSize] = {'V', 'A', 'U', 'D'};
  h[4] = static_cast<char>(p.Version == 0 ? 1 : p.Version);
  h[5] = static_cast<char>(p.Flags);
  PutBE(h + 6, p.SampleRate == 0 ? kDefaultRate : p.SampleRate, 2);
  PutBE(h + 8, static_cast<uint16_t>(p.Predictor), 2);
  h[10] = static_cast<char>(std::min(p.StepIndex, kMaxStepIndex));
  h[11] = 0;
  PutBE(h + 12, p.Seq, 4);
  PutBE(h + 16, p.PtsMs, 8);
  // Two bytes are enough because the size was checked first: 16384 is 0x4000.
  PutBE(h + 24, p.Payload.size(), 2);
  TRY(w.Write(std::string_view(h, sizeof h)));
  if (!p.Payload.empty()) TRY(w.Write(p.Payload.view()));
  return {};
}

Result<AudioPacket> ReadAudioStreamPacket(ByteReader& r) {
  char h[kVAUDHeaderSize];
  TRY(ReadFull(r, h, sizeof h, ReadAt::kPacketStart));
  if (std::string_view(h, 4) != "VAUD")
    return Fail(Code::kInvalid, "无效的音频帧魔数 " + QuoteBytes(std::string_view(h, 4)));
  AudioPacket p;
  p.Version = static_cast<uint8_t>(h[4]);
  p.Flags = static_cast<uint8_t>(h[5]);
  // A rate of 0 is kept as 0 here; only the writer puts in the default.
  p.SampleRate = static_cast<uint16_t>(GetBE(h + 6, 2));
  // The sign comes back through the 16-bit cast: FF FE reads as 65534 and becomes -2.
  p.Predictor = static_cast<int16_t>(static_cast<uint16_t>(GetBE(h + 8, 2)));
  p.StepIndex = static_cast<uint8_t>(h[10]);
  p.Seq = static_cast<uint32_t>(GetBE(h + 12, 4));
  p.PtsMs = GetBE(h + 16, 8);
  const size_t n = GetBE(h + 24, 2);
  if (p.Version != 1) return Fail(Code::kInvalid, fmt::format("不支持的音频帧版本 {}", p.Version));
  if (p.StepIndex > kMaxStepIndex) return Fail(Code::kInvalid, fmt::format("音频帧步长索引越界：{}", p.StepIndex));
  if (n > kVAUDMaxPayload) return Fail(Code::kInvalid, fmt::format("音频帧大小异常：{} 字节", n));
  if (n == 0) {
    // Compares by value, not by bit: flags 0x01 with no payload is refused, 0x40 and 0x80 pass. A
    // control packet that does have a payload is read like any other.
    if (p.Flags < kAudioEnd) return Fail(Code::kInvalid, "音频数据不能为空");
    return p;
  }
  std::string payload(n, '\0');
  TRY(ReadFull(r, payload.data(), n, ReadAt::kInsidePacket));
  p.Payload = SharedBytes(std::move(payload));
  return p;
}

}  // namespace vesk::computer
