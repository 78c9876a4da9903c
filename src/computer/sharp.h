// Full-quality still frames of one display, for viewers whose live video is
// compressed. Concurrent requests share one capture, and a recent frame is
// served again while the screen's content has not changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer/io.h"
#include "computer/wall_clock.h"

namespace vesk::computer {

// The largest still frame, and the limit of a request that names none.
inline constexpr int64_t kSharpMaxBytes = 4 << 20;

struct SharpFrame {
  SharedBytes Data;      // the encoded image, shared by every holder
  std::string MimeType;  // "image/png", "image/jpeg" or "image/webp"
  std::string DisplayID;
  int Width = 0;
  int Height = 0;
  uint64_t FrameSeq = 0;  // the helper's frame number
  int64_t Bytes = 0;      // the size of `Data`, also told for a frame too large to give
  bool Skipped = false;   // no image: the other fields may still say what there was
};

// "image/jpeg" for "image/jpg" and "image/jpeg", "image/png", "image/webp";
// anything else is empty. Trimmed, any case.
std::string normalizeSharpMime(std::string_view mime);

// The frame as given under `limit`: unchanged when it is an image of at most
// `limit` bytes, else skipped with its display, size, number and byte count.
SharpFrame fitSharpFrame(const SharpFrame& f, int64_t limit);

// One capture that later requests may join.
struct sharpCall {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu; `frame` and `err` are set before it
  std::string displayID;
  int64_t maxBytes = 0;
  SharpFrame frame;
  std::optional<Error> err;
};

// The manager's still-frame state, guarded by its own `mu`.
struct sharpState {
  std::mutex mu;
  // The state's clock; empty: the manager's.
  std::function<WallClock::TimePoint()> now;
  std::shared_ptr<sharpCall> inFlight;
  bool hasCache = false;
  WallClock::TimePoint cachedAt;
  uint64_t cachedSeq = 0;  // the video hub's content sequence when the capture began
  std::string cachedDisplay;
  int64_t cachedLimit = 0;
  SharpFrame cached;
};

}  // namespace vesk::computer
