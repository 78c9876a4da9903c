#include "browser/manager.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "browser/automation.h"
#include "browser/discovery.h"
#include "browser/history.h"
#include "browser/manager_impl.h"
#include "config/files.h"
#include "jsx/record.h"

namespace vesk::browser {
namespace {

constexpr std::string_view kConfigName = "browser.json";
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(30);

// browser.json as this build reads it.
struct persistedConfig {
  int64_t schemaVersion = 0;
  std::string mode;
  std::vector<browserapi::SavedTab> lastTabs;
  std::string lastActiveUrl;
  std::vector<browserapi::FrequentSite> frequentSites;
};

constexpr std::string_view kConfigKeys[] = {"mode", "lastTabs", "lastActiveUrl", "frequentSites"};
constexpr std::string_view kSavedTabKeys[] = {"url", "title", "host"};
constexpr std::string_view kFrequentSiteKeys[] = {"url", "title", "host", "visits", "lastVisitedAt"};

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
  return v > std::chrono::nanoseconds::zero() ? v : def;
}

}  // namespace
}  // namespace vesk::browser

namespace vesk::jsx {
template <>
inline constexpr auto kFields<browser::persistedConfig> = std::tuple{
    F("schemaVersion", &browser::persistedConfig::schemaVersion),
    F("mode", &browser::persistedConfig::mode),
    F("lastTabs", &browser::persistedConfig::lastTabs),
    F("lastActiveUrl", &browser::persistedConfig::lastActiveUrl),
    F("frequentSites", &browser::persistedConfig::frequentSites)};
}  // namespace vesk::jsx

