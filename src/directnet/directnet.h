// The direct network route: for a few outside services, reach the real
// address through the physical network card instead of a proxy tool's virtual
// adapter and fake DNS answers (198.18.0.0/15); fall back to the ordinary
// route whenever that fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/unique_fd.h"

struct x509_st;  // OpenSSL's X509

namespace vesk::directnet {

// The DER bytes of a certificate, which the peer checks compare; empty when
// there is none or it cannot be encoded.
std::string CertDER(x509_st* cert);

using Clock = std::chrono::steady_clock;

// A caller's cancellation and deadline (the counterpart of a Go context).
struct Context {
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  bool Done(Clock::time_point now = Clock::now()) const { return stop.stop_requested() || now >= deadline; }
  // This context, its deadline cut to at most `d` from now.
  Context Within(std::chrono::milliseconds d) const;
};

// The physical network card.
struct Card {
  uint32_t index = 0;
  std::string name;              // interface name, for SO_BINDTODEVICE
  std::string ipv4;              // its address
  std::vector<std::string> dns;  // its DNS servers, in order
  bool operator==(const Card&) const = default;
};

// One interface as the system lists it, for `PickCard`.
struct Adapter {
  uint32_t index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;  // tunnels
  int hwType = 1;             // ARPHRD_*; 65534 (none) for tun and WireGuard
  bool gateway = false;       // holds the default route
  std::vector<std::string> ipv4;
};

// One interface as `getifaddrs` lists it: its flags and every address.
struct Interface {
  std::string name;
  bool up = false, running = false, loopback = false, pointToPoint = false, broadcast = false, multicast = false;
  std::vector<std::string> addrs;  // IPv4 and IPv6, in text form
};
// The system's interfaces in its order; none when listing fails.
std::optional<std::vector<Interface>> ListInterfaces();

// The first usable card with a gateway, else the first usable one.
std::optional<Card> PickCard(const std::vector<Adapter>& adapters, const std::vector<std::string>& dns);
// The system's card: `getifaddrs`, /proc/net/route and resolv.conf.
std::optional<Card> FindDirectNIC();

struct LookupOptions {
  uint16_t port = 53;
  // Asked after the card's own servers; default: two public resolvers.
  std::optional<std::vector<std::string>> extraServers;
  std::chrono::milliseconds perServer{380};
};
// The host's first IPv4 address outside 198.18.0.0/15, asking each server
// through the card; empty when none answers so.
std::string LookupIPv4(const Card& card, const std::string& host, const Context& ctx, const LookupOptions& opts = {});

struct RouteOptions {
  std::function<std::optional<Card>()> probe;                                           // default: FindDirectNIC
  std::function<std::string(const Card&, const std::string& host, const Context&)> lookup;  // default: LookupIPv4
  std::function<Clock::time_point()> now;                                               // default: steady clock
};

// The route cache: the card (searched again 30 s after a search, 5 s after one
// that found none, and at the next use after a direct dial that failed more
// than 5 s after the search) and each host's real address (300 s; 5 s when
// none was found). Thread-safe; background work ends on its own time-outs.
class Routes {
 public:
  explicit Routes(RouteOptions options = {});
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // The one cache of the process.
  static std::shared_ptr<Routes> Process();

  std::optional<Card> Network(const Context& ctx);
  struct Resolved {
    Card card;
    std::string address;  // empty: no real address known
  };
  std::optional<Resolved> Resolve(const Context& ctx, const std::string& host);
  // A direct dial to `address` failed before connecting.
  void NoteDialFailure(const Card& card, const std::string& host, const std::string& address);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Header {
  std::string name;
  std::string value;
};

// A request body read once, in order.
class Body {
 public:
  virtual ~Body() = default;
  // Up to `n` bytes; 0 at the end.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() {}
};
std::shared_ptr<Body> StringBody(std::string data);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::shared_ptr<Body> body;  // none: no body
  int64_t bodySize = -1;       // -1: unknown (sent chunked)
  Context ctx;
  // When set, the response body is handed over piece by piece instead of
  // being collected; an error stops the transfer.
  std::function<Status(std::string_view)> onData;
  // When set, called once with the final response's status and headers
  // before any of its body; an error stops the transfer.
  std::function<Status(long status, const std::vector<Header>& headers)> onHead;
  // When set, called each time the request is handed a connection (new or
  // reused), before any of it is sent.
  std::function<void()> onConnection;
  size_t maxBody = size_t{64} << 20;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (any case), or empty.
  std::string Get(std::string_view name) const;
};

// An HTTP transport that takes the direct route first for the preferred
// domains and the relay domain, and the ordinary route (the environment's
// proxy) for everything else. Safe for concurrent requests.
class Transport {
 public:
  struct Options {
    std::string relayDomain;
    bool pinned = false;  // every host prefers the direct route
    std::chrono::milliseconds handshakeTimeout{1800};
    // Called before every new connection (both routes); an error fails it.
    std::function<Status(const Context&)> before;
    std::shared_ptr<Routes> routes;  // default: the process cache
    // Every new connection goes to this "host:port" instead of the URL's,
    // plainly (never through the card); the URL's name stays the TLS server
    // name and the Host header.
    std::string connectTo;
    // Replaces the certificate checks: called with the server name asked
    // for and the DER of the peer's first certificate during the handshake;
    // an error fails it. No client certificate is sent.
    std::function<Status(std::string_view serverName, std::string_view leafDer)> peerCheck;
    bool compress = true;                      // false: no Accept-Encoding is sent
    std::chrono::milliseconds connectTimeout{0};  // dial and TLS handshake; 0: 30 s
    // From the end of the request (its body sent) to the response head;
    // 0: no limit of its own.
    std::chrono::milliseconds headerTimeout{0};
    // An idle pooled connection older than this is not reused; 0: libcurl's own.
    std::chrono::seconds idleTimeout{0};
  };
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The transport closes the request's body when it is done with it.
  [[nodiscard]] Result<Response> RoundTrip(Request req);
  void SetRelayDomain(std::string_view host);
  // Starts the real-address lookup of a host in the background.
  void Warm(std::string_view host);
  void CloseIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Transport> NewTransport(std::string_view relayDomain);
// Pinned to the direct route, for the host group's peer client; `before`
// runs before each dial with the handshake time-out as its limit.
std::unique_ptr<Transport> RelayTransport(std::chrono::milliseconds handshakeTimeout,
                                          std::function<Status(const Context&)> before);

// A TCP connection to "host:port": direct when allowed, else (or when that
// fails and the context is not done) the ordinary way; keep-alive 30 s.
[[nodiscard]] Result<osutil::UniqueFd> DialContext(const Context& ctx, std::string_view address,
                                                   Routes* routes = nullptr);

// For an outside SSH client: the real address and {"-b", card address}, or
// the host unchanged and no arguments.
struct RouteAnswer {
  std::string address;
  std::vector<std::string> args;
};
RouteAnswer Route(std::string_view host, Routes* routes = nullptr);

// Lower-cased, one trailing dot removed.
std::string Hostname(std::string_view host);
// localhost, *.localhost, *.local, loopback, private, link-local,
// unspecified and 100.64.0.0/10 addresses.
bool IsLocal(std::string_view host);
// VESK_RELAY_DIAL or VESK_HOME set: the direct route is never used.
bool Isolated();
// Whether an interface name or description marks a virtual adapter.
bool IsVirtualAdapter(std::string_view text);

}  // namespace vesk::directnet
