// Parking the managed window: right after the service launched (or found)
// a visible managed browser, its window moves almost off the work area so
// that it stays out of the user's way while viewers drive it; the same
// measurement gives the browser's top-bar height for the window video's
// crop. Every failure leaves the window where it is, silently.
#include "browser/bottom_park.h"

#include <cmath>

namespace vesk::browser {

namespace {

constexpr auto kParkBound = std::chrono::milliseconds(1200);
constexpr int kMinArea = 200;
constexpr int kLaunchWidth = 1440;
constexpr int kLaunchHeight = 1040;
constexpr int kTopBarMin = 36;
constexpr int kTopBarMax = 220;

constexpr std::string_view kWorkAreaScript = R"JS((() => {
  const n = (v) => (typeof v === "number" && isFinite(v) ? v : 0);
  const read = () => ({
    singleScreen: screen.isExtended !== true,
    availLeft: n(screen.availLeft), availTop: n(screen.availTop),
    availWidth: n(screen.availWidth), availHeight: n(screen.availHeight),
    width: n(screen.width), height: n(screen.height),
    outerHeight: n(window.outerHeight), innerHeight: n(window.innerHeight),
  });
  // After a cleared viewport override the page's sizes change only with
  // its next frame.
  return AFTER_FRAME ? new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(read()))))
                     : read();
})())JS";

bool normalState(const HostWindow& w) { return w.state.empty() || w.state == "normal"; }

int effective(int avail, int whole) { return avail > 0 ? avail : whole; }

}  // namespace

std::optional<int> evalNumToInt(const jsx::Value& v) {
  if (const int64_t* i = v.AsInt()) return static_cast<int>(*i);
  if (!v.AsFloat() && !v.AsNumber()) return std::nullopt;
  const double d = jsx::Num(v);
  if (!std::isfinite(d) || std::fabs(d) > 2e9) return std::nullopt;
  return static_cast<int>(std::round(d));  // halves away from zero
}

std::optional<screenWorkArea> parseScreenWorkArea(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o || o->empty()) return std::nullopt;
  auto read = [&](std::string_view key) { return evalNumToInt(o->Get(key)); };
  screenWorkArea a;
  a.availLeft = read("availLeft").value_or(0);
  a.availTop = read("availTop").value_or(0);
  a.outerHeight = read("outerHeight").value_or(0);
  a.innerHeight = read("innerHeight").value_or(0);
  auto aw = read("availWidth"), w = read("width"), ah = read("availHeight"), h = read("height");
  if ((!aw && !w) || (!ah && !h)) return std::nullopt;
  a.width = w.value_or(0);
  a.height = h.value_or(0);
  a.availWidth = effective(aw.value_or(0), a.width);
  a.availHeight = effective(ah.value_or(0), a.height);
  if (a.availWidth < kMinArea || a.availHeight < kMinArea) return std::nullopt;
  const bool* single = o->Get("singleScreen").AsBool();
  a.singleScreen = single && *single;
  return a;
}

std::optional<std::pair<int, int>> computeBottomParkPosition(const screenWorkArea& a, int windowWidth,
                                                             int visibleRows) {
  const int aw = effective(a.availWidth, a.width), ah = effective(a.availHeight, a.height);
  if (aw < kMinArea || ah < kMinArea) return std::nullopt;
  const int w = windowWidth > 0 ? windowWidth : kLaunchWidth;
  const int rows = visibleRows > 0 ? visibleRows : 1;
  const int left = std::max(a.availLeft + (aw - w) / 2, a.availLeft);
  const int top = std::max(a.availTop + ah - rows, a.availTop);
  return std::pair(left, top);
}

std::optional<std::pair<int, int>> parkTarget(const screenWorkArea& a, int windowWidth) {
  auto pos = computeBottomParkPosition(a, windowWidth, 1);
  if (!pos) return std::nullopt;
  if (a.singleScreen && a.availLeft >= 0 && a.width >= a.availLeft + a.availWidth && a.width >= kMinArea)
    pos->first = a.width - 1;
  return pos;
}

