/*
 * Checks thread discovery in two halves. The paging tests feed the walk from a map of cursor to
 * page, so no app-server takes part. The desktop-group tests write a state file, an SQLite
 * database or both into a temporary home and load them through one entry point. The loaded lookup
 * is then asked for pins and group names, which shows which source wins. In the last test the
 * order counts: the state file is judged alone before a database is put beside it.
 */
#include "codex/discover.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

namespace fs = std::filesystem;

threadInfo thread(std::string id) { return {.id = std::move(id)}; }

// Pages by cursor; a missing cursor fails.
threadPageFn pages(std::map<std::string, threadPage> byCursor, int* calls = nullptr) {
  // The closure owns the pages, but `calls` stays a plain pointer, so the counter must outlive the
  // walk.
  return [byCursor = std::move(byCursor), calls](const agent::Ctx&, bool archived, const std::string& cursor,
                                                  int limit) -> CResult<threadPage> {
    EXPECT_FALSE(archived);
    EXPECT_EQ(limit, 20);
    if (calls) ++*calls;
    auto it = byCursor.find(cursor);
    // An unlisted cursor plays a failed request: a test provokes one by naming a page it does not
    // define.
    if (it == byCursor.end()) return std::unexpected(ClientError(Error(Code::kUnavailable, "page failed")));
    return it->second;
  };
}

std::vector<std::string> ids(const std::vector<threadInfo>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.id);
  return out;
}

