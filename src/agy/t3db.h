// Reading other programs' SQLite databases for discovery: the state
// databases of the T3 Code app (statev2.sqlite, state.sqlite) and a home's
// conversation_summaries.db. Every database is opened read-only through a
// "file:" URI, waits at most 500 ms for a writer, and every query stops
// after 2 seconds or 4 MiB of output; the SQL texts are fixed, and a table
// or column enters one only after the database listed it. No reader reports
// an error: any failure gives no table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/ctx.h"
#include "agy/paths.h"
#include "base/error.h"

namespace vesk::agy {

// What a T3 Code database says of one Antigravity session.
struct t3ThreadMeta {
  std::string title, workspace, projectName;
  bool archived = false;
  bool isSubagent = false;
  bool operator==(const t3ThreadMeta&) const = default;
};
// Session id in lower case → its record.
using t3ThreadTable = std::map<std::string, t3ThreadMeta>;
// One discovery run's reads, by the database path's key.
using t3Cache = std::map<std::string, std::optional<t3ThreadTable>>;

// The rows of one read-only query (2 s, 500 ms busy wait, 4 MiB of output:
// past it the error "sqlite output exceeds limit" and no rows).
[[nodiscard]] Result<std::vector<std::vector<std::string>>> runSQLiteReadOnly(const agent::Ctx& ctx,
                                                                              const std::string& db,
                                                                              const std::string& sql);

std::optional<t3ThreadTable> readT3DBMeta(const agent::Ctx& ctx, const std::string& db);
std::optional<t3ThreadTable> loadT3MetaCached(const agent::Ctx& ctx, const std::vector<std::string>& dbs,
                                              t3Cache& cache);
bool isT3AntigravityProvider(std::string_view provider);
std::vector<std::string> extractT3AntigravityIDs(std::string_view payload, std::string_view threadID,
                                                 std::string_view sessionID);
// (worktree path, relationship to parent), both trimmed.
std::pair<std::string, std::string> parseT3V2ThreadPayload(std::string_view payload);
std::string firstValidAbsPath(const std::vector<std::string>& paths);

// Conversation id → group, from {home}/conversation_summaries.db.
using summaryTable = std::map<std::string, std::string>;
std::optional<summaryTable> readConversationSummaryGroupsForRoot(const agent::Ctx& ctx, const discoverRoot& root);
std::optional<summaryTable> readConversationSummaryGroups(const agent::Ctx& ctx, const std::string& home);

// The output cap (4 MiB; 0 restores it). Tests.
void SetSQLiteOutputLimitForTesting(size_t bytes);
// How many T3 Code databases were read so far. Tests.
uint64_t T3DatabaseReadsForTesting();

}  // namespace vesk::agy
