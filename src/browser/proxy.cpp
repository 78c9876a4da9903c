/*
 * Serves HTTP on a loopback port and relays DevTools WebSocket clients to one upstream browser.
 * The context's single thread accepts connections and reads request heads; `serve` then checks a
 * request on its own thread, finds or launches the upstream and hands the upgraded socket to a
 * ProxyRelay on the context. Client messages go straight to the upstream, while replies enter
 * through `offer` from other threads and wait in a queue bounded per client and in total. Close
 * fires the stop source, aborts the tracked connections, joins the context's thread and then the
 * request threads.
 */
#include "browser/proxy.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/socket.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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

// Counted from the accept to the complete request head, not per read, so a client sending byte by
// byte gains no time.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// Bounds the launch itself, which several waiting requests may share.
constexpr auto kLaunchTimeout = std::chrono::seconds(15);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHeader = 16 * 1024;
// What may wait for one relayed client that does not read.
constexpr size_t kMaxUnread = size_t{64} << 20;
// What may wait for all of them together; past it the client holding most
// is dropped.
constexpr size_t kUnreadBudget = size_t{256} << 20;
// Relayed clients at once; one more is refused.
constexpr int64_t kMaxClients = 64;
// Requests being set up at once (each on a thread until it relays).
constexpr int64_t kMaxSettingUp = 64;
// Calls of one client that wait for the browser's reply at once.
constexpr size_t kMaxPendingCalls = 10'000;

// Gives -1 for a character that is no hex digit, which the caller tests before combining the two
// halves.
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
      // Two characters must follow the percent sign: "%41" has size 3, and 0 + 2 >= 3 is false, so
      // it decodes to "A", while "%4" is refused.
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
  // The byte is unsigned because std::isalnum is undefined for negative values. As an example, "a
  // b/c" becomes "a+b%2Fc".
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

// One broken part, a bad escape or a semicolon, makes the whole answer empty. Empty parts are
// skipped and a key without "=" gets an empty value, so "a=1&&b" gives a = "1" and b = "".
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

// Keys come out in the map's order and the values of one key in the order they arrived:
// "b=2&a=1&b=3" turns into "a=1&b=2&b=3".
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

// Needs a blocking socket: on a non-blocking one a full buffer would count as failure. A send cut
// short is continued from `off`, and a send time limit that expires ends it with false.
// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the process.
bool sendAll(int fd, std::string_view out) {
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A plain answer on a connection that is not upgraded.
void writeReply(int fd, int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      status, reason, type, body.size());
  out.append(body);
  (void)sendAll(fd, out);
}

