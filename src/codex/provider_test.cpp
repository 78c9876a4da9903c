#include "codex/provider.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "acpruntime/testing.h"
#include "codex/testing.h"
#include "sessions/list.h"

namespace vesk::codex {
namespace {

namespace fs = std::filesystem;

using TestHost = acpruntime::testing::RecordingHost;

// A provider on the scripted app-server, with a user home whose folders
// may hold sessions.
struct Fixture {
  scripted::FakeCodex fake{"ok"};
  std::string calls = (fs::path(fake.tmp.path()) / "calls.log").string();
  // The user's folders lie beside Codex's own home, never inside it: that home is private.
  testkit::TempDir userTmp;
  std::string home = (fs::path(userTmp.path()) / "user").string();
  std::string work = home + "/code/demo/app";
  testkit::ScopedEnv env;
  TestHost host{(fs::path(fake.tmp.path()) / "data").string(), validThreadID};
  Provider p{&host};

  Fixture() {
    fs::create_directories(work);
    fs::create_directories(fs::path(fake.tmp.path()) / "data");
    env.Set("HOME", home.c_str());
    env.Set("CODEX_HOME", fake.tmp.path().c_str());
    env.Set("VESK_NO_BROWSER", "1");
    env.Set("OPENAI_API_KEY", nullptr);
    fake.extra["FAKE_CODEX_CALLS"] = calls;
    fake.extra["FAKE_CODEX_THREAD_PREFIX"] = "thread-x-";  // ids the service accepts
    p.Rt().SetStartEnv(fake.extra);
  }
  agent::Outcome<agent::CreateRes> create(agent::CreateReq req) {
    if (req.Workspace.empty()) req.Workspace = work;
    return p.Create(agent::Ctx::Background(), req);
  }
  int callsOf(std::string_view method) const {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += jsx::Str(jsx::Get(jsx::Decode(line).value(), "method")) == method;
    return n;
  }
};

std::string failOf(const agent::Outcome<agent::CreateRes>& r) { return r ? "" : r.error().Msg; }

TEST(CodexProvider, CreateRefusesBadInput) {
  Fixture f;
  const std::string units60(60, 'n');
  struct C {
    const char* name;
    agent::CreateReq req;
    std::string want;
  };
  const std::vector<C> cases = {
      {"missing folder", {.Workspace = f.work + "/nope"}, "文件夹不存在"},
      {"too long a folder", {.Workspace = "/" + std::string(1024, 'a')}, "文件夹不存在"},
      {"the home itself", {.Workspace = f.home}, "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"},
      {"bad parent", {.Parent = "a/b"}, "父会话编号格式不正确"},
      {"long first message", {.Prompt = std::string(50001, 'x')}, "第一句话最多 5 万字"},
      {"long name", {.Name = units60 + "x"}, "会话名或模型名不正确"},
      {"control character in the model", {.Model = "gpt\t5"}, "会话名或模型名不正确"},
      {"unknown effort", {.Effort = "Huge"}, "推理强度只能是 low、medium、high、xhigh、max、ultra"},
  };
  for (const auto& c : cases) {
    auto r = f.create(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, 400) << c.name;
    EXPECT_EQ(r.error().Msg, c.want) << c.name;
  }
  EXPECT_EQ(f.callsOf("thread/start"), 0);
}

TEST(CodexProvider, CreateStoresTheSession) {
  Fixture f;
  auto r = f.create({.Name = "  修复登录  ", .Effort = "HIGH", .SkipPermissions = " FALSE ", .Admin = true});
  ASSERT_TRUE(r) << failOf(r);
  EXPECT_EQ(r->Effort, "high");
  auto e = f.host.List()->Get(r->Session);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "修复登录");
  EXPECT_TRUE(e->customTitle);
  EXPECT_EQ(e->agent, "codex");
  EXPECT_TRUE(e->requirePermissions);
  EXPECT_FALSE(e->skipPermissions);
  EXPECT_EQ(f.callsOf("thread/name/set"), 1);
  EXPECT_TRUE(f.host.touched.empty());  // the admin channel does not touch

