// The manager's construction, the helper connection with its version
// handover, the helper's notices, the background tasks and the shutdown.
#include "computer/manager.h"

#include <thread>
#include <utility>

#include "base/strings.h"
#include "config/files.h"

namespace vesk::computer {
namespace {

constexpr auto kDialTimeout = std::chrono::milliseconds(400);
constexpr auto kDialAfterLaunchTimeout = std::chrono::milliseconds(1500);
constexpr auto kDialAfterLaunchPause = std::chrono::milliseconds(10);
constexpr auto kHelloTimeout = std::chrono::seconds(2);
constexpr auto kYieldTimeout = std::chrono::milliseconds(400);
constexpr auto kYieldGrace = std::chrono::milliseconds(500);
constexpr int kTriesWithLaunch = 14;
constexpr auto kCursorRepeat = 250;  // ms: an unchanged "move" within this is not news

std::chrono::milliseconds holdOf(std::chrono::milliseconds given) {
  if (given == std::chrono::milliseconds::zero()) return kDefaultLeaseHold;
  return given < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : given;
}

}  // namespace

Manager::Manager(ManagerOptions o)
    : home_(std::move(o.home)),
      clock_(o.clock ? std::move(o.clock) : SystemWallClock()),
      policy_(home_),
      fastCfg_(home_),
      instant_(clock_),
      sessionResolver_(std::move(o.sessionResolver)),
      onStateChange_(std::move(o.onStateChange)),
      leaseHold_(holdOf(o.leaseHold)),
      customDial_(static_cast<bool>(o.helper.dial)),
      dialFn_(o.helper.dial ? std::move(o.helper.dial) : HelperDialer(dialNativeSocket)),
      launchFn_(o.helper.launch ? std::move(o.helper.launch) : HelperLauncher(launchNativeHelper)),
      stopHelper_(std::move(o.helper.stop)),
      version_(std::move(o.version)),
      power_(o.power ? std::move(*o.power) : osutil::NewPowerGuard()),
      leases_([this] { onLeaseOrConfirmChanged(); }, clock_),
      stream_(StreamHubOptions{
          .onStartStop = [this](bool want) { onStreamWantChanged(want); },
          .onNeedKeyIDR = [this] { onStreamNeedKeyframe(); },
          .onProfileChange = [this](std::string_view profile, int maxEdge) { onStreamProfileChanged(profile, maxEdge); },
          .bridgeFPSViaProfileHook = true}),
      audio_([this](bool want) { onAudioWantChanged(want); }),
      fastBackend_(std::move(o.fastBackend)) {
  // A goal run deletes its screenshot on every exit; what a crash left
  // behind may show secrets.
  if (!home_.empty()) {
    config::RemoveUnheld(fastWorkspace(), [](std::string_view name) {
      return name.starts_with("shot-") && name.ends_with(".png");
    });
  }
}

Manager::~Manager() {
  Shutdown();
  {
    std::unique_lock lock(hookMu_);
    dying_ = true;
    hookCv_.wait(lock, [&] { return hooksRunning_ == 0; });
  }
  // The last connection the overlay used goes while everything its reader
  // may touch is still there.
  std::shared_ptr<hostClient> last;
  {
    std::lock_guard lock(hudMu_);
    last = std::move(hudDesired_.client);
  }
}

std::chrono::milliseconds Manager::retryPause(int attempt) {
  static constexpr int kPauses[] = {60, 100, 150, 200, 250, 300, 350};
  constexpr int n = sizeof kPauses / sizeof kPauses[0];
  return std::chrono::milliseconds(kPauses[attempt < n ? attempt : n - 1]);
}

std::unique_ptr<Manager> New(ManagerOptions o) { return std::make_unique<Manager>(std::move(o)); }

bool Manager::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Manager::spawnBG(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  bg_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); });
  return true;
}

