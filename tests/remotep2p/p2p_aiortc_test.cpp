// A peer link between the real stack and aiortc, an independent WebRTC
// device: answer, control channel, echo, a file under pull credits and VP
// frames whose dropped fragments come back through NACK pulls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "jsx/jsx.h"
#include "support/p2p_answerer.h"
#include "support/p2p_device_process.h"

namespace vesk::testsupport {
namespace {

// The device script as a child with its standard input and output piped.
class Device : public P2PDevice {
 public:
  explicit Device(std::string mode = "") : P2PDevice(VESK_P2P_DEVICE, mode) {}
};

std::string sha256Hex(std::string_view d) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

const jsx::Value& member(const jsx::Value& v, std::string_view key) {
  static const jsx::Value absent;
  return v.AsObject() ? v.AsObject()->Get(key) : absent;
}

TEST(PeerLinkAiortc, WholeLink) {
  Answerer host;
  Device dev;
  jsx::Value offer = dev.next();
  ASSERT_TRUE(member(offer, "offer").AsString()) << "no offer from the device";
  auto answer = host.Offer(*member(offer, "offer").AsString());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_THAT(*answer, ::testing::HasSubstr("a=candidate:"));
  dev.send(*jsx::Marshal(jsx::Value(jsx::Obj({{"answer", *answer}}))) + "\n");
  EXPECT_GE(jsx::Num(member(dev.next(), "candidates")), 1);

  EXPECT_EQ(jsx::Str(member(dev.next(), "event")), "open");
  EXPECT_EQ(host.stats().opened, 1);
  EXPECT_EQ(jsx::Str(member(dev.next(), "echo")), R"({"type":"hello"})");

  jsx::Value file = member(dev.next(), "file");
  EXPECT_EQ(jsx::Num(member(file, "status")), 200);
  EXPECT_EQ(jsx::Num(member(file, "length")), double(answererFixture().size()));
  EXPECT_EQ(jsx::Str(member(file, "sha256")), sha256Hex(answererFixture()));

  jsx::Value video = member(dev.next(), "video");
  EXPECT_EQ(jsx::Num(member(video, "frames")), 6);
  EXPECT_GE(jsx::Num(member(video, "nacked")), 1);
  EXPECT_GE(host.stats().dropped, 6);  // every frame lost one fragment on its first send

  EXPECT_EQ(jsx::Str(member(dev.next(), "event")), "unsubscribed");
  EXPECT_FALSE(host.stats().ended);
  dev.send("bye\n");
}

// The H.264 fixture on an RTP track: aiortc decodes every frame; once it has
// painted the last one, a PLI is stale and a FIR still brings a keyframe.
TEST(PeerLinkAiortc, VideoTrack) {
  AnswererOptions options;
  options.fixtures = VESK_P2P_FIXTURES;
  Answerer host(options);
  Device dev("track");
  jsx::Value offer = dev.next();
  ASSERT_TRUE(member(offer, "offer").AsString()) << "no offer from the device";
  auto answer = host.Offer(*member(offer, "offer").AsString());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_THAT(*answer, ::testing::HasSubstr("a=msid:video-0 video-0"));
  dev.send(*jsx::Marshal(jsx::Value(jsx::Obj({{"answer", *answer}}))) + "\n");
  EXPECT_GE(jsx::Num(member(dev.next(), "candidates")), 1);
  EXPECT_EQ(jsx::Str(member(dev.next(), "event")), "open");

  jsx::Value track = member(dev.next(), "track");
  // aiortc passes a frame on when the next one begins: the last stays held.
  EXPECT_EQ(jsx::Num(member(track, "frames")), 89);
  EXPECT_EQ(jsx::Num(member(track, "width")), 320);
  auto near = [](const jsx::Value& rgb, std::array<int, 3> want) {
    const auto* a = rgb.AsList();
    if (!a || a->size() != 3) return false;
    for (size_t i = 0; i < 3; ++i)
      if (std::abs(jsx::Num((*a)[i]) - want[i]) > 40) return false;
    return true;
  };
  EXPECT_TRUE(near(member(track, "yellow"), {0xe0, 0xc0, 0x20}));
  EXPECT_TRUE(near(member(track, "blue"), {0x20, 0x60, 0xc0}));
  EXPECT_EQ(host.stats().framesSent, 90);

  EXPECT_GE(jsx::Num(member(dev.next(), "held")), 1);
  ASSERT_FALSE(member(dev.next(), "painted").IsAbsent());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the ping reaches the control loop
  int asked = host.stats().keyRequests;
  dev.send("pli\n");
  EXPECT_EQ(jsx::Str(member(dev.next(), "sent")), "pli");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host.stats().keyRequests, asked) << "a PLI for a painted frame is ignored";
  dev.send("fir\n");
  EXPECT_EQ(jsx::Str(member(dev.next(), "sent")), "fir");
  for (int i = 0; i < 50 && host.stats().keyRequests == asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(host.stats().keyRequests, asked + 1) << "a FIR is always answered";
  dev.send("bye\n");
}

// Each row, done by the device, ends the link; 1023 is the highest id taken.
TEST(PeerLinkAiortc, ControlLoopRefusals) {
  struct Case {
    const char* mode;
    bool ends;
  } cases[] = {
      {"not-above", true}, {"id-1024", true},  {"ninth", true},    {"binary", true},
      {"1025-bytes", true}, {"in-band", true}, {"no-pings", true}, {"accept-1023", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Answerer host;
    Device dev(c.mode);
    jsx::Value offer = dev.next();
    ASSERT_TRUE(member(offer, "offer").AsString());
    auto answer = host.Offer(*member(offer, "offer").AsString());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    dev.send(*jsx::Marshal(jsx::Value(jsx::Obj({{"answer", *answer}}))) + "\n");
    dev.next();  // candidates
    ASSERT_EQ(jsx::Str(member(dev.next(), "event")), "open");
    jsx::Value line = dev.next();
    if (!c.ends) {
      EXPECT_EQ(jsx::Str(member(line, "echo")), "again");
      line = dev.next();
    }
    // The host ends the link; aiortc does not always notice the abort at
    // once, so only a link that must live is checked on the device's side.
    if (!c.ends) { EXPECT_FALSE(jsx::Truthy(member(line, "closed"))); }
    for (int i = 0; i < 500 && c.ends && !host.stats().ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.stats().ended.load(), c.ends);
    dev.send("bye\n");
  }
}

}  // namespace
}  // namespace vesk::testsupport
