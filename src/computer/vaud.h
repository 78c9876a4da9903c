// The VAUD packet: a 26-byte header and at most 16384 bytes of 4-bit IMA
// ADPCM mono audio. Read from the helper's audio socket, fanned out by the
// audio hub, written to HTTP audio streams and peer-link messages.
//
//   "VAUD" | version u8 | flags u8 | rate u16 | predictor i16 | step u8 | 0 |
//   seq u32 | pts ms u64 | length u16 | payload
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "computer/io.h"

namespace vesk::computer {

inline constexpr uint8_t kAudioAfterSilence = 0x01;  // the player resets its playback anchor
inline constexpr uint8_t kAudioEnd = 0x40;           // listeners stop (screen locked, stream closed)
inline constexpr uint8_t kAudioKeepAlive = 0x80;     // sent while the source is silent
inline constexpr size_t kVAUDHeaderSize = 26;
inline constexpr size_t kVAUDMaxPayload = 16384;

struct AudioPacket {
  uint8_t Version = 1;
  uint8_t Flags = 0;
  uint16_t SampleRate = 0;  // the writer puts 24000 for 0
  int16_t Predictor = 0;    // decoder state at the payload's first sample
  uint8_t StepIndex = 0;    // 0..88
  uint32_t Seq = 0;         // set by the producer
  uint64_t PtsMs = 0;       // the service's own packets: Unix milliseconds
  SharedBytes Payload;      // empty only for flags of 0x40 and above
};
// A broadcast packet as every listener's queue holds it.
using AudioPacketPtr = std::shared_ptr<const AudioPacket>;

// A packet of the service's own (an end or a keep-alive): version 1, rate
// 24000, the current time, no payload.
AudioPacket AudioControlPacket(uint8_t flags);

// Refuses a payload over 16384 bytes ("音频数据超过上限") before writing;
// version 0 is written as 1, rate 0 as 24000, a step index over 88 as 88.
// The header in one write, a non-empty payload in a second.
[[nodiscard]] Status WriteAudioStreamPacket(ByteWriter& w, const AudioPacket& p);

// Reads exactly one packet, checking magic, version, step index, length and
// an empty payload on a non-control packet, in that order.
[[nodiscard]] Result<AudioPacket> ReadAudioStreamPacket(ByteReader& r);

}  // namespace vesk::computer
