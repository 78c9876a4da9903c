// SSH connections on libssh2 in non-blocking mode. The handshake runs on the
// dialling thread; after it one pump thread per connection owns the library
// session: it steps every channel operation, sends keepalives and waits on the
// socket and a wake-up descriptor. Callers hand operations over and wait on a
// condition variable, so no library call ever runs on two threads at once.
//
// libssh2 1.10 drops the relay's pre-authentication banner, so an upgrade
// demand there goes unseen; it is read from the disconnect text, the reply
// and standard error instead. It also drops keepalive replies, so any byte
// that arrives after a request counts as the answer.
#include "tunnel/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "jsx/jsx.h"

namespace vesk::tunnel {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- errors ----------------------------------------------------------------------------

Error errAuthDenied() { return Error(Code::kPermission, "ssh authentication denied"); }
Error errHostKeyMismatch() { return Error(Code::kPermission, "ssh host key mismatch"); }
Error errUpgradeRequired() { return Error(Code::kUnsupported, "远程服务器要求升级，请先更新 Vesk 客户端再连接"); }

bool Is(const Error& err, const Error& target) {
  return !target.message.empty() && err.message.find(target.message) != std::string::npos;
}

bool UpgradeRequired(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"upgrade_required", "upgrade required", "client_too_old", "请升级", "需要升级"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

void SyncBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_ += data;
}

std::string SyncBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

namespace {

constexpr std::string_view kClientVersion = "SSH-2.0-Vesk_2";
constexpr std::string_view kClosedByCaller = "connection closed";
constexpr size_t kStreamBuffer = size_t{1} << 20;  // unread stream bytes before the channel is left unread

Error scopeError(const Context& ctx) {
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "context canceled");
  return Error(Code::kTimeout, "context deadline exceeded");
}

std::string joinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string shortDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d < 1s) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", jsx::NumberString(static_cast<double>(d.count()) / 1000));
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

}  // namespace

// ---- the connection -----------------------------------------------------------------

// One piece of work the pump steps until it is finished.
struct Op {
  virtual ~Op() = default;
  // Under the client's lock, on the pump thread. True when finished.
  virtual bool Step(Client::Impl& c) = 0;
  // The connection ended before the operation finished.
  virtual void Abort(const Error& why) = 0;
  // Descriptors of its own the pump waits on beside the connection.
  virtual void Poll(std::vector<pollfd>& fds) { (void)fds; }
};

struct Client::Impl {
  osutil::UniqueFd fd;
  int wake = -1;  // eventfd that ends the pump's wait
  LIBSSH2_SESSION* session = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;             // signalled after every pump round
  std::list<std::shared_ptr<Op>> ops;     // guarded by mu
  bool closed = false;                    // guarded by mu
  std::string reason;                     // guarded by mu
  std::string disconnectText;             // guarded by mu (written by the library's callback)
  bool opening = false;                   // guarded by mu: a channel open is under way (one at a time)
  Clock::time_point closeAt = Clock::time_point::max();  // guarded by mu: a caller's deadline

  std::atomic<uint64_t> received{0};  // bytes the library read
  std::atomic<uint64_t> sent{0};      // bytes the library wrote

  struct Keepalive {
    bool on = false;
    milliseconds interval{0};
    milliseconds limit{0};
    int count = 0;
    Clock::time_point next;
    std::optional<Clock::time_point> since;  // a request is outstanding since
    uint64_t receivedAt = 0;
    int queuedAt = 0;
    std::stop_token stop;
    std::function<void(const Error&)> onFail;
  } ka;  // guarded by mu

  std::jthread pump;

  ~Impl() {
    if (pump.joinable()) {
      pump.request_stop();
      Wake();
      // A failure callback may drop the last reference on the pump itself,
      // which then returns without touching the connection again.
      if (pump.get_id() == std::this_thread::get_id()) {
        pump.detach();
      } else {
        pump.join();
      }
    }
    if (session) {
      // A non-blocking free that would wait returns at once and keeps the
      // session, its channels and their crypto state for good (what a stop
      // in the middle of a command left): free it blocking, within a bound,
      // and past the bound with nothing more going out.
      libssh2_session_set_blocking(session, 1);
      libssh2_session_set_timeout(session, 1000);
      libssh2_session_disconnect(session, "closed");
      if (libssh2_session_free(session) != 0) {
        ::shutdown(fd.Get(), SHUT_RDWR);
        (void)libssh2_session_free(session);
      }
    }
    if (wake >= 0) ::close(wake);
  }

  void Wake() const {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }

  std::string LastError() const {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(session, &msg, &len, 0);
    std::string text = msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "ssh: connection failed";
    return text;
  }
  // The library's text, with the relay's parting words when it sent any.
  Error LibraryError(std::string_view what) const {
    std::string text = fmt::format("ssh: {}: {}", what, LastError());
    if (!disconnectText.empty()) text += fmt::format(" (disconnect: {})", disconnectText);
    if (UpgradeRequired(disconnectText)) return errUpgradeRequired();
    return Error(Code::kUnavailable, text);
  }

  // Waits for the socket in the directions the library is blocked on.
  // False when the context ended first.
  bool WaitSocket(const Context& ctx) {
    int dirs = libssh2_session_block_directions(session);
    pollfd p{.fd = fd.Get(), .events = 0, .revents = 0};
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    if (p.events == 0) p.events = POLLIN;
    for (;;) {
      auto now = Clock::now();
      if (ctx.Done(now)) return false;
      auto left = std::chrono::duration_cast<milliseconds>(ctx.deadline - now);
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
      int rc = ::poll(&p, 1, ms);
      if (rc != 0) return true;
    }
  }

  // Runs one library call to its end on this thread (only before the pump starts).
  template <class F>
  int Blocking(const Context& ctx, F&& call, bool& timedOut) {
    for (;;) {
      int rc = call();
      if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      if (!WaitSocket(ctx)) {
        timedOut = true;
        return rc;
      }
    }
  }

  void CloseLocked(std::string why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    ::shutdown(fd.Get(), SHUT_RDWR);
  }

  void Run(std::stop_token stop);
  void KeepaliveLocked(Clock::time_point now, std::vector<std::function<void()>>& after);
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

void Client::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->CloseLocked(std::string(kClosedByCaller));
  }
  impl_->Wake();
}

bool Client::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::string Client::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

void Client::Impl::KeepaliveLocked(Clock::time_point now, std::vector<std::function<void()>>& after) {
  if (!ka.on) return;
  if (ka.stop.stop_requested()) {
    ka.on = false;
    return;
  }
  if (ka.since) {
    // The library drops keepalive replies, so any byte that came since the
    // request counts as one; bytes still unread in the socket count too.
    int queued = 0;
    ::ioctl(fd.Get(), FIONREAD, &queued);
    if (received.load() != ka.receivedAt || queued > ka.queuedAt) {
      ka.since.reset();
    } else if (now - *ka.since >= ka.limit) {
      std::string text = fmt::format("SSH 心跳连续 {} 次超时（{} 无响应）", ka.count, shortDuration(ka.limit));
      ka.on = false;
      CloseLocked(text);
      if (ka.onFail) after.push_back([fn = std::move(ka.onFail), text] { fn(Error(Code::kTimeout, text)); });
      return;
    }
  }
  if (ka.since || now < ka.next) return;
  uint64_t before = sent.load();
  int nextSecs = 0;
  if (libssh2_keepalive_send(session, &nextSecs) != 0) {
    Error err = LibraryError("keepalive");
    ka.on = false;
    CloseLocked(err.message);
    if (ka.onFail) after.push_back([fn = std::move(ka.onFail), err] { fn(err); });
    return;
  }
  if (sent.load() == before) {
    // The library keeps its own whole-second interval: try again shortly.
    ka.next = now + 200ms;
    return;
  }
  int queued = 0;
  ::ioctl(fd.Get(), FIONREAD, &queued);
  ka.since = now;
  ka.receivedAt = received.load();
  ka.queuedAt = queued;
  ka.next = now + ka.interval;
}

