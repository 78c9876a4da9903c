#include "core/commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "core/json.h"
#include "testkit/testkit.h"

namespace vesk::desktop {
namespace {

namespace fs = std::filesystem;

// The shell's folder <tmp>/app with the scripted fake as app/bin/vesk; the
// fixed time-outs run at a twentieth (setup 3 s, code 0.75 s).
class ShellCommands : public ::testing::Test {
 protected:
  // Both variables are set before a command runs, since the limits are scaled by the tick. The
  // copy gets its exec right explicitly, so the test does not depend on the mode of the file in
  // the test data.
  ShellCommands() : home_("VESK_HOME", tmp_.Path("home")), tick_("VESK_TEST_TICK", "50") {
    fs::create_directories(tmp_.Path("app/bin/fake"));
    fs::copy_file(VESK_DESKTOP_TESTDATA "/fake-vesk", Bin());
    fs::permissions(Bin(), fs::perms::owner_all);
  }
  std::string App() const { return tmp_.Path("app"); }
  std::string Bin() const { return tmp_.Path("app/bin/vesk"); }
  // The words, joined by blanks, are the file name: "_app setup" with some output becomes
  // `fake/_app setup.out`.
  void Script(const std::string& words, const std::string& out, const std::string& err = "",
              int code = 0, double sleep = 0) {
    // Empty output writes no file, so without this an earlier case's .out or .err would answer for
    // the new one.
    Clear(words);
    std::string base = "app/bin/fake/" + words;
    if (!out.empty()) tmp_.Write(base + ".out", out);
    if (!err.empty()) tmp_.Write(base + ".err", err);
    tmp_.Write(base + ".code", std::to_string(code));
    if (sleep > 0) tmp_.Write(base + ".sleep", std::to_string(sleep));
  }
  void Clear(const std::string& words) {
    for (const char* ext : {".out", ".err", ".code", ".sleep"})
      fs::remove(tmp_.Path("app/bin/fake/" + words + ext));
  }
  // The calls so far, words joined by "|", one per line; cleared.
  std::string Log() {
    std::string log = testkit::ReadAll(tmp_.Path("app/bin/fake/log"));
    // Removed after reading, so the next call tells only of later runs; a bare `Log();` serves to
    // drop what came before.
    fs::remove(tmp_.Path("app/bin/fake/log"));
    return log;
  }

