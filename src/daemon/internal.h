// Helpers shared by the files of this package.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::daemon {

// Whether process `pid` runs this very program (its /proc exe link is ours).
bool RunsThisProgram(int pid);
// Whether process `pid` is the service of this data home: it runs this
// program and holds the home's admin lock, or (for a home without an admin
// socket) was started as a service with the same home settings as ours.
bool ServesThisHome(int pid);
// The process that holds an exclusive `flock` on the file at `path`, from
// /proc/locks; none when the file is missing or nobody holds it.
std::optional<int> LockHolder(const std::string& path);
// Creates the data home owner-only; failures are ignored.
void EnsureData();
// `StartDetached` with entries that replace or extend the environment.
[[nodiscard]] Result<int> StartDetached(const std::string& program,
                                        const std::vector<std::string>& words,
                                        const std::vector<std::string>& extraEnv);

}  // namespace vesk::daemon
