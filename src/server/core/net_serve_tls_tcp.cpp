// The connection coroutine over TLS on TCP (the TLS entry).
#include "server/core/net_serve.h"

namespace vesk::server {

template asio::awaitable<void> Net::Impl::Serve<TlsTcpStream>(std::shared_ptr<TlsTcpStream> s,
                                                              Entry entry, bool tunneled,
                                                              ConnSet* set, uint64_t id,
    std::shared_ptr<const localipc::Peer> peer);

}  // namespace vesk::server