  // A child keeps its parent; the service decides what it may skip.
  auto child = f.create({.Parent = r->Session, .Prompt = ""});
  ASSERT_TRUE(child) << failOf(child);
  auto ce = f.host.List()->Get(child->Session);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->parent, r->Session);
  EXPECT_TRUE(ce->skipPermissions);
  EXPECT_EQ(ce->title, "app");  // no name, no prompt: the folder
  EXPECT_FALSE(ce->customTitle);
  EXPECT_EQ(f.host.touched, std::vector<std::string>{child->Session});

  // The live row of the new thread, and the dormant one after it closes.
  auto rows = f.p.Collect(agent::Ctx::Background(), f.host.List()->All()).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Live);
  EXPECT_EQ(rows[0].Status, "idle");
  EXPECT_TRUE(rows[0].CanType);
  EXPECT_GT(rows[0].Pid.value_or(0), 0);
  EXPECT_FALSE(rows[0].CanOpen);
  ASSERT_TRUE(f.p.Close(agent::Ctx::Background(), {{}, r->Session}));
  rows = f.p.Collect(agent::Ctx::Background(), f.host.List()->All()).rows;
  EXPECT_FALSE(rows[0].Live);
  EXPECT_TRUE(rows[0].CanOpen);
  EXPECT_EQ(rows[0].Status, "");

  // The app-server's name for a thread replaces only a title nobody chose.
  f.p.Rt().handleNotification("thread/name/updated",
                              R"({"threadId":")" + child->Session + R"(","threadName":"新名字"})");
  f.p.Rt().handleNotification("thread/name/updated",
                              R"({"threadId":")" + r->Session + R"(","threadName":"别的"})");
  EXPECT_EQ(f.host.List()->Get(child->Session)->title, "新名字");
  EXPECT_EQ(f.host.List()->Get(r->Session)->title, "修复登录");
}

// A recycle after a login change closes the thread right after the send
// woke it: the send opens it again instead of answering that it is not open.
TEST(CodexProvider, ASendRacingARecycleReopensItsThread) {
  Fixture f;
  auto made = f.create({.Prompt = ""});
  ASSERT_TRUE(made) << failOf(made);
  ASSERT_TRUE(f.p.Close(agent::Ctx::Background(), {{}, made->Session}));
  f.host.afterOpen = [&] { f.p.Rt().RecycleAfterAuthChange(); };
  auto sent = f.p.Send(agent::Ctx::Background(), made->Session, {.Text = "hi"});
  EXPECT_FALSE(f.host.afterOpen);
  EXPECT_EQ(f.callsOf("thread/resume"), 2);
  EXPECT_EQ(f.callsOf("turn/start"), 1);
  EXPECT_NE(sent ? "" : sent.error().Msg, "会话未打开");
}

TEST(CodexProvider, ARefusedListWriteFailsTheCreate) {
  Fixture f;
  // A data home below a plain file: the list cannot be saved.
  std::ofstream(f.fake.tmp.path() + "/plain") << "";
  TestHost broken(f.fake.tmp.path() + "/plain/data");
  Provider p(&broken);
  p.Rt().SetStartEnv(f.fake.extra);
  auto r = p.Create(agent::Ctx::Background(), {.Workspace = f.work});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 500);
  EXPECT_TRUE(p.Rt().Snapshots().empty());  // no live thread without an entry
}

