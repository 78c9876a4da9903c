// Bounded waits on the state of agent processes and sessions.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::acpruntime::testing {

using namespace std::chrono_literals;

// Asks `pred` every 10 ms until it holds or `limit` passed; its last answer.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

inline bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace vesk::acpruntime::testing
