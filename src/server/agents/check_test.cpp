// The agent check report and the status plugin's switch, on a running
// service with fake providers; Claude Code's plugin command is a script.
#include "server/agents/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "clikit/testing.h"
#include "hooks/hook.h"
#include "osutil/procgroup.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

class CheckTest : public testing::ServiceTest {
 protected:
  CheckTest() : claudeDir_("CLAUDE_CONFIG_DIR", tmp_.Path("claude")), tick_("VESK_TEST_TICK", "250") {}
  void SetUp() override {
    ServiceTest::SetUp();
    claude_ = AddProvider("claude", "Claude Code");
    claude_->SetCard({.Kind = "claude", .Name = "Claude Code", .Installed = true, .LoggedIn = true,
                      .Status = "已登录"});
    other_ = AddProvider("other", "Other Agent");
  }
  void TearDown() override {
    gate_->Open();
    ServiceTest::TearDown();
  }
  jsx::Value Check(std::string_view query = "") {
    testing::Answer a = Call("GET", "/api/check" + std::string(query));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  static std::vector<std::string> Keys(const jsx::Value& v) {
    return v.AsObject() ? v.AsObject()->Keys() : std::vector<std::string>{};
  }
  static jsx::Value Card(const jsx::Value& report, size_t i) {
    const jsx::List* cards = jsx::Get(report, "cards").AsList();
    return cards && i < cards->size() ? (*cards)[i] : jsx::Value();
  }
  static std::string Text(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

  testkit::ScopedEnv claudeDir_;
  testkit::ScopedEnv tick_;  // probes get 1 s
  std::shared_ptr<fakes::FakeProvider> claude_, other_;
  // Holds the probes of a wedged agent program, which ignore their context.
  std::shared_ptr<testkit::Gate> gate_ = std::make_shared<testkit::Gate>();
};

TEST_F(CheckTest, HungProbeDoesNotHoldUpTheOtherCards) {
  auto gate = gate_;
  other_->OnCall("CheckCard", [gate](const fakes::Call&) { gate->Wait(); });
  Start();
  // The admin call gives up after 10 s: a report that waited for the hung
  // probe would fail here, whatever the deadline.
  jsx::Value r = Check();
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"cards", "plugin", "voice", "voiceConfigured"}));
  EXPECT_EQ(jsx::Str(jsx::Get(Card(r, 0), "kind")), "claude");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(Card(r, 0), "loggedIn")));
  EXPECT_EQ(jsx::Str(jsx::Get(Card(r, 1), "kind")), "other");
  EXPECT_EQ(jsx::Str(jsx::Get(Card(r, 1), "name")), "Other Agent");
  EXPECT_EQ(jsx::Str(jsx::Get(Card(r, 1), "status")), kProbeTimedOut);
  EXPECT_EQ(jsx::Str(jsx::Get(r, "plugin")), "missing");
  EXPECT_FALSE(jsx::Truthy(jsx::Get(r, "voiceConfigured")));
  EXPECT_EQ(Text(jsx::Get(r, "voice")), R"({"signedStream":true,"configured":false,"mode":"auto"})");
  // The probe had a context that ends with the deadline.
  EXPECT_EQ(other_->Count("CheckCard"), 1u);
}

TEST_F(CheckTest, DisabledAgentIsNeverProbed) {
  ASSERT_TRUE(state().disabledStore->SetDisabled("other", true));
  Start();
  jsx::Value r = Check();
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"cards", "disabledAgents", "plugin", "voice", "voiceConfigured"}));
  EXPECT_EQ(Text(jsx::Get(r, "disabledAgents")), R"(["other"])");
  jsx::Value card = Card(r, 1);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(card, "disabled")));
  EXPECT_EQ(jsx::Str(jsx::Get(card, "status")), "未接入");
  EXPECT_EQ(Text(jsx::Get(card, "extra")), R"({"disabled":true})");
  EXPECT_EQ(other_->Count("CheckCard"), 0u);
  EXPECT_EQ(other_->Count("PassiveCheckCard"), 1u);
  EXPECT_EQ(claude_->Count("CheckCard"), 1u);
}

