// Discovery over fixture homes: which home a session is listed from, what
// keeps a session out, titles, workspaces and groups from annotations,
// transcripts, T3 Code databases (both layouts, made with libsqlite3) and
// the summaries database, and the read-only database runner's limits.
#include "agy/discover.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agy/paths.h"
#include "agy/t3db.h"
#include "agy/testing.h"
#include "config/files.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr std::string_view kB = "bbbbbbbb-2222-4222-8222-000000000002";
constexpr std::string_view kC = "cccccccc-3333-4333-8333-000000000003";

// One transcript record. The line breaks around the text become escapes, so the record stays on a
// single line of the line-based transcript.
std::string userInput(std::string_view text) {
  return fmt::format(R"({{"type":"USER_INPUT","content":{}}})",
                     jsx::Quote("<USER_REQUEST>\n" + std::string(text) + "\n</USER_REQUEST>"));
}

// Runs one or more statements on a database that is created when absent. SQLite creates the file
// but not its folder, so the folder must exist already. A failed ASSERT here ends only this
// helper; the calling test goes on.
void exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// Points discovery at temporary homes through the environment. No variable names iso_: it lies
// beside agent_, and the tests rely on discovery finding it there. Member order matters: tmp_
// comes first because env_ and the paths are built from it.
class AgyDiscoverTest : public ::testing::Test {
 protected:
  AgyDiscoverTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY_HOME", agent_);
    env_.Set("VESK_AGY_DESKTOP_HOME", desktop_);
    env_.Set("VESK_T3_HOME", tmp_.Path("t3"));
    fs::create_directories(t3_);
  }

  // A session folder in `home` whose transcript holds `lines` and was last
  // changed at `sec` (Unix seconds).
  void session(const std::string& home, std::string_view id, const std::vector<std::string>& lines, int64_t sec,
               const std::string& annotation = "") {
    const std::string dir = home + "/brain/" + std::string(id) + "/.system_generated/logs";
    fs::create_directories(dir);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string file = dir + "/transcript_full.jsonl";
    // The temporary stream is closed at the end of this statement. A write still pending after
    // utimensat would replace the fixture's time with the current one.
    std::ofstream(file) << text;
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), t, 0);
    // An empty annotation writes no file, and one from an earlier call for the same id stays, so
    // tests that loop over annotations clear the home first.
    if (!annotation.empty()) {
      fs::create_directories(home + "/annotations");
      std::ofstream(home + "/annotations/" + std::string(id) + ".pbtxt") << annotation;
    }
  }
  // The streamed message is evaluated only when the check fails, so the error of a good result is
  // not touched. A failure is recorded and the caller goes on with an empty list.
  std::vector<agent::DiscoveredSession> found() {
    auto r = Discover(agent::Ctx::Background());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<agent::DiscoveredSession>{};
  }
  // Null when the id is not listed. The pointer aims into `all`, so it is good only until that
  // vector is assigned again.
  const agent::DiscoveredSession* find(const std::vector<agent::DiscoveredSession>& all, std::string_view id) {
    for (const auto& d : all)
      if (d.Session == id) return &d;
    return nullptr;
  }

  testkit::TempDir tmp_;
  testing::CleanEnv env_;
  const std::string agent_ = tmp_.Path("agent/antigravity-cli");
  const std::string iso_ = tmp_.Path("agent/antigravity-vesk");
  const std::string desktop_ = tmp_.Path("desktop");
  const std::string t3_ = tmp_.Path("t3/userdata/providers/antigravity/acct/antigravity-cli");
  const std::string t3db_ = tmp_.Path("t3/userdata/statev2.sqlite");
};

// The rank these cases pin: isolated, then agent, and below them desktop and T3 Code as equals,
// where the time decides. In the first case the isolated copy wins with 100 against 900; in the
// third T3 Code wins with 200 against 100.
TEST_F(AgyDiscoverTest, WhichHomeASessionIsListedFrom) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> homes;  // home, transcript time
    std::string want;                                     // the winning home
    std::string source;
  } cases[] = {
      {"isolated over agent, whatever the times", {{iso_, 100}, {agent_, 900}}, iso_, ""},
      {"agent over a newer desktop copy", {{agent_, 100}, {desktop_, 900}}, agent_, ""},
      {"desktop or T3 Code: the newer", {{desktop_, 100}, {t3_, 200}}, t3_, "t3"},
      {"desktop or T3 Code: equal times, the first", {{desktop_, 300}, {t3_, 300}}, desktop_, "desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& h : {iso_, agent_, desktop_, t3_}) fs::remove_all(h + "/brain");
    // Each copy's prompt is the name of its home, so the listed title shows which transcript was
    // read.
    auto label = [&](const std::string& h) { return h == iso_ ? "iso" : h == agent_ ? "agent" : h == desktop_ ? "desktop" : "t3"; };
    for (const auto& [home, sec] : c.homes) session(home, kA, {userInput(label(home))}, sec);
    auto all = found();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Title, label(c.want));
    EXPECT_EQ(all[0].Source, c.source);
    EXPECT_EQ(all[0].Agent, "agy");
    auto cands = discoverCandidates(agent::Ctx::Background());
    ASSERT_TRUE(cands);
    EXPECT_EQ((*cands)[0].sourceHome, c.want);
  }
}

