#include "agy/t3db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "agy/titles.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::agy {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOutputMax = 4 << 20;
std::atomic<size_t> outputMax{kOutputMax};
std::atomic<uint64_t> t3Reads{0};

std::string trimmed(std::string_view s) { return std::string(jsx::Trim(s)); }

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool regularFile(const std::string& path, bool nonEmpty) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!nonEmpty || st.st_size > 0);
}

int progressStop(void* deadline) {
  return agent::Ctx::Clock::now() >= *static_cast<agent::Ctx::Clock::time_point*>(deadline) ? 1 : 0;
}

// One open database with the two columns listing of its tables.
struct schema {
  std::set<std::string> tables;
  std::map<std::string, std::set<std::string>> columns;  // asked on first use

  bool has(const std::string& table) const { return tables.contains(table); }
};

std::set<std::string> columnsOf(const agent::Ctx& ctx, const std::string& db, schema& s, const std::string& table) {
  if (!s.has(table)) return {};
  if (auto it = s.columns.find(table); it != s.columns.end()) return it->second;
  std::set<std::string> cols;
  // `table` is one of the fixed names below and was listed by the database.
  if (auto rows = runSQLiteReadOnly(ctx, db, "PRAGMA table_info(" + table + ");"))
    for (const auto& r : *rows)
      if (r.size() >= 2)
        if (std::string c = trimmed(r[1]); !c.empty()) cols.insert(c);
  s.columns[table] = cols;
  return cols;
}

std::string colExpr(const std::set<std::string>& cols, const std::string& alias, const std::string& col) {
  if (!cols.contains(col)) return "''";
  return "replace(replace(replace(COALESCE(" + alias + "." + col +
         ", ''), char(10), ' '), char(13), ' '), char(31), ' ')";
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool blank(std::string_view s) { return jsx::Trim(s).empty(); }

void takeRow(t3ThreadTable& table, const std::vector<std::string>& ids, const t3ThreadMeta& meta) {
  for (const std::string& id : ids) table.emplace(AsciiLower(id), meta);
}

}  // namespace

Result<std::vector<std::vector<std::string>>> runSQLiteReadOnly(const agent::Ctx& ctx, const std::string& db,
                                                                const std::string& sql) {
  sqlite3* h = nullptr;
  const std::string uri = config::SQLiteReadOnlyURI(db);
  if (sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : "sqlite3_open_v2";
    sqlite3_close(h);
    return Fail(Code::kIO, msg);
  }
  sqlite3_busy_timeout(h, 500);
  agent::Ctx::Clock::time_point deadline = ctx.WithTimeout(2s).deadline;
  sqlite3_progress_handler(h, 1000, progressStop, &deadline);
  sqlite3_stmt* st = nullptr;
  std::vector<std::vector<std::string>> rows;
  Status out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = Fail(Code::kIO, sqlite3_errmsg(h));
  } else {
    size_t bytes = 0;
    int rc;
    const int n = sqlite3_column_count(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        if (t) row[static_cast<size_t>(i)].assign(reinterpret_cast<const char*>(t),
                                                  static_cast<size_t>(sqlite3_column_bytes(st, i)));
        bytes += row[static_cast<size_t>(i)].size() + 1;
      }
      if (bytes > outputMax.load()) {
        rc = SQLITE_TOOBIG;
        break;
      }
      rows.push_back(std::move(row));
    }
    if (rc == SQLITE_TOOBIG) out = Fail(Code::kTooLarge, "sqlite output exceeds limit");
    else if (rc != SQLITE_DONE) out = Fail(rc == SQLITE_INTERRUPT ? Code::kTimeout : Code::kIO, sqlite3_errmsg(h));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  if (!out) return Fail(out.error());
  return rows;
}

bool isT3AntigravityProvider(std::string_view provider) {
  const std::string p = AsciiLower(jsx::Trim(provider));
  return p.find("antigravity") != std::string::npos || p == "agy";
}

