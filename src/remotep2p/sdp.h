// The subset of SDP a peer link needs: reading a device's offer and writing
// the host's answer. No trickle: the answer carries every candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::remotep2p {

struct SdpAttribute {
  std::string name;   // after "a=", before ":"
  std::string value;  // after ":", empty for a flag
};

struct SdpMedia {
  std::string kind;   // "audio", "video", "application"
  uint16_t port = 0;
  std::string proto;  // "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;
  // Read from the section, else from the session level.
  std::string mid, iceUfrag, icePwd, fingerprint, setup;
  uint16_t sctpPort = 0;
  uint32_t maxMessageSize = 0;
  // The older data section ("DTLS/SCTP 5000" with "a=sctpmap"), which some
  // devices still offer; the answer speaks it back.
  bool legacySctp = false;

  const SdpAttribute* find(std::string_view name) const;
  bool rejected() const { return port == 0; }
};

struct SdpOffer {
  std::vector<SdpMedia> media;
  // The data section, when the offer has one (its index in `media`).
  std::optional<size_t> application;
};

// Only "v=0" descriptions with at least one media section; the data section
// must name its ICE credentials, a SHA-256 fingerprint and an SCTP port.
[[nodiscard]] Result<SdpOffer> parseOffer(std::string_view text);

struct SdpCandidate {
  std::string foundation;
  uint32_t component = 1;
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string relAddress;
  uint16_t relPort = 0;
};
std::string candidateLine(const SdpCandidate& c);  // without "a="
// Reads "candidate:..." (with or without "a="); UDP only.
[[nodiscard]] Result<SdpCandidate> parseCandidate(std::string_view line);

// An accepted video section of the answer: its formats and the attributes
// after the transport ones.
struct VideoSection {
  size_t media = 0;  // index in the offer
  std::string formats;
  std::string lines;
};

struct AnswerParams {
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  uint64_t sessionId = 0;
  uint16_t sctpPort = 5000;
  uint32_t maxMessageSize = 16384;
  std::vector<SdpCandidate> candidates;
  std::vector<VideoSection> videos;
};
// Accepts the data section (as DTLS client: "setup:active") and the video
// sections in `videos`, all bundled on one transport; rejects every other
// media section.
[[nodiscard]] Result<std::string> buildAnswer(const SdpOffer& offer, const AnswerParams& params);

}  // namespace vesk::remotep2p
