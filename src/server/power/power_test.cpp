// The power routes of a running service whose power manager keeps the host
// awake through a counting driver and "sleeps" into a flag, with fake
// providers whose sessions turn busy on demand.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "computer/manager.h"
#include "power/errors.h"
#include "power/helper.h"
#include "power/testing.h"
#include "power/unlock_guard.h"
#include "server/power/part.h"
#include "server/core/routes.h"
#include "server/pairing_testing.h"
#include "server/state/overview.h"
#include "server/testing.h"
#include "testkit/testkit.h"
#include "support/fake_helper/fake_helper.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Eventually;
using testing::SendWire;
using testing::TestDevice;
using testing::Wire;

std::string json(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

Row busyRow(std::string key, std::optional<std::string> session, std::string title, std::string folder = {}) {
  Row r;
  r.key = std::move(key);
  r.session = std::move(session);
  r.title = std::move(title);
  r.folder = std::move(folder);
  r.live = true;
  r.status = "busy";
  return r;
}

// Unlock challenges go to paired devices only: a phone paired on the
// loopback entry signs those routes.
class PhoneTest : public testing::PairingService {
 protected:
  void PairPhone() {
    token_ = Pair(phone_, "手机");
    ASSERT_FALSE(token_.empty());
  }
  Wire Phone(const std::string& path, const std::string& body) { return Signed(phone_, token_, path, body); }
  Wire PhoneGet(const std::string& path) { return SendWire(Port(false), false, "GET", path, {CookieHeader(token_)}); }

  TestDevice phone_;
  std::string token_;
};

class PowerRoutesTest : public PhoneTest {
 protected:
  void SetUp() override {
    PairingService::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
    NewManager();
  }
  // A manager over what the data home holds now.
  void NewManager() {
    power::Options o = PowerOptions(state(), home_);
    o.DisableProbes = true;
    o.Guard = power::testing::CountingGuard(guard_);
    o.SleepNow = [this]() -> Status {
      sleptAt_ = std::chrono::steady_clock::now();
      ++slept_;
      return {};
    };
    (void)state().power->Close();
    state().power = std::make_unique<power::Manager>(std::move(o));
  }
  void busy(const std::string& id, const std::string& title) {
    fake_->SetLive(id, true);
    fake_->SetStatus(id, "busy");
    AddSession(id, {.title = title, .agent = "fake"});
  }

  std::shared_ptr<fakes::FakeProvider> fake_;
  std::shared_ptr<power::testing::GuardCounts> guard_ = std::make_shared<power::testing::GuardCounts>();
  std::atomic<int> slept_{0};
  std::chrono::steady_clock::time_point sleptAt_;
};

TEST_F(PowerRoutesTest, BusyWorkCountsSessionsOnceAndTitlesOnce) {
  busy("fake00000009", "供应商会话");
  busy("fake00000008", "同名");  // listed by the provider too: already seen
  server::Overview ov;
  Row idleWithAgents = busyRow("k4", "s4", "子任务");
  idleWithAgents.status = "idle";
  idleWithAgents.agents = {"explore"};
  Row compacting = busyRow("k5", "s5", "  整理中  ");
  compacting.live = false;
  compacting.compacting = true;
  Row idle = busyRow("k6", "s6", "空闲");
  idle.status = "idle";
  Row waiting = busyRow("k7", std::nullopt, "", "/work/app");
  waiting.status = "waiting";
  ov.sessions = {busyRow("k1", "s1", "同名"), busyRow("k1b", "s1", "同名"),  // one session in two rows
                 busyRow("k2", "s2", "同名"),                               // another with that title
                 busyRow("k3", "", ""), idleWithAgents, compacting, idle, waiting};
  ov.trust = {TrustRow{.pid = 7, .folder = "/srv/x"}, TrustRow{.pid = 8}, TrustRow{.pid = 7}};

  auto [count, titles] = CollectPowerBusy(state(), &ov);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(titles, (std::vector<std::string>{"同名", "进行中的会话", "子任务", "整理中", "/work/app", "新会话 · /srv/x",
                                              "新会话", "供应商会话"}));

  auto none = CollectPowerBusy(state(), nullptr);
  EXPECT_EQ(none.first, 2) << "the providers' own titles count without an overview";
}

TEST_F(PowerRoutesTest, ParseIntFieldTakesIntegralNumbersOnly) {
  struct Case {
    jsx::Value v;
    int64_t want;
    bool ok;
  } cases[] = {
      {jsx::Value(60), 60, true},           {jsx::Value(60.0), 60, true},
      {jsx::Number{"60"}, 60, true},        {jsx::Number{"6e1"}, 60, true},
      {jsx::Number{"60.0"}, 60, true},      {jsx::Number{"60.5"}, 0, false},
      {jsx::Value(0.5), 0, false},          {jsx::Value("60"), 0, false},
      {jsx::Value(), 0, false},             {jsx::Value(true), 0, false},
  };
  for (const Case& c : cases) {
    auto [n, ok] = ParseIntField(c.v);
    EXPECT_EQ(ok, c.ok) << json(c.v);
    if (c.ok) { EXPECT_EQ(n, c.want) << json(c.v); }
  }
}

TEST_F(PowerRoutesTest, ConfigRefusesMalformedFieldsAndSaves) {
  Start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"policy":1})", 400, "睡眠策略格式无效"},
      {R"({"mode":true})", 400, "防睡眠模式格式无效"},
      {R"({"idleMinutes":"60"})", 400, "空闲等待时长格式无效"},
      {R"({"sleepOnIdle":"yes"})", 400, "解除后立即睡眠参数格式无效"},
      {R"({"manualMinutes":1.5})", 400, "手动保持时长格式无效"},
      {R"({"lidAwake":1})", 400, "合盖保持运行参数格式无效"},
      {R"({"mode":"auto","idleMinutes":45})", 400, "空闲等待时长无效，仅支持 30、60 或 120 分钟"},
      {R"({"lidAwake":true})", 400, "仅 Mac 笔记本支持合盖时保持运行"},
      {R"({"lidAwake":false})", 200, ""},
      {R"({"mode":" auto ","idleMinutes":30.0,"policy":null})", 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/power/config", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "error")), c.error) << c.body;
    }
  }
  Answer now = Call("GET", "/api/power");
  ASSERT_EQ(now.status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(now.json(), "mode")), "auto");
  EXPECT_EQ(jsx::Num(jsx::Get(now.json(), "idleMinutes")), 30);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(now.json(), "lidAwake")));
  std::ifstream in(home_ + "/power.json");
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_NE(saved.str().find(R"("mode": "auto")"), std::string::npos) << saved.str();
  EXPECT_NE(saved.str().find(R"("idleMinutes": 30)"), std::string::npos) << saved.str();
}

