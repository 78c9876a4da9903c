// Joining a host group: what the inviting host hands a joiner besides the
// document, and the results of the two sides of the exchange (`Group::Join`
// and `Group::Accept`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "group/group.h"
#include "jsx/jsx.h"

namespace vesk::group {

// The settings a joiner takes over from the inviter.
struct Shared {
  // The push service's account files, as text; none when unreadable.
  std::optional<std::string> pushAccount, pushKey;
  jsx::Value profile;  // the inviter's `Profile` record; absent when none
  std::optional<HostApp> hostApp;
};
// {push: {account, key}, profile?, hostApp?}.
jsx::ObjectPtr ToJSON(const Shared& s);
Shared SharedOf(const jsx::Value& v);

struct JoinResult {
  int64_t slot = 0;
  Shared shared;
};

// The status and body `Accept` answers; `slot` is the joiner's on 200.
struct AcceptReply {
  int status = 0;
  jsx::Value body;
  int64_t slot = 0;
};

// `cleanPlatformTag`: a JSON string trimmed and lower-cased when it is 1 to
// 16 of a-z0-9; else "".
std::string CleanPlatformTag(const jsx::Value& v);

}  // namespace vesk::group
