#include "agy/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agy/testing.h"
#include "osutil/fileutil.h"
#include "osutil/unique_fd.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kID = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

struct HomeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;  // "{t}" is the temp folder
  std::string home, isolated, desktop;
};

std::string expand(std::string s, const std::string& t) {
  for (size_t at; (at = s.find("{t}")) != std::string::npos;) s.replace(at, 3, t);
  return s;
}

TEST(AgyHomes, EachVariableCombinationPlacesTheHomes) {
  const std::vector<HomeCase> cases = {
      {"defaults",
       {},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/u/.gemini/antigravity-vesk",
       "{t}/u/.gemini/antigravity"},
      {"agent home named antigravity-cli",
       {{"VESK_AGY_HOME", "/data/antigravity-cli"}},
       "/data/antigravity-cli",
       "/data/antigravity-vesk",
       ""},
      {"other agent home, default data home",
       {{"VESK_AGY_HOME", "/data/agy"}},
       "/data/agy",
       "/data/agy-vesk",
       ""},
      {"other agent home, isolated data home",
       {{"VESK_AGY_HOME", "/data/agy"}, {"VESK_HOME", "{t}/vh"}},
       "/data/agy",
       "{t}/vh/antigravity-vesk",
       ""},
      {"agent home kept exactly, cleaned for the isolated home",
       {{"VESK_AGY_HOME", "/data//antigravity-cli/"}},
       "/data//antigravity-cli/",
       "/data/antigravity-vesk",
       ""},
      {"isolated data home alone",
       {{"VESK_HOME", "{t}/vh"}},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/vh/antigravity-vesk",
       ""},
      {"imported home wins",
       {{"VESK_AGY_IMPORTED_HOME", " /imp/x/ "},
        {"VESK_AGY_HOME", "/data/antigravity-cli"},
        {"VESK_HOME", "{t}/vh"}},
       "/data/antigravity-cli",
       "/imp/x",
       ""},
      {"desktop home switched off",
       {{"VESK_AGY_DESKTOP_HOME", "none"}},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/u/.gemini/antigravity-vesk",
       ""},
      {"desktop home switched off by a dash",
       {{"VESK_AGY_DESKTOP_HOME", " - "}},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/u/.gemini/antigravity-vesk",
       ""},
      {"desktop home given while discovery is isolated",
       {{"VESK_AGY_DESKTOP_HOME", "/desk//app/"}, {"VESK_PROJECTS", "/p"}},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/u/.gemini/antigravity-vesk",
       "/desk/app"},
      {"projects override isolates discovery",
       {{"VESK_PROJECTS", "/p"}},
       "{t}/u/.gemini/antigravity-cli",
       "{t}/u/.gemini/antigravity-vesk",
       ""},
  };
  testkit::TempDir tmp;
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CleanEnv env(tmp.Path("u"));
    for (const auto& [k, v] : c.env) env.Set(k, expand(v, tmp.path()));
    EXPECT_EQ(Home(), expand(c.home, tmp.path()));
    EXPECT_EQ(IsolatedHome(), expand(c.isolated, tmp.path()));
    EXPECT_EQ(desktopHome(), expand(c.desktop, tmp.path()));
  }
}

TEST(AgyPaths, SessionIDsAreUUIDsOfAnyCase) {
  EXPECT_TRUE(ValidSessionID(kID));
  EXPECT_TRUE(ValidSessionID("0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B"));
  EXPECT_FALSE(ValidSessionID("0f1e2d3c-4b5a-6978-8a9b0c1d2e3f4a5b"));
  EXPECT_FALSE(ValidSessionID(std::string(kID) + "0"));
  EXPECT_FALSE(ValidSessionID("../../etc/passwd"));
  EXPECT_FALSE(ValidSessionID(""));
}

TEST(AgyPaths, WhichHomeHoldsASessionAndWhereItIsWritten) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_HOME", tmp.Path("agent"));
  env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
  env.Set("VESK_AGY_DESKTOP_HOME", tmp.Path("desk"));
  const std::string id(kID);
  const std::string upper = "0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B";

  EXPECT_EQ(WritableSessionHome(id), "");
  EXPECT_FALSE(hasExternalReadOnlySession(id));
  tmp.Write("desk/annotations/" + id + ".pbtxt", "title: \"x\"\n");
  EXPECT_FALSE(hasRunnableSessionInHome(tmp.Path("desk"), id));
  EXPECT_TRUE(hasSessionInHome(tmp.Path("desk"), id));
  EXPECT_TRUE(hasExternalReadOnlySession(id));
  EXPECT_EQ(WritableSessionHome(id), "");  // read-only homes are never written

  tmp.Write("agent/conversations/" + id + ".pb", "x");
  EXPECT_TRUE(hasRunnableSessionInHome(tmp.Path("agent"), id));
  EXPECT_FALSE(hasRunnableSessionInHome(tmp.Path("agent"), upper));  // ids used as given
  EXPECT_EQ(WritableSessionHome(id), tmp.Path("agent"));
  EXPECT_FALSE(IsIsolatedSession(id));

  std::filesystem::create_directories(tmp.Path("iso/brain/" + id));
  EXPECT_TRUE(IsIsolatedSession(id));
  EXPECT_EQ(WritableSessionHome(id), tmp.Path("iso"));
  EXPECT_FALSE(hasRunnableSessionInHome("", id));
  EXPECT_FALSE(hasRunnableSessionInHome(tmp.Path("iso"), "not-an-id"));
}

