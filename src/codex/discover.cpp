// Discovery of the Codex threads that can be imported: every unarchived
// thread the app-server lists, titled and grouped the way the Codex desktop
// app shows it (its project groups and pinned threads, read only from its
// state file and its SQLite database).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "codex/discover.h"
#include "codex/runtime.h"
#include "config/files.h"
#include "groups/project.h"

namespace vesk::codex {

namespace {

namespace fs = std::filesystem;

// What follows this prefix in a key may name the host; loadGlobalStateJSON handles both that form
// and a value that maps hosts to lists.
constexpr std::string_view kMigratedPinned =
    "electron-owner-value:app-server-migrated-pinned-thread-ids-by-host:";

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string str(const jsx::Value& v, std::string_view key) { return jsx::Str(jsx::Get(v, key)); }

// NaN is the one value not equal to itself, so it gives 0 here instead of reaching the integer
// cast. Fractions are cut off.
int64_t int64Of(const jsx::Value& v, std::string_view key) {
  double d = jsx::Num(jsx::Get(v, key));
  return d == d ? int64_t(d) : 0;
}

// True for a path that exists and isn't a directory. stat follows symlinks, so a link to the
// database counts as well.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Lexical cleaning: repeated slashes, "." and ".." go, and the trailing slash.
std::string cleanPath(std::string_view p) {
  // Works on the text alone, so symlinks stay unresolved: "/a/./b/../c/" becomes "/a/c". The loop
  // below stops at one character to keep the root "/".
  std::string out = fs::path(std::string(p)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Adds to what the set already holds, so pins from several keys merge. Blank ids are skipped, and
// a value that isn't a list adds nothing.
void addIDs(const jsx::Value& list, std::set<std::string, std::less<>>& into) {
  if (const auto* l = list.AsList())
    for (const auto& e : *l)
      if (std::string id = trimmed(jsx::Str(e)); !id.empty()) into.insert(id);
}

}  // namespace

// ---- the desktop app's groups --------------------------------------------------------

std::string cleanMatchPath(std::string_view path) {
  // An empty result means "no usable path", and the callers test for it. A path that cleans to "."
  // counts as empty too, since it names no particular folder.
  std::string_view t = TrimSpace(path);
  if (t.empty()) return "";
  std::string c = cleanPath(t);
  return c == "." ? "" : c;
}

// Decides whether a host key means this machine's Codex home. "local:/home/u/.codex" and the bare
// path can match; a key with any other colon, such as "ssh:box", is refused.
bool matchMigratedHostKey(std::string_view key, std::string_view codexHome) {
  std::string home = cleanMatchPath(codexHome);
  std::string_view k = TrimSpace(key);
  if (home.empty() || k.empty()) return false;
  if (k.starts_with("local:")) {
    k.remove_prefix(6);
  } else if (k.find("://") != std::string_view::npos || k.find(':') != std::string_view::npos) {
    return false;  // another host
  }
  std::string want = cleanMatchPath(k);
  if (want.empty()) return false;
  // The text comparison comes first so that a home that doesn't exist on disk can still match
  // itself. Only when it fails are symlinks resolved, and then both paths must exist; the error
  // codes turn a failed lookup into "no match" instead of an exception.
  if (want == home) return true;
  std::error_code e1, e2;
  auto a = fs::canonical(cleanPath(TrimSpace(codexHome)), e1);
  auto b = fs::canonical(cleanPath(k), e2);
  return !e1 && !e2 && cleanMatchPath(a.string()) == cleanMatchPath(b.string());
}

// Relies on rootPaths being sorted longest first, as loadGlobalStateJSON leaves it, so the
// innermost project wins: with roots /w and /w/app, the folder /w/app/src belongs to /w/app.
std::string codexGroupLookup::matchRootPath(std::string_view folder) const {
  std::string f = cleanMatchPath(folder);
  if (f.empty() || rootPaths.empty()) return "";
  for (const auto& r : rootPaths)
    if (!r.path.empty() && r.path == f) return r.name;
  for (const auto& r : rootPaths) {
    if (r.path.empty()) continue;
    // The closing slash keeps /w/app from claiming /w/apple. The root "/" already ends in one, and
    // a second would match no cleaned path.
    std::string prefix = r.path.ends_with('/') ? r.path : r.path + "/";
    if (f.starts_with(prefix)) return r.name;
  }
  return "";
}

// The first non-empty answer wins, from the most direct to the least: the thread's own project
// name, its project id, the database, the state file, and last its folder. An id without a known
// name falls through to the next source. An empty result leaves the choice to Discover.
std::string codexGroupLookup::resolve(const threadInfo& t) const {
  if (std::string n = trimmed(t.projectName); !n.empty()) return n;
  if (std::string pid = trimmed(t.projectID); !pid.empty())
    if (auto it = projNames.find(pid); it != projNames.end() && !it->second.empty()) return it->second;
  if (auto it = sqliteThreadGroups.find(t.id); it != sqliteThreadGroups.end() && !it->second.empty())
    return it->second;
  if (auto it = jsonThreadGroups.find(t.id); it != jsonThreadGroups.end() && !it->second.empty())
    return it->second;
  return matchRootPath(t.cwd);
}

// Once the database's pin query has succeeded, its set replaces the state file's pins altogether,
// even when it is empty; the two are not merged.
bool codexGroupLookup::pinned(std::string_view id) const {
  if (id.empty()) return false;
  return sqlitePinnedKnown ? sqlitePinned.contains(id) : jsonPinned.contains(id);
}

// A missing, blank or undecodable file leaves the lookup as it was. Projects are read before
// assignments because those are turned into names through projNames.
void loadGlobalStateJSON(codexGroupLookup& g, const std::string& file, std::string_view home) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (TrimSpace(text).empty()) return;
  auto v = jsx::Decode(text);
  if (!v || !v->AsObject()) return;
  if (const auto* projects = jsx::Get(*v, "local-projects").AsObject())
    for (const auto& [id, p] : projects->entries()) {
      std::string name = trimmed(str(p, "name"));
      if (name.empty()) continue;
      // A project with an empty id can't be looked up, but its root paths are still recorded
      // below.
      if (!id.empty()) g.projNames[id] = name;
      if (const auto* roots = jsx::Get(p, "rootPaths").AsList())
        for (const auto& r : *roots)
          if (std::string c = cleanMatchPath(jsx::Str(r)); !c.empty()) g.rootPaths.push_back({c, name});
    }
  // Longest path first, which matchRootPath needs to find the innermost root. Equal lengths are
  // ordered by text.
  std::ranges::sort(g.rootPaths, [](const rootPathEntry& a, const rootPathEntry& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.path < b.path;
  });
  if (const auto* assigned = jsx::Get(*v, "thread-project-assignments").AsObject())
    for (const auto& [tid, a] : assigned->entries()) {
      std::string thread = trimmed(tid), project = trimmed(str(a, "projectId"));
      if (thread.empty() || project.empty()) continue;
      // An assignment to a project without a known name is dropped, so resolve can go on to the
      // thread's folder.
      if (auto it = g.projNames.find(project); it != g.projNames.end() && !it->second.empty())
        g.jsonThreadGroups[thread] = it->second;
    }
  addIDs(jsx::Get(*v, "pinned-thread-ids"), g.jsonPinned);
  for (const auto& [key, value] : v->AsObject()->entries()) {
    if (!key.starts_with(kMigratedPinned) || value.IsAbsent())
      continue;
    // Two shapes occur: an object whose keys are hosts, or a plain list with the host written at
    // the end of the key itself.
    if (const auto* byHost = value.AsObject()) {
      for (const auto& [host, ids] : byHost->entries())
        if (matchMigratedHostKey(host, home)) addIDs(ids, g.jsonPinned);
    } else if (matchMigratedHostKey(std::string_view(key).substr(kMigratedPinned.size()), home)) {
      addIDs(value, g.jsonPinned);
    }
  }
}

namespace {

// One read-only query of the desktop app's database; false when it fails.
// The statements are fixed texts: nothing from outside goes into them.
bool queryRows(sqlite3* db, const char* sql, int columns,
               const std::function<void(const std::vector<std::string>&)>& row) {
  sqlite3_stmt* st = nullptr;
  // A missing table or column already fails here, before any row is delivered.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int rc;
  // The same cells are refilled for each row, so a callback must copy what it wants to keep.
  std::vector<std::string> cells(columns);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // SQL NULL becomes an empty string. The text is copied because SQLite's pointer is good only
      // until the next step.
      cells[i] = t ? reinterpret_cast<const char*>(t) : "";
    }
    row(cells);
  }
  // The statement has to be finalized before the connection closes, or sqlite3_close refuses with
  // SQLITE_BUSY.
  sqlite3_finalize(st);
  // Any end other than SQLITE_DONE, such as the deadline, is a failure, though the rows before it
  // have already been handed to the callback.
  return rc == SQLITE_DONE;
}

// A nonzero return makes SQLite interrupt the running statement.
int progressStop(void* deadline) {
  return agent::Ctx::Clock::now() >= *static_cast<agent::Ctx::Clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

void loadStateSQLite(const agent::Ctx& ctx, codexGroupLookup& g, const std::string& file) {
  if (!isRegularFile(file)) return;
  sqlite3* db = nullptr;
  const std::string uri = config::SQLiteReadOnlyURI(file);
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, so it must be closed here
    // too; closing null does nothing.
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 500);
  // Both queries share one 2-second deadline.
  agent::Ctx::Clock::time_point deadline = ctx.WithTimeout(std::chrono::seconds(2)).deadline;
  // Asked about every 1000 virtual machine steps. SQLite keeps the address of the local deadline,
  // so the connection must be closed before this function returns.
  sqlite3_progress_handler(db, 1000, progressStop, &deadline);
  // A group name is one line.
  queryRows(db,
            "SELECT 'p', id, replace(replace(name, char(10), ' '), char(13), ' ') FROM projects "
            "WHERE name != '' "
            "UNION ALL SELECT 't', t.id, replace(replace(p.name, char(10), ' '), char(13), ' ') "
            "FROM threads t JOIN projects p ON t.project_id = p.id WHERE p.name != ''",
            3, [&](const std::vector<std::string>& c) {
              // The query turned line breaks into spaces, so a name made only of them is empty
              // after trimming and is skipped here.
              std::string id = trimmed(c[1]), name = trimmed(c[2]);
              if (id.empty() || name.empty()) return;
              if (c[0] == "p") g.projNames[id] = name;
              else if (c[0] == "t") g.sqliteThreadGroups[id] = name;
            });
  // Pins are gathered aside and moved in only after the whole query succeeded. A list cut short by
  // the deadline would otherwise override the state file's pins.
  std::set<std::string, std::less<>> pinned;
  if (queryRows(db, "SELECT id FROM threads WHERE is_pinned = 1 AND archived = 0", 1,
                [&](const std::vector<std::string>& c) {
                  if (std::string id = trimmed(c[0]); !id.empty()) pinned.insert(id);
                })) {
    g.sqlitePinnedKnown = true;
    g.sqlitePinned = std::move(pinned);
  }
  sqlite3_close(db);
}

// A blank home gives an empty lookup. The database is loaded second, so its project names
// overwrite those of the state file under the same id.
codexGroupLookup loadCodexGroupLookup(const agent::Ctx& ctx, std::string_view home) {
  codexGroupLookup g;
  if (TrimSpace(home).empty()) return g;
  const fs::path dir(std::string(TrimSpace(home)));
  loadGlobalStateJSON(g, (dir / ".codex-global-state.json").string(), home);
  loadStateSQLite(ctx, g, (dir / "state_5.sqlite").string());
  return g;
}

// ---- the thread list -------------------------------------------------------------

threadInfo decodeThreadInfo(const jsx::Value& v) {
  threadInfo t;
  t.id = str(v, "id");
  t.name = str(v, "name");
  t.title = str(v, "title");
  t.preview = str(v, "preview");
  t.cwd = str(v, "cwd");
  t.projectID = str(v, "projectId");
  t.projectName = str(v, "projectName");
  t.agentRole = str(v, "agentRole");
  t.createdAt = int64Of(v, "createdAt");
  t.updatedAt = int64Of(v, "updatedAt");
  t.ephemeral = jsx::Truthy(jsx::Get(v, "ephemeral"));
  t.archived = jsx::Truthy(jsx::Get(v, "archived"));
  // Kept undecoded because it can be a string or an object; isInternalThreadSource handles both.
  t.source = jsx::Get(v, "source");
  return t;
}

// Matches by substring without regard to case, in the string itself or in an object's top-level
// keys: {"subAgent": …} is internal because of its key. The values under the keys are not looked
// at.
bool isInternalThreadSource(const jsx::Value& source) {
  auto internal = [](std::string_view s) {
    std::string low = AsciiLower(s);
    for (std::string_view w : {"subagent", "guardian", "internal"})
      if (low.find(w) != std::string::npos) return true;
    return false;
  };
  if (const auto* s = source.AsString()) return internal(*s);
  if (const auto* o = source.AsObject())
    for (const auto& [k, v] : o->entries())
      if (internal(k)) return true;
  return false;
}

// Asks for pages of 20, at most 250 of them, so about 5000 threads. A failure or cancellation on
// the first page is an error; after that, the threads gathered so far are returned as a success.
CResult<std::vector<threadInfo>> listAllUnarchivedThreads(const agent::Ctx& ctx, const threadPageFn& page) {
  std::set<std::string> cursors, ids;
  std::vector<threadInfo> out;
  std::string cursor;
  for (int n = 0; n < 250; ++n) {
    if (ctx.Done()) {
      if (n > 0) return out;
      return std::unexpected(ClientError(Error(Code::kCanceled, "context canceled")));
    }
    auto got = page(ctx, false, cursor, 20);
    if (!got) {
      if (n > 0) return out;
      return std::unexpected(got.error());
    }
    if (got->threads.empty()) break;
    for (auto& t : got->threads) {
      // A thread can turn up on two pages when the list shifts between calls, and only its first
      // copy is kept. Threads without an id pass here and are skipped in Discover.
      if (!t.id.empty() && !ids.insert(t.id).second) continue;
      out.push_back(std::move(t));
    }
    cursor = trimmed(got->nextCursor);
    // A cursor seen before would fetch the same pages again, so it ends the listing just as an
    // empty one does.
    if (cursor.empty() || !cursors.insert(cursor).second) break;
  }
  return out;
}

CResult<threadPage> ThreadList(Client& client, const agent::Ctx& ctx, bool archived, std::string_view cursor,
                               int limit) {
  auto p = jsx::NewObject();
  if (archived) p->Set("archived", true);
  if (!cursor.empty()) p->Set("cursor", cursor);
  if (limit > 0) p->Set("limit", limit);
  std::string raw;
  auto r = client.conn().Call(ctx, "thread/list", *jsx::Marshal(jsx::Value(p)), [&raw](std::string_view s) {
    raw = std::string(s);
    return Status{};
  });
  if (!r) return std::unexpected(ClientError(r.error()));
  threadPage out;
  auto v = jsx::Decode(raw);
  // A reply that can't be decoded gives an empty page, which listAllUnarchivedThreads takes as the
  // end of the list.
  if (!v) return out;
  if (const auto* l = jsx::Get(*v, "data").AsList())
    for (const auto& e : *l) out.threads.push_back(decodeThreadInfo(e));
  out.nextCursor = str(*v, "nextCursor");
  return out;
}

std::string discoveredTitle(const threadInfo& t) {
  if (std::string s = trimmed(t.name); !s.empty()) return s;
  if (std::string s = trimmed(t.title); !s.empty()) return s;
  if (std::string s = trimmed(t.preview); !s.empty()) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so only first bytes are counted and
      // the cut never splits a character.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      // True at the start of the 41st character: a preview of exactly 40 stays whole, and a longer
      // one keeps 40 plus "…".
      if (count++ == 40) return s.substr(0, i) + "…";
    }
    return s;
  }
  if (!t.cwd.empty()) return fs::path(cleanPath(t.cwd)).filename().string();
  return "";
}

