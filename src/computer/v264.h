// The V264 packet: one encoded video frame, self-delimiting, so a stream is
// packets back to back. It travels from the native helper to the service
// and from the service to every viewer.
//
//   "V264" | flags u8 | width u16 | height u16 | pts i64 | L u8 | codec[L] | N u32 | payload[N]
//
// Integers are big-endian; flags 0x01 keyframe, 0x04 micro-dirty, 0x80
// keep-alive (22 bytes, no frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer/io.h"

namespace vesk::computer {

inline constexpr std::string_view kDefaultVideoCodec = "avc1.42E01F";
inline constexpr uint8_t kV264Key = 0x01;
inline constexpr uint8_t kV264MicroDirty = 0x04;
inline constexpr uint8_t kV264KeepAlive = 0x80;
inline constexpr size_t kV264FixedSize = 22;
inline constexpr size_t kV264MaxCodec = 64;
inline constexpr uint32_t kV264MaxPayload = 8 << 20;

// One frame in memory.
struct VideoPacket {
  uint64_t Seq = 0;         // set by the hub when it broadcasts; never on the wire
  bool Key = false;         // decodable on its own
  bool MicroDirty = false;  // a delta that repaints a small area only; never with Key
  std::string Codec;        // as browser decoders name it; "hvc1." marks HEVC
  int Width = 0;
  int Height = 0;
  int64_t PtsUs = 0;  // presentation time, microseconds
  SharedBytes Payload;
};
// A broadcast frame as every viewer's queue holds it.
using VideoPacketPtr = std::shared_ptr<const VideoPacket>;

// Writes one packet: an empty codec as "avc1.42E01F", a codec cut to 64
// bytes, sizes clamped to 0..65535; the header in one write, the payload (when
// any) in a second. The first failed write's error is returned unchanged.
[[nodiscard]] Status WriteH264StreamPacket(ByteWriter& w, const VideoPacket& p);

// Reads exactly one packet. Refuses a bad magic, a codec over 64 bytes and a
// payload of 0 (so keep-alives too) or over 8 MiB; read errors come back as
// they are (`EndOfStream` before the first byte). Nothing is resynchronised:
// a caller ends the stream on any error.
[[nodiscard]] Result<VideoPacket> ReadH264StreamPacket(ByteReader& r);

}  // namespace vesk::computer
