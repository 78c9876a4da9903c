// The emulated viewport of a manager's active tab: set by a viewer (user
// devices take turns by a short ownership window) or by an agent (locked
// against viewers), applied to every tab attached later, with the managed
// window enlarged to hold it; and the page's own size and zoom, followed
// for the input mapping.
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "browser/manager_impl.h"
#include "cdp/loopback.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kOwnership = 15s;
constexpr auto kWindowTimeout = 800ms;
constexpr auto kPageViewportTimeout = 800ms;
constexpr auto kPageScaleTimeout = 2s;
constexpr auto kLayoutMetricsTimeout = 1s;
constexpr double kDefaultTopBar = 87;

// Keeps a pixel ratio within 1 to 3. The comparison is negated so that a value that compares false
// with everything also ends up as 1.
double clampDPR(double dpr) {
  if (!(dpr >= 1)) return 1;  // NaN too
  return std::min(dpr, 3.0);
}

int roundAway(double v) { return static_cast<int>(std::lround(v)); }

// Drops an odd pixel: 613 becomes 612.
int evenDown(int v) { return v - (v % 2); }

double num(const jsx::Value& v) {
  const double n = jsx::Num(v);
  return std::isfinite(n) ? n : 0;
}

}  // namespace

// Shrinks a viewport, keeping its proportions, until it fits the window below the top bar.
// Example: 1280 by 840 in a window of 1000 by 700 with a bar of 87 leaves 613 of height. The scale
// is the smaller of 0.781 and 0.730, which gives 934 by 612. A size that already fits comes back
// unchanged, and so does one for a window too small to judge by.
std::pair<int, int> fitViewportToWindowContent(int width, int height, int windowWidth, int windowHeight,
                                               double topBar) {
  const std::pair<int, int> same{width, height};
  if (width <= 0 || height <= 0 || windowWidth < 320 || !(windowHeight > topBar + 200)) return same;
  const double content = windowHeight - topBar;
  if (windowWidth >= width && content >= height) return same;
  const double s = std::min(static_cast<double>(windowWidth) / width, content / height);
  if (!(s > 0 && s < 1)) return same;
  // The lower bounds of 320 and 240 win over the proportions.
  int w = std::max(evenDown(static_cast<int>(std::floor(width * s))), 320);
  int h = evenDown(static_cast<int>(std::floor(height * s)));
  // The content can be as low as just over 200, so here it may itself be less than 240 and then
  // sets the height.
  if (h < 240) h = content < 240 ? evenDown(static_cast<int>(std::floor(content))) : 240;
  return {std::max(w, 2), std::max(h, 2)};
}

// Asks at browser level, hence the empty session. Gives nothing when the call, the decoding or the
// window id fails.
std::optional<HostWindow> readHostWindow(const vesk::Ctx& ctx, cdp::Client& c, const std::string& targetID) {
  auto raw = c.Call(ctx, "", "Browser.getWindowForTarget", jsx::Obj({{"targetId", targetID}}));
  if (!raw) return std::nullopt;
  auto v = jsx::Decode(*raw);
  if (!v) return std::nullopt;
  HostWindow w;
  w.windowID = static_cast<int>(num(jsx::Get(*v, "windowId")));
  if (w.windowID <= 0) return std::nullopt;
  const jsx::Value& b = jsx::Get(*v, "bounds");
  // The position is filled in only when it was reported, so that a missing one is not mistaken for
  // 0.
  if (jsx::IsNumber(jsx::Get(b, "left"))) w.left = static_cast<int>(num(jsx::Get(b, "left")));
  if (jsx::IsNumber(jsx::Get(b, "top"))) w.top = static_cast<int>(num(jsx::Get(b, "top")));
  w.width = static_cast<int>(num(jsx::Get(b, "width")));
  w.height = static_cast<int>(num(jsx::Get(b, "height")));
  w.state = AsciiLower(TrimSpace(jsx::Str(jsx::Get(b, "windowState"))));
  return w;
}

