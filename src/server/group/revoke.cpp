#include "server/group/revoke.h"

#include "base/log.h"
#include "server/state/overview.h"

namespace vesk::server {
namespace {

// `pokeOverview`: the overview is stale and the hook tracker looks again.
void pokeOverview(GroupPart& s) {
  Invalidate(s);
  if (s.hooks) s.hooks->Poke();
}

}  // namespace

void RecordDeviceRevoked(GroupPart& s, const devices::Device& removed) {
  if (!s.hostGroup || removed.id.empty() || removed.hostApp) return;
  // Unsaved, the removal stays in the document; a later reconcile applies it.
  if (s.hostGroup->RecordDeviceRevoked(removed.id, devices::PinOf(removed))) ReconcileGroupRevokedDevices(s);
}

void ReconcileGroupRevokedDevices(GroupPart& s) {
  if (!s.hostGroup || !s.paired) return;
  // The group's lock and the store's are never held together: copies first.
  auto [groupId, log] = s.hostGroup->RevocationLog();
  if (s.paired->ApplyRevocations(groupId, log.events)) pokeOverview(s);
  int removed = 0;
  for (const auto& [id, t] : s.hostGroup->DevicesRevoked())
    if (s.paired->RevokeByTombstone(id, t.keyPin, t.revokedAt)) ++removed;
  if (removed == 0) return;
  Logf("已按主机组吊销记录自动移除 {} 台远程设备并刷新登录密钥", removed);
  pokeOverview(s);
}

}  // namespace vesk::server
