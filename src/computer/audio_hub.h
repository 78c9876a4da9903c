// The audio hub: VAUD packets from one source to any number of listeners,
// each with a queue of 16 that loses its oldest packet when full, so a slow
// listener never slows the source. The hook hears true when the first
// listener arrives and false when the last one goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "computer/packet_queue.h"
#include "computer/vaud.h"

namespace vesk::computer {

inline constexpr size_t kAudioQueueSize = 16;

using AudioQueue = PacketQueue<AudioPacketPtr>;

// A listener's end of the hub; its queue closes when the subscription is over.
struct AudioSubscription {
  std::shared_ptr<AudioQueue> queue;
  // Any number of calls; only the first acts.
  std::function<void()> cancel;
};

struct AudioStats {
  bool active = false;  // audio is flowing and someone listens
  int listeners = 0;
};

class AudioHub {
 public:
  explicit AudioHub(std::function<void(bool)> onStartStop = {});
  // Closes every queue; the hook hears nothing more.
  ~AudioHub();
  AudioHub(const AudioHub&) = delete;
  AudioHub& operator=(const AudioHub&) = delete;

  // A new listener; a non-empty owner key replaces that owner's listeners
  // (their queues close). `streamID` is kept for diagnosis.
  AudioSubscription SubscribeWithIdentity(std::string_view ownerKey, std::string_view streamID);
  // Hands the packet to every listener without waiting. An end packet (0x40)
  // also ends every subscription after it is queued.
  void Broadcast(AudioPacket p);
  // Ends every subscription: with `drain` their queues are emptied first,
  // with `sendEnd` an end packet goes in last. How many were closed.
  int closeSubscribers(bool sendEnd, bool drain);
  // Audio stops flowing (the source broke off); listeners stay.
  void Reset();
  AudioStats Stats() const;

 private:
  struct State;
  std::shared_ptr<State> s_;  // held weakly by the cancel functions
};

}  // namespace vesk::computer