bool Manager::sleepContext(const Scope& scope, std::chrono::milliseconds d) {
  LinkedScope bound(scope, stop_.get_token());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto until = clock_->Now() + d;
  clock_->WaitUntil(cv, lock, bound.scope(), until, [] { return false; });
  return !bound.scope().Done() && clock_->Now() >= until;
}

bool Manager::sleepOrStop(std::chrono::milliseconds d) { return sleepContext(Scope(), d); }

void Manager::setLastError(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (lastError_ == text) return;
    lastError_ = std::move(text);
  }
  broadcastStatus();
}

std::string Manager::resolveTitle(std::string_view sessionID) {
  if (sessionID.empty() || !sessionResolver_) return "";
  return std::string(TrimSpace(sessionResolver_(sessionID)));
}

std::optional<Manager::connected> Manager::peekConnectedClient() {
  std::lock_guard lock(mu_);
  if (!client_ || !client_->alive()) return std::nullopt;
  return connected{client_, token_};
}

bool Manager::isProbeVersionMismatch(std::string_view version) {
  const std::string_view own = TrimSpace(version_);
  if (own.empty() || own == "dev") return false;
  return TrimSpace(version) != own;
}

void Manager::cacheProbeLocked(nativeProbeResult result, uint64_t lockGen) {
  // A lock or unlock learned while the hello or probe ran is newer than
  // what it reports.
  if (lockGen != screenLockGen_) result.ScreenLocked = cachedProbe_ ? cachedProbe_->ScreenLocked : false;
  if (cursorShape_.empty()) cursorShape_ = result.CursorShape;
  cachedProbe_ = std::move(result);
  cachedProbeAt_ = clock_->Now();
  lastError_.clear();
}

HelperResult<nativeProbeResult> Manager::probeOf(HelperResult<jsx::Value> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  nativeProbeResult p;
  if (!reply->IsAbsent()) TRY(FromJSON(*reply, p));
  return p;
}

void Manager::yieldAndCloseStaleClient(const Scope& scope, const std::shared_ptr<hostClient>& client,
                                       std::string_view token, bool askYield) {
  if (!client) return;
  if (askYield) {
    TimedScope limit(scope, kYieldTimeout);
    auto r = client->call(limit, token, "host.yield", jsx::Value());
    if (r && jsx::Truthy(jsx::Get(*r, "yielded"))) sleepContext(scope, kYieldGrace);
  }
  std::shared_ptr<hostClient> dropped;
  {
    std::lock_guard lock(mu_);
    if (client_ == client) {
      dropped = std::move(client_);
      clientID_ = 0;
      cachedProbe_.reset();
    }
  }
  client->close();
}

