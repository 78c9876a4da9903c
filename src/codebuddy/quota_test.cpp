#include "codebuddy/quota.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "codebuddy/test_fixture.h"
#include "support/loopback_http.h"

namespace vesk::codebuddy {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

int64_t ms(int y, int mo, int d, int h, int mi, int s, int offsetHours) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return (static_cast<int64_t>(::timegm(&tm)) - offsetHours * 3600) * 1000;
}

TEST(QuotaTimesTest, FormsOfTimes) {
  const int64_t noon = ms(2026, 3, 4, 12, 0, 0, 0);
  struct Case {
    std::string text;
    bool reply;
    int64_t want;
  } cases[] = {
      {"2026-03-04T12:00:00Z", false, noon},
      {" 2026-03-04T20:00:00.250+08:00 ", false, noon + 250},
      {"2026-03-04 20:00:00", false, noon},  // UTC+8
      {"2026-03-04T20:00:00", true, noon},
      {"2026-03-04T20:00:00", false, 0},  // the form with T only in replies
      {"1772625600", false, noon},
      {"1772625600000", false, noon},
      {"1772625600.9", false, noon},
      {"-5", false, 0},
      {"0x6999", false, 0},
      {"inf", true, 0},
      {"2026-02-30 10:00:00", true, 0},
      {"soon", true, 0},
      {"", true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTimeText(c.text, c.reply), c.want) << c.text;
}

TEST(QuotaRulesTest, VendorDomainsAndBaseAddresses) {
  testkit::ScopedEnv env;
  for (const char* v : {"VESK_CODEBUDDY_API_BASE", "VESK_CODEBUDDY_AUTH_FILE", "VESK_CODEBUDDY_HOME"}) env.Set(v, nullptr);
  struct DomainCase {
    std::string domain, host;
  } domains[] = {
      {"https://api.codebuddy.ai/", "api.codebuddy.ai"},
      {"  COPILOT.Tencent.com ", "copilot.tencent.com"},
      {"codebuddy.cn", "codebuddy.cn"},
      {"api.codebuddy.ai:8443", ""},
      {"user@api.codebuddy.ai", ""},
      {"api..codebuddy.ai", ""},
      {".codebuddy.ai", ""},
      {"evilcodebuddy.ai", ""},
      {"codebuddy.ai.evil.com", ""},
      {"api.codebuddy.ai/path", ""},
      {"", ""},
  };
  for (const DomainCase& c : domains) EXPECT_EQ(isAllowedCodeBuddyDomain(c.domain), c.host) << c.domain;

  struct EnvCase {
    std::string base;
    bool allowed;
  } bases[] = {
      {"http://127.0.0.1:9911", true},    {"https://localhost/", true},      {"http://[::1]:80", true},
      {"http://127.8.9.1", true},         {"http://user@127.0.0.1", false},  {"ftp://127.0.0.1", false},
      {"https://billing.example.com", false}, {"http://10.0.0.1", false},    {"localhost:80", false},
  };
  for (const EnvCase& c : bases) EXPECT_EQ(allowEnvCodeBuddyAPIBase(c.base), c.allowed) << c.base;

  auto resolved = [](std::string_view explicitBase, std::string_view domain) {
    auto r = resolveBaseURL(explicitBase, domain);
    return r ? r->base + " " + r->xDomain : std::string("none");
  };
  EXPECT_EQ(resolved("", "https://api.codebuddy.ai/"), "https://api.codebuddy.ai api.codebuddy.ai");
  EXPECT_EQ(resolved("", "billing.example.com"), "none");
  EXPECT_EQ(resolved("http://127.0.0.1:1/", ""), std::string("http://127.0.0.1:1 ") + std::string(kDefaultBillingHost));
  env.Set("VESK_CODEBUDDY_API_BASE", "http://127.0.0.1:9911//");
  EXPECT_EQ(resolved("", "api.codebuddy.ai"), "http://127.0.0.1:9911 api.codebuddy.ai");
  env.Set("VESK_CODEBUDDY_API_BASE", "https://billing.example.com");
  EXPECT_EQ(resolved("", "api.codebuddy.ai"), "https://api.codebuddy.ai api.codebuddy.ai");  // ignored
  env.Set("VESK_CODEBUDDY_HOME", "/cb");
  EXPECT_EQ(resolved("", "api.codebuddy.ai"), "https://billing.example.com api.codebuddy.ai");
}

using QuotaFileTest = CodeBuddyTest;

TEST_F(QuotaFileTest, LoginFileAndItsPlace) {
  const auto now = SysClock::time_point(std::chrono::milliseconds(ms(2026, 3, 4, 12, 0, 0, 0)));
  struct Case {
    std::string name, content;
    bool ok;
    std::string user;
    bool enterprise;
  } cases[] = {
      {"seconds", R"({"auth":{"accessToken":" t ","expiresAt":1772629200},"account":{"uid":42}})", true, "42", false},
      {"milliseconds", R"({"auth":{"accessToken":"t","expiresAt":1772629200000}})", true, "", false},
      {"expired", R"({"auth":{"accessToken":"t","expiresAt":1772625600}})", false, "", false},
      {"text expiry", R"({"auth":{"accessToken":"t","expiresAt":"2026-03-04 19:59:59"}})", false, "", false},
      {"unreadable expiry", R"({"auth":{"accessToken":"t","expiresAt":"later"}})", true, "", false},
      {"no token", R"({"auth":{"accessToken":"  "}})", false, "", false},
      {"enterprise", R"({"auth":{"accessToken":"t"},"account":{"enterpriseId":"e1","type":"Team","uniqueUserId":" u "}})",
       true, "u", true},
      {"personal type", R"({"auth":{"accessToken":"t"},"account":{"enterpriseId":"e1","type":"PERSONAL"}})", true, "", false},
      {"mark wins", R"({"auth":{"accessToken":"t"},"account":{"enterpriseId":"e1","isCurrentOneIdEnterprise":false,"uid":true,"uin":"9"}})",
       true, "9", false},
      {"not an object", R"(["auth"])", false, "", false},
  };
  for (const Case& c : cases) {
    auto creds = readAuthCredentials(home_.Write("login.info", c.content), now);
    ASSERT_EQ(creds.has_value(), c.ok) << c.name;
    if (!creds) continue;
    EXPECT_EQ(creds->userID, c.user) << c.name;
    EXPECT_EQ(isEnterprise(*creds), c.enterprise) << c.name;
    EXPECT_EQ(creds->domain, kDefaultBillingHost) << c.name;
  }
  EXPECT_FALSE(readAuthCredentials(home_.Write("big.info", std::string(524289, ' ')), now));
  EXPECT_FALSE(readAuthCredentials(home_.path(), now));

  // Its place: the override, else the data folder unless agent folders are moved.
  EXPECT_EQ(resolveAuthFile(), home_.path() + "/.local/share/" + std::string(kIDEAuthFile));
  env_.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(resolveAuthFile(), "/xdg/" + std::string(kIDEAuthFile));
  env_.Set("CODEBUDDY_HOME", "/cb");
  EXPECT_EQ(resolveAuthFile(), "");
  env_.Set("VESK_CODEBUDDY_AUTH_FILE", " /ide.info ");
  EXPECT_EQ(resolveAuthFile(), "/ide.info");
  env_.Set("VESK_CODEBUDDY_AUTH_FILE", nullptr);
  env_.Set("CODEBUDDY_HOME", nullptr);
  env_.Set("VESK_HOME", home_.Path("vesk").c_str());
  EXPECT_EQ(resolveAuthFile(), "");
}

TEST(QuotaReplyTest, EnterpriseReplies) {
  auto limitOf = [](std::string_view body) -> std::optional<usage::Limit> {
    auto q = parseEnterpriseUsageResponse(body);
    if (!q) return std::nullopt;
    EXPECT_EQ(q->Provider, "codebuddy");
    EXPECT_EQ(q->Name, "WorkBuddy");
    EXPECT_EQ(q->Plan, "");
    EXPECT_EQ(q->Limits.size(), 1u);
    return q->Limits.at(0);
  };
  auto unlimited = limitOf(R"({"code":0,"data":{"limitNum":-1,"cycleResetTime":"2026-04-01 00:00:00"}})");
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(unlimited->Unlimited);
  EXPECT_FALSE(unlimited->Remaining);
  EXPECT_EQ(unlimited->Resets, ms(2026, 4, 1, 0, 0, 0, 8));
  EXPECT_EQ(unlimited->Label, "credits");
  EXPECT_EQ(unlimited->Unit, "credits");

  auto over = limitOf(R"({"data":{"limitNum":100,"usedNum":120}})");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Remaining, 0);
  EXPECT_EQ(over->Total, 100);
  EXPECT_EQ(over->Used, 100);
  auto part = limitOf(R"({"code":0,"data":{"limit_num":300,"credit":100.5,"usedNum":1}})");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Remaining, 199.5);
  EXPECT_EQ(part->Used, 34);  // 33.5 rounds away from zero

  for (std::string_view none : {R"({"code":1,"data":{"limitNum":1}})", R"({"code":0,"data":null})",
                                R"({"code":0,"data":{"usedNum":1}})", R"({"code":0,"data":"x"})", "not json", ""})
    EXPECT_FALSE(parseEnterpriseUsageResponse(none)) << none;
}