// The added newline is part of the body, so Content-Length includes it.
void writeText(int fd, int status, std::string_view reason, std::string_view text) {
  writeReply(fd, status, reason, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

// The text of the header is compared, not the address it resolves to, so another name that points
// at loopback is refused. The port is required: "localhost" alone does not pass.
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

// With the token T, "/cdp/T/devtools/page/1" gives "/devtools/page/1", and both "/cdp/T" and
// "/cdp/T/" give "/".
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
  // A query that does not parse or has no sid goes on byte for byte. Otherwise it is encoded anew,
  // so "sid=7&b=2&a=1" becomes "a=1&b=2".
  if (!q || !q->contains("sid")) return std::string(rawQuery);
  q->erase("sid");
  return encodeQuery(*q);
}

std::string buildUpstreamTarget(std::string_view upstream, std::string_view subPath, std::string_view rawQuery) {
  // For the browser endpoint the upstream's own address is used whole, and whatever id and query
  // the client sent are dropped.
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

// An empty string stands for the browser itself and no value for a path that names no target.
// "/devtools/page/AB" gives "AB"; "/devtools/page" and "/devtools/page/a/b" give none.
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

struct ProxyRelay;

// launchMu may be held while mu is taken, never the other way round, and budgetMu is not held
// together with either. The hooks are called with none of the three held, so a hook may ask the
// proxy for its counts.
struct CDPProxy::Impl : std::enable_shared_from_this<CDPProxy::Impl> {
  ProxyHooks hooks;
  std::string token;
  std::string port;

  // Every relayed connection lives on this context and its one thread;
  // only the setting up of a request runs on a thread of its own.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread ioThread;

  std::mutex mu;
  Upstream upstream;                                    // guarded by mu
  // Every relayed connection, either side, with what ends it.
  std::map<const void*, std::function<void()>> conns;   // guarded by mu
  bool closed = false;                                  // guarded by mu
  // `done` is set as the thread's last step after its work, so joining a thread that has set it
  // does not wait for a request.
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Handler> handlers;                          // guarded by mu
  // Mirrors conns.size() for readers without mu. Both sides are tracked, so one relayed client
  // counts as two.
  std::atomic<int64_t> activeConns{0};
  std::atomic<int64_t> unread{0};    // bytes queued for every relayed client
  std::atomic<int64_t> settingUp{0};  // requests on a thread of their own
  std::atomic<int64_t> clients{0};    // relayed clients, those being set up included
  std::atomic<int64_t> refused{0};
  std::stop_source stop;  // fired by Close: ends the waits of every request

  // What waits for the relayed clients, all of them together.
  std::mutex budgetMu;
  std::set<std::shared_ptr<ProxyRelay>> relays;  // guarded by budgetMu
  int64_t peakUnread = 0;                   // guarded by budgetMu
  int64_t dropped = 0;                      // guarded by budgetMu

  std::mutex launchMu;
  // The `_any` variant is what can wait with a stop token, which lets Close wake the waiting
  // requests.
  std::condition_variable_any launchCv;
  bool launching = false;        // guarded by launchMu
  // Waiters compare this number instead of `launching`, so they notice that their launch ended
  // even if the next has already begun.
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
  bool spawnHandler(std::function<void()> fn);
  // Takes what waits for `r` out of the budget and lets no more in; under
  // budgetMu. Whether it was still open.
  bool releaseLocked(ProxyRelay& r);
  void activity() {
    if (hooks.onActivity) hooks.onActivity();
  }
  void connChange() {
    // Without this hook a change between no connections and some is reported as plain activity.
    if (hooks.onConnChange) {
      hooks.onConnChange();
    } else {
      activity();
    }
  }
};

namespace {

// The bit 0x08 sets the control frames apart from the data frames, and takeFrames tests it.
enum : uint8_t { kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10 };

// The head of an unmasked frame, as the server side writes it.
std::string frameHead(uint8_t op, size_t len) {
  std::string h;
  // 0x80 marks the final fragment: a message goes out as one frame, however long.
  h.push_back(static_cast<char>(0x80 | op));
  // Lengths up to 125 fit the second byte. 300 is written as 126, 0x01, 0x2C, and 70,000 as 127
  // followed by eight bytes, highest first.
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xFF));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((static_cast<uint64_t>(len) >> (8 * i)) & 0xFF));
  }
  return h;
}

// An upstream browser WebSocket: its reads run on a thread of the proxy's,
// and ending it unblocks that read at once.
class SharedWS final : public cdp::MessageConn {
 public:
  explicit SharedWS(std::shared_ptr<cdp::WSConn> ws) : ws_(std::move(ws)) {}
  Result<cdp::Incoming> Read() override {
    cdp::WSConn::Message m = TRY(ws_->ReadMessage());
    return cdp::Incoming{.payload = std::move(m.payload), .cut = m.cut};
  }
  vesk::Status Write(std::string_view msg) override { return ws_->WriteText(msg); }
  void Close() override { ws_->Abort(); }

 private:
  // Shared with the reader thread that `serve` starts, which reads from the connection directly
  // and not through Read.
  std::shared_ptr<cdp::WSConn> ws_;
};

}  // namespace

// One relayed client: its WebSocket read and written on the proxy's
// context, whatever the upstream sends queued for it within its own bound
// and the proxy's budget.
struct ProxyRelay : std::enable_shared_from_this<ProxyRelay> {
  // The opcode travels along because pongs wait in the same queue as the browser's messages.
  struct Out {
    uint8_t op;
    std::string payload;
  };

  CDPProxy::Impl* proxy;
  std::string sid;
  std::shared_ptr<cdp::MessageConn> upstream;  // set before the relay is shared
  tcp::socket sock;                            // the context's only

  // The context's only: the client's bytes not yet taken apart, and the
  // message being put together from fragments.
  std::string in;
  // How far `in` has been taken apart. Bytes before it are erased in larger steps, not after each
  // frame.
  size_t inAt = 0;
  std::string assembling;
  bool inMessage = false;
  std::array<char, 64 * 1024> chunk{};
  bool finished = false;
  // Holds the payload until the write completes, since async_write does not copy the bytes it is
  // given.
  Out current;  // being written
  std::string currentHead;

