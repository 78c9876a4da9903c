// The browser's HTTP rows: status, connection, configuration, navigation,
// tabs, dialogs, viewport, site icons, and the command-line client's open,
// status and DevTools-address calls.
#include <cmath>

#include "base/strings.h"
#include "browser/discovery.h"
#include "browser/manager.h"
#include "browser/pool.h"
#include "browser/profile.h"
#include "server/browser/browser_api.h"
#include "server/state/events.h"

namespace vesk::server {

using namespace std::chrono_literals;

browser::Ctx RequestCtx(const ReqCtx& c, std::chrono::nanoseconds limit) {
  browser::Ctx ctx(vesk::Ctx{.stop = c.x.r.gone});
  return ctx.WithTimeout(std::chrono::duration_cast<vesk::Ctx::Clock::duration>(limit));
}

std::string ReqDeviceID(const ReqCtx& c) {
  if (c.dev) {
    std::string_view id = TrimSpace(c.dev->id);
    if (!id.empty()) return std::string(id);
  }
  if (c.admin) return "local-admin";
  if (c.peerHost) return "peer-host";
  return "";
}

namespace {

constexpr std::string_view kOnlyHTTP = "出于安全限制，仅允许打开 http 或 https 网址";
constexpr std::string_view kNoRemoteCDP = "远程请求不允许指定外部 CDP 地址";
constexpr std::string_view kRemoteManagedOnly = "远程请求仅允许连接电脑托管的浏览器";

std::string trimmed(const ReqCtx& c, std::string_view key) { return std::string(TrimSpace(c.str(key))); }
bool flag(const ReqCtx& c, std::string_view key) { return jsx::Truthy(c.get(key)); }
double number(const ReqCtx& c, std::string_view key) {
  double n = jsx::Num(c.get(key));
  return std::isfinite(n) ? n : 0;
}
int integer(const ReqCtx& c, std::string_view key) {
  double n = std::trunc(number(c, key));
  if (n > 1e9) return 1'000'000'000;
  if (n < -1e9) return -1'000'000'000;
  return static_cast<int>(n);
}
bool remote(const ReqCtx& c) { return c.entry == Entry::kRemote; }
bool runningLimit(const Error& e) { return browser::IsProfileError(e, browser::ProfileErr::kTooManyRunning); }

// The manager of the request's profile: the body's `profile` (POST), else
// the query or the header. Answers the failure itself.
std::shared_ptr<browser::Manager> managerFor(BrowserPart& s, ReqCtx& c) {
  const std::string explicitRef = c.x.r.method == "POST" ? trimmed(c, "profile") : std::string();
  Resolved r = ResolveBrowserManager(s, &c.x.r, explicitRef);
  if (!r.manager) c.x.Fail(r.status, r.error);
  return r.manager;
}

// The two refusals of a remote caller that names an outside browser.
bool refuseRemoteCDP(ReqCtx& c, std::string_view cdpURL, std::string_view mode) {
  if (!remote(c)) return false;
  if (!cdpURL.empty()) {
    c.x.Fail(403, kNoRemoteCDP);
    return true;
  }
  if (AsciiLower(mode) == "cdp") {
    c.x.Fail(403, kRemoteManagedOnly);
    return true;
  }
  return false;
}

jsx::Value statusJSON(const browserapi::Status& st) { return browserapi::ToJSON(st); }

void statusAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  // `probe=1` asks the window streamer afresh (screen recording, lock).
  if (TrimSpace(QueryParam(c.x.r, "probe").value_or("")) == "1")
    return c.x.Send(200, statusJSON(m->ProbeStreamPermission(RequestCtx(c, std::chrono::seconds(4)))));
  c.x.Send(200, statusJSON(m->Status()));
}

void faviconAPI(BrowserPart& s, ReqCtx& c) {
  if (!s.browser) return c.x.Fail(503, kNoBrowser);
  std::string origin(TrimSpace(QueryParam(c.x.r, "origin").value_or("")));
  // The entry writes Content-Length itself.
  std::optional<std::string> png = s.browser->GetCachedFavicon(origin);
  if (!png || png->empty()) return c.x.SendBytes(204, "", Hdr({"Cache-Control", "private, no-cache"}));
  c.x.SendBytes(200, std::move(*png),
                Hdr({"Content-Type", "image/png", "Content-Security-Policy", "default-src 'none'",
                     "X-Content-Type-Options", "nosniff", "Cache-Control", "private, max-age=86400"}));
}

void cdpAdminAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  c.x.Send(200, jsx::Value(jsx::Obj({{"wsUrl", m->ActiveWSURL()}, {"proxyWsUrl", m->ProxyWSURL()}})));
}

void localStatusAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  auto proxy = m->EnsureProxy();
  std::string ws = m->ActiveWSURL();
  if (ws.empty() && proxy) ws = *proxy;
  c.x.Send(200, jsx::Value(jsx::Obj({{"ws", ws}, {"status", statusJSON(m->Status())}})));
}

void connectAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  const std::string url = trimmed(c, "url"), cdpURL = trimmed(c, "cdpUrl"), mode = trimmed(c, "mode");
  if (!url.empty()) {
    auto nav = browser::ValidateNavURL(url);
    if (!nav || AsciiLower(*nav) == "about:blank") return c.x.Fail(400, kOnlyHTTP);
  }
  if (refuseRemoteCDP(c, cdpURL, mode)) return;
  browser::Outcome out = m->Connect(RequestCtx(c, 15s), {.mode = mode,
                                                         .endpoint = cdpURL,
                                                         .url = url,
                                                         .skipRestore = false,
                                                         .sessionID = trimmed(c, "sessionId")});
  PokeOverview(s);
  if (out.error) {
    c.x.Send(runningLimit(*out.error) ? 429 : 502,
             jsx::Value(jsx::Obj({{"error", out.error->message}, {"status", statusJSON(out.status)}})));
    return;
  }
  c.x.Send(200, statusJSON(out.status));
}

void disconnectAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  browserapi::Status st = m->Disconnect(flag(c, "stopProcess") ? browser::Stop::kStopBrowser : browser::Stop::kKeepRunning);
  PokeOverview(s);
  c.x.Send(200, statusJSON(st));
}

void configAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  const std::string mode = trimmed(c, "mode"), cdpURL = trimmed(c, "cdpUrl"), remove = trimmed(c, "removeFrequentSite");
  if (refuseRemoteCDP(c, cdpURL, mode)) return;
  const browser::Ctx ctx = RequestCtx(c, 15s);
  std::optional<browserapi::Status> st;
  // A change browser.json did not take is answered with why (507 for want
  // of space) and is not kept.
  if (!remove.empty()) {
    auto removed = m->RemoveFrequentSite(remove);
    if (!removed) return c.x.Fail(500, removed.error());
    st = std::move(*removed);
  }
  if (!mode.empty() || remove.empty()) {
    auto updated = m->UpdateConfig(ctx, mode);
    if (!updated) return c.x.Fail(500, updated.error());
    st = std::move(*updated);
  }
  PokeOverview(s);
  c.x.Send(200, statusJSON(*st));
}

void navAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  if (auto st = m->Navigate(RequestCtx(c, 10s), trimmed(c, "action"), c.str("url")); !st)
    return c.x.Fail(400, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}, {"status", statusJSON(m->Status())}})));
}

std::vector<std::string> targetIDs(std::string_view raw) {
  std::vector<std::string> out;
  auto v = jsx::Decode(raw);
  if (!v || !v->AsObject()) return out;
  const jsx::List* l = v->AsObject()->Get("targetIds").AsList();
  if (!l) return out;
  for (const jsx::Value& e : *l) {
    const std::string* t = e.AsString();
    if (!t) return {};
    out.push_back(*t);
  }
  return out;
}

void tabAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  const std::string action = c.str("action");
  const browser::Ctx ctx = browser::WithAgentSession(RequestCtx(c, 8s), trimmed(c, "sessionId"));
  browserapi::Status st;
  std::optional<Error> err;
  if (action == "new") {
    browser::NewTabOutcome out = m->NewTabWithOptions(ctx, c.str("url"), false);
    st = std::move(out.status);
    err = std::move(out.error);
  } else if (action == "close" || action == "activate" || action == "closeMany") {
    browser::Outcome out = action == "close"      ? m->CloseTab(ctx, c.str("targetId"))
                           : action == "activate" ? m->SwitchTab(ctx, c.str("targetId"))
                                                  : m->CloseTabs(ctx, targetIDs(c.raw));
    st = std::move(out.status);
    err = std::move(out.error);
  } else {
    return c.x.Fail(400, "不支持的标签页操作");
  }
  if (err) return c.x.Fail(400, err->message);
  if (action != "activate") MarkOverviewFrameStale(s);
  c.x.Send(200, statusJSON(st));
}

void dialogAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  if (auto st = m->HandleDialog(RequestCtx(c, 5s), flag(c, "accept"), c.str("promptText")); !st)
    return c.x.Fail(409, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

void viewportAPI(BrowserPart& s, ReqCtx& c) {
  auto m = managerFor(s, c);
  if (!m) return;
  const int width = integer(c, "width"), height = integer(c, "height");
  if (width < 1 || height < 1) return c.x.Fail(400, "视口尺寸无效");
  const double dpr = number(c, "dpr");
  browser::ViewportOutcome out =
      m->SetViewport(RequestCtx(c, 5s), {.width = width,
                                         .height = height,
                                         .mobile = flag(c, "mobile"),
                                         .dpr = dpr <= 0 ? 1 : dpr,
                                         .deviceID = ReqDeviceID(c),
                                         .streamOwnerKey = ComputerStreamOwnerKey(c, c.str("clientId")),
                                         .passive = flag(c, "passive"),
                                         .preserveLock = flag(c, "preserveLock")});
  if (out.error) return c.x.Fail(409, out.error->message);
  auto body = jsx::Obj({{"ok", true}});
  if (!out.applied) body->Set("ignored", true);
  c.x.Send(200, jsx::Value(std::move(body)));
}

void localOpenAPI(BrowserPart& s, ReqCtx& c) {
  const std::string ref = RequestBrowserProfile(&c.x.r, trimmed(c, "profile"));
  if (!IsDefaultBrowserProfileRef(ref) && flag(c, "create") && s.browserPool) {
    if (auto found = s.browserPool->Resolve(ref);
        !found && browser::IsProfileError(found.error(), browser::ProfileErr::kNotFound)) {
      if (auto made = s.browserPool->Create(ref);
          !made && !browser::IsProfileError(made.error(), browser::ProfileErr::kNameExists))
        return c.x.Fail(ProfileErrStatus(made.error()), made.error().message);
    }
  }
  Resolved r = ResolveBrowserManager(s, &c.x.r, ref);
  if (!r.manager) return c.x.Fail(r.status, r.error);
  const std::string url = trimmed(c, "url");
  if (!url.empty())
    if (auto nav = browser::ValidateNavURL(url); !nav) return c.x.Fail(400, nav.error());
  const browser::Ctx ctx = browser::WithAgentSession(RequestCtx(c, 20s), trimmed(c, "sessionId"));
  browser::OpenOutcome out = r.manager->Automate().OpenWithOptions(ctx, {.url = url,
                                                                         .newTab = flag(c, "newTab"),
                                                                         .background = flag(c, "background"),
                                                                         .tabRef = trimmed(c, "tab"),
                                                                         .cdpURL = c.str("cdpUrl")});
  browserapi::Status st = r.manager->Status();
  PokeOverview(s);
  if (out.error) {
    const int status = browser::IsNotBuilt(*out.error) ? 501 : runningLimit(*out.error) ? 429 : 502;
    c.x.Send(status, jsx::Value(jsx::Obj({{"error", out.error->message}, {"ws", out.wsURL}, {"status", statusJSON(st)}})));
    return;
  }
  c.x.Send(200, jsx::Value(jsx::Obj({{"ws", out.wsURL},
                                     {"targetId", out.targetID},
                                     {"title", out.title},
                                     {"url", out.url},
                                     {"profileId", st.profileId},
                                     {"profileName", st.profileName},
                                     {"status", statusJSON(st)}})));
}

}  // namespace

void InstallBrowserEndpointRoutes(Routes& r) {
  r.SetHandler("GET", "/api/browser/status", statusAPI);
  r.SetHandler("GET", "/api/browser/favicon", faviconAPI);
  r.SetHandler("GET", "/api/browser/cdp", cdpAdminAPI);
  r.SetHandler("GET", "/local/browser/status", localStatusAPI);
  r.SetHandler("POST", "/api/browser/connect", connectAPI);
  r.SetHandler("POST", "/api/browser/disconnect", disconnectAPI);
  r.SetHandler("POST", "/api/browser/config", configAPI);
  r.SetHandler("POST", "/api/browser/nav", navAPI);
  r.SetHandler("POST", "/api/browser/tab", tabAPI);
  r.SetHandler("POST", "/api/browser/dialog", dialogAPI);
  r.SetHandler("POST", "/api/browser/viewport", viewportAPI);
  r.SetHandler("POST", "/local/browser/open", localOpenAPI);
}

}  // namespace vesk::server
