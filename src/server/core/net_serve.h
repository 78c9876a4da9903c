// The connection coroutine and the members it pulls in, as templates over
// the stream type. Only the per-stream files (net_serve_*.cpp) include it:
// each instantiates `Serve` for one stream type, so that net.cpp and the
// four instantiations compile side by side.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <type_traits>

#include "localipc/localipc.h"
#include "server/core/net_impl.h"

namespace vesk::server {
namespace netimpl {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr auto kLinger = std::chrono::seconds(5);
inline const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A body read ahead for its handler: the most one socket read takes, and
// the pieces handed to the handler's sink.
inline constexpr std::size_t kAheadRead = 256 * 1024;
inline constexpr std::size_t kAheadChunk = 64 * 1024;
// A file body past this goes out corked (`WriteFileBody`).
inline constexpr int64_t kCorkPast = 256 * 1024;

// The plain answer to a request head the parser refused, as Go's server
// words it; empty when the client went away or was too slow (no answer).
inline std::string_view ParseRefusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return "431 Request Header Fields Too Large";
  static const http::error kBad[] = {
      http::error::bad_line_ending, http::error::bad_method,         http::error::bad_target,
      http::error::bad_version,     http::error::bad_field,          http::error::bad_value,
      http::error::bad_content_length, http::error::bad_transfer_encoding, http::error::bad_obs_fold,
      http::error::multiple_content_length, http::error::buffer_overflow,
  };
  for (http::error e : kBad)
    if (ec == e) return "400 Bad Request";
  return {};
}

// The body of a streamed upload, read on the connection's strand for a
// handler that waits on a worker. The stream, buffer and parser belong to
// the connection's frame, which waits for the handler: `Detach` runs when
// the handler returns, and later reads fail.
template <class S>
class BodyReaderImpl final : public BodyReader, public std::enable_shared_from_this<BodyReaderImpl<S>> {
 public:
  BodyReaderImpl(const NetOptions& opt, const std::atomic<bool>& ioStopped, S& s, beast::flat_buffer& buf,
                 http::request_parser<http::buffer_body>& parser, Strand strand, bool expectContinue)
      : opt_(opt), ioStopped_(ioStopped), s_(s), buf_(buf), parser_(parser), strand_(strand),
        expectContinue_(expectContinue) {}

