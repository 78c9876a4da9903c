#include "remotep2p/repair.h"

#include <algorithm>

namespace vesk::remotep2p {

VideoRepair::VideoRepair(std::function<std::optional<double>()> roundTrip) : roundTrip_(std::move(roundTrip)) {}

bool VideoRepair::allow(size_t bytes) {
  std::lock_guard lk(mu_);
  Clock::time_point t = now();
  if (!window_ || t - *window_ > std::chrono::seconds(1)) {
    window_ = t;
    bytes_ = bytes;
    enabled_ = false;
    lastLoss_.reset();
    nack_ = false;
    feedback_ = false;
    return false;
  }
  bytes_ += bytes;
  auto elapsed = t - *window_;
  if (elapsed >= std::chrono::milliseconds(300)) {
    std::optional<double> rtt = roundTrip_ ? roundTrip_() : std::nullopt;
    if (rtt) {
      double rate = static_cast<double>(bytes_) * 8 / std::chrono::duration<double>(elapsed).count();
      enabled_ = update(t, rate, estimator_.stats(), *rtt);
    } else {
      enabled_ = false;
    }
    window_ = t;
    bytes_ = 0;
  }
  return enabled_;
}

bool VideoRepair::update(Clock::time_point t, double rate, const EstimatorStats& stats, double rtt) {
  bool nack = nack_.exchange(false);
  if (!feedback_.exchange(false)) return false;
  double loss = stats.averageLoss.value_or(0);
  if (nack || loss >= 0.005) lastLoss_ = t;
  return stats.averageLoss && rtt >= 0.03 && loss <= 0.08 && stats.usage == "normal" &&
         static_cast<double>(stats.delayTargetBitrate) >= rate * 140 / 100 && lastLoss_ &&
         t - *lastLoss_ < std::chrono::milliseconds(1200);
}

bool VideoRepair::protects(std::span<const RtpPacket> media) {
  size_t total = 0, max = 0;
  for (const auto& m : media) {
    if (m.paddingSize) return false;
    total += m.size();
    max = std::max(max, m.size());
  }
  if (!allow(total)) return false;
  return total * 40 / 100 >= max + 40;
}

std::vector<RtpPacket> RepairEncoder::encode(std::span<const RtpPacket> media) {
  if (!link_.protects(media)) return {};
  return fec_.encode(media);
}

}  // namespace vesk::remotep2p
