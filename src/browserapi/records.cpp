/*
 * Gives every browser record its JSON form through one key table per struct, so writing and
 * reading share the same names and cannot drift apart. A table pairs each key with a member
 * pointer; the ToJSON and FromJSON definitions at the end hand the record to jsx::EncodeFields or
 * jsx::DecodeFields, which work from that table. Records nest: a Status holds tabs, saved tabs,
 * sites and a dialog, each converted by its own rules. The tables stand before the converters
 * because a template specialisation has to be declared before the first use that would instantiate
 * it.
 */
#include "browserapi/records.h"

#include "jsx/record.h"

// The members of every record in key order; "Omit::kEmpty" marks those left
// out when empty.
namespace vesk::jsx {
// The first four keys are written even when empty, so a client can read them without testing for
// presence. A tab with only an id of "T" becomes {"id":"T","title":"","url":"","active":false},
// with no trace of the agent members.
template <>
inline constexpr auto kFields<browserapi::TabInfo> = std::tuple{
    F("id", &browserapi::TabInfo::id),
    F("title", &browserapi::TabInfo::title),
    F("url", &browserapi::TabInfo::url),
    F("active", &browserapi::TabInfo::active),
    F("agentActive", &browserapi::TabInfo::agentActive, Omit::kEmpty),
    F("sessionId", &browserapi::TabInfo::sessionId, Omit::kEmpty),
    F("sessionTitle", &browserapi::TabInfo::sessionTitle, Omit::kEmpty),
    F("modelProvider", &browserapi::TabInfo::modelProvider, Omit::kEmpty)};
template <>
inline constexpr auto kFields<browserapi::SavedTab> = std::tuple{
    F("url", &browserapi::SavedTab::url),
    F("title", &browserapi::SavedTab::title),
    F("host", &browserapi::SavedTab::host, Omit::kEmpty)};
// Nothing is omitted here. An empty host still appears as "host":"", unlike the host of a saved
// tab, so the two tables are not interchangeable.
template <>
inline constexpr auto kFields<browserapi::FrequentSite> = std::tuple{
    F("url", &browserapi::FrequentSite::url),
    F("title", &browserapi::FrequentSite::title),
    F("host", &browserapi::FrequentSite::host),
    F("visits", &browserapi::FrequentSite::visits),
    F("lastVisitedAt", &browserapi::FrequentSite::lastVisitedAt)};
// Used inside both Status and DialogResult. An alert without text still writes "message":"", while
// the prompt default and the address appear only when they hold something.
template <>
inline constexpr auto kFields<browserapi::DialogInfo> = std::tuple{
    F("targetId", &browserapi::DialogInfo::targetId),
    F("type", &browserapi::DialogInfo::type),
    F("message", &browserapi::DialogInfo::message),
    F("defaultPrompt", &browserapi::DialogInfo::defaultPrompt, Omit::kEmpty),
    F("url", &browserapi::DialogInfo::url, Omit::kEmpty)};
// The key "auto" maps to the member automatic because auto is a C++ keyword. It is a flag of its
// own, separate from the text in "mode": a viewport can carry "mode":"mobile" and "auto":true
// together.
template <>
inline constexpr auto kFields<browserapi::ViewportState> = std::tuple{
    F("width", &browserapi::ViewportState::width),
    F("height", &browserapi::ViewportState::height),
    F("dpr", &browserapi::ViewportState::dpr),
    F("mobile", &browserapi::ViewportState::mobile),
    F("mode", &browserapi::ViewportState::mode),
    F("auto", &browserapi::ViewportState::automatic, Omit::kEmpty),
    F("locked", &browserapi::ViewportState::locked, Omit::kEmpty)};
// Lists follow two rules: tabs is written as [] when there are none, while lastTabs,
// frequentSites, sessions and agentSessions disappear. An absent key therefore stands for the
// empty value, such as no dialog or 0 subscribers. Since reading leaves members without a key as
// they were, decode into a fresh Status; a reused one would keep, say, an earlier dialog that the
// new text no longer mentions.
template <>
inline constexpr auto kFields<browserapi::Status> = std::tuple{
    F("connected", &browserapi::Status::connected),
    F("profileId", &browserapi::Status::profileId, Omit::kEmpty),
    F("profileName", &browserapi::Status::profileName, Omit::kEmpty),
    F("mode", &browserapi::Status::mode),
    F("preferredMode", &browserapi::Status::preferredMode),
    F("headless", &browserapi::Status::headless),
    F("endpoint", &browserapi::Status::endpoint, Omit::kEmpty),
    F("managedRunning", &browserapi::Status::managedRunning),
    F("activeTargetId", &browserapi::Status::activeTargetId, Omit::kEmpty),
    F("canGoBack", &browserapi::Status::canGoBack),
    F("canGoForward", &browserapi::Status::canGoForward),
    F("tabs", &browserapi::Status::tabs),
    F("lastTabCount", &browserapi::Status::lastTabCount),
    F("lastTabs", &browserapi::Status::lastTabs, Omit::kEmpty),
    F("frequentSites", &browserapi::Status::frequentSites, Omit::kEmpty),
    F("dialog", &browserapi::Status::dialog, Omit::kEmpty),
    F("hostOs", &browserapi::Status::hostOs),
    F("chromeAvailable", &browserapi::Status::chromeAvailable),
    F("agentControlled", &browserapi::Status::agentControlled),
    F("sessions", &browserapi::Status::sessions, Omit::kEmpty),
    F("agentSessions", &browserapi::Status::agentSessions, Omit::kEmpty),
    F("streamSupported", &browserapi::Status::streamSupported),
    F("streamUnsupportedReason", &browserapi::Status::streamUnsupportedReason, Omit::kEmpty),
    F("screenRecordingPermission", &browserapi::Status::screenRecordingPermission, Omit::kEmpty),
    F("screenLocked", &browserapi::Status::screenLocked, Omit::kEmpty),
    F("streamActive", &browserapi::Status::streamActive),
    F("streamSubscribers", &browserapi::Status::streamSubscribers, Omit::kEmpty),
    F("lastError", &browserapi::Status::lastError, Omit::kEmpty)};
// A time of 0 is left out, so a missing createdAt or lastUsedAt reads back as 0 and not as a
// moment in 1970. agentControlled is omitted when false here, although Status always writes its
// member of the same name.
template <>
inline constexpr auto kFields<browserapi::ProfileInfo> = std::tuple{
    F("id", &browserapi::ProfileInfo::id),
    F("name", &browserapi::ProfileInfo::name),
    F("isDefault", &browserapi::ProfileInfo::isDefault),
    F("running", &browserapi::ProfileInfo::running),
    F("tabCount", &browserapi::ProfileInfo::tabCount),
    F("activeTitle", &browserapi::ProfileInfo::activeTitle, Omit::kEmpty),
    F("activeUrl", &browserapi::ProfileInfo::activeUrl, Omit::kEmpty),
    F("agentControlled", &browserapi::ProfileInfo::agentControlled, Omit::kEmpty),
    F("ws", &browserapi::ProfileInfo::ws, Omit::kEmpty),
    F("createdAt", &browserapi::ProfileInfo::createdAt, Omit::kEmpty),
    F("lastUsedAt", &browserapi::ProfileInfo::lastUsedAt, Omit::kEmpty)};
// With no profiles the object is still complete: {"profiles":[],"maxRunning":8,"runningCount":0}
// for a limit of 8.
template <>
inline constexpr auto kFields<browserapi::ProfilesListResult> = std::tuple{
    F("profiles", &browserapi::ProfilesListResult::profiles),
    F("maxRunning", &browserapi::ProfilesListResult::maxRunning),
    F("runningCount", &browserapi::ProfilesListResult::runningCount)};
// The state flags differ in kind. disabled is a plain bool, so false is left out; checked,
// expanded and selected are optional, so only an absent value is left out and a known false is
// written. An unticked box gives "checked":false, while an element without that state has no such
// key. The position and size are written even at 0.
template <>
inline constexpr auto kFields<browserapi::SnapshotElement> = std::tuple{
    F("index", &browserapi::SnapshotElement::index),
    F("tag", &browserapi::SnapshotElement::tag),
    F("role", &browserapi::SnapshotElement::role, Omit::kEmpty),
    F("type", &browserapi::SnapshotElement::type, Omit::kEmpty),
    F("text", &browserapi::SnapshotElement::text, Omit::kEmpty),
    F("context", &browserapi::SnapshotElement::context, Omit::kEmpty),
    F("placeholder", &browserapi::SnapshotElement::placeholder, Omit::kEmpty),
    F("value", &browserapi::SnapshotElement::value, Omit::kEmpty),
    F("href", &browserapi::SnapshotElement::href, Omit::kEmpty),
    F("disabled", &browserapi::SnapshotElement::disabled, Omit::kEmpty),
    F("checked", &browserapi::SnapshotElement::checked, Omit::kEmpty),
    F("expanded", &browserapi::SnapshotElement::expanded, Omit::kEmpty),
    F("selected", &browserapi::SnapshotElement::selected, Omit::kEmpty),
    F("x", &browserapi::SnapshotElement::x),
    F("y", &browserapi::SnapshotElement::y),
    F("width", &browserapi::SnapshotElement::width),
    F("height", &browserapi::SnapshotElement::height)};
// The viewport becomes a two-number array, width first, as in "viewport":[1280,800]. A page
// without elements still writes "elements":[].
template <>
inline constexpr auto kFields<browserapi::SnapshotResult> = std::tuple{
    F("targetId", &browserapi::SnapshotResult::targetId),
    F("title", &browserapi::SnapshotResult::title),
    F("url", &browserapi::SnapshotResult::url),
    F("viewport", &browserapi::SnapshotResult::viewport),
    F("text", &browserapi::SnapshotResult::text),
    F("elements", &browserapi::SnapshotResult::elements)};
// All three keys are kept, so a condition met at once reports "elapsedMs":0.
template <>
inline constexpr auto kFields<browserapi::WaitResult> = std::tuple{
    F("targetId", &browserapi::WaitResult::targetId),
    F("elapsedMs", &browserapi::WaitResult::elapsedMs),
    F("condition", &browserapi::WaitResult::condition)};
// The coordinates are kept at 0 too, since 0 is a real position. Doubles without a fraction are
// written as whole numbers: 1.5 and 2 give "x":1.5,"y":2.
template <>
inline constexpr auto kFields<browserapi::ActionPointResult> = std::tuple{
    F("targetId", &browserapi::ActionPointResult::targetId),
    F("x", &browserapi::ActionPointResult::x),
    F("y", &browserapi::ActionPointResult::y),
    F("label", &browserapi::ActionPointResult::label, Omit::kEmpty)};
// This record can also be the "result" of a batch step, where a move without title or address
// shrinks to {"targetId":"T","action":"goto"}.
template <>
inline constexpr auto kFields<browserapi::NavResult> = std::tuple{
    F("targetId", &browserapi::NavResult::targetId),
    F("action", &browserapi::NavResult::action),
    F("title", &browserapi::NavResult::title, Omit::kEmpty),
    F("url", &browserapi::NavResult::url, Omit::kEmpty)};
// handled is written even when false, so a client can tell "not handled" from a key that is
// absent. The dialog, when present, is nested as its own object.
template <>
inline constexpr auto kFields<browserapi::DialogResult> = std::tuple{
    F("targetId", &browserapi::DialogResult::targetId),
    F("handled", &browserapi::DialogResult::handled),
    F("action", &browserapi::DialogResult::action, Omit::kEmpty),
    F("dialog", &browserapi::DialogResult::dialog, Omit::kEmpty)};
// For the plain members, empty and absent are the same on the wire: a width of 0 or a delta of 0
// is dropped and reads back as 0. accept and mobile are optional so that an explicit false
// survives, as in {"action":"dialog","accept":false}. The keys "double" and "auto" need other
// member names because both are C++ keywords. A step with nothing set is {"action":""}.
template <>
inline constexpr auto kFields<browserapi::BatchStep> = std::tuple{
    F("action", &browserapi::BatchStep::action),
    F("tab", &browserapi::BatchStep::tab, Omit::kEmpty),
    F("target", &browserapi::BatchStep::target, Omit::kEmpty),
    F("url", &browserapi::BatchStep::url, Omit::kEmpty),
    F("right", &browserapi::BatchStep::right, Omit::kEmpty),
    F("double", &browserapi::BatchStep::doubleClick, Omit::kEmpty),
    F("force", &browserapi::BatchStep::force, Omit::kEmpty),
    F("retry", &browserapi::BatchStep::retry, Omit::kEmpty),
    F("waitClickable", &browserapi::BatchStep::waitClickable, Omit::kEmpty),
    F("waitGone", &browserapi::BatchStep::waitGone, Omit::kEmpty),
    F("waitTimeout", &browserapi::BatchStep::waitTimeout, Omit::kEmpty),
    F("text", &browserapi::BatchStep::text, Omit::kEmpty),
    F("clear", &browserapi::BatchStep::clear, Omit::kEmpty),
    F("enter", &browserapi::BatchStep::enter, Omit::kEmpty),
    F("key", &browserapi::BatchStep::key, Omit::kEmpty),
    F("dir", &browserapi::BatchStep::dir, Omit::kEmpty),
    F("delta", &browserapi::BatchStep::delta, Omit::kEmpty),
    F("expr", &browserapi::BatchStep::expr, Omit::kEmpty),
    F("max", &browserapi::BatchStep::max, Omit::kEmpty),
    F("scope", &browserapi::BatchStep::scope, Omit::kEmpty),
    F("mode", &browserapi::BatchStep::mode, Omit::kEmpty),
    F("accept", &browserapi::BatchStep::accept, Omit::kEmpty),
    F("selector", &browserapi::BatchStep::selector, Omit::kEmpty),
    F("gone", &browserapi::BatchStep::gone, Omit::kEmpty),
    F("js", &browserapi::BatchStep::js, Omit::kEmpty),
    F("timeout", &browserapi::BatchStep::timeout, Omit::kEmpty),
    F("interval", &browserapi::BatchStep::interval, Omit::kEmpty),
    F("duration", &browserapi::BatchStep::duration, Omit::kEmpty),
    F("ms", &browserapi::BatchStep::ms, Omit::kEmpty),
    F("width", &browserapi::BatchStep::width, Omit::kEmpty),
    F("height", &browserapi::BatchStep::height, Omit::kEmpty),
    F("dpr", &browserapi::BatchStep::dpr, Omit::kEmpty),
    F("mobile", &browserapi::BatchStep::mobile, Omit::kEmpty),
    F("preset", &browserapi::BatchStep::preset, Omit::kEmpty),
    F("auto", &browserapi::BatchStep::automatic, Omit::kEmpty)};
// result holds a finished JSON value rather than a fixed type, so each action can put its own
// record there, for example the output of ToJSON on a NavResult. A step without one has no
// "result" key.
template <>
inline constexpr auto kFields<browserapi::BatchStepResult> = std::tuple{
    F("step", &browserapi::BatchStepResult::step),
    F("action", &browserapi::BatchStepResult::action),
    F("ok", &browserapi::BatchStepResult::ok),
    F("elapsedMs", &browserapi::BatchStepResult::elapsedMs),
    F("result", &browserapi::BatchStepResult::result, Omit::kEmpty),
    F("error", &browserapi::BatchStepResult::error, Omit::kEmpty)};
// Steps are numbered from 1, which leaves 0 free to mean that none failed, so failedStep can be
// omitted at 0. If the first of two steps fails, the counts read total 2, completed 1, succeeded
// 0, failed 1 and failedStep 1.
template <>
inline constexpr auto kFields<browserapi::BatchResult> = std::tuple{
    F("targetId", &browserapi::BatchResult::targetId),
    F("total", &browserapi::BatchResult::total),
    F("completed", &browserapi::BatchResult::completed),
    F("succeeded", &browserapi::BatchResult::succeeded),
    F("failed", &browserapi::BatchResult::failed),
    F("failedStep", &browserapi::BatchResult::failedStep, Omit::kEmpty),
    F("error", &browserapi::BatchResult::error, Omit::kEmpty),
    F("elapsedMs", &browserapi::BatchResult::elapsedMs),
    F("steps", &browserapi::BatchResult::steps)};
// Resembles BatchStepResult but has the optional source line in place of a nested result.
template <>
inline constexpr auto kFields<browserapi::DoStepResult> = std::tuple{
    F("step", &browserapi::DoStepResult::step),
    F("line", &browserapi::DoStepResult::line, Omit::kEmpty),
    F("action", &browserapi::DoStepResult::action),
    F("ok", &browserapi::DoStepResult::ok),
    F("elapsedMs", &browserapi::DoStepResult::elapsedMs),
    F("error", &browserapi::DoStepResult::error, Omit::kEmpty)};
// Only status, summary and elapsedMs are unconditional: a run of 12 ms can be as short as
// {"status":"done","summary":"ok","elapsedMs":12}. Here steps vanishes when empty, unlike in
// BatchResult, and a partial timing of 0 cannot be told from one that was not measured.
template <>
inline constexpr auto kFields<browserapi::DoResult> = std::tuple{
    F("status", &browserapi::DoResult::status),
    F("summary", &browserapi::DoResult::summary),
    F("targetId", &browserapi::DoResult::targetId, Omit::kEmpty),
    F("title", &browserapi::DoResult::title, Omit::kEmpty),
    F("url", &browserapi::DoResult::url, Omit::kEmpty),
    F("steps", &browserapi::DoResult::steps, Omit::kEmpty),
    F("usedInstant", &browserapi::DoResult::usedInstant, Omit::kEmpty),
    F("agent", &browserapi::DoResult::agent, Omit::kEmpty),
    F("model", &browserapi::DoResult::model, Omit::kEmpty),
    F("effort", &browserapi::DoResult::effort, Omit::kEmpty),
    F("elapsedMs", &browserapi::DoResult::elapsedMs),
    F("snapMs", &browserapi::DoResult::snapMs, Omit::kEmpty),
    F("modelMs", &browserapi::DoResult::modelMs, Omit::kEmpty),
    F("execMs", &browserapi::DoResult::execMs, Omit::kEmpty),
    F("diffSteps", &browserapi::DoResult::diffSteps, Omit::kEmpty),
    F("fullSnapSteps", &browserapi::DoResult::fullSnapSteps, Omit::kEmpty),
    F("needsHuman", &browserapi::DoResult::needsHuman, Omit::kEmpty),
    F("humanReason", &browserapi::DoResult::humanReason, Omit::kEmpty),
    F("finalSummary", &browserapi::DoResult::finalSummary, Omit::kEmpty)};
}  // namespace vesk::jsx

