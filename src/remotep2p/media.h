// The video sections of a device's offer and the host's answer to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotep2p/rtp.h"
#include "remotep2p/sdp.h"

namespace vesk::remotep2p {

inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// One video section's capability and what the answer repeats of it.
struct VideoFormat {
  std::string mimeType;  // "video/H264" or "video/H265"
  uint32_t clockRate = kVideoClockRate;
  std::string fmtpLine;  // the format's first format line
  size_t media = 0;      // index of its section in the offer
  std::string mid;
  uint8_t payloadType = 0;
  int rtxPayloadType = -1;  // the rtx format whose apt names it
  int fecPayloadType = -1;  // the accepted flexfec-03 format
  uint8_t transportCCID = 0, playoutDelayID = 0;  // offered header extensions, 0 = none
  VideoCodec codec() const { return mimeType == "video/H265" ? VideoCodec::kH265 : VideoCodec::kH264; }
};

struct MediaOffer {
  std::vector<VideoFormat> formats;  // at most 2, in section order
  bool flexFEC = false;              // every video section offered FlexFEC-03
};

// Fails with "unexpected media" for any offer outside the rules, or with the
// parse error.
[[nodiscard]] Result<MediaOffer> videoOffers(std::string_view offer);
[[nodiscard]] Result<MediaOffer> videoOffers(const SdpOffer& offer);

// Whether a frame's codec text ("avc1.…", "hvc1.…", "hev1.…") fits a track.
bool codecFits(std::string_view mimeType, std::string_view codec);

struct TrackSsrcs {
  uint32_t media = 0, rtx = 0, fec = 0;  // rtx and fec 0 when not sent
};
// The answer's section for one track: send-only, with its formats, feedback,
// extensions and SSRCs.
VideoSection videoAnswerSection(const VideoFormat& f, size_t index, const TrackSsrcs& ssrcs, bool fec);

}  // namespace vesk::remotep2p
