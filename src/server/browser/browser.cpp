// The service's managed browser: the pool and its default manager from
// start to stop, the overview's browser summary, the doctor's view, and the
// agent attribution the managers ask for.
#include "base/log.h"
#include "base/strings.h"
#include "browser/automation.h"
#include "browser/manager.h"
#include "browser/pool.h"
#include "browser/stream.h"
#include "computer/manager.h"
#include "server/browser/attribution.h"
#include "server/browser/browser_api.h"
#include "server/state/overview.h"
#include "subenv/subenv.h"
#include "usage/usage.h"

namespace vesk::server {

void InstallBrowserProfileRoutes(Routes& r);
void InstallBrowserEndpointRoutes(Routes& r);
void InstallBrowserActRoutes(Routes& r);
void InstallBrowserEventRoutes(Routes& r);
void InstallBrowserSharpRoutes(Routes& r);
void InstallBrowserStreamRoutes(Routes& r);
void InstallBrowserAudioRoutes(Routes& r);

void BrowserStreams::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  std::erase_if(runners_, [](Runner& r) { return r.done->load(); });  // a done runner's join is immediate
  auto done = std::make_shared<std::atomic<bool>>(false);
  runners_.push_back({std::jthread([fn = std::move(fn), done, stop = stop_.get_token()] {
                        fn(stop);
                        done->store(true);
                      }),
                      done});
}

void BrowserStreams::Stop() {
  std::vector<Runner> all;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    all = std::move(runners_);
  }
  all.clear();  // joins
}

BrowserPart::BrowserPart() = default;
BrowserPart::~BrowserPart() = default;

namespace {

std::vector<Row> currentRows(StatePart& s) {
  DataRef d = CurrentOverview(s);
  if (!d || !d->ov) return {};
  return d->ov->sessions;
}

std::optional<usage::Usage> sampledUsage(std::string_view id) {
  usage::Sample();
  return usage::Of(id);
}

bool hostLocked(BrowserPart& s) { return s.hostScreenLocked && s.hostScreenLocked(); }

browser::Summary browserSummary(BrowserPart& s) {
  const bool locked = hostLocked(s);
  browser::Summary out;
  if (s.browserPool && (!s.browser || s.browserPool->Default() == s.browser)) {
    out = s.browserPool->GetSummary();
  } else if (!s.browser) {
    out.mode = "managed";
  } else {
    out = s.browser->CachedSummary();
    if (out.mode.empty()) out.mode = "managed";
  }
  out.screenLocked = locked || out.screenLocked;
  return out;
}

jsx::Value summaryJSON(const browser::Summary& b) {
  auto o = jsx::Obj({{"connected", b.connected}});
  if (b.agentControlled) o->Set("agentControlled", true);
  if (b.screenLocked) o->Set("screenLocked", true);
  if (!b.sessions.empty()) o->Set("sessions", jsx::List(b.sessions.begin(), b.sessions.end()));
  if (!b.agentSessions.empty()) o->Set("agentSessions", jsx::List(b.agentSessions.begin(), b.agentSessions.end()));
  o->Set("mode", b.mode);
  o->Set("headless", b.headless);
  return jsx::Value(std::move(o));
}

}  // namespace

std::pair<std::string, std::string> BrowserSessionOf(StatePart& s, std::string_view sessionID) {
  if (TrimSpace(sessionID).empty()) return {};
  return ResolveBrowserSession(currentRows(s), sessionID, usage::Of);
}

std::pair<std::string, std::string> BrowserAgentOf(StatePart& s, std::string_view sessionID) {
  return ResolveBrowserAgent(currentRows(s), sessionID, sampledUsage);
}

jsx::Value BrowserSummaryJSON(BrowserPart& s) { return summaryJSON(browserSummary(s)); }

void SweepBrowserCaches(BrowserPart& s) {
  if (!s.browserPool) return;
  // A delete or a create the last run did not finish left a folder (and its
  // cookies) that no record names.
  if (!s.straysSwept.exchange(true)) s.browserPool->RemoveStrayFolders();
  s.browserPool->SweepCaches();
}