TEST(CodexProvider, CheckCards) {
  Fixture f;
  auto ctx = agent::Ctx::Background();
  auto card = f.p.CheckCard(ctx);
  EXPECT_TRUE(card.Installed);
  EXPECT_FALSE(card.LoggedIn);
  EXPECT_EQ(card.Status, "未登录");
  EXPECT_EQ(card.Actions, (std::vector<agent::CheckAction>{{"登录", "login"}}));
  EXPECT_EQ(card.Extra.Get("canLogout"), jsx::Value(true));
  ASSERT_EQ(card.Steps.size(), 2u);
  EXPECT_EQ(card.Steps[0].Level, "ok");
  EXPECT_EQ(card.Steps[1].Status, "未登录");

  std::ofstream(fs::path(f.fake.tmp.path()) / "logged_in") << "";
  EXPECT_TRUE(f.p.ForceRefreshAuth(ctx));
  card = f.p.CheckCard(ctx);
  EXPECT_EQ(card.Status, "已就绪");
  EXPECT_TRUE(card.Actions.empty());
  EXPECT_EQ(card.Steps[1].Level, "ok");

  auto passive = f.p.PassiveCheckCard();
  EXPECT_TRUE(passive.Disabled);
  EXPECT_EQ(passive.Status, "未接入");
  EXPECT_TRUE(passive.Steps.empty());
  EXPECT_EQ(f.p.CheckAction(ctx, "Login").error().Msg, "不支持的操作");

  // Without the program: the card offers the install.
  f.env.Set("VESK_CODEX_BIN", (f.fake.tmp.path() + "/missing").c_str());
  ResetBinCache();
  card = f.p.CheckCard(ctx);
  EXPECT_FALSE(card.Installed);
  EXPECT_EQ(card.Status, "未安装");
  EXPECT_EQ(card.Actions, (std::vector<agent::CheckAction>{{"安装", "install"}}));
  EXPECT_TRUE(card.Extra.Get("canLogout").IsAbsent());
  EXPECT_EQ(f.p.Info(ctx).Kind, "");  // not offered for new sessions
}

TEST(CodexProvider, DeletingMovesOnlyTheThreadsRolloutsToTheTrash) {
  Fixture f;
  const std::string id = "0f0e0d0c-1111-2222-3333-444455556666";
  const fs::path sessions = fs::path(f.fake.tmp.path()) / "sessions";
  const fs::path trash = fs::path(f.fake.tmp.path()) / "trash";
  fs::create_directories(trash);
  f.env.Set("VESK_TRASH_DIR", trash.c_str());
  auto file = [&](const std::string& dir, const std::string& name) {
    fs::create_directories(sessions / dir);
    std::ofstream(sessions / dir / name) << "{}\n";
    return sessions / dir / name;
  };
  auto a = file("2026/01/01", "rollout-2026-01-01T10-00-00-" + id + ".jsonl");
  auto b = file("2026/01/02", "rollout-2026-01-02T10-00-00-" + id + ".jsonl");
  auto other = file("2026/01/02", "rollout-2026-01-02T11-00-00-" + id.substr(0, 35) + "7.jsonl");
  fs::create_directories(f.fake.tmp.path() + "/outside/x");
  auto outside = fs::path(f.fake.tmp.path()) / "outside/x" / a.filename();
  std::ofstream(outside) << "{}\n";
  fs::create_directory_symlink(fs::path(f.fake.tmp.path()) / "outside", sessions / "linked");

  f.p.Rt().historyFor(id)->ingestThreadItemWithSizes("t", nullptr, 5, ThreadItem{.Type = "plan", .ID = "p", .Text = "x"});
  auto moved = f.p.DeleteSessionFiles(agent::Ctx::Background(), id, f.work);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(outside));  // reached only through a link
  EXPECT_TRUE(f.p.Rt().CachedTailItems(id, 0).empty());  // the history is forgotten

  auto again = f.p.DeleteSessionFiles(agent::Ctx::Background(), id, f.work);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  for (const char* bad : {"a/b-c-d-e-f", "short", "with space1", "dots.dots.dots"}) {
    auto r = DeleteRolloutFiles(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("无效的 Codex 会话编号：") + jsx::Quote(bad));
  }
}

}  // namespace
}  // namespace vesk::codex
