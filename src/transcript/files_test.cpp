/*
 * Exercises the lookup of transcript files on disk, the reading of sub-agent records and the
 * appending of titles. The lookups take their root from environment variables, so tests set those
 * first and clear the overrides afterwards. Path() remembers what it found between calls, so the
 * path tests use ids of their own and forget them at the end. The expected values are literals,
 * which pins the on-disk names and line formats as well as the results.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testkit::TempDir;

// Points the projects root at a temporary folder for one test.
class ProjectsRoot {
 public:
  // The variable belongs to the whole process, so only one such guard can be in force at a time;
  // the destructor unsets it rather than restoring an earlier value.
  explicit ProjectsRoot(const std::string& dir) { ::setenv("VESK_PROJECTS", dir.c_str(), 1); }
  ~ProjectsRoot() { ::unsetenv("VESK_PROJECTS"); }
};

// The dashes follow UTF-16 units, not bytes: two Chinese characters give two, one emoji outside
// the basic plane also gives two, and a byte that is not valid UTF-8 gives one. The last input is
// split into two literals because "\xffb" would be read as one longer hex escape.
TEST(EncodeDirTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/me/a.b", "-home-me-a-b"},
      {"C:\\Users\\me\\proj", "C--Users-me-proj"},
      {"项目", "--"},
      {"\U0001F600", "--"},
      {"a\xff" "b", "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeDir(c.in), c.want) << c.in;
}

// VESK_PROJECTS wins and is used as it stands; CLAUDE_CONFIG_DIR comes next and gets "/projects"
// added; HOME is the last resort.
TEST(RootTest, EnvironmentOrder) {
  ::setenv("CLAUDE_CONFIG_DIR", "/cfg", 1);
  EXPECT_EQ(Root(), "/cfg/projects");
  ::setenv("VESK_PROJECTS", "/moved", 1);
  EXPECT_EQ(Root(), "/moved");
  ::unsetenv("VESK_PROJECTS");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Root(), "/home/someone/.claude/projects");
}

TEST(PathTest, FindsCachesAndSearchesAgain) {
  TempDir dir;
  ProjectsRoot root(dir.path());
  const std::string id = "session-0001";
  EXPECT_EQ(Path("abc", {"/w"}), "");  // bad id: the disk is not touched
  // "/work/proj" encodes to "-work-proj", so the workspace leads straight to this file; the empty
  // workspace listed before it must be passed over.
  std::string byWorkspace = dir.Write("-work-proj/" + id + ".jsonl", "");
  EXPECT_EQ(Path(id, {"", "/work/proj"}), byWorkspace);

  const std::string other = "session-0002";
  std::string elsewhere = dir.Write("-somewhere-else/" + other + ".jsonl", "");
  EXPECT_EQ(Path(other, {"/work/proj"}), elsewhere);  // found by scanning the root
  std::filesystem::rename(dir.Path("-somewhere-else"), dir.Path("-moved"));
  EXPECT_EQ(Path(other, {}), dir.Path("-moved/" + other + ".jsonl"));  // cached path gone: search again
  std::filesystem::remove_all(dir.Path("-moved"));
  EXPECT_EQ(Path(other, {}), "");
  ForgetPath(id);
  ForgetPath("");
}

// The root's folders are listed again only when the root changed: a
// folder added later, or a transcript added to a listed folder, is found.
TEST(PathTest, RootListingFollowsTheRoot) {
  TempDir dir;
  ProjectsRoot root(dir.path());
  dir.Write("-first/other.jsonl", "");
  auto still = [&] {  // a root unchanged for a while, whose listing is kept
    // Entry 0 is the access time and entry 1 the modification time. Ten seconds back makes the
    // root look settled.
    timespec past[2] = {{.tv_sec = ::time(nullptr) - 10, .tv_nsec = 0}, {.tv_sec = ::time(nullptr) - 10, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), past, 0), 0);
  };
  still();
  const std::string a = "session-a001", b = "session-b001";
  // The first miss lists the root and the second can use the kept listing; neither may make the id
  // count as missing for good.
  EXPECT_EQ(Path(a, {}), "");
  EXPECT_EQ(Path(a, {}), "");
  // A file added inside "-first" changes that folder's modification time but not the root's, so
  // the kept listing still applies and its folders must be probed again.
  std::string inListed = dir.Write("-first/" + a + ".jsonl", "");
  EXPECT_EQ(Path(a, {}), inListed);
  // A new direct child does change the root's modification time, which makes the kept listing
  // stale.
  std::string inNew = dir.Write("-second/" + b + ".jsonl", "");
  EXPECT_EQ(Path(b, {}), inNew);
  // A root that changed just now is listed on every lookup.
  std::filesystem::remove_all(dir.Path("-second"));
  std::string again = dir.Write("-third/" + b + ".jsonl", "");
  EXPECT_EQ(Path(b, {}), again);
  ForgetPath(a);
  ForgetPath(b);
}

TEST(AgentFileTest, Layout) {
  // The session's ".jsonl" is dropped and the rest becomes the folder that holds the agent files.
  EXPECT_EQ(AgentFile("claude", "/p/s1.jsonl", "a1"), "/p/s1/subagents/agent-a1.jsonl");
  EXPECT_EQ(AgentFile("claude", "/p/s1.jsonl", "bad id"), "");
  EXPECT_EQ(AgentFile("claude", "", "a1"), "");
  EXPECT_EQ(AgentFile("codebuddy", "/p/s1.jsonl", "a1"), "");
}

TEST(AgentsTest, FinishedStateDoingAndPending) {
  TempDir dir;
  std::string session = dir.Write("s1.jsonl", testing::UserLine("go"));
  auto meta = [&](const std::string& id, const std::string& json) {
    dir.Write("s1/subagents/agent-" + id + ".meta.json", json);
  };
  meta("done", R"({"description":"finished one","toolUseId":"t1","finished":true})");
  meta("idle", R"({"description":"not running"})");
  meta("parent", R"({"description":"parent"})");
  meta("child", R"({"description":"child","parentAgentId":"parent"})");
  // This id fails the id check and the next file holds an array instead of an object, so four of
  // the six metadata files become agents.
  meta("bad id!", R"({})");
  meta("broken", "[1,2]");
  dir.Write("s1/subagents/agent-done.jsonl", testing::UserLine("x", "2025-01-01T00:00:03Z"));
  dir.Write("s1/subagents/agent-parent.jsonl", testing::UserLine("x", "2025-01-01T00:00:01Z"));
  // Read has its result while Grep has none, so Grep is both what the child is doing and its
  // pending call.
  dir.Write("s1/subagents/agent-child.jsonl",
            testing::UserLine("x", "2025-01-01T00:00:02Z") +
                testing::ToolUse("r1", "Read", R"({"file_path":"/a"})") + testing::ToolResult("r1", "ok") +
                testing::ToolUse("g1", "Grep", R"({"pattern":"x"})"));

  // The last argument names the running agents; "parent" is left out on purpose, to show that a
  // running child keeps it unfinished.
  std::vector<Agent> agents = Agents("claude", session, {"child", "done"});
  ASSERT_EQ(agents.size(), 4u);
  std::map<std::string, Agent> by;
  for (const Agent& a : agents) by[a.ID] = a;
  EXPECT_TRUE(by["done"].Finished);     // its own flag wins over running
  EXPECT_TRUE(by["idle"].Finished);     // not running
  EXPECT_FALSE(by["child"].Finished);   // running
  EXPECT_FALSE(by["parent"].Finished);  // kept running by its child
  EXPECT_EQ(by["done"].Tool, "t1");
  EXPECT_EQ(by["child"].Parent, "parent");
  EXPECT_EQ(by["child"].Doing, "Grep");
  ASSERT_TRUE(by["child"].Pending);
  EXPECT_EQ(by["child"].Pending->Tool, "g1");
  EXPECT_GT(by["child"].At, 0);
  // Earliest start first; an agent without a transcript starts at 0.
  EXPECT_EQ(agents[0].ID, "idle");
  EXPECT_EQ(agents[1].ID, "parent");
  EXPECT_EQ(agents[2].ID, "child");
  EXPECT_EQ(agents[3].ID, "done");
  // Starts are in milliseconds: 2025-01-01T00:00:01Z is 1735689601 seconds.
  EXPECT_DOUBLE_EQ(agents[1].Start, 1735689601000);
  EXPECT_TRUE(Agents("claude", "", {}).empty());
}

// A line feed goes in first only when the file has content that does not end in one, so the record
// never joins an existing line. The characters <, > and & stay unescaped.
TEST(CustomTitle, AppendsOnItsOwnLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty file", "", R"({"type":"custom-title","customTitle":"a<b>&c","sessionId":"sid-1"})"
                         "\n"},
      {"no final line feed", "{}", "{}\n" R"({"type":"custom-title","customTitle":"a<b>&c","sessionId":"sid-1"})"
                                   "\n"},
      {"final line feed", "{}\n", "{}\n" R"({"type":"custom-title","customTitle":"a<b>&c","sessionId":"sid-1"})"
                                  "\n"},
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string p = dir.Write(fmt::format("t{}.jsonl", k++), c.before);
    ASSERT_TRUE(AppendCustomTitle(p, "sid-1", "a<b>&c")) << c.name;
    EXPECT_EQ(testkit::ReadAll(p), c.after) << c.name;
  }
  // With an empty session id the call succeeds even though x.jsonl was never created.
  EXPECT_TRUE(AppendCustomTitle(dir.Path("x.jsonl"), "", "t"));  // nothing to do
  Status missing = AppendCustomTitle(dir.Path("missing.jsonl"), "sid", "t");
  ASSERT_FALSE(missing);
  // A failed append must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.jsonl")));
  Status folder = AppendCustomTitle(dir.path(), "sid", "t");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "目标路径是目录");
}

}  // namespace
}  // namespace vesk::transcript
