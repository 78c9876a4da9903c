#include "remotep2p/datachannel.h"

#include <gtest/gtest.h>

namespace vesk::remotep2p {
namespace {

TEST(ChannelLayer, IncomingByPayloadProtocol) {
  struct Case {
    uint32_t ppid;
    std::string_view payload;
    MessageKind kind;
    std::string_view data;
  } cases[] = {
      {51, "hi", MessageKind::kText, "hi"},
      {53, std::string_view("\0\1", 2), MessageKind::kBinary, std::string_view("\0\1", 2)},
      {56, std::string_view("\0", 1), MessageKind::kText, ""},
      {57, std::string_view("\0", 1), MessageKind::kBinary, ""},
      {50, "\x03\x00", MessageKind::kOpenRequest, "\x03\x00"},
      {52, "x", MessageKind::kUnknown, "x"},
      {0, "x", MessageKind::kUnknown, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppid);
    Incoming in = classifyIncoming(c.ppid, c.payload);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.data, c.data);
  }
}

TEST(ChannelLayer, EmptyMessagesTravelAsOneZeroByte) {
  EXPECT_EQ(frameOutgoing(false, "").ppid, kPpidTextEmpty);
  EXPECT_EQ(frameOutgoing(true, "").ppid, kPpidBinaryEmpty);
  EXPECT_EQ(frameOutgoing(true, "").payload, std::string_view("\0", 1));
  EXPECT_EQ(frameOutgoing(false, "a").ppid, kPpidText);
  EXPECT_EQ(frameOutgoing(true, "a").ppid, kPpidBinary);
  EXPECT_EQ(frameOutgoing(true, "a").payload, "a");
}

TEST(ChannelLayer, LowWaterFiresOnceWhenCrossing) {
  BufferedAmount b;
  int fired = 0;
  b.setOnLow([&] { ++fired; });
  b.setLowThreshold(100);
  b.queued(50);
  b.sent(50);  // never above the threshold
  EXPECT_EQ(fired, 0);
  b.queued(300);
  b.sent(150);  // 150: still above
  EXPECT_EQ(fired, 0);
  b.sent(50);  // 100: at the threshold
  EXPECT_EQ(fired, 1);
  b.sent(100);  // already below
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(b.amount(), 0u);
  b.sent(10);  // more than held never wraps
  EXPECT_EQ(b.amount(), 0u);
}

}  // namespace
}  // namespace vesk::remotep2p
