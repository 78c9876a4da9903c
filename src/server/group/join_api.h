// Joining a host group from the service: POST /api/group/join (the joiner),
// the open POST /group/join (the inviter) with the shared settings it hands
// over, the join hook that takes them in, and this host's relay address.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "group/join.h"
#include "relay/remote.h"
#include "server/group/part.h"

namespace vesk::server {

// `relayRemote`: `VESK_UPDATE_RELAY` when it holds a relay endpoint, else
// the group's tunnel with this host's key ("尚未开通远程服务，无法检查更新").
[[nodiscard]] Result<relay::Remote> RelayRemote(GroupPart& s);
// `askAddr`: asks the relay for this host's address and stores it.
[[nodiscard]] Status AskAddr(GroupPart& s, const relay::Context& ctx);
// `ensureRemote`: this host needs a relay host name before a code leaves it.
[[nodiscard]] Status EnsureRemote(GroupPart& s, const relay::Context& ctx);
// One pass of `watchAddr` (every 60 s): while a relay is set and this host
// has no address, asks for one. A failure is logged when its text changed
// from `lastLogged`.
void AskAddrPass(GroupPart& s, std::stop_token st, std::string& lastLogged);

// `sharedConfig`: the push account files, the profile and this host's
// desktop app, as the inviter hands them to a joiner.
jsx::ObjectPtr SharedConfig(GroupPart& s);
// `writeShared`: the joiner's take-over of the shared settings, the
// document's order, pins and categories.
void WriteShared(GroupPart& s, const group::Shared& shared);
// The join hook: the old group's state reset, then the shared settings taken.
void OnJoined(GroupPart& s, const group::Shared& shared);

// The join routes, the open /group/join path and the address seams.
void InstallJoin(GroupPart& s);
// Installs the join hook on the built group.
void WireJoin(GroupPart& s);

}  // namespace vesk::server
