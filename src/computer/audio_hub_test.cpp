// The audio hub with a hook that re-enters it, as its owner's does.
#include "computer/audio_hub.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::computer {
namespace {

class AudioHubTest : public ::testing::Test {
 protected:
  // Everything queued, as sequence numbers (-1 for an end packet), and
  // whether the queue closed after it.
  struct Drained {
    std::vector<int> seqs;
    bool closed = false;
    bool operator==(const Drained&) const = default;
  };
  static Drained Drain(const AudioSubscription& s) {
    Drained d;
    while (auto p = s.queue->TryPop()) d.seqs.push_back((*p)->Flags & kAudioEnd ? -1 : static_cast<int>((*p)->Seq));
    d.closed = s.queue->Ended();
    return d;
  }
  static AudioPacket Packet(uint32_t seq) { return {.Seq = seq, .Payload = SharedBytes("adpcm")}; }

  std::vector<bool> hook_;
  AudioHub hub_{[this](bool on) {
    hook_.push_back(on);
    (void)hub_.Stats();
  }};
};

TEST_F(AudioHubTest, SameOwnerReplacesAndTheHookHearsOneStart) {
  auto first = hub_.SubscribeWithIdentity("dev:a", "s1");
  auto second = hub_.SubscribeWithIdentity(" dev:a ", "s2");
  EXPECT_EQ(Drain(first), (Drained{{}, true}));
  EXPECT_FALSE(second.queue->Ended());
  EXPECT_EQ(hub_.Stats().listeners, 1);
  first.cancel();  // already replaced: nothing
  EXPECT_EQ(hub_.Stats().listeners, 1);
  auto anon1 = hub_.SubscribeWithIdentity("", "");
  auto anon2 = hub_.SubscribeWithIdentity("", "");
  EXPECT_EQ(hub_.Stats().listeners, 3) << "no owner, no replacing";
  EXPECT_EQ(hook_, std::vector<bool>{true});
  second.cancel();
  anon1.cancel();
  anon2.cancel();
  anon2.cancel();
  EXPECT_EQ(hook_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(anon2.queue->Ended());
}

TEST_F(AudioHubTest, FullQueueLosesItsOldest) {
  auto deaf = hub_.SubscribeWithIdentity("dev:a", "s");
  for (uint32_t i = 1; i <= 17; ++i) hub_.Broadcast(Packet(i));
  std::vector<int> want;
  for (int i = 2; i <= 17; ++i) want.push_back(i);
  EXPECT_EQ(Drain(deaf), (Drained{want, false}));
  EXPECT_EQ(hub_.Stats().active, true);
}

TEST_F(AudioHubTest, EndPacketEndsEverySubscription) {
  auto a = hub_.SubscribeWithIdentity("dev:a", "s");
  auto b = hub_.SubscribeWithIdentity("dev:b", "s");
  hub_.Broadcast(Packet(1));
  EXPECT_TRUE(hub_.Stats().active);
  hub_.Broadcast(AudioControlPacket(kAudioEnd));
  EXPECT_EQ(Drain(a), (Drained{{1, -1}, true}));
  EXPECT_EQ(Drain(b), (Drained{{1, -1}, true}));
  EXPECT_EQ(hub_.Stats().active, false);
  EXPECT_EQ(hub_.Stats().listeners, 0);
  EXPECT_EQ(hook_, (std::vector<bool>{true, false}));
  a.cancel();
  EXPECT_EQ(hook_.size(), 2u) << "a late cancel tells nobody";
}

TEST_F(AudioHubTest, CloseSubscribers) {
  struct Case {
    std::string name;
    bool sendEnd, drain;
    std::vector<int> left;
  } cases[] = {
      {"drain and end: exactly one end packet", true, true, {-1}},
      {"end after what is queued", true, false, {1, 2, -1}},
      {"drain only", false, true, {}},
      {"neither", false, false, {1, 2}},
  };
  for (const Case& c : cases) {
    hook_.clear();
    auto a = hub_.SubscribeWithIdentity("dev:a", "s");
    auto b = hub_.SubscribeWithIdentity("", "");
    hub_.Broadcast(Packet(1));
    hub_.Broadcast(Packet(2));
    EXPECT_EQ(hub_.closeSubscribers(c.sendEnd, c.drain), 2) << c.name;
    EXPECT_EQ(Drain(a), (Drained{c.left, true})) << c.name;
    EXPECT_EQ(Drain(b), (Drained{c.left, true})) << c.name;
    EXPECT_EQ(hook_, (std::vector<bool>{true, false})) << c.name;
    EXPECT_FALSE(hub_.Stats().active) << c.name;
  }
  hook_.clear();
  EXPECT_EQ(hub_.closeSubscribers(true, true), 0);
  EXPECT_TRUE(hook_.empty());
}

TEST_F(AudioHubTest, ActiveOnlyWhileAudioFlowsToSomeone) {
  hub_.Broadcast(Packet(1));
  EXPECT_FALSE(hub_.Stats().active) << "dropped without listeners";
  auto a = hub_.SubscribeWithIdentity("dev:a", "s");
  EXPECT_FALSE(hub_.Stats().active) << "listening, nothing flowed yet";
  hub_.Broadcast(AudioControlPacket(kAudioKeepAlive));
  EXPECT_TRUE(hub_.Stats().active);
  hub_.Reset();
  EXPECT_EQ(hub_.Stats().active, false);
  EXPECT_EQ(hub_.Stats().listeners, 1);
  hub_.Broadcast(Packet(2));
  EXPECT_EQ(Drain(a), (Drained{{0, 2}, false}));
}

TEST(AudioHubLifetime, DestroyedHubClosesItsListeners) {
  int hooks = 0;
  auto hub = std::make_unique<AudioHub>([&](bool) { ++hooks; });
  auto a = hub->SubscribeWithIdentity("dev:a", "s");
  hub.reset();
  EXPECT_TRUE(a.queue->Ended());
  a.cancel();
  EXPECT_EQ(hooks, 1);
}

}  // namespace
}  // namespace vesk::computer
