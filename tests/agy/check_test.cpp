// The Antigravity check card over the scripted `agy`: its states, its
// actions (install, login with its open modes, logout, refresh, unknown
// words), what follows a login, and the passive card that never runs agy.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "acpruntime/testing.h"
#include "agy/browser_login.h"
#include "agy/install.h"
#include "agy/login.h"
#include "agy/models.h"
#include "agy/provider.h"
#include "agy/testing.h"
#include "testkit/testkit.h"
#include "wait.h"

namespace vesk::agy {
namespace {

using acpruntime::testing::Eventually;
using acpruntime::testing::RecordingHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAddress = "https://accounts.google.com/o/oauth2/v2/auth?client_id=agy";

class AgyCheckTest : public ::testing::Test {
 protected:
  AgyCheckTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY", FAKE_AGY);
    env_.Set("FAKE_AGY_LOG", tmp_.Path("agy.log"));
    env_.Set("FAKE_AGY_LOGIN", tmp_.Path("login.txt"));
    env_.Set("FAKE_AGY_USAGE", tmp_.Path("usage.json"));
    env_.Set("FAKE_AGY_LOGIN_SCRIPT", tmp_.Path("login.script"));
    env_.Set("VESK_TEST_TICK", "20");
    for (const char* v : {"VESK_SESSION_ID", "VESK_AGY_LOGIN_STATUS", "VESK_AGY_KEYCHAIN", "BROWSER"}) env_.Unset(v);
    env_.Set("VESK_NO_BROWSER", "1");
    fs::create_directories(work_);
    fs::create_directories(tmp_.Path("data"));
    ResetLoginStateForTesting();
    SetBrowserOpenerForTesting([](std::string_view) -> Status { return {}; });
  }
  ~AgyCheckTest() override {
    p_.reset();
    ResetLoginStateForTesting();
    SetBrowserOpenerForTesting(nullptr);
  }

  int runs(std::string_view words) {
    int n = 0;
    std::istringstream in(testkit::ReadAll(tmp_.Path("agy.log")));
    for (std::string line; std::getline(in, line);) n += line.ends_with(std::string("argv ") + std::string(words));
    return n;
  }
  const jsx::Value& extra(const agent::CheckCard& c, std::string_view key) { return c.Extra.Get(key); }

  testkit::TempDir tmp_;
  testing::CleanEnv env_;
  const std::string work_ = tmp_.Path("u/code/demo/app");
  RecordingHost host_{tmp_.Path("data")};
  std::unique_ptr<Provider> p_ = std::make_unique<Provider>(&host_, [](const agent::Ctx&) { return true; });
  const agent::Ctx ctx_ = agent::Ctx::Background();
};

TEST_F(AgyCheckTest, TheCardFollowsInstallAndLogin) {
  // Not installed: one install action, no logout.
  env_.Set("VESK_AGY", tmp_.Path("missing"));
  agent::CheckCard c = p_->CheckCard(ctx_);
  EXPECT_FALSE(c.Installed);
  EXPECT_FALSE(c.LoggedIn);
  EXPECT_EQ(c.Actions, (std::vector<agent::CheckAction>{{"安装", "install"}}));
  EXPECT_EQ(extra(c, "installed"), jsx::Value(false));
  EXPECT_EQ(extra(c, "loggedIn"), jsx::Value(false));
  EXPECT_TRUE(extra(c, "canLogout").IsAbsent());
  EXPECT_EQ(c.InstallCmd, installCommand());
  EXPECT_EQ(jsx::Str(extra(c, "command")), installCommand());
  EXPECT_EQ(c.Kind, "agy");
  EXPECT_EQ(c.Icon, "logos/antigravity.svg");

  // Installed, logged out, a login running with its address.
  env_.Set("VESK_AGY", FAKE_AGY);
  tmp_.Write("login.script", fmt::format("out {}\nsleep 20000\n", kAddress));
  auto started = p_->CheckActionWithMode(ctx_, "login", "");
  ASSERT_TRUE(started);
  for (const agent::CheckCard& card : {*started, p_->CheckCard(ctx_)}) {
    EXPECT_TRUE(card.Installed);
    EXPECT_FALSE(card.LoggedIn);
    EXPECT_EQ(card.Actions, (std::vector<agent::CheckAction>{{"登录", "login"}}));
    EXPECT_EQ(jsx::Str(extra(card, "loginUrl")), kAddress);
    EXPECT_EQ(jsx::Str(extra(card, "authUrl")), kAddress);
    EXPECT_EQ(extra(card, "canLogout"), jsx::Value(true));
  }
  EXPECT_EQ(jsx::Str(CheckInfo()->Get("loginUrl")), kAddress);

  // Logged in: no action, the address is no longer shown.
  tmp_.Write("login.txt", "alice@example.com");
  EXPECT_TRUE(p_->ForceRefreshAuth(ctx_));
  c = p_->CheckCard(ctx_);
  EXPECT_TRUE(c.LoggedIn);
  EXPECT_TRUE(c.Actions.empty());
  EXPECT_TRUE(extra(c, "loginUrl").IsAbsent());
  EXPECT_EQ(extra(c, "canLogout"), jsx::Value(true));
}

TEST_F(AgyCheckTest, RefusedActions) {
  struct Case {
    std::string action, mode, msg;
  } cases[] = {
      {"login", "phone", "不支持的登录打开方式"},
      {"Login", "", "不支持的操作"},
      {"upgrade", "system", "不支持的操作"},
  };
  for (const Case& c : cases) {
    auto r = p_->CheckActionWithMode(ctx_, c.action, c.mode);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().Code, 400);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
  EXPECT_EQ(runs("login"), 0);
  env_.Set("VESK_AGY", tmp_.Path("missing"));
  auto r = p_->CheckAction(ctx_, "login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 409);
  EXPECT_EQ(r.error().Msg, "尚未安装 Antigravity CLI");
  r = p_->CheckAction(ctx_, "logout");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 409);
}

TEST_F(AgyCheckTest, ASuccessfulLoginFetchesModelsAndQuotaAgain) {
  tmp_.Write("usage.json", R"({"models":[]})");
  tmp_.Write("login.script", "sleep 300\nlogin alice@example.com\nexit 0\n");
  const int models = runs("models");
  const int invalidated = host_.invalidated;
  ASSERT_TRUE(p_->CheckAction(ctx_, "login"));
  ASSERT_TRUE(Eventually([&] { return runs("models") > models; }));
  ASSERT_TRUE(Eventually([&] { return runs("usage --json") > 0; }));
  EXPECT_GT(host_.invalidated, invalidated);
  ASSERT_TRUE(Eventually([&] { return PassiveLoggedIn(); }));
  EXPECT_TRUE(p_->CheckCard(ctx_).LoggedIn);
}

TEST_F(AgyCheckTest, ASuccessfulLoginClosesIdleProcessesOfTheOldLogin) {
  tmp_.Write("login.txt", "alice@example.com");
  auto made = p_->Create(ctx_, {.Workspace = work_});
  ASSERT_TRUE(made) << made.error().Msg;
  ASSERT_TRUE(p_->HasLive(made->Session));
  tmp_.Write("login.script", "login bob@example.com\nexit 0\n");
  ASSERT_TRUE(p_->CheckAction(ctx_, "login"));
  EXPECT_TRUE(Eventually([&] { return !p_->HasLive(made->Session); }));
  // A login that fails leaves processes whose login did not change alone.
  auto again = p_->Create(ctx_, {.Workspace = work_});
  ASSERT_TRUE(again) << again.error().Msg;
  tmp_.Write("login.script", "err Error: cancelled by user\nexit 1\n");
  auto refused = p_->CheckAction(ctx_, "login");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, 409);
  EXPECT_EQ(refused.error().Msg, "无法完成 Antigravity 登录：Error: cancelled by user");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p_->HasLive(again->Session));
}

