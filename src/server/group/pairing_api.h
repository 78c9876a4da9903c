// The service side of pairing (see pairing.h): the functions that need the
// service object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/group/part.h"

namespace vesk::server {

// An agent on the admin socket may not bring this host into a group or bind
// it to a relay: the group's hosts and their desktop apps then act here as
// the person would.
inline constexpr std::string_view kErrAgentJoin = "Agent 不能让这台电脑加入主机组或接入远程服务，请在电脑上的 Vesk 中操作";

// `NewCode`: a pending code of `kind` ("invite" names the inviting device in `by`).
PairCode NewCode(GroupPart& s, std::string_view kind, std::string_view by = {});
// `pairInfo`: the pairing information a code travels in.
group::PairInfo PairInfoOf(GroupPart& s, const PairCode& code);
// The start-up guide of a service in the foreground, with a "local" code.
std::string Guide(int port, std::string_view code);

// The open endpoints of devices; false when `path` is none of them.
bool HandleOpenDevice(GroupPart& s, Reply& x, std::string_view path, const jsx::Object& body, bool hostApp);
// Puts the code and device handlers into the tables and answers the open
// endpoints of `s`.
void InstallPairing(GroupPart& s);

// Desktop-app entries.
// `ownHostApp`: the desktop app this host publishes; `dev` is the device of
// the request at hand, preferred when it is an own desktop app.
std::optional<group::HostApp> OwnHostApp(GroupPart& s, const std::optional<devices::Device>& dev = {});
// `grantHostApp`: adds another host's desktop app to the paired devices,
// announced to the others as every new device is.
void GrantHostApp(GroupPart& s, const std::optional<group::HostApp>& app);
// `syncOwnHostApp`: publishes the own desktop app in the group document.
void SyncOwnHostApp(GroupPart& s);
// `reconcileGroupHostApps`: the granted desktop apps follow the peers' entries.
void ReconcileGroupHostApps(GroupPart& s);
// Marks a signed-in device as this host's desktop app, then publishes; a
// failed save publishes nothing and is returned.
[[nodiscard]] Status MarkHostApp(GroupPart& s, std::string_view deviceId);

}  // namespace vesk::server
