// What an agent can do in one profile's browser: the operations the admin
// socket's open and act requests dispatch to. Each works on a tab reference
// (empty: the active tab) and connects the browser when it needs to.
//
//   auto out = m->Automate().Click(ctx, {.target = "3"});
//
// The base class answers every operation with `NotBuilt()`; the manager's
// own implementation (`NewAutomation`, automate.cpp) overrides what exists,
// and tests fake the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browser/ctx.h"
#include "browserapi/records.h"
#include "jsx/jsx.h"

namespace vesk::browser {

class Manager;

// The answer of an operation that has no implementation yet.
inline constexpr std::string_view kNotBuiltText = "该接口尚未实现";
Error NotBuilt();
bool IsNotBuilt(const Error& e);

struct TypeOptions {
  std::string tabRef;
  std::string text;
  std::string target;  // an element number or selector; empty: the focused element
  bool clear = false;
  bool enter = false;
  bool force = false;
  bool waitClickable = false;
  std::chrono::nanoseconds retry{0};  // retry for this long, or
  int64_t retryCount = 0;             // this many times
  std::string sessionID;
};

struct ClickOptions {
  std::string tabRef;
  std::string target;
  bool right = false;
  bool doubleClick = false;
  bool force = false;
  std::string sessionID;
  bool waitClickable = false;
  std::chrono::nanoseconds retry{0};
  int64_t retryCount = 0;
  std::string waitGone;                     // wait for this to vanish after the click
  std::chrono::nanoseconds waitTimeout{0};  // 0: the operation's own
};

struct WaitOptions {
  std::string tabRef;
  std::string selector;
  std::string gone;
  std::string text;
  std::string script;
  std::chrono::nanoseconds timeout{0};   // 0: the operation's own
  std::chrono::nanoseconds interval{0};  // 0: the operation's own
};

struct ViewportOptions {
  std::string preset;
  int width = 0;
  int height = 0;
  std::optional<bool> mobile;  // unset: the operation keeps its own choice
  bool automatic = false;      // back to the automatic viewport
  double dpr = 0;
};

struct OpenOptions {
  std::string url;  // empty: no navigation
  bool newTab = false;
  bool background = false;
  std::string tabRef;
  std::string cdpURL;  // an outside browser's DevTools address
};

// `OpenWithOptions`'s answer: the WebSocket address also on failure.
struct OpenOutcome {
  std::string targetID;
  std::string title;
  std::string url;
  std::string wsURL;
  std::optional<Error> error;
  explicit operator bool() const { return !error; }
};

class Automation {
 public:
  virtual ~Automation() = default;

  // "goto" (with `url`), "back", "forward" or "reload".
  virtual Result<browserapi::NavResult> NavigateTab(const Ctx& ctx, std::string_view tab, std::string_view action,
                                                    std::string_view url);
  virtual Result<jsx::Value> Eval(const Ctx& ctx, std::string_view tab, std::string_view expr);
  // PNG bytes.
  virtual Result<std::string> Screenshot(const Ctx& ctx, std::string_view tab, bool fullPage);
  virtual Result<browserapi::ActionPointResult> Type(const Ctx& ctx, const TypeOptions& o);
  virtual Result<browserapi::ActionPointResult> Click(const Ctx& ctx, const ClickOptions& o);
  virtual Status Press(const Ctx& ctx, std::string_view tab, std::string_view keys);
  virtual Result<browserapi::ActionPointResult> Scroll(const Ctx& ctx, std::string_view tab, std::string_view dir,
                                                       double delta);
  virtual Result<browserapi::WaitResult> Wait(const Ctx& ctx, const WaitOptions& o);
  virtual Result<browserapi::SnapshotResult> SnapshotWithOptions(const Ctx& ctx, std::string_view tab, int maxElements,
                                                                 std::string_view scope);
  virtual Result<std::vector<browserapi::TabInfo>> ListTabs(const Ctx& ctx);
  virtual Result<browserapi::TabInfo> SwitchTabByRef(const Ctx& ctx, std::string_view ref);
  virtual Result<browserapi::Status> CloseTabByRef(const Ctx& ctx, std::string_view ref);
  // `mode` "accept", "dismiss" or empty (the operation decides).
  virtual Result<browserapi::DialogResult> DialogTab(const Ctx& ctx, std::string_view tab, std::string_view mode,
                                                     std::string_view promptText);
  virtual Result<browserapi::ViewportState> ApplyViewport(const Ctx& ctx, const ViewportOptions& o);
  virtual Result<browserapi::BatchResult> Batch(const Ctx& ctx, std::string_view tab,
                                                const std::vector<browserapi::BatchStep>& steps, bool continueOnError,
                                                std::string_view sessionID);
  virtual OpenOutcome OpenWithOptions(const Ctx& ctx, const OpenOptions& o);
};

// The manager's own automation; made once per manager, which it must not
// outlive (`Manager::Automate` keeps it).
std::unique_ptr<Automation> NewAutomation(Manager& m);

}  // namespace vesk::browser