browserapi::ViewportState Manager::Impl::viewportStateLocked() const {
  browserapi::ViewportState st;
  // Without a chosen size the last known frame is reported, and 1280 by 840 before one is known.
  if (desiredWidth >= 1 && desiredHeight >= 1) {
    st.width = desiredWidth;
    st.height = desiredHeight;
  } else {
    st.width = roundAway(frameWidth > 0 ? frameWidth : 1280);
    st.height = roundAway(frameHeight > 0 ? frameHeight : 840);
  }
  st.dpr = viewportDPRLocked();
  st.automatic = desiredWidth == 0 || desiredHeight == 0;
  st.mobile = desiredMobile;
  st.locked = viewportLocked;
  // Emulating a phone, 844 by 390 is landscape and 390 by 844 is mobile; a square counts as
  // mobile.
  st.mode = st.automatic ? "auto" : !desiredMobile ? "desktop" : st.height < st.width ? "landscape" : "mobile";
  return st;
}

// Unlike clampDPR, which raises small values to 1, this treats anything below 1 as not chosen and
// gives 2. clearViewport relies on that when it stores 0.
double Manager::Impl::viewportDPRLocked() const {
  if (desiredDPR >= 1 && desiredDPR <= 3) return desiredDPR;
  if (desiredDPR > 3) return 3;
  return 2;
}

// Takes mu itself, so it must not be called with mu held. A measured bar outside 36 to 220 is
// replaced by the default.
double Manager::Impl::effectiveChromeTopBarPt() {
  std::lock_guard lock(mu);
  return chromeTopBarPt >= 36 && chromeTopBarPt <= 220 ? chromeTopBarPt : kDefaultTopBar;
}

// Only a failed size override is reported; the touch setting follows the mobile flag, and its
// failure is ignored.
vesk::Status Manager::Impl::applyDeviceMetrics(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                                               int width, int height, bool mobile, double dpr) {
  auto r = c->Call(ctx, session, "Emulation.setDeviceMetricsOverride",
                   jsx::Obj({{"width", width}, {"height", height}, {"deviceScaleFactor", clampDPR(dpr)},
                             {"mobile", mobile}}));
  if (!r) return Fail(r.error());
  auto touch = jsx::Obj({{"enabled", mobile}});
  if (mobile) touch->Set("maxTouchPoints", 5);
  (void)c->Call(ctx, session, "Emulation.setTouchEmulationEnabled", touch);
  return {};
}

