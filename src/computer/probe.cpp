// Asking the helper about itself and the desktop: one probe at a time,
// riding out a version handover, and restarting once a helper that lacks
// the accessibility permission so that a permission granted meanwhile
// takes effect.
#include "computer/manager.h"

#include <utility>

#include <fmt/format.h>

namespace vesk::computer {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(6);
constexpr int kProbeTries = 14;
constexpr auto kRespawnGap = std::chrono::seconds(2);
constexpr auto kRespawnYieldTimeout = std::chrono::milliseconds(800);
constexpr auto kRespawnExitWait = std::chrono::milliseconds(600);
constexpr auto kRespawnPause = std::chrono::milliseconds(30);

// What a probe compares to decide whether the status changed.
struct probeView {
  bool probed = false;
  computerapi::Permissions permissions;
  bool locked = false;
  std::string activeDisplay;
  std::string lastError;
  bool operator==(const probeView&) const = default;
};

template <class T>
vesk::Status member(const jsx::Value& v, std::string_view key, T& out) {
  const jsx::Value& m = jsx::Get(v, key);
  if (m.IsAbsent()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = m.AsString();
    if (!s) return Fail(Code::kInvalid, fmt::format("JSON 字段 {} 的类型不符", key));
    out = *s;
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool* b = m.AsBool();
    if (!b) return Fail(Code::kInvalid, fmt::format("JSON 字段 {} 的类型不符", key));
    out = *b;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    const bool* b = m.AsBool();
    if (!b) return Fail(Code::kInvalid, fmt::format("JSON 字段 {} 的类型不符", key));
    out = *b;
  } else {
    out = TRY(computerapi::FromJSON<typename T::value_type>(m));
  }
  return {};
}

}  // namespace

struct Manager::probeFlight {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu
};

vesk::Status FromJSON(const jsx::Value& v, nativeProbeResult& out) {
  if (!v.AsObject()) return Fail(Code::kInvalid, "JSON 字段 (根) 的类型不符");
  TRY(member(v, "version", out.Version));
  TRY(member(v, "helperMode", out.HelperMode));
  TRY(member(v, "hostBundleId", out.HostBundleID));
  TRY(member(v, "hostExecutable", out.HostExecutable));
  TRY(member(v, "naturalScroll", out.NaturalScroll));
  TRY(member(v, "cursorShape", out.CursorShape));
  TRY(member(v, "screenLocked", out.ScreenLocked));
  if (const jsx::Value& p = jsx::Get(v, "permissions"); !p.IsAbsent()) TRY(computerapi::FromJSON(p, out.Permissions));
  if (const jsx::Value& d = jsx::Get(v, "displays"); !d.IsAbsent()) {
    const jsx::List* list = d.AsList();
    if (!list) return Fail(Code::kInvalid, "JSON 字段 displays 的类型不符");
    out.Displays.clear();
    for (const jsx::Value& e : *list) out.Displays.push_back(TRY(computerapi::FromJSON<computerapi::DisplayInfo>(e)));
  }
  TRY(member(v, "activeDisplayId", out.ActiveDisplayID));
  TRY(member(v, "virtualDisplay", out.VirtualDisplay));
  return {};
}

