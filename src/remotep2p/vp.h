// VP fragments: live video sent inside an unreliable data channel, cut into
// messages of one SCTP message each, kept briefly for the device's NACK pulls
// and dropped for a fresh keyframe when the channel backs up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotep2p/channel.h"
#include "remotep2p/scope.h"

namespace vesk::remotep2p {

inline constexpr size_t kFragmentHeader = 16;
inline constexpr size_t kFragmentData = 16368;
inline constexpr uint64_t kVideoBacklog = 131072;

struct FragmentHeader {
  uint8_t flags = 0;
  uint32_t messageID = 0;
  uint16_t fragment = 0, count = 0;
  uint32_t total = 0;
};
// Every fragment of `message`; none for an empty one.
std::vector<std::string> fragmentMessage(std::string_view message, uint8_t flags, uint32_t messageID);
std::optional<FragmentHeader> parseFragmentHeader(std::string_view fragment);

// The resend store: 64 fragments and 512 KiB at most.
class fragmentCache {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxBytes = 524288;
  void clear();
  void put(std::string fragment);
  // The slot holding fragment `number` of message `id`.
  std::optional<size_t> find(uint32_t id, uint16_t number) const;
  std::string take(size_t slot);
  size_t count() const { return count_; }
  size_t bytes() const { return bytes_; }

 private:
  std::array<std::string, kSlots> packets_;
  size_t head_ = 0, count_ = 0, bytes_ = 0;
};

class VideoTrack;

class Sender {
 public:
  // `frameMeta` is set for a channel that drives an RTP track: it gives the
  // track's 16-byte frame meta for heartbeats.
  Sender(DataChannel& out, Queue<Subscription>* nacks, std::function<void(int, size_t)> sent,
         std::function<void()> requestKeyframe, std::function<std::string()> frameMeta = nullptr);

  Status Send(std::string_view message, uint8_t flags, bool keyframe, std::function<bool()> stop);
  Status Heartbeat();

  // The RTP track this sender drives, for `SendVideo`; its frame meta is the
  // heartbeat.
  void setTrack(VideoTrack* track) { track_ = track; }
  // One frame onto the track: `codec` must fit it ("avc1.", "hvc1.", "hev1.").
  Status SendVideo(std::string_view codec, std::string_view payload, int64_t ptsUs, bool keyframe, bool microDirty,
                   const std::function<bool()>& stop);
  // An empty packet that keeps the device's estimates going between frames.
  Status SendVideoPadding();
  void RequestKeyframe();
  Status resend(const Subscription& request);
  Status sendPacket(std::string_view fragment);

  bool awaitKey() const { return awaitKey_; }
  uint32_t messageID() const { return messageID_; }
  const fragmentCache* cache() const { return cache_ ? &*cache_ : nullptr; }
  // Tests move the clock.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  DataChannel& out_;
  Queue<Subscription>* nacks_;
  std::function<void(int, size_t)> sent_;
  std::function<void()> requestKeyframe_;
  std::function<std::string()> frameMeta_;
  std::function<bool()> stop_;
  std::optional<fragmentCache> cache_;
  std::optional<Clock::time_point> lastKeyframeAsk_;
  bool awaitKey_ = true;
  VideoTrack* track_ = nullptr;
  uint32_t messageID_ = 0;
};

}  // namespace vesk::remotep2p
