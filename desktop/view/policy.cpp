/*
 * Decides how the shell treats links, menu items, keys, zoom steps, repeated crashes, drops and
 * file URIs, leaving the acting to its callers. The navigation, menu, key and zoom functions
 * depend on their arguments, while CrashBackoff, DropLatch and OpenWindowLimit keep state between
 * calls and are handed the current time. DropLatch expects Seen, then Dropped, then Take.
 * GnomeCopiedUris strips the leading verb so that FilePathsOfUris can turn the rest into paths.
 */
#include "view/policy.h"

#include <glib.h>

#include <algorithm>
#include <iterator>

#include "osutil/browser.h"

namespace vesk::desktop::view {

bool MayOpenExternal(std::string_view url) {
  if (!IsExternalLink(url)) return false;
  auto scheme = AsciiLower(url.substr(0, url.find(':')));
  if (scheme == "mailto") return true;
  return osutil::ValidateBrowserURL(url).has_value();
}

// The order matters: the loopback test must follow the same-origin test, or it could cancel the
// page's own links, and precede the external one, or a click could send the service's address to
// the browser.
Navigation DecideNavigation(const std::optional<UrlOrigin>& origin, std::string_view url, bool userGesture) {
  if (origin && IsSameOrigin(*origin, url)) return Navigation::kProceed;
  if (IsInternalScheme(url)) return Navigation::kProceed;
  // The same service under another loopback name opens nothing.
  if (origin && IsSameOriginOrLoopback(*origin, url)) return Navigation::kCancel;
  if (userGesture && MayOpenExternal(url)) return Navigation::kOpenExternal;
  return Navigation::kCancel;
}

Navigation DecideNewWindow(const std::optional<UrlOrigin>& origin, std::string_view url, bool userGesture) {
  if (!userGesture) return Navigation::kCancel;
  if (origin && IsSameOriginOrLoopback(*origin, url)) return Navigation::kCancel;
  return MayOpenExternal(url) ? Navigation::kOpenExternal : Navigation::kCancel;
}

bool KeepContextMenuItem(MenuItem item, bool editable, bool selection) {
  switch (item) {
    case MenuItem::kCut:
    case MenuItem::kPaste:
      return editable;
    case MenuItem::kCopy:
    case MenuItem::kSelectAll:
      return editable || selection;
    case MenuItem::kSeparator:
    case MenuItem::kOther:
      return false;
  }
  return false;
}

// Returns ascending indexes into `items`. A separator is kept only straight after a kept command,
// and trailing ones are removed: separator, cut, separator, other, separator, copy in an editable
// field gives 1, 2, 5.
std::vector<size_t> FilterContextMenu(const std::vector<MenuItem>& items, bool editable, bool selection) {
  if (!editable && !selection) return {};
  std::vector<size_t> kept;
  bool afterCommand = false;
  bool commands = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == MenuItem::kSeparator) {
      if (afterCommand) kept.push_back(i);
      afterCommand = false;
    } else if (KeepContextMenuItem(items[i], editable, selection)) {
      kept.push_back(i);
      afterCommand = true;
      commands = true;
    }
  }
  while (!kept.empty() && items[kept.back()] == MenuItem::kSeparator) kept.pop_back();
  if (!commands) return {};
  return kept;
}

// Earlier tests win: Ctrl+Shift+P is swallowed because P, S and U are checked before Shift passes
// the rest, while Ctrl+Alt+P passes. A held Ctrl+W closes once, and its repeats are swallowed.
KeyOutcome DecideKey(Key key, Modifiers m, bool repeat) {
  if (key == Key::kF12) return KeyOutcome::kSwallow;
  if (!m.ctrl) return KeyOutcome::kPass;
  if (m.shift && m.alt) return KeyOutcome::kPass;
  if (m.shift && (key == Key::kI || key == Key::kJ)) return KeyOutcome::kSwallow;
  if (m.alt) return KeyOutcome::kPass;
  if (key == Key::kP || key == Key::kS || key == Key::kU) return KeyOutcome::kSwallow;
  if (m.shift) return KeyOutcome::kPass;
  auto act = [&](KeyOutcome o) { return repeat ? KeyOutcome::kSwallow : o; };
  switch (key) {
    case Key::kW:
      return act(KeyOutcome::kClose);
    case Key::kN:
      return act(KeyOutcome::kNewSession);
    case Key::kComma:
      return act(KeyOutcome::kOpenSettings);
    case Key::kF12:
    case Key::kI:
    case Key::kJ:
    case Key::kP:
    case Key::kS:
    case Key::kU:
    case Key::kOther:
      return KeyOutcome::kPass;
  }
  return KeyOutcome::kPass;
}

double NextZoomLevel(double level, int direction) {
  static constexpr double kLevels[] = {0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.75, 0.8, 0.9, 1.0, 1.1,
                                       1.25, 1.5,     1.75, 2.0,     2.5,  3.0, 4.0, 5.0};
  // Levels are compared with a little room: WebKit hands back what it was
  // given, but a level set elsewhere may lie between two steps.
  constexpr double kNear = 1e-3;
  // A level of 0.95 steps up to 1.0, and 0.8995 counts as 0.9 and also goes to 1.0. Past either
  // end the outermost level is returned; direction 0 resets to 1.0.
  if (direction > 0) {
    for (double l : kLevels)
      if (l > level + kNear) return l;
    return kLevels[std::size(kLevels) - 1];
  }
  if (direction < 0) {
    for (size_t i = std::size(kLevels); i-- > 0;)
      if (kLevels[i] < level - kNear) return kLevels[i];
    return kLevels[0];
  }
  return 1.0;
}

// Calls at most 60 seconds apart give 0, 1, 2, 4, 8, 16 and then 30 seconds, where doubling to 32
// is capped. The gap is measured from the previous call, not the first.
std::chrono::milliseconds CrashBackoff::Next(Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!last_ || now - *last_ > 60s) {
    delay_ = 0ms;
  } else {
    delay_ = delay_ == 0ms ? 1000ms : std::min<std::chrono::milliseconds>(delay_ * 2, 30000ms);
  }
  last_ = now;
  return delay_;
}

void DropLatch::Seen(std::vector<std::string> paths) { seen_ = std::move(paths); }

void DropLatch::Dropped(Clock::time_point now) {
  frozen_ = std::move(seen_);
  seen_.clear();
  droppedAt_ = now;
}

// Works once per drop: the frozen paths are cleared even when the call comes too late, so a later
// Take cannot get them.
std::vector<std::string> DropLatch::Take(Clock::time_point now) {
  std::vector<std::string> out;
  if (droppedAt_ && now - *droppedAt_ <= kTakeWithin) out = std::move(frozen_);
  frozen_.clear();
  droppedAt_.reset();
  return out;
}

std::vector<std::string> FilePathsOfUris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& raw : uris) {
    std::string uri = TrimSpace(raw);
    if (uri.empty() || uri[0] == '#' || AsciiLower(uri.substr(0, 7)) != "file://") continue;
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path && *path) paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

std::vector<std::string> GnomeCopiedUris(std::string_view text) {
  std::vector<std::string> uris;
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = TrimSpace(text.substr(start, end - start));
    if (first) {
      first = false;
      if (line != "copy" && line != "cut") return {};
    } else if (!line.empty()) {
      uris.push_back(line);
    }
    start = end + 1;
  }
  return uris;
}

// A sliding window with the oldest entry in front. Refused attempts are not recorded, so they do
// not prolong the wait.
bool OpenWindowLimit::Allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWithin) recent_.pop_front();
  if (recent_.size() >= kMax) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace vesk::desktop::view
