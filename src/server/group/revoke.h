// Device revocations across the group, the service side: a removal here is
// published to every host, and removals published by the others are
// applied to this host's devices.
#pragma once

#include "devices/devices.h"
#include "server/group/part.h"

namespace vesk::server {

// `recordDeviceRevoked`: publishes the removal of `removed` (a desktop app
// never is), then applies the group's revocations at once.
void RecordDeviceRevoked(GroupPart& s, const devices::Device& removed);
// `reconcileGroupRevokedDevices`: the log's events and the tombstones
// applied to the paired devices.
void ReconcileGroupRevokedDevices(GroupPart& s);

}  // namespace vesk::server
