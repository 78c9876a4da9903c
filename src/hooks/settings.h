// The one careful way of editing Claude Code's `settings.json`, a file that
// Claude Code and the user write too: key order and unknown members kept, a
// one-time backup, an atomic replacement, and no write when the file changed
// while the edit was prepared.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::hooks {

// `settings.json` in `ClaudeDir()` (links not resolved).
std::string SettingsFile();

inline constexpr int64_t kSettingsMax = 16 << 20;
inline constexpr std::string_view kBackupSuffix = ".before-vesk";

enum class Create { kNo, kYes };

// Changes the document in place; true when it changed anything.
using EditFn = std::function<bool(jsx::Object&)>;

// Edits `SettingsFile()`; true when the file was written. Unreadable or
// unparsable files, a vanished file and a file changed by someone else during
// the edit end without a write and without an error.
[[nodiscard]] Result<bool> EditSettings(Create create, const EditFn& edit);
// The same on an explicit settings path.
[[nodiscard]] Result<bool> EditSettingsAt(const std::string& path, Create create,
                                          const EditFn& edit);

// Writes `path` with `bytes` only if it does not exist yet.
[[nodiscard]] Status KeepOnce(const std::string& path, std::string_view bytes, unsigned mode);

// Whether the plugin is switched off: `enabledPlugins` holds the JSON false
// under the plugin's id.
bool Disabled(const jsx::Object& settings);

// Whether a hook command runs the sibling desktop app's `fernhop-hooks`.
bool OldHook(std::string_view command);
// Removes the old hooks from the settings; the number removed.
int DropOld(jsx::Object& settings);
// Removes the old hooks from Claude Code's settings once the status plugin
// (which replaces them) is installed and switched on; the number removed.
[[nodiscard]] Result<int> DropOldHooks();

}  // namespace vesk::hooks
