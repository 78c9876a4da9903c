// The connection coroutine over TLS on a Unix-domain stream (the reverse tunnel).
#include "server/core/net_serve.h"

namespace vesk::server {

template asio::awaitable<void> Net::Impl::Serve<TlsUnixStream>(std::shared_ptr<TlsUnixStream> s,
                                                               Entry entry, bool tunneled,
                                                               ConnSet* set, uint64_t id,
    std::shared_ptr<const localipc::Peer> peer);

}  // namespace vesk::server
