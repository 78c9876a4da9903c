#include "computer/audio_hub.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace vesk::computer {
namespace {

struct Listener {
  std::string ownerKey;
  std::string streamID;
  std::shared_ptr<AudioQueue> ch;
};

}  // namespace

struct AudioHub::State {
  std::function<void(bool)> onStartStop;  // set at construction

  mutable std::mutex mu;  // every field below
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, Listener> subs;
  bool active = false;

  void Leave(uint64_t id) {
    std::shared_ptr<AudioQueue> gone;
    bool last = false;
    {
      std::lock_guard lock(mu);
      auto it = subs.find(id);
      if (it == subs.end()) return;
      gone = std::move(it->second.ch);
      subs.erase(it);
      if (subs.empty()) {
        active = false;
        last = !closed;
      }
    }
    gone->Close();
    if (last && onStartStop) onStartStop(false);
  }
};

AudioHub::AudioHub(std::function<void(bool)> onStartStop) : s_(std::make_shared<State>()) {
  s_->onStartStop = std::move(onStartStop);
}

AudioHub::~AudioHub() {
  std::map<uint64_t, Listener> subs;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->active = false;
    subs.swap(s_->subs);
  }
  for (auto& [id, l] : subs) l.ch->Close();
}

AudioSubscription AudioHub::SubscribeWithIdentity(std::string_view ownerIn, std::string_view streamIn) {
  const std::string owner(TrimSpace(ownerIn));
  std::vector<std::shared_ptr<AudioQueue>> replaced;
  bool first = false;
  uint64_t id = 0;
  auto ch = std::make_shared<AudioQueue>(kAudioQueueSize);
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) {
      ch->Close();
      return {.queue = ch, .cancel = [] {}};
    }
    if (!owner.empty()) {
      for (auto it = s_->subs.begin(); it != s_->subs.end();) {
        if (it->second.ownerKey == owner) {
          replaced.push_back(std::move(it->second.ch));
          it = s_->subs.erase(it);
        } else {
          ++it;
        }
      }
    }
    first = s_->subs.empty() && replaced.empty();
    id = ++s_->nextID;
    s_->subs.emplace(id, Listener{.ownerKey = owner, .streamID = std::string(TrimSpace(streamIn)), .ch = ch});
  }
  for (auto& q : replaced) q->Close();
  if (first && s_->onStartStop) s_->onStartStop(true);

  std::weak_ptr<State> w = s_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  return {.queue = std::move(ch), .cancel = [w, id, once] {
            if (once->exchange(true)) return;
            if (auto s = w.lock()) s->Leave(id);
          }};
}

void AudioHub::Broadcast(AudioPacket in) {
  const bool end = (in.Flags & kAudioEnd) != 0;
  auto p = std::make_shared<const AudioPacket>(std::move(in));
  std::map<uint64_t, Listener> ended;
  {
    std::lock_guard lock(s_->mu);
    if (s_->subs.empty()) {
      s_->active = false;
      return;
    }
    if (!end) s_->active = true;
    for (auto& [id, l] : s_->subs) l.ch->PushDropOldest(p);
    if (end) {
      ended.swap(s_->subs);
      s_->active = false;
    }
  }
  // Closed only after the end packet is in them.
  for (auto& [id, l] : ended) l.ch->Close();
  if (!ended.empty() && s_->onStartStop) s_->onStartStop(false);
}

int AudioHub::closeSubscribers(bool sendEnd, bool drain) {
  std::map<uint64_t, Listener> subs;
  {
    std::lock_guard lock(s_->mu);
    s_->active = false;
    subs.swap(s_->subs);
  }
  if (subs.empty()) return 0;
  auto end = std::make_shared<const AudioPacket>(AudioControlPacket(kAudioEnd));
  for (auto& [id, l] : subs) {
    if (drain) l.ch->Clear();
    if (sendEnd) l.ch->PushDropOldest(end);
    l.ch->Close();
  }
  if (s_->onStartStop) s_->onStartStop(false);
  return static_cast<int>(subs.size());
}

void AudioHub::Reset() {
  std::lock_guard lock(s_->mu);
  s_->active = false;
}

AudioStats AudioHub::Stats() const {
  std::lock_guard lock(s_->mu);
  return {.active = s_->active && !s_->subs.empty(), .listeners = static_cast<int>(s_->subs.size())};
}

}  // namespace vesk::computer
