#include "base/tasks.h"

#include <atomic>

namespace vesk {

bool TaskGroup::Spawn(std::move_only_function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ReapLocked();
  Slot& slot = slots_.emplace_back();
  slot.thread = std::thread([fn = std::move(fn), st = stop_.get_token(), done = slot.done]() mutable {
    fn(st);
    done->store(true);
  });
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();  // it has returned, or is just about to
    it = slots_.erase(it);
  }
}

void TaskGroup::Stop() {
  std::list<Slot> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stop_.request_stop();
    all.swap(slots_);
  }
  for (Slot& s : all)
    if (s.thread.joinable()) s.thread.join();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_) n += !s.done->load();
  return n;
}

}  // namespace vesk
