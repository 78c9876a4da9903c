// The user's answers to an agent program's own gatekeeping: the folder-trust
// question (POST /api/trust) and the setup actions of an agent kind (POST
// /api/check/<agent>: check, install, login, logout, refresh).
#pragma once

#include <string>
#include <string_view>

#include "agent/caps.h"
#include "agent/ctx.h"
#include "base/error.h"
#include "server/core/core.h"

namespace vesk::server {

class Routes;

struct ReqCtx;

// The refusal of a setup action on the TLS entry, or "" when it may run.
// `rawMode` is the open mode as sent, trimmed but not normalised: a login
// from afar must name "remote" exactly.
std::string RemoteCheckRefusal(std::string_view action, std::string_view rawMode);

// The card's login link: "loginUrl" when it is a non-blank text, else
// "authUrl" under the same rule, trimmed; else "".
std::string ExtractCardLoginURL(const agent::CheckCard& card);

// Opens a checked login link of `agentKind` in the managed browser; the
// browser target's id.
[[nodiscard]] Result<std::string> OpenAgentLoginInRemoteBrowser(AgentsPart& s, const agent::Ctx& ctx,
                                                                std::string_view agentKind, std::string_view url);

void TrustAPI(AgentsPart& s, ReqCtx& c);
void CheckProviderActionAPI(AgentsPart& s, ReqCtx& c, std::string_view agentName);

// Puts the agents' own routes into the tables: the trust answer, the agent
// switch, discovery and import, and the agent check actions.
void InstallAgentRoutes(Routes& r);

}  // namespace vesk::server
