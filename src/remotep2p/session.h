// One answered peer link: the answer to a device's offer, the control loop on
// the pre-negotiated `ctrl` channel and the data channels it opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remotep2p/channel.h"
#include "remotep2p/scope.h"
#include "remotep2p/media.h"
#include "remotep2p/sdp.h"
#include "remotep2p/track.h"

namespace vesk::remotep2p {

struct Identity {
  std::string DeviceID;
  std::string ClientID;
};

struct Observer {
  std::function<void()> Accepted;
  std::function<void()> Dropped;
  std::function<void()> Open;
  std::function<void(bool browser, int feature, size_t bytes)> Sent;
};

// What the program chooses of the stack; everything else is its default.
struct StackSettings {
  std::vector<std::string> stunURLs;  // empty: no ICE server
  std::chrono::milliseconds stunGatherTimeout{1000};
  std::chrono::milliseconds disconnectedTimeout{3000};
  std::chrono::milliseconds failedTimeout{6000};
  std::chrono::milliseconds keepAliveInterval{1000};
  uint32_t maxMessageSize = 16384;
  // Tests on one machine: candidates on loopback addresses only, both ways.
  bool loopbackOnly = false;
};

enum class ConnectionState { kConnected, kDisconnected, kFailed, kClosed };

struct TransportEvents {
  std::function<void(ConnectionState)> onState;
  // The device opened a channel in-band (a DCEP OPEN).
  std::function<void()> onInbandChannel;
};

// The stack under one link.
class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  virtual void setEvents(TransportEvents events) = 0;
  // A pre-negotiated channel on stream `id`: reliable ones ordered with
  // unlimited retransmission, the others unordered without any.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label, uint16_t id,
                                                                 bool reliable) = 0;
  virtual Status setRemoteDescription(const SdpOffer& offer) = 0;
  // Starts gathering and answers with the candidates gathered by `deadline`
  // (or all of them, when gathering ends first).
  virtual Result<std::string> answer(const SdpOffer& offer, Clock::time_point deadline, const Scope& scope) = 0;
  virtual void close() = 0;
  // The RTP side, for links with video tracks; a stack without one refuses
  // offers with video sections.
  virtual RtpSink* rtpSink() { return nullptr; }
  // Sections the answer accepts besides the data section.
  virtual void setVideoSections(std::vector<VideoSection>) {}
  // Every RTCP packet from the device, on the stack's thread; it must not wait.
  virtual void setRtcpHandler(std::function<void(std::string_view)>) {}
};
using TransportFactory = std::function<Result<std::unique_ptr<PeerTransport>>(const StackSettings&)>;

using Handler = std::function<void(std::shared_ptr<Scope>, const Identity&, Subscription, Channel&)>;

inline constexpr size_t kMaxOffer = 65536;
inline constexpr size_t kMaxControlMessage = 1024;
inline constexpr size_t kMaxChannelRequest = 16384;
inline constexpr size_t kMaxChannels = 8;
inline constexpr uint16_t kMaxChannelID = 1023;

struct SessionOptions {
  TransportFactory transport;  // the real stack when empty
  std::chrono::milliseconds inactivity{6000};
  std::chrono::milliseconds answerWait{1500};
  bool loopbackOnly = false;  // see `StackSettings`
  // Tests: stands between the tracks and the stack to drop or delay chosen
  // packets.
  std::function<std::unique_ptr<RtpSink>(RtpSink&)> rtpFilter;
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
  ~PeerSession();

  // The control loop, on the caller's thread, until the link ends.
  void Serve(Handler handler);
  // Idempotent.
  void Close();
  bool done() const { return scope_->done(); }

 private:
  friend Result<std::pair<std::shared_ptr<PeerSession>, std::string>> AnswerObserved(
      const std::shared_ptr<Scope>&, std::string_view, std::string_view, std::string_view, Observer,
      std::vector<std::string>, SessionOptions);
  PeerSession() = default;
  Status addVideoTracks(const MediaOffer& offer);
  Result<std::string> negotiate(const SdpOffer& offer);
  Result<std::shared_ptr<Channel>> open(ChannelPolicy policy, const Handler& handler, const Subscription& sub);

  Observer observer_;
  Identity identity_;
  SessionOptions options_;
  std::unique_ptr<PeerTransport> pc_;
  std::shared_ptr<Scope> scope_;
  std::shared_ptr<DataChannel> ctrl_;
  std::unique_ptr<RtpSink> filter_;    // see `SessionOptions::rtpFilter`
  std::shared_ptr<MediaLink> media_;  // with the offer's video sections
  Mailbox box_;
  Queue<std::string> messages_{box_, 16};
  Queue<uint16_t> ended_{box_, 1024};
  std::vector<std::thread> tasks_;  // owned by `Serve`
  uint64_t wakeToken_ = 0;
  std::once_flag closed_;
};

// Answers `offer` for the paired device; on failure the session is already
// closed.
[[nodiscard]] Result<std::pair<std::shared_ptr<PeerSession>, std::string>> AnswerObserved(
    const std::shared_ptr<Scope>& parent, std::string_view deviceID, std::string_view clientID,
    std::string_view offer, Observer observer, std::vector<std::string> stunURLs, SessionOptions options = {});

}  // namespace vesk::remotep2p
