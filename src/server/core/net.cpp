// Every entry of the service on one io_context: accept loops, HTTP/1.1
// connections as coroutines on their own strands, TLS with a certificate per
// server name, long-lived replies, and the worker pool for handlers.
#include "server/core/net.h"
#include "server/core/net_ws.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "localipc/localipc.h"

namespace vesk::server {
namespace {

using namespace netstreams;

// Handlers run here so that a slow one never blocks an I/O thread. The
// queue cannot grow past the number of connections: each connection has at
// most one request at a worker.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token st) { Loop(st); });
  }
  ~WorkerPool() { Stop(); }
  void Submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;  // dropped: the service is going away
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
    threads_.clear();  // joins; running handlers finish
  }

 private:
  void Loop(std::stop_token st) {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return !jobs_.empty(); });
        if (jobs_.empty()) return;  // stop requested
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_
  std::vector<std::jthread> threads_;
};

// ---- certificates ----------------------------------------------------------

struct CertKey {
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~CertKey() {
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}：{}", what, buf);
}

// A self-signed P-256 certificate for `name`, valid for about two years.
Result<std::shared_ptr<CertKey>> MakeSelfSigned(const std::string& name) {
  auto ck = std::make_shared<CertKey>();
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (!kctx || EVP_PKEY_keygen_init(kctx) <= 0 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1) <= 0 ||
      EVP_PKEY_keygen(kctx, &ck->key) <= 0) {
    EVP_PKEY_CTX_free(kctx);
    return Fail(Code::kUnknown, SslError("生成证书密钥失败"));
  }
  EVP_PKEY_CTX_free(kctx);
  ck->cert = X509_new();
  X509* x = ck->cert;
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 800);
  X509_set_pubkey(x, ck->key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  bool isIP = !ec;
  std::string san = (isIP ? "IP:" : "DNS:") + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (!ext) return Fail(Code::kUnknown, SslError("生成证书失败"));
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(x, ck->key, EVP_sha256()) <= 0) return Fail(Code::kUnknown, SslError("签发证书失败"));
  return ck;
}

Result<std::shared_ptr<CertKey>> ParsePem(const CertPem& pem) {
  auto ck = std::make_shared<CertKey>();
  BIO* cb = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  ck->cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (ck->cert) {
    ck->chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(ck->chain, more);
  }
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  ck->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  if (!ck->cert || !ck->key) return Fail(Code::kInvalid, "证书无法读取");
  return ck;
}

std::string CanonicalServerName(std::string_view name) {
  std::string out = AsciiLower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// ---- long-lived replies ----------------------------------------------------

// Handlers and the service's hubs may keep a stream after its connection
// and even the whole service are gone, so everything it holds of the
// io_context is let go at `End`, and nothing is posted there afterwards.
class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(Strand strand, std::size_t limit) : strand_(strand), limit_(limit) {
    wake_.emplace(strand);
    wake_->expires_at(asio::steady_timer::time_point::max());
  }
  bool Write(std::string bytes) override {
    return WriteChunks({std::make_shared<const std::string>(std::move(bytes))});
  }
  bool WriteChunks(std::vector<std::shared_ptr<const std::string>> chunks) override {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c->size();
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return false;
    if (queued_ + n > limit_) {
      // The client lags: drop it rather than grow memory.
      closing_ = true;
      queue_.clear();
      queued_ = 0;
      dropped_ = true;
    } else {
      queued_ += n;
      for (auto& c : chunks) queue_.push_back(std::move(c));
    }
    PokeLocked();
    return !dropped_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    PokeLocked();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closing_ || ended_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        onClose_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Called on the strand.
  std::deque<std::shared_ptr<const std::string>> TakeQueued(bool& closing) {
    std::lock_guard lock(mu_);
    std::deque<std::shared_ptr<const std::string>> out;
    out.swap(queue_);
    queued_ = 0;
    closing = closing_;
    return out;
  }
  bool HasWork() {
    std::lock_guard lock(mu_);
    return closing_ || !queue_.empty();
  }
  asio::steady_timer& wake() { return *wake_; }  // before `End` only
  void ClientGone() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    closing_ = true;
    PokeLocked();
  }
  // On the strand, or while the io_context tears down the connection.
  void End() {
    std::vector<std::function<void()>> fns;
    std::optional<Strand> strand;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      closing_ = true;
      queue_.clear();
      fns.swap(onClose_);
      strand.swap(strand_);
    }
    wake_.reset();
    strand.reset();
    for (auto& fn : fns) fn();
  }

 private:
  // Under `mu_`, so that `End` cannot slip in between the check of `ended_`
  // and the post.
  void PokeLocked() {
    asio::post(*strand_, [self = shared_from_this()] {
      if (self->wake_) self->wake_->cancel();
    });
  }
  std::optional<Strand> strand_;            // guarded by mu_; empty once ended
  std::optional<asio::steady_timer> wake_;  // used on the strand only; empty once ended
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  std::size_t queued_ = 0;         // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  std::atomic<bool> dropped_ = false;
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
};

