// HTTP/1.1 over a connected stream socket. Beast stays in this one file.
#include "localipc/localipc.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/read.hpp>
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
// The first read: a reply's head and the start of its body.
constexpr std::size_t kHeadRead = 4 * 1024;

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

    // Beast reads the head; a body of known length is then read straight
    // into the reply's string. Through Beast's buffer each byte of a large
    // reply was copied twice, and the buffer's 64 KiB were sixteen more fresh
    // pages for a client word to fault in.
    beast::flat_buffer buf;
    buf.reserve(kHeadRead);
    http::response_parser<ReplyBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(opt.maxBody);

    std::optional<error_code> writeResult;
    std::optional<error_code> readResult;
    std::size_t readBytes = 0;
    http::async_write(sock, out, [&](error_code wec, std::size_t) {
      writeResult = wec;
      if (wec) return;
      http::async_read_header(sock, buf, parser, [&](error_code rec, std::size_t n) {
        readBytes = n;
        if (rec || parser.is_done() || parser.chunked() || !parser.content_length()) {
          if (rec) {
            readResult = rec;
            return;
          }
          // Chunked, until close, or nothing more: Beast reads the rest.
          http::async_read(sock, buf, parser, [&](error_code rec2, std::size_t n2) {
            readResult = rec2;
            readBytes += n2;
          });
          return;
        }
        readResult = error_code{};  // the body follows below
      });
    });

    auto left = [&] { return opt.deadline - Clock::now(); };
    auto timedOut = [&] {
      sock.close(ec);
      ioc.restart();
      ioc.run();
      return Fail(Code::kTimeout, "本机服务在限定时间内没有回应");
    };
    if (left() > Clock::duration::zero()) ioc.run_for(left());
    if (!readResult && !(writeResult && *writeResult)) return timedOut();
    bool late = false;
    if (writeResult && !*writeResult && !*readResult && !parser.is_done()) {
      // Content-Length was checked against the body limit with the head.
      const std::size_t length = static_cast<std::size_t>(*parser.content_length());
      std::string& body = parser.get().body();
      // Whatever of the body the parser holds already stays in front.
      const std::size_t taken = std::min(body.size(), length);
      // g++ 12 hands the operation the room it made, not the size asked for.
      body.resize_and_overwrite(length, [&](char* p, std::size_t) {
        const std::size_t n = length;
        const std::size_t have = taken + std::min(buf.size(), n - taken);
        asio::buffer_copy(asio::buffer(p + taken, have - taken), buf.data());
        std::size_t got = have;
        if (have < n) {
          // Each read takes all that has come (asio's own rule stops at 64 KiB).
          auto whatCame = [](const error_code& e, std::size_t) -> std::size_t { return e ? 0 : SIZE_MAX; };
          asio::async_read(sock, asio::buffer(p + have, n - have), whatCame, [&](error_code rec, std::size_t m) {
            got += m;
            // Beast's word for a body cut short by the peer.
            readResult = rec == asio::error::eof ? error_code(http::error::partial_message) : rec;
          });
          readResult.reset();
          ioc.restart();
          if (left() > Clock::duration::zero()) ioc.run_for(left());
          if (!readResult) {
            // The handler holds `got`: let it finish here.
            late = true;
            sock.close(ec);
            ioc.restart();
            ioc.run();
          }
        }
        return got;
      });
      if (late) return timedOut();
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