TEST_F(CheckTest, ForceOnlyForOneOrTrueAndTheNamedAgent) {
  Start();
  struct Case {
    std::string query;
    size_t claude, other;
  } cases[] = {
      {"?force=1", 1, 1},       {"?force=true", 1, 1}, {"?force=TRUE", 0, 0},
      {"?force=yes", 0, 0},     {"", 0, 0},            {"?force=1&agent=Claude", 1, 0},
      {"?force=true&agent=OTHER", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    claude_->ClearCalls();
    other_->ClearCalls();
    (void)Check(c.query);
    EXPECT_EQ(claude_->Count("ForceRefreshAuth"), c.claude);
    EXPECT_EQ(other_->Count("ForceRefreshAuth"), c.other);
  }
}

// A provider with a report member of its own, as Antigravity has.
class LegacyFake : public fakes::FakeProvider, public CheckLegacyProvider {
 public:
  LegacyFake() : FakeProvider("agy", "Antigravity") {}
  std::string CheckLegacyKey() override { return "agy"; }
  jsx::Value CheckLegacyValue(const agent::Ctx&) override {
    ++values;
    return jsx::Obj({{"installed", true}, {"loggedIn", false}});
  }
  std::atomic<int> values = 0;
};

TEST_F(CheckTest, ProviderMemberOfItsOwn) {
  auto agy = std::make_shared<LegacyFake>();
  ASSERT_TRUE(RegisterProvider(state(), agy));
  Start();
  jsx::Value r = Check();
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"agy", "cards", "plugin", "voice", "voiceConfigured"}));
  EXPECT_EQ(Text(jsx::Get(r, "agy")), R"({"installed":true,"loggedIn":false})");
  EXPECT_EQ(jsx::Str(jsx::Get(Card(r, 2), "kind")), "agy");

  // Disabled: the member is the card's extra object, and no probe runs.
  ASSERT_TRUE(state().disabledStore->SetDisabled("agy", true));
  agy->ClearCalls();
  r = Check();
  EXPECT_EQ(Text(jsx::Get(r, "agy")), Text(jsx::Get(Card(r, 2), "extra")));
  EXPECT_TRUE(jsx::Truthy(jsx::Path(r, {"agy", "disabled"})));
  EXPECT_EQ(agy->values, 1);
  EXPECT_EQ(agy->Count("CheckCard"), 0u);
}

class PluginTest : public CheckTest {
 protected:
  // A stand-in for Claude Code's plugin command: records its arguments and
  // prints `out`.
  void FakeClaude(const std::string& script) {
    // Written beside and renamed in: a process the service forks while the
    // file is open for writing would make its exec fail with "text busy".
    const std::string next = tmp_.Write("bin/claude.next", "#!/bin/sh\necho \"$@\" > " + tmp_.Path("args") + "\n" + script);
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    const std::string path = tmp_.Path("bin/claude");
    std::filesystem::rename(next, path);
    // Set once, before the service starts: changing the environment while its
    // threads read it is a data race in the C library.
    if (const char* now = std::getenv("VESK_CLAUDE_CMD"); !now || path != now) cmd_.Set("VESK_CLAUDE_CMD", path.c_str());
  }
  testing::Answer Post(std::string_view action) {
    return Call("POST", "/api/check/plugin", Text(jsx::Value(jsx::Obj({{"action", action}}))));
  }
  testkit::ScopedEnv cmd_;
};

TEST_F(PluginTest, SwitchReadsTheLastLineOfThePluginCommand) {
  FakeClaude("true\n");
  Start();
  struct Case {
    std::string action, script;
    int status;
    std::string reply;
  } cases[] = {
      {"enable", "echo 正在更新\necho '{\"outcome\":\"ok\"}'\n", 200, R"({"ok":true,"plugin":"missing"})"},
      {"disable", "echo '{\"outcome\":\"error\",\"message\":\"插件不存在\"}'\nexit 1\n", 409,
       R"({"error":"无法停用：插件不存在，请在 Claude Code 的 /plugin 中停用"})"},
      {"enable", "echo '{\"outcome\":\"ok\"}'\necho 完成\n", 409,
       R"({"error":"无法启用：Claude Code 的命令行没有回应，请在 Claude Code 的 /plugin 中启用"})"},
      {"enable", "true\n", 409,
       R"({"error":"无法启用：Claude Code 的命令行没有回应，请在 Claude Code 的 /plugin 中启用"})"},
      {"", "true\n", 400, R"({"error":"不支持的操作"})"},
      {"remove", "true\n", 400, R"({"error":"不支持的操作"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + ": " + c.script);
    FakeClaude(c.script);
    testing::Answer a = Post(c.action);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Text(a.json()), c.reply);
  }
  FakeClaude("true\n");
  (void)Post("disable");
  EXPECT_EQ(testkit::ReadAll(tmp_.Path("args")), "plugin disable vesk-status@skills-dir --json\n");
}

