// The browser login and logout against the scripted `agy login` and `agy
// logout`: the address it prints (or hands a stand-in browser), the OAuth
// callback answered over a real HTTP request on loopback, early failures,
// the reuse of a running login, the fallback open, and logout's outcomes.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agy/browser_login.h"
#include "agy/login.h"
#include "agy/testing.h"
#include "osutil/process.h"
#include "testkit/testkit.h"
#include "wait.h"

namespace vesk::agy {
namespace {

using acpruntime::testing::Eventually;
using namespace std::chrono_literals;

constexpr std::string_view kAddress =
    "https://accounts.google.com/o/oauth2/v2/auth?client_id=agy&redirect_uri=http%3A%2F%2F127.0.0.1";

// The login state, timings and browser opener are process-wide, so the fixture resets them both
// before and after each test. Opens and outcomes are recorded under one mutex and read back as
// copies, which lets a test poll them while a login is still running.
class AgyBrowserLoginTest : public ::testing::Test {
 protected:
  AgyBrowserLoginTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY", FAKE_AGY);
    env_.Set("FAKE_AGY_LOG", tmp_.Path("agy.log"));
    env_.Set("FAKE_AGY_LOGIN", tmp_.Path("login.txt"));
    env_.Set("FAKE_AGY_LOGIN_SCRIPT", tmp_.Path("login.script"));
    env_.Set("FAKE_AGY_LOGOUT_SCRIPT", tmp_.Path("logout.script"));
    // Values inherited from the machine running the tests could change how a login behaves, so
    // these start unset; a test that needs one sets it itself.
    for (const char* v : {"FAKE_AGY_LOGIN_MS", "VESK_AGY_LOGIN_STATUS", "VESK_AGY_KEYCHAIN", "BROWSER",
                          "VESK_NO_BROWSER"})
      env_.Unset(v);
    ResetLoginStateForTesting();
    SetLoginTimingsForTesting({});
    SetBrowserOpenerForTesting([this](std::string_view url) -> Status {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return {};
    });
  }
  // The opener and the recorder's callbacks capture `this`, so the login state is reset and the
  // opener dropped here, while the members they write to still exist.
  ~AgyBrowserLoginTest() override {
    ResetLoginStateForTesting();
    SetLoginTimingsForTesting({});
    SetBrowserOpenerForTesting(nullptr);
  }

  void script(const std::string& text) { tmp_.Write("login.script", text); }
  // Counts log lines that end in exactly `argv <words>`: `login` matches neither a logout nor a
  // login followed by further arguments.
  int runs(std::string_view words) {
    int n = 0;
    std::istringstream in(testkit::ReadAll(tmp_.Path("agy.log")));
    for (std::string line; std::getline(in, line);) n += line.ends_with(std::string("argv ") + std::string(words));
    return n;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // The completion callback; its outcomes in order.
  LoginDoneFn recorder() {
    return [this](bool ok) {
      std::lock_guard lock(mu_);
      done_.push_back(ok);
    };
  }
  std::vector<bool> done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Must stay declared before `env_`, whose initializer already asks it for a path. Members are
  // destroyed in reverse, so the directory also outlives the environment that points into it.
  testkit::TempDir tmp_;
  testing::CleanEnv env_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::vector<bool> done_;           // guarded by mu_
};

TEST_F(AgyBrowserLoginTest, TheAddressIsOfferedAndTheOAuthCallbackEndsTheLogin) {
  const int port = testkit::FreePort();
  const std::string redirect = fmt::format("http://127.0.0.1:{}/oauth2callback", port);
  // The script listens before it prints the address, so the port is already open when curl
  // connects, and `accept` then holds it until that request arrives.
  script(fmt::format("listen {}\nout Opening your browser to sign in...\nout Visit {}%3A{}\naccept\n"
                     "login alice@example.com\nexit 0\n",
                     port, kAddress, port));
  ASSERT_TRUE(StartLoginWithOptions("", recorder()));
  EXPECT_EQ(ActiveLoginURL(), fmt::format("{}%3A{}", kAddress, port));
  // No request has been sent yet, so the script is still held at `accept` and the login cannot
  // have ended.
  EXPECT_TRUE(done().empty());
  EXPECT_TRUE(opened().empty());  // agy opened the browser itself

  // The user signs in: the vendor redirects the browser to agy's loopback.
  Result<osutil::RunOutput> got =
      osutil::Run({.program = "curl", .args = {"-s", "--max-time", "10", redirect + "?code=4/abc&state=xyz"}},
                  {.timeout = 15s});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->out, "Signed in");
  // The script still has its `login` and `exit` steps after `accept`, so curl may have its reply
  // before the process ends; the outcome is therefore polled.
  ASSERT_TRUE(Eventually([&] { return done().size() == 1; }));
  EXPECT_TRUE(done()[0]);
  EXPECT_EQ(ActiveLoginURL(), "");
  EXPECT_TRUE(LoggedIn());  // the status was forgotten, so this probes anew
}

TEST_F(AgyBrowserLoginTest, AnEarlyExitAnswersAtOnce) {
  // Which text reaches the user: an error line wins over later output, as `bye` is ignored, with
  // its secrets masked and its address dropped. Without an error line the newest one is taken and
  // its dashes trimmed, so `- second -` gives `second`. If an address is all there was, a general
  // message is used.
  struct Case {
    std::string name, script;
    bool ok;
    std::string error;
  } cases[] = {
      {"success", "login bob@example.com\nexit 0\n", true, ""},
      {"the error line, cleaned",
       "err Error: exchange failed access_token=ya29.secret code: 4/xyz https://oauth2.googleapis.com/token\n"
       "out bye\nexit 1\n",
       false, "无法完成 Antigravity 登录：Error: exchange failed access_token=[redacted] code=[redacted]"},
      {"no keyword: the newest line", "out first\nout - second -\nexit 3\n", false,
       "无法完成 Antigravity 登录：second"},
      {"an address only", fmt::format("out {}\nexit 2\n", kAddress), false, "Antigravity 登录进程异常退出，请重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoginStateForTesting();
    // `done_` keeps growing across the cases, so each one checks for one more entry than before:
    // the last starts at 3 and waits for 4. A failed start reports through the callback as well as
    // through its status.
    const size_t before = done().size();
    script(c.script);
    Status st = StartLoginWithOptions("system", recorder());
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().message.find("https://"), std::string::npos);
    }
    ASSERT_TRUE(Eventually([&] { return done().size() == before + 1; }));
    EXPECT_EQ(done().back(), c.ok);
    EXPECT_EQ(ActiveLoginURL(), "");
  }
}