bool canRepark(const HostWindow& w, int targetLeft, int targetTop, const screenWorkArea& a) {
  if (!w.left || !w.top) return false;
  const int left = *w.left, top = *w.top;
  auto partly = computeBottomParkPosition(a, w.width, 168);
  if (partly && left == partly->first && top == partly->second) return true;
  if (left == targetLeft && top >= targetTop - 48 && top <= targetTop) return true;
  if (w.width == kLaunchWidth && w.height == kLaunchHeight && partly && left == partly->first)
    return top == a.availTop + (a.availHeight - kLaunchHeight) / 2 || top == a.availTop;
  return false;
}

int measureTopBar(const screenWorkArea& a, int windowHeight) {
  if (a.innerHeight < 100) return 0;
  if (a.innerHeight < windowHeight) return windowHeight - a.innerHeight;
  if (a.innerHeight < a.outerHeight) return a.outerHeight - a.innerHeight;
  return 0;
}

void Manager::Impl::rememberParkedWindow(const ClientPtr& c, const HostWindow& w) {
  std::lock_guard lock(mu);
  if (client == c) parkedWindow = w;
}

void Manager::Impl::parkManagedWindowAtBottom(const Ctx& ctxIn, const ClientPtr& c) {
  if (!c) return;
  bool reused = false;
  std::string session, target;
  int vw = 0, vh = 0;
  double dpr = 0;
  bool mobile = false;
  {
    std::lock_guard lock(mu);
    if (client != c || !pendingBottomPark) return;
    pendingBottomPark = false;
    reused = reusedWindow;
    parkedWindow = {};
    if (mode != "managed" || forceHeadless || envForceHeadless() || activeSession.empty() || activeTargetID.empty())
      return;
    session = activeSession;
    target = activeTargetID;
    vw = desiredWidth;
    vh = desiredHeight;
    dpr = desiredDPR;
    mobile = desiredMobile;
  }
  const vesk::Ctx ctx = static_cast<const vesk::Ctx&>(ctxIn).WithTimeout(kParkBound);
  auto win = readHostWindow(ctx, *c, target);
  if (!win || !normalState(*win)) return;

  // The work area and the window's heights without the emulated viewport.
  const bool override = vw > 0 && vh > 0;
  if (override) (void)c->Call(ctx, session, "Emulation.clearDeviceMetricsOverride");
  std::optional<screenWorkArea> area;
  std::string script(kWorkAreaScript);
  script.replace(script.find("AFTER_FRAME"), 11, override ? "true" : "false");
  auto raw = c->Call(ctx, session, "Runtime.evaluate",
                     jsx::Obj({{"expression", script}, {"returnByValue", true}, {"silent", true},
                               {"awaitPromise", override}}));
  if (override) (void)applyDeviceMetrics(ctx, c, session, vw, vh, mobile, dpr);
  if (raw)
    if (auto v = jsx::Decode(*raw)) area = parseScreenWorkArea(jsx::Path(*v, {"result", "value"}));
  if (!area) return;

  if (const int bar = measureTopBar(*area, win->height); bar >= kTopBarMin && bar <= kTopBarMax) {
    std::lock_guard lock(mu);
    if (client == c) chromeTopBarPt = bar;
  }
  auto to = parkTarget(*area, win->width);
  if (!to) return;
  auto [left, top] = *to;
  if (reused && !canRepark(*win, left, top, *area)) return;
  if (!(win->left && win->top && *win->left == left && *win->top == top)) {
    runWithManagedFocusGuard([&] {
      (void)c->Call(ctx, "", "Browser.setWindowBounds",
                    jsx::Obj({{"windowId", win->windowID}, {"bounds", jsx::Obj({{"left", left}, {"top", top}})}}));
    });
    auto moved = readHostWindow(ctx, *c, target);
    if (!moved || !normalState(*moved) || moved->windowID != win->windowID || !canRepark(*moved, left, top, *area))
      return;
    win = moved;
  }
  rememberParkedWindow(c, *win);
}

}  // namespace vesk::browser
