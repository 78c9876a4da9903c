/*
 * Opens TCP connections to this machine and runs a single HTTP GET over one. DialLoopback splits
 * the address, resolves the name, checks the answer and hands the addresses to connectOne in turn.
 * GetLoopback puts the resulting socket into a NetStream, adds TLS for "https", sends the request
 * and reads the body by whichever framing the reply's head names. The context bounds the work
 * throughout: its deadline goes into the stream, its stop shuts the stream down, and ContextError
 * words the outcome.
 */
#include "cdp/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "cdp/netstream.h"
#include "cdp/url.h"

namespace vesk::cdp {

namespace {

using Clock = std::chrono::steady_clock;

// A family other than these two leaves the buffer zeroed, so the text is empty and SystemResolve
// drops it.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One connect to `ip`:`port` within `timeout`, ending early with `ctx`.
Result<osutil::UniqueFd> connectOne(const agent::Ctx& ctx, const std::string& ip, uint16_t port,
                                    std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return Fail(Code::kInvalid, "无效的地址：" + ip);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return Fail(Code::kInvalid, "无效的地址：" + ip);
    len = sizeof *a;
  }
  const std::string where = v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  // Non-blocking, so connect returns at once with EINPROGRESS and the waiting is done in the poll
  // loop, where the context can end it.
  osutil::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Error::FromErrno("socket", errno));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(Code::kUnavailable, fmt::format("连接 {} 失败：{}", where, std::strerror(errno)));
    // The earlier limit wins: with a 10 s timeout and a context that ends in 3 s, the loop gives
    // up after 3 s.
    auto until = Clock::now() + timeout;
    if (ctx.deadline < until) until = ctx.deadline;
    for (;;) {
      if (ctx.stop.stop_requested()) return Fail(ContextError(ctx));
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) {
        return Fail(ctx.Done() ? ContextError(ctx) : Error(Code::kTimeout, fmt::format("连接 {} 超时", where)));
      }
      // Short slices, so that a stopped context ends the wait soon.
      const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
      pollfd p{fd.Get(), POLLOUT, 0};
      // Rounded up, since a rest below 1 ms would become a timeout of 0 and the loop would spin
      // until the limit.
      const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
      if (r > 0) break;
    }
    // A writable socket only says that the attempt is over; SO_ERROR says how, with 0 for a
    // connection made.
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) return Fail(Code::kUnavailable, fmt::format("连接 {} 失败：{}", where, std::strerror(err)));
  }
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads a chunked body into `out`, at most `max` bytes.
Status readChunked(NetStream& s, std::string& out, size_t max) {
  for (;;) {
    std::string line;
    // Byte by byte, so that nothing of the chunk's data is taken along with its length line.
    // NetStream's buffer serves these reads, so they are not a system call each.
    for (char c = 0; c != '\n';) {
      TRY(s.ReadFull(&c, 1));
      line += c;
      if (line.size() > 4096) return Fail(Code::kInvalid, "HTTP 分块长度行过长");
    }
    // Drops a chunk extension and the line end: "1a;name=x" leaves "1a", which is 26 bytes.
    // Without a ";" the whole line is kept.
    std::string_view hex = TrimSpace(std::string_view(line).substr(0, line.find(';')));
    size_t n = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
    if (ec != std::errc() || p != hex.data() + hex.size()) return Fail(Code::kInvalid, "HTTP 分块长度无效");
    if (n == 0) return {};
    // `out` never grows past `max`, so the subtraction cannot wrap. With a max of 100 and 90 bytes
    // held, a chunk of 26 gives 10 bytes and the body ends there.
    const size_t take = std::min(n, max - out.size());
    const size_t at = out.size();
    out.resize(at + take);
    TRY(s.ReadFull(out.data() + at, take));
    if (out.size() == max) return {};
    char crlf[2];
    // The line end behind the data; left in the stream it would be read as the next length line.
    TRY(s.ReadFull(crlf, 2));
  }
}

}  // namespace

std::string WithDefaultPort(std::string_view host, std::string_view port) {
  // "[::1]" becomes "[::1]:80", while "[::1]:9222" does not end in a bracket and is returned as it
  // came.
  const bool bareV6 = host.starts_with('[') && host.ends_with(']');
  if (host.find(':') == std::string_view::npos || bareV6) return fmt::format("{}:{}", host, port);
  return std::string(host);
}

Error ContextError(const agent::Ctx& ctx) {
  // The stop is asked first, so a context that was stopped and has also run out reports the
  // cancellation.
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "已取消");
  return Error(Code::kTimeout, "已超时");
}

