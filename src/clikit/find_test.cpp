#include "clikit/find.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "clikit/testing.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

const BinSpec kAgent = {.Name = "fakeagent", .EnvOverride = "VESK_FAKEAGENT_BIN",
                        .IsolationAllowEnvs = {"FAKEAGENT_HOME"}};

// A user home and a PATH of temporary folders only, a default data home and
// no npm settings, so that every search looks at the fixture alone (besides
// the system folders, which hold no "fakeagent").
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VESK_HOME", "XDG_DATA_HOME", "NPM_CONFIG_PREFIX", "npm_config_prefix",
                          "NPM_CONFIG_USERCONFIG", "PNPM_HOME", "VESK_FAKEAGENT_BIN", "FAKEAGENT_HOME"}) {
      env_.Set(v, nullptr);
    }
    env_.Set("HOME", home_.path().c_str());
    env_.Set("PATH", (tmp_.path() + "/path").c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    SetNowForTesting([this] { return now_; });
  }
  void TearDown() override {
    WaitNPMProbesForTesting();
    SetNowForTesting(nullptr);
  }

  // An executable (or, with `mode` 0644, a plain file) at `path`.
  std::string exe(const std::string& path, unsigned mode = 0755, std::string_view body = "#!/bin/sh\n") {
    testkit::WriteAll(path, body);
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string h(std::string_view rel) const { return home_.path() + "/" + std::string(rel); }

  testkit::TempDir home_, tmp_;
  testkit::ScopedEnv env_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(FindTest, DiscoveryOrder) {
  // Each place holds the agent; the search takes the first of them in this
  // order, so removing the winner of each row exposes the next one.
  exe(h(".npmrc"), 0644, "prefix = \"~/npmprefix\"\n");
  const std::vector<std::string> places = {
      tmp_.path() + "/path/fakeagent",     // the service's own PATH
      h("npmprefix/bin/fakeagent"),         // npm's configured prefix
      h(".local/bin/fakeagent"),
      h(".volta/bin/fakeagent"),
      h(".npm-global/bin/fakeagent"),
      h(".nvm/versions/node/v20.1.0/bin/fakeagent"),
  };
  for (const auto& p : places) exe(p);
  exe(h(".nvm/versions/node/v18.0.0/bin/fakeagent"));
  for (const auto& want : places) {
    EXPECT_EQ(FindBin(nullptr, kAgent), want);
    std::filesystem::remove(want);
  }
  EXPECT_EQ(FindBin(nullptr, kAgent), h(".nvm/versions/node/v18.0.0/bin/fakeagent"));
}

TEST_F(FindTest, SkipsWhatIsNotAnExecutableFile) {
  exe(tmp_.path() + "/path/fakeagent", 0644);
  std::filesystem::create_directories(h(".local/bin/fakeagent"));
  std::string found = exe(h(".volta/bin/fakeagent"));
  EXPECT_EQ(FindBin(nullptr, kAgent), found);
}

TEST_F(FindTest, OverrideDecidesAlone) {
  std::string onPath = exe(tmp_.path() + "/path/fakeagent");
  std::string other = exe(tmp_.path() + "/other/agent");
  std::filesystem::create_directories(tmp_.path() + "/dir");
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"Off", ""}, {" none ", ""}, {"-", ""}, {"", ""},
      {tmp_.path() + "/dir", ""},          // a folder
      {tmp_.path() + "/missing", ""},      // nothing there
      {" " + other + " ", other},          // trimmed
  };
  for (const auto& c : cases) {
    env_.Set("VESK_FAKEAGENT_BIN", c.value.c_str());
    EXPECT_EQ(FindBin(nullptr, kAgent), c.want) << "override " << c.value;
  }
  env_.Set("VESK_FAKEAGENT_BIN", nullptr);
  EXPECT_EQ(FindBin(nullptr, kAgent), onPath);
}

TEST_F(FindTest, IsolatedHomeSearchesOnlyWhenItsVariablesAreSet) {
  std::string onPath = exe(tmp_.path() + "/path/fakeagent");
  env_.Set("VESK_HOME", (tmp_.path() + "/data").c_str());
  BinCache cache;
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  env_.Set("FAKEAGENT_HOME", "  ");
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  env_.Set("FAKEAGENT_HOME", tmp_.path().c_str());
  EXPECT_EQ(FindBin(&cache, kAgent), onPath);
  // The override still works there, and an isolated search leaves the cache
  // alone: the first outside search still looks.
  std::filesystem::remove(onPath);
  env_.Set("VESK_HOME", nullptr);
  std::string local = exe(h(".local/bin/fakeagent"));
  EXPECT_EQ(FindBin(&cache, kAgent), local);
}

