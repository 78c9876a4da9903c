/*
 * Checks the Claude provider end to end against a temporary home, projects folder and trash, with
 * a small shell script standing in for the `claude` program. The fixture points environment
 * variables at these places and builds the provider on first use. Tests then write the files the
 * provider will read, such as the login state or a transcript, call it and compare the cards,
 * rows, errors and sessions it returns. Login tests run the script as a real child process, so
 * they poll for its output and cancel it at the end.
 */
#include "claude/provider.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "claude/testing.h"
#include "sessions/list.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

using namespace std::chrono_literals;

// A stand-in `claude` for the login commands only: `auth status` prints the
// file named by FAKE_AUTH, `auth login` prints a sign-in link and waits,
// `auth logout` fails with a message.
constexpr const char* kAuthScript = R"(#!/bin/sh
case "$1 $2" in
"auth status") cat "$FAKE_AUTH" 2>/dev/null ;;
"auth login") echo "Browser didn't open? Use the url below to sign in:"
              printf '\033[4mhttps://claude.ai/oauth/authorize?code=true&redirect_uri=https%%3A%%2F%%2Fconsole.anthropic.com\033[0m\n'
              [ -n "$BROWSER" ] && "$BROWSER" "https://claude.ai/oauth/authorize?redirect_uri=x&state=remote"
              sleep 30 ;;
"auth logout") echo "could not reach the keychain"; exit 1 ;;
esac
)";

// Member order matters here: destruction runs backwards, so the provider goes first, while its
// environment and the temporary folder still exist.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    // A key or browser set in the developer's own shell would otherwise reach the provider and the
    // script, which calls `$BROWSER` whenever it is not empty.
    env_.Set("ANTHROPIC_API_KEY", nullptr);
    env_.Set("BROWSER", nullptr);
    env_.Set("HOME", (tmp_ / "home").c_str());
    env_.Set("VESK_CLAUDE_CONFIG", (tmp_ / "config").c_str());
    env_.Set("VESK_PROJECTS", (tmp_ / "projects").c_str());
    // Deletion tests must not put anything into the real trash, so this too lies in the temporary
    // folder.
    env_.Set("VESK_TRASH_DIR", (tmp_ / "trash").c_str());
    env_.Set("FAKE_AUTH", (tmp_ / "auth.json").c_str());
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "projects");
    bin_ = tmp_.Write("bin/claude", kAuthScript);
    ::chmod(bin_.c_str(), 0755);
    env_.Set("VESK_CLAUDE_CMD", bin_.c_str());
  }
  // Built at the first call, not in SetUp, so a test can still change the environment before the
  // constructor runs. The empty Host leaves every callback absent, so these tests also run the
  // provider without a service behind it.
  Provider& P() {
    if (!p_) p_ = std::make_unique<Provider>(Host{});
    return *p_;
  }
  // Rewrites only the file that the script prints for `auth status`. A provider that has already
  // read the state learns of the change when it runs the command again, which is why the card test
  // calls ForceRefreshAuth after switching.
  void LoggedIn(bool in) {
    tmp_.Write("auth.json", in ? R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b.c","accountUuid":"u-1"})"
                               : R"({"loggedIn":false,"authMethod":"none"})");
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  std::string bin_;
  std::unique_ptr<Provider> p_;
};

