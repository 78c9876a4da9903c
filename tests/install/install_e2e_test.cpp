// Auto-start, the desktop shell's commands and the skill, on the real binary.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/procgroup.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadAll;
using testkit::WriteAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the binary with a runtime directory and a HOME of its own, so that whatever a command
// writes below the home directory lands in the temporary tree, where the tests read it back.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    run_ = UseOwnRuntimeDir(cli_);
    cli_.SetEnv("HOME", cli_.Root() + "/home");
  }
  // Runs after a failed assertion as well, so a service started by setup does not outlive its
  // test. The result is dropped because several tests start no service.
  ~AppTest() override { (void)cli_.Run({"stop"}); }

  // Only a run that could not be completed fails the test here, and the caller then gets a default
  // result. A non-zero exit code is passed back for the caller to judge.
  CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }

  VeskCli cli_;
  std::string run_;
};

TEST_F(AppTest, UpdateAnswersUsageAndOutsideAnInstallation) {
  auto usage = run({"_app", "update", "check"});
  EXPECT_EQ(usage.code, 1);
  // The JSON output escapes angle brackets, so the expected text holds a backslash followed by
  // u003c, not the bracket itself.
  EXPECT_EQ(usage.out,
            "{\"error\":\"用法：vesk _app update check|install --from \\u003c下载页\\u003e "
            "[--version 版本]\"}\n");
  EXPECT_TRUE(fs::is_empty(cli_.Home()));  // nothing made before the usage check

  // The build's own program lies in no installation: it never updates
  // itself, whatever the page.
  for (const char* sub : {"check", "install"}) {
    // The test serves no page at this address. Both words still get the answer about the
    // installation and not one about a failed download, so the location of the program decides
    // first.
    auto r = run({"_app", "update", sub, "--from", "http://127.0.0.1:1/vesk/"});
    EXPECT_EQ(r.code, 1) << sub;
    EXPECT_EQ(r.out, "{\"error\":\"当前 vesk 不在 Vesk 应用里，请用 git 更新\"}\n") << sub;
  }
}

