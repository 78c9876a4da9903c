/*
 * Checks the unit text and its parsing directly, and runs Install and Uninstall with lambdas in
 * place of systemctl and the service. The fixture points the environment into a temporary folder,
 * so units, logs and settings are real files there. Each systemctl argument list lands in calls_
 * and each service step in events_; tests compare these records with the printed text and the
 * files left behind. A test that runs a second operation clears the records first when it checks
 * them afresh.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "hooks/hook.h"
#include "hooks/status.h"
#include "testkit/testkit.h"

namespace vesk::autostart {
namespace {

using testkit::ModeOf;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// Quotes and backslashes gain a backslash, while % and $ are doubled, because systemd expands
// %-specifiers and $-variables in ExecStart. ProgramOf must undo all of it:
// `/opt/100%%/$$HOME/vesk` reads back as `/opt/100%/$HOME/vesk`.
TEST(UnitText, CarriesTheProgramAndSurvivesSpecialCharacters) {
  struct Case {
    std::string exe;
    std::string execStart;  // the line as systemd reads it
  };
  const Case cases[] = {
      {"/usr/local/bin/vesk", R"(ExecStart="/usr/local/bin/vesk" _daemon)"},
      {"/home/a b/vesk", R"(ExecStart="/home/a b/vesk" _daemon)"},
      {R"(/opt/x"y\z/vesk)", R"(ExecStart="/opt/x\"y\\z/vesk" _daemon)"},
      {"/opt/100%/$HOME/vesk", R"(ExecStart="/opt/100%%/$$HOME/vesk" _daemon)"},
  };
  for (const Case& c : cases) {
    auto text = UnitText(c.exe, "/data/vesk/server.log", "");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_THAT(*text, HasSubstr(c.execStart + "\n")) << c.exe;
    EXPECT_EQ(ProgramOf(*text), c.exe);
  }
}

// With on-failure a clean exit is not restarted, and default.target is what the user manager
// reaches at login.
TEST(UnitText, RestartsOnFailureAtLoginAndLogsToTheDataHome) {
  auto text = UnitText("/usr/bin/vesk", "/home/ann/.local/share/vesk/server.log", "");
  ASSERT_TRUE(text);
  for (const char* line : {"Restart=on-failure\n", "RestartSec=10\n", "WantedBy=default.target\n",
                           "UMask=0077\n",
                           "StandardOutput=append:/home/ann/.local/share/vesk/server.log\n"}) {
    EXPECT_THAT(*text, HasSubstr(line));
  }
  // An empty xdgDataHome leaves the line out altogether instead of setting the variable to an
  // empty value.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("Environment=")));
  EXPECT_TRUE(text->ends_with("\n"));
}

// The percent sign is special in these settings too, so the folder `/d/50%` must appear as
// `/d/50%%` in both lines.
TEST(UnitText, HandsOnAnOwnDataFolderAndEscapesPercent) {
  auto text = UnitText("/usr/bin/vesk", "/d/50%/vesk/server.log", "/d/50%");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Environment=\"XDG_DATA_HOME=/d/50%%\"\n"));
  EXPECT_THAT(*text, HasSubstr("StandardOutput=append:/d/50%%/vesk/server.log\n"));
}

TEST(UnitText, RefusesControlCharacters) {
  // A line feed in the path would add directives of its own to the unit.
  auto text = UnitText("/tmp/x\nExecStartPre=/bin/evil", "/l", "");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, Code::kInvalid);
}

TEST(ProgramOf, ReadsHandWrittenUnits) {
  EXPECT_EQ(ProgramOf("[Service]\nExecStart=/usr/bin/vesk _daemon\n"), "/usr/bin/vesk");
  // Indentation, spaces around the equals sign and quotes are accepted, and only the first word
  // counts as the program.
  EXPECT_EQ(ProgramOf("[Service]\n  ExecStart = \"/a/vesk\" _daemon\n"), "/a/vesk");
  // The key has to match as a whole: a mere prefix test would take the ExecStartPre line and
  // return /bin/true.
  EXPECT_EQ(ProgramOf("[Service]\nExecStartPre=/bin/true\nExecStart=/b/vesk\n"), "/b/vesk");
  EXPECT_EQ(ProgramOf("[Service]\nType=simple\n"), "");
  EXPECT_EQ(ProgramOf(""), "");
}

// A home of the default kind (no VESK_HOME) in a temporary folder, a runner
// that records its calls and service operations that record theirs.
class InstallTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so cfg_ is constructed while the outer environment is
  // still in place. VESK_HOME has to be unset, or Install would refuse.
  InstallTest() {
    env_.Set("VESK_HOME", nullptr);
    env_.Set("HOME", (tmp_ / "home").c_str());
    env_.Set("XDG_CONFIG_HOME", (tmp_ / "config").c_str());
    env_.Set("XDG_DATA_HOME", (tmp_ / "data").c_str());
    std::filesystem::create_directories(tmp_ / "home");
    // Records the call before choosing the answer, so failing calls show up in calls_ too. Answers
    // are keyed by the first word, such as "enable"; a word without an entry succeeds with empty
    // output.
    deps_.systemctl = [this](const Args& args) -> Result<RunOutput> {
      calls_.push_back(args);
      if (auto it = answers_.find(args.front()); it != answers_.end()) return it->second;
      return RunOutput{.code = 0};
    };
    deps_.stopService = [this](const config::Config&) {
      events_.push_back("stop");
      return true;
    };
    deps_.waitUp = [this](const config::Config&) {
      events_.push_back("waitUp");
      return up_;
    };
    deps_.exe = [] { return std::string("/opt/vesk/bin/vesk"); };
    // Reports that no plugin was removed, so Uninstall prints no plugin line unless a test
    // replaces this.
    deps_.removePlugin = [] { return false; };
    deps_.restoreStatusLine = [](config::Config&) {};
    // installPlugin and allowStatusLine stay empty in deps_, so their real code runs; this keeps
    // the settings it may use inside the temporary folder.
    env_.Set("CLAUDE_CONFIG_DIR", (tmp_ / "claude").c_str());
  }

  std::string unitFile() const { return tmp_ / "config/systemd/user/vesk.service"; }

  TempDir tmp_;
  // Declared after tmp_ and therefore destroyed before it.
  ScopedEnv env_;
  config::Config cfg_;
  Deps deps_;
  std::vector<Args> calls_;
  std::vector<std::string> events_;
  std::map<std::string, Result<RunOutput>> answers_;
  // Read when waitUp is called, not when the lambda is made, so a test can still change it before
  // Install.
  bool up_ = true;
};

// `uninstall` left the status line out; `install` lets the daemon's keeper
// put it back (the marker goes before the daemon starts).
TEST_F(InstallTest, InstallAllowsTheStatusLineAgain) {
  std::filesystem::create_directories(tmp_ / "data/vesk");
  // The port is there to show that dropping statusLine keeps the other settings.
  testkit::WriteAll(tmp_ / "data/vesk/config.json", "{\"port\": 7720, \"statusLine\": false}\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(cfg_, deps_));
  (void)::testing::internal::GetCapturedStdout();
  // Loads the file anew, so the check is on what reached the disk and not on cfg_.
  auto after = config::Load();
  EXPECT_TRUE(after->Raw("statusLine").IsAbsent());
  EXPECT_EQ(after->Port(), 7720);
}

TEST_F(InstallTest, InstallThenUninstallWritesAndRemovesTheUnit) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(cfg_, deps_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已装成开机自启：登录后自动启动，意外退出自动重启\n"
            "已装 Claude Code 插件 vesk-status，新开的会话起运行它\n");
  // Service steps and systemctl calls are recorded apart, so this fixes the order within each list
  // but not between the two.
  EXPECT_THAT(events_, ElementsAre("stop", "waitUp"));
  // The probe comes first, so that a missing user manager is found before anything changes. The
  // reload makes systemd read the new file before enable and restart name it.
  EXPECT_THAT(calls_, ElementsAre(Args{"show", "--property=Version"}, Args{"daemon-reload"},
                                  Args{"enable", "vesk.service"}, Args{"restart", "vesk.service"}));
  EXPECT_EQ(UnitFile(), unitFile());
  const std::string text = ReadAll(unitFile());
  EXPECT_THAT(text, HasSubstr("ExecStart=\"/opt/vesk/bin/vesk\" _daemon\n"));
  EXPECT_THAT(text, HasSubstr("StandardOutput=append:" + (tmp_ / "data/vesk/server.log") + "\n"));
  EXPECT_THAT(text, HasSubstr("Environment=\"XDG_DATA_HOME=" + (tmp_ / "data") + "\"\n"));
  EXPECT_EQ(ModeOf(unitFile()), 0644u);
  // The daemon's data home is ready before systemd opens its log there.
  EXPECT_EQ(ModeOf(tmp_ / "data/vesk"), 0700u);
  EXPECT_TRUE(Installed());
  EXPECT_EQ(AutoStartProgram(), "/opt/vesk/bin/vesk");

  calls_.clear();
  events_.clear();
  bool pluginAsked = false, statusLineAsked = false;
  // The assignment yields true, so the lambda both notes the call and claims a removal, which
  // brings the plugin line into the output.
  deps_.removePlugin = [&] { return pluginAsked = true; };
  deps_.restoreStatusLine = [&](config::Config&) { statusLineAsked = true; };
  ::testing::internal::CaptureStdout();
  Uninstall(cfg_, deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已取消开机自启，服务已停止\n"
            "已卸载 Claude Code 插件 vesk-status，已开的会话重启后不再运行它\n");
  EXPECT_THAT(events_, ElementsAre("stop"));
  // `--now` stops the unit along with disabling it; the reload then makes systemd drop the
  // definition.
  EXPECT_THAT(calls_, ElementsAre(Args{"disable", "--now", "vesk.service"}, Args{"daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_TRUE(pluginAsked);
  EXPECT_TRUE(statusLineAsked);
  EXPECT_FALSE(Installed());
  EXPECT_EQ(AutoStartProgram(), "");
}

TEST_F(InstallTest, UninstallRemovesTheStatusPluginAndTheStatusLine) {
  const std::string exe = "/opt/vesk/bin/vesk";
  ASSERT_TRUE(hooks::Install(hooks::PluginDir(), exe));
  testkit::WriteAll(tmp_ / "claude/settings.json",
                    R"({"statusLine":{"type":"command","command":"my-status"}})");
  // Needs the user's own command in settings.json first: "wrapped" is the result that gives the
  // uninstall below something to restore.
  auto kind = hooks::SetStatusLine(exe, hooks::Add::kNo);
  ASSERT_TRUE(kind) << kind.error().message;
  ASSERT_EQ(*kind, "wrapped");

  // Assigning nullptr empties the std::function, and an empty member selects the real behaviour.
  deps_.removePlugin = nullptr;  // the real steps
  deps_.restoreStatusLine = nullptr;
  ::testing::internal::CaptureStdout();
  Uninstall(cfg_, deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已取消开机自启，服务已停止\n"
            "已卸载 Claude Code 插件 vesk-status，已开的会话重启后不再运行它\n"
            "Claude Code 的状态栏已还原\n");
  EXPECT_FALSE(std::filesystem::exists(hooks::PluginDir()));
  EXPECT_THAT(ReadAll(tmp_ / "claude/settings.json"), HasSubstr(R"("command": "my-status")"));

  // A plugin folder the user made is left alone, and nothing is said of it.
  std::filesystem::create_directories(hooks::PluginDir());
  ::testing::internal::CaptureStdout();
  // This second run also shows that Uninstall copes with a unit that is already gone.
  Uninstall(cfg_, deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "已取消开机自启，服务已停止\n");
  EXPECT_TRUE(std::filesystem::exists(hooks::PluginDir()));
}

// `install` puts the status plugin in place with this program in its hook
// commands; a plugin folder the user made stays untouched and auto-start is
// installed all the same.
TEST_F(InstallTest, InstallSetsUpTheStatusPlugin) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(cfg_, deps_));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(hooks::PluginState(), "ok");
  EXPECT_THAT(ReadAll(hooks::PluginDir() + "/hooks/hooks.json"), HasSubstr("/opt/vesk/bin/vesk"));

  std::filesystem::remove_all(hooks::PluginDir());
  // The folder now holds a file but nothing of the plugin, so the installer must treat it as the
  // user's.
  testkit::WriteAll(hooks::PluginDir() + "/mine.txt", "user's own");
  ::testing::internal::CaptureStdout();
  // Still succeeds: a plugin failure is printed and does not become the returned status.
  ASSERT_TRUE(Install(cfg_, deps_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已装成开机自启：登录后自动启动，意外退出自动重启\n"
            "没装上 Claude Code 插件 vesk-status：" + hooks::PluginDir() + " 已存在且不是 vesk 装的，请先挪走\n");
  EXPECT_EQ(ReadAll(hooks::PluginDir() + "/mine.txt"), "user's own");
  EXPECT_TRUE(Installed());
}

TEST_F(InstallTest, InstallTwiceReplacesTheUnit) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Install(cfg_, deps_));
  deps_.exe = [] { return std::string("/new/vesk"); };
  ASSERT_TRUE(Install(cfg_, deps_));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(AutoStartProgram(), "/new/vesk");
  // A plain start does nothing to a unit that is already active; restart makes the new program
  // take over.
  EXPECT_EQ(calls_.back(), (Args{"restart", "vesk.service"}));
}

// Covers both ways the probe can fail: systemctl runs and exits non-zero, where the reason is its
// trimmed output, or it cannot be run, where the reason is the runner's error message.
TEST_F(InstallTest, WithoutUserSystemdSaysSoAndWritesNothing) {
  struct Case {
    const char* name;
    Result<RunOutput> probe;
    std::string reason;
  };
  const Case cases[] = {
      {"no bus", RunOutput{.code = 1, .output = "Failed to connect to bus: No medium found\n"},
       "Failed to connect to bus: No medium found"},
      {"no systemctl", Fail(Code::kNotFound, "systemctl: 找不到程序"), "systemctl: 找不到程序"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // emplace keeps an existing entry, so without this the second case would get the first one's
    // answer.
    answers_.clear();
    answers_.emplace("show", c.probe);
    calls_.clear();
    auto st = Install(cfg_, deps_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "连不上用户级 systemd（systemctl --user），装不了开机自启：" + c.reason);
    // Only the probe itself ran.
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(events_.empty());  // the running service was left alone
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
  }
}

TEST_F(InstallTest, RefusedRegistrationIsReportedWithTheOutput) {
  // The blanks and line feed around the output must be gone from the message.
  answers_.emplace("enable", RunOutput{.code = 1, .output = "  Access denied\n"});
  auto st = Install(cfg_, deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "注册登录自启的 systemd 用户单元失败：Access denied");
  EXPECT_THAT(events_, ElementsAre("stop"));  // no wait for a daemon that was not started
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(Installed());
}

// Differs from a refused enable: registration has already succeeded here, so the unit file stays
// for the next login.
TEST_F(InstallTest, FailedStartKeepsTheUnitRegistered) {
  answers_.emplace("restart", RunOutput{.code = 1, .output = "Job failed.\n"});
  auto st = Install(cfg_, deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "已注册登录自启，但 systemd 没能启动服务：Job failed.");
  EXPECT_TRUE(Installed());
}

TEST_F(InstallTest, DaemonThatDoesNotComeUpPrintsTheLogTail) {
  up_ = false;
  std::filesystem::create_directories(tmp_ / "data/vesk");
  // The log ends in two line feeds, but the printed tail ends in one.
  testkit::WriteAll(tmp_ / "data/vesk/server.log", "line one\n服务启动失败：端口被占用\n\n");
  ::testing::internal::CaptureStdout();
  auto st = Install(cfg_, deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "line one\n服务启动失败：端口被占用\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "启动失败，详见以上报错");
  EXPECT_TRUE(std::filesystem::exists(unitFile()));  // stays registered
  // The plugin step comes after the wait, so a daemon that never answers leaves it undone.
  EXPECT_EQ(hooks::PluginState(), "missing");
}

TEST_F(InstallTest, IsolatedHomeNeverTouchesTheUnit) {
  ::testing::internal::CaptureStdout();
  // Puts a unit in the default home first, so that the isolated calls below have something they
  // could wrongly touch.
  ASSERT_TRUE(Install(cfg_, deps_));
  ::testing::internal::GetCapturedStdout();
  calls_.clear();
  events_.clear();

  env_.Set("VESK_HOME", (tmp_ / "isolated").c_str());
  auto st = Install(cfg_, deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "设了 VESK_HOME 时不能装开机自启：自启只管默认的数据目录");
  EXPECT_TRUE(events_.empty());
  // The unit file still exists; the answer is empty because VESK_HOME is set.
  EXPECT_EQ(QueryUnit(), "");
  EXPECT_FALSE(Installed());

  bool pluginAsked = false;
  deps_.removePlugin = [&] { return pluginAsked = true; };
  ::testing::internal::CaptureStdout();
  Uninstall(cfg_, deps_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "已取消开机自启，服务已停止\n");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(pluginAsked);
  EXPECT_TRUE(std::filesystem::exists(unitFile()));
}

TEST_F(InstallTest, UnitFolderFollowsXdgConfigHome) {
  env_.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(UnitDir(), tmp_ / "home/.config/systemd/user");
  // A relative value is treated like an unset one, so the path falls back to HOME.
  env_.Set("XDG_CONFIG_HOME", "relative/dir");  // only absolute values count
  EXPECT_EQ(UnitDir(), tmp_ / "home/.config/systemd/user");
}

}  // namespace
}  // namespace vesk::autostart