  Result<size_t> Read(char* out, size_t n) override {
    {
      std::lock_guard lock(mu_);
      if (detached_) return Fail(Code::kInvalid, "请求内容已经读完");
      if (failed_) return Fail(Code::kIO, "请求内容无法读取");
    }
    if (n == 0) return size_t{0};
    auto done = std::make_shared<std::promise<Result<size_t>>>();
    auto got = done->get_future();
    asio::co_spawn(strand_, Step(this->shared_from_this(), out, n, done), asio::detached);
    // The frame of `Step` owns the promise: a frame dropped with the
    // io_context breaks it rather than leaving this thread waiting.
    while (got.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (ioStopped_) return Fail(Code::kUnavailable, "服务正在停止");
    }
    Result<size_t> r = Fail(Code::kIO, "请求内容无法读取");
    try {
      r = got.get();
    } catch (const std::future_error&) {
    }
    if (!r) {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    return r;
  }
  // Reads the body into `sink` on the connection's strand while no handler
  // runs: up to `cap` bytes and while the shared `budget` allows (the rest
  // then stays on the wire for `Read`), under one deadline for the whole and
  // a least rate after the first read deadline. What it read stays counted
  // in `budget` until this reader goes. A client that broke off, sent a bad
  // body or was too slow fails the reads after it.
  asio::awaitable<void> ReadAhead(size_t cap, std::atomic<size_t>& budget, BodySink& sink) {
    using Clock = std::chrono::steady_clock;
    auto& lowest = beast::get_lowest_layer(s_);
    budget_ = &budget;
    if (expectContinue_) {
      expectContinue_ = false;
      lowest.expires_after(opt_.writeTimeout);
      auto [wec, wn] = co_await asio::async_write(s_, asio::buffer(kContinue), kNoThrow);
      if (wec) co_return MarkFailed();
    }
    // The connection's buffer gives back what the large reads made it take.
    struct Shrink {
      beast::flat_buffer& buf;
      ~Shrink() { buf.shrink_to_fit(); }
    } shrink{buf_};
    const auto start = Clock::now();
    const auto end = start + opt_.bufferedBodyTimeout;
    std::string chunk(kAheadChunk, '\0');
    while (!parser_.is_done() && held_ < cap) {
      const auto now = Clock::now();
      const double took = std::chrono::duration<double>(now - start).count();
      if (now >= end || (now - start > opt_.bodyTimeout &&
                         static_cast<double>(held_) < took * static_cast<double>(opt_.bufferedBodyRate)))
        co_return MarkFailed();
      auto& body = parser_.get().body();
      const size_t want = std::min(chunk.size(), cap - held_);
      if (budget.fetch_add(want) + want > opt_.bufferedBodyTotal) {
        budget.fetch_sub(want);
        co_return;
      }
      body.data = chunk.data();
      body.size = want;
      lowest.expires_at(std::min(end, now + opt_.bodyTimeout));
      // The network library reads 64 KiB at a time; larger reads take the
      // body in far fewer wake-ups.
      if (buf_.size() == 0) {
        auto [rec, rn] = co_await s_.async_read_some(buf_.prepare(kAheadRead), kNoThrow);
        buf_.commit(rn);
        if (rec && rn == 0) {
          lowest.expires_never();
          co_return MarkFailed();
        }
      }
      auto [ec, used] = co_await http::async_read_some(s_, buf_, parser_, kNoThrow);
      lowest.expires_never();
      const size_t got = want - parser_.get().body().size;
      budget.fetch_sub(want - got);
      held_ += got;
      if (got > 0 && !sink.Take(std::string_view(chunk.data(), got))) co_return;
      if (ec && ec != http::error::need_buffer) co_return MarkFailed();
    }
  }
  ~BodyReaderImpl() {
    if (budget_) budget_->fetch_sub(held_);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    detached_ = true;
  }
  bool Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  void MarkFailed() {
    std::lock_guard lock(mu_);
    failed_ = true;
  }

  static asio::awaitable<void> Step(std::shared_ptr<BodyReaderImpl> self, char* out, size_t n,
                                    std::shared_ptr<std::promise<Result<size_t>>> done) {
    done->set_value(co_await self->ReadSome(out, n));
  }
  asio::awaitable<Result<size_t>> ReadSome(char* out, size_t n) {
    auto& lowest = beast::get_lowest_layer(s_);
    if (expectContinue_) {
      expectContinue_ = false;
      lowest.expires_after(opt_.writeTimeout);
      auto [wec, wn] = co_await asio::async_write(s_, asio::buffer(kContinue), kNoThrow);
      if (wec) co_return Fail(Code::kIO, "请求内容无法读取");
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      lowest.expires_after(opt_.bodyTimeout);
      auto [ec, used] = co_await http::async_read_some(s_, buf_, parser_, kNoThrow);
      lowest.expires_never();
      size_t got = n - parser_.get().body().size;
      if (ec && ec != http::error::need_buffer) co_return Fail(Code::kIO, "请求内容无法读取");
      if (got > 0) co_return got;
    }
    co_return size_t{0};
  }

  const NetOptions& opt_;
  const std::atomic<bool>& ioStopped_;
  S& s_;                                             // used on `strand_` only
  beast::flat_buffer& buf_;                          // used on `strand_` only
  http::request_parser<http::buffer_body>& parser_;  // used on `strand_` only
  Strand strand_;
  bool expectContinue_;  // used on `strand_` only
  std::mutex mu_;
  bool detached_ = false;  // guarded by mu_
  bool failed_ = false;    // guarded by mu_
  size_t held_ = 0;        // read ahead; used on `strand_` only, then by the destructor
  std::atomic<size_t>* budget_ = nullptr;
};

// Tells, while a handler runs on a worker, that its client has gone: the
// socket reports the peer's hang-up or an error. It only sets the request's
// stop state, which the handler holds on its own, so nothing reaches back
// into the connection. Used on the connection's strand only.
struct GoneWatch {
  explicit GoneWatch(const Strand& strand) : retry(strand) {}
  std::stop_source gone;
  asio::steady_timer retry;
  bool over = false;  // the handler has returned
};

// The peer's end is closed or broken; input alone (a pipelined request, a
// TLS record before the close) does not count.
inline bool PeerHungUp(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// The TCP peer (or our own end) as "host:port"; "" for a local socket.
template <class Sock>
std::string PeerOf(Sock& sock, bool ours = false) {
  if constexpr (std::is_same_v<typename Sock::protocol_type, asio::ip::tcp>) {
    boost::system::error_code ec;
    const auto ep = ours ? sock.local_endpoint(ec) : sock.remote_endpoint(ec);
    if (ec) return {};
    const std::string host = ep.address().to_string();
    return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
  } else {
    return {};
  }
}

// A kept-alive connection's wait for its next request on a plain stream,
// under one timer of the connection's own that is moved on lazily: each
// wait only notes its end, and the timer, armed while none is pending,
// arms itself again until a wait outlives it and is cancelled. The
// connection owns it: the timer goes with it, and a handler the timer
// leaves behind then sees the cancel and touches nothing.
template <class Sock>
class IdleWatch {
 public:
  explicit IdleWatch(Sock& sock) : sock_(sock), timer_(sock.get_executor()) {}
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  // A wait that fired in the same turn as the read that ended the
  // connection still runs with success after this is gone: it finds `gone`.
  ~IdleWatch() {
    st_->gone = true;
    timer_.cancel();
  }
  // Before the read of the next request.
  void Begin(std::chrono::steady_clock::duration idle) {
    st_->until = std::chrono::steady_clock::now() + idle;
    st_->waiting = true;
    if (!st_->armed) Arm();
  }
  // The read ended (or failed).
  void End() { st_->waiting = false; }

 private:
  struct State {
    std::chrono::steady_clock::time_point until;
    bool waiting = false;
    bool armed = false;
    bool gone = false;
  };

  void Arm() {
    st_->armed = true;
    timer_.expires_at(st_->until);
    timer_.async_wait([this, st = st_](const boost::system::error_code& ec) {
      if (ec || st->gone) return;  // the connection ended: `this` is gone
      st->armed = false;
      if (!st->waiting) return;  // the next wait arms it
      if (std::chrono::steady_clock::now() < st->until) return Arm();
      boost::system::error_code ignored;
      sock_.cancel(ignored);  // the read fails, and the connection ends
    });
  }

  Sock& sock_;
  asio::steady_timer timer_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

template <class T>
struct IsSsl : std::false_type {};
template <class T>
struct IsSsl<beast::ssl_stream<T>> : std::true_type {};

}  // namespace netimpl

template <class Token>
auto Net::Impl::OnWorker(std::move_only_function<Outcome()> fn, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [this](auto handler, std::move_only_function<Outcome()> fn) {
        auto ex = asio::get_associated_executor(handler);
        workers.Submit([h = std::move(handler), fn = std::move(fn), ex]() mutable {
          Outcome o = fn();
          asio::post(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
        });
      },
      token, std::move(fn));
}

template <class S>
asio::awaitable<void> Net::Impl::Serve(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet* set,
                                       uint64_t id, std::shared_ptr<const localipc::Peer> caller) {
  struct Unregister {
    ConnSet* set;
    uint64_t id;
    ~Unregister() { set->Remove(id); }
  } unregister{set, id};
  auto strand = Lowest(*s).get_executor();
  const auto idle = entry == Entry::kRemote ? opt.remoteIdle : opt.localIdle;

  if constexpr (IsSsl<S>::value) {
    Lowest(*s).expires_after(opt.headerTimeout);
    auto [ec] = co_await s->async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) co_return;  // handshake errors are not reported
  }

  const std::string peer = netimpl::PeerOf(Lowest(*s).socket());
  const std::string local = netimpl::PeerOf(Lowest(*s).socket(), true);
  beast::flat_buffer buf;
  bool unread = false;  // bytes of the client may still be on the wire
  bool orderly = true;  // the last write went through
  // The last request's streamed body; its readers end with their handlers.
  std::optional<http::request_parser<http::buffer_body>> streamed;
  using Sock = std::remove_reference_t<decltype(Lowest(*s).socket())>;
  std::optional<IdleWatch<Sock>> idleWatch;
  for (bool first = true;; first = false) {
    // A kept-alive connection may wait up to the idle time for its next
    // request; every request head, the first one included, then has the
    // header deadline.
    if (!first && buf.size() == 0) {
      if constexpr (IsSsl<S>::value) {
        Lowest(*s).expires_after(idle);
        auto [ec, n] = co_await s->async_read_some(buf.prepare(4096), kNoThrow);
        if (ec) co_return;
        buf.commit(n);
      } else {
        // Straight from the socket, under the connection's own idle timer
        // rather than one armed and cancelled for every request.
        if (!idleWatch) idleWatch.emplace(Lowest(*s).socket());
        idleWatch->Begin(idle);
        auto [ec, n] = co_await Lowest(*s).socket().async_read_some(buf.prepare(4096), kNoThrow);
        idleWatch->End();
        if (ec) co_return;
        buf.commit(n);
      }
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The pipeline's per-path limits are the only body limits.
    parser.body_limit(boost::none);
    // A head already read whole (a kept-alive client's next request) is
    // parsed in place: the network library would queue its answer once more
    // before this went on. Part of one, or none, is read on as usual, under
    // the header deadline.
    boost::system::error_code hec;
    bool parsed = false;
    if (buf.size() > 0) {
      buf.consume(parser.put(buf.data(), hec));
      parsed = hec ? hec != http::error::need_more : parser.is_header_done();
    }
    if (!parsed) {
      Lowest(*s).expires_after(opt.headerTimeout);
      std::tie(hec, std::ignore) = co_await http::async_read_header(*s, buf, parser, kNoThrow);
    }
    if (first && !hec) set->Seen(id);
    if (hec) {
      std::string_view refusal = ParseRefusal(hec);
      if (refusal.empty()) co_return;  // gone, or too slow
      std::string text = fmt::format(
          "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", refusal,
          refusal);
      Lowest(*s).expires_after(opt.writeTimeout);
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(text), kNoThrow);
      orderly = !wec;
      unread = true;
      break;
    }

    Request req;
    req.entry = entry;
    req.tunneled = tunneled;
    req.remote = peer;
    req.local = local;
    req.peer = caller;
    auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    req.headers.reserve(static_cast<size_t>(std::distance(h.begin(), h.end())));
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool keepAlive = parser.keep_alive();
    const bool head = h.method() == http::verb::head;
    const bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    const bool expectContinue = beast::iequals(h[http::field::expect], "100-continue");

    BodyPlan plan = opt.planBody(req);
    streamed.reset();
    std::shared_ptr<BodyReaderImpl<S>> reader;
    if (!plan.read) {
      if (hasBody) {
        streamed.emplace(std::move(parser));
        reader = std::make_shared<BodyReaderImpl<S>>(opt, ioStopped, *s, buf, *streamed, strand, expectContinue);
        req.bodyReader = reader;
        plan.runs = Runs::kWorker;  // the handler waits for the client
      }
    } else if (hasBody) {
      if (parser.content_length() && *parser.content_length() > plan.limit) {
        req.bodyTooLarge = true;
        keepAlive = false;
        unread = true;
      } else {
        if (expectContinue) {
          Lowest(*s).expires_after(opt.writeTimeout);
          auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(kContinue), kNoThrow);
          if (wec) co_return;
        }
        parser.body_limit(plan.limit);
        Lowest(*s).expires_after(opt.bodyTimeout);
        boost::system::error_code bec;
        // A body that may run long is read up to the admission step first.
        if (plan.admit && (parser.chunked() || *parser.content_length() > plan.admitPast)) {
          while (!bec && !parser.is_done() && parser.get().body().size() <= plan.admitPast)
            std::tie(bec, std::ignore) = co_await http::async_read_some(*s, buf, parser, kNoThrow);
          if (!bec && !parser.is_done()) req.bodyAdmission = plan.admit(parser.get().body());
        }
        if (req.bodyAdmission.status != 0) {
          keepAlive = false;
          unread = true;
        } else if (!bec && !parser.is_done()) {
          std::tie(bec, std::ignore) = co_await http::async_read(*s, buf, parser, kNoThrow);
        }
        if (req.bodyAdmission.status != 0) {
          // Answered by the pipeline; nothing more of the body is read.
        } else if (bec == http::error::body_limit) {
          req.bodyTooLarge = true;
          keepAlive = false;
          unread = true;
        } else if (bec) {
          req.bodyError = true;
          keepAlive = false;
          unread = true;
        } else {
          req.body = std::move(parser.get().body());
          req.bodyRead = true;
        }
      }
    } else {
      req.bodyRead = true;
    }

    Lowest(*s).expires_never();
    Outcome out;
    // Named locals rather than temporaries inside `co_await`: g++ 12
    // mishandles the lifetime of temporaries in coroutine expressions.
    std::shared_ptr<Request> shared;
    if (plan.runs == Runs::kInline) {
      out = RunHandler(req, strand);
    } else {
      shared = std::make_shared<Request>(std::move(req));
      // With unread input on the wire (a streamed or refused body) the
      // socket stays readable and a hang-up cannot be told apart.
      std::shared_ptr<GoneWatch> watch;
      if (!reader && !unread) {
        watch = std::make_shared<GoneWatch>(strand);
        shared->gone = watch->gone.get_token();
        asio::co_spawn(strand, WatchGone(s, watch), asio::detached);
      }
      std::move_only_function<Outcome()> job = [this, shared, strand] { return RunHandler(*shared, strand); };
      out = co_await OnWorker(std::move(job), asio::use_awaitable);
      if (watch) {
        watch->over = true;
        boost::system::error_code ec;
        Lowest(*s).socket().cancel(ec);
        watch->retry.cancel();
        // Nobody is left to read a reply.
        if (watch->gone.stop_requested()) co_return;
      }
    }
    if (out.afterBody) {
      // The handler has refused nothing before the body: it is read here
      // into the handler's sink, so a slow client holds a connection, never
      // a worker, and the rest of the handler answers.
      if (!shared) shared = std::make_shared<Request>(std::move(req));
      std::shared_ptr<BodySink> sink = std::move(out.bodySink);
      if (reader && sink && plan.buffer > 0) co_await reader->ReadAhead(plan.buffer, bufferedBodies, *sink);
      std::move_only_function<Outcome()> job = [this, shared, strand, sink, rest = std::move(out.afterBody)]() mutable {
        return RunHandler(*shared, strand, std::move(rest));
      };
      out = co_await OnWorker(std::move(job), asio::use_awaitable);
    }
    if (reader) {
      reader->Detach();
      if (reader->Failed() || !streamed->is_done()) {
        keepAlive = false;
        unread = !reader->Failed();
      }
    }

    if (entry != Entry::kRemote &&
        std::none_of(out.headers.begin(), out.headers.end(),
                     [](const auto& kv) { return beast::iequals(kv.first, "X-Vesk-Version"); }))
      out.headers.emplace_back("X-Vesk-Version", std::string(kVersion));
    if (out.stream) {
      co_await Pump(s, std::move(out));
      co_return;
    }
    if (out.webSocket) {
      if (!streamed) co_await Upgrade(s, parser.get(), std::move(out));
      co_return;
    }

    if (out.file) {
      if (!co_await WriteFileBody(s, std::move(out), head, keepAlive)) {
        orderly = false;
        break;
      }
      if (!keepAlive) break;
      continue;
    }

    boost::system::error_code wec;
    // `out` stays alive across the write: a kept body is read in place.
    const std::string& bytes = out.kept ? *out.kept : out.body;
    if (!head && !out.noLength) {
      if (std::string text = ReplyHead(out.status, out.headers, bytes.size(), keepAlive); !text.empty()) {
        Lowest(*s).expires_after(opt.writeTimeout);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(text), asio::buffer(bytes)};
        size_t sent = 0;
        if constexpr (IsSsl<S>::value) {
          // Over TLS a gathered write past one record (16 KiB) ended after
          // the head and reported success: head and body go one by one.
          if (text.size() + bytes.size() > 16 * 1024) {
            std::tie(wec, sent) = co_await asio::async_write(*s, asio::buffer(text), kNoThrow);
            if (!wec) {
              size_t more = 0;
              std::tie(wec, more) = co_await asio::async_write(*s, asio::buffer(bytes), kNoThrow);
              sent += more;
            }
          } else {
            std::tie(wec, sent) = co_await asio::async_write(*s, bufs, kNoThrow);
          }
        } else {
          std::tie(wec, sent) = co_await asio::async_write(*s, bufs, kNoThrow);
        }
        if (out.counted) out.counted(static_cast<int64_t>(std::min(bytes.size(), sent > text.size() ? sent - text.size() : 0)));
        if (wec) {
          orderly = false;
          break;
        }
        if (!keepAlive) break;
        continue;
      }
    }

    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(out.status));
    for (auto& [name, value] : out.headers) res.insert(name, value);
    // A HEAD needs only the length; the few other replies Beast frames
    // copy a kept body.
    const size_t length = bytes.size();
    if (!head) res.body() = out.kept ? *out.kept : std::move(out.body);
    if (!out.noLength) res.content_length(length);
    res.keep_alive(keepAlive);
    Lowest(*s).expires_after(opt.writeTimeout);
    if (head) {
      // The length a GET would have, and no body.
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(*s, sr, kNoThrow);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(*s, res, kNoThrow);
      if (out.counted && !wec) out.counted(static_cast<int64_t>(length));
    }
    if (wec) {
      orderly = false;
      break;
    }
    if (!keepAlive) break;
  }
  if (!orderly) co_return;
  // An orderly end lets the client read the whole reply: what it still
  // sends is read and dropped for a while, since closing a socket with
  // unread input resets the connection and can discard the reply.
  auto* left = streamed && !streamed->is_done() ? &*streamed : nullptr;
  if constexpr (IsSsl<S>::value) {
    if (unread) co_await Drain(*s, buf, left);
    Lowest(*s).expires_after(std::chrono::seconds(2));
    co_await s->async_shutdown(kNoThrow);
  } else {
    boost::system::error_code ec;
    Lowest(*s).socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (unread) co_await Drain(*s, buf, left);
  }
}