void Client::Impl::Run(std::stop_token stop) {
  std::stop_callback wakeOnStop(stop, [this] { Wake(); });
  while (!stop.stop_requested()) {
    std::vector<std::function<void()>> after;
    Clock::time_point wakeAt = Clock::now() + 1s;
    bool ended;
    {
      std::unique_lock lock(mu);
      const uint64_t before = received.load();
      if (!closed && Clock::now() >= closeAt) CloseLocked("context deadline exceeded");
      if (!closed) {
        for (auto it = ops.begin(); it != ops.end();) {
          if ((*it)->Step(*this)) {
            it = ops.erase(it);
          } else {
            ++it;
          }
          if (closed) break;
        }
        auto now = Clock::now();
        KeepaliveLocked(now, after);
        if (ka.on) wakeAt = std::min(wakeAt, ka.since ? std::min(*ka.since + ka.limit, now + 100ms) : ka.next);
        wakeAt = std::min(wakeAt, closeAt);
        // What one channel's read brought for another is stepped at once.
        if (received.load() != before) wakeAt = now;
      }
      ended = closed;
      if (ended) {
        Error why(Code::kUnavailable, reason.empty() ? std::string(kClosedByCaller) : reason);
        if (UpgradeRequired(disconnectText)) why = errUpgradeRequired();
        for (auto& op : ops) op->Abort(why);
        ops.clear();
        // A connection that broke under a running keepalive is its failure
        // too; one the caller closed is not.
        if (ka.on && ka.onFail && !ka.stop.stop_requested() && why.message != kClosedByCaller)
          after.push_back([fn = std::move(ka.onFail), why] { fn(why); });
        ka.on = false;
      }
    }
    cv.notify_all();
    for (auto& fn : after) fn();
    if (ended) return;

    int dirs = libssh2_session_block_directions(session);
    std::vector<pollfd> p = {{.fd = wake, .events = POLLIN, .revents = 0},
                             {.fd = fd.Get(), .events = POLLIN, .revents = 0}};
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) p[1].events |= POLLOUT;
    bool reading;
    {
      std::lock_guard lock(mu);
      reading = !ops.empty();
      for (auto& op : ops) op->Poll(p);
    }
    // Without a channel nothing reads the socket: watch the wake-up alone.
    if (!reading) p.resize(1);
    auto left = std::chrono::duration_cast<milliseconds>(wakeAt - Clock::now()).count();
    int rc = ::poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 1000)));
    if (rc > 0 && (p[0].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    if (reading && (p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN)) {
      std::lock_guard lock(mu);
      CloseLocked("ssh: connection lost");
    }
  }
}

namespace {

LIBSSH2_RECV_FUNC(recvCounted) {
  auto* c = static_cast<Client::Impl*>(*abstract);
  ssize_t n = ::recv(socket, buffer, length, flags);
  if (n < 0) return -errno;
  c->received.fetch_add(static_cast<uint64_t>(n));
  return n;
}

LIBSSH2_SEND_FUNC(sendCounted) {
  auto* c = static_cast<Client::Impl*>(*abstract);
  ssize_t n = ::send(socket, buffer, length, flags | MSG_NOSIGNAL);
  if (n < 0) return -errno;
  c->sent.fetch_add(static_cast<uint64_t>(n));
  return n;
}

LIBSSH2_DISCONNECT_FUNC(onDisconnect) {
  (void)session;
  (void)reason;
  (void)language;
  (void)language_len;
  auto* c = static_cast<Client::Impl*>(*abstract);
  // Called from inside a library call, with the client's lock held by the
  // pump or before the pump exists.
  c->disconnectText.assign(message ? message : "", message && message_len > 0 ? static_cast<size_t>(message_len) : 0);
}

}  // namespace