// One provider goes through three states in turn: program absent, installed but logged out, logged
// in. The order counts, since ForceRefreshAuth reports true only against the logged-out state read
// before it.
TEST_F(ProviderTest, CheckCardsForAbsentLoggedOutAndLoggedIn) {
  auto ctx = agent::Ctx::Background();
  {
    // Holds until the end of this block; after it the variable names the script again and the same
    // provider must find the program, so absence may not be remembered.
    testkit::ScopedEnv absent("VESK_CLAUDE_CMD", (tmp_ / "nowhere/claude"));
    agent::CheckCard c = P().CheckCard(ctx);
    EXPECT_FALSE(c.Installed);
    ASSERT_EQ(c.Steps.size(), 2u);
    EXPECT_EQ(c.Steps[0].Level, "bad");
    EXPECT_EQ(c.Steps[0].Status, "未安装");
    EXPECT_EQ(c.Steps[1].Level, "wait");
    EXPECT_EQ(c.Steps[1].Status, "待安装");
    EXPECT_TRUE(c.Actions.empty());
    EXPECT_TRUE(jsx::Get(jsx::Value(c.Extra.Clone()), "canLogout").IsAbsent());
    EXPECT_EQ(c.InstallCmd, Provider::InstallCmd());
    EXPECT_EQ(P().Info(ctx).Kind, "");  // the empty card
  }
  LoggedIn(false);
  agent::CheckCard out = P().CheckCard(ctx);
  EXPECT_TRUE(out.Installed);
  EXPECT_FALSE(out.LoggedIn);
  EXPECT_EQ(out.Steps[0].Status, "已安装");
  EXPECT_EQ(out.Steps[1].Status, "未登录");
  ASSERT_EQ(out.Actions.size(), 2u);
  EXPECT_EQ(out.Actions[0].Action, "login");
  EXPECT_EQ(out.Actions[1].Action, "refresh");
  // Logout is offered whenever the program is installed, even with nobody logged in; on the absent
  // card above the field is missing altogether, not false.
  EXPECT_EQ(jsx::Get(jsx::Value(out.Extra.Clone()), "canLogout"), jsx::Value(true));

  LoggedIn(true);
  EXPECT_TRUE(P().ForceRefreshAuth(ctx));  // logged-in flag changed
  agent::CheckCard in = P().CheckCard(ctx);
  EXPECT_TRUE(in.LoggedIn);
  EXPECT_EQ(in.Steps[1].Status, "已登录");
  EXPECT_TRUE(in.Actions.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Value(in.Extra.Clone()), "authMethod")), "claude.ai");
  EXPECT_TRUE(P().Rt().QuotaAccount().starts_with("a:"));

  // The passive card stays disabled and without steps even though the full check has just found a
  // login.
  agent::CheckCard passive = P().PassiveCheckCard();
  EXPECT_TRUE(passive.Disabled);
  EXPECT_EQ(passive.Status, "未接入");
  EXPECT_TRUE(passive.Steps.empty());

  auto bad = P().CheckAction(ctx, "install");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "不支持的操作");
  auto mode = P().CheckActionWithMode(ctx, "login", "tab");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Code, 400);
}

TEST_F(ProviderTest, LoginLinkIsCaughtAndOfferedOnTheCard) {
  LoggedIn(false);
  std::atomic<int> opened{0};
  // Replaces the real browser before the login starts, so no window opens during the test and the
  // calls can be counted.
  P().Rt().SetBrowserOpener([&](const std::string&) {
    ++opened;
    return true;
  });
  auto card = P().CheckActionWithMode(agent::Ctx::Background(), "login", "system");
  ASSERT_TRUE(card) << card.error().Msg;
  // The link as it must come out of the script's output. The shell's printf turns `%%3A` into
  // `%3A`, and the underline codes `\033[4m` and `\033[0m` around the link must be stripped, or
  // the comparison fails.
  const std::string want = "https://claude.ai/oauth/authorize?code=true&redirect_uri=https%3A%2F%2Fconsole.anthropic.com";
  // The link arrives from a running child process, so it may not be there yet when the login call
  // returns.
  ASSERT_TRUE(testutil::Eventually([&] { return P().Rt().ActiveLoginURL() == want; }));
  agent::CheckCard c = P().CheckCard(agent::Ctx::Background());
  jsx::Value extra(c.Extra.Clone());
  EXPECT_EQ(jsx::Str(jsx::Get(extra, "loginUrl")), want);
  EXPECT_EQ(jsx::Str(jsx::Get(extra, "authUrl")), want);
  // A second system-mode login reuses the link: no new process, the browser opens it.
  ASSERT_FALSE(P().Rt().StartLoginWithOptions("system", nullptr));
  // The count covers both logins: the first did not call the opener itself, the second called it
  // once.
  EXPECT_EQ(opened.load(), 1);
  EXPECT_TRUE(P().Rt().isClaudeLoginRunning());
  // The script sleeps for 30 seconds after printing, so the login would still be running when the
  // test ends. Cancelling must clear the link as well as the process.
  P().Rt().cancelActiveClaudeLogin();
  EXPECT_FALSE(P().Rt().isClaudeLoginRunning());
  EXPECT_EQ(P().Rt().ActiveLoginURL(), "");
}

