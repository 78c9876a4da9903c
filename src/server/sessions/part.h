// The session actions' part of the service object: the categories and
// hand-off blocks waiting for a new session, and the archive shelf.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <memory>

#include "server/files/part.h"
#include "server/sessions/archive.h"
#include "server/sessions/groups_api.h"
#include "server/sessions/handoff.h"
#include "server/sessions/handoff_context.h"

namespace vesk::server {

struct SessionsPart : virtual FilesPart {
  std::chrono::milliseconds shellTimeout{0};       // 0: 30 s
  std::unique_ptr<PendingGroups> pending;          // behind `pendingGrp`; never null
  std::unique_ptr<DeferredHandoffStore> deferred;  // hand-off blocks for a first send; never null
  SwitchTimes switchTimes;
  // Forgets what the areas above keep per session (the conversation index,
  // the idle-sleep marks) for sessions deleted for good; empty: nothing.
  std::function<void(const std::vector<std::string>& ids)> forgetDeleted;
  // Delayed closes after an archive; declared last so its worker ends
  // before the stores it uses. Never null.
  std::unique_ptr<ArchiveShelf> shelf;
};

}  // namespace vesk::server
