#include "codebuddy/quota.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "clikit/find.h"
#include "codebuddy/home.h"
#include "codebuddy/times.h"
#include "config/config.h"
#include "directnet/directnet.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {

namespace {

using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kRefreshEvery = 300s;
constexpr auto kBackoff = 120s;
constexpr auto kRequestTimeout = 6s;
constexpr int64_t kMaxAuthFile = 524288;
constexpr size_t kMaxReply = 1048576;
constexpr int64_t kShanghaiOffsetMs = 8 * 3600 * 1000;

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

int64_t toMs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}


// A positive count of Unix seconds (below 1e11) or milliseconds.
int64_t unixNumber(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  if (v < 1e11) return static_cast<int64_t>(std::floor(v)) * 1000;
  if (v > 9e15) return 0;
  return static_cast<int64_t>(std::floor(v));
}

std::string readSmallFile(const std::string& path, int64_t limit) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0 || st.st_size > limit)
    return "";
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (static_cast<int64_t>(data.size()) > limit) return "";
  return data;
}

std::string textOf(const jsx::Value& v) {
  if (const std::string* s = v.AsString()) return std::string(TrimSpace(*s));
  if (const jsx::Number* n = v.AsNumber()) return n->text;
  return "";
}

// The first member of `keys` that is present (not absent, not null).
const jsx::Value& firstPresent(const jsx::Value& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const jsx::Value& v = jsx::Get(obj, k);
    if (!v.IsAbsent()) return v;
  }
  static const jsx::Value absent;
  return absent;
}

// The first member of `keys` whose text is not blank.
std::string firstText(const jsx::Value& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string t(TrimSpace(jsx::Str(jsx::Get(obj, k))));
    if (!t.empty()) return t;
  }
  return "";
}

double numberOr0(const jsx::Value& v) {
  if (v.IsAbsent()) return 0;
  double d = jsx::Num(v);
  return std::isfinite(d) ? d : 0;
}

double percent(double fraction) { return std::round(std::clamp(fraction * 100, 0.0, 100.0)); }

// The `data` object of a billing reply whose `code` is 0.
std::optional<jsx::Value> replyData(std::string_view body) {
  auto v = jsx::Decode(body);
  if (!v || !v->AsObject()) return std::nullopt;
  const jsx::Value& code = jsx::Get(*v, "code");
  if (!code.IsAbsent() && jsx::Num(code) != 0) return std::nullopt;
  const jsx::Value& data = jsx::Get(*v, "data");
  if (!data.AsObject()) return std::nullopt;
  return data;
}

usage::ProviderQuota creditQuota(usage::Limit limit) {
  limit.Label = "credits";
  limit.Unit = "credits";
  return {.Provider = "codebuddy", .Name = "WorkBuddy", .Limits = {std::move(limit)}};
}

bool isInactivePackageStatus(const jsx::Value& status) {
  const std::string* s = status.AsString();
  if (!s) return false;
  const std::string v = AsciiLower(TrimSpace(*s));
  for (std::string_view w : {"deleted", "expired", "invalid", "canceled", "cancelled", "disabled", "inactive"})
    if (v == w) return true;
  return false;
}

bool trueBool(const jsx::Value& v) {
  const bool* b = v.AsBool();
  return b && *b;
}

bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

std::string resolveAuthFile() {
  if (std::string p = envTrim("VESK_CODEBUDDY_AUTH_FILE"); !p.empty()) return p;
  if (config::Isolated()) return "";
  for (const char* v : {"VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME", "VESK_PROJECTS", "VESK_AGY_HOME"})
    if (!envTrim(v).empty()) return "";
  std::string base = envTrim("XDG_DATA_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = clikit::UserHome();
    if (TrimSpace(home).empty()) return "";
    base = home + "/.local/share";
  }
  return base + "/" + std::string(kIDEAuthFile);
}

int64_t parseTimeText(std::string_view textIn, bool reply) {
  std::string_view t = TrimSpace(textIn);
  if (t.empty()) return 0;
  if (auto ms = rfc3339Ms(t, false)) return *ms;
  if (t.size() == 19) {
    if (auto ms = wallClockMs(t, ' ')) return *ms - kShanghaiOffsetMs;
    if (reply)
      if (auto ms = wallClockMs(t, 'T')) return *ms - kShanghaiOffsetMs;
  }
  // A plain decimal number only (strtod would also take hex, "inf" and "nan").
  if (t.find_first_not_of("0123456789.+-eE") != std::string_view::npos) return 0;
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  return unixNumber(v);
}

