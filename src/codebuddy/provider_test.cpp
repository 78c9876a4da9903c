#include "codebuddy/provider.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/testing.h"
#include "clikit/agents.h"
#include "clikit/installer.h"
#include "codebuddy/login.h"
#include "codebuddy/test_fixture.h"
#include "testkit/testkit.h"
#include "transcript/transcript.h"

namespace vesk::codebuddy {
namespace {

using ::testing::ElementsAre;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
sessions::Item item(std::string session, std::string workspace = "") {
  sessions::Item it;
  it.session = std::move(session);
  it.workspace = std::move(workspace);
  return it;
}

std::vector<std::string> actions(const agent::CheckCard& c) {
  std::vector<std::string> out;
  for (const agent::CheckAction& a : c.Actions) out.push_back(a.Label + "/" + a.Action);
  return out;
}
std::string extraText(const agent::CheckCard& c, std::string_view key) { return jsx::Str(c.Extra.Get(key)); }
std::string installPhase(const agent::CheckCard& c) { return jsx::Str(jsx::Get(c.Extra.Get("install"), "phase")); }

class ProviderTest : public CodeBuddyTest {
 protected:
  void SetUp() override {
    CodeBuddyTest::SetUp();
    host_ = std::make_unique<acpruntime::testing::RecordingHost>(home_.Path("data"));
    work_ = home_.Path("code/demo/app");
    std::filesystem::create_directories(work_);
  }
  // A program that exists; sign-in then follows ~/.codebuddy/auth.json.
  void installScript() { install(exe("bin/codebuddy")); }
  void signIn(bool in) {
    const std::string file = home_.Path(".codebuddy/auth.json");
    if (in) {
      home_.Write(".codebuddy/auth.json", R"({"accessToken":"t"})");
    } else {
      std::filesystem::remove(file);
    }
  }
  std::unique_ptr<Provider> provider(InstallerFn inst = {}) {
    return std::make_unique<Provider>(host_.get(), std::move(inst));
  }

  std::unique_ptr<acpruntime::testing::RecordingHost> host_;
  std::string work_;
};

TEST_F(ProviderTest, CardStatesAndButtons) {
  struct Case {
    std::string name;
    bool installed, signedIn;
    std::string status, installStep, loginStep;
    std::vector<std::string> buttons;
  } cases[] = {
      {"missing", false, false, "未安装", "未安装", "待登录", {"安装/install"}},
      {"signed out", true, false, "待登录", "已安装", "待登录", {"登录/login", "刷新状态/refresh"}},
      {"ready", true, true, "已就绪", "已安装", "已登录", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) installScript();
    signIn(c.signedIn);
    ForgetAuth();
    auto p = provider();
    agent::CheckCard card = p->CheckCard(agent::Ctx::Background());
    EXPECT_EQ(card.Kind, "codebuddy");
    EXPECT_EQ(card.Name, "WorkBuddy");
    EXPECT_EQ(card.Installed, c.installed);
    EXPECT_EQ(card.LoggedIn, c.signedIn);
    EXPECT_EQ(card.Status, c.status);
    ASSERT_EQ(card.Steps.size(), 2u);
    EXPECT_EQ(card.Steps[0].Status, c.installStep);
    EXPECT_EQ(card.Steps[0].Level, c.installed ? "ok" : "bad");
    EXPECT_EQ(card.Steps[1].Status, c.loginStep);
    EXPECT_EQ(actions(card), c.buttons);
    EXPECT_EQ(installPhase(card), "idle");
    EXPECT_EQ(extraText(card, "installScript"), "curl -fsSL https://www.codebuddy.ai/cli/install.sh | bash");
    EXPECT_EQ(extraText(card, "loginCmd"), "codebuddy");
    EXPECT_EQ(jsx::Truthy(card.Extra.Get("canLogout")), c.installed);
    EXPECT_TRUE(card.Extra.Get("loginUrl").IsAbsent());

    agent::CheckCard passive = p->PassiveCheckCard();
    EXPECT_TRUE(passive.Disabled);
    EXPECT_EQ(passive.Status, "未接入");
    EXPECT_TRUE(jsx::Truthy(passive.Extra.Get("disabled")));
    EXPECT_EQ(passive.Installed, c.installed);
    EXPECT_EQ(actions(passive), c.buttons);
  }
}

TEST_F(ProviderTest, CardsFollowTheInstaller) {
  std::string found;  // the program, once "installed"
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool fail = false;
  std::shared_ptr<clikit::Installer> inst = clikit::NewInstaller(
      *clikit::AgentInstallSpec("codebuddy"),
      {.FindBin = [&] { return found; },
       .LookTool = [](std::string_view tool) { return "/usr/bin/" + std::string(tool); },
       .RunCommand = [&, released](const clikit::RunContext&, const std::vector<std::string>&,
                                   const std::vector<std::string>&) {
         released.wait();
         return clikit::InstallResultOutput{.Err = fail ? Status(Fail(Code::kUnknown, "npm failed")) : Status()};
       }});
  auto p = provider([inst] { return inst; });

  auto started = p->CheckActionWithMode(agent::Ctx::Background(), "install", "system");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Status, "正在安装");
  EXPECT_FALSE(started->Installed);
  EXPECT_EQ(started->Steps[0].Status, "正在安装");
  EXPECT_THAT(actions(*started), ElementsAre("安装/install"));
  fail = true;
  release.set_value();
  ASSERT_TRUE(eventually([&] { return inst->State().Phase == "failed"; }, std::chrono::seconds(10)));

