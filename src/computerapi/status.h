// What desktop control reports about itself: the full status and the
// overview's summary, with their parts (permissions, displays, the agent's
// cursor, the write lease, a pending high-risk confirmation, the pause, the
// blocked applications), a remote person's input events and the diagnosis.
// Times are Unix milliseconds. JSON rules: json.h.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computerapi/fast_model.h"
#include "computerapi/json.h"
#include "jsx/jsx.h"

namespace vesk::computerapi {

struct Permissions {
  bool Accessibility = false;
  bool ScreenRecording = false;
  bool Automation = false;
  bool operator==(const Permissions&) const = default;
};

struct DisplayInfo {
  std::string ID;
  std::string Name;
  bool Primary = false;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  // The display's visible area.
  double VisibleX = 0;
  double VisibleY = 0;
  double VisibleWidth = 0;
  double VisibleHeight = 0;
  double Scale = 0;
  bool operator==(const DisplayInfo&) const = default;
};

struct VirtualDisplayState {
  bool Supported = false;
  bool Active = false;
  std::string Mode;
  int64_t Width = 0;      // left out when 0
  int64_t Height = 0;     // left out when 0
  int64_t ScaleStep = 0;  // left out when 0
  std::string DisplayID;  // left out when empty
  bool operator==(const VirtualDisplayState&) const = default;
};

// An agent's pointer as the helper reports it.
struct CursorState {
  double X = 0;
  double Y = 0;
  std::string Action;  // "move", ...; left out when empty
  std::string Label;
  std::string SessionID;
  std::string SessionTitle;
  std::optional<std::array<double, 4>> HighlightBox;
  std::string HighlightRef;
  int64_t UpdatedAt = 0;  // always written
  bool operator==(const CursorState&) const = default;
};

// How far from 0 a remote person's pointer position or wheel delta may lie,
// in pixels: past any screen or viewport, and well inside the 32-bit floats
// the browser and the helper take them as (past those, input stops).
inline constexpr double kMaxPointerPixels = 1'000'000;
inline bool PointerPixelsInRange(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxPointerPixels; }

// One event of a remote person's input, passed to the helper unchanged.
struct RemoteInputEvent {
  std::string Kind;
  double X = 0;
  double Y = 0;
  bool Normalized = false;  // x and y are normalised display coordinates
  std::string DisplayID;
  std::string Button;
  int64_t Buttons = 0;
  int64_t ClickCount = 0;
  double DeltaX = 0;
  double DeltaY = 0;
  std::string Key;
  std::vector<std::string> Modifiers;
  std::string Text;
  bool operator==(const RemoteInputEvent&) const = default;
};

// The current write lease.
struct LeaseInfo {
  std::string Holder;
  std::string SessionID;
  std::string SessionTitle;
  std::string Action;
  int64_t AcquiredAt = 0;
  int64_t ExpiresAt = 0;
  bool WaitingConfirm = false;
  bool operator==(const LeaseInfo&) const = default;
};

// A high-risk action waiting for the user's answer.
struct PendingConfirm {
  std::string ID;  // "cfm_" and 16 hexadecimal digits
  std::string SessionID;
  std::string SessionTitle;
  std::string AppName;
  std::string BundleID;
  std::string WindowTitle;
  std::string Action;  // always written
  std::string Target;
  std::string ElementLabel;
  std::string Reason;  // always written
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  bool operator==(const PendingConfirm&) const = default;
};

// A lease paused because a person touched the computer.
struct PauseState {
  bool Paused = false;
  std::string Reason;
  int64_t PausedAt = 0;
  int64_t AutoStopAt = 0;
  bool operator==(const PauseState&) const = default;
};

// An application that may never be controlled or read.
struct BlockedApp {
  std::string BundleID;
  std::string Name;
  std::string Category;  // left out when empty
  bool System = false;   // one of the built-in red-line applications
  bool operator==(const BlockedApp&) const = default;
};

// The full status of desktop control.
struct Status {
  bool Supported = false;
  std::string UnsupportedReason;
  std::string HostOS;
  bool HelperRunning = false;
  std::string HelperMode;
  std::string HostBundleID;
  std::string HostExecutable;
  std::optional<bool> NaturalScroll;  // left out when the helper did not say
  std::string CursorShape;
  bool ScreenLocked = false;
  bool PreventSleep = false;
  bool PowerActive = false;
  bool PermissionsProbed = false;
  computerapi::Permissions Permissions;
  std::vector<DisplayInfo> Displays;
  std::string ActiveDisplayID;
  std::optional<VirtualDisplayState> VirtualDisplay;
  std::optional<LeaseInfo> Lease;
  std::optional<PendingConfirm> Pending;
  std::optional<PauseState> Pause;
  std::optional<CursorState> Cursor;
  std::vector<BlockedApp> SystemBlocked;  // always written
  std::vector<BlockedApp> CustomBlocked;  // always written
  bool StreamActive = false;              // always written
  int64_t StreamSubscribers = 0;
  std::string StreamCodec;
  int64_t StreamWidth = 0;
  int64_t StreamHeight = 0;
  bool AudioActive = false;
  int64_t AudioSubscribers = 0;
  std::string LastAbortReason;
  int64_t LastAbortAt = 0;
  std::string LastError;
  bool operator==(const Status&) const = default;
};

// The overview's member for desktop control; only `supported` is always
// written.
struct Summary {
  bool Supported = false;
  bool ScreenLocked = false;
  bool Controlled = false;  // a lease or a pending confirmation exists
  std::string SessionID;
  std::string SessionTitle;
  int64_t LeaseAcquiredAt = 0;
  bool StreamActive = false;
  std::optional<PendingConfirm> Pending;
  bool Paused = false;
  std::string PauseReason;
  int64_t PauseAutoStopAt = 0;
  std::string LastAbortReason;
  int64_t LastAbortAt = 0;
  bool operator==(const Summary&) const = default;
};

// The diagnosis of desktop control.
struct DoctorResult {
  std::string HostOS;
  bool Supported = false;
  std::string UnsupportedReason;
  bool HelperRunning = false;
  std::string HelperMode;
  std::string HostBundleID;
  std::string HostExecutable;
  bool ScreenLocked = false;
  computerapi::Permissions Permissions;
  std::vector<DisplayInfo> Displays;
  std::string ActiveDisplayID;
  std::optional<bool> NaturalScroll;
  int64_t SystemBlockedCount = 0;
  int64_t CustomBlockedCount = 0;
  FastModelPublic FastModel;
  std::vector<std::string> Issues;  // Chinese sentences; left out when empty
  std::vector<std::string> Hints;
  bool operator==(const DoctorResult&) const = default;
};

jsx::ObjectPtr ToJSON(const Permissions& r);
jsx::ObjectPtr ToJSON(const DisplayInfo& r);
jsx::ObjectPtr ToJSON(const VirtualDisplayState& r);
jsx::ObjectPtr ToJSON(const CursorState& r);
jsx::ObjectPtr ToJSON(const RemoteInputEvent& r);
jsx::ObjectPtr ToJSON(const LeaseInfo& r);
jsx::ObjectPtr ToJSON(const PendingConfirm& r);
jsx::ObjectPtr ToJSON(const PauseState& r);
jsx::ObjectPtr ToJSON(const BlockedApp& r);
jsx::ObjectPtr ToJSON(const Status& r);
jsx::ObjectPtr ToJSON(const Summary& r);
jsx::ObjectPtr ToJSON(const DoctorResult& r);

[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, Permissions& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, DisplayInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, VirtualDisplayState& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, CursorState& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, RemoteInputEvent& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, LeaseInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, PendingConfirm& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, PauseState& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, BlockedApp& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, Status& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, Summary& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, DoctorResult& out);

}  // namespace vesk::computerapi