TEST_F(AppTest, SetupStartsTheServiceAndAnswersThePage) {
  const int port = UseFreePorts(cli_.Home());
  const std::string answer = fmt::format("{{\"mode\":\"host\",\"url\":\"http://127.0.0.1:{}/\"}}\n", port);
  auto r = run({"_app", "setup"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, answer);
  // Kept to compare after the second setup: a restarted service would have left another process id
  // in the file.
  const std::string pid = ReadAll(cli_.Home() + "/server.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_THAT(run({"status"}).out, StartsWith("服务运行中\n"));

  // A service of this very version is taken as it is.
  auto again = run({"_app", "setup", "--take-over"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, answer);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ReadAll(cli_.Home() + "/server.pid"), pid);

  // Remote mode stops it.
  auto remote = cli_.Run({"_app", "setup"}, {.env = {{"VESK_REMOTE_MODE", "1"}}});
  // The variable was set for that one run only; the status call below goes without it and still
  // has to find the service stopped.
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->out, "{\"mode\":\"remote\"}\n");
  EXPECT_THAT(run({"status"}).out, StartsWith("服务未运行\n"));
}

// With --remote the shell stays a host only where Antigravity is installed.
TEST_F(AppTest, SetupRemoteIsHostModeOnlyWithAntigravity) {
  const int port = UseFreePorts(cli_.Home());
  auto remote = run({"_app", "setup", "--remote"});
  EXPECT_EQ(remote.code, 0);
  EXPECT_EQ(remote.out, "{\"mode\":\"remote\"}\n");
  EXPECT_FALSE(fs::exists(cli_.Home() + "/server.pid"));

  const std::string agy = cli_.Root() + "/bin/agy";
  // A stub with nothing but an interpreter line. Being present and executable at the path in
  // VESK_AGY is enough to turn the answer from remote to host.
  WriteAll(agy, "#!/bin/sh\n");
  ::chmod(agy.c_str(), 0755);
  auto host = cli_.Run({"_app", "setup", "--remote"}, {.env = {{"VESK_AGY", agy}}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->code, 0) << host->err;
  EXPECT_EQ(host->out, fmt::format("{{\"mode\":\"host\",\"url\":\"http://127.0.0.1:{}/\"}}\n", port));
}

TEST_F(AppTest, IsolatedHomeRefusesAutoStart) {
  auto install = run({"install"});
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.out, "设了 VESK_HOME 时不能装开机自启：自启只管默认的数据目录\n");
  // Unlike install, uninstall succeeds here although nothing was installed, so it can be repeated
  // without an error.
  auto uninstall = run({"uninstall"});
  EXPECT_EQ(uninstall.code, 0);
  EXPECT_EQ(uninstall.out, "已取消开机自启，服务已停止\n");
}

TEST_F(AppTest, InstallSkillWritesEveryAgentsCopy) {
  // Only the Codex directory is made beforehand. The test does not create .claude or .gemini, and
  // the command still has to write its copies there.
  fs::create_directories(cli_.Root() + "/home/.codex");
  auto r = run({"install-skill"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "已装好 skill「vesk」（Claude Code、Antigravity、Codex），新开的会话生效\n");
  for (const char* dir : {"/.claude/skills/vesk", "/.gemini/config/skills/vesk", "/.codex/skills/vesk"}) {
    EXPECT_THAT(ReadAll(cli_.Root() + "/home" + dir + "/SKILL.md"), StartsWith("---\nname: vesk\n"))
        << dir;
  }
  // A folder of the user's own stops only its own target.
  fs::remove_all(cli_.Root() + "/home/.codex/skills/vesk");
  // A plain directory now stands where the command had put its own entry. Removing that entry
  // first matters: the refusal is for something that is not a link.
  fs::create_directories(cli_.Root() + "/home/.codex/skills/vesk");
  auto refused = run({"install-skill"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "~/.codex/skills/vesk 已存在且不是链接，请先挪走\n");
}

// The default data home, with `systemctl` replaced by a script that records
// its words and, like the user's manager, starts the daemon on "restart".
class AutoStartTest : public ::testing::Test {
 protected:
  AutoStartTest() {
    root_ = cli_.Root();
    // Must stay equal to XDG_DATA_HOME plus /vesk as set below: the daemon finds its data through
    // that variable, and the script appends to server.log under the same path.
    home_ = root_ + "/data/vesk";
    port_ = UseFreePorts(home_);
    ::chmod(home_.c_str(), 0700);
    UseOwnRuntimeDir(cli_);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/home");
    // The script fails unless its first word is --user, and acts on restart alone; other words are
    // just logged. As a background job setsid leads no process group, so it keeps its process id
    // and $! is the daemon's. Field 6 of /proc/pid/stat is the session id, which equals the
    // process id once setsid has taken effect; 250 rounds of 0.02 s limit that wait to about 5 s.
    WriteAll(root_ + "/bin/systemctl",
             "#!/bin/sh\n"
             "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
             "[ \"$1\" = --user ] || exit 1\n"
             "if [ \"$2\" = restart ]; then\n"
             "  setsid \"$FAKE_VESK\" _daemon >> \"$XDG_DATA_HOME/vesk/server.log\" 2>&1 < /dev/null &\n"
             "  pid=$!\n"
             "  echo $pid > \"$FAKE_SYSTEMCTL_PID\"\n"
             // The caller ends our group when we exit: wait until the
             // daemon has a session of its own, as systemd's would.
             "  i=0\n"
             "  while [ $i -lt 250 ] && [ \"$(cut -d' ' -f6 /proc/$pid/stat 2>/dev/null)\" != $pid ]; do\n"
             "    sleep 0.02; i=$((i+1))\n"
             "  done\n"
             "fi\n"
             "exit 0\n");
    ::chmod((root_ + "/bin/systemctl").c_str(), 0755);
    // The directory of the script goes in front so that it is found before a real systemctl. The
    // rest of the path stays, as the script needs setsid, cut and sleep.
    const char* path = std::getenv("PATH");
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"VESK_HOME", ""},
             {"HOME", root_ + "/home"},
             {"XDG_DATA_HOME", root_ + "/data"},
             {"XDG_CONFIG_HOME", root_ + "/config"},
             {"PATH", root_ + "/bin:" + (path ? path : "/usr/bin:/bin")},
             {"FAKE_SYSTEMCTL_LOG", root_ + "/systemctl.log"},
             {"FAKE_SYSTEMCTL_PID", root_ + "/daemon.pid"},
             {"FAKE_VESK", VeskBinary()},
             {"CLAUDE_CONFIG_DIR", root_ + "/claude"},
         }) {
      cli_.SetEnv(k, v);
    }
  }
  ~AutoStartTest() override {
    (void)cli_.Run({"stop"});
    // This daemon has no isolated-instance guard: make sure it is gone.
    if (int pid = daemonPid(); pid > 0 && osutil::ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }

  // Process id written by the script, or 0 when there is no text. The destructor relies on that 0
  // to skip its kill, since signalling process 0 would hit the test's own process group. The
  // newline after the number is ignored by stoi.
  int daemonPid() {
    std::string text = ReadAll(root_ + "/daemon.pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }

  VeskCli cli_;
  std::string root_, home_;
  int port_ = 0;
};

TEST_F(AutoStartTest, InstallThenUninstall) {
  auto installed = run({"install"});
  // The daemon's own output goes to server.log, so a failed start is explained there and not in
  // the output of install.
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err << ReadAll(home_ + "/server.log");
  EXPECT_EQ(installed.out,
            "已装成开机自启：登录后自动启动，意外退出自动重启\n"
            "已装 Claude Code 插件 vesk-status，新开的会话起运行它\n");
  const std::string plugin = root_ + "/claude/skills/vesk-status";
  EXPECT_THAT(ReadAll(plugin + "/hooks/hooks.json"), HasSubstr(VeskBinary()));
  const std::string unit = root_ + "/config/systemd/user/vesk.service";
  EXPECT_THAT(ReadAll(unit), HasSubstr(fmt::format("ExecStart=\"{}\" _daemon\n", VeskBinary())));
  // Compared whole, so an extra call or another order fails. The reload has to precede enable and
  // restart for the manager to know the newly written unit.
  EXPECT_EQ(ReadAll(root_ + "/systemctl.log"),
            "--user show --property=Version\n--user daemon-reload\n--user enable vesk.service\n"
            "--user restart vesk.service\n");
  // Taken before uninstall, as the last check needs the id of the daemon that was running.
  const int pid = daemonPid();
  ASSERT_TRUE(osutil::ProcessAlive(pid));
  EXPECT_THAT(run({"status"}).out, StartsWith("服务运行中\n"));

  // The script only logs disable --now and stops nothing, so the daemon's end below has to come
  // from uninstall itself.
  auto removed = run({"uninstall"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_THAT(removed.out, StartsWith("已取消开机自启，服务已停止\n"
                                      "已卸载 Claude Code 插件 vesk-status，已开的会话重启后不再运行它\n"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(plugin));
  // A substring this time, because the log still begins with the calls made by install.
  EXPECT_THAT(ReadAll(root_ + "/systemctl.log"),
              HasSubstr("--user disable --now vesk.service\n--user daemon-reload\n"));
  // The process may take a moment to disappear after the command has returned, hence up to 5 s.
  EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(pid); }, 5s));
}

TEST_F(AutoStartTest, WithoutUserSystemdInstallSaysSo) {
  fs::remove(root_ + "/bin/systemctl");  // the real one, with no manager to reach
  // The bus address names a socket that does not exist, which keeps a real systemctl further along
  // the path from reaching the manager of whoever runs the tests.
  auto r = cli_.Run({"install"}, {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 1);
  EXPECT_THAT(r->out, StartsWith("连不上用户级 systemd（systemctl --user），装不了开机自启："));
  // A failed install must leave no unit file behind, or a later login could start a service the
  // user was told is not installed.
  EXPECT_FALSE(fs::exists(root_ + "/config/systemd/user/vesk.service"));
}

}  // namespace
}  // namespace vesk::e2e
