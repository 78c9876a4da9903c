// The card search, the real-address cache, DNS through the card and the
// direct TCP dial.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "directnet/directnet.h"
#include "directnet/sockets.h"

namespace vesk::directnet {
namespace {

constexpr std::string_view kVirtualWords[] = {
    "wintun", "wireguard", "tap-", "tap ", "clash", "mihomo", "tailscale", "hyper-v", "wsl", "vethernet",
    "zerotier", "sing-box", "shadowrocket", "virtualbox", "vmware", "loopback", "utun", "openvpn", "nordlynx",
    "meta",
};
// Linux names of tunnels, bridges and container links.
constexpr std::string_view kVirtualPrefixes[] = {"tun", "tap", "wg", "veth", "docker", "br-", "virbr", "vboxnet",
                                                 "vmnet", "zt", "lxc", "lxd", "cni", "podman", "ts"};

// Public resolvers reachable without the proxy.
const std::vector<std::string> kPublicResolvers = {"223.5.5.5", "119.29.29.29"};

std::optional<uint32_t> parseIPv4(std::string_view s) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool inFakeRange(uint32_t ip) { return (ip & 0xfffe0000u) == 0xc6120000u; }  // 198.18.0.0/15
bool isLoopback(uint32_t ip) { return (ip >> 24) == 127; }
bool isLinkLocal(uint32_t ip) { return (ip & 0xffff0000u) == 0xa9fe0000u; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// IPv4 name servers of the system: systemd-resolved's upstream list when it
// runs (its stub in /etc/resolv.conf is a loopback address), else resolv.conf.
std::vector<std::string> systemDNS() {
  std::vector<std::string> out;
  for (const char* path : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}) {
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;
      if (key != "nameserver") continue;
      auto ip = parseIPv4(value);
      if (!ip || isLoopback(*ip) || inFakeRange(*ip)) continue;
      out.push_back(value);
    }
    if (!out.empty()) break;
  }
  return out;
}

// Interfaces holding the default route, from /proc/net/route.
std::vector<std::string> gatewayInterfaces() {
  std::vector<std::string> out;
  std::istringstream in(readFile("/proc/net/route"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    f >> iface >> dest >> gw >> flags;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest == "00000000" && (fl & 0x2) != 0) out.push_back(iface);  // RTF_GATEWAY
  }
  return out;
}

int hwTypeOf(const std::string& name) {
  std::string t = readFile("/sys/class/net/" + name + "/type");
  return t.empty() ? 1 : std::atoi(t.c_str());
}

struct Signal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  void Close() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
  // True when closed; false when the context ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock l(mu);
    if (ctx.deadline == Clock::time_point::max()) return cv.wait(l, ctx.stop, [&] { return done; });
    return cv.wait_until(l, ctx.stop, ctx.deadline, [&] { return done; });
  }
};

struct Answer {
  std::shared_ptr<Signal> ready = std::make_shared<Signal>();
  std::string address;
  Clock::time_point validUntil{};  // zero while the lookup runs
};

bool sameCard(const std::optional<Card>& a, const std::optional<Card>& b) {
  if (!a || !b) return !a && !b;
  return a->index == b->index && a->ipv4 == b->ipv4;
}

}  // namespace

Context Context::Within(std::chrono::milliseconds d) const {
  Context c = *this;
  auto limit = Clock::now() + d;
  if (limit < c.deadline) c.deadline = limit;
  return c;
}

