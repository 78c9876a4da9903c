// What the browser area's handlers share: picking a request's profile and
// its manager, the overview pokes, and the act request's parts that run
// without a service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "browser/automation.h"
#include "browser/ctx.h"
#include "browser/fastloop.h"
#include "jsx/jsx.h"
#include "server/browser/part.h"
#include "server/core/routes.h"

namespace vesk::server {

inline constexpr std::string_view kProfileHeader = "X-Vesk-Browser-Profile";
inline constexpr std::string_view kNoBrowser = "远程浏览器未初始化";
inline constexpr std::string_view kNoPool = "远程浏览器多账号池未初始化";

// The explicit text, else the query's `profile`, else the header; trimmed.
std::string RequestBrowserProfile(const Request* r, std::string_view explicitRef);
bool IsDefaultBrowserProfileRef(std::string_view ref);
int ProfileErrStatus(const Error& e);

struct Resolved {
  std::shared_ptr<browser::Manager> manager;  // null on failure
  std::string profileID;
  int status = 200;
  std::string error;
};
// `r` may be null (a peer channel names only the profile).
Resolved ResolveBrowserManager(BrowserPart& s, const Request* r, std::string_view explicitRef);
void EnsureBrowserManagerDeps(BrowserPart& s, browser::Manager& m);
// The session title and provider of a tab an agent session opened, and the
// label and provider of the agent acting for a session.
std::pair<std::string, std::string> BrowserSessionOf(StatePart& s, std::string_view sessionID);
std::pair<std::string, std::string> BrowserAgentOf(StatePart& s, std::string_view sessionID);
void EnsureBrowserSessionResolver(BrowserPart& s);

// Both overview generations, the watchers and the hook tracker.
void PokeOverview(StatePart& s);
// Only the frame's encoding is stale (the browser summary changed).
void MarkOverviewFrameStale(StatePart& s);

// The request's own context (it ends when the client goes away) with a
// deadline.
browser::Ctx RequestCtx(const ReqCtx& c, std::chrono::nanoseconds limit);
// The paired device's id, "local-admin" or "peer-host"; else "".
std::string ReqDeviceID(const ReqCtx& c);

// --- the act request --------------------------------------------------------

// How long an action may run, from its fields (`body` the decoded request
// body, `raw` the body as sent); at most 300 s.
std::chrono::nanoseconds ActDeadline(std::string_view action, const jsx::Object& body);

struct ActReply {
  int status = 200;
  jsx::Value body;
  bool pokeOverview = false;  // "close" changed the tab list
};
// Reads the fields of `action` (trimmed and lower-cased already) and runs
// it on `a`; `status` reads the manager's status where the reply carries it.
ActReply DispatchAct(browser::Automation& a, const std::function<browserapi::Status()>& status,
                     const browser::Ctx& ctx, std::string_view action, const jsx::Object& body, std::string_view raw);

// --- the do request (browser_fast.cpp) ---------------------------------------

// The body of POST /local/browser/do, member names in any letter case.
struct DoBody {
  std::string goal, tab, profile, sessionId;
  int maxSteps = 0;
  int timeoutSec = 0;
};
// An empty body is all defaults; fails for anything else that is not an
// object of those members with those kinds.
[[nodiscard]] Result<DoBody> ParseDoBody(std::string_view raw);
// The request's deadline: its own time limit, else the fast model's (60 s
// when unset), clamped to 10..300 s, and 20 s more.
std::chrono::seconds DoDeadline(int requestedSec, int configuredSec);
// The fast model of a profile's goal runs, on the computer manager's settings
// and backend; set on each manager once.
std::shared_ptr<browser::FastBackend> NewBrowserFastAdapter(BrowserPart& s);
void InstallBrowserDoRoutes(Routes& r);

}  // namespace vesk::server
