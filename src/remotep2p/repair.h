// The repair policy of a link whose device offered FlexFEC: it owns the
// send-side estimator and decides, window by window, whether repair packets
// are worth sending.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "remotep2p/estimator.h"
#include "remotep2p/fec.h"

namespace vesk::remotep2p {

inline constexpr int64_t kStartBitrate = 3000000;
inline constexpr int64_t kTargetFloor = 960000;

class VideoRepair {
 public:
  // `roundTrip` gives the link's current round trip in seconds, none while
  // it is not known.
  explicit VideoRepair(std::function<std::optional<double>()> roundTrip);

  SendSideEstimator& estimator() { return estimator_; }
  int64_t targetBitrate() const { return std::max(estimator_.targetBitrate(), kTargetFloor); }
  void markNack() { nack_ = true; }
  void markFeedback() { feedback_ = true; }

  // Whether the group of `bytes` may carry repair in this window.
  bool allow(size_t bytes);
  bool update(Clock::time_point now, double rate, const EstimatorStats& stats, double rtt);
  // The rules of one group before any XOR is done.
  bool protects(std::span<const RtpPacket> media);

  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  SendSideEstimator estimator_{kStartBitrate};
  std::function<std::optional<double>()> roundTrip_;
  std::atomic<bool> nack_{false}, feedback_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> window_, lastLoss_;
  size_t bytes_ = 0;
  bool enabled_ = false;
};

// One stream's FEC: the policy, then the XOR.
class RepairEncoder {
 public:
  RepairEncoder(VideoRepair& link, FlexFecEncoder fec) : link_(link), fec_(std::move(fec)) {}
  std::vector<RtpPacket> encode(std::span<const RtpPacket> media);

 private:
  VideoRepair& link_;
  FlexFecEncoder fec_;
};

}  // namespace vesk::remotep2p