// Writes a reply whose body comes from an open file, a chunk at a time, so
// that a large file never sits in memory; false when the connection broke
// or the file could not be read to its length (the client then sees a short
// body and a closed connection).
template <class S>
asio::awaitable<bool> Net::Impl::WriteFileBody(std::shared_ptr<S> s, Outcome out, bool head, bool keepAlive) {
  const int64_t length = out.file->Length();
  std::string text;
  if (!head && length > 0) text = ReplyHead(out.status, out.headers, static_cast<std::size_t>(length), keepAlive);
  if constexpr (IsSsl<S>::value) {
    // A small whole file goes in one record with its head, as a body held
    // in memory does (see `Serve`); anything else after the head, below.
    const auto& pieces = out.file->pieces;
    if (!text.empty() && pieces.size() == 1 && pieces[0].ranged && text.size() + pieces[0].length <= 16 * 1024) {
      std::string body(static_cast<size_t>(pieces[0].length), '\0');
      for (size_t got = 0; got < body.size();) {
        const ssize_t n = ::pread(out.file->fd->Get(), body.data() + got, body.size() - got,
                                  static_cast<off_t>(pieces[0].offset + static_cast<int64_t>(got)));
        if (n <= 0) co_return false;
        got += static_cast<size_t>(n);
      }
      Lowest(*s).expires_after(opt.writeTimeout);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(text), asio::buffer(body)};
      auto [ec, sent] = co_await asio::async_write(*s, bufs, kNoThrow);
      if (out.counted) out.counted(static_cast<int64_t>(sent > text.size() ? sent - text.size() : 0));
      co_return !ec;
    }
    text.clear();
  }
  if (!text.empty()) {
    // The head waits in the kernel for the body's first bytes, so a small
    // file goes out in one segment. A larger body goes out corked, in whole
    // segments: the connection sends without delay, which would cut a short
    // one at the end of every call.
    auto& sock = Lowest(*s).socket();
    const int fd = sock.native_handle();
    int on = 1, off = 0;
    const bool corked = length > kCorkPast && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    if (n < static_cast<ssize_t>(text.size())) {
      Lowest(*s).expires_after(opt.writeTimeout);
      auto [ec, sent] = co_await asio::async_write(
          *s, asio::buffer(text.data() + std::max<ssize_t>(n, 0), text.size() - std::max<ssize_t>(n, 0)), kNoThrow);
      if (ec) co_return false;
    }
    // (Over TLS `text` is empty by now: this is a plain socket.)
    bool written = false;
    const auto& pieces = out.file->pieces;
    // (Only a small one: a Unix socket has no cork, and one call for a large
    // body would hold the thread's other connections, as `SendFileRange` must not.)
    if (!IsSsl<S>::value && !corked && length <= kCorkPast && pieces.size() == 1 && pieces[0].ranged) {
      // A small file's body in one call from here, as most go; what it
      // leaves (a full socket) is sent as any other body is.
      off_t at = static_cast<off_t>(pieces[0].offset);
      const ssize_t sent = ::sendfile(fd, out.file->fd->Get(), &at, static_cast<size_t>(pieces[0].length));
      if (sent > 0 && out.counted) out.counted(static_cast<int64_t>(sent));
      if (sent == pieces[0].length) co_return true;
      if (sent == 0 || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return false;
      const int64_t done = std::max<int64_t>(sent, 0);
      written = co_await SendFileRange(s, out.file->fd->Get(), pieces[0].offset + done, pieces[0].length - done,
                                       out.counted);
    } else {
      written = co_await WritePieces(s, out);
    }
    // The rest goes at once; a broken connection is closed anyway.
    if (written && corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    co_return written;
  }
  http::response<http::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(out.status));
  for (auto& [name, value] : out.headers) res.insert(name, value);
  res.content_length(static_cast<uint64_t>(length));
  res.keep_alive(keepAlive);
  Lowest(*s).expires_after(opt.writeTimeout);
  http::response_serializer<http::empty_body> sr(res);
  auto [wec, _] = co_await http::async_write_header(*s, sr, kNoThrow);
  if (wec) co_return false;
  if (head) co_return true;
  co_return co_await WritePieces(s, out);
}

