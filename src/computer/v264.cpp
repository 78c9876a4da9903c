/*
 * Turns a `VideoPacket` into V264 bytes and back. The writer builds the whole header in memory
 * before its first write. The reader needs three reads, since the codec length that ends the first
 * sizes the second, and the payload length that ends the second sizes the third. Neither keeps
 * state between calls, so only the stream's position carries over from one packet to the next.
 */
#include "computer/v264.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesk::computer {
namespace {

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  // Without the unsigned cast a byte such as 0xE0 could sign-extend and fill the upper bits of `v`
  // with ones.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A bare cast would wrap 70000 to 4464; here it becomes 65535, and -1 becomes 0.
uint16_t ClampSize(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

}  // namespace

Status WriteH264StreamPacket(ByteWriter& w, const VideoPacket& p) {
  std::string_view codec = p.Codec.empty() ? kDefaultVideoCodec : std::string_view(p.Codec);
  codec = codec.substr(0, kV264MaxCodec);
  // Key wins: a packet with both marks set goes out as 0x01, and the reader applies the same rule
  // to incoming flags.
  const uint8_t flags = p.Key ? kV264Key : (p.MicroDirty ? kV264MicroDirty : 0);

  std::string header;
  header.reserve(kV264FixedSize + codec.size());
  header += "V264";
  header += static_cast<char>(flags);
  PutBE(header, ClampSize(p.Width), 2);
  PutBE(header, ClampSize(p.Height), 2);
  PutBE(header, static_cast<uint64_t>(p.PtsUs), 8);
  header += static_cast<char>(codec.size());
  header += codec;
  PutBE(header, p.Payload.size(), 4);
  TRY(w.Write(header));
  if (!p.Payload.empty()) TRY(w.Write(p.Payload.view()));
  return {};
}

Result<VideoPacket> ReadH264StreamPacket(ByteReader& r) {
  // Magic 4, flags 1, width 2, height 2, pts 8 and codec length 1 make 18.
  char head[18];
  TRY(ReadFull(r, head, sizeof head, ReadAt::kPacketStart));
  if (std::string_view(head, 4) != "V264")
    return Fail(Code::kInvalid, "无效的视频帧魔数 " + QuoteBytes(std::string_view(head, 4)));
  const uint8_t flags = static_cast<uint8_t>(head[4]);
  const size_t codecLen = static_cast<unsigned char>(head[17]);
  if (codecLen > kV264MaxCodec) return Fail(Code::kInvalid, "视频编码标识长度越界");

  // Codec and payload length share one read: an 11-byte codec takes 15 bytes, with the length at
  // `rest + 11`.
  char rest[kV264MaxCodec + 4];
  TRY(ReadFull(r, rest, codecLen + 4, ReadAt::kInsidePacket));
  const uint64_t n = GetBE(rest + codecLen, 4);
  if (n == 0 || n > kV264MaxPayload) return Fail(Code::kInvalid, fmt::format("视频帧大小异常：{} 字节", n));
  // Allocated only after the check, at its exact size.
  std::string payload(n, '\0');
  TRY(ReadFull(r, payload.data(), n, ReadAt::kInsidePacket));

  VideoPacket p;
  p.Key = (flags & kV264Key) != 0;
  p.MicroDirty = !p.Key && (flags & kV264MicroDirty) != 0;
  p.Codec.assign(rest, codecLen);
  p.Width = static_cast<int>(GetBE(head + 5, 2));
  p.Height = static_cast<int>(GetBE(head + 7, 2));
  p.PtsUs = static_cast<int64_t>(GetBE(head + 9, 8));
  p.Payload = SharedBytes(std::move(payload));
  return p;
}

}  // namespace vesk::computer