void Manager::probeNativeSingleflight(const Scope& scope) {
  std::shared_ptr<probeFlight> mine;
  probeView before;
  uint64_t lockGen = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (auto running = probeInFlight_) {
      lock.unlock();
      LinkedScope wait(scope, stop_.get_token());
      std::unique_lock f(running->mu);
      wait.scope().WaitUntil(running->cv, f, Scope::Clock::time_point::max(), [&] { return running->done; });
      return;
    }
    mine = std::make_shared<probeFlight>();
    probeInFlight_ = mine;
    lockGen = screenLockGen_;
    if (cachedProbe_) {
      before = {.probed = cachedProbe_->permissionsProbed,
                .permissions = cachedProbe_->Permissions,
                .locked = cachedProbe_->ScreenLocked,
                .activeDisplay = cachedProbe_->ActiveDisplayID};
    }
    before.lastError = lastError_;
  }

  // The probe's own limit, whatever the caller's scope; the manager's stop
  // ends it early.
  LinkedScope run(Scope(), stop_.get_token());
  TimedScope probe(run, kProbeLimit);
  auto keepError = [&](std::string text) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  };
  bool upgrading = false;
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    const bool another = attempt + 1 < kProbeTries;
    auto prior = peekConnectedClient();
    auto c = ensureClient(probe, true);
    if (!c) {
      keepError(c.error().Text());
      break;
    }
    auto result = probeOf(c->client->call(probe, c->token, "env.probe", jsx::Value()));
    if (!result && result.error().IsHost("host_upgrading")) {
      yieldAndCloseStaleClient(probe, c->client, c->token, false);
      upgrading = true;
      if (another && sleepContext(probe, retryPause(attempt))) continue;
      keepError(result.error().Text());
      break;
    }
    if (result && isProbeVersionMismatch(result->Version)) {
      yieldAndCloseStaleClient(probe, c->client, c->token, result->HelperMode == "helper");
      upgrading = true;
      if (another && sleepContext(probe, retryPause(attempt))) continue;
      keepError(std::string(kUpgradingText));
      break;
    }
    if (!result) {
      if (upgrading && result.error().connection() && another) {
        yieldAndCloseStaleClient(probe, c->client, c->token, false);
        if (sleepContext(probe, retryPause(attempt))) continue;
      }
      keepError(result.error().Text());
      break;
    }
    result->permissionsProbed = true;
    // Only a helper that ran before this probe is restarted: one this probe
    // started already has the permissions of now.
    if (prior && prior->client == c->client && !result->Permissions.Accessibility &&
        result->HelperMode == "helper" && canRespawnHelperForAX()) {
      if (auto again = respawnHelperAndReprobe(probe, c->client, c->token)) result = std::move(*again);
    }
    std::lock_guard lock(mu_);
    cacheProbeLocked(std::move(*result), lockGen);
    break;
  }

  probeView after;
  {
    std::lock_guard lock(mu_);
    if (cachedProbe_) {
      after = {.probed = cachedProbe_->permissionsProbed,
               .permissions = cachedProbe_->Permissions,
               .locked = cachedProbe_->ScreenLocked,
               .activeDisplay = cachedProbe_->ActiveDisplayID};
    }
    after.lastError = lastError_;
    probeInFlight_.reset();
  }
  {
    std::lock_guard lock(mine->mu);
    mine->done = true;
    mine->cv.notify_all();
  }
  if (after.locked) audio_.closeSubscribers(true, false);
  if (after != before) {
    broadcastStatus();
    if (after.locked != before.locked && onStateChange_) onStateChange_();
  }
}

void Manager::EnsurePermissionsProbedAsync() {
  if (!customDial_) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || probeInFlight_ || (cachedProbe_ && cachedProbe_->permissionsProbed)) return;
  }
  spawnBG([this] { probeNativeSingleflight(Scope()); });
}

bool Manager::canRespawnHelperForAX() {
  if (stream_.Stats().subscribers > 0 || audio_.Stats().listeners > 0) return false;
  const auto lease = leases_.Snapshot();
  if (lease.lease || lease.pending) return false;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const auto now = clock_->Now();
  if (lastHelperRespawnAt_ != WallClock::TimePoint() && now - lastHelperRespawnAt_ < kRespawnGap) return false;
  lastHelperRespawnAt_ = now;
  return true;
}

std::optional<nativeProbeResult> Manager::respawnHelperAndReprobe(const Scope& scope,
                                                                   const std::shared_ptr<hostClient>& client,
                                                                   const std::string& token) {
  {
    TimedScope limit(scope, kRespawnYieldTimeout);
    auto r = client->call(limit, token, "host.yield", jsx::Value());
    if (!r || !jsx::Truthy(jsx::Get(*r, "yielded"))) return std::nullopt;
  }
  {
    LinkedScope bound(scope, stop_.get_token());
    TimedScope wait(bound, kRespawnExitWait);
    client->waitDone(wait);
    if (bound.scope().Done()) return std::nullopt;
  }
  if (!customDial_ && !sleepOrStop(kRespawnPause)) return std::nullopt;
  std::shared_ptr<hostClient> dropped;
  {
    std::lock_guard lock(mu_);
    if (client_ == client) {
      dropped = std::move(client_);
      clientID_ = 0;  // its probe stays until the new one comes
    }
  }
  client->close();
  auto c = ensureClient(scope, true);
  if (!c) return std::nullopt;
  auto result = probeOf(c->client->call(scope, c->token, "env.probe", jsx::Value()));
  if (!result) return std::nullopt;
  if (isProbeVersionMismatch(result->Version)) {
    yieldAndCloseStaleClient(scope, c->client, c->token, result->HelperMode == "helper");
    return std::nullopt;
  }
  result->permissionsProbed = true;
  return std::move(*result);
}

}  // namespace vesk::computer
