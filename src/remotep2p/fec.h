// FlexFEC-03 (draft-ietf-payload-flexible-fec-scheme-03): one XOR repair
// packet over a group of media packets of one stream, on its own SSRC.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "remotep2p/rtp.h"

namespace vesk::remotep2p {

inline constexpr uint8_t kFlexFecPayloadType = 49;
inline constexpr size_t kFecGroup = 5;

class FlexFecEncoder {
 public:
  FlexFecEncoder(uint8_t payloadType, uint32_t ssrc, uint32_t mediaSsrc, uint16_t firstSequence);
  // One repair packet for `media` (at most 15 consecutive sequence numbers).
  std::vector<RtpPacket> encode(std::span<const RtpPacket> media);

 private:
  uint8_t payloadType_;
  uint32_t ssrc_, mediaSsrc_;
  uint16_t sequence_;
};

// Rebuilds the one missing packet of a group from the others and its repair
// packet: what a receiver does, kept for the tests.
[[nodiscard]] Result<RtpPacket> recoverFlexFec(const RtpPacket& repair, std::span<const RtpPacket> received);

}  // namespace vesk::remotep2p
