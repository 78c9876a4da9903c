/*
 * Reads an SDP offer into a structure and writes the answer from that structure and the host's
 * parameters. parseOffer first collects sections and raw attributes line by line, then resolves
 * credentials and ports for each section, and checks the data section last. buildAnswer relies on
 * the `application` index chosen there. Candidate lines have their own reader and writer, and
 * buildAnswer uses the writer. Refusals are kInvalid errors whose message starts with "sdp: ".
 */
#include "remotep2p/sdp.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::remotep2p {
namespace {

// The whole string must be a number that fits T, so "", "9x" and, for a uint16_t, "99999" all
// fail.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Runs of spaces count as one separator and give no empty fields. The views point into `s`, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::unexpected<Error> bad(std::string msg) { return Fail(Code::kInvalid, "sdp: " + msg); }

}  // namespace

const SdpAttribute* SdpMedia::find(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

Result<SdpOffer> parseOffer(std::string_view text) {
  SdpOffer offer;
  std::vector<SdpAttribute> session;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return bad("malformed line");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (line != "v=0") return bad("missing version");
      first = false;
      continue;
    }
    if (type == 'm') {
      auto f = fields(value);
      if (f.size() < 3) return bad("malformed media line");
      SdpMedia m;
      m.kind = std::string(f[0]);
      // A port may carry a count, as in "9/2"; only the part before the slash is read.
      std::string_view port = f[1].substr(0, f[1].find('/'));
      if (!parseNumber(port, m.port)) return bad("malformed media port");
      m.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
      offer.media.push_back(std::move(m));
    } else if (type == 'a') {
      // Only the first colon splits, so a fingerprint's value keeps its own colons. Without a
      // colon the whole text is the name.
      size_t colon = value.find(':');
      SdpAttribute a{std::string(value.substr(0, colon)),
                     colon == std::string_view::npos ? std::string() : std::string(value.substr(colon + 1))};
      (offer.media.empty() ? session : offer.media.back().attributes).push_back(std::move(a));
    }
  }
  if (first) return bad("missing version");
  if (offer.media.empty()) return bad("no media");
  // A section's own attribute wins even when its value is empty; the session level is asked only
  // when the name is absent.
  auto lookup = [&](const SdpMedia& m, std::string_view name) -> std::string {
    if (auto* a = m.find(name)) return a->value;
    for (const auto& a : session)
      if (a.name == name) return a.value;
    return {};
  };
  // This needs a pass of its own, since a section's attributes follow its media line.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    SdpMedia& m = offer.media[i];
    m.mid = lookup(m, "mid");
    m.iceUfrag = lookup(m, "ice-ufrag");
    m.icePwd = lookup(m, "ice-pwd");
    m.fingerprint = lookup(m, "fingerprint");
    m.setup = lookup(m, "setup");
    if (auto* a = m.find("sctp-port"); a && !parseNumber(std::string_view(a->value), m.sctpPort))
      return bad("malformed sctp-port");
    if (auto* a = m.find("max-message-size");
        a && !parseNumber(std::string_view(a->value), m.maxMessageSize))
      return bad("malformed max-message-size");
    // The older form names the port in sctpmap: "5000 webrtc-datachannel 65535" gives 5000,
    // replacing any sctp-port value. With neither attribute the port stays 0, which is refused
    // below for the data section.
    if (m.kind == "application" && m.proto == "DTLS/SCTP") {
      m.legacySctp = true;
      if (auto* a = m.find("sctpmap")) {
        auto f = fields(a->value);
        if (f.size() < 2 || f[1] != "webrtc-datachannel" || !parseNumber(f[0], m.sctpPort))
          return bad("malformed sctpmap");
      }
    }
    // The first application section with a nonzero port becomes the data section; later ones just
    // stay in `media`.
    if (m.kind == "application" && !offer.application && !m.rejected()) offer.application = i;
  }
  // An offer without a usable data section still parses; buildAnswer is what refuses it.
  // Credentials of other sections are not checked.
  if (offer.application) {
    const SdpMedia& app = offer.media[*offer.application];
    bool current = app.proto == "UDP/DTLS/SCTP" && !app.formats.empty() && app.formats[0] == "webrtc-datachannel";
    if (!current && !app.legacySctp) return bad("unsupported data section");
    if (app.sctpPort == 0) return bad("missing sctp-port");
    if (app.iceUfrag.empty() || app.icePwd.empty()) return bad("missing ice credentials");
    // The hash name is compared without regard to case, but the fingerprint is stored as received.
    if (!AsciiLower(app.fingerprint).starts_with("sha-256 ")) return bad("missing sha-256 fingerprint");
    if (app.setup != "actpass" && app.setup != "passive" && app.setup != "active")
      return bad("bad setup role");
  }
  return offer;
}