bool IsVirtualAdapter(std::string_view text) {
  const std::string lower = AsciiLower(text);
  for (std::string_view w : kVirtualWords)
    if (lower.find(w) != std::string::npos) return true;
  for (std::string_view p : kVirtualPrefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

std::optional<Card> PickCard(const std::vector<Adapter>& adapters, const std::vector<std::string>& dns) {
  std::optional<Card> first;
  for (const Adapter& a : adapters) {
    if (!a.up || a.loopback || a.pointToPoint || a.hwType == 65534 || a.hwType == 772) continue;
    if (IsVirtualAdapter(a.name)) continue;
    std::string addr;
    for (const std::string& s : a.ipv4) {
      auto ip = parseIPv4(s);
      if (ip && !isLoopback(*ip) && !isLinkLocal(*ip) && !inFakeRange(*ip)) {
        addr = s;
        break;
      }
    }
    if (addr.empty()) continue;
    Card c{a.index, a.name, addr, dns};
    if (a.gateway) return c;
    if (!first) first = std::move(c);
  }
  return first;
}

std::optional<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Interface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string name = it->ifa_name;
    auto found = std::find_if(out.begin(), out.end(), [&](const Interface& x) { return x.name == name; });
    if (found == out.end()) {
      const unsigned f = it->ifa_flags;
      out.push_back({.name = name,
                     .up = (f & IFF_UP) != 0,
                     .running = (f & IFF_RUNNING) != 0,
                     .loopback = (f & IFF_LOOPBACK) != 0,
                     .pointToPoint = (f & IFF_POINTOPOINT) != 0,
                     .broadcast = (f & IFF_BROADCAST) != 0,
                     .multicast = (f & IFF_MULTICAST) != 0});
      found = out.end() - 1;
    }
    if (it->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) found->addrs.emplace_back(buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) found->addrs.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<Card> FindDirectNIC() {
  auto list = ListInterfaces();
  if (!list) return std::nullopt;
  std::vector<Adapter> adapters;
  std::vector<std::string> gws = gatewayInterfaces();
  for (const Interface& it : *list) {
    Adapter a;
    for (const std::string& addr : it.addrs)
      if (addr.find(':') == std::string::npos) a.ipv4.push_back(addr);
    if (a.ipv4.empty()) continue;
    a.index = ::if_nametoindex(it.name.c_str());
    a.name = it.name;
    a.up = it.up && it.running;
    a.loopback = it.loopback;
    a.pointToPoint = it.pointToPoint;
    a.hwType = hwTypeOf(it.name);
    a.gateway = std::find(gws.begin(), gws.end(), it.name) != gws.end();
    adapters.push_back(std::move(a));
  }
  return PickCard(adapters, systemDNS());
}

// --- DNS through the card -------------------------------------------------

namespace {

std::string dnsQuery(uint16_t id, const std::string& host) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  size_t i = 0;
  while (i < host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    size_t len = dot - i;
    if (len == 0 || len > 63) return {};
    q += static_cast<char>(len);
    q += host.substr(i, len);
    i = dot + 1;
  }
  q += '\0';
  q += std::string("\x00\x01\x00\x01", 4);  // A, IN
  return q;
}

bool skipName(std::string_view m, size_t& i) {
  for (int hops = 0; hops < 128 && i < m.size(); ++hops) {
    uint8_t len = static_cast<uint8_t>(m[i]);
    if (len == 0) {
      ++i;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      i += 2;
      return i <= m.size();
    }
    i += 1 + len;
  }
  return false;
}

uint16_t u16(std::string_view m, size_t i) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[i]) << 8) | static_cast<uint8_t>(m[i + 1]));
}

// The first A record outside the fake range.
std::string realIPv4(std::string_view m, uint16_t id) {
  if (m.size() < 12 || u16(m, 0) != id || (static_cast<uint8_t>(m[2]) & 0x80) == 0) return {};
  if ((static_cast<uint8_t>(m[3]) & 0x0f) != 0) return {};
  uint16_t qd = u16(m, 4), an = u16(m, 6);
  size_t i = 12;
  for (uint16_t k = 0; k < qd; ++k) {
    if (!skipName(m, i) || i + 4 > m.size()) return {};
    i += 4;
  }
  for (uint16_t k = 0; k < an; ++k) {
    if (!skipName(m, i) || i + 10 > m.size()) return {};
    uint16_t type = u16(m, i), cls = u16(m, i + 2), len = u16(m, i + 8);
    i += 10;
    if (i + len > m.size()) return {};
    if (type == 1 && cls == 1 && len == 4) {
      uint32_t ip = (uint32_t(uint8_t(m[i])) << 24) | (uint32_t(uint8_t(m[i + 1])) << 16) |
                    (uint32_t(uint8_t(m[i + 2])) << 8) | uint32_t(uint8_t(m[i + 3]));
      if (!inFakeRange(ip)) {
        char buf[INET_ADDRSTRLEN];
        in_addr a{htonl(ip)};
        ::inet_ntop(AF_INET, &a, buf, sizeof buf);
        return buf;
      }
    }
    i += len;
  }
  return {};
}