namespace vesk::browserapi {

// The return type is spelled vesk::Status because plain Status in this namespace is the browser
// record declared in the header.
vesk::Status FromJSON(const jsx::Value& v, SavedTab& out) {
  if (const std::string* url = v.AsString()) {
    // Replaces the whole record, so a title or host already in out is cleared. The object form
    // below works member by member instead.
    out = SavedTab{.url = *url};
    return {};
  }
  // Values that are neither text nor object end up here too: the number 42 is refused with a
  // wrong-type error.
  return jsx::DecodeFields(v, out);
}
// Writing has one form only, the object, whichever form the tab was read from.
jsx::Value ToJSON(const SavedTab& r) { return jsx::EncodeFields(r); }

// The header defines a macro of the same name for the declarations and undefines it, so this one
// can supply the matching bodies.
#define VESK_BROWSERAPI_RECORD(T)                                \
  jsx::Value ToJSON(const T& r) { return jsx::EncodeFields(r); } \
  vesk::Status FromJSON(const jsx::Value& v, T& out) { return jsx::DecodeFields(v, out); }
// A name added to the header's list gains declaration and definition together, but its key table
// has to be added above. SavedTab must stay off the list: its converters are written by hand, and
// a second definition would not compile.
VESK_BROWSERAPI_PLAIN_RECORDS(VESK_BROWSERAPI_RECORD)
#undef VESK_BROWSERAPI_RECORD

}  // namespace vesk::browserapi
