#include "remotep2p/fec.h"

#include <algorithm>

#include "remotep2p/wire.h"

namespace vesk::remotep2p {
namespace {
constexpr size_t kFecHeader = 20;  // with one SSRC and the 15-bit mask
}

FlexFecEncoder::FlexFecEncoder(uint8_t payloadType, uint32_t ssrc, uint32_t mediaSsrc, uint16_t firstSequence)
    : payloadType_(payloadType), ssrc_(ssrc), mediaSsrc_(mediaSsrc), sequence_(firstSequence) {}

std::vector<RtpPacket> FlexFecEncoder::encode(std::span<const RtpPacket> media) {
  if (media.empty()) return {};
  // Groups are cut in sending order, so the first packet is the base.
  uint16_t base = media[0].sequence;
  uint16_t mask = 0;
  for (const auto& m : media) {
    uint16_t off = static_cast<uint16_t>(m.sequence - base);
    if (off > 14) return {};
    mask |= 1u << (14 - off);
  }
  uint8_t b0 = 0, b1 = 0;
  uint16_t length = 0;
  uint32_t ts = 0;
  std::string body;
  for (const auto& m : media) {
    std::string wire = m.marshal();
    b0 ^= static_cast<uint8_t>(wire[0]);
    b1 ^= static_cast<uint8_t>(wire[1]);
    length ^= static_cast<uint16_t>(wire.size() - kRtpHeader);
    ts ^= m.timestamp;
    if (body.size() < wire.size() - kRtpHeader) body.resize(wire.size() - kRtpHeader, '\0');
    for (size_t i = kRtpHeader; i < wire.size(); ++i) body[i - kRtpHeader] ^= wire[i];
  }
  std::string h;
  h.reserve(kFecHeader + body.size());
  h.push_back(static_cast<char>(b0 & 0x3f));  // R and F clear: a repair packet with a 15-bit mask
  h.push_back(static_cast<char>(b1));
  put16(h, length);
  put32(h, ts);
  put32(h, 1u << 24);  // one protected SSRC
  put32(h, mediaSsrc_);
  put16(h, base);
  put16(h, static_cast<uint16_t>(0x8000 | mask));
  RtpPacket p;
  p.payloadType = payloadType_;
  p.sequence = sequence_++;
  p.timestamp = media.back().timestamp;
  p.ssrc = ssrc_;
  p.payload = h + body;
  return {std::move(p)};
}

Result<RtpPacket> recoverFlexFec(const RtpPacket& repair, std::span<const RtpPacket> received) {
  std::string_view f = repair.payload;
  if (f.size() < kFecHeader) return Fail(Code::kInvalid, "short repair packet");
  uint16_t base = get16(f, 16), mask = get16(f, 18) & 0x7fff;
  uint8_t b0 = static_cast<uint8_t>(f[0]), b1 = static_cast<uint8_t>(f[1]);
  uint16_t length = get16(f, 2);
  uint32_t ts = get32(f, 4);
  std::string body(f.substr(kFecHeader));
  std::vector<bool> have(15);
  for (const auto& m : received) {
    uint16_t off = static_cast<uint16_t>(m.sequence - base);
    if (off > 14 || !(mask & (1u << (14 - off)))) continue;
    have[off] = true;
    std::string wire = m.marshal();
    b0 ^= static_cast<uint8_t>(wire[0]);
    b1 ^= static_cast<uint8_t>(wire[1]);
    length ^= static_cast<uint16_t>(wire.size() - kRtpHeader);
    ts ^= m.timestamp;
    for (size_t i = kRtpHeader; i < wire.size() && i - kRtpHeader < body.size(); ++i) body[i - kRtpHeader] ^= wire[i];
  }
  int missing = -1;
  for (int off = 0; off < 15; ++off) {
    if (!(mask & (1u << (14 - off))) || have[off]) continue;
    if (missing >= 0) return Fail(Code::kInvalid, "more than one packet missing");
    missing = off;
  }
  if (missing < 0 || length > body.size()) return Fail(Code::kInvalid, "nothing to recover");
  std::string wire;
  wire.push_back(static_cast<char>(0x80 | (b0 & 0x3f)));
  wire.push_back(static_cast<char>(b1));
  put16(wire, static_cast<uint16_t>(base + missing));
  put32(wire, ts);
  put32(wire, get32(f, 12));
  wire += body.substr(0, length);
  return parseRtp(wire);
}

}  // namespace vesk::remotep2p
