// The agent providers the service builds itself.
#pragma once

#include <memory>

#include "acpruntime/provider.h"
#include "agent/provider.h"
#include "server/core/core.h"

namespace vesk::server {

// The Claude Code provider, wired to the service's session list, change
// signals, opening counters and log.
// It also picks and closes idle processes for idle sleep and puts the
// runtime's rate limits into the overview.
std::shared_ptr<agent::Provider> NewClaudeProvider(AgentsPart& s);
// The Antigravity provider: one `agy` process per live session.
std::shared_ptr<agent::Provider> NewAgyProvider(AgentsPart& s);
// The Codex provider: every Codex thread on one shared app-server.
std::shared_ptr<agent::Provider> NewCodexProvider(AgentsPart& s);
// The CodeBuddy provider (shown as WorkBuddy): one `codebuddy` process per
// live session, installed by the service's own installer.
std::shared_ptr<agent::Provider> NewCodeBuddyProvider(AgentsPart& s);

// The service as the providers built on the shared agent runtime see it:
// the session list, the change signals, opening counters, per-session
// locks and the log. Holds only `s`.
std::unique_ptr<acpruntime::Host> NewProviderHost(AgentsPart& s);

}  // namespace vesk::server
