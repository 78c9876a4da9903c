#include "browser/proxy.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "cdp/pipe.h"
#include "cdp/url.h"
#include "cdp/ws.h"
#include "jsx/jsx.h"

namespace vesk::browser {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kLaunchTimeout = std::chrono::seconds(15);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHeader = 16 * 1024;
// What may wait for one relayed client that does not read.
constexpr size_t kMaxUnread = size_t{64} << 20;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component as forms encode it ("+" is a blank); none for a broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;

std::optional<Query> parseQuery(std::string_view raw) {
  Query q;
  bool ok = true;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    const size_t eq = part.find('=');
    auto key = queryUnescape(part.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) {
      ok = false;
      continue;
    }
    q[*key].push_back(*value);
  }
  if (!ok) return std::nullopt;
  return q;
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  return out;
}

// A plain answer on a connection that is not upgraded.
void writeReply(int fd, int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      status, reason, type, body.size());
  out.append(body);
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void writeText(int fd, int status, std::string_view reason, std::string_view text) {
  writeReply(fd, status, reason, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

bool isAllowedProxyHost(std::string_view host, std::string_view port) {
  const std::string h = AsciiLower(TrimSpace(host));
  const std::string p(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p || h == "[::1]:" + p;
}

bool isAllowedProxyOrigin(std::string_view origin) {
  const std::string_view o = TrimSpace(origin);
  if (o.empty()) return true;
  if (AsciiEqualFold(o, "null")) return false;
  auto u = cdp::ParseURL(o);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  const std::string host = AsciiLower(u->Hostname());
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<std::string> extractSubPath(std::string_view path, std::string_view token) {
  if (!path.starts_with("/cdp/")) return std::nullopt;
  std::string_view rest = path.substr(5);
  const size_t slash = rest.find('/');
  const std::string_view got = rest.substr(0, slash);
  // Every byte is compared before deciding.
  if (got.size() != token.size() || token.empty() || CRYPTO_memcmp(got.data(), token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return std::string("/");
  const std::string_view after = rest.substr(slash + 1);
  if (after.empty()) return std::string("/");
  return "/" + std::string(after);
}

std::string stripProxySIDQuery(std::string_view rawQuery) {
  auto q = parseQuery(rawQuery);
  if (!q || !q->contains("sid")) return std::string(rawQuery);
  q->erase("sid");
  return encodeQuery(*q);
}

std::string buildUpstreamTarget(std::string_view upstream, std::string_view subPath, std::string_view rawQuery) {
  if (subPath == "/" || subPath == "/devtools/browser" || subPath.starts_with("/devtools/browser/")) {
    return std::string(upstream);
  }
  auto u = cdp::ParseURL(upstream);
  if (!u) return std::string(upstream);
  u->path = std::string(subPath);
  u->rawQuery = stripProxySIDQuery(rawQuery);
  u->forceQuery = false;
  return u->String();
}

std::optional<std::string> pipeTargetForSubPath(std::string_view subPath) {
  if (subPath == "/" || subPath == "/devtools/browser" || subPath.starts_with("/devtools/browser/")) return "";
  if (!subPath.starts_with("/devtools/")) return std::nullopt;
  std::string_view rest = subPath.substr(10);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view id = rest.substr(slash + 1);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

struct CDPProxy::Impl : std::enable_shared_from_this<CDPProxy::Impl> {
  ProxyHooks hooks;
  std::string token;
  std::string port;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread ioThread;

  std::mutex mu;
  Upstream upstream;                                    // guarded by mu
  // Every relayed connection, either side, with what ends it.
  std::map<const void*, std::function<void()>> conns;   // guarded by mu
  bool closed = false;                                  // guarded by mu
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Handler> handlers;                          // guarded by mu
  std::atomic<int64_t> activeConns{0};
  std::atomic<int64_t> unread{0};  // bytes queued for every relayed client
  std::stop_source stop;  // fired by Close: ends the waits of every request

  std::mutex launchMu;
  std::condition_variable_any launchCv;
  bool launching = false;        // guarded by launchMu
  uint64_t launchGen = 0;        // guarded by launchMu
  Upstream launchURL;            // guarded by launchMu
  std::optional<Error> launchErr;  // guarded by launchMu

  void accept();
  void readHead(std::shared_ptr<tcp::socket> sock);
  void serve(osutil::UniqueFd fd, cdp::WSRequest req, std::string buffered);
  Result<Upstream> resolveUpstream(const vesk::Ctx& ctx);
  bool track(const void* key, std::function<void()> abort);
  void untrack(const void* key);
  void inspectClientMsg(std::string_view sid, std::string_view msg);
  void spawnHandler(std::function<void()> fn);
  void activity() {
    if (hooks.onActivity) hooks.onActivity();
  }
  void connChange() {
    if (hooks.onConnChange) {
      hooks.onConnChange();
    } else {
      activity();
    }
  }
};

void CDPProxy::Impl::spawnHandler(std::function<void()> fn) {
  std::list<Handler> finished;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    for (auto it = handlers.begin(); it != handlers.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), handlers, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    handlers.push_back({std::thread([self = shared_from_this(), fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  for (auto& h : finished) h.thread.join();
}

void CDPProxy::Impl::accept() {
  // Asio's handlers hold the proxy by pointer: its thread is joined by
  // `Close`, which always runs before the proxy goes.
  acceptor.async_accept([self = this](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    } else {
      self->readHead(std::make_shared<tcp::socket>(std::move(s)));
    }
    self->accept();
  });
}

void CDPProxy::Impl::readHead(std::shared_ptr<tcp::socket> sock) {
  struct State {
    boost::beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    asio::steady_timer timer;
    explicit State(asio::io_context& io) : timer(io) {}
  };
  auto st = std::make_shared<State>(io);
  st->parser.header_limit(kMaxHeader);
  st->timer.expires_after(kHeaderTimeout);
  st->timer.async_wait([sock](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  });
  http::async_read_header(*sock, st->buf, st->parser,
                          [self = this, sock, st](boost::system::error_code ec, size_t) {
                            st->timer.cancel();
                            if (ec) return;
                            const auto& msg = st->parser.get();
                            cdp::WSRequest req;
                            req.method = std::string(msg.method_string());
                            req.target = std::string(msg.target());
                            for (const auto& f : msg) {
                              req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                            }
                            const auto data = st->buf.data();
                            std::string buffered(static_cast<const char*>(data.data()), data.size());
                            boost::system::error_code relErr;
                            const int fd = sock->release(relErr);
                            if (relErr) return;
                            // Back to blocking: the rest of the request is served on a thread of its own.
                            const int flags = ::fcntl(fd, F_GETFL);
                            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                            auto owned = std::make_shared<osutil::UniqueFd>(fd);
                            self->spawnHandler([self, owned, req = std::move(req), buffered = std::move(buffered)] {
                              self->serve(std::move(*owned), req, buffered);
                            });
                          });
}

void CDPProxy::Impl::serve(osutil::UniqueFd fd, cdp::WSRequest req, std::string buffered) {
  if (!isAllowedProxyHost(req.Header("Host"), port)) return writeText(fd.Get(), 403, "Forbidden", "forbidden host");
  if (!isAllowedProxyOrigin(req.Header("Origin"))) return writeText(fd.Get(), 403, "Forbidden", "forbidden origin");
  std::string_view target = req.target;
  std::string_view rawQuery;
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    rawQuery = target.substr(q + 1);
    target = target.substr(0, q);
  }
  auto sub = extractSubPath(target, token);
  if (!sub) return writeText(fd.Get(), 403, "Forbidden", "forbidden token");
  std::string sid;
  if (auto q = parseQuery(rawQuery); q) {
    if (auto it = q->find("sid"); it != q->end() && !it->second.empty()) sid = std::string(TrimSpace(it->second[0]));
  } else {
    // A query with a broken part still names its good parts.
    for (std::string_view rest = rawQuery; !rest.empty();) {
      const size_t amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (part.starts_with("sid=")) {
        if (auto v = queryUnescape(part.substr(4))) {
          sid = std::string(TrimSpace(*v));
          break;
        }
      }
    }
  }
  vesk::Ctx ctx;
  ctx.stop = stop.get_token();

  if (*sub == "/json/version") {
    activity();
    auto up = resolveUpstream(ctx);
    if (!up) {
      auto body = jsx::Marshal(jsx::Obj({{"error", up.error().message}}));
      return writeReply(fd.Get(), 502, "Bad Gateway", "application/json", body.value_or("{}") + "\n");
    }
    std::string ws = fmt::format("ws://127.0.0.1:{}/cdp/{}/devtools/browser", port, token);
    if (!sid.empty()) ws += "?sid=" + queryEscape(sid);
    auto body = jsx::Marshal(
        jsx::Obj({{"Browser", "Vesk-CDP-Proxy"}, {"Protocol-Version", "1.3"}, {"webSocketDebuggerUrl", ws}}));
    return writeReply(fd.Get(), 200, "OK", "application/json", body.value_or("{}") + "\n");
  }
  if (!AsciiEqualFold(TrimSpace(req.Header("Upgrade")), "websocket")) {
    return writeText(fd.Get(), 404, "Not Found", "404 page not found");
  }
  auto up = resolveUpstream(ctx);
  if (!up) return writeText(fd.Get(), 502, "Bad Gateway", up.error().message);
  std::shared_ptr<cdp::MessageConn> upstream;
  if (up->pipe) {
    auto target = pipeTargetForSubPath(*sub);
    auto opened = target ? up->pipe->OpenSession(ctx.WithTimeout(kDialTimeout), *target)
                         : Result<std::unique_ptr<cdp::MessageConn>>(Fail(Code::kNotFound, "no such target"));
    if (!opened) {
      if (stop.stop_requested()) return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
      return writeText(fd.Get(), 502, "Bad Gateway", "upstream dial failed");
    }
    upstream = std::move(*opened);
  } else {
    const std::string dialTo = buildUpstreamTarget(up->ws, *sub, rawQuery);
    auto dialed = cdp::DialWS(ctx.WithTimeout(kDialTimeout), dialTo);
    if (!dialed) {
      // A close during the dial ends it: that is the proxy's doing, not the browser's.
      if (stop.stop_requested()) return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
      return writeText(fd.Get(), 502, "Bad Gateway", "upstream dial failed");
    }
    upstream = cdp::OverWS(std::move(*dialed));
  }
  if (!track(upstream.get(), [upstream] { upstream->Close(); })) {
    upstream->Close();
    return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
  }
  auto upgraded = cdp::UpgradeWS(std::move(fd), req, std::move(buffered));
  if (!upgraded) {
    untrack(upstream.get());
    upstream->Close();
    return;
  }
  std::shared_ptr<cdp::WSConn> client = std::move(*upgraded);
  if (!track(client.get(), [client] { client->Abort(); })) {
    untrack(upstream.get());
    (void)client->Close();
    upstream->Close();
    return;
  }

  // What goes to the client waits in a queue of its own, written by this
  // thread: the upstream is always read, and a client that stops reading is
  // dropped once more than `kMaxUnread` bytes wait for it, alone.
  struct Outbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;  // guarded by mu
    size_t bytes = 0;               // guarded by mu
    bool ended = false;             // either side ended; guarded by mu
    bool over = false;              // past the bound; guarded by mu
  } out;
  auto end = [&] {
    {
      std::lock_guard lock(out.mu);
      out.ended = true;
    }
    out.cv.notify_all();
  };
  std::thread down([&] {
    for (;;) {
      auto m = upstream->Read();
      if (!m) break;
      std::unique_lock lock(out.mu);
      if (out.ended) break;
      if (out.bytes + m->payload.size() > kMaxUnread) {
        out.over = true;
        lock.unlock();
        // The writer may sit in a write the client never takes.
        client->Abort();
        break;
      }
      out.bytes += m->payload.size();
      unread.fetch_add(static_cast<int64_t>(m->payload.size()));
      out.queue.push_back(std::move(m->payload));
      lock.unlock();
      out.cv.notify_one();
    }
    end();
  });
  std::thread upLoop([&] {
    for (;;) {
      auto m = client->ReadMessage();
      if (!m) break;
      activity();
      inspectClientMsg(sid, m->payload);
      if (!upstream->Write(m->payload)) break;
    }
    end();
  });
  bool over = false;
  for (;;) {
    std::string msg;
    {
      std::unique_lock lock(out.mu);
      out.cv.wait(lock, [&] { return !out.queue.empty() || out.ended; });
      // What the upstream sent before it ended still goes out.
      if (out.over || out.queue.empty()) {
        over = out.over;
        break;
      }
      msg = std::move(out.queue.front());
      out.queue.pop_front();
      out.bytes -= msg.size();
      unread.fetch_sub(static_cast<int64_t>(msg.size()));
    }
    if (!client->WriteText(msg)) break;
  }
  untrack(client.get());
  if (over) {
    client->Abort();
  } else {
    (void)client->Close();
  }
  untrack(upstream.get());
  upstream->Close();
  down.join();
  upLoop.join();
  std::lock_guard lock(out.mu);
  unread.fetch_sub(static_cast<int64_t>(out.bytes));
}

Result<Upstream> CDPProxy::Impl::resolveUpstream(const vesk::Ctx& ctx) {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(Code::kUnavailable, "CDP 代理已关闭");
    if (!upstream.Empty()) return upstream;
  }
  if (!hooks.ensureUpstream) return Fail(Code::kUnavailable, "远程浏览器尚未连接");
  std::unique_lock launch(launchMu);
  if (launching) {
    const uint64_t gen = launchGen;
    const bool ended = launchCv.wait_until(launch, ctx.stop, ctx.deadline, [&] { return launchGen != gen; });
    if (!ended) return Fail(cdp::ContextError(ctx));
    if (launchErr) return Fail(*launchErr);
    if (launchURL.Empty()) {
      std::lock_guard lock(mu);
      if (!upstream.Empty()) return upstream;
      return Fail(Code::kUnavailable, "无法获取上游浏览器地址");
    }
    return launchURL;
  }
  launching = true;
  launchURL = {};
  launchErr.reset();
  launch.unlock();

  Result<Upstream> got = hooks.ensureUpstream(vesk::Ctx::Background().WithTimeout(kLaunchTimeout));
  Upstream found;
  std::optional<Error> err;
  if (!got) {
    err = got.error();
  } else if (got->pipe) {
    found.pipe = got->pipe;
  } else {
    const std::string_view t = TrimSpace(got->ws);
    auto u = cdp::ParseURL(t);
    if (!u || u->host.empty()) {
      err = Error(Code::kInvalid, "无效的上游 CDP 地址：" + got->ws);
    } else {
      found.ws = std::string(t);
    }
  }
  if (!err) {
    std::lock_guard lock(mu);
    if (!closed) upstream = found;
  }
  launch.lock();
  launchURL = found;
  launchErr = err;
  launching = false;
  ++launchGen;
  launchCv.notify_all();
  if (err) return Fail(*err);
  return found;
}

bool CDPProxy::Impl::track(const void* key, std::function<void()> abort) {
  bool first = false;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    first = conns.empty();
    conns.emplace(key, std::move(abort));
    activeConns.store(static_cast<int64_t>(conns.size()));
  }
  if (first) {
    connChange();
  } else {
    activity();
  }
  return true;
}

void CDPProxy::Impl::untrack(const void* key) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    if (conns.erase(key) == 0) return;
    last = conns.empty();
    activeConns.store(static_cast<int64_t>(conns.size()));
  }
  if (last) {
    connChange();
  } else {
    activity();
  }
}

void CDPProxy::Impl::inspectClientMsg(std::string_view sid, std::string_view msg) {
  if (!hooks.onPointer || msg.empty() || msg.find("Input.dispatchMouseEvent") == std::string_view::npos) return;
  auto v = jsx::Decode(msg);
  if (!v || jsx::Str(jsx::Get(*v, "method")) != "Input.dispatchMouseEvent") return;
  const jsx::Value& params = jsx::Get(*v, "params");
  const std::string type = jsx::Str(jsx::Get(params, "type"));
  if (type != "mouseMoved" && type != "mouseWheel" && type != "mousePressed" && type != "mouseReleased") return;
  double x = jsx::Num(jsx::Get(params, "x"));
  double y = jsx::Num(jsx::Get(params, "y"));
  if (std::isnan(x)) x = 0;
  if (std::isnan(y)) y = 0;
  hooks.onPointer(sid, type, x, y, jsx::Str(jsx::Get(params, "button")));
}

Result<std::shared_ptr<CDPProxy>> CDPProxy::Start(ProxyHooks hooks) {
  // From the system's source directly: the service starts the proxy at
  // start, when nothing else needs OpenSSL yet.
  unsigned char raw[32];
  if (!SystemRandom(raw)) return Fail(Code::kIO, "生成 CDP 代理随机令牌失败：getrandom 失败");
  auto impl = std::make_shared<Impl>();
  impl->hooks = std::move(hooks);
  for (unsigned char b : raw) impl->token += fmt::format("{:02x}", b);
  ::explicit_bzero(raw, sizeof raw);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Code::kIO, "listen tcp 127.0.0.1:0: " + ec.message());
  impl->port = std::to_string(impl->acceptor.local_endpoint().port());
  impl->accept();
  impl->ioThread = std::thread([s = impl.get()] { s->io.run(); });
  return std::shared_ptr<CDPProxy>(new CDPProxy(std::move(impl)));
}

CDPProxy::CDPProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CDPProxy::~CDPProxy() { Close(); }

std::string CDPProxy::WSURL() const {
  if (!impl_ || impl_->port.empty()) return {};
  return fmt::format("ws://127.0.0.1:{}/cdp/{}/devtools/browser", impl_->port, impl_->token);
}

Status CDPProxy::SetUpstream(std::string_view address) {
  const std::string_view t = TrimSpace(address);
  auto u = cdp::ParseURL(t);
  if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty()) {
    return Fail(Code::kInvalid, "无效的上游 CDP 地址：" + std::string(address));
  }
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->upstream = Upstream{.ws = std::string(t)};
  return {};
}

void CDPProxy::SetUpstream(std::shared_ptr<cdp::BrowserPipe> pipe) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->upstream = Upstream{.pipe = std::move(pipe)};
}

void CDPProxy::ClearUpstream() {
  std::map<const void*, std::function<void()>> taken;
  {
    std::lock_guard lock(impl_->mu);
    impl_->upstream = {};
    taken.swap(impl_->conns);
    impl_->activeConns.store(0);
  }
  for (const auto& [key, abort] : taken) abort();
}

void CDPProxy::Close() {
  std::map<const void*, std::function<void()>> taken;
  std::list<Impl::Handler> handlers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->upstream = {};
    taken.swap(impl_->conns);
    impl_->activeConns.store(0);
  }
  impl_->stop.request_stop();
  for (const auto& [key, abort] : taken) abort();
  asio::post(impl_->io, [s = impl_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->io.stop();
  });
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
  {
    std::lock_guard lock(impl_->mu);
    handlers.swap(impl_->handlers);
  }
  for (auto& h : handlers) {
    if (h.thread.get_id() == std::this_thread::get_id()) {
      h.thread.detach();
    } else if (h.thread.joinable()) {
      h.thread.join();
    }
  }
}

int64_t CDPProxy::ActiveConns() const { return impl_ ? impl_->activeConns.load() : 0; }

int64_t CDPProxy::UnreadBytes() const { return impl_ ? impl_->unread.load() : 0; }

}  // namespace vesk::browser
