/*
 * Moves bytes over a non-blocking socket, plain or through OpenSSL, and picks apart HTTP reply
 * heads. The public reads take from the buffer first and go to rawRead when it is empty; writes go
 * straight to rawWrite. Both try the system or library call first and call wait() only when it
 * would block, and wait() is where deadlines are enforced. Shutdown sets an atomic flag that these
 * loops test on every round, so one thread can end another's blocked call. StartTLS has to come
 * before any sharing, since it installs the TLS state the other methods branch on.
 */
#include "cdp/netstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "cdp/url.h"

namespace vesk::cdp {

namespace {

constexpr size_t kReadBuffer = 65536;
// The text is part of the identity: IsEndOfStream compares code and message, and errShut has the
// same code, so changing one text to match the other would merge the two cases.
constexpr std::string_view kEndOfStream = "连接已被对方关闭";

Error errTimeout() { return Error(Code::kTimeout, "网络读写超时"); }
Error errShut() { return Error(Code::kUnavailable, "连接已关闭"); }

std::string sslErrorText() {
  // Takes the oldest queued error, then empties the queue so that a later failure on this thread
  // does not report a stale one.
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS 错误";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Error ErrEndOfStream() { return Error(Code::kUnavailable, std::string(kEndOfStream)); }
bool IsEndOfStream(const Error& e) { return e.code == Code::kUnavailable && e.message == kEndOfStream; }

// The OpenSSL side of a "wss" stream. `mu` serialises the library's calls
// (the reader's and the writer's), never a wait for the socket.
struct NetStream::TLS {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex mu;
  // SSL_set_fd leaves the descriptor with its owner, so freeing these does not close the socket;
  // `fd_` does.
  ~TLS() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

NetStream::NetStream(osutil::UniqueFd fd, std::string buffered) : fd_(std::move(fd)) {
  if (fd_) {
    const int flags = ::fcntl(fd_.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  }
  // Grows beyond the usual size only when more bytes than that were handed over.
  buf_.resize(std::max(kReadBuffer, buffered.size()));
  std::memcpy(buf_.data(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

NetStream::~NetStream() = default;

void NetStream::Shutdown() {
  // The flag is set before the socket is shut, so a thread woken by the shutdown finds it and
  // reports a closed stream, not the peer's end.
  if (shut_.exchange(true)) return;
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Status NetStream::wait(short events, bool writing) {
  for (;;) {
    if (shut_.load()) return Fail(errShut());
    int timeout = -1;
    Clock::rep at = deadline_.load();
    // The write deadline touches writers alone; a reader waiting at the same moment keeps to the
    // general one.
    if (writing) at = std::min(at, writeDeadline_.load());
    const auto dl = Clock::time_point(Clock::duration(at));
    if (dl != Clock::time_point::max()) {
      const auto left = dl - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(errTimeout());
      // Rounded up so that a rest below 1 ms does not turn into busy polling, and capped so that
      // it fits an int.
      timeout = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    // Under TLS the other side's library call may have taken in what this
    // side waits for, so the wait is cut into short slices.
    if (tls_ && (timeout < 0 || timeout > 50)) timeout = 50;
    pollfd p{fd_.Get(), events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    if (r > 0) return {};
    // A slice that ran out counts as ready: the caller repeats its library call and comes back
    // here if that still cannot go on. The deadline is tested on each return.
    if (tls_) return {};
  }
}

Result<size_t> NetStream::rawRead(char* out, size_t n) {
  if (!tls_) {
    for (;;) {
      if (shut_.load()) return Fail(errShut());
      const ssize_t got = ::recv(fd_.Get(), out, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      // Our own shutdown also makes recv return 0, so the flag decides which of the two ends this
      // was.
      if (got == 0) return Fail(shut_.load() ? errShut() : ErrEndOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("recv", errno));
      TRY(wait(POLLIN, false));
    }
  }
  for (;;) {
    if (shut_.load()) return Fail(errShut());
    int got, err;
    {
      std::lock_guard lock(tls_->mu);
      // SSL_get_error also looks at this thread's error queue, so the queue must be empty before
      // the call and the result read before the lock is let go.
      ERR_clear_error();
      got = SSL_read(tls_->ssl, out, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      err = got > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, got);
    }
    if (got > 0) return static_cast<size_t>(got);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(ErrEndOfStream());
    if (err == SSL_ERROR_WANT_READ) {
      TRY(wait(POLLIN, false));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      TRY(wait(POLLOUT, false));
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Fail(shut_.load() ? errShut() : ErrEndOfStream());
    } else {
      return Fail(Code::kIO, "TLS 读取失败：" + sslErrorText());
    }
  }
}

Status NetStream::rawWrite(std::string_view a, std::string_view b) {
  if (!tls_) {
    while (!a.empty() || !b.empty()) {
      if (shut_.load()) return Fail(errShut());
      iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
      msghdr msg{};
      // Once `a` is used up only the second entry is passed. Both go in one call until then.
      msg.msg_iov = a.empty() ? iov + 1 : iov;
      msg.msg_iovlen = a.empty() ? 1 : 2;
      // MSG_NOSIGNAL turns a write to a closed peer into an error where SIGPIPE would end the
      // process.
      const ssize_t put = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("send", errno));
        TRY(wait(POLLOUT, true));
        continue;
      }
      auto n = static_cast<size_t>(put);
      // A short write may end in either part: with 10 and 100 bytes to send and 30 taken, `a`
      // loses 10 and `b` 20.
      const size_t fromA = std::min(n, a.size());
      a.remove_prefix(fromA);
      b.remove_prefix(n - fromA);
    }
    return {};
  }
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      if (shut_.load()) return Fail(errShut());
      int put, err;
      {
        std::lock_guard lock(tls_->mu);
        ERR_clear_error();
        put = SSL_write(tls_->ssl, part.data(), static_cast<int>(std::min<size_t>(part.size(), 1 << 30)));
        err = put > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, put);
      }
      if (put > 0) {
        part.remove_prefix(static_cast<size_t>(put));
      } else if (err == SSL_ERROR_WANT_WRITE) {
        TRY(wait(POLLOUT, true));
      } else if (err == SSL_ERROR_WANT_READ) {
        TRY(wait(POLLIN, true));
      } else {
        return Fail(Code::kIO, "TLS 写入失败：" + sslErrorText());
      }
    }
  }
  return {};
}

Status NetStream::StartTLS(const std::string& serverName) {
  auto tls = std::make_unique<TLS>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) return Fail(Code::kIO, "TLS 初始化失败：" + sslErrorText());
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(tls->ctx) != 1) return Fail(Code::kIO, "TLS 证书加载失败：" + sslErrorText());
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl || SSL_set_fd(tls->ssl, fd_.Get()) != 1) return Fail(Code::kIO, "TLS 初始化失败：" + sslErrorText());
  // Partial writes let SSL_write return after some of the data, which rawWrite counts off before
  // it goes on.
  SSL_set_mode(tls->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An address is matched against the certificate's IP entries and is not sent as a server name,
  // which is for host names only.
  if (IsIP(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), serverName.c_str());
  } else if (!serverName.empty()) {
    SSL_set_tlsext_host_name(tls->ssl, serverName.c_str());
    SSL_set1_host(tls->ssl, serverName.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(tls->ssl);
    if (r == 1) break;
    const int err = SSL_get_error(tls->ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      TRY(wait(POLLIN, false));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      TRY(wait(POLLOUT, false));
    } else {
      // Separates a rejected certificate, reported as a permission error, from other handshake
      // failures.
      const long verify = SSL_get_verify_result(tls->ssl);
      if (verify != X509_V_OK) {
        return Fail(Code::kPermission, std::string("TLS 证书校验失败：") + X509_verify_cert_error_string(verify));
      }
      return Fail(Code::kIO, "TLS 握手失败：" + sslErrorText());
    }
  }
  // Installed only after success; until here `tls_` is null, so the handshake's waits are not
  // sliced and a failure frees the state with the local pointer.
  tls_ = std::move(tls);
  return {};
}

Status NetStream::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  end_ += TRY(rawRead(buf_.data() + end_, buf_.size() - end_));
  return {};
}

Result<size_t> NetStream::ReadSome(char* out, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes are returned without touching the socket, so a count below `n` does not mean
  // the stream has ended.
  if (pos_ < end_) {
    const size_t k = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Large reads go straight into the caller's buffer.
  if (n >= buf_.size() / 2) return rawRead(out, n);
  TRY(fill());
  const size_t k = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status NetStream::ReadFull(char* out, size_t n) {
  while (n > 0) {
    const size_t k = TRY(ReadSome(out, n));
    out += k;
    n -= k;
  }
  return {};
}

Result<std::string> NetStream::ReadHead(size_t max) {
  size_t scanned = 0;
  for (;;) {
    std::string_view have(buf_.data() + pos_, end_ - pos_);
    const size_t at = have.find("\r\n\r\n", scanned);
    if (at != std::string_view::npos) {
      std::string head(have.substr(0, at + 4));
      pos_ += at + 4;
      return head;
    }
    // The blank line may be split between two reads, so the last three bytes are searched again:
    // after 100 bytes the search resumes at 97. The offset counts from the head's start and
    // survives the move below.
    scanned = have.size() < 3 ? 0 : have.size() - 3;
    if (have.size() >= max) return Fail(Code::kTooLarge, "HTTP 响应头过长");
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) return Fail(Code::kTooLarge, "HTTP 响应头过长");
    // The checks above leave `end_` below both bounds, so the length is at least 1; a recv of 0
    // bytes would look like the peer's end.
    end_ += TRY(rawRead(buf_.data() + end_, std::min(buf_.size(), max) - end_));
  }
}

Status NetStream::WriteAll(std::string_view a, std::string_view b) { return rawWrite(a, b); }

std::string HTTPHead::Field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (AsciiEqualFold(k, name)) return v;
  return {};
}

Result<HTTPHead> ParseHTTPHead(std::string_view head) {
  HTTPHead out;
  bool first = true;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      out.startLine = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // Refuses a line without a name and one with a blank before the colon, such as "Host : x".
    if (colon == std::string_view::npos || colon == 0 || IsAsciiSpace(line[colon - 1])) {
      return Fail(Code::kInvalid, fmt::format("HTTP 头格式无效：{}", line));
    }
    out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (out.startLine.empty()) return Fail(Code::kInvalid, "HTTP 响应为空");
  return out;
}

Result<int> ParseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK": the version, a blank, three digits, then the reason.
  if (!line.starts_with("HTTP/") || line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return Fail(Code::kInvalid, fmt::format("HTTP 状态行无效：{}", line));
  }
  int status = 0;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  // from_chars accepts a minus sign, so the lower bound also refuses "-12", along with "099".
  if (ec != std::errc() || p != line.data() + 12 || status < 100) {
    return Fail(Code::kInvalid, fmt::format("HTTP 状态行无效：{}", line));
  }
  return status;
}

}  // namespace vesk::cdp