std::string askServer(const Card& card, const std::string& server, uint16_t port, const std::string& host,
                      Clock::time_point deadline) {
  auto sock = OpenCardSocket(card, SOCK_DGRAM);
  if (!sock) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return {};
  if (::connect(sock->Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  static thread_local std::mt19937 rng{std::random_device{}()};
  uint16_t id = static_cast<uint16_t>(rng());
  std::string q = dnsQuery(id, host);
  if (q.empty() || ::send(sock->Get(), q.data(), q.size(), 0) < 0) return {};
  char buf[1500];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{sock->Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    ssize_t n = ::recv(sock->Get(), buf, sizeof buf, 0);
    if (n < 0) return {};
    std::string_view m(buf, static_cast<size_t>(n));
    if (m.size() >= 2 && u16(m, 0) != id) continue;  // a stray answer
    return realIPv4(m, id);
  }
}

}  // namespace

std::string LookupIPv4(const Card& card, const std::string& host, const Context& ctx, const LookupOptions& opts) {
  std::vector<std::string> servers = card.dns;
  const auto& extra = opts.extraServers ? *opts.extraServers : kPublicResolvers;
  servers.insert(servers.end(), extra.begin(), extra.end());
  for (const std::string& s : servers) {
    if (ctx.Done()) return {};
    Context one = ctx.Within(opts.perServer);
    std::string ip = askServer(card, s, opts.port, host + ".", one.deadline);
    if (!ip.empty()) return ip;
  }
  return {};
}

// --- the route cache ------------------------------------------------------

struct Routes::State : std::enable_shared_from_this<Routes::State> {
  RouteOptions opts;
  std::mutex mu;
  std::optional<Card> card;                // guarded by mu
  Clock::time_point validUntil{};          // guarded by mu
  std::shared_ptr<Signal> probing;         // guarded by mu
  std::map<std::string, Answer> answers;   // guarded by mu

  void startRefreshLocked() {
    if (probing) return;
    probing = std::make_shared<Signal>();
    std::thread([self = shared_from_this(), sig = probing] {
      std::optional<Card> found = self->opts.probe();
      {
        std::lock_guard l(self->mu);
        bool changed = !sameCard(found, self->card) || (found && self->card && found->dns != self->card->dns);
        if (changed) {
          self->card = found;
          self->answers.clear();
        }
        self->validUntil = self->opts.now() + (found ? std::chrono::seconds(30) : std::chrono::seconds(5));
        self->probing.reset();
      }
      sig->Close();
    }).detach();
  }
};

Routes::Routes(RouteOptions o) : state_(std::make_shared<State>()) {
  if (!o.probe) o.probe = [] { return FindDirectNIC(); };
  if (!o.lookup)
    o.lookup = [](const Card& c, const std::string& h, const Context& ctx) { return LookupIPv4(c, h, ctx); };
  if (!o.now) o.now = [] { return Clock::now(); };
  state_->opts = std::move(o);
}

Routes::~Routes() = default;

std::shared_ptr<Routes> Routes::Process() {
  static std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  return routes;
}

std::optional<Card> Routes::Network(const Context& ctx) {
  std::shared_ptr<Signal> wait;
  {
    std::lock_guard l(state_->mu);
    if (state_->opts.now() < state_->validUntil) return state_->card;
    state_->startRefreshLocked();
    if (state_->card) return state_->card;  // a stale card serves while the search runs
    wait = state_->probing;
  }
  if (!wait || !wait->Wait(ctx)) return std::nullopt;
  std::lock_guard l(state_->mu);
  return state_->card;
}

std::optional<Routes::Resolved> Routes::Resolve(const Context& ctx, const std::string& host) {
  std::optional<Card> card = Network(ctx);
  if (!card) return std::nullopt;
  if (auto ip = parseIPv4(host)) {
    if (inFakeRange(*ip)) return std::nullopt;
    return Resolved{*card, host};
  }
  if (host.find(':') != std::string::npos) return std::nullopt;  // IPv6 literal
  std::shared_ptr<Signal> ready;
  {
    std::lock_guard l(state_->mu);
    if (!sameCard(card, state_->card)) return std::nullopt;
    auto now = state_->opts.now();
    auto it = state_->answers.find(host);
    bool fresh = it != state_->answers.end() &&
                 (it->second.validUntil == Clock::time_point{} || now < it->second.validUntil);
    if (!fresh) {
      std::erase_if(state_->answers, [&](const auto& kv) {
        return kv.second.validUntil != Clock::time_point{} && now >= kv.second.validUntil;
      });
      Answer& a = state_->answers[host];
      a = Answer{};
      ready = a.ready;
      std::thread([self = state_, c = *card, host, sig = ready] {
        Context lookupCtx;
        lookupCtx.deadline = Clock::now() + std::chrono::milliseconds(1200);
        std::string addr = self->opts.lookup(c, host, lookupCtx);
        {
          std::lock_guard l(self->mu);
          auto it = self->answers.find(host);
          if (it != self->answers.end() && it->second.ready == sig && sameCard(c, self->card)) {
            it->second.address = addr;
            it->second.validUntil =
                self->opts.now() + (addr.empty() ? std::chrono::seconds(5) : std::chrono::seconds(300));
          }
        }
        sig->Close();
      }).detach();
    } else {
      ready = it->second.ready;
    }
  }
  if (!ready->Wait(ctx)) return std::nullopt;
  std::lock_guard l(state_->mu);
  auto it = state_->answers.find(host);
  if (!sameCard(card, state_->card) || it == state_->answers.end() || it->second.ready != ready)
    return Resolved{*card, ""};
  return Resolved{*card, it->second.address};
}

void Routes::NoteDialFailure(const Card& card, const std::string& host, const std::string& address) {
  std::lock_guard l(state_->mu);
  if (!sameCard(card, state_->card)) return;
  auto it = state_->answers.find(host);
  if (it != state_->answers.end() && it->second.address == address) state_->answers.erase(it);
  // A failure long after the search hints that the network changed.
  if (state_->validUntil - state_->opts.now() < std::chrono::seconds(25)) state_->validUntil = state_->opts.now();
}

// --- hosts ----------------------------------------------------------------

std::string Hostname(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return AsciiLower(host);
}

bool IsLocal(std::string_view hostIn) {
  std::string host = Hostname(hostIn);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  std::optional<uint32_t> v4 = parseIPv4(host);
  if (!v4) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      v4 = (uint32_t(a6.s6_addr[12]) << 24) | (uint32_t(a6.s6_addr[13]) << 16) | (uint32_t(a6.s6_addr[14]) << 8) |
           uint32_t(a6.s6_addr[15]);
    } else {
      bool uniqueLocal = (a6.s6_addr[0] & 0xfe) == 0xfc;
      return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6) || uniqueLocal;
    }
  }
  uint32_t ip = *v4;
  return isLoopback(ip) || ip == 0 || (ip >> 24) == 10 || (ip & 0xfff00000u) == 0xac100000u ||
         (ip & 0xffff0000u) == 0xc0a80000u || isLinkLocal(ip) || (ip & 0xffc00000u) == 0x64400000u;
}