Result<std::shared_ptr<Client>> DialSSH(const Context& ctx, const SSHOptions& o) {
  initLibrary();
  std::string host(jsx::Trim(o.Host));
  if (host.empty()) return Fail(Code::kInvalid, "SSH 主机地址为空");
  if (o.Port < 1 || o.Port > 65535) return Fail(Code::kInvalid, fmt::format("SSH 端口无效：{}", o.Port));
  if (jsx::Trim(o.User).empty()) return Fail(Code::kInvalid, "SSH 用户名为空");
  Signer signer = TRY(LoadSigner(o.KeyFile));
  HostKeyCallback checkHostKey = TRY(StrictHostKeyCallback(o.HostKey));

  milliseconds timeout = o.Timeout <= milliseconds::zero() ? milliseconds(10s) : o.Timeout;
  Context dial = ctx.Within(timeout);
  std::string target(jsx::Trim(o.Target));
  auto sock = directnet::DialContext(dial, joinHostPort(target.empty() ? o.Host : target, o.Port));
  if (!sock) return Fail(sock.error());

  auto impl = std::make_unique<Client::Impl>();
  impl->fd = std::move(*sock);
  int one = 1;
  ::setsockopt(impl->fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(impl->fd.Get(), F_SETFL, ::fcntl(impl->fd.Get(), F_GETFL) | O_NONBLOCK);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Fail(Error::FromErrno("eventfd", errno));
  impl->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, impl.get());
  if (!impl->session) return Fail(Code::kUnknown, "ssh: session init failed");
  LIBSSH2_SESSION* s = impl->session;
  libssh2_session_set_blocking(s, 0);
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(recvCounted));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(sendCounted));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_DISCONNECT, reinterpret_cast<void*>(onDisconnect));
  libssh2_session_banner_set(s, std::string(kClientVersion).c_str());
  libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519");

  // The handshake, the pinned host key and the login, each step bounded by
  // the dial scope; a scope that ends aborts the handshake where it stands.
  bool timedOut = false;
  auto classify = [&](Error err) -> Error {
    if (Is(err, errHostKeyMismatch())) return err;
    if (ctx.Done()) return scopeError(ctx);
    if (timedOut || dial.Done()) return Error(Code::kTimeout, "SSH 握手超时：context deadline exceeded");
    if (Is(err, errUpgradeRequired()) || UpgradeRequired(err.message)) return errUpgradeRequired();
    return err;
  };
  int rc = impl->Blocking(dial, [&] { return libssh2_session_handshake(s, impl->fd.Get()); }, timedOut);
  if (rc != 0) return Fail(classify(impl->LibraryError("handshake failed")));

  int type = 0;
  size_t len = 0;
  const char* key = libssh2_session_hostkey(s, &len, &type);
  std::string algorithm = type == LIBSSH2_HOSTKEY_TYPE_ED25519 ? "ssh-ed25519" : fmt::format("type-{}", type);
  if (Status st = checkHostKey(algorithm, key ? std::string_view(key, len) : std::string_view()); !st) {
    // Always in the log, also where a caller turns it into a gentler answer.
    Logf("远程：{} 的主机公钥与接入配置不符：{}", joinHostPort(host, o.Port), st.error().message);
    return Fail(st.error());
  }

  rc = impl->Blocking(dial, [&] {
    return libssh2_userauth_publickey_frommemory(s, o.User.data(), o.User.size(), nullptr, 0, signer.privatePEM.data(),
                                                 signer.privatePEM.size(), nullptr);
  }, timedOut);
  if (rc != 0) {
    Error err = classify(impl->LibraryError("handshake failed"));
    if ((rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) &&
        err.code == Code::kUnavailable)
      err = Error(Code::kPermission, fmt::format("{}: {}", errAuthDenied().message, err.message));
    return Fail(err);
  }
  if (!libssh2_userauth_authenticated(s)) return Fail(classify(impl->LibraryError("handshake failed")));

  Client::Impl* raw = impl.get();
  auto client = std::make_shared<Client>(std::move(impl));
  raw->pump = std::jthread([raw](std::stop_token stop) { raw->Run(stop); });
  return client;
}

void StartKeepalive(const Context& ctx, const std::shared_ptr<Client>& client, milliseconds interval,
                    milliseconds timeout, int count, std::function<void(const Error&)> onFail) {
  if (!client || interval <= milliseconds::zero()) return;
  if (timeout <= milliseconds::zero()) timeout = 15s;
  if (count <= 0) count = 3;
  Client::Impl& c = client->impl();
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    // The library counts its own interval in whole seconds (1 means 2).
    libssh2_keepalive_config(c.session, 1, 1);
    c.ka = Client::Impl::Keepalive{.on = true,
                                   .interval = interval,
                                   .limit = timeout * count,
                                   .count = count,
                                   .next = Clock::now() + interval,
                                   .stop = ctx.stop,
                                   .onFail = std::move(onFail)};
  }
  c.Wake();
}

// ---- channels -------------------------------------------------------------------------

namespace {

// One session channel running one command: open, start, feed standard input,
// read both outputs to their end, close and collect the exit report.
class CommandOp : public Op {
 public:
  CommandOp(std::string command, std::optional<std::string> input, bool stream)
      : command_(std::move(command)), input_(std::move(input)), stream_(stream) {}

  enum class State { kOpen, kStart, kInput, kEof, kRead, kClose, kWaitClosed, kDone };

