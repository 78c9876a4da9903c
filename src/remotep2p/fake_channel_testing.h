// A data channel that records what is sent on it, with a backlog the test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "remotep2p/channel.h"

namespace vesk::remotep2p {

class FakeDataChannel : public DataChannel {
 public:
  struct Message {
    bool binary;
    std::string data;
  };
  void setHandlers(DataChannelHandlers h) override {
    std::lock_guard lock(mu_);
    handlers_ = std::move(h);
  }
  Status sendText(std::string_view data) override { return record(false, data); }
  Status sendBinary(std::string_view data) override { return record(true, data); }
  uint64_t bufferedAmount() const override { return backlog.load(); }
  void setBufferedAmountLowThreshold(uint64_t n) override { threshold = n; }
  void close() override { closed = true; }

  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t sentCount() const {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  void clearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  DataChannelHandlers handlers() const {
    std::lock_guard lock(mu_);
    return handlers_;
  }

  std::atomic<uint64_t> backlog{0};
  std::atomic<uint64_t> threshold{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> failSends{false};

 private:
  Status record(bool binary, std::string_view data) {
    if (failSends) return Fail(Code::kIO, "send failed");
    std::lock_guard lock(mu_);
    sent_.push_back({binary, std::string(data)});
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Message> sent_;
  DataChannelHandlers handlers_;
};

}  // namespace vesk::remotep2p
