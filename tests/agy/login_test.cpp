// The login state of the Antigravity agent against the scripted `agy`: how
// long a status is believed, the single refresh task that others join, the
// classification of the agent's login errors with a loopback stand-in for
// Google's token endpoint, and the quota fetched from `agy usage --json`.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agy/auth.h"
#include "agy/login.h"
#include "agy/quota.h"
#include "agy/runtime.h"
#include "agy/testing.h"
#include "support/loopback_http.h"
#include "testkit/testkit.h"
#include "usage/usage.h"
#include "wait.h"

namespace vesk::agy {
namespace {

using acpruntime::testing::Eventually;
using namespace std::chrono_literals;

class AgyLoginTest : public ::testing::Test {
 protected:
  AgyLoginTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY", FAKE_AGY);
    env_.Set("FAKE_AGY_LOG", tmp_.Path("agy.log"));
    env_.Set("FAKE_AGY_LOGIN", tmp_.Path("login.txt"));
    env_.Set("VESK_TEST_TICK", "20");  // 60 s become 1.2 s, 20 s become 0.4 s
    for (const char* v : {"FAKE_AGY_LOGIN_MS", "FAKE_AGY_USAGE", "VESK_AGY_LOGIN_STATUS", "VESK_AGY_KEYCHAIN",
                          "VESK_AGY_OAUTH_URL", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                          "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      env_.Unset(v);
    ResetLoginStateForTesting();
  }
  ~AgyLoginTest() override { ResetLoginStateForTesting(); }

  void loggedInAs(const std::string& text) { tmp_.Write("login.txt", text); }
  void loggedOut() { std::filesystem::remove(tmp_.Path("login.txt")); }
  int probes() {
    int n = 0;
    std::istringstream in(testkit::ReadAll(tmp_.Path("agy.log")));
    for (std::string line; std::getline(in, line);) n += line.ends_with("argv login --status");
    return n;
  }

  testkit::TempDir tmp_;
  testing::CleanEnv env_;
};

TEST_F(AgyLoginTest, AStatusIsBelievedForItsTimeToLive) {
  struct Case {
    std::string name;
    bool in;
    std::chrono::milliseconds within, after;
  } cases[] = {{"logged in", true, 900ms, 1300ms}, {"logged out", false, 200ms, 500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLoginStateForTesting();
    c.in ? loggedInAs("alice@example.com") : loggedOut();
    const int start = probes();
    EXPECT_EQ(LoggedIn(), c.in);
    std::this_thread::sleep_for(c.within);
    EXPECT_EQ(LoggedIn(), c.in);
    EXPECT_EQ(CachedLoggedIn(nullptr), c.in);
    EXPECT_EQ(probes() - start, 1);
    std::this_thread::sleep_for(c.after - c.within);
    EXPECT_EQ(LoggedIn(), c.in);
    EXPECT_EQ(probes() - start, 2);
  }
  EXPECT_EQ(loginTTLWithRunning(false, true), 0s);
  EXPECT_EQ(loginTTLWithRunning(true, true), loginTTL(true));
}

TEST_F(AgyLoginTest, WhileABrowserLoginRunsALoggedOutStatusIsProbedEveryTime) {
  loggedOut();
  EXPECT_FALSE(LoggedIn());
  SetLoginActiveForTesting(true);
  const int start = probes();
  EXPECT_FALSE(LoggedIn());
  EXPECT_FALSE(LoggedIn());
  EXPECT_EQ(probes() - start, 2);
  EXPECT_FALSE(CachedLoggedIn(nullptr));  // the non-blocking check keeps its 20 s
  EXPECT_EQ(probes() - start, 2);
  SetLoginActiveForTesting(false);
}

TEST_F(AgyLoginTest, ABlockingCheckJoinsTheRunningRefresh) {
  loggedInAs("alice@example.com");
  env_.Set("FAKE_AGY_LOGIN_MS", "300");
  int changes = 0;
  auto done = triggerOrJoinLoginRefresh([&] { ++changes; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(LoggedIn());  // waits for the refresh, probes nothing itself
  EXPECT_EQ(probes(), 1);
  EXPECT_TRUE(done->WaitFor(5s));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(CachedIdentityHash(), usage::AccountHash("agy", "alice@example.com"));
  EXPECT_EQ(CachedAccountFingerprint(nullptr), usage::AccountHash("agy", "alice@example.com"));
}

TEST_F(AgyLoginTest, AnInvalidationDuringARefreshAsksTheSameTaskAgain) {
  loggedInAs("alice@example.com");
  env_.Set("FAKE_AGY_LOGIN_MS", "300");
  auto first = triggerOrJoinLoginRefresh(nullptr);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(100ms);
  ForgetLogin();                          // the running probe's answer is now stale
  loggedInAs("bob@example.com");
  EXPECT_FALSE(CachedLoggedIn(nullptr));  // no status, no credentials file: the passive answer
  auto joined = triggerOrJoinLoginRefresh(nullptr);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined == *first);  // one task
  ASSERT_TRUE(first->WaitFor(5s));
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(CachedIdentityHash(), usage::AccountHash("agy", "bob@example.com"));
  EXPECT_TRUE(PassiveLoggedIn());
}

TEST_F(AgyLoginTest, AgentReportsAndFreshProbes) {
  loggedInAs("exit 0\n");
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(CachedIdentityHash(), "ok");
  EXPECT_TRUE(MarkAuth(false));
  EXPECT_EQ(CachedIdentityHash(), "out");
  EXPECT_FALSE(MarkAuth(false));
  const int before = probes();
  EXPECT_EQ(CachedAccountFingerprint(nullptr), "");  // not probed: starts a refresh
  EXPECT_TRUE(Eventually([&] { return probes() == before + 1; }));

  loggedInAs("exit 3\nalice@example.com");  // the exit code decides, not the text
  FreshIdentity f = ProbeFreshIdentity();
  EXPECT_TRUE(f.ok);
  EXPECT_FALSE(f.loggedIn);
  EXPECT_EQ(f.identity, "out");

  // A changed program path makes the cache count as absent.
  loggedInAs("alice@example.com");
  EXPECT_TRUE(ForceProbeLogin());
  const std::string copy = tmp_.Path("agy2");
  std::filesystem::copy_file(FAKE_AGY, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  env_.Set("VESK_AGY", copy);
  EXPECT_EQ(CachedIdentityHash(), "");
}

TEST_F(AgyLoginTest, TheOverrideNeverRunsTheProgram) {
  env_.Set("VESK_AGY_LOGIN_STATUS", "0");
  EXPECT_FALSE(LoggedIn());
  EXPECT_FALSE(CachedLoggedIn(nullptr));
  EXPECT_FALSE(triggerOrJoinLoginRefresh(nullptr));
  env_.Unset("VESK_AGY_LOGIN_STATUS");
  env_.Unset("VESK_AGY");
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(probes(), 0);
}

// --- Login errors ---------------------------------------------------------------------

class AgyAuthErrorTest : public AgyLoginTest {
 protected:
  void SetUp() override {
    http_ = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req,
                                                    testsupport::HTTPExchange& ex) {
              ++requests_;
              lastMethod_ = req.method;
              ex.Reply(status_.load(), "text/plain", "");
            }).value();
    env_.Set("VESK_AGY_OAUTH_URL", http_->BaseURL() + "/token");
    env_.Set("VESK_AGY_HOME", tmp_.Path("home"));
  }
  acpruntime::RuntimeError rpc(int64_t code, std::string msg) {
    return {.msg = msg, .rpc = jsonrpc::RPCError{.code = code, .message = msg}};
  }

  std::unique_ptr<testsupport::LoopbackHTTP> http_;
  std::atomic<int> status_{503}, requests_{0};
  std::string lastMethod_;
};

TEST_F(AgyAuthErrorTest, LoginErrorsAreToldFromAComputerThatCannotReachGoogle) {
  auto classify = classifyAuthError(googleOAuthReachable);
  struct Case {
    std::string name;
    acpruntime::RuntimeError err;
    bool creds;
    int status;
    bool keep;
    std::string msg;  // empty: passed unchanged
    int requests;
  } cases[] = {
      {"401 with credentials, Google down", rpc(401, "x"), true, 503, true, std::string(kErrNoGoogle), 1},
      {"the proxy refuses", rpc(401, "x"), true, 407, true, std::string(kErrNoGoogle), 1},
      {"a phrase, Google answers 405", rpc(-32603, "Invalid_Grant: token revoked"), true, 405, false,
       std::string(kErrNotLoggedIn), 1},
      {"-32000 without credentials", rpc(-32000, "x"), false, 503, false, std::string(kErrNotLoggedIn), 0},
      {"another agent error", rpc(-32603, "model overloaded"), true, 503, false, "", 0},
      {"not a JSON-RPC error", acpruntime::RuntimeError::Plain("unauthorized: process ended"), true, 503,
       false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_.Path("home"));
    if (c.creds) tmp_.Write("home/oauth_creds.json", R"({"refresh_token":"r"})");
    status_ = c.status;
    requests_ = 0;
    auto [keep, mapped] = classify(c.err);
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(mapped ? mapped->msg : "", c.msg);
    if (mapped && c.keep) {
      EXPECT_EQ(mapped->code, 502);
    }
    EXPECT_EQ(requests_.load(), c.requests);
  }
  EXPECT_EQ(lastMethod_, "HEAD");
}

TEST_F(AgyAuthErrorTest, TheProbeTakesTheProxyOfTheRightVariable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    ProxyChoice want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:2"}, {"NO_PROXY", "127.0.0.1"}},
       {.proxy = "http://s:1", .noProxy = "127.0.0.1"}},
      {{{"all_proxy", "a:2"}}, {.proxy = "http://a:2"}},
      {{{"ALL_PROXY", "::bad::"}}, {.ok = false}},
      {{{"http_proxy", "http://h:3"}}, {.proxy = "http://h:3"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "http_proxy", "NO_PROXY"})
      env_.Unset(v);
    for (const auto& [k, v] : c.vars) env_.Set(k, v);
    ProxyChoice got = chooseProxy();
    EXPECT_EQ(got.proxy, c.want.proxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.ok, c.want.ok);
  }
  // A proxy that does not answer makes Google unreachable; NO_PROXY lets the
  // loopback endpoint through.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "http_proxy", "NO_PROXY"})
    env_.Unset(v);
  status_ = 204;
  EXPECT_TRUE(googleOAuthReachable(agent::Ctx::Background().WithTimeout(2s)));
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:9");
  env_.Set("NO_PROXY", "127.0.0.1");
  EXPECT_TRUE(googleOAuthReachable(agent::Ctx::Background().WithTimeout(2s)));
  env_.Unset("NO_PROXY");
  EXPECT_FALSE(googleOAuthReachable(agent::Ctx::Background().WithTimeout(2s)));
}

// --- The quota cache ------------------------------------------------------------------

TEST_F(AgyLoginTest, TheQuotaComesFromTheUsageReportWithTheAccount) {
  loggedInAs("Signed in as alice@example.com");
  tmp_.Write("usage.json",
             R"({"command":{"data":{"groups":[{"buckets":[{"id":"gemini-5h","remaining_fraction":0.5}]}]}}})");
  env_.Set("FAKE_AGY_USAGE", tmp_.Path("usage.json"));
  std::atomic<int> changes{0};
  QuotaCache q([&] { ++changes; });
  EXPECT_TRUE(q.NeedsImmediateRefresh());
  EXPECT_TRUE(q.Quotas().empty());  // starts the fetch, answers at once
  q.WaitIdleForTesting();
  std::vector<usage::ProviderQuota> got = q.Quotas();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Account, usage::AccountHash("agy", "alice@example.com"));
  EXPECT_EQ(got[0].Limits.at(0).Used, 50);
  EXPECT_FALSE(q.NeedsImmediateRefresh());
  EXPECT_GE(changes.load(), 1);

  // A failed fetch keeps what was shown and asks for an immediate retry.
  std::filesystem::remove(tmp_.Path("usage.json"));
  for (int i = 0; i < 3; ++i) q.TriggerSoon();  // one fetch after the quiet time
  EXPECT_TRUE(Eventually([&] { return q.NeedsImmediateRefresh(); }));
  q.WaitIdleForTesting();
  EXPECT_EQ(q.Snapshot().size(), 1u);
  int usageRuns = 0;
  std::istringstream in(testkit::ReadAll(tmp_.Path("agy.log")));
  for (std::string line; std::getline(in, line);) usageRuns += line.ends_with("argv usage --json");
  EXPECT_EQ(usageRuns, 2);

  const int before = changes.load();
  q.Reset();
  EXPECT_TRUE(q.Snapshot().empty());
  EXPECT_EQ(changes.load(), before + 1);
}

}  // namespace
}  // namespace vesk::agy
