/*
 * Pins down the answer line, the update command and the setup command by comparing exact output,
 * exit codes and the order of calls. AppTest points the environment at a temporary folder,
 * FakeUpdater replaces the update manager, and SetupTest replaces the service, unit and skills
 * with functions that write to a log. Those functions change shared fields such as `up_`, so table
 * tests set the fields again before each case. Expected texts are compared byte for byte, so a new
 * key order or wording fails here.
 */
#include "appcmd/appcmd.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "jsx/jsx.h"
#include "testkit/testkit.h"

namespace vesk::appcmd {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;
using ::testing::ElementsAre;

struct Printed {
  int code;
  std::string out, err;
};

// Runs `f`, which returns the exit status, and collects both streams. Google Test allows one
// capturer per stream at a time, so `f` must not capture output itself.
template <class F>
Printed capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The call stands on its own line so that it has finished before the captured text is fetched.
  int code = f();
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

// The keys go in as url, mode, error and must come out alphabetically. The input holds the real
// U+2028 character, while the raw string expects the six characters of its escape.
TEST(AnswerLine, SortsKeysAndEscapesMarkup) {
  auto obj = jsx::Obj({{"url", "http://x/?a=1&b=<2>"}, {"mode", "host"}, {"error", "\u2028"}});
  EXPECT_EQ(AnswerLine(*obj),
            R"({"error":"\u2028","mode":"host","url":"http://x/?a=1\u0026b=\u003c2\u003e"})");
}

// A default-kind home (no VESK_HOME) in a temporary folder.
class AppTest : public ::testing::Test {
 protected:
  // Runs before any test body, so code that reads these variables sees the temporary folders and
  // not the user's own. A null value stands for an unset variable.
  AppTest() {
    env_.Set("VESK_HOME", nullptr);
    env_.Set("VESK_REMOTE_MODE", nullptr);
    env_.Set("HOME", (tmp_ / "home").c_str());
    env_.Set("XDG_DATA_HOME", (tmp_ / "data").c_str());
  }
  // Where config::Home() ends up with VESK_HOME unset; UpdateAnswersFromTheManager compares the
  // two through `seen.home`.
  std::string dataHome() const { return tmp_ / "data/vesk"; }

  // Declared before `env_`, so it is destroyed after it.
  TempDir tmp_;
  ScopedEnv env_;
};

// --- _app update ---

class FakeUpdater final : public Updater {
 public:
  Result<update::State> check;
  Upgraded upgraded;
  // Points to a string owned by the test, because AppUpdate destroys the updater before the test
  // can look at it. Null means the version is not recorded.
  std::string* askedVersion = nullptr;
  Result<update::State> Check() override { return check; }
  Upgraded Upgrade(const std::string& version) override {
    if (askedVersion) *askedVersion = version;
    return upgraded;
  }
};

// Takes a vector so that tests can pass brace lists, which a span parameter would not accept. The
// function does not hide the namespace in `update::State`, since lookup before `::` ignores
// functions.
int update(std::vector<std::string> words, const UpdaterFactory& f = {}) {
  return AppUpdate(words, f);
}

TEST_F(AppTest, UpdateUsageErrorsComeBeforeTheDataHome) {
  const std::string usage =
      R"({"error":"用法：vesk _app update check|install --from \u003c下载页\u003e [--version 版本]"})"
      "\n";
  // In order: no words at all, no options, `--from` without a value, `--from` with an empty value,
  // and a version without a page.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"check"}, {"check", "--from"}, {"check", "--from", ""}, {"install", "--version", "1.2.3"}};
  for (const auto& words : cases) {
    auto p = capture([&] { return update(words); });
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, usage);
  }
  // One check covers all five cases, since they share the same temporary folder.
  EXPECT_FALSE(fs::exists(dataHome()));
  // An unknown subcommand is only found out once the manager exists.
  auto p = capture([&] { return update({"frob", "--from", "https://dl.example"}); });
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out, usage);
  EXPECT_TRUE(fs::exists(dataHome()));
}

// The real manager: a copy outside an installation cannot update itself,
// whatever the page.
TEST_F(AppTest, UpdateOutsideAnInstallationSaysSo) {
  // The test program lies outside an installed app, so the real manager refuses. The same text
  // must arrive both ways: as Check's error and as Upgrade's status.
  for (const char* sub : {"check", "install"}) {
    auto p = capture([&] { return update({sub, "--from", "https://dl.example/"}); });
    EXPECT_EQ(p.code, 1) << sub;
    EXPECT_EQ(p.out, R"({"error":"当前 vesk 不在 Vesk 应用里，请用 git 更新"})"
                     "\n");
  }
}

