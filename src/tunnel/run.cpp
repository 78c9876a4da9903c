// The reverse tunnel: one SSH connection to the relay that asks it to
// listen for us and hands every forwarded channel to the service's TLS
// server; reconnects with jittered back-off and follows configuration
// changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "tunnel/tunnel.h"

namespace vesk::tunnel {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

std::shared_mutex paramsMu;
Params params;  // guarded by paramsMu

std::mutex registryMu;
uint64_t nextRun = 1;                                // guarded by registryMu
std::map<uint64_t, std::function<void()>> running;  // guarded by registryMu

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Sleeps `d`; ends early when either token stops. True when `group` stopped.
bool wait(const std::stop_token& run, const std::stop_token& group, nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  auto wake = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  std::stop_callback a(run, wake), b(group, wake);
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return run.stop_requested() || group.stop_requested(); });
  return group.stop_requested();
}

double fraction() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// The first error of a session; whoever stores first wins.
struct FirstError {
  std::mutex mu;
  std::optional<Error> err;  // guarded by mu
  void Store(const Error& e) {
    std::lock_guard lock(mu);
    if (!err) err = e;
  }
  std::optional<Error> Get() {
    std::lock_guard lock(mu);
    return err;
  }
};

// Without an ingress: copies one channel to the host's TLS port.
void forwardConn(osutil::UniqueFd ch, int64_t port, milliseconds dialTimeout, std::stop_token session) {
  osutil::UniqueFd local(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!local) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(local.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return;
  pollfd w{.fd = local.Get(), .events = POLLOUT, .revents = 0};
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::poll(&w, 1, static_cast<int>(dialTimeout.count())) != 1 ||
      ::getsockopt(local.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
    return;
  int one = 1;
  ::setsockopt(local.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int fds[2] = {ch.Get(), local.Get()};
  bool open[2] = {true, true};
  char buf[32768];
  while ((open[0] || open[1]) && !session.stop_requested()) {
    pollfd p[2];
    nfds_t n = 0;
    int from[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        from[n] = i;
        p[n++] = {.fd = fds[i], .events = POLLIN, .revents = 0};
      }
    if (::poll(p, n, 200) <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = from[k];
      ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        continue;
      }
      for (ssize_t off = 0; off < got;) {
        ssize_t put = ::send(fds[1 - i], buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd o{.fd = fds[1 - i], .events = POLLOUT, .revents = 0};
          ::poll(&o, 1, 200);
          continue;
        }
        if (put <= 0) return;
        off += put;
      }
    }
  }
}

struct Session {
  bool established = false;
  std::optional<Error> err;
};

Session serveReverseTunnel(const std::stop_token& conn, const Config& cfg, const Params& p, const LineWriter& write) {
  SSHOptions o{.Host = cfg.relay.tunnel.host,
               .Port = cfg.relay.tunnel.port,
               .User = cfg.relay.tunnel.user,
               .HostKey = cfg.relay.tunnel.hostKey,
               .Timeout = 10s,
               .KeepaliveInterval = p.keepaliveInterval,
               .KeepaliveTimeout = p.keepaliveTimeout,
               .KeepaliveCount = p.keepaliveCount};
  auto client = DialSSH({.stop = conn}, o);
  if (!client) return {.established = false, .err = client.error()};

  std::stop_source session;
  std::stop_callback link(conn, [&] { session.request_stop(); });
  auto first = std::make_shared<FirstError>();
  StartKeepalive({.stop = session.get_token()}, *client, o.KeepaliveInterval, o.KeepaliveTimeout, o.KeepaliveCount,
                 [first, s = session](const Error& e) mutable {
                   first->Store(e);
                   s.request_stop();
                 });

  auto forward = ListenForward(*client, "127.0.0.1", cfg.remotePort);
  if (!forward) {
    session.request_stop();
    (*client)->Close();
    return {.established = false,
            .err = Error(forward.error().code, fmt::format("远端端口转发失败（127.0.0.1:{}）：{}", cfg.remotePort,
                                                           forward.error().message))};
  }
  if (cfg.ingress && cfg.ingress->onConnect) cfg.ingress->onConnect();
  if (write)
    write(fmt::format("{} 远程服务隧道已建立（{}:{} -> 127.0.0.1:{}）\n", stamp(), cfg.relay.tunnel.host,
                      cfg.remotePort, cfg.localPort));

  // The session's end closes the connection, which ends the accept loop.
  std::stop_callback closer(session.get_token(), [c = *client] { c->Close(); });
  std::vector<std::jthread> forwards;
  for (;;) {
    auto fd = (*forward)->Accept();
    if (!fd) {
      // A connection that broke on its own is this session's error.
      if (fd.error().message != "connection closed") first->Store(fd.error());
      break;
    }
    if (cfg.ingress && cfg.ingress->feed) {
      (void)cfg.ingress->feed(fd->Release());
    } else {
      forwards.emplace_back([ch = std::move(*fd), port = cfg.localPort, d = p.localDial,
                             tok = session.get_token()]() mutable { forwardConn(std::move(ch), port, d, tok); });
    }
  }
  session.request_stop();
  (*client)->Close();
  forwards.clear();
  Session out{.established = true, .err = first->Get()};
  if (!out.err && conn.stop_requested()) out.err = Error(Code::kCanceled, "context canceled");
  return out;
}

}  // namespace

Params GetTunnelParams() {
  std::shared_lock lock(paramsMu);
  return params;
}

void SetTunnelParams(const Params& p) {
  std::unique_lock lock(paramsMu);
  params = p;
}

nanoseconds ReconnectDelay(int count, double x) {
  Params p = GetTunnelParams();
  const int64_t base = nanoseconds(p.backoffBase).count(), max = nanoseconds(p.backoffMax).count();
  int64_t c = base;
  while (count > 0 && c < max) {
    c = std::min(2 * c, max);
    --count;
  }
  int64_t low, high;
  if (c == base) {
    low = c / 5;
    high = std::min(9 * c / 5, max);
  } else {
    low = 3 * c / 5;
    high = std::min(7 * c / 5, max);
  }
  return nanoseconds(low + static_cast<int64_t>(x * static_cast<double>(high - low)));
}

std::string ShortDuration(nanoseconds d) { return DurationString(d); }

void StopActive() {
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(registryMu);
    taken.swap(running);
  }
  for (auto& [id, cancel] : taken) cancel();
}

