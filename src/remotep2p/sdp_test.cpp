/*
 * Exercises the SDP reader and writer against a browser-like offer that puts a video section ahead
 * of the data section. The tests parse that offer whole, or edit a copy of its text, and check the
 * parsed fields, the error or the lines of the answer. The edits search for exact text, so a
 * change to the shared offer can affect the cases built on it.
 */
#include "remotep2p/sdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shape of a browser's offer: a video section first, credentials at
// media level, the data section bundled with it.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:vUfr\r\n"
    "a=ice-pwd:videoPasswordOf22chars\r\n"
    "a=fingerprint:sha-256 11:22:33\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:dUfr\r\n"
    "a=ice-pwd:dataPasswordOf22chars!\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsTheDataSection) {
  auto offer = parseOffer(kOffer);
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  ASSERT_EQ(offer->media.size(), 2u);
  ASSERT_EQ(offer->application, 1u);
  // The video section has credentials of its own, so "dUfr" shows that the values come from the
  // data section and not from the first match in the text.
  const SdpMedia& app = offer->media[1];
  EXPECT_EQ(app.mid, "1");
  EXPECT_EQ(app.iceUfrag, "dUfr");
  EXPECT_EQ(app.icePwd, "dataPasswordOf22chars!");
  EXPECT_EQ(app.fingerprint, "sha-256 AA:BB:CC");
  EXPECT_EQ(app.sctpPort, 5000);
  EXPECT_EQ(app.maxMessageSize, 262144u);
  EXPECT_EQ(offer->media[0].kind, "video");
  EXPECT_EQ(offer->media[0].formats, (std::vector<std::string>{"96", "97"}));
}

TEST(Sdp, SessionLevelCredentialsApply) {
  std::string text =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\n"  // bare line feeds are read too
      "a=ice-ufrag:S\na=ice-pwd:P\na=fingerprint:SHA-256 01\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=setup:actpass\na=mid:data\na=sctp-port:5000\n";
  // The section itself has only setup, mid and sctp-port, so the ICE credentials and fingerprint
  // must come from the session level. The upper-case "SHA-256" passes the check and is stored
  // unchanged.
  auto offer = parseOffer(text);
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  EXPECT_EQ(offer->media[0].iceUfrag, "S");
  EXPECT_EQ(offer->media[0].fingerprint, "SHA-256 01");
}

TEST(Sdp, RefusesOffersItCannotAnswer) {
  // Both helpers edit the first match only. If the text is no longer in kOffer, find gives npos
  // and erase or replace throws std::out_of_range, so a stale case can't pass unnoticed.
  auto without = [](std::string_view line) {
    std::string s(kOffer);
    s.erase(s.find(line), line.size());
    return s;
  };
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string s(kOffer);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Edits meant for the data section use text found only there: "sha-256 AA" rather than
  // "sha-256", and the setup line together with "a=mid:1", because the video section has the same
  // setup line earlier. The port 99999 fails because it does not fit a uint16_t.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "sdp: missing version"},
      {"wrong version", "v=1\r\n", "sdp: missing version"},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "sdp: no media"},
      {"garbage line", "v=0\r\nhello\r\n", "sdp: malformed line"},
      {"bad port", replaced("m=application 9 ", "m=application x "), "sdp: malformed media port"},
      {"no sctp port", without("a=sctp-port:5000\r\n"), "sdp: missing sctp-port"},
      {"bad sctp port", replaced("sctp-port:5000", "sctp-port:99999"), "sdp: malformed sctp-port"},
      {"no ufrag", without("a=ice-ufrag:dUfr\r\n"), "sdp: missing ice credentials"},
      {"sha-1 only", replaced("sha-256 AA", "sha-1 AA"), "sdp: missing sha-256 fingerprint"},
      {"bad setup", replaced("a=setup:actpass\r\na=mid:1", "a=setup:holdconn\r\na=mid:1"), "sdp: bad setup role"},
      {"other data proto", replaced("UDP/DTLS/SCTP webrtc-datachannel", "TCP/DTLS/SCTP webrtc-datachannel"),
       "sdp: unsupported data section"},
      {"bad sctpmap", replaced("UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000\r\na=sctpmap:5000 other"),
       "sdp: malformed sctpmap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOffer(c.text);
    // error() may only be read when there is no value, so a failure here has to end the test.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().code, Code::kInvalid);
  }
}