TEST_F(AgyBrowserLoginTest, ASecondStartReusesTheRunningLoginWhileItsAddressIsFresh) {
  // Short enough to outwait below, yet long enough for the three starts before that to find the
  // address fresh. The script's 20 s sleep keeps the process alive, so only the address's age can
  // end the reuse.
  SetLoginTimingsForTesting({.urlTTL = 1500ms});
  script(fmt::format("out {}\nsleep 20000\nexit 0\n", kAddress));
  ASSERT_TRUE(StartLoginWithOptions("system", recorder()));
  ASSERT_TRUE(StartLoginWithOptions("system", recorder()));
  EXPECT_EQ(runs("login"), 1);
  // The script prints a bare address with no word of a browser failure, so the first start opens
  // nothing and the single entry comes from the second.
  EXPECT_EQ(opened(), std::vector<std::string>{std::string(kAddress)});  // the reuse opens it again
  ASSERT_TRUE(StartLoginWithOptions("remote", nullptr));
  EXPECT_EQ(opened().size(), 1u);  // remote opens nothing

  // Slept after the last reuse, so the address is older than its 1500 ms lifetime whichever start
  // that is counted from.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(ActiveLoginURL(), "");  // no longer offered
  ASSERT_TRUE(StartLoginWithOptions("system", recorder()));
  EXPECT_EQ(runs("login"), 2);
  EXPECT_EQ(ActiveLoginURL(), kAddress);
  // The replaced login's process ends without telling anyone.
  std::this_thread::sleep_for(300ms);
  // The new login is still in its 20 s sleep, so an entry here could only come from the one it
  // replaced.
  EXPECT_TRUE(done().empty());
}

TEST_F(AgyBrowserLoginTest, TheServiceOpensTheAddressOnlyWhenAgySaysItsBrowserFailed) {
  // Each case gives the number of opens expected. The failure text is matched whatever its case,
  // and two failure lines still cause one open. A conditional hint opens nothing although it also
  // contains `visit this URL`, a phrase that does cause an open when it stands alone.
  struct Case {
    std::string name, script, mode;
    size_t opens;
  } cases[] = {
      {"failure before the address", fmt::format("err Failed to open browser\nout {}\nsleep 5000\n", kAddress),
       "system", 1},
      {"failure after the address", fmt::format("out {}\nerr FAILED TO OPEN the browser\nerr no browser\nsleep 5000\n",
                                                kAddress),
       "system", 1},
      {"a conditional hint", fmt::format("out If the browser does not open, visit this URL:\nout {}\nsleep 5000\n",
                                         kAddress),
       "system", 0},
      {"a plain request to visit", fmt::format("out Visit this URL:\nout {}\nsleep 5000\n", kAddress), "system", 1},
      {"remote never opens", fmt::format("err Failed to open browser\nout {}\nsleep 5000\n", kAddress), "remote", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoginStateForTesting();
    {
      // Cleared only after the reset: the previous case's script sleeps 5 s and may still be
      // running, so in the other order its login could add an open to the fresh list.
      std::lock_guard lock(mu_);
      opened_.clear();
    }
    script(c.script);
    ASSERT_TRUE(StartLoginWithOptions(c.mode, nullptr));
    ASSERT_TRUE(Eventually([&] { return ActiveLoginURL() == kAddress; }));
    // The address can be offered before a later failure line has been read, so the open gets time
    // to happen; for the cases expecting 0 this is the window in which a wrong one would show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(opened().size(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened()[0], kAddress);
    }
  }
}