void Run(std::stop_token st, const ConfigSource& source, const LineWriter& log,
         const std::function<void(const Config&)>& refused) {
  std::stop_source run;
  std::stop_callback link(st, [&] { run.request_stop(); });
  uint64_t id;
  {
    std::lock_guard lock(registryMu);
    id = nextRun++;
    running[id] = [run]() mutable { run.request_stop(); };
  }
  const std::stop_token runTok = run.get_token();
  auto write = [&](const std::string& line) {
    if (log) log(line);
  };

  int failures = 0;
  bool waiting = false;
  while (!runTok.stop_requested()) {
    const Params p = GetTunnelParams();
    auto [cfg, configured] = source();
    if (!configured) {
      if (!waiting) write(fmt::format("{} 尚未配置远程服务，等待建立隧道\n", stamp()));
      waiting = true;
      wait(runTok, cfg.group, p.poll);
      continue;
    }
    waiting = false;
    Status usable = cfg.relay.Check();
    if (usable) {
      if (auto key = EnsureKey(); !key) usable = std::unexpected(key.error());
    }
    if (!usable) {
      write(fmt::format("{} 隧道连不了：{}\n", stamp(), usable.error().message));
      wait(runTok, cfg.group, p.holdBack);
      failures = 0;
      continue;
    }

    std::stop_source conn;
    std::optional<std::stop_callback<std::function<void()>>> fromRun, fromGroup;
    fromRun.emplace(runTok, [conn]() mutable { conn.request_stop(); });
    fromGroup.emplace(cfg.group, [conn]() mutable { conn.request_stop(); });
    std::mutex changedMu;
    bool changed = false;  // guarded by changedMu
    std::jthread watcher([&, connTok = conn.get_token()] {
      while (!wait(connTok, {}, p.poll) && !connTok.stop_requested()) {
        auto [now, still] = source();
        if (still && now == cfg) continue;
        {
          std::lock_guard lock(changedMu);
          changed = true;
        }
        write(fmt::format("{} 远程服务配置已变更，正在重新连接\n", stamp()));
        conn.request_stop();
        return;
      }
    });
    Session s = serveReverseTunnel(conn.get_token(), cfg, p, log);
    fromGroup.reset();
    fromRun.reset();
    conn.request_stop();
    watcher.join();
    if (runTok.stop_requested()) break;
    bool renewed;
    {
      std::lock_guard lock(changedMu);
      renewed = changed || cfg.group.stop_requested();
    }
    if (renewed) {
      failures = 0;
      continue;
    }

    int count = s.established ? 0 : failures;
    nanoseconds delay = ReconnectDelay(count, fraction());
    const bool denied = s.err && Is(*s.err, errAuthDenied());
    if (denied) {
      auto half = nanoseconds(p.backoffMax) / 2;
      delay = nanoseconds(p.backoffMax) + nanoseconds(static_cast<int64_t>(fraction() * static_cast<double>(half.count())));
    }
    if (s.err && Is(*s.err, errUpgradeRequired())) {
      write(fmt::format("{} {}\n", stamp(), s.err->message));
      Config copy = cfg;
      copy.upgradeRequired = true;
      if (refused) refused(copy);
    } else if (denied) {
      write(fmt::format("{} 远程服务器拒绝使用隧道密钥登录：{}\n", stamp(), s.err->message));
      if (refused) refused(cfg);
    } else if (s.err) {
      write(fmt::format("{} 与远程服务器的连接已断开（{}），{} 后重连\n", stamp(), s.err->message, ShortDuration(delay)));
    } else {
      write(fmt::format("{} 与远程服务器的连接已断开，{} 后重连\n", stamp(), ShortDuration(delay)));
    }
    failures = wait(runTok, cfg.group, delay) ? 0 : count + 1;
  }
  {
    std::lock_guard lock(registryMu);
    running.erase(id);
  }
  run.request_stop();
}

}  // namespace vesk::tunnel
