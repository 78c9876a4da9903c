/*
 * Turns encoded access units into RTP packets and converts packets to and from bytes. packetize
 * splits the unit into NAL units, makes payloads of them, in fragments where one is too big, and
 * wraps each through next, which hands out the sequence numbers. The timestamp stays put until the
 * caller advances it, so all packets of a frame share one. marshal and parseRtp mirror each other
 * for the one-byte extension form, and marshal relies on the same size calculation as size.
 */
#include "remotep2p/rtp.h"

#include <algorithm>

#include "remotep2p/wire.h"

namespace vesk::remotep2p {

// Keeps one entry per id, replacing in place. marshal stores the length less one in four bits, so
// the data must be 1 to 16 bytes long.
void RtpPacket::setExtension(uint8_t id, std::string_view data) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data = std::string(data);
      return;
    }
  }
  extensions.push_back({id, std::string(data)});
}

// The pointer leads into the vector and may dangle once another extension is added.
const RtpExtension* RtpPacket::extension(uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

namespace {
// Four bytes of extension header, then one byte plus the data for each entry, rounded up to a
// whole word. A single entry of 2 bytes takes 4 + 4 = 8.
size_t extensionBytes(const std::vector<RtpExtension>& ext) {
  if (ext.empty()) return 0;
  size_t n = 0;
  for (const auto& e : ext) n += 1 + e.data.size();
  return 4 + (n + 3) / 4 * 4;
}
}  // namespace

size_t RtpPacket::size() const { return kRtpHeader + extensionBytes(extensions) + payload.size() + paddingSize; }

std::string RtpPacket::marshal() const {
  std::string out;
  out.reserve(size());
  out.push_back(static_cast<char>(0x80 | (paddingSize ? 0x20 : 0) | (extensions.empty() ? 0 : 0x10)));
  out.push_back(static_cast<char>((marker ? 0x80 : 0) | (payloadType & 0x7f)));
  put16(out, sequence);
  put32(out, timestamp);
  put32(out, ssrc);
  if (!extensions.empty()) {
    size_t body = extensionBytes(extensions) - 4;
    put16(out, 0xBEDE);
    put16(out, static_cast<uint16_t>(body / 4));
    size_t start = out.size();
    for (const auto& e : extensions) {
      // Id in the high half, length less one in the low: id 3 with 2 bytes gives 0x31.
      out.push_back(static_cast<char>((e.id << 4) | ((e.data.size() - 1) & 0x0f)));
      out += e.data;
    }
    // Fills up to the word boundary with zeros, which parseRtp skips as padding.
    out.resize(start + body, '\0');
  }
  out += payload;
  if (paddingSize) {
    // The last byte holds the padding length and counts itself, so a size of 1 writes that byte
    // alone.
    out.append(paddingSize - 1, '\0');
    out.push_back(static_cast<char>(paddingSize));
  }
  return out;
}

Result<RtpPacket> parseRtp(std::string_view d) {
  auto bad = [] { return Fail(Code::kInvalid, "malformed rtp"); };
  if (d.size() < kRtpHeader || (static_cast<uint8_t>(d[0]) >> 6) != 2) return bad();
  RtpPacket p;
  uint8_t b0 = static_cast<uint8_t>(d[0]);
  p.marker = static_cast<uint8_t>(d[1]) & 0x80;
  p.payloadType = static_cast<uint8_t>(d[1]) & 0x7f;
  p.sequence = get16(d, 2);
  p.timestamp = get32(d, 4);
  p.ssrc = get32(d, 8);
  // The low four bits count contributing sources of 4 bytes each, which are stepped over. The
  // check that follows also keeps `end - at` from wrapping below.
  size_t at = kRtpHeader + 4 * (b0 & 0x0f);
  if (at > d.size()) return bad();
  size_t end = d.size();
  // Padding comes off first, so that the extension and the payload are measured against the real
  // end.
  if (b0 & 0x20) {
    uint8_t pad = static_cast<uint8_t>(d.back());
    if (pad == 0 || pad > end - at) return bad();
    p.paddingSize = pad;
    end -= pad;
  }
  if (b0 & 0x10) {
    if (at + 4 > end) return bad();
    uint16_t profile = get16(d, at);
    size_t len = 4 * size_t{get16(d, at + 2)};
    size_t e = at + 4, stop = e + len;
    if (stop > end) return bad();
    if (profile == 0xBEDE) {
      while (e < stop) {
        uint8_t h = static_cast<uint8_t>(d[e]);
        if (h == 0) {
          ++e;
          continue;
        }
        uint8_t id = h >> 4;
        size_t n = (h & 0x0f) + 1;
        // Id 15 ends the entries early. The payload is still found, since its start comes from
        // `stop` and not from how far this loop got.
        if (id == 15) break;
        if (e + 1 + n > stop) return bad();
        p.extensions.push_back({id, std::string(d.substr(e + 1, n))});
        e += 1 + n;
      }
    }
    at = stop;
  }
  p.payload = std::string(d.substr(at, end - at));
  return p;
}

// The results are views into `au`, which must outlive them. Bytes before the first start code are
// dropped, and so are empty units.
std::vector<std::string_view> splitAnnexB(std::string_view au) {
  std::vector<std::string_view> nals;
  size_t i = 0, start = std::string_view::npos;
  auto close = [&](size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && au[end - 1] == '\0') --end;  // trailing zeros belong to the next start code
    if (end > start) nals.push_back(au.substr(start, end - start));
  };
  while (i + 2 < au.size()) {
    // Searching for the three-byte code finds the four-byte one too: its extra leading zero lands
    // at the end of the unit before, where `close` trims it.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start == std::string_view::npos) {
    if (!au.empty()) nals.push_back(au);  // a bare NAL unit
  } else {
    close(au.size());
  }
  return nals;
}

