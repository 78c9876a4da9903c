// The rules of popout windows, free of GTK: what a popout URL shows, which
// open popout it matches, its title, where it is placed and what sizes are
// remembered in `<home>/popouts.json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop::app {

enum class PopoutKind { kSession = 0, kFile = 1, kBrowser = 2, kComputer = 3, kFiles = 4 };
enum class PopoutGroup { kSession, kFile, kTool };

inline constexpr int kMaxPopouts = 64;

PopoutKind PopoutKindOf(std::string_view url);
PopoutGroup GroupOf(PopoutKind kind);
// "+" is a space, "%XX" a byte; any other "%" stays.
std::string PercentDecode(std::string_view text);
// The first value of `key` in the query, decoded and trimmed; empty when absent.
std::string QueryParam(std::string_view url, std::string_view key);
// Empty for "new" and for ids beginning "trust-" or "trust:".
std::string NormalizeSessionId(std::string_view id);
std::vector<std::string> NormalizeSessionIds(const std::vector<std::string>& ids);
// The fragment up to its first "/", normalised.
std::string SessionIdFromUrl(std::string_view url);
// What identifies a file or tool popout; empty for sessions (and files
// without a path), which are matched by their sessions instead.
std::string PopoutKey(std::string_view url, PopoutKind kind);
// The page title without " · Vesk" or " — Vesk", else the kind's own name.
std::string PopoutTitle(std::string_view url, std::string_view pageTitle, PopoutKind kind);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
Size MinimumSize(PopoutKind kind);
Size DefaultSize(PopoutKind kind);

// Remembered sizes (and the file popout's position), as stored.
struct StoredPlacement {
  std::optional<Size> size;           // only when both values are 1 to 16384
  std::optional<std::pair<int, int>> position;  // file popouts, with a size only
};
std::string PopoutsPath();
// Read at every call: the file may have changed.
StoredPlacement LoadPopoutPlacement(PopoutKind kind);
// Keeps the file's other members; nothing is stored for sizes out of range or
// below the kind's minimum.
bool SavePopoutPlacement(PopoutKind kind, const Rect& rect);

// Where a new popout goes on `workArea`, the `cascade`-th open one of its group.
Rect PlacePopout(PopoutKind kind, const Rect& workArea, const StoredPlacement& stored, int cascade);

// One open popout as the matching rules see it.
struct PopoutEntry {
  PopoutKind kind = PopoutKind::kSession;
  std::string key;
  std::vector<std::string> sessions;
  bool open = true;  // not closed and its window exists
};
struct OpenDecision {
  // An existing popout to bring forward, by index.
  std::optional<size_t> bringForward;
  // Whether a new popout is to be made, and its cascade index.
  bool create = false;
  int cascade = 0;
  // What openWindow answers: opened or brought forward.
  bool opened = false;
};
OpenDecision DecideOpen(std::string_view url, const std::vector<PopoutEntry>& popouts);
// The sessions of the open session popouts, `leaveOut` excepted, each once.
std::vector<std::string> CollectPopoutSessions(const std::vector<PopoutEntry>& popouts,
                                               std::optional<size_t> leaveOut);
// The open session popout (not `leaveOut`) that lists the session.
std::optional<size_t> FindSessionPopout(const std::vector<PopoutEntry>& popouts, std::string_view sid,
                                        std::optional<size_t> leaveOut);

}  // namespace vesk::desktop::app
