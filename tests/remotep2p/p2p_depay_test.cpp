// The packetisers against an independent depayloader: GStreamer's
// rtph265depay (no Debian WebRTC peer receives H.265) and rtph264depay get
// the fixtures' RTP over RFC 4571 framing on standard input and must give
// back every NAL unit of every access unit.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "remotep2p/rtp.h"
#include "support/p2p_answerer.h"
#include "testkit/testkit.h"

namespace vesk::remotep2p {
namespace {

std::vector<std::string> nalUnits(std::string_view annexB, VideoCodec codec) {
  std::vector<std::string> out;
  for (std::string_view n : splitAnnexB(annexB)) {
    unsigned t = codec == VideoCodec::kH264 ? static_cast<uint8_t>(n[0]) & 0x1f : (static_cast<uint8_t>(n[0]) >> 1) & 0x3f;
    // Delimiters and parameter sets a depayloader may add or drop.
    bool skip = codec == VideoCodec::kH264 ? (t == 9 || t == 7 || t == 8) : (t == 35 || (t >= 32 && t <= 34));
    if (!skip) out.emplace_back(n);
  }
  return out;
}

TEST(Depayloader, GStreamerGivesBackTheAccessUnits) {
  struct Row {
    const char* file;
    VideoCodec codec;
    const char* name;
    size_t maxPacket;
  };
  for (const Row& r : std::vector<Row>{{"clip.h265", VideoCodec::kH265, "H265", 1200},
                                       {"clip.h265", VideoCodec::kH265, "H265", 1160},
                                       {"clip.h264", VideoCodec::kH264, "H264", 1200}}) {
    SCOPED_TRACE(std::string(r.file) + " at " + std::to_string(r.maxPacket));
    auto aus = testsupport::loadAccessUnits(std::string(VESK_P2P_FIXTURES) + "/" + r.file, r.codec);
    ASSERT_TRUE(aus) << aus.error().message;
    ASSERT_EQ(aus->size(), 90u);
    testkit::TempDir tmp;
    std::string out = tmp / "out.bin";
    std::string cmd = fmt::format(
        "gst-launch-1.0 -q fdsrc fd=0 ! "
        "'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name={0},payload=102' ! rtpstreamdepay ! "
        "rtp{1}depay ! 'video/x-{1},stream-format=byte-stream,alignment=au' ! filesink location={2}",
        r.name, r.codec == VideoCodec::kH265 ? "h265" : "h264", out);
    FILE* gst = ::popen(cmd.c_str(), "w");
    ASSERT_TRUE(gst);
    Packetizer p(r.codec, r.maxPacket, 102, 0x5eed, 65000, 0);
    std::string sent;
    size_t packets = 0;
    for (const auto& au : *aus) {
      for (const auto& pkt : p.packetize(au.data)) {
        std::string wire = pkt.marshal();
        ASSERT_LE(wire.size(), r.maxPacket);
        unsigned char len[2] = {static_cast<unsigned char>(wire.size() >> 8), static_cast<unsigned char>(wire.size())};
        std::fwrite(len, 1, 2, gst);
        std::fwrite(wire.data(), 1, wire.size(), gst);
        ++packets;
      }
      p.advance(timestampStep(33333));
      sent += au.data;
    }
    ASSERT_EQ(::pclose(gst), 0);
    EXPECT_GT(packets, 600u);  // FU fragments, not only single units
    std::ifstream in(out, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    auto want = nalUnits(sent, r.codec);
    auto back = nalUnits(got.str(), r.codec);
    ASSERT_EQ(back.size(), want.size());
    EXPECT_TRUE(back == want);
  }
}

}  // namespace
}  // namespace vesk::remotep2p