TEST(Sdp, AnswerAcceptsDataAndRejectsMedia) {
  auto offer = parseOffer(kOffer);
  ASSERT_TRUE(offer.has_value());
  // The fields left out keep their defaults: SCTP port 5000, a message limit of 16384, and no
  // `videos`, which makes the answer reject the video section.
  AnswerParams p{.iceUfrag = "hU", .icePwd = "hostPassword0123456789", .fingerprint = "sha-256 DE:AD",
                 .sessionId = 7};
  // The empty relAddress keeps raddr and rport out of this candidate's line.
  p.candidates.push_back({"1", 1, 2130706431, "127.0.0.1", 50000, "host", "", 0});
  p.candidates.push_back({"2", 1, 1694498815, "203.0.113.5", 40000, "srflx", "127.0.0.1", 50000});
  auto answer = buildAnswer(*offer, p);
  ASSERT_TRUE(answer.has_value());
  // A rejected section has port 0 and names only the first of the formats 96 and 97; its mid 0 is
  // also left out of the bundle.
  EXPECT_THAT(*answer, HasSubstr("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"));
  EXPECT_THAT(*answer, HasSubstr("a=group:BUNDLE 1\r\n"));
  EXPECT_THAT(*answer, HasSubstr("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_THAT(*answer, HasSubstr("a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n"));
  EXPECT_THAT(*answer, HasSubstr("typ srflx raddr 127.0.0.1 rport 50000\r\n"));
  EXPECT_THAT(*answer, HasSubstr("a=setup:active\r\n"));
  EXPECT_THAT(*answer, HasSubstr("a=max-message-size:16384\r\n"));
  EXPECT_THAT(*answer, Not(HasSubstr("trickle")));
  // What we write we can read back.
  auto again = parseOffer(*answer);
  // The answer parses as an offer because "active" is an accepted setup role and the rejected
  // video section needs no credentials.
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->media[*again->application].iceUfrag, "hU");

  SdpOffer media{.media = offer->media, .application = std::nullopt};
  EXPECT_EQ(buildAnswer(media, p).error().message, "sdp: no data section");
}

TEST(Sdp, OlderDataSectionIsAnsweredInKind) {
  std::string text(kOffer);
  text.replace(text.find("UDP/DTLS/SCTP webrtc-datachannel"), 33, "DTLS/SCTP 5000");
  // The port moves from sctp-port into sctpmap, so parsing 5000 below depends on the older form
  // being recognised.
  text.replace(text.find("a=sctp-port:5000"), 16, "a=sctpmap:5000 webrtc-datachannel 65535");
  auto offer = parseOffer(text);
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  EXPECT_TRUE(offer->media[1].legacySctp);
  EXPECT_EQ(offer->media[1].sctpPort, 5000);
  auto answer = buildAnswer(*offer, {.iceUfrag = "u", .icePwd = "p", .fingerprint = "sha-256 00"});
  ASSERT_TRUE(answer.has_value());
  // This 5000 is the default in AnswerParams, not the offer's port. The 1024 below is likewise
  // written whatever the offer had, here 65535.
  EXPECT_THAT(*answer, HasSubstr("m=application 9 DTLS/SCTP 5000\r\n"));
  EXPECT_THAT(*answer, HasSubstr("a=sctpmap:5000 webrtc-datachannel 1024\r\n"));
  EXPECT_THAT(*answer, Not(HasSubstr("a=sctp-port")));
}

TEST(Sdp, Candidates) {
  // The upper-case "UDP" is accepted, and the trailing "generation 0" is skipped as an unknown
  // pair.
  auto c = parseCandidate("a=candidate:842163049 1 UDP 1677729535 198.51.100.7 61234 typ srflx raddr 0.0.0.0 rport 0 generation 0");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->address, "198.51.100.7");
  EXPECT_EQ(c->port, 61234);
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(c->relAddress, "0.0.0.0");
  // Each line fails for one reason: the transport is tcp, the priority is not a number, and the
  // last one ends before "typ".
  EXPECT_FALSE(parseCandidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active").has_value());
  EXPECT_FALSE(parseCandidate("candidate:1 1 udp x 10.0.0.1 9 typ host").has_value());
  EXPECT_FALSE(parseCandidate("candidate:1 1 udp 1 10.0.0.1 9").has_value());
}

}  // namespace
}  // namespace vesk::remotep2p
