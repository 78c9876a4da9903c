// The per-session locks that serialise the actions changing a live agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::server {

// One lock per session for the actions that change a live agent. Not
// re-entrant; several are taken in ascending byte order of the ids.
class KeyLocks {
 public:
  class Held {
   public:
    Held(KeyLocks* owner, std::string sid) : owner_(owner), sid_(std::move(sid)) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), sid_(std::move(o.sid_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->Release(sid_);
    }

   private:
    KeyLocks* owner_;
    std::string sid_;
  };

  // Waits as long as it takes.
  Held Hold(const std::string& sid);
  // Waits until `deadline`; none when the lock is still held then.
  std::optional<Held> HoldUntil(const std::string& sid, std::chrono::steady_clock::time_point deadline);

 private:
  void Release(const std::string& sid);
  struct Entry {
    bool held = false;
    int waiters = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// How long a request waits for a session's key lock before it answers 409.
std::chrono::steady_clock::duration KeyWait();
inline constexpr std::string_view kSessionBusy = "会话正忙，请稍后再试";

}  // namespace vesk::server