std::optional<authCredentials> readAuthCredentials(const std::string& path, SysClock::time_point now) {
  if (TrimSpace(path).empty()) return std::nullopt;
  std::string data = readSmallFile(path, kMaxAuthFile);
  if (data.empty()) return std::nullopt;
  auto doc = jsx::Decode(data);
  if (!doc || !doc->AsObject()) return std::nullopt;
  const jsx::Value& auth = jsx::Get(*doc, "auth");
  const jsx::Value& account = jsx::Get(*doc, "account");
  authCredentials c;
  c.accessToken = TrimSpace(jsx::Str(jsx::Get(auth, "accessToken")));
  if (!jsx::Get(auth, "accessToken").AsString() || c.accessToken.empty()) return std::nullopt;
  const jsx::Value& exp = jsx::Get(auth, "expiresAt");
  int64_t expMs = 0;
  if (const std::string* s = exp.AsString()) {
    expMs = parseTimeText(*s, false);
  } else if (exp.AsNumber() || exp.AsInt() || exp.AsFloat()) {
    expMs = unixNumber(jsx::Num(exp));
  }
  if (expMs > 0) {
    c.expiresAt = SysClock::time_point(std::chrono::milliseconds(expMs));
    if (c.expiresAt <= now) return std::nullopt;
  }
  c.domain = TrimSpace(jsx::Str(jsx::Get(auth, "domain")));
  if (c.domain.empty()) c.domain = kDefaultBillingHost;
  c.enterpriseID = TrimSpace(jsx::Str(jsx::Get(account, "enterpriseId")));
  c.accountType = TrimSpace(jsx::Str(jsx::Get(account, "type")));
  if (const bool* b = jsx::Get(account, "isCurrentOneIdEnterprise").AsBool()) c.isCurrentOneIDEnterprise = *b;
  for (std::string_view k : {"uniqueUserId", "uid", "uin"}) {
    c.userID = textOf(jsx::Get(account, k));
    if (!c.userID.empty()) break;
  }
  return c;
}

bool isEnterprise(const authCredentials& c) {
  if (c.enterpriseID.empty()) return false;
  if (c.isCurrentOneIDEnterprise) return *c.isCurrentOneIDEnterprise;
  return !AsciiEqualFold(c.accountType, "personal");
}

std::string accountFingerprint(const authCredentials& c) {
  std::string uid(TrimSpace(c.userID));
  if (uid.empty()) return "";
  if (isEnterprise(c)) return usage::AccountHash("codebuddy", "ent:" + std::string(TrimSpace(c.enterpriseID)) + ":" + uid);
  return usage::AccountHash("codebuddy", "personal:" + uid);
}

std::string isAllowedCodeBuddyDomain(std::string_view domain) {
  std::string d = AsciiLower(TrimSpace(domain));
  if (d.starts_with("https://")) d.erase(0, 8);
  if (d.starts_with("http://")) d.erase(0, 7);
  if (d.ends_with('/')) d.pop_back();
  if (d.empty() || d.find_first_of("/\\@?#: \t\r\n") != std::string::npos || d.front() == '.' || d.back() == '.' ||
      d.find("..") != std::string::npos)
    return "";
  for (std::string_view v : kBillingDomains) {
    if (d == v || (d.size() > v.size() && d.ends_with(v) && d[d.size() - v.size() - 1] == '.')) return d;
  }
  return "";
}