  // Guarded by proxy->budgetMu.
  std::deque<Out> queue;
  size_t bytes = 0;       // queued, as counted in the budget
  bool started = false;   // the socket is on the context
  bool writing = false;
  bool upEnded = false;   // the upstream said all it will
  bool closed = false;    // no more is let in

  ProxyRelay(CDPProxy::Impl* p, std::string sessionID) : proxy(p), sid(std::move(sessionID)), sock(p->io) {}

  // From the upstream, any thread.
  void offer(std::string payload) { enqueue(Out{kOpText, std::move(payload)}); }

  void enqueue(Out o) {
    std::vector<std::shared_ptr<ProxyRelay>> drop;
    bool kick = false;
    {
      std::lock_guard lock(proxy->budgetMu);
      if (closed) return;
      const size_t n = o.payload.size();
      // With 60 MiB waiting, a message of 5 MiB makes 65, above the 64 allowed: the client is
      // dropped and the message is not queued.
      if (bytes + n > kMaxUnread) {
        // This client alone: the others keep what waits for them.
        if (proxy->releaseLocked(*this)) {
          ++proxy->dropped;
          drop.push_back(shared_from_this());
        }
      } else {
        bytes += n;
        queue.push_back(std::move(o));
        int64_t total = proxy->unread.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
        // Past the budget the client that holds most goes first, until the
        // rest fits.
        while (total > static_cast<int64_t>(kUnreadBudget)) {
          // The scan may well choose this very client, whose bytes are already counted.
          // releaseLocked lowers `unread`, so the total is read again before the next turn.
          std::shared_ptr<ProxyRelay> most;
          for (const auto& r : proxy->relays) {
            if (!r->closed && (!most || r->bytes > most->bytes)) most = r;
          }
          if (!most || !proxy->releaseLocked(*most)) break;
          ++proxy->dropped;
          drop.push_back(most);
          total = proxy->unread.load();
        }
        // Taken after the drops, so the peak does not include what they freed.
        proxy->peakUnread = std::max(proxy->peakUnread, total);
        // Before `started` the message just waits for the pump at the end of `start`, and during a
        // write the completion handler picks it up.
        kick = started && !writing && !closed;
      }
    }
    for (auto& r : drop) r->endSoon(false);
    // Posted because the socket belongs to the context's thread and `offer` may run on another. A
    // surplus pump finds `writing` set or nothing to send.
    if (kick) asio::post(proxy->io, [self = shared_from_this()] { self->pump(); });
  }

  // The upstream ended: what it sent before still goes out.
  void upstreamEnded() {
    bool kick = false;
    {
      std::lock_guard lock(proxy->budgetMu);
      // With messages still queued the pump goes on writing and ends the relay when the queue is
      // empty. Before the start, the first pump sees this flag.
      upEnded = true;
      kick = started && !writing;
    }
    if (kick) asio::post(proxy->io, [self = shared_from_this()] { self->pump(); });
  }

  // From anywhere: ends the relay on the context.
  void endSoon(bool graceful) {
    asio::post(proxy->io, [self = shared_from_this(), graceful] { self->finish(graceful); });
  }

  // On the context, once the handshake is written.
  void start(osutil::UniqueFd fd, std::string buffered) {
    // An abort or a drop may have ended the relay between the handshake and this call.
    if (finished) return;
    boost::system::error_code ec;
    // The descriptor changes owner when the assignment succeeds, so it is released from `fd` after
    // the check and not before.
    sock.assign(tcp::v4(), fd.Get(), ec);
    if (ec) return finish(false);
    (void)fd.Release();
    in = std::move(buffered);
    {
      std::lock_guard lock(proxy->budgetMu);
      started = true;
    }
    // Frames that arrived together with the request head are in `buffered`, and no later read
    // would bring them again. They are handled before new bytes are appended.
    if (!takeFrames()) return;
    read();
    // Sends what the upstream queued while the handshake was still under way.
    pump();
  }

