// The WebSocket layer over plain TCP connections (the loopback entry).
#include "server/core/net_ws_impl.h"

namespace vesk::server {

std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::TcpStream> s,
                                              std::size_t limit,
                                              const std::atomic<bool>& ioStopped) {
  return netws::Make(std::move(s), limit, ioStopped);
}

}  // namespace vesk::server
