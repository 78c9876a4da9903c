// The connection coroutine over plain TCP connections (the loopback entry).
#include "server/core/net_serve.h"

namespace vesk::server {

template asio::awaitable<void> Net::Impl::Serve<TcpStream>(std::shared_ptr<TcpStream> s,
                                                           Entry entry, bool tunneled, ConnSet* set,
                                                           uint64_t id, std::shared_ptr<const localipc::Peer> peer);

}  // namespace vesk::server