bool allowEnvCodeBuddyAPIBase(std::string_view baseIn) {
  if (!envTrim("VESK_CODEBUDDY_AUTH_FILE").empty() || !envTrim("VESK_CODEBUDDY_HOME").empty()) return true;
  std::string_view base = TrimSpace(baseIn);
  const size_t sep = base.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = AsciiLower(base.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = base.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string h = AsciiLower(host);
  return h == "localhost" || isLoopbackIP(h);
}

std::optional<baseAddress> resolveBaseURL(std::string_view explicitBase, std::string_view loginDomain) {
  auto trimSlash = [](std::string_view s) {
    std::string out(TrimSpace(s));
    while (out.ends_with('/')) out.pop_back();
    return out;
  };
  std::string xDomain(TrimSpace(loginDomain));
  if (xDomain.empty()) xDomain = kDefaultBillingHost;
  if (!TrimSpace(explicitBase).empty()) return baseAddress{trimSlash(explicitBase), xDomain};
  if (std::string env = envTrim("VESK_CODEBUDDY_API_BASE"); !env.empty() && allowEnvCodeBuddyAPIBase(env))
    return baseAddress{trimSlash(env), xDomain};
  if (std::string host = isAllowedCodeBuddyDomain(loginDomain); !host.empty())
    return baseAddress{"https://" + host, host};
  return std::nullopt;
}

std::optional<usage::ProviderQuota> parseEnterpriseUsageResponse(std::string_view body) {
  auto data = replyData(body);
  if (!data) return std::nullopt;
  const jsx::Value& limitV = firstPresent(*data, {"limitNum", "limit_num"});
  if (limitV.IsAbsent()) return std::nullopt;
  const double limit = jsx::Num(limitV);
  if (!std::isfinite(limit)) return std::nullopt;
  usage::Limit l;
  l.Resets = static_cast<double>(parseTimeText(firstText(*data, {"cycleResetTime", "cycle_reset_time"}), true));
  if (limit < 0) {
    l.Unlimited = true;
  } else {
    const double used = numberOr0(firstPresent(*data, {"credit", "usedNum", "used_num"}));
    const double remaining = std::max(0.0, limit - used);
    l.Remaining = remaining;
    l.Total = limit;
    if (limit > 0) l.Used = percent((limit - remaining) / limit);
  }
  return creditQuota(std::move(l));
}

std::optional<usage::ProviderQuota> parsePersonalResourceResponse(std::string_view body, int64_t nowMs) {
  auto data = replyData(body);
  if (!data) return std::nullopt;
  double remainSum = 0, totalSum = 0;
  int64_t latest = 0, earliestComing = 0;
  bool counted = false;
  auto noteReset = [&](int64_t t) {
    if (t <= 0) return;
    latest = std::max(latest, t);
    if (t > nowMs && (earliestComing == 0 || t < earliestComing)) earliestComing = t;
  };
  if (const jsx::List* packages = jsx::Get(*data, "packages").AsList()) {
    for (const jsx::Value& p : *packages) {
      if (trueBool(jsx::Get(p, "isExpired")) || trueBool(jsx::Get(p, "expired"))) continue;
      if (const bool* valid = jsx::Get(p, "valid").AsBool(); valid && !*valid) continue;
      if (isInactivePackageStatus(jsx::Get(p, "status"))) continue;
      const int64_t expires = parseTimeText(firstText(p, {"expireTime", "endTime"}), true);
      if (expires > 0 && nowMs >= expires) continue;
      const double remain = std::max(0.0, numberOr0(firstPresent(p, {"cycleRemainCapacity", "cycle_remain_capacity"})));
      const double total = std::max(0.0, numberOr0(firstPresent(p, {"cycleTotalCapacity", "cycle_total_capacity"})));
      if (remain == 0 && total == 0) continue;
      counted = true;
      remainSum += remain;
      totalSum += total;
      noteReset(parseTimeText(firstText(p, {"cycleResetTime", "cycleEndTime", "resetTime"}), true));
    }
  }
  if (!counted) return std::nullopt;
  noteReset(parseTimeText(firstText(*data, {"cycleResetTime"}), true));
  usage::Limit l;
  l.Resets = static_cast<double>(earliestComing ? earliestComing : latest);
  l.Remaining = remainSum;
  if (totalSum > 0) {
    l.Total = totalSum;
    l.Used = percent((totalSum - remainSum) / totalSum);
  }
  usage::ProviderQuota q = creditQuota(std::move(l));
  if (!jsx::Truthy(firstPresent(*data, {"isPaidUser", "is_paid_user"}))) q.Plan = "free";
  return q;
}

struct QuotaCache::State {
  std::mutex mu;
  std::optional<usage::ProviderQuota> quota;  // guarded by mu
  SysClock::time_point fetchedAt{}, failAt{};  // guarded by mu
  uint64_t gen = 0, runGen = 0;                // guarded by mu
  bool refreshNowInFlight = false;             // guarded by mu
  bool running = false;                        // guarded by mu
  int tasks = 0;                               // guarded by mu
  std::condition_variable tasksDone;

  std::function<void()> onChange;
  std::unique_ptr<directnet::Transport> http = directnet::NewTransport("");
  std::string apiBase, authFile;
  Clock now;
  std::stop_source stop;

  SysClock::time_point Now() const { return now ? now() : SysClock::now(); }

  bool canQuery() const {
    if (!TrimSpace(authFile).empty() || !envTrim("VESK_CODEBUDDY_AUTH_FILE").empty()) return true;
    return !Program().empty();
  }

  bool shouldRefreshLocked(SysClock::time_point t) const {
    if (failAt != SysClock::time_point{} && t - failAt < kBackoff) return false;
    return fetchedAt == SysClock::time_point{} || t - fetchedAt >= kRefreshEvery;
  }

  std::optional<usage::ProviderQuota> fetchOnce() {
    const std::string path = TrimSpace(authFile).empty() ? resolveAuthFile() : authFile;
    auto creds = readAuthCredentials(path, Now());
    if (!creds) return std::nullopt;
    auto base = resolveBaseURL(apiBase, creds->domain);
    if (!base) return std::nullopt;
    const bool enterprise = isEnterprise(*creds);
    directnet::Request req;
    req.method = "POST";
    req.url = base->base + (enterprise ? "/v2/billing/meter/get-enterprise-user-usage"
                                       : "/v2/billing/meter/get-user-resource-summary");
    req.headers = {{"Authorization", "Bearer " + creds->accessToken},
                   {"Content-Type", "application/json"},
                   {"X-Domain", base->xDomain}};
    if (enterprise) req.headers.push_back({"X-Enterprise-Id", creds->enterpriseID});
    req.body = directnet::StringBody("{}");
    req.bodySize = 2;
    req.ctx.stop = stop.get_token();
    req.ctx.deadline = directnet::Clock::now() + kRequestTimeout;
    // A longer body is refused: cut at the limit it could not be the one
    // JSON object a reply is anyway.
    req.maxBody = kMaxReply;
    auto resp = http->RoundTrip(std::move(req));
    if (!resp || resp->status != 200 || resp->body.empty()) return std::nullopt;
    auto q = enterprise ? parseEnterpriseUsageResponse(resp->body)
                        : parsePersonalResourceResponse(resp->body, toMs(Now()));
    if (q) q->Account = accountFingerprint(*creds);
    return q;
  }

  // Starts a refresh of generation `g` on a task of its own (mu held).
  void startLocked(const std::shared_ptr<State>& self, uint64_t g) {
    ++tasks;
    std::thread([self, g] { self->refreshGen(g); }).detach();
  }

  void refreshGen(uint64_t g) {
    auto result = fetchOnce();
    const auto t = Now();
    bool stored = false;
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      if (g == runGen) {
        running = false;
        refreshNowInFlight = false;
      }
      if (g == gen) {
        if (result) {
          quota = std::move(result);
          fetchedAt = t;
          failAt = {};
          stored = true;
        } else {
          failAt = t;
        }
      }
      cb = onChange;
    }
    if (stored && cb && !stop.stop_requested()) cb();
    std::lock_guard lock(mu);
    if (--tasks == 0) tasksDone.notify_all();
  }
};

