// The user's remaining model quota as `agy usage --json` reports it: a
// five-hour and a weekly window for the Gemini models and for the group of
// Claude and GPT models, stamped with the logged-in account and kept in a
// cache that answers at once and refreshes itself in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "usage/usage.h"

namespace vesk::agy {

// The quota groups: ("gemini", "Gemini") and ("third-party", "Claude 和 GPT").
inline constexpr std::string_view kGroupGemini = "gemini";
inline constexpr std::string_view kGroupThirdParty = "third-party";
// The group of a model text: Claude and GPT models are third-party, every
// other text (the empty one too) Gemini.
std::pair<std::string, std::string> GroupForModel(std::string_view model);
// The group of a model's provider word: "gemini" is Gemini, any other word
// third-party (the rule of the model catalog).
std::pair<std::string, std::string> GroupForProvider(std::string_view provider);

// Zero, one or two quotas, Gemini first; empty for anything unreadable.
std::vector<usage::ProviderQuota> ParseUsageJSON(std::string_view bytes);

// `agy` may be run for the quota (the rule of the model list).
bool quotaCanSpawn();

// Thread-safe. `mu_` is never held while `agy` runs, the account is
// resolved or the change callback runs. Fetches run on detached tasks that
// share the cache's state, so the cache may go while one still runs.
class QuotaCache {
 public:
  explicit QuotaCache(std::function<void()> onChange);
  ~QuotaCache();
  QuotaCache(const QuotaCache&) = delete;
  QuotaCache& operator=(const QuotaCache&) = delete;

  // A copy with accounts filled in; may start a background fetch.
  std::vector<usage::ProviderQuota> Quotas();
  // The same, never fetching.
  std::vector<usage::ProviderQuota> Snapshot();
  void Warmup();
  // A fetch after a quiet period (10 s; 200 ms in an isolated data home).
  void TriggerSoon();
  void RefreshNow();
  bool NeedsImmediateRefresh();
  void Reset();
  void Stop();

  // Waits until no fetch runs (tests).
  void WaitIdleForTesting();

  struct state;

 private:
  std::shared_ptr<state> st_;
};

}  // namespace vesk::agy
