// Fenced, reversible removal of agents' session files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::osutil {

// Proves that `target` lies strictly inside `root` and gives the target with
// every symbolic link resolved; callers remove that path. The root itself, a
// target that is a symbolic link, a relative target or one with a ".."
// element is refused (`Code::kPermission`). A missing root, parent or target
// comes back as the system's error (`Code::kNotFound`), so callers can skip
// what is already gone.
[[nodiscard]] Result<std::string> SafePathWithinRoot(std::string_view root, std::string_view target);

// Moves `path` to the user's trash (the freedesktop.org trash, or the folder
// `VESK_TRASH_DIR` when set). A path that does not exist is not an error.
[[nodiscard]] Status MoveToTrash(std::string_view path);

// Moves `source` into `folder` (created when missing) under its own name, or
// "<stem> <hh-mm-ss><ext>", "<stem> <hh-mm-ss>-<n><ext>" when that is taken.
// Gives the new path, or an empty one when the source is already gone. An
// existing entry is never replaced.
[[nodiscard]] Result<std::string> MoveToDirUnique(std::string_view source, std::string_view folder);

// `MoveToDirUnique` with the clock text ("14-03-09") given.
[[nodiscard]] Result<std::string> MoveToDirUniqueAt(std::string_view source, std::string_view folder,
                                                    std::string_view clock);

// The quoted form used in messages: double quotes, backslashes doubled,
// control characters escaped.
std::string QuotePath(std::string_view path);

}  // namespace vesk::osutil
