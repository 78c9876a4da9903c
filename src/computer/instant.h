// Goals that need no model: "往下滚", "下一页", "撤销", "打开 微信" and the
// like are one keystroke, one scroll or one open, recognised from their
// wording (Chinese and English) and turned into a ready desktop action. A
// tracker remembers the last such scroll for 15 seconds so that "继续滚" or
// "再滚一点" can repeat or refine it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "computer/wall_clock.h"
#include "jsx/jsx.h"

namespace vesk::computer {

struct InstantMatch {
  std::string Action;     // "scroll", "key" or "open"
  jsx::ObjectPtr Params;  // the whole action request: "action" and its members
  std::string Summary;    // the run's summary
  bool Scroll = false;    // then `Dir` and `Delta` are set
  std::string Dir;        // "up", "down", "left" or "right"
  double Delta = 0;       // pixels
};

// The last instant scroll, one per computer manager; the last one recorded
// wins.
class InstantTracker {
 public:
  // An empty clock is the system's.
  explicit InstantTracker(std::shared_ptr<WallClock> clock = nullptr);

  // Ignored with an empty direction.
  void RecordScroll(std::string_view dir, std::string_view app, double delta);

  struct Scroll {
    std::string dir;
    std::string app;
    double delta = 0;
  };
  // The remembered scroll while it is at most 15 seconds old.
  std::optional<Scroll> lastScroll() const;

 private:
  std::shared_ptr<WallClock> clock_;
  mutable std::mutex mu_;
  Scroll last_;               // guarded by mu_
  WallClock::TimePoint at_;   // guarded by mu_; zero when none
};

// The action for `goal` when its wording alone decides it. `app` is the
// application the request names (added to the action when set); `hintApp`
// and `hintBundleID` describe the window in front. A null tracker knows no
// earlier scroll.
std::optional<InstantMatch> MatchInstant(std::string_view goal, std::string_view app, std::string_view hintApp,
                                         std::string_view hintBundleID, const InstantTracker* tracker);

// Whether the application is a web browser: by bundle id prefix, or by a
// plain substring of its name, so any name holding "arc" or "dia" counts
// ("Media Player" too).
bool IsKnownBrowser(std::string_view appName, std::string_view bundleID);

}  // namespace vesk::computer
