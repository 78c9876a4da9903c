// Sockets bound to the physical card (internal to directnet).
#pragma once

#include "base/error.h"
#include "directnet/directnet.h"
#include "osutil/unique_fd.h"

namespace vesk::directnet {

// Keeps the socket on the card (SO_BINDTODEVICE, skipped where the system does
// not permit it to this user) and binds its source address to the card's.
[[nodiscard]] Status BindToCard(int fd, const Card& card);
// A new IPv4 socket of `type`, bound to the card.
[[nodiscard]] Result<osutil::UniqueFd> OpenCardSocket(const Card& card, int type);
// TCP keep-alive of 30 seconds.
void SetKeepAlive(int fd);

}  // namespace vesk::directnet
