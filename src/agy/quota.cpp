/*
 * Turns the JSON of `agy usage` into limits per group and caches them behind a lock, with fetches
 * on detached threads. Readers get a copy of what is stored at once; a fetch runs the command
 * without the lock, then stores its result unless a reset or a forced refresh came in between.
 * Methods ending in Locked expect the caller to hold `mu`. Change callbacks are copied under the
 * lock and called after its release, so they may call back into the cache.
 */
#include "agy/quota.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>

#include "agy/login.h"
#include "agy/models.h"
#include "agy/paths.h"
#include "agy/runtime.h"
#include "base/strings.h"
#include "config/config.h"
#include "jsx/jsx.h"
#include "osutil/process.h"
#include "transcript/text.h"

namespace vesk::agy {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRefreshAfter = 300s;
constexpr auto kBackoff = 120s;
constexpr auto kFetchDeadline = 20s;

// `prefix` is what the group's bucket ids start with: "3p" plus "-weekly" is looked up as
// "3p-weekly". The group functions index the table by position and the parser outputs in its
// order, so entries must not be swapped.
struct group {
  std::string_view provider, name, prefix;
};
constexpr group kGroups[] = {{"gemini", "Gemini", "gemini"}, {"third-party", "Claude 和 GPT", "3p"}};

double roundHalfAway(double v) { return std::round(v); }  // std::round rounds halves away

}  // namespace

std::pair<std::string, std::string> GroupForModel(std::string_view model) {
  const std::string m = AsciiLower(model);
  if (m.find("claude") != std::string::npos || m.find("gpt") != std::string::npos)
    return {std::string(kGroups[1].provider), std::string(kGroups[1].name)};
  return {std::string(kGroups[0].provider), std::string(kGroups[0].name)};
}

std::pair<std::string, std::string> GroupForProvider(std::string_view provider) {
  const group& g = provider == "gemini" ? kGroups[0] : kGroups[1];
  return {std::string(g.provider), std::string(g.name)};
}

// Works in two passes: the buckets of all groups are first indexed by id, then the known ids are
// picked in table order. So the grouping in the document does not matter, the last bucket of a
// repeated id wins, and unknown ids drop out.
std::vector<usage::ProviderQuota> ParseUsageJSON(std::string_view bytes) {
  Result<jsx::Value> doc = jsx::Decode(bytes);
  if (!doc || !doc->AsObject()) return {};
  const jsx::List* groups = jsx::Path(*doc, {"command", "data", "groups"}).AsList();
  if (!groups) return {};
  std::map<std::string, usage::Limit> byID;
  for (const jsx::Value& g : *groups) {
    const jsx::List* buckets = jsx::Get(g, "buckets").AsList();
    if (!buckets) continue;
    for (const jsx::Value& b : *buckets) {
      const std::string id = jsx::Str(jsx::Get(b, "id"));
      if (id.empty()) continue;
      // A missing or non-numeric fraction counts as nothing left, which shows as 100 used.
      const jsx::Value& fv = jsx::Get(b, "remaining_fraction");
      const double frac = fv.AsNumber() ? jsx::Num(fv) : 0.0;
      usage::Limit l;
      // Remaining becomes used, in whole percent: 0.125 left gives 87.5, rounded to 88. Fractions
      // outside 0 to 1 are clamped, so 1.2 gives -20 and then 0.
      l.Used = std::clamp(roundHalfAway((1.0 - frac) * 100.0), 0.0, 100.0);
      l.Resets = transcript::parseTimeText(jsx::Str(jsx::Get(b, "reset_time")));
      // The label follows the window word or the id, while the place in the output follows the id
      // alone.
      l.Label = jsx::Str(jsx::Get(b, "window")) == "weekly" || id.ends_with("-weekly") ? "7d" : "5h";
      byID[id] = std::move(l);
    }
  }
  std::vector<usage::ProviderQuota> out;
  for (const group& g : kGroups) {
    usage::ProviderQuota q{.Provider = std::string(g.provider), .Name = std::string(g.name)};
    for (std::string_view w : {"-5h", "-weekly"}) {
      if (auto it = byID.find(std::string(g.prefix) + std::string(w)); it != byID.end())
        q.Limits.push_back(it->second);
    }
    if (!q.Limits.empty()) out.push_back(std::move(q));
  }
  return out;
}

bool quotaCanSpawn() { return modelsCanSpawn(); }

