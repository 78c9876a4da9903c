#include "cliupdate/cliupdate.h"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::cliupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string exe(const testkit::TempDir& dir, std::string_view name, std::string_view body) {
  std::string p = dir.Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ExtractVersionTest, Forms) {
  EXPECT_EQ(ExtractVersion("2.1.3 (Claude Code)\n"), "2.1.3");
  EXPECT_EQ(ExtractVersion("codex-cli 0.46.0"), "0.46.0");
  EXPECT_EQ(ExtractVersion("  v1.2.3-beta.1"), "1.2.3-beta.1");
  EXPECT_EQ(ExtractVersion("tool 1.2"), "");
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(Newer("1.2.3", "1.2.3-beta.1"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3"));
  EXPECT_FALSE(Newer("", "1.0.0"));
  // No downgrade offer from a pre-release that sorts lower only as text.
  EXPECT_FALSE(Newer("2.0.0-beta.2", "2.0.0-beta.10"));
  EXPECT_TRUE(Newer("2.0.0-beta.10", "2.0.0-beta.2"));
  EXPECT_EQ(DisplayName("codebuddy"), "WorkBuddy");
}

TEST(ResolvePlanTest, Locations) {
  // A finder that knows npm only in the AppData npm folder and nothing else.
  LookToolFunc finder = [](std::string_view tool, const std::vector<std::string>& dirs) -> std::string {
    for (const auto& d : dirs)
      if (tool == "npm" && d.find("npm") != std::string::npos) return d + "/npm.cmd";
    return "";
  };
  LookToolFunc none = [](std::string_view, const std::vector<std::string>&) { return std::string(); };
  struct Case {
    std::string agent, path;
    bool withTools;
    bool can;
    std::vector<std::string> argv;
    std::string command;
  } cases[] = {
      {"claude", R"(C:\Users\a\AppData\Roaming\npm\claude.cmd)", true, true,
       {R"(C:\Users\a\AppData\Roaming\npm/npm.cmd)", "install", "-g", "@anthropic-ai/claude-code@latest"},
       "npm install -g @anthropic-ai/claude-code@latest"},
      {"claude", R"(C:\Users\a\AppData\Roaming\npm\claude.cmd)", false, false, {},
       "npm install -g @anthropic-ai/claude-code@latest"},
      {"claude", R"(C:\Users\a\.local\bin\claude.exe)", false, true, {R"(C:\Users\a\.local\bin\claude.exe)", "update"},
       "claude update"},
      {"claude", R"(C:\PNPM\claude.CMD)", false, false, {}, "pnpm add -g @anthropic-ai/claude-code@latest"},
      {"codex", "/opt/tools/codex", true, false, {}, "npm install -g @openai/codex@latest"},
      {"agy", "/opt/tools/agy", true, false, {}, "agy update"},
      {"codebuddy", "/home/x/.codebuddy/bin/codebuddy", true, true, {"/home/x/.codebuddy/bin/codebuddy", "update"},
       "codebuddy update"},
      {"codebuddy", "/usr/lib/node_modules/@tencent-ai/codebuddy-code/bin/codebuddy", false, false, {},
       "npm install -g @tencent-ai/codebuddy-code@latest"},
      {"codex", "/opt/homebrew/Caskroom/codex/1/codex", false, false, {}, "brew upgrade --cask codex"},
      {"other", "/x", true, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.path);
    Plan p = ResolvePlan(c.agent, c.path, c.withTools ? finder : none);
    EXPECT_EQ(p.CanUpgrade, c.can);
    EXPECT_EQ(p.Argv, c.argv);
    EXPECT_EQ(p.Command, c.command);
  }
  Plan p = ResolvePlan("claude", R"(C:\Users\a\AppData\Roaming\npm\claude.cmd)", finder);
  EXPECT_THAT(p.ExtraPathDirs, ElementsAre(R"(C:\Users\a\AppData\Roaming\npm)"));
}

TEST(DefaultLookToolTest, BesideTheProgramFirstAndCmdFirst) {
  testkit::TempDir dir;
  exe(dir, "a/npm", "");
  exe(dir, "a/npm.exe", "");
  exe(dir, "b/npm.cmd", "");
  EXPECT_EQ(DefaultLookTool("npm", {"", dir.Path("a")}), dir.Path("a/npm.exe"));
  EXPECT_EQ(DefaultLookTool("npm", {dir.Path("b"), dir.Path("a")}), dir.Path("b/npm.cmd"));
}

TEST(SummarizeUpgradeErrorTest, Lines) {
  EXPECT_EQ(SummarizeUpgradeError("npm error code ETIMEDOUT\n", Fail(Code::kUnknown, "exit status 1"), {}),
            "连接 npm 软件源超时，请检查网络或代理设置后重试（ETIMEDOUT）");
  EXPECT_EQ(SummarizeUpgradeError("npm error code EEXIST\nnpm error File exists: /usr/bin/codex\n"
                                  "npm notice New major version\nnpm error A complete log of this run can be found\n",
                                  Fail(Code::kUnknown, "exit status 1"), {}),
            "npm error File exists: /usr/bin/codex");
  EXPECT_EQ(SummarizeUpgradeError("", Fail(Code::kTimeout, "deadline"), {}), "升级超时，请稍后重试或手动在终端升级");
  EXPECT_EQ(SummarizeUpgradeError("", Fail(Code::kUnknown, "exit status 2"), {}), "exit status 2");
  EXPECT_EQ(SummarizeUpgradeError("", Fail(Code::kUnknown, ""), {}), "升级失败，请重试");
  std::string longLine(170, 'x');
  EXPECT_EQ(SummarizeUpgradeError(longLine, Fail(Code::kUnknown, ""), {}), std::string(160, 'x') + "…");
}

// A loopback registry answering `/<pkg>/latest` from a table.
struct FakeRegistry {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> paths;
  std::unique_ptr<testsupport::LoopbackHTTP> http;

  FakeRegistry() {
    http = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
             std::lock_guard lock(mu);
             paths.push_back(req.path);
             auto it = answers.find(req.path);
             if (it == answers.end()) return ex.Reply(404, "application/json", R"({"error":"Not found"})");
             ex.Reply(it->second.first, "application/json", it->second.second);
           }).value();
  }
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu);
    answers[path] = {status, std::move(body)};
  }
};