TEST_F(AppTest, UpdateAnswersFromTheManager) {
  UpdateOptions seen;
  // Starts as a non-empty marker, so the empty string expected at the end proves that Upgrade was
  // called with an empty version.
  std::string askedVersion = "unset";
  auto factory = [&](UpdateOptions o) {
    // The options are kept beyond the call so that the test can check them and call the progress
    // function afterwards.
    seen = o;
    auto u = std::make_unique<FakeUpdater>();
    u->askedVersion = &askedVersion;
    return u;
  };
  struct Case {
    std::vector<std::string> words;
    std::function<void(FakeUpdater&)> set;
    int code;
    std::string out;
  };
  const std::string v(Version());
  // Order matters: an install with 9.0.0 comes before installs without a version, so the final
  // check also shows that no earlier version is carried over.
  const Case cases[] = {
      {{"check", "--from", "https://dl"},
       [](FakeUpdater& u) { u.check = update::State{}; },
       0, R"({"latest":"","notes":null,"version":")" + v + "\"}\n"},
      {{"check", "--from", "https://dl"},
       [](FakeUpdater& u) {
         // The nested note keeps version before notes; only the top-level keys are sorted.
         u.check = update::State{.Latest = "9.0.0", .Notes = {{"9.0.0", "修了 <b> & 加了"}}};
       },
       0,
       R"({"latest":"9.0.0","notes":[{"version":"9.0.0","notes":"修了 \u003cb\u003e \u0026 加了"}],"version":")" +
           v + "\"}\n"},
      {{"check", "--from", "https://dl"},
       [](FakeUpdater& u) { u.check = Fail(Code::kUnavailable, "版本文件的签名无效"); }, 1,
       R"({"error":"版本文件的签名无效"})"
       "\n"},
      {{"install", "--from", "https://dl", "--version", "9.0.0"},
       [](FakeUpdater& u) { u.upgraded = {}; }, 0, R"({"ok":true})"
                                                   "\n"},
      {{"install", "--from", "https://dl"},
       [](FakeUpdater& u) { u.upgraded = {.status = Fail(Code::kUnknown, "正在更新，请稍候")}; },
       1, R"({"error":"正在更新，请稍候"})"
          "\n"},
      {{"install", "--from", "https://dl"},
       [](FakeUpdater& u) {
         // Both members are set on purpose: the conflict must win, the status text "x" must not
         // appear, and the exit status stays 0.
         u.upgraded = {.conflict = update::State{.Version = "0.14.3",
                                                 .Phase = "failed",
                                                 .Error = "安装包不完整或已被改动，已停止更新",
                                                 .WaitingSessions = {"a"}},
                       .status = Fail(Code::kUnknown, "x")};
       },
       0,
       R"({"conflict":{"version":"0.14.3","phase":"failed","error":"安装包不完整或已被改动，已停止更新","waitingSessions":["a"]}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.out);
    // Builds the fake and lets the case script it before AppUpdate receives it.
    auto wrapped = [&](UpdateOptions o) {
      auto u = factory(std::move(o));
      c.set(*u);
      return u;
    };
    auto p = capture([&] { return update(c.words, wrapped); });
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.out, c.out);
  }
  EXPECT_EQ(askedVersion, "");  // the last install named no version
  EXPECT_EQ(seen.home, dataHome());
  EXPECT_EQ(seen.web, "https://dl");
  EXPECT_EQ(seen.current, Version());
  EXPECT_EQ(seen.app, "");
  // The release target is tied to the platform, so this expectation holds only for a Linux build.
  EXPECT_THAT(seen.target, ::testing::StartsWith("linux-"));

  // Progress reports go to standard error, one line each.
  ::testing::internal::CaptureStderr();
  // Three decimals are printed with rounding: 0.3456 becomes 0.346.
  seen.progress("正在下载 42%", 0.3456);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "进度\t0.346\t正在下载 42%\n");
}

TEST_F(AppTest, UpdatePassesTheRequestedVersion) {
  std::string asked;
  auto factory = [&](UpdateOptions) {
    auto u = std::make_unique<FakeUpdater>();
    u->askedVersion = &asked;
    return u;
  };
  // Pairs are read from the second word; an unknown pair is skipped.
  capture([&] {
    // `--version` stands before `--from` to show that order is free, and the final `--odd` has no
    // partner, so it is dropped without an error.
    return update({"install", "--x", "y", "--version", "1.2.3", "--from", "https://dl", "--odd"},
                  factory);
  });
  EXPECT_EQ(asked, "1.2.3");
}

