#include "codebuddy/login.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "codebuddy/auth.h"
#include "codebuddy/test_fixture.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {
namespace {

using namespace std::chrono_literals;

TEST(AuthMethodTest, InternalFirstThenTheFirstNamed) {
  struct Case {
    std::string result, want;
  } cases[] = {
      {R"({"authMethods":[{"id":"oauth"},{"id":" Internal "}]})", "Internal"},
      {R"({"authMethods":[{"id":"  "},{"id":"web"}]})", "web"},
      {R"({"authMethods":[]})", "internal"},
      {R"({"protocolVersion":1})", "internal"},
      {"not json", "internal"},
  };
  for (const Case& c : cases) EXPECT_EQ(pickCodeBuddyAuthMethod(c.result), c.want) << c.result;
}

// What `onDone` was told, once.
struct Done {
  std::promise<bool> p;
  std::future<bool> f = p.get_future();
  std::atomic<int> calls{0};
  std::function<void(bool)> fn() {
    return [this](bool ok) {
      if (calls++ == 0) p.set_value(ok);
    };
  }
  std::optional<bool> wait(std::chrono::milliseconds d = 10s) {
    if (f.wait_for(d) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
};

class LoginTest : public CodeBuddyTest {
 protected:
  void SetUp() override {
    CodeBuddyTest::SetUp();
    for (const char* v : {"FAKE_CODEBUDDY_AUTH_METHODS", "FAKE_CODEBUDDY_INIT", "FAKE_CODEBUDDY_INIT_DELAY_MS",
                          "FAKE_CODEBUDDY_NOTICE", "FAKE_CODEBUDDY_URL", "FAKE_CODEBUDDY_URL_KEY", "FAKE_CODEBUDDY_AUTH",
                          "FAKE_CODEBUDDY_AUTH_DELAY_MS", "FAKE_CODEBUDDY_CRED_DELAY_MS", "FAKE_CODEBUDDY_LOGOUT",
                          "FAKE_CODEBUDDY_LOGOUT_MSG", "FAKE_CODEBUDDY_EXIT"})
      env_.Set(v, nullptr);
    install(FAKE_CODEBUDDY);
    cbHome_ = home_.Path("cb");
    env_.Set("VESK_CODEBUDDY_HOME", cbHome_.c_str());
    env_.Set("FAKE_CODEBUDDY_LOG", home_.Path("fake.log").c_str());
    gate_ = home_.Path("gate");
    env_.Set("FAKE_CODEBUDDY_GATE", gate_.c_str());
    SetLoginTimingsForTesting({.firstWait = 1500ms});
    SetBrowserOpenerForTesting([this](std::string_view url) -> Status {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      if (failOpen_) return Fail(Code::kIO, "no browser");
      return {};
    });
  }
  void TearDown() override {
    cancelActiveLogin();
    std::ofstream(gate_) << "";  // lets a waiting fake finish
    SetLoginTimingsForTesting({});
    SetBrowserOpenerForTesting(nullptr);
    CodeBuddyTest::TearDown();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // The fake's start records, in order.
  std::vector<jsx::Value> starts() {
    std::vector<jsx::Value> out;
    std::istringstream in(testkit::ReadAll(home_.Path("fake.log")));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("{"))
        if (auto v = jsx::Decode(line)) out.push_back(*v);
    return out;
  }
  std::vector<std::string> argvOf(const jsx::Value& start) {
    std::vector<std::string> out;
    for (const jsx::Value& a : *jsx::Get(start, "argv").AsList()) out.push_back(jsx::Str(a));
    return out;
  }
  std::string log() { return testkit::ReadAll(home_.Path("fake.log")); }
  void openGate() { std::ofstream(gate_) << ""; }

  std::string cbHome_, gate_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  bool failOpen_ = false;            // guarded by mu_
};

constexpr const char* kAddress = "https://www.codebuddy.ai/login?state=abc";

TEST_F(LoginTest, AddressIsReturnedOpenedAndReused) {
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  env_.Set("FAKE_CODEBUDDY_CRED_DELAY_MS", "800");
  Done first, second;
  auto [address, fail] = StartLoginWithOptions("", first.fn());
  ASSERT_FALSE(fail) << fail->Msg;
  EXPECT_EQ(address, kAddress);
  EXPECT_EQ(ActiveLoginURL(), kAddress);
  EXPECT_TRUE(isLoginRunning());
  EXPECT_EQ(opened(), std::vector<std::string>{kAddress});

  // Started as an ACP session would be, with a browser that opens nothing.
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(argvOf(s[0]), (std::vector<std::string>{"--acp", "--permission-mode", "default"}));
  const jsx::Value& env = jsx::Get(s[0], "env");
  EXPECT_TRUE(jsx::Str(jsx::Get(env, "BROWSER")).ends_with("vesk-noop-browser"));
  EXPECT_EQ(jsx::Str(jsx::Get(env, "PYTHONUTF8")), "1");
  EXPECT_EQ(jsx::Str(jsx::Get(env, "CODEBUDDY_HOME")), cbHome_);
  EXPECT_NE(log().find(R"(initialize {"protocolVersion":1,"clientCapabilities":{}})"), std::string::npos) << log();
  EXPECT_NE(log().find(R"(authenticate {"methodId":"internal"})"), std::string::npos) << log();

  // Within the 8 minutes the same address comes back; no second process.
  auto [again, fail2] = StartLoginWithOptions("system", second.fn());
  ASSERT_FALSE(fail2);
  EXPECT_EQ(again, kAddress);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(opened().size(), 2u);

  // The user signs in; the program writes its credentials 800 ms after
  // replying, and they are kept.
  openGate();
  EXPECT_EQ(second.wait(), std::optional<bool>(true));
  EXPECT_EQ(first.calls, 0);  // the later caller's callback replaced it
  EXPECT_FALSE(isLoginRunning());
  EXPECT_EQ(ActiveLoginURL(), "");
  EXPECT_EQ(cachedAuthState(), std::make_pair(true, true));
  EXPECT_TRUE(std::filesystem::exists(cbHome_ + "/auth.json"));
}

TEST_F(LoginTest, AnAddressOlderThanItsOfferIsNotReused) {
  SetLoginTimingsForTesting({.firstWait = 1500ms, .addressOffered = 300ms});
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  Done first, second;
  ASSERT_EQ(StartLoginWithOptions("remote", first.fn()).first, kAddress);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ActiveLoginURL(), "");
  ASSERT_EQ(StartLoginWithOptions("remote", second.fn()).first, kAddress);
  EXPECT_EQ(starts().size(), 2u);  // a new login replaced the old one
  openGate();
  EXPECT_EQ(second.wait(), std::optional<bool>(true));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.calls, 0);  // the replaced login reports nothing
}

TEST_F(LoginTest, WhenTheBrowserOpens) {
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  struct Case {
    const char* mode;
    const char* noBrowser;
    size_t opened;
  } cases[] = {{"remote", nullptr, 0}, {"system", "1", 0}, {"system", "0", 1}, {" System ", nullptr, 1}};
  for (const Case& c : cases) {
    cancelActiveLogin();
    {
      std::lock_guard lock(mu_);
      opened_.clear();
    }
    env_.Set("VESK_NO_BROWSER", c.noBrowser);
    auto [address, fail] = StartLoginWithOptions(c.mode, nullptr);
    EXPECT_FALSE(fail) << c.mode;
    EXPECT_EQ(address, kAddress) << c.mode;
    EXPECT_EQ(opened().size(), c.opened) << c.mode << " " << (c.noBrowser ? c.noBrowser : "-");
  }
  EXPECT_EQ(StartLoginWithOptions("tab", nullptr).second->Code, 400);

  // A reused address that cannot be opened comes back with the failure.
  env_.Set("VESK_NO_BROWSER", nullptr);
  {
    std::lock_guard lock(mu_);
    failOpen_ = true;
  }
  auto [address, fail] = StartLoginWithOptions("system", nullptr);
  EXPECT_EQ(address, kAddress);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->Code, 409);
  EXPECT_EQ(fail->Msg, "无法打开系统浏览器，请复制登录链接手动打开");
}

