// The WebSocket layer as a template over the stream type. Only the
// per-stream files (net_ws_*.cpp) include it, each instantiating it once, so
// that the four instantiations compile side by side.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/core/net_ws.h"

namespace vesk::server::netws {

using namespace netstreams;

// A WebSocket over a connection's stream. Its operations run on the
// connection's strand; the handler waits for them on its worker. The
// connection's frame waits for the handler, so the stream outlives it.
template <class S>
class WebSocketImpl final : public StreamWebSocket, public std::enable_shared_from_this<WebSocketImpl<S>> {
 public:
  WebSocketImpl(std::shared_ptr<S> s, std::size_t limit, const std::atomic<bool>& ioStopped)
      : s_(std::move(s)), ws_(*s_), ioStopped_(ioStopped) {
    ws_.read_message_max(limit);
    ws_.set_option(beast::websocket::stream_base::timeout{
        .handshake_timeout = std::chrono::seconds(10),
        .idle_timeout = beast::websocket::stream_base::none(),
        .keep_alive_pings = false});
  }

  asio::awaitable<boost::system::error_code> Accept(const http::request<http::string_body>& head) override {
    auto [ec] = co_await ws_.async_accept(head, kNoThrow);
    co_return ec;
  }

  Result<Message> Read() override {
    auto done = std::make_shared<std::promise<Result<Message>>>();
    auto got = done->get_future();
    asio::post(strand(), [self = this->shared_from_this(), done] {
      if (self->closed_) return done->set_value(Fail(Code::kUnavailable, "连接已关闭"));
      beast::get_lowest_layer(*self->s_).expires_never();
      self->ws_.async_read(self->buf_, [self, done](const boost::system::error_code& ec, std::size_t) {
        if (ec) return done->set_value(Fail(Code::kUnavailable, ec.message()));
        Message m{.data = beast::buffers_to_string(self->buf_.data()), .text = self->ws_.got_text()};
        self->buf_.consume(self->buf_.size());
        done->set_value(std::move(m));
      });
    });
    return Wait(std::move(got));
  }

  Status Write(std::string_view text, std::chrono::milliseconds deadline) override {
    return Send({.data = std::string(text), .text = true}, deadline);
  }

  Status Send(const Message& m, std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto got = done->get_future();
    asio::post(strand(), [self = this->shared_from_this(), done, text = m.data, isText = m.text, deadline]() mutable {
      if (self->closed_) return done->set_value(Fail(Code::kUnavailable, "连接已关闭"));
      auto owned = std::make_shared<std::string>(std::move(text));
      self->ws_.text(isText);
      beast::get_lowest_layer(*self->s_).expires_after(deadline);
      self->ws_.async_write(asio::buffer(*owned), [self, done, owned](const boost::system::error_code& ec, std::size_t) {
        beast::get_lowest_layer(*self->s_).expires_never();
        if (ec) {
          self->Shut();
          return done->set_value(Fail(Code::kUnavailable, ec.message()));
        }
        done->set_value(Status{});
      });
    });
    return Wait(std::move(got));
  }

  void Close() override {
    asio::post(strand(), [self = this->shared_from_this()] { self->Shut(); });
  }

  void CloseWith(uint16_t code, std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<Status>>();
    auto got = done->get_future();
    asio::post(strand(), [self = this->shared_from_this(), done, code, deadline] {
      if (self->closed_ || !self->ws_.is_open()) return done->set_value(Status{});
      beast::get_lowest_layer(*self->s_).expires_after(deadline);
      self->ws_.async_close(beast::websocket::close_reason(code), [self, done](const boost::system::error_code&) {
        done->set_value(Status{});
      });
    });
    (void)Wait(std::move(got));
  }

 private:
  auto strand() { return beast::get_lowest_layer(*s_).get_executor(); }

  // On the strand.
  void Shut() {
    closed_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(*s_).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(*s_).socket().close(ec);
  }

  // Waits for the strand's answer; once the I/O threads stopped none comes.
  template <class T>
  T Wait(std::future<T> got) {
    while (got.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ioStopped_) return Fail(Code::kUnavailable, "连接已关闭");
    }
    return got.get();
  }

  std::shared_ptr<S> s_;
  beast::websocket::stream<S&> ws_;
  beast::flat_buffer buf_;
  bool closed_ = false;  // on the strand
  const std::atomic<bool>& ioStopped_;
};

template <class S>
std::shared_ptr<StreamWebSocket> Make(std::shared_ptr<S> s, std::size_t limit, const std::atomic<bool>& ioStopped) {
  return std::make_shared<WebSocketImpl<S>>(std::move(s), limit, ioStopped);
}

}  // namespace vesk::server::netws
