// The five synced preferences (profile, session order, pins, categories,
// voice hotwords) between their local stores and the group document: pushed
// after a local change, filled in quietly before a joiner is admitted, taken
// over on joining, and reconciled by stamp at start and on every change of
// the document. Each step does nothing without the store it needs, and all
// but `AdoptJoinedProfile` nothing without a group.
#pragma once

#include <vector>

#include "group/join.h"
#include "group/records.h"
#include "server/group/part.h"

namespace vesk::groups {
struct Group;
}

namespace vesk::server {

struct GroupProfile;

// The one conversion each between the local stores' records and the
// group document's.
group::Profile GroupRecord(const GroupProfile& p);
GroupProfile LocalProfile(const group::Profile& p);
std::vector<groups::Group> LocalGroups(const group::SessionGroups& g);

// `hasGroupPeers`: the group lists another host.
bool HasGroupPeers(GroupPart& s);
// `pokeOverview`: the overview is collected anew and waiting tasks wake.
void PokeOverview(GroupPart& s);

// After a local change: the stamped local copy goes to the group, committed.
void SyncProfileToGroup(GroupPart& s);
void SyncOrderToGroup(GroupPart& s);
void SyncPinsToGroup(GroupPart& s);
void SyncGroupsToGroup(GroupPart& s);
void SyncVoiceHotwordsToGroup(GroupPart& s);

// Before a joiner is admitted, in this order, saved without a commit, so the
// document handed over carries this host's preferences.
void EnsureGroupProfile(GroupPart& s);
void EnsureGroupOrder(GroupPart& s);
void EnsureGroupPins(GroupPart& s);
void EnsureGroupGroups(GroupPart& s);
void EnsureGroupVoiceHotwords(GroupPart& s);

// On joining, after the old group's state was reset: the group's copy wins
// whatever the local stamp.
void AdoptJoinedProfile(GroupPart& s, const group::Shared& shared);
void AdoptJoinedVoiceHotwords(GroupPart& s);

// By stamp: the newer copy wins, a tie changes nothing.
void ReconcileGroupProfile(GroupPart& s);
void ReconcileGroupOrder(GroupPart& s);
void ReconcileGroupPins(GroupPart& s);
void ReconcileGroupGroups(GroupPart& s);
void ReconcileGroupVoiceHotwords(GroupPart& s);
// The five above, in this order.
void ReconcileGroupRecords(GroupPart& s);

// The seams the order, pin, category and profile endpoints call after a
// local change.
void WireReconcile(GroupPart& s);

}  // namespace vesk::server
