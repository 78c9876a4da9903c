// Helpers of the package's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::claude::testutil {

// Polls `ok` every 5 ms until it holds; false when `timeout` passed first.
inline bool Eventually(const std::function<bool()>& ok,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vesk::claude::testutil