// ---- one server (entry) ----------------------------------------------------

// The connection's share of a long-lived reply. Dropping it ends the stream
// however the connection goes, even when its frame is destroyed with the
// io_context, so the close callbacks run and other holders stop writing.
class StreamHold {
 public:
  StreamHold() = default;
  explicit StreamHold(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  StreamHold(StreamHold&& o) noexcept : s_(std::move(o.s_)) {}
  StreamHold& operator=(StreamHold&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~StreamHold() { Release(); }
  const std::shared_ptr<StreamImpl>& get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void Release() {
    if (auto s = std::move(s_)) s->End();
  }
  std::shared_ptr<StreamImpl> s_;
};

struct Outcome {
  int status = 0;
  Headers headers;
  std::string body;
  bool noLength = false;
  StreamHold stream;
  WebSocketRun webSocket;
  std::size_t webSocketLimit = 0;
};

// Connections of one server, so that closing the server closes them too.
//
// A full set makes room by closing its oldest connection that has not sent
// a complete request yet: idle connections, however many, never lock out a
// client that has something to ask.
class ConnSet {
 public:
  bool Add(uint64_t id, std::function<void()> closer, std::size_t max) {
    std::function<void()> evicted;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (conns_.size() >= max) {
        if (fresh_.empty()) return false;
        auto oldest = fresh_.begin();
        auto it = conns_.find(*oldest);
        fresh_.erase(oldest);
        if (it == conns_.end()) return false;
        evicted = std::move(it->second);
        conns_.erase(it);
      }
      conns_.emplace(id, std::move(closer));
      fresh_.insert(id);
    }
    if (evicted) evicted();
    return true;
  }
  // The connection has sent its first complete request head.
  void Seen(uint64_t id) {
    std::lock_guard lock(mu_);
    fresh_.erase(id);
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    fresh_.erase(id);
  }
  void CloseAll() {
    std::unordered_map<uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(conns_);
    }
    for (auto& [_, close] : all) close();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::function<void()>> conns_;  // guarded by mu_
  std::set<uint64_t> fresh_;  // guarded by mu_; ids without a request yet, oldest first
  bool closed_ = false;       // guarded by mu_
};

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The plain answer to a request head the parser refused, as Go's server
// words it; empty when the client went away or was too slow (no answer).
std::string_view ParseRefusal(const boost::system::error_code& ec) {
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
  void Detach() {
    std::lock_guard lock(mu_);
    detached_ = true;
  }
  bool Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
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
bool PeerHungUp(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

template <class T>
struct IsSsl : std::false_type {};
template <class T>
struct IsSsl<beast::ssl_stream<T>> : std::true_type {};

}  // namespace

struct Net::Impl {
  NetOptions opt;
  // Before `ioc`: connection frames still suspended when the threads stop are
  // destroyed with it, and each one then leaves its set.
  ConnSet localConns, remoteConns, tunnelConns, adminConns;
  // `ioc` runs the accept loops and the service's own calls on one thread;
  // connections are spread over `conns`, one context per thread, so that a
  // request is read, handled and answered on one thread without locks or
  // wake-ups between threads. `conns` before `ioc`: an accept still pending
  // when `ioc` is destroyed holds a socket bound to one of them.
  std::vector<std::unique_ptr<asio::io_context>> conns;
  asio::io_context ioc{1};
  std::atomic<size_t> nextConn = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool workers;
  ssl::context tls{ssl::context::tls_server};
  std::atomic<uint64_t> nextId = 1;
  std::atomic<bool> ioStopped = false;
  std::atomic<bool> acceptPaused = false;  // logged until an accept succeeds
  int fdBudget = INT_MAX;                  // set by `Start`

  std::optional<tcp::acceptor> local, remote;
  std::optional<unixp::acceptor> admin;

  std::mutex certMu;
  std::map<std::string, std::shared_ptr<CertKey>> certs;  // guarded by certMu

  explicit Impl(NetOptions o) : opt(std::move(o)), workers(opt.workers) {
    for (int n = 0; n < std::max(1, opt.ioThreads); ++n) conns.push_back(std::make_unique<asio::io_context>(1));
    // Each context makes its reactor (three descriptors) when first used;
    // make it now, while descriptors are surely free, not at a first
    // accept that may come when they are out.
    for (auto& c : conns) {
      tcp::socket tcpSock(*c);
      unixp::socket unixSock(*c);
      asio::steady_timer timer(*c);
    }
  }

  // Runs a context until it is stopped; a throw from a handler is logged
  // and the loop goes on.
  static void RunContext(asio::io_context& c) {
    for (;;) {
      try {
        c.run();
        return;
      } catch (const std::exception& e) {
        Logf("网络线程出错：{}", e.what());
      }
    }
  }

  Status SetupTLS() {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_tlsext_servername_callback(ctx, &Impl::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL_CTX_set_alpn_select_cb(ctx, &Impl::OnAlpn, nullptr);
    return {};
  }

  // Only the configured name is served; any other name (or none) fails the
  // handshake, and the context itself holds no certificate to fall back on.
  static int OnServerName(SSL* s, int* alert, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    std::string asked = CanonicalServerName(sni ? sni : "");
    std::string want = self->opt.tlsName ? CanonicalServerName(self->opt.tlsName()) : std::string();
    if (asked.empty() || want.empty() || asked != want) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    auto ck = self->CertFor(want);
    if (!ck) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (SSL_use_certificate((s), (*ck)->cert) != 1 || SSL_use_PrivateKey(s, (*ck)->key) != 1) {
      ERR_clear_error();
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if ((*ck)->chain) {
      for (int i = 0; i < sk_X509_num((*ck)->chain); ++i)
        SSL_add1_chain_cert(s, sk_X509_value((*ck)->chain, i));
    }
    return SSL_TLSEXT_ERR_OK;
  }

  // This server speaks HTTP/1.1 only: it picks "http/1.1" when offered.
  static int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  Result<std::shared_ptr<CertKey>> CertFor(const std::string& name) {
    std::lock_guard lock(certMu);
    if (auto it = certs.find(name); it != certs.end()) return it->second;
    std::shared_ptr<CertKey> ck;
    if (opt.hostCert) {
      auto pem = opt.hostCert(name);
      if (!pem) return Fail(pem.error());
      ck = TRY(ParsePem(*pem));
    } else {
      ck = TRY(MakeSelfSigned(name));
    }
    certs[name] = ck;
    return ck;
  }

  // Runs `fn` on a worker and resumes the coroutine on its own executor.
  template <class Token>
  auto OnWorker(std::move_only_function<Outcome()> fn, Token&& token) {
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

  Outcome RunHandler(Request& req, const Strand& strand) {
    Reply reply(req);
    std::shared_ptr<StreamImpl> stream;
    reply.streamStarter = [&](int, const Headers&) -> std::shared_ptr<Stream> {
      stream = std::make_shared<StreamImpl>(strand, opt.streamQueueLimit);
      return stream;
    };
    opt.handle(req, reply);
    Outcome o;
    if (!reply.Written()) reply.Fail(500, "没有回复");
    o.status = reply.status;
    o.headers = std::move(reply.headers);
    o.body = std::move(reply.body);
    o.noLength = reply.noLength;
    o.stream = StreamHold(std::move(stream));
    o.webSocket = std::move(reply.webSocket);
    o.webSocketLimit = reply.webSocketLimit;
    return o;
  }

  template <class S>
  static auto& Lowest(S& s) {
    return beast::get_lowest_layer(s);
  }

  template <class S>
  asio::awaitable<void> Serve(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet* set, uint64_t id) {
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

    beast::flat_buffer buf;
    bool unread = false;  // bytes of the client may still be on the wire
    bool orderly = true;  // the last write went through
    for (bool first = true;; first = false) {
      // A kept-alive connection may wait up to the idle time for its next
      // request; every request head, the first one included, then has the
      // header deadline.
      if (!first && buf.size() == 0) {
        Lowest(*s).expires_after(idle);
        auto [ec, n] = co_await s->async_read_some(buf.prepare(4096), kNoThrow);
        if (ec) co_return;
        buf.commit(n);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The pipeline's per-path limits are the only body limits.
      parser.body_limit(boost::none);
      Lowest(*s).expires_after(opt.headerTimeout);
      auto [hec, hn] = co_await http::async_read_header(*s, buf, parser, kNoThrow);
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
      auto& h = parser.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
      for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      bool keepAlive = parser.keep_alive();
      const bool head = h.method() == http::verb::head;
      const bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      const bool expectContinue = beast::iequals(h[http::field::expect], "100-continue");

      BodyPlan plan = opt.planBody(req);
      std::optional<http::request_parser<http::buffer_body>> streamed;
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
          auto [bec, bn] = co_await http::async_read(*s, buf, parser, kNoThrow);
          if (bec == http::error::body_limit) {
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
      if (plan.runs == Runs::kInline) {
        out = RunHandler(req, strand);
      } else {
        // Named locals rather than temporaries inside `co_await`: g++ 12
        // mishandles the lifetime of temporaries in coroutine expressions.
        auto shared = std::make_shared<Request>(std::move(req));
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

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      for (auto& [name, value] : out.headers) res.insert(name, value);
      res.body() = std::move(out.body);
      if (!out.noLength) res.content_length(res.body().size());
      res.keep_alive(keepAlive);
      Lowest(*s).expires_after(opt.writeTimeout);
      boost::system::error_code wec;
      if (head) {
        // The length a GET would have, and no body.
        http::response_serializer<http::string_body> sr(res);
        std::tie(wec, std::ignore) = co_await http::async_write_header(*s, sr, kNoThrow);
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(*s, res, kNoThrow);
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
    if constexpr (IsSsl<S>::value) {
      if (unread) co_await Drain(*s);
      Lowest(*s).expires_after(std::chrono::seconds(2));
      co_await s->async_shutdown(kNoThrow);
    } else {
      boost::system::error_code ec;
      Lowest(*s).socket().shutdown(asio::socket_base::shutdown_send, ec);
      if (unread) co_await Drain(*s);
    }
  }

  // Waits for the socket to turn readable while the handler runs; the
  // connection's own reads start only after `over` is set and the wait is
  // cancelled.
  template <class S>
  asio::awaitable<void> WatchGone(std::shared_ptr<S> s, std::shared_ptr<GoneWatch> w) {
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

  // Accepts the upgrade and hands the WebSocket to its handler on a worker;
  // the connection ends with the handler.
  template <class S>
  asio::awaitable<void> Upgrade(std::shared_ptr<S> s, const http::request<http::string_body>& head, Outcome out) {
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

  // Reads and drops input until the client closes or the linger time ends.
  template <class S>
  asio::awaitable<void> Drain(S& s) {
    Lowest(s).expires_after(kLinger);
    std::array<char, 16384> sink;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
  }

  // Writes the header of a long-lived reply, then its chunks as they come,
  // until either side ends it. The body ends with the connection.
  template <class S>
  asio::awaitable<void> Pump(std::shared_ptr<S> s, Outcome out) {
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

  // Registers the connection and starts its coroutine on its strand.
  template <class S>
  void Launch(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet& set) {
    // Past the descriptor budget only the admin socket is served, so that
    // a flood elsewhere never takes the command line's way in.
    if (entry != Entry::kAdmin && Lowest(*s).socket().native_handle() >= fdBudget) {
      boost::system::error_code ec;
      Lowest(*s).socket().close(ec);
      return;
    }
    uint64_t id = nextId++;
    std::weak_ptr<S> weak = s;
    auto strand = Lowest(*s).get_executor();
    bool added = set.Add(id, [weak, strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ec;
          Lowest(*s).socket().shutdown(asio::socket_base::shutdown_both, ec);
          Lowest(*s).socket().close(ec);
        }
      });
    }, entry == Entry::kAdmin ? opt.maxAdminConns : opt.maxConnsPerEntry);
    if (!added) {
      boost::system::error_code ec;
      Lowest(*s).socket().close(ec);
      return;
    }
    asio::co_spawn(strand, Serve(std::move(s), entry, tunneled, &set, id), asio::detached);
  }

  // A strand on the next connection context, round robin.
  Strand ConnStrand() { return asio::make_strand(*conns[nextConn++ % conns.size()]); }

  // Out of descriptors (or kernel memory) the pending connection stays in
  // the backlog and accept fails again at once: wait a little instead of
  // spinning, and say so once until an accept succeeds again.
  asio::awaitable<void> AcceptFailed(const boost::system::error_code& ec) {
    const int e = ec.value();
    if (ec.category() != boost::system::system_category() ||
        (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM))
      co_return;  // e.g. a connection reset before it was accepted
    if (!acceptPaused.exchange(true)) Logf("连接数已达系统上限（{}），暂停接受新连接", ec.message());
    asio::steady_timer pause(ioc);
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(kNoThrow);
  }

  asio::awaitable<void> AcceptTcp(tcp::acceptor& acc, bool secure, ConnSet& set) {
    for (;;) {
      auto strand = ConnStrand();
      auto [ec, sock] = co_await acc.async_accept(strand, kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        co_await AcceptFailed(ec);
        continue;
      }
      acceptPaused = false;
      sock.set_option(tcp::no_delay(true), ec);
      if (secure) {
        auto s = std::make_shared<beast::ssl_stream<TcpStream>>(TcpStream(std::move(sock)), tls);
        Launch(std::move(s), Entry::kRemote, false, set);
      } else {
        Launch(std::make_shared<TcpStream>(std::move(sock)), Entry::kLocal, false, set);
      }
    }
  }

  asio::awaitable<void> AcceptAdmin() {
    for (;;) {
      auto strand = ConnStrand();
      auto [ec, sock] = co_await admin->async_accept(strand, kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !admin->is_open()) co_return;
        co_await AcceptFailed(ec);
        continue;
      }
      acceptPaused = false;
      if (!localipc::CheckPeer(sock.native_handle())) {
        sock.close(ec);  // another user's process
        continue;
      }
      Launch(std::make_shared<UnixStream>(std::move(sock)), Entry::kAdmin, false, adminConns);
    }
  }

  Result<int> Listen(std::optional<tcp::acceptor>& slot, const std::string& host, int port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      // A name rather than an address: resolve it once.
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Fail(Code::kIO, fmt::format("listen tcp {}: {}", host, ec.message()));
      addr = results.begin()->endpoint().address();
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    tcp::acceptor acc(ioc);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string shown = addr.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
      return Fail(Code::kIO, fmt::format("listen tcp {}: {}", shown, ec.message()));
    }
    int bound = acc.local_endpoint().port();
    slot.emplace(std::move(acc));
    return bound;
  }

  // Runs `fn` on an I/O thread and waits for it (or runs it here when the
  // threads are gone).
  void OnIO(std::function<void()> fn) {
    if (ioStopped || ioThreads.empty()) {
      fn();
      return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    f.wait();
  }
};

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return Fail(Error::FromErrno("setrlimit", errno));
    lim = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

Net::Net(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Net::~Net() {
  CloseHTTP();
  CloseAdmin();
  StopIO();
  impl_->workers.Stop();
}

Result<std::unique_ptr<Net>> Net::New(NetOptions opt) {
  auto impl = std::make_unique<Impl>(std::move(opt));
  TRY(impl->SetupTLS());
  return std::unique_ptr<Net>(new Net(std::move(impl)));
}

Result<int> Net::ListenLocal(const std::string& host, int port) {
  return impl_->Listen(impl_->local, host, port);
}

Result<int> Net::ListenTLS(const std::string& host, int port) {
  return impl_->Listen(impl_->remote, host, port);
}

Status Net::ServeAdmin(int listenFd) {
  boost::system::error_code ec;
  impl_->admin.emplace(impl_->ioc);
  impl_->admin->assign(unixp(), listenFd, ec);
  if (ec) {
    ::close(listenFd);
    impl_->admin.reset();
    return Fail(Code::kIO, fmt::format("assign: {}", ec.message()));
  }
  return {};
}

void Net::Start() {
  auto& i = *impl_;
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    auto limit = static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
    i.fdBudget = static_cast<int>(limit - std::min(i.opt.reserveFds, limit / 2));
  }
  i.work.push_back(asio::make_work_guard(i.ioc));
  for (auto& c : i.conns) i.work.push_back(asio::make_work_guard(*c));
  if (i.local) asio::co_spawn(i.ioc, i.AcceptTcp(*i.local, false, i.localConns), asio::detached);
  if (i.remote) asio::co_spawn(i.ioc, i.AcceptTcp(*i.remote, true, i.remoteConns), asio::detached);
  if (i.admin) asio::co_spawn(i.ioc, i.AcceptAdmin(), asio::detached);
  i.ioThreads.emplace_back([&i] { Impl::RunContext(i.ioc); });
  for (auto& c : i.conns) i.ioThreads.emplace_back([c = c.get()] { Impl::RunContext(*c); });
}

Status Net::FeedTunnel(int fd) {
  auto& i = *impl_;
  if (i.tunnelConns.closed() || i.ioStopped) {
    ::close(fd);
    return Fail(Code::kUnavailable, "服务正在停止");
  }
  boost::system::error_code ec;
  auto strand = i.ConnStrand();
  asio::basic_stream_socket<unixp, Strand> sock(strand);
  sock.assign(unixp(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Code::kIO, fmt::format("assign: {}", ec.message()));
  }
  auto s = std::make_shared<beast::ssl_stream<UnixStream>>(UnixStream(std::move(sock)), i.tls);
  i.Launch(std::move(s), Entry::kRemote, true, i.tunnelConns);
  return {};
}

void Net::CloseHTTP() {
  auto& i = *impl_;
  i.OnIO([&] {
    boost::system::error_code ec;
    if (i.local) i.local->close(ec);
    if (i.remote) i.remote->close(ec);
  });
  i.localConns.CloseAll();
  i.remoteConns.CloseAll();
  i.tunnelConns.CloseAll();
}

void Net::CloseAdmin() {
  auto& i = *impl_;
  i.OnIO([&] {
    boost::system::error_code ec;
    if (i.admin) i.admin->close(ec);
  });
  i.adminConns.CloseAll();
}

void Net::StopIO() {
  auto& i = *impl_;
  if (i.ioStopped.exchange(true)) return;
  i.work.clear();
  i.ioc.stop();
  for (auto& c : i.conns) c->stop();
  for (auto& t : i.ioThreads) t.join();
  i.ioThreads.clear();
}

}  // namespace vesk::server