template <class S>
asio::awaitable<bool> Net::Impl::WritePieces(std::shared_ptr<S> s, const Outcome& out) {
  constexpr size_t kChunk = 256 * 1024;
  std::string buf;
  for (const FileBody::Piece& p : out.file->pieces) {
    if (!p.ranged) {
      Lowest(*s).expires_after(opt.writeTimeout);
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(p.bytes), kNoThrow);
      if (out.counted) out.counted(static_cast<int64_t>(n));
      if (ec) co_return false;
      continue;
    }
    if constexpr (!IsSsl<S>::value) {
      // A plain socket takes the file straight from the page cache.
      if (!co_await SendFileRange(s, out.file->fd->Get(), p.offset, p.length, out.counted)) co_return false;
      continue;
    }
    for (int64_t at = p.offset, end = p.offset + p.length; at < end;) {
      buf.resize(static_cast<size_t>(std::min<int64_t>(kChunk, end - at)));
      const ssize_t got = ::pread(out.file->fd->Get(), buf.data(), buf.size(), static_cast<off_t>(at));
      if (got <= 0) co_return false;
      at += got;
      Lowest(*s).expires_after(opt.writeTimeout);
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(buf.data(), static_cast<size_t>(got)), kNoThrow);
      if (out.counted) out.counted(static_cast<int64_t>(n));
      if (ec) co_return false;
    }
  }
  co_return true;
}

