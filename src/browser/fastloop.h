// A goal run in the browser: a one-sentence web sub-task carried out by the
// instant table or by a small fast model in cycles (snapshot, guards, page
// text or diff, prompt, one streamed turn whose action lines run while the
// model writes), within step and time budgets. The loop acts on the page
// only through `browserDoDriver` and reaches the model only through
// `FastBackend`, which the service sets on each manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/automation.h"
#include "browser/ctx.h"
#include "browserapi/records.h"
#include "computer/fast_config.h"
#include "browserfast/fast_actions.h"
#include "browserfast/fast_instant.h"

namespace vesk::browser {

struct DoRequest {
  std::string Goal;
  std::string TabRef;     // empty: the active tab, then the first snapshot's
  std::string SessionID;  // the calling agent session
  int MaxSteps = 0;       // 0 or less: the fast model's setting
  int TimeoutSec = 0;     // 0 or less: the fast model's setting
};

// The fast model's settings as the backend resolves them for one run.
struct FastModelState {
  bool Enabled = false;
  bool Ready = false;
  std::string Reason;  // why not ready
  std::string Agent;
  std::string Model;
  std::string Effort;
  bool Fast = false;
  int MaxSteps = 0;    // 0: unset
  int TimeoutSec = 0;  // 0: unset
};

// One turn: agent, model, effort, fast mode and prompt (the loop sends no
// image), as desktop control's turns carry them.
using FastTurnRequest = computer::FastTurnRequest;

class FastBackend {
 public:
  virtual ~FastBackend() = default;
  virtual FastModelState Resolve(const Ctx& ctx) = 0;
  // Calls `onLine` with every complete reply line in order while the model
  // writes, and not again once it answered false. The reply, or the error
  // (the context's when it ended the turn).
  using LineFn = std::function<bool(std::string_view line)>;
  [[nodiscard]] virtual Result<std::string> StreamTurn(const Ctx& ctx, const LineFn& onLine,
                                                       const FastTurnRequest& req) = 0;
};

// The browser operations a goal run acts through.
class browserDoDriver {
 public:
  virtual ~browserDoDriver() = default;
  virtual Result<browserapi::ActionPointResult> Click(const Ctx& ctx, const ClickOptions& o) = 0;
  // "goto" (with `url`), "back", "forward" or "reload".
  [[nodiscard]] virtual vesk::Status NavigateTab(const Ctx& ctx, std::string_view tab, std::string_view action,
                                                 std::string_view url) = 0;
  [[nodiscard]] virtual vesk::Status Press(const Ctx& ctx, std::string_view tab, std::string_view key) = 0;
  virtual Result<browserapi::ActionPointResult> Scroll(const Ctx& ctx, std::string_view tab, std::string_view dir,
                                                       double amount) = 0;
  virtual Result<browserapi::ActionPointResult> ScrollEdge(const Ctx& ctx, std::string_view tab, bool bottom) = 0;
  virtual Result<browserapi::SnapshotResult> Snapshot(const Ctx& ctx, std::string_view tab, int limit) = 0;
  virtual Result<browserapi::ActionPointResult> Type(const Ctx& ctx, const TypeOptions& o) = 0;
  // The open JavaScript dialog of a tab, if any.
  virtual std::optional<browserapi::DialogInfo> ActiveDialog(std::string_view targetID) = 0;
};

// The one instant action; the tab it ran on.
[[nodiscard]] Result<std::string> executeBrowserInstant(const Ctx& ctx, browserDoDriver& d, std::string_view tab,
                                                        const browserfast::BrowserInstantAction& a);

// One parsed action line on `tab`.
[[nodiscard]] vesk::Status executeBrowserFastCommand(const Ctx& ctx, browserDoDriver& d, std::string_view tab,
                                                     std::string_view sessionID,
                                                     const browserfast::BrowserFastAction& a);

// The repeat-detection key: action, target, text, key and direction.
std::string normalizeActionSignature(const browserfast::BrowserFastAction& a);

// "标题 — 网址（可交互元素 N 个）".
std::string summarizeBrowserSnapCompact(const browserapi::SnapshotResult& s);

// The step budget (15 by default, 3..30) and the time limit in seconds
// (60 by default, 10..300) from the request's and the settings' values.
int doStepBudget(int requested, int configured);
int doTimeLimitSec(int requested, int configured);

// The run itself, on any driver and backend (a null backend asks for the
// settings). Fails only for a blank goal.
[[nodiscard]] Result<browserapi::DoResult> runDo(const Ctx& ctx, const DoRequest& req, browserDoDriver& d,
                                                 FastBackend* backend);

}  // namespace vesk::browser
