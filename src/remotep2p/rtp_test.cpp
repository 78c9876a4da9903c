/*
 * Checks packetizing from the receiver's side: NAL units are joined into an Annex B stream,
 * packetized, put back together by a small depacketizer written here, and compared with the input.
 * The other tests pin sequence numbers, timestamps, padding and header extensions, sending packets
 * through marshal and parseRtp.
 */
#include "remotep2p/rtp.h"

#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

// The default fill is nonzero, so the body holds no start code of its own. `size` must be at least
// 1, for the header byte.
std::string nal(uint8_t header, size_t size, char fill = 'x') {
  std::string n(size, fill);
  n[0] = static_cast<char>(header);
  return n;
}
std::string nal265(uint8_t type, size_t size) {
  std::string n(size, 'y');
  n[0] = static_cast<char>(type << 1);
  n[1] = 1;  // temporal id 1
  return n;
}
std::string annexB(const std::vector<std::string>& nals) {
  std::string s;
  for (size_t i = 0; i < nals.size(); ++i) s += (i % 2 ? std::string("\0\0\1", 3) : std::string("\0\0\0\1", 4)) + nals[i];
  return s;
}

// What a depacketiser gives back: NAL units in order.
std::vector<std::string> depacketize(VideoCodec codec, const std::vector<RtpPacket>& packets) {
  std::vector<std::string> out;
  std::string fu;
  for (const auto& p : packets) {
    const std::string& d = p.payload;
    if (codec == VideoCodec::kH264 && (d[0] & 0x1f) == 28) {
      uint8_t h = static_cast<uint8_t>(d[1]);
      // A fragment carries no NAL header, so the start fragment rebuilds it: the top three bits
      // from the indicator, the type from the FU header. For 0x65 the indicator is 0x7c and the FU
      // header 0x85, and 0x60 | 0x05 gives 0x65 back.
      if (h & 0x80) fu = std::string(1, static_cast<char>((d[0] & 0xe0) | (h & 0x1f)));
      fu += d.substr(2);
      if (h & 0x40) out.push_back(fu);
    } else if (codec == VideoCodec::kH265 && ((d[0] >> 1) & 0x3f) == 49) {
      uint8_t h = static_cast<uint8_t>(d[2]);
      if (h & 0x80) {
        // Keeps bits 0x81 of the payload header and replaces the type 49 between them: 0x62 with
        // FU type 19 becomes 0x26.
        fu = std::string(1, static_cast<char>((d[0] & 0x81) | ((h & 0x3f) << 1)));
        fu += d[1];
      }
      fu += d.substr(3);
      if (h & 0x40) out.push_back(fu);
    } else {
      out.push_back(d);
    }
  }
  return out;
}

TEST(Packetizer, AccessUnitsComeBackWhole) {
  struct Row {
    const char* name;
    VideoCodec codec;
    size_t maxPacket;
    std::vector<std::string> nals;
    size_t packets;
  };
  // The 12-byte RTP header leaves 1188 of 1200 bytes. Fragments drop the NAL header and add 2
  // bytes in H.264 or 3 in H.265: 49999 bytes at 1146 each make 44 packets, 29998 at 1185 make 26.
  std::vector<Row> rows = {
      {"H.264 small units", VideoCodec::kH264, 1200, {nal(0x67, 20), nal(0x68, 4), nal(0x65, 1000)}, 3},
      {"H.264 a unit of exactly one payload", VideoCodec::kH264, 1200, {nal(0x65, 1188)}, 1},
      {"H.264 one byte more", VideoCodec::kH264, 1200, {nal(0x65, 1189)}, 2},
      {"H.264 FU-A at 1160", VideoCodec::kH264, 1160, {nal(0x67, 20), nal(0x65, 50000)}, 1 + 44},
      {"H.265 small units", VideoCodec::kH265, 1200, {nal265(32, 30), nal265(33, 40), nal265(19, 900)}, 3},
      {"H.265 FU", VideoCodec::kH265, 1200, {nal265(19, 30000)}, 26},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting at 65530 makes the seventh packet of the long rows wrap to sequence 0.
    Packetizer p(r.codec, r.maxPacket, 102, 0x1234, 65530, 1000);
    auto packets = p.packetize(annexB(r.nals));
    ASSERT_EQ(packets.size(), r.packets);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_LE(packets[i].size(), r.maxPacket);
      EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(65530 + i));  // wraps
      EXPECT_EQ(packets[i].timestamp, 1000u);
      EXPECT_EQ(packets[i].ssrc, 0x1234u);
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    }
    EXPECT_EQ(depacketize(r.codec, packets), r.nals);
  }
}