// A user request makes a turn, and so does a planner reply with tool calls; blank planner text and
// a CHECKPOINT do not. For archiving, one true or 1 at the top level is enough and a later false
// does not undo it, while a value inside braces does not count.
TEST_F(AgyDiscoverTest, WhatKeepsASessionOut) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string annotation;
    bool listed;
  } cases[] = {
      {"an empty transcript", {}, "", false},
      {"no real turn", {R"({"type":"PLANNER_RESPONSE","content":"  \n"})", R"({"type":"CHECKPOINT"})"}, "", false},
      {"a planner reply with tool calls", {R"({"type":"PLANNER_RESPONSE","content":"","tool_calls":[{"name":"x","args":{}}]})"}, "", true},
      {"archived at the top", {userInput("x")}, "title: \"t\"\narchived: true\n", false},
      {"archived as 1, later false", {userInput("x")}, "archived: 1 # hidden\narchived: false\n", false},
      {"archived inside a block", {userInput("x")}, "meta {\n  archived: true\n}\n", true},
      {"undecodable lines skipped", {"not json", userInput("x")}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_);
    session(agent_, kA, c.lines, 100, c.annotation);
    EXPECT_EQ(found().size(), c.listed ? 1u : 0u);
  }
}

// The parent's subagents folder holds a file named after kB, which makes kB a child in that home
// only. The agent copy would normally outrank the desktop one; here it is dropped before ranking,
// so the desktop copy is listed, and first, with 300 against 100.
TEST_F(AgyDiscoverTest, SubagentsAreListedOnlyFromOtherHomes) {
  session(agent_, kA, {userInput("parent")}, 100);
  session(agent_, kB, {userInput("child")}, 200);
  fs::create_directories(agent_ + "/brain/" + std::string(kA) + "/.system_generated/subagents");
  std::ofstream(agent_ + "/brain/" + std::string(kA) + "/.system_generated/subagents/" + std::string(kB) + ".json")
      << "{}";
  session(desktop_, kB, {userInput("child elsewhere")}, 300);
  auto all = found();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Session, kB);
  EXPECT_EQ(all[0].Source, "desktop");
  EXPECT_EQ(all[1].Session, kA);
}

// Without an annotation the group is the workspace's folder name, such as plain for work/plain.
// The title falls back from the prompt to that name, and then to the first eight characters of the
// id.
TEST_F(AgyDiscoverTest, TitlesWorkspacesAndGroups) {
  const std::string repo = tmp_.Path("u/code/shop");
  // An empty .git folder is enough to mark the repository, so src/main.go resolves to shop, two
  // levels up.
  fs::create_directories(repo + "/.git");
  fs::create_directories(repo + "/src");
  std::ofstream(repo + "/src/main.go") << "package main";
  const std::string work = tmp_.Path("u/work/plain");
  fs::create_directories(work);
  // The limit of 30 counts UTF-16 units: 29 letters and an emoji make 31, and as half an emoji
  // cannot be kept, 29 letters and the ellipsis remain.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string annotation;
    std::string title, workspace, group;
  } cases[] = {
      {"31 characters are cut to 30", {userInput(std::string(31, 'a'))}, "", std::string(30, 'a') + "…", "", ""},
      {"30 are kept", {userInput(std::string(30, 'b'))}, "", std::string(30, 'b'), "", ""},
      {"an emoji counts two", {userInput(std::string(29, 'c') + "😀")}, "", std::string(29, 'c') + "…", "", ""},
      {"no title, no workspace: the id", {R"({"type":"PLANNER_RESPONSE","content":"ok"})"}, "", "aaaaaaaa", "", ""},
      {"the annotation wins and names the group",
       {userInput("prompt title\nActive Workspaces:\n- " + work)},
       "title: \"Named\"\nworkspace: \"" + repo + "\"\ngroup_id: \"Team\"\n",
       "Named", repo, "Team"},
      {"a file path becomes its repository", {R"({"type":"PLANNER_RESPONSE","content":"","tool_calls":[{"name":"view","args":{"TargetFile":")" + repo + R"(/src/main.go"}}]})"},
       "", "shop", repo, "shop"},
      {"a workspace inside the home is refused",
       {userInput("x\nCommand Working Directory: " + agent_ + "/scratch")}, "", "x", "", ""},
      {"a workspace under .gemini is refused",
       {userInput("y\nCommand Working Directory: " + tmp_.Path("u/.gemini/tmp"))}, "", "y", "", ""},
      {"the working directory line", {userInput("z\nCommand Working Directory: " + work)}, "", "z", work, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_);
    session(agent_, kA, c.lines, 100, c.annotation);
    auto all = found();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Title, c.title);
    EXPECT_EQ(all[0].Workspace, c.workspace);
    EXPECT_EQ(all[0].Group, c.group);
  }
}