  // Declared first because the constructor builds the two variables below from its path, and
  // members are built in this order.
  testkit::TempDir tmp_;
  testkit::ScopedEnv home_;
  testkit::ScopedEnv tick_;
};

TEST_F(ShellCommands, Setup) {
  // The rows pin down how a reply is found and weighed: it must be the last non-empty line and an
  // object, and its error outweighs the mode. The last row sleeps 4 s against a scaled limit of 3
  // s, so its valid JSON must not count.
  struct Case {
    std::string name, out, err;
    int code;
    double sleep;
    SetupResult want;
  } cases[] = {
      {"json after other lines, CRLF",
       "starting\r\n{\"mode\":\"host\",\"url\":\" http://127.0.0.1:7799/ \"}\r\n\r\n",
       "",
       0,
       0,
       {true, false, "http://127.0.0.1:7799/", ""}},
      {"host without url",
       "{\"mode\":\"host\"}\n",
       "",
       0,
       0,
       {true, false, "http://127.0.0.1:7720/", ""}},
      {"remote ignores url",
       "{\"mode\":\"remote\",\"url\":\"http://x/\"}\n",
       "",
       0,
       0,
       {true, true, "", ""}},
      {"error wins over exit code",
       "{\"mode\":\"host\",\"error\":\" 端口被占用 \"}\n",
       "",
       1,
       0,
       {false, false, "", "端口被占用"}},
      {"no output", "", "", 1, 0, {false, false, "", "vesk 没有回应"}},
      {"not json", "panic: x\n", "trace\n", 2, 0, {false, false, "", "panic: x\n\ntrace"}},
      {"json not last",
       "{\"mode\":\"host\"}\ndone\n",
       "",
       0,
       0,
       {false, false, "", "{\"mode\":\"host\"}\ndone"}},
      {"array reply", "[1]\n", "", 0, 0, {false, false, "", "[1]"}},
      {"time-out",
       "{\"mode\":\"host\"}\n",
       "",
       0,
       4,
       {false, false, "", "启动本机服务超时，请查看日志后重试"}},
  };
  for (const auto& c : cases) {
    Script("_app setup", c.out, c.err, c.code, c.sleep);
    SetupResult r = RunAppSetup(false, App());
    EXPECT_EQ(r.ok, c.want.ok) << c.name;
    EXPECT_EQ(r.remote, c.want.remote) << c.name;
    EXPECT_EQ(r.url, c.want.url) << c.name;
    EXPECT_EQ(r.error, c.want.error) << c.name;
  }
  Log();
  Script("_app setup --take-over", "{\"mode\":\"host\"}\n");
  EXPECT_TRUE(RunAppSetup(true, App()).ok);
  EXPECT_EQ(Log(), "_app|setup|--take-over\n");

  fs::remove(Bin());
  EXPECT_EQ(RunAppSetup(false, App()).error, "找不到应用自带的 bin/vesk，请重新安装 Vesk");
  // Present but not executable: this has to give the failed start, not the missing program tested
  // just before.
  tmp_.Write("app/bin/vesk", "not a program");  // no exec right
  EXPECT_EQ(RunAppSetup(false, App()).error, "无法启动 vesk，请确认 bin/vesk 完整并重试");
}

TEST_F(ShellCommands, Code) {
  // 22 characters with both allowed marks and a digit among the letters, so a narrower alphabet in
  // the check would show.
  std::string good(22, 'a');
  good[3] = '-';
  good[7] = '_';
  good[9] = '7';
  // The lengths 21 and 23 sit on either side of the accepted 22. A good code with exit code 1
  // comes back as text but not as ok, and a sleep of 1.5 s overruns the scaled limit of 0.75 s.
  struct Case {
    std::string out, err;
    int code;
    double sleep;
    bool ok;
    std::string text;
  } cases[] = {
      {"\n" + good + "\r\n", "", 0, 0, true, good},
      {std::string(21, 'a') + "\n", "", 0, 0, false, std::string(21, 'a')},
      {std::string(23, 'a') + "\n", "", 0, 0, false, std::string(23, 'a')},
      {std::string(21, 'a') + "+\n", "", 0, 0, false, std::string(21, 'a') + "+"},
      {good + "\n", "", 1, 0, false, good},
      {"", "", 1, 0, false, "服务未运行"},
      {"", "服务未运行，请先运行 vesk start\n", 1, 0, false, "服务未运行，请先运行 vesk start"},
      {good + "\n", "", 0, 1.5, false, "服务未运行"},
  };
  for (const auto& c : cases) {
    Script("_app code", c.out, c.err, c.code, c.sleep);
    CodeResult r = RunAppCode(App());
    EXPECT_EQ(r.ok, c.ok) << c.out;
    EXPECT_EQ(r.text, c.text) << c.out;
  }
  fs::remove(Bin());
  EXPECT_EQ(RunAppCode(App()).text, "找不到 vesk");
}

TEST_F(ShellCommands, Pair) {
  const std::string info = "vesk-pair:eyJ2IjoxfQ";
  struct Case {
    std::string name;
    bool copy;
    std::string out, err;
    bool ok;
    std::string qr;  // "svg" for a drawn code
    std::string error;
  } cases[] = {
      {"screen draws the code", false,
       "{\"info\":\"" + info + "\",\"name\":\"书房\",\"expires\":1767225600000}\n", "", true, "svg",
       ""},
      {"screen takes a ready image", false,
       "{\"info\":\"" + info + "\",\"qr\":\"data:image/png;base64,AA\"}\n", "", true,
       "data:image/png;base64,AA", ""},
      {"copy makes no code", true,
       "{\"info\":\"" + info + "\",\"qr\":\"data:image/png;base64,AA\"}\n", "", true, "", ""},
      {"info with a leading blank", false,
       "{\"info\":\" " + info + "\",\"error\":\" 未开启远程 \"}\n", "", false, "", "未开启远程"},
      {"reply without info or error", false, "{\"ok\":true}\n", "", false, "", "服务未运行"},
      {"no reply", false, "", "", false, "", "服务未运行"},
      {"text reply", false, "", "无法连接\n", false, "", "无法连接"},
      {"too long to draw", false, "{\"info\":\"vesk-pair:" + std::string(500, 'x') + "\"}\n", "",
       false, "", "二维码生成失败"},
  };
  for (const auto& c : cases) {
    // The words differ by mode, so this also shows that `copy` picks the right one: the other word
    // would find no script for this row.
    Script(std::string("_app pair ") + (c.copy ? "copy" : "screen"), c.out, c.err);
    PairResult r = RunAppPair(c.copy, App());
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.qr == "svg") {
      const std::string prefix = "data:image/svg+xml;base64,";
      ASSERT_TRUE(r.qr.starts_with(prefix)) << r.qr;
      // 40 base64 characters stand for exactly 30 bytes, so the comparison ends on a whole group
      // and does not depend on what follows in the picture.
      EXPECT_TRUE(r.qr.substr(prefix.size())
                      .starts_with(
                          Base64Encode("<svg xmlns=\"http://www.w3.org/2000/svg\"").substr(0, 40)));
      // The name and time belong to the first row, the only one that expects a drawn code; another
      // "svg" row would need the same values.
      EXPECT_EQ(r.name, "书房");
      EXPECT_EQ(r.expires, 1767225600000.0);
      EXPECT_EQ(r.info, info);
    } else {
      EXPECT_EQ(r.qr, c.qr) << c.name;
    }
  }
  // A code that cannot be drawn still hands on what came.
  PairResult last = RunAppPair(false, App());
  EXPECT_EQ(last.info, "vesk-pair:" + std::string(500, 'x'));
  // The first line with its newline takes 17 characters; the eighteenth shows that the next call
  // begins a line of its own.
  EXPECT_EQ(Log().substr(0, 18), "_app|pair|screen\n_");
}

TEST_F(ShellCommands, PresenceOffReturnsWithinItsTimeOut) {
  // Overrides the fixture's tick, so that the real limit of 3 s is measured and not a twentieth of
  // it.
  testkit::ScopedEnv fullTime("VESK_TEST_TICK", "");
  Script("_app presence off", "", "", 0, 30);
  auto t0 = std::chrono::steady_clock::now();
  ReportPresenceOff(App());
  // The program would sleep for 30 s; the 5 s leave room for the 3 s limit and for stopping the
  // child.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Shows that the command really was started, as a call that did nothing would be quick as well.
  EXPECT_EQ(Log(), "_app|presence|off\n");
  fs::remove(Bin());
  ReportPresenceOff(App());  // nothing to run, nothing done
}

TEST_F(ShellCommands, UpdateCheckAndInstall) {
  struct Check {
    std::string out, err;
    int code;
    bool ok, hasUpdate;
    std::string latest, message;
  } checks[] = {
      {"{\"latest\":\"\",\"version\":\"0.14.3\"}\n", "", 0, true, false, "",
       "当前已是最新版本（0.14.3）"},
      {"{\"latest\":\"\"}\n", "", 0, true, false, "", "已是最新版本"},
      {"note\n{\"latest\":\" 0.15.0 \",\"version\":\"0.14.3\"}\n", "", 0, true, true, "0.15.0",
       "发现新版本 0.15.0（当前 0.14.3），是否立即下载并安装更新？"},
      {"{\"latest\":\"0.15.0\"}\n", "", 0, true, true, "0.15.0",
       "发现新版本 0.15.0，是否立即下载并安装更新？"},
      {"{\"error\":\"签名无效\"}\n", "", 1, false, false, "", "签名无效"},
      {"", "", 1, false, false, "", "无法连接更新服务，请稍后重试"},
  };
  for (const auto& c : checks) {
    // The script's name leaves out `--from` and the site, while the log further down has them.
    Script("_app update check", c.out, c.err, c.code);
    UpdateCheckResult r = RunAppUpdateCheck(Bin(), App());
    EXPECT_TRUE(r.canInstall);
    EXPECT_EQ(r.ok, c.ok) << c.out;
    EXPECT_EQ(r.hasUpdate, c.hasUpdate) << c.out;
    EXPECT_EQ(r.latest, c.latest) << c.out;
    EXPECT_EQ(r.message, c.message) << c.out;
  }
  // 41 characters are the whole first line without its newline. The folder has no vesk.json, so
  // the default site appears.
  EXPECT_EQ(Log().substr(0, 41), "_app|update|check|--from|https://vesk.app");

  // An error beats "ok":true, a conflict gets its own text, and "ok":"yes" is no success even with
  // exit code 0; the raw output is then the error.
  struct Install {
    std::string out;
    int code;
    bool ok;
    std::string error;
  } installs[] = {
      {"{\"ok\":true}\n", 0, true, ""},
      {"{\"ok\":true,\"error\":\"磁盘已满\"}\n", 1, false, "磁盘已满"},
      {"{\"conflict\":{\"version\":\"0.16.0\"}}\n", 1, false,
       "检测到更新的版本已发布，请重新检查更新"},
      {"{\"ok\":\"yes\"}\n", 0, false, "{\"ok\":\"yes\"}"},
      {"", 1, false, "更新安装失败，请稍后重试"},
  };
  for (const auto& c : installs) {
    Script("_app update install", c.out, "", c.code);
    InstallResult r = RunAppUpdateInstall("0.15.0", App());
    EXPECT_EQ(r.ok, c.ok) << c.out;
    EXPECT_EQ(r.error, c.error) << c.out;
  }
  Log();
  // Without a version the `--version` word must be missing altogether, not followed by an empty
  // one.
  RunAppUpdateInstall("", App());
  EXPECT_EQ(Log(), "_app|update|install|--from|https://vesk.app\n");
  RunAppUpdateInstall("0.15.0", App());
  EXPECT_EQ(Log(), "_app|update|install|--from|https://vesk.app|--version|0.15.0\n");
}

TEST_F(ShellCommands, CheckForUpdateFallsBackOnlyWithoutAService) {
  // Set once for the whole table: the loop replaces only the scripts for `update`, so this answer
  // stays ready for each fall back.
  Script("_app update check", "{\"latest\":\"\",\"version\":\"0.14.3\"}\n");
  struct Case {
    std::string name, out, err;
    int code;
    bool fellBack;
    bool ok, hasUpdate;
    std::string message;
  } cases[] = {
      {"service not running", "", "服务未运行，请先运行 vesk start\n", 1, true, true, false,
       "当前已是最新版本（0.14.3）"},
      {"silent failure", "", "", 1, true, true, false, "当前已是最新版本（0.14.3）"},
      {"other failure", "", "网络错误\n", 1, false, false, false, "网络错误"},
      {"service found one", "有新版本 0.15.0，请在页面上安装\n", "", 0, false, true, true,
       "有新版本 0.15.0，请在页面上安装"},
      {"service says current", "", "", 0, false, true, false, "已是最新版本"},
  };
  for (const auto& c : cases) {
    Script("update", c.out, c.err, c.code);
    // Drops the runs of the row before, so the search below sees this row's calls alone.
    Log();
    UpdateCheckResult r = CheckForUpdate(false, App());
    std::string log = Log();
    EXPECT_EQ(log.find("_app|update|check") != std::string::npos, c.fellBack) << c.name << log;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.hasUpdate, c.hasUpdate) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // True only after the fall back; an answer from the local service leaves it false, even when
    // that service found an update.
    EXPECT_EQ(r.canInstall, c.fellBack) << c.name;
  }
  UpdateCheckResult remote = CheckForUpdate(true, App());
  // The log begins with the direct check, so in remote mode the plain `update` was not tried
  // first.
  EXPECT_EQ(Log().substr(0, 17), "_app|update|check");
  EXPECT_TRUE(remote.canInstall);
  fs::remove(Bin());
  EXPECT_EQ(CheckForUpdate(false, App()).message, "找不到 vesk");
  EXPECT_EQ(RunAppUpdateInstall("", App()).error, "找不到 vesk");
}

