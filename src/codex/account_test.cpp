/*
 * Runs the account part of the runtime against a scripted Codex, from pure formatting up to login,
 * logout and quota reads. The Account fixture gives each runtime its own Codex home, where small
 * files steer the fake program and variables in fake.extra steer the fake app-server. Changes
 * reach a test through a counter guarded by a mutex, so background work is awaited by condition
 * and not by sleeping. The last tests cover what happens to open threads when the login changes,
 * and which error texts count as login or quota trouble.
 */
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "codex/runtime.h"
#include "codex/testing.h"

namespace vesk::codex {

// Both functions are defined outside the anonymous namespace of account.cpp, so a declaration is
// enough to call them here.
std::string windowLabel(int64_t minutes);
std::vector<usage::ProviderQuota> formatRateLimitsQuota(const std::optional<RateLimitSnapshot>& snap,
                                                       const std::optional<AccountInfo>& account);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RateLimits, WindowLabels) {
  // 39999 and 40320 lie on both sides of the 40000 limit: the first falls through to minutes, the
  // second is caught earlier by the whole-week rule. 44640 is 31 days and still reads "30d".
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, ""},       {-5, ""},       {300, "5h"},    {10080, "7d"},    {20160, "14d"},
      {40320, "28d"}, {43200, "30d"}, {44640, "30d"}, {2880, "2d"},     {90, "90m"},
      {39999, "39999m"}};
  for (const auto& [m, want] : cases) EXPECT_EQ(windowLabel(m), want) << m;
}

TEST(RateLimits, QuotaRow) {
  // The blanks and the capital check that the plan is trimmed and lowercased.
  RateLimitSnapshot s{.planType = " Plus "};
  EXPECT_TRUE(formatRateLimitsQuota(s, std::nullopt).empty());  // no window, no row
  EXPECT_TRUE(formatRateLimitsQuota(std::nullopt, std::nullopt).empty());
  s.primary = RateLimitWindow{.usedPercent = 12.5, .windowDurationMins = 300, .resetsAt = 1767200000};
  // Neither length nor reset time is given, so the label has to come from the "7d" fallback and
  // the reset has to stay 0.
  s.secondary = RateLimitWindow{.usedPercent = 40};
  auto rows = formatRateLimitsQuota(s, AccountInfo{.type = "chatgpt", .email = "a@b.c"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Provider, "openai");
  EXPECT_EQ(rows[0].Name, "Codex");
  EXPECT_EQ(rows[0].Plan, "plus");
  EXPECT_EQ(rows[0].Account, usage::AccountHash("codex", "a@b.c"));
  ASSERT_EQ(rows[0].Limits.size(), 2u);
  EXPECT_EQ(rows[0].Limits[0], (usage::Limit{.Label = "5h", .Used = 12.5, .Resets = 1767200000000.0}));
  EXPECT_EQ(rows[0].Limits[1], (usage::Limit{.Label = "7d", .Used = 40, .Resets = 0}));
  EXPECT_EQ(formatRateLimitsQuota(s, std::nullopt)[0].Account, "");
}

// A runtime on the scripted app-server whose Codex home is its own.
struct Account {
  // The fake and the environment are declared before the runtime, so they outlive it on
  // destruction.
  scripted::FakeCodex fake{"ok"};
  testkit::ScopedEnv env;
  Runtime rt;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;

  Account() {
    env.Set("CODEX_HOME", fake.tmp.path().c_str());
    // A key of the developer's own shell would count as a login and enter the fingerprint.
    env.Set("OPENAI_API_KEY", nullptr);
    // StartLoginWithMode in "system" mode would otherwise open a real browser.
    env.Set("VESK_NO_BROWSER", "1");
    rt.SetStartEnv(fake.extra);
    rt.SetChangeHandler([this] {
      std::lock_guard lk(mu);
      ++changes;
      cv.notify_all();
    });
  }
  // Hands over fake.extra again after a test has changed it; the tests do this before the
  // app-server first starts.
  void restart() { rt.SetStartEnv(fake.extra); }
  std::string path(const std::string& name) const { return (fs::path(fake.tmp.path()) / name).string(); }
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  // `seen` has to be read before the action that is awaited. A change that arrives before the wait
  // begins then still satisfies the condition. Gives false after 20 s.
  bool waitChange(int seen) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return changes > seen; });
  }
};

