// The service's push senders: `newPush` builds a registry from the data
// home, the environment and config.json each time it is asked.
#pragma once

#include "server/group/part.h"

namespace vesk::server {

// Sets `newPush` (step 17, once the paired-device store exists).
void WirePush(GroupPart& s);

}  // namespace vesk::server
