#include "server/browser/attribution.h"

#include <map>

#include "base/strings.h"

namespace vesk::server {
namespace {

const std::map<std::string, Identity, std::less<>>& agentTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Identity, std::less<>>;
    auto add = [&](std::initializer_list<const char*> aliases, const char* label, const char* provider) {
      for (const char* a : aliases) (*t)[a] = {label, provider};
    };
    add({"agy", "antigravity", "gemini"}, "Antigravity", "gemini");
    add({"claude", "claude-code", "anthropic"}, "Claude Code", "anthropic");
    add({"codex", "openai"}, "Codex", "openai");
    add({"codebuddy", "workbuddy", "tencent", "hunyuan", "deepseek"}, "WorkBuddy", "codebuddy");
    return t;
  }();
  return *table;
}

const Row* rowOf(const std::vector<Row>& rows, std::string_view id) {
  for (const Row& r : rows)
    if (r.session && *r.session == id) return &r;
  return nullptr;
}

}  // namespace

std::optional<Identity> LookupBrowserAgent(std::string_view alias) {
  const auto& t = agentTable();
  auto it = t.find(AsciiLower(TrimSpace(alias)));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

Identity PublicAgentIdentity(std::string_view agent, std::string_view provider) {
  std::optional<Identity> found = LookupBrowserAgent(agent);
  if (!found) found = LookupBrowserAgent(provider);
  if (!found) return {};
  std::string p(TrimSpace(provider));
  return {found->first, p.empty() ? found->second : p};
}

std::string RowAgentProvider(const Row* row) {
  if (!row) return "";
  if (row->usage) {
    std::string p(TrimSpace(row->usage->Provider));
    if (!p.empty()) return p;
  }
  std::string_view agent = TrimSpace(row->agent);
  if (auto found = LookupBrowserAgent(agent.empty() ? "claude" : agent)) return found->second;
  return "";
}

Identity RowAgentIdentity(const Row* row) {
  if (!row) return {};
  std::string model, p;
  if (row->usage) {
    model = std::string(TrimSpace(row->usage->Model));
    p = std::string(TrimSpace(row->usage->Provider));
  }
  Identity id = PublicAgentIdentity(row->agent, p);
  if (model.empty()) return id;
  if (!p.empty()) return {model, p};
  if (!id.second.empty()) return {model, id.second};
  return {model, RowAgentProvider(row)};
}

Identity ResolveBrowserAgent(const std::vector<Row>& rows, std::string_view sessionID, const UsageOf& usageOf) {
  std::string id(TrimSpace(sessionID));
  if (!id.empty()) {
    if (const Row* r = rowOf(rows, id)) {
      Identity got = RowAgentIdentity(r);
      if (!got.first.empty()) return got;
    }
    if (!usageOf) return {};
    std::optional<usage::Usage> u = usageOf(id);
    if (!u) return {};
    std::string model(TrimSpace(u->Model));
    if (!model.empty()) return {model, std::string(TrimSpace(u->Provider))};
    Identity pub = PublicAgentIdentity("", u->Provider);
    if (!pub.first.empty()) return pub;
    return {};
  }
  std::optional<Identity> shared;
  for (const Row& r : rows) {
    if (r.status != "busy") continue;
    Identity got = RowAgentIdentity(&r);
    if (got.first.empty()) continue;
    if (shared && *shared != got) return {};
    shared = got;
  }
  return shared.value_or(Identity{});
}

Identity ResolveBrowserSession(const std::vector<Row>& rows, std::string_view sessionID, const UsageOf& usageOf) {
  std::string id(TrimSpace(sessionID));
  if (id.empty()) return {};
  if (const Row* r = rowOf(rows, id)) {
    Identity out{std::string(TrimSpace(r->title)), RowAgentProvider(r)};
    if (out.second.empty() && usageOf)
      if (auto u = usageOf(id)) out.second = std::string(TrimSpace(u->Provider));
    return out;
  }
  if (usageOf)
    if (auto u = usageOf(id)) return {"", std::string(TrimSpace(u->Provider))};
  return {};
}

}  // namespace vesk::server
