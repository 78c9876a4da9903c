// The prompt of one cycle of a goal run: the rules, the allowed action
// lines, the goal, the budget left, the last steps and the page as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browserapi/records.h"

namespace vesk::browserfast {

// `snapText` is `FormatFullSnapshot`'s or `BuildSnapshotDiff`'s text; only
// the last 6 `steps` are listed; `unchanged` says the last actions changed
// nothing; `lastError` is the failure of the last action, or empty.
std::string buildBrowserFastPrompt(std::string_view goal, std::string_view snapText,
                                   const std::vector<browserapi::DoStepResult>& steps, int remaining, bool unchanged,
                                   std::string_view lastError);

}  // namespace vesk::browserfast
