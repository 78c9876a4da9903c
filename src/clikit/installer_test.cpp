/*
 * Drives the installer with shell scripts that stand in for npm and curl, plus one run of the real
 * npm against a loopback registry. A Watcher hooks into the options, counts notices and blocks the
 * test until the background run has announced its end; then the test compares the record, the log
 * lines and the files left behind. It must be bound before the installer takes the options, and be
 * given the installer before a Start that is waited for. Jobs that end inside Start need no
 * waiting.
 */
#include "clikit/installer.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Counts change notices and lets a test wait for the end of a run.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0, installed = 0;
  bool ended = false;  // the end state was announced: the run touches nothing of ours after that
  std::vector<std::string> logs;
  // As long as this is null, notices are counted but `ended` stays false, so WaitEnd would not
  // return.
  Installer* inst = nullptr;

  void Bind(InstallOptions& o) {
    o.OnChange = [this] {
      std::lock_guard lock(mu);
      ++changes;
      if (inst) {
        // Calls State() while holding this mutex, which works because the installer releases its
        // own before it gives notice.
        auto phase = inst->State().Phase;
        ended = phase == "done" || phase == "failed";
      }
      cv.notify_all();
    };
    o.OnInstalled = [this] {
      std::lock_guard lock(mu);
      ++installed;
    };
    o.Log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
  }
  // The flag is tested under the lock before waiting, so an end announced before this call is not
  // missed.
  InstallState WaitEnd() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
    return inst->State();
  }
};