void BuildBrowser(BrowserPart& s, const std::string& home) {
  StatePart* sp = &s;
  browser::Options o;
  o.home = home;
  o.log = [](std::string_view line) { Log(line); };
  o.resolveAgent = [sp](std::string_view id) { return BrowserAgentOf(*sp, id); };
  // The default profile's address (its proxy's once that runs) is what
  // every agent started from now on gets as BU_CDP_WS.
  o.onWSChange = [sp](std::string_view ws) {
    subenv::SetSharedEnv("BU_CDP_WS", ws);
    PokeOverview(*sp);
  };
  o.onStatusChange = [sp](const browserapi::Status&) {
    sp->cache.jsonGen.fetch_add(1);
    if (sp->cache.watching.load()) sp->samples.Ping();
  };
  // Only a computer manager with a native helper can capture the window and
  // its sound: without one every open would fail and the stream loop retry
  // for ever with no reason shown.
  if (s.computer && s.computer->Summary().Supported) {
    s.windowStreamer = browser::ComputerWindowStreamer(s.computer);
    s.audioProvider = browser::ComputerAudioProvider(s.computer);
  }
  // The cache sweep is one of the service's chores, not a thread of its own.
  s.browserPool = browser::Pool::New(std::move(o), 0, {.noSweep = true});
  s.browser = s.browserPool->Default();
  if (s.browser) {
    EnsureBrowserManagerDeps(s, *s.browser);
    if (auto url = s.browser->EnsureProxy(); !url) Log("启动常驻本地 CDP 代理失败：" + url.error().message);
  }
  BrowserPart* bp = &s;
  s.browserGate.summary = [bp] { return BrowserSummaryJSON(*bp); };
  s.browserGate.doctor = [bp]() -> std::pair<jsx::ObjectPtr, std::string> {
    if (!bp->browser) return {jsx::Obj({{"chromeAvailable", false}, {"connected", false}, {"managedRunning", false}}), ""};
    browserapi::Status st = bp->browser->Status();
    return {jsx::Obj({{"chromeAvailable", st.chromeAvailable},
                      {"connected", st.connected},
                      {"managedRunning", st.managedRunning}}),
            st.lastError};
  };
  if (s.browser) {
    s.browserGate.openLogin = [bp](const Ctx& ctx, std::string_view url) -> Result<std::string> {
      std::shared_ptr<browser::Manager> m = bp->browser;
      if (!m) return Fail(Code::kUnavailable, "当前电脑的远程浏览器未就绪");
      EnsureBrowserSessionResolver(*bp);
      // A login page waits no longer than this, whatever the caller allows.
      const browser::Ctx open = browser::Ctx(ctx).WithTimeout(std::chrono::seconds(20));
      browser::OpenOutcome out = m->Automate().OpenWithOptions(open, {.url = std::string(url), .newTab = true});
      if (out.error) return std::unexpected(*out.error);
      return out.targetID;
    };
  }
}

void NotifyBrowserScreenLocked(BrowserPart& s, bool locked, bool force) {
  // The default manager is the pool's own, so no one hears it twice.
  if (s.browserPool) s.browserPool->NotifyScreenLocked(locked, force);
}

void ShutdownBrowser(BrowserPart& s, std::chrono::steady_clock::time_point deadline) {
  s.streams.Stop();
  if (s.browserPool) s.browserPool->Shutdown(deadline);
  if (s.browser) s.browser->Close(deadline);
}

void InstallBrowserRoutes(Routes& r) {
  InstallBrowserProfileRoutes(r);
  InstallBrowserEndpointRoutes(r);
  InstallBrowserActRoutes(r);
  InstallBrowserEventRoutes(r);
  InstallBrowserSharpRoutes(r);
  InstallBrowserDoRoutes(r);
  InstallBrowserStreamRoutes(r);
  InstallBrowserAudioRoutes(r);
}

}  // namespace vesk::server
