// Fault injection for tests of the file helpers.
#pragma once

#include <functional>
#include <string_view>

namespace vesk::config {

// Called before each step of `WriteFile` ("open", "write", "fsync", "rename",
// "fsyncdir") and before the write of `AppendRecord` ("append"); a non-zero
// answer fails that step with that errno (a failed "fsyncdir" is only
// logged: the file is already replaced). An empty function removes the hook.
// Not for production code.
void SetFileFaultForTesting(std::function<int(std::string_view step)> fault);

}  // namespace vesk::config