TEST(AgyPaths, TranscriptsAreRegularFilesFoundInHomeOrder) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_HOME", tmp.Path("agent"));
  env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
  const std::string id(kID);
  const std::string rel = "/brain/" + id + "/.system_generated/logs/transcript_full.jsonl";

  EXPECT_EQ(TranscriptOf(id), "");
  EXPECT_EQ(Transcript(id), tmp.Path("agent") + rel);  // where the agent would write it
  EXPECT_EQ(Transcript("bad"), "");

  std::filesystem::create_directories(tmp.Path("iso") + rel);  // a folder, not a transcript
  EXPECT_EQ(TranscriptOf(id), "");
  tmp.Write("agent" + rel, "{}\n");
  EXPECT_EQ(TranscriptOf(id), tmp.Path("agent") + rel);
  std::filesystem::remove(tmp.Path("iso") + rel);
  tmp.Write("iso" + rel, "{}\n");
  EXPECT_EQ(TranscriptOf(id), tmp.Path("iso") + rel);
  EXPECT_EQ(Transcript(id), tmp.Path("iso") + rel);

  EXPECT_TRUE(IsTranscript(tmp.Path("iso") + rel));
  EXPECT_FALSE(IsTranscript("/h/brain/x/.system_generated/Logs/transcript_full.jsonl"));
}

TEST(AgyPaths, BrainRootsListEachFolderOnceComparedExactly) {
  testkit::TempDir tmp;
  {
    testing::CleanEnv env(tmp.Path("u"));
    env.Set("VESK_CODEBUDDY_HOME", "/cb");
    EXPECT_THAT(BrainRoots(), IsEmpty());
  }
  {
    testing::CleanEnv env(tmp.Path("u"));
    env.Set("VESK_AGY_IMPORTED_HOME", "/w/X");
    env.Set("VESK_AGY_DESKTOP_HOME", "/w/X/");
    env.Set("VESK_T3_HOME", "none");
    env.Set("VESK_PROJECTS", "/p");  // discovery isolated: the agent home is left out
    EXPECT_THAT(BrainRoots(), ElementsAre("/w/X/brain"));
    env.Set("VESK_AGY_DESKTOP_HOME", "/w/x");
    EXPECT_THAT(BrainRoots(), ElementsAre("/w/X/brain", "/w/x/brain"));  // POSIX case
  }
  {
    testing::CleanEnv env(tmp.Path("u"));
    env.Set("VESK_AGY_HOME", "/a/antigravity-cli");
    env.Set("VESK_T3_HOME", "none");
    EXPECT_THAT(BrainRoots(), ElementsAre("/a/antigravity-vesk/brain", "/a/antigravity-cli/brain"));
  }
  {
    testing::CleanEnv env(tmp.Path("u"));
    EXPECT_THAT(BrainRoots(), ElementsAre(tmp.Path("u/.gemini/antigravity-vesk/brain"),
                                          tmp.Path("u/.gemini/antigravity-cli/brain"),
                                          tmp.Path("u/.gemini/antigravity/brain")));
  }
}

TEST(AgyPaths, T3CodeHomesComeFromTheProviderFoldersInOrder) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_T3_HOME", tmp.Path("t3"));
  for (const char* p : {"t3/userdata/providers/antigravity/b/antigravity-cli",
                        "t3/userdata/providers/antigravity/a/antigravity-cli",
                        "t3/userdata/providers/antigravity/a/antigravity-acp",
                        "t3/userdata/providers/antigravity/.hidden/antigravity-cli",
                        "t3/providers/antigravity/c/antigravity-acp"})
    std::filesystem::create_directories(tmp.Path(p));
  tmp.Write("t3/userdata/providers/antigravity/file", "");
  std::vector<discoverRoot> roots = t3DiscoverRoots();
  std::vector<std::string> homes;
  for (const discoverRoot& r : roots) {
    EXPECT_EQ(r.source, "t3");
    EXPECT_TRUE(r.optional);
    homes.push_back(r.home);
  }
  const std::string p = tmp.Path("t3/userdata/providers/antigravity/");
  EXPECT_THAT(homes,
              ElementsAre(p + "a/antigravity-acp", p + "a/antigravity-cli", p + "b/antigravity-cli",
                          tmp.Path("t3/providers/antigravity/c/antigravity-acp")));
  ASSERT_FALSE(roots.empty());
  EXPECT_THAT(
      roots[0].t3DBPaths,
      ElementsAre(tmp.Path("t3/userdata/statev2.sqlite"), tmp.Path("t3/userdata/state.sqlite"),
                  tmp.Path("t3/statev2.sqlite"), tmp.Path("t3/state.sqlite")));
  EXPECT_THAT(roots.back().t3DBPaths,
              ElementsAre(tmp.Path("t3/statev2.sqlite"), tmp.Path("t3/state.sqlite")));
  env.Set("VESK_T3_HOME", "none");
  EXPECT_THAT(t3DiscoverRoots(), IsEmpty());
}