TEST_F(PluginTest, NoProgramOrNoAnswerInTime) {
  cmd_.Set("VESK_CLAUDE_CMD", "");
  testkit::ScopedEnv home("HOME", tmp_.Path("nobody"));
  testkit::ScopedEnv path("PATH", tmp_.Path("empty-bin"));
  Status none = SwitchPlugin("enable");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未检测到 Claude Code，请在 Claude Code 的 /plugin 中启用");

  FakeClaude("exec sleep 30\n");
  Status slow = SwitchPlugin("disable", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "无法停用：Claude Code 的命令行没有回应，请在 Claude Code 的 /plugin 中停用");
}

TEST_F(PluginTest, InstallWritesThePluginButNeverOverAForeignFolder) {
  Start();
  testing::Answer a = Post("install");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Text(a.json()), R"({"ok":true,"plugin":"ok"})");
  EXPECT_EQ(jsx::Str(jsx::Get(Check(), "plugin")), "ok");

  std::filesystem::remove_all(hooks::PluginDir());
  tmp_.Write("claude/skills/vesk-status/mine.txt", "user's own");
  a = Post("install");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), hooks::PluginDir() + " 已存在且不是 vesk 装的，请先挪走");
  EXPECT_EQ(testkit::ReadAll(tmp_.Path("claude/skills/vesk-status/mine.txt")), "user's own");
}

// A data home that is the default one, so that program searches use their
// caches and probe npm's global folder, with an npm that never answers.
class HungNPMTest : public testing::ServiceTest {
 protected:
  HungNPMTest() {
    home_ = tmp_.Path("data/vesk");
    env_.Set("VESK_HOME", home_.c_str());
    env_.Set("XDG_DATA_HOME", tmp_.Path("data").c_str());
    env_.Set("HOME", tmp_.Path("user").c_str());
    env_.Set("PATH", tmp_.Path("bin").c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    // The version lookups stay on this machine.
    env_.Set("VESK_CLI_NPM_REGISTRY", "http://127.0.0.1:9");
    for (const char* v : {"VESK_CODEX_BIN", "VESK_CODEBUDDY_BIN", "VESK_CLAUDE_CMD", "VESK_CLAUDE_BIN", "VESK_AGY",
                          "NPM_CONFIG_PREFIX", "npm_config_prefix", "NPM_CONFIG_USERCONFIG", "PNPM_HOME"})
      env_.Set(v, nullptr);
    const std::string next = tmp_.Write("bin/npm.next", "#!/bin/sh\necho $$ >> " + tmp_.Path("npm.pids") +
                                                           "\nexec /bin/sleep 600\n");
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    std::filesystem::rename(next, tmp_.Path("bin/npm"));
  }
  std::vector<int> NPMPids() {
    std::vector<int> out;
    std::istringstream in(testkit::ReadAll(tmp_.Path("npm.pids")));
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
};

// The report looks for the agents' programs, which probes npm; the service's
// stop ends the hung npm and waits for the probe instead of leaving both.
TEST_F(HungNPMTest, StopEndsTheProbe) {
  Start();
  (void)Call("GET", "/api/check");
  ASSERT_TRUE(testing::Eventually([&] { return !NPMPids().empty(); }, std::chrono::seconds(30)));
  srv_.Stop();
  EXPECT_EQ(clikit::NPMProbesRunningForTesting(), 0u);
  for (int pid : NPMPids()) EXPECT_FALSE(osutil::ProcessAlive(pid)) << pid;
}

}  // namespace
}  // namespace vesk::server
