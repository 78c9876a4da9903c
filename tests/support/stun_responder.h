// A STUN server on a loopback UDP port that answers every Binding request
// (RFC 5389, and the older form without the magic cookie) with a mapped
// address the test chooses, so that an answer carries a server-reflexive
// candidate although no NAT is in the way.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace vesk::testsupport {

class STUNResponder {
 public:
  // `mappedIP` is an IPv4 address; `mappedPort` the port it reports.
  [[nodiscard]] static Result<std::unique_ptr<STUNResponder>> Start(std::string mappedIP, uint16_t mappedPort);
  ~STUNResponder();
  uint16_t Port() const { return port_; }
  std::string URL() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  STUNResponder() = default;
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t mappedIP_ = 0;  // host order
  uint16_t mappedPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback UDP port nothing answers on: a dead STUN address.
uint16_t DeadUDPPort();

}  // namespace vesk::testsupport