// In remote mode the program's browser is a stand-in that prints the link;
// that exact link replaces the plain one the output showed first.
TEST_F(ProviderTest, RemoteLoginCatchesTheLinkWithoutABrowser) {
  LoggedIn(false);
  // The capital letter is deliberate: the mode is accepted regardless of it. A false result here
  // means no failure was returned.
  ASSERT_FALSE(P().Rt().StartLoginWithOptions("Remote", nullptr));
  // Waits for this exact link and not merely for some link, because the script prints the plain
  // one before it calls `$BROWSER`.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return P().Rt().ActiveLoginURL() == "https://claude.ai/oauth/authorize?redirect_uri=x&state=remote"; }))
      << P().Rt().ActiveLoginURL();
  // An unknown mode is refused even while a login is running, instead of being answered with the
  // link at hand.
  EXPECT_EQ(P().Rt().StartLoginWithOptions("phone", nullptr)->Msg, "不支持的登录打开方式");
  P().Rt().cancelActiveClaudeLogin();
}

// The script writes its reason to standard output and exits with 1; the error is the provider's
// own prefix followed by that text, under code 502.
TEST_F(ProviderTest, LogoutFailureCarriesTheProgramsWords) {
  auto r = P().CheckAction(agent::Ctx::Background(), "logout");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, 502);
  EXPECT_EQ(r.error().Msg, "退出 Claude Code 登录失败：could not reach the keychain");
}

// Each row breaks one rule and leaves the other fields good or empty, so the message shows which
// check refused it. The later rows need `work` to exist and lie deep enough, or the folder checks
// would answer first. The prompt of 50001 letters is one over the limit of 50,000.
TEST_F(ProviderTest, CreateRefusesBadInput) {
  std::string work = tmp_ / "home/code/app";
  std::filesystem::create_directories(work);
  struct Case {
    agent::CreateReq req;
    std::string msg;
  } cases[] = {
      {{.Workspace = tmp_ / "home/missing"}, "文件夹不存在"},
      {{.Workspace = "relative/dir"}, "文件夹不存在"},
      {{.Workspace = tmp_ / "home"}, "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"},
      {{.Workspace = work, .Parent = "../x"}, "父会话编号格式不正确"},
      {{.Workspace = work, .Prompt = std::string(50001, 'a')}, "第一句话最多 5 万字"},
      {{.Workspace = work, .Name = "a\tb"}, "会话名或模型名不正确"},
      {{.Workspace = work, .Model = std::string(101, 'm')}, "会话名或模型名不正确"},
      {{.Workspace = work, .Effort = "extreme"}, "推理强度只能是 low、medium、high、xhigh、max"},
  };
  for (const Case& c : cases) {
    auto r = P().Create(agent::Ctx::Background(), c.req);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().Code, 400);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
}

// The name wins and counts as the user's own. Without it the first line of the prompt is used, cut
// to 30 characters plus an ellipsis: 31 x's become 30 and "…". A prompt of blanks falls through to
// the folder's last part, so "/a/proj" gives "proj".
TEST(InitialTitle, NamePromptOrFolder) {
  EXPECT_EQ(initialTitle("名字", "提示", "/a/b"), std::make_pair(std::string("名字"), true));
  std::string line31(31, 'x');
  auto [t, custom] = initialTitle("", line31 + "\nmore", "/a/b");
  EXPECT_EQ(t, std::string(30, 'x') + "…");
  EXPECT_FALSE(custom);
  EXPECT_EQ(initialTitle("", "  \n", "/a/proj").first, "proj");
}

// The queue keys depend on status and queue length together: an idle session has none until
// something is queued, and a waiting one has the first flag without the second.
TEST_F(ProviderTest, RowsQueueKeysQuotaAndNotices) {
  sessions::Item item;
  item.session = "sess-0001";
  item.workspace = tmp_ / "home/code/app";
  item.title = "标题";
  struct Case {
    std::string status;
    int queued;
    std::optional<agent::QueueKeys> want;
  } cases[] = {
      {"busy", 0, agent::QueueKeys{true, true}},
      {"waiting", 0, agent::QueueKeys{true, false}},
      {"idle", 2, agent::QueueKeys{true, true}},
      {"idle", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Snap s{.ID = item.session, .Status = c.status, .QueueCount = c.queued};
    agent::RowData r = P().BuildRow(item, s, true, std::nullopt);
    EXPECT_EQ(r.Queue, c.want) << c.status;
    EXPECT_TRUE(r.Live && r.CanType);
  }
  // No snapshot and no installed program: the row can be neither typed in nor opened, and it
  // carries the reason to show.
  agent::RowData dead = P().BuildRow(item, std::nullopt, false, std::nullopt);
  EXPECT_FALSE(dead.CanType || dead.CanOpen);
  EXPECT_EQ(dead.CantTypeWhy, "这台电脑上未找到 Claude Code，仅可查看");

  // The shared quota wins over the row's own windows.
  agent::RowData row;
  // The two sources use different numbers, 10 for the row and 77 for the shared quota, so the
  // result shows which was taken. A row without usage of its own gets no quota, even when a shared
  // one exists.
  row.Usage = usage::Usage{.Limits = usage::Limits{.Five = usage::Limit{.Label = "5h", .Used = 10}}};
  usage::ProviderQuota shared{.Provider = "anthropic", .Name = "Claude", .Limits = {{.Label = "5h", .Used = 77}}};
  EXPECT_EQ(P().RowQuota(row, {shared})->Limits[0].Used, 77);
  EXPECT_EQ(P().RowQuota(row, {})->Limits[0].Used, 10);
  EXPECT_FALSE(P().RowQuota(agent::RowData{}, {shared}));

  LoggedIn(false);
  (void)P().Rt().AuthStatus(agent::Ctx::Background());
  // Notices takes no context and no login state, so the AuthStatus call before it is what lets the
  // provider know that nobody is logged in.
  auto n = P().Notices({});
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ID, "claude-direct-login");
}