// Two rows for kA show that the later one decides; a group of blanks counts as none.
TEST_F(AgyDiscoverTest, SummaryGroupsOfAHome) {
  session(agent_, kA, {userInput("one")}, 100);
  session(agent_, kB, {userInput("two")}, 200);
  // Runs after session(), which creates the agent home that the database is placed in.
  exec(agent_ + "/conversation_summaries.db",
       "CREATE TABLE conversation_summaries(conversation_id TEXT, group_id TEXT);"
       "INSERT INTO conversation_summaries VALUES('" + std::string(kA) + "','first'),('" + std::string(kA) +
           "','later'),('" + std::string(kB) + "','   ');");
  auto all = found();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(find(all, kA)->Group, "later");
  EXPECT_EQ(find(all, kB)->Group, "");
}

// The first layout links a session through the orchestration tables, the second through
// projection_thread_sessions. Provider names are matched loosely: Antigravity ACP, agy,
// antigravity, AGY and an empty name are taken, codex is not.
TEST_F(AgyDiscoverTest, TheT3CodeDatabasesBothLayouts) {
  const std::string ws = tmp_.Path("u/code/t3proj");
  fs::create_directories(ws);
  // Every transcript offers the same title, so a different one must come from a database.
  for (std::string_view id : {kA, kB, kC}) session(t3_, id, {userInput("from transcript")}, 100);
  // Query A names A (with a payload that repeats it) and C (archived);
  // query B names A too (ignored: A decides) and B; a codex row is ignored.
  exec(t3db_,
       "CREATE TABLE orchestration_v2_projection_provider_threads(thread_id, provider_thread_id, "
       "provider_session_id, provider, owner_node_id, payload_json);"
       "CREATE TABLE orchestration_v2_projection_threads(thread_id, title, archived_at, deleted_at, payload_json, "
       "project_id);"
       "CREATE TABLE projection_projects(project_id, workspace_root, title);"
       "CREATE TABLE projection_thread_sessions(thread_id, provider_thread_id, provider_session_id, provider_name);"
       "CREATE TABLE projection_threads(thread_id, title, worktree_path, archived_at, deleted_at, project_id);"
       "INSERT INTO projection_projects VALUES('p1','" + ws + "','T3 Project');"
       "INSERT INTO orchestration_v2_projection_provider_threads VALUES('t1','" + std::string(kA) +
           "','','Antigravity ACP','','{\"nativeThreadRef\":{\"nativeId\":\"" + std::string(kA) +
           "\"},\"sessionId\":\"" + std::string(kA) + "\"}');"
       "INSERT INTO orchestration_v2_projection_threads VALUES('t1','Title from A','','','{}','p1');"
       "INSERT INTO orchestration_v2_projection_provider_threads VALUES('t3','" + std::string(kC) + "','','agy','','');"
       "INSERT INTO orchestration_v2_projection_threads VALUES('t3','gone','2026-01-01','','{}','p1');"
       "INSERT INTO projection_thread_sessions VALUES('s1','" + std::string(kA) + "','','antigravity');"
       "INSERT INTO projection_threads VALUES('s1','Title from B','','','','p1');"
       "INSERT INTO projection_thread_sessions VALUES('s2','" + std::string(kB) + "','','');"
       "INSERT INTO projection_threads VALUES('s2','Only in B','" + ws + "','','','');"
       "INSERT INTO projection_thread_sessions VALUES('s3','" + std::string(kB) + "','','codex');"
       "INSERT INTO projection_threads VALUES('s3','codex row','','','','');");
  auto all = found();
  ASSERT_EQ(all.size(), 2u);
  const auto* a = find(all, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "Title from A");
  EXPECT_EQ(a->Workspace, ws);
  EXPECT_EQ(a->Group, "T3 Project");
  EXPECT_EQ(a->Source, "t3");
  const auto* b = find(all, kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Title, "Only in B");
  EXPECT_EQ(b->Workspace, ws);
  EXPECT_FALSE(find(all, kC));  // archived in T3 Code

  // Only query B's tables, projects without workspace_root: no join.
  fs::remove(t3db_);
  // p1 still has a title, but with the join left out neither group nor workspace is filled. AGY in
  // capitals shows that case does not matter.
  exec(t3db_,
       "CREATE TABLE projection_projects(project_id, title);"
       "CREATE TABLE projection_thread_sessions(thread_id, provider_thread_id, provider_session_id, provider_name);"
       "CREATE TABLE projection_threads(thread_id, title, worktree_path, archived_at, deleted_at, project_id);"
       "INSERT INTO projection_projects VALUES('p1','T3 Project');"
       "INSERT INTO projection_thread_sessions VALUES('s1','" + std::string(kA) + "','','AGY');"
       "INSERT INTO projection_threads VALUES('s1','B title','','','','p1');");
  all = found();
  // Looked up again, because assigning `all` ended the life of what the old pointer aimed at.
  a = find(all, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "B title");
  EXPECT_EQ(a->Group, "");
  EXPECT_EQ(a->Workspace, "");
  // Two runs on unchanged disks agree.
  EXPECT_EQ(found(), all);

  // Two accounts' homes list the same databases: each is read once a run.
  const std::string second = tmp_.Path("t3/userdata/providers/antigravity/acct2/antigravity-acp");
  // kB now lies in both accounts' homes yet is listed once, so the total below is three.
  session(second, kB, {userInput("second account")}, 100);
  const uint64_t before = T3DatabaseReadsForTesting();
  all = found();
  EXPECT_EQ(all.size(), 3u);  // A, B and C, none archived by this database
  EXPECT_EQ(T3DatabaseReadsForTesting() - before, 1u);  // statev2.sqlite; state.sqlite does not exist
}

