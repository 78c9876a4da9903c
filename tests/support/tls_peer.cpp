/*
 * Plays an HTTPS server on loopback whose handshakes can be held back and whose answers can be
 * made to fail in chosen ways. `Start` builds a certificate and launches an accept thread, which
 * gives each connection a thread running `serve`. That thread waits for the release, does the
 * handshake, then reads requests and acts on the script's choice for each. One mutex guards the
 * shared settings and the descriptor sets, and one condition variable wakes threads held by a
 * pending release or a hang.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "group/peer.h"

namespace vesk::testsupport {

struct TlsPeer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  bool stopping = false;  // guarded by mu
  Script script;          // guarded by mu
  std::string body = "{\"ok\":true}";  // guarded by mu
  int status = 200;                     // guarded by mu
  std::set<int> open;     // guarded by mu
  std::set<int> broken;   // guarded by mu; shut down by `Break`
  std::vector<std::thread> threads;  // guarded by mu
  std::thread acceptor;
  std::atomic<int> requests = 0, handshakes = 0, connections = 0;

  // The order matters. Setting `stopping` under the lock means that a new connection is either in
  // `open` and shut down here, or closed by the accept loop. The acceptor is joined before
  // `threads` is taken, so no thread is added afterwards. The joins run without the lock because
  // `finish` needs it, and the context is freed once no thread uses it.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
    if (listener >= 0) ::close(listener);
    if (ctx) SSL_CTX_free(ctx);
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections;
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Registered before its thread exists, so that `finish` finds the descriptor and closes it.
      open.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until the head and the body it declares are in; false at the end.
  static bool readRequest(SSL* ssl, std::string& buf, Seen& out) {
    char chunk[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    out.method = head.substr(0, sp1);
    out.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The 17 characters are the line break plus "content-length:". Lowering the case keeps
    // positions, so an offset in `lower` fits `head`. Without the header the length stays 0.
    if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
    while (buf.size() < end + 4 + length) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    out.body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    return true;
  }

  void serve(int fd) {
    bool stop;
    {
      std::unique_lock lock(mu);
      // The TCP connection is already accepted here, so a client that connects before the release
      // waits in its handshake.
      cv.wait(lock, [&] { return released || stopping; });
      stop = stopping;
    }
    if (stop) return finish(fd, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      return finish(fd, ssl);
    }
    ++handshakes;
    std::string buf;
    for (;;) {
      Seen seen;
      if (!readRequest(ssl, buf, seen)) break;
      ++requests;
      Act act = Act::kAnswer;
      std::string body;
      int code;
      {
        std::lock_guard lock(mu);
        // Runs with `mu` held, so a script must not call the peer's setters, `Release` or `Break`:
        // the mutex is not recursive.
        if (script) act = script(seen);
        body = this->body;
        code = status;
      }
      if (act == Act::kClose) break;
      if (act == Act::kSwallow) {
        char chunk[16384];
        // Discards input until the client closes or the socket is shut down.
        while (SSL_read(ssl, chunk, sizeof chunk) > 0) {
        }
        break;
      }
      if (act == Act::kHang) {
        std::unique_lock lock(mu);
        // Nothing is read here, so a client that hangs up goes unnoticed; `Break` or the
        // destructor ends the wait.
        cv.wait(lock, [&] { return stopping || broken.contains(fd); });
        break;
      }
      // For `kBreakBody` the default 11-byte body is announced as 100011 bytes, and the connection
      // closes after the 11.
      std::string out = fmt::format(
          "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", code,
          act == Act::kBreakBody ? body.size() + 100000 : body.size(), body);
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      if (act == Act::kBreakBody) break;
    }
    finish(fd, ssl);
  }

  // Closes under the lock and drops the number from both sets, because the system may reuse it at
  // once: a stale entry would let `Break` hit a newer connection.
  void finish(int fd, SSL* ssl) {
    if (ssl) SSL_free(ssl);
    std::lock_guard lock(mu);
    broken.erase(fd);
    if (open.erase(fd)) ::close(fd);
  }
};

Result<std::unique_ptr<TlsPeer>> TlsPeer::Start(const devices::EcKey& key, const std::string& name, bool released,
                                                int port) {
  // A client that hangs up right after its handshake makes the session
  // tickets' write fail, which must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  auto cert = group::MakeHostCert(key, name, std::chrono::system_clock::now());
  if (!cert) return Fail(cert.error());
  std::unique_ptr<TlsPeer> p(new TlsPeer());
  // From here on a failed return runs the `Impl` destructor, which copes with a missing listener,
  // context or acceptor.
  p->impl_ = std::make_unique<Impl>();
  Impl& m = *p->impl_;
  m.released = released;
  m.ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert->certPem.data(), static_cast<int>(cert->certPem.size()));
  BIO* kb = BIO_new_mem_buf(cert->keyPem.data(), static_cast<int>(cert->keyPem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  const bool ok = x && k && SSL_CTX_use_certificate(m.ctx, x) == 1 && SSL_CTX_use_PrivateKey(m.ctx, k) == 1;
  // The context holds its own references, so these are dropped whether or not loading worked.
  X509_free(x);
  EVP_PKEY_free(k);
  if (!ok) return Fail(Code::kUnknown, "测试 TLS 证书无法使用");
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(m.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(m.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m.listener, 64) != 0)
    return Fail(Error::FromErrno("bind", errno));
  // With port 0 the system picks one, and this reads back which.
  socklen_t len = sizeof addr;
  ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&addr), &len);
  m.port = ntohs(addr.sin_port);
  m.acceptor = std::thread([&m] { m.acceptLoop(); });
  return p;
}

TlsPeer::~TlsPeer() = default;
int TlsPeer::Port() const { return impl_->port; }
std::string TlsPeer::Addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }
// Lasts for the peer's lifetime: later connections go straight to the handshake.
void TlsPeer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}
void TlsPeer::SetScript(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(s);
}
void TlsPeer::SetBody(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->body = std::move(body);
}
void TlsPeer::SetStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
}
int TlsPeer::Requests() const { return impl_->requests; }
int TlsPeer::Handshakes() const { return impl_->handshakes; }
int TlsPeer::Connections() const { return impl_->connections; }
// Cuts the connections open now, while new ones are still accepted. The shutdown ends blocked
// reads, and `broken` wakes the hanging threads, which do not read. Each descriptor is left for
// its own thread to close.
void TlsPeer::Break() {
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open) {
      ::shutdown(fd, SHUT_RDWR);
      impl_->broken.insert(fd);
    }
  }
  impl_->cv.notify_all();
}

}  // namespace vesk::testsupport