TEST(FetchLatestRemoteTest, RegistryAnswers) {
  FakeRegistry reg;
  reg.Set("/@openai/codex/latest", 200, R"({"name":"@openai/codex","version":"0.50.1"})");
  reg.Set("/@tencent-ai/codebuddy-code/latest", 200, R"({"name":"x"})");
  testkit::ScopedEnv env("VESK_CLI_NPM_REGISTRY", reg.http->BaseURL() + "//");
  Manager m({});
  EXPECT_EQ(m.FetchLatestRemote({}, "codex").value(), "0.50.1");
  EXPECT_EQ(m.FetchLatestRemote({}, "codebuddy").value(), "");
  auto missing = m.FetchLatestRemote({}, "claude");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "远端返回 404");
  EXPECT_EQ(m.FetchLatestRemote({}, "agy").value(), "");  // no manifest configured
  std::lock_guard lock(reg.mu);
  EXPECT_EQ(reg.paths.front(), "/@openai/codex/latest");
}

// Fake agent programs answering --version from a file the fake npm rewrites.
struct Agents {
  testkit::TempDir dir;
  std::map<std::string, std::string> bins;
  std::string npm;

  Agents() {
    for (auto [agent, version] : {std::pair{"codex", "0.40.0"}, {"claude", "2.0.1"}}) {
      std::string a(agent);
      dir.Write(a + ".version", std::string(version) + "\n");
      // Under a node_modules folder, so the plan is npm's.
      bins[a] = exe(dir, "lib/node_modules/.bin/" + a, "echo \"" + a + " $(cat " + dir.Path(a + ".version") + ")\"");
    }
  }
  Options opts() {
    return {.FindBin = [this](std::string_view a) {
              auto it = bins.find(std::string(a));
              return it == bins.end() ? std::string() : it->second;
            },
            .LookTool = [this](std::string_view t, const std::vector<std::string>&) {
              return t == "npm" ? npm : std::string();
            }};
  }
};

