// The relay watch ("同步远程服务"), the relay's capabilities and the STUN
// list, and the service's side of the traffic counters.
#include "server/group/tunnel_sync.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/log.h"
#include "base/safe.h"
#include "config/config.h"
#include "relay/enroll.h"
#include "server/group/group_life.h"
#include "server/group/part.h"
#include "server/group/reconcile.h"

namespace vesk::server {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Refresh tasks take `mu` themselves (`UpdateStats` does), so joining them under the lock could
// wait forever; the list is swapped out first.
RelaySync::~RelaySync() {
  std::vector<std::pair<std::shared_ptr<UsageCache::Done>, std::jthread>> running;
  {
    std::lock_guard lock(mu);
    running.swap(refreshes);
  }
  running.clear();  // joins them
}

void RelayReady(GroupPart& s) {
  std::lock_guard lock(s.sync.sigMu);
  s.sync.ready = true;
  s.sync.resync = true;
  s.sync.sigCv.notify_all();
}

// A relay alone is not enough: without a valid identity the host counts under the empty
// destination. A group without an organisation has an empty `org`.
StatsDestination RelayDestination(GroupPart& s) {
  if (!s.hostGroup) return {};
  group::Binding b = s.hostGroup->Binding();
  if (!b.relay || !b.identity.Valid()) return {};
  return {b.groupId, b.identity.instanceId, b.identity.userId, b.identity.orgId.value_or(""), b.relay};
}

namespace {

// The relay is not part of the file name, so a destination that differs only there gets the same
// file again; `UpdateStats` therefore saves the old counters before it opens new ones.
std::shared_ptr<relay::Stats> openStats(RelaySync& w, const StatsDestination& d, std::string_view scope) {
  return std::make_shared<relay::Stats>(
      config::Home() + "/" + relay::TrafficFileName(d.groupId, d.instance, d.user, d.org, scope), std::string(scope),
      w.now);
}

// Only an explicit false turns the statistics off; a missing or non-boolean setting counts as
// true.
bool statsWanted(GroupPart& s) {
  if (!s.cfg) return true;
  const jsx::Value v = s.cfg->Raw("p2pStats");
  const bool* b = v.AsBool();
  return !b || *b;
}

// The address part of "host:port" or "[v6]:port".
std::string_view hostOf(std::string_view addr) {
  // The last colon is the port's, as IPv6 has colons of its own: "[fe80::1]:7721" gives "fe80::1".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  std::string_view h = addr.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return h;
}

bool sameIP(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view addr) {
    std::string h(hostOf(addr));
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return std::string(reinterpret_cast<char*>(&v4), 4);
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
      std::string raw(reinterpret_cast<char*>(&v6), 16);
      if (IN6_IS_ADDR_V4MAPPED(&v6)) return raw.substr(12);
      return raw;
    }
    return h;
  };
  return !a.empty() && !b.empty() && norm(a) == norm(b);
}

}  // namespace

// Brings counters, reporting and the upload in progress into line with the current binding,
// settings and capabilities. It locks `mu`, so the caller must not hold it.
void UpdateStats(GroupPart& s) {
  RelaySync& w = s.sync;
  const StatsDestination d = RelayDestination(s);
  std::lock_guard lock(w.mu);
  // On first use the destination may equal the default empty one, hence the second test.
  if (d != w.dest || !w.remote) {
    w.usage.reset();
    if (w.cancel) w.cancel->request_stop();
    // The one save done under the statistics mutex.
    for (const auto& old : {w.remote, w.lan})
      if (old) (void)old->Save();
    w.remote = openStats(w, d, "remote");
    w.lan = openStats(w, d, "local");
    w.dest = d;
    w.reporting = false;
    w.cancel.reset();
  }
  // Hours are kept while the capabilities of this destination are still unknown, and given up once
  // they are known without `statsV` 1. Uploading asks for more: capabilities that are known,
  // unexpired and at `statsV` 1. Between binding and the first refresh, `wanted` is thus true and
  // `reporting` false.
  const bool wanted = !d.groupId.empty() && statsWanted(s) && (w.caps.dest != d || w.caps.statsV == 1);
  w.reporting = wanted && w.caps.Valid(d, w.now()) && w.caps.statsV == 1;
  if (!wanted && w.cancel) w.cancel->request_stop();
  const bool legacy = w.caps.featureV != 1;
  w.remote->SetReporting(wanted, legacy);
  w.lan->SetReporting(wanted, legacy);
}

