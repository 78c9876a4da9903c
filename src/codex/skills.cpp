// The composer's commands of a Codex thread: the given ones, "compact",
// and every enabled skill the app-server lists for the thread's folder.
#include <algorithm>

#include "codex/runtime.h"

namespace vesk::codex {

namespace {
constexpr auto kSkillsDeadline = std::chrono::seconds(4);
bool enabled(const jsx::Value& skill) {
  const bool* b = jsx::Get(skill, "enabled").AsBool();
  return b && *b;
}
}  // namespace

std::vector<commands::Command> Runtime::SkillsCommands(const agent::Ctx& ctx, std::string_view cwd,
                                                       const std::vector<commands::Command>& base) {
  std::vector<commands::Command> out = base;
  out.push_back({.name = "compact", .hint = "压缩对话，释放上下文", .run = true});
  if (!CodexInstalled()) return out;
  agent::Ctx limited = ctx.WithTimeout(kSkillsDeadline);
  auto client = ensureClient(limited);
  if (!client) return out;
  auto data = (*client)->SkillsList(limited, cwd);
  if (!data || !data->AsList()) return out;
  // The provider's own command words stay theirs.
  std::vector<std::string> taken = {"model", "effort", "compact"};
  for (const auto& entry : *data->AsList()) {
    const jsx::List* skills = jsx::Get(entry, "skills").AsList();
    if (!skills) continue;
    for (const auto& s : *skills) {
      const std::string name = jsx::Str(jsx::Get(s, "name"));
      if (name.empty() || !enabled(s) ||
          std::find(taken.begin(), taken.end(), name) != taken.end())
        continue;
      taken.push_back(name);
      std::string hint = jsx::Str(jsx::Get(s, "shortDescription"));
      if (hint.empty()) hint = jsx::Str(jsx::Get(s, "description"));
      out.push_back({.name = name, .hint = std::move(hint)});
    }
  }
  return out;
}

}  // namespace vesk::codex