  // One read is outstanding at a time, as `chunk` is reused: the next begins after the frames of
  // the last have been handled.
  void read() {
    sock.async_read_some(asio::buffer(chunk), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->finished) return;
      if (ec) return self->finish(false);
      self->in.append(self->chunk.data(), n);
      if (self->takeFrames()) self->read();
    });
  }

  // Every whole frame read so far; false once the relay ends.
  bool takeFrames() {
    for (;;) {
      // `in` does not change inside the loop, so the view holds for the whole turn. A frame that
      // is not complete leaves the loop and stays for the next read.
      const std::string_view b = std::string_view(in).substr(inAt);
      if (b.size() < 2) break;
      // Unsigned, because a negative char would spoil the shifts that build the length.
      const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
      const bool fin = (u(0) & 0x80) != 0;
      const uint8_t op = u(0) & 0x0F;
      const bool masked = (u(1) & 0x80) != 0;
      uint64_t len = u(1) & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (b.size() < 4) break;
        len = (uint64_t{u(2)} << 8) | u(3);
        head = 4;
      } else if (len == 127) {
        if (b.size() < 10) break;
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = (len << 8) | u(i);
        head = 10;
      }
      const bool control = (op & 0x08) != 0;
      // A control frame carries at most 125 bytes and is never fragmented. The length is tested on
      // its own before it is added to `assembling`, so the sum cannot wrap, and a frame too large
      // is refused before its payload is buffered.
      if ((control && (len > 125 || !fin)) || (!control && op > kOpBinary) ||
          len > cdp::kMaxWSMessage || (op == kOpCont ? assembling.size() + len : len) > cdp::kMaxWSMessage) {
        finish(false);
        return false;
      }
      const size_t maskAt = head;
      if (masked) head += 4;
      if (b.size() < head + len) break;
      std::string payload(b.substr(head, len));
      if (masked) {
        // The four mask bytes repeat over the payload, so byte 5 is combined with mask byte 1.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ b[maskAt + i % 4]);
      }
      inAt += head + len;
      if (op == kOpPing) {
        // The pong echoes the payload and takes its turn in the queue, so it cannot land inside a
        // message being written. It counts towards the client's bound too.
        enqueue(Out{kOpPong, std::move(payload)});
      } else if (op == kOpClose) {
        finish(true);
        return false;
      } else if (op == kOpPong) {
      } else if (op == kOpCont) {
        // A continuation needs a message begun before it, and a new message may not begin while
        // one is open. Pings may come between fragments, as they are handled above without
        // touching `inMessage`.
        if (!inMessage) {
          finish(false);
          return false;
        }
        assembling += payload;
        if (fin) {
          inMessage = false;
          // The exchange leaves `assembling` empty, so its size is right for the length check of
          // the next message.
          if (!deliver(std::exchange(assembling, {}))) return false;
        }
      } else {
        if (inMessage) {
          finish(false);
          return false;
        }
        if (fin) {
          if (!deliver(std::move(payload))) return false;
        } else {
          inMessage = true;
          assembling = std::move(payload);
        }
      }
    }
    // Erasing waits until at least half is used, so no more bytes are moved than were consumed:
    // with 100 of 150 used, 50 move.
    if (inAt > 0 && inAt * 2 >= in.size()) {
      in.erase(0, inAt);
      inAt = 0;
    }
    return !finished;
  }

  bool deliver(std::string msg) {
    proxy->activity();
    // The pointer hook hears of an event before the browser is sent it. If the write then fails,
    // the client still gets a close frame.
    proxy->inspectClientMsg(sid, msg);
    if (!upstream->Write(msg)) {
      finish(true);
      return false;
    }
    return !finished;
  }

  // Writes the next message when none is being written.
  void pump() {
    if (finished) return;
    bool over = false;
    {
      std::lock_guard lock(proxy->budgetMu);
      // Two writes on one socket must not overlap, hence `writing`. After `closed` the bytes have
      // already left the budget, and taking a message here would subtract them twice.
      if (writing || closed) return;
      if (queue.empty()) {
        if (!upEnded) return;
        over = true;
      } else {
        // Once taken by the writer it waits no more: it is one message.
        current = std::move(queue.front());
        queue.pop_front();
        bytes -= current.payload.size();
        proxy->unread.fetch_sub(static_cast<int64_t>(current.payload.size()));
        writing = true;
      }
    }
    // `finish` locks budgetMu itself, so it is called after the lock above has gone.
    if (over) return finish(true);
    currentHead = frameHead(current.op, current.payload.size());
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(currentHead), asio::buffer(current.payload)};
    asio::async_write(sock, bufs, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      {
        std::lock_guard lock(self->proxy->budgetMu);
        // Reset under the lock because `enqueue` reads it from other threads to decide whether a
        // pump is needed.
        self->writing = false;
      }
      self->current = {};
      if (ec) return self->finish(false);
      self->pump();
    });
  }

  // On the context, once: both sides end. `graceful` says goodbye to the
  // client first; a dropped client gets nothing more.
  void finish(bool graceful) {
    // Both halves of the relay can fail, and aborts may come on top. The flag needs no lock, since
    // it is used on the context's thread alone.
    if (finished) return;
    finished = true;
    bool wasWriting = false;
    {
      std::lock_guard lock(proxy->budgetMu);
      // Does nothing if a drop has released the relay already.
      proxy->releaseLocked(*this);
      proxy->relays.erase(shared_from_this());
      wasWriting = writing;
    }
    // Finds nothing if ClearUpstream or Close has taken the entries, and then calls no hook.
    proxy->untrack(this);
    proxy->untrack(upstream.get());
    // This also ends the reader thread of a WebSocket upstream, whose blocked read returns with an
    // error.
    upstream->Close();
    proxy->clients.fetch_sub(1);
    boost::system::error_code ec;
    // A close frame written now would land inside a message whose write is still under way, so the
    // socket is simply closed in that case.
    if (!graceful || wasWriting || !sock.is_open()) {
      sock.close(ec);
      return;
    }
    // 0x03E8 is 1000, the WebSocket status for a normal closure. The handler holds `bye` so that
    // the bytes live until they are written.
    auto bye = std::make_shared<std::string>(frameHead(kOpClose, 2) + std::string("\x03\xE8", 2));
    asio::async_write(sock, asio::buffer(*bye), [self = shared_from_this(), bye](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      self->sock.shutdown(tcp::socket::shutdown_both, ignored);
      self->sock.close(ignored);
    });
  }
};