// Shared by the cache and its detached threads, so it lives until the last of them is done. `gen`
// is the current generation of results, `runGen` that of the fetch owning `running`. Say a fetch
// starts at 0, then RefreshNow raises `gen` to 1 and starts another: when the first ends, 0
// matches neither number, so it neither stores its result nor clears the second one's flags.
struct QuotaCache::state {
  std::mutex mu;
  std::vector<usage::ProviderQuota> quotas;
  Clock::time_point fetchedAt{};
  Clock::time_point failAt{};
  uint64_t gen = 0;
  uint64_t runGen = 0;
  bool refreshNowInFlight = false;
  bool running = false;
  uint64_t debounceSeq = 0;  // raising it cancels the pending timer
  bool debouncePending = false;
  std::function<void()> onChange;
  std::condition_variable cv;  // wakes the timer and the waiters
  int tasks = 0;               // fetches and timers alive

  // A default time point means never. The backoff is tested first, so a failure 60 s ago blocks a
  // fetch even when the data is older than 300 s.
  bool dueLocked(Clock::time_point now) const {
    if (failAt != Clock::time_point{} && now - failAt < kBackoff) return false;
    return fetchedAt == Clock::time_point{} || now - fetchedAt >= kRefreshAfter;
  }
  void stopDebounceLocked() {
    ++debounceSeq;
    debouncePending = false;
    cv.notify_all();
  }
};

namespace {

using State = QuotaCache::state;

// The cache's change callback as others may keep it: once the cache is gone
// (its callback cleared) calling it does nothing.
std::function<void()> guardedChange(const std::shared_ptr<State>& st) {
  return [weak = std::weak_ptr<State>(st)] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      fn = s->onChange;
    }
    if (fn) fn();
  };
}

// Works on the caller's copy, outside the lock; the account found is not written back to the
// cache. An unknown account leaves the field empty.
std::vector<usage::ProviderQuota> attachCachedAccount(std::vector<usage::ProviderQuota> qs,
                                                      const std::function<void()>& onChange) {
  bool missing = false;
  for (const auto& q : qs) missing = missing || q.Account.empty();
  if (!missing) return qs;
  const std::string acct = CachedAccountFingerprint(onChange);
  if (acct.empty()) return qs;
  for (auto& q : qs)
    if (q.Account.empty()) q.Account = acct;
  return qs;
}

// The caller has already counted this task and set `running`. An empty result, whatever the cause,
// counts as a failure: it starts the backoff and leaves older quotas in place.
void fetch(const std::shared_ptr<State>& st, uint64_t gen) {
  std::vector<usage::ProviderQuota> got;
  const std::string bin = Bin();
  if (quotaCanSpawn() && !bin.empty()) {
    const std::function<void()> onChange = guardedChange(st);
    if (!hasCachedAccountFingerprint(bin)) (void)triggerOrJoinLoginRefresh(onChange);
    osutil::Command cmd{.program = bin, .args = {"usage", "--json"}, .env = BuildEnv()};
    Result<osutil::RunOutput> r =
        osutil::Run(std::move(cmd), {.timeout = kFetchDeadline, .maxOutput = 4 << 20});
    if (r && r->status.Success()) got = ParseUsageJSON(r->out);
    if (!got.empty()) {
      const std::string acct = resolveAccountFingerprintForQuota(bin, onChange);
      if (!acct.empty())
        for (auto& q : got) q.Account = acct;
    }
  }
  std::function<void()> notify;
  {
    std::lock_guard lock(st->mu);
    if (gen == st->runGen) {
      st->running = false;
      st->refreshNowInFlight = false;
    }
    if (gen == st->gen) {
      if (!got.empty()) {
        st->quotas = std::move(got);
        st->fetchedAt = Clock::now();
        st->failAt = {};
        notify = st->onChange;
      } else {
        st->failAt = Clock::now();
      }
    }
    --st->tasks;
    st->cv.notify_all();
  }
  if (notify) notify();
}

// Called with `mu` held.
void startFetchLocked(const std::shared_ptr<State>& st) {
  st->running = true;
  st->runGen = st->gen;
  // Counted before the thread exists, so a waiter cannot see zero in between.
  ++st->tasks;
  std::thread([st, gen = st->gen] { fetch(st, gen); }).detach();
}

}  // namespace

QuotaCache::QuotaCache(std::function<void()> onChange) : st_(std::make_shared<state>()) {
  st_->onChange = std::move(onChange);
}

QuotaCache::~QuotaCache() {
  std::lock_guard lock(st_->mu);
  st_->stopDebounceLocked();
  st_->onChange = nullptr;  // a fetch still running reports to nobody
}