  bool Step(Client::Impl& c) override {
    for (;;) {
      switch (state_) {
        case State::kOpen: {
          if (c.opening && !opener_) return false;
          c.opening = opener_ = true;
          ch_ = libssh2_channel_open_session(c.session);
          if (!ch_) {
            if (libssh2_session_last_errno(c.session) == LIBSSH2_ERROR_EAGAIN) return false;
            c.opening = opener_ = false;
            return finish(std::unexpected(c.LibraryError("open session")), true);
          }
          c.opening = opener_ = false;
          state_ = State::kStart;
          break;
        }
        case State::kStart: {
          int rc = command_.empty() ? libssh2_channel_shell(ch_)
                                    : libssh2_channel_exec(ch_, command_.c_str());
          if (rc == LIBSSH2_ERROR_EAGAIN) return false;
          if (rc != 0) return finish(std::unexpected(c.LibraryError(command_.empty() ? "shell request" : "exec request")), true);
          started_ = true;
          state_ = input_ ? State::kInput : State::kEof;
          break;
        }
        case State::kInput: {
          while (written_ < input_->size()) {
            ssize_t n = libssh2_channel_write(ch_, input_->data() + written_, input_->size() - written_);
            if (n == LIBSSH2_ERROR_EAGAIN) {
              // Keep reading meanwhile, so a remote side that answers before
              // it has read everything does not stall us.
              if (!readSome(c)) return finish(std::unexpected(readError_), true);
              return false;
            }
            if (n < 0) return finish(std::unexpected(c.LibraryError("write")), true);
            written_ += static_cast<size_t>(n);
          }
          state_ = State::kEof;
          break;
        }
        case State::kEof: {
          int rc = libssh2_channel_send_eof(ch_);
          if (rc == LIBSSH2_ERROR_EAGAIN) return false;
          state_ = State::kRead;  // a remote side that closed already is read next
          break;
        }
        case State::kRead: {
          if (aborted_) {
            state_ = State::kClose;
            break;
          }
          if (!readSome(c)) return finish(std::unexpected(readError_), true);
          if (!libssh2_channel_eof(ch_)) return false;
          // Drain what came with the end of file.
          if (!readSome(c)) return finish(std::unexpected(readError_), true);
          state_ = State::kClose;
          break;
        }
        case State::kClose: {
          int rc = libssh2_channel_close(ch_);
          if (rc == LIBSSH2_ERROR_EAGAIN) return false;
          // A connection that broke ends the channel without an exit report.
          if (rc != 0 || !c.disconnectText.empty()) return finish(std::unexpected(c.LibraryError("close")), true);
          state_ = State::kWaitClosed;
          break;
        }
        case State::kWaitClosed: {
          int rc = libssh2_channel_wait_closed(ch_);
          if (rc == LIBSSH2_ERROR_EAGAIN) return false;
          if (rc != 0) return finish(std::unexpected(c.LibraryError("close")), true);
          return finish(exitReport(c), false);
        }
        case State::kDone:
          return true;
      }
    }
  }

  void Abort(const Error& why) override {
    if (state_ == State::kDone) return;
    state_ = State::kDone;
    ch_ = nullptr;  // freed with the session
    result_ = std::unexpected(why);
    done_ = true;
  }

  // Under the client's lock.
  bool done() const { return done_; }
  bool started() const { return started_; }
  const Status& result() const { return result_; }
  int status() const { return status_; }
  std::string& out() { return out_; }
  std::string& err() { return err_; }
  bool outEnded() const { return done_ || outEof_; }
  void abort() { aborted_ = true; }
  void setErrSink(std::shared_ptr<SyncBuffer> sink) { errSink_ = std::move(sink); }

 private:
  // Reads what is there of both outputs; false on a read failure.
  bool readSome(Client::Impl& c) {
    char buf[16384];
    for (;;) {
      bool any = false;
      if (!stream_ || out_.size() < kStreamBuffer) {
        ssize_t n = libssh2_channel_read(ch_, buf, sizeof buf);
        if (n > 0) {
          out_.append(buf, static_cast<size_t>(n));
          any = true;
        } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
          readError_ = c.LibraryError("read");
          return false;
        }
      }
      ssize_t e = libssh2_channel_read_stderr(ch_, buf, sizeof buf);
      if (e > 0) {
        if (errSink_) errSink_->Write(std::string_view(buf, static_cast<size_t>(e)));
        else err_.append(buf, static_cast<size_t>(e));
        any = true;
      } else if (e < 0 && e != LIBSSH2_ERROR_EAGAIN) {
        readError_ = c.LibraryError("read");
        return false;
      }
      if (!any) break;
    }
    if (libssh2_channel_eof(ch_) && (!stream_ || out_.size() < kStreamBuffer)) outEof_ = true;
    return true;
  }

  Status exitReport(Client::Impl& c) {
    char* sig = nullptr;
    size_t sigLen = 0;
    libssh2_channel_get_exit_signal(ch_, &sig, &sigLen, nullptr, nullptr, nullptr, nullptr);
    std::string signal = sig ? std::string(sig, sigLen) : "";
    if (sig) libssh2_free(c.session, sig);
    status_ = libssh2_channel_get_exit_status(ch_);
    if (!signal.empty()) return Fail(Code::kUnknown, fmt::format("Process exited with signal {}", signal));
    if (status_ != 0) return Fail(Code::kUnknown, fmt::format("Process exited with status {}", status_));
    return {};
  }

