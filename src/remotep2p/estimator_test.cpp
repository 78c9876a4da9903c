#include "remotep2p/estimator.h"

#include <gtest/gtest.h>

#include "remotep2p/repair.h"

namespace vesk::remotep2p {
namespace {

using std::chrono::microseconds;

// A bottleneck of `capacity` bit/s with a 20 ms path and a 300 ms queue; the
// sender sends at the estimator's target, the device reports every 50 ms.
struct Link {
  double capacity;
  double lossEvery = 0;  // every n-th packet lost, 0 for none
  SendSideEstimator est{kStartBitrate};
  Clock::time_point base = Clock::now();
  struct Packet {
    int64_t sent;
    std::optional<int64_t> arrival;
  };
  std::vector<Packet> packets;
  size_t reported = 0;
  int64_t linkFree = 0;
  double credit = 0;
  std::vector<int64_t> targets;  // each second

  void run(int64_t seconds) {
    int64_t start = packets.empty() ? 0 : packets.back().sent;
    for (int64_t t = start; t < start + seconds * 1000000; t += 5000) {
      credit += static_cast<double>(est.targetBitrate()) * 0.005 / 8;
      while (credit >= 1200) {
        credit -= 1200;
        send(t);
      }
      if (t % 50000 == 0) report(t);
      if (t % 1000000 == 0) targets.push_back(est.targetBitrate());
    }
  }
  void send(int64_t t) {
    uint16_t seq = static_cast<uint16_t>(packets.size());
    est.onSent(seq, 1200, base + microseconds(t));
    int64_t depart = std::max(t, linkFree) + static_cast<int64_t>(1200 * 8 / capacity * 1e6);
    Packet p{t, std::nullopt};
    bool lost = lossEvery > 0 && packets.size() % static_cast<size_t>(lossEvery) == 0;
    if (depart - t <= 300000 && !lost) {
      linkFree = depart;
      p.arrival = depart + 20000;
    }
    packets.push_back(p);
  }
  void report(int64_t t) {
    TransportFeedback fb;
    fb.baseSequence = static_cast<uint16_t>(reported);
    while (reported < packets.size()) {
      const Packet& p = packets[reported];
      int64_t known = p.arrival ? *p.arrival : p.sent + 20000;
      if (known > t) break;
      fb.arrivals.push_back(p.arrival);
      ++reported;
    }
    if (!fb.arrivals.empty()) est.onFeedback(fb, base + microseconds(t + 20000));
  }
};

TEST(SendSideEstimator, RisesWithoutLoss) {
  Link link{50e6};
  link.run(10);
  EXPECT_GT(link.est.targetBitrate(), 5000000);
  auto s = link.est.stats();
  ASSERT_TRUE(s.averageLoss);
  EXPECT_LT(*s.averageLoss, 0.005);
  EXPECT_EQ(s.usage, "normal");
  for (size_t i = 1; i < link.targets.size(); ++i) EXPECT_GE(link.targets[i], link.targets[i - 1]);
}

TEST(SendSideEstimator, FallsUnderACappedLink) {
  Link link{1.5e6};
  link.run(10);
  EXPECT_LT(link.est.targetBitrate(), 1500000);
  EXPECT_GT(link.est.targetBitrate(), 500000);
  // It settles near the capacity instead of collapsing.
  link.run(10);
  EXPECT_GT(link.est.targetBitrate(), 700000);
  EXPECT_LT(link.est.targetBitrate(), 2000000);
}

TEST(SendSideEstimator, HeavyLossLowersTheTarget) {
  Link link{50e6, 5};  // one in five
  link.run(5);
  auto s = link.est.stats();
  ASSERT_TRUE(s.averageLoss);
  EXPECT_NEAR(*s.averageLoss, 0.2, 0.05);
  EXPECT_LT(s.lossTargetBitrate, kStartBitrate / 2);
}

TEST(SendSideEstimator, NeverBelowTheFloor) {
  VideoRepair repair([] { return 0.05; });
  EXPECT_EQ(repair.targetBitrate(), kStartBitrate);
  Link link{200e3};
  link.run(10);
  ASSERT_LT(link.est.targetBitrate(), kTargetFloor);
  // The repair answers for the estimator and holds the floor.
  TransportFeedback fb;
  for (size_t i = 0; i < 300; ++i) repair.estimator().onSent(static_cast<uint16_t>(i), 1200, link.base);
  for (int round = 0; round < 40; ++round) {
    fb.baseSequence = static_cast<uint16_t>(round * 5);
    fb.arrivals.assign(5, std::nullopt);
    repair.estimator().onFeedback(fb, link.base + std::chrono::milliseconds(250 * (round + 1)));
  }
  ASSERT_LT(repair.estimator().targetBitrate(), kTargetFloor);
  EXPECT_EQ(repair.targetBitrate(), kTargetFloor);
}

TEST(SendSideEstimator, UnknownSequencesAreIgnored) {
  SendSideEstimator est{kStartBitrate};
  TransportFeedback fb{100, {std::nullopt, std::nullopt}};
  est.onFeedback(fb, Clock::now());
  EXPECT_FALSE(est.stats().averageLoss);
  EXPECT_EQ(est.targetBitrate(), kStartBitrate);
}

}  // namespace
}  // namespace vesk::remotep2p
