// Small helpers shared by the runtime's files.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk::acpruntime {

inline double nowMs() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

inline int64_t unixMs(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vesk::acpruntime
