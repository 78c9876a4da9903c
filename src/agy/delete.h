// Deleting a session's files from the homes the service may write (the
// isolated home, then the agent home): every file and folder goes to the
// trash after a check that it lies inside its home without links. The
// lock and database files of a session a running `agy` holds stay.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::agy {

// True when something went to the trash. A bad id: "无效的 Antigravity 会话编号：%q".
[[nodiscard]] Result<bool> DeleteLocalSessionFiles(std::string_view id);
[[nodiscard]] Result<bool> deleteSessionFilesInHome(const std::string& home, std::string_view id);

}  // namespace vesk::agy
