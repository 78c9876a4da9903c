// What the web view lets through, as plain rules beside the GTK code:
// navigations and new windows, the context menu, keys, reloads after a
// renderer crash and the hand-over of dropped files.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace vesk::desktop::view {

enum class Navigation { kProceed, kCancel, kOpenExternal };

// A navigation of the view (any frame: they cannot be told apart). Foreign
// links reach the system browser only on a user gesture, so a page (or a
// preview inside it) opens nothing by itself.
Navigation DecideNavigation(const std::optional<UrlOrigin>& origin, std::string_view url, bool userGesture);
// A new window is never a view; a user's click on a foreign link opens it.
Navigation DecideNewWindow(const std::optional<UrlOrigin>& origin, std::string_view url, bool userGesture);
// Whether `url` may go to `xdg-open`: http(s) that passes the browser check,
// or mailto with an address.
bool MayOpenExternal(std::string_view url);

enum class MenuItem { kCopy, kCut, kPaste, kSelectAll, kSeparator, kOther };
bool KeepContextMenuItem(MenuItem item, bool editable, bool selection);
// The indexes of the items to keep, in order, with no leading, trailing or
// doubled separators; empty when no menu is to show.
std::vector<size_t> FilterContextMenu(const std::vector<MenuItem>& items, bool editable, bool selection);

enum class Key { kF12, kI, kJ, kN, kP, kS, kU, kW, kComma, kOther };
struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};
enum class KeyOutcome { kPass, kSwallow, kClose, kNewSession, kOpenSettings };
// The action of a key press; a repeat (the key still held) swallows what it
// would otherwise act on.
KeyOutcome DecideKey(Key key, Modifiers mods, bool repeat);

// The page's zoom by Ctrl with the wheel or with plus, minus and 0, once the
// page has left the key or the wheel alone: one step along the browser's
// levels from 25 % to 500 %, or back to 100 % for `direction` 0.
double NextZoomLevel(double level, int direction);

// Reloads after renderer crashes: at once, then 1, 2, 4 ... 30 s apart
// while each crash comes within 60 s of the one before.
class CrashBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds Next(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
  std::chrono::milliseconds delay_{0};
};

// The paths of a file drop: the `text/uri-list` seen during the drag, frozen
// when it ends in a drop and taken once by the page's drop message.
class DropLatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTakeWithin{2};
  void Seen(std::vector<std::string> paths);
  void Dropped(Clock::time_point now);
  std::vector<std::string> Take(Clock::time_point now);

 private:
  std::vector<std::string> seen_;
  std::vector<std::string> frozen_;
  std::optional<Clock::time_point> droppedAt_;
};

// The windows one page may ask for: at most kMax within any kWithin, so a
// page in a loop cannot open dozens in a second.
class OpenWindowLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMax = 5;
  static constexpr std::chrono::seconds kWithin{10};
  // Counts the ask when it is allowed.
  bool Allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

// Local paths of the file:// lines of a URI list; other schemes are skipped.
std::vector<std::string> FilePathsOfUris(const std::vector<std::string>& uris);
// The URIs of a `x-special/gnome-copied-files` text: after the "copy" or
// "cut" line, one a line.
std::vector<std::string> GnomeCopiedUris(std::string_view text);

}  // namespace vesk::desktop::view
