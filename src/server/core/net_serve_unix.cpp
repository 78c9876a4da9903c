// The connection coroutine over the admin socket's connections.
#include "server/core/net_serve.h"

namespace vesk::server {

template asio::awaitable<void> Net::Impl::Serve<UnixStream>(std::shared_ptr<UnixStream> s,
                                                            Entry entry, bool tunneled,
                                                            ConnSet* set, uint64_t id,
    std::shared_ptr<const localipc::Peer> peer);

}  // namespace vesk::server