  bool finish(Status result, bool failed) {
    if (failed && UpgradeRequired(result ? "" : result.error().message)) result = std::unexpected(errUpgradeRequired());
    result_ = std::move(result);
    if (ch_) {
      if (failed) libssh2_channel_close(ch_);
      libssh2_channel_free(ch_);
      ch_ = nullptr;
    }
    state_ = State::kDone;
    done_ = true;
    outEof_ = true;
    return true;
  }

  std::string command_;
  std::optional<std::string> input_;
  bool stream_;
  State state_ = State::kOpen;
  LIBSSH2_CHANNEL* ch_ = nullptr;
  bool opener_ = false;
  bool started_ = false;
  bool aborted_ = false;
  bool done_ = false;
  bool outEof_ = false;
  size_t written_ = 0;
  std::string out_, err_;
  std::shared_ptr<SyncBuffer> errSink_;
  Error readError_;
  Status result_;
  int status_ = 0;
};

// Hands an operation to the pump; the caller then waits on the client's
// condition variable.
void submit(Client& client, const std::shared_ptr<Op>& op) {
  Client::Impl& c = client.impl();
  {
    std::lock_guard lock(c.mu);
    if (c.closed) {
      op->Abort(Error(Code::kUnavailable, c.reason.empty() ? std::string(kClosedByCaller) : c.reason));
    } else {
      c.ops.push_back(op);
    }
  }
  c.Wake();
}

// Closes the connection when the context ends: a stop request at once, a
// deadline through the pump.
class ScopeWatch {
 public:
  ScopeWatch(const Context& ctx, std::shared_ptr<Client> client)
      : client_(std::move(client)), stop_(ctx.stop, [c = client_] { c->Close(); }) {
    if (ctx.deadline != Clock::time_point::max()) {
      Client::Impl& c = client_->impl();
      {
        std::lock_guard lock(c.mu);
        c.closeAt = std::min(c.closeAt, ctx.deadline);
      }
      c.Wake();
    }
  }

 private:
  std::shared_ptr<Client> client_;
  std::stop_callback<std::function<void()>> stop_;
};

}  // namespace

ExecResult Exec(const Context& ctx, const SSHOptions& o, std::string_view command,
                std::optional<std::string_view> input) {
  ExecResult r;
  auto client = DialSSH(ctx, o);
  if (!client) {
    r.error = std::unexpected(client.error());
    return r;
  }
  std::stop_source child;
  std::stop_callback link(ctx.stop, [&] { child.request_stop(); });
  if (o.KeepaliveInterval > milliseconds::zero())
    StartKeepalive({.stop = child.get_token()}, *client, o.KeepaliveInterval, o.KeepaliveTimeout, o.KeepaliveCount);

  auto op = std::make_shared<CommandOp>(std::string(command),
                                        input ? std::optional<std::string>(std::string(*input)) : std::nullopt, false);
  {
    ScopeWatch watch(ctx, *client);
    submit(**client, op);
    Client::Impl& c = (*client)->impl();
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return op->done(); });
    r.out = std::move(op->out());
    r.err = std::move(op->err());
    r.status = op->status();
    r.error = op->result();
  }
  if (!r.error && ctx.Done() && !Is(r.error.error(), errUpgradeRequired())) r.error = std::unexpected(scopeError(ctx));
  child.request_stop();
  (*client)->Close();
  return r;
}

