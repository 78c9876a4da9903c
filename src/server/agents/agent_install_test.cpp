// The install button of the agents that install their own program, on a
// running service: a fake npm on PATH "installs" the program (or fails as
// npm does), and the check report follows the installer's record.
#include "server/agents/agent_install.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "server/agents/cli_upgrade.h"
#include "server/testing.h"
#include "server/update/testing.h"
#include "support/loopback_http.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Body;
using testing::Eventually;

class AgentInstallTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    registry_ = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
                  // A registry that stopped answering holds every request.
                  while (hang_.load() && !ex.ClientGone()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  if (req.path == "/@openai/codex/latest") return ex.Reply(200, "application/json", R"({"version":"0.51.0"})");
                  ex.Reply(404, "application/json", "{}");
                }).value();
    const char* path = std::getenv("PATH");
    vars_.Set("PATH", (tmp_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    vars_.Set("VESK_NO_LOGIN_ENV", "1");
    vars_.Set("VESK_CODEX_BIN", tmp_.Path("prefix/codex").c_str());
    vars_.Set("CODEX_HOME", tmp_.Path("codex-home").c_str());
    vars_.Set("VESK_CODEBUDDY_BIN", tmp_.Path("prefix/codebuddy").c_str());
    vars_.Set("VESK_CODEBUDDY_HOME", tmp_.Path("codebuddy-home").c_str());
    vars_.Set("VESK_CLAUDE_CMD", tmp_.Path("missing-claude").c_str());
    vars_.Set("VESK_CLI_NPM_REGISTRY", registry_->BaseURL().c_str());
    // "npm install -g <package>" installs the program named by the package,
    // unless the test said the registry has no such package.
    exe("bin/npm",
        "for a; do pkg=$a; done\n"
        "if [ -e " + tmp_.Path("e404") + " ]; then\n"
        "  echo 'npm error code E404' >&2; echo 'npm error 404 Not Found - GET '$pkg >&2; exit 1\n"
        "fi\n"
        "echo \"npm http fetch GET 200 https://registry.npmjs.org/$pkg 5ms\"\n"
        "case $pkg in *codex) name=codex ;; *) name=codebuddy ;; esac\n"
        "mkdir -p " + tmp_.Path("prefix") + "\n"
        "printf '#!/bin/sh\\necho \"'$name' 0.50.0\"\\n' > " + tmp_.Path("prefix") + "/$name\n"
        "chmod 755 " + tmp_.Path("prefix") + "/$name\necho 'added 1 package in 1s'");
    ServiceTest::SetUp();
  }
  void exe(const std::string& name, const std::string& body) {
    std::string p = tmp_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  jsx::Value CardOf(std::string_view kind) {
    Answer a = Call("GET", "/api/check");
    EXPECT_EQ(a.status, 200) << a.body;
    const jsx::Value report = a.json();
    jsx::Value found;
    int n = 0;
    if (const jsx::List* cards = jsx::Get(report, "cards").AsList())
      for (const jsx::Value& c : *cards)
        if (jsx::Str(jsx::Get(c, "kind")) == kind) found = c, ++n;
    EXPECT_LE(n, 1) << "one card per kind";
    return found;
  }
  Answer Act(std::string_view kind, std::string_view action) {
    return Call("POST", "/api/check/" + std::string(kind), Body({{"action", action}}));
  }
  static std::string InstallOf(const jsx::Value& card, std::string_view key) {
    return jsx::Str(jsx::Get(jsx::Get(jsx::Get(card, "extra"), "install"), key));
  }

  // The update check answers from a download site of its own.
  void UseUpdateSite() {
    updates_.Publish(std::string(kVersion));
    updates_.Use(state());
  }

  testkit::ScopedEnv vars_;
  std::atomic<bool> hang_{false};
  std::unique_ptr<testsupport::LoopbackHTTP> registry_;
  testing::UpdateSite updates_{tmp_.Path("site")};
};

TEST_F(AgentInstallTest, InstallFromTheCardThenTheVersionsFollow) {
  Start();
  jsx::Value before = CardOf("codex");
  EXPECT_EQ(jsx::Str(jsx::Get(before, "status")), "未安装");
  EXPECT_EQ(InstallOf(before, "phase"), "idle");
  EXPECT_EQ(jsx::Marshal(jsx::Get(before, "actions")).value_or(""), R"([{"label":"安装","action":"install"}])");
  EXPECT_EQ(jsx::Str(jsx::Get(before, "installCmd")), "npm install -g @openai/codex");

  Answer a = Act("codex", "install");
  ASSERT_EQ(a.status, 200) << a.body;
  jsx::Value started = jsx::Get(a.json(), "card");
  EXPECT_NE(InstallOf(started, "phase"), "idle");
  EXPECT_EQ(InstallOf(started, "method"), "npm");

  ASSERT_TRUE(Eventually([&] { return jsx::Truthy(jsx::Get(CardOf("codex"), "installed")); }, std::chrono::seconds(20)));
  jsx::Value after = CardOf("codex");
  EXPECT_EQ(jsx::Str(jsx::Get(after, "status")), "已安装");
  EXPECT_EQ(InstallOf(after, "phase"), "done");
  EXPECT_TRUE(jsx::Get(after, "actions").IsAbsent() || jsx::Get(after, "actions").AsList()->empty());
  // The end of the install asks for the agents' versions again.
  ASSERT_TRUE(Eventually([&] {
    return jsx::Str(jsx::Get(jsx::Get(jsx::Get(Overview(), "cliUpdates"), "codex"), "installed")) == "0.50.0";
  }, std::chrono::seconds(20)));
  // The other kind was left alone.
  EXPECT_EQ(jsx::Str(jsx::Get(CardOf("codebuddy"), "status")), "未安装");
}

// The mirror setting counts from the next install on, not from the start.
TEST_F(AgentInstallTest, TheMirrorSettingIsReadAtEachInstall) {
  // The default registry times out; the mirror has the package.
  exe("bin/npm",
      "case \"$*\" in *npmmirror*) ;; *) echo 'npm error code ETIMEDOUT' >&2; exit 1;; esac\n"
      "mkdir -p " + tmp_.Path("prefix") + "\n"
      "printf '#!/bin/sh\\necho \"codex 0.50.0\"\\n' > " + tmp_.Path("prefix") + "/codex\n"
      "chmod 755 " + tmp_.Path("prefix") + "/codex\necho 'added 1 package in 1s'");
  Start();
  ASSERT_TRUE(state().cfg->Update([](jsx::Object& o) { o.Set("npmMirrorFallback", true); }));
  ASSERT_EQ(Act("codex", "install").status, 200);
  ASSERT_TRUE(Eventually([&] {
    std::string phase = InstallOf(CardOf("codex"), "phase");
    return phase == "done" || phase == "failed";
  }, std::chrono::seconds(20)));
  jsx::Value card = CardOf("codex");
  EXPECT_EQ(InstallOf(card, "phase"), "done") << InstallOf(card, "error");
}

TEST_F(AgentInstallTest, FailedInstallThenTheProgramTurnsUp) {
  tmp_.Write("e404", "");
  Start();
  ASSERT_EQ(Act("codebuddy", "install").status, 200);
  ASSERT_TRUE(Eventually([&] { return InstallOf(CardOf("codebuddy"), "phase") == "failed"; }, std::chrono::seconds(20)));
  jsx::Value failed = CardOf("codebuddy");
  EXPECT_EQ(InstallOf(failed, "error"), "未在当前 npm 软件源找到安装包，请检查软件源配置后重试（E404）");
  EXPECT_EQ(jsx::Str(jsx::Get(failed, "status")), "未安装");
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(failed, "extra"), "loginCmd")), "codebuddy");

  exe("prefix/codebuddy", "echo 1.0.0");
  Answer r = Act("codebuddy", "refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  jsx::Value card = jsx::Get(r.json(), "card");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(card, "installed")));
  EXPECT_EQ(InstallOf(card, "phase"), "done");
  EXPECT_EQ(InstallOf(card, "error"), "");
  EXPECT_EQ(jsx::Num(jsx::Get(jsx::Get(jsx::Get(card, "extra"), "install"), "progress")), 1);

  struct Case {
    std::string kind, action;
    int status;
    std::string error;
  } cases[] = {
      {"codebuddy", "check", 400, "不支持的操作"},
      {"codebuddy", "", 400, "不支持的操作"},
      {"nosuch", "install", 400, "不支持的 Agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.action);
    Answer a = Act(c.kind, c.action);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST_F(AgentInstallTest, TheKindsProviderAndSwitchingOffTakeTheCardOver) {
  auto codex = AddProvider("codex", "Codex");
  codex->SetCard({.Kind = "codex", .Name = "Codex", .Installed = true, .Status = "未登录"});
  AddProvider("codebuddy", "WorkBuddy");
  ASSERT_TRUE(state().disabledStore->SetDisabled("codebuddy", true));
  Start();
  EXPECT_EQ(jsx::Str(jsx::Get(CardOf("codex"), "status")), "未登录");
  EXPECT_EQ(jsx::Str(jsx::Get(CardOf("codebuddy"), "status")), "未接入");
  // The provider's installer is the service's own.
  EXPECT_NE(InstallerFor(state(), "codex"), nullptr);
  EXPECT_EQ(InstallerFor(state(), "claude"), nullptr);
}

TEST_F(AgentInstallTest, UpdateCheckAnswersFreshAgentVersions) {
  exe("prefix/codex", "echo 'codex-cli 0.50.0'");
  UseUpdateSite();
  Start();
  auto codexOf = [](const jsx::Value& v) { return jsx::Get(jsx::Get(v, "cliUpdates"), "codex"); };
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(codexOf(Overview()), "installed")) == "0.50.0"; }));
  // The background state is kept for hours; the check asks the program now.
  exe("prefix/codex", "echo 'codex-cli 0.50.1'");
  Answer a = Call("POST", "/api/update/check", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  const jsx::Value reply = a.json();
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(reply, "state"), "version")), kVersion);
  EXPECT_EQ(jsx::Str(jsx::Get(codexOf(reply), "installed")), "0.50.1");
  EXPECT_EQ(jsx::Str(jsx::Get(codexOf(reply), "latest")), "0.51.0");
  EXPECT_TRUE(jsx::Get(jsx::Get(reply, "cliUpdates"), "codebuddy").IsAbsent());
}

// The check waits for the agents' versions no longer than 2 s; the refresh
// that hangs on the registry leaves the last known ones in the answer.
TEST_F(AgentInstallTest, UpdateCheckWhoseAgentRefreshHangs) {
  exe("prefix/codex", "echo 'codex-cli 0.50.0'");
  UseUpdateSite();
  Start();
  auto codexOf = [](const jsx::Value& v) { return jsx::Get(jsx::Get(v, "cliUpdates"), "codex"); };
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(codexOf(Overview()), "latest")) == "0.51.0"; }));
  hang_ = true;
  Answer a = Call("POST", "/api/update/check", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(a.json(), "state"), "version")), kVersion);
  EXPECT_EQ(jsx::Str(jsx::Get(codexOf(a.json()), "latest")), "0.51.0");
  hang_ = false;
}

}  // namespace
}  // namespace vesk::server