std::vector<usage::ProviderQuota> QuotaCache::Quotas() {
  std::vector<usage::ProviderQuota> copy;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->running && quotaCanSpawn() && st_->dueLocked(Clock::now())) startFetchLocked(st_);
    copy = st_->quotas;
  }
  return attachCachedAccount(std::move(copy), guardedChange(st_));
}

std::vector<usage::ProviderQuota> QuotaCache::Snapshot() {
  std::vector<usage::ProviderQuota> copy;
  {
    std::lock_guard lock(st_->mu);
    copy = st_->quotas;
  }
  return attachCachedAccount(std::move(copy), guardedChange(st_));
}

void QuotaCache::Warmup() {
  if (!quotaCanSpawn()) return;
  std::lock_guard lock(st_->mu);
  if (!st_->running && st_->fetchedAt == Clock::time_point{} && st_->failAt == Clock::time_point{})
    startFetchLocked(st_);
}

void QuotaCache::TriggerSoon() {
  if (!quotaCanSpawn()) return;
  const auto quiet = config::Isolated() ? 200ms : std::chrono::milliseconds(10s);
  std::lock_guard lock(st_->mu);
  // Cancels the timer of an earlier call, so the quiet period starts anew: calls at 0 s and 4 s
  // with a 10 s period lead to one fetch at 14 s.
  st_->stopDebounceLocked();
  st_->debouncePending = true;
  const uint64_t seq = st_->debounceSeq;
  ++st_->tasks;
  std::thread([st = st_, seq, quiet] {
    std::unique_lock lock(st->mu);
    const auto until = Clock::now() + quiet;
    st->cv.wait_until(lock, until, [&] { return st->debounceSeq != seq; });
    const bool fire = st->debounceSeq == seq;
    if (fire) st->debouncePending = false;
    // With a fetch already running the timer just ends. Neither the data's age nor the backoff is
    // consulted here.
    if (!fire || st->running || !quotaCanSpawn()) {
      --st->tasks;
      st->cv.notify_all();
      return;
    }
    // The fetch runs on this task, which stays counted until it ends.
    st->running = true;
    st->runGen = st->gen;
    const uint64_t gen = st->gen;
    lock.unlock();
    fetch(st, gen);
  }).detach();
}

void QuotaCache::RefreshNow() {
  std::function<void()> fn;
  bool dropped;
  {
    std::lock_guard lock(st_->mu);
    st_->stopDebounceLocked();
    dropped = !st_->quotas.empty();
    st_->quotas.clear();
    st_->fetchedAt = st_->failAt = {};
    if (quotaCanSpawn()) {
      // A forced refresh under way is of the current generation, so its result will still be
      // accepted. A plain background fetch is superseded by raising `gen`, which must happen
      // before startFetchLocked copies it.
      if (!(st_->running && st_->refreshNowInFlight)) {
        ++st_->gen;
        startFetchLocked(st_);
        st_->refreshNowInFlight = true;
      }
    } else {
      ++st_->gen;
      st_->running = false;
      st_->runGen = 0;
      st_->refreshNowInFlight = false;
    }
    fn = st_->onChange;
  }
  if (dropped && fn) fn();
}

bool QuotaCache::NeedsImmediateRefresh() {
  std::lock_guard lock(st_->mu);
  if (st_->running) return false;
  // A failed fetch asks for a refresh even while older quotas are still stored.
  return st_->failAt != Clock::time_point{} ||
         (st_->fetchedAt == Clock::time_point{} && st_->quotas.empty());
}

void QuotaCache::Reset() {
  std::function<void()> fn;
  {
    std::lock_guard lock(st_->mu);
    st_->stopDebounceLocked();
    st_->quotas.clear();
    st_->fetchedAt = st_->failAt = {};
    ++st_->gen;
    // An old fetch may still be at work, but its generation is void, so a new one may start at
    // once. `tasks` still counts the old one.
    st_->running = false;
    st_->runGen = 0;
    st_->refreshNowInFlight = false;
    fn = st_->onChange;
  }
  if (fn) fn();
}

void QuotaCache::Stop() {
  std::lock_guard lock(st_->mu);
  st_->stopDebounceLocked();
}

void QuotaCache::WaitIdleForTesting() {
  std::unique_lock lock(st_->mu);
  // Pending timers count as tasks too; the wait gives up after 60 s.
  st_->cv.wait_for(lock, 60s, [&] { return st_->tasks == 0; });
}

}  // namespace vesk::agy