namespace {

class CommandStream : public StreamReader {
 public:
  CommandStream(std::shared_ptr<Client> client, std::shared_ptr<CommandOp> op)
      : client_(std::move(client)), op_(std::move(op)) {}
  ~CommandStream() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    Client::Impl& c = client_->impl();
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return !op_->out().empty() || op_->outEnded(); });
    std::string& out = op_->out();
    if (!out.empty()) {
      size_t k = std::min(n, out.size());
      std::copy_n(out.data(), k, buf);
      out.erase(0, k);
      lock.unlock();
      c.Wake();  // room again for a stream that was left unread
      return k;
    }
    eof_ = true;
    return size_t{0};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (eof_) return;
    Client::Impl& c = client_->impl();
    {
      std::lock_guard lock(c.mu);
      op_->abort();
    }
    c.Wake();
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<CommandOp> op_;
  std::atomic<bool> eof_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<Stream> StartStream(const Context& ctx, const SSHOptions& o, std::string_view command) {
  std::shared_ptr<Client> client = TRY(DialSSH(ctx, o));
  auto op = std::make_shared<CommandOp>(std::string(command), std::nullopt, true);
  auto errBuf = std::make_shared<SyncBuffer>();
  op->setErrSink(errBuf);
  submit(*client, op);
  {
    // Wait for the command to start, so that a refused start is the error.
    Client::Impl& c = client->impl();
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return op->started() || op->done(); });
    if (!op->started()) {
      Error err = op->result() ? Error(Code::kUnknown, "ssh: command did not start") : op->result().error();
      lock.unlock();
      client->Close();
      return Fail(err);
    }
  }

  struct Shared {
    std::stop_source child;
    std::optional<std::stop_callback<std::function<void()>>> link;
    std::unique_ptr<ScopeWatch> watch;
    std::once_flag once;
    Status result;
    std::atomic<int> status{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->link.emplace(ctx.stop, [s = shared.get()] { s->child.request_stop(); });
  if (o.KeepaliveInterval > milliseconds::zero())
    StartKeepalive({.stop = shared->child.get_token()}, client, o.KeepaliveInterval, o.KeepaliveTimeout,
                   o.KeepaliveCount);
  shared->watch = std::make_unique<ScopeWatch>(ctx, client);

  Stream s;
  s.out = std::make_unique<CommandStream>(client, op);
  s.err = errBuf;
  s.wait = [shared, client, op]() -> Status {
    std::call_once(shared->once, [&] {
      Client::Impl& c = client->impl();
      {
        std::unique_lock lock(c.mu);
        c.cv.wait(lock, [&] { return op->done(); });
        shared->result = op->result();
        shared->status = op->status();
      }
      shared->child.request_stop();
      shared->watch.reset();
      shared->link.reset();
      client->Close();
    });
    return shared->result;
  };
  s.status = [shared] { return shared->status.load(); };
  return s;
}

}  // namespace vesk::tunnel

// ---- remote port forwarding --------------------------------------------------------

namespace vesk::tunnel {
namespace {

constexpr size_t kPipeBuffer = size_t{256} << 10;  // bytes held per direction of a forwarded channel

// One forwarded channel and the service's end of a socketpair: bytes are
// copied both ways, an end of file is passed on as a half close.
class PipeOp : public Op {
 public:
  PipeOp(LIBSSH2_CHANNEL* ch, osutil::UniqueFd fd) : ch_(ch), fd_(std::move(fd)) {}

  bool Step(Client::Impl& c) override {
    char buf[32768];
    for (;;) {
      bool any = false;
      // Relay to service.
      if (!remoteEof_ && toLocal_.size() < kPipeBuffer) {
        ssize_t n = libssh2_channel_read(ch_, buf, sizeof buf);
        if (n > 0) {
          toLocal_.append(buf, static_cast<size_t>(n));
          any = true;
        } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
          return finish(c);
        } else if (libssh2_channel_eof(ch_)) {
          remoteEof_ = true;
        }
      }
      if (!toLocal_.empty() && !localGone_) {
        ssize_t n = ::send(fd_.Get(), toLocal_.data(), toLocal_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          toLocal_.erase(0, static_cast<size_t>(n));
          any = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          localGone_ = true;  // the service closed its end: nothing more goes either way
          toLocal_.clear();
          localEof_ = true;
          toRemote_.clear();
        }
      }
      if (localGone_) toLocal_.clear();
      if (remoteEof_ && toLocal_.empty() && !shutLocal_) {
        ::shutdown(fd_.Get(), SHUT_WR);
        shutLocal_ = true;
      }
      // Service to relay.
      if (!localEof_ && toRemote_.size() < kPipeBuffer) {
        ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          toRemote_.append(buf, static_cast<size_t>(n));
          any = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          localEof_ = true;
        }
      }
      if (!toRemote_.empty()) {
        ssize_t n = libssh2_channel_write(ch_, toRemote_.data(), toRemote_.size());
        if (n > 0) {
          toRemote_.erase(0, static_cast<size_t>(n));
          any = true;
        } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
          return finish(c);
        }
      }
      if (localEof_ && toRemote_.empty() && !sentEof_) {
        int rc = libssh2_channel_send_eof(ch_);
        if (rc == LIBSSH2_ERROR_EAGAIN) return false;
        sentEof_ = true;
      }
      if (sentEof_ && (shutLocal_ || localGone_)) return finish(c);
      if (!any) return false;
    }
  }

  void Abort(const Error&) override {
    ch_ = nullptr;  // freed with the session
    fd_.Reset();
  }

  void Poll(std::vector<pollfd>& fds) override {
    short events = 0;
    if (!localEof_ && toRemote_.size() < kPipeBuffer) events |= POLLIN;
    if (!toLocal_.empty() && !localGone_) events |= POLLOUT;
    if (events && fd_.Valid()) fds.push_back({.fd = fd_.Get(), .events = events, .revents = 0});
  }

 private:
  bool finish(Client::Impl& c) {
    (void)c;
    if (ch_) {
      // Non-blocking: the close goes out with the next write; the library
      // frees what is left with the session.
      libssh2_channel_close(ch_);
      libssh2_channel_free(ch_);
      ch_ = nullptr;
    }
    fd_.Reset();
    return true;
  }

  LIBSSH2_CHANNEL* ch_;
  osutil::UniqueFd fd_;
  std::string toLocal_, toRemote_;
  bool remoteEof_ = false, shutLocal_ = false, localEof_ = false, sentEof_ = false, localGone_ = false;
};

}  // namespace

