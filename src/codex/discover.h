// The pieces of thread discovery: the app-server's thread list, walked page
// by page, and the Codex desktop app's project groups and pinned threads.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "codex/client.h"
#include "jsx/jsx.h"

namespace vesk::codex {

// A thread as "thread/list" describes it, as far as discovery reads it.
struct threadInfo {
  std::string id, name, title, preview, cwd, projectID, projectName, agentRole;
  int64_t createdAt = 0, updatedAt = 0;  // seconds or milliseconds
  bool ephemeral = false, archived = false;
  jsx::Value source;
};
threadInfo decodeThreadInfo(const jsx::Value& v);

struct threadPage {
  std::vector<threadInfo> threads;
  std::string nextCursor;
};
using threadPageFn = std::function<CResult<threadPage>(const agent::Ctx& ctx, bool archived,
                                                       const std::string& cursor, int limit)>;
CResult<threadPage> ThreadList(Client& client, const agent::Ctx& ctx, bool archived, std::string_view cursor,
                               int limit);
// Every page (20 threads each, at most 250), each thread once; a repeated
// cursor ends the walk; a failure after the first page keeps what was read.
CResult<std::vector<threadInfo>> listAllUnarchivedThreads(const agent::Ctx& ctx, const threadPageFn& page);
bool isInternalThreadSource(const jsx::Value& source);
std::string discoveredTitle(const threadInfo& t);
// Unix ms; values below 10^12 are seconds.
double discoveredTime(const threadInfo& t);

struct rootPathEntry {
  std::string path, name;
};

// The desktop app's groups and pins for one discovery; failures leave it emptier.
struct codexGroupLookup {
  std::map<std::string, std::string, std::less<>> projNames, sqliteThreadGroups, jsonThreadGroups;
  std::set<std::string, std::less<>> sqlitePinned, jsonPinned;
  bool sqlitePinnedKnown = false;
  std::vector<rootPathEntry> rootPaths;  // longest path first

  std::string resolve(const threadInfo& t) const;
  bool pinned(std::string_view id) const;
  std::string matchRootPath(std::string_view folder) const;
};
codexGroupLookup loadCodexGroupLookup(const agent::Ctx& ctx, std::string_view home);
void loadGlobalStateJSON(codexGroupLookup& g, const std::string& file, std::string_view home);
// Read-only, fixed statements, 2 seconds at most.
void loadStateSQLite(const agent::Ctx& ctx, codexGroupLookup& g, const std::string& file);
// Cleaned with path rules; letter case counts.
std::string cleanMatchPath(std::string_view path);
bool matchMigratedHostKey(std::string_view key, std::string_view codexHome);

}  // namespace vesk::codex