TEST_F(FindTest, CacheHoldsItsAnswerTenSeconds) {
  BinCache cache;
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  std::string local = exe(h(".local/bin/fakeagent"));
  EXPECT_EQ(FindBin(&cache, kAgent), "");  // a fresh not-found answer stands
  now_ += std::chrono::seconds(10);
  EXPECT_EQ(FindBin(&cache, kAgent), local);

  // A cached path that went away is searched for again at once.
  std::string volta = exe(h(".volta/bin/fakeagent"));
  std::filesystem::remove(local);
  EXPECT_EQ(FindBin(&cache, kAgent), volta);

  std::filesystem::remove(volta);
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  std::string later = exe(tmp_.path() + "/path/fakeagent");
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  cache.Reset();
  EXPECT_EQ(FindBin(&cache, kAgent), later);
}

TEST_F(FindTest, RememberedFoldersAreSearchedLast) {
  BinCache cache;
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  std::string extra = exe(tmp_.path() + "/vendor/bin/fakeagent");
  cache.RememberExtraDir(" " + tmp_.path() + "/vendor/bin/ ");
  cache.RememberExtraDir(tmp_.path() + "/vendor/bin");
  cache.RememberExtraDir("  ");
  EXPECT_THAT(cache.ExtraDirs(), ElementsAre(tmp_.path() + "/vendor/bin"));
  EXPECT_EQ(FindBin(&cache, kAgent), extra);  // remembering dropped the cached answer
}

// The agent lives only in npm's global folder, which is on no PATH: the
// first search starts the probe and answers not found; once the probe is
// done the next search finds it.
TEST_F(FindTest, NPMGlobalFolderIsProbedInTheBackground) {
  std::string prefix = tmp_.path() + "/npm-global";
  std::string agent = exe(prefix + "/bin/fakeagent");
  exe(tmp_.path() + "/path/npm", 0755,
      fmt::format("#!/bin/sh\n[ \"$1 $2\" = \"prefix -g\" ] || exit 9\necho\necho '{}'\n", prefix));
  BinCache cache;
  EXPECT_EQ(FindBin(&cache, kAgent), "");
  std::string dir;
  for (int i = 0; i < 500 && dir.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dir = cache.NPMPrefixBinDirNonBlocking(kHostOS);
  }
  EXPECT_EQ(dir, prefix + "/bin");
  EXPECT_EQ(FindBin(&cache, kAgent), agent);
  EXPECT_EQ(ProbeNPMPrefixBinDir(tmp_.path() + "/path/npm", kHostOS), prefix + "/bin");
  EXPECT_EQ(ProbeNPMPrefixBinDir(exe(tmp_.path() + "/failing-npm", 0755, "#!/bin/sh\nexit 1\n"), kHostOS), "");
  EXPECT_EQ(ProbeNPMPrefixBinDir(" ", kHostOS), "");
}

// The probe takes npm and its environment from the moment it is asked for:
// its thread never reads the process's environment, which a later setenv
// may move (and free) under it.
TEST_F(FindTest, NPMProbeKeepsTheEnvironmentOfItsStart) {
  const std::string before = tmp_.path() + "/before", after = tmp_.path() + "/after";
  exe(tmp_.path() + "/path/npm", 0755, "#!/bin/sh\necho \"$VESK_PROBE_MARK\"\n");
  env_.Set("VESK_PROBE_MARK", before.c_str());
  BinCache cache;
  EXPECT_EQ(cache.NPMPrefixBinDirNonBlocking(kHostOS), "");
  env_.Set("VESK_PROBE_MARK", after.c_str());
  env_.Set("PATH", "/nonexistent");
  WaitNPMProbesForTesting();
  EXPECT_EQ(cache.NPMPrefixBinDirNonBlocking(kHostOS), before + "/bin");
}

