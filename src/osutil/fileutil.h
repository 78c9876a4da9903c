// Small file helpers: a non-blocking cross-process lock, link and final-path
// queries, line helpers, and a reader that walks a file's lines backwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::osutil {

// "文件已被锁定": the lock is held through another open file.
Error ErrFileLocked();
bool IsFileLocked(const Error& err);

// Takes an exclusive lock on the first byte of the open file without
// waiting. The lock belongs to the open file (not the process), so a second
// descriptor of the same file in this process is refused too. A negative
// descriptor gives "文件未打开".
[[nodiscard]] Status LockFileNonBlock(int fd);
// Releases that lock; a negative descriptor is a no-op.
[[nodiscard]] Status UnlockFile(int fd);

// The number of hard links of the file at `path` (symlinks not followed);
// 0 when it cannot be examined.
uint32_t LinkCount(const std::string& path);

// The final path of an existing file or folder, every link resolved.
[[nodiscard]] Result<std::string> RealPath(const std::string& path);

// How `OpenNoLinks` walks the path: the kernel's own resolution that refuses
// every symbolic link (openat2, Linux 5.6 and later), or one component at a
// time with O_NOFOLLOW where the kernel lacks it.
enum class LinkWalk { kKernel, kComponents };
// Opens the absolute `path` with `flags` (O_NOFOLLOW and O_CLOEXEC added)
// without following a symbolic link in any of its components, so what is
// opened is the file the path names as written, never a link's target. A
// link anywhere on the way fails with ELOOP (a link as the last component
// with O_PATH gives the link itself, as open does). An invalid descriptor
// and errno on failure.
UniqueFd OpenNoLinks(const std::string& path, int flags, LinkWalk walk = LinkWalk::kKernel);

// Splits at every line feed, dropping one carriage return at the end of each
// piece. An empty text gives one empty line; a final line feed gives a final
// empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// The last element of a path: trailing slashes removed; "/" for a path of
// separators only, "." for an empty path.
std::string PathBase(std::string_view path);

// Calls `line` with each non-empty line (trimmed of white space) of the byte
// range [start, end) of the open file, last line first, reading 64 KiB per
// pass; an answer of true ends the scan. A line that begins before `start`
// (when `start` is not 0) is not delivered. Read errors end the scan quietly.
void ScanBackLines(int fd, int64_t start, int64_t end,
                   const std::function<bool(std::string_view line)>& line);

}  // namespace vesk::osutil