// First decides and stores the wish under mu, then talks to the browser without it, so a slow
// browser does not block readers of the state. viewportMu is held throughout and keeps two calls
// from mixing their steps. A refused request returns the current state with applied left unset and
// no error.
ViewportOutcome Manager::Impl::setViewport(const Ctx& ctx, const ViewportRequest& req, bool agent) {
  std::lock_guard serial(viewportMu);
  if (ctx.Done()) return ViewportOutcome{.error = cdp::ContextError(ctx)};
  double dpr = clampDPR(req.dpr);
  const std::string device(TrimSpace(req.deviceID));
  const TimePoint now = viewportNow();
  int width = 0, height = 0;
  bool mobile = req.mobile;
  bool changed = false, fit = false;
  ClientPtr c;
  std::string session, target;
  ViewportOutcome out;
  {
    std::lock_guard lock(mu);
    width = std::clamp(req.width, 320, 3840);
    height = std::clamp(req.height, 320, 3840);
    bool asAgent = agent;
    bool passive = req.passive && !agent;
    // A viewer changes just the pixel ratio of a viewport an agent has locked. With 390 by 844
    // locked at 2, a request for 3 keeps the size, the mobile flag and the lock. Differences below
    // 0.05 count as no change and end here.
    if (!agent && req.preserveLock) {
      if (!viewportLocked || desiredWidth <= 0 || desiredHeight <= 0) return {.state = viewportStateLocked()};
      width = desiredWidth;
      height = desiredHeight;
      if (std::fabs(dpr - viewportDPRLocked()) < 0.05) return {.state = viewportStateLocked(), .applied = true};
      mobile = desiredMobile;
      asAgent = true;
      passive = false;
    }
    // A passive request gives way to a lock, and to another device that acted less than 15 s ago.
    // If device A acts at 0 s, a passive request from B is refused at 10 s and accepted at 15 s.
    if (passive) {
      if (viewportLocked) return {.state = viewportStateLocked()};
      const bool owned = !viewportOwnerDevice.empty() && viewportOwnerAt != TimePoint{} &&
                         now - viewportOwnerAt < kOwnership;
      if (owned && (device.empty() || device != viewportOwnerDevice)) return {.state = viewportStateLocked()};
    }
    // Compared before the fields below are overwritten; afterwards nothing would differ.
    changed = desiredWidth == 0 || desiredHeight == 0 || desiredMobile != mobile || viewportLocked != asAgent ||
              std::fabs(viewportDPRLocked() - dpr) >= 0.05 || desiredWidth != width || desiredHeight != height;
    desiredWidth = width;
    desiredHeight = height;
    desiredDPR = dpr;
    desiredMobile = mobile;
    // A viewer's request that is neither passive nor asks to preserve the lock ends an agent's
    // lock here.
    viewportLocked = asAgent;
    if (asAgent) {
      viewportOwnerDevice.clear();
      // Passive requests do not renew the ownership, and a request without a device id leaves the
      // present owner in place.
      viewportOwnerAt = {};
    } else if (!passive && !device.empty()) {
      viewportOwnerDevice = device;
      viewportOwnerAt = now;
    }
    frameWidth = width;
    frameHeight = height;
    if (!mobile) pageScaleFactor = 1;
    c = client;
    session = activeSession;
    target = activeTargetID;
    fit = mode == "managed" && !(forceHeadless || envForceHeadless());
    out.state = viewportStateLocked();
  }
  out.applied = true;
  if (!c || session.empty()) return out;  // applied at the next attach

  if (fit) {
    auto [w, h] = ensureHostWindowFitsViewport(ctx, c, target, width, height);
    if (w != width || h != height) {
      std::lock_guard lock(mu);
      // mu was free during the window calls, so the fitted size is stored only if the connection
      // is still the same one.
      if (client == c) {
        desiredWidth = w;
        desiredHeight = h;
        frameWidth = w;
        frameHeight = h;
        out.state = viewportStateLocked();
      }
      width = w;
      height = h;
      changed = true;
    }
  }
  if (auto st = applyDeviceMetrics(ctx, c, session, width, height, mobile, dpr); !st) {
    out.error = st.error();
    return out;
  }
  // The longer side in device pixels, raised to an even number below: 844 at ratio 3 gives 2532,
  // and 845 at ratio 1 gives 846.
  const int edge = roundAway(std::max(width, height) * dpr);
  bool hubChanged = false;
  if (streamHub && edge >= 1)
    hubChanged = streamHub->UpdateSubscriberMaxEdge(req.streamOwnerKey, edge + edge % 2, false);
  if (changed || hubChanged) live->syncWindowStreamConfig();
  // Announced only when something changed, so a repeated request does not send viewers the same
  // event again.
  if (changed) broadcastEvent("viewport", browserapi::ToJSON(out.state));
  schedulePageScaleSync(c, session, "");
  touchActivity();
  return out;
}

Result<browserapi::ViewportState> Manager::Impl::setAgentViewport(const Ctx& ctx, int width, int height, bool mobile,
                                                                  double dpr) {
  TRY(ensureAutoConnected(ctx));
  auto out = setViewport(ctx, {.width = width, .height = height, .mobile = mobile, .dpr = dpr}, true);
  if (out.error) return Fail(*out.error);
  return out.state;
}

// Enlarges the window if needed and returns the size that really fits into it. If the window
// cannot be read, the size asked for is returned.
std::pair<int, int> Manager::Impl::ensureHostWindowFitsViewport(const vesk::Ctx& caller, const ClientPtr& c,
                                                                const std::string& targetID, int width, int height) {
  const std::pair<int, int> same{width, height};
  if (!c || targetID.empty()) return same;
  // One limit for all window calls below together, not for each.
  const vesk::Ctx ctx = caller.WithTimeout(kWindowTimeout);
  auto win = readHostWindow(ctx, *c, targetID);
  if (!win) return same;
  const double bar = effectiveChromeTopBarPt();
  // Room for the frame and the bar, within bounds: 1280 by 840 asks for 1296 by 980, and 390 by
  // 844 for 480 by 984.
  const int minW = std::clamp(width + 16, 480, 2560);
  const int minH = std::clamp(height + 140, 640, 1600);
  const bool normal = win->state.empty() || win->state == "normal";
  // A window is only ever enlarged here, and only in its normal state; a maximised or minimised
  // one is left as it is.
  if (normal && (win->width < minW || win->height < minH)) {
    HostWindow parked;
    {
      std::lock_guard lock(mu);
      parked = parkedWindow;
    }
    // True when the window stands exactly at the recorded parking place. Its position is then sent
    // along with the size, so that growing does not move it away.
    const bool atPark = parked.windowID == win->windowID && parked.left && parked.top && win->left && win->top &&
                        *win->left == *parked.left && *win->top == *parked.top;
    auto bounds = jsx::Obj({{"width", std::max(win->width, minW)}, {"height", std::max(win->height, minH)}});
    if (atPark) {
      bounds->Set("left", *parked.left);
      bounds->Set("top", *parked.top);
    }
    runWithManagedFocusGuard([&] {
      (void)c->Call(ctx, "", "Browser.setWindowBounds", jsx::Obj({{"windowId", win->windowID}, {"bounds", bounds}}));
    });
    // Read again, because the size granted may differ from the size requested. If that fails, the
    // fit at the end uses the first reading.
    auto again = readHostWindow(ctx, *c, targetID);
    if (again && again->windowID == win->windowID && again->width > 0 && again->height > 0) {
      const bool againNormal = again->state.empty() || again->state == "normal";
      // The resize moved a parked window, so a second call with the position alone puts it back.
      if (atPark && againNormal && (!again->left || !again->top || *again->left != *parked.left ||
                                    *again->top != *parked.top)) {
        runWithManagedFocusGuard([&] {
          (void)c->Call(ctx, "", "Browser.setWindowBounds",
                        jsx::Obj({{"windowId", win->windowID},
                                  {"bounds", jsx::Obj({{"left", *parked.left}, {"top", *parked.top}})}}));
        });
      }
      return fitViewportToWindowContent(width, height, again->width, again->height, bar);
    }
  }
  return fitViewportToWindowContent(width, height, win->width, win->height, bar);
}