template <class S>
asio::awaitable<bool> Net::Impl::SendFileRange(std::shared_ptr<S> s, int fd, int64_t offset, int64_t length,
                                               const std::function<void(int64_t)>& counted) {
  auto& sock = Lowest(*s).socket();
  // The stream's own deadline covers only its reads and writes: waiting for
  // room gets a timer that cancels the wait (made only then: most bodies
  // never wait).
  std::optional<asio::steady_timer> deadline;
  // A reader that keeps up never fills the socket, so one call would send
  // the whole body while every other connection of this thread waits: each
  // call sends at most this much, and the thread serves the others between.
  constexpr int64_t kPerCall = int64_t{2} << 20;
  while (length > 0) {
    off_t at = static_cast<off_t>(offset);
    // The socket is non-blocking since the head's write went out through it.
    const ssize_t n = ::sendfile(sock.native_handle(), fd, &at, static_cast<size_t>(std::min(length, kPerCall)));
    if (n > 0) {
      offset += n;
      length -= n;
      if (counted) counted(static_cast<int64_t>(n));
      if (length > 0) co_await asio::post(sock.get_executor(), asio::use_awaitable);
      continue;
    }
    if (n == 0) co_return false;  // the file ends before its length
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // Both run on the connection's strand; a timer that fired just as the
    // wait ended must not cancel what the connection does next.
    auto waiting = std::make_shared<bool>(true);
    if (!deadline) deadline.emplace(sock.get_executor());
    deadline->expires_after(opt.writeTimeout);
    deadline->async_wait([s, waiting](boost::system::error_code ec) {
      if (ec || !*waiting) return;
      boost::system::error_code ignored;
      Lowest(*s).socket().cancel(ignored);
    });
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kNoThrow);
    *waiting = false;
    deadline->cancel();
    if (wec) co_return false;
  }
  co_return true;
}