double discoveredTime(const threadInfo& t) {
  // Values below 10^12 are taken as seconds and scaled to milliseconds: 1700000000 becomes
  // 1700000000000, which itself would pass unchanged. Zero and negative values count as unknown,
  // so the creation time is used instead.
  auto ms = [](int64_t v) -> double { return v <= 0 ? 0 : v < 1000000000000 ? double(v) * 1000 : double(v); };
  double at = ms(t.updatedAt);
  return at > 0 ? at : ms(t.createdAt);
}

// Without Codex installed there is nothing to import, which is an empty list and not an error. A
// client that can't be had, or a failed first page, is an error.
CResult<std::vector<agent::DiscoveredSession>> Runtime::Discover(const agent::Ctx& ctx) {
  if (!CodexInstalled()) return std::vector<agent::DiscoveredSession>{};
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<Client> c = *client;
  auto threads = listAllUnarchivedThreads(
      ctx, [this, c](const agent::Ctx& x, bool archived, const std::string& cursor, int limit) {
        // The context is bounded anew for each page, not once for the whole listing.
        return ThreadList(*c, bounded(x, callKind::turn), archived, cursor, limit);
      });
  if (!threads) return std::unexpected(threads.error());
  codexGroupLookup groups = loadCodexGroupLookup(ctx, codexHomeDir());
  std::vector<agent::DiscoveredSession> out;
  for (const threadInfo& t : *threads) {
    // These checks run on the full list, so pages made up of skipped threads don't end the listing
    // early.
    if (t.id.empty() || t.ephemeral || t.archived || !t.agentRole.empty() || isInternalThreadSource(t.source))
      continue;
    std::string group = groups.resolve(t);
    if (group.empty()) group = groups::ProjectGroupFromWorkspace(t.cwd);
    out.push_back({.Session = t.id,
                   .Agent = "codex",
                   .Title = discoveredTitle(t),
                   .Workspace = t.cwd,
                   .Group = group,
                   .UpdatedAt = discoveredTime(t),
                   .Pinned = groups.pinned(t.id)});
  }
  return out;
}

}  // namespace vesk::codex
