// A guard for the service's background tasks: one task's throw must not end
// the process.
#pragma once

#include <functional>
#include <string_view>

namespace vesk {

// Runs `fn`; an exception escaping it is logged as "<name>出错：<what>" and
// ends only this task.
void Safe(std::string_view name, const std::function<void()>& fn);

}  // namespace vesk