// Writes an executable shell script and returns its path; without the execute bit it could not be
// started by that path. The body's exit status becomes that of the fake tool.
std::string script(const testkit::TempDir& dir, std::string_view name, std::string_view body) {
  std::string p = dir.Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// The tests that use this spec also set FindBin, so a codex that is really installed on the
// machine does not count.
InstallSpec codexSpec() {
  return {.DisplayName = "Codex CLI", .BinName = "codex", .NPMPackage = "@openai/codex", .BrewCask = "codex",
          .Spec = {.Name = "vesk-test-absent-codex", .EnvOverride = "VESK_TEST_ABSENT_BIN"}};
}

TEST(InstallerValidateTest, Messages) {
  EXPECT_EQ(ValidateNPMPackage("@Openai/codex").error().message, "非法的 npm 包名：\"@Openai/codex\"");
  EXPECT_TRUE(ValidateNPMPackage("@openai/codex@latest"));
  EXPECT_EQ(ValidateNPMPackage("a..b").error().message, "非法的 npm 包名：\"a..b\"");
  EXPECT_EQ(ValidateBrewFormula("Codex").error().message, "非法的 Homebrew 包名：\"Codex\"");
  // An empty `want` means the address is accepted. The order of the checks decides the message:
  // "i.sh;rm" stops at the forbidden characters before the address is taken apart. The last row
  // shows that the host is compared whole, so starting with "vendor.example" is not enough.
  struct Case {
    std::string url, host, want;
  } cases[] = {
      {"https://vendor.example/install.sh", "vendor.example", ""},
      {"HTTPS://Vendor.Example:443/cli/install.sh", "vendor.example", ""},
      {"https://vendor.example/install.sh?x=1", "", "安装脚本地址必须是纯净的 HTTPS 链接：\"https://vendor.example/install.sh?x=1\""},
      {"http://vendor.example/install.sh", "", "安装脚本地址必须是纯净的 HTTPS 链接：\"http://vendor.example/install.sh\""},
      {"https://u@vendor.example/i.sh", "", "安装脚本地址必须是纯净的 HTTPS 链接：\"https://u@vendor.example/i.sh\""},
      {"https://vendor.example/a/../i.sh", "", "安装脚本地址不符合白名单规范：\"https://vendor.example/a/../i.sh\""},
      {"https://vendor.example/i.sh;rm", "", "非法的安装脚本地址：\"https://vendor.example/i.sh;rm\""},
      {"https://evil.example/install.sh", "vendor.example", "安装脚本地址不符合白名单规范：\"https://evil.example/install.sh\""},
      {"https://vendor.example.evil.test/install.sh", "vendor.example",
       "安装脚本地址不符合白名单规范：\"https://vendor.example.evil.test/install.sh\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto v = ValidateScriptURL(c.url, c.host);
    EXPECT_EQ(v ? "" : v.error().message, c.want);
  }
}

TEST(InstallerTest, StateJSONAndReset) {
  InstallState idle;
  EXPECT_EQ(jsx::Marshal(idle.ToJSON()).value(), R"({"phase":"idle"})");

  Watcher w;
  // GOOS "windows" rules out Homebrew and the script although the spec names both, and the empty
  // LookTool rules out npm, so resolvePlan ends at NoManagerError. The fixed clock gives the 1000
  // in the JSON below.
  InstallOptions o{.FindBin = [] { return ""; }, .LookTool = [](std::string_view) { return ""; },
                   .GOOS = "windows", .Now = [] { return int64_t{1000}; }};
  w.Bind(o);
  auto spec = codexSpec();
  spec.ScriptURL = "https://vendor.example/install.sh";
  spec.NoManagerError = "请先安装 Node.js";
  Installer inst(spec, o);
  auto s = inst.Start();
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.Error, "请先安装 Node.js");
  EXPECT_THAT(w.logs, IsEmpty());
  inst.ResetInstalled();
  // startedAt and error are back at their defaults and so are left out; method was empty already,
  // because no plan was made.
  EXPECT_EQ(jsx::Marshal(inst.State().ToJSON()).value(), R"({"phase":"done","progress":1,"updatedAt":1000})");
}

// The program is there before the press, so Start ends the job itself. No thread runs, so the
// counters can be read without the lock.
TEST(InstallerTest, ExistingProgramRunsNothing) {
  Watcher w;
  bool ran = false;
  InstallOptions o{.FindBin = [] { return " /opt/codex \n"; },
                   .RunCommand = [&](const RunContext&, const std::vector<std::string>&,
                                     const std::vector<std::string>&) {
                     ran = true;
                     return InstallResultOutput{};
                   }};
  w.Bind(o);
  Installer inst(codexSpec(), o);
  EXPECT_EQ(inst.FindBin(), "/opt/codex");
  auto s = inst.Start();
  EXPECT_EQ(s.Phase, "done");
  EXPECT_EQ(s.Progress, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.installed, 1);
  EXPECT_EQ(w.changes, 1);
}

// On darwin with its tools found, Homebrew could install "codex", but the capital C fails the npm
// check first and resolvePlan does not go on to the next route.
TEST(InstallerTest, BadPackageNameFailsBeforeAnyRun) {
  InstallOptions o{.FindBin = [] { return ""; }, .LookTool = [](std::string_view t) { return "/usr/bin/" + std::string(t); },
                   .GOOS = "darwin"};
  auto spec = codexSpec();
  spec.NPMPackage = "Codex";
  Installer inst(spec, o);
  EXPECT_EQ(inst.Start().Error, "非法的 npm 包名：\"Codex\"");
}

// Fake npm programs whose output is what npm prints on each failure; the run
// must end in the user's sentence.
TEST(InstallerTest, FakeNPMFailures) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // Nothing is meant to listen on this port, so the installer finds the proxy unreachable and goes
  // round it.
  int deadPort = testkit::FreePort();
  // A timeout of 0 leaves the default of 300 s. The last row prints one good line and then sleeps
  // far past its 300 ms; `exec` puts sleep in the shell's own process, so no child is left behind
  // when it is stopped.
  struct Case {
    const char* name;
    std::string body;
    std::string proxy;  // HTTP_PROXY / HTTPS_PROXY of the service
    std::chrono::milliseconds timeout;
    std::string want;
  } cases[] = {
      {"E404",
       "echo 'npm http fetch GET 404 https://registry.npmjs.org/@openai%2fcodex 12ms' >&2\n"
       "echo 'npm error code E404' >&2\necho 'npm error 404 Not Found - GET https://registry.npmjs.org/x' >&2\nexit 1",
       "", std::chrono::milliseconds(0), "未在当前 npm 软件源找到安装包，请检查软件源配置后重试（E404）"},
      {"ECONNREFUSED through a dead proxy",
       "echo 'npm error code ECONNREFUSED' >&2\n"
       "echo 'npm error request to https://registry.npmjs.org/x failed, reason: connect ECONNREFUSED "
       "104.16.0.35:443' >&2\nexit 1",
       "http://127.0.0.1:" + std::to_string(deadPort), std::chrono::milliseconds(0),
       "无法连接代理 127.0.0.1:" + std::to_string(deadPort) +
           "，且直连 npm 软件源失败，请确认代理软件已启动或检查网络后重试（ECONNREFUSED）"},
      {"time-out", "echo 'npm http fetch GET 200 https://registry.npmjs.org/x 5ms'\nexec sleep 30", "",
       std::chrono::milliseconds(300), "安装超时，请检查网络后重试或手动安装 Codex CLI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv proxies;
    // The rows set upper and lower case names alike, so a proxy of the machine that runs the test
    // does not change the outcome.
    proxies.Set("HTTP_PROXY", c.proxy.empty() ? nullptr : c.proxy.c_str());
    proxies.Set("HTTPS_PROXY", c.proxy.empty() ? nullptr : c.proxy.c_str());
    proxies.Set("http_proxy", nullptr);
    proxies.Set("https_proxy", nullptr);
    std::string npm = script(dir, "npm", c.body);
    Watcher w;
    InstallOptions o{.FindBin = [] { return ""; },
                     .LookTool = [&](std::string_view t) { return t == "npm" ? npm : ""; },
                     .Timeout = c.timeout,
                     .DetectSystemProxy = [] { return osutil::SystemProxy{}; }};
    w.Bind(o);
    Installer inst(codexSpec(), o);
    // Must come before Start: a run that ended while this was null would leave `ended` false.
    w.inst = &inst;
    auto s = inst.Start();
    EXPECT_EQ(s.Phase, "working");
    EXPECT_EQ(s.Method, "npm");
    EXPECT_EQ(inst.Start().StartedAt, s.StartedAt);  // a second press joins the run
    auto end = w.WaitEnd();
    EXPECT_EQ(end.Phase, "failed");
    EXPECT_EQ(end.Error, c.want);
    EXPECT_EQ(end.StartedAt, s.StartedAt);
    // runInstall logs the summary before it announces the end, so the line is there once WaitEnd
    // returns.
    EXPECT_THAT(w.logs, Contains("安装 Codex CLI 失败（npm）：" + c.want));
    if (!c.proxy.empty()) {
      EXPECT_THAT(w.logs, Contains("安装 Codex CLI 已自动绕过不可达本机代理：127.0.0.1:" + std::to_string(deadPort)));
    }
  }
}

// Progress lines are announced at most every 400 ms of the installer's clock;
// what comes between is in the state at once and waits for the next notice.
TEST(InstallerTest, ProgressNoticesAreSpacedOnTheInstallersClock) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // Each line waits for its go file, so the test sets the clock before it.
  std::string body = fmt::format("touch '{}/started'\n", dir.path());
  // The first address is the package's metadata and the others are tarballs, which move the
  // progress differently: 0.35 after the first, then 0.045 more for each tarball, counted from
  // 0.55.
  const char* lines[] = {"npm http fetch GET 200 https://registry.npmjs.org/@openai%2fcodex 5ms",
                         "npm http fetch GET 200 https://registry.npmjs.org/@openai/codex/-/codex-1.tgz 5ms",
                         "npm http fetch GET 200 https://registry.npmjs.org/@openai/codex/-/codex-2.tgz 5ms",
                         "npm http fetch GET 200 https://registry.npmjs.org/@openai/codex/-/codex-3.tgz 5ms"};
  // The script waits for go0, go1 and so on before it prints the matching line, so the test lets
  // one line at a time reach the installer.
  for (size_t i = 0; i < std::size(lines); ++i)
    body += fmt::format("while [ ! -e '{0}/go{1}' ]; do sleep 0.01; done\necho '{2}'\n", dir.path(), i, lines[i]);
  // Leaving with 1 skips the verifying step and its notice, so the end adds a single notice to the
  // count.
  body += fmt::format("while [ ! -e '{}/end' ]; do sleep 0.01; done\nexit 1", dir.path());
  std::string npm = script(dir, "npm", body);
  std::atomic<int64_t> clock = 1'000'000;
  Watcher w;
  InstallOptions o{.FindBin = [] { return ""; },
                   .LookTool = [&](std::string_view t) { return t == "npm" ? npm : ""; },
                   .Now = [&] { return clock.load(); },
                   .DetectSystemProxy = [] { return osutil::SystemProxy{}; }};
  w.Bind(o);
  Installer inst(codexSpec(), o);
  w.inst = &inst;
  inst.Start();
  // The run has read its clock once its command runs.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir.Path("started")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int base = 0;
  {
    std::lock_guard lock(w.mu);
    base = w.changes;  // the working state with its method
  }
  // Waits for at least `n` with a limit, so a missing notice fails the test instead of hanging it.
  auto noticesReach = [&](int n) {
    std::unique_lock lock(w.mu);
    return w.cv.wait_for(lock, std::chrono::seconds(20), [&] { return w.changes >= n; });
  };
  // Polls the record, since a line inside the 400 ms gap gives no notice to wait for. The
  // tolerance absorbs rounding in sums such as 0.55 + 0.045.
  auto stateReaches = [&](double progress) {
    for (int i = 0; i < 2000 && std::abs(inst.State().Progress - progress) > 1e-9; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::abs(inst.State().Progress - progress) < 1e-9;
  };
  // Traced through onLine: 500 - 0 reaches 400, so the last notice moves to 500; 600 - 500 = 100
  // does not; 1000 - 500 = 500 does, measured from the notice and not from the line at 600; 400 is
  // less than 1000, so it counts as a clock set back.
  struct Step {
    int64_t at;       // clock, in ms after the run began
    double progress;  // what the line makes of it
    int notices;      // notices of lines so far
  } steps[] = {
      {500, 0.35, 1},          // more than 400 ms after the start: announced
      {600, 0.55 + 0.045, 1},  // 100 ms later: only in the state
      {1000, 0.55 + 0.09, 2},  // 400 ms after the last notice
      {400, 0.55 + 0.135, 3},  // the clock was set back: announced, never held back
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The clock must be set before the go file appears, or the line could be timed by the old
    // value.
    clock = 1'000'000 + steps[i].at;
    dir.Write(fmt::format("go{}", i), "");
    ASSERT_TRUE(stateReaches(steps[i].progress)) << inst.State().Progress;
    if (steps[i].notices == (i == 0 ? 0 : steps[i - 1].notices)) continue;  // not announced: the next notice tells
    ASSERT_TRUE(noticesReach(base + steps[i].notices));
    std::lock_guard lock(w.mu);
    // Exact, so an extra notice for the silent row would show up here in the next one.
    EXPECT_EQ(w.changes, base + steps[i].notices);
  }
  dir.Write("end", "");
  EXPECT_EQ(w.WaitEnd().Phase, "failed");
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.changes, base + 3 + 1);  // the three due notices and the end
}

