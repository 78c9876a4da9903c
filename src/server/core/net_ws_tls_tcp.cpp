// The WebSocket layer over TLS on TCP (the TLS entry).
#include "server/core/net_ws_impl.h"

namespace vesk::server {

std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::TlsTcpStream> s,
                                              std::size_t limit,
                                              const std::atomic<bool>& ioStopped) {
  return netws::Make(std::move(s), limit, ioStopped);
}

}  // namespace vesk::server
