/*
 * Maps the status records to JSON and back through one constant table per record. An entry ties a
 * key to a member and says whether it is written always or only when not empty; the order of
 * entries is the order of keys in the output. The macro lines at the end connect each table to its
 * type for the ToJSON and FromJSON functions declared in the header. Records nest, so a status is
 * converted with the help of the tables of its parts. A member without an entry is neither written
 * nor read back.
 */
#include "computerapi/status.h"

#include "computerapi/codec.h"

namespace vesk::computerapi {
namespace {

using codec::Always;
using codec::OmitEmpty;

// Nothing is left out, so a permission that is not granted appears as an explicit false, even on a
// host where control is unsupported.
constexpr auto kPermissions = std::tuple{
    Always("accessibility", &Permissions::Accessibility),
    Always("screenRecording", &Permissions::ScreenRecording),
    Always("automation", &Permissions::Automation),
};

// Each member is written because 0 is a real value here: a display at the origin has x and y of 0,
// and a reader must not take that for missing data.
constexpr auto kDisplayInfo = std::tuple{
    Always("id", &DisplayInfo::ID),
    Always("name", &DisplayInfo::Name),
    Always("primary", &DisplayInfo::Primary),
    Always("x", &DisplayInfo::X),
    Always("y", &DisplayInfo::Y),
    Always("width", &DisplayInfo::Width),
    Always("height", &DisplayInfo::Height),
    Always("visibleX", &DisplayInfo::VisibleX),
    Always("visibleY", &DisplayInfo::VisibleY),
    Always("visibleWidth", &DisplayInfo::VisibleWidth),
    Always("visibleHeight", &DisplayInfo::VisibleHeight),
    Always("scale", &DisplayInfo::Scale),
};

// A default state encodes as {"supported":false,"active":false,"mode":""}. The size, scale step
// and display ID appear only once they are set.
constexpr auto kVirtualDisplayState = std::tuple{
    Always("supported", &VirtualDisplayState::Supported), Always("active", &VirtualDisplayState::Active),
    Always("mode", &VirtualDisplayState::Mode),           OmitEmpty("width", &VirtualDisplayState::Width),
    OmitEmpty("height", &VirtualDisplayState::Height),    OmitEmpty("scaleStep", &VirtualDisplayState::ScaleStep),
    OmitEmpty("displayId", &VirtualDisplayState::DisplayID),
};

// The position is written even at 0, as the screen's edge is a valid place for a pointer. The box
// depends on whether its optional holds a value, so a cursor at (1, 2) updated at 9 with nothing
// else set gives {"x":1,"y":2,"updatedAt":9}.
constexpr auto kCursorState = std::tuple{
    Always("x", &CursorState::X),
    Always("y", &CursorState::Y),
    OmitEmpty("action", &CursorState::Action),
    OmitEmpty("label", &CursorState::Label),
    OmitEmpty("sessionId", &CursorState::SessionID),
    OmitEmpty("sessionTitle", &CursorState::SessionTitle),
    OmitEmpty("highlightBox", &CursorState::HighlightBox),
    OmitEmpty("highlightRef", &CursorState::HighlightRef),
    Always("updatedAt", &CursorState::UpdatedAt),
};

// Unlike the cursor's, this position is left out when 0. An event with X 0 and Y 40 carries "y"
// but no "x", so whoever reads it has to take a missing coordinate or delta as 0, not as unknown.
constexpr auto kRemoteInputEvent = std::tuple{
    Always("kind", &RemoteInputEvent::Kind),
    OmitEmpty("x", &RemoteInputEvent::X),
    OmitEmpty("y", &RemoteInputEvent::Y),
    OmitEmpty("normalized", &RemoteInputEvent::Normalized),
    OmitEmpty("displayId", &RemoteInputEvent::DisplayID),
    OmitEmpty("button", &RemoteInputEvent::Button),
    OmitEmpty("buttons", &RemoteInputEvent::Buttons),
    OmitEmpty("clickCount", &RemoteInputEvent::ClickCount),
    OmitEmpty("deltaX", &RemoteInputEvent::DeltaX),
    OmitEmpty("deltaY", &RemoteInputEvent::DeltaY),
    OmitEmpty("key", &RemoteInputEvent::Key),
    OmitEmpty("modifiers", &RemoteInputEvent::Modifiers),
    OmitEmpty("text", &RemoteInputEvent::Text),
};

// Both times are written even when 0. A missing waitingConfirm means false, so the key shows up
// only while the flag is set.
constexpr auto kLeaseInfo = std::tuple{
    Always("holder", &LeaseInfo::Holder),
    OmitEmpty("sessionId", &LeaseInfo::SessionID),
    OmitEmpty("sessionTitle", &LeaseInfo::SessionTitle),
    OmitEmpty("action", &LeaseInfo::Action),
    Always("acquiredAt", &LeaseInfo::AcquiredAt),
    Always("expiresAt", &LeaseInfo::ExpiresAt),
    OmitEmpty("waitingConfirm", &LeaseInfo::WaitingConfirm),
};

// The ID, action, reason and both times are present in each record; the rest describes the context
// as far as it is known. A reader must cope without an application name, window title or element
// label.
constexpr auto kPendingConfirm = std::tuple{
    Always("id", &PendingConfirm::ID),
    OmitEmpty("sessionId", &PendingConfirm::SessionID),
    OmitEmpty("sessionTitle", &PendingConfirm::SessionTitle),
    OmitEmpty("appName", &PendingConfirm::AppName),
    OmitEmpty("bundleId", &PendingConfirm::BundleID),
    OmitEmpty("windowTitle", &PendingConfirm::WindowTitle),
    Always("action", &PendingConfirm::Action),
    OmitEmpty("target", &PendingConfirm::Target),
    OmitEmpty("elementLabel", &PendingConfirm::ElementLabel),
    Always("reason", &PendingConfirm::Reason),
    Always("createdAt", &PendingConfirm::CreatedAt),
    Always("expiresAt", &PendingConfirm::ExpiresAt),
};

// A default state is just {"paused":false}; the reason and times are added when they are set.
constexpr auto kPauseState = std::tuple{
    Always("paused", &PauseState::Paused),
    OmitEmpty("reason", &PauseState::Reason),
    OmitEmpty("pausedAt", &PauseState::PausedAt),
    OmitEmpty("autoStopAt", &PauseState::AutoStopAt),
};

// The system flag is written in both states, so an entry from either list tells by itself whether
// it is built in.
constexpr auto kBlockedApp = std::tuple{
    Always("bundleId", &BlockedApp::BundleID),
    Always("name", &BlockedApp::Name),
    OmitEmpty("category", &BlockedApp::Category),
    Always("system", &BlockedApp::System),
};

// The lists follow different rules: displays disappears when empty, while systemBlocked and
// customBlocked stay as [] so that a reader can iterate over them without a check. Lease, pending,
// pause and cursor are optionals, and their absence means there is none. A field added to the
// struct needs an entry here too; without one it compiles but is silently lost in both directions.
constexpr auto kStatus = std::tuple{
    Always("supported", &Status::Supported),
    OmitEmpty("unsupportedReason", &Status::UnsupportedReason),
    Always("hostOs", &Status::HostOS),
    Always("helperRunning", &Status::HelperRunning),
    OmitEmpty("helperMode", &Status::HelperMode),
    OmitEmpty("hostBundleId", &Status::HostBundleID),
    OmitEmpty("hostExecutable", &Status::HostExecutable),
    OmitEmpty("naturalScroll", &Status::NaturalScroll),
    OmitEmpty("cursorShape", &Status::CursorShape),
    Always("screenLocked", &Status::ScreenLocked),
    Always("preventSleep", &Status::PreventSleep),
    Always("powerActive", &Status::PowerActive),
    Always("permissionsProbed", &Status::PermissionsProbed),
    Always("permissions", &Status::Permissions),
    OmitEmpty("displays", &Status::Displays),
    OmitEmpty("activeDisplayId", &Status::ActiveDisplayID),
    OmitEmpty("virtualDisplay", &Status::VirtualDisplay),
    OmitEmpty("lease", &Status::Lease),
    OmitEmpty("pending", &Status::Pending),
    OmitEmpty("pause", &Status::Pause),
    OmitEmpty("cursor", &Status::Cursor),
    Always("systemBlocked", &Status::SystemBlocked),
    Always("customBlocked", &Status::CustomBlocked),
    Always("streamActive", &Status::StreamActive),
    OmitEmpty("streamSubscribers", &Status::StreamSubscribers),
    OmitEmpty("streamCodec", &Status::StreamCodec),
    OmitEmpty("streamWidth", &Status::StreamWidth),
    OmitEmpty("streamHeight", &Status::StreamHeight),
    OmitEmpty("audioActive", &Status::AudioActive),
    OmitEmpty("audioSubscribers", &Status::AudioSubscribers),
    OmitEmpty("lastAbortReason", &Status::LastAbortReason),
    OmitEmpty("lastAbortAt", &Status::LastAbortAt),
    OmitEmpty("lastError", &Status::LastError),
};

// Kept small: with nothing going on the whole record is {"supported":false}, and a reader takes
// each missing flag as false and each missing time as 0. A pending confirmation is embedded as a
// complete record by way of its own table.
constexpr auto kSummary = std::tuple{
    Always("supported", &Summary::Supported),
    OmitEmpty("screenLocked", &Summary::ScreenLocked),
    OmitEmpty("controlled", &Summary::Controlled),
    OmitEmpty("sessionId", &Summary::SessionID),
    OmitEmpty("sessionTitle", &Summary::SessionTitle),
    OmitEmpty("leaseAcquiredAt", &Summary::LeaseAcquiredAt),
    OmitEmpty("streamActive", &Summary::StreamActive),
    OmitEmpty("pending", &Summary::Pending),
    OmitEmpty("paused", &Summary::Paused),
    OmitEmpty("pauseReason", &Summary::PauseReason),
    OmitEmpty("pauseAutoStopAt", &Summary::PauseAutoStopAt),
    OmitEmpty("lastAbortReason", &Summary::LastAbortReason),
    OmitEmpty("lastAbortAt", &Summary::LastAbortAt),
};

// The host comes first here, whereas the full status starts with supported. Permissions and
// fastModel are written even when all their members are defaults, so their nested objects can be
// relied on. The blocked applications are reported as counts, 0 included, not as lists.
constexpr auto kDoctorResult = std::tuple{
    Always("hostOs", &DoctorResult::HostOS),
    Always("supported", &DoctorResult::Supported),
    OmitEmpty("unsupportedReason", &DoctorResult::UnsupportedReason),
    Always("helperRunning", &DoctorResult::HelperRunning),
    OmitEmpty("helperMode", &DoctorResult::HelperMode),
    OmitEmpty("hostBundleId", &DoctorResult::HostBundleID),
    OmitEmpty("hostExecutable", &DoctorResult::HostExecutable),
    Always("screenLocked", &DoctorResult::ScreenLocked),
    Always("permissions", &DoctorResult::Permissions),
    OmitEmpty("displays", &DoctorResult::Displays),
    OmitEmpty("activeDisplayId", &DoctorResult::ActiveDisplayID),
    OmitEmpty("naturalScroll", &DoctorResult::NaturalScroll),
    Always("systemBlockedCount", &DoctorResult::SystemBlockedCount),
    Always("customBlockedCount", &DoctorResult::CustomBlockedCount),
    Always("fastModel", &DoctorResult::FastModel),
    OmitEmpty("issues", &DoctorResult::Issues),
    OmitEmpty("hints", &DoctorResult::Hints),
};

}  // namespace

// These lines stand outside the unnamed namespace because the functions are declared in the header
// and called from other source files, while the tables stay private to this one. Their order does
// not matter, since the header has already declared the overloads that nested records need. A new
// record needs a table, a line here and its two declarations.
VESK_COMPUTERAPI_JSON(Permissions, kPermissions)
VESK_COMPUTERAPI_JSON(DisplayInfo, kDisplayInfo)
VESK_COMPUTERAPI_JSON(VirtualDisplayState, kVirtualDisplayState)
VESK_COMPUTERAPI_JSON(CursorState, kCursorState)
VESK_COMPUTERAPI_JSON(RemoteInputEvent, kRemoteInputEvent)
VESK_COMPUTERAPI_JSON(LeaseInfo, kLeaseInfo)
VESK_COMPUTERAPI_JSON(PendingConfirm, kPendingConfirm)
VESK_COMPUTERAPI_JSON(PauseState, kPauseState)
VESK_COMPUTERAPI_JSON(BlockedApp, kBlockedApp)
VESK_COMPUTERAPI_JSON(Status, kStatus)
VESK_COMPUTERAPI_JSON(Summary, kSummary)
VESK_COMPUTERAPI_JSON(DoctorResult, kDoctorResult)

}  // namespace vesk::computerapi