TEST(AgyArgv, CommandLinesPerHomeSkipAndResume) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  const std::vector<std::string> fixed = {"/bin/agy", "acp", "--stdio", "--disable-telemetry"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> v = fixed;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  EXPECT_EQ(ACPArgvForHome("/bin/agy", "/u/.gemini/antigravity-vesk/", false),
            with({"--gemini-dir", "/u/.gemini", "--app-data-dir", "antigravity-vesk"}));
  EXPECT_EQ(ACPArgvForHome("/bin/agy", "  ", true), with({"--dangerously-skip-permissions"}));
  EXPECT_EQ(ACPArgv("/bin/agy", false), fixed);  // agy's own default home
  EXPECT_EQ(ACPArgv("/bin/agy", true), with({"--dangerously-skip-permissions"}));

  env.Set("VESK_AGY_HOME", "/data/antigravity-cli");
  EXPECT_EQ(ACPArgv("/bin/agy", true), with({"--gemini-dir", "/data", "--app-data-dir",
                                             "antigravity-cli", "--dangerously-skip-permissions"}));

  env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
  const std::string id(kID);
  EXPECT_EQ(ACPArgvForSession("/bin/agy", id, false), ACPArgv("/bin/agy", false));
  EXPECT_EQ(ACPArgvForSession("/bin/agy", "", false), ACPArgv("/bin/agy", false));
  std::filesystem::create_directories(tmp.Path("iso/brain/" + id));
  EXPECT_EQ(ACPArgvForSession("/bin/agy", id, true),
            with({"--gemini-dir", tmp.path(), "--app-data-dir", "iso",
                  "--dangerously-skip-permissions"}));
}

TEST(AgyPresence, ARecordLockOrAFlockOfTheLockFileMeansRunning) {
  testkit::TempDir tmp;
  const std::string home = tmp.Path("h");
  const std::string id(kID);
  const std::string lock = home + "/presence/" + id + ".lock";
  EXPECT_FALSE(LockHeldIn(home, id));  // no file: nothing runs
  tmp.Write("h/presence/" + id + ".lock", "");
  EXPECT_FALSE(LockHeldIn(home, id));  // a file left behind
  EXPECT_FALSE(LockHeldIn("", id));

  {
    osutil::UniqueFd fd(::open(lock.c_str(), O_RDWR));
    ASSERT_TRUE(osutil::LockFileNonBlock(fd.Get()));
    EXPECT_TRUE(LockHeldIn(home, id));
    EXPECT_TRUE(LockHeldIn(home + "/", id));
    EXPECT_FALSE(LockHeldIn(home, "0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B"));
  }
  EXPECT_FALSE(LockHeldIn(home, id));  // the test released it, and so did we

  osutil::UniqueFd fd(::open(lock.c_str(), O_RDWR));
  ASSERT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(LockHeldIn(home, id));
  ::chmod(lock.c_str(), 0400);  // opened only for reading: the flock test still tells
  EXPECT_TRUE(LockHeldIn(home, id));
  ::flock(fd.Get(), LOCK_UN);
  EXPECT_FALSE(LockHeldIn(home, id));
}

TEST(AgyPatterns, ModelLabelsWithAThinkingLevel) {
  std::string name, level;
  EXPECT_TRUE(RE2::FullMatch("Gemini 4 Neon (XHigh)", modelEffortPattern(), &name, &level));
  EXPECT_EQ(name, "Gemini 4 Neon");
  EXPECT_EQ(level, "XHigh");
  EXPECT_FALSE(RE2::FullMatch("Orchestrator (Neon)", modelEffortPattern()));
  std::string token;
  EXPECT_TRUE(RE2::PartialMatch("x access_token=abc; y", credentialPairPattern(), &token));
  EXPECT_EQ(token, "access_token");
  EXPECT_TRUE(RE2::PartialMatch("open https://a.example/x?y", httpsURLPattern()));
  EXPECT_TRUE(RE2::PartialMatch("\x1b[31mred", ansiCSIPattern()));
}

}  // namespace
}  // namespace vesk::agy