TEST_F(AgyCheckTest, LogoutClosesIdleSessionsAndSaysLoggedOut) {
  tmp_.Write("login.txt", "alice@example.com");
  tmp_.Write("logout.script", "logout\nexit 0\n");
  env_.Set("FAKE_AGY_LOGOUT_SCRIPT", tmp_.Path("logout.script"));
  auto made = p_->Create(ctx_, {.Workspace = work_});
  ASSERT_TRUE(made) << made.error().Msg;
  ASSERT_TRUE(p_->HasLive(made->Session));
  auto card = p_->CheckAction(ctx_, "logout");
  ASSERT_TRUE(card) << card.error().Msg;
  EXPECT_FALSE(card->LoggedIn);
  EXPECT_EQ(card->Actions, (std::vector<agent::CheckAction>{{"登录", "login"}}));
  EXPECT_TRUE(Eventually([&] { return !p_->HasLive(made->Session); }));
  EXPECT_EQ(runs("logout"), 1);
}

TEST_F(AgyCheckTest, RefreshSeesAnotherAccountAndARefreshWithoutChangeRetriesAFailedQuota) {
  tmp_.Write("login.txt", "alice@example.com");
  EXPECT_TRUE(p_->CheckCard(ctx_).LoggedIn);
  EXPECT_FALSE(p_->ForceRefreshAuth(ctx_));
  // The quota was never fetched: a refresh without a change fetches it now.
  ASSERT_TRUE(Eventually([&] { return runs("usage --json") > 0; }));
  const int models = runs("models");
  tmp_.Write("login.txt", "bob@example.com");
  auto card = p_->CheckAction(ctx_, "refresh");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->LoggedIn);
  EXPECT_TRUE(Eventually([&] { return runs("models") > models; }));
}

TEST_F(AgyCheckTest, ThePassiveCardNeverRunsAgy) {
  agent::CheckCard c = p_->PassiveCheckCard();
  EXPECT_TRUE(c.Installed);
  EXPECT_FALSE(c.LoggedIn);
  EXPECT_TRUE(c.Disabled);
  EXPECT_EQ(c.Status, "未接入");
  EXPECT_TRUE(c.Actions.empty());
  EXPECT_EQ(extra(c, "disabled"), jsx::Value(true));
  EXPECT_EQ(runs("login --status"), 0);
}

TEST_F(AgyCheckTest, InstallDoesNothingWhileAgyIsFound) {
  const Install before = InstallState();
  ASSERT_TRUE(p_->CheckAction(ctx_, "install"));
  EXPECT_EQ(InstallState(), before);
}

}  // namespace
}  // namespace vesk::agy