// A probe started while an owner lives runs on the owner's group: the
// group's stop ends a hung `npm prefix` and waits for the probe, which is
// then not remembered, so a later search asks npm again.
TEST_F(FindTest, HungNPMProbeEndsWithItsOwnersStop) {
  const std::string pidFile = tmp_.path() + "/npm.pid", prefix = tmp_.path() + "/npm-global";
  // Hangs the first time, answers after that.
  exe(tmp_.path() + "/path/npm", 0755,
      fmt::format("#!/bin/sh\n[ -e '{0}' ] && {{ echo '{1}'; exit 0; }}\n"
                  "echo $$ > '{0}.new' && /bin/mv '{0}.new' '{0}'\nexec /bin/sleep 600\n",
                  pidFile, prefix));
  BinCache cache;
  {
    TaskGroup group;
    NPMProbeTasks owner(group);
    EXPECT_EQ(cache.NPMPrefixBinDirNonBlocking(kHostOS), "");
    int npm = 0;
    for (int i = 0; i < 3000 && npm <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      npm = std::atoi(testkit::ReadAll(pidFile).c_str());
    }
    ASSERT_GT(npm, 0);
    group.Stop();
    EXPECT_EQ(NPMProbesRunningForTesting(), 0u);
    EXPECT_FALSE(osutil::ProcessAlive(npm));
  }
  std::string dir;
  for (int i = 0; i < 3000 && dir.empty(); ++i) {
    dir = cache.NPMPrefixBinDirNonBlocking(kHostOS);
    if (dir.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dir, prefix + "/bin");
}

TEST_F(FindTest, CandidatePathsSkipRepeatedFolders) {
  env_.Set("PNPM_HOME", "~/.local/bin/");
  BinSpec spec = kAgent;
  spec.ExtraHomeDirs = {{".local", "bin"}, {}, {".codebuddy", "bin"}};
  auto paths = CandidatePaths(kHostOS, spec);
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], h(".local/bin/fakeagent"));
  EXPECT_EQ(paths[1], h(".codebuddy/bin/fakeagent"));
  EXPECT_EQ(paths[2], h(".volta/bin/fakeagent"));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), h(".local/bin/fakeagent")), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/usr/bin/fakeagent"), 1);

  auto win = CandidatePaths("windows", {.Name = "codex"});
  ASSERT_GE(win.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(win.begin(), win.begin() + 3),
              ElementsAre(h(".local/bin/codex.exe"), h(".local/bin/codex.cmd"), h(".local/bin/codex")));
}

TEST_F(FindTest, LookupToolAndItsFolders) {
  std::string npm = exe(tmp_.path() + "/path/npm");
  EXPECT_EQ(LookupTool("npm", kHostOS), npm);
  EXPECT_EQ(LookupTool("npm", kHostOS, {tmp_.path() + "/elsewhere"}), "");
  EXPECT_EQ(FindInDirs({"a.cmd", "a.exe"}, {tmp_.path() + "/w", tmp_.path() + "/w/"}, "windows"), "");
  exe(tmp_.path() + "/w/a.exe", 0644);  // any file counts under the Windows rules
  exe(tmp_.path() + "/w/a.cmd", 0644);
  EXPECT_EQ(FindInDirs({"a.cmd", "a.exe"}, {" ", tmp_.path() + "/w"}, "windows"), tmp_.path() + "/w/a.cmd");

  // A link into another folder gives both folders.
  std::string real = exe(tmp_.path() + "/lib/node_modules/x/cli.js");
  std::filesystem::create_directories(tmp_.path() + "/bin");
  std::filesystem::create_symlink(real, tmp_.path() + "/bin/x");
  EXPECT_THAT(ToolExtraPathDirs(tmp_.path() + "/bin/x"),
              ElementsAre(tmp_.path() + "/bin", tmp_.path() + "/lib/node_modules/x"));
  EXPECT_THAT(ToolExtraPathDirs(real), ElementsAre(tmp_.path() + "/lib/node_modules/x"));
  EXPECT_TRUE(ToolExtraPathDirs("  ").empty());

  auto env = BuildSubprocessEnv(tmp_.path() + "/bin/x", "s9", {{"K", "v"}});
  std::string path;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  EXPECT_THAT(path, ::testing::HasSubstr(tmp_.path() + "/lib/node_modules/x"));
  EXPECT_THAT(env, ::testing::IsSupersetOf({"VESK_SESSION_ID=s9", "K=v"}));
}

