// The credit balance of the user's CodeBuddy account: the access token of
// the CodeBuddy IDE extension's login file, one POST to the vendor's billing
// service (personal or enterprise), one "credits" limit. Refreshed in the
// background, at most every 300 s after a success and 120 s after a failure;
// no caller ever waits for the network. Failures are silent by design: the
// overview simply shows no quota.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "usage/usage.h"

namespace vesk::directnet {
class Transport;
}

namespace vesk::codebuddy {

// The IDE extension's login file below the user's data folder
// (`$XDG_DATA_HOME`, else ~/.local/share; it has no known Linux place).
inline constexpr std::string_view kIDEAuthFile = "CodeBuddyExtension/Data/Public/auth/Tencent-Cloud.coding-copilot.info";

// The vendor's registrable billing domains and the host used when a login
// names none.
inline constexpr std::string_view kBillingDomains[] = {"codebuddy.ai", "codebuddy.cn", "tencent.com"};
inline constexpr std::string_view kDefaultBillingHost = "www.codebuddy.ai";

struct authCredentials {
  std::string accessToken;
  std::string domain;
  std::chrono::system_clock::time_point expiresAt{};  // zero: none given
  std::string enterpriseID;
  std::string accountType;
  std::optional<bool> isCurrentOneIDEnterprise;
  std::string userID;
};

// `VESK_CODEBUDDY_AUTH_FILE`, else (outside an isolated home, and when no
// CodeBuddy or projects override is set) the data folder plus
// `kIDEAuthFile`; empty for none.
std::string resolveAuthFile();
// A login with a token that has not expired at `now`, or none.
std::optional<authCredentials> readAuthCredentials(const std::string& path, std::chrono::system_clock::time_point now);

// Unix milliseconds, 0 for no time. `reply` also accepts the form with "T"
// and no zone (read in UTC+8).
int64_t parseTimeText(std::string_view text, bool reply);
bool isEnterprise(const authCredentials& c);
std::string accountFingerprint(const authCredentials& c);
// The host when `domain` is the vendor's; else empty.
std::string isAllowedCodeBuddyDomain(std::string_view domain);
bool allowEnvCodeBuddyAPIBase(std::string_view base);
struct baseAddress {
  std::string base;     // no trailing "/"
  std::string xDomain;  // the `X-Domain` header
};
// Where the billing request for a login goes; none: no request.
std::optional<baseAddress> resolveBaseURL(std::string_view explicitBase, std::string_view loginDomain);

std::optional<usage::ProviderQuota> parseEnterpriseUsageResponse(std::string_view body);
std::optional<usage::ProviderQuota> parsePersonalResourceResponse(std::string_view body, int64_t nowMs);

class QuotaCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::function<void()> onChange;  // after a quota was stored or dropped
    std::string apiBase;             // explicit billing base; empty: the environment rule
    std::string authFile;            // explicit login file; empty: `resolveAuthFile`
    Clock now;                       // the current time when empty
  };
  explicit QuotaCache(Options options);
  // Stops a request under way and waits for its task.
  ~QuotaCache();
  QuotaCache(const QuotaCache&) = delete;
  QuotaCache& operator=(const QuotaCache&) = delete;

  // Zero or one quota, at once; may start a background refresh.
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx);
  // A first refresh when none was ever tried.
  void Warmup();
  // Forgets everything; a refresh under way stores nothing.
  void Reset();
  // Drops the quota and starts a refresh that supersedes one under way
  // (except one that an earlier `RefreshNow` started).
  void RefreshNow();
  bool NeedsImmediateRefresh();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::unique_ptr<QuotaCache> NewQuotaCache(std::function<void()> onChange);

}  // namespace vesk::codebuddy