TEST(QuotaReplyTest, PersonalReplies) {
  const int64_t now = ms(2026, 3, 4, 12, 0, 0, 0);
  auto q = parsePersonalResourceResponse(R"({"code":0,"data":{"packages":[
      {"cycleRemainCapacity":30,"cycleTotalCapacity":100,"cycleResetTime":"2026-03-10 00:00:00"},
      {"cycle_remain_capacity":0,"cycle_total_capacity":50,"resetTime":"2026-03-05 00:00:00"},
      {"cycleRemainCapacity":500,"cycleTotalCapacity":500,"status":" Cancelled "},
      {"cycleRemainCapacity":500,"cycleTotalCapacity":500,"isExpired":true},
      {"cycleRemainCapacity":500,"cycleTotalCapacity":500,"valid":false},
      {"cycleRemainCapacity":500,"cycleTotalCapacity":500,"expireTime":"2026-03-01 00:00:00"},
      {"cycleRemainCapacity":0,"cycleTotalCapacity":0},
      {"cycleRemainCapacity":-3,"cycleTotalCapacity":0,"status":7}
  ]}})",
                                         now);
  ASSERT_TRUE(q);
  const usage::Limit& l = q->Limits.at(0);
  EXPECT_EQ(l.Remaining, 30);
  EXPECT_EQ(l.Total, 150);
  EXPECT_EQ(l.Used, 80);
  EXPECT_EQ(l.Resets, ms(2026, 3, 5, 0, 0, 0, 8));  // the earliest coming reset
  EXPECT_EQ(q->Plan, "free");

  auto past = parsePersonalResourceResponse(R"({"data":{"isPaidUser":true,"packages":[
      {"cycleRemainCapacity":5,"cycleResetTime":"2026-01-01 00:00:00"},
      {"cycleRemainCapacity":5,"cycleEndTime":"2026-02-01 00:00:00"}]}})",
                                            now);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->Limits.at(0).Resets, ms(2026, 2, 1, 0, 0, 0, 8));  // all past: the latest
  EXPECT_EQ(past->Limits.at(0).Remaining, 10);
  EXPECT_FALSE(past->Limits.at(0).Total);
  EXPECT_EQ(past->Plan, "");

  EXPECT_FALSE(parsePersonalResourceResponse(R"({"code":0,"data":{"packages":[]}})", now));
  EXPECT_FALSE(parsePersonalResourceResponse(R"({"code":0,"data":{"packages":[{"status":"deleted","cycleRemainCapacity":1}]}})", now));
}

