// The agent providers the service builds itself.
#pragma once

#include <memory>

#include "agent/provider.h"
#include "server/server.h"

namespace vesk::server {

// The Claude Code provider, wired to the service's session list, change
// signals, opening counters and log.
std::shared_ptr<agent::Provider> NewClaudeProvider(Server::State& s);

}  // namespace vesk::server
