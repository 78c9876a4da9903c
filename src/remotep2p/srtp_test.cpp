#include "remotep2p/srtp.h"

#include <gtest/gtest.h>

#include "remotep2p/rtcp.h"
#include "remotep2p/rtp.h"

namespace vesk::remotep2p {
namespace {

std::string keying() {
  std::string k(kSrtpKeyingBytes, '\0');
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 7 + 1);
  return k;
}

TEST(Srtp, BothSidesOfOneHandshake) {
  auto host = SrtpSession::make(keying(), true);
  auto device = SrtpSession::make(keying(), false);
  ASSERT_TRUE(host && device);
  RtpPacket p;
  p.payloadType = 102;
  p.sequence = 1;
  p.ssrc = 77;
  p.payload = "a frame";
  std::string plain = p.marshal();
  auto wire = (*host)->protectRtp(plain);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), plain.size() + 10);  // the 80-bit tag
  EXPECT_NE(wire->substr(12, 7), "a frame");
  auto back = (*device)->unprotectRtp(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  // Replayed, or altered on the way: refused.
  EXPECT_FALSE((*device)->unprotectRtp(*wire));
  p.sequence = 2;
  auto second = (*host)->protectRtp(p.marshal());
  (*second)[14] ^= 1;
  EXPECT_FALSE((*device)->unprotectRtp(*second));

  // RTCP from the device reaches the host.
  std::string pli = pliPacket(5, 77);
  auto rtcp = (*device)->protectRtcp(pli);
  ASSERT_TRUE(rtcp);
  auto got = (*host)->unprotectRtcp(*rtcp);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pli);
  // The host cannot read what it sent itself: the halves differ.
  auto own = (*host)->protectRtcp(pli);
  EXPECT_FALSE((*host)->unprotectRtcp(*own));
}

TEST(Srtp, KeyingMaterialMustBeWhole) {
  EXPECT_FALSE(SrtpSession::make(keying().substr(1), true));
}

}  // namespace
}  // namespace vesk::remotep2p
