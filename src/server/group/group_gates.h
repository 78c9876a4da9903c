// The host group and the paired-device store behind the request pipeline:
// building both in their place of the construction order, and the gates
// through which the pipeline checks logins, request signatures and this
// host's place in the group.
#pragma once

#include "base/error.h"
#include "server/group/part.h"

namespace vesk::server {

// Step 10 of the construction: the host group of the data home. Fails when
// this host's identity cannot be read or kept (`group::Group::New`).
[[nodiscard]] Status BuildGroup(GroupPart& s);
// Step 17: the paired-device store, then both gates; from here on the
// desktop-app entries follow the group document.
void BuildDevices(GroupPart& s);

}  // namespace vesk::server