std::shared_ptr<relay::Stats> RequestStats(GroupPart& s, const Request& r) {
  RelaySync& w = s.sync;
  bool remote = r.tunneled;
  if (!remote) {
    if (!w.directAddr || !w.directAddr(r.remote)) return nullptr;  // loopback, public, the admin socket
    if (sameIP(r.local, r.remote)) return nullptr;                  // the host talking to itself
  }
  // Run for each counted request, so a changed setting or binding takes effect with the next one;
  // it also opens both counters, so neither is null below.
  UpdateStats(s);
  std::lock_guard lock(w.mu);
  return remote ? w.remote : w.lan;
}

// The pointers are copied so that the disk writes do not hold the statistics mutex. A failure of
// the first counter does not keep the second from being saved.
void SaveStats(GroupPart& s) {
  std::shared_ptr<relay::Stats> remote, lan;
  {
    std::lock_guard lock(s.sync.mu);
    remote = s.sync.remote;
    lan = s.sync.lan;
  }
  bool failed = false;
  for (const auto& st : {remote, lan})
    if (st && !st->Save()) failed = true;
  if (failed) Log("流量统计保存失败");
}

void FlushStats(GroupPart& s, const tunnel::Context& ctx) {
  UpdateStats(s);
  RelaySync& w = s.sync;
  std::shared_ptr<relay::Stats> remote, lan;
  StatsDestination d;
  // A stop source of this upload's own, published in `w.cancel`, lets `UpdateStats` break off the
  // upload when the destination changes or the statistics are turned off.
  auto scope = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(w.mu);
    if (!w.reporting) return;
    w.cancel = scope;
    remote = w.remote;
    lan = w.lan;
    d = w.dest;
  }
  // Passes the caller's stop on to the upload, at once if it was already requested.
  std::stop_callback parent(ctx.stop, [scope] { scope->request_stop(); });
  tunnel::Context c{.stop = scope->get_token(), .deadline = ctx.deadline};
  c = c.Within(30s);
  if (d.relay) {
    (void)remote->Flush(c, *d.relay);
    (void)lan->Flush(c, *d.relay);
  }
  scope->request_stop();
  std::lock_guard lock(w.mu);
  // `UpdateStats` may have cleared the slot and another upload filled it meanwhile, so only this
  // upload's own scope is removed.
  if (w.cancel == scope) w.cancel.reset();
}

// The destination is read once before the fetch and stored with the answer; if the binding changes
// meanwhile, `Valid` rejects the entry.
milliseconds RefreshCapabilities(GroupPart& s, const tunnel::Context& ctx) {
  RelaySync& w = s.sync;
  const StatsDestination d = RelayDestination(s);
  if (d.groupId.empty() || !d.relay) return w.fetchRetry;
  auto got = relay::FetchCapabilities(ctx, d.instance, *d.relay);
  milliseconds delay;
  if (!got && tunnel::Is(got.error(), relay::errUnsupported())) {
    std::lock_guard lock(w.mu);
    // Cached with all versions 0, so `UpdateStats` stops keeping hours for this relay.
    w.caps = RelayCapabilities{.dest = d, .expires = w.now() + 1h};
    delay = w.unsupportedWait;
  } else if (!got) {
    // The cached capabilities stay in use until they expire.
    return w.fetchRetry;
  } else {
    // A ttl of 7200 is cut to 3600 s, one of 30 stays 30 s. The cache expires after the same
    // delay, just as the next refresh falls due.
    delay = std::min(std::chrono::duration_cast<milliseconds>(config::Tick(std::chrono::seconds(got->ttl))),
                     milliseconds(3600s));
    std::lock_guard lock(w.mu);
    w.caps = RelayCapabilities{.dest = d, .expires = w.now() + delay, .urls = got->stunUrls,
                               .statsV = got->statsV, .featureV = got->featureV, .usageV = got->usageV};
  }
  UpdateStats(s);
  return delay;
}

