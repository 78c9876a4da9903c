// `vesk hook` and the Claude Code plugin `vesk-status` that runs it: reading
// Claude Code's hook input, posting it to the service over the admin socket,
// and installing, removing and reporting the plugin.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "hooks/tracker.h"

namespace vesk::hooks {

// Claude Code's configuration folder: `CLAUDE_CONFIG_DIR` when not empty,
// else `.claude` in the user's home.
std::string ClaudeDir();
// `skills/vesk-status` in `ClaudeDir()`.
std::string PluginDir();

// The plugin's id in Claude Code's settings.
inline constexpr std::string_view kPluginID = "vesk-status@skills-dir";
// The marker file whose presence makes a plugin folder ours.
inline constexpr std::string_view kMarkerName = ".vesk-plugin";
inline constexpr std::string_view kMarkerText =
    "由 vesk install 写出，vesk uninstall 删掉，再装时整个换掉\n";

// The plugin's files as carried in the program: (relative path, bytes).
// `hooks/hooks.json` holds the placeholder `__VESK__` for the program's path.
std::span<const std::pair<std::string_view, std::string_view>> PluginFiles();

// Reads Claude Code's hook input (one JSON object) from `fd`, waiting at most
// `wait`, and reduces it to an `Event`. None when nothing usable arrived in
// time, or the event has no valid session id or a name outside `Known`.
std::optional<Event> Read(int fd, std::chrono::milliseconds wait = std::chrono::seconds(1));
// The event built from one decoded hook input; none when the input is not an
// object of the expected shape or the event is of no interest.
std::optional<Event> FromHookInput(std::string_view input);

// `Read`, then POST the event to "/api/hook" on the admin socket at
// `endpoint`, 1 s in all. Every failure is silent; the reply is discarded.
void Send(int fd, const std::string& endpoint);

// "missing" (no marker), "disabled" (switched off in Claude Code's settings)
// or "ok".
std::string PluginState();

// Writes the plugin into `dir` with `exe` in its hook commands, replacing a
// folder of ours as a whole. A folder without the marker is refused with
// "<dir> 已存在且不是 vesk 装的，请先挪走" and never touched.
[[nodiscard]] Status Install(const std::string& dir, const std::string& exe);
// Removes `dir` when it carries the marker; true when it did.
bool Uninstall(const std::string& dir);

// POSIX shell quoting: single quotes, each inner one written as '\''. The
// hook and status-line commands Claude Code runs through the shell use it.
std::string ShellQuote(std::string_view s);

}  // namespace vesk::hooks