// maxPacket covers the RTP header and the payload; extensions set later come on top.
Packetizer::Packetizer(VideoCodec codec, size_t maxPacket, uint8_t payloadType, uint32_t ssrc,
                       uint16_t firstSequence, uint32_t firstTimestamp)
    : codec_(codec),
      maxPacket_(maxPacket),
      payloadType_(payloadType),
      ssrc_(ssrc),
      sequence_(firstSequence),
      timestamp_(firstTimestamp) {}

RtpPacket Packetizer::next(std::string payload) {
  RtpPacket p;
  p.payloadType = payloadType_;
  p.sequence = sequence_++;
  p.timestamp = timestamp_;
  p.ssrc = ssrc_;
  p.payload = std::move(payload);
  return p;
}

namespace {
// A NAL unit too big for one packet, in fragments: each is `header` (the
// payload header of the fragmentation unit), one FU header byte (start and
// end flags and the unit's type), then the next piece of `rest`.
void fragments(std::string_view header, uint8_t type, std::string_view rest, size_t maxPayload,
               std::vector<std::string>& out) {
  // maxPayload must exceed the header plus the FU byte, or chunk would be zero and the loop would
  // not advance. Callers pass only units too big for one packet, so there are at least two pieces
  // and none carries both flags. With a chunk of 1000, 2500 bytes become 1000 with the start flag,
  // 1000 with neither and 500 with the end flag.
  size_t chunk = maxPayload - header.size() - 1;
  for (size_t at = 0; at < rest.size(); at += chunk) {
    size_t n = std::min(chunk, rest.size() - at);
    uint8_t fu = type | (at == 0 ? 0x80 : 0) | (at + n == rest.size() ? 0x40 : 0);
    std::string p;
    p.reserve(header.size() + 1 + n);
    p.append(header);
    p.push_back(static_cast<char>(fu));
    p.append(rest.substr(at, n));
    out.push_back(std::move(p));
  }
}
}  // namespace

void Packetizer::payloadH264(std::string_view nal, std::vector<std::string>& out) const {
  if (nal.size() <= maxPayload()) {
    out.emplace_back(nal);
    return;
  }
  // FU-A: the indicator keeps F and NRI, the FU header carries the type.
  char indicator = static_cast<char>((static_cast<uint8_t>(nal[0]) & 0xe0) | 28);
  // The unit's own first byte is left out because the receiver rebuilds it from the two new ones:
  // 0x65 becomes indicator 0x7c and type 5, so the first FU header is 0x85.
  fragments(std::string_view(&indicator, 1), static_cast<uint8_t>(nal[0]) & 0x1f, nal.substr(1), maxPayload(), out);
}

void Packetizer::payloadH265(std::string_view nal, std::vector<std::string>& out) const {
  if (nal.size() <= maxPayload()) {
    out.emplace_back(nal);
    return;
  }
  // FU (type 49): the payload header keeps F, the layer and the temporal id.
  char header[2] = {static_cast<char>((static_cast<uint8_t>(nal[0]) & 0x81) | (49 << 1)), nal[1]};
  // Both header bytes are left out here, and the type has six bits: 0x26 0x01 becomes 0x62 0x01
  // with type 19.
  fragments(std::string_view(header, 2), (static_cast<uint8_t>(nal[0]) >> 1) & 0x3f, nal.substr(2), maxPayload(), out);
}

std::vector<RtpPacket> Packetizer::packetize(std::string_view au) {
  std::vector<std::string> payloads;
  for (std::string_view nal : splitAnnexB(au)) {
    if (codec_ == VideoCodec::kH264) {
      payloadH264(nal, payloads);
    } else {
      payloadH265(nal, payloads);
    }
  }
  // Packets are made only once all payloads are known, so the marker lands on the last packet of
  // the whole unit and not of one NAL unit.
  std::vector<RtpPacket> packets;
  packets.reserve(payloads.size());
  for (auto& p : payloads) packets.push_back(next(std::move(p)));
  if (!packets.empty()) packets.back().marker = true;
  return packets;
}

RtpPacket Packetizer::padding() {
  // Takes a sequence number like any other packet, so the receiver sees no gap, and carries the
  // current timestamp.
  RtpPacket p = next({});
  p.paddingSize = 1;
  return p;
}

uint32_t timestampStep(int64_t elapsedUs) {
  // Zero or negative time counts as 1 ms, so the step is at least 90 ticks and timestamps move on.
  int64_t us = std::clamp<int64_t>(elapsedUs, 1000, 1000000);
  // Adding half the divisor rounds to nearest: 33333 µs gives 3000 ticks, where plain division
  // would give 2999.
  return static_cast<uint32_t>((us * kVideoClockRate + 500000) / 1000000);
}

}  // namespace vesk::remotep2p