Result<std::vector<std::string>> SystemResolve(const agent::Ctx& ctx, const std::string& host) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Code::kUnavailable, fmt::format("解析 {} 失败：{}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string ip = addrText(ai->ai_addr);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(res);
  return out;
}

Result<osutil::UniqueFd> DialLoopback(const agent::Ctx& ctx, std::string_view hostPort, const DialOptions& opts) {
  auto [host, portText] = TRY(SplitHostPort(hostPort));
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars refuses what does not fit 16 bits, such as 65536, and the end check refuses
  // trailing text, such as "80x".
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size()) {
    return Fail(Code::kInvalid, fmt::format("端口无效：{}", portText));
  }
  std::vector<std::string> addrs = TRY(opts.resolve ? opts.resolve(ctx, host) : SystemResolve(ctx, host));
  if (addrs.empty()) return Fail(Code::kUnavailable, fmt::format("无法解析本机回环地址：{}", host));
  // A pass of its own before the dialling loop: in one loop, a good first address would be dialled
  // before a bad second one is seen. The texts checked here are the very ones dialled, with no
  // second lookup.
  for (const std::string& a : addrs) {
    if (!IsLoopbackIP(a)) {
      return Fail(Code::kPermission, fmt::format("出于安全限制，仅允许连接本机回环地址（拒绝 {}）", a));
    }
  }
  Error last;
  for (const std::string& a : addrs) {
    auto fd = connectOne(ctx, a, port, opts.connectTimeout);
    if (fd) return std::move(*fd);
    last = std::move(fd.error());
    // Once the context has ended, further addresses could only fail the same way.
    if (ctx.Done()) break;
  }
  return Fail(std::move(last));
}

Result<HTTPReply> GetLoopback(const agent::Ctx& ctx, std::string_view rawURL, const GetOptions& opts) {
  URL u = TRY(ParseURL(rawURL));
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(Code::kInvalid, fmt::format("不支持的协议：{}", u.scheme));
  }
  if (u.host.empty()) return Fail(Code::kInvalid, "地址缺少主机");
  const std::string hostPort = WithDefaultPort(u.host, u.scheme == "https" ? "443" : "80");
  if (ctx.Done()) return Fail(ContextError(ctx));
  osutil::UniqueFd fd = TRY(DialLoopback(ctx, hostPort, opts.dial));
  NetStream s(std::move(fd));
  s.SetDeadline(ctx.deadline);
  // Declared after `s`, so it is destroyed first; its destructor waits for a callback running on
  // another thread, which therefore never touches a destroyed stream.
  std::stop_callback onStop(ctx.stop, [&s] { s.Shutdown(); });
  // A stop reaches the reads and writes as a closed stream, so the context's own error replaces
  // theirs once it has ended.
  auto fail = [&](Error e) { return Fail(ctx.Done() ? ContextError(ctx) : std::move(e)); };

  if (u.scheme == "https") {
    if (auto st = s.StartTLS(u.Hostname()); !st) return fail(st.error());
  }
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
                                      u.RequestURI(), u.host);
  if (auto st = s.WriteAll(req); !st) return fail(st.error());
  auto headText = s.ReadHead(65536);
  if (!headText) return fail(headText.error());
  HTTPHead head = TRY(ParseHTTPHead(*headText));
  HTTPReply reply;
  reply.status = TRY(ParseStatusLine(head.startLine));
  // These replies carry no body, and reading for one would wait for bytes that never come.
  if (reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;

  Status body;
  // Chunked framing is tested first because HTTP lets it override a Content-Length.
  if (AsciiLower(head.Field("Transfer-Encoding")).find("chunked") != std::string::npos) {
    body = readChunked(s, reply.body, opts.maxBody);
  } else if (std::string cl = head.Field("Content-Length"); !cl.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || p != cl.data() + cl.size()) return Fail(Code::kInvalid, "HTTP Content-Length 无效");
    reply.body.resize(std::min(n, opts.maxBody));
    body = s.ReadFull(reply.body.data(), reply.body.size());
  } else {
    char chunk[16384];
    // With neither framing, the body runs until the peer closes, which the request's "Connection:
    // close" asks for; the end of the stream is then success.
    while (reply.body.size() < opts.maxBody) {
      auto n = s.ReadSome(chunk, std::min(sizeof chunk, opts.maxBody - reply.body.size()));
      if (!n) {
        if (!IsEndOfStream(n.error())) body = Fail(n.error());
        break;
      }
      reply.body.append(chunk, *n);
    }
  }
  if (!body) return fail(body.error());
  return reply;
}

}  // namespace vesk::cdp
