// The send-side bandwidth estimator of the video tracks: a delay-based part
// (the trend of one-way delay variation in transport-wide feedback, AIMD on
// the acknowledged rate) and a loss-based part, the target being the lower.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "remotep2p/rtcp.h"
#include "remotep2p/scope.h"

namespace vesk::remotep2p {

struct EstimatorStats {
  std::optional<double> averageLoss;  // none before the first feedback
  int64_t delayTargetBitrate = 0;
  int64_t lossTargetBitrate = 0;
  std::string usage = "normal";  // "normal", "overuse" or "underuse"
};

class SendSideEstimator {
 public:
  explicit SendSideEstimator(int64_t startBitrate);
  // A packet carrying transport-wide sequence `seq` left at `at`.
  void onSent(uint16_t seq, size_t bytes, Clock::time_point at);
  void onFeedback(const TransportFeedback& fb, Clock::time_point now);
  int64_t targetBitrate() const;
  EstimatorStats stats() const;

 private:
  struct Sent {
    Clock::time_point at;
    size_t bytes;
  };
  void delaySample(int64_t sendUs, int64_t arriveUs, Clock::time_point now);
  void applyDelay(double ackedRate, Clock::time_point now);
  void applyLoss(double loss, Clock::time_point now);

  mutable std::mutex mu_;
  std::map<uint16_t, Sent> sent_;  // by sequence, bounded
  uint16_t newest_ = 0;
  bool any_ = false;

  // Delay trend: smoothed accumulated delay over the last samples.
  struct Group {
    int64_t firstSend, lastSend, lastArrival;  // µs
  };
  std::optional<Group> group_, prev_;
  std::deque<std::pair<double, double>> trend_;      // arrival ms, smoothed delay ms
  double accumulated_ = 0, smoothed_ = 0, threshold_ = 12.5;
  std::optional<Clock::time_point> overuseSince_;
  std::string usage_ = "normal";

  double delayTarget_, lossTarget_;
  std::optional<double> averageLoss_;
  Clock::time_point lastDelayChange_{}, lastLossChange_{};
};

}  // namespace vesk::remotep2p
