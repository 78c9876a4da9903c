// The session order and pins as the service changes them: the two write
// endpoints, and the rules that move a session to the front when it is
// created or used. Both rules work on the active block: top-level sessions
// that are pinned, in a category, need attention or were used in 72 hours.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/core/core.h"

namespace vesk::server {

struct Overview;
struct ReqCtx;

// One top-level session of an overview with its direct children.
struct ActiveGroupInfo {
  std::string id;
  double touch = 0;  // latest use of the session or a child, Unix ms
  bool pinned = false;
  bool isProtected = false;  // the session or a child needs attention
  bool inActive = false;
};

struct ActiveGroups {
  std::vector<ActiveGroupInfo> list;           // overview order
  std::map<std::string, std::string> keyOf;  // session id -> group key
};

inline constexpr double kActiveWindowMs = 72.0 * 3600 * 1000;

ActiveGroups SnapshotGroups(const Overview* ov, double nowMs);
// The active ids without `excluded`: pinned first, then in `order`, then
// the rest newest first.
std::vector<std::string> OrderedActiveIDs(const std::vector<ActiveGroupInfo>& list, std::string_view excluded,
                                          const std::vector<std::string>& order);

// The order follows what the user does in a session; the action itself is
// done by then, so a failed save of the order is logged, not answered.
void LogOrderFailure(const Status& st);

// A new session goes to the front; the active block is listed first so that
// nothing else moves. A failed save is logged.
void RecordNewTop(StatePart& s, std::string_view id);
// A used session (its top-level group) goes to the front when it comes from
// outside the active block; it is stamped touched in every case.
void RecordTouch(StatePart& s, std::string_view id);

// POST /api/sessions/order and the session action `pin`.
void OrderPostAPI(StatePart& s, ReqCtx& c);
void SessionPinAPI(StatePart& s, ReqCtx& c);

}  // namespace vesk::server