// A closed session reads the model its transcript recorded, as the live
// process reports it, unless the entry names a concrete other one (a switch).
TEST_F(ProviderTest, ClosedRowsReadTheTranscriptsModelOverAnAlias) {
  const std::string ws = tmp_ / "home/code/app";
  std::filesystem::create_directories(ws);
  // Builds the project folder's name from the workspace path: each byte that is not a letter or
  // digit becomes a dash, so "/w/my.app" gives "-w-my-app". If this differs from the provider's
  // rule, the transcript is not found and the row has no usage.
  std::string slug = ws;
  for (char& c : slug)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  tmp_.Write("projects/" + slug + "/sess-0002.jsonl",
             R"({"type":"user","cwd":")" + ws + R"(","sessionId":"sess-0002","message":{"role":"user","content":"你好"}})" "\n"
             R"({"type":"assistant","cwd":")" + ws + R"(","sessionId":"sess-0002","message":{"role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"好"}],"usage":{"input_tokens":10,"output_tokens":2}}})" "\n");
  struct Case {
    std::string model, want;
  } cases[] = {
      {"sonnet", "Sonnet 4.5"},
      {"", "Sonnet 4.5"},
      {"claude-opus-4-1", "Opus 4.1"},
  };
  for (const Case& c : cases) {
    sessions::Item item;
    item.session = "sess-0002";
    item.workspace = ws;
    item.model = c.model;
    item.effort = "high";
    // Without a snapshot the session counts as closed, so the model has to come from the
    // transcript or the entry. The effort comes from the entry, as the transcript records none.
    agent::RowData r = P().BuildRow(item, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(r.Usage) << c.model;
    EXPECT_EQ(r.Usage->Model, c.want) << c.model;
    EXPECT_EQ(r.Usage->Effort, "high") << c.model;
  }
}

// --- Session files -----------------------------------------------------------------