QuotaCache::QuotaCache(Options options) : st_(std::make_shared<State>()) {
  st_->onChange = std::move(options.onChange);
  st_->apiBase = std::move(options.apiBase);
  st_->authFile = std::move(options.authFile);
  st_->now = std::move(options.now);
}

QuotaCache::~QuotaCache() {
  st_->stop.request_stop();
  std::unique_lock lock(st_->mu);
  st_->tasksDone.wait(lock, [&] { return st_->tasks == 0; });
}

std::vector<usage::ProviderQuota> QuotaCache::Quotas(const agent::Ctx&) {
  if (!st_->canQuery()) return {};
  const auto t = st_->Now();
  std::lock_guard lock(st_->mu);
  std::vector<usage::ProviderQuota> out;
  if (st_->quota) out.push_back(*st_->quota);
  if (!st_->running && st_->shouldRefreshLocked(t)) {
    st_->running = true;
    st_->runGen = st_->gen;
    st_->startLocked(st_, st_->gen);
  }
  return out;
}

void QuotaCache::Warmup() {
  if (!st_->canQuery()) return;
  std::lock_guard lock(st_->mu);
  if (st_->running || st_->fetchedAt != SysClock::time_point{} || st_->failAt != SysClock::time_point{}) return;
  st_->running = true;
  st_->runGen = st_->gen;
  st_->startLocked(st_, st_->gen);
}

void QuotaCache::Reset() {
  bool dropped;
  std::function<void()> cb;
  {
    std::lock_guard lock(st_->mu);
    dropped = st_->quota.has_value();
    st_->quota.reset();
    st_->fetchedAt = st_->failAt = {};
    ++st_->gen;
    st_->running = st_->refreshNowInFlight = false;
    st_->runGen = 0;
    cb = st_->onChange;
  }
  if (dropped && cb) cb();
}

void QuotaCache::RefreshNow() {
  const bool may = st_->canQuery();
  bool dropped;
  std::function<void()> cb;
  {
    std::lock_guard lock(st_->mu);
    dropped = st_->quota.has_value();
    st_->quota.reset();
    st_->fetchedAt = st_->failAt = {};
    if (may) {
      if (!(st_->running && st_->refreshNowInFlight)) {
        ++st_->gen;
        st_->running = st_->refreshNowInFlight = true;
        st_->runGen = st_->gen;
        st_->startLocked(st_, st_->gen);
      }
    } else {
      ++st_->gen;
      st_->running = st_->refreshNowInFlight = false;
      st_->runGen = 0;
    }
    cb = st_->onChange;
  }
  if (dropped && cb) cb();
}

bool QuotaCache::NeedsImmediateRefresh() {
  if (!st_->canQuery()) return false;
  std::lock_guard lock(st_->mu);
  if (st_->running) return false;
  return st_->failAt != SysClock::time_point{} || (st_->fetchedAt == SysClock::time_point{} && !st_->quota);
}

std::unique_ptr<QuotaCache> NewQuotaCache(std::function<void()> onChange) {
  return std::make_unique<QuotaCache>(QuotaCache::Options{.onChange = std::move(onChange)});
}

}  // namespace vesk::codebuddy