std::vector<std::string> extractT3AntigravityIDs(std::string_view payload, std::string_view threadID,
                                                 std::string_view sessionID) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto keep = [&](std::string_view v) {
    const std::string id = trimmed(v);
    if (!ValidSessionID(id) || !seen.insert(AsciiLower(id)).second) return;
    out.push_back(id);
  };
  if (!blank(payload))
    if (Result<jsx::Value> doc = jsx::Decode(payload); doc && doc->AsObject()) {
      const jsx::Value& ref = jsx::Get(*doc, "nativeThreadRef");
      if (!ref.IsAbsent()) {
        keep(jsx::Str(jsx::Get(ref, "nativeId")));
        keep(jsx::Str(jsx::Get(ref, "id")));
      }
      for (std::string_view key : {"nativeThreadId", "sessionId", "conversationId"}) keep(jsx::Str(jsx::Get(*doc, key)));
    }
  keep(threadID);
  keep(sessionID);
  return out;
}

std::pair<std::string, std::string> parseT3V2ThreadPayload(std::string_view payload) {
  if (blank(payload)) return {};
  Result<jsx::Value> doc = jsx::Decode(payload);
  if (!doc || !doc->AsObject()) return {};
  return {trimmed(jsx::Str(jsx::Get(*doc, "worktreePath"))),
          trimmed(jsx::Str(jsx::Path(*doc, {"lineage", "relationshipToParent"})))};
}

std::string firstValidAbsPath(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    const std::string t = trimmed(p);
    if (t.starts_with("/")) return config::CleanPath(t);
  }
  return "";
}

std::optional<t3ThreadTable> readT3DBMeta(const agent::Ctx& ctx, const std::string& db) {
  if (!regularFile(db, true)) return std::nullopt;
  ++t3Reads;
  auto listed = runSQLiteReadOnly(ctx, db, "SELECT name FROM sqlite_master WHERE type='table';");
  if (!listed || listed->empty()) return std::nullopt;
  schema s;
  for (const auto& r : *listed)
    if (!r.empty())
      if (std::string t = trimmed(r[0]); !t.empty()) s.tables.insert(t);

  const auto projCols = columnsOf(ctx, db, s, "projection_projects");
  const bool projects = projCols.contains("project_id") && projCols.contains("workspace_root");
  const std::string projName = projCols.contains("title")  ? colExpr(projCols, "p", "title")
                               : projCols.contains("name") ? colExpr(projCols, "p", "name")
                                                           : "''";
  t3ThreadTable table;

  // Query A: the newer layout.
  const std::string ptTable = "orchestration_v2_projection_provider_threads";
  const std::string tTableA = "orchestration_v2_projection_threads";
  const auto ptCols = columnsOf(ctx, db, s, ptTable);
  const auto tColsA = columnsOf(ctx, db, s, tTableA);
  if (ptCols.contains("thread_id") && tColsA.contains("thread_id")) {
    const bool join = projects && tColsA.contains("project_id");
    const std::string sql =
        "SELECT " +
        ::vesk::agy::join({colExpr(ptCols, "pt", "provider_thread_id"), colExpr(ptCols, "pt", "provider_session_id"),
                           colExpr(ptCols, "pt", "provider"), colExpr(ptCols, "pt", "owner_node_id"),
                           colExpr(ptCols, "pt", "payload_json"), colExpr(tColsA, "t", "thread_id"),
                           colExpr(tColsA, "t", "title"), colExpr(tColsA, "t", "archived_at"),
                           colExpr(tColsA, "t", "deleted_at"), colExpr(tColsA, "t", "payload_json"),
                           join ? colExpr(projCols, "p", "workspace_root") : "''", join ? projName : "''"}) +
        " FROM " + ptTable + " pt LEFT JOIN " + tTableA + " t ON t.thread_id = pt.thread_id" +
        (join ? " LEFT JOIN projection_projects p ON p.project_id = t.project_id" : "") + ";";
    if (auto rows = runSQLiteReadOnly(ctx, db, sql))
      for (const auto& r : *rows) {
        if (r.size() < 12) continue;
        if (!blank(r[2]) && !isT3AntigravityProvider(r[2])) continue;
        const std::vector<std::string> ids = extractT3AntigravityIDs(r[4], r[0], r[1]);
        if (ids.empty()) continue;
        auto [worktree, relation] = parseT3V2ThreadPayload(r[9]);
        t3ThreadMeta m{.title = NormalizeTitle(r[6]),
                       .workspace = firstValidAbsPath({worktree, r[10]}),
                       .projectName = trimmed(r[11]),
                       .archived = !blank(r[7]) || !blank(r[8]),
                       .isSubagent = AsciiLower(relation) == "subagent" || (!blank(r[3]) && blank(r[5]))};
        takeRow(table, ids, m);
      }
  }

  // Query B: the older layout.
  const auto sCols = columnsOf(ctx, db, s, "projection_thread_sessions");
  const auto tColsB = columnsOf(ctx, db, s, "projection_threads");
  if (sCols.contains("thread_id") && tColsB.contains("thread_id")) {
    const bool join = projects && tColsB.contains("project_id");
    const std::string sql =
        "SELECT " +
        ::vesk::agy::join({colExpr(sCols, "s", "provider_thread_id"), colExpr(sCols, "s", "provider_session_id"),
                           colExpr(sCols, "s", "provider_name"), colExpr(tColsB, "t", "title"),
                           colExpr(tColsB, "t", "worktree_path"), colExpr(tColsB, "t", "archived_at"),
                           colExpr(tColsB, "t", "deleted_at"), join ? colExpr(projCols, "p", "workspace_root") : "''",
                           join ? projName : "''"}) +
        " FROM projection_thread_sessions s JOIN projection_threads t ON t.thread_id = s.thread_id" +
        (join ? " LEFT JOIN projection_projects p ON p.project_id = t.project_id" : "") + ";";
    if (auto rows = runSQLiteReadOnly(ctx, db, sql))
      for (const auto& r : *rows) {
        if (r.size() < 9) continue;
        if (!blank(r[2]) && !isT3AntigravityProvider(r[2])) continue;
        const std::vector<std::string> ids = extractT3AntigravityIDs("", r[0], r[1]);
        if (ids.empty()) continue;
        t3ThreadMeta m{.title = NormalizeTitle(r[3]),
                       .workspace = firstValidAbsPath({r[4], r[7]}),
                       .projectName = trimmed(r[8]),
                       .archived = !blank(r[5]) || !blank(r[6])};
        takeRow(table, ids, m);
      }
  }
  return table;
}

