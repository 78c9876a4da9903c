// A sharp frame: a full-quality still of the managed browser's active tab,
// taken when the viewer's picture stands still.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vesk::browser {

inline constexpr int64_t kSharpMaxBytes = 4 << 20;
inline constexpr int64_t kSharpRelayBytes = 640 << 10;

struct SharpFrame {
  std::string Data;  // the encoded image; empty when skipped
  std::string MimeType;  // "image/png" or "image/webp"
  std::string ProfileID;
  std::string TargetID;
  int Width = 0;
  int Height = 0;
  uint64_t FrameSeq = 0;  // the window video's content sequence it belongs to
  int64_t Bytes = 0;      // also when it was too large to deliver
  bool Skipped = false;
};

// A capture's answer: the frame (perhaps skipped), and the error only when
// the capture itself failed or the caller's context ended first.
struct SharpCapture {
  SharpFrame frame;
  std::optional<Error> err;
};

}  // namespace vesk::browser
