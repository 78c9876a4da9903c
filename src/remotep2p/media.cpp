#include "remotep2p/media.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::remotep2p {
namespace {

const Error kUnexpectedMedia(Code::kInvalid, "unexpected media");

struct Codec {
  std::string name;  // as written
  uint32_t clock = 0;
  std::string fmtp;  // the first format line
  bool mapped = false;
};

std::map<std::string, Codec> codecMap(const SdpMedia& m) {
  std::map<std::string, Codec> map;
  for (const auto& a : m.attributes) {
    size_t sp = a.value.find(' ');
    if (sp == std::string::npos) continue;
    std::string pt = a.value.substr(0, sp);
    std::string rest = a.value.substr(sp + 1);
    if (a.name == "rtpmap" && !map[pt].mapped) {
      Codec& c = map[pt];
      c.mapped = true;
      size_t slash = rest.find('/');
      c.name = rest.substr(0, slash);
      if (slash != std::string::npos) {
        std::string_view clock = std::string_view(rest).substr(slash + 1);
        clock = clock.substr(0, clock.find('/'));
        std::from_chars(clock.data(), clock.data() + clock.size(), c.clock);
      }
    } else if (a.name == "fmtp") {
      Codec& c = map[pt];
      if (c.fmtp.empty()) c.fmtp = rest;
    }
  }
  return map;
}

uint8_t extensionID(const SdpMedia& m, std::string_view uri) {
  for (const auto& a : m.attributes) {
    if (a.name != "extmap") continue;
    auto f = std::string_view(a.value);
    size_t sp = f.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view id = f.substr(0, sp), rest = f.substr(sp + 1);
    id = id.substr(0, id.find('/'));
    rest = rest.substr(0, rest.find(' '));
    unsigned v = 0;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (ec == std::errc() && p == id.data() + id.size() && rest == uri && v >= 1 && v <= 14)
      return static_cast<uint8_t>(v);
  }
  return 0;
}

bool hasAttribute(const SdpMedia& m, std::string_view name) { return m.find(name) != nullptr; }

Result<VideoFormat> readVideo(const SdpMedia& m, bool& fec) {
  if (m.port == 0 || m.proto != "UDP/TLS/RTP/SAVPF") return Fail(kUnexpectedMedia);
  for (std::string_view a : {"rid", "ssrc", "ssrc-group", "simulcast", "inactive", "sendonly", "sendrecv"})
    if (hasAttribute(m, a)) return Fail(kUnexpectedMedia);
  if (!hasAttribute(m, "recvonly")) return Fail(kUnexpectedMedia);
  auto codecs = codecMap(m);
  std::optional<VideoFormat> chosen;
  fec = false;
  for (const auto& f : m.formats) {
    unsigned pt = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
    if (ec != std::errc() || p != f.data() + f.size() || pt > 127) return Fail(kUnexpectedMedia);
    auto it = codecs.find(f);
    if (it == codecs.end() || !it->second.mapped || it->second.clock != kVideoClockRate) return Fail(kUnexpectedMedia);
    const Codec& c = it->second;
    std::string name = AsciiLower(c.name);
    if (name == "rtx") continue;
    if (name == "flexfec-03") {
      if (fec || c.fmtp != "repair-window=10000000") return Fail(kUnexpectedMedia);
      fec = true;
      if (chosen) chosen->fecPayloadType = static_cast<int>(pt);
      continue;
    }
    bool accepted = name == "h265" || (name == "h264" && (";" + c.fmtp + ";").find(";packetization-mode=1;") !=
                                                             std::string::npos);
    if (!accepted) return Fail(kUnexpectedMedia);
    if (chosen) continue;
    VideoFormat v;
    v.mimeType = name == "h265" ? "video/H265" : "video/H264";
    v.fmtpLine = c.fmtp;
    v.mid = m.mid;
    v.payloadType = static_cast<uint8_t>(pt);
    chosen = std::move(v);
  }
  if (!chosen) return Fail(kUnexpectedMedia);
  // The rtx and FEC formats that go with the chosen one, wherever they stood.
  std::string apt = fmt::format("apt={}", chosen->payloadType);
  for (const auto& f : m.formats) {
    const Codec& c = codecs[f];
    std::string name = AsciiLower(c.name);
    if (name == "rtx" && chosen->rtxPayloadType < 0 && (";" + c.fmtp + ";").find(";" + apt + ";") != std::string::npos)
      chosen->rtxPayloadType = std::stoi(f);
    if (name == "flexfec-03" && fec) chosen->fecPayloadType = std::stoi(f);
  }
  chosen->transportCCID = extensionID(m, kTransportCCURI);
  chosen->playoutDelayID = extensionID(m, kPlayoutDelayURI);
  return *chosen;
}

}  // namespace

