#include "server/providers.h"

#include "base/log.h"
#include "claude/provider.h"
#include "server/agents.h"
#include "server/events.h"
#include "server/state.h"
#include "server/tree.h"

namespace vesk::server {

std::shared_ptr<agent::Provider> NewClaudeProvider(Server::State& s) {
  Server::State* sp = &s;
  claude::Host host{
      .List = [sp] { return sp->list.get(); },
      .OnState = [sp] { sp->hooks->Poke(); },
      // Live text wakes the session streams only.
      .OnStream = [sp] { PokeStream(*sp); },
      .OnTouched = [sp](const std::string& id) {
        if (sp->touched) sp->touched->Set(id);
      },
      .OnInvalidate = [sp] { sp->hooks->Poke(); },
      .IsOpening = [sp](const std::string& id) { return sp->opener.Busy(id); },
      .MarkOpening = [sp](const std::string& id, int n) { sp->opener.Mark(id, n); },
      .BranchOf = [](const std::string& folder) { return BranchOf(folder); },
      .ValidID = [sp](std::string_view id) { return ValidSessionID(*sp, id); },
      .Log = [](const std::string& line) { Log(line); },
  };
  return std::make_shared<claude::Provider>(std::move(host));
}

}  // namespace vesk::server
