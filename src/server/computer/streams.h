// The desktop's long-lived replies and their controls: the event stream,
// video and sound, keyframes, stopping viewers, still frames, and the
// clipboard.
#pragma once

#include "server/core/routes.h"

namespace vesk::server {

void InstallComputerStreamRoutes(Routes& r);

}  // namespace vesk::server
