// The synced preferences between the local stores and the group (see
// reconcile.h).
#include "server/group/reconcile.h"

#include "server/state/overview.h"
#include "server/state/profile.h"

namespace vesk::server {
namespace {

using Texts = std::vector<std::string>;

// The stamp covers the list as a whole; single categories carry none, so a newer list replaces an
// older one entirely.
group::SessionGroups record(const std::vector<groups::Group>& items, int64_t stamp) {
  group::SessionGroups g{.updatedAt = stamp};
  for (const groups::Group& i : items)
    g.items.push_back({.name = i.name, .pinned = i.pinned, .projects = i.projects});
  return g;
}

// Fits a store that answers Result<bool> to the pair `ApplyLocal` returns. An error becomes "not
// adopted" plus its status, so it stays distinct from a plain refusal, which is false with an
// empty status.
std::pair<bool, Status> applied(const Result<bool>& r) {
  if (!r) return {false, std::unexpected(r.error())};
  return {*r, Status{}};
}

// A record kept as a list of texts with a stamp (order, pins, hotwords): the
// group side of its reconcile. `field` names the record's list.
template <class Rec>
group::SyncTarget<Texts> listTarget(GroupPart& s, std::optional<Rec> (group::Group::*read)(),
                                    bool (group::Group::*set)(const Rec&),
                                    bool (group::Group::*ensure)(const Rec&), Texts Rec::*field) {
  // Dereferenced unchecked: callers test `hostGroup` first. The closures below keep references to
  // the group and to `s`, so the target must not outlive either.
  group::Group& g = *s.hostGroup;
  auto make = [field](const Texts& v, int64_t at) {
    Rec r;
    r.*field = v;
    r.updatedAt = at;
    return r;
  };
  // Only the group side is set. The caller must add `LoadLocal` and `ApplyLocal` before passing
  // the target to `Reconcile`.
  return {
      .LoadRemote = [&g, read, field]() -> std::tuple<Texts, int64_t, bool> {
        std::optional<Rec> r = (g.*read)();
        // The false tells a missing record from one that exists with an empty list, which is a
        // real value and may carry a stamp.
        if (!r) return {{}, 0, false};
        return {(*r).*field, r->updatedAt, true};
      },
      .PushRemote = [&g, set, make](const Texts& v, int64_t at) { (void)(g.*set)(make(v, at)); },
      .EnsureGroup = [&g, ensure, make](const Texts& v,
                                        int64_t at) { (void)(g.*ensure)(make(v, at)); },
      .HasPeers = [&s] { return HasGroupPeers(s); },
      .OnApplied = [&s] { PokeOverview(s); }};
}

// Order and pins share one local store and one record type, so only the accessors differ. The same
// `pins` flag has to pick both sides, or one list would be written over the other.
group::SyncTarget<Texts> orderTarget(GroupPart& s, bool pins) {
  auto t = pins ? listTarget(s, &group::Group::Pins, &group::Group::SetPins,
                             &group::Group::EnsurePins, &group::Order::list)
                : listTarget(s, &group::Group::Order, &group::Group::SetOrder,
                             &group::Group::EnsureOrder, &group::Order::list);
  // Needs `s.order` to be set; both callers check it.
  sessions::Order& o = *s.order;
  t.LoadLocal = [&o, pins] {
    sessions::Stamped x = pins ? o.PinsSnapshot() : o.Snapshot();
    return std::pair{x.ids, x.stamp};
  };
  // Passes the stamp that came with the list, so that after adoption both sides hold the same
  // stamp and the next reconcile sees a tie.
  t.ApplyLocal = [&o, pins](const Texts& v, int64_t at) {
    sessions::AdoptResult r = pins ? o.ApplyPinsSync(v, at) : o.ApplySync(v, at);
    return std::pair{r.adopted, r.status};
  };
  return t;
}

// The order or the pins into the document when stamped: committed after a
// local change, saved only before a joiner is admitted.
void writeOrder(GroupPart& s, bool pins, bool commit) {
  if (!s.hostGroup || !s.order) return;
  sessions::Stamped o = pins ? s.order->PinsSnapshot() : s.order->Snapshot();
  // A stamp of zero or less means the list was never changed here. Writing it would put an empty
  // or default list into the document as if someone had chosen it.
  if (o.stamp <= 0) return;
  const group::Order r{.list = o.ids, .updatedAt = o.stamp};
  group::Group& g = *s.hostGroup;
  if (pins) {
    (void)(commit ? g.SetPins(r) : g.EnsurePins(r));
  } else {
    (void)(commit ? g.SetOrder(r) : g.EnsureOrder(r));
  }
}

}  // namespace

// The stamp is copied unchanged in both directions; reconciling compares the two sides' stamps
// directly, so a conversion must never renew it.
group::Profile GroupRecord(const GroupProfile& p) {
  return {.name = p.name, .avatar = p.avatar, .recent = p.recent, .updatedAt = p.updatedAt};
}
GroupProfile LocalProfile(const group::Profile& p) {
  return {.name = p.name, .avatar = p.avatar, .recent = p.recent, .updatedAt = p.updatedAt};
}
// Drops the list's stamp, which callers hand on separately.
std::vector<groups::Group> LocalGroups(const group::SessionGroups& g) {
  std::vector<groups::Group> out;
  for (const group::SessionGroup& i : g.items)
    out.push_back({.name = i.name, .pinned = i.pinned, .projects = i.projects});
  return out;
}

// The list includes this host itself, so one entry means it is alone.
bool HasGroupPeers(GroupPart& s) { return s.hostGroup && s.hostGroup->Hosts().size() > 1; }

void PokeOverview(GroupPart& s) {
  // Invalidated before the poke, so that a task woken by it does not find the old overview still
  // valid.
  Invalidate(s);
  if (s.hooks) s.hooks->Poke();
}

// ---- after a local change ----------------------------------------------------------

void SyncProfileToGroup(GroupPart& s) {
  // An unstamped profile is not pushed, the same rule as for the other records. The snapshot is
  // taken with false, unlike the fill before a joiner, which asks for a completed profile.
  if (!s.hostGroup || !s.profile) return;
  GroupProfile p = s.profile->GroupSnapshot(false);
  if (p.updatedAt > 0) (void)s.hostGroup->SetProfile(GroupRecord(p));
}

void SyncOrderToGroup(GroupPart& s) { writeOrder(s, false, true); }
void SyncPinsToGroup(GroupPart& s) { writeOrder(s, true, true); }

void SyncGroupsToGroup(GroupPart& s) {
  if (!s.hostGroup || !s.groups) return;
  // Items and stamp come from one snapshot, so the list cannot be paired with the stamp of a later
  // change.
  groups::GroupsSnapshot g = s.groups->Snapshot();
  if (g.stamp > 0) (void)s.hostGroup->SetSessionGroups(record(g.items, g.stamp));
}

void SyncVoiceHotwordsToGroup(GroupPart& s) {
  if (!s.hostGroup || !s.hotwords) return;
  auto [words, stamp] = s.hotwords->HotwordsSnapshot();
  if (stamp > 0) (void)s.hostGroup->SetVoiceHotwords({.words = words, .updatedAt = stamp});
}

// ---- before a joiner is admitted ----------------------------------------------------

void EnsureGroupProfile(GroupPart& s) {
  // A group profile lacking its stamp, avatar or name is offered the local one. For example, a
  // group profile stamped 11 with a name but no avatar gives way to the local profile. Unlike the
  // other fills, this one does not check the local stamp.
  if (!s.hostGroup || !s.profile) return;
  // A complete stamped profile in the document stays as it is.
  if (auto have = s.hostGroup->Profile();
      have && have->updatedAt > 0 && !have->avatar.empty() && !have->name.empty())
    return;
  (void)s.hostGroup->EnsureProfile(GroupRecord(s.profile->GroupSnapshot(true)));
}

void EnsureGroupOrder(GroupPart& s) { writeOrder(s, false, false); }
void EnsureGroupPins(GroupPart& s) { writeOrder(s, true, false); }

void EnsureGroupGroups(GroupPart& s) {
  if (!s.hostGroup || !s.groups) return;
  // Categories that were never stamped stay out of the document, so the joiner does not receive an
  // empty list as a decision.
  if (groups::GroupsSnapshot c = s.groups->Snapshot(); c.stamp > 0)
    (void)s.hostGroup->EnsureSessionGroups(record(c.items, c.stamp));
}

void EnsureGroupVoiceHotwords(GroupPart& s) {
  if (!s.hostGroup || !s.hotwords) return;
  if (auto [words, stamp] = s.hotwords->HotwordsSnapshot(); stamp > 0)
    (void)s.hostGroup->EnsureVoiceHotwords({.words = words, .updatedAt = stamp});
}

// ---- on joining ---------------------------------------------------------------------------

void AdoptJoinedProfile(GroupPart& s, const group::Shared& shared) {
  // Tries the joined group's document first and returns once the store accepts that profile. With
  // no group, no stamped profile there, or a refusal, it falls back to the profile in the `shared`
  // data from the join.
  if (!s.profile) return;
  if (s.hostGroup)
    if (auto p = s.hostGroup->Profile(); p && p->updatedAt > 0)
      if (s.profile->ReplaceWithRemote(LocalProfile(*p), p->updatedAt)) return;
  if (auto p = group::ProfileOf(shared.profile); p && p->updatedAt > 0)
    (void)s.profile->ReplaceWithRemote(LocalProfile(*p), p->updatedAt);
}

void AdoptJoinedVoiceHotwords(GroupPart& s) {
  if (!s.hostGroup || !s.hotwords) return;
  auto w = s.hostGroup->VoiceHotwords();
  // Either a stamp or some words is enough. A record stamped 40 with no words therefore clears the
  // local list, while an unstamped empty record leaves it alone.
  if (w && (w->updatedAt > 0 || !w->words.empty()))
    (void)s.hotwords->InheritHotwords(w->words, w->updatedAt);
}

// ---- by stamp --------------------------------------------------------------------------------

void ReconcileGroupProfile(GroupPart& s) {
  // Built by hand rather than with `listTarget`, because the profile is a whole record that
  // carries its own stamp.
  if (!s.hostGroup || !s.profile) return;
  group::Group& g = *s.hostGroup;
  ProfileStore& store = *s.profile;
  // The profile is not in the overview: no poke when it is taken.
  group::Reconcile(group::SyncTarget<GroupProfile>{
      .LoadRemote = [&g]() -> std::tuple<GroupProfile, int64_t, bool> {
        auto p = g.Profile();
        if (!p) return {{}, 0, false};
        return {LocalProfile(*p), p->updatedAt, true};
      },
      .LoadLocal =
          [&store] {
            GroupProfile p = store.GroupSnapshot(false);
            return std::pair{p, p.updatedAt};
          },
      .ApplyLocal =
          [&store](const GroupProfile& p, int64_t at) {
            // `ApplySync` reads the stamp from the profile itself, so the one decided by the
            // reconcile is written into a copy first. The store answers only a bool, hence the
            // empty status.
            GroupProfile stamped = p;
            stamped.updatedAt = at;
            return std::pair{store.ApplySync(stamped), Status{}};
          },
      .PushRemote = [&g](const GroupProfile& p, int64_t) { (void)g.SetProfile(GroupRecord(p)); },
      .EnsureGroup = [&g](const GroupProfile& p, int64_t) { (void)g.EnsureProfile(GroupRecord(p)); },
      .HasPeers = [&s] { return HasGroupPeers(s); }});
}

void ReconcileGroupOrder(GroupPart& s) {
  // Both pointers are tested here because `orderTarget` dereferences them.
  if (s.hostGroup && s.order) group::Reconcile(orderTarget(s, false));
}

void ReconcileGroupPins(GroupPart& s) {
  if (s.hostGroup && s.order) group::Reconcile(orderTarget(s, true));
}

void ReconcileGroupGroups(GroupPart& s) {
  if (!s.hostGroup || !s.groups) return;
  group::Group& g = *s.hostGroup;
  groups::Store& store = *s.groups;
  // `HasPeers` decides how a newer local copy travels. With local stamp 7 against the group's 5, a
  // host with peers commits the list through `SetSessionGroups`; a host alone only saves it
  // through `EnsureSessionGroups`, and the document's version stays put.
  group::Reconcile(group::SyncTarget<std::vector<groups::Group>>{
      .LoadRemote = [&g]() -> std::tuple<std::vector<groups::Group>, int64_t, bool> {
        auto c = g.SessionGroups();
        if (!c) return {{}, 0, false};
        return {LocalGroups(*c), c->updatedAt, true};
      },
      .LoadLocal =
          [&store] {
            groups::GroupsSnapshot c = store.Snapshot();
            return std::pair{c.items, c.stamp};
          },
      .ApplyLocal =
          [&store](const std::vector<groups::Group>& v, int64_t at) {
            // The overview is poked through `OnApplied` only after the store took the list, so a
            // refused or tied copy causes no rebuild.
            auto r = store.ApplySync(v, at);
            return std::pair{r.adopted, r.status};
          },
      .PushRemote = [&g](const std::vector<groups::Group>& v,
                         int64_t at) { (void)g.SetSessionGroups(record(v, at)); },
      .EnsureGroup = [&g](const std::vector<groups::Group>& v,
                          int64_t at) { (void)g.EnsureSessionGroups(record(v, at)); },
      .HasPeers = [&s] { return HasGroupPeers(s); },
      .OnApplied = [&s] { PokeOverview(s); }});
}

void ReconcileGroupVoiceHotwords(GroupPart& s) {
  if (!s.hostGroup || !s.hotwords) return;
  // The group side comes from the shared helper; the two local accessors are filled in below,
  // before the target is used.
  auto t = listTarget(s, &group::Group::VoiceHotwords, &group::Group::SetVoiceHotwords,
                      &group::Group::EnsureVoiceHotwords, &group::VoiceHotwords::words);
  HotwordStore& store = *s.hotwords;
  t.LoadLocal = [&store] { return store.HotwordsSnapshot(); };
  t.ApplyLocal = [&store](const Texts& v, int64_t at) {
    return applied(store.ApplyHotwordsSync(v, at));
  };
  group::Reconcile(t);
}

void ReconcileGroupRecords(GroupPart& s) {
  // Each call checks for its own store, so a missing one skips that record and the rest still run.
  ReconcileGroupProfile(s);
  ReconcileGroupOrder(s);
  ReconcileGroupPins(s);
  ReconcileGroupGroups(s);
  ReconcileGroupVoiceHotwords(s);
}

void WireReconcile(GroupPart& s) {
  // The seams are stored in `s` and run later, so they capture a pointer to it. `s.group` is the
  // member holding these seams, not the `group` namespace. Hotwords have no seam here.
  GroupPart* sp = &s;
  s.group.syncProfile = [sp] { SyncProfileToGroup(*sp); };
  s.group.syncOrder = [sp] { SyncOrderToGroup(*sp); };
  s.group.syncPins = [sp] { SyncPinsToGroup(*sp); };
  s.group.syncGroups = [sp] { SyncGroupsToGroup(*sp); };
}

}  // namespace vesk::server