// Settings that cannot be saved answer why (here a newer file that this
// build may not overwrite), and the host goes on as it was.
TEST_F(PowerRoutesTest, ConfigThatCannotBeSavedAnswersTheCause) {
  const std::string newer = R"({"schemaVersion":3,"mode":{"kind":"auto"}})";
  testkit::WriteAll(home_ + "/power.json", newer);
  NewManager();
  Start();
  const std::string before = json(Call("GET", "/api/power").json());
  Answer a = Call("POST", "/api/power/config", R"({"mode":"manual","manualMinutes":60})");
  EXPECT_EQ(a.status, 500) << a.body;
  const std::string error = jsx::Str(jsx::Get(a.json(), "error"));
  EXPECT_TRUE(error.starts_with("无法保存电源设置：power.json 含高版本格式（schemaVersion=3 > 1）")) << error;
  EXPECT_EQ(json(Call("GET", "/api/power").json()), before);
  EXPECT_EQ(guard_->acquired, guard_->released) << "not kept awake";
  EXPECT_EQ(testkit::ReadAll(home_ + "/power.json"), newer);
}

TEST_F(PowerRoutesTest, AutoModeHoldsWhileBusyAndOverviewCarriesStatus) {
  Start();
  ASSERT_EQ(Call("POST", "/api/power/config", R"({"mode":"auto"})").status, 200);
  busy("fake00000001", "修复登录");
  ASSERT_TRUE(Eventually([&] {
    jsx::Value st = Call("GET", "/api/power").json();
    return jsx::Truthy(jsx::Get(st, "active")) && jsx::Str(jsx::Get(st, "reason")) == "busy";
  }, 10s));
  EXPECT_GE(guard_->acquired.load(), 1);
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Path(Overview(), {"power", "reason"})) == "busy"; }, 10s))
      << json(Overview());
  fake_->SetStatus("fake00000001", "idle");
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(Call("GET", "/api/power").json(), "reason")) == "cooldown"; }, 10s));
  EXPECT_TRUE(jsx::Truthy(jsx::Get(Call("GET", "/api/power").json(), "active")));
  // The change reaches the overview without another session change.
  EXPECT_TRUE(Eventually([&] { return jsx::Str(jsx::Path(Overview(), {"power", "reason"})) == "cooldown"; }, 10s))
      << json(Overview());
}

