// Moving a session under another one or back to the top level, its
// category following the move.
#pragma once

#include "server/server.h"

namespace vesk::server {

struct ReqCtx;

void MoveSessionAPI(Server::State& s, ReqCtx& c);

}  // namespace vesk::server