// Asks the page itself for its inner size and pixel ratio, within 800 ms. Nothing is returned on
// failure, or for a side below 100, so callers keep the size they have.
std::optional<Manager::Impl::PageViewport> Manager::Impl::queryPageViewport(const vesk::Ctx& ctx, const ClientPtr& c,
                                                                            const std::string& session) {
  auto raw = c->Call(ctx.WithTimeout(kPageViewportTimeout), session, "Runtime.evaluate",
                     jsx::Obj({{"expression",
                                "({w: window.innerWidth || 0, h: window.innerHeight || 0, "
                                "dpr: window.devicePixelRatio || 1})"},
                               {"returnByValue", true},
                               {"silent", true}}));
  if (!raw) return std::nullopt;
  auto v = jsx::Decode(*raw);
  if (!v) return std::nullopt;
  const jsx::Value& value = jsx::Path(*v, {"result", "value"});
  if (value.AsObject() == nullptr) return std::nullopt;
  const double w = num(jsx::Get(value, "w")), h = num(jsx::Get(value, "h"));
  if (w < 100 || h < 100) return std::nullopt;
  return PageViewport{.width = roundAway(w), .height = roundAway(h), .dpr = clampDPR(num(jsx::Get(value, "dpr")))};
}

// Returns to the automatic viewport and drops the lock and the ownership with it. Errors from the
// browser are ignored after the connect, as the stored state has already been reset.
Result<browserapi::ViewportState> Manager::Impl::clearViewport(const Ctx& ctx) {
  TRY(ensureAutoConnected(ctx));
  std::lock_guard serial(viewportMu);
  ClientPtr c;
  std::string session;
  {
    std::lock_guard lock(mu);
    desiredWidth = 0;
    desiredHeight = 0;
    desiredDPR = 0;
    desiredMobile = false;
    viewportLocked = false;
    viewportOwnerDevice.clear();
    viewportOwnerAt = {};
    pageScaleFactor = 1;
    c = client;
    session = activeSession;
  }
  if (c && !session.empty()) {
    (void)c->Call(ctx, session, "Emulation.clearDeviceMetricsOverride");
    (void)c->Call(ctx, session, "Emulation.setTouchEmulationEnabled", jsx::Obj({{"enabled", false}}));
    // Asked after the override is gone, so the answer is the page's natural size.
    if (auto page = queryPageViewport(ctx, c, session)) {
      std::lock_guard lock(mu);
      // mu was released during the query; a result from a replaced connection must not be stored.
      if (client == c && desiredWidth == 0 && desiredHeight == 0) {
        frameWidth = page->width;
        frameHeight = page->height;
      }
    }
  }
  browserapi::ViewportState st;
  bool measure = false;
  {
    std::lock_guard lock(mu);
    st = viewportStateLocked();
    measure = mode == "managed" && !(forceHeadless || envForceHeadless());
  }
  // Done for a managed browser with a visible window; a headless one is skipped.
  if (measure && c && !session.empty()) live->measureChromeTopBarUnemulated(ctx, c, session, 0);
  live->syncWindowStreamConfig();
  broadcastEvent("viewport", browserapi::ToJSON(st));
  touchActivity();
  return st;
}

