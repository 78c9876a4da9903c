// Device removals published to the whole group: the revocation log and the
// "devices.revoked" tombstones, their merge, and recording a removal.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "group/fields.h"
#include "group/group.h"

namespace vesk::group {
namespace {

// A device removal is kept in two forms: a numbered event in the revocation log and a dated
// tombstone in a domain record. RecordDeviceRevoked writes both under mu_ with one date and
// commits them together. Merging the log rebuilds it from both copies, while merging the record
// decodes both maps, picks a winner per device and encodes the result again. Both forms are
// limited in count and age, and the log also remembers per issuer how far it was pruned, so that
// old copies cannot restore an event.
constexpr size_t kMaxDeviceId = 64;
constexpr size_t kMaxKeyPin = 128;

// Exactly eight lower-case hex digits; the pattern is compiled once, on first use.
bool issuerId(std::string_view s) {
  static const RE2 kHostId("^[0-9a-f]{8}$");
  return RE2::FullMatch(s, kHostId);
}

jsx::ObjectPtr countsJSON(const std::map<std::string, uint64_t>& m) {
  auto o = jsx::NewObject();
  for (const auto& [k, n] : m) o->Set(k, n);
  return o;
}

// A map of unsigned counts; false when a member is of another kind.
bool countsOf(const jsx::Value& v, std::map<std::string, uint64_t>& out) {
  // An absent map is an empty one, not an error. On failure out may already hold some members, so
  // the caller discards the whole log.
  if (v.IsAbsent()) return true;
  const jsx::Object* o = v.AsObject();
  if (!o) return false;
  for (const auto& [k, n] : o->entries()) {
    auto count = fields::ExactInteger<uint64_t>(n);
    if (!count) return false;
    out[k] = *count;
  }
  return true;
}

std::string cutBytes(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Sequences start at 1 and the key pin may be empty. Lengths are in bytes: a device id of 64
// passes, one of 65 does not.
bool eventValid(const Revocation& e) {
  return issuerId(e.issuer) && e.sequence != 0 && !e.deviceId.empty() && e.deviceId.size() <= kMaxDeviceId &&
         e.keyPin.size() <= kMaxKeyPin && e.revokedAt > 0;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------

jsx::ObjectPtr ToJSON(const Revocations& r) {
  auto o = jsx::NewObject();
  if (!r.head.empty()) o->Set("head", countsJSON(r.head));
  if (!r.pruned.empty()) o->Set("pruned", countsJSON(r.pruned));
  if (!r.events.empty()) {
    jsx::List events;
    for (const Revocation& e : r.events)
      events.emplace_back(jsx::Obj({{"issuer", e.issuer},
                                    {"sequence", e.sequence},
                                    {"deviceId", e.deviceId},
                                    {"keyPin", e.keyPin},
                                    {"revokedAt", e.revokedAt}}));
    o->Set("events", std::move(events));
  }
  return o;
}

// One member of the wrong kind refuses the whole log. Values of the right kind but out of range
// pass here and are dropped by mergeRevocations.
std::optional<Revocations> RevocationsOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Revocations r;
  if (!countsOf(o->Get("head"), r.head) || !countsOf(o->Get("pruned"), r.pruned)) return std::nullopt;
  if (const jsx::Value& events = o->Get("events"); !events.IsAbsent()) {
    const jsx::List* list = events.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& item : *list) {
      const jsx::Object* eo = item.AsObject();
      if (!eo) return std::nullopt;
      Revocation e;
      fields::Reader rd(*eo);
      rd.Text("issuer", e.issuer);
      int64_t sequence = 0;  // a negative one is as invalid as 0
      rd.Integer("sequence", sequence);
      // A direct cast would turn -1 into the largest unsigned number; as 0 the event fails
      // eventValid.
      e.sequence = sequence > 0 ? static_cast<uint64_t>(sequence) : 0;
      rd.Text("deviceId", e.deviceId);
      rd.Text("keyPin", e.keyPin);
      rd.Integer("revokedAt", e.revokedAt);
      if (!rd.ok()) return std::nullopt;
      r.events.push_back(std::move(e));
    }
  }
  return r;
}

// ---- the log ------------------------------------------------------------------------

bool mergeRevocations(std::optional<Revocations>& log, int64_t now, const std::optional<Revocations>& incoming) {
  // The result is built from scratch, with the local log read first. Since an issuer and sequence
  // are taken once, the local copy of a repeated event wins even if the incoming one differs.
  Revocations out;
  std::vector<Revocation> taken;
  std::set<std::pair<std::string, uint64_t>> seen;
  for (const std::optional<Revocations>* side : {&std::as_const(log), &incoming}) {
    if (!*side) continue;
    const Revocations& r = **side;
    for (const auto& [issuer, head] : r.head) {
      if (!issuerId(issuer) || head == 0) continue;
      uint64_t& h = out.head[issuer];
      h = std::max(h, head);
      if (auto p = r.pruned.find(issuer); p != r.pruned.end() && p->second != 0) {
        uint64_t& mark = out.pruned[issuer];
        // A pruned mark counts only along with a head from the same side and is capped by it: head
        // 5 with mark 9 gives 5.
        mark = std::max(mark, std::min(p->second, head));
      }
    }
    for (const Revocation& e : r.events) {
      // Validity is tested first, so an invalid event does not use up its number in seen.
      if (!eventValid(e) || !seen.emplace(e.issuer, e.sequence).second) continue;
      Revocation kept = e;
      kept.revokedAt = clampFutureTimestamp(kept.revokedAt, now, nullptr, "").first;
      // An event also raises its issuer's head, in case the log's own head lags behind its events.
      uint64_t& h = out.head[kept.issuer];
      h = std::max(h, kept.sequence);
      taken.push_back(std::move(kept));
    }
  }
  // Issuer and sequence are unique among the taken events, so the order is total and does not
  // depend on which side an event came from.
  std::ranges::sort(taken, [](const Revocation& a, const Revocation& b) {
    if (a.revokedAt != b.revokedAt) return a.revokedAt > b.revokedAt;
    if (a.issuer != b.issuer) return a.issuer < b.issuer;
    return a.sequence > b.sequence;
  });
  // Newest first, so the limit cuts the oldest. For 201 events of one issuer numbered in time
  // order, 201 down to 2 are kept and the mark rises to 1. The mark is looked up anew per event,
  // so one raised in this loop already covers the lower sequences that follow.
  for (Revocation& e : taken) {
    auto mark = out.pruned.find(e.issuer);
    if (mark != out.pruned.end() && e.sequence <= mark->second) continue;
    if (out.events.size() >= kMaxRevocations || e.revokedAt < now - kRevocationWindowMs) {
      // A pruned event never comes back from an older copy of the log.
      uint64_t& m = out.pruned[e.issuer];
      m = std::max(m, e.sequence);
      continue;
    }
    out.events.push_back(std::move(e));
  }
  const bool changed = !log || *log != out;
  // Assigned only at the end, because incoming may be the same object as log. A missing log counts
  // as a change even if the result is empty.
  log = std::move(out);
  return changed;
}

// ---- the tombstones -----------------------------------------------------------------

RevokedDevicesMap parseRevokedDevicesMap(std::string_view data, int64_t now, bool peer, const LogFn& log) {
  RevokedDevicesMap out;
  if (data.empty()) return out;
  auto v = jsx::Decode(data);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) return out;
  for (const auto& [rawId, tv] : o->entries()) {
    const jsx::Object* t = tv.AsObject();
    if (!t) return {};  // not a map of tombstones
    RevokedDevice d;
    fields::Reader rd(*t);
    rd.Integer("revokedAt", d.revokedAt);
    rd.Text("by", d.by);
    rd.Text("keyPin", d.keyPin);
    // A field of the wrong kind discards the whole map, whereas an unusable id or date below skips
    // just that entry.
    if (!rd.ok()) return {};
    std::string id(jsx::Trim(rawId));
    if (id.empty() || id.size() > kMaxDeviceId) continue;
    d.revokedAt = std::max<int64_t>(d.revokedAt, 0);
    // Clamping comes before the age test and applies to peer data alone; a local date ahead of the
    // clock is kept as it is.
    if (peer) d.revokedAt = clampFutureTimestamp(d.revokedAt, now, log, "revoked:" + id).first;
    if (d.revokedAt == 0) continue;
    if (now > kRevocationWindowMs && d.revokedAt < now - kRevocationWindowMs) continue;
    d.by = cleanVaultBy(d.by);
    d.keyPin = cutBytes(jsx::Trim(d.keyPin), kMaxKeyPin);
    out.insert_or_assign(std::move(id), std::move(d));
  }
  return pruneRevokedDevicesMap(std::move(out));
}

RevokedDevicesMap pruneRevokedDevicesMap(RevokedDevicesMap m) {
  if (m.size() <= kMaxRevocations) return m;
  std::vector<RevokedDevicesMap::const_iterator> order;
  for (auto it = m.begin(); it != m.end(); ++it) order.push_back(it);
  // The map is in id order already, so a stable sort breaks ties by id.
  std::ranges::stable_sort(order, [](auto a, auto b) { return a->second.revokedAt > b->second.revokedAt; });
  RevokedDevicesMap out;
  // The early return leaves more than kMaxRevocations entries here, so the index stays within
  // order.
  for (size_t i = 0; i < kMaxRevocations; ++i) out.insert(*order[i]);
  return out;
}

std::string marshalRevokedDevicesMap(const RevokedDevicesMap& m) {
  // An empty map becomes an empty text, not a pair of braces, and parseRevokedDevicesMap reads
  // that back as an empty map. A failed encoding gives the same empty text.
  if (m.empty()) return {};
  auto o = jsx::NewObject();
  for (const auto& [id, d] : m) {
    auto t = jsx::Obj({{"revokedAt", d.revokedAt}});
    if (!d.by.empty()) t->Set("by", d.by);
    if (!d.keyPin.empty()) t->Set("keyPin", d.keyPin);
    o->Set(id, std::move(t));
  }
  auto text = o->MarshalJSON();
  return text ? std::move(*text) : std::string();
}

DomainRecord mergeRevokedDevicesRecord(const DomainRecord& local, int64_t now, const DomainRecord& remote) {
  RevokedDevicesMap merged = parseRevokedDevicesMap(local.data, now, false, nullptr);
  for (auto& [id, r] : parseRevokedDevicesMap(remote.data, now, false, nullptr)) {
    auto it = merged.find(id);
    if (it == merged.end()) {
      merged.emplace(id, r);
      continue;
    }
    RevokedDevice& l = it->second;
    // At equal times the greater author wins, so both sides choose alike: with authors b and c at
    // time 10, c wins in either order. A winner without a key pin takes the loser's.
    const bool remoteWins = r.revokedAt > l.revokedAt || (r.revokedAt == l.revokedAt && r.by > l.by);
    if (remoteWins) {
      RevokedDevice w = r;
      if (w.keyPin.empty()) w.keyPin = l.keyPin;
      l = std::move(w);
    } else if (l.keyPin.empty()) {
      l.keyPin = r.keyPin;
    }
  }
  // Two full maps with different devices can unite to twice the limit, so the cut is made again.
  merged = pruneRevokedDevicesMap(std::move(merged));
  DomainRecord out;
  const DomainRecord& newer = local.updatedAt != remote.updatedAt ? (local.updatedAt > remote.updatedAt ? local : remote)
                                                                  : (remote.by > local.by ? remote : local);
  out.updatedAt = newer.updatedAt;
  out.by = newer.by;
  // The record must not be dated before its newest tombstone: records at 10 holding a tombstone at
  // 12 give 12.
  for (const auto& [id, d] : merged) out.updatedAt = std::max(out.updatedAt, d.revokedAt);
  out.data = JSONText::Compact(marshalRevokedDevicesMap(merged));
  return out;
}

// ---- the Group's operations ---------------------------------------------------------

void Group::issueRevocationLocked(std::string_view deviceId, int64_t at, std::string_view by,
                                  std::string_view keyPin) {
  // Counted from the head, not from the stored events, so the number of a pruned event is not used
  // again. The head is looked up under id_ while the event is issued under by, so callers have to
  // pass id_ as by.
  uint64_t seq = 1;
  if (doc_.revocations) {
    if (auto it = doc_.revocations->head.find(id_); it != doc_.revocations->head.end()) seq = it->second + 1;
  }
  Revocation e{.issuer = std::string(by), .sequence = seq, .deviceId = std::string(deviceId),
               .keyPin = std::string(keyPin), .revokedAt = at};
  // head is initialised before events, so e.issuer is read before e is moved.
  Revocations incoming{.head = {{e.issuer, seq}}, .events = {std::move(e)}};
  (void)mergeRevocations(doc_.revocations, nowMs(), incoming);
}

bool Group::RecordDeviceRevoked(std::string_view deviceId, std::string_view keyPin) {
  const std::string id(jsx::Trim(deviceId));
  if (id.empty() || id.size() > kMaxDeviceId) return false;
  const std::string pin = cutBytes(jsx::Trim(keyPin), kMaxKeyPin);
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  DomainRecord current;
  if (auto it = doc_.domains.find(kRevokedDevicesRecord); it != doc_.domains.end()) current = it->second;
  RevokedDevicesMap tombs = parseRevokedDevicesMap(current.data, now, false, nullptr);
  // Strictly later than everything the record holds, so that it survives
  // every merge and the cut to 200.
  int64_t at = std::max<int64_t>(now, 1);
  if (auto t = tombs.find(id); t != tombs.end() && at <= t->second.revokedAt) at = t->second.revokedAt + 1;
  // If the record is stamped 500000 ms ahead of the clock, the new tombstone is dated 500001 ms
  // ahead.
  if (at <= current.updatedAt) at = current.updatedAt + 1;
  tombs.insert_or_assign(id, RevokedDevice{.revokedAt = at, .by = id_, .keyPin = pin});
  std::string data = marshalRevokedDevicesMap(pruneRevokedDevicesMap(std::move(tombs)));
  // A tombstone was just inserted, so empty text means that encoding failed; nothing in the
  // document has changed yet.
  if (data.empty()) return false;

  issueRevocationLocked(id, at, id_, pin);
  doc_.domains.insert_or_assign(std::string(kRevokedDevicesRecord),
                                DomainRecord{.updatedAt = at, .by = id_, .data = JSONText::Compact(std::move(data))});
  // The device is gone from this host already: an unsaved removal stays in
  // the document, so the next announcement still takes it to the others.
  if (Status st = commitLocked(); !st) {
    if (!readOnlyLocked()) log_(fmt::format("主机组配置保存失败：{}", st.error().message));
    return false;
  }
  return true;
}

std::pair<std::string, Revocations> Group::RevocationLog() {
  std::lock_guard lock(mu_);
  // Reading the log can therefore write the file. The merge assigns the log in every case, which
  // the dereference in the return relies on.
  if (mergeRevocations(doc_.revocations, nowMs(), std::nullopt)) {
    // Pruning is no change of the group: saved, neither counted nor announced.
    (void)saveDocLocked();
  }
  return {doc_.groupId, *doc_.revocations};
}

RevokedDevicesMap Group::DevicesRevoked() {
  std::lock_guard lock(mu_);
  auto it = doc_.domains.find(kRevokedDevicesRecord);
  if (it == doc_.domains.end()) return {};
  // Expired tombstones are filtered out of the returned map; the stored record keeps its text.
  return parseRevokedDevicesMap(it->second.data, nowMs(), false, nullptr);
}

}  // namespace vesk::group