namespace vesk::browser {

Ctx WithAgentSession(const Ctx& ctx, std::string_view sessionID) {
  const std::string_view id = TrimSpace(sessionID);
  if (id.empty()) return ctx;
  Ctx out = ctx;
  out.agentSession = std::string(id);
  return out;
}

std::string agentSessionFromContext(const Ctx& ctx) { return std::string(TrimSpace(ctx.agentSession)); }

bool envForceHeadless() {
  if (envValue("VESK_BROWSER_HEADLESS") == "1") return true;
  return envValue("DISPLAY").empty() && envValue("WAYLAND_DISPLAY").empty();
}

Manager::Impl::Impl(Options o)
    : home(std::move(o.home)),
      profileID(TrimSpace(o.profileID).empty() ? std::string("default") : std::string(TrimSpace(o.profileID))),
      profileDirOverride(TrimSpace(o.profileDir)),
      configPathOverride(TrimSpace(o.configPath)),
      beforeLaunch(std::move(o.beforeLaunch)),
      log(std::move(o.log)),
      onWSChange(std::move(o.onWSChange)),
      onStatusChange(std::move(o.onStatusChange)),
      managedPIDOverride(o.managedPID),
      managedLauncher(std::move(o.managedLauncher)),
      resolveAgent(std::move(o.resolveAgent)),
      forceHeadless(o.headless),
      timers(o.tuning.timers ? o.tuning.timers : computer::NewSteadyHubClock()),
      agentActiveWindow(orDefault(o.tuning.agentActiveWindow, std::chrono::seconds(5))),
      emptyCloseDebounce(orDefault(o.tuning.emptyCloseDebounce, std::chrono::milliseconds(150))),
      reusedGraceTimeout(orDefault(o.tuning.reusedGraceTimeout, std::chrono::seconds(5))),
      reusedPollInterval(orDefault(o.tuning.reusedPollInterval, std::chrono::milliseconds(40))),
      restoreTimeout(orDefault(o.tuning.restoreTimeout, std::chrono::seconds(15))),
      focusVerifyHook(o.tuning.focusVerify),
      idleTimeout(o.idleTimeout == std::chrono::nanoseconds::zero() ? kDefaultIdleTimeout
                  : o.idleTimeout < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                                       : o.idleTimeout),
      customIdleClock(static_cast<bool>(o.idleNow)),
      idleNow(o.idleNow ? std::move(o.idleNow) : std::function<TimePoint()>([t = timers] { return t->Now(); })),
      profileName(TrimSpace(o.profileName)),
      live(std::make_unique<LiveView>()) {
  if (profileName.empty() && profileID == "default") profileName = "默认";
  viewportNow = [t = timers] { return t->Now(); };
}

Manager::Impl::~Impl() = default;

void Manager::Impl::shutdown() {
  timers->Stop();
  tasks.Stop();
}

std::string Manager::Impl::configPath() const {
  if (!configPathOverride.empty()) return configPathOverride;
  if (!home.empty()) return config::CleanPath(home + "/" + std::string(kConfigName));
  return {};
}

std::string Manager::Impl::managedProfileDir() const {
  if (!profileDirOverride.empty()) return profileDirOverride;
  if (!home.empty()) return config::CleanPath(home + "/browser/profile");
  std::string tmp = envValue("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // One folder per user: a shared fixed name would let another user plant
  // a port file there or read the cookies.
  return config::CleanPath(fmt::format("{}/vesk-browser-profile-{}", tmp, ::geteuid()));
}

void Manager::Impl::loadConfig() {
  const std::string path = configPath();
  if (path.empty()) return;
  const std::string bytes = configGuard.ReadStore(path);
  if (bytes.empty()) return;
  const int64_t version = config::InspectSchemaVersion(bytes);

  persistedConfig cfg;
  auto doc = jsx::Decode(bytes);
  const jsx::Object* obj = doc ? doc->AsObject() : nullptr;
  if (obj == nullptr || !jsx::DecodeInto(*doc, cfg)) {
    if (version >= 2) {
      configGuard.EnterReadOnly(version);
      logf("browser.json 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护，不覆写原文件", version,
           config::kSchemaVersion);
    } else {
      // Kept aside before the next save replaces it, never overwritten blindly.
      configGuard.MarkDamaged();
    }
    return;
  }
  configGuard = config::NewSchemaGuard(bytes, config::KnownKeys(kConfigKeys));
  captureConfigItemExtrasLocked(*obj);
  if (!TrimSpace(cfg.mode).empty()) {
    preferredMode = NormalizeMode(cfg.mode);
    mode = preferredMode;
  }
  lastTabs = normalizeSavedTabs(cfg.lastTabs);
  frequentSites = normalizeFrequentSites(cfg.frequentSites);
  if (auto p = sanitizePersistableURL(cfg.lastActiveUrl)) lastActiveURL = p->url;
  keepWrittenListsLocked(true);
}

void Manager::Impl::captureConfigItemExtrasLocked(const jsx::Object& doc) {
  lastTabExtras.clear();
  frequentSiteExtras.clear();
  const jsx::List* tabs = doc.Get("lastTabs").AsList();
  const jsx::List* sites = doc.Get("frequentSites").AsList();
  for (const jsx::Value& raw : tabs ? *tabs : jsx::List{}) {
    browserapi::SavedTab t;
    if (!browserapi::FromJSON(raw, t)) continue;
    auto p = sanitizePersistableURL(t.url);
    const jsx::Object* o = raw.AsObject();
    if (!p || o == nullptr) continue;
    auto extras = config::CaptureItemExtras(*o, config::KnownKeys(kSavedTabKeys));
    if (!extras.empty()) lastTabExtras.try_emplace(p->url, std::move(extras));
  }
  for (const jsx::Value& raw : sites ? *sites : jsx::List{}) {
    browserapi::FrequentSite s;
    if (!browserapi::FromJSON(raw, s)) continue;
    auto p = sanitizePersistableURL(s.url);
    const jsx::Object* o = raw.AsObject();
    if (!p || o == nullptr) continue;
    auto extras = config::CaptureItemExtras(*o, config::KnownKeys(kFrequentSiteKeys));
    if (!extras.empty()) frequentSiteExtras.try_emplace(p->origin, std::move(extras));
  }
}

Error Manager::Impl::logConfigFailure(std::string_view step, const Error& cause) {
  Error out(cause.code, fmt::format("browser.json {}失败：{}", step, cause.message));
  logf("{}", out.message);
  keepWrittenListsLocked(false);
  return out;
}

namespace {

// The entries encoded with the kept keys of their key (`keyOf`), as one raw
// list; none when any of them does not encode (then the list is written
// plainly).
template <class T, class KeyOf>
std::optional<std::string> withExtras(const std::vector<T>& items,
                                      const std::map<std::string, config::RawMap, std::less<>>& extras,
                                      KeyOf keyOf) {
  std::vector<std::string> raw;
  raw.reserve(items.size());
  for (const T& item : items) {
    jsx::Value v = browserapi::ToJSON(item);
    auto it = extras.find(keyOf(item));
    auto text = it == extras.end() ? jsx::Marshal(v) : config::MarshalItemWithExtras(*v.AsObject(), it->second);
    if (!text) return std::nullopt;
    raw.push_back(std::move(*text));
  }
  auto list = config::MarshalRawSlice(raw);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

namespace {
// Set on a connection's reader while it hands an event to the manager.
thread_local bool inDevToolsEvent = false;
// How long writes of browser.json that events ask for gather before one
// is made: a page that changes its title many times a second costs a
// write or two, and the reader never waits on the disk.
constexpr auto kEventSaveDelay = std::chrono::milliseconds(100);
}  // namespace

EventSaveScope::EventSaveScope() { inDevToolsEvent = true; }
EventSaveScope::~EventSaveScope() { inDevToolsEvent = false; }

void Manager::Impl::saveConfigLocked() {
  if (inDevToolsEvent) {
    if (configSavePending) return;
    configSavePending = true;
    const bool spawned = spawnTask([](Impl& s, const vesk::Ctx& task) {
      (void)task.Sleep(kEventSaveDelay);  // ends early when the manager goes: the write still happens
      std::lock_guard lock(s.mu);
      s.configSavePending = false;
      (void)s.writeConfigLocked();
    });
    if (spawned) return;
    configSavePending = false;
  }
  (void)writeConfigLocked();
}

vesk::Status Manager::Impl::writeConfigLocked() {
  const std::string path = configPath();
  if (path.empty()) return {};
  if (auto w = configGuard.CheckWritable(kConfigName); !w) {
    logf("{}", w.error().message);
    return w;
  }
  if (auto made = config::MakeDirs(config::DirOf(path)); !made) return Fail(logConfigFailure("创建目录", made.error()));
  config::RawMap overlay;
  if (!lastTabs.empty() && !lastTabExtras.empty()) {
    auto raw = withExtras(lastTabs, lastTabExtras, [](const browserapi::SavedTab& t) { return t.url; });
    if (raw) overlay["lastTabs"] = std::move(*raw);
  }
  if (!frequentSites.empty() && !frequentSiteExtras.empty()) {
    auto raw = withExtras(frequentSites, frequentSiteExtras, [](const browserapi::FrequentSite& s) {
      auto p = sanitizePersistableURL(s.url);
      return p ? p->origin : std::string();
    });
    if (raw) overlay["frequentSites"] = std::move(*raw);
  }
  jsx::Object record;
  record.Set("mode", preferredMode);
  if (!lastTabs.empty()) record.Set("lastTabs", jsx::Encode(lastTabs));
  if (!lastActiveURL.empty()) record.Set("lastActiveUrl", lastActiveURL);
  if (!frequentSites.empty()) record.Set("frequentSites", jsx::Encode(frequentSites));
  auto bytes = configGuard.MarshalIndent(record, kConfigName, {overlay});
  if (!bytes) return Fail(logConfigFailure("编码", bytes.error()));
  bytes->push_back('\n');
  if (auto written = configGuard.WriteFile(path, *bytes); !written) {
    return Fail(logConfigFailure("写入", written.error()));
  }
  keepWrittenListsLocked(true);
  return {};
}

bool Manager::Impl::isRunningLocked() const { return !closed && (client || managedKnownLocked()); }

// --- The public face ---------------------------------------------------------

std::shared_ptr<Manager> Manager::New(Options o) {
  const double liveScale = o.tuning.liveViewTimeScale > 0 ? o.tuning.liveViewTimeScale : 1;
  auto impl = std::make_shared<Impl>(std::move(o));
  impl->liveScale = liveScale;
  impl->live->owner = impl.get();
  std::weak_ptr<Impl> weak = impl;
  impl->streamHub = std::make_unique<computer::StreamHub>(computer::StreamHubOptions{
      .onStartStop =
          [weak](bool want) {
            if (auto s = weak.lock()) s->live->onWindowStreamWantChanged(want);
          },
      .onNeedKeyIDR =
          [weak] {
            if (auto s = weak.lock()) s->live->onWindowStreamNeedKeyframe();
          },
      .onProfileChange =
          [weak](std::string_view profile, int maxEdge) {
            if (auto s = weak.lock()) s->live->onWindowStreamProfileChanged(profile, maxEdge);
          },
  });
  {
    std::lock_guard lock(impl->mu);
    impl->loadConfig();
    impl->refreshSummaryLocked();
  }
  return std::shared_ptr<Manager>(new Manager(std::move(impl)));
}

Manager::Manager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() {
  impl_->close();
  impl_->shutdown();
}

Outcome Manager::Connect(const Ctx& ctx, const ConnectRequest& req) { return impl_->connect(ctx, req); }

browserapi::Status Manager::Disconnect(Stop stop) {
  std::lock_guard life(impl_->lifeMu);
  return impl_->disconnectLocked(stop == Stop::kStopBrowser);
}

void Manager::Close() { impl_->close(); }

void Manager::Close(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) impl_->stopDeadline = deadline;
  }
  impl_->close();
}

browserapi::Status Manager::Status() { return impl_->status(); }

Summary Manager::CachedSummary() const {
  auto s = impl_->summaryCache.load();
  return s ? *s : Summary{};
}

Result<browserapi::Status> Manager::UpdateConfig(const Ctx&, std::string_view mode) {
  return impl_->updateConfig(mode);
}

Subscription Manager::SubscribeWithPeer(const Ctx&, std::string_view peerID) {
  return impl_->subscribeWithPeer(peerID);
}

void Manager::BindTabSession(std::string_view targetID, std::string_view sessionID) {
  impl_->bindTabSession(targetID, sessionID);
}

void Manager::SetProfileName(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  impl_->profileName = std::string(TrimSpace(name));
}

void Manager::SetSessionResolver(std::function<std::pair<std::string, std::string>(std::string_view)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->resolveSession = std::move(fn);
}

bool Manager::IsRunning() {
  std::lock_guard lock(impl_->mu);
  return impl_->isRunningLocked();
}

// --- Tasks and timers --------------------------------------------------------

void Manager::Impl::spawn(std::function<void(Impl&)> fn) {
  spawn([fn = std::move(fn)](Impl& s, const vesk::Ctx&) { fn(s); });
}

void Manager::Impl::spawn(std::function<void(Impl&, const vesk::Ctx&)> fn) { (void)spawnTask(std::move(fn)); }

namespace {
thread_local bool onManagerTask = false;
}  // namespace

bool Manager::Impl::onOwnTask() { return onManagerTask; }

bool Manager::Impl::spawnTask(std::function<void(Impl&, const vesk::Ctx&)> fn) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return tasks.Spawn([weak, fn = std::move(fn)](std::stop_token stop) {
    onManagerTask = true;
    vesk::Ctx task;
    task.stop = stop;
    if (auto s = weak.lock()) fn(*s, task);
  });
}

uint64_t Manager::Impl::after(std::chrono::nanoseconds d, std::function<void(Impl&)> fn) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return timers->After(std::chrono::duration_cast<computer::HubClock::Duration>(d), [weak, fn = std::move(fn)] {
    if (auto s = weak.lock()) fn(*s);
  });
}

void Manager::Impl::cancelTimer(uint64_t& id) {
  if (id != 0) timers->Cancel(id);
  id = 0;
}

}  // namespace vesk::browser
