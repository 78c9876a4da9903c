// The main window's rules, free of GTK: its size and place, the bands that
// resize a frameless window, and what the start-up screen shows after the
// service's setup.
#pragma once

#include <optional>
#include <string>

#include "app/popout_logic.h"
#include "core/commands.h"

namespace vesk::desktop::app {

inline constexpr Size kMainMinimum{420, 520};
inline constexpr int kResizeBand = 7;
inline constexpr int kCaptionStrip = 48;
inline constexpr char kDefaultPageUrl[] = "http://127.0.0.1:7720/";

// min(1180, w - 40) x min(760, h - 40), centred on the work area.
Rect PlaceMainWindow(const Rect& workArea);

// Which edge a point of the window (window coordinates) resizes, if any.
enum class Edge { kNone, kTop, kBottom, kLeft, kRight, kTopLeft, kTopRight, kBottomLeft, kBottomRight };
Edge ResizeEdgeAt(int x, int y, int width, int height, bool maximized);
// Whether a press there moves the window: the top strip while no page shows.
bool IsCaptionAt(int y, bool pageShown, bool maximized);

// What the main window shows once the setup command has answered.
struct SetupScreen {
  // The page to mount; empty: the start-up screen with the texts below.
  std::string pageUrl;
  bool remote = false;
  std::string status;
  std::string detail;
  bool retry = false;
  bool keepPage = false;  // a failed setup leaves a shown page as it is
};
SetupScreen ScreenAfterSetup(const SetupResult& result, bool remoteModeEnv, const std::string& remoteUrlEnv);

}  // namespace vesk::desktop::app
