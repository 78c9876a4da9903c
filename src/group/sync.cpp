// Group sync: every commit seals the whole document for each other host and
// posts it to that host's /group/sync; a receiver takes a newer document
// (keeping what must survive locally), merges the newer parts of an older
// one and answers with its own when it holds more, evicts removed senders,
// and leaves when it finds itself removed.
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <thread>
#include <type_traits>

#include "devices/devices.h"
#include "group/group.h"

namespace vesk::group {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSyncRefused = "主机组、成员密钥或入组代次不符";
// Equals the number of slots a host may take, 1 to 99.
constexpr size_t kMaxHosts = 99;

// Join times are doubles and removal times whole numbers. Rounding down makes a removal at 5001
// later than a join at 5000.7, while one at 5000 is not, since the callers compare with a strict
// `>`.
int64_t wholeMs(double t) { return static_cast<int64_t>(std::floor(t)); }

bool hexID(std::string_view id) {
  return id.size() == 8 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pointer leads into `hosts` and dies when that vector is changed or replaced; callers that
// need the host for longer copy it.
const Host* findHost(const std::vector<Host>& hosts, std::string_view id) {
  for (const Host& h : hosts)
    if (h.id == id) return &h;
  return nullptr;
}

// The five synced records, visited in one order by both branches.
template <class Fn>
void eachRecord(Doc& local, Doc& remote, Fn&& fn) {
  // The five pairs have different types, so callers pass a generic lambda. Both sides arrive as
  // mutable references: one branch writes its result into `remote`, the other into `local`.
  fn(local.profile, remote.profile);
  fn(local.order, remote.order);
  fn(local.pins, remote.pins);
  fn(local.groups, remote.groups);
  fn(local.voiceHotwords, remote.voiceHotwords);
}

// The received profile through the name keeper; others unchanged.
template <class T>
std::optional<T> takenRecord(const std::optional<T>& local, const std::optional<T>& remote) {
  // Only a profile has a name to keep. When the keeper returns nothing, the received record is
  // taken as it is.
  if constexpr (std::is_same_v<T, Profile>) {
    if (auto kept = preserveProfileName(local, remote)) return kept;
  }
  return remote;
}

}  // namespace

// The limit itself still passes. It applies to documents from peers, before any merge, because a
// later commit counts on from the version taken here. The revocation counters are unsigned and
// need no lower bound.
bool CountersInBounds(const Doc& d) {
  constexpr auto kMax = static_cast<uint64_t>(kMaxReceivedCounter);
  if (d.v < 0 || d.v > kMaxReceivedCounter || d.epoch < 0 || d.epoch > kMaxReceivedCounter) return false;
  if (!d.revocations) return true;
  for (const auto& [issuer, head] : d.revocations->head)
    if (head > kMax) return false;
  for (const auto& [issuer, mark] : d.revocations->pruned)
    if (mark > kMax) return false;
  return std::none_of(d.revocations->events.begin(), d.revocations->events.end(),
                      [](const Revocation& e) { return e.sequence > kMax; });
}

// Defaults are left out: a false wantReply, slot 0 and an empty addr. `box` is written even when
// absent, as null.
jsx::ObjectPtr ToJSON(const Envelope& e) {
  auto o = jsx::NewObject();
  if (e.wantReply) o->Set("wantReply", true);
  o->Set("from", e.from);
  o->Set("box", e.box.IsAbsent() ? jsx::Value(nullptr) : e.box);
  o->Set("sig", e.sig);
  if (e.slot != 0) o->Set("slot", e.slot);
  if (!e.addr.empty()) o->Set("addr", e.addr);
  return o;
}

// Cannot fail: a member of the wrong type keeps its default, and a value that is no object gives
// an empty envelope. Judging the result is left to openSyncLocked.
Envelope EnvelopeOf(const jsx::Value& v) {
  Envelope e;
  const jsx::Object* o = v.AsObject();
  if (!o) return e;
  if (const bool* b = o->Get("wantReply").AsBool()) e.wantReply = *b;
  if (const std::string* s = o->Get("from").AsString()) e.from = *s;
  // The box stays the raw JSON value because the signature covers its marshalled text. Rebuilding
  // it from known members could change that text and fail the check.
  if (o->Get("box").AsObject()) e.box = o->Get("box");
  if (const std::string* s = o->Get("sig").AsString()) e.sig = *s;
  if (jsx::IsInteger(o->Get("slot"))) e.slot = static_cast<int64_t>(jsx::Num(o->Get("slot")));
  if (const std::string* s = o->Get("addr").AsString()) e.addr = *s;
  return e;
}

// ---- background sends ------------------------------------------------------------

bool Group::startBackground(std::function<void(std::stop_token)> fn) {
  {
    // The stop test and the count go under one lock. A closer that requests the stop and then
    // waits on bgMu_ for zero therefore finds a task either counted already or turned away.
    std::lock_guard lock(bgMu_);
    if (life_.stop_requested()) return false;
    ++bg_;
  }
  // The thread is detached and uses `this`, so the group has to outlive it; bg_ is what a closer
  // can wait on. `fn` must not throw, since an exception leaving a thread ends the process.
  std::thread([this, fn = std::move(fn)] {
    fn(life_.get_token());
    // Notifying with the lock still held keeps a waiter from returning, and perhaps destroying
    // bgCv_, before notify_all is done.
    std::lock_guard lock(bgMu_);
    if (--bg_ == 0) bgCv_.notify_all();
  }).detach();
  return true;
}

// ---- sending ---------------------------------------------------------------------

Envelope Group::sealedEnvelope(const Doc& d, const JWK& box) const {
  // When sealing or marshalling fails, the envelope goes back with `from` alone. Its absent box
  // makes a receiver refuse it, so callers need no error path of their own.
  Envelope e{.from = id_};
  auto sealed = Seal(box, jsx::Value(ToJSON(d)));
  if (!sealed) return e;
  jsx::Value boxJSON(ToJSON(*sealed));
  // The signature is over this exact text. The receiver marshals the box again and verifies that,
  // so both ends must marshal equal values to equal text. wantReply lies outside the signature and
  // can be set after sealing.
  auto text = jsx::Marshal(boxJSON);
  if (!text) return e;
  e.box = std::move(boxJSON);
  e.sig = Sign(signKey_, *text);
  return e;
}

Envelope Group::envelopeLocked(const JWK& box) { return sealedEnvelope(doc_, box); }

namespace {

Result<directnet::Request> syncRequest(const std::string& url, const std::string& body) {
  return directnet::Request{.method = "POST",
                            .url = url,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = directnet::StringBody(body),
                            .bodySize = static_cast<int64_t>(body.size()),
                            .maxBody = kSyncBodyLimit};
}

}  // namespace

// An error means that no answer came. An HTTP status such as 403 or 409 is a normal result, and
// the caller has to look at it. The request is built in a callback because DoToSlot supplies the
// base URL.
Result<Group::Posted> Group::post(const directnet::Context& ctx, int64_t slot, std::string_view path,
                                  const jsx::Value& v) {
  std::string body = TRY(jsx::Marshal(v));
  std::string p(path);
  auto res = DoToSlot(ctx, slot, Peer(), [&](const std::string& base) { return syncRequest(base + p, body); });
  if (!res) return std::unexpected(res.error());
  return Posted{.status = res->status, .body = std::move(res->body)};
}

// Same contract as `post`, for a caller that brings its own client and the full URL. The context
// travels in the request here.
Result<Group::Posted> Group::sendTo(const directnet::Context& ctx, const PeerClient& client, const std::string& url,
                                    const jsx::Value& v) {
  std::string body = TRY(jsx::Marshal(v));
  directnet::Request req = TRY(syncRequest(url, body));
  req.ctx = ctx;
  auto res = client.Do(std::move(req));
  if (!res) return std::unexpected(res.error());
  return Posted{.status = res->status, .body = std::move(res->body)};
}

// Blocks until each host has answered or failed, all under one shared limit of 10 s. Call it
// without mu_ or transition_: mu_ is taken here, and the tasks being joined take both through
// Receive.
void Group::Announce(const directnet::Context& ctx, bool wantReply) {
  const directnet::Context actx = ctx.Within(10s);
  struct Job {
    Host host;
    Envelope env;
  };
  // Envelopes are sealed under the lock from one state of the document, then posted without it, so
  // a slow peer does not hold up the group.
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu_);
    for (const Host& h : doc_.hosts)
      if (h.id != id_) jobs.push_back({.host = h, .env = envelopeLocked(h.box)});
  }
  std::vector<std::thread> tasks;
  for (Job& job : jobs) {
    // The reference to `job` holds because `jobs` no longer grows once tasks start and the joins
    // below come before it is destroyed.
    tasks.emplace_back([this, &job, &actx, wantReply] {
      try {
        job.env.wantReply = wantReply;
        auto res = post(actx, job.host.slot, "/group/sync", jsx::Value(ToJSON(job.env)));
        if (!res) {
          if (!closing()) log_(fmt::format("主机「{}」未连接：{}", job.host.name, res.error().message));
          return;
        }
        if (closing()) return;
        // A 409 carries the peer's own document. A 200 carries one just when it was asked for;
        // otherwise its body is a plain ok and is not read.
        if (res->status == 409 || (res->status == 200 && wantReply)) {
          auto v = jsx::Decode(res->body);
          if (!v) return;
          Envelope back = EnvelopeOf(*v);
          // The answer must name the host that was posted to, not merely some member. Receive's
          // own answer is dropped, so one announcement cannot turn into an endless exchange.
          if (back.from == job.host.id && !back.box.IsAbsent()) (void)Receive(back);
          return;
        }
        if (res->status != 200) {
          // A peer that keeps refusing would fill the log every 30 s.
          bool first;
          {
            // The key is host and status together: three 403s give one line, and a later 500 gives
            // one more. The lock is needed because tasks for several hosts insert at the same
            // time.
            std::lock_guard lock(bgMu_);
            first = syncRefused_.insert({job.host.id, res->status}).second;
          }
          if (first) log_(fmt::format("主机「{}」拒绝了同步（HTTP {}）", job.host.name, res->status));
        }
      } catch (const std::exception& e) {
        log_(fmt::format("同步主机组出错：{}", e.what()));
      }
    });
  }
  for (std::thread& t : tasks) t.join();
}

