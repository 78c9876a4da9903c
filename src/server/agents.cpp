#include "server/agents.h"

#include <algorithm>

#include "agent/caps.h"
#include "base/strings.h"
#include "server/overview.h"
#include "server/state.h"
#include "transcript/transcript.h"

namespace vesk::server {

Status RegisterProvider(Server::State& s, std::shared_ptr<agent::Provider> p) {
  if (!p) return Fail(Code::kInvalid, "提供方及其 Kind 不能为空");
  std::string kind = p->Kind();
  if (kind.empty()) return Fail(Code::kInvalid, "提供方及其 Kind 不能为空");
  if (s.providerByKind.contains(kind)) return Fail(Code::kExists, "重复注册 Agent 提供方：" + kind);
  s.providerByKind.emplace(kind, p.get());
  s.providers.push_back(std::move(p));
  return {};
}

std::string NormalizeAgentKind(std::string_view kind) {
  std::string k = AsciiLower(TrimSpace(kind));
  if (k.empty() || k == "claude-code" || k == "claude_code" || k == "claudecode") return "claude";
  return k;
}

agent::Provider* ProviderNamed(Server::State& s, std::string_view name) {
  auto it = s.providerByKind.find(NormalizeAgentKind(name));
  return it == s.providerByKind.end() ? nullptr : it->second;
}

agent::Provider* ProviderOf(Server::State& s, std::string_view session) {
  if (session.empty()) return nullptr;
  if (auto e = s.list->Get(session)) return ProviderNamed(s, e->agent);
  if (auto row = RowOf(s, session)) return ProviderNamed(s, row->agent);
  return nullptr;
}

std::vector<std::string> DisabledAgents(Server::State& s) {
  if (!s.disabledAgents.list) return {};
  std::vector<std::string> kinds = s.disabledAgents.list();
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

bool IsAgentDisabled(Server::State& s, std::string_view kind) {
  if (kind.empty() || !s.disabledAgents.list) return false;
  std::vector<std::string> kinds = s.disabledAgents.list();
  std::string k = NormalizeAgentKind(kind);
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

std::string DisabledAgentMessage(agent::Provider& p) {
  if (auto* d = agent::As<agent::DisplayNameProvider>(p)) {
    std::string name = d->DisplayName();
    if (!name.empty()) return "已停用 " + name + "，可在设置中重新接入";
  }
  return "已停用该 Agent，可在设置中重新接入";
}

std::vector<agent::Info> AgentsOf(Server::State& s, const agent::Ctx& ctx) {
  std::vector<agent::Info> out;
  for (const auto& p : s.providers) {
    if (IsAgentDisabled(s, p->Kind())) continue;
    agent::Info info = p->Info(ctx);
    if (info.Kind.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

bool ValidSessionID(Server::State& s, std::string_view id) {
  if (transcript::ValidSessionID(id)) return true;
  return std::any_of(s.providers.begin(), s.providers.end(),
                     [&](const auto& p) { return p->ValidID(id); });
}

}  // namespace vesk::server