TEST_F(PowerRoutesTest, SleepRefusesWhileBusyUnlessForced) {
  busy("fake00000001", "修复登录");
  busy("fake00000002", "写文档");
  Start();
  Answer refused = Call("POST", "/api/power/sleep", "{}");
  EXPECT_EQ(refused.status, 409);
  jsx::Value r = refused.json();
  EXPECT_EQ(jsx::Num(jsx::Get(r, "busyCount")), 2);
  EXPECT_EQ(json(jsx::Get(r, "busyTitles")), R"(["修复登录","写文档"])");
  EXPECT_EQ(jsx::Str(jsx::Get(r, "error")), "当前有 2 个进行中或待确认任务，继续将立即让电脑进入睡眠");
  EXPECT_EQ(slept_.load(), 0);

  const auto asked = std::chrono::steady_clock::now();
  Answer first = Call("POST", "/api/power/sleep", R"({"force":true})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"scheduled":true,"delayMs":1000})");
  ASSERT_EQ(Call("POST", "/api/power/sleep", R"({"force":true})").status, 200);  // replaces the first
  ASSERT_TRUE(Eventually([&] { return slept_.load() > 0; }, 5s));
  EXPECT_GE(sleptAt_ - asked, 900ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(slept_.load(), 1) << "a second request replaces the first";
}

TEST_F(PowerRoutesTest, UnlockAndHelperRepliesWithoutAHelper) {
  Start();
  ASSERT_NO_FATAL_FAILURE(PairPhone());
  auto challenge = [&] {
    Wire a = Phone("/api/power/unlock/challenge", "");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  };
  // Not to the admin socket, where the agents run.
  Answer byAdmin = Call("POST", "/api/power/unlock/challenge", "");
  EXPECT_EQ(byAdmin.status, 403);
  EXPECT_EQ(byAdmin.body, R"({"error":"仅限已配对设备"})");
  const int64_t before = power::UnixMillis(std::chrono::system_clock::now());
  jsx::Value c = challenge();
  const std::string nonce = jsx::Str(jsx::Get(c, "nonce"));
  EXPECT_EQ(nonce.size(), 32u);
  const int64_t expires = static_cast<int64_t>(jsx::Num(jsx::Get(c, "expiresAt")));
  EXPECT_GE(expires, before + 60000);
  EXPECT_LE(expires, power::UnixMillis(std::chrono::system_clock::now()) + 60000);

  struct Case {
    std::string name, path, body;
    int status;
    std::string code, error;
  };
  auto with = [](const std::string& nonce, const std::string& password) {
    return R"({"nonce":" )" + nonce + R"( ","password":")" + password + R"("})";
  };
  std::vector<Case> cases = {
      {"unlock", "/api/power/unlock", with(nonce, "hunter2"), 501, "", "当前系统不支持合盖保持运行和远程解锁"},
      {"used up", "/api/power/unlock", with(nonce, "hunter2"), 403, "replay", "解锁凭证已过期或已使用，请重试"},
      {"no nonce", "/api/power/unlock", R"({"password":"x"})", 403, "replay", "解锁凭证已过期或已使用，请重试"},
      {"install local", "/api/power/helper/install", "  ", 501, "", "当前系统不支持合盖保持运行和远程解锁"},
      {"uninstall local", "/api/power/helper/uninstall", "", 501, "", "当前系统不支持合盖保持运行和远程解锁"},
      {"install empty text", "/api/power/helper/install", R"({"password":""})", 403, "replay",
       "解锁凭证已过期或已使用，请重试"},
      {"install bad", "/api/power/helper/install", "[1]", 400, "", "授权请求格式无效"},
      {"install unlockAfter", "/api/power/helper/install", R"({"unlockAfter":"yes"})", 400, "", "授权请求格式无效"},
      {"uninstall bad", "/api/power/helper/uninstall", R"({"password":7})", 400, "", "卸载请求格式无效"},
      {"unlock bad", "/api/power/unlock", "{", 400, "", "解锁请求格式无效"},
  };
  for (const Case& k : cases) {
    Wire a = Phone(k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.body;
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "code")), k.code) << k.name;
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "error")), k.error) << k.name;
  }

  // An empty password uses the challenge up.
  const std::string second = jsx::Str(jsx::Get(challenge(), "nonce"));
  Wire empty = Phone("/api/power/unlock", with(second, ""));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(empty.json(), "code")), "empty_password");
  EXPECT_EQ(jsx::Str(jsx::Get(empty.json(), "error")), "请输入密码");
  EXPECT_EQ(Phone("/api/power/unlock", with(second, "x")).status, 403);

  const std::string third = jsx::Str(jsx::Get(challenge(), "nonce"));
  Wire admin = Phone("/api/power/helper/install", with(third, ""));
  EXPECT_EQ(admin.status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(admin.json(), "error")), "请输入电脑管理员密码");
}