TEST(Discovery, WalksPagesOnce) {
  auto ctx = agent::Ctx::Background();
  int calls = 0;
  // The second page points back at itself: the walk ends there.
  auto walked = listAllUnarchivedThreads(
      ctx, pages({{"", {{thread("a"), thread("b")}, "c1"}}, {"c1", {{thread("b"), thread("c")}, " c1 "}}}, &calls));
  ASSERT_TRUE(walked);
  EXPECT_EQ(ids(*walked), (std::vector<std::string>{"a", "b", "c"}));
  // The second page returns " c1 " with blanks. Compared untrimmed it would look new and cost a
  // third call; the ids would still match, so the count is what shows it.
  EXPECT_EQ(calls, 2);

  auto later = listAllUnarchivedThreads(ctx, pages({{"", {{thread("a")}, "gone"}}}));
  ASSERT_TRUE(later);  // a later failure keeps what was read
  EXPECT_EQ(ids(*later), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(listAllUnarchivedThreads(ctx, pages({})));
  // The first page was read, though it holds no thread, so the outcome is an empty list and not an
  // error.
  auto empty = listAllUnarchivedThreads(ctx, pages({{"", {{}, "c1"}}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Discovery, SourcesTitlesAndTimes) {
  struct S {
    const char* json;
    bool internal;
  };
  for (const auto& s : std::vector<S>{{R"("vscode")", false},
                                      {R"("SubAgent-review")", true},
                                      {R"({"guardianCheck":{}})", true},
                                      {R"({"kind":"internal"})", false},
                                      {"null", false}}) {
    EXPECT_EQ(isInternalThreadSource(jsx::Decode(s.json).value()), s.internal) << s.json;
  }
  std::string forty;
  // Three bytes each in UTF-8: a title limit counted in bytes would already cut the forty that
  // must pass whole.
  for (int i = 0; i < 40; ++i) forty += "字";
  EXPECT_EQ(discoveredTitle({.name = " 名 ", .title = "t"}), "名");
  EXPECT_EQ(discoveredTitle({.title = " t ", .preview = "p"}), "t");
  EXPECT_EQ(discoveredTitle({.preview = forty}), forty);
  EXPECT_EQ(discoveredTitle({.preview = forty + "多"}), forty + "…");
  EXPECT_EQ(discoveredTitle({.cwd = "/work/app/"}), "app");
  EXPECT_EQ(discoveredTitle({}), "");

  // One below 10^12 still counts as seconds and is multiplied by 1000; the next case sits on the
  // border and stays as it is.
  EXPECT_EQ(discoveredTime({.updatedAt = 999999999999}), 999999999999000.0);
  EXPECT_EQ(discoveredTime({.updatedAt = 1000000000000}), 1000000000000.0);
  EXPECT_EQ(discoveredTime({.createdAt = 1767200000, .updatedAt = 0}), 1767200000000.0);
  EXPECT_EQ(discoveredTime({}), 0);
}

// A fatal assertion leaves just this helper, so the caller goes on with its next statement.
void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

// The desktop app's two files in a Codex home of their own.
struct DesktopHome {
  testkit::TempDir tmp;
  // Initialised from `tmp`, which therefore has to be declared first.
  std::string home = tmp.path();
  void json(const std::string& text) { std::ofstream(fs::path(home) / ".codex-global-state.json") << text; }
  // Creates both tables, so it can run once per home.
  void db(const std::vector<const char*>& statements) {
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open((fs::path(home) / "state_5.sqlite").c_str(), &d), SQLITE_OK);
    exec(d, "CREATE TABLE projects(id TEXT, name TEXT)");
    exec(d, "CREATE TABLE threads(id TEXT, project_id TEXT, is_pinned INTEGER, archived INTEGER)");
    for (const char* s : statements) exec(d, s);
    sqlite3_close(d);
  }
};

// A Codex home whose folder name holds URI characters still has its database read.
TEST(DesktopGroups, DatabaseInAFolderNamedWithURICharacters) {
  DesktopHome h;
  // Put unescaped into an SQLite URI, "?" would start the query and "#" the fragment, and another
  // file would be opened.
  h.home += "/co?dex#1%2";
  fs::create_directories(h.home);
  h.db({"INSERT INTO projects VALUES ('p7', '七')", "INSERT INTO threads VALUES ('t7', 'p7', 1, 0)"});
  auto g = loadCodexGroupLookup(agent::Ctx::Background(), h.home);
  EXPECT_TRUE(g.sqlitePinnedKnown);
  EXPECT_TRUE(g.pinned("t7"));
  EXPECT_EQ(g.resolve({.id = "t7"}), "七");
}

TEST(DesktopGroups, NamesPinsAndRoots) {
  DesktopHome h;
  // {0} is the key prefix and {1} this home; doubled braces are literal. The roots of p2 match
  // after cleaning: "/work/App/../Other" is "/work/Other". t9 points to an undefined project,
  // which must not hide the group the database gives it later.
  h.json(fmt::format(R"({{
    "local-projects": {{"p1": {{"name": "JSON 名", "rootPaths": ["/work/App"]}},
                        "p2": {{"name": "根", "rootPaths": ["/work//", "/work/App/../Other"]}},
                        "p3": {{"name": " ", "rootPaths": ["/ignored"]}}}},
    "thread-project-assignments": {{"t1": {{"projectId": "p1"}}, "t9": {{"projectId": "nope"}}}},
    "pinned-thread-ids": ["t1", " "],
    "{0}local:{1}": ["t2"],
    "{0}x": {{"local:{1}/": ["t3"], "https://other/{1}": ["t4"], "other:{1}": ["t5"]}}
  }})",
                     "electron-owner-value:app-server-migrated-pinned-thread-ids-by-host:", h.home));
  auto ctx = agent::Ctx::Background();

  // Without the database the pins come from the state file.
  auto g = loadCodexGroupLookup(ctx, h.home);
  EXPECT_FALSE(g.sqlitePinnedKnown);
  for (auto [id, want] : std::vector<std::pair<const char*, bool>>{
           {"t1", true}, {"t2", true}, {"t3", true}, {"t4", false}, {"t5", false}, {"", false}})
    EXPECT_EQ(g.pinned(id), want) << id;
  EXPECT_EQ(g.resolve({.id = "t1"}), "JSON 名");
  EXPECT_EQ(g.resolve({.id = "x", .projectName = " 自己的 "}), "自己的");
  // The deepest containing root wins; a sibling with a longer name does not match.
  EXPECT_EQ(g.resolve({.id = "x", .cwd = "/work/App/src"}), "JSON 名");
  EXPECT_EQ(g.resolve({.id = "x", .cwd = "/work/Apple"}), "根");
  EXPECT_EQ(g.resolve({.id = "x", .cwd = "/work/Other/a"}), "根");
  EXPECT_EQ(g.resolve({.id = "x", .cwd = "/work/app/src"}), "根");  // letter case counts here
  EXPECT_EQ(g.resolve({.id = "x", .cwd = "/elsewhere"}), "");

  // The database's project names win; its pin list, even empty, decides.
  h.db({"INSERT INTO projects VALUES ('p1', '库名'), ('p7', '七'), ('p8', '两' || char(13, 10) || '行' || char(10) || '名')",
        "INSERT INTO threads VALUES ('t7', 'p7', 0, 0), ('t8', 'p7', 1, 1), ('t9', 'p8', 0, 0)"});
  g = loadCodexGroupLookup(ctx, h.home);
  EXPECT_TRUE(g.sqlitePinnedKnown);
  EXPECT_FALSE(g.pinned("t1"));
  EXPECT_FALSE(g.pinned("t8"));  // archived
  EXPECT_EQ(g.resolve({.id = "t1"}), "JSON 名");  // assignments keep the state file's name
  // No source assigns "y", so the project id it carries is looked up among the names, where the
  // database has replaced the state file's entry.
  EXPECT_EQ(g.resolve({.id = "y", .projectID = "p1"}), "库名");
  EXPECT_EQ(g.resolve({.id = "t7"}), "七");
  // A group name is one line: each line break of the database's name is a blank.
  EXPECT_EQ(g.resolve({.id = "t9"}), "两  行 名");
  EXPECT_EQ(g.resolve({.id = "y", .projectID = "p8"}), "两  行 名");

  EXPECT_TRUE(loadCodexGroupLookup(ctx, "").rootPaths.empty());
}

}  // namespace
}  // namespace vesk::codex
