// The records of desktop actions as they travel between the command line,
// the service, the computer manager and the native helper: batch steps and
// results, the results of pointer, window, screenshot, snapshot and
// clipboard actions, and the outcome of a goal run. Members are declared in
// the order of their JSON keys; times ending in Ms are milliseconds,
// coordinates and sizes logical screen points. JSON rules: json.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computerapi/json.h"
#include "jsx/jsx.h"

namespace vesk::computerapi {

// x, y, width, height.
using Rect = std::array<double, 4>;

// One step of a batch; empty members are left out.
struct BatchStep {
  std::string Action;  // always written
  std::string App;     // the batch's app when empty
  std::string Window;  // the batch's window when empty
  std::string Target;
  std::string To;  // end target of a drag
  bool Right = false;
  bool Double = false;
  std::vector<std::string> Modifiers;
  std::string Text;
  bool Clear = false;
  bool Enter = false;
  std::string Key;
  std::string Dir;  // up, down, left or right
  double Delta = 0;
  std::string Role;
  std::string Gone;
  std::string Timeout;   // duration text
  std::string Interval;  // duration text
  std::string Duration;  // duration text; a bare number counts as milliseconds
  int64_t MS = 0;        // used when `Duration` is empty
  int64_t Max = 0;
  std::string Scope;
  bool Interactive = false;
  bool Activate = false;
  bool Foreground = false;
  bool Wait = false;
  std::string WaitText;
  std::string WaitGone;
  std::string WaitTimeout;
  bool Confirm = false;
  bool operator==(const BatchStep&) const = default;
};

struct BatchStepResult {
  int64_t Step = 0;  // from 1
  std::string Action;
  bool OK = false;
  int64_t ElapsedMs = 0;
  jsx::Value Result;  // successful steps only; left out when absent
  std::string Error;  // left out when empty
  bool operator==(const BatchStepResult&) const = default;
};

struct BatchResult {
  int64_t Total = 0;
  int64_t Completed = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t FailedStep = 0;  // left out when 0
  bool Aborted = false;    // left out when false
  std::string Error;       // left out when empty
  int64_t ElapsedMs = 0;
  std::vector<BatchStepResult> Steps;  // always written
  bool operator==(const BatchResult&) const = default;
};

struct WaitResult {
  int64_t ElapsedMs = 0;
  int64_t WaitMs = 0;  // left out when 0
  std::string Condition;
  std::string MatchedRef;  // left out when empty
  bool operator==(const WaitResult&) const = default;
};

// Click, hover, drag, type, key and scroll. The five timings are always
// written; the rest only when set.
struct ActionPointResult {
  std::string Action;
  std::string Target;
  std::string Label;
  std::string AppName;
  double X = 0;
  double Y = 0;
  double ToX = 0;
  double ToY = 0;
  std::string Delivery;
  std::string Clipboard;
  int64_t ElapsedMs = 0;
  int64_t ResolveMs = 0;
  int64_t ExecuteMs = 0;
  int64_t WaitMs = 0;
  int64_t CaptureMs = 0;
  std::optional<WaitResult> Wait;
  bool operator==(const ActionPointResult&) const = default;
};

// Open and focus. Action, AppName and the five timings are always written.
struct AppWindowActionResult {
  std::string Action;
  std::string AppName;
  std::string BundleID;
  int64_t PID = 0;
  bool Launched = false;
  std::string WindowRef;
  int64_t WindowID = 0;
  std::string WindowTitle;
  int64_t ElapsedMs = 0;
  int64_t ResolveMs = 0;
  int64_t ExecuteMs = 0;
  int64_t WaitMs = 0;
  int64_t CaptureMs = 0;
  bool operator==(const AppWindowActionResult&) const = default;
};

// A screenshot: Data (standard base64), Width, Height, LogicalBounds and
// Scale are always written.
struct ShotResult {
  std::string Data;
  int64_t Width = 0;
  int64_t Height = 0;
  Rect LogicalBounds{};
  double Scale = 0;
  std::string DisplayID;
  int64_t WindowID = 0;
  std::string AppName;
  std::string WindowTitle;
  int64_t GridStep = 0;
  int64_t CaptureMs = 0;
  bool SecureFieldRedacted = false;
  bool operator==(const ShotResult&) const = default;
};

// One element of a UI snapshot. Ref, Index, Role, Enabled and the four
// coordinates are always written.
struct SnapElement {
  std::string Ref;  // "@e3"
  int64_t Index = 0;
  int64_t Depth = 0;
  std::string Role;
  std::string Subrole;
  std::string Title;
  std::string Value;
  std::string Placeholder;
  std::string Description;
  bool Enabled = false;
  bool Focused = false;
  bool Selected = false;
  bool Secure = false;
  bool HighRisk = false;
  std::string RiskReason;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool operator==(const SnapElement&) const = default;
};

// A UI snapshot of one window.
struct SnapResult {
  std::string SnapshotID;
  std::string AppName;
  std::string BundleID;  // left out when empty
  int64_t PID = 0;
  int64_t WindowID = 0;
  std::string WindowRef;  // left out when empty
  std::string WindowTitle;
  std::string DisplayID;  // left out when empty
  Rect Bounds{};
  std::string FocusedRef;  // left out when empty
  bool Truncated = false;  // left out when false
  int64_t CaptureMs = 0;   // left out when 0
  std::vector<SnapElement> Elements;
  std::string Hint;  // left out when empty
  bool operator==(const SnapResult&) const = default;
};

// One running application (the apps action lists them under "apps").
struct AppInfo {
  int64_t PID = 0;
  std::string Name;
  std::string BundleID;
  bool Active = false;
  bool Hidden = false;
  int64_t WindowCount = 0;
  bool operator==(const AppInfo&) const = default;
};

// One window (the windows action lists them under "windows").
struct WindowInfo {
  std::string Ref;  // "w2"
  int64_t WindowID = 0;
  int64_t PID = 0;
  std::string AppName;
  std::string BundleID;  // left out when empty
  std::string Title;
  std::string DisplayID;  // left out when empty
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  int64_t Layer = 0;       // left out when 0
  bool Focused = false;    // left out when false
  bool Minimized = false;  // left out when false
  bool OnScreen = false;
  bool operator==(const WindowInfo&) const = default;
};

// Clipboard text is capped at this many bytes, read or written.
inline constexpr int64_t kClipboardCap = 262144;

struct ClipboardResult {
  bool OK = false;
  std::string Action;  // "get" or "set"
  std::string Text;    // always empty for set
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;  // before truncation; left out when 0
  bool Truncated = false;
  bool Concealed = false;  // the clipboard holds a password
  int64_t ChangeCount = 0;
  bool operator==(const ClipboardResult&) const = default;
};

// One step of a goal run.
struct DoStepResult {
  int64_t Step = 0;  // from 1
  std::string Line;  // the action line as understood; left out when empty
  std::string Action;
  bool OK = false;
  int64_t ElapsedMs = 0;
  std::string Error;  // left out when empty
  bool operator==(const DoStepResult&) const = default;
};

// The outcome of a goal run.
struct DoResult {
  std::string Status;  // "done", "stuck", "aborted" or "need_config"
  std::string Summary;
  std::vector<DoStepResult> Steps;  // left out when empty
  bool UsedInstant = false;
  std::string Agent;  // the effective fast-model settings, left out when empty
  std::string Model;
  std::string Effort;
  int64_t ElapsedMs = 0;
  std::string FinalSummary;  // the window at the end; left out when empty
  bool operator==(const DoResult&) const = default;
};

jsx::ObjectPtr ToJSON(const BatchStep& r);
jsx::ObjectPtr ToJSON(const BatchStepResult& r);
jsx::ObjectPtr ToJSON(const BatchResult& r);
jsx::ObjectPtr ToJSON(const WaitResult& r);
jsx::ObjectPtr ToJSON(const ActionPointResult& r);
jsx::ObjectPtr ToJSON(const AppWindowActionResult& r);
jsx::ObjectPtr ToJSON(const ShotResult& r);
jsx::ObjectPtr ToJSON(const SnapElement& r);
jsx::ObjectPtr ToJSON(const SnapResult& r);
jsx::ObjectPtr ToJSON(const AppInfo& r);
jsx::ObjectPtr ToJSON(const WindowInfo& r);
jsx::ObjectPtr ToJSON(const ClipboardResult& r);
jsx::ObjectPtr ToJSON(const DoStepResult& r);
jsx::ObjectPtr ToJSON(const DoResult& r);

[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, BatchStep& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, BatchStepResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, BatchResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, WaitResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, ActionPointResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, AppWindowActionResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, ShotResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, SnapElement& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, SnapResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, AppInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, WindowInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, ClipboardResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, DoStepResult& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, DoResult& out);

}  // namespace vesk::computerapi