// Takes mu_ itself, so Receive calls it after releasing its lock. A sender that is no longer
// listed, for instance because this host has just left the group, gets 403 and null.
SyncAnswer Group::syncReply(const std::string& from) {
  std::lock_guard lock(mu_);
  if (const Host* h = findHost(doc_.hosts, from)) return {.status = 200, .value = jsx::Value(ToJSON(envelopeLocked(h->box)))};
  return {.status = 403, .value = jsx::Value(nullptr)};
}

// ---- receiving -------------------------------------------------------------------

std::optional<Group::Opened> Group::openSyncLocked(const Envelope& env) {
  // Checks from the outside in: known sender, signature, decryption, parsing, then the document
  // against what this host already holds. Each failure gives the same empty result, and doc_ is
  // not touched, so a refusal leaves no trace.
  Opened out;
  std::optional<Gone> gone;
  // The keys for the signature come from this host's own document, not from the envelope. A
  // removed host is still recognised by the keys in its gone entry, so that it can be told of its
  // removal.
  if (const Host* h = findHost(doc_.hosts, env.from)) {
    out.sender = *h;
  } else {
    for (const Gone& g : doc_.gone) {
      if (g.id != env.from) continue;
      gone = g;
      out.sender = Host{.epoch = g.epoch, .id = g.id, .sign = g.sign, .box = g.box, .tls = g.tls, .added = g.added};
      out.senderGone = true;
      break;
    }
    if (!gone) return std::nullopt;
  }
  if (env.from == id_) return std::nullopt;
  auto boxText = jsx::Marshal(env.box);
  // The signature is verified before anything is decrypted or parsed.
  if (env.box.IsAbsent() || !boxText || !VerifyBox(out.sender.sign, *boxText, env.sig)) return std::nullopt;
  if (!env.box.AsObject()) return std::nullopt;
  auto plain = Open(boxKey_, BoxOf(env.box));
  if (!plain) return std::nullopt;
  auto decoded = jsx::Decode(*plain);
  if (!decoded) return std::nullopt;
  auto doc = DocOf(*decoded);
  if (!doc) return std::nullopt;
  Doc& next = *doc;

  // A document from before the sender joined is out of date, so its epoch may not lie below the
  // sender's. The list must hold 1 to 99 hosts.
  if (next.epoch < out.sender.epoch || next.hosts.empty() || next.hosts.size() > kMaxHosts) return std::nullopt;
  if (!CountersInBounds(next)) return std::nullopt;
  // Names are shown here as they are stored: cleaned as this host cleans its own.
  for (Host& h : next.hosts) h.name = CleanName(jsx::Value(h.name), DefaultHostName(h.os));
  // A document without a group id gets one worked out from its hosts, if there are at least two. A
  // single host without an id stays without and is refused on the next line.
  if (next.groupId.empty() && next.hosts.size() > 1) next.groupId = LegacyGroupID(next.hosts);
  if (next.groupId.empty() || next.groupId != doc_.groupId) return std::nullopt;

  std::set<std::string> ids, addrs;
  std::set<int64_t> slots;
  for (const Host& h : next.hosts) {
    if (!ids.insert(h.id).second || !slots.insert(h.slot).second) return std::nullopt;
    // Two hosts on one relay address would let a member have every peer
    // check one host's name against another host's key.
    if (!h.addr.empty() && !addrs.insert(h.addr).second) return std::nullopt;
    if (h.slot < 1 || h.slot > 99 || !hexID(h.id) || h.epoch < 0 || h.epoch > next.epoch) return std::nullopt;
    // A removed sender that lists itself must do so with the keys and epoch of its gone entry.
    // `added` 0 marks an entry without a join time; join time and TLS key are then not compared.
    if (gone && h.id == gone->id) {
      if (!(h.sign == gone->sign && h.box == gone->box && h.epoch == gone->epoch)) return std::nullopt;
      if (gone->added != 0 && !(h.added == gone->added && h.tls == gone->tls)) return std::nullopt;
    }
    // For a host known here, keys, join time, epoch and slot are fixed. Name and address are not
    // compared, so these can change through a sync.
    for (const Host& l : doc_.hosts) {
      if (l.id != h.id) continue;
      if (!(l.sign == h.sign && l.box == h.box && l.tls == h.tls && l.added == h.added && l.epoch == h.epoch &&
            l.slot == h.slot))
        return std::nullopt;
    }
  }
  // A removed sender passes just while it still lists itself, meaning it has not learned of its
  // removal. The remaining checks are skipped because receiveLocked answers with the eviction and
  // does not merge this document.
  if (gone) {
    if (!findHost(next.hosts, gone->id)) return std::nullopt;
    out.next = std::move(next);
    return out;
  }
  const Host* own = meLocked();
  if (own && own->epoch > next.epoch) return std::nullopt;
  // Owners are compared when both sides have a valid identity; a host without one accepts either.
  if (doc_.identity.Valid() && next.identity.Valid() && !doc_.identity.SameOwner(next.identity)) return std::nullopt;
  // A tombstone for a host known here must carry that host's keys and epoch, or it could remove a
  // member under an identity that is not its own.
  for (const Gone& g : next.gone) {
    for (const Host& l : doc_.hosts) {
      if (l.id != g.id) continue;
      if (!(l.sign == g.sign && l.box == g.box && l.epoch == g.epoch)) return std::nullopt;
      if (g.added != 0 && g.added != l.added) return std::nullopt;
    }
  }
  // 0 stands for no dated removal. With several entries for one id the latest counts.
  auto latestRemoval = [&](std::string_view id) {
    int64_t at = 0;
    for (const Gone& g : next.gone)
      if (g.id == id) at = std::max(at, g.removedAt);
    return at;
  };
  // This host may be missing just when a removal later than its own join explains it. Joined at
  // 1000.5, it accepts a removal at 1001 but not at 1000.
  if (!findHost(next.hosts, id_) && !(own && latestRemoval(id_) > wholeMs(own->added))) return std::nullopt;
  // A listed sender must not be marked removed as well. An unlisted one is saying farewell and
  // needs a removal later than its join.
  if (findHost(next.hosts, env.from)) {
    if (latestRemoval(env.from) > 0) return std::nullopt;
  } else if (!(latestRemoval(env.from) > wholeMs(out.sender.added))) {
    return std::nullopt;
  }
  // The group's owner is vouched for by the relay, never by a peer.
  if (doc_.relay && next.relay && *doc_.relay == *next.relay) next.identity = doc_.identity.Clone();
  else next.identity = Identity::Local();
  out.next = std::move(next);
  return out;
}