HelperResult<Manager::connected> Manager::ensureClient(const Scope& scope, bool launch) {
  const Error closedErr(Code::kUnavailable, std::string(kClosedText));
  if (isClosed()) return std::unexpected(closedErr);
  if (auto c = peekConnectedClient()) return *c;

  {
    std::unique_lock lock(mu_);
    if (!scope.WaitUntil(cv_, lock, Scope::Clock::time_point::max(), [&] { return !connecting_; })) {
      return std::unexpected(scope.Cause().value_or(ErrCanceled()));
    }
    connecting_ = true;
  }
  struct gate {
    Manager& m;
    ~gate() {
      std::lock_guard lock(m.mu_);
      m.connecting_ = false;
      m.cv_.notify_all();
    }
  } admitted{*this};

  if (auto cause = scope.Cause()) return std::unexpected(*cause);
  if (isClosed()) return std::unexpected(closedErr);
  if (auto c = peekConnectedClient()) return *c;

  auto token = ensureAuthToken(home_);
  if (!token) {
    return std::unexpected(ConnectionError{.message = "无法启动电脑控制，请在电脑上重新打开 Vesk 后重试",
                                           .cause = token.error()});
  }
  const int tries = launch ? kTriesWithLaunch : 1;
  bool upgrading = false;
  // After a failed try: whether the next one may start.
  auto again = [&](int attempt) { return attempt + 1 < tries && sleepContext(scope, retryPause(attempt)); };

  for (int attempt = 0; attempt < tries; ++attempt) {
    if (isClosed()) return std::unexpected(closedErr);
    if (auto cause = scope.Cause()) return std::unexpected(*cause);
    auto conn = [&] {
      TimedScope limit(scope, kDialTimeout);
      return dialFn_(limit, home_);
    }();
    if (!conn) {
      if (!launch || scope.Done()) return std::unexpected(ConnectionError{.cause = conn.error()});
      if (auto started = launchFn_(scope, home_); !started) {
        if (upgrading && again(attempt)) continue;
        return std::unexpected(started.error());
      }
      conn = [&] {
        // A helper's socket is there once it is bound, a moment before it
        // listens: the refusals of that moment are the helper starting.
        TimedScope limit(scope, kDialAfterLaunchTimeout);
        for (;;) {
          auto c = dialFn_(limit, home_);
          if (c || c.error().code != Code::kUnavailable || limit.scope().Done() ||
              Scope::Clock::now() + 2 * kDialAfterLaunchPause >= limit.scope().Deadline())
            return c;
          std::this_thread::sleep_for(kDialAfterLaunchPause);
        }
      }();
      if (!conn) {
        if (upgrading && again(attempt)) continue;
        return std::unexpected(ConnectionError{.cause = conn.error()});
      }
    }

    uint64_t id = 0;
    uint64_t lockGen = 0;
    {
      std::lock_guard lock(mu_);
      id = ++nextClientID_;
      lockGen = screenLockGen_;
    }
    auto client = newHostClient(std::move(*conn), hooksFor(id));
    auto params = jsx::NewObject();
    applyActionPolicy(*params);
    auto hello = [&] {
      TimedScope limit(scope, kHelloTimeout);
      return probeOf(client->call(limit, *token, "auth.hello", params));
    }();
    if (!hello && hello.error().IsHost("host_upgrading")) {
      client->close();
      upgrading = true;
      if (again(attempt)) continue;
      return std::unexpected(std::move(hello).error());
    }
    if (hello && isProbeVersionMismatch(hello->Version)) {
      yieldAndCloseStaleClient(scope, client, *token, hello->HelperMode == "helper");
      upgrading = true;
      if (again(attempt)) continue;
      return std::unexpected(HostError{.Code = "host_upgrading", .Message = std::string(kUpgradingText)});
    }
    if (!hello) {
      client->close();
      if (upgrading && hello.error().connection() && again(attempt)) continue;
      return std::unexpected(std::move(hello).error());
    }

    hello->permissionsProbed = true;
    std::shared_ptr<hostClient> replaced;
    bool closedMeanwhile = false;
    bool hungUp = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        closedMeanwhile = true;
      } else if (!client->alive()) {
        hungUp = true;
      } else {
        replaced = std::exchange(client_, client);
        clientID_ = id;
        token_ = *token;
        cacheProbeLocked(std::move(*hello), lockGen);
      }
    }
    if (closedMeanwhile) {
      client->close();
      return std::unexpected(closedErr);
    }
    if (hungUp) {
      client->close();
      if (upgrading && again(attempt)) continue;
      return std::unexpected(ConnectionError{});
    }
    return connected{std::move(client), std::move(*token)};
  }
  return std::unexpected(ConnectionError{});  // not reached: every try ends above
}

// --- the helper's notices ---------------------------------------------------

void Manager::inHook(const std::function<void()>& fn) {
  {
    std::lock_guard lock(hookMu_);
    if (dying_) return;
    ++hooksRunning_;
  }
  fn();
  std::lock_guard lock(hookMu_);
  if (--hooksRunning_ == 0) hookCv_.notify_all();
}

