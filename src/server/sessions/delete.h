// Deleting a session for good, with its descendants and the sessions that
// were archived along with it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/core.h"
#include "sessions/list.h"

namespace vesk::server {

struct ReqCtx;

// The session, every descendant (archived or not, breadth first), then the
// sessions archived with it, sorted; no id twice.
std::vector<std::string> DeleteFamilyOf(const sessions::Entries& m, std::string_view id);
std::vector<std::string> DeleteFamily(SessionsPart& s, std::string_view id);
// Drops what the service keeps in memory about the deleted sessions.
void CleanupDeletedCaches(SessionsPart& s, const std::vector<std::string>& ids);

void DeleteSessionAPI(SessionsPart& s, ReqCtx& c);

}  // namespace vesk::server