TEST(InstallerTest, MirrorRetryIsLoggedAndShown) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // Fails on the default registry, succeeds on the mirror and leaves the program behind.
  std::string bin = dir.Path("bin/codex");
  // The retry is told apart by its --registry= argument. Without it the script fails with
  // ETIMEDOUT, a network error on which the installer turns to the mirror; with it, the script
  // creates the program and exits 0.
  std::string npm = script(dir, "npm",
                           "case \"$*\" in *--registry=*) mkdir -p " + dir.Path("bin") + " && printf '#!/bin/sh\\n' > " +
                               bin + " && chmod +x " + bin + "; exit 0;; esac\n"
                               "echo 'npm error code ETIMEDOUT' >&2\nexit 1");
  Watcher w;
  // Looks at the disk on each call: empty at Start, so the install goes ahead, and filled by the
  // time runInstall verifies.
  InstallOptions o{.FindBin = [&] { return std::filesystem::exists(bin) ? bin : ""; },
                   .LookTool = [&](std::string_view t) { return t == "npm" ? npm : ""; },
                   .DetectSystemProxy = [] { return osutil::SystemProxy{}; },
                   .MirrorFallback = true};
  w.Bind(o);
  Installer inst(codexSpec(), o);
  w.inst = &inst;
  inst.Start();
  auto end = w.WaitEnd();
  EXPECT_EQ(end.Phase, "done") << end.Error;
  EXPECT_THAT(w.logs, Contains("安装 Codex CLI 默认软件源不可达，切换国内镜像源重试：https://registry.npmmirror.com"));
  EXPECT_THAT(w.logs, Contains("Codex CLI 安装完成（npm）"));
  // OnInstalled is called before the final notice, so the count is settled when WaitEnd returns.
  EXPECT_EQ(w.installed, 1);
}

