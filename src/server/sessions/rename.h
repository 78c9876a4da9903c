// Renaming a session, and the one rule for titles a user chooses.
#pragma once

#include <string>
#include <string_view>

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

struct CleanedTitle {
  std::string title;
  std::string problem;  // non-empty: refused
};
// Control characters out (line breaks and tabs become spaces), trimmed,
// 1 to 60 UTF-16 code units.
CleanedTitle CleanTitle(std::string_view text);

void RenameSessionAPI(SessionsPart& s, ReqCtx& c);

}  // namespace vesk::server