TEST(ManagerTest, RefreshBuildsTheTable) {
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  FakeRegistry reg;
  reg.Set("/@openai/codex/latest", 200, R"({"version":"0.41.0"})");
  reg.Set("/@anthropic-ai/claude-code/latest", 200, R"({"version":"2.0.1"})");
  Agents ag;
  ag.npm = "/usr/bin/npm-stand-in";
  int changes = 0;
  auto o = ag.opts();
  o.NPMRegistry = reg.http->BaseURL();
  o.OnChange = [&] { ++changes; };
  Manager m(o);
  auto table = m.Refresh({});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(jsx::Marshal(table["codex"].ToJSON()).value(),
            jsx::Marshal(jsx::Obj({{"agent", "codex"}, {"installed", "0.40.0"}, {"latest", "0.41.0"},
                                   {"hasUpdate", true}, {"canUpgrade", true},
                                   {"command", "npm install -g @openai/codex@latest"},
                                   {"checkedAt", table["codex"].CheckedAt}}))
                .value());
  EXPECT_EQ(table["claude"].Latest, "");  // same as installed
  EXPECT_FALSE(table["claude"].HasUpdate);
  EXPECT_EQ(changes, 1);

  // A failing lookup keeps the earlier newer version.
  reg.Set("/@openai/codex/latest", 500, "");
  table = m.Refresh({});
  EXPECT_EQ(table["codex"].Latest, "0.41.0");
  EXPECT_EQ(changes, 1);  // nothing visible changed
  EXPECT_THAT(InfoMapJSON(table)->Keys(), ElementsAre("claude", "codex"));
}

TEST(ManagerTest, SnapshotStartsOneRefresh) {
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  Agents ag;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> lookups = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  auto o = ag.opts();
  o.FetchLatest = [&](const clikit::RunContext&, std::string_view) -> Result<std::string> {
    ++lookups;
    gate.wait();
    return std::string("9.0.0");
  };
  o.OnChange = [&] {
    std::lock_guard lock(mu);
    changed = true;
    cv.notify_all();
  };
  Manager m(o);
  EXPECT_THAT(m.Snapshot(), IsEmpty());
  EXPECT_THAT(m.Snapshot(), IsEmpty());  // the first refresh is still running
  release.set_value();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return changed; });
  lock.unlock();
  EXPECT_EQ(lookups.load(), 2);  // codex and claude once each
  auto snap = m.Snapshot();
  EXPECT_EQ(snap["codex"].Latest, "9.0.0");
}

TEST(ManagerTest, WatchEndingDuringDelayNeverRefreshes) {
  std::atomic<int> finds = 0;
  Manager m({.FindBin = [&](std::string_view) {
               ++finds;
               return std::string();
             },
             .StartupDelay = std::chrono::hours(1)});
  std::stop_source stop;
  std::thread t([&] { m.Watch(stop.get_token()); });
  stop.request_stop();
  t.join();
  EXPECT_EQ(finds.load(), 0);
}

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<Status, Info>> got;
  Manager::DoneFunc fn() {
    return [this](const Status& err, const Info& info) {
      std::lock_guard lock(mu);
      got.emplace(err, info);
      cv.notify_all();
    };
  }
  std::pair<Status, Info> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.has_value(); });
    return *got;
  }
};

