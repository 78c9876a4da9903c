// The one order of version texts in the program: agent updates, the
// service's own releases and the choice among installed tool versions.
#pragma once

#include <string_view>

namespace vesk {

// -1, 0 or 1 as `a` ranks below, beside or above `b`. A leading "v" and
// build metadata ("+...") are ignored; the dotted parts before the first
// "-" are compared one by one (missing parts count as 0), then a release
// ranks above its pre-releases, whose dotted parts are compared the same
// way (fewer parts rank lower when the rest is equal). Within a part, runs
// of digits compare as numbers and other runs case-insensitively, a digit
// run below a text run. A version that does not start with a digit is
// unparsable and ranks below every other; two of them are equal.
int CompareVersion(std::string_view a, std::string_view b);

}  // namespace vesk