std::string failText(const ClientError& e) { return ErrorStatus(e).second; }

TEST(CodexAccount, FingerprintAndPassiveLogin) {
  Account a;
  EXPECT_EQ(DiskAuthFingerprint(), "");
  EXPECT_FALSE(a.rt.PassiveLoggedIn());
  a.write("auth.json", "{}");  // two bytes: no login
  EXPECT_FALSE(a.rt.PassiveLoggedIn());
  std::string one = DiskAuthFingerprint();
  EXPECT_TRUE(one.starts_with("disk:"));
  // Five characters of prefix and two hex digits for each of eight digest bytes.
  EXPECT_EQ(one.size(), 5u + 16);
  // Three bytes, one more than "{}", which is just enough to count as a login.
  a.write("auth.json", "{ }");
  EXPECT_TRUE(a.rt.PassiveLoggedIn());
  std::string two = DiskAuthFingerprint();
  EXPECT_NE(one, two);
  a.env.Set("OPENAI_API_KEY", " sk-test ");
  EXPECT_NE(DiskAuthFingerprint(), two);
  fs::remove(a.path("auth.json"));
  // With the file gone, the key in the environment has to suffice alone.
  EXPECT_TRUE(a.rt.PassiveLoggedIn());
}

// No app-server runs here, so the answers come from `codex login status`, which the file logged_in
// turns to yes.
TEST(CodexAccount, LoginStatusWithoutAnAppServer) {
  Account a;
  auto ctx = agent::Ctx::Background();
  EXPECT_FALSE(a.rt.LoggedIn(ctx));  // known logged out now
  a.write("logged_in", "");
  EXPECT_FALSE(a.rt.LoggedIn(ctx));  // still fresh for 20 s
  // RefreshAccount skips the cache that made the line above say no.
  EXPECT_TRUE(a.rt.RefreshAccount(ctx));
  EXPECT_TRUE(a.rt.LoggedIn(ctx));
  EXPECT_TRUE(a.rt.CachedLoggedIn());
  EXPECT_EQ(a.rt.currentClient(), nullptr);  // checked without starting Codex
}

TEST(CodexAccount, LogoutOutputIsMaskedAndCut) {
  struct C {
    const char* how;
    std::string want;
  };
  // Three kinds of failing output: a credential to be masked, a text cut after 160 characters, and
  // silence, which gets the general message.
  const std::vector<C> cases = {
      {"leak", "退出 Codex 登录失败：error: could not remove OPENAI_API_KEY=*** from the keyring"},
      {"long", "退出 Codex 登录失败：" + std::string(160, 'x') + "…"},
      {"silent", "退出 Codex 登录失败，请重试"},
  };
  for (const auto& c : cases) {
    Account a;
    a.write("logout_mode", c.how);
    auto r = a.rt.Logout(agent::Ctx::Background());
    ASSERT_FALSE(r) << c.how;
    EXPECT_EQ(ErrorStatus(r.error()).first, 502) << c.how;
    EXPECT_EQ(failText(r.error()), c.want) << c.how;
  }
  {
    // The caller's end ends the program too.
    Account a;
    a.write("logout_mode", "hang");
    // The token is stopped before the call, so the result must be the 409 of a cancelled call and
    // not the 502 of a failed program.
    std::stop_source stop;
    stop.request_stop();
    auto r = a.rt.Logout(agent::Ctx{.stop = stop.get_token()});
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorStatus(r.error()), std::make_pair(409, std::string("操作已取消")));
  }
  Account a;
  a.write("logged_in", "");
  auto ctx = agent::Ctx::Background();
  EXPECT_TRUE(a.rt.LoggedIn(ctx));
  int seen = a.changes;
  ASSERT_TRUE(a.rt.Logout(ctx));
  // Logout notifies before it returns, so the counter can be compared without waiting.
  EXPECT_GT(a.changes, seen);
  EXPECT_FALSE(fs::exists(a.path("logged_in")));
  EXPECT_FALSE(a.rt.CachedLoggedIn());  // known logged out at once
}