bool CDPProxy::Impl::releaseLocked(ProxyRelay& r) {
  // The answer is true once per relay, which keeps the bytes from being subtracted twice and the
  // client from being counted as dropped twice.
  if (r.closed) return false;
  r.closed = true;
  unread.fetch_sub(static_cast<int64_t>(r.bytes));
  r.bytes = 0;
  r.queue.clear();
  return true;
}

bool CDPProxy::Impl::spawnHandler(std::function<void()> fn) {
  std::list<Handler> finished;
  {
    std::lock_guard lock(mu);
    // Tested under the same lock that guards the list: once Close has set `closed`, no thread can
    // be added that it would fail to join.
    if (closed) return false;
    for (auto it = handlers.begin(); it != handlers.end();) {
      // splice moves the node to the other list, after which `it` would lead on through that one.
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
  // Joined after mu is free, so other requests do not wait for these threads to end.
  for (auto& h : finished) h.thread.join();
  return true;
}

void CDPProxy::Impl::accept() {
  // Asio's handlers hold the proxy by pointer: its thread is joined by
  // `Close`, which always runs before the proxy goes.
  acceptor.async_accept([self = this](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      // Closing the acceptor ends the loop. After another error, such as a connection already
      // gone, the next accept is still started.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    } else {
      self->readHead(std::make_shared<tcp::socket>(std::move(s)));
    }
    self->accept();
  });
}

void CDPProxy::Impl::readHead(std::shared_ptr<tcp::socket> sock) {
  // Held by both handlers, so the buffer, parser and timer outlive this function for as long as
  // either may run.
  struct State {
    boost::beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    asio::steady_timer timer;
    explicit State(asio::io_context& io) : timer(io) {}
  };
  auto st = std::make_shared<State>(io);
  st->parser.header_limit(kMaxHeader);
  st->timer.expires_after(kHeaderTimeout);
  // At the limit the socket is closed, which makes the header read fail and frees the state. A
  // cancelled timer arrives with an error code and closes nothing.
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
                            // The read may take in more than the head; these bytes are the
                            // client's first frames and travel on with the request.
                            std::string buffered(static_cast<const char*>(data.data()), data.size());
                            boost::system::error_code relErr;
                            const int fd = sock->release(relErr);
                            if (relErr) return;
                            // Back to blocking: the request is set up on a thread of its own.
                            const int flags = ::fcntl(fd, F_GETFL);
                            // Asio had made the descriptor non-blocking, on which sendAll would
                            // fail as soon as the buffer is full.
                            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                            // std::function needs a callable that can be copied, and a shared
                            // pointer makes the move-only descriptor fit.
                            auto owned = std::make_shared<osutil::UniqueFd>(fd);
                            // A short answer on a fresh socket goes into its buffer at once.
                            if (self->settingUp.fetch_add(1) >= kMaxSettingUp) {
                              self->settingUp.fetch_sub(1);
                              self->refused.fetch_add(1);
                              return writeText(owned->Get(), 503, "Service Unavailable", "too many requests");
                            }
                            if (!self->spawnHandler([self, owned, req = std::move(req), buffered = std::move(buffered)] {
                                  self->serve(std::move(*owned), req, buffered);
                                  self->settingUp.fetch_sub(1);
                                })) {
                              // The proxy has closed and `serve` never ran, so its place is
                              // returned here.
                              self->settingUp.fetch_sub(1);
                            }
                          });
}