hostHooks Manager::hooksFor(uint64_t clientID) {
  hostHooks h;
  h.onAbort = [this](std::string reason) {
    inHook([&] {
      cancelLeaseHoldTimer();
      if (reason.empty()) reason = "检测到人工介入急停";
      leases_.abort(reason, AbortWhen::kAlways);
      broadcastEvent(Event{.Type = "aborted", .Reason = reason});
    });
  };
  h.onPaused = [this](std::string reason, int64_t autoStopAt) {
    inHook([&] {
      cancelLeaseHoldTimer();
      leases_.SetPaused(reason.empty() ? "检测到本机操作，已暂停" : reason, autoStopAt);
    });
  };
  h.onResumed = [this] { inHook([&] { leases_.ClearPaused(); }); };
  h.onCursor = [this](computerapi::CursorState c) { inHook([&] { onCursorNotice(std::move(c)); }); };
  h.onCursorShape = [this](std::string shape) {
    inHook([&] { updateCursorShape(std::move(shape), std::nullopt); });
  };
  h.onDisplay = [this, clientID](displayNotice n) { inHook([&] { onDisplayNotice(clientID, std::move(n)); }); };
  h.onDisconnect = [this, clientID] { inHook([&] { onDisconnectNotice(clientID); }); };
  return h;
}

void Manager::onCursorNotice(computerapi::CursorState c) {
  if (!c.SessionID.empty() && c.SessionTitle.empty()) c.SessionTitle = resolveTitle(c.SessionID);
  {
    std::lock_guard lock(mu_);
    if (c.Action == "move" && !c.HighlightBox && cursor_) {
      computerapi::CursorState was = *cursor_;
      was.UpdatedAt = c.UpdatedAt;
      const int64_t newer = c.UpdatedAt - cursor_->UpdatedAt;
      if (was == c && newer >= 0 && newer < kCursorRepeat) return;
    }
    cursor_ = c;
  }
  broadcastEvent(Event{.Type = "cursor", .Cursor = std::move(c)});
}

void Manager::onDisplayNotice(uint64_t clientID, displayNotice n) {
  {
    std::lock_guard lock(mu_);
    if (clientID_ != clientID) return;
    if (!cachedProbe_) cachedProbe_.emplace();
    if (n.virtualDisplay) cachedProbe_->VirtualDisplay = std::move(n.virtualDisplay);
    if (!n.displays.empty()) cachedProbe_->Displays = std::move(n.displays);
    if (!n.activeDisplayID.empty()) cachedProbe_->ActiveDisplayID = std::move(n.activeDisplayID);
  }
  broadcastStatus();
}

void Manager::onDisconnectNotice(uint64_t clientID) {
  std::shared_ptr<hostClient> gone;
  {
    std::lock_guard lock(mu_);
    if (clientID_ != clientID) return;
    gone = std::move(client_);
    clientID_ = 0;
    cachedProbe_.reset();
    cursorShape_.clear();
  }
  stream_.Reset();
  audio_.Reset();
}

// --- shutdown ---------------------------------------------------------------

void Manager::Shutdown() {
  std::shared_ptr<hostClient> client;
  std::shared_ptr<FastAgentBackend> backend;
  std::function<void()> endVideo, endAudio;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    endVideo = videoLink_.switchLocked(false);
    endAudio = audioLink_.switchLocked(false);
    holdToken_ = 0;
    ++holdSeq_;
    client = std::move(client_);
    clientID_ = 0;
    backend = std::move(fastBackend_);
    cv_.notify_all();
  }
  endVideo();
  endAudio();
  stop_.request_stop();
  leases_.abort("电脑控制服务已关闭", AbortWhen::kOnlyIfActive);
  if (client) client->close();
  client.reset();
  if (backend) backend->ResetHotSession();
  bg_.Stop();
  reconcilePowerGuard();  // closed: the reference goes
  (void)power_.Close();
  if (stopHelper_) stopHelper_();
}

}  // namespace vesk::computer