// --- _app setup ---

// Records what setup asked of the other parts.
class SetupTest : public AppTest {
 protected:
  // The functions capture `this` and read the fields when called, so a test can change a field
  // after construction. Every SetupDeps member is set here; an empty one would fall back to the
  // real service or unit.
  SetupTest() {
    d_.stopService = [this](const config::Config&) {
      log_.push_back("stop");
      up_ = false;
      return true;
    };
    d_.running = [this](const config::Config&) { return std::pair{up_, version_}; };
    d_.start = [this](const config::Config&) -> Status {
      log_.push_back("start");
      up_ = true;
      version_ = std::string(Version());
      return {};
    };
    // Independent of `up_`, so a test can let the start succeed and still have the service never
    // answer.
    d_.waitUp = [this](const config::Config&) { return comesUp_; };
    d_.exe = [this] { return exe_; };
    d_.autoStartProgram = [this] { return registered_; };
    d_.installAutoStart = [this](const config::Config&) -> Status {
      log_.push_back("install");
      // The attempt is logged before it fails, which lets a test see "install" followed by the
      // fallback's "start".
      if (!installErr_.empty()) return Fail(Code::kUnavailable, installErr_);
      up_ = true;
      version_ = std::string(Version());
      return {};
    };
    d_.uninstallAutoStart = [this] { log_.push_back("uninstall"); };
    // A prefix match stands in for the search: /opt/Vesk/bin/vesk gives /opt/Vesk,
    // /usr/local/bin/vesk gives "".
    d_.appOf = [this](const std::string& p) { return p.starts_with(appDir_) ? appDir_ : ""; };
    d_.antigravityInstalled = [this] { return agy_; };
    d_.anyAgentInstalled = [] { return true; };
    d_.syncSkills = [this] { log_.push_back("syncSkills"); };
    fs::create_directories(tmp_ / "other/bin");
    // An empty file is enough, because setup only asks whether the registered program exists.
    testkit::WriteAll(tmp_ / "other/bin/vesk", "");
  }

  Printed setup(bool takeOver = false, bool remote = false) {
    return capture([&] { return AppSetup(cfg_, takeOver, remote, d_); });
  }
  // The port is the one a default-constructed Config reports.
  std::string hostAnswer() const { return R"({"mode":"host","url":"http://127.0.0.1:7720/"})" "\n"; }

  config::Config cfg_;
  SetupDeps d_;
  std::vector<std::string> log_;
  bool up_ = false, comesUp_ = true, agy_ = false;
  std::string version_;
  std::string appDir_ = "/opt/Vesk";
  // Outside `appDir_`, so by default no skills are synced and the other tests' logs stay free of
  // "syncSkills".
  std::string exe_ = "/usr/local/bin/vesk";
  std::string registered_;
  std::string installErr_;
};

TEST_F(SetupTest, RemoteModeStopsTheServiceAndDropsTheAppsUnit) {
  struct Case {
    const char* env;
    bool remoteFlag, agy;
    std::string registered;
    bool remote;
    std::vector<std::string> log;
  };
  // The first row has Antigravity installed and is still remote: the variable does not ask for the
  // agent, only the `--remote` flag does.
  const Case cases[] = {
      {"1", false, true, "/opt/Vesk/bin/vesk", true, {"stop", "uninstall"}},
      {"1", false, false, "/usr/local/bin/vesk", true, {"stop"}},  // another copy's unit stays
      {nullptr, true, false, "", true, {"stop"}},
      {nullptr, true, true, "", false, {}},   // Antigravity runs here: host mode
      {"true", false, false, "", false, {}},  // only "1" counts
      {"yes", false, false, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "unset") + (c.remoteFlag ? " --remote" : ""));
    env_.Set("VESK_REMOTE_MODE", c.env);
    agy_ = c.agy;
    registered_ = c.registered;
    // An earlier remote case has logged a stop and cleared `up_`, so each case gets a running
    // service of the current version again.
    up_ = true;
    version_ = std::string(Version());
    log_.clear();
    auto p = setup(false, c.remoteFlag);
    EXPECT_EQ(p.code, 0);
    if (c.remote) {
      EXPECT_EQ(p.out, R"({"mode":"remote"})" "\n");
      EXPECT_EQ(log_, c.log);
    } else {
      EXPECT_EQ(p.out, hostAnswer());
      // No unit yet: setup registers one.
      EXPECT_THAT(log_, ElementsAre("install"));
    }
  }
}