TEST(InstallerTest, MissingProgramAfterSuccessfulCommand) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // Exits 0 without leaving a program: a successful command alone is not enough for "done". As
  // FindBin is set, runInstall does not search further folders.
  std::string npm = script(dir, "npm", "echo 'added 1 package in 1s'");
  Watcher w;
  InstallOptions o{.FindBin = [] { return ""; }, .LookTool = [&](std::string_view t) { return t == "npm" ? npm : ""; },
                   .DetectSystemProxy = [] { return osutil::SystemProxy{}; }};
  w.Bind(o);
  Installer inst(codexSpec(), o);
  w.inst = &inst;
  inst.Start();
  EXPECT_EQ(w.WaitEnd().Error, "安装命令已执行完成，但未检测到 codex 可执行文件，请检查 PATH 后点击刷新状态或重试");
}

// The vendor script is downloaded to a file and run from it; the command
// line never pipes the network into a shell.
TEST(InstallerTest, ScriptIsSavedThenRun) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // The saved script creates this file, so its presence proves that the script ran; FindBin also
  // takes it for the installed program.
  std::string marker = dir.Path("ran");
  // curl stand-in: writes the "downloaded" script to the -o file and, as
  // -w asks, prints the address it was fetched from.
  std::string curl = script(dir, "curl",
                            "out=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; url=$1; shift; done\n"
                            "printf 'echo downloaded-script-ran > " + marker + "\\n' > \"$out\"\n"
                            "printf '%s' \"$url\"");
  std::vector<std::vector<std::string>> seen;
  std::mutex seenMu;
  Watcher w;
  InstallOptions o{.FindBin = [&] { return std::filesystem::exists(marker) ? marker : ""; },
                   .LookTool = [&](std::string_view t) { return t == "curl" ? curl : t == "bash" ? "/bin/bash" : ""; },
                   .GOOS = "linux",
                   .ScriptDir = dir.path()};
  w.Bind(o);
  // With neither an npm package nor a cask, resolvePlan goes straight to the script, and GOOS
  // "linux" keeps that route open on any host.
  InstallSpec spec{.DisplayName = "WorkBuddy CLI", .BinName = "codebuddy",
                   .ScriptURL = "https://vendor.example/install.sh", .ScriptHost = "vendor.example"};
  Installer inst(spec, o);
  w.inst = &inst;
  auto s = inst.Start();
  EXPECT_EQ(s.Method, "script");
  EXPECT_EQ(s.Step, "正在通过官方脚本连接下载源…");
  // Getting this far means that the address printed by the fake curl, its last argument and so
  // ScriptURL itself, passed the second check in runInstall.
  EXPECT_EQ(w.WaitEnd().Phase, "done");
  EXPECT_EQ(testkit::ReadAll(marker), "downloaded-script-ran\n");

  // Refused while planning, before a folder is made or curl is started, so Start itself returns
  // the error.
  spec.ScriptURL = "https://other.example/install.sh";
  o.FindBin = [] { return ""; };
  Installer refused(spec, o);
  EXPECT_EQ(refused.Start().Error, "安装脚本地址不符合白名单规范：\"https://other.example/install.sh\"");
}

