// Removals the host group publishes, applied to this host's own devices,
// and the binding of the store to one group.
#include <algorithm>

#include "devices/devices.h"

#include <fmt/format.h>

namespace vesk::devices {

std::string Devices::GroupID() {
  std::lock_guard lock(mu_);
  return store_.groupId;
}

bool Devices::revokeLocked(std::string_view id, std::string_view keyPin, int64_t revokedAt) {
  auto it = std::ranges::find_if(store_.devices, [&](const Device& d) { return !d.hostApp && d.id == id; });
  if (it == store_.devices.end()) return false;
  // Paired again after the revocation: the tombstone names an older pairing.
  if (it->created > static_cast<double>(revokedAt)) return false;
  if (!keyPin.empty() && PinOf(*it) != keyPin) return false;
  store_.devExtras.erase(it->id);
  store_.devices.erase(it);
  return true;
}

bool Devices::ApplyRevocations(std::string_view groupId, const std::vector<Revocation>& events) {
  std::lock_guard lock(mu_);
  if (store_.groupId != groupId) return false;
  bool removed = false;
  for (const Revocation& e : events) removed = revokeLocked(e.deviceId, e.keyPin, e.revokedAt) || removed;
  if (!removed) return false;
  changed();
  renewSecretLocked(true);
  spent_.clear();
  (void)store_.Save();  // see `Save`: a removal holds in memory even unsaved
  return true;
}

bool Devices::RevokeByTombstone(std::string_view id, std::string_view keyPin, int64_t revokedAt) {
  if (id.empty() || revokedAt <= 0) return false;
  std::lock_guard lock(mu_);
  if (!revokeLocked(id, keyPin, revokedAt)) return false;
  renewSecretLocked(false);  // a sign-in under way goes on with its challenge
  changed();
  (void)store_.Save();  // see `Save`: a removal holds in memory even unsaved
  return true;
}

bool Devices::BindGroup(std::string_view groupId) {
  std::lock_guard lock(mu_);
  if (store_.groupId == groupId) return false;
  const bool moved = !store_.groupId.empty();
  if (moved) {
    // Only this host's own desktop apps belong to the host rather than to
    // the group it left.
    std::erase_if(store_.devices, [](const Device& d) { return !d.hostApp || d.via == kViaGroup; });
    for (Device& d : store_.devices) d.push.reset();
    store_.devExtras.clear();
    // The unknown top-level members go; the version and its protection stay.
    config::SchemaGuard guard =
        config::NewSchemaGuard(fmt::format(R"({{"schemaVersion":{}}})", store_.guard.Version()), {});
    if (store_.guard.ReadOnly()) guard.EnterReadOnly(store_.guard.Version());
    store_.guard = std::move(guard);
    renewSecretLocked(true);
    spent_.clear();
    changed();
  }
  store_.groupId = std::string(groupId);
  (void)store_.Save();  // see `Save`: the move holds in memory even unsaved
  return moved;
}

}  // namespace vesk::devices