bool Isolated() {
  for (const char* name : {"VESK_RELAY_DIAL", "VESK_HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// --- dialing --------------------------------------------------------------

namespace {

Status connectWithin(int fd, const sockaddr* addr, socklen_t len, const Context& ctx) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return Fail(Error::FromErrno("connect", errno));
    for (;;) {
      auto now = Clock::now();
      if (ctx.Done(now)) return Fail(Code::kTimeout, "connect: 连接超时");
      auto left = ctx.deadline == Clock::time_point::max()
                      ? 200
                      : std::min<long long>(200, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     ctx.deadline - now).count() + 1);
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
      if (r > 0) break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return Fail(Error::FromErrno("connect", err));
  }
  ::fcntl(fd, F_SETFL, flags);
  SetKeepAlive(fd);
  return {};
}

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return !port.empty();
}

Result<osutil::UniqueFd> dialPhysical(const Context& outer, const std::string& host, const std::string& port,
                                      Routes& routes) {
  Context ctx = outer.Within(std::chrono::milliseconds(1800));
  auto resolved = routes.Resolve(ctx, Hostname(host));
  if (!resolved || resolved->address.empty()) return Fail(Code::kUnavailable, "物理网卡未取得真实地址");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  ::inet_pton(AF_INET, resolved->address.c_str(), &to.sin_addr);
  auto sock = OpenCardSocket(resolved->card, SOCK_STREAM);
  if (!sock) return Fail(sock.error());
  Status st = connectWithin(sock->Get(), reinterpret_cast<sockaddr*>(&to), sizeof to, ctx);
  if (!st) {
    routes.NoteDialFailure(resolved->card, Hostname(host), resolved->address);
    return Fail(st.error());
  }
  return std::move(*sock);
}

Result<osutil::UniqueFd> dialOrdinary(const Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Code::kUnavailable, "lookup " + host + ": " + ::gai_strerror(rc));
  Error last(Code::kUnavailable, "dial " + host + ": 没有可用的地址");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    osutil::UniqueFd sock(fd);
    Status st = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, ctx);
    if (st) {
      ::freeaddrinfo(res);
      return sock;
    }
    last = st.error();
    if (ctx.Done()) break;
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

}  // namespace

Result<osutil::UniqueFd> DialContext(const Context& ctx, std::string_view address, Routes* routes) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return Fail(Code::kInvalid, "地址无效：" + std::string(address));
  if (!Isolated() && !IsLocal(host)) {
    Routes& r = routes != nullptr ? *routes : *Routes::Process();
    auto direct = dialPhysical(ctx, host, port, r);
    if (direct) return direct;
    if (ctx.Done()) return Fail(direct.error());
  }
  return dialOrdinary(ctx, host, port);
}

RouteAnswer Route(std::string_view hostIn, Routes* routes) {
  std::string host(hostIn);
  if (Isolated() || IsLocal(host)) return {host, {}};
  Routes& r = routes != nullptr ? *routes : *Routes::Process();
  Context ctx;
  ctx.deadline = Clock::now() + std::chrono::milliseconds(1800);
  auto resolved = r.Resolve(ctx, Hostname(host));
  if (!resolved || resolved->address.empty()) return {host, {}};
  return {resolved->address, {"-b", resolved->card.ipv4}};
}

}  // namespace vesk::directnet