std::optional<t3ThreadTable> loadT3MetaCached(const agent::Ctx& ctx, const std::vector<std::string>& dbs,
                                              t3Cache& cache) {
  t3ThreadTable merged;
  for (const std::string& db : dbs) {
    const std::string key = pathDedupKey(db);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, readT3DBMeta(ctx, db)).first;
    if (!it->second) continue;
    for (const auto& [id, meta] : *it->second) merged.emplace(id, meta);
  }
  if (merged.empty()) return std::nullopt;
  return merged;
}

std::optional<summaryTable> readConversationSummaryGroupsForRoot(const agent::Ctx& ctx, const discoverRoot& root) {
  if (root.home.empty()) return std::nullopt;
  if (root.source.empty() && config::Isolated() && !envSet("VESK_AGY_HOME")) return std::nullopt;
  if (root.source == "desktop" && isExternalDiscoverIsolated() && !envSet("VESK_AGY_DESKTOP_HOME"))
    return std::nullopt;
  return readConversationSummaryGroups(ctx, root.home);
}

std::optional<summaryTable> readConversationSummaryGroups(const agent::Ctx& ctx, const std::string& home) {
  const std::string db = config::CleanPath(home) + "/conversation_summaries.db";
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto rows = runSQLiteReadOnly(ctx, db,
                                "SELECT conversation_id, replace(replace(group_id, char(10), ' '), char(13), ' ') "
                                "FROM conversation_summaries WHERE group_id != '';");
  if (!rows) return std::nullopt;
  summaryTable out;
  for (const auto& r : *rows) {
    if (r.size() < 2) continue;
    std::string id = trimmed(r[0]), group = trimmed(r[1]);
    if (!id.empty() && !group.empty()) out[id] = group;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

uint64_t T3DatabaseReadsForTesting() { return t3Reads.load(); }

void SetSQLiteOutputLimitForTesting(size_t bytes) { outputMax = bytes ? bytes : kOutputMax; }

}  // namespace vesk::agy
