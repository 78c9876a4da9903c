// The agent kinds the user switched off ("停用"): kept in
// `disabled-agents.json` in the data home, asked by every place that refuses
// or hides a disabled agent, and changed by POST /api/agents/toggle.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

class DisabledAgentsStore {
 public:
  // Reads `disabled-agents.json` of `home` once.
  explicit DisabledAgentsStore(std::string home);
  DisabledAgentsStore(const DisabledAgentsStore&) = delete;
  DisabledAgentsStore& operator=(const DisabledAgentsStore&) = delete;

  // Exact comparison; false for an empty kind.
  bool Has(std::string_view kind);
  // In byte order.
  std::vector<std::string> List();
  // Adds or removes `kind` and rewrites the file; on failure (a file of a
  // newer format, a failed write) the set is left as it was. An empty kind
  // does nothing.
  [[nodiscard]] Status SetDisabled(std::string_view kind, bool disabled);

  std::string file() const { return file_; }

 private:
  void load();

  const std::string home_;
  const std::string file_;
  std::shared_mutex mu_;
  std::set<std::string, std::less<>> set_;  // guarded by mu_
  config::SchemaGuard guard_;               // guarded by mu_
};

// POST /api/agents/toggle {"agent", "enabled"}.
void ToggleAgentAPI(AgentsPart& s, ReqCtx& c);

}  // namespace vesk::server