TEST_F(PowerRoutesTest, WithoutAManagerEveryRouteAnswers503) {
  (void)state().power->Close();
  state().power.reset();
  Start();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/power"},
           {"POST", "/api/power/config"},
           {"POST", "/api/power/sleep"},
           {"POST", "/api/power/helper/install"},
           {"POST", "/api/power/helper/uninstall"},
           {"POST", "/api/power/unlock/challenge"},
           {"POST", "/api/power/unlock"}}) {
    Answer a = Call(method, path, "{}");
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, R"({"error":"电脑未响应，请稍后重试"})") << path;
  }
  EXPECT_TRUE(jsx::Get(Overview(), "power").IsAbsent());
}


// The helper as a script: one administrator password ("admin"), an account
// without the right ("user"); installed once asked.
class ScriptedHelper final : public power::HelperClient {
 public:
  Status DisableLidAwake() override { return {}; }
  Status EnableLidAwake(int64_t, power::Duration) override { return {}; }
  Status Install() override {
    installed_ = true;
    return {};
  }
  Status InstallWithPassword(std::span<const char> password) override {
    const std::string_view p(password.data(), password.size());
    if (p == "user") return std::unexpected(power::ErrNotAdmin());
    if (p != "admin") return std::unexpected(power::ErrAdminPasswordWrong());
    installed_ = true;
    return {};
  }
  std::pair<bool, bool> ProbeStatus() override { return {installed_.load(), false}; }
  bool Ready() override { return installed_; }
  Status Uninstall() override {
    installed_ = false;
    return {};
  }
  Status UninstallWithPassword(std::span<const char> password) override {
    if (std::string_view(password.data(), password.size()) != "admin")
      return std::unexpected(power::ErrAdminPasswordWrong());
    installed_ = false;
    return {};
  }
  power::Outcome<void> UnlockScreen(std::span<const char>) override {
    return std::unexpected(power::ErrHelperUnsupported());
  }

