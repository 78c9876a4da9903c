// RTP packets and the H.264 (RFC 6184) and H.265 (RFC 7798) packetisers of
// the video tracks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::remotep2p {

inline constexpr uint32_t kVideoClockRate = 90000;
inline constexpr size_t kRtpHeader = 12;

struct RtpExtension {
  uint8_t id = 0;  // 1 to 14: the one-byte form
  std::string data;
};

struct RtpPacket {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<RtpExtension> extensions;
  std::string payload;
  uint8_t paddingSize = 0;  // non-zero sets the padding flag

  void setExtension(uint8_t id, std::string_view data);
  const RtpExtension* extension(uint8_t id) const;
  size_t size() const;
  std::string marshal() const;
};
// Reads the one-byte extension form only, as the link writes nothing else.
[[nodiscard]] Result<RtpPacket> parseRtp(std::string_view data);

enum class VideoCodec { kH264, kH265 };

// The NAL units of an Annex B access unit, start codes removed.
std::vector<std::string_view> splitAnnexB(std::string_view au);

// One track's packetiser: sequence numbers and timestamps advance here.
class Packetizer {
 public:
  Packetizer(VideoCodec codec, size_t maxPacket, uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence,
             uint32_t firstTimestamp);
  // Every packet of one access unit at the current timestamp, the marker on
  // the last; none for an empty one.
  std::vector<RtpPacket> packetize(std::string_view accessUnit);
  // An empty packet with one byte of padding.
  RtpPacket padding();
  void advance(uint32_t ticks) { timestamp_ += ticks; }
  uint32_t timestamp() const { return timestamp_; }
  uint16_t nextSequence() const { return sequence_; }
  size_t maxPayload() const { return maxPacket_ - kRtpHeader; }

 private:
  RtpPacket next(std::string payload);
  void payloadH264(std::string_view nal, std::vector<std::string>& out) const;
  void payloadH265(std::string_view nal, std::vector<std::string>& out) const;

  VideoCodec codec_;
  size_t maxPacket_;
  uint8_t payloadType_;
  uint32_t ssrc_;
  uint16_t sequence_;
  uint32_t timestamp_;
};

// 90 kHz ticks between two frames `elapsedUs` apart: at least 1 ms and at
// most 1 s, rounded to nearest.
uint32_t timestampStep(int64_t elapsedUs);

}  // namespace vesk::remotep2p
