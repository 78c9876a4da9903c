#include "remotep2p/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kData =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:dUfr\r\n"
    "a=ice-pwd:dataPasswordOf22chars!\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:{MID}\r\n"
    "a=sctp-port:5000\r\n";

struct VideoOpts {
  std::string mid = "1";
  std::string port = "9";
  std::string direction = "recvonly";
  std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  std::string fec = "repair-window=10000000";  // empty: no FlexFEC
  std::string extra;                           // more attribute lines
  std::string codec = "H264";
};

std::string replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string data(const std::string& mid) { return replace(kData, "{MID}", mid); }

std::string video(const VideoOpts& o) {
  std::string s = "m=video " + o.port + " UDP/TLS/RTP/SAVPF 102 103" + (o.fec.empty() ? "" : " 49") + "\r\n";
  s += "c=IN IP4 0.0.0.0\r\na=mid:" + o.mid + "\r\n";
  if (!o.direction.empty()) s += "a=" + o.direction + "\r\n";
  s += "a=rtcp-mux\r\n";
  s += "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  s += "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n";
  s += "a=rtpmap:102 " + o.codec + "/90000\r\n";
  s += "a=rtcp-fb:102 nack\r\n";
  s += "a=fmtp:102 " + o.h264 + "\r\n";
  s += "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
  if (!o.fec.empty()) s += "a=rtpmap:49 flexfec-03/90000\r\na=fmtp:49 " + o.fec + "\r\n";
  return s + o.extra;
}

std::string offer(const std::vector<std::string>& sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& m : sections) s += m;
  return s;
}