 private:
  std::atomic<bool> installed_{false};
};

// The login passwords the scripted screen unlocker knows: "login" unlocks,
// "admin" too (the install's unlock), "open" finds the screen unlocked,
// "frozen" meets a locked account.
power::Outcome<void> scriptedUnlock(std::span<const char> password) {
  const std::string_view p(password.data(), password.size());
  if (p == "login" || p == "admin") return {};
  if (p == "open") return std::unexpected(power::ErrNotLocked());
  if (p == "frozen")
    return std::unexpected(power::Failure::NonCredential({.Code = "account_locked", .Message = "账号已被锁定"}));
  return std::unexpected(power::ErrPasswordWrong());
}

class ScriptedHelperTest : public PhoneTest {
 protected:
  void SetUp() override {
    PairingService::SetUp();
    power::Options o = PowerOptions(state(), home_);
    o.DisableProbes = true;
    o.Guard = power::testing::CountingGuard(std::make_shared<power::testing::GuardCounts>());
    o.SleepNow = [] { return Status{}; };
    o.Helper = std::make_shared<ScriptedHelper>();
    if (!serviceUnlocker_) o.ScreenUnlocker = scriptedUnlock;
    o.Pause = [](power::Duration) {};
    (void)state().power->Close();
    state().power = std::make_unique<power::Manager>(std::move(o));
    Start();
    ASSERT_NO_FATAL_FAILURE(PairPhone());
  }
  std::string nonce() { return jsx::Str(jsx::Get(Phone("/api/power/unlock/challenge", "").json(), "nonce")); }
  std::string with(const std::string& password, std::string extra = "") {
    return R"({"nonce":")" + nonce() + R"(","password":")" + password + "\"" + extra + "}";
  }
  // The service's own screen unlocker in place of the script.
  bool serviceUnlocker_ = false;
};

TEST_F(ScriptedHelperTest, ReplyMatrix) {
  struct Case {
    std::string name, path;
    std::function<std::string()> body;
    int status;
    std::string code;
    bool carriesPower;
  };
  std::vector<Case> cases = {
      {"install, wrong admin", "/api/power/helper/install", [&] { return with("nope"); }, 401, "invalid_credential", true},
      {"install, not an admin", "/api/power/helper/install", [&] { return with("user"); }, 403, "not_admin", false},
      {"unlock before the helper", "/api/power/unlock", [&] { return with("login"); }, 412, "need_helper", false},
      {"install", "/api/power/helper/install", [&] { return with("admin", R"(,"unlockAfter":true)"); }, 200, "", true},
      {"unlock", "/api/power/unlock", [&] { return with("login"); }, 200, "", true},
      {"unlock, wrong", "/api/power/unlock", [&] { return with("nope"); }, 401, "invalid_credential", false},
      {"unlock, account locked", "/api/power/unlock", [&] { return with("frozen"); }, 422, "account_locked", false},
      {"unlock, not locked", "/api/power/unlock", [&] { return with("open"); }, 200, "", true},
      {"uninstall, wrong", "/api/power/helper/uninstall", [&] { return with("nope"); }, 401, "invalid_credential",
       false},
      {"uninstall", "/api/power/helper/uninstall", [&] { return with("admin"); }, 200, "", false},
      {"install locally", "/api/power/helper/install", [] { return std::string(); }, 200, "", true},
  };
  for (const Case& c : cases) {
    Wire a = Phone(c.path, c.body());
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    jsx::Value v = a.json();
    EXPECT_EQ(jsx::Str(jsx::Get(v, "code")), c.code) << c.name;
    EXPECT_EQ(!jsx::Get(v, "power").IsAbsent(), c.carriesPower) << c.name << " " << a.body;
    if (c.name == "install") {
      EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "helperReady"))) << "the status at the top level";
      EXPECT_FALSE(jsx::Truthy(jsx::Get(v, "alreadyUnlocked")));
    }
    if (c.name == "unlock, not locked") { EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "alreadyUnlocked"))); }
    if (c.name == "uninstall") { EXPECT_FALSE(jsx::Truthy(jsx::Get(v, "helperReady"))) << a.body; }
  }
}