// The vendor's billing service on loopback: answers every request as
// `reply` says, and holds answers while `hold` is set.
class FakeBilling {
 public:
  FakeBilling() {
    http_ = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req, testsupport::HTTPExchange& ex) {
              std::unique_lock lock(mu_);
              requests_.push_back(req);
              cv_.notify_all();
              cv_.wait(lock, [&] { return !hold_; });
              const int status = status_;
              const std::string body = body_;
              lock.unlock();
              ex.Reply(status, "application/json", body);
            }).value();
  }
  ~FakeBilling() {
    Release();
    http_.reset();
  }
  std::string Base() const { return http_->BaseURL(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until `n` requests arrived; false after 5 s.
  bool WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return requests_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  testsupport::HTTPRequest Last() {
    std::lock_guard lock(mu_);
    return requests_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<testsupport::HTTPRequest> requests_;  // guarded by mu_
  bool hold_ = false;                                // guarded by mu_
  int status_ = 200;                                 // guarded by mu_
  std::string body_;                                 // guarded by mu_
  std::unique_ptr<testsupport::LoopbackHTTP> http_;
};

std::string personal(int remain, int total) {
  return R"({"code":0,"data":{"isPaidUser":true,"packages":[{"cycleRemainCapacity":)" + std::to_string(remain) +
         R"(,"cycleTotalCapacity":)" + std::to_string(total) + "}]}}";
}

class QuotaCacheTest : public CodeBuddyTest {
 protected:
  void SetUp() override {
    CodeBuddyTest::SetUp();
    install("off");  // only the explicit login file lets the cache query
    authFile_ = home_.Write("ide.info", R"({"auth":{"accessToken":"tok-SECRET-1","domain":"api.codebuddy.ai"},
                                          "account":{"uid":"u-7"}})");
    billing_.Answer(200, personal(30, 100));
  }
  std::unique_ptr<QuotaCache> newCache() {
    return std::make_unique<QuotaCache>(QuotaCache::Options{.onChange = [this] { ++changes_; },
                                                           .apiBase = billing_.Base(),
                                                           .authFile = authFile_,
                                                           .now = [this] { return now_.load(); }});
  }
  std::vector<usage::ProviderQuota> quotas(QuotaCache& c) { return c.Quotas(agent::Ctx::Background()); }
  void advance(std::chrono::seconds d) { now_ = now_.load() + d; }
  double remaining(const std::vector<usage::ProviderQuota>& q) { return q.at(0).Limits.at(0).Remaining.value_or(-1); }
  bool waitChanges(int n) {
    for (int i = 0; i < 500 && changes_ < n; ++i) std::this_thread::sleep_for(10ms);
    return changes_ >= n;
  }

  FakeBilling billing_;
  std::string authFile_;
  std::atomic<SysClock::time_point> now_{SysClock::time_point(std::chrono::seconds(1'800'000'000))};
  std::atomic<int> changes_{0};
};

TEST_F(QuotaCacheTest, FirstFetchRefreshAndBackOff) {
  testkit::LogCapture logs;
  auto cache = newCache();
  billing_.Hold();
  EXPECT_TRUE(quotas(*cache).empty());  // never waits: starts the first refresh
  ASSERT_TRUE(billing_.WaitRequests(1));
  EXPECT_TRUE(quotas(*cache).empty());
  EXPECT_FALSE(cache->NeedsImmediateRefresh());  // one runs
  billing_.Release();
  ASSERT_TRUE(waitChanges(1));
  EXPECT_EQ(billing_.Count(), 1u);  // the second call started nothing

  testsupport::HTTPRequest req = billing_.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v2/billing/meter/get-user-resource-summary");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-SECRET-1");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Domain"), "api.codebuddy.ai");
  EXPECT_EQ(req.Header("X-Enterprise-Id"), "");

  auto q = quotas(*cache);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(remaining(q), 30);
  EXPECT_EQ(q[0].Account, usage::AccountHash("codebuddy", "personal:u-7"));
  q[0].Limits[0].Remaining = 999;  // a copy
  EXPECT_EQ(remaining(quotas(*cache)), 30);

  // Fresh for 299 s; at 300 s a refresh starts and the old quota still shows.
  billing_.Answer(200, personal(20, 100));
  advance(299s);
  EXPECT_EQ(remaining(quotas(*cache)), 30);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(billing_.Count(), 1u);
  advance(1s);
  billing_.Hold();
  EXPECT_EQ(remaining(quotas(*cache)), 30);
  ASSERT_TRUE(billing_.WaitRequests(2));
  EXPECT_EQ(remaining(quotas(*cache)), 30);
  billing_.Release();
  ASSERT_TRUE(waitChanges(2));
  EXPECT_EQ(remaining(quotas(*cache)), 20);

  // A failed refresh keeps the quota and backs off for 120 s.
  billing_.Answer(500, R"({"code":0})");
  advance(300s);
  EXPECT_EQ(remaining(quotas(*cache)), 20);
  ASSERT_TRUE(billing_.WaitRequests(3));
  for (int i = 0; i < 200 && !cache->NeedsImmediateRefresh(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cache->NeedsImmediateRefresh());  // the failure is recorded
  advance(119s);
  EXPECT_EQ(remaining(quotas(*cache)), 20);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(billing_.Count(), 3u);
  billing_.Answer(200, personal(10, 100));
  advance(1s);
  quotas(*cache);
  ASSERT_TRUE(billing_.WaitRequests(4));
  ASSERT_TRUE(waitChanges(3));
  EXPECT_EQ(remaining(quotas(*cache)), 10);
  EXPECT_EQ(changes_, 3);

  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("tok-SECRET-1"), std::string::npos) << line;
}

TEST_F(QuotaCacheTest, ResetAndRefreshNowRacingAFetch) {
  auto cache = newCache();
  // Reset while a refresh runs: its answer is thrown away.
  billing_.Hold();
  cache->Warmup();
  ASSERT_TRUE(billing_.WaitRequests(1));
  cache->Reset();
  billing_.Release();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(changes_, 0);
  EXPECT_TRUE(cache->NeedsImmediateRefresh());  // empty again, nothing stored
  cache->Warmup();  // the cache is empty: a first refresh again
  ASSERT_TRUE(billing_.WaitRequests(2));
  ASSERT_TRUE(waitChanges(1));
  EXPECT_EQ(quotas(*cache).size(), 1u);

  // RefreshNow drops the quota and supersedes a refresh under way.
  billing_.Hold();
  advance(300s);
  billing_.Answer(200, personal(1, 100));
  quotas(*cache);  // a due refresh starts...
  ASSERT_TRUE(billing_.WaitRequests(3));
  cache->RefreshNow();  // ...and is superseded by this one
  EXPECT_EQ(changes_, 2);  // the quota was dropped
  ASSERT_TRUE(billing_.WaitRequests(4));
  cache->RefreshNow();  // the first RefreshNow still runs: nothing new
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(billing_.Count(), 4u);
  EXPECT_TRUE(quotas(*cache).empty());
  billing_.Answer(200, personal(2, 100));
  billing_.Release();
  ASSERT_TRUE(waitChanges(3));
  std::this_thread::sleep_for(100ms);
  auto q = quotas(*cache);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(remaining(q), 2);
  EXPECT_EQ(changes_, 3);  // only the current refresh stored
  EXPECT_EQ(billing_.Count(), 4u);
}

TEST_F(QuotaCacheTest, EnterpriseAccountsAndNoQuery) {
  home_.Write("ide.info", R"({"auth":{"accessToken":"tok-ent"},"account":{"enterpriseId":"ent-9","uid":"u-1"}})");
  billing_.Answer(200, R"({"code":0,"data":{"limitNum":100,"usedNum":25}})");
  auto cache = newCache();
  cache->Warmup();
  ASSERT_TRUE(waitChanges(1));
  testsupport::HTTPRequest req = billing_.Last();
  EXPECT_EQ(req.path, "/v2/billing/meter/get-enterprise-user-usage");
  EXPECT_EQ(req.Header("X-Enterprise-Id"), "ent-9");
  EXPECT_EQ(req.Header("X-Domain"), kDefaultBillingHost);
  auto q = quotas(*cache);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Limits[0].Used, 25);
  EXPECT_EQ(q[0].Account, usage::AccountHash("codebuddy", "ent:ent-9:u-1"));

  // Without the program and without a login file nothing is ever sent.
  auto none = std::make_unique<QuotaCache>(QuotaCache::Options{.apiBase = billing_.Base()});
  const size_t before = billing_.Count();
  EXPECT_TRUE(quotas(*none).empty());
  none->Warmup();
  none->RefreshNow();
  EXPECT_FALSE(none->NeedsImmediateRefresh());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(billing_.Count(), before);

  // An expired login sends nothing either.
  home_.Write("ide.info", R"({"auth":{"accessToken":"tok","expiresAt":1000}})");
  auto expired = newCache();
  expired->Warmup();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(expired->NeedsImmediateRefresh());  // failed, to be tried again
  EXPECT_EQ(billing_.Count(), before);
}

}  // namespace
}  // namespace vesk::codebuddy