template <class S>
asio::awaitable<void> Net::Impl::WatchGone(std::shared_ptr<S> s, std::shared_ptr<GoneWatch> w) {
  auto& sock = Lowest(*s).socket();
  while (!w->over) {
    auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (w->over) co_return;
    if (ec || PeerHungUp(sock.native_handle())) {
      w->gone.request_stop();
      co_return;
    }
    // Input without a hang-up keeps the socket readable: look again a
    // little later instead of spinning.
    w->retry.expires_after(std::chrono::milliseconds(50));
    (void)co_await w->retry.async_wait(kNoThrow);
  }
}

template <class S>
asio::awaitable<void> Net::Impl::Upgrade(std::shared_ptr<S> s, const http::request<http::string_body>& head,
                                         Outcome out) {
  std::shared_ptr<StreamWebSocket> ws = NewWebSocket(s, out.webSocketLimit, ioStopped);
  Lowest(*s).expires_never();
  if (co_await ws->Accept(head)) co_return;  // refused: the WebSocket layer has answered
  std::move_only_function<Outcome()> job = [ws, run = std::move(out.webSocket)] {
    run(ws);
    ws->Close();
    return Outcome{};
  };
  (void)co_await OnWorker(std::move(job), asio::use_awaitable);
}

template <class S>
asio::awaitable<void> Net::Impl::Drain(S& s, beast::flat_buffer& buf,
                                       http::request_parser<http::buffer_body>* body) {
  Lowest(s).expires_after(kLinger);
  std::array<char, 16384> sink;
  if (body) {
    // A refused body is read to its end and no further: a client that
    // waits for the close after sending it is let go at once.
    while (!body->is_done()) {
      body->get().body().data = sink.data();
      body->get().body().size = sink.size();
      auto [ec, n] = co_await http::async_read_some(s, buf, *body, kNoThrow);
      if (ec && ec != http::error::need_buffer) co_return;
    }
    co_return;
  }
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
  }
}

