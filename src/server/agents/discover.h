// Sessions that the agents keep on disk, also ones this service did not
// start: listing them (GET /api/sessions/discover) and importing the ones
// the user picks into the session list (POST /api/sessions/import).
#pragma once

#include "agent/caps.h"
#include "agent/ctx.h"
#include "base/error.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

// Providers whose found sessions live outside the agent's own data make
// one ready for use before it is imported.
class ImportPreparer {
 public:
  virtual ~ImportPreparer() = default;
  [[nodiscard]] virtual Status PrepareImport(const agent::Ctx& ctx, const agent::DiscoveredSession& found) = 0;
};

// The `added` time of an imported session: its last activity when that is
// known and not in the future, else `nowMs`.
double ImportedAddedAt(const agent::DiscoveredSession* found, double nowMs);

void DiscoverSessionsAPI(AgentsPart& s, ReqCtx& c);
void ImportSessionsAPI(AgentsPart& s, ReqCtx& c);

}  // namespace vesk::server