TEST_F(AgyDiscoverTest, AnUnfinishedCopyIsListedFromItsSource) {
  session(desktop_, kA, {userInput("desktop")}, 100);
  session(iso_, kA, {userInput("half copied")}, 200);
  fs::create_directories(iso_ + "/.vesk-import");
  // The marker is named after the id. It keeps out a copy that would otherwise win by rank,
  // isolated over desktop, and leaves the desktop copy to be listed.
  std::ofstream(iso_ + "/.vesk-import/" + std::string(kA)) << "cloning";
  auto all = found();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Source, "desktop");
  EXPECT_FALSE(hasRunnableSessionInHome(iso_, kA));
}

TEST(AgySQLite, URIsAndLimits) {
  // A raw ? would start the query, # the fragment and % an escape, so the three are encoded while
  // slashes and the space stay. The input's %1? becomes %251%3f.
  EXPECT_EQ(config::SQLiteReadOnlyURI("/a/b c/state%1?.sqlite#x"), "file:/a/b c/state%251%3f.sqlite%23x?mode=ro");
  const std::string rel = config::SQLiteReadOnlyURI("x/../state.sqlite");
  EXPECT_TRUE(rel.starts_with("file:/")) << rel;
  EXPECT_TRUE(rel.ends_with("/state.sqlite?mode=ro")) << rel;

  testkit::TempDir tmp;
  // exec opens this name as a plain path and the runner through the URI, so finding the rows shows
  // that the encoding leads to the same file.
  const std::string db = tmp.Path("odd ?#%.sqlite");
  // Each row fits under the limit of 4000 set below and the two together do not, so a runner that
  // cut its output would return one row there.
  exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES('" + std::string(3000, 'x') + "');"
           "INSERT INTO t VALUES('" + std::string(3000, 'y') + "');");
  auto rows = runSQLiteReadOnly(agent::Ctx::Background(), db, "SELECT v FROM t;");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 2u);
  // Past the cap: no rows at all, not a cut list.
  SetSQLiteOutputLimitForTesting(4000);
  rows = runSQLiteReadOnly(agent::Ctx::Background(), db, "SELECT v FROM t;");
  // Set back before the ASSERT, which on failure would leave the test and let the small limit
  // reach later tests.
  SetSQLiteOutputLimitForTesting(0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "sqlite output exceeds limit");
  // Read-only: a write is refused.
  EXPECT_FALSE(runSQLiteReadOnly(agent::Ctx::Background(), db, "INSERT INTO t VALUES('z');"));
  // The padded native id is trimmed, the second differs from it only in case and is dropped as a
  // duplicate, and the last is no UUID. The first spelling is kept.
  EXPECT_EQ(extractT3AntigravityIDs(R"({"nativeThreadId":" AAAAAAAA-1111-4111-8111-000000000001 "})",
                                    "aaaaaaaa-1111-4111-8111-000000000001", "not-an-id"),
            std::vector<std::string>{"AAAAAAAA-1111-4111-8111-000000000001"});
}

}  // namespace
}  // namespace vesk::agy