void CDPProxy::Impl::serve(osutil::UniqueFd fd, cdp::WSRequest req, std::string buffered) {
  // Host, Origin and token are checked before the upstream is looked at, so a refused request
  // never launches a browser.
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
      // For "a=%zz&sid=7" parseQuery gives nothing, but this loop still finds "7".
      if (part.starts_with("sid=")) {
        if (auto v = queryUnescape(part.substr(4))) {
          sid = std::string(TrimSpace(*v));
          break;
        }
      }
    }
  }
  vesk::Ctx ctx;
  // Through this token Close ends the wait for a launch and the dialling of the upstream.
  ctx.stop = stop.get_token();

  if (*sub == "/json/version") {
    activity();
    // Asking for the version already launches the browser if none is connected. The answer names
    // this proxy's address, never the upstream's, and carries the sid over so that the connection
    // which follows is known by it.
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
  // Past the bound a new client is refused; those relayed keep working.
  if (clients.fetch_add(1) >= kMaxClients) {
    clients.fetch_sub(1);
    refused.fetch_add(1);
    return writeText(fd.Get(), 503, "Service Unavailable", "too many DevTools connections");
  }
  auto relay = std::make_shared<ProxyRelay>(this, sid);
  bool handed = false;  // from here on the relay gives the client slot back
  // Returns the client's place on the early returns below. Once `handed` is set, `finish` does
  // that instead, so the place is returned once.
  struct Slot {
    Impl* self;
    bool& handed;
    ~Slot() {
      if (!handed) self->clients.fetch_sub(1);
    }
  } slot{this, handed};

  auto up = resolveUpstream(ctx);
  if (!up) return writeText(fd.Get(), 502, "Bad Gateway", up.error().message);
  // The relay owns the session and the session holds these callbacks, so a strong pointer would
  // keep both alive for good.
  std::weak_ptr<ProxyRelay> weak = relay;
  std::shared_ptr<cdp::WSConn> upstreamWS;
  if (up->pipe) {
    auto target = pipeTargetForSubPath(*sub);
    cdp::SessionOptions opts{
        .maxPending = kMaxPendingCalls,
        .onMessage =
            [weak](cdp::Incoming in) {
              // Messages may come before the client's handshake is done; they wait in the relay's
              // queue until `start`.
              if (auto r = weak.lock()) r->offer(std::move(in.payload));
            },
        .onEnd =
            [weak] {
              if (auto r = weak.lock()) r->upstreamEnded();
            },
    };
    auto opened = target ? up->pipe->OpenSession(ctx.WithTimeout(kDialTimeout), *target, std::move(opts))
                         : Result<std::unique_ptr<cdp::MessageConn>>(Fail(Code::kNotFound, "no such target"));
    if (!opened) {
      if (stop.stop_requested()) return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
      return writeText(fd.Get(), 502, "Bad Gateway", "upstream dial failed");
    }
    relay->upstream = std::move(*opened);
  } else {
    const std::string dialTo = buildUpstreamTarget(up->ws, *sub, rawQuery);
    auto dialed = cdp::DialWS(ctx.WithTimeout(kDialTimeout), dialTo);
    if (!dialed) {
      // A close during the dial ends it: that is the proxy's doing, not the browser's.
      if (stop.stop_requested()) return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
      return writeText(fd.Get(), 502, "Bad Gateway", "upstream dial failed");
    }
    upstreamWS = std::move(*dialed);
    relay->upstream = std::make_shared<SharedWS>(upstreamWS);
  }
  const auto upstream = relay->upstream;
  // Tracked before the upgrade, so that Close and ClearUpstream can end the upstream while the
  // handshake is still being written. A refusal means that Close has taken the map already, and
  // nobody else would end this connection.
  if (!track(upstream.get(), [upstream] { upstream->Close(); })) {
    upstream->Close();
    return writeText(fd.Get(), 503, "Service Unavailable", "proxy closed");
  }
  // The upgrade, answered here while the socket still blocks.
  const std::string key = req.Header("Sec-WebSocket-Key");
  // The upstream is open and tracked by now, so each failure from here on has to untrack and close
  // it.
  if (key.empty()) {
    writeText(fd.Get(), 400, "Bad Request", "missing websocket key");
    untrack(upstream.get());
    upstream->Close();
    return;
  }
  // A client that does not read could otherwise hold this thread without end. The zero value set
  // afterwards lifts the limit again.
  const timeval sendLimit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  if (!sendAll(fd.Get(), fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                     "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                                     cdp::WSAcceptValue(key)))) {
    untrack(upstream.get());
    upstream->Close();
    return;
  }
  const timeval none{};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  {
    std::lock_guard lock(budgetMu);
    // From here the budget can choose this relay as the one to drop.
    relays.insert(relay);
  }
  if (!track(relay.get(), [relay] { relay->endSoon(false); })) {
    {
      std::lock_guard lock(budgetMu);
      relays.erase(relay);
    }
    untrack(upstream.get());
    upstream->Close();
    return;
  }
  // Set after the relay is tracked, since from then on an abort can reach it and `finish` gives
  // the place back.
  handed = true;
  if (upstreamWS) {
    // The browser's WebSocket has no asynchronous side: one reader for it.
    spawnHandler([relay, upstreamWS] {
      for (;;) {
        auto m = upstreamWS->ReadMessage();
        if (!m) break;
        relay->offer(std::move(m->payload));
      }
      relay->upstreamEnded();
    });
  }
  auto owned = std::make_shared<osutil::UniqueFd>(std::move(fd));
  // `start` touches the socket and the frame state, which belong to the context's thread.
  asio::post(io, [relay, owned, buffered = std::move(buffered)]() mutable {
    relay->start(std::move(*owned), std::move(buffered));
  });
}

Result<Upstream> CDPProxy::Impl::resolveUpstream(const vesk::Ctx& ctx) {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(Code::kUnavailable, "CDP 代理已关闭");
    if (!upstream.Empty()) return upstream;
  }
  if (!hooks.ensureUpstream) return Fail(Code::kUnavailable, "远程浏览器尚未连接");
  std::unique_lock launch(launchMu);
  // One request launches and the others wait for its result, so requests arriving together do not
  // start several browsers.
  if (launching) {
    const uint64_t gen = launchGen;
    const bool ended = launchCv.wait_until(launch, ctx.stop, ctx.deadline, [&] { return launchGen != gen; });
    // False means that the proxy was closed or the request's deadline passed before the launch
    // ended.
    if (!ended) return Fail(cdp::ContextError(ctx));
    if (launchErr) return Fail(*launchErr);
    // Empty without an error means that a further launch has reset the results before this waiter
    // woke. The stored upstream is then the one to look at.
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
  // The hook may take seconds, and the waiting requests need launchMu to reach their wait.
  launch.unlock();

  // A background context, not the request's own: the result is shared, so it does not depend on
  // the request that happened to come first.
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
    // Stored before `launching` is reset, so requests that arrive later find the upstream at the
    // top and launch nothing. After Close it is not stored.
    if (!closed) upstream = found;
  }
  launch.lock();
  // The results are in place before the generation changes, all under launchMu, so a waiter that
  // sees the new number also sees them.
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
  // The hook marks the change from none to some. One client tracks its upstream first (0 to 1,
  // connChange) and then its relay (1 to 2, activity).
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
    // ClearUpstream and Close take the map before they abort, so the entries may be gone; the
    // hooks then stay silent.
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
  // The text search spares most messages the JSON decoding. The method is compared afterwards,
  // because the words could also stand inside a parameter.
  if (!hooks.onPointer || msg.empty() || msg.find("Input.dispatchMouseEvent") == std::string_view::npos) return;
  auto v = jsx::Decode(msg);
  if (!v || jsx::Str(jsx::Get(*v, "method")) != "Input.dispatchMouseEvent") return;
  const jsx::Value& params = jsx::Get(*v, "params");
  const std::string type = jsx::Str(jsx::Get(params, "type"));
  if (type != "mouseMoved" && type != "mouseWheel" && type != "mousePressed" && type != "mouseReleased") return;
  double x = jsx::Num(jsx::Get(params, "x"));
  double y = jsx::Num(jsx::Get(params, "y"));
  // A coordinate that reads as NaN is reported as 0, so the hook never sees NaN.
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
  // 32 bytes become 64 lower-case hex digits, 10 being "0a", so the token needs no escaping in a
  // path.
  for (unsigned char b : raw) impl->token += fmt::format("{:02x}", b);
  ::explicit_bzero(raw, sizeof raw);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free one, which is read back after the listen. Each step runs
  // if the ones before it succeeded, so `ec` holds the first error.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Code::kIO, "listen tcp 127.0.0.1:0: " + ec.message());
  impl->port = std::to_string(impl->acceptor.local_endpoint().port());
  // The accept has to be pending before the thread starts: run() returns at once when the context
  // has no work.
  impl->accept();
  impl->ioThread = std::thread([s = impl.get()] { s->io.run(); });
  return std::shared_ptr<CDPProxy>(new CDPProxy(std::move(impl)));
}

