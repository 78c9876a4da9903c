// The send-only video tracks of a link and what they share: the SRTP writer
// underneath, the transport-wide sequence, the RTCP from the device and the
// repair policy.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotep2p/media.h"
#include "remotep2p/repair.h"
#include "remotep2p/rtcp.h"
#include "remotep2p/rtp.h"
#include "remotep2p/scope.h"

namespace vesk::remotep2p {

// Where plain RTP and RTCP go: the stack protects and sends them.
class RtpSink {
 public:
  virtual ~RtpSink() = default;
  virtual Status writeRtp(std::string_view packet) = 0;
  virtual Status writeRtcp(std::string_view packet) = 0;
};

// Retransmissions come from the last packets sent: enough for the few
// round trips a device asks within.
inline constexpr size_t kSendHistory = 1024;
inline constexpr size_t kMaxPacketWithRepair = 1160;
inline constexpr size_t kMaxPacket = 1200;

class MediaLink;

class VideoTrack {
 public:
  VideoTrack(MediaLink& link, VideoFormat format, size_t index, TrackSsrcs ssrcs);

  const VideoFormat& format() const { return format_; }
  const TrackSsrcs& ssrcs() const { return ssrcs_; }
  std::string id() const { return "video-" + std::to_string(index_); }
  bool hasRepair() const;

  // The frame meta of the last frame sent (16 bytes), for heartbeats.
  std::string meta() const;
  // The device painted the frame of RTP timestamp `ts`.
  void painted(uint32_t ts);
  uint64_t unpainted() const { return unpainted_; }
  // Where keyframe requests go while a channel drives the track.
  void setKeyRequests(Signal* s);
  // The channel ended: nothing more is written.
  void stop();

  // Internal to `Sender::SendVideo`.
  struct Frame {
    std::vector<RtpPacket> packets;
    std::string meta;
  };
  Result<Frame> packetize(std::string_view payload, int64_t ptsUs, bool keyframe, bool microDirty,
                          bool& awaitKey);
  Status write(RtpPacket packet);
  Status sendPadding();

  // From the link's RTCP reader.
  void resend(const std::vector<uint16_t>& lost);
  void keyRequest(bool pli);

 private:
  Status writeLocked(RtpPacket& packet, bool media);
  std::string senderReportLocked();

  MediaLink& link_;
  VideoFormat format_;
  size_t index_;
  TrackSsrcs ssrcs_;
  std::atomic<uint64_t> unpainted_{0};

  // The channel's serving task only.
  std::optional<Packetizer> packetizer_;
  uint8_t playoutID_ = 0;
  int64_t lastPTS_ = 0;
  uint32_t revision_ = 0;

  mutable std::mutex mu_;
  std::string meta_ = std::string(16, '\0');  // guarded by mu_
  Signal* keyRequests_ = nullptr;              // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
  std::array<std::optional<RtpPacket>, kSendHistory> history_;  // guarded by mu_
  uint16_t rtxSequence_;                                        // guarded by mu_
  std::optional<RepairEncoder> fec_;                            // guarded by mu_
  std::vector<RtpPacket> group_;                                // guarded by mu_
  uint32_t packets_ = 0, octets_ = 0, lastTimestamp_ = 0;       // guarded by mu_
  std::optional<Clock::time_point> lastReport_;                 // guarded by mu_
};

class MediaLink {
 public:
  // `fec`: the device offered FlexFEC on every video section.
  MediaLink(RtpSink* sink, bool fec);

  RtpSink* sink() const { return sink_; }
  VideoRepair* repair() { return repair_ ? &*repair_ : nullptr; }
  // The latest round trip from the device's receiver reports, in seconds.
  std::optional<double> roundTrip() const;

  std::shared_ptr<VideoTrack> addTrack(const VideoFormat& f);
  // The answer's sections for every track.
  std::vector<VideoSection> answerSections() const;
  // Removes and returns the track of section `mid`; a track serves one
  // channel at most.
  std::shared_ptr<VideoTrack> claim(std::string_view mid);

  // One compound RTCP packet from the device.
  void onRtcp(std::string_view compound);
  uint16_t nextTransportSequence() { return transportSequence_++; }

 private:
  RtpSink* sink_;
  std::optional<VideoRepair> repair_;
  std::atomic<uint16_t> transportSequence_;
  std::atomic<int64_t> rttMicros_{-1};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<VideoTrack>> tracks_;     // guarded by mu_; every track, for RTCP
  std::vector<std::shared_ptr<VideoTrack>> unclaimed_;  // guarded by mu_
};

}  // namespace vesk::remotep2p