std::optional<std::vector<std::string>> StunList(GroupPart& s) {
  RelayCapabilities caps;
  {
    std::lock_guard lock(s.sync.mu);
    caps = s.sync.caps;
  }
  // An empty list from the relay is an answer too and is returned; only a missing one falls
  // through to the rules below.
  if (caps.Valid(RelayDestination(s), s.sync.now()) && caps.urls) return caps.urls;
  // A relay of its own, or a second-generation one, gives peer links no
  // public STUN server.
  if (auto r = s.hostGroup ? s.hostGroup->Relay() : std::nullopt;
      r && (r->domain != relay::Enroller::kDefaultDomain || r->tunnel.protocol >= 2))
    return std::vector<std::string>{};
  return std::nullopt;
}

// Asks the relay of one binding snapshot and hands that same group and relay to `SetIdentity`.
// When it returns false, voice settings, statistics and overview stay untouched.
void RefreshIdentity(GroupPart& s, const tunnel::Context& ctx) {
  if (!s.hostGroup) return;
  group::Binding b = s.hostGroup->Binding();
  if (!b.relay) return;
  auto id = relay::FetchIdentity(ctx, b.groupId, *b.relay);
  if (!id) {
    if (!tunnel::Is(id.error(), tunnel::errUpgradeRequired())) return;
    if (s.tunnel.upgradeRequired) s.tunnel.upgradeRequired(b.groupId);
  } else if (s.hostGroup->SetIdentity(b.groupId, *b.relay, *id)) {
    EnforceVoiceIdentity(s);
    UpdateStats(s);
  } else {
    return;
  }
  PokeOverview(s);
}

namespace {

// True means nothing is left to retry, which includes a host without a group or a device store.
bool publishDevices(GroupPart& s, const tunnel::Context& ctx) {
  if (!s.hostGroup || !s.paired) return true;
  return bool(relay::SyncDevices(ctx, *s.hostGroup, *s.paired));
}

}  // namespace

