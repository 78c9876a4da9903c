// The stream types of the service's connections, and WebSockets over them.
// The WebSocket layer is compiled apart, one file per stream type
// (net_ws_*.cpp): each instantiation is among the heaviest code of the
// entries, and apart they compile side by side.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server/core/http.h"

namespace vesk::server {
namespace netstreams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unixp = asio::local::stream_protocol;
// A connection's executor. Each connection context runs on one thread of
// its own, so its plain executor already runs one handler at a time: a
// strand on top would only queue every completion twice.
using Strand = asio::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, Strand>;
using UnixStream = beast::basic_stream<unixp, Strand>;
using TlsTcpStream = beast::ssl_stream<TcpStream>;
using TlsUnixStream = beast::ssl_stream<UnixStream>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace netstreams

// A WebSocket over a connection's stream, before and after its handshake.
class StreamWebSocket : public WebSocket {
 public:
  // Answers the upgrade request; an error means the WebSocket layer has
  // already refused it.
  virtual boost::asio::awaitable<boost::system::error_code> Accept(
      const netstreams::http::request<netstreams::http::string_body>& head) = 0;
};

// `limit` bounds one message; `ioStopped` tells waiters that no answer will
// come from the I/O threads any more.
std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::TcpStream> s, std::size_t limit,
                                              const std::atomic<bool>& ioStopped);
std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::UnixStream> s, std::size_t limit,
                                              const std::atomic<bool>& ioStopped);
std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::TlsTcpStream> s, std::size_t limit,
                                              const std::atomic<bool>& ioStopped);
std::shared_ptr<StreamWebSocket> NewWebSocket(std::shared_ptr<netstreams::TlsUnixStream> s, std::size_t limit,
                                              const std::atomic<bool>& ioStopped);

}  // namespace vesk::server
