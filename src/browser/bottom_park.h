// The geometry of parking the managed window: the screen's work area as the
// page reports it, where the window goes, and whether a window found
// somewhere may be moved. Pure rules, private to the browser component.
#pragma once

#include <optional>
#include <utility>

#include "browser/manager_impl.h"
#include "jsx/jsx.h"

namespace vesk::browser {

struct screenWorkArea {
  bool singleScreen = false;
  int availLeft = 0;
  int availTop = 0;
  int availWidth = 0;
  int availHeight = 0;
  int width = 0;
  int height = 0;
  int outerHeight = 0;
  int innerHeight = 0;
};

// An integer as it is; a finite float or number text rounded, halves away
// from zero.
std::optional<int> evalNumToInt(const jsx::Value& v);
std::optional<screenWorkArea> parseScreenWorkArea(const jsx::Value& v);
// (left, top) with `visibleRows` rows of the window inside the work area.
std::optional<std::pair<int, int>> computeBottomParkPosition(const screenWorkArea& a, int windowWidth,
                                                             int visibleRows);
// The final target of a park: one row visible, and on a single screen only
// the top-left corner.
std::optional<std::pair<int, int>> parkTarget(const screenWorkArea& a, int windowWidth);
// Whether a window at `w` stands where a park (or the launch) put it.
bool canRepark(const HostWindow& w, int targetLeft, int targetTop, const screenWorkArea& a);
// The top bar's height from the window and the page's heights; 0 unknown.
int measureTopBar(const screenWorkArea& a, int windowHeight);

}  // namespace vesk::browser