  // The program turned up after all: the card reads done, and a refresh
  // settles the installer's own record.
  installScript();
  found = "/bin/codebuddy";
  agent::CheckCard card = p->CheckCard(agent::Ctx::Background());
  EXPECT_TRUE(card.Installed);
  EXPECT_EQ(installPhase(card), "done");
  EXPECT_EQ(jsx::Num(jsx::Get(card.Extra.Get("install"), "progress")), 1);
  EXPECT_EQ(inst->State().Phase, "failed");
  ASSERT_TRUE(p->CheckActionWithMode(agent::Ctx::Background(), "refresh", "system"));
  EXPECT_EQ(inst->State().Phase, "done");
}

TEST_F(ProviderTest, ActionsOutsideTheFourAreRefused) {
  auto p = provider();
  for (std::string_view a : {"check", "", "LOGIN"}) {
    auto r = p->CheckAction(agent::Ctx::Background(), a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().Code, 400);
    EXPECT_EQ(r.error().Msg, "不支持的操作");
  }
}

TEST_F(ProviderTest, LogoutLeavesASignedOutCard) {
  install(FAKE_CODEBUDDY);
  signIn(true);
  env_.Set("FAKE_CODEBUDDY_LOGOUT", "ok");
  auto p = provider();
  ASSERT_TRUE(p->CheckCard(agent::Ctx::Background()).LoggedIn);
  auto r = p->CheckAction(agent::Ctx::Background(), "logout");
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_EQ(r->Status, "待登录");
  EXPECT_THAT(actions(*r), ElementsAre("登录/login", "刷新状态/refresh"));
  EXPECT_GT(host_->invalidated.load(), 0);
}

TEST_F(ProviderTest, LoginShowsItsAddressThenItsEndRefreshesEverything) {
  install(FAKE_CODEBUDDY);
  const std::string gate = home_.Path("gate");
  env_.Set("FAKE_CODEBUDDY_URL", "https://www.codebuddy.ai/login?x=1");
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  env_.Set("FAKE_CODEBUDDY_GATE", gate.c_str());
  env_.Set("VESK_NO_BROWSER", "1");
  SetLoginTimingsForTesting({.firstWait = std::chrono::milliseconds(3000)});
  auto p = provider();
  auto r = p->CheckActionWithMode(agent::Ctx::Background(), "login", "remote");
  ASSERT_TRUE(r) << r.error().Msg;
  EXPECT_FALSE(r->LoggedIn);
  EXPECT_EQ(extraText(*r, "loginUrl"), "https://www.codebuddy.ai/login?x=1");
  EXPECT_EQ(extraText(*r, "authUrl"), "https://www.codebuddy.ai/login?x=1");
  // The card keeps the address while the login runs.
  EXPECT_EQ(extraText(p->CheckCard(agent::Ctx::Background()), "loginUrl"), "https://www.codebuddy.ai/login?x=1");

  // The user signs in: the program writes its credentials and ends.
  const int before = host_->invalidated.load();
  home_.Write("gate", "");
  ASSERT_TRUE(eventually([&] { return host_->invalidated.load() > before; }, std::chrono::seconds(10)));
  EXPECT_EQ(cachedAuthState(), std::pair(true, true));
  agent::CheckCard after = p->CheckCard(agent::Ctx::Background());
  EXPECT_TRUE(after.LoggedIn);
  EXPECT_TRUE(after.Extra.Get("loginUrl").IsAbsent());
  SetLoginTimingsForTesting({});
}

TEST_F(ProviderTest, ForceRefreshReportsChangesOfTheSignIn) {
  installScript();
  struct Case {
    std::string name;
    std::optional<bool> cached;  // what was believed before; none: nothing
    bool now;
    bool changed;
  } cases[] = {
      {"first look, signed out", std::nullopt, false, false},
      {"first look, signed in", std::nullopt, true, true},
      {"still signed in", true, true, false},
      {"signed out since", true, false, true},
      {"signed in since", false, true, true},
      {"still signed out", false, false, false},
  };
  auto p = provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetAuth();
    if (c.cached) {
      signIn(*c.cached);
      (void)LoggedIn(agent::Ctx::Background());
    }
    signIn(c.now);
    const int before = host_->invalidated.load();
    EXPECT_EQ(p->ForceRefreshAuth(agent::Ctx::Background()), c.changed);
    EXPECT_EQ(host_->invalidated.load() > before, c.changed);
  }
}

