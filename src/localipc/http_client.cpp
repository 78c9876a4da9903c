// HTTP/1.1 over a connected stream socket. Beast stays in this one file.
#include "localipc/localipc.h"

#include <sys/socket.h>

#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vesk::localipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A string body whose reader appends each piece without zero-filling the
// room first, as `string_body`'s does: a large reply is written once.
struct ReplyBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(*length));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      if (n > body_.max_size() - at) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      body_.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
        asio::buffer_copy(asio::buffer(p + at, n), buffers);
        return at + n;
      });
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool isHangUp(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == http::error::end_of_stream;
}

}  // namespace

Result<Response> RoundTrip(Conn conn, const Request& req, const CallOptions& opt) {
  try {
    sockaddr_storage ss{};
    socklen_t ssLen = sizeof ss;
    if (::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&ss), &ssLen) != 0) {
      return Fail(Error::FromErrno("getsockname", errno));
    }
    asio::io_context ioc;
    asio::generic::stream_protocol::socket sock(ioc);
    error_code ec;
    sock.assign(asio::generic::stream_protocol(ss.ss_family, SOCK_STREAM), conn.fd(), ec);
    if (ec) return Fail(Code::kIO, "assign: " + ec.message());
    (void)conn.ReleaseFd();  // the socket owns it now

    http::request<http::string_body> out;
    out.version(11);
    out.method_string(req.method);
    out.target(req.target);
    for (const auto& h : req.headers) out.insert(h.name, h.value);
    out.set(http::field::host, opt.host);
    out.set(http::field::connection, "close");
    out.body() = req.body;
    out.prepare_payload();

    // Beast reads as much as the buffer has room for, and never less than
    // 512 bytes: without room a large reply came in 512-byte reads, one
    // system call each (1,400 for the overview of 1,000 sessions).
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);
    http::response_parser<ReplyBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(opt.maxBody);

    std::optional<error_code> writeResult;
    std::optional<error_code> readResult;
    std::size_t readBytes = 0;
    http::async_write(sock, out, [&](error_code wec, std::size_t) {
      writeResult = wec;
      if (wec) return;
      http::async_read(sock, buf, parser, [&](error_code rec, std::size_t n) {
        readResult = rec;
        readBytes = n;
      });
    });

    const auto now = Clock::now();
    if (opt.deadline > now) ioc.run_for(opt.deadline - now);
    if (!readResult && !(writeResult && *writeResult)) {
      // Out of time: cancel what is pending and let the handlers finish.
      sock.close(ec);
      ioc.restart();
      ioc.run();
      return Fail(Code::kTimeout, "本机服务在限定时间内没有回应");
    }
    if (writeResult && *writeResult) {
      const error_code& w = *writeResult;
      if (isHangUp(w)) return Fail(Code::kUnavailable, "本机服务没有回应就断开了");
      return Fail(Code::kIO, "发送请求失败：" + w.message());
    }
    const error_code& r = *readResult;
    if (r) {
      if (r == http::error::body_limit) return Fail(Code::kTooLarge, "本机服务的回应太大");
      if (isHangUp(r) && readBytes == 0 && !parser.got_some()) {
        return Fail(Code::kUnavailable, "本机服务没有回应就断开了");
      }
      return Fail(Code::kIO, "读取本机服务的回应失败：" + r.message());
    }

    auto& msg = parser.get();
    Response res;
    res.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    res.body = std::move(msg.body());
    return res;
  } catch (const std::exception& e) {
    return Fail(Code::kIO, std::string("本机服务的请求出错：") + e.what());
  }
}

}  // namespace vesk::localipc
