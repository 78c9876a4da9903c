// Which profile's browser a request is about, and the profile rows: list,
// create, rename, delete and close.
#include <optional>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/manager.h"
#include "browser/pool.h"
#include "browser/profile.h"
#include "browser/stream.h"
#include "server/browser/browser_api.h"
#include "server/state/events.h"
#include "server/state/overview.h"

namespace vesk::server {

std::string RequestBrowserProfile(const Request* r, std::string_view explicitRef) {
  std::string_view e = TrimSpace(explicitRef);
  if (!e.empty()) return std::string(e);
  if (!r) return "";
  if (auto q = QueryParam(*r, "profile")) {
    std::string_view t = TrimSpace(*q);
    if (!t.empty()) return std::string(t);
  }
  return std::string(TrimSpace(r->Header(kProfileHeader)));
}

bool IsDefaultBrowserProfileRef(std::string_view ref) {
  std::string_view t = TrimSpace(ref);
  return t.empty() || AsciiLower(t) == "default" || t == "默认";
}

int ProfileErrStatus(const Error& e) { return e.code == Code::kNoSpace ? 507 : browser::ProfileErrorStatus(e); }

void EnsureBrowserManagerDeps(BrowserPart& s, browser::Manager& m) {
  // The tab list's session titles and the goal runs' fast model; once per manager (the mark lives on it,
  // so it goes with a deleted profile).
  if (m.FirstWiring()) {
    StatePart* sp = &s;
    m.SetSessionResolver([sp](std::string_view id) { return BrowserSessionOf(*sp, id); });
    m.SetFastBackend(NewBrowserFastAdapter(s));
  }
  // The live view's streamer on every resolve, and the host's lock.
  if (s.windowStreamer) m.EnsureDefaultWindowStreamer(s.windowStreamer);
  if (s.hostScreenLocked && s.hostScreenLocked()) m.NotifyScreenLocked(true, false);
}

void EnsureBrowserSessionResolver(BrowserPart& s) {
  if (s.browserPool) {
    StatePart* sp = &s;
    s.browserPool->SetSessionResolver([sp](std::string_view id) { return BrowserSessionOf(*sp, id); });
  }
  if (s.browser) EnsureBrowserManagerDeps(s, *s.browser);
}

Resolved ResolveBrowserManager(BrowserPart& s, const Request* r, std::string_view explicitRef) {
  const std::string ref = RequestBrowserProfile(r, explicitRef);
  if (IsDefaultBrowserProfileRef(ref)) {
    std::shared_ptr<browser::Manager> m = s.browser;
    if (!m && s.browserPool) m = s.browserPool->Default();
    if (!m) return {.status = 503, .error = std::string(kNoBrowser)};
    EnsureBrowserManagerDeps(s, *m);
    return {.manager = std::move(m), .profileID = "default"};
  }
  if (!s.browserPool) return {.status = 503, .error = std::string(kNoPool)};
  auto got = s.browserPool->Get(ref);
  if (!got) return {.status = ProfileErrStatus(got.error()), .error = got.error().message};
  EnsureBrowserManagerDeps(s, *got->manager);
  return {.manager = std::move(got->manager), .profileID = got->profile.id};
}

void PokeOverview(StatePart& s) {
  Invalidate(s);
  if (s.hooks) s.hooks->Poke();
}

void MarkOverviewFrameStale(StatePart& s) {
  s.cache.jsonGen.fetch_add(1);
  if (s.cache.watching.load()) s.samples.Ping();
  if (s.hooks) s.hooks->Poke();
}

namespace {

// The default manager alone, as one profile, when there is no pool.
browserapi::ProfilesListResult defaultOnly(browser::Manager& m, bool reveal) {
  browserapi::Status st = m.Status();
  browserapi::ProfileInfo p{.id = "default", .name = "默认", .isDefault = true};
  p.running = m.IsRunning();
  p.tabCount = static_cast<int>(st.tabs.size());
  p.agentControlled = st.agentControlled;
  if (reveal) p.ws = m.ActiveWSURL();
  if (p.ws.empty()) {
    std::string proxy = m.ProxyWSURL();
    if (!proxy.empty()) p.ws = browser::SafeEndpointLabel(proxy);
  }
  if (p.running) {
    for (const browserapi::TabInfo& t : st.tabs) {
      if (t.active || t.id == st.activeTargetId) {
        p.activeTitle = t.title;
        p.activeUrl = t.url;
        break;
      }
    }
  }
  browserapi::ProfilesListResult out;
  out.profiles.push_back(std::move(p));
  out.maxRunning = browser::kMaxRunningBrowsers;
  out.runningCount = out.profiles[0].running ? 1 : 0;
  return out;
}

void profilesListAPI(BrowserPart& s, ReqCtx& c, bool reveal) {
  if (s.browserPool) {
    EnsureBrowserSessionResolver(s);
    return c.x.Send(200, browserapi::ToJSON(s.browserPool->List(reveal)));
  }
  if (!s.browser) return c.x.Fail(503, kNoBrowser);
  c.x.Send(200, browserapi::ToJSON(defaultOnly(*s.browser, reveal)));
}

std::string field(const ReqCtx& c, std::string_view key) { return std::string(TrimSpace(c.str(key))); }
std::string idOrProfile(const ReqCtx& c) {
  std::string id = field(c, "id");
  return id.empty() ? field(c, "profile") : id;
}

// The list after a change, with `extra` first.
void answerChange(BrowserPart& s, ReqCtx& c, jsx::ObjectPtr extra) {
  MarkOverviewFrameStale(s);
  jsx::Value list = browserapi::ToJSON(s.browserPool->List(false));
  for (const auto& [k, v] : list.AsObject()->entries()) extra->Set(k, v);
  c.x.Send(200, jsx::Value(std::move(extra)));
}

template <class F>
void profileChange(BrowserPart& s, ReqCtx& c, F call) {
  if (!s.browserPool) return c.x.Fail(503, kNoBrowser);
  auto got = call(*s.browserPool);
  if (!got) return c.x.Fail(ProfileErrStatus(got.error()), got.error().message);
  answerChange(s, c, jsx::Obj({{"profile", browserapi::ToJSON(*got)}}));
}

void profileCreateAPI(BrowserPart& s, ReqCtx& c) {
  profileChange(s, c, [&](browser::Pool& p) { return p.Create(field(c, "name")); });
}
void profileRenameAPI(BrowserPart& s, ReqCtx& c) {
  profileChange(s, c, [&](browser::Pool& p) { return p.Rename(idOrProfile(c), field(c, "name")); });
}
void profileCloseAPI(BrowserPart& s, ReqCtx& c) {
  profileChange(s, c, [&](browser::Pool& p) { return p.CloseProfile(idOrProfile(c)); });
}
void profileDeleteAPI(BrowserPart& s, ReqCtx& c) {
  if (!s.browserPool) return c.x.Fail(503, kNoBrowser);
  if (auto st = s.browserPool->Delete(idOrProfile(c)); !st)
    return c.x.Fail(ProfileErrStatus(st.error()), st.error().message);
  answerChange(s, c, jsx::Obj({{"ok", true}}));
}

}  // namespace

void InstallBrowserProfileRoutes(Routes& r) {
  r.SetHandler("GET", "/api/browser/profiles", [](BrowserPart& s, ReqCtx& c) { profilesListAPI(s, c, false); });
  r.SetHandler("GET", "/local/browser/profiles", [](BrowserPart& s, ReqCtx& c) { profilesListAPI(s, c, true); });
  r.SetHandler("POST", "/api/browser/profiles", profileCreateAPI);
  r.SetHandler("POST", "/api/browser/profiles/rename", profileRenameAPI);
  r.SetHandler("POST", "/api/browser/profiles/delete", profileDeleteAPI);
  r.SetHandler("POST", "/api/browser/profiles/close", profileCloseAPI);
}

}  // namespace vesk::server
