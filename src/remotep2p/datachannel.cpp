#include "remotep2p/datachannel.h"

namespace vesk::remotep2p {

Incoming classifyIncoming(uint32_t ppid, std::string_view payload) {
  switch (ppid) {
    case kPpidDcep: return {MessageKind::kOpenRequest, payload};
    case kPpidText: return {MessageKind::kText, payload};
    case kPpidBinary: return {MessageKind::kBinary, payload};
    case kPpidTextEmpty: return {MessageKind::kText, {}};
    case kPpidBinaryEmpty: return {MessageKind::kBinary, {}};
    default: return {MessageKind::kUnknown, payload};
  }
}

Outgoing frameOutgoing(bool binary, std::string_view data) {
  static constexpr char kZero[1] = {0};
  if (data.empty()) return {binary ? kPpidBinaryEmpty : kPpidTextEmpty, std::string_view(kZero, 1)};
  return {binary ? kPpidBinary : kPpidText, data};
}

uint64_t BufferedAmount::amount() const {
  std::lock_guard lock(mu_);
  return amount_;
}

void BufferedAmount::setLowThreshold(uint64_t threshold) {
  std::lock_guard lock(mu_);
  threshold_ = threshold;
}

void BufferedAmount::setOnLow(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onLow_ = std::move(fn);
}

void BufferedAmount::queued(uint64_t n) {
  std::lock_guard lock(mu_);
  amount_ += n;
}

void BufferedAmount::sent(uint64_t n) {
  std::function<void()> fire;
  {
    std::lock_guard lock(mu_);
    uint64_t before = amount_;
    amount_ = n > amount_ ? 0 : amount_ - n;
    if (before > threshold_ && amount_ <= threshold_) fire = onLow_;
  }
  if (fire) fire();
}

}  // namespace vesk::remotep2p
