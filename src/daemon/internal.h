// Helpers shared by the files of this package.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::daemon {

// Whether process `pid` runs this very program (its /proc exe link is ours).
bool RunsThisProgram(int pid);
// Creates the data home owner-only; failures are ignored.
void EnsureData();
// `StartDetached` with entries that replace or extend the environment.
[[nodiscard]] Result<int> StartDetached(const std::string& program,
                                        const std::vector<std::string>& words,
                                        const std::vector<std::string>& extraEnv);

}  // namespace vesk::daemon
