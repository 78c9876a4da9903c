// Importing a session that another program owns (the desktop app's or T3
// Code's): the import itself only checks that discovery lists it; its first
// open copies its files into the isolated home, where it runs from then on.
// Databases are snapshotted through SQLite, folders copied into a temporary
// sibling and renamed into place, links and special files skipped, times
// kept. A copy marks itself unfinished in the isolated home until its last
// item is in place, so a copy cut short is completed by the next open.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"

namespace vesk::agy {

// "会话编号格式不正确", discovery's error, or "所选会话不在本机可导入历史清单中".
[[nodiscard]] Status PrepareImport(const agent::Ctx& ctx, std::string_view id);
// Copies a session found only in a read-only home into the isolated home;
// nothing when the isolated or the agent home holds it already. One copy
// runs at a time for the whole process.
[[nodiscard]] Status EnsureIsolatedClone(const agent::Ctx& ctx, std::string_view id, std::string_view title,
                                         bool customTitle);

// --- The steps (exposed for tests) -------------------------------------------------

[[nodiscard]] Status cloneExternalSession(const agent::Ctx& ctx, const std::string& source, const std::string& iso,
                                          const std::string& id, bool customTitle, const std::string& title,
                                          timespec fallback);
// A consistent copy of a database that may be in use: SQLite's backup,
// else VACUUM INTO, else a plain copy that must pass `PRAGMA quick_check`.
[[nodiscard]] Status snapshotSQLiteDB(const agent::Ctx& ctx, const std::string& source, const std::string& dest,
                                      timespec time);
[[nodiscard]] Status copyBrainDirAtomic(const std::string& source, const std::string& dest, const std::string& id,
                                        timespec time);
// Which snapshot ways to skip (tests): 1 the backup, 2 VACUUM INTO.
void SetSnapshotWaysForTesting(int skip);

}  // namespace vesk::agy
