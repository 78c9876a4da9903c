// POST /api/cli/upgrade and the "cliUpdates" of the overview on a running
// service, with fake agent programs that answer --version, a fake npm beside
// them and a loopback registry.
#include "server/agents/cli_upgrade.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/testing.h"
#include "support/loopback_http.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Eventually;

// Members that cannot be marshalled turn into an empty object, so the helper always has a body to
// send.
std::string Body(std::initializer_list<std::pair<std::string_view, jsx::Value>> members) {
  return jsx::Marshal(jsx::Value(jsx::Obj(members))).value_or("{}");
}

// Where the updates look for Claude Code: `VESK_CLAUDE_CMD` decides alone,
// an isolated instance knows no other way, and otherwise a missing
// `VESK_CLAUDE_BIN` does not hide the `claude` on PATH.
TEST(CLIBinForTest, ClaudeCode) {
  testkit::TempDir tmp;
  // One program lies outside PATH and the other in the folder that each case puts on PATH, so the
  // returned path shows which search found it.
  const std::string own = tmp.Write("own/claude", "#!/bin/sh\n"), onPath = tmp.Write("path/claude", "#!/bin/sh\n");
  for (const std::string& p : {own, onPath}) ::chmod(p.c_str(), 0755);
  const std::string missing = tmp.Path("missing/claude"), isolated = tmp.Path("vesk-home");
  std::filesystem::create_directories(isolated);
  struct Case {
    const char* name;
    bool isolated;
    const char* cmd;  // VESK_CLAUDE_CMD
    const char* bin;  // VESK_CLAUDE_BIN
    std::string want;
  } cases[] = {
      {"isolated: only the command variable", true, nullptr, own.c_str(), ""},
      {"isolated: the command variable", true, own.c_str(), nullptr, own},
      {"a missing command: nothing, even with claude on PATH", false, missing.c_str(), nullptr, ""},
      {"a missing provider program: the claude on PATH", false, nullptr, missing.c_str(), onPath},
      {"the provider's program", false, nullptr, own.c_str(), own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, and each variable the cases vary is set every time, null included,
    // so no case depends on the one before it.
    testkit::ScopedEnv env;
    env.Set("VESK_NO_LOGIN_ENV", "1");
    env.Set("HOME", tmp.Path("user").c_str());
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("VESK_HOME", c.isolated ? isolated.c_str() : nullptr);
    // The folder with the fake `claude` comes first, so one installed in the system folders cannot
    // be found ahead of it. The isolated cases get the same PATH, which makes the empty result of
    // the first one show that PATH was not used.
    env.Set("PATH", (tmp.Path("path") + ":/usr/bin:/bin").c_str());
    env.Set("VESK_CLAUDE_CMD", c.cmd);
    env.Set("VESK_CLAUDE_BIN", c.bin);
    EXPECT_EQ(CLIBinFor("claude"), c.want);
  }
}

class CLIUpgradeTest : public testing::ServiceTest {
 protected:
  // The environment, the fake programs and the registry must be in place before the base SetUp and
  // `Start`, because the service looks up versions in the background without being asked.
  void SetUp() override {
    registry_ = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
                  if (req.path == "/@openai/codex/latest") return ex.Reply(200, "application/json", R"({"version":"0.41.0"})");
                  ex.Reply(404, "application/json", "{}");
                }).value();
    // The program lies in an npm folder, so its upgrade is npm's; the fake
    // npm beside it waits for the test's go and then "installs" 0.41.0.
    bin_ = tmp_.Path("lib/node_modules/.bin");
    // The version lives in a file that the fake `codex` prints on each run, so the fake npm can
    // "install" by rewriting the file: `codex-cli 0.40.0` becomes `codex-cli 0.41.0` while the
    // program stays the same.
    tmp_.Write("codex.version", "0.40.0\n");
    exe("lib/node_modules/.bin/codex", "echo \"codex-cli $(cat " + tmp_.Path("codex.version") + ")\"");
    // The loop keeps an upgrade running for as long as the test wants. A test that starts a Codex
    // upgrade has to write `go`, or the script never ends.
    exe("lib/node_modules/.bin/npm", "while [ ! -e " + tmp_.Path("go") + " ]; do sleep 0.01; done\n"
                                     "echo 0.41.0 > " + tmp_.Path("codex.version") + "\necho 'added 1 package'");
    vars_.Set("VESK_NO_LOGIN_ENV", "1");
    vars_.Set("VESK_CODEX_BIN", (bin_ + "/codex").c_str());
    vars_.Set("CODEX_HOME", tmp_.Path("codex-home").c_str());
    vars_.Set("VESK_CODEBUDDY_BIN", "off");
    // A path that does not exist also keeps a real `claude` on the developer's PATH out of the
    // tests.
    vars_.Set("VESK_CLAUDE_CMD", tmp_.Path("missing-claude").c_str());
    vars_.Set("VESK_CLI_NPM_REGISTRY", registry_->BaseURL().c_str());
    ServiceTest::SetUp();
    claude_ = AddProvider("claude", "Claude Code");
    codex_ = AddProvider("codex", "Codex");
    AddProvider("codebuddy", "WorkBuddy");
    Start();
  }
  void exe(const std::string& name, const std::string& body) {
    std::string p = tmp_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  Answer Upgrade(std::string_view agent) { return Call("POST", "/api/cli/upgrade", Body({{"agent", agent}})); }
  // Fetches a new overview on each call, so it can be polled inside `Eventually`.
  jsx::Value CodexUpdate() { return jsx::Get(jsx::Get(Overview(), "cliUpdates"), "codex"); }

  testkit::ScopedEnv vars_;
  std::unique_ptr<testsupport::LoopbackHTTP> registry_;
  std::string bin_;
  std::shared_ptr<fakes::FakeProvider> claude_, codex_;
};