TEST(ManagerTest, UpgradeRunsNPMAndReprobes) {
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  Agents ag;
  std::string gate = ag.dir.Path("gate");
  // The fake npm waits for the test's go, then "installs" 0.41.0.
  ag.npm = exe(ag.dir, "tools/npm",
               "while [ ! -e " + gate + " ]; do sleep 0.01; done\necho 0.41.0 > " + ag.dir.Path("codex.version") +
                   "\necho 'added 1 package'");
  auto o = ag.opts();
  o.FetchLatest = [](const clikit::RunContext&, std::string_view) -> Result<std::string> { return std::string("0.41.0"); };
  Manager m(o);
  m.Refresh({});
  Done done;
  auto [info, err] = m.StartUpgrade("codex", done.fn());
  ASSERT_TRUE(err) << err.error().message;
  EXPECT_TRUE(info.Upgrading);
  auto [again, busy] = m.StartUpgrade("codex", nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, kErrUpgrading);
  EXPECT_TRUE(again.Upgrading);
  ag.dir.Write("gate", "");
  auto [runErr, end] = done.Wait();
  EXPECT_TRUE(runErr);
  EXPECT_FALSE(end.Upgrading);
  EXPECT_EQ(end.Installed, "0.41.0");
  EXPECT_FALSE(end.HasUpdate);
  EXPECT_EQ(end.Latest, "");
  EXPECT_EQ(end.LastError, "");
}

// A refresh that read the old version before an upgrade ended must not put
// it back over the upgrade's record (the page would offer the update again).
TEST(ManagerTest, ARefreshOlderThanTheUpgradeKeepsItsResult) {
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  Agents ag;
  ag.npm = exe(ag.dir, "tools/npm", "echo 0.41.0 > " + ag.dir.Path("codex.version") + "\necho 'added 1 package'");
  auto o = ag.opts();
  std::mutex mu;
  std::condition_variable cv;
  bool probing = false, release = false;
  o.FetchLatest = [&](const clikit::RunContext&, std::string_view a) -> Result<std::string> {
    if (a == "codex") {
      std::unique_lock lock(mu);
      probing = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return std::string("0.41.0");
  };
  Manager m(o);
  std::thread stale([&] { m.Refresh({}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return probing; });  // it has read 0.40.0
  }
  Done done;
  ASSERT_TRUE(m.StartUpgrade("codex", done.fn()).second);
  auto [runErr, end] = done.Wait();
  ASSERT_TRUE(runErr);
  EXPECT_EQ(end.Installed, "0.41.0");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stale.join();
  Info now = m.Snapshot().at("codex");
  EXPECT_EQ(now.Installed, "0.41.0");
  EXPECT_FALSE(now.HasUpdate);
}

TEST(ManagerTest, UpgradeFailureAndRefusals) {
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  Agents ag;
  ag.npm = exe(ag.dir, "tools/npm", "echo 'npm error code EACCES' >&2\nexit 1");
  auto o = ag.opts();
  Manager m(o);
  Done done;
  ASSERT_TRUE(m.StartUpgrade("claude", done.fn()).second);
  auto [runErr, end] = done.Wait();
  EXPECT_FALSE(runErr);
  EXPECT_EQ(end.LastError, "npm error code EACCES");
  // A normal refresh keeps the error, a forced one clears it.
  EXPECT_EQ(m.Refresh({})["claude"].LastError, end.LastError);
  EXPECT_EQ(m.Snapshot()["claude"].LastError, end.LastError);  // fresh: starts no refresh
  EXPECT_EQ(m.RefreshWithOptions({}, true)["claude"].LastError, "");

  EXPECT_EQ(m.StartUpgrade("Codex", nullptr).second.error().message, kErrUnsupportedAgent);
  EXPECT_EQ(m.StartUpgrade("agy", nullptr).second.error().message, kErrNotInstalled);
  ag.npm.clear();  // npm gone: the command is only shown
  auto [manual, merr] = m.StartUpgrade("codex", nullptr);
  EXPECT_EQ(merr.error().message, kErrManualOnly);
  EXPECT_FALSE(manual.CanUpgrade);
  EXPECT_EQ(manual.Command, "npm install -g @openai/codex@latest");
}

}  // namespace
}  // namespace vesk::cliupdate