// In automatic mode the size is read live from the page for this answer, without storing it.
// Otherwise the stored state is returned and no call is made.
browserapi::ViewportState Manager::Impl::currentViewport(const Ctx& ctx) {
  ClientPtr c;
  std::string session;
  browserapi::ViewportState st;
  {
    std::lock_guard lock(mu);
    c = client;
    session = activeSession;
    st = viewportStateLocked();
  }
  if (st.automatic && c && !session.empty()) {
    if (auto page = queryPageViewport(ctx, c, session)) {
      st.width = page->width;
      st.height = page->height;
      if (page->dpr >= 1) st.dpr = page->dpr;
    }
  }
  return st;
}

// Runs in the background so that the caller does not wait. An empty target id means whichever tab
// is active; that tab's id is recorded so that a late result can be recognised.
void Manager::Impl::schedulePageScaleSync(const ClientPtr& c, const std::string& session, const std::string& targetID) {
  if (!c || session.empty()) return;
  double reference = 0;
  std::string target;
  {
    std::lock_guard lock(mu);
    if (client != c || session != activeSession) return;
    if (!targetID.empty() && targetID != activeTargetID) return;
    reference = desiredWidth > 0 && desiredHeight > 0 ? desiredWidth : frameWidth > 0 ? frameWidth : 1280;
    target = activeTargetID;
  }
  spawn([c, session, target, reference](Impl& s, const vesk::Ctx& task) {
    s.syncPageScaleFromLayoutMetrics(task.WithTimeout(kPageScaleTimeout), c, session, target, reference);
  });
}

void Manager::Impl::syncPageScaleFromLayoutMetrics(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                                                   const std::string& targetID, double reference) {
  auto raw = c->Call(ctx.WithTimeout(kLayoutMetricsTimeout), session, "Page.getLayoutMetrics");
  if (!raw) return;
  auto v = jsx::Decode(*raw);
  if (!v) return;
  auto field = [&](std::string_view obj, std::string_view key) { return num(jsx::Path(*v, {obj, key})); };
  double w = field("cssLayoutViewport", "clientWidth"), h = field("cssLayoutViewport", "clientHeight");
  // Falls back to the older fields when the CSS ones give no usable size.
  if (!(w > 0 && h > 0)) {
    w = field("layoutViewport", "clientWidth");
    h = field("layoutViewport", "clientHeight");
  }
  // The reported scale comes first. Failing that, it is worked out from the reference width: 390
  // over a visible width of 195 gives 2. The older field is the last resort.
  double scale = field("cssVisualViewport", "scale");
  if (!(scale > 0)) {
    const double cw = field("cssVisualViewport", "clientWidth");
    if (reference > 0 && cw > 0) {
      const double r = reference / cw;
      if (r > 0 && r <= 10) scale = r;
    }
  }
  if (!(scale > 0)) scale = field("visualViewport", "scale");
  std::lock_guard lock(mu);
  // The tab or connection may have changed during the call, and its measurements must not be
  // applied to another page.
  if (client != c || session != activeSession || targetID != activeTargetID) return;
  // A chosen size stays in force; the measured one is stored only in automatic mode and when both
  // sides reach 200.
  if (desiredWidth == 0 && desiredHeight == 0 && w >= 200 && h >= 200) {
    frameWidth = w;
    frameHeight = h;
  }
  if (scale > 0 && scale <= 10) pageScaleFactor = scale;
}

// --- The public face ---------------------------------------------------------

ViewportOutcome Manager::SetViewport(const Ctx& ctx, const ViewportRequest& req) {
  // The false marks a viewer's request, which can be refused, unlike an agent's.
  return impl_->setViewport(ctx, req, false);
}

Result<browserapi::ViewportState> Manager::SetAgentViewport(const Ctx& ctx, int width, int height, bool mobile,
                                                            double dpr) {
  return impl_->setAgentViewport(ctx, width, height, mobile, dpr);
}

Result<browserapi::ViewportState> Manager::ClearViewport(const Ctx& ctx) { return impl_->clearViewport(ctx); }

browserapi::ViewportState Manager::CurrentViewport(const Ctx& ctx) { return impl_->currentViewport(ctx); }

}  // namespace vesk::browser