TEST_F(AgyBrowserLoginTest, RemoteModeCatchesTheAddressTheStandInBrowserWasGiven) {
  // agy calls $BROWSER, which remote mode points at the no-op script.
  env_.Set("BROWSER", "/bin/false");
  script(fmt::format("browser {}\nsleep 5000\nexit 0\n", kAddress));
  ASSERT_TRUE(StartLoginWithOptions("remote", recorder()));
  ASSERT_TRUE(Eventually([&] { return ActiveLoginURL() == kAddress; }));
  EXPECT_TRUE(opened().empty());
  // An address on another host is never taken, also from the stand-in.
  ResetLoginStateForTesting();
  script("browser https://accounts.example.com/auth\nsleep 800\nexit 0\n");
  ASSERT_TRUE(StartLoginWithOptions("remote", nullptr));
  EXPECT_EQ(ActiveLoginURL(), "");
}

TEST_F(AgyBrowserLoginTest, WithNoBrowserTheRealOpenerOpensNothingAndReportsSuccess) {
  // Removes the recorder installed by the constructor so that the real opener runs, which is why
  // the variable set next matters: it keeps a browser from appearing on the machine.
  SetBrowserOpenerForTesting(nullptr);
  env_.Set("VESK_NO_BROWSER", "1");
  script(fmt::format("out {}\nsleep 5000\n", kAddress));
  ASSERT_TRUE(StartLoginWithOptions("system", nullptr));
  EXPECT_TRUE(StartLoginWithOptions("system", nullptr));  // the reuse opens the address
  EXPECT_EQ(runs("login"), 1);
}

TEST_F(AgyBrowserLoginTest, ModesAndAMissingProgram) {
  // Checked while the program is still present, so the error can only be about the mode. The empty
  // mode used next is valid and gets as far as looking for the program.
  EXPECT_EQ(StartLoginWithOptions("phone", nullptr).error().message, "不支持的登录打开方式");
  env_.Set("VESK_AGY", tmp_.Path("missing"));
  EXPECT_EQ(StartLoginWithOptions("", nullptr).error().message, "尚未安装 Antigravity CLI");
  EXPECT_EQ(Logout(agent::Ctx::Background())->Msg, "尚未安装 Antigravity CLI");
  EXPECT_EQ(Logout(agent::Ctx::Background())->Code, 409);
  EXPECT_EQ(runs("login"), 0);
}

TEST_F(AgyBrowserLoginTest, LogoutCancelsARunningLoginWithoutItsCallback) {
  script(fmt::format("out {}\nsleep 20000\nexit 0\n", kAddress));
  // Starts out signed in, so that the missing file and the false `LoggedIn()` below are the
  // logout's doing.
  tmp_.Write("login.txt", "alice@example.com");
  ASSERT_TRUE(StartLoginWithOptions("system", recorder()));
  ASSERT_EQ(ActiveLoginURL(), kAddress);
  // The result holds a failure or nothing, so false means that the logout succeeded.
  EXPECT_FALSE(Logout(agent::Ctx::Background()));
  EXPECT_EQ(ActiveLoginURL(), "");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("login.txt")));
  EXPECT_FALSE(LoggedIn());
  // Leaves the cancelled process time to end; a callback it triggered would be recorded by then.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(done().empty());
}

TEST_F(AgyBrowserLoginTest, LogoutFailures) {
  std::stop_source stopped;
  stopped.request_stop();
  // The message carries the program's output with secrets masked, cut to 160 characters plus an
  // ellipsis: 200 `x` become 160. A script sleeping 5 s outlasts the 300 ms deadline, which gives
  // 504, while a stop requested beforehand gives 409.
  struct Case {
    std::string name, script;
    agent::Ctx ctx;
    int code;
    std::string msg;
  } cases[] = {
      {"output, masked", "err Error: revoke failed TOKEN=ya29.secret\nexit 1\n", agent::Ctx::Background(), 502,
       "退出 Antigravity 登录失败：Error: revoke failed TOKEN=***"},
      {"no output", "exit 1\n", agent::Ctx::Background(), 502, "退出 Antigravity 登录失败，请重试"},
      {"the caller's deadline", "sleep 5000\n", agent::Ctx::Background().WithTimeout(300ms), 504,
       "退出 Antigravity 登录超时，请重试"},
      {"cancelled", "sleep 5000\n", agent::Ctx{.stop = stopped.get_token()}, 409, "操作已取消"},
      {"a long output is cut", "out " + std::string(200, 'x') + "\nexit 1\n", agent::Ctx::Background(), 502,
       "退出 Antigravity 登录失败：" + std::string(160, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("logout.script", c.script);
    agent::MaybeFail f = Logout(c.ctx);
    // Stops the test if the logout succeeded, since the checks below read the failure through `f`.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Msg, c.msg);
  }
}

}  // namespace
}  // namespace vesk::agy
