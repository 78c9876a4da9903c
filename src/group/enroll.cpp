// Binding the group after an enrolment or a link.
#include "config/schema.h"
#include "group/group.h"

namespace vesk::group {

Status Group::Enroll(std::string_view groupId, std::string_view addr, const std::optional<group::Identity>& identity,
                     const group::Relay& relay) {
  std::lock_guard lock(mu_);
  if (docGuard_.ReadOnly() || !docUnreadable_.empty()) return Fail(config::ErrFutureSchema());
  if (joining_ || groupId != doc_.groupId) return Fail(Code::kExists, "主机组已变更，请重新开通");
  // Tenant, number and host key tie the group to its relay; the domain and the tunnel's host and
  // port may change.
  if (doc_.relay && (doc_.relay->tenant != relay.tenant || doc_.relay->number != relay.number ||
                     doc_.relay->tunnel.hostKey != relay.tunnel.hostKey))
    return Fail(Code::kInvalid, "邀请码对应的用户或远程服务与主机组不符，无法混用");
  // Taken before the first change, so a failed commit puts back identity, relay, address and
  // version together.
  Doc kept = doc_;
  if (identity) {
    // An equal revision passes, so the same identity can be enrolled again; with 3 stored, 2 is
    // refused.
    if (!identity->Valid() ||
        (doc_.identity.Valid() && (!doc_.identity.SameOwner(*identity) || identity->revision < doc_.identity.revision)))
      return Fail(Code::kInvalid, "开通回应的用户身份不符");
    doc_.identity = identity->Clone();
  }
  doc_.relay = relay;
  for (Host& h : doc_.hosts)
    if (h.id == id_) h.addr = std::string(addr);
  if (Status st = commitLocked(); !st) {
    doc_ = std::move(kept);
    return st;
  }
  return {};
}

}  // namespace vesk::group
