// The browser's wire records: what crosses between the browser managers,
// the service's browser endpoints and the command-line client. They carry
// no behaviour; each converts to and from its JSON object with the keys in
// the order listed, members marked "omitted" left out when empty (an empty
// text, false, 0, an empty list or an absent value). Times named "...At"
// are Unix milliseconds, durations named "...Ms" whole milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::browserapi {

// One visible tab.
struct TabInfo {
  std::string id;
  std::string title;
  std::string url;
  bool active = false;
  bool agentActive = false;    // omitted
  std::string sessionId;       // omitted
  std::string sessionTitle;    // omitted
  std::string modelProvider;   // omitted
};

// A saved tab. Also read from a bare JSON string: that address and nothing else.
struct SavedTab {
  std::string url;
  std::string title;
  std::string host;  // omitted
};

struct FrequentSite {
  std::string url;
  std::string title;
  std::string host;
  int visits = 0;
  int64_t lastVisitedAt = 0;
};

// An open JavaScript dialog.
struct DialogInfo {
  std::string targetId;
  std::string type;  // the DevTools type: "alert", "confirm", "prompt", "beforeunload"
  std::string message;
  std::string defaultPrompt;  // omitted
  std::string url;            // omitted
};

struct ViewportState {
  int width = 0;  // CSS pixels
  int height = 0;
  double dpr = 0;
  bool mobile = false;
  std::string mode;        // "auto", "desktop", "mobile" or "landscape"
  bool automatic = false;  // "auto", omitted
  bool locked = false;     // omitted
};

// One profile's browser.
struct Status {
  bool connected = false;
  std::string profileId;    // omitted
  std::string profileName;  // omitted
  std::string mode;         // "managed" or "cdp"
  std::string preferredMode;
  bool headless = false;
  std::string endpoint;  // omitted
  bool managedRunning = false;
  std::string activeTargetId;  // omitted
  bool canGoBack = false;
  bool canGoForward = false;
  std::vector<TabInfo> tabs;  // written even when empty
  int lastTabCount = 0;
  std::vector<SavedTab> lastTabs;            // omitted
  std::vector<FrequentSite> frequentSites;   // omitted
  std::optional<DialogInfo> dialog;          // omitted
  std::string hostOs;
  bool chromeAvailable = false;
  bool agentControlled = false;
  std::vector<std::string> sessions;       // omitted
  std::vector<std::string> agentSessions;  // omitted
  bool streamSupported = false;
  std::string streamUnsupportedReason;    // omitted
  std::string screenRecordingPermission;  // omitted
  bool screenLocked = false;              // omitted
  bool streamActive = false;
  int streamSubscribers = 0;  // omitted
  std::string lastError;      // omitted
};

struct ProfileInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool running = false;
  int tabCount = 0;
  std::string activeTitle;       // omitted
  std::string activeUrl;         // omitted
  bool agentControlled = false;  // omitted
  std::string ws;                // omitted: the DevTools address or its label
  int64_t createdAt = 0;         // omitted
  int64_t lastUsedAt = 0;        // omitted
};

struct ProfilesListResult {
  std::vector<ProfileInfo> profiles;
  int maxRunning = 0;
  int runningCount = 0;
};

struct SnapshotElement {
  int index = 0;  // from 1
  std::string tag;
  std::string role;         // omitted
  std::string type;         // omitted
  std::string text;         // omitted
  std::string context;      // omitted
  std::string placeholder;  // omitted
  std::string value;        // omitted
  std::string href;         // omitted
  bool disabled = false;    // omitted
  std::optional<bool> checked;   // omitted when the element has no such state
  std::optional<bool> expanded;  // likewise
  std::optional<bool> selected;  // likewise
  double x = 0;  // the click point, CSS pixels of the top page
  double y = 0;
  double width = 0;
  double height = 0;
};

struct SnapshotResult {
  std::string targetId;
  std::string title;
  std::string url;
  std::array<double, 2> viewport{};  // inner width and height
  std::string text;
  std::vector<SnapshotElement> elements;
};

struct WaitResult {
  std::string targetId;
  int64_t elapsedMs = 0;
  std::string condition;
};

