// Direct links between hosts of a group: the addresses a host publishes for
// its TLS entry on the local network, and how another host probes, ranks,
// caches and falls back from them. The link itself lives in `Group`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "directnet/directnet.h"
#include "group/peer.h"
#include "jsx/jsx.h"

namespace vesk::group {

inline constexpr std::chrono::milliseconds kProbeBound{750};
inline constexpr std::chrono::milliseconds kProbeGrace{35};
inline constexpr std::chrono::milliseconds kDirectDialTimeout{1200};
inline constexpr std::chrono::seconds kDirectIdleTimeout{90};
inline constexpr std::chrono::milliseconds kDirectHeaderDefault{10000};
inline constexpr std::chrono::seconds kDirectLife{120};
inline constexpr std::chrono::seconds kRelayLife{8};
inline constexpr std::chrono::seconds kDirectCooldown{20};
inline constexpr size_t kMaxDirectAddrs = 16;

// A timer of the direct links; destroying it stops it, and once the
// destructor returned its callback never runs (it waits for one running).
class DirectTimer {
 public:
  virtual ~DirectTimer() = default;
};

// The clock and timers of probing and of the link cache; tests replace them
// so that outcomes follow the order of events, not wall-clock margins.
struct DirectClock {
  std::function<directnet::Clock::time_point()> now;
  // Calls `fire` once, on another thread, after `d`.
  std::function<std::unique_ptr<DirectTimer>(directnet::Clock::duration d, std::function<void()> fire)> after;
  // The steady clock and one timer thread for the process.
  static DirectClock Real();
};

// What a probe saw, for measurements.
struct ProbeTrace {
  directnet::Clock::time_point started, winnerAnswered, returned;
  int winner = -1;
};

// `probeDirect`: the best-ranked candidate whose TLS handshake for
// `hostName` passes `check`, within `kProbeBound`; one answering first wins
// only when no better one answers within `kProbeGrace` of it. "" for none.
std::string probeDirect(const directnet::Context& ctx, const std::string& hostName,
                        const std::vector<std::string>& candidates, const PeerCheck& check, const DirectClock& clock,
                        ProbeTrace* trace = nullptr);

// The time-out test of host requests: a deadline, a passed I/O deadline or
// a time-out of the transport.
bool IsTimeoutError(const Error& e);

// One host's link as the group summary and the doctor report read it.
struct DirectHostStatus {
  std::string id;
  int64_t slot = 0;
  std::string name;
  bool me = false;
  std::vector<std::string> candidates;
  std::string mode;    // "direct", "relay" or a stored mode; "" for none
  std::string active;  // the address in use while "direct"
};
jsx::ObjectPtr ToJSON(const DirectHostStatus& s);

// What `ResolveStreamTransport` hands out for a body that cannot be rebuilt
// or a WebSocket.
struct StreamTransport {
  std::string base;  // "https://" and the target's relay host name
  PeerClient client;
  bool direct = false;
  // Drops the address in use (a direct WebSocket broke); none on the relay.
  std::function<void()> invalidate;
  // The direct address in use now; "" on the relay.
  std::function<std::string()> active;
};

// ---- publishing this host's addresses -----------------------------------------

// One network interface as the ranking reads it.
struct DirectInterface {
  std::string name;
  bool up = false, broadcast = false, loopback = false, pointToPoint = false, multicast = false, running = false;
  std::vector<std::string> addrs;  // IP addresses in text form
  std::string hardwarePort;        // the platform's label; Linux has none
};

bool isIgnoredNIC(std::string_view name, std::string_view hardwarePort);
int directTier(std::string_view name, std::string_view hardwarePort);
// "ip:port" (IPv6 in brackets) of the usable private addresses, best first.
std::vector<std::string> SortAndFilterDirectAddrs(const std::vector<DirectInterface>& nics, int port);
// The machine's interfaces through `SortAndFilterDirectAddrs`.
std::vector<std::string> CollectDirectAddrs(int port);
// Literal IP and port 1-65535 only, in canonical form, no duplicates, at
// most `kMaxDirectAddrs`, order kept.
std::vector<std::string> CleanDirectAddrs(const std::vector<std::string>& list);
// A JSON array's members through `Str`, then `CleanDirectAddrs`.
std::vector<std::string> parseDirectAny(const jsx::Value& v);

}  // namespace vesk::group