// One thread does all relay work here, one event per round, in the order of the branches below. An
// event passed over keeps its flag or its due time, so the next round takes it up without waiting.
void WatchRelay(GroupPart& s, std::stop_token st) {
  using Steady = std::chrono::steady_clock;
  RelaySync& w = s.sync;
  const tunnel::Context ctx{.stop = st};
  // The paired-device store's signal, passed on to this loop's own.
  struct Listening {
    // The callback refers to this loop's state, so it is removed on every way out of the function.
    devices::Signal* signal = nullptr;
    ~Listening() {
      if (signal) signal->Listen(nullptr);
    }
  } listening;
  if (s.paired) {
    listening.signal = &s.paired->Changes();
    listening.signal->Listen([&w] {
      std::lock_guard lock(w.sigMu);
      w.devicesChanged = true;
      w.sigCv.notify_all();
    });
  }
  const auto tickEvery = std::chrono::duration_cast<Steady::duration>(config::Tick(5min));
  Steady::time_point tick = Steady::now() + tickEvery;
  // Both are unset until the relay is ready; up to then only the tick wakes the loop by time.
  std::optional<Steady::time_point> capsAt, retryAt;
  bool ready = false;
  // An earlier retry is dropped first, so at most one is pending.
  auto publish = [&] {
    retryAt.reset();
    if (!publishDevices(s, ctx)) retryAt = Steady::now() + w.deviceRetry;
  };
  while (!st.stop_requested()) {
    bool gotReady = false, gotDevices = false;
    {
      std::unique_lock lock(w.sigMu);
      Steady::time_point until = tick;
      for (const auto& t : {capsAt, retryAt})
        if (t) until = std::min(until, *t);
      w.sigCv.wait_until(lock, st, until, [&] { return w.ready || w.devicesChanged; });
      if (st.stop_requested()) return;
      gotReady = std::exchange(w.ready, false);
      // Left set when the ready signal came too; the next round handles it.
      if (!gotReady) gotDevices = std::exchange(w.devicesChanged, false);
    }
    const Steady::time_point now = Steady::now();
    if (gotReady) {
      // The identity comes first, since `RefreshCapabilities` finds no destination without a valid
      // one.
      RefreshIdentity(s, ctx);
      ready = true;
      capsAt = Steady::now() + RefreshCapabilities(s, ctx);
      publish();
    } else if (gotDevices) {
      // A change before the relay is ready can be dropped: the ready branch publishes the devices
      // anyway.
      if (ready) publish();
    } else if (capsAt && now >= *capsAt) {
      capsAt.reset();
      group::Binding b = s.hostGroup ? s.hostGroup->Binding() : group::Binding{};
      if (!b.relay) {
        // With the relay gone, capabilities are not asked again until the next ready signal.
        ready = false;
      } else if (!b.identity.Valid()) {
        RefreshIdentity(s, ctx);
        capsAt = Steady::now() + RefreshCapabilities(s, ctx);
        publish();
      } else {
        capsAt = Steady::now() + RefreshCapabilities(s, ctx);
      }
    } else if (retryAt && now >= *retryAt) {
      publish();
    } else if (now >= tick) {
      // Counted from now, so missed ticks are not made up.
      tick = now + tickEvery;
      FlushStats(s, ctx);
    }
  }
}

void StartRefresh(GroupPart& s, std::string_view name, std::function<void()> fn,
                  std::shared_ptr<UsageCache::Done> done) {
  if (!done) done = std::make_shared<UsageCache::Done>();
  // An entry marked over has finished its work and needs no lock of ours, so joining it under
  // `s.sync.mu` is short.
  std::erase_if(s.sync.refreshes, [](auto& r) {
    std::lock_guard d(r.first->mu);
    return r.first->over;  // ended: its thread joins here
  });
  s.sync.refreshes.emplace_back(done, std::jthread([name = std::string(name), fn = std::move(fn), done] {
                                  Safe(name, fn);
                                  std::lock_guard d(done->mu);
                                  done->over = true;
                                  done->cv.notify_all();
                                }));
}

void InstallUsageRoute(GroupPart& s);

void BuildRelaySync(GroupPart& s) {
  GroupPart* sp = &s;
  // The returned function owns its counter: a request that outlives a change of destination goes
  // on counting where it began. An empty function means the request is not counted.
  s.traffic.counter = [sp](const Request& r, int kind) -> ByteCounter {
    std::shared_ptr<relay::Stats> st = RequestStats(*sp, r);
    if (!st) return {};
    const bool browser = r.path.find("/api/browser/") != std::string::npos;
    return [st, browser, kind](int64_t n) { st->FeatureBytes(false, browser, kind, n); };
  };
  s.tunnel.updateStats = [sp] { UpdateStats(*sp); };
  s.tunnel.dropUsage = [sp] {
    std::lock_guard lock(sp->sync.mu);
    sp->sync.usage.reset();
  };
  // A new relay's identity is asked for at once, not only once its tunnel
  // connects: a relay that refuses the tunnel may still vouch for the group.
  s.tunnel.refreshIdentity = [sp] {
    // `StartRefresh` needs this lock held. The task takes it again in `UpdateStats`, but on its
    // own thread, after it is released here.
    std::lock_guard lock(sp->sync.mu);
    StartRefresh(*sp, "刷新主机组身份", [sp] { RefreshIdentity(*sp, tunnel::Context{.stop = GroupContext(*sp)}); });
  };
  InstallUsageRoute(s);
}

}  // namespace vesk::server