CDPProxy::CDPProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CDPProxy::~CDPProxy() { Close(); }

std::string CDPProxy::WSURL() const {
  // The address contains the token, without which extractSubPath refuses a request.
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
  // Clients already relayed keep their present upstream; the new one serves later requests. After
  // Close the call changes nothing and still succeeds.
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
  // Run without mu, because ending a connection leads to `untrack`, which takes it. New clients
  // may connect afterwards and set off a launch through ensureUpstream.
  for (const auto& [key, abort] : taken) abort();
}

void CDPProxy::Close() {
  std::map<const void*, std::function<void()>> taken;
  std::list<Impl::Handler> handlers;
  {
    std::lock_guard lock(impl_->mu);
    // A second call returns at once, so the destructor may follow an explicit Close.
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->upstream = {};
    taken.swap(impl_->conns);
    impl_->activeConns.store(0);
  }
  // Fired before any join, since request threads may be waiting for a launch or a dial.
  impl_->stop.request_stop();
  for (const auto& [key, abort] : taken) abort();
  // The acceptor belongs to the context's thread, so it is closed there. After stop(), handlers
  // still queued no longer run, and some relays may miss their `finish`.
  asio::post(impl_->io, [s = impl_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->io.stop();
  });
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
  // What the context did not get to end ends here; their sockets go with
  // the context.
  std::set<std::shared_ptr<ProxyRelay>> left;
  {
    std::lock_guard lock(impl_->budgetMu);
    left.swap(impl_->relays);
    for (const auto& r : left) impl_->releaseLocked(*r);
  }
  // Closing the upstreams ends the blocked reads of the reader threads, which the joins below
  // would otherwise wait for.
  for (const auto& r : left) r->upstream->Close();
  {
    std::lock_guard lock(impl_->mu);
    // Complete, because spawnHandler adds nothing once `closed` is set.
    handlers.swap(impl_->handlers);
  }
  for (auto& h : handlers) {
    // Close may be reached from a request's own thread, and a thread that joins itself would
    // throw.
    if (h.thread.get_id() == std::this_thread::get_id()) {
      h.thread.detach();
    } else if (h.thread.joinable()) {
      h.thread.join();
    }
  }
}

int64_t CDPProxy::ActiveConns() const { return impl_ ? impl_->activeConns.load() : 0; }

int64_t CDPProxy::UnreadBytes() const { return impl_ ? impl_->unread.load() : 0; }

CDPProxy::Stats CDPProxy::Counts() const {
  Stats out;
  if (!impl_) return out;
  // The first two counters are read without a lock, so they may be from a slightly different
  // moment than the peak and the drops, which belong together.
  out.clients = impl_->clients.load();
  out.refused = impl_->refused.load();
  std::lock_guard lock(impl_->budgetMu);
  out.peakUnreadBytes = impl_->peakUnread;
  out.dropped = impl_->dropped;
  return out;
}

}  // namespace vesk::browser
