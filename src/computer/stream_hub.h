// The video fan-out hub: one source's frames to all its viewers. Each viewer
// holds a subscription with a queue of 4; a viewer that falls behind is cut
// back to the next keyframe instead of queueing. From what its viewers can
// take the hub decides the source's profile, longest edge, frame rate and
// codec, and asks for them (and for keyframes) through hooks, which it calls
// only with its lock released. Under congestion it steps the frame rate down
// a ladder and back up after calm periods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "computer/hub_clock.h"
#include "computer/packet_queue.h"
#include "computer/stream_input.h"
#include "computer/v264.h"

namespace vesk::computer {

inline constexpr std::string_view kProfileRelay = "relay";    // through the relay: 1920 px, 30 fps
inline constexpr std::string_view kProfileDirect = "direct";  // 3840 px, 60 fps
inline constexpr size_t kStreamQueueSize = 4;
inline constexpr int kMinStreamMaxEdge = 640;

using VideoQueue = PacketQueue<VideoPacketPtr>;

// "relay" when `profile` is that word in any case (blanks trimmed), else "direct".
std::string NormalizeStreamProfile(std::string_view profile);

struct StreamParams {
  int maxEdge = 0;
  int fps = 0;
};
// A profile's longest edge and top frame rate.
StreamParams StreamProfileParams(std::string_view profile);

// The profile's longest edge for 0 or less and above it, 640 below 640, else `edge`.
int ClampStreamMaxEdge(std::string_view profile, int edge);

// The frame rate of a profile at a congestion level: direct 60, 30, 12, 8;
// relay 30, 12, 8.
int AdaptiveFPSForProfile(std::string_view profile, int level);

// What a subscription gives its viewer's writer; all empty when refused.
struct StreamSubscription {
  std::shared_ptr<VideoQueue> queue;
  // Call after writing a packet when the queue is found empty.
  std::function<void()> drained;
  // Ends the subscription; any number of calls, only the first acts, and it
  // answers true only when it was the one that removed the subscriber.
  std::function<bool()> cancel;

  explicit operator bool() const { return queue != nullptr; }
};

struct StreamConfig {
  std::string profile;
  int maxEdge = 0;
  bool operator==(const StreamConfig&) const = default;
};

struct StreamStats {
  bool streaming = false;  // a packet came since the last reset and a viewer is there
  int subscribers = 0;
  std::string codec;
  int width = 0;
  int height = 0;
};

struct StreamHubOptions {
  std::function<void(bool want)> onStartStop;  // true for the first viewer, false when the last leaves
  std::function<void()> onNeedKeyIDR;          // asks the source for a keyframe
  std::function<void(std::string_view profile, int maxEdge)> onProfileChange;
  // Without a frame-rate hook, frame-rate changes go to the profile hook,
  // whose first `StreamProfileParams` during the call answers the new rate.
  bool bridgeFPSViaProfileHook = false;
  // One per hub (its `Stop` ends every timer); empty: steady_clock and a
  // timer thread of the hub's own.
  std::shared_ptr<HubClock> clock;
};

class StreamHub {
 public:
  explicit StreamHub(StreamHubOptions o = {});
  // Closes every queue; nothing that happens afterwards reaches a hook.
  // Never destroy a hub from one of its hooks.
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // A plain subscription. A non-empty owner key replaces that owner's
  // earlier subscriptions (their queues close; the same stream id keeps its
  // input record) and picks up a record kept for its reconnect.
  StreamSubscription SubscribeStream(std::string_view profile, bool pinned, int maxEdge, std::string_view ownerKey,
                                     std::string_view streamID, bool hevc);
  // A second transport of an existing plain subscription (same owner key and
  // stream id, both non-empty), sharing its input record; refused when there
  // is none or it already has one. `changed` runs after it is made and after
  // its cancel removed it.
  StreamSubscription SubscribeUpgrade(std::string_view ownerKey, std::string_view streamID, bool hevc,
                                      std::function<void()> changed);
  // Removes the matching subscribers (queues emptied and closed, no input
  // record kept); how many. Owner key and stream id are trimmed; matches:
  //   all, owner only          same owner
  //   all, owner and stream    same owner, or same stream with no owner
  //   all, neither             everyone
  //   all, stream only         same stream
  //   not all, stream given    same stream, owner empty or the given one (any when none is given)
  //   not all, owner only      same owner
  //   not all, neither         nobody
  int StopSubscribers(std::string_view ownerKey, std::string_view streamID, bool all);
  // Sets the wanted longest edge of an owner's viewers (empty owner: raises
  // everyone's); whether the effective configuration changed. `notify` calls
  // the profile hook when it did.
  bool UpdateSubscriberMaxEdge(std::string_view ownerKey, int edge, bool notify);

  // The source's configuration: "relay" when any viewer is, the largest
  // clamped edge; "direct" and 3840 without viewers.
  StreamConfig EffectiveConfig() const;
  // "hevc" when every viewer accepts HEVC, else "h264".
  std::string EffectiveCodec() const;
  // The profile's rate at the current congestion level.
  int EffectiveFPSForProfile(std::string_view profile) const;
  // The profile's longest edge and rate; during a bridged profile-hook call
  // the hook's first ask on its own thread answers the reduced rate instead.
  StreamParams StreamProfileParams(std::string_view profile) const;
  // Runs `fn` with the effective codec, one reconfiguration at a time.
  void SyncEncoder(const std::function<void(std::string_view codec)>& fn);
  void SetOnFPSChange(std::function<void(std::string_view profile, int maxEdge, int fps)> fn);

  // Asks the source for a keyframe, at most once per 120 ms, with viewers only.
  void RequestKeyframe();
  // Hands one frame to every viewer without waiting; an empty payload is ignored.
  void Broadcast(VideoPacket p);
  // Forgets the cached keyframe so the next keyframe ask goes through.
  void ClearCachedKeyframe();
  // Back to the state before the first frame (the source ended); viewers stay.
  void Reset();

  // Advances only on frames with new content.
  uint64_t LatestContentSeq() const;
  StreamStats Stats() const;
  // Whether a live subscriber has exactly this owner key and stream id.
  bool HasStream(std::string_view ownerKey, std::string_view streamID) const;
  // Claims the viewer's input for batch `seq` (see `StreamInputClaim`).
  // `accept` is the owner's own test, run with the record held.
  StreamInputClaim BeginStreamInput(std::string_view ownerKey, std::string_view streamID, uint64_t seq,
                                    std::function<bool()> accept);

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the subscriptions' functions, which hold it weakly
};

}  // namespace vesk::computer