struct ActionPointResult {
  std::string targetId;
  double x = 0;
  double y = 0;
  std::string label;  // omitted
};

struct NavResult {
  std::string targetId;
  std::string action;  // "goto", "back", "forward", "reload" or "stop"
  std::string title;   // omitted
  std::string url;     // omitted
};

struct DialogResult {
  std::string targetId;
  bool handled = false;
  std::string action;                // omitted: "accept" or "dismiss"
  std::optional<DialogInfo> dialog;  // omitted
};

// One step of a batch as the client sends it; every member but "action" is
// omitted when empty.
struct BatchStep {
  std::string action;
  std::string tab;
  std::string target;
  std::string url;
  bool right = false;
  bool doubleClick = false;  // "double"
  bool force = false;
  std::string retry;
  bool waitClickable = false;
  std::string waitGone;
  std::string waitTimeout;
  std::string text;
  bool clear = false;
  bool enter = false;
  std::string key;
  std::string dir;
  double delta = 0;
  std::string expr;
  int max = 0;
  std::string scope;
  std::string mode;
  std::optional<bool> accept;
  std::string selector;
  std::string gone;
  std::string js;
  std::string timeout;
  std::string interval;
  std::string duration;
  int ms = 0;
  int width = 0;
  int height = 0;
  double dpr = 0;
  std::optional<bool> mobile;
  std::string preset;
  bool automatic = false;  // "auto"
};

struct BatchStepResult {
  int step = 0;  // from 1
  std::string action;
  bool ok = false;
  int64_t elapsedMs = 0;
  jsx::Value result;  // the action's own record, omitted when none
  std::string error;  // omitted
};

struct BatchResult {
  std::string targetId;
  int total = 0;
  int completed = 0;
  int succeeded = 0;
  int failed = 0;
  int failedStep = 0;  // omitted
  std::string error;   // omitted
  int64_t elapsedMs = 0;
  std::vector<BatchStepResult> steps;
};

struct DoStepResult {
  int step = 0;
  std::string line;  // omitted
  std::string action;
  bool ok = false;
  int64_t elapsedMs = 0;
  std::string error;  // omitted
};

// A goal run.
struct DoResult {
  std::string status;  // "done", "stuck", "need_human", "need_config" or "aborted"
  std::string summary;
  std::string targetId;              // omitted
  std::string title;                 // omitted
  std::string url;                   // omitted
  std::vector<DoStepResult> steps;   // omitted
  bool usedInstant = false;          // omitted
  std::string agent;                 // omitted
  std::string model;                 // omitted
  std::string effort;                // omitted
  int64_t elapsedMs = 0;
  int64_t snapMs = 0;      // omitted
  int64_t modelMs = 0;     // omitted
  int64_t execMs = 0;      // omitted
  int diffSteps = 0;       // omitted
  int fullSnapSteps = 0;   // omitted
  bool needsHuman = false;  // omitted
  std::string humanReason;   // omitted
  std::string finalSummary;  // omitted
};

// Each record to its JSON object, and back: members of the wrong kind fail,
// missing or null ones keep the record's value, unknown ones are passed over.
// A saved tab also reads from a bare address string; every other record is
// its fields and nothing else (the list serves the definitions too).
#define VESK_BROWSERAPI_PLAIN_RECORDS(X) \
  X(TabInfo) \
  X(FrequentSite) \
  X(DialogInfo) \
  X(ViewportState) \
  X(Status) \
  X(ProfileInfo) \
  X(ProfilesListResult) \
  X(SnapshotElement) \
  X(SnapshotResult) \
  X(WaitResult) \
  X(ActionPointResult) \
  X(NavResult) \
  X(DialogResult) \
  X(BatchStep) \
  X(BatchStepResult) \
  X(BatchResult) \
  X(DoStepResult) \
  X(DoResult)

#define VESK_BROWSERAPI_RECORD(T)      \
  jsx::Value ToJSON(const T& r);       \
  [[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, T& out);
VESK_BROWSERAPI_RECORD(SavedTab)
VESK_BROWSERAPI_PLAIN_RECORDS(VESK_BROWSERAPI_RECORD)
#undef VESK_BROWSERAPI_RECORD

}  // namespace vesk::browserapi