TEST_F(LoginTest, OnlyValidAnnouncedAddressesCount) {
  SetLoginTimingsForTesting({.firstWait = 400ms});
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  struct Case {
    std::string notice, want;
  } cases[] = {
      {R"({"loginUrl":"https://x.codebuddy.cn/a"})", "https://x.codebuddy.cn/a"},
      {R"({"authUrl":" https://a.codebuddy.ai/1 ","loginUrl":"https://b.codebuddy.ai/2"})", "https://a.codebuddy.ai/1"},
      {R"({"url":"https://www.codebuddy.ai/u"})", "https://www.codebuddy.ai/u"},
      {R"({"authUrl":"http://www.codebuddy.ai/x"})", ""},
      {R"({"url":"https://1.2.3.4/x"})", ""},
      {R"({"url":"https://login.evil.example/x"})", ""},
      {R"({"url":"https://user:pw@www.codebuddy.ai/x"})", ""},
  };
  for (const Case& c : cases) {
    cancelActiveLogin();
    env_.Set("FAKE_CODEBUDDY_NOTICE", c.notice.c_str());
    auto [address, fail] = StartLoginWithOptions("remote", nullptr);
    EXPECT_FALSE(fail) << c.notice;
    EXPECT_EQ(address, c.want) << c.notice;
    EXPECT_EQ(ActiveLoginURL(), c.want) << c.notice;
  }
}

TEST_F(LoginTest, EndingWithinTheFirstWait) {
  // A program that signs in at once: signed in, and told so, even when it
  // then exits with an error of its own (the reply decided).
  env_.Set("FAKE_CODEBUDDY_EXIT", "3");
  Done quick;
  auto [address, fail] = StartLoginWithOptions("remote", quick.fn());
  EXPECT_FALSE(fail);
  EXPECT_EQ(address, "");
  EXPECT_EQ(quick.wait(), std::optional<bool>(true));
  EXPECT_EQ(cachedAuthState(), std::make_pair(true, true));
  EXPECT_NE(log().find(R"(authenticate {"methodId":"internal"})"), std::string::npos);
  env_.Set("FAKE_CODEBUDDY_EXIT", nullptr);

  struct Case {
    const char* var;
    const char* value;
  } failures[] = {{"FAKE_CODEBUDDY_INIT", "error"}, {"FAKE_CODEBUDDY_AUTH", "error"}};
  for (const Case& c : failures) {
    ForgetAuth();
    testkit::ScopedEnv v(c.var, c.value);
    Done done;
    auto [addr, f] = StartLoginWithOptions("remote", done.fn());
    ASSERT_TRUE(f) << c.var;
    EXPECT_EQ(f->Code, 409);
    EXPECT_EQ(f->Msg, "无法启动 WorkBuddy 登录，请在终端运行 codebuddy 完成登录");
    EXPECT_EQ(done.wait(), std::optional<bool>(false)) << c.var;
    EXPECT_EQ(cachedAuthState(), std::make_pair(false, false)) << c.var;
  }

  // A slow start: nothing yet after the first wait, the login goes on.
  SetLoginTimingsForTesting({.firstWait = 200ms});
  env_.Set("FAKE_CODEBUDDY_INIT_DELAY_MS", "600");
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  auto [late, f] = StartLoginWithOptions("remote", nullptr);
  EXPECT_FALSE(f);
  EXPECT_EQ(late, "");
  for (int i = 0; i < 300 && ActiveLoginURL().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ActiveLoginURL(), kAddress);
  EXPECT_EQ(StartLoginWithOptions("remote", nullptr).first, kAddress);
}

TEST_F(LoginTest, TheLimitEndsALoginAndARunningLoginRereadsTheFiles) {
  SetLoginTimingsForTesting({.firstWait = 1500ms, .processLimit = 800ms});
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  Done never;
  ASSERT_EQ(StartLoginWithOptions("remote", never.fn()).first, kAddress);

  // A signed-out answer is not trusted while a login runs.
  MarkAuth(false);
  EXPECT_FALSE(LoggedIn(agent::Ctx::Background()));
  home_.Write("cb/settings.json", R"({"token":"x"})");  // not fingerprinted
  EXPECT_TRUE(LoggedIn(agent::Ctx::Background()));

  // The user never finishes: the limit stops the program and reports a failure.
  EXPECT_EQ(never.wait(), std::optional<bool>(false));
  EXPECT_FALSE(isLoginRunning());
}

TEST_F(LoginTest, ProgramMissing) {
  install("off");
  EXPECT_EQ(StartLoginWithOptions("", nullptr).second->Msg, "这台电脑上没有安装 WorkBuddy CLI");
  agent::MaybeFail f = Logout(agent::Ctx::Background());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, 409);
  EXPECT_EQ(f->Msg, "这台电脑上没有安装 WorkBuddy CLI");
}

TEST_F(LoginTest, LogoutAnswers) {
  const std::string longMsg = std::string(150, 'e') + " token=abcdefgh " + std::string(50, 'f');
  struct Case {
    std::string how, msg;
    int code;  // 0: success
    std::string text;
  } cases[] = {
      {"ok", "", 0, ""},
      {"SUCCESS", "", 0, ""},
      {"refuse", std::string(200, 'x'), 502, "退出 WorkBuddy 登录失败：" + std::string(160, 'x') + "…"},
      {"refuse", "token=abcdefgh leaked", 502, "退出 WorkBuddy 登录失败：token=*** leaked"},
      {"inner", "", 502, "退出 WorkBuddy 登录失败：inner words"},
      {"silent", "", 502, "退出 WorkBuddy 登录失败，请重试"},
  };
  for (const Case& c : cases) {
    home_.Write("cb/auth.json", R"({"accessToken":"t"})");
    ForgetAuth();
    env_.Set("FAKE_CODEBUDDY_LOGOUT", c.how.c_str());
    env_.Set("FAKE_CODEBUDDY_LOGOUT_MSG", c.msg.c_str());
    agent::MaybeFail f = Logout(agent::Ctx::Background());
    if (c.code == 0) {
      EXPECT_FALSE(f) << c.how << ": " << f->Msg;
      EXPECT_EQ(cachedAuthState(), std::make_pair(true, false)) << c.how;
      if (c.how == "ok") { EXPECT_FALSE(std::filesystem::exists(cbHome_ + "/auth.json")); }
      continue;
    }
    ASSERT_TRUE(f) << c.how;
    EXPECT_EQ(f->Code, c.code) << c.how;
    EXPECT_EQ(f->Msg, c.text) << c.how;
    EXPECT_EQ(cachedAuthState(), std::make_pair(false, false)) << c.how;
  }
  auto s = starts();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(argvOf(s.back()),
            (std::vector<std::string>{"--print", "--input-format", "stream-json", "--output-format", "stream-json"}));
  EXPECT_NE(log().find(" logout"), std::string::npos);

  // A secret in the message is masked before the cut.
  env_.Set("FAKE_CODEBUDDY_LOGOUT", "refuse");
  env_.Set("FAKE_CODEBUDDY_LOGOUT_MSG", longMsg.c_str());
  agent::MaybeFail masked = Logout(agent::Ctx::Background());
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->Msg.find("abcdefgh"), std::string::npos) << masked->Msg;
}

TEST_F(LoginTest, LogoutTimeOutCancelAndARunningLogin) {
  env_.Set("FAKE_CODEBUDDY_LOGOUT", "hang");
  agent::MaybeFail late = Logout(agent::Ctx::Background().WithTimeout(500ms));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Code, 504);
  EXPECT_EQ(late->Msg, "退出 WorkBuddy 登录超时，请重试");

  std::stop_source gone;
  std::jthread leave([&] {
    std::this_thread::sleep_for(200ms);
    gone.request_stop();
  });
  agent::MaybeFail cancelled = Logout(agent::Ctx{.stop = gone.get_token()});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Code, 409);
  EXPECT_EQ(cancelled->Msg, "操作已取消");

  // A logout stops a running login, whose callback is never called.
  env_.Set("FAKE_CODEBUDDY_URL", kAddress);
  env_.Set("FAKE_CODEBUDDY_AUTH", "gate");
  env_.Set("FAKE_CODEBUDDY_LOGOUT", "ok");
  Done login;
  ASSERT_EQ(StartLoginWithOptions("remote", login.fn()).first, kAddress);
  const int loginPid = static_cast<int>(jsx::Num(jsx::Get(starts().back(), "pid")));
  EXPECT_FALSE(Logout(agent::Ctx::Background()));
  EXPECT_FALSE(isLoginRunning());
  for (int i = 0; i < 200 && ::kill(loginPid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(loginPid, 0), 0) << "the login's process was stopped";
  EXPECT_EQ(login.wait(300ms), std::nullopt);
}

}  // namespace
}  // namespace vesk::codebuddy