// Five wrong passwords lock the phone out; the status it reads tells it
// until when. Another device keeps its way in, and the phone's tries with
// that device's challenge neither use it up nor count.
TEST_F(ScriptedHelperTest, FiveWrongPasswordsLockTheDeviceOut) {
  ASSERT_EQ(Call("POST", "/api/power/helper/install", "").status, 200);
  TestDevice laptop;
  const std::string laptopToken = Pair(laptop, "笔记本");
  auto laptopCall = [&](const std::string& path, const std::string& body) {
    return Signed(laptop, laptopToken, path, body);
  };
  const std::string laptops = jsx::Str(jsx::Get(laptopCall("/api/power/unlock/challenge", "").json(), "nonce"));
  ASSERT_FALSE(laptops.empty());
  const std::string stolen = R"({"nonce":")" + laptops + R"(","password":"nope"})";
  for (int i = 0; i < 6; ++i) {
    Wire w = Phone("/api/power/unlock", stolen);
    EXPECT_EQ(w.status, 403) << w.body;
    EXPECT_EQ(jsx::Str(jsx::Get(w.json(), "code")), "replay");
  }
  Wire last;
  for (int i = 0; i < 5; ++i) last = Phone("/api/power/unlock", with("nope"));
  ASSERT_EQ(last.status, 429) << last.body;
  jsx::Value v = last.json();
  EXPECT_EQ(jsx::Str(jsx::Get(v, "code")), "rate_limited");
  EXPECT_GE(jsx::Num(jsx::Get(v, "retryAfterSec")), 1);
  const double until = jsx::Num(jsx::Get(PhoneGet("/api/power").json(), "unlockLockedUntil"));
  EXPECT_GT(until, 0);
  EXPECT_EQ(jsx::Num(jsx::Get(v, "lockedUntil")), until);
  Wire challenge = Phone("/api/power/unlock/challenge", "");
  EXPECT_EQ(challenge.status, 429);
  EXPECT_EQ(jsx::Num(jsx::Get(challenge.json(), "lockedUntil")), until);

  // The laptop: no lockout to read, its challenge still good, and its own
  // wrong password is its first.
  EXPECT_TRUE(SendWire(Port(false), false, "GET", "/api/power", {CookieHeader(laptopToken)})
                  .json()
                  .AsObject()
                  ->Get("unlockLockedUntil")
                  .IsAbsent());
  Wire ok = laptopCall("/api/power/unlock", R"({"nonce":")" + laptops + R"(","password":"login"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  const std::string next = jsx::Str(jsx::Get(laptopCall("/api/power/unlock/challenge", "").json(), "nonce"));
  Wire wrong = laptopCall("/api/power/unlock", R"({"nonce":")" + next + R"(","password":"nope"})");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
}

// The service's own screen unlocker: the computer manager's helper (the
// scripted native helper) unlocks, and its answers reach the phone as the
// unlock route's replies; wrong passwords count towards the lockout.
class ComputerUnlockTest : public ScriptedHelperTest {
 protected:
  ComputerUnlockTest() {
    env_.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str());
    serviceUnlocker_ = true;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedHelperTest::SetUp());
    ASSERT_EQ(Call("POST", "/api/power/helper/install", "").status, 200);
    // A clipboard read launches the helper.
    ASSERT_EQ(Phone("/api/computer/clipboard", R"({"action":"get"})").status, 200);
    auto h = testsupport::FakeHelper::Attach(home_, 10s);
    ASSERT_TRUE(h) << h.error().message;
    helper_ = std::move(*h);
    ASSERT_TRUE(helper_->UnlockPassword("开门 sesame"));
  }
  Wire unlock(const std::string& password) { return Phone("/api/power/unlock", with(password)); }
  std::unique_ptr<testsupport::FakeHelper> helper_;
};

