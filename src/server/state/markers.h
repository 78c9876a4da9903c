// Small in-memory records about one session at a time: opening counters,
// the per-session key locks, nudges, quiet marks and the prompt check, and
// whether the desktop app is in front. Each guards its table with its own
// mutex and never calls out while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

// Which sessions are being opened or woken (idle sleep and the providers
// leave them alone; their rows show `opening`).
class Wakers {
 public:
  // Adds `n` (+1 when an opening starts, -1 when it ends); the entry goes
  // when the counter falls below 1.
  void Mark(std::string_view id, int n);
  bool Busy(std::string_view id);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> ids_;  // guarded by mu_
};


// When the user last sent something to a session.
class Nudges {
 public:
  void Mark(std::string_view id);
  // The zero time when none.
  std::chrono::system_clock::time_point At(std::string_view id);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> m_;  // guarded by mu_
};

// A send from the command line or another host marks its session quiet, so
// that the agent's hook report of that same prompt is not taken as a touch.
class QuietMarks {
 public:
  void Mark(std::string_view id);
  // Removes the mark; true when it was younger than 120 s (scaled).
  bool Take(std::string_view id);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> m_;  // guarded by mu_
};

// Whether the desktop app's window is in front (no push notifications then).
class Presence {
 public:
  void Set(bool front);
  bool AppInFront();

 private:
  std::mutex mu_;
  bool front_ = false;                       // guarded by mu_
  std::chrono::steady_clock::time_point at_;  // guarded by mu_
};

// `VESK_PRESENCE_TTL` in whole seconds; 60 s when missing, not a number or
// below 1. Not scaled.
std::chrono::seconds PresenceTTL();

// One running prompt check; the service joins it before its stores go.
struct PromptCheck {
  std::atomic<bool> done = false;
  std::jthread thread;  // declared last: joined before `done` goes
};

// A "UserPromptSubmit" of `id` was recorded at `at`: unless a quiet send
// explains it, a background check decides from the transcript whether the
// user typed it, and then counts it as a touch. Returns at once.
void Prompted(StatePart& s, std::string_view id, std::chrono::system_clock::time_point at);

// POST /api/presence.
void PresenceAPI(StatePart& s, ReqCtx& c);

}  // namespace vesk::server
