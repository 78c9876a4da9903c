// The RTCP the host writes (sender reports) and reads from a device (receiver
// reports, NACK, PLI, FIR and transport-wide feedback).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::remotep2p {

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpTransportFeedback = 205;
inline constexpr uint8_t kRtcpPayloadFeedback = 206;

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  uint32_t lastSR = 0;       // middle 32 bits of the sender report's NTP time
  uint32_t sinceLastSR = 0;  // 1/65536 s
};

// One transport-wide feedback: the arrival of each reported sequence number,
// in microseconds on the device's clock, or none for a packet not received.
struct TransportFeedback {
  uint16_t baseSequence = 0;
  std::vector<std::optional<int64_t>> arrivals;
};

struct RtcpEvents {
  std::function<void(const ReportBlock&)> onReport;
  std::function<void(uint32_t mediaSsrc, const std::vector<uint16_t>& lost)> onNack;
  std::function<void(uint32_t mediaSsrc)> onPli;
  std::function<void(uint32_t mediaSsrc)> onFir;
  std::function<void(const TransportFeedback&)> onTransportFeedback;
};

// Walks one compound packet: while 4 bytes remain, a packet of (length + 1)
// × 4 bytes; one longer than what remains ends the walk. Packets too short for
// their kind are skipped.
void readRtcp(std::string_view compound, const RtcpEvents& events);

// Middle 32 bits of an NTP time, as sender reports echo them.
uint32_t ntpMiddle(uint64_t ntp);
uint64_t ntpNow();
std::string senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, uint32_t packets, uint32_t octets);
// Round trip from a report block received at `nowNtp`, in seconds; none
// before the device has seen a sender report.
std::optional<double> roundTrip(const ReportBlock& b, uint64_t nowNtp);

// Writers the tests feed back, as a device would send them.
std::string receiverReport(uint32_t sender, const ReportBlock& b);
std::string nackPacket(uint32_t sender, uint32_t media, const std::vector<uint16_t>& lost);
std::string pliPacket(uint32_t sender, uint32_t media);
std::string firPacket(uint32_t sender, uint32_t media, uint8_t seq);
std::string transportFeedbackPacket(uint32_t sender, const TransportFeedback& fb, uint8_t count);

}  // namespace vesk::remotep2p
