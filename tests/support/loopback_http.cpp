/*
 * Serves HTTP/1.1 to test handlers over blocking sockets. `Start` stores the handler and opens a
 * `LoopbackListener`, whose thread for each connection runs `Impl::serve`: it parses one request,
 * copies it into an `HTTPRequest`, calls the handler with an `Exchange`, then asks `Reusable`
 * whether to read another. The read buffer lives as long as the connection, so bytes that arrive
 * early for the next request are kept between turns.
 */
#include "support/loopback_http.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/loopback_listener.h"

namespace vesk::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lives for one request and only borrows the socket and the read buffer, so a handler must not
// keep a reference to it after returning.
class Exchange : public HTTPExchange {
 public:
  Exchange(tcp::socket& sock, beast::flat_buffer& buf, unsigned version, bool keepAlive)
      : sock_(sock), buf_(buf), version_(version), keepAlive_(keepAlive) {}

  std::pair<int, std::string> TakeOver() override {
    streamed_ = true;
    // These bytes have already left the socket, so a reader of the duplicate would never see them;
    // they are handed over and removed from the buffer.
    std::string rest = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return {::fcntl(sock_.native_handle(), F_DUPFD_CLOEXEC, 0), std::move(rest)};
  }

  void Reply(int status, std::string_view contentType, std::string_view body,
             const Headers& headers) override {
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    res.set(http::field::content_type, contentType);
    for (const auto& [name, value] : headers) res.set(name, value);
    res.keep_alive(keepAlive_);
    res.body() = std::string(body);
    // Derives Content-Length from the body, so the body must be set first. On a connection that
    // stays open, the client needs it to find the end of the reply.
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(sock_, res, ec);
    // A failed write leaves this false, which ends the serve loop; the handler is not told.
    replied_ = !ec;
  }

  bool Write(std::string_view data) override {
    streamed_ = true;
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  bool ClientGone() override {
    boost::system::error_code ec;
    sock_.non_blocking(true);
    char probe;
    // Peeking leaves a waiting byte for the next real read. `would_block` means open but quiet;
    // end of stream or another error means gone. Blocking mode is restored afterwards because the
    // other reads and writes rely on it.
    size_t n = sock_.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    sock_.non_blocking(false);
    return (!ec && n == 0) || (ec && ec != asio::error::would_block);
  }

  // Whether the connection can carry the next request.
  bool Reusable() const { return replied_ && !streamed_ && keepAlive_; }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  unsigned version_;
  bool keepAlive_;
  bool replied_ = false;
  bool streamed_ = false;
};

}  // namespace

struct LoopbackHTTP::Impl {
  Handler handler;
  std::unique_ptr<LoopbackListener> listener;  // after `handler`: it goes first

  void serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB; a larger body fails the read and ends the connection without a reply.
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      HTTPRequest r{.method = std::string(req.method_string()),
                    .target = std::string(req.target()),
                    .path = {},
                    .body = std::move(req.body())};
      // "/a?b=1" gives "/a"; without a '?', `find` returns npos and the whole target is taken.
      r.path = r.target.substr(0, r.target.find('?'));
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      Exchange ex(sock, buf, req.version(), req.keep_alive());
      handler(r, ex);
      if (!ex.Reusable()) break;
    }
  }
};

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (boost::beast::iequals(key, name)) return value;
  return {};
}

LoopbackHTTP::LoopbackHTTP() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<LoopbackHTTP>> LoopbackHTTP::Start(Handler handler) {
  std::unique_ptr<LoopbackHTTP> server(new LoopbackHTTP());
  Impl& im = *server->impl_;
  im.handler = std::move(handler);
  // The handler is set before this, since a connection may arrive at once. The captured `Impl` is
  // on the heap, so its address holds when the owning pointer is moved to the caller.
  auto listener = LoopbackListener::Start([&im](tcp::socket& sock) { im.serve(sock); });
  if (!listener) return Fail(Code::kIO, "loopback HTTP: " + listener.error().message);
  im.listener = std::move(*listener);
  return server;
}

LoopbackHTTP::~LoopbackHTTP() { impl_->listener.reset(); }

// Takes size / n bytes a piece, then moves each cut forward past continuation bytes (10xxxxxx).
// Ten ASCII bytes with n = 3 give pieces of 3, 3, 3 and 1, so the count can exceed `n`. An empty
// string comes back as one empty piece.
std::vector<std::string> SplitUTF8(const std::string& s, int n) {
  if (n <= 1 || s.size() < 2) return {s};
  std::vector<std::string> out;
  size_t per = std::max<size_t>(1, s.size() / static_cast<size_t>(n));
  for (size_t i = 0; i < s.size();) {
    size_t j = std::min(s.size(), i + per);
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int LoopbackHTTP::Port() const { return impl_->listener->Port(); }
std::string LoopbackHTTP::BaseURL() const {
  return fmt::format("http://127.0.0.1:{}", Port());
}
bool LoopbackHTTP::Stopping() const { return impl_->listener->Stopping(); }

}  // namespace vesk::testsupport