TEST_F(ProviderTest, DeletionIsFencedInsideTheProjectsFolder) {
  // The files lie in a project folder unrelated to the workspace passed below, so deletion has to
  // search the projects folder by id. Both the transcript and the folder of the same name must go.
  const std::string id = "0123abcd-session";
  std::string root = tmp_ / "projects";
  tmp_.Write("projects/-other-proj/" + id + ".jsonl", "{}\n");
  tmp_.Write("projects/-other-proj/" + id + "/agent-1.jsonl", "{}\n");
  // A linked project folder that points outside must never be searched.
  tmp_.Write("outside/" + id + ".jsonl", "{}\n");
  std::filesystem::create_directory_symlink(tmp_ / "outside", root + "/-linked");

  // Each of these must be refused as an id before it can become part of a path: parent steps,
  // dots, too few characters, a slash, and nothing at all.
  for (const char* bad : {"../etc", "a.b.c.d.e.f", "short", "has/slash-in-it", ""}) {
    auto r = DeleteDirectSessionFiles(bad, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("无效的会话编号：")) << r.error().message;
  }
  auto r = DeleteDirectSessionFiles(id, "/some/where/else");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_FALSE(std::filesystem::exists(root + "/-other-proj/" + id + ".jsonl"));
  EXPECT_FALSE(std::filesystem::exists(root + "/-other-proj/" + id));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / ("outside/" + id + ".jsonl")));
  // Deleting twice is no error: true means something was removed, false that there was nothing to
  // remove.
  auto again = DeleteDirectSessionFiles(id, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // The projects folder itself missing: nothing to do.
  testkit::ScopedEnv gone("VESK_PROJECTS", tmp_ / "no-projects");
  auto none = DeleteDirectSessionFiles(id, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ProviderTest, DiscoverFindsConversationsWithTitlesAndFolders) {
  // Sets the modification time by hand, since files written in quick succession could otherwise
  // tie and leave the newest-first order to chance.
  auto put = [&](const std::string& rel, const std::string& body, int ageSec) {
    std::string p = tmp_.Write("projects/" + rel, body);
    auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSec);
    std::filesystem::last_write_time(p, t);
  };
  // The `\n` inside the raw string is a JSON escape, so the message has two lines and only the
  // first becomes the title.
  put("-w-a/aaaaaaaa-1.jsonl",
      R"({"type":"user","cwd":"/w/a","message":{"role":"user","content":"修一下登录页\n细节"}})" "\n"
      R"({"type":"assistant","cwd":"/w/a","message":{"content":[]}})" "\n",
      100);
  // Here the content is a list of blocks, and the later custom title must win over the message
  // text "first".
  put("-w-b/bbbbbbbb-2.jsonl",
      R"({"type":"user","cwd":"/w/b","message":{"role":"user","content":[{"type":"text","text":"first"}]}})" "\n"
      R"({"type":"custom-title","customTitle":"改过的名字","sessionId":"bbbbbbbb-2"})" "\n",
      10);
  put("-w-b/summary-only.jsonl", R"({"type":"summary","summary":"x"})" "\n", 5);  // no conversation
  // This line alone would count as a conversation; the dots in the file name make the id invalid.
  // Being newer than both good files, it would head the list if let through.
  put("-w-b/bad.id.jsonl", R"({"type":"user","cwd":"/w/b"})" "\n", 5);
  auto found = P().Discover(agent::Ctx::Background());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Session, "bbbbbbbb-2");  // newest first
  EXPECT_EQ((*found)[0].Title, "改过的名字");
  EXPECT_EQ((*found)[0].Workspace, "/w/b");
  EXPECT_EQ((*found)[1].Title, "修一下登录页");
  EXPECT_EQ((*found)[1].Agent, "claude");
  EXPECT_GT((*found)[0].UpdatedAt, (*found)[1].UpdatedAt);
}

// Discovery keeps what it read of each transcript while the file stays the
// same; every rewrite is read again, one of the same size included.
TEST_F(ProviderTest, DiscoverReadsAgainWhatChanged) {
  testkit::ScopedEnv home("VESK_HOME", (tmp_ / "data").c_str());
  testkit::ScopedEnv tick("VESK_TEST_TICK", "50");  // files settle after 2 s, scaled: 100 ms
  const std::string rel = "projects/-w-c/cccccccc-3.jsonl";
  // The titles 标题一 to 标题四 take nine bytes each in UTF-8, so swapping one for another keeps the
  // file size the same.
  auto body = [](const std::string& title) {
    return R"({"type":"user","cwd":"/w/c","message":{"role":"user","content":")" + title + R"("}})" "\n";
  };
  // Runs a full discovery; "?" stands for a failure or any count other than one, so neither can
  // pass for a title.
  auto title = [&] {
    auto found = P().Discover(agent::Ctx::Background());
    return found && found->size() == 1 ? (*found)[0].Title : std::string("?");
  };
  std::string path = tmp_.Write(rel, body("标题一"));
  EXPECT_EQ(title(), "标题一");
  struct Case {
    const char* name;
    std::string title;
    bool settled;    // discovered again once the file is old enough to be kept
    bool timesBack;  // the rewrite puts the modification time back
  } cases[] = {
      {"same size, at once", "标题二", false, false},
      {"same size, after it was kept", "标题三", true, false},
      {"same size and modification time", "标题四", true, true},
      {"longer", "一个长一些的标题", true, false},
  };
  // The cases build on each other: each rewrites the file the previous one left, with the same
  // provider and whatever it has kept.
  for (const Case& c : cases) {
    // 200 ms is twice the scaled settling time, so the extra discovery sees a file old enough to
    // keep. Without it the case would only test a first read.
    if (c.settled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)title();
    }
    // Taken before the rewrite and put back after it, so neither size nor modification time shows
    // the change, yet the new title must still be found.
    auto before = std::filesystem::last_write_time(path);
    tmp_.Write(rel, body(c.title));
    if (c.timesBack) std::filesystem::last_write_time(path, before);
    EXPECT_EQ(title(), c.title) << c.name;
  }
}

}  // namespace
}  // namespace vesk::claude
