// Claude Code's status line routed through `vesk statusline`: the wrapper's
// text, recognising and peeling wrappers, putting the wrapper into
// `settings.json` (moving it to a new program path, flattening piles of
// wrappers) and taking it out, and the daemon's keeper that holds it in place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::config {
class Config;
}

namespace vesk::hooks {

inline constexpr size_t kMaxStatusCommand = 16384;
inline constexpr int kMaxWrapDepth = 64;

// `'<exe>' statusline`, followed by ` --then '<next>'` when `next` is not
// empty (POSIX shell quoting).
std::string StatusCommand(std::string_view exe, std::string_view next);

enum class Add { kNo, kYes };

// Puts the wrapper into Claude Code's settings. The kind of change: "added",
// "wrapped", "moved", "healed", or "" when nothing was written. Adding a
// status line where there is none (and creating a missing settings file)
// needs `Add::kYes`. Refusals carry their reason and write nothing.
[[nodiscard]] Result<std::string> SetStatusLine(const std::string& exe, Add add);
// Takes the wrapper out again; true when the settings changed.
[[nodiscard]] Result<bool> UnsetStatusLine();
// `settings.json` with its links resolved when that works.
std::string StatusLineFile();

// --- pieces of the wrapper logic, exposed for their tests -----------------

// A small POSIX-shell word splitter that refuses rather than guesses: none
// for unbalanced quotes and for any operator, substitution or line break.
std::optional<std::vector<std::string>> Words(std::string_view command);
// Whether a word names this program ("vesk" or "vesk.exe" in any case).
bool IsVeskBin(std::string_view word);

struct Unwrapped {
  std::string program;  // the outermost wrapper's program word
  std::string inner;    // the innermost command reached ("" for none)
  int depth = 0;
};
// Peels up to `maxDepth` wrappers; none when `command` is not a wrapper.
// Each level at least doubles the quoting, so piles deeper than a dozen are
// megabytes long; the limit bounds the work on a hostile file.
std::optional<Unwrapped> UnwrapStatus(std::string_view command, int maxDepth = kMaxWrapDepth);
// Whether a command looks like a damaged or piled-up wrapper.
bool LooksRecursiveStatusLine(std::string_view command);

// --- the keeper -------------------------------------------------------------

using SetFn = std::function<Result<std::string>(const std::string& exe, Add add)>;

// The daemon's keeper with a 30 s interval and `SetStatusLine`, until `st`
// stops.
void KeepStatusLine(std::stop_token st, std::shared_ptr<config::Config> cfg, const std::string& exe);
// The keeper's testable form. At start it adds the wrapper once (and sets
// `config.json`'s `statusLine` marker) when the marker is absent, and keeps
// it in place when it is true; then, at every tick, it re-applies the
// wrapper when the settings file's modification time changed. A false
// marker (after `vesk uninstall`) stops both.
void KeepStatusLineWith(std::stop_token st, config::Config& cfg, std::chrono::nanoseconds interval,
                        const std::string& exe, const SetFn& set);
// `vesk uninstall`: restores Claude Code's status line and sets the marker
// to false, printing what it did. With the marker false the keeper leaves
// the status line alone, also after the service starts again.
void UninstallStatusLine(config::Config& cfg);
// `vesk install`: drops a false marker, so that the next start of the
// keeper adds the wrapper again.
[[nodiscard]] Status AllowStatusLine(config::Config& cfg);

}  // namespace vesk::hooks
