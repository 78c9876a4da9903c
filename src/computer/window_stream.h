// What the browser live view asks the helper to capture of the browser's
// own window, and the request parameters built from it.
#pragma once

#include <cstdint>
#include <string>

#include "jsx/jsx.h"

namespace vesk::computer {

struct WindowCropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct WindowStreamSpec {
  std::string Codec;      // "h264" or "hevc"
  std::string StreamKey;  // "browser:" and the profile id
  int PID = 0;            // the browser whose window is captured
  uint32_t WindowID = 0;  // the native window, when known
  WindowCropRect Crop;    // the part of the window
  double Scale = 0;       // the window's device pixel ratio
  std::string Profile;
  int MaxEdge = 0;
  int FPS = 0;
};

// Each key only when it says something: a crop only with a positive width
// and height, the profile normalised to "relay" or "direct".
jsx::ObjectPtr toRPCParams(const WindowStreamSpec& s);

// What `WindowStreamSupport` answers.
struct WindowStreamSupportInfo {
  bool supported = false;
  std::string reason;
  std::string permission = "unknown";  // screen recording: "granted", "denied" or "unknown"
  bool screenLocked = false;
};

}  // namespace vesk::computer