TEST_F(FindTest, NPMRCPrefix) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"prefix=\"/opt/a b\"\nprefix=\n", "/opt/a b"},
      {"# prefix=/x\n; prefix=/y\nPREFIX = '/z'\r\n", "/z"},
      {"Prefix=/one\nprefix=/two\n", "/two"},
      {"registry=https://r\n", ""},
  };
  for (const auto& c : cases) {
    std::string p = tmp_.Write("npmrc", c.text);
    EXPECT_EQ(ReadNPMRCPrefix(p), c.want) << c.text;
  }
  EXPECT_EQ(ReadNPMRCPrefix(tmp_.path() + "/none"), "");

  tmp_.Write("user.npmrc", "prefix=~/from-userconfig\n");
  exe(h(".npmrc"), 0644, "prefix=$HOME/from-home\n");
  env_.Set("NPM_CONFIG_USERCONFIG", (tmp_.path() + "/user.npmrc").c_str());
  env_.Set("npm_config_prefix", " /env/prefix ");
  EXPECT_THAT(NPMRCPrefixBinDirs(home_.path(), kHostOS),
              ElementsAre("/env/prefix/bin", h("from-userconfig/bin"), h("from-home/bin")));
  EXPECT_EQ(NPMPrefixToBinDir(" /npm/ ", "windows"), "/npm");
}

TEST_F(FindTest, ExpandUserPath) {
  env_.Set("APPDATA", "/Users/u/AppData/Roaming");
  struct Case {
    std::string value;
    std::string goos;
    std::string want;
  };
  const Case cases[] = {
      {"~", "linux", "/home/u"},
      {" ~/a//b/ ", "linux", "/home/u/a/b"},
      {"${HOME}/x/../y", "linux", "/home/u/y"},
      {"$HOME/z", "linux", "/home/u/z"},
      {"   ", "linux", ""},
      {"~\\a/b", "windows", "/home/u/a/b"},
      {"%appdata%/npm", "windows", "/Users/u/AppData/Roaming/npm"},
      {"%appdata%/npm", "linux", "%appdata%/npm"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandUserPath(c.value, "/home/u", c.goos), c.want) << c.value;
  EXPECT_EQ(replaceFold("a%AppData%b%APPDATA%", "%appdata%", "X"), "aXbX");
  EXPECT_EQ(replaceFold("abc", "", "X"), "abc");
}

TEST_F(FindTest, Semver) {
  EXPECT_EQ(CompareSemver("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(CompareSemver("1.9.9", "1.10.0"), -1);
  EXPECT_EQ(ParseSemver("v20.1.0-rc1"), ParseSemver("20.1.0"));
  EXPECT_EQ(CompareSemver("v20.1.0-rc1", "20.1.0"), -1);  // a release ranks above its pre-release
  EXPECT_EQ(CompareSemver("v20.1.0", "20.1.0"), 1);       // equal versions: the raw texts decide
  EXPECT_EQ(ParseSemver("latest"), (Semver{0, 0, 0}));
  EXPECT_EQ(ParseSemver("2.x"), (Semver{2, 0, 0}));
  EXPECT_EQ(CompareSemver("1.2.3", "1.2.3"), 0);

  for (const char* v : {"v18.20.4", "v20.11.1", "v9.0.0"}) std::filesystem::create_directories(h(".nvm/versions/node/") + v);
  exe(h(".nvm/versions/node/v99.0.0"), 0644);  // a plain file is no version folder
  auto dirs = PlatformFallbackToolDirs(kHostOS);
  std::vector<std::string> nvm;
  for (const auto& d : dirs) {
    if (d.find("/.nvm/") != std::string::npos) nvm.push_back(d);
  }
  EXPECT_THAT(nvm, ElementsAre(h(".nvm/versions/node/v20.11.1/bin"), h(".nvm/versions/node/v18.20.4/bin"),
                               h(".nvm/versions/node/v9.0.0/bin")));
  EXPECT_EQ(dirs.back(), "/bin");
}

TEST_F(FindTest, CommandSpecFromEnv) {
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"/bin/agent", "--default", "--extra"}},
      {"  ", {"/bin/agent", "--default", "--extra"}},
      {"[\"app-server\", \"--a b\"]", {"/bin/agent", "app-server", "--a b", "--extra"}},
      {"[1,2]", {"/bin/agent", "[1,2]", "--extra"}},
      {"one    two", {"/bin/agent", "one", "two", "--extra"}},
  };
  for (const auto& c : cases) {
    env_.Set("VESK_FAKE_ARGS", c.value);
    EXPECT_EQ(CommandSpecFromEnv("/bin/agent", "VESK_FAKE_ARGS", {"--default"}, {"--extra"}), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace vesk::clikit
