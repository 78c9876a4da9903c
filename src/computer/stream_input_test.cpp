// Input ownership through the video hub: numbering, refusals, the records
// kept for a reconnecting viewer and the claims that wait for it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "computer/stream_hub.h"
#include "computer/testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

class StreamInputTest : public ::testing::Test {
 protected:
  StreamSubscription Plain(std::string stream = "s") {
    return hub_->SubscribeStream("direct", false, 0, "dev:a", stream, false);
  }
  // The last value of a claim that is released at once; -1 when refused.
  int64_t Claim(uint64_t seq, std::string stream = "s", std::string owner = "dev:a") {
    StreamInputClaim c = hub_->BeginStreamInput(owner, stream, seq, nullptr);
    if (!c.release) return -1;
    c.release();
    return static_cast<int64_t>(c.last);
  }
  // A viewer whose upgraded stream and plain stream both ended: its record
  // is kept. Claims `upTo` batches first.
  void LeaveAfterUpgrade(uint64_t upTo) {
    auto plain = Plain();
    auto up = hub_->SubscribeUpgrade("dev:a", "s", false, nullptr);
    ASSERT_TRUE(up);
    for (uint64_t i = 1; i <= upTo; ++i) ASSERT_GE(Claim(i), 0);
    ASSERT_TRUE(up.cancel());
    ASSERT_TRUE(plain.cancel());
    EXPECT_FALSE(hub_->HasStream("dev:a", "s")) << "a kept record is no live stream";
  }
  // Starts a claim on another thread and waits until it waits for the
  // reconnect (or has already given up, which the caller then sees).
  std::future<int64_t> WaitingClaim(uint64_t seq) {
    auto f = std::async(std::launch::async, [this, seq] { return Claim(seq); });
    while (clock_->Waiters() == 0 && f.wait_for(1ms) == std::future_status::timeout) {
    }
    EXPECT_EQ(clock_->Waiters(), 1) << "the claim should wait";
    return f;
  }

  std::shared_ptr<testing::FakeHubClock> clock_ = std::make_shared<testing::FakeHubClock>();
  std::unique_ptr<StreamHub> hub_ = NewHub();
  std::unique_ptr<StreamHub> NewHub() { return std::make_unique<StreamHub>(StreamHubOptions{.clock = clock_}); }
};

TEST_F(StreamInputTest, NumbersBatchesInOrder) {
  auto s = Plain();
  std::vector<int64_t> lasts;
  for (uint64_t seq : {1, 2, 3, 2, 5, 6}) lasts.push_back(Claim(seq));
  EXPECT_EQ(lasts, (std::vector<int64_t>{0, 1, 2, 3, 3, 5}));

  struct Refused {
    std::string name, owner, stream;
    uint64_t seq;
  } refused[] = {
      {"sequence 0", "dev:a", "s", 0},
      {"an empty stream id", "dev:a", "", 7},
      {"an empty owner key", "", "s", 7},
      {"another stream", "dev:a", "other", 7},
      {"another owner", "dev:b", "s", 7},
  };
  for (const Refused& r : refused) EXPECT_EQ(Claim(r.seq, r.stream, r.owner), -1) << r.name;
  EXPECT_EQ(Claim(7), 6) << "refusals leave the numbering alone";

  StreamInputClaim no = hub_->BeginStreamInput("dev:a", "s", 8, [] { return false; });
  EXPECT_FALSE(no.release) << "the owner's test refused it";
  EXPECT_EQ(Claim(8), 7);
}

TEST_F(StreamInputTest, OneClaimAtATimeReleasedAnywhere) {
  auto s = Plain();
  StreamInputClaim first = hub_->BeginStreamInput("dev:a", "s", 1, nullptr);
  ASSERT_TRUE(first.release);
  std::atomic<bool> done{false};
  auto second = std::async(std::launch::async, [&] {
    int64_t last = Claim(2);
    done = true;
    return last;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "waits for the first batch";
  std::thread([&] { first.release(); }).join();
  first.release();  // a second call does nothing
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(Claim(3), 2);
}

TEST_F(StreamInputTest, ReplacementAndUpgradesShareTheRecord) {
  auto s = Plain();
  EXPECT_EQ(Claim(4), 0);
  auto again = Plain();  // the same viewer resubscribing
  EXPECT_EQ(Claim(5), 4);
  auto up = hub_->SubscribeUpgrade("dev:a", "s", false, nullptr);
  EXPECT_TRUE(again.cancel());
  EXPECT_TRUE(hub_->HasStream("dev:a", "s")) << "the upgrade still holds it";
  EXPECT_EQ(Claim(6), 5);
  auto other = Plain("s2");
  EXPECT_EQ(Claim(7, "s2"), 0) << "another stream id: a fresh record";
}

TEST_F(StreamInputTest, ReconnectWithinTenSecondsKeepsTheNumbering) {
  struct Case {
    std::string name;
    std::chrono::milliseconds away;
    int64_t last;
  } cases[] = {{"back after 3 s", 3s, 5}, {"back after 11 s", 11s, 0}};
  for (const Case& c : cases) {
    hub_ = NewHub();
    LeaveAfterUpgrade(5);
    clock_->Advance(c.away);
    auto back = Plain();
    EXPECT_EQ(Claim(6), c.last) << c.name;
  }
}

TEST_F(StreamInputTest, NeverUpgradedLeavesNoRecord) {
  auto s = Plain();
  EXPECT_EQ(Claim(3), 0);
  EXPECT_TRUE(s.cancel());
  EXPECT_EQ(Claim(4), -1) << "no live stream, no record: refused at once";
  auto back = Plain();
  EXPECT_EQ(Claim(4), 0);
}

TEST_F(StreamInputTest, StoppedViewersKeepNoRecord) {
  auto s = Plain();
  auto up = hub_->SubscribeUpgrade("dev:a", "s", false, nullptr);
  EXPECT_EQ(Claim(3), 0);
  EXPECT_EQ(hub_->StopSubscribers("dev:a", "", false), 2);
  auto back = Plain();
  EXPECT_EQ(Claim(4), 0);
}

TEST_F(StreamInputTest, ClaimDuringReconnectWaits) {
  LeaveAfterUpgrade(5);
  auto waiting = WaitingClaim(6);
  clock_->Advance(1500ms);
  auto back = Plain();
  EXPECT_EQ(waiting.get(), 5) << "succeeds on the adopted record";
  EXPECT_EQ(Claim(7), 6);
}

TEST_F(StreamInputTest, ClaimDuringReconnectGivesUpAfterTwoSeconds) {
  LeaveAfterUpgrade(5);
  auto waiting = WaitingClaim(6);
  clock_->Advance(1999ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  clock_->Advance(1ms);
  EXPECT_EQ(waiting.get(), -1);
}

TEST_F(StreamInputTest, ResubscribingWithAnotherStreamRefusesTheWaiters) {
  LeaveAfterUpgrade(5);
  auto waiting = WaitingClaim(6);
  auto other = Plain("s2");
  EXPECT_EQ(waiting.get(), -1) << "woken, no live record";
  EXPECT_EQ(Claim(6), -1);
  auto back = Plain();
  EXPECT_EQ(Claim(6), 0) << "the kept record was discarded";
}

}  // namespace
}  // namespace vesk::computer
