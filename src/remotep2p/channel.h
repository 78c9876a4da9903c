// One open data channel of a peer link and the replies sent on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotep2p/scope.h"

namespace vesk::remotep2p {

// The stack's side of a data channel.
struct DataChannelHandlers {
  std::function<void()> onOpen;
  std::function<void()> onClose;  // closed or failed
  std::function<void(bool binary, std::string_view data)> onMessage;
  std::function<void()> onBufferedAmountLow;
};
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Set once, before the channel can open; the stack calls them on its own
  // thread and they must not wait.
  virtual void setHandlers(DataChannelHandlers h) = 0;
  virtual Status sendText(std::string_view data) = 0;
  virtual Status sendBinary(std::string_view data) = 0;
  virtual uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(uint64_t n) = 0;
  virtual void close() = 0;
};

// One control message.
struct Subscription {
  std::string videoMid, op;
  uint16_t id = 0;
  std::string label, streamId, profile, displayId, ticket, variant, range;
  uint32_t frame = 0;
  std::vector<uint16_t> nack;
  std::map<uint16_t, uint32_t> painted;
};
// Members of the wrong type or out of range fail the decode, which ends the
// link like any other bad control message.
[[nodiscard]] Result<Subscription> decodeSubscription(std::string_view text);

struct ChannelPolicy {
  bool enabled = false;
  bool reliable = false;
};
ChannelPolicy policyFor(std::string_view label);

inline constexpr int kFeatureScreen = 0;
inline constexpr int kFeatureAudio = 1;
inline constexpr int kFeatureFiles = 2;

class FileWriter;
class VideoTrack;

class Channel {
 public:
  Channel(std::string label, std::shared_ptr<DataChannel> dc, std::shared_ptr<Scope> scope, bool reliable);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  const std::string& label() const { return label_; }
  DataChannel& dc() { return *dc_; }
  Scope& scope() { return *scope_; }
  const std::shared_ptr<Scope>& scopePtr() const { return scope_; }
  void cancel() { scope_->cancel(); }

  Status SendText(std::string_view data);
  Status SendAudio(std::string_view packet);
  std::unique_ptr<FileWriter> MakeFileWriter(std::shared_ptr<Scope> scope);
  Status SendSharp(std::shared_ptr<Scope> scope, std::string_view image, const std::function<bool()>& keepGoing);

  // Traffic callback (feature, bytes), bound to the session's with the
  // channel's browser flag.
  std::function<void(int, size_t)> sent;

  Mailbox box;
  Signal KeyRequests{box, 1};
  Signal Pings{box, 1};
  Signal drained{box, 1};  // the stack's buffered-amount-low event
  Signal opened{box, 1};   // the data channel opened
  std::optional<Queue<std::string>> Requests;   // "input:" and "sharp:" labels
  std::optional<Signal> credits;                 // reliable kinds
  std::optional<Queue<Subscription>> nacks;      // "video:" without a track
  std::shared_ptr<VideoTrack> video;             // "video:" with a track

 private:
  std::string label_;
  std::shared_ptr<DataChannel> dc_;
  std::shared_ptr<Scope> scope_;
  uint64_t wakeToken_ = 0;
};

// An HTTP-like reply over a reliable channel: a JSON head, then chunks of
// 16384 bytes paced by the device's "pull" credits, 8 chunks per credit.
class FileWriter {
 public:
  FileWriter(std::shared_ptr<Scope> scope, Channel& ch);
  ~FileWriter();
  std::map<std::string, std::vector<std::string>>& Header() { return header_; }
  void WriteHeader(int status);
  Result<size_t> Write(std::string_view data);

  // Internal to the channel's replies.
  Result<size_t> writeChunks(std::string_view data, const std::function<bool()>* keepGoing, int feature);
  bool countBody = false;

 private:
  friend class Channel;
  Status wait(Signal& q);

  std::shared_ptr<Scope> scope_;
  Channel& ch_;
  std::map<std::string, std::vector<std::string>> header_;
  std::optional<Error> err_;
  int remaining_ = 8;
  uint64_t wakeToken_ = 0;
};

// Waits of a reply for a credit or for the backlog to drain.
inline constexpr std::chrono::milliseconds kReplyWait{8000};
// Tests shorten the waits; zero restores them.
void setReplyWaitForTest(std::chrono::milliseconds d);

}  // namespace vesk::remotep2p
