// The WebSocket bridge of forwarding: a WebSocket of this host's page (or
// command line) joined to one opened on the target host, whole messages
// passed each way. The target's side is a Boost.Beast client over TLS that
// accepts the target by the key the group records.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <thread>

#include "server/group/forward.h"
#include "server/group/part.h"

namespace vesk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 262'144;
constexpr auto kDialTimeout = 5s;
constexpr auto kWriteDeadline = 10s;
constexpr std::string_view kNoTarget = "无法连接目标电脑，请稍后重试";

// The target's WebSocket, driven on an io_context of its own: dialed on
// the request's worker, then read on the bridge's thread while the caller's
// messages are written to it from the worker.
class TargetSocket {
 public:
  TargetSocket() : ws_(ioc_, ctx_) {}
  ~TargetSocket() {
    work_.reset();
    ioc_.stop();
    if (runner_.joinable()) runner_.join();
  }

  struct Refusal {
    int status = 0;  // the target's answer to the handshake, 0 for none
    std::string why;
  };
  // `dial`: "host:port" to connect to; `name` the server name and Host.
  std::optional<Refusal> Dial(group::Group& g, const std::string& dial, const std::string& name,
                              const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                              std::stop_token stop) {
    // On the stream itself: its TLS object was made from the context when
    // the socket was, so settings of the context would no longer reach it.
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback([&g, name](bool, ssl::verify_context& vc) {
      X509_STORE_CTX* x = vc.native_handle();
      if (X509_STORE_CTX_get_error_depth(x) > 0) return true;  // only the first certificate counts
      const std::string der = directnet::CertDER(X509_STORE_CTX_get_current_cert(x));
      return static_cast<bool>(g.VerifyPeer(name, der));
    });
    directnet::Context ctx{.stop = stop, .deadline = directnet::Clock::now() + kDialTimeout};
    if (!group::DialLimiter::Process().Wait(ctx)) return Refusal{0, "等待连接超时"};
    std::string host = dial, port = "443";
    if (size_t colon = dial.rfind(':'); colon != std::string::npos) {
      host = dial.substr(0, colon);
      port = dial.substr(colon + 1);
    }
    if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), name.c_str())) return Refusal{0, "SNI"};
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    ws_.read_message_max(kMaxMessage);
    std::optional<Refusal> result;
    websocket::response_type res;
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(kDialTimeout);
    tcp::resolver resolver(ioc_);
    resolver.async_resolve(host, port, [&](boost::system::error_code ec, tcp::resolver::results_type eps) {
      if (ec) return void(result = Refusal{0, ec.message()});
      lowest.async_connect(eps, [&](boost::system::error_code ec, const tcp::endpoint&) {
        if (ec) return void(result = Refusal{0, ec.message()});
        ws_.next_layer().async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
          if (ec) return void(result = Refusal{0, ec.message()});
          ws_.async_handshake(res, name, target, [&](boost::system::error_code ec) {
            if (ec) result = Refusal{static_cast<int>(res.result_int()), ec.message()};
          });
        });
      });
    });
    ioc_.run();
    ioc_.restart();
    if (result) {
      if (result->status == 101) result->status = 0;
      return result;
    }
    lowest.expires_never();
    ws_.set_option(websocket::stream_base::timeout{.handshake_timeout = 5s,
                                                   .idle_timeout = websocket::stream_base::none(),
                                                   .keep_alive_pings = false});
    return std::nullopt;
  }

  // Copies the target's messages to `out` on the bridge's thread until a
  // read or a write fails, then calls `done` with whether the target's side
  // broke (a read that failed other than by the target's close frame).
  void Pump(std::function<bool(WebSocket::Message)> out, std::function<void(bool targetBroke)> done) {
    work_.emplace(asio::make_work_guard(ioc_));
    runner_ = std::thread([this, out = std::move(out), done = std::move(done)] {
      std::function<void()> next;
      next = [&] {
        ws_.async_read(buf_, [&](boost::system::error_code ec, size_t) {
          if (ec) return done(ec != websocket::error::closed);
          WebSocket::Message m{.data = beast::buffers_to_string(buf_.data()), .text = ws_.got_text()};
          buf_.consume(buf_.size());
          if (!out(std::move(m))) return done(false);
          next();
        });
      };
      asio::post(ioc_, next);
      ioc_.run();
    });
  }

  // From another thread: one message, waited for.
  bool Write(const WebSocket::Message& m) {
    std::promise<bool> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] {
      ws_.text(m.text);
      ws_.async_write(asio::buffer(m.data), [&](boost::system::error_code ec, size_t) { p.set_value(!ec); });
    });
    if (f.wait_for(kWriteDeadline) != std::future_status::ready) {
      Abort();
      f.wait();
      return false;
    }
    return f.get();
  }

  // The closing handshake with 1000, then (or after a while) the socket.
  void CloseNormally() {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, p] {
      if (!ws_.is_open()) return p->set_value();
      beast::get_lowest_layer(ws_).expires_after(2s);
      ws_.async_close(websocket::close_code::normal, [p](boost::system::error_code) { p->set_value(); });
    });
    f.wait_for(3s);
  }
  void Abort() {
    asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
  }

 private:
  asio::io_context ioc_{1};
  ssl::context ctx_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread runner_;
};

}  // namespace

