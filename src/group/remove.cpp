// Removing hosts: the tombstones of the gone list and the rules every merge
// applies to them, the eviction envelope a removed host is answered with,
// and leaving, after which this host is a group of its own.
#include <algorithm>
#include <cmath>
#include <map>

#include "devices/devices.h"
#include "group/group.h"

namespace vesk::group {
namespace {

// A removal is recorded as a dated tombstone, and a merge weighs that date against the join times
// both sides hold for the host. RemoveHost rewrites the document under mu_, then either saves it
// and sends the removed host an eviction, or, when the host is this one, hands over to
// leaveLocked. Merging first cleans both tombstone lists, unites them by id, cancels those
// overtaken by a later join, and then filters the host list. Network sends and callbacks run after
// mu_ is released. The limit here bounds the tombstone list.
constexpr size_t kGoneLimit = 50;

// Join times are doubles and may carry fractions of a millisecond; 1700.9 becomes 1700.
int64_t wholeMs(double t) { return static_cast<int64_t>(std::floor(t)); }

// Cuts by position, not by date: of 52 entries the first two go. Callers therefore put the entries
// to keep at the end.
std::vector<Gone> keepLast(std::vector<Gone> list) {
  if (list.size() > kGoneLimit) list.erase(list.begin(), list.end() - kGoneLimit);
  return list;
}

}  // namespace

jsx::ObjectPtr ToJSON(const Gone& g) {
  auto o = jsx::NewObject();
  if (g.epoch != 0) o->Set("epoch", g.epoch);
  if (g.added != 0) o->Set("added", g.added);
  o->Set("tls", devices::ToJSON(g.tls));
  o->Set("id", g.id);
  o->Set("sign", devices::ToJSON(g.sign));
  o->Set("box", devices::ToJSON(g.box));
  if (g.removedAt != 0) o->Set("removedAt", g.removedAt);
  return o;
}

jsx::List ToJSON(const std::vector<Gone>& list) {
  jsx::List out;
  for (const Gone& g : list) out.emplace_back(ToJSON(g));
  return out;
}

// Lenient on purpose of shape: a value that is no list gives an empty result, items that are no
// objects are skipped, and missing numbers become 0, which is how ToJSON leaves them out. Entries
// without an id pass here and are dropped by CleanGoneList.
std::vector<Gone> GoneListOf(const jsx::Value& v) {
  std::vector<Gone> out;
  const jsx::List* list = v.AsList();
  if (!list) return out;
  for (const jsx::Value& item : *list) {
    const jsx::Object* o = item.AsObject();
    if (!o) continue;
    Gone g;
    g.epoch = static_cast<int64_t>(jsx::IsNumber(o->Get("epoch")) ? jsx::Num(o->Get("epoch")) : 0);
    g.added = jsx::IsNumber(o->Get("added")) ? jsx::Num(o->Get("added")) : 0;
    g.tls = devices::JWKOf(o->Get("tls"));
    g.id = jsx::Str(o->Get("id"));
    g.sign = devices::JWKOf(o->Get("sign"));
    g.box = devices::JWKOf(o->Get("box"));
    g.removedAt = static_cast<int64_t>(jsx::IsNumber(o->Get("removedAt")) ? jsx::Num(o->Get("removedAt")) : 0);
    out.push_back(std::move(g));
  }
  return out;
}

int64_t ClampPeerTime(int64_t t, int64_t now, const LogFn& log, std::string_view label) {
  return clampFutureTimestamp(t, now, log, label).first;
}

// Keeps one tombstone per id, the one with the latest removal; on equal times the earlier entry
// stays. A replacement takes the old position, so A at 5, B at 3, A at 9 gives A at 9, B at 3.
// Dates from a peer are clamped before they are compared, so a clock running far ahead cannot win
// with its full lead.
std::vector<Gone> CleanGoneList(const std::vector<Gone>& list, int64_t now, bool fromPeer, const LogFn& log) {
  std::vector<Gone> out;
  std::map<std::string, size_t> at;
  for (Gone g : list) {
    if (g.id.empty()) continue;
    if (g.removedAt < 0) g.removedAt = 0;
    if (fromPeer) g.removedAt = ClampPeerTime(g.removedAt, now, log, "gone:" + g.id);
    auto it = at.find(g.id);
    if (it == at.end()) {
      // The index must be noted before push_back, while out.size() is still the new entry's
      // position and g.id has not been moved away.
      at.emplace(g.id, out.size());
      out.push_back(std::move(g));
    } else if (g.removedAt > out[it->second].removedAt) {
      out[it->second] = std::move(g);
    }
  }
  if (out.size() > kGoneLimit) {
    // Undated tombstones count as 0 and sort to the front, so they are the first to be cut.
    std::stable_sort(out.begin(), out.end(), [](const Gone& a, const Gone& b) { return a.removedAt < b.removedAt; });
    out = keepLast(std::move(out));
  }
  return out;
}

GoneMerge MergeGoneAndFilterHosts(const std::vector<Host>& localHosts, const std::vector<Host>& remoteHosts,
                                  const std::vector<Gone>& localGone, const std::vector<Gone>& remoteGone,
                                  const std::vector<Host>& filter, int64_t now, const LogFn& log) {
  std::map<std::string, const Host*> local, remote;
  for (const Host& h : localHosts) local.emplace(h.id, &h);
  for (const Host& h : remoteHosts) remote.emplace(h.id, &h);

  std::map<std::string, Gone> united;
  // Each side's undated tombstones take the other side's join time of that
  // host: it counts as removed, and an equal time does not bring it back.
  auto unite = [&](const std::vector<Gone>& list, const std::map<std::string, const Host*>& other) {
    for (Gone g : list) {
      if (g.id.empty()) continue;
      if (g.removedAt == 0)
        if (auto it = other.find(g.id); it != other.end() && wholeMs(it->second->added) > 0)
          g.removedAt = wholeMs(it->second->added);
      auto it = united.find(g.id);
      // Local tombstones are united first and only a strictly later one replaces an entry, so the
      // local copy stays on equal times.
      if (it == united.end() || it->second.removedAt < g.removedAt) united[g.id] = std::move(g);
    }
  };
  unite(CleanGoneList(localGone, now, false, log), remote);
  unite(CleanGoneList(remoteGone, now, true, log), local);

  // A host that joined again after its removal cancels the tombstone.
  std::map<std::string, const Host*> replacement;
  for (auto it = united.begin(); it != united.end();) {
    const Gone& g = it->second;
    const Host* candidate = nullptr;
    // A tombstone that is still undated cannot be cancelled by any join time.
    if (g.removedAt > 0) {
      // With a removal at 1000, a local join at 900 and a remote one at 1200, the remote copy
      // becomes the candidate. When both sides joined later, the later join wins.
      if (auto l = local.find(g.id); l != local.end() && l->second->added > static_cast<double>(g.removedAt))
        candidate = l->second;
      if (auto r = remote.find(g.id); r != remote.end() && r->second->added > static_cast<double>(g.removedAt))
        if (!candidate || r->second->added > candidate->added) candidate = r->second;
    }
    if (candidate) {
      // g refers into the map node, so its id has to be used before the erase.
      replacement[g.id] = candidate;
      it = united.erase(it);
    } else {
      ++it;
    }
  }

  GoneMerge out;
  for (const Host& h : filter) {
    if (united.count(h.id)) {
      out.changed = true;
      continue;
    }
    // The host is back in the group, but this list may hold the copy from before its removal; a
    // copy that joined later takes its place.
    if (auto r = replacement.find(h.id); r != replacement.end() && r->second->added > h.added) {
      out.hosts.push_back(*r->second);
      out.changed = true;
      continue;
    }
    out.hosts.push_back(h);
  }
  for (auto& [id, g] : united) out.gone.push_back(std::move(g));
  // Ids are unique here, so date and id give a total order, and the cut below drops the oldest.
  std::sort(out.gone.begin(), out.gone.end(), [](const Gone& a, const Gone& b) {
    return a.removedAt != b.removedAt ? a.removedAt < b.removedAt : a.id < b.id;
  });
  out.gone = keepLast(std::move(out.gone));
  return out;
}

// ---- removal -------------------------------------------------------------------

Envelope Group::evictionEnvelopeLocked(const JWK& box) {
  // A reduced document: the receiver gets the tombstones and this host's own entry, but not the
  // other members or the domains.
  Doc d;
  d.v = doc_.v;
  d.by = doc_.by;
  d.groupId = doc_.groupId;
  d.epoch = doc_.epoch;
  if (const Host* me = meLocked()) d.hosts.push_back(*me);
  d.gone = doc_.gone;
  return sealedEnvelope(d, box);
}

bool Group::removableLocked(std::string_view hostId) {
  const bool listed = std::any_of(doc_.hosts.begin(), doc_.hosts.end(), [&](const Host& h) { return h.id == hostId; });
  if (!listed || readOnlyLocked()) return false;
  // A sole host can be removed only if it is this one and a relay is set.
  return doc_.hosts.size() > 1 || (doc_.relay && hostId == id_);
}

bool Group::Removable(std::string_view hostId) {
  std::lock_guard lock(mu_);
  return removableLocked(hostId);
}

Result<std::pair<std::string, bool>> Group::RemoveHost(std::string_view hostId) {
  std::lock_guard t(transition_);
  std::unique_lock lock(mu_);
  if (!removableLocked(hostId)) return std::pair<std::string, bool>{"", false};
  std::optional<Host> target;
  std::vector<Host> remaining;
  for (const Host& h : doc_.hosts) {
    if (h.id == hostId && !target) target = h;
    else remaining.push_back(h);
  }
  const Doc before = doc_;

  // Copied before the host list is replaced, because the target may be this very host; leaving
  // needs the entry afterwards.
  Host own;
  if (const Host* me = meLocked()) own = *me;
  doc_.hosts = remaining;

  int64_t removedAt = std::max<int64_t>(nowMs(), 1);
  int64_t earlier = 0;
  for (const Gone& g : doc_.gone)
    if (g.id == hostId) earlier = std::max(earlier, g.removedAt);
  // The date must beat the join time, or a merge would cancel the tombstone, and any earlier
  // tombstone of this host. With the clock at 5000, a join at 5000.5 and an earlier removal at
  // 7000, it goes to 5001 and then 7001.
  for (int64_t after : {wholeMs(target->added), earlier})
    if (removedAt <= after) removedAt = after + 1;
  std::erase_if(doc_.gone, [&](const Gone& g) { return g.id == hostId; });
  // Appended last, so that keepLast cannot cut the new tombstone.
  doc_.gone.push_back({.epoch = target->epoch,
                       .added = target->added,
                       .tls = target->tls,
                       .id = target->id,
                       .sign = target->sign,
                       .box = target->box,
                       .removedAt = removedAt});
  doc_.gone = keepLast(std::move(doc_.gone));
  ++doc_.epoch;

  if (hostId == id_) {
    leaveLocked(lock, remaining, own);
    return std::pair<std::string, bool>{target->name, true};
  }

  // Unsaved, the host would be back after a restart: it stays, and the
  // request can be sent again.
  if (!persistLocked(true, [&] { doc_ = before; })) return Fail(saveFailedLocked());
  // Envelope, address and pin are taken from the document while mu_ is still held; the background
  // task gets copies.
  Envelope eviction = evictionEnvelopeLocked(target->box);
  std::string url;
  if (doc_.relay && !target->addr.empty()) url = "https://" + doc_.relay->Name(target->addr) + "/group/sync";
  const std::string pin = Pin(target->tls);
  lock.unlock();

  invalidateDirect(target->id, "");
  notifyChange();
  if (!url.empty()) {
    // Once, through the relay only: a removed host that misses it learns of
    // its removal at its next sync.
    (void)startBackground([this, url, pin, eviction](std::stop_token st) {
      directnet::Context ctx{.stop = st};
      (void)sendTo(ctx.Within(std::chrono::seconds(10)), PinnedClient(pin, std::chrono::seconds(10)), url,
                   jsx::Value(ToJSON(eviction)));
    });
  }
  return std::pair<std::string, bool>{target->name, true};
}

void Group::leaveLocked(std::unique_lock<std::mutex>& lock, const std::vector<Host>& remaining, const Host& own) {
  struct Farewell {
    std::string url, pin;
    Envelope env;
  };
  // Built before adoptLocked replaces the document, since they need the old group's id, epoch and
  // relay. Every envelope is sealed for its receiver's own box key.
  std::vector<Farewell> farewells;
  if (doc_.relay) {
    Gone mine;
    for (const Gone& g : doc_.gone)
      if (g.id == id_) mine = g;
    Doc d;
    d.groupId = doc_.groupId;
    d.epoch = doc_.epoch;
    d.hosts = remaining;
    d.gone = {mine};
    for (const Host& h : remaining) {
      if (!Addr(h.addr)) continue;
      farewells.push_back({.url = "https://" + doc_.relay->Name(h.addr) + "/group/sync",
                           .pin = Pin(h.tls),
                           .env = sealedEnvelope(d, h.box)});
    }
  }
  (void)adoptLocked(doc_, own);
  // notifyLeave locks mu_ itself, so calling it with the lock held would deadlock.
  lock.unlock();
  notifyLeave();
  notifyChange();
  for (Farewell& f : farewells) {
    (void)startBackground([this, f = std::move(f)](std::stop_token st) {
      directnet::Context ctx{.stop = st};
      (void)sendTo(ctx.Within(std::chrono::seconds(10)), PinnedClient(f.pin, std::chrono::seconds(10)), f.url,
                   jsx::Value(ToJSON(f.env)));
    });
  }
}

void Group::SetOnLeave(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onLeave_ = std::move(fn);
}

void Group::notifyLeave() {
  // The callback is copied under the lock and run outside it, so it may call methods that take
  // mu_. RemoveHost still holds transition_ at that time.
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onLeave_;
  }
  if (fn) fn();
}

}  // namespace vesk::group
