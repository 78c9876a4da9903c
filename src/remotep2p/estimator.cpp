#include "remotep2p/estimator.h"

#include <algorithm>
#include <cmath>

namespace vesk::remotep2p {
namespace {
constexpr size_t kSentKept = 4096;
constexpr size_t kTrendWindow = 20;
constexpr double kTrendGain = 4.0;
constexpr int64_t kMinBitrate = 100000;
constexpr int64_t kMaxBitrate = 100000000;
constexpr int64_t kGroupUs = 5000;  // packets sent within 5 ms count as one burst
}  // namespace

SendSideEstimator::SendSideEstimator(int64_t start)
    : delayTarget_(static_cast<double>(start)), lossTarget_(static_cast<double>(start)) {}

void SendSideEstimator::onSent(uint16_t seq, size_t bytes, Clock::time_point at) {
  std::lock_guard lk(mu_);
  sent_[seq] = {at, bytes};
  newest_ = seq;
  any_ = true;
  while (sent_.size() > kSentKept) {
    // Drop the oldest in sequence order, across the wrap.
    auto it = sent_.upper_bound(newest_);
    if (it == sent_.end()) it = sent_.begin();
    sent_.erase(it);
  }
}

void SendSideEstimator::delaySample(int64_t sendUs, int64_t arriveUs, Clock::time_point now) {
  // Packets sent within 5 ms form a group; groups are compared by their last
  // packet, so a burst's own spread on the wire is no delay change.
  if (group_ && sendUs - group_->firstSend < kGroupUs) {
    group_->lastSend = std::max(group_->lastSend, sendUs);
    group_->lastArrival = std::max(group_->lastArrival, arriveUs);
    return;
  }
  std::optional<Group> done = group_;
  group_ = Group{sendUs, sendUs, arriveUs};
  if (!done) return;
  if (!prev_) {
    prev_ = done;
    return;
  }
  double d = static_cast<double>((done->lastArrival - prev_->lastArrival) - (done->lastSend - prev_->lastSend)) / 1000.0;
  int64_t arrival = done->lastArrival;
  prev_ = done;
  accumulated_ += d;
  smoothed_ = 0.9 * smoothed_ + 0.1 * accumulated_;
  trend_.emplace_back(static_cast<double>(arrival) / 1000.0, smoothed_);
  if (trend_.size() > kTrendWindow) trend_.pop_front();
  if (trend_.size() < kTrendWindow) return;
  // Least-squares slope of the smoothed delay over arrival time.
  double mx = 0, my = 0;
  for (auto& [x, y] : trend_) mx += x, my += y;
  mx /= trend_.size(), my /= trend_.size();
  double num = 0, den = 0;
  for (auto& [x, y] : trend_) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
  double slope = den > 0 ? num / den : 0;
  double modified = std::min<double>(trend_.size(), 60) * slope * kTrendGain;
  if (modified > threshold_) {
    if (!overuseSince_) overuseSince_ = now;
    if (now - *overuseSince_ >= std::chrono::milliseconds(10)) usage_ = "overuse";
  } else if (modified < -threshold_) {
    overuseSince_.reset();
    usage_ = "underuse";
  } else {
    overuseSince_.reset();
    usage_ = "normal";
  }
  // The threshold follows the trend slowly, within bounds.
  double k = std::fabs(modified) < threshold_ ? 0.039 : 0.0087;
  if (std::fabs(modified) < threshold_ + 15)
    threshold_ = std::clamp(threshold_ + k * (std::fabs(modified) - threshold_) * 5, 6.0, 600.0);
}

void SendSideEstimator::applyDelay(double acked, Clock::time_point now) {
  double dt = lastDelayChange_ == Clock::time_point{}
                  ? 0.0
                  : std::chrono::duration<double>(now - lastDelayChange_).count();
  lastDelayChange_ = now;
  if (usage_ == "overuse") {
    if (acked > 0) delayTarget_ = std::min(delayTarget_, 0.85 * acked);
  } else if (usage_ == "normal") {
    // Grow by 8 % a second, but never far past what the link carried.
    double grown = delayTarget_ * std::pow(1.08, std::min(dt, 1.0));
    if (acked > 0) grown = std::min(grown, std::max(delayTarget_, 1.5 * acked + 10000));
    delayTarget_ = grown;
  }
  delayTarget_ = std::clamp<double>(delayTarget_, kMinBitrate, kMaxBitrate);
}

void SendSideEstimator::applyLoss(double loss, Clock::time_point now) {
  averageLoss_ = averageLoss_ ? 0.8 * *averageLoss_ + 0.2 * loss : loss;
  if (now - lastLossChange_ < std::chrono::milliseconds(200)) return;
  lastLossChange_ = now;
  double avg = *averageLoss_;
  if (avg > 0.10) {
    lossTarget_ *= 1 - 0.5 * avg;
  } else if (avg < 0.02) {
    lossTarget_ = std::min(lossTarget_ * 1.05, delayTarget_ * 1.5);
  }
  lossTarget_ = std::clamp<double>(lossTarget_, kMinBitrate, kMaxBitrate);
}

void SendSideEstimator::onFeedback(const TransportFeedback& fb, Clock::time_point now) {
  std::lock_guard lk(mu_);
  size_t reported = 0, lost = 0, bytes = 0;
  std::optional<int64_t> firstArrival, lastArrival;
  for (size_t i = 0; i < fb.arrivals.size(); ++i) {
    auto it = sent_.find(static_cast<uint16_t>(fb.baseSequence + i));
    if (it == sent_.end()) continue;
    ++reported;
    if (!fb.arrivals[i]) {
      ++lost;
      continue;
    }
    // The rate the device received: bytes after the first arrival over the span.
    if (firstArrival) bytes += it->second.bytes;
    if (!firstArrival) firstArrival = *fb.arrivals[i];
    lastArrival = *fb.arrivals[i];
    int64_t sendUs =
        std::chrono::duration_cast<std::chrono::microseconds>(it->second.at.time_since_epoch()).count();
    delaySample(sendUs, *fb.arrivals[i], now);
  }
  if (reported == 0) return;
  double acked = 0;
  if (firstArrival && *lastArrival > *firstArrival)
    acked = static_cast<double>(bytes) * 8e6 / static_cast<double>(*lastArrival - *firstArrival);
  applyDelay(acked, now);
  applyLoss(static_cast<double>(lost) / static_cast<double>(reported), now);
}

int64_t SendSideEstimator::targetBitrate() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(std::min(delayTarget_, lossTarget_));
}

EstimatorStats SendSideEstimator::stats() const {
  std::lock_guard lk(mu_);
  return {averageLoss_, static_cast<int64_t>(delayTarget_), static_cast<int64_t>(lossTarget_), usage_};
}

}  // namespace vesk::remotep2p