TEST(CodexAccount, AccountOfTheAppServerAndLoginStart) {
  Account a;
  a.fake.extra["FAKE_CODEX_ACCOUNT"] = R"({"type":"chatgpt","email":"Me@Example.com","planType":"plus"})";
  // Plain http has to be refused by the address check.
  a.fake.extra["FAKE_CODEX_LOGIN_URL"] = "http://auth.openai.com/oauth";
  a.restart();
  auto ctx = agent::Ctx::Background();
  // Started first so that LoggedIn is answered by the app-server and not by the command line.
  ASSERT_TRUE(a.rt.ensureClient(ctx));
  EXPECT_TRUE(a.rt.LoggedIn(ctx));

  // An unknown mode fails before the app-server is asked for a login.
  EXPECT_EQ(failText(a.rt.StartLoginWithMode(ctx, "tv").error()), "不支持的登录打开方式");
  auto bad = a.rt.StartLoginWithMode(ctx, "remote");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorStatus(bad.error()), (std::pair<int, std::string>{502, "Codex 返回了不受信任的登录地址"}));
  EXPECT_EQ(a.rt.ActiveLoginURL(), "");
}

// An app-server that needs no login (an API key, or a model provider of
// config.toml) has no account: that is logged in, with no quota to read.
TEST(CodexAccount, NoAccountAndNoLoginNeeded) {
  Account a;
  // probeAccount turns "no account, none needed" into an account of type apiKey, and that type is
  // what makes Quotas return nothing.
  a.fake.extra["FAKE_CODEX_REQUIRES_AUTH"] = "0";
  a.restart();
  auto ctx = agent::Ctx::Background();
  ASSERT_TRUE(a.rt.ensureClient(ctx));
  EXPECT_TRUE(a.rt.LoggedIn(ctx));
  EXPECT_TRUE(a.rt.CachedLoggedIn());
  EXPECT_TRUE(a.rt.Quotas(ctx).empty());
}

TEST(CodexAccount, LoginInFlightAndItsAddress) {
  Account a;
  // The blanks around the address, like those around the mode below, check the trimming.
  a.fake.extra["FAKE_CODEX_LOGIN_URL"] = " https://auth.openai.com/oauth/authorize?x=1 ";
  a.restart();
  auto ctx = agent::Ctx::Background();
  auto link = a.rt.StartLoginWithMode(ctx, " System ");
  ASSERT_TRUE(link) << failText(link.error());
  EXPECT_EQ(*link, "https://auth.openai.com/oauth/authorize?x=1");
  EXPECT_EQ(a.rt.ActiveLoginURL(), *link);
  // Logged out per the app-server: the in-flight login keeps being re-checked.
  EXPECT_FALSE(a.rt.LoggedIn(ctx));
  // A logged-out answer does not end the login in flight; only an account or a reset does.
  EXPECT_EQ(a.rt.ActiveLoginURL(), *link);
}