TEST(Packetizer, EmptyAndBareUnits) {
  Packetizer p(VideoCodec::kH264, 1200, 102, 1, 0, 0);
  EXPECT_TRUE(p.packetize("").empty());
  EXPECT_TRUE(p.packetize(std::string("\0\0\0\1", 4)).empty());
  auto bare = p.packetize(nal(0x65, 10));  // no start code: one unit
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].payload, nal(0x65, 10));
  // The two empty calls above used up no sequence number.
  EXPECT_EQ(bare[0].sequence, 0);
}

TEST(Packetizer, PaddingPacket) {
  Packetizer p(VideoCodec::kH264, 1200, 102, 9, 10, 500);
  p.packetize(annexB({nal(0x65, 10)}));
  RtpPacket pad = p.padding();
  // The access unit took sequence 10; padding takes the next one and repeats the timestamp.
  EXPECT_EQ(pad.sequence, 11);
  EXPECT_EQ(pad.timestamp, 500u);
  std::string wire = pad.marshal();
  ASSERT_EQ(wire.size(), 13u);
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0xa0);  // version 2, padding
  EXPECT_EQ(wire[12], 1);
  auto back = parseRtp(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paddingSize, 1);
  EXPECT_TRUE(back->payload.empty());
}

TEST(Packetizer, TimestampSteps) {
  struct Row {
    int64_t us;
    uint32_t ticks;
  };
  // Steps are 90 kHz ticks, rounded and held between 90 and 90000: 33333 us is 2999.97 and gives
  // 3000, 200 us would be 18 and is raised to 90, and 5 s is cut to 90000.
  for (const Row& r : std::vector<Row>{{5000000, 90000},
                                       {200, 90},
                                       {-5, 90},
                                       {1000, 90},
                                       {33333, 3000},
                                       {16667, 1500},
                                       {1000000, 90000},
                                       {11, 90}}) {
    EXPECT_EQ(timestampStep(r.us), r.ticks) << r.us;
  }
}

TEST(RtpPacket, ExtensionsRoundTrip) {
  RtpPacket p;
  p.payloadType = 102;
  p.sequence = 7;
  p.timestamp = 0xdeadbeef;
  p.ssrc = 42;
  p.marker = true;
  p.setExtension(6, std::string(3, '\0'));  // playout delay 0/0
  p.setExtension(3, std::string("\x01\x02", 2));
  p.setExtension(3, std::string("\x03\x04", 2));  // replaced, not added
  p.payload = "frame";
  std::string wire = p.marshal();
  EXPECT_EQ(wire.size(), p.size());
  EXPECT_EQ((wire.size() - 12 - 5) % 4, 0u);
  auto back = parseRtp(wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->payloadType, 102);
  EXPECT_EQ(back->timestamp, 0xdeadbeefu);
  ASSERT_EQ(back->extensions.size(), 2u);
  EXPECT_EQ(back->extension(6)->data, std::string(3, '\0'));
  EXPECT_EQ(back->extension(3)->data, std::string("\x03\x04", 2));
  EXPECT_EQ(back->payload, "frame");

  // In turn: shorter than the fixed header, version 1, and a padding count of 5 with only one byte
  // after the header.
  for (std::string_view bad : {std::string_view("\x80\x60", 2), std::string_view("\x40\x60\0\0\0\0\0\0\0\0\0\0", 12),
                               std::string_view("\xa0\x60\0\0\0\0\0\0\0\0\0\0\x05", 13)})
    EXPECT_FALSE(parseRtp(bad));
}

}  // namespace
}  // namespace vesk::remotep2p