TEST_F(SetupTest, DecidesWhetherToRegisterTheUnit) {
  struct Case {
    const char* name;
    std::string registered;
    bool takeOver;
    // Because "" means down here, a running service that reports no version needs a test of its
    // own.
    std::string runningVersion;  // "" with the service down
    std::vector<std::string> log;
    std::string err;
  };
  const std::string v(Version());
  const Case cases[] = {
      {"no unit", "", false, "", {"install"}, ""},
      {"same program, same version", "/usr/local/bin/vesk", false, v, {}, ""},
      {"same program after cleaning", "/usr/local//bin/./vesk", false, v, {}, ""},
      {"same program, other version", "/usr/local/bin/vesk", false, "0.1.0", {"stop", "start"},
       "在跑的服务是 0.1.0，应用里的 vesk 是 " + v + "：重启服务\n"},
      {"another copy that exists keeps its service", "", false, "0.1.0", {}, ""},
      {"another copy, taken over", "", true, "0.1.0", {"install"}, ""},
      {"a copy that is gone", "/gone/vesk", false, "", {"install"}, ""},
      {"the unit of an installed app", "/opt/Vesk/bin/vesk", false, v, {"install"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows named "another" need a program that really exists, so they use the file made by the
    // fixture in place of their empty `registered`. A plain row with "" means that no unit is
    // registered.
    registered_ = std::string(c.name).starts_with("another") ? tmp_ / "other/bin/vesk" : c.registered;
    up_ = !c.runningVersion.empty();
    version_ = c.runningVersion;
    log_.clear();
    auto p = setup(c.takeOver);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out, hostAnswer());
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST_F(SetupTest, OldServiceWithoutVersionIsRestarted) {
  // Registering the same program makes setup check the version, and an empty text differs from the
  // current one.
  registered_ = exe_;
  up_ = true;
  version_ = "";
  auto p = setup();
  EXPECT_EQ(p.err, "在跑的服务是 0.7.0 以前的版本，应用里的 vesk 是 " + std::string(Version()) +
                       "：重启服务\n");
  EXPECT_THAT(log_, ElementsAre("stop", "start"));
}

TEST_F(SetupTest, FailedRegistrationFallsBackToADirectStart) {
  installErr_ = "连不上用户级 systemd（systemctl --user），装不了开机自启：Failed to connect to bus";
  // Registration fails, yet the exit status and answer are those of a normal start; the reason
  // shows up only on standard error.
  auto p = setup();
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, hostAnswer());
  EXPECT_EQ(p.err, "注册开机自启失败，降级为直接启动服务：" + installErr_ + "\n");
  EXPECT_THAT(log_, ElementsAre("install", "start"));
}

TEST_F(SetupTest, ServiceThatDoesNotComeUpShowsTheLogTail) {
  comesUp_ = false;
  fs::create_directories(dataHome());
  // Six lines with text and a blank end: the last five are shown, so "0" is dropped and the blank
  // end does not count. The angle brackets come out escaped.
  testkit::WriteAll(dataHome() + "/server.log",
                    "0\n1\n2\n3\n4\n服务启动失败：listen tcp 127.0.0.1:7720: <占用>\n\n");
  registered_ = exe_;
  auto p = setup();
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.out,
            R"({"error":"服务未能启动：1\n2\n3\n4\n服务启动失败：listen tcp 127.0.0.1:7720: \u003c占用\u003e","mode":"host"})"
            "\n");
}

TEST_F(SetupTest, AppCopyRefreshesTheSkills) {
  exe_ = "/opt/Vesk/bin/vesk";
  // Unit, version and running state already match, so the skills sync is the only call left to
  // log.
  registered_ = exe_;
  up_ = true;
  version_ = std::string(Version());
  setup();
  EXPECT_THAT(log_, ElementsAre("syncSkills"));
}

TEST_F(SetupTest, IsolatedHomeNeverTouchesTheUnit) {
  env_.Set("VESK_HOME", (tmp_ / "iso").c_str());
  // Taking over with no unit registered would normally install one. Here only the version
  // difference acts, giving a stop and a start.
  up_ = true;
  version_ = "0.1.0";
  auto p = setup(true);
  EXPECT_EQ(p.code, 0);
  EXPECT_THAT(log_, ElementsAre("stop", "start"));
  // Setup also creates the folder that VESK_HOME names.
  EXPECT_TRUE(fs::is_directory(tmp_ / "iso"));
}

}  // namespace
}  // namespace vesk::appcmd