TEST_F(ShellCommands, ServiceDomainFromVeskJson) {
  // A missing file, a blank or non-string domain, an array and broken JSON all end at the default,
  // while a scheme, port and path that are given stay untouched.
  struct Case {
    std::optional<std::string> file;
    std::string site;
  } cases[] = {
      {std::nullopt, "https://vesk.app"},
      {"{\"domain\":\" example.org \"}", "https://example.org"},
      {"{\"domain\":\"http://10.0.0.2:8080/rel\",\"x\":1}", "http://10.0.0.2:8080/rel"},
      {"{\"domain\":\"https://dl.example\"}", "https://dl.example"},
      {"{\"domain\":\"HTTPS://dl.example\"}", "https://HTTPS://dl.example"},
      {"{\"domain\":\"  \"}", "https://vesk.app"},
      {"{\"domain\":7}", "https://vesk.app"},
      {"[\"example.org\"]", "https://vesk.app"},
      {"not json", "https://vesk.app"},
  };
  for (const auto& c : cases) {
    fs::remove(tmp_.Path("app/vesk.json"));
    if (c.file) tmp_.Write("app/vesk.json", *c.file);
    EXPECT_EQ(ServiceDomain(App()), c.site) << c.file.value_or("(none)");
  }
  // With no folder the file is not looked for at all; joining the name to an empty folder would
  // point at the root.
  EXPECT_EQ(ServiceDomain(""), "https://vesk.app");
}

TEST(ShellCommandsText, LastNonEmptyLine) {
  EXPECT_EQ(LastNonEmptyLine(""), "");
  EXPECT_EQ(LastNonEmptyLine(" \n\t\r\n"), "");
  // Trimming takes the carriage return along with the blanks, so lines ending in CRLF read like
  // plain ones.
  EXPECT_EQ(LastNonEmptyLine("a\r\n b \r\n\r\n  \n"), "b");
  EXPECT_EQ(LastNonEmptyLine("a\nb"), "b");
}

}  // namespace
}  // namespace vesk::desktop
