// Direct links between hosts: the per-host link cache, one direct round
// trip with its retry rule, `DoToSlot`, stream transports and the status.
#include <atomic>
#include <cstring>

#include "group/group.h"

namespace vesk::group {

using directnet::Clock;
using namespace std::chrono_literals;

// The cached outcome of the last probe for one host, held in `directCache_` by host id and read or
// changed under `directMu_`. `resolveDirect` compares the pointer itself to tell whether another
// task replaced the entry while it was probing, so a change of address goes in as a new object.
struct Group::DirectEntry {
  // Candidates to pass over until the given time. It survives an invalidation of one address, and
  // is cleared once every untried candidate is cooling down and they are probed regardless.
  std::optional<std::map<std::string, Clock::time_point>> cooldown;
  // The `joinKey` of the candidates that were probed; an entry with a different key is not used.
  std::string candidatesKey;
  std::string addr;  // "" means the relay
  std::string hostName;
  Clock::time_point expires{};  // the zero time after an invalidation
  // Several may exist for one address, because a transport's header time-out is fixed when it is
  // built.
  std::map<int64_t, std::shared_ptr<directnet::Transport>> transports;  // by header time-out (ms)
};

namespace {

// {"a", "b"} gives "a,b". The order counts: the same candidates listed the other way round make
// another key, and so a new probe.
std::string joinKey(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out;
}

// Callers gather the transports under `directMu_` and call this after releasing it, so that
// closing connections does not hold up other users of the cache.
void closeIdle(const std::vector<std::shared_ptr<directnet::Transport>>& aside) {
  for (const auto& t : aside)
    if (t) t->CloseIdleConnections();
}

// Empties the map, so the entry keeps no moved-from pointers. A request still under way holds its
// own reference to its transport and is not cut off by this.
std::vector<std::shared_ptr<directnet::Transport>> takeTransports(
    std::map<int64_t, std::shared_ptr<directnet::Transport>>& m) {
  std::vector<std::shared_ptr<directnet::Transport>> out;
  for (auto& [k, t] : m) out.push_back(std::move(t));
  m.clear();
  return out;
}

// An empty method counts as repeatable, like GET.
bool idempotent(std::string_view method) {
  return method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The caller's body behind a wrapper whose `Close` leaves it open, so that a
// failed attempt can hand it to the next one.
class KeepOpenBody final : public directnet::Body {
 public:
  explicit KeepOpenBody(std::shared_ptr<directnet::Body> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }

 private:
  std::shared_ptr<directnet::Body> inner_;
};

}  // namespace

bool IsTimeoutError(const Error& e) { return e.code == Code::kTimeout; }

jsx::ObjectPtr ToJSON(const DirectHostStatus& s) {
  auto o = jsx::Obj({{"id", s.id}, {"slot", s.slot}, {"name", s.name}, {"me", s.me}});
  if (!s.candidates.empty()) o->Set("candidates", jsx::List(s.candidates.begin(), s.candidates.end()));
  if (!s.mode.empty()) o->Set("mode", s.mode);
  if (!s.active.empty()) o->Set("active", s.active);
  return o;
}

Clock::time_point Group::directNow() const { return directClock_.now ? directClock_.now() : Clock::now(); }

// Built on the first call; later calls return the same client, so callers may hold the reference
// beyond the call.
const PeerClient& Group::Peer() {
  std::call_once(peerOnce_, [this] { peer_ = Client(10s); });
  return peer_;
}

// Copies what a send needs out of the document under `mu_`, so that probing and sending run
// without that lock. A slot whose host has no address gives the same error as a slot that no host
// has.
Result<Group::PeerTarget> Group::peerTarget(int64_t slot) {
  std::lock_guard lock(mu_);
  if (!doc_.relay) return Fail(Code::kUnavailable, "尚未配置远程服务");
  for (const Host& h : doc_.hosts) {
    if (h.slot != slot) continue;
    if (h.addr.empty()) break;
    return PeerTarget{.id = h.id, .name = h.name, .hostName = doc_.relay->Name(h.addr), .direct = h.direct};
  }
  return Fail(Code::kUnavailable, "那台主机还没开通远程服务");
}

// ---- the cache -------------------------------------------------------------------

std::shared_ptr<directnet::Transport> Group::directTransportLocked(DirectEntry& e, std::chrono::milliseconds header) {
  // The caller holds `directMu_`. An empty address, the relay, gives a null transport, which
  // callers take as "no direct link".
  if (e.addr.empty()) return nullptr;
  // Replaced before the lookup, so a header time-out of zero and the default itself share one
  // transport and its connections.
  if (header.count() <= 0) header = kDirectHeaderDefault;
  auto& slot = e.transports[header.count()];
  if (!slot) {
    slot = std::make_shared<directnet::Transport>(directnet::Transport::Options{
        .pinned = true,
        .handshakeTimeout = kDirectDialTimeout,
        .connectTo = e.addr,
        .peerCheck = [this](std::string_view n, std::string_view d) { return VerifyPeer(n, d); },
        .compress = false,
        // libcurl's connect limit covers the dial and the handshake together.
        .connectTimeout = 2 * kDirectDialTimeout,
        .headerTimeout = header,
        .idleTimeout = kDirectIdleTimeout,
    });
  }
  return slot;
}

Group::Resolved Group::resolveDirect(const directnet::Context& ctx, const PeerTarget& t,
                                     std::chrono::milliseconds header, const std::set<std::string>& tried) {
  // Finds a link for the host from the cache or by a probe, leaving out the addresses in `tried`.
  // The probe runs without the lock, so its outcome is stored only if the entry is still the one
  // seen before it.
  const std::string key = joinKey(t.direct);
  // Once every candidate is in `tried` there is nothing left to probe. With two candidates, a
  // caller gets at most two addresses from here before the empty answer.
  while (!ctx.Done() && tried.size() < t.direct.size()) {
    const Clock::time_point now = directNow();
    std::shared_ptr<DirectEntry> seen;
    std::optional<std::map<std::string, Clock::time_point>> cooldown;
    {
      std::lock_guard lock(directMu_);
      auto it = directCache_.find(t.id);
      if (it != directCache_.end()) seen = it->second;
      const bool matches = seen && seen->candidatesKey == key && seen->hostName == t.hostName;
      // A live relay entry also returns here, with an empty address and a null transport, so an
      // unreachable host is not probed again for each request until that entry expires.
      if (matches && now < seen->expires && !tried.contains(seen->addr))
        return {seen->addr, directTransportLocked(*seen, header)};
      // An expired or invalidated entry still hands on its cooldowns, provided it was made for the
      // same candidates and host name.
      if (matches) cooldown = seen->cooldown;
    }
    std::vector<std::string> list;
    for (const std::string& c : t.direct) {
      if (tried.contains(c)) continue;
      if (cooldown) {
        auto cd = cooldown->find(c);
        if (cd != cooldown->end() && cd->second > now) continue;
      }
      list.push_back(c);
    }
    // Everything untried is cooling down, so probe it all anyway rather than give up on direct
    // links. Resetting `cooldown` also makes the stored entry forget the old times.
    if (list.empty()) {
      for (const std::string& c : t.direct)
        if (!tried.contains(c)) list.push_back(c);
      cooldown.reset();
    }
    std::string winner =
        probeDirect(ctx, t.hostName, list, [this](std::string_view n, std::string_view d) { return VerifyPeer(n, d); },
                    directClock_);
    // A probe cut short says nothing about the host; storing its outcome could pin the host to the
    // relay for `kRelayLife`.
    if (ctx.Done()) return {};

    std::vector<std::shared_ptr<directnet::Transport>> aside;
    std::shared_ptr<directnet::Transport> transport;
    {
      std::lock_guard lock(directMu_);
      auto it = directCache_.find(t.id);
      std::shared_ptr<DirectEntry> current = it == directCache_.end() ? nullptr : it->second;
      if (current != seen) continue;  // another task stored its outcome first: look again
      const Clock::time_point after = directNow();
      // When the probe confirms the same address, the entry is kept and only renewed, so its
      // transports and their open connections stay in use.
      if (!current || current->addr != winner || current->hostName != t.hostName || current->candidatesKey != key) {
        auto fresh = std::make_shared<DirectEntry>();
        fresh->candidatesKey = key;
        fresh->hostName = t.hostName;
        fresh->addr = winner;
        if (current) aside = takeTransports(current->transports);
        directCache_[t.id] = fresh;
        current = fresh;
      }
      current->cooldown = cooldown;
      // The life starts after the probe, not before it, so a slow probe does not shorten it. Relay
      // and direct outcomes have lives of their own.
      current->expires = after + (winner.empty() ? std::chrono::duration_cast<Clock::duration>(kRelayLife)
                                                 : std::chrono::duration_cast<Clock::duration>(kDirectLife));
      transport = directTransportLocked(*current, header);
    }
    closeIdle(aside);
    // Done outside the block above, since `recordDirectMode` takes `directMu_` itself.
    if (!winner.empty()) recordDirectMode(t.id, t.name, "direct:" + winner, "直连命中 " + winner);
    else recordDirectMode(t.id, t.name, "relay", "直连不可达，回退到远程服务");
    return {winner, transport};
  }
  // The null transport here means either a finished context or no candidate left; callers that
  // must tell the two apart check the context.
  return {};
}

// With an empty `addr`, drops the host's whole entry, cooldowns included. With an address, puts
// that one on cooldown and leaves an expired entry behind, so the next resolve probes the others
// first.
void Group::invalidateDirect(const std::string& hostId, const std::string& addr) {
  std::vector<std::shared_ptr<directnet::Transport>> aside;
  {
    std::lock_guard lock(directMu_);
    auto it = directCache_.find(hostId);
    if (it == directCache_.end()) return;
    DirectEntry& old = *it->second;
    // A late failure on an old link must not tear down the newer link that has replaced it.
    if (!addr.empty() && old.addr != addr) return;
    aside = takeTransports(old.transports);
    if (addr.empty()) {
      directCache_.erase(it);
    } else {
      // The new object has an empty address and the zero expiry, so it matches no lookup as live;
      // it is there to carry the cooldowns to the next probe.
      auto fresh = std::make_shared<DirectEntry>();
      fresh->candidatesKey = old.candidatesKey;
      fresh->hostName = old.hostName;
      fresh->cooldown = old.cooldown.value_or(std::map<std::string, Clock::time_point>{});
      (*fresh->cooldown)[addr] = directNow() + kDirectCooldown;
      it->second = std::move(fresh);
      // With the old mode forgotten, the next outcome is logged even if it is the same address
      // again.
      directMode_.erase(hostId);
    }
  }
  closeIdle(aside);
}

void Group::recordDirectMode(const std::string& hostId, const std::string& hostName, const std::string& mode,
                             std::string_view message) {
  {
    std::lock_guard lock(directMu_);
    auto& stored = directMode_[hostId];
    // Requests report their mode again and again; only a change gets a log line. A host not seen
    // before starts with an empty mode, so its first outcome is logged.
    if (stored == mode) return;
    stored = mode;
  }
  if (!message.empty()) log_(fmt::format("主机「{}」{}", hostName, message));
}

// Closes and forgets every host's links. `directMode_` is kept, so finding the same link again is
// not logged as a change.
void Group::ResetDirectCache() {
  std::vector<std::shared_ptr<directnet::Transport>> aside;
  {
    std::lock_guard lock(directMu_);
    for (auto& [id, e] : directCache_) {
      auto taken = takeTransports(e->transports);
      aside.insert(aside.end(), taken.begin(), taken.end());
    }
    directCache_.clear();
  }
  closeIdle(aside);
}

// ---- one direct round trip ----------------------------------------------------

Group::AttemptResult Group::directAttempt(directnet::Request req, const std::string& hostId, const std::string& addr,
                                          const std::shared_ptr<directnet::Transport>& transport, bool replay) {
  // Shared with the wrapped callbacks, which move away with the request; what they note here
  // decides after a failure whether the request may be repeated.
  struct Trace {
    std::atomic<bool> connected = false;
    std::atomic<bool> headed = false;   // the caller's head callback took the answer
    std::atomic<bool> refused = false;  // the caller's own callbacks stopped the transfer
  };
  auto trace = std::make_shared<Trace>();
  if (auto onConn = std::move(req.onConnection)) {
    req.onConnection = [trace, onConn] {
      trace->connected = true;
      onConn();
    };
  } else {
    req.onConnection = [trace] { trace->connected = true; };
  }
  if (auto onHead = std::move(req.onHead)) {
    req.onHead = [trace, onHead](long status, const std::vector<directnet::Header>& h) -> Status {
      // Set before the callback runs: even if it then refuses, the caller has seen this answer.
      trace->headed = true;
      Status st = onHead(status, h);
      if (!st) trace->refused = true;
      return st;
    };
  }
  if (auto onData = std::move(req.onData)) {
    req.onData = [trace, onData](std::string_view chunk) -> Status {
      Status st = onData(chunk);
      if (!st) trace->refused = true;
      return st;
    };
  }
  // Copied out now, because `req` is moved into the round trip and the retry rule needs these
  // afterwards.
  const directnet::Context ctx = req.ctx;
  const std::string method = req.method;
  const bool hasBody = req.body != nullptr && req.bodySize != 0;
  auto res = transport->RoundTrip(std::move(req));
  if (!res) {
    // An answer already handed to the caller cannot be asked for again: a
    // break after it is a broken body, never a second attempt.
    bool mayRetry = false;
    // Before a connection exists the peer has seen nothing, so even a POST may go elsewhere. After
    // it, a GET without a body may be repeated, a POST may not, and a GET with a body only if the
    // caller can make it afresh (`replay`).
    if (!trace->headed) mayRetry = !trace->connected || (idempotent(method) && (replay || !hasBody));
    // The caller ended this one, so the link is not to blame and keeps its entry.
    if (ctx.Done() || trace->refused) return {std::move(res), false};
    // A time-out of a request that must not be repeated leaves the link: the
    // peer may only be slow.
    if (mayRetry || trace->headed || !IsTimeoutError(res.error())) invalidateDirect(hostId, addr);
    return {std::move(res), mayRetry};
  }
  {
    std::lock_guard lock(directMu_);
    auto it = directCache_.find(hostId);
    if (it != directCache_.end() && it->second->addr == addr) {
      // An answer proves the link works, so its life is extended, never shortened. The address is
      // compared first, as the entry may have moved to another one meanwhile.
      const Clock::time_point until = directNow() + kDirectLife;
      if (until > it->second->expires) it->second->expires = until;
    }
  }
  return {std::move(res), false};
}

// ---- sending ------------------------------------------------------------------------

Result<directnet::Response> Group::DoToSlot(const directnet::Context& ctx, int64_t slot, const PeerClient& client,
                                            const RequestMaker& make) {
  const PeerTarget t = TRY(peerTarget(slot));
  const std::string base = "https://" + t.hostName;
  const PeerClient& relay = client.Valid() ? client : Peer();
  if (!t.direct.empty() && !ctx.Done()) {
    const std::chrono::milliseconds header =
        relay.HeaderTimeout().count() > 0 ? relay.HeaderTimeout() : kDirectHeaderDefault;
    // Each failed round adds one address, so the loop ends. With candidates A and B: A fails, B
    // fails, then `resolveDirect` returns no transport and the relay gets the request.
    std::set<std::string> tried;
    for (;;) {
      Resolved r = resolveDirect(ctx, t, header, tried);
      if (!r.transport) break;
      // Made anew for each attempt, body included, which is why `directAttempt` is told it may
      // replay.
      directnet::Request req = TRY(make(base));
      // Each direct attempt gets the client's full limit, but stays within the caller's context.
      req.ctx = relay.Limit().count() > 0 ? ctx.Within(relay.Limit()) : ctx;
      // Redirects are never followed here, so every attempt is a first one.
      AttemptResult a = directAttempt(std::move(req), t.id, r.addr, r.transport, true);
      if (a.res || !a.mayRetry || ctx.Done()) return std::move(a.res);
      tried.insert(r.addr);
    }
  }
  directnet::Request req = TRY(make(base));
  req.ctx = ctx;
  auto res = relay.Do(std::move(req));
  if (res && !t.direct.empty()) recordDirectMode(t.id, t.name, "relay", "经远程服务连接");
  return res;
}

Result<StreamTransport> Group::ResolveStreamTransport(const directnet::Context& ctx, int64_t slot,
                                                      const PeerClient& client) {
  const PeerTarget t = TRY(peerTarget(slot));
  const std::string base = "https://" + t.hostName;
  const PeerClient& relay = client.Valid() ? client : Peer();
  if (!t.direct.empty() && !ctx.Done()) {
    const std::chrono::milliseconds header =
        relay.HeaderTimeout().count() > 0 ? relay.HeaderTimeout() : kDirectHeaderDefault;
    // Decides between a direct and a relay transport and fills the cache. The round trip below
    // resolves again for each request, so a long-lived stream client can move to another address.
    Resolved first = resolveDirect(ctx, t, header, {});
    if (first.transport) {
      struct Active {
        std::mutex mu;
        std::string addr;  // guarded by mu
      };
      auto active = std::make_shared<Active>();
      active->addr = first.addr;
      // A copy, since the round trip outlives this call and `relay` may refer to the caller's
      // client.
      PeerClient relayCopy = relay;
      auto roundTrip = [this, t, header, active, relayCopy](directnet::Request req) -> Result<directnet::Response> {
        std::shared_ptr<directnet::Body> body = req.body;
        // Attempts see the body through `KeepOpenBody`, so the real one is closed here, on
        // whichever path the round trip ends.
        struct CloseAtEnd {
          std::shared_ptr<directnet::Body> b;
          ~CloseAtEnd() {
            if (b) b->Close();
          }
        } closeAtEnd{body};
        std::set<std::string> tried;
        std::optional<Error> last;
        for (;;) {
          Resolved r = resolveDirect(req.ctx, t, header, tried);
          if (!r.transport) break;
          {
            std::lock_guard lock(active->mu);
            active->addr = r.addr;
          }
          // A copy, so that `req` stays whole for the next candidate or the relay.
          directnet::Request clone = req;
          if (body) clone.body = std::make_shared<KeepOpenBody>(body);
          // The body cannot be made again, hence no replay: a request with a body goes on to the
          // next candidate only if no connection was made, when none of it has been sent.
          AttemptResult a = directAttempt(std::move(clone), t.id, r.addr, r.transport, false);
          if (!a.mayRetry) return std::move(a.res);
          tried.insert(r.addr);
          if (!a.res) last = a.res.error();
        }
        // `resolveDirect` returns no transport for a finished context too; without this check a
        // cancelled request would be reported as a fallback to the relay.
        if (req.ctx.Done()) {
          if (req.ctx.stop.stop_requested()) return Fail(Code::kCanceled, "context canceled");
          return Fail(Code::kTimeout, "context deadline exceeded");
        }
        recordDirectMode(t.id, t.name, "relay", "直连不可达，回退到远程服务");
        bool upgrade = false;
        for (const auto& h : req.headers)
          if (h.name.size() == 7 && ::strncasecmp(h.name.c_str(), "Upgrade", 7) == 0) upgrade = true;
        // Only a plain repeatable request changes over to the relay midway. Others, such as an
        // upgrade, fail with the last direct error, and the caller has to start again.
        if (!body && !upgrade && idempotent(req.method)) {
          closeAtEnd.b = nullptr;
          return relayCopy.Do(std::move(req));
        }
        if (last) return Fail(*last);
        return Fail(Code::kUnavailable, "直连已断开");
      };
      StreamTransport out{.base = base,
                          .client = PeerClient::FromRoundTrip(relay.Limit(), header, std::move(roundTrip)),
                          .direct = true};
      // Marks down the address used by the latest round trip, which may differ from the first one.
      // It is copied out first, so `active->mu` is not held while `invalidateDirect` takes
      // `directMu_`.
      out.invalidate = [this, id = t.id, active] {
        std::string addr;
        {
          std::lock_guard lock(active->mu);
          addr = active->addr;
        }
        invalidateDirect(id, addr);
      };
      out.active = [active] {
        std::lock_guard lock(active->mu);
        return active->addr;
      };
      return out;
    }
  }
  if (!t.direct.empty()) recordDirectMode(t.id, t.name, "relay", "经远程服务连接");
  return StreamTransport{.base = base, .client = relay, .direct = false, .active = [] { return std::string(); }};
}

// ---- status ---------------------------------------------------------------------------

std::vector<DirectHostStatus> Group::DirectStatus() {
  // Copied under `mu_`, which is released before `directMu_` is taken, so the two locks are not
  // held together here.
  std::vector<Host> hosts;
  std::string me;
  {
    std::lock_guard lock(mu_);
    hosts = doc_.hosts;
    me = id_;
  }
  std::vector<DirectHostStatus> out;
  std::lock_guard lock(directMu_);
  const Clock::time_point now = directNow();
  for (const Host& h : hosts) {
    DirectHostStatus s{.id = h.id, .slot = h.slot, .name = h.name, .me = h.id == me, .candidates = h.direct};
    if (!s.me) {
      auto it = directCache_.find(h.id);
      // A live entry says what the next request will use. Otherwise the last recorded mode is
      // shown, and after an invalidation there may be none, which leaves the mode empty.
      if (it != directCache_.end() && now < it->second->expires) {
        s.mode = it->second->addr.empty() ? "relay" : "direct";
        s.active = it->second->addr;
      } else if (auto m = directMode_.find(h.id); m != directMode_.end()) {
        if (m->second.starts_with("direct:")) {
          s.mode = "direct";
          // 7 is the length of "direct:", so "direct:a" gives the address "a".
          s.active = m->second.substr(7);
        } else {
          s.mode = m->second;
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vesk::group
