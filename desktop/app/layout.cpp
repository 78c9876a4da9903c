/*
 * Plain calculations on sizes, points and setup results that decide where the main window goes,
 * what a press on it means and what it shows next; no widget is touched here.
 */
#include "app/layout.h"

#include <algorithm>

#include "core/env.h"

namespace vesk::desktop::app {

Rect PlaceMainWindow(const Rect& work) {
  // A 1920x1040 work area at 0,0 gives 1180x760 at 370,140; an 800 pixel wide one gives 760, with
  // 20 left free on either side.
  int w = std::min(1180, work.width - 40), h = std::min(760, work.height - 40);
  return {work.x + (work.width - w) / 2, work.y + (work.height - h) / 2, w, h};
}

Edge ResizeEdgeAt(int x, int y, int width, int height, bool maximized) {
  if (maximized) return Edge::kNone;
  bool top = y < kResizeBand, bottom = y >= height - kResizeBand;
  bool left = x < kResizeBand, right = x >= width - kResizeBand;
  // Corners go first: the point 3,3 lies in both the top and the left band and would otherwise
  // count as plain top.
  if (top && left) return Edge::kTopLeft;
  if (top && right) return Edge::kTopRight;
  if (bottom && left) return Edge::kBottomLeft;
  if (bottom && right) return Edge::kBottomRight;
  if (top) return Edge::kTop;
  if (left) return Edge::kLeft;
  if (right) return Edge::kRight;
  if (bottom) return Edge::kBottom;
  return Edge::kNone;
}

bool IsCaptionAt(int y, bool pageShown, bool maximized) {
  return !pageShown && !maximized && y >= 0 && y < kCaptionStrip;
}

SetupScreen ScreenAfterSetup(const SetupResult& r, bool remoteModeEnv, const std::string& remoteUrlEnv) {
  SetupScreen s;
  if (r.remote || remoteModeEnv) {
    s.remote = true;
    std::string url = TrimSpace(r.url);
    // The environment's address stands in for an empty one only; a non-empty one that fails to
    // parse leads to the texts below.
    if (url.empty()) url = TrimSpace(remoteUrlEnv);
    if (!url.empty() && ParseUrl(url)) {
      s.pageUrl = url;
      return s;
    }
    s.status = "当前处于远程模式";
    s.detail =
        "已按 VESK_REMOTE_MODE=1 停止本机服务。\n如需连接指定远程主机，请设置环境变量 VESK_REMOTE_URL "
        "后重试；如需切回本机服务，请移除 VESK_REMOTE_MODE 后重启 Vesk。";
    s.retry = true;
    return s;
  }
  if (!r.ok) {
    s.status = "无法启动服务";
    s.detail = r.error.empty() ? "请确认 bin/vesk 完整并重试" : r.error;
    s.retry = true;
    s.keepPage = true;
    return s;
  }
  s.pageUrl = r.url.empty() ? kDefaultPageUrl : r.url;
  return s;
}

}  // namespace vesk::desktop::app
