#include "server/core/part.h"

#include <algorithm>

namespace vesk::server {

RestartSignal::Subscription RestartSignal::Subscribe(std::function<void()> onFire) {
  std::lock_guard lock(mu_);
  if (triggered_) return {.triggered = true, .done = [] {}};
  ++subs_;
  uint64_t id = nextId_++;
  listeners_.emplace(id, std::move(onFire));
  auto once = std::make_shared<std::once_flag>();
  return {.triggered = false, .done = [this, id, once] {
            std::call_once(*once, [&] {
              std::unique_lock lock(mu_);
              listeners_.erase(id);
              // A broadcast calling this listener on another thread finishes
              // first: the subscriber may be gone once `done` returns.
              if (caller_ != std::this_thread::get_id()) called_.wait(lock, [&] { return calling_ != id; });
              if (subs_ > 0) --subs_;
              if (triggered_ && subs_ == 0) allDone_.notify_all();
            });
          }};
}

void RestartSignal::Broadcast(std::chrono::milliseconds wait) {
  auto start = std::chrono::steady_clock::now();
  std::vector<uint64_t> fire;
  int subs = 0;
  {
    std::lock_guard lock(mu_);
    if (triggered_) return;
    triggered_ = true;
    subs = subs_;
    for (auto& [id, _] : listeners_) fire.push_back(id);
  }
  for (uint64_t id : fire) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;  // ended meanwhile
      fn = it->second;
      calling_ = id;
      caller_ = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu_);
      calling_ = 0;
      caller_ = {};
    }
    called_.notify_all();
  }
  if (subs == 0 || wait <= std::chrono::milliseconds(0)) return;
  {
    std::unique_lock lock(mu_);
    allDone_.wait_for(lock, std::min(wait, std::chrono::milliseconds(60)), [&] { return subs_ == 0; });
  }
  auto left = wait - (std::chrono::steady_clock::now() - start);
  if (left > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(left);
}

bool RestartSignal::Triggered() const {
  std::lock_guard lock(mu_);
  return triggered_;
}

std::string RestartingSSE() {
  return "event: host_restarting\ndata: {\"restarting\":true,\"graceMs\":25000}\n\n";
}

CorePart::~CorePart() = default;

}  // namespace vesk::server