void ForwardWS(GroupPart& s, Request& r, Reply& x, int slot, const std::string& pathQ,
               const std::vector<std::pair<std::string, std::string>>& cookie) {
  if (BadOrigin(r)) return x.Fail(403, "请求来源无效");
  group::Group* g = s.hostGroup.get();
  directnet::Context dialCtx{.stop = s.forwards.Stopping(), .deadline = directnet::Clock::now() + kDialTimeout};
  auto route = g->ResolveStreamTransport(dialCtx, slot, s.relay);
  if (!route) return x.Fail(502, "电脑未连接");
  const std::string& base = route->base;
  const std::string name = base.substr(8);  // after "https://"
  std::string path = pathQ.substr(0, pathQ.find('?'));
  std::vector<std::pair<std::string, std::string>> headers = cookie;
  // The target lets only its own pages into the input channels.
  if (path == "/api/computer/input-ws" || path == "/api/browser/input-ws") headers.emplace_back("Origin", base);
  const std::string relayDial = s.relay.DialAddress().empty() ? name + ":443" : s.relay.DialAddress();
  std::function<void()> invalidate = route->invalidate;

  auto target = std::make_shared<TargetSocket>();
  auto refused = target->Dial(*g, route->direct ? route->active() : relayDial, name, pathQ, headers,
                              s.forwards.Stopping());
  if (refused && route->direct && refused->status == 0 && !s.forwards.Stopping().stop_requested()) {
    // The direct address took no WebSocket at all: drop it and ask the relay.
    invalidate();
    invalidate = nullptr;
    target = std::make_shared<TargetSocket>();
    refused = target->Dial(*g, relayDial, name, pathQ, headers, s.forwards.Stopping());
  }
  if (refused) return x.Fail(refused->status > 0 ? refused->status : 502, kNoTarget);

  // The bridge outlives this request, whose tie to the group life ends with
  // it: it holds that tie itself, so leaving or changing group ends it too.
  std::stop_token life;
  {
    std::lock_guard lock(s.groupLifeMu);
    if (s.groupLife) life = s.groupLife->get_token();
  }
  x.AcceptWebSocket(kMaxMessage, [target, invalidate, life](std::shared_ptr<WebSocket> ws) {
    std::promise<void> targetDone;
    auto targetEnded = targetDone.get_future();
    std::atomic<bool> over = false;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Ending the target's side ends both copies; the caller is then closed
    // normally, as when the target goes.
    std::stop_callback onGroupEnd(life, [target, cancelled] {
      *cancelled = true;
      target->Abort();
    });
    // A direct link that broke under the bridge (not an orderly close, nor
    // the group's end) is dropped, so that the next connection probes again.
    auto broke = [&] {
      if (invalidate && !*cancelled && !over.exchange(true)) {
        invalidate();
        return true;
      }
      return false;
    };
    target->Pump([ws](WebSocket::Message m) { return static_cast<bool>(ws->Send(m, kWriteDeadline)); },
                 [&](bool targetBroke) {
                   if (targetBroke && broke()) ws->CloseWith(1000, 2s);
                   else if (!over.exchange(true)) ws->CloseWith(1000, 2s);
                   targetDone.set_value();
                 });
    for (;;) {
      auto m = ws->Read();
      if (!m) break;
      if (!target->Write(*m)) {
        if (broke()) ws->CloseWith(1000, 2s);
        break;
      }
    }
    if (!over.exchange(true)) ws->CloseWith(1000, 2s);
    target->CloseNormally();
    target->Abort();
    targetEnded.wait();
    ws->Close();
  });
}

}  // namespace vesk::server