TEST(CodexAccount, QuotaRowsFromTheAppServer) {
  Account a;
  // Both forms are given with different numbers, so the rows show which was used: the entry under
  // "codex" must win, with plan Pro and 30%.
  a.fake.extra["FAKE_CODEX_RATELIMITS"] = R"({
    "rateLimits":{"planType":"free","primary":{"usedPercent":1,"windowDurationMins":300}},
    "rateLimitsByLimitId":{"codex":{"planType":"Pro","primary":{"usedPercent":30,"windowDurationMins":300,"resetsAt":100},
                                    "secondary":{"usedPercent":5,"windowDurationMins":10080}}}})";
  a.restart();
  auto ctx = agent::Ctx::Background();
  // Read before Quotas starts the background task, as waitChange requires.
  int seen = a.changes;
  EXPECT_TRUE(a.rt.Quotas(ctx).empty());  // the first call only starts the read
  ASSERT_TRUE(a.waitChange(seen));
  auto rows = a.rt.Quotas(ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Plan, "pro");
  ASSERT_EQ(rows[0].Limits.size(), 2u);
  EXPECT_EQ(rows[0].Limits[0].Used, 30);
  // 100 seconds become 100000 milliseconds.
  EXPECT_EQ(rows[0].Limits[0].Resets, 100000);
  EXPECT_EQ(rows[0].Limits[1].Label, "7d");
  // The refreshing flag is cleared under the same lock that stores the limits, before the
  // notification, so this cannot see a read still marked as running.
  EXPECT_FALSE(a.rt.NeedsRateLimitsRefresh());

  // A pushed snapshot with only a secondary window keeps the primary one.
  a.rt.handleNotification("account/rateLimits/updated",
                          R"({"rateLimits":{"secondary":{"usedPercent":9,"windowDurationMins":10080}}})");
  rows = a.rt.CachedQuotas(ctx);
  ASSERT_EQ(rows.size(), 1u);
  // The stored primary window survives and only the secondary one moves from 5 to 9.
  EXPECT_EQ(rows[0].Limits[0].Used, 30);
  EXPECT_EQ(rows[0].Limits[1].Used, 9);
}

TEST(CodexLoginChange, BusyThreadsKeepTheOldAppServerUntilTheirTurnEnds) {
  Account a;
  std::vector<std::string> logs;
  // The log shares the fixture's mutex and condition variable, so the test can wait for a line
  // written by the runtime.
  a.rt.SetLogger([&](std::string line) {
    std::lock_guard lk(a.mu);
    logs.push_back(std::move(line));
    a.cv.notify_all();
  });
  auto ctx = agent::Ctx::Background();
  auto first = a.rt.ensureClient(ctx).value();
  auto idle = a.rt.openSession("thread-idle-1", "/w");
  auto busy = a.rt.openSession("thread-busy-1", "/w");
  {
    std::lock_guard lk(busy->mu);
    // Set by hand in place of a running turn; this is what separates the two threads when the
    // login changes.
    busy->status = "busy";
  }
  // One thread is let go and one is kept for its turn.
  EXPECT_EQ(a.rt.RecycleAfterAuthChange(), (std::pair{1, 1}));
  EXPECT_FALSE(a.rt.Has("thread-idle-1"));
  EXPECT_TRUE(a.rt.Has("thread-busy-1"));
  EXPECT_EQ(a.rt.currentClient(), first);  // kept for the busy thread
  {
    std::lock_guard lk(busy->mu);
    EXPECT_TRUE(busy->staleAuth);
    busy->status = "idle";
  }
  // Stands for the end of the turn. With the last busy thread finished, the old app-server can go,
  // which the log line reports.
  a.rt.onSessionTurnIdle(busy);
  {
    std::unique_lock lk(a.mu);
    ASSERT_TRUE(a.cv.wait_for(lk, 20s, [&] { return !logs.empty(); }));
    EXPECT_EQ(logs.back(), "Codex 全部进行中会话已结束，自动回收旧登录态共享进程");
  }
  EXPECT_FALSE(a.rt.Has("thread-busy-1"));
  EXPECT_EQ(a.rt.currentClient(), nullptr);
  EXPECT_EQ(a.rt.RecycleIfAuthChanged(), (std::pair{0, 0}));  // no app-server, nothing to do
}

TEST(CodexLoginChange, LoginAndQuotaPhrases) {
  for (const char* yes : {"Unauthorized", "status 429 from server", "{\"code\": 401}", "已达额度上限",
                          "unexpected status 401 Unauthorized", "rate_limit_exceeded", "已达 Codex 额度上限"})
    EXPECT_TRUE(Runtime::isAuthOrQuotaError(yes)) << yes;
  // The digits 401 and 429 alone must not match: they appear here inside longer numbers, as a line
  // number and as a count of files.
  for (const char* no : {"", "  ", "file not found", "port 14290", "4012 items", "syntax error at line 401 of a.py",
                         "wrote 429 files"})
    EXPECT_FALSE(Runtime::isAuthOrQuotaError(no)) << no;
}

}  // namespace
}  // namespace vesk::codex
