// The help text of `vesk`.
#pragma once

#include <string_view>

namespace vesk::entry {

// 57 lines without a final line break; printing adds one.
extern const std::string_view kUsage;

}  // namespace vesk::entry
