// Emptying the cache folders of a browser profile no browser is using. The
// folders are walked through open directory handles (`openat` with
// O_NOFOLLOW, each handle checked to be the entry looked up, every removal
// through its handle), so a link or a path component swapped under the walk
// never lets it remove anything outside the cache folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::browser {

// The cache folders, relative to the profile folder, in pruning order.
inline constexpr std::string_view kProfileCacheDirs[] = {
    "ShaderCache",
    "GrShaderCache",
    "GraphiteDawnCache",
    "BrowserMetrics",
    "Crashpad/reports",
    "Crashpad/completed",
    "Default/Cache",
    "Default/Code Cache",
    "Default/GPUCache",
    "Default/DawnCache",
    "Default/DawnWebGPUCache",
    "Default/DawnGraphiteCache",
    "Default/Service Worker/CacheStorage",
    "Default/Service Worker/ScriptCache",
};

// An absolute folder opened component by component from "/", no link
// followed. A missing component is `Code::kNotFound`; a link, a non-folder
// or a swapped component is `Code::kInvalid`.
[[nodiscard]] Result<osutil::UniqueFd> openProfileRoot(std::string_view dir);
// The folder `name` directly below `parent`, not a link, checked to be the
// entry looked up.
[[nodiscard]] Result<osutil::UniqueFd> openCacheDir(int parent, std::string_view name);
// Empties the folder `rel` ("Default/Cache") below the profile handle:
// regular files and then the folders below go; links and other entries
// stay, and so do the folders holding them (the first such failure is the
// answer). The cache folder itself stays.
[[nodiscard]] Status pruneCacheDir(int profile, std::string_view rel);
// Whether a browser still serves the profile: its DevToolsActivePort names
// a port on which 127.0.0.1 answers within 400 ms. A port file that cannot
// be judged (not a regular file, above 4,096 bytes, unreadable) counts as alive.
bool profilePortAlive(int profile);
// Prunes every cache folder of `dir` unless `alive` (may be empty), the
// port probe or a process started with `--user-data-dir=<dir>` says a
// browser uses it. A missing profile is nothing to do.
Status pruneProfileCacheDirs(const std::string& dir, const std::function<bool(const std::string&)>& alive);

// Removes the folder `name` below the absolute folder `base` with all it
// holds, through open handles: a link inside is removed, never its target.
[[nodiscard]] Status removeTreeNoFollow(std::string_view base, std::string_view name);

// Tests only: runs in `openCacheDir` between the look-up and the open.
inline std::function<void(int parent, std::string_view name)> openCacheDirTestHook;

}  // namespace vesk::browser