template <class S>
asio::awaitable<void> Net::Impl::Pump(std::shared_ptr<S> s, Outcome out) {
  auto stream = out.stream.get();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", out.status,
                                 std::string(http::obsolete_reason(static_cast<http::status>(out.status))));
  for (auto& [name, value] : out.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "Connection: close\r\n\r\n";
  Lowest(*s).expires_after(opt.writeTimeout);
  auto [hec, hn] = co_await asio::async_write(*s, asio::buffer(head), kNoThrow);
  Lowest(*s).expires_never();
  if (hec) {
    stream->End();
    co_return;
  }
  // Notice the client going away while we only write.
  asio::co_spawn(
      Lowest(*s).get_executor(),
      [s, stream]() -> asio::awaitable<void> {
        char sink[512];
        for (;;) {
          auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), kNoThrow);
          if (ec) break;
        }
        stream->ClientGone();
      },
      asio::detached);
  for (;;) {
    bool closing = false;
    auto chunks = stream->TakeQueued(closing);
    bool failed = false;
    if (!chunks.empty()) {
      // Everything queued goes out in one gathered write.
      std::vector<asio::const_buffer> bufs;
      bufs.reserve(chunks.size());
      for (auto& c : chunks) bufs.emplace_back(c->data(), c->size());
      Lowest(*s).expires_after(opt.writeTimeout);
      auto [ec, n] = co_await asio::async_write(*s, bufs, kNoThrow);
      Lowest(*s).expires_never();
      failed = static_cast<bool>(ec);
    }
    if (failed || (closing && !stream->HasWork()) || (closing && chunks.empty())) break;
    if (stream->HasWork()) continue;
    stream->wake().expires_at(asio::steady_timer::time_point::max());
    co_await stream->wake().async_wait(kNoThrow);
  }
  stream->End();
  boost::system::error_code ec;
  Lowest(*s).socket().shutdown(asio::socket_base::shutdown_both, ec);
  Lowest(*s).socket().close(ec);
}

}  // namespace vesk::server