// The listener on the relay and the channels it accepted but no one took yet.
class ForwardOp : public Op {
 public:
  ForwardOp(std::string host, int64_t port) : host_(std::move(host)), port_(port) {}

  bool Step(Client::Impl& c) override {
    if (done_) return true;
    if (!listener_) {
      if (c.opening && !opener_) return false;
      c.opening = opener_ = true;
      int bound = 0;
      listener_ = libssh2_channel_forward_listen_ex(c.session, host_.c_str(), static_cast<int>(port_), &bound, 16);
      if (!listener_) {
        if (libssh2_session_last_errno(c.session) == LIBSSH2_ERROR_EAGAIN) return false;
        c.opening = opener_ = false;
        end(c.LibraryError("tcpip-forward"));
        return true;
      }
      c.opening = opener_ = false;
      bound_ = port_ ? port_ : bound;
      listening_ = true;
    }
    if (cancel_) {
      int rc = libssh2_channel_forward_cancel(listener_);
      if (rc == LIBSSH2_ERROR_EAGAIN) return false;
      listener_ = nullptr;
      end(Error(Code::kUnavailable, std::string(kClosedByCaller)));
      return true;
    }
    for (;;) {
      LIBSSH2_CHANNEL* ch = libssh2_channel_forward_accept(listener_);
      if (!ch) {
        if (libssh2_session_last_errno(c.session) == LIBSSH2_ERROR_EAGAIN) return false;
        end(c.LibraryError("accept"));
        return true;
      }
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        libssh2_channel_free(ch);
        continue;
      }
      osutil::UniqueFd mine(sv[0]), theirs(sv[1]);
      ::fcntl(mine.Get(), F_SETFL, ::fcntl(mine.Get(), F_GETFL) | O_NONBLOCK);
      // Stepped later in this same round: the list keeps its places.
      c.ops.push_back(std::make_shared<PipeOp>(ch, std::move(mine)));
      accepted_.push_back(std::move(theirs));
    }
  }

  void Abort(const Error& why) override {
    listener_ = nullptr;
    end(why);
  }

  void end(Error why) {
    done_ = true;
    why_ = std::move(why);
  }

  // Under the client's lock.
  std::string host_;
  int64_t port_;
  int64_t bound_ = 0;
  LIBSSH2_LISTENER* listener_ = nullptr;
  bool opener_ = false, listening_ = false, cancel_ = false, done_ = false;
  Error why_;
  std::list<osutil::UniqueFd> accepted_;
};

Forward::Forward(std::shared_ptr<Client> client, std::shared_ptr<ForwardOp> op)
    : client_(std::move(client)), op_(std::move(op)) {}

Forward::~Forward() { Close(); }

int64_t Forward::Port() const {
  std::lock_guard lock(client_->impl().mu);
  return op_->bound_;
}

Result<osutil::UniqueFd> Forward::Accept() {
  Client::Impl& c = client_->impl();
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !op_->accepted_.empty() || op_->done_; });
  if (!op_->accepted_.empty()) {
    osutil::UniqueFd fd = std::move(op_->accepted_.front());
    op_->accepted_.pop_front();
    return fd;
  }
  return Fail(op_->why_);
}

void Forward::Close() {
  Client::Impl& c = client_->impl();
  {
    std::lock_guard lock(c.mu);
    if (op_->done_) return;
    op_->cancel_ = true;
  }
  c.Wake();
}

Result<std::unique_ptr<Forward>> ListenForward(const std::shared_ptr<Client>& client, std::string_view host,
                                               int64_t port) {
  auto op = std::make_shared<ForwardOp>(std::string(host), port);
  submit(*client, op);
  Client::Impl& c = client->impl();
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return op->listening_ || op->done_; });
  if (!op->listening_) return Fail(op->why_);
  return std::unique_ptr<Forward>(new Forward(client, op));
}

}  // namespace vesk::tunnel
