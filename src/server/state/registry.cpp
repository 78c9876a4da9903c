/*
 * Keeps the registered agent providers and finds the one that serves an agent name or a session.
 * Registration fills an owning list, which sets the order of the agent list and of the busy
 * titles, and a map from kind to raw pointer. A session lookup takes the agent name from the
 * session's entry or row and then goes through that map. Disabled kinds are asked for anew on each
 * check; they hide an agent from the list but do not stop a lookup by name.
 */
#include "server/state/registry.h"

#include <algorithm>

#include "agent/caps.h"
#include "base/strings.h"
#include "server/state/overview.h"
#include "server/state/part.h"
#include "transcript/transcript.h"

namespace vesk::server {

Status RegisterProvider(StatePart& s, std::shared_ptr<agent::Provider> p) {
  if (!p) return Fail(Code::kInvalid, "提供方及其 Kind 不能为空");
  std::string kind = p->Kind();
  if (kind.empty()) return Fail(Code::kInvalid, "提供方及其 Kind 不能为空");
  if (s.providerByKind.contains(kind)) return Fail(Code::kExists, "重复注册 Agent 提供方：" + kind);
  // Must come before the move below, which empties `p`. The map does not own the provider: the
  // shared pointer in `providers` keeps it alive, so the two have to change together.
  s.providerByKind.emplace(kind, p.get());
  s.providers.push_back(std::move(p));
  return {};
}

std::string NormalizeAgentKind(std::string_view kind) {
  std::string k = AsciiLower(TrimSpace(kind));
  // " Claude-Code " and "" both give "claude"; any other name is only trimmed and lower-cased.
  if (k.empty() || k == "claude-code" || k == "claude_code" || k == "claudecode") return "claude";
  return k;
}

bool IsClaudeAgent(std::string_view name) {
  std::string_view n = TrimSpace(name);
  return n.empty() || AsciiLower(n) == "claude";
}

agent::Provider* ProviderNamed(StatePart& s, std::string_view name) {
  // The key is lower-cased while RegisterProvider stores Kind() as given, so a provider must have
  // a lower-case kind to be found here.
  std::string kind = IsClaudeAgent(name) ? std::string("claude") : AsciiLower(TrimSpace(name));
  auto it = s.providerByKind.find(kind);
  return it == s.providerByKind.end() ? nullptr : it->second;
}

agent::Provider* ProviderOf(StatePart& s, std::string_view session) {
  if (session.empty()) return nullptr;
  SessionView v(s, session);
  return ProviderOf(s, v);
}

agent::Provider* ProviderOf(StatePart& s, SessionView& v) {
  if (v.id().empty()) return nullptr;
  // An entry decides alone: if its agent is not registered the result is null, and the row is not
  // tried.
  if (v.entry()) return ProviderNamed(s, v.entry()->agent);
  if (const Row* row = v.row()) return ProviderNamed(s, row->agent);
  return nullptr;
}

agent::Provider* ProviderForAction(StatePart& s, std::string_view session) {
  SessionView v(s, session);
  return ProviderForAction(s, v);
}

agent::Provider* ProviderForAction(StatePart& s, SessionView& v) {
  if (agent::Provider* p = ProviderOf(s, v)) return p;
  // The entry names an agent without a provider. Falling through would hand its session to the
  // "claude" provider.
  if (v.entry()) return nullptr;
  return ProviderNamed(s, "");
}

agent::LiveStreamProvider* LiveStreamOf(StatePart& s, std::string_view session) {
  agent::Provider* p = ProviderOf(s, session);
  return p ? agent::As<agent::LiveStreamProvider>(p) : nullptr;
}

void SendFail(Reply& x, const agent::Fail& f) {
  agent::ErrorReply r = agent::ReplyOf(f);
  x.Send(r.status, jsx::Value(r.body));
}

std::vector<std::string> DisabledAgents(StatePart& s) {
  if (!s.disabledAgents.list) return {};
  std::vector<std::string> kinds = s.disabledAgents.list();
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

std::string DisabledKindOf(StatePart& s, std::string_view kind) {
  std::string k(TrimSpace(kind));
  if (!k.empty()) return k;
  agent::Provider* claude = ProviderNamed(s, "");
  return claude ? claude->Kind() : std::string();
}

bool IsAgentDisabled(StatePart& s, std::string_view kind) {
  if (!s.disabledAgents.list) return false;
  std::string k = DisabledKindOf(s, kind);
  // Happens for a blank kind while no "claude" provider is registered: there is nothing to
  // compare, so nothing counts as disabled.
  if (k.empty()) return false;
  std::vector<std::string> kinds = s.disabledAgents.list();
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

std::string ProviderDisplayName(agent::Provider* p) {
  if (!p) return {};
  if (auto* d = agent::As<agent::DisplayNameProvider>(p)) {
    std::string name(TrimSpace(d->DisplayName()));
    if (!name.empty()) return name;
  }
  return p->Kind();
}

std::string DisabledAgentMessage(agent::Provider& p) {
  std::string name = ProviderDisplayName(&p);
  if (!name.empty()) return "已停用 " + name + "，可在设置中重新接入";
  return "已停用该 Agent，可在设置中重新接入";
}

std::vector<agent::Info> AgentsOf(StatePart& s, const agent::Ctx& ctx) {
  std::vector<agent::Info> out;
  for (const auto& p : s.providers) {
    if (IsAgentDisabled(s, p->Kind())) continue;
    agent::Info info = p->Info(ctx);
    // A provider can keep itself out of the list by returning an Info without a kind.
    if (info.Kind.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> BusySessionTitles(StatePart& s) {
  // An empty title lets the provider show the id.
  const agent::Provider::TitleOf title = [&s](std::string_view id) -> std::string {
    if (auto e = s.list->Get(id); e && !e->title.empty()) return e->title;
    return {};
  };
  std::vector<std::string> out;
  for (const auto& p : s.providers) {
    std::vector<std::string> busy = p->BusyTitles(title);
    out.insert(out.end(), std::make_move_iterator(busy.begin()), std::make_move_iterator(busy.end()));
  }
  return out;
}

bool ValidSessionID(StatePart& s, std::string_view id) {
  // Providers are asked only about ids of another shape, and one that accepts is enough, even if
  // its kind is disabled.
  if (transcript::ValidSessionID(id)) return true;
  return std::any_of(s.providers.begin(), s.providers.end(),
                     [&](const auto& p) { return p->ValidID(id); });
}

}  // namespace vesk::server
