// The registered providers as the overview and the session routes reach
// them: registration, lookup by name or session, the disabled kinds and the
// new-session agent list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/provider.h"
#include "base/error.h"
#include "server/core/http.h"
#include "server/core/core.h"

namespace vesk::server {

class SessionView;

// Appends `p` to the providers in registration order. Refuses a missing
// provider or an empty kind ("提供方及其 Kind 不能为空") and a kind
// registered before ("重复注册 Agent 提供方：" and the kind).
[[nodiscard]] Status RegisterProvider(StatePart& s, std::shared_ptr<agent::Provider> p);

// Trimmed and lower-cased; empty and the Claude Code aliases are "claude".
std::string NormalizeAgentKind(std::string_view kind);
// The name, trimmed, is empty or "claude" in any letter case.
bool IsClaudeAgent(std::string_view name);
// The provider of an agent name, or null: the Claude Code names give the
// "claude" provider, others are trimmed and lower-cased and looked up as is.
agent::Provider* ProviderNamed(StatePart& s, std::string_view name);
// The provider named by the session's stored entry, else by its overview
// row; null for an empty id or one that is neither.
agent::Provider* ProviderOf(StatePart& s, std::string_view session);
// `ProviderOf`; a session nobody knows yet goes to Claude Code, one listed
// for an unregistered agent to nobody.
agent::Provider* ProviderForAction(StatePart& s, std::string_view session);
// The same for a session a request has already read.
agent::Provider* ProviderOf(StatePart& s, SessionView& v);
agent::Provider* ProviderForAction(StatePart& s, SessionView& v);
// The live-stream operations of the session's provider, or null.
agent::LiveStreamProvider* LiveStreamOf(StatePart& s, std::string_view session);

// Writes a provider failure as the reply (its code, 500 for 0).
void SendFail(Reply& x, const agent::Fail& f);

// The disabled agent kinds, sorted.
std::vector<std::string> DisabledAgents(StatePart& s);
// The kind as the disabled-agents store keeps it: trimmed; empty is the
// Claude Code provider's kind ("" when none is registered).
std::string DisabledKindOf(StatePart& s, std::string_view kind);
bool IsAgentDisabled(StatePart& s, std::string_view kind);
// The provider's display name when it has a non-blank one, else its kind.
std::string ProviderDisplayName(agent::Provider* p);
// "已停用 <display name>，可在设置中重新接入".
std::string DisabledAgentMessage(agent::Provider& p);
// The sessions whose agent is in the middle of a turn now, provider by
// provider in registration order, each by its stored title, else its id.
std::vector<std::string> BusySessionTitles(StatePart& s);
// The `Info` of every enabled provider with a kind, in registration order.
std::vector<agent::Info> AgentsOf(StatePart& s, const agent::Ctx& ctx);

// "^[0-9A-Za-z_-]{8,64}$", or an id a provider accepts.
bool ValidSessionID(StatePart& s, std::string_view id);

}  // namespace vesk::server