std::string candidateLine(const SdpCandidate& c) {
  std::string s = fmt::format("candidate:{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority,
                              c.address, c.port, c.type);
  if (!c.relAddress.empty()) s += fmt::format(" raddr {} rport {}", c.relAddress, c.relPort);
  return s;
}

Result<SdpCandidate> parseCandidate(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return bad("not a candidate");
  auto f = fields(line.substr(10));
  if (f.size() < 8 || f[6] != "typ") return bad("malformed candidate");
  SdpCandidate c;
  c.foundation = std::string(f[0]);
  // The numbers are checked before the transport, so a tcp line with a bad number is reported as
  // malformed.
  if (!parseNumber(f[1], c.component) || !parseNumber(f[3], c.priority) || !parseNumber(f[5], c.port))
    return bad("malformed candidate");
  if (AsciiLower(f[2]) != "udp") return bad("not a udp candidate");
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  // Name and value pairs follow the type. Unknown names are skipped, and a last name without a
  // value is ignored.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") c.relAddress = std::string(f[i + 1]);
    if (f[i] == "rport" && !parseNumber(f[i + 1], c.relPort)) return bad("malformed candidate");
  }
  return c;
}

// Writes one section for each offered one, in the same order, because SDP matches an answer to its
// offer by position. An offered setup of "active" is answered with "passive"; "actpass" and
// "passive" are answered with "active".
Result<std::string> buildAnswer(const SdpOffer& offer, const AnswerParams& p) {
  if (!offer.application) return bad("no data section");
  std::string out = fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", p.sessionId);
  auto video = [&](size_t i) -> const VideoSection* {
    for (const auto& v : p.videos)
      if (v.media == i) return &v;
    return nullptr;
  };
  std::string bundle;
  // Only accepted sections that have a mid join the bundle: accepting just a data section with mid
  // "1" gives "a=group:BUNDLE 1".
  for (size_t i = 0; i < offer.media.size(); ++i) {
    if ((i == *offer.application || video(i)) && !offer.media[i].mid.empty()) bundle += " " + offer.media[i].mid;
  }
  if (!bundle.empty()) out += fmt::format("a=group:BUNDLE{}\r\n", bundle);
  out += "a=msid-semantic: WMS\r\n";
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    const VideoSection* v = video(i);
    if (i != *offer.application && !v) {
      // Rejected: port 0 and the offer's first format, as an answer must name one.
      out += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.kind, m.proto,
                         m.formats.empty() ? std::string("0") : m.formats[0]);
      if (!m.mid.empty()) out += fmt::format("a=mid:{}\r\n", m.mid);
      out += "a=inactive\r\n";
      continue;
    }
    if (v) {
      // Port 9 is a placeholder; the candidates below carry the real addresses and ports.
      out += fmt::format("m=video 9 UDP/TLS/RTP/SAVPF {}\r\nc=IN IP4 0.0.0.0\r\n", v->formats);
    } else if (m.legacySctp) {
      out += fmt::format("m=application 9 DTLS/SCTP {}\r\nc=IN IP4 0.0.0.0\r\n", p.sctpPort);
    } else {
      out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    }
    // Accepted sections repeat the same candidates and credentials, as they share one transport.
    for (const auto& c : p.candidates) out += fmt::format("a={}\r\n", candidateLine(c));
    out += "a=end-of-candidates\r\n";
    out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", p.iceUfrag, p.icePwd);
    out += fmt::format("a=fingerprint:{}\r\n", p.fingerprint);
    // The offerer lets us choose; we take the DTLS client side.
    // One transport for every section: the data section's role holds.
    out += fmt::format("a=setup:{}\r\n", offer.media[*offer.application].setup == "active" ? "passive" : "active");
    if (!m.mid.empty()) out += fmt::format("a=mid:{}\r\n", m.mid);
    if (v) {
      // Inserted as it is, so `lines` must bring its own line endings.
      out += v->lines;
    } else if (m.legacySctp) {
      out += fmt::format("a=sctpmap:{} webrtc-datachannel 1024\r\n", p.sctpPort);
    } else {
      out += fmt::format("a=sctp-port:{}\r\n", p.sctpPort);
    }
    if (!v) out += fmt::format("a=max-message-size:{}\r\n", p.maxMessageSize);
  }
  return out;
}

}  // namespace vesk::remotep2p
