/*
 * Checks AgentInstalled in a temporary home filled with tiny executable scripts. The finder's
 * clock is replaced by now_, and installed() moves it past the cache lifetime before a lookup and
 * waits for npm probes after it, so one step does not see the answer of the step before. One test
 * covers the normal search and the overrides, the other an isolated home.
 */
#include "clikit/agents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clikit/testing.h"
#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

// Unset in SetUp, so that values from the machine running the tests cannot steer the search.
constexpr const char* kVars[] = {"VESK_HOME",          "XDG_DATA_HOME",  "VESK_CLAUDE_CMD", "VESK_CLAUDE_BIN",
                                 "VESK_AGY",           "VESK_CODEX_BIN", "CODEX_HOME",      "VESK_CODEBUDDY_BIN",
                                 "VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME", "NPM_CONFIG_PREFIX", "npm_config_prefix",
                                 "NPM_CONFIG_USERCONFIG", "PNPM_HOME"};

class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) env_.Set(v, nullptr);
    env_.Set("HOME", home_.path().c_str());
    // This folder does not exist until a test writes a program into it.
    env_.Set("PATH", (home_.path() + "/path").c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    // Each check starts with the finders' cached answers expired.
    SetNowForTesting([this] { return now_; });
  }
  // The clock hook captures this, so it must be gone before the fixture is destroyed.
  void TearDown() override {
    WaitNPMProbesForTesting();
    SetNowForTesting(nullptr);
  }
  // Eleven seconds is just past the ten that FindBin keeps an answer.
  void expire() { now_ += std::chrono::seconds(11); }

  std::string exe(const std::string& rel) {
    std::string p = home_.Write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The wait keeps a probe from running on into the test's next change of the environment.
  bool installed(std::string_view kind) {
    expire();
    bool found = AgentInstalled(kind);
    WaitNPMProbesForTesting();
    return found;
  }

  testkit::TempDir home_;
  testkit::ScopedEnv env_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(AgentsTest, EachAgentIsLookedForInItsOwnPlaces) {
  for (auto kind : {"claude", "agy", "codex", "codebuddy", "other"}) EXPECT_FALSE(installed(kind)) << kind;
  EXPECT_FALSE(AnyAgentInstalled());
  WaitNPMProbesForTesting();

  exe(".gemini/bin/agy");
  EXPECT_TRUE(installed("agy"));
  exe(".codebuddy/bin/codebuddy");
  EXPECT_TRUE(installed("codebuddy"));
  exe("path/codex");
  EXPECT_TRUE(installed("codex"));
  EXPECT_FALSE(installed("claude"));
  exe(".local/bin/claude");
  EXPECT_TRUE(installed("claude"));

  // Set overrides decide alone; an empty one is as if not set.
  env_.Set("VESK_CLAUDE_CMD", "");
  EXPECT_TRUE(installed("claude")) << "an empty command is searched for the usual way";
  env_.Set("VESK_CLAUDE_BIN", (home_.path() + "/missing").c_str());
  EXPECT_FALSE(installed("claude"));  // the first variable set to something decides
  // VESK_CLAUDE_BIN still names a missing file, so success shows that the command variable is read
  // first.
  env_.Set("VESK_CLAUDE_CMD", exe("elsewhere/claude").c_str());
  EXPECT_TRUE(installed("claude"));
  env_.Set("VESK_CODEX_BIN", "off");
  EXPECT_FALSE(installed("codex"));
  env_.Set("VESK_AGY", (home_.path() + "/missing").c_str());
  EXPECT_FALSE(installed("agy"));
  env_.Set("VESK_AGY", "  ");  // blank: the usual places again
  EXPECT_TRUE(installed("agy"));
}

TEST_F(AgentsTest, IsolatedHomeCountsOnlyWhatItsVariablesName) {
  exe("path/claude");
  exe("path/agy");
  exe("path/codex");
  exe("path/codebuddy");
  env_.Set("VESK_HOME", (home_.path() + "/data").c_str());
  EXPECT_FALSE(AnyAgentInstalled());

  env_.Set("VESK_AGY", exe("fake/agy").c_str());
  EXPECT_TRUE(installed("agy"));
  env_.Set("VESK_CLAUDE_CMD", exe("fake/claude").c_str());
  EXPECT_TRUE(installed("claude"));
  env_.Set("CODEBUDDY_HOME", home_.path().c_str());
  EXPECT_TRUE(installed("codebuddy"));  // searched, and found on PATH
  // path/codex is still on PATH, but CODEX_HOME is not set.
  EXPECT_FALSE(installed("codex"));
}

}  // namespace
}  // namespace vesk::clikit
