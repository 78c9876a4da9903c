// The data-channel layer over SCTP: pre-negotiated channels only, so the one
// DCEP message a device could send (an OPEN on PPID 50) is a breach that ends
// the link, and every channel's stream id is agreed in the control channel.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::remotep2p {

// Payload protocol identifiers of WebRTC data channels.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidText = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidTextEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

enum class MessageKind { kText, kBinary, kOpenRequest, kUnknown };

struct Incoming {
  MessageKind kind = MessageKind::kUnknown;
  std::string_view data;  // empty for the empty-message PPIDs
};
Incoming classifyIncoming(uint32_t ppid, std::string_view payload);

// SCTP cannot carry an empty message: an empty one goes as one zero byte
// under its own PPID.
struct Outgoing {
  uint32_t ppid = 0;
  std::string_view payload;
};
Outgoing frameOutgoing(bool binary, std::string_view data);

// Bytes handed to a channel and not yet taken by the transport, with the
// browser's low-water event: it fires when the amount falls from above the
// threshold to at most it.
class BufferedAmount {
 public:
  uint64_t amount() const;
  void setLowThreshold(uint64_t threshold);
  void setOnLow(std::function<void()> fn);
  void queued(uint64_t n);
  void sent(uint64_t n);  // calls the low-water function outside the lock

 private:
  mutable std::mutex mu_;
  uint64_t amount_ = 0;     // guarded by mu_
  uint64_t threshold_ = 0;  // guarded by mu_
  std::function<void()> onLow_;  // guarded by mu_
};

}  // namespace vesk::remotep2p
