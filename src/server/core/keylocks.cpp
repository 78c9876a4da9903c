/*
 * Keeps a map entry per session id for as long as its lock is held or awaited, with one mutex and
 * one condition variable shared by every id.
 */
#include "server/core/keylocks.h"

#include "config/config.h"

namespace vesk::server {

KeyLocks::Held KeyLocks::Hold(const std::string& sid) {
  // The maximum deadline selects the untimed wait, so the optional is always filled.
  return *HoldUntil(sid, std::chrono::steady_clock::time_point::max());
}

std::optional<KeyLocks::Held> KeyLocks::HoldUntil(const std::string& sid,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  Entry& e = entries_[sid];
  // The count keeps `Release` from erasing the entry that `e` refers to during the wait.
  ++e.waiters;
  bool got = deadline == std::chrono::steady_clock::time_point::max()
                 ? (cv_.wait(lock, [&] { return !e.held; }), true)
                 : cv_.wait_until(lock, deadline, [&] { return !e.held; });
  --e.waiters;
  if (!got) return std::nullopt;
  e.held = true;
  return Held(this, sid);
}

void KeyLocks::Release(const std::string& sid) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) entries_.erase(it);
  }
  // Waiters for different ids share `cv_`, so waking just one could pick the wrong id.
  cv_.notify_all();
}

std::chrono::steady_clock::duration KeyWait() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(config::Tick(std::chrono::seconds(30)));
}

}  // namespace vesk::server
