/*
 * Decides whether an identity names a real owner, compares two owners and carries the record to
 * and from JSON. SameOwner requires both sides to be valid, so two local identities are never the
 * same owner. ToJSON and IdentityOf use the same member names, and a new field has to be added to
 * both.
 */
#include "group/identity.h"

#include "group/fields.h"

namespace vesk::group {

Identity Identity::Local() { return Identity{.kind = "local"}; }

bool Identity::Valid() const {
  if (jsx::Trim(instanceId).empty() || jsx::Trim(userId).empty() || revision < 0) return false;
  if (kind == "org") return orgId && !jsx::Trim(*orgId).empty();
  if (kind == "personal") return !orgId && orgName.empty() && !orgVoice;
  return false;
}

bool Identity::SameOwner(const Identity& other) const {
  return Valid() && other.Valid() && instanceId == other.instanceId && userId == other.userId;
}

jsx::ObjectPtr ToJSON(const Identity& id) {
  return jsx::Obj({{"instanceId", id.instanceId},
                   {"userId", id.userId},
                   {"kind", id.kind},
                   {"orgId", id.orgId ? jsx::Value(*id.orgId) : jsx::Value()},
                   {"orgName", id.orgName},
                   {"revision", id.revision},
                   {"orgVoice", id.orgVoice}});
}

std::optional<Identity> IdentityOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Identity id;
  fields::Reader r(*o);
  r.Text("instanceId", id.instanceId);
  r.Text("userId", id.userId);
  r.Text("kind", id.kind);
  if (const jsx::Value& m = o->Get("orgId"); !m.IsAbsent()) {
    if (const std::string* s = m.AsString()) id.orgId = *s;
    else r.Fail();
  }
  r.Text("orgName", id.orgName);
  r.Integer("revision", id.revision);
  r.Bool("orgVoice", id.orgVoice);
  // The reader gathers failures and is asked once, here, so a partly filled record is never handed
  // out.
  if (!r.ok()) return std::nullopt;
  return id;
}

}  // namespace vesk::group
