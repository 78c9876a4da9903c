// The update area's part of the service object: the self-update's manager,
// built with this host's settings.
#pragma once

#include <memory>

#include "server/agents/part.h"
#include "server/group/part.h"
#include "update/manager.h"

namespace vesk::server {

struct UpdatePart : virtual AgentsPart, virtual GroupPart {
  // Null before `NewUpdater`. The core's `update` gate reaches it for the
  // overview and the check report.
  std::unique_ptr<vesk::update::Manager> updater;
};

}  // namespace vesk::server
