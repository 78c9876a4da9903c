// Peer links of paired devices: the config and offer endpoints, and the
// services of the channels a link opens. Every channel takes over something
// the device already holds over HTTP (its video or audio stream by stream
// id, a file ticket) and checks the device's authorisation while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remotep2p/channel.h"
#include "remotep2p/scope.h"
#include "server/core/routes.h"
#include "server/input/input.h"

namespace vesk::server {

struct P2PPart;

// GET /api/remote/p2p/config and POST /api/remote/p2p/offer.
void InstallP2PRoutes(Routes& r);

// The channel handler's two roads, for a link whose device is `caller`
// (the login cookie and the device only); `endLink` cancels the whole link.
// Each returns when its channel is done.
void RemoteControl(P2PPart& s, const std::shared_ptr<remotep2p::Scope>& scope, const InputCaller& caller,
                   remotep2p::Channel& ch, const std::function<void()>& endLink, const remotep2p::Subscription& sub);
void RemoteChannel(P2PPart& s, const std::shared_ptr<remotep2p::Scope>& scope, std::string_view deviceID,
                   remotep2p::Channel& ch, const remotep2p::Subscription& sub);

}  // namespace vesk::server