TEST_F(ProviderTest, CommandsHoldOneCompact) {
  auto p = provider();
  std::vector<commands::Command> cmds = p->Commands(agent::Ctx::Background(), "", "");
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "model");
  EXPECT_EQ(cmds[1].name, "effort");
  EXPECT_TRUE(cmds[1].scale);
  EXPECT_EQ(cmds[2].name, "compact");
  EXPECT_EQ(cmds[2].hint, "压缩会话，释放上下文");
  EXPECT_TRUE(cmds[2].run);

  // A live session whose agent advertises "/compact" among its own.
  install(FAKE_CODEBUDDY);
  signIn(true);
  auto made = p->Create(agent::Ctx::Background(),
                        {.Workspace = work_,
                         .Prompt = R"(update:{"sessionUpdate":"available_commands_update","availableCommands":[)"
                                   R"({"name":"review","description":"审查"},{"name":"/compact","description":"x"},)"
                                   R"({"name":"compact","description":"y"},{"name":"/model","description":"z"}]})"});
  ASSERT_TRUE(made) << made.error().Msg;
  ASSERT_TRUE(eventually([&] { return p->Commands(agent::Ctx::Background(), made->Session, "").size() > 3; },
                                  std::chrono::seconds(10)));
  std::vector<std::string> names;
  for (const commands::Command& c : p->Commands(agent::Ctx::Background(), made->Session, ""))
    names.push_back(c.name + (c.name == "compact" ? ":" + c.hint : ""));
  EXPECT_THAT(names, ElementsAre("model", "effort", "review", "compact:压缩会话，释放上下文"));
}

