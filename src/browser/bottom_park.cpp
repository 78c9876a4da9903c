// The geometry of parking the managed window (bottom_park.h): pure rules;
// the park itself is the managed process's owner's (process.cpp).
#include "browser/bottom_park.h"

#include <cmath>

namespace vesk::browser {

namespace {

constexpr int kMinArea = 200;
constexpr int kLaunchWidth = 1440;
constexpr int kLaunchHeight = 1040;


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

}  // namespace vesk::browser