TEST_F(CLIUpgradeTest, UpgradeRunsAndTheOverviewFollows) {
  // The overview learns the versions in the background.
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(CodexUpdate(), "latest")) == "0.41.0"; }));
  jsx::Value before = CodexUpdate();
  EXPECT_EQ(jsx::Str(jsx::Get(before, "installed")), "0.40.0");
  EXPECT_EQ(jsx::Get(before, "hasUpdate"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Get(before, "command")), "npm install -g @openai/codex@latest");

  // The blanks around the name are accepted. The 202 comes while npm still waits for `go`, so the
  // reply can already be checked for `upgrading`.
  Answer a = Upgrade("  codex ");
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(jsx::Get(jsx::Get(a.json(), "info"), "upgrading"), jsx::Value(true));
  // Without `go` the first run cannot have ended, so this request meets it without a race.
  Answer again = Upgrade("codex");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "Codex 正在升级中，请稍候");
  EXPECT_EQ(jsx::Get(jsx::Get(again.json(), "info"), "upgrading"), jsx::Value(true));

  tmp_.Write("go", "");
  ASSERT_TRUE(Eventually([&] {
    jsx::Value u = CodexUpdate();
    // Both conditions are needed, as the new version and the end of the run need not show up in
    // the same overview. A finished run has no `upgrading` member at all, so the test is for
    // absence and not for false.
    return jsx::Str(jsx::Get(u, "installed")) == "0.41.0" && jsx::Get(u, "upgrading").IsAbsent();
  }));
  jsx::Value after = CodexUpdate();
  // With 0.41.0 installed there is nothing newer, and the record then leaves these members out.
  EXPECT_TRUE(jsx::Get(after, "hasUpdate").IsAbsent());
  EXPECT_TRUE(jsx::Get(after, "latest").IsAbsent());
  EXPECT_TRUE(jsx::Get(after, "lastError").IsAbsent());
  // The check report carries the same record, also on the agent's card.
  jsx::Value check = Call("GET", "/api/check").json();
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(jsx::Get(check, "cliUpdates"), "codex"), "installed")), "0.41.0");
}

TEST_F(CLIUpgradeTest, Refusals) {
  struct Case {
    std::string agent;
    int status;
    std::string error;
  } cases[] = {
      {"Codex", 400, "不支持的 Agent 类型"},
      {"", 400, "不支持的 Agent 类型"},
      {"codebuddy", 409, "这台电脑上未安装 WorkBuddy CLI"},
      {"claude", 409, "这台电脑上未安装 Claude Code CLI"},  // VESK_CLAUDE_CMD names a missing file
  };
  // A kind that is not known, which includes one in the wrong case, gets 400; a known kind without
  // a program gets 409.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    Answer a = Upgrade(c.agent);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // WorkBuddy has no program here either, yet the answer changes once it is disabled, so being
  // disabled is checked before the program is looked for.
  ASSERT_EQ(Call("POST", "/api/agents/toggle", Body({{"agent", "codebuddy"}, {"enabled", false}})).status, 200);
  Answer off = Upgrade("codebuddy");
  EXPECT_EQ(off.status, 409);
  EXPECT_THAT(off.error(), ::testing::HasSubstr("可在设置中重新接入"));
}

TEST_F(CLIUpgradeTest, BusySessionsHoldTheUpgradeBack) {
  AddSession("sess-busy-0001", {.title = "T", .workspace = tmp_.path()});
  AddSession("sess-idle-0002", {.title = "Idle", .workspace = tmp_.path()});
  claude_->SetLive("sess-busy-0001", true);
  claude_->SetStatus("sess-busy-0001", "busy");
  claude_->SetLive("sess-idle-0002", true);
  // Claude Code has no program in this fixture, so the busy message also shows that sessions are
  // checked before the program. The idle session is live but not counted.
  Answer a = Upgrade("claude");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.error(), "当前有 1 个 Claude Code 会话正在运行，请等空闲后再升级");
  // Sessions are named by title, not by id.
  EXPECT_EQ(jsx::Get(a.json(), "busySessions"), jsx::Value(jsx::List{"T"}));
}

}  // namespace
}  // namespace vesk::server
