/*
 * Describes how the action requests and results of the computer API map to JSON. Each type has one
 * compile-time table whose rows join a JSON key to a member pointer, wrapped in `Always` or
 * `OmitEmpty` to settle whether an empty value is still written. The macro lines at the end bind
 * each type to its table, so there is no conversion code per type here. A new type needs both a
 * table and a macro line, and a new member stays out of the JSON until it has a row.
 */
#include "computerapi/actions.h"

#include "computerapi/codec.h"

namespace vesk::computerapi {
namespace {

using codec::Always;
using codec::OmitEmpty;

// One struct serves all kinds of step, and a given step fills in few of its members, so only
// `action` is unconditional. A step with just an action of "wait" and `MS` 500 becomes
// {"action":"wait","ms":500}. Where a member is a plain bool or number, false or 0 looks the same
// on the wire as a key that was not given.
constexpr auto kBatchStep = std::tuple{
    Always("action", &BatchStep::Action),
    OmitEmpty("app", &BatchStep::App),
    OmitEmpty("window", &BatchStep::Window),
    OmitEmpty("target", &BatchStep::Target),
    OmitEmpty("to", &BatchStep::To),
    OmitEmpty("right", &BatchStep::Right),
    OmitEmpty("double", &BatchStep::Double),
    OmitEmpty("modifiers", &BatchStep::Modifiers),
    OmitEmpty("text", &BatchStep::Text),
    OmitEmpty("clear", &BatchStep::Clear),
    OmitEmpty("enter", &BatchStep::Enter),
    OmitEmpty("key", &BatchStep::Key),
    OmitEmpty("dir", &BatchStep::Dir),
    OmitEmpty("delta", &BatchStep::Delta),
    OmitEmpty("role", &BatchStep::Role),
    OmitEmpty("gone", &BatchStep::Gone),
    OmitEmpty("timeout", &BatchStep::Timeout),
    OmitEmpty("interval", &BatchStep::Interval),
    OmitEmpty("duration", &BatchStep::Duration),
    OmitEmpty("ms", &BatchStep::MS),
    OmitEmpty("max", &BatchStep::Max),
    OmitEmpty("scope", &BatchStep::Scope),
    OmitEmpty("interactive", &BatchStep::Interactive),
    OmitEmpty("activate", &BatchStep::Activate),
    OmitEmpty("foreground", &BatchStep::Foreground),
    OmitEmpty("wait", &BatchStep::Wait),
    OmitEmpty("waitText", &BatchStep::WaitText),
    OmitEmpty("waitGone", &BatchStep::WaitGone),
    OmitEmpty("waitTimeout", &BatchStep::WaitTimeout),
    OmitEmpty("confirm", &BatchStep::Confirm),
};

// `ok` is unconditional so that a failed step says false outright, and readers need not infer
// failure from the presence of `error`.
constexpr auto kBatchStepResult = std::tuple{
    Always("step", &BatchStepResult::Step),           Always("action", &BatchStepResult::Action),
    Always("ok", &BatchStepResult::OK),               Always("elapsedMs", &BatchStepResult::ElapsedMs),
    OmitEmpty("result", &BatchStepResult::Result),    OmitEmpty("error", &BatchStepResult::Error),
};

// The counts are written even at 0, so "failed":0 is an explicit answer. `steps` is unconditional
// too: a batch that ran nothing still has the key, and readers can go through it without a check.
constexpr auto kBatchResult = std::tuple{
    Always("total", &BatchResult::Total),
    Always("completed", &BatchResult::Completed),
    Always("succeeded", &BatchResult::Succeeded),
    Always("failed", &BatchResult::Failed),
    OmitEmpty("failedStep", &BatchResult::FailedStep),
    OmitEmpty("aborted", &BatchResult::Aborted),
    OmitEmpty("error", &BatchResult::Error),
    Always("elapsedMs", &BatchResult::ElapsedMs),
    Always("steps", &BatchResult::Steps),
};

// `waitMs` may be missing here, while the two action tables below write it unconditionally. Code
// that reads the key from both shapes has to allow for that.
constexpr auto kWaitResult = std::tuple{
    Always("elapsedMs", &WaitResult::ElapsedMs),
    OmitEmpty("waitMs", &WaitResult::WaitMs),
    Always("condition", &WaitResult::Condition),
    OmitEmpty("matchedRef", &WaitResult::MatchedRef),
};

// Target, label and both points are optional, since not every action has them. The five timings
// are unconditional, so a phase that took 0 ms still shows up. `wait` and `waitMs` are separate
// keys from separate members.
constexpr auto kActionPointResult = std::tuple{
    Always("action", &ActionPointResult::Action),
    OmitEmpty("target", &ActionPointResult::Target),
    OmitEmpty("label", &ActionPointResult::Label),
    OmitEmpty("appName", &ActionPointResult::AppName),
    OmitEmpty("x", &ActionPointResult::X),
    OmitEmpty("y", &ActionPointResult::Y),
    OmitEmpty("toX", &ActionPointResult::ToX),
    OmitEmpty("toY", &ActionPointResult::ToY),
    OmitEmpty("delivery", &ActionPointResult::Delivery),
    OmitEmpty("clipboard", &ActionPointResult::Clipboard),
    Always("elapsedMs", &ActionPointResult::ElapsedMs),
    Always("resolveMs", &ActionPointResult::ResolveMs),
    Always("executeMs", &ActionPointResult::ExecuteMs),
    Always("waitMs", &ActionPointResult::WaitMs),
    Always("captureMs", &ActionPointResult::CaptureMs),
    OmitEmpty("wait", &ActionPointResult::Wait),
};

// Uses the same five timing keys as `kActionPointResult`, under the same rule; keep the two alike
// if one changes. `appName` differs: it is unconditional here and optional there.
constexpr auto kAppWindowActionResult = std::tuple{
    Always("action", &AppWindowActionResult::Action),
    Always("appName", &AppWindowActionResult::AppName),
    OmitEmpty("bundleId", &AppWindowActionResult::BundleID),
    OmitEmpty("pid", &AppWindowActionResult::PID),
    OmitEmpty("launched", &AppWindowActionResult::Launched),
    OmitEmpty("windowRef", &AppWindowActionResult::WindowRef),
    OmitEmpty("windowId", &AppWindowActionResult::WindowID),
    OmitEmpty("windowTitle", &AppWindowActionResult::WindowTitle),
    Always("elapsedMs", &AppWindowActionResult::ElapsedMs),
    Always("resolveMs", &AppWindowActionResult::ResolveMs),
    Always("executeMs", &AppWindowActionResult::ExecuteMs),
    Always("waitMs", &AppWindowActionResult::WaitMs),
    Always("captureMs", &AppWindowActionResult::CaptureMs),
};

// Image data, size, logical bounds and scale go together unconditionally, so a reader has both the
// picture's size and the area it covers. `captureMs` is optional here, unlike in the action
// tables. A missing `secureFieldRedacted` reads as not redacted.
constexpr auto kShotResult = std::tuple{
    Always("data", &ShotResult::Data),
    Always("width", &ShotResult::Width),
    Always("height", &ShotResult::Height),
    Always("logicalBounds", &ShotResult::LogicalBounds),
    Always("scale", &ShotResult::Scale),
    OmitEmpty("displayId", &ShotResult::DisplayID),
    OmitEmpty("windowId", &ShotResult::WindowID),
    OmitEmpty("appName", &ShotResult::AppName),
    OmitEmpty("windowTitle", &ShotResult::WindowTitle),
    OmitEmpty("gridStep", &ShotResult::GridStep),
    OmitEmpty("captureMs", &ShotResult::CaptureMs),
    OmitEmpty("secureFieldRedacted", &ShotResult::SecureFieldRedacted),
};

// `enabled` is the one state flag written even when false, so a disabled element is marked as
// such; for `focused`, `selected`, `secure` and `highRisk` a missing key stands for false.
// Position and size are unconditional because 0 is a real coordinate: an element in the corner
// must not lose its `x` and `y`.
constexpr auto kSnapElement = std::tuple{
    Always("ref", &SnapElement::Ref),
    Always("index", &SnapElement::Index),
    OmitEmpty("depth", &SnapElement::Depth),
    Always("role", &SnapElement::Role),
    OmitEmpty("subrole", &SnapElement::Subrole),
    OmitEmpty("title", &SnapElement::Title),
    OmitEmpty("value", &SnapElement::Value),
    OmitEmpty("placeholder", &SnapElement::Placeholder),
    OmitEmpty("description", &SnapElement::Description),
    Always("enabled", &SnapElement::Enabled),
    OmitEmpty("focused", &SnapElement::Focused),
    OmitEmpty("selected", &SnapElement::Selected),
    OmitEmpty("secure", &SnapElement::Secure),
    OmitEmpty("highRisk", &SnapElement::HighRisk),
    OmitEmpty("riskReason", &SnapElement::RiskReason),
    Always("x", &SnapElement::X),
    Always("y", &SnapElement::Y),
    Always("width", &SnapElement::Width),
    Always("height", &SnapElement::Height),
};

// `elements` stays in the result even when empty, so a window with nothing to list differs from a
// malformed answer. `windowTitle` likewise appears as an empty string for an untitled window.
constexpr auto kSnapResult = std::tuple{
    Always("snapshotId", &SnapResult::SnapshotID),
    Always("appName", &SnapResult::AppName),
    OmitEmpty("bundleId", &SnapResult::BundleID),
    Always("pid", &SnapResult::PID),
    Always("windowId", &SnapResult::WindowID),
    OmitEmpty("windowRef", &SnapResult::WindowRef),
    Always("windowTitle", &SnapResult::WindowTitle),
    OmitEmpty("displayId", &SnapResult::DisplayID),
    Always("bounds", &SnapResult::Bounds),
    OmitEmpty("focusedRef", &SnapResult::FocusedRef),
    OmitEmpty("truncated", &SnapResult::Truncated),
    OmitEmpty("captureMs", &SnapResult::CaptureMs),
    Always("elements", &SnapResult::Elements),
    OmitEmpty("hint", &SnapResult::Hint),
};

// Only `pid` and `name` can be relied on. An app that is neither active nor hidden and has no
// windows shrinks to these two, plus `bundleId` when there is one.
constexpr auto kAppInfo = std::tuple{
    Always("pid", &AppInfo::PID),           Always("name", &AppInfo::Name),
    OmitEmpty("bundleId", &AppInfo::BundleID), OmitEmpty("active", &AppInfo::Active),
    OmitEmpty("hidden", &AppInfo::Hidden),  OmitEmpty("windowCount", &AppInfo::WindowCount),
};

// `onScreen` is written even when false, while `focused` and `minimized` show up only when set.
// The window's reference is `ref` here but `windowRef` in the snapshot and app action results, so
// the keys cannot be swapped between shapes.
constexpr auto kWindowInfo = std::tuple{
    Always("ref", &WindowInfo::Ref),
    Always("windowId", &WindowInfo::WindowID),
    Always("pid", &WindowInfo::PID),
    Always("appName", &WindowInfo::AppName),
    OmitEmpty("bundleId", &WindowInfo::BundleID),
    Always("title", &WindowInfo::Title),
    OmitEmpty("displayId", &WindowInfo::DisplayID),
    Always("x", &WindowInfo::X),
    Always("y", &WindowInfo::Y),
    Always("width", &WindowInfo::Width),
    Always("height", &WindowInfo::Height),
    OmitEmpty("layer", &WindowInfo::Layer),
    OmitEmpty("focused", &WindowInfo::Focused),
    OmitEmpty("minimized", &WindowInfo::Minimized),
    Always("onScreen", &WindowInfo::OnScreen),
};

// `text` and `bytes` are unconditional: an empty clipboard gives "text":"" and "bytes":0 rather
// than missing keys. `truncated` and `concealed` appear only when they apply, so their presence is
// what a reader should test.
constexpr auto kClipboardResult = std::tuple{
    Always("ok", &ClipboardResult::OK),
    Always("action", &ClipboardResult::Action),
    Always("text", &ClipboardResult::Text),
    Always("bytes", &ClipboardResult::Bytes),
    OmitEmpty("totalBytes", &ClipboardResult::TotalBytes),
    OmitEmpty("truncated", &ClipboardResult::Truncated),
    OmitEmpty("concealed", &ClipboardResult::Concealed),
    OmitEmpty("changeCount", &ClipboardResult::ChangeCount),
};

// Close to `kBatchStepResult`, but with an optional `line` and no `result`; the two are separate
// shapes and must be changed separately.
constexpr auto kDoStepResult = std::tuple{
    Always("step", &DoStepResult::Step),   OmitEmpty("line", &DoStepResult::Line),
    Always("action", &DoStepResult::Action), Always("ok", &DoStepResult::OK),
    Always("elapsedMs", &DoStepResult::ElapsedMs), OmitEmpty("error", &DoStepResult::Error),
};

// `steps` is left out when empty, unlike in `kBatchResult`, so readers must accept a result
// without the key. `status`, `summary` and `elapsedMs` are the only keys they can count on.
constexpr auto kDoResult = std::tuple{
    Always("status", &DoResult::Status),
    Always("summary", &DoResult::Summary),
    OmitEmpty("steps", &DoResult::Steps),
    OmitEmpty("usedInstant", &DoResult::UsedInstant),
    OmitEmpty("agent", &DoResult::Agent),
    OmitEmpty("model", &DoResult::Model),
    OmitEmpty("effort", &DoResult::Effort),
    Always("elapsedMs", &DoResult::ElapsedMs),
    OmitEmpty("finalSummary", &DoResult::FinalSummary),
};

}  // namespace

// These lines stand after the unnamed namespace closes, so what the macro generates belongs to
// `vesk::computerapi` itself, while the tables stay private to this source. They must also follow
// the tables, which have to be declared before they are used. Type and table are paired by hand,
// one line for each.
VESK_COMPUTERAPI_JSON(BatchStep, kBatchStep)
VESK_COMPUTERAPI_JSON(BatchStepResult, kBatchStepResult)
VESK_COMPUTERAPI_JSON(BatchResult, kBatchResult)
VESK_COMPUTERAPI_JSON(WaitResult, kWaitResult)
VESK_COMPUTERAPI_JSON(ActionPointResult, kActionPointResult)
VESK_COMPUTERAPI_JSON(AppWindowActionResult, kAppWindowActionResult)
VESK_COMPUTERAPI_JSON(ShotResult, kShotResult)
VESK_COMPUTERAPI_JSON(SnapElement, kSnapElement)
VESK_COMPUTERAPI_JSON(SnapResult, kSnapResult)
VESK_COMPUTERAPI_JSON(AppInfo, kAppInfo)
VESK_COMPUTERAPI_JSON(WindowInfo, kWindowInfo)
VESK_COMPUTERAPI_JSON(ClipboardResult, kClipboardResult)
VESK_COMPUTERAPI_JSON(DoStepResult, kDoStepResult)
VESK_COMPUTERAPI_JSON(DoResult, kDoResult)

}  // namespace vesk::computerapi
