// The real stack under a peer link: libnice for ICE, OpenSSL for DTLS and
// libusrsctp for the data channels.
#pragma once

#include <memory>

#include "remotep2p/session.h"

namespace vesk::remotep2p {

[[nodiscard]] Result<std::unique_ptr<PeerTransport>> newStackTransport(const StackSettings& settings);

}  // namespace vesk::remotep2p
