// Moving a session under another one or back to the top level, its
// category following the move.
#pragma once

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

void MoveSessionAPI(SessionsPart& s, ReqCtx& c);

}  // namespace vesk::server