TEST_F(ComputerUnlockTest, HelperAnswersBecomeReplies) {
  struct Case {
    const char* name;
    testsupport::HelperAnswer answer;
    int times;
    int status;
    std::string code, error;
  } cases[] = {
      {"account locked", {.errorCode = "account_locked", .errorMessage = "账户已被锁定"}, 1, 422, "account_locked",
       "账户已被锁定"},
      {"not on the console", {.errorCode = "session_not_on_console", .errorMessage = "会话不在本机屏幕上"}, 1, 422,
       "session_not_on_console", "会话不在本机屏幕上"},
      {"no password for the helper", {.errorCode = "bad_request", .errorMessage = "缺少密码"}, 1, 400,
       "empty_password", "请输入密码"},
      {"another code", {.errorCode = "internal", .errorMessage = "解锁组件出错"}, 1, 500, "", "解锁组件出错"},
      {"the connection breaks twice", {.silent = true, .hangup = true}, 2, 422, "host_unreachable",
       "电脑未响应，请稍后重试"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(helper_->Answer("session.unlock", c.answer, c.times)) << c.name;
    Wire w = unlock("开门 sesame");
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body;
    EXPECT_EQ(jsx::Str(jsx::Get(w.json(), "code")), c.code) << c.name;
    EXPECT_EQ(jsx::Str(jsx::Get(w.json(), "error")), c.error) << c.name;
  }

  ASSERT_TRUE(helper_->Answer("session.unlock", {.result = R"({"ok":true,"alreadyUnlocked":true,"screenLocked":false})"}));
  Wire already = unlock("开门 sesame");
  ASSERT_EQ(already.status, 200) << already.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(already.json(), "alreadyUnlocked")));

  state().computer->SyncScreenLocked(true);
  Wire opened = unlock("开门 sesame");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(opened.json(), "alreadyUnlocked")));
  EXPECT_FALSE(state().computer->IsScreenLocked());
  auto sent = helper_->Requests();
  ASSERT_TRUE(sent);
  EXPECT_EQ(jsx::Str(jsx::Get(sent->back().params, "secretBase64")), "5byA6ZeoIHNlc2FtZQ==");

  // The helper's "wrong password" is one: five lock the phone out.
  for (int i = 1; i <= 4; ++i) {
    Wire w = unlock("guess");
    EXPECT_EQ(w.status, 401) << w.body;
    EXPECT_EQ(jsx::Str(jsx::Get(w.json(), "code")), "invalid_credential");
    EXPECT_EQ(jsx::Str(jsx::Get(w.json(), "error")), "密码不正确");
  }
  EXPECT_EQ(unlock("guess").status, 429);
}

// The handlers leave no copy of a password in the request's body.
TEST_F(ScriptedHelperTest, TheRawBodyIsWipedWhateverTheOutcome) {
  for (const std::string path : {"/api/power/unlock", "/api/power/helper/install", "/api/power/helper/uninstall"}) {
    for (const std::string& password : {std::string("admin"), std::string("hunter2-secret")}) {
      const ApiRoute* route = state().routes.ByKey("POST", path);
      ASSERT_NE(route, nullptr);
      Request req;
      Reply x(req);
      ReqCtx c{.x = x};
      c.raw = with(password);
      c.body = jsx::Obj({});
      route->handle(state(), c);
      EXPECT_NE(x.status, 0) << path;
      EXPECT_EQ(c.raw.find(password), std::string::npos) << path;
      EXPECT_EQ(c.raw.find_first_not_of('\0'), std::string::npos) << path << " " << x.body;
    }
  }
}

}  // namespace
}  // namespace vesk::server
