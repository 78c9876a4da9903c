// Keeping the host in step with the relay once the tunnel is up: the
// relay's capabilities (and the STUN list peer links get), the group
// identity, the paired devices the relay lets in, the traffic counters and
// their uploads, and the month's usage served to paired devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "group/relay.h"
#include "relay/relay.h"
#include "relay/stats.h"
#include "server/core/part.h"

namespace vesk::server {

struct GroupPart;

// Whom the statistics belong to; all empty: no valid relay binding.
struct StatsDestination {
  std::string groupId, instance, user, org;
  std::optional<group::Relay> relay;
  bool operator==(const StatsDestination&) const = default;
};

struct RelayCapabilities {
  StatsDestination dest;
  std::chrono::system_clock::time_point expires{};  // the start of time: expired
  std::optional<std::vector<std::string>> urls;     // none differs from an empty list
  int64_t statsV = 0, featureV = 0, usageV = 0;
  bool Valid(const StatsDestination& d, std::chrono::system_clock::time_point now) const {
    return dest == d && now < expires;
  }
};

struct UsageCache {
  StatsDestination dest;
  int64_t revision = 0;
  relay::MonthUsage value;
  std::chrono::system_clock::time_point fetched{}, retry{};  // fetched: zero when never
  // While a refresh runs: closed (set) when it ends.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };
  std::shared_ptr<Done> done;
};

struct RelaySync {
  // The statistics mutex: everything below up to the signals.
  std::mutex mu;
  RelayCapabilities caps;
  StatsDestination dest;
  std::shared_ptr<relay::Stats> remote, lan;  // none before the first use
  bool reporting = false;
  std::shared_ptr<std::stop_source> cancel;  // the upload in progress
  std::shared_ptr<UsageCache> usage;
  // Usage refreshes, each marking its end; joined when the next starts
  // after it, or at the end.
  std::vector<std::pair<std::shared_ptr<UsageCache::Done>, std::jthread>> refreshes;

  // The relay-ready and resynchronisation signals (one slot each).
  std::mutex sigMu;
  std::condition_variable_any sigCv;
  bool ready = false, resync = false, devicesChanged = false;  // guarded by sigMu

  // Fixed times of the watch; tests shorten them.
  std::chrono::milliseconds deviceRetry{60000}, fetchRetry{60000};
  std::chrono::seconds unsupportedWait{3600};
  relay::Clock now = std::chrono::system_clock::now;
  std::chrono::milliseconds firstWait{800};
  // `isDirectRemoteAddr` of the files area, set by the service.
  std::function<bool(std::string_view addr)> directAddr;

  ~RelaySync();
};

// The tunnel-connected signal: the relay-ready and resynchronisation slots.
void RelayReady(GroupPart& s);

// `relayDestination`, `updateStats`, `requestStats`, `saveStats`, `flushStats`.
StatsDestination RelayDestination(GroupPart& s);
void UpdateStats(GroupPart& s);
std::shared_ptr<relay::Stats> RequestStats(GroupPart& s, const Request& r);
void SaveStats(GroupPart& s);
void FlushStats(GroupPart& s, const tunnel::Context& ctx);

// `refreshCapabilities`: the delay until the next refresh.
std::chrono::milliseconds RefreshCapabilities(GroupPart& s, const tunnel::Context& ctx);
// `stunURLs`: what a new peer link hands `remotep2p::ConfiguredSTUNURLs`
// (none: its built-in servers; empty: no STUN server).
std::optional<std::vector<std::string>> StunList(GroupPart& s);
// `refreshIdentity`: the group identity from the relay.
void RefreshIdentity(GroupPart& s, const tunnel::Context& ctx);

// Under `s.sync.mu`: runs `fn` as a task of its own that ends by setting
// `done` (made when null).
void StartRefresh(GroupPart& s, std::string_view name, std::function<void()> fn,
                  std::shared_ptr<UsageCache::Done> done = nullptr);

// "同步远程服务" until `st` stops.
void WatchRelay(GroupPart& s, std::stop_token st);

// POST /api/remote/usage: the month's figures for a paired device.
void RemoteUsageAPI(GroupPart& s, ReqCtx& c);

// Wires the statistics into the gates and the relay endpoints, and
// installs POST /api/remote/usage.
void BuildRelaySync(GroupPart& s);

}  // namespace vesk::server