// Replaces doc_ as a whole and saves it without raising the version; the caller commits when
// something local survived. The missing own id is the sign of having left, which then starts a new
// group of one.
bool Group::adoptLocked(Doc next, const Host& own) {
  const bool left = !findHost(next.hosts, id_);
  if (left) {
    log_("这台主机已退出主机组，重新单独成组");
    // Keys and name carry over, while address, slot, epoch and join time belong to the old
    // membership and start again.
    Host me = own;
    me.addr.clear();
    me.slot = 1;
    me.epoch = 0;
    me.added = static_cast<double>(nowMs());
    next = Doc{};
    next.identity = Identity::Local();
    next.revocations = Revocations{};
    next.v = 1;
    next.by = id_;
    next.groupId = NewGroupID();
    next.hosts.push_back(std::move(me));
  }
  if (next.groupId != doc_.groupId) {
    // Members kept for rewriting belong to the old group's file.
    docGuard_ = config::SchemaGuard{};
    hostExtras_.clear();
    usedNonces_.clear();
  }
  doc_ = std::move(next);
  (void)saveDocLocked();
  return left;
}

// Needs mu_ held. A newer document replaces the local one, with local survivors merged in; an
// older one merely contributes its newer parts. The answer is 409 with an envelope when this side
// holds more, otherwise 200. `left` and `changed` tell Receive what to notify once the lock is
// free.
SyncAnswer Group::receiveLocked(std::unique_lock<std::mutex>&, const Envelope& env, bool& left, bool& changed) {
  const SyncAnswer refused{.status = 403, .value = jsx::Value(jsx::Obj({{"error", kSyncRefused}}))};
  auto opened = openSyncLocked(env);
  if (!opened || readOnlyLocked()) return refused;
  const Host sender = opened->sender;
  if (opened->senderGone) return {.status = 409, .value = jsx::Value(ToJSON(evictionEnvelopeLocked(sender.box)))};
  legacyPeers_.erase(env.from);

  Doc next = std::move(opened->next);
  if (!findHost(next.hosts, sender.id)) {
    // A farewell: only the sender's own removal counts.
    Doc farewell;
    // Starts from an empty Doc with the current hosts, so a leaving host cannot alter other
    // members, records, domains or secrets on its way out.
    farewell.hosts = doc_.hosts;
    for (const Gone& g : next.gone) {
      if (g.id != sender.id) continue;
      farewell.gone.push_back(g);
      break;
    }
    farewell.epoch = next.epoch;
    farewell.groupId = doc_.groupId;
    farewell.identity = Identity::Local();
    next = std::move(farewell);
  }
  const int64_t now = nowMs();
  next.gone = CleanGoneList(next.gone, now, true, log_);
  {
    std::string id(jsx::Trim(next.groupId));
    if (id.size() > 64) id.resize(64);
    next.groupId = std::move(id);
  }
  Host own;
  // Copied now because adoptLocked replaces doc_, and a host that was removed still needs its keys
  // and name.
  if (const Host* me = meLocked()) own = *me;

  next.profile = cleanProfile(next.profile);
  next.order = cleanOrder(next.order);
  next.pins = cleanOrder(next.pins);
  next.groups = cleanSessionGroups(next.groups);
  next.voiceHotwords = cleanVoiceHotwords(next.voiceHotwords);
  next.domains = cleanDomains(std::move(next.domains), now, true, log_);
  next.secrets = cleanSecrets(next.secrets, now, true, log_);

  // Equal versions are settled by comparing `by` as text: at v 7, "ffffffff" beats "bbbb0002". All
  // hosts thus pick the same winner.
  const bool newer = next.v > doc_.v || (next.v == doc_.v && next.by > doc_.by);
  if (newer) {
    const std::vector<Gone> before = next.gone;
    GoneMerge gm = MergeGoneAndFilterHosts(doc_.hosts, next.hosts, doc_.gone, next.gone, next.hosts, now, log_);
    bool keep = gm.changed || gm.gone != before;
    next.hosts = std::move(gm.hosts);
    next.gone = std::move(gm.gone);
    // `keep` reflects the removals alone at this point, so a surviving record does not raise the
    // epoch. Epochs 5 and 3 give 6 when the merge kept a local removal, otherwise 5.
    next.epoch = std::max(next.epoch, doc_.epoch) + (keep ? 1 : 0);
    const bool ownListed = findHost(next.hosts, id_) != nullptr;
    if (mergeRevocations(next.revocations, now, doc_.revocations)) keep = true;
    eachRecord(doc_, next, [&]<class T>(std::optional<T>& local, std::optional<T>& remote) {
      PreserveFn<T> preserve;
      if constexpr (std::is_same_v<T, group::Profile>) preserve = preserveProfileName;
      // The merged value goes back into `next`, which is adopted below. A local win, or a kept
      // profile name, means the sender lacks something and calls for a commit.
      MergeLWWResult<T> m = MergeLWW<T>(local, remote, ownListed, preserve);
      keep = keep || m.LocalWins || m.Preserved;
      remote = std::move(m.Value);
    });
    MapMerge<DomainMap> domains = mergeDomains(doc_.domains, next.domains, ownListed, now);
    MapMerge<SecretMap> secrets = mergeSecrets(doc_.secrets, next.secrets, ownListed);
    keep = keep || domains.differsFromOther || secrets.differsFromOther;
    next.domains = std::move(domains.result);
    next.secrets = std::move(secrets.result);
    // Adoption comes first because the commit works on doc_. Without local survivors the sender's
    // version stays, so hosts that took the same document stay equal and do not answer each other
    // with new versions.
    left = adoptLocked(std::move(next), own);
    if (!left && keep) (void)commitLocked();
    changed = true;
    return {.status = 200, .value = jsx::Value(jsx::Obj({{"ok", true}}))};
  }

  // The base list is doc_.hosts here, so an older document can remove hosts but not bring back one
  // that this list lacks.
  GoneMerge gm = MergeGoneAndFilterHosts(doc_.hosts, next.hosts, doc_.gone, next.gone, doc_.hosts, now, log_);
  const bool senderRemoved =
      std::any_of(gm.gone.begin(), gm.gone.end(), [&](const Gone& g) { return g.id == sender.id; });
  if (!findHost(gm.hosts, id_)) {
    // The empty list makes adoptLocked treat this host as removed: a removal counts even when it
    // comes in an older document.
    next.hosts.clear();
    left = adoptLocked(std::move(next), own);
    changed = true;
    return {.status = 200, .value = jsx::Value(jsx::Obj({{"ok", true}}))};
  }
  bool localChanged = false;
  bool sameGone = !gm.changed && gm.gone.size() == doc_.gone.size();
  if (sameGone) {
    // Compares ids and removal times without regard to order, so a mere reordering does not cause
    // a commit.
    std::map<std::string, int64_t> at;
    for (const Gone& g : doc_.gone) at[g.id] = g.removedAt;
    for (const Gone& g : gm.gone)
      if (auto it = at.find(g.id); it == at.end() || it->second != g.removedAt) sameGone = false;
  }
  if (!sameGone) {
    doc_.hosts = std::move(gm.hosts);
    doc_.gone = std::move(gm.gone);
    doc_.epoch = std::max(doc_.epoch, next.epoch) + (gm.changed ? 1 : 0);
    localChanged = true;
  }
  bool taken = false, localHasMore = senderRemoved;
  if (!senderRemoved) {
    eachRecord(doc_, next, [&]<class T>(std::optional<T>& local, std::optional<T>& remote) {
      // 2 means the received record is newer, and 1, tested further down, that the local one is.
      if (CompareLWW(local, remote) != 2) return;
      local = takenRecord(local, remote);
      taken = true;
    });
    MapMerge<DomainMap> domains = mergeDomains(doc_.domains, next.domains, true, now);
    MapMerge<SecretMap> secrets = mergeSecrets(doc_.secrets, next.secrets, true);
    if (domains.differsFromLocal) {
      doc_.domains = std::move(domains.result);
      taken = true;
    }
    if (secrets.differsFromLocal) {
      doc_.secrets = std::move(secrets.result);
      taken = true;
    }
    localHasMore = domains.differsFromOther || secrets.differsFromOther;
    if (mergeRevocations(doc_.revocations, now, next.revocations)) taken = true;
  }
  // Runs after the commit where there is one, so the envelope carries the new version: a record
  // taken at v 7 is answered with v 8.
  auto reply = [&] {
    return jsx::Value(ToJSON(senderRemoved ? evictionEnvelopeLocked(sender.box) : envelopeLocked(sender.box)));
  };
  if (localChanged || taken) {
    (void)commitLocked();
    changed = true;
    return {.status = 409, .value = reply()};
  }
  const bool localNewer = doc_.v > next.v || (doc_.v == next.v && doc_.by > next.by);
  bool recordNewer = false;
  // Records have times of their own, so a document of equal or lower version may still lack one;
  // that also earns a 409.
  eachRecord(doc_, next, [&](const auto& local, const auto& remote) {
    recordNewer = recordNewer || CompareLWW(local, remote) == 1;
  });
  if (localNewer || localHasMore || recordNewer) return {.status = 409, .value = reply()};
  return {.status = 200, .value = jsx::Value(jsx::Obj({{"ok", true}}))};
}

// Looks up the id alone and verifies nothing. Gone hosts count as known because Receive still has
// an eviction for them.
bool Group::KnownSender(std::string_view id) {
  std::lock_guard lock(mu_);
  if (id == id_) return false;
  return findHost(doc_.hosts, id) ||
         std::any_of(doc_.gone.begin(), doc_.gone.end(), [&](const Gone& g) { return g.id == id; });
}

SyncAnswer Group::Receive(const Envelope& env) {
  // transition_ is taken before mu_ and held to the end, so the callbacks of one sync finish
  // before the next sync starts.
  std::lock_guard t(transition_);
  bool left = false, changed = false;
  SyncAnswer answer;
  {
    std::unique_lock lock(mu_);
    answer = receiveLocked(lock, env, left, changed);
  }
  // mu_ is free by now, so a callback may take it. transition_ is still held, so a callback must
  // not call Receive.
  if (left) notifyLeave();
  if (changed) notifyChange();
  // A 409 already carries a document. A plain 200 is replaced by the full envelope, or by 403 if
  // the sender is no longer listed.
  if (env.wantReply && answer.status == 200) answer = syncReply(env.from);
  return answer;
}

}  // namespace vesk::group
