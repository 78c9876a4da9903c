// Every entry of the service on one io_context: accept loops, HTTP/1.1
// connections as coroutines on their own strands, TLS with a certificate per
// server name, long-lived replies, and the worker pool for handlers. The
// connection coroutine itself is compiled per stream type (net_serve.h).
#include "server/core/net.h"
#include "server/core/net_impl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include <future>

#include "base/strings.h"
#include "localipc/localipc.h"
#include "osutil/trash.h"

namespace vesk::server {
namespace netimpl {

// ---- certificates ----------------------------------------------------------


struct CertKey {
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  // Owns all three parts. The OpenSSL free functions accept null, so a half-built object can be
  // dropped on any error path.
  ~CertKey() {
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

// Builds a complete reply head with its closing blank line. Gives an empty string when `headers`
// already holds a framing header, because the function writes its own and the two could contradict
// each other.
std::string ReplyHead(int status, const Headers& headers, std::size_t length, bool keepAlive) {
  for (const auto& [name, _] : headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding"))
      return {};
  }
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string head;
  head.reserve(128 + headers.size() * 48);
  head.append("HTTP/1.1 ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  head.append(digits, end);
  head.push_back(' ');
  head.append(reason);
  head.append("\r\n");
  for (const auto& [name, value] : headers) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  head.append("Content-Length: ");
  auto [lend, lec] = std::to_chars(digits, digits + sizeof digits, length);
  head.append(digits, lend);
  // The first line break ends the Content-Length line. Keep-alive needs no header, being the
  // default in HTTP/1.1; only closing is announced.
  head.append(keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  return head;
}

}  // namespace netimpl

namespace {

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that
// leftovers are not blamed on a later call. With an empty queue, nothing follows the colon.
std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}：{}", what, buf);
}

// A self-signed P-256 certificate for `name`, valid for about two years.
Result<std::shared_ptr<CertKey>> MakeSelfSigned(const std::string& name) {
  // `ck` owns the key and certificate from the moment they are made, so the early returns below
  // leak neither.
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
  // The version field counts from zero: 2 means X.509 v3, which the extension added below
  // requires.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 bytes of DER; otherwise a zero byte would be put
  // in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour in the past lets clients with a slow clock accept the new certificate at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 800);
  X509_set_pubkey(x, ck->key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed. The name is copied here, so the subject
  // must be complete first.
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
  // The certificate takes a copy, so `ext` is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(x, ck->key, EVP_sha256()) <= 0) return Fail(Code::kUnknown, SslError("签发证书失败"));
  return ck;
}

// The first certificate in the text is taken as the server's own and those after it as its chain:
// three blocks give one `cert` and a chain of two. An absent chain is fine, but a missing
// certificate or key is an error.
Result<std::shared_ptr<CertKey>> ParsePem(const CertPem& pem) {
  auto ck = std::make_shared<CertKey>();
  BIO* cb = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  ck->cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (ck->cert) {
    // The stack takes ownership of each certificate pushed, and `~CertKey` frees them with it.
    ck->chain = sk_X509_new_null();
    while (X509* more = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(ck->chain, more);
  }
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  ck->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The loop above ends by failing to find another block, which leaves an error queued even on
  // success. Left there, it could be mistaken for a failure of the next TLS operation on this
  // thread.
  ERR_clear_error();
  if (!ck->cert || !ck->key) return Fail(Code::kInvalid, "证书无法读取");
  return ck;
}

// Makes names comparable byte by byte: "Home.Example." becomes "home.example". One trailing dot is
// removed, no more.
std::string CanonicalServerName(std::string_view name) {
  std::string out = AsciiLower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

Net::Impl::Impl(NetOptions o) : opt(std::move(o)), workers(opt.workers) {
  // At least one connection context is made even if `ioThreads` is zero or negative. The hint 1
  // fits `Start`, which runs each context on a single thread.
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

// An exception from a handler leaves `run()` without stopping the context, so calling it again
// carries on with the remaining work. A normal return means the context was stopped or ran out of
// work, and ends the thread.
void Net::Impl::RunContext(asio::io_context& c) {
  for (;;) {
    try {
      c.run();
      return;
    } catch (const std::exception& e) {
      Logf("网络线程出错：{}", e.what());
    }
  }
}

ssl::context& Net::Impl::Tls() {
  // Accept loops and `FeedTunnel` may get here from different threads, so the shared context is
  // set up exactly once. No certificate is installed; `OnServerName` supplies one per handshake.
  std::call_once(tlsOnce, [this] {
    SSL_CTX* ctx = tls.emplace(ssl::context::tls_server).native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_tlsext_servername_callback(ctx, &Impl::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL_CTX_set_alpn_select_cb(ctx, &Impl::OnAlpn, nullptr);
  });
  return *tls;
}

// Runs during each handshake, and refuses it unless the client names the one configured host.
int Net::Impl::OnServerName(SSL* s, int* alert, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  std::string asked = CanonicalServerName(sni ? sni : "");
  // Asked anew for each handshake, so a changed name applies from the next connection on.
  std::string want = self->opt.tlsName ? CanonicalServerName(self->opt.tlsName()) : std::string();
  // The emptiness checks matter: without them a client sending no name would match a service that
  // has none configured.
  if (asked.empty() || want.empty() || asked != want) {
    Logf("不认识的域名 {}", osutil::QuotePath(asked));
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  auto ck = self->CertFor(want);
  if (!ck) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // Set on this one connection, not on the shared context. OpenSSL takes its own references, so
  // `ck` may go out of scope afterwards.
  if (SSL_use_certificate((s), (*ck)->cert) != 1 || SSL_use_PrivateKey(s, (*ck)->key) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if ((*ck)->chain) {
    // The `add1` form takes an extra reference, leaving the cached chain intact for later
    // handshakes.
    for (int i = 0; i < sk_X509_num((*ck)->chain); ++i)
      SSL_add1_chain_cert(s, sk_X509_value((*ck)->chain, i));
  }
  return SSL_TLSEXT_ERR_OK;
}

// Walks the client's protocol list, where each name follows a byte with its length. For "h2" then
// "http/1.1", `i` goes from 0 to 3, and the match is the 8 bytes starting at 4.
int Net::Impl::OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // A length that runs past the end of the list stops the walk before anything outside it is
    // read.
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // No match does not fail the handshake; it goes on without an agreed protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<CertKey>> Net::Impl::CertFor(const std::string& name) {
  // Held while the certificate is obtained too, so simultaneous first handshakes for a name share
  // one result. A failure stores nothing, and the next handshake tries again.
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

// Runs either the service's handler or, when `rest` is given, the second stage set by
// `ReadBodyThen`, then moves the reply's fields into an `Outcome` that outlives the `Reply`.
Outcome Net::Impl::RunHandler(Request& req, const Strand& strand, std::function<void(Reply&)> rest) {
  Reply reply(req);
  // One pointer is all the starter holds, so that it is stored in place
  // rather than on the heap for every request.
  struct Started {
    const Strand& strand;
    std::size_t limit;
    std::shared_ptr<StreamImpl> stream;
  } started{strand, opt.streamQueueLimit, nullptr};
  // `started` lives on this stack frame, so a stream can be started only before the handler
  // returns.
  reply.streamStarter = [at = &started](int, const Headers&) -> std::shared_ptr<Stream> {
    at->stream = std::make_shared<StreamImpl>(at->strand, at->limit);
    return at->stream;
  };
  std::shared_ptr<StreamImpl>& stream = started.stream;
  if (rest) {
    // As the service's own handler does: a throw answers 500.
    try {
      rest(reply);
    } catch (const std::exception& e) {
      // If a reply was already written before the throw, that reply stands.
      if (!reply.Written()) reply.Fail(500, e.what());
    }
  } else {
    opt.handle(req, reply);
  }
  Outcome o;
  // Also covers a handler that returned without answering, so the client always gets some status.
  if (!reply.Written()) reply.Fail(500, "没有回复");
  o.status = reply.status;
  o.headers = std::move(reply.headers);
  o.body = std::move(reply.body);
  o.kept = std::move(reply.kept);
  o.noLength = reply.noLength;
  o.file = std::move(reply.file);
  o.stream = StreamHold(std::move(stream));
  o.webSocket = std::move(reply.webSocket);
  o.webSocketLimit = reply.webSocketLimit;
  o.bodySink = std::move(reply.bodySink);
  o.afterBody = std::move(reply.afterBody);
  if (reply.counted && (o.status == 200 || o.status == 206)) o.counted = std::move(reply.counted);
  return o;
}

// Registers a connection in `set` under its limit and starts its coroutine; a connection that is
// turned away is simply closed.
template <class S>
void Net::Impl::Launch(std::shared_ptr<S> s, Entry entry, bool tunneled, ConnSet& set,
                       std::shared_ptr<const localipc::Peer> peer) {
  // Past the descriptor budget only the admin socket is served, so that
  // a flood elsewhere never takes the command line's way in.
  if (entry != Entry::kAdmin && Lowest(*s).socket().native_handle() >= fdBudget) {
    // The system gives out the lowest free number, so a descriptor at or above the budget shows
    // that at least that many are in use.
    boost::system::error_code ec;
    Lowest(*s).socket().close(ec);
    return;
  }
  uint64_t id = nextId++;
  // The closer stored in `set` holds only a weak pointer, so being registered does not keep a
  // finished connection alive.
  std::weak_ptr<S> weak = s;
  auto strand = Lowest(*s).get_executor();
  bool added = set.Add(id, [weak, strand] {
    // `CloseAll` may run on another thread, and a socket must be touched only on its strand, so
    // the close is posted there.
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
  // The coroutine keeps a pointer to `set`, which therefore has to outlive it.
  asio::co_spawn(strand, Serve(std::move(s), entry, tunneled, &set, id, std::move(peer)), asio::detached);
}

// Waits only when descriptors or memory have run out. The pending connection stays queued in that
// case, so retrying at once would fail again immediately and spin. Other errors return directly to
// the accept loop.
asio::awaitable<void> Net::Impl::AcceptFailed(const boost::system::error_code& ec) {
  const int e = ec.value();
  if (ec.category() != boost::system::system_category() ||
      (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM))
    co_return;  // e.g. a connection reset before it was accepted
  // The flag is shared by the accept loops, so a shortage is logged once until some accept
  // succeeds and clears it.
  if (!acceptPaused.exchange(true)) Logf("连接数已达系统上限（{}），暂停接受新连接", ec.message());
  asio::steady_timer pause(ioc);
  pause.expires_after(kAcceptPause);
  co_await pause.async_wait(kNoThrow);
}

asio::awaitable<void> Net::Impl::AcceptTcp(tcp::acceptor& acc, bool secure, ConnSet& set) {
  for (;;) {
    // The new socket is bound to its own strand from the start, while this loop stays on `ioc`.
    auto strand = ConnStrand();
    auto [ec, sock] = co_await acc.async_accept(strand, kNoThrow);
    if (ec) {
      // Closing the acceptor, as `CloseHTTP` does, is what ends the loop.
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      co_await AcceptFailed(ec);
      continue;
    }
    acceptPaused = false;
    // Sends small writes without waiting to merge them. A failure here is ignored, as the
    // connection works without it.
    sock.set_option(tcp::no_delay(true), ec);
    if (secure) {
      // Only wraps the socket; no handshake is done here, so a slow client cannot hold up the
      // accept loop.
      auto s = std::make_shared<beast::ssl_stream<TcpStream>>(TcpStream(std::move(sock)), Tls());
      Launch(std::move(s), Entry::kRemote, false, set);
    } else {
      Launch(std::make_shared<TcpStream>(std::move(sock)), Entry::kLocal, false, set);
    }
  }
}

asio::awaitable<void> Net::Impl::AcceptAdmin() {
  // Kept open merely to be given up: closing it frees one descriptor for an admin connection when
  // the process has none left.
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Spare {
    int& fd;
    // Closes the spare however the coroutine ends; the exchange leaves -1 so that it is not closed
    // twice.
    ~Spare() {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  } spare{spareFd};
  for (;;) {
    auto strand = ConnStrand();
    auto [ec, sock] = co_await admin->async_accept(strand, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !admin->is_open()) co_return;
      const int e = ec.value();
      if (ec.category() == boost::system::system_category() && (e == EMFILE || e == ENFILE)) {
        // The command line's way in whatever the other entries hold: the
        // spare descriptor goes to it, else the oldest connection that
        // never sent a request makes room.
        if (spareFd >= 0) {
          ::close(std::exchange(spareFd, -1));
          continue;
        }
        // The first set that can shed a connection ends the expression, so at most one is dropped
        // per round, TLS connections first.
        if (remoteConns.ShedOldestFresh() || localConns.ShedOldestFresh() || tunnelConns.ShedOldestFresh()) {
          // Closers registered by `Launch` only post the close to a strand, so the descriptor
          // needs a moment to become free.
          asio::steady_timer settle(ioc);
          settle.expires_after(std::chrono::milliseconds(10));
          co_await settle.async_wait(kNoThrow);
          continue;
        }
      }
      co_await AcceptFailed(ec);
      continue;
    }
    acceptPaused = false;
    // Restores the spare once it has been used. If this fails too, the next accepted connection
    // tries again.
    if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!localipc::CheckPeer(sock.native_handle())) {
      sock.close(ec);  // another user's process
      continue;
    }
    // Who called, held from now: the number alone may pass to another
    // process before the request is read.
    auto peer = std::make_shared<const localipc::Peer>(localipc::Peer::Of(sock.native_handle()));
    Launch(std::make_shared<UnixStream>(std::move(sock)), Entry::kAdmin, false, adminConns, std::move(peer));
  }
}

// Opens a listening socket and fills `slot` only on complete success. Returns the port actually
// bound, which for port 0 is the one the system chose.
Result<int> Net::Impl::Listen(std::optional<tcp::acceptor>& slot, const std::string& host, int port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    // A name rather than an address: resolve it once.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return Fail(Code::kIO, fmt::format("listen tcp {}: {}", host, ec.message()));
    // Only the first address found is used, even if the name has several.
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  // Lets a restarted service bind again while old connections linger in TIME_WAIT. Like the next
  // option, it must be set before `bind`. Each step runs only if the previous ones succeeded, so
  // `ec` keeps the first error.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Lets a socket on "::" accept IPv4 clients as well, whatever the system default.
  if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // An IPv6 address needs brackets to set off the port, as in "[::1]:8080".
    std::string shown = addr.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    return Fail(Code::kIO, fmt::format("listen tcp {}: {}", shown, ec.message()));
  }
  int bound = acc.local_endpoint().port();
  slot.emplace(std::move(acc));
  return bound;
}

// Runs `fn` on the thread of `ioc`, where the accept loops use the acceptors, and waits for it. It
// must not be called from that thread, which would then wait for itself. Without running I/O
// threads, `fn` runs directly.
void Net::Impl::OnIO(std::function<void()> fn) {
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

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit in force.
// `Start` derives its budget from the soft limit, so a later raise does not change that budget.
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

// The I/O threads are joined before the workers stop, so no connection coroutine is still running
// to hand in work.
Net::~Net() {
  CloseHTTP();
  CloseAdmin();
  StopIO();
  impl_->workers.Stop();
}

Result<std::unique_ptr<Net>> Net::New(NetOptions opt) {
  auto impl = std::make_unique<Impl>(std::move(opt));
  return std::unique_ptr<Net>(new Net(std::move(impl)));
}

Result<int> Net::ListenLocal(const std::string& host, int port) {
  return impl_->Listen(impl_->local, host, port);
}

Result<int> Net::ListenTLS(const std::string& host, int port) {
  return impl_->Listen(impl_->remote, host, port);
}

// Takes over `listenFd` in every case: the acceptor owns it on success and it is closed on
// failure. `Start` must come afterwards, since it starts a loop only for entries already present.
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
    // Capped because `fdBudget` is an int, while the limit may be a larger 64-bit number.
    auto limit = static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
    // The reserve never takes more than half. With 64 reserved, a limit of 1024 gives a budget of
    // 960, but a limit of 100 gives 50 rather than 36.
    i.fdBudget = static_cast<int>(limit - std::min(i.opt.reserveFds, limit / 2));
  }
  // Without these guards, `run()` would return and end its thread whenever a context had nothing
  // to do.
  i.work.push_back(asio::make_work_guard(i.ioc));
  for (auto& c : i.conns) i.work.push_back(asio::make_work_guard(*c));
  // The admin socket first: the command line's channel is served before
  // anything can see the service answer on its ports.
  if (i.admin) asio::co_spawn(i.ioc, i.AcceptAdmin(), asio::detached);
  if (i.local) asio::co_spawn(i.ioc, i.AcceptTcp(*i.local, false, i.localConns), asio::detached);
  if (i.remote) asio::co_spawn(i.ioc, i.AcceptTcp(*i.remote, true, i.remoteConns), asio::detached);
  // Threads start only after the loops are queued, which preserves the order above.
  i.ioThreads.emplace_back([&i] { Impl::RunContext(i.ioc); });
  for (auto& c : i.conns) i.ioThreads.emplace_back([c = c.get()] { Impl::RunContext(*c); });
}

// Takes over `fd` in every case, closing it on refusal. The connection is served as the remote
// entry with TLS of its own, but counts against the tunnel's set.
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
  auto s = std::make_shared<beast::ssl_stream<UnixStream>>(UnixStream(std::move(sock)), i.Tls());
  i.Launch(std::move(s), Entry::kRemote, true, i.tunnelConns);
  return {};
}

// Acceptors close before the existing connections, so that the accept loops stop bringing in new
// ones. The admin entry is untouched and can go on answering.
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

// Only the first call does anything, which lets the destructor repeat it. `stop()` abandons
// whatever is still queued, so entries are closed beforehand. It must not run on an I/O thread,
// which cannot join itself.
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