TEST(VideoOffers, RulesOfTheSections) {
  VideoOpts plain;
  VideoOpts second;
  second.mid = "2";
  struct Row {
    const char* name;
    std::string sdp;
    bool ok;
    size_t tracks = 0;
    bool fec = false;
  };
  auto with = [](auto f) {
    VideoOpts o;
    f(o);
    return video(o);
  };
  std::vector<Row> rows = {
      {"data and one video", offer({data("0"), video(plain)}), true, 1, true},
      {"video before data", offer({video(plain), data("0")}), true, 1, true},
      {"data and two videos", offer({data("0"), video(plain), video(second)}), true, 2, true},
      {"only a data section", offer({data("0")}), true, 0, false},
      {"two data sections", offer({data("0"), data("5")}), false},
      {"three videos", offer({data("0"), video(plain), video(second), with([](auto& o) { o.mid = "3"; })}), false},
      {"no recvonly", offer({data("0"), with([](auto& o) { o.direction = ""; })}), false},
      {"sendrecv", offer({data("0"), with([](auto& o) { o.direction = "sendrecv"; })}), false},
      {"recvonly and sendonly", offer({data("0"), with([](auto& o) { o.extra = "a=sendonly\r\n"; })}), false},
      {"inactive", offer({data("0"), with([](auto& o) { o.extra = "a=inactive\r\n"; })}), false},
      {"ssrc", offer({data("0"), with([](auto& o) { o.extra = "a=ssrc:1 cname:x\r\n"; })}), false},
      {"ssrc-group", offer({data("0"), with([](auto& o) { o.extra = "a=ssrc-group:FID 1 2\r\n"; })}), false},
      {"simulcast", offer({data("0"), with([](auto& o) { o.extra = "a=simulcast:recv a;b\r\n"; })}), false},
      {"rid", offer({data("0"), with([](auto& o) { o.extra = "a=rid:a recv\r\n"; })}), false},
      {"port 0", offer({data("0"), with([](auto& o) { o.port = "0"; })}), false},
      {"packetization-mode 0", offer({data("0"), with([](auto& o) { o.h264 = "packetization-mode=0"; })}), false},
      {"packetization-mode 1 alone", offer({data("0"), with([](auto& o) { o.h264 = "packetization-mode=1"; })}), true,
       1, true},
      {"packetization-mode 10", offer({data("0"), with([](auto& o) { o.h264 = "packetization-mode=10"; })}), false},
      {"H.265 lower case", offer({data("0"), with([](auto& o) { o.codec = "h265"; })}), true, 1, true},
      {"VP8 only", offer({data("0"), with([](auto& o) { o.codec = "VP8"; })}), false},
      {"another repair window", offer({data("0"), with([](auto& o) { o.fec = "repair-window=200000"; })}), false},
      {"FEC on one of two", offer({data("0"), video(plain), with([](auto& o) { o.mid = "2", o.fec = ""; })}), true,
       2, false},
      {"no FEC", offer({data("0"), with([](auto& o) { o.fec = ""; })}), true, 1, false},
      {"no data section", offer({video(plain)}), false},
      {"a repeated mid", offer({data("1"), video(plain)}), false},
      {"audio", offer({data("0"), "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=recvonly\r\n"
                                  "a=rtpmap:111 opus/48000/2\r\n"}),
       false},
      {"wrong protocol", offer({data("0"), replace(video(plain), "UDP/TLS/RTP/SAVPF", "RTP/AVP")}), false},
      {"a 90 kHz codec that is not", offer({data("0"), replace(video(plain), "rtx/90000", "rtx/8000")}), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = videoOffers(r.sdp);
    ASSERT_EQ(got.has_value(), r.ok) << (got ? "" : got.error().message);
    if (!r.ok) {
      EXPECT_EQ(got.error().message, "unexpected media");
      continue;
    }
    EXPECT_EQ(got->formats.size(), r.tracks);
    EXPECT_EQ(got->flexFEC, r.fec);
  }
}

TEST(VideoOffers, FormatOfTheSection) {
  VideoOpts o;
  o.h264 = "profile-level-id=42e01f;packetization-mode=1";
  auto got = videoOffers(offer({data("0"), video(o)}));
  ASSERT_TRUE(got) << got.error().message;
  const VideoFormat& f = got->formats[0];
  EXPECT_EQ(f.mimeType, "video/H264");
  EXPECT_EQ(f.clockRate, 90000u);
  EXPECT_EQ(f.fmtpLine, "profile-level-id=42e01f;packetization-mode=1");
  EXPECT_EQ(f.payloadType, 102);
  EXPECT_EQ(f.rtxPayloadType, 103);
  EXPECT_EQ(f.fecPayloadType, 49);
  EXPECT_EQ(f.transportCCID, 3);
  EXPECT_EQ(f.playoutDelayID, 6);
  EXPECT_EQ(f.mid, "1");
  EXPECT_EQ(f.media, 1u);
}

TEST(VideoOffers, CodecTextsPerTrack) {
  struct Row {
    std::string mime, codec;
    bool fits;
  };
  for (const Row& r : std::vector<Row>{{"video/H265", "hev1.1.6.L93.B0", true},
                                       {"video/H265", "hvc1.1.6.L93.B0", true},
                                       {"video/H265", "avc1.42e01f", false},
                                       {"video/H264", "avc1.42e01f", true},
                                       {"video/H264", "hvc1.1.6.L93.B0", false},
                                       {"video/H264", "", false}}) {
    EXPECT_EQ(codecFits(r.mime, r.codec), r.fits) << r.mime << " " << r.codec;
  }
}

TEST(VideoOffers, AnswerSectionRepeatsTheOffer) {
  auto got = videoOffers(offer({data("0"), video({})}));
  ASSERT_TRUE(got);
  auto sdp = parseOffer(offer({data("0"), video({})}));
  ASSERT_TRUE(sdp);
  AnswerParams p{"u", "p", "sha-256 AA", 7};
  p.videos.push_back(videoAnswerSection(got->formats[0], 0, {11, 22, 33}, true));
  auto answer = buildAnswer(*sdp, p);
  ASSERT_TRUE(answer);
  for (std::string_view line : {"a=group:BUNDLE 0 1\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102 103 49\r\n",
                                "a=sendonly\r\n", "a=msid:video-0 video-0\r\n", "a=ssrc-group:FID 11 22\r\n",
                                "a=ssrc-group:FEC-FR 11 33\r\n", "a=fmtp:49 repair-window=10000000\r\n",
                                "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
                                "a=rtcp-fb:102 transport-cc\r\n", "a=rtcp-fb:102 nack pli\r\n",
                                "a=rtcp-fb:102 ccm fir\r\n"})
    EXPECT_THAT(*answer, HasSubstr(std::string(line)));
  EXPECT_THAT(*answer, Not(HasSubstr("recvonly")));

  // Without FEC on the link the FEC format and its group stay out.
  p.videos = {videoAnswerSection(got->formats[0], 0, {11, 22, 33}, false)};
  answer = buildAnswer(*sdp, p);
  EXPECT_THAT(*answer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"));
  EXPECT_THAT(*answer, Not(HasSubstr("FEC-FR")));
  EXPECT_THAT(*answer, Not(HasSubstr("transport-cc")));
}

}  // namespace
}  // namespace vesk::remotep2p
