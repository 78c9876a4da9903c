// The owner a host group is bound to at the relay service: a personal
// account or an organisation, or the local identity of a group without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jsx/jsx.h"

namespace vesk::group {

struct Identity {
  std::string instanceId;
  std::string userId;
  std::string kind;                  // "personal", "org" or "local"
  std::optional<std::string> orgId;  // null for "personal"
  std::string orgName;
  int64_t revision = 0;
  bool orgVoice = false;

  // {kind "local"}, everything else empty.
  static Identity Local();

  // Names a real owner: instance and user ids, a revision of 0 or more, and
  // either an organisation with an id or a personal account without any
  // organisation member.
  bool Valid() const;
  // Both valid with the same instance and user.
  bool SameOwner(const Identity& other) const;
  // A copy that shares nothing with this record.
  Identity Clone() const { return *this; }

  bool operator==(const Identity&) const = default;
};

// Every member, always written, in record order.
jsx::ObjectPtr ToJSON(const Identity& id);
// The members of an object; nullopt when a member has the wrong kind.
std::optional<Identity> IdentityOf(const jsx::Value& v);

}  // namespace vesk::group