TEST_F(ProviderTest, CreateChecksTheEffortAndRecordsThePermissionMode) {
  auto p = provider();
  std::string listed;
  for (const commands::Option& o : ModelsList().efforts) listed += (listed.empty() ? "" : "、") + o.value;
  ASSERT_FALSE(listed.empty());
  auto refused = p->Create(agent::Ctx::Background(), {.Workspace = work_, .Effort = "Ultra"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, 400);
  EXPECT_EQ(refused.error().Msg, "推理强度只能是 " + listed);
  auto missing = p->Create(agent::Ctx::Background(), {.Workspace = work_, .Effort = "HIGH"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, 503);
  EXPECT_THAT(host_->list->All(), ::testing::IsEmpty());

  install(FAKE_CODEBUDDY);
  signIn(true);
  struct Case {
    std::string skip;
    bool admin;
    bool required;
  } cases[] = {{" No ", false, true}, {"", true, false}, {"FALSE", false, true}, {"yes", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    const size_t touched = host_->touched.size();
    auto made = p->Create(agent::Ctx::Background(),
                          {.Workspace = work_, .Effort = "HIGH", .SkipPermissions = c.skip, .Admin = c.admin});
    ASSERT_TRUE(made) << made.error().Msg;
    EXPECT_EQ(made->Effort, "high");
    auto e = host_->list->Get(made->Session);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->agent, "codebuddy");
    EXPECT_EQ(e->requirePermissions, c.required);
    EXPECT_EQ(e->skipPermissions, !c.required);
    EXPECT_EQ(e->effort, "high");
    EXPECT_EQ(host_->touched.size(), touched + (c.admin ? 0 : 1));
    (void)p->Rt().Shared().Close(made->Session);
  }
}

TEST_F(ProviderTest, ARefusedListWriteFailsTheCreateAndEndsTheProcess) {
  install(FAKE_CODEBUDDY);
  signIn(true);
  // A list written by a newer program: read only.
  home_.Write("newer/sessions.json", R"({"schemaVersion":3,"items":[]})");
  acpruntime::testing::RecordingHost host(home_.Path("newer"));
  Provider p(&host);
  auto made = p.Create(agent::Ctx::Background(), {.Workspace = work_, .Prompt = "say:hi"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Code, 500);
  EXPECT_THAT(made.error().Msg, ::testing::StartsWith("会话列表保存失败："));
  EXPECT_TRUE(p.Rt().Snapshots().empty());
}

TEST_F(ProviderTest, DormantRows) {
  const std::string dir = home_.Path(".codebuddy/projects/" + transcript::EncodeDir(work_));
  home_.Write(".codebuddy/projects/" + transcript::EncodeDir(work_) + "/dddd0000-0000-4000-8000-000000000001.jsonl",
              R"({"type":"message","role":"user","content":"hi"})" "\n"
              R"({"type":"error","message":"Model overloaded"})" "\n");
  (void)host_->list->Update([&](sessions::Entries& m) {
    m["dddd0000-0000-4000-8000-000000000001"] = {.workspace = work_, .added = 1000, .agent = "codebuddy", .model = "hy4std", .effort = "High"};
    m["dddd0000-0000-4000-8000-000000000002"] = {.title = "没有记录", .workspace = work_, .added = 5000, .agent = "codebuddy"};
    m["dddd0000-0000-4000-8000-000000000003"] = {.workspace = work_, .added = 1, .archived = 9, .agent = "codebuddy"};
    m["dddd0000-0000-4000-8000-000000000004"] = {.workspace = work_, .added = 1, .agent = "agy"};
    return true;
  });
  auto p = provider();
  std::vector<agent::RowData> rows = p->Collect(agent::Ctx::Background(), host_->list->All()).rows;
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, agent::RowData> byID;
  for (auto& r : rows) byID[r.Session] = r;
  const agent::RowData& a = byID["dddd0000-0000-4000-8000-000000000001"];
  EXPECT_EQ(a.Title, "app");
  EXPECT_GT(a.At, 1000);  // the transcript's time
  EXPECT_FALSE(a.Stopped.empty());
  EXPECT_FALSE(a.CanOpen);
  EXPECT_FALSE(a.CanType);
  EXPECT_EQ(a.CantTypeWhy, "该电脑未安装 WorkBuddy，仅可查看");
  ASSERT_TRUE(a.Usage);
  // The catalog's label, not the id.
  EXPECT_NE(a.Usage->Model, "hy4std");
  EXPECT_FALSE(a.Usage->Model.empty());
  EXPECT_EQ(a.Usage->Effort, "high");
  EXPECT_FALSE(a.Usage->Context);
  const agent::RowData& b = byID["dddd0000-0000-4000-8000-000000000002"];
  EXPECT_EQ(b.Title, "没有记录");
  EXPECT_EQ(b.At, 5000);
  EXPECT_TRUE(b.Stopped.empty());
  EXPECT_FALSE(b.Usage);

  installScript();
  rows = p->Collect(agent::Ctx::Background(), host_->list->All()).rows;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.CanOpen);
    EXPECT_TRUE(r.CantTypeWhy.empty());
  }
  // Live and idle, but the runtime has no process for it.
  agent::RowData idle{.Session = "dddd0000-0000-4000-8000-000000000001", .Live = true, .Status = "idle"};
  EXPECT_FALSE(p->CanSleep({}, idle));
  auto gone = p->OnUnarchive(agent::Ctx::Background(), item("dddd0000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Code, 410);
  EXPECT_EQ(gone->Msg, "未找到会话记录，可能已删除");
  EXPECT_FALSE(p->OnUnarchive(agent::Ctx::Background(), item("dddd0000-0000-4000-8000-000000000001", work_)));
}

}  // namespace
}  // namespace vesk::codebuddy