// The download may be redirected on the vendor host only: where curl's
// redirects ended decides, and a script from elsewhere never runs.
TEST(InstallerTest, AScriptRedirectedToAnotherHostNeverRuns) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  std::string marker = dir.Path("ran");
  // The first row stays on the vendor host, so the script runs, and the job still fails because
  // FindBin stays empty; the error text tells the cases apart. The third row has the right host
  // but leaves https, which is refused as well.
  struct Case {
    std::string finalURL, phase, error;
  } cases[] = {
      {"https://vendor.example/v2/install.sh", "failed", "安装命令已执行完成，但未检测到 codebuddy 可执行文件，请检查 PATH 后点击刷新状态或重试"},
      {"https://evil.example/install.sh", "failed", "安装脚本被重定向到白名单以外的地址：\"https://evil.example/install.sh\""},
      {"http://vendor.example/install.sh", "failed", "安装脚本被重定向到白名单以外的地址：\"http://vendor.example/install.sh\""},
  };
  for (const Case& c : cases) {
    // A marker left by the row before would look like a script that ran.
    std::filesystem::remove(marker);
    // curl stand-in: saves the script to the -o file and, as -w asks,
    // prints the address its redirects ended on.
    std::string curl = script(dir, "curl",
                              "out=''; w=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; [ \"$1\" = -w ] && w=$2;"
                              " shift; done\n"
                              "printf 'echo ran > " + marker + "\\n' > \"$out\"\n"
                              "[ \"$w\" = '%{url_effective}' ] && printf '%s' '" + c.finalURL + "'");
    Watcher w;
    InstallOptions o{.FindBin = [] { return ""; },
                     .LookTool = [&](std::string_view t) { return t == "curl" ? curl : t == "bash" ? "/bin/bash" : ""; },
                     .GOOS = "linux",
                     .ScriptDir = dir.path()};
    w.Bind(o);
    InstallSpec spec{.DisplayName = "WorkBuddy CLI", .BinName = "codebuddy",
                     .ScriptURL = "https://vendor.example/install.sh", .ScriptHost = "vendor.example"};
    Installer inst(spec, o);
    w.inst = &inst;
    inst.Start();
    auto s = w.WaitEnd();
    EXPECT_EQ(s.Phase, c.phase) << c.finalURL;
    EXPECT_EQ(s.Error, c.error) << c.finalURL;
    // Of the three addresses the first alone has this prefix, so the marker must exist for it and
    // be absent for the other two.
    EXPECT_EQ(std::filesystem::exists(marker), c.finalURL.starts_with("https://vendor.example/")) << c.finalURL;
  }
}