Result<MediaOffer> videoOffers(std::string_view text) {
  auto offer = parseOffer(text);
  if (!offer) return Fail(offer.error());
  return videoOffers(*offer);
}

Result<MediaOffer> videoOffers(const SdpOffer& offer) {
  MediaOffer out;
  std::vector<std::string> mids;
  bool application = false, allFec = true;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    const SdpAttribute* mid = m.find("mid");
    if (!mid || mid->value.empty()) return Fail(kUnexpectedMedia);
    for (const auto& seen : mids)
      if (seen == mid->value) return Fail(kUnexpectedMedia);
    mids.push_back(mid->value);
    if (m.kind == "application") {
      if (application) return Fail(kUnexpectedMedia);
      application = true;
      continue;
    }
    if (m.kind != "video" || out.formats.size() == 2) return Fail(kUnexpectedMedia);
    bool fec = false;
    auto v = readVideo(m, fec);
    if (!v) return Fail(v.error());
    v->media = i;
    allFec = allFec && fec;
    out.formats.push_back(std::move(*v));
  }
  if (!application) return Fail(kUnexpectedMedia);
  out.flexFEC = !out.formats.empty() && allFec;
  return out;
}

bool codecFits(std::string_view mime, std::string_view codec) {
  if (mime == "video/H265") return codec.starts_with("hvc1.") || codec.starts_with("hev1.");
  return codec.starts_with("avc1.");
}

VideoSection videoAnswerSection(const VideoFormat& f, size_t index, const TrackSsrcs& s, bool fec) {
  VideoSection v;
  v.media = f.media;
  v.formats = fmt::format("{}", f.payloadType);
  bool rtx = f.rtxPayloadType >= 0 && s.rtx;
  fec = fec && f.fecPayloadType >= 0 && s.fec;
  if (rtx) v.formats += fmt::format(" {}", f.rtxPayloadType);
  if (fec) v.formats += fmt::format(" {}", f.fecPayloadType);
  std::string& l = v.lines;
  std::string id = fmt::format("video-{}", index);
  l += "a=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  l += fmt::format("a=msid:{} {}\r\n", id, id);
  // Transport-wide feedback feeds the estimator, which only a link with FEC runs.
  if (f.transportCCID && fec) l += fmt::format("a=extmap:{} {}\r\n", f.transportCCID, kTransportCCURI);
  if (f.playoutDelayID) l += fmt::format("a=extmap:{} {}\r\n", f.playoutDelayID, kPlayoutDelayURI);
  l += fmt::format("a=rtpmap:{} {}/90000\r\n", f.payloadType, f.mimeType.substr(6));
  if (!f.fmtpLine.empty()) l += fmt::format("a=fmtp:{} {}\r\n", f.payloadType, f.fmtpLine);
  for (std::string_view fb : {"nack", "nack pli", "ccm fir"}) l += fmt::format("a=rtcp-fb:{} {}\r\n", f.payloadType, fb);
  if (f.transportCCID && fec) l += fmt::format("a=rtcp-fb:{} transport-cc\r\n", f.payloadType);
  if (rtx) {
    l += fmt::format("a=rtpmap:{} rtx/90000\r\na=fmtp:{} apt={}\r\n", f.rtxPayloadType, f.rtxPayloadType,
                     f.payloadType);
  }
  if (fec) {
    l += fmt::format("a=rtpmap:{} flexfec-03/90000\r\na=fmtp:{} repair-window=10000000\r\n", f.fecPayloadType,
                     f.fecPayloadType);
  }
  if (rtx) l += fmt::format("a=ssrc-group:FID {} {}\r\n", s.media, s.rtx);
  if (fec) l += fmt::format("a=ssrc-group:FEC-FR {} {}\r\n", s.media, s.fec);
  for (uint32_t ssrc : {s.media, rtx ? s.rtx : 0u, fec ? s.fec : 0u}) {
    if (!ssrc) continue;
    l += fmt::format("a=ssrc:{} cname:vesk\r\na=ssrc:{} msid:{} {}\r\n", ssrc, ssrc, id, id);
  }
  return v;
}

}  // namespace vesk::remotep2p