// A real `npm install -g` from a loopback registry into a private prefix,
// found afterwards through npm's global folder.
TEST(InstallerTest, RealNPMInstallFromLoopbackRegistry) {
  testkit::TempDir dir;
  dir.Write("pkg/package/package.json",
            R"({"name":"vesk-fake-agent","version":"1.0.0","bin":{"vesk-fake-agent":"cli.js"}})");
  dir.Write("pkg/package/cli.js", "#!/usr/bin/env node\nconsole.log('1.0.0')\n");
  ASSERT_EQ(std::system(("tar -czf " + dir.Path("pkg.tgz") + " -C " + dir.Path("pkg") + " package").c_str()), 0);
  std::string tarball = testkit::ReadAll(dir.Path("pkg.tgz"));
  // Declared ahead of the server because the handler refers to it. It is filled once the server
  // has its address, before npm sends a request.
  std::string base;
  auto http = testsupport::LoopbackHTTP::Start([&](const testsupport::HTTPRequest& req,
                                                   testsupport::HTTPExchange& ex) {
                // npm asks for the metadata first and then fetches the tarball from the address
                // given there, so that address has to point back to this server.
                if (req.path == "/vesk-fake-agent") {
                  ex.Reply(200, "application/json",
                           R"({"name":"vesk-fake-agent","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":)"
                           R"({"name":"vesk-fake-agent","version":"1.0.0","bin":{"vesk-fake-agent":"cli.js"},)"
                           R"("dist":{"tarball":")" + base + R"(/vesk-fake-agent/-/vesk-fake-agent-1.0.0.tgz"}}}})");
                } else if (req.path == "/vesk-fake-agent/-/vesk-fake-agent-1.0.0.tgz") {
                  ex.Reply(200, "application/octet-stream", tarball);
                } else {
                  ex.Reply(404, "application/json", R"({"error":"Not found"})");
                }
              }).value();
  base = http->BaseURL();
  testkit::ScopedEnv env("VESK_NO_LOGIN_ENV", "1");
  // Prefix, cache and user config point into the test's folder, which keeps the install out of the
  // user's own npm folders, and the registry is the loopback server.
  env.Set("NPM_CONFIG_PREFIX", dir.Path("prefix").c_str());
  env.Set("npm_config_registry", (base + "/").c_str());
  env.Set("npm_config_cache", dir.Path("cache").c_str());
  env.Set("npm_config_userconfig", dir.Path("npmrc").c_str());
  env.Set("npm_config_update_notifier", "false");
  // With a proxy set, npm might send the loopback requests to it.
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.Set(k, nullptr);

  Watcher w;
  std::vector<InstallState> seen;
  // No FindBin, LookTool or RunCommand here, so the real lookups and the real command runner are
  // used.
  InstallOptions o{.Timeout = std::chrono::seconds(60), .DetectSystemProxy = [] { return osutil::SystemProxy{}; }};
  w.Bind(o);
  auto onChange = o.OnChange;
  Installer* self = nullptr;
  // Wraps the Watcher's callback to record the announced states. The inner block lets go of w.mu
  // before onChange takes it again, as the mutex is not recursive.
  o.OnChange = [&] {
    if (self) {
      std::lock_guard lock(w.mu);
      seen.push_back(self->State());
    }
    onChange();
  };
  // Declared before the installer, which keeps only a pointer to it.
  BinCache cache;
  Installer inst({.DisplayName = "Fake CLI", .BinName = "vesk-fake-agent", .NPMPackage = "vesk-fake-agent",
                  .Spec = {.Name = "vesk-fake-agent", .EnvOverride = "VESK_TEST_FAKE_AGENT_BIN"}, .Cache = &cache},
                 o);
  self = &inst;
  w.inst = &inst;
  auto start = inst.Start();
  ASSERT_EQ(start.Phase, "working") << start.Error;
  auto end = w.WaitEnd();
  ASSERT_EQ(end.Phase, "done") << end.Error;
  EXPECT_TRUE(std::filesystem::exists(dir.Path("prefix/bin/vesk-fake-agent")));
  // Found without a new install: runInstall remembered the program's folder in the cache for later
  // lookups.
  EXPECT_EQ(inst.FindBin(), dir.Path("prefix/bin/vesk-fake-agent"));
  // Progress climbs through the run and ends at 1.
  std::lock_guard lock(w.mu);
  // At the least there are the working state from Start, the verifying step and the end.
  ASSERT_GE(seen.size(), 3u);
  // The 0.08 record that Start writes first is not announced, so the first notice shows 0.15.
  EXPECT_EQ(seen.front().Progress, 0.15);
  EXPECT_EQ(seen.front().Step, "正在通过 npm 连接软件源…");
  bool verifying = false;
  for (const auto& s : seen) verifying |= s.Step == "正在验证 Fake CLI 安装结果…" && s.Progress == 0.95;
  EXPECT_TRUE(verifying);
  EXPECT_EQ(seen.back().Phase, "done");
  // Equal neighbours are allowed, since a notice may bring a new step or detail at the same
  // progress.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].Progress, seen[i - 1].Progress);
  EXPECT_THAT(w.logs, Contains("Fake CLI 安装完成（npm）"));
}

}  // namespace
}  // namespace vesk::clikit
