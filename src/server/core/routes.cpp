// The route tables and `dispatch`: scope and signature checks per route,
// the per-session lock for actions that change a live agent, and the
// fallbacks to agent checks, claimed files and the web app.
#include "server/core/routes.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "hooks/tracker.h"
#include "server/core/part.h"
#include "server/core/pipeline.h"

namespace vesk::server {
namespace {

constexpr std::string_view kLocalOnly = "只能在电脑上操作";

std::string Key(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method, path);
}

// GET /api/devices: the paired devices.
void DevicesAPI(CorePart& s, ReqCtx& c) {
  jsx::List devices = s.devices.list ? s.devices.list() : jsx::List{};
  c.x.Send(200, jsx::Obj({{"devices", std::move(devices)}}));
}

// POST /api/shutdown: answers first, then asks the daemon to stop.
void ShutdownAPI(CorePart& s, ReqCtx& c) {
  c.x.Send(200, jsx::Obj({{"ok", true}}));
  s.AskShutdown();
}

// "^/api/check/([a-z0-9_-]+)$"
std::optional<std::string_view> AgentCheck(std::string_view ep) {
  constexpr std::string_view kPrefix = "/api/check/";
  if (!ep.starts_with(kPrefix)) return std::nullopt;
  std::string_view name = ep.substr(kPrefix.size());
  if (name.empty()) return std::nullopt;
  for (char ch : name) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (!(std::islower(u) || std::isdigit(u) || ch == '_' || ch == '-')) return std::nullopt;
  }
  return name;
}

// "^/api/sessions/([^/]+)/([^/]+)$"
std::optional<std::pair<std::string_view, std::string_view>> SessionAction(std::string_view ep) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  if (!ep.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = ep.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view id = rest.substr(0, slash), action = rest.substr(slash + 1);
  if (action.empty() || action.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{id, action};
}

// Session ids are checked once, here, before any handler sees them: they
// end up in file names and agent command lines.
bool ValidSessionID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    return std::isalnum(u) || ch == '_' || ch == '-';
  });
}

bool AllScope(const std::vector<const ApiRoute*>& routes, Scope scope) {
  return std::all_of(routes.begin(), routes.end(), [&](const ApiRoute* r) { return r->scope == scope; });
}

std::string DenyText(const std::vector<const ApiRoute*>& routes) {
  for (const ApiRoute* r : routes)
    if (!r->denyMsg.empty()) return r->denyMsg;
  return std::string(kLocalOnly);
}

}  // namespace

void NotBuilt(Reply& x) { x.Fail(501, kNotBuilt); }

// Handlers run on the worker pool unless their row says `Runs::kInline`:
// only those that answer from memory (the overview frame, the stream
// starts, the hook table) may run on the I/O threads.
std::vector<ApiRoute> ApiRoutes() {
  std::vector<ApiRoute> routes = {
      {"POST", "/api/hook", Scope::kAdmin, "", false, {}},  // hookEvent: publishes the overview
      {"GET", "/api/relay", Scope::kAdmin, "", false, {}},  // relayAPI
      {"POST", "/api/relay", Scope::kAdmin, "", false, {}},  // relayAPI
      {"POST", "/api/code", Scope::kAdmin, "", false, {}},  // codeAPI
      {"GET", "/api/devices", Scope::kAdmin, "只能在电脑上操作", false, {}, Runs::kInline},  // the feature's own handler
      {"POST", "/api/shutdown", Scope::kAdmin, "只能在电脑上操作", false, {}, Runs::kInline},  // the feature's own handler
      {"GET", "/api/browser/cdp", Scope::kAdmin, "只能在电脑上操作", false, {}},  // browserCDPAdminAPI
      {"POST", "/local/browser/open", Scope::kAdmin, "只能在电脑上操作", false, {}},  // localBrowserOpenAPI
      {"POST", "/local/browser/act", Scope::kAdmin, "只能在电脑上操作", false, {}},  // localBrowserActAPI
      {"GET", "/local/browser/status", Scope::kAdmin, "只能在电脑上操作", false, {}},  // localBrowserStatusAPI
      {"GET", "/local/doctor", Scope::kAdmin, "只能在电脑上操作", false, {}},  // doctorAPI
      {"POST", "/local/relay-admin/login", Scope::kAdmin, "", false, {}},  // relayAdminAPI
      {"POST", "/local/relay-admin/logout", Scope::kAdmin, "", false, {}},  // relayAdminAPI
      {"GET", "/local/relay-admin/status", Scope::kAdmin, "", false, {}},  // relayAdminAPI
      {"GET", "/api/relay-admin/session", Scope::kAny, "", true, {}},  // relayAdminAPI
      {"POST", "/api/relay-admin/login", Scope::kAny, "", true, {}},  // relayAdminAPI
      {"POST", "/api/relay-admin/logout", Scope::kAny, "", true, {}},  // relayAdminAPI
      {"POST", "/api/relay-admin/query", Scope::kAny, "", true, {}},  // relayAdminAPI
      {"POST", "/api/relay-admin/mutate", Scope::kAny, "", true, {}},  // relayAdminAPI
      {"GET", "/api/group", Scope::kAny, "", false, {}},  // groupSummaryResponse
      {"GET", "/api/check", Scope::kAny, "", false, {}},  // checkInfoForRequest
      {"GET", "/api/search", Scope::kAny, "", false, {}},  // searchAPI
      {"GET", "/api/sessions", Scope::kAny, "", false, {}, Runs::kInline},  // overviewFrame
      {"GET", "/api/groups", Scope::kAny, "", false, {}},  // groupsListAPI
      {"GET", "/api/sessions/discover", Scope::kAny, "", false, {}},  // discoverSessionsAPI
      {"GET", "/api/update", Scope::kAny, "", false, {}},  // updateInfo
      {"GET", "/api/overview", Scope::kAny, "", false, {}},  // modelOverviewAPI
      {"GET", "/api/models", Scope::kAny, "", false, {}},  // modelsAPI
      {"GET", "/api/commands", Scope::kAny, "", false, {}},  // newCommandsAPI
      {"GET", "/api/dirs", Scope::kAny, "", false, {}},  // dirsAPI
      {"GET", "/api/archive", Scope::kAny, "", false, {}},  // archivedList
      {"GET", "/api/profile", Scope::kAny, "", false, {}},  // profileGetAPI
      {"GET", "/api/avatar/list", Scope::kAny, "", false, {}},  // avatarListAPI
      {"GET", "/api/avatar/image", Scope::kAny, "", false, {}},  // avatarImageAPI
      {"GET", "/api/events", Scope::kAny, "", false, {}, Runs::kInline},  // events
      {"GET", "/api/browser/status", Scope::kAny, "", false, {}},  // browserStatusAPI
      {"GET", "/api/browser/stream", Scope::kAny, "", false, {}},  // browserVideoStreamWithCtx
      {"GET", "/api/voice/config", Scope::kAny, "", false, {}},  // voiceConfigGetAPI
      {"GET", "/api/voice/stream", Scope::kAny, "", false, {}},  // voiceStreamAPI
      {"GET", "/api/voice/stream/sse", Scope::kAny, "", false, {}},  // voiceStreamSSEAPI
      {"GET", "/api/power", Scope::kAny, "", false, {}},  // powerGetAPI
      {"POST", "/api/presence", Scope::kLocal, "", false, {}, Runs::kInline},  // setPresence
      {"POST", "/api/check/plugin", Scope::kLocal, "", true, {}},  // pluginPost
      {"POST", "/api/paste", Scope::kLocal, "", true, {}},  // paste
      {"POST", "/api/relay/enroll", Scope::kLocal, "", true, {}},  // enrollAPI
      {"POST", "/api/group/link/begin", Scope::kLocal, "", true, {}},  // groupLink
      {"POST", "/api/group/link/claim", Scope::kLocal, "", true, {}},  // groupLink
      {"POST", "/api/group/link/confirm", Scope::kLocal, "", true, {}},  // groupLink
      {"POST", "/api/group/join", Scope::kLocal, "", true, {}},  // groupJoinAPI
      {"POST", "/api/files/authorized/add", Scope::kLocal, "只能在电脑端管理已授权文件夹", true, {}},  // filesAuthorizedAddAPI
      {"POST", "/api/files/authorized/remove", Scope::kLocal, "只能在电脑端管理已授权文件夹", true, {}},  // filesAuthorizedRemoveAPI
      {"POST", "/api/profile", Scope::kAny, "", true, {}},  // profilePostAPI
      {"POST", "/api/update/check", Scope::kAny, "", false, {}},  // updatePost
      {"POST", "/api/update", Scope::kAny, "", true, {}},  // updatePost
      {"POST", "/api/update/cancel", Scope::kAny, "", true, {}},  // updatePost
      {"POST", "/api/cli/upgrade", Scope::kAny, "", true, {}},  // cliUpgradeAPI
      {"POST", "/api/agents/toggle", Scope::kAny, "", true, {}},  // toggleAgentAPI
      {"POST", "/api/device/invite", Scope::kAny, "", true, {}},  // inviteAPI
      {"POST", "/api/device/rename", Scope::kAny, "", true, {}},  // deviceEdit
      {"POST", "/api/device/remove", Scope::kAny, "", true, {}},  // deviceEdit
      {"POST", "/api/host/rename", Scope::kAny, "", true, {}},  // hostEdit
      {"POST", "/api/host/remove", Scope::kAny, "", true, {}},  // hostEdit
      {"POST", "/api/push", Scope::kAny, "", true, {}},  // pushAPI
      {"POST", "/api/sessions", Scope::kAny, "", true, {}},  // createSessionAPI
      {"POST", "/api/sessions/import", Scope::kAny, "", true, {}},  // importSessionsAPI
      {"POST", "/api/sessions/order", Scope::kAny, "", true, {}},  // orderPostAPI
      {"POST", "/api/handoff/preflight", Scope::kAny, "", true, {}},  // handoffPreflightAPI
      {"POST", "/api/handoff/switch", Scope::kAny, "", true, {}},  // handoffSwitchAPI
      {"POST", "/api/handoff/match-dir", Scope::kAny, "", true, {}},  // handoffMatchDirAPI
      {"POST", "/api/handoff/accept", Scope::kAny, "", true, {}},  // handoffAcceptAPI
      {"POST", "/api/groups", Scope::kAny, "", true, {}},  // groupsAddAPI
      {"POST", "/api/groups/rename", Scope::kAny, "", true, {}},  // groupsRenameAPI
      {"POST", "/api/groups/update", Scope::kAny, "", true, {}},  // groupsUpdateAPI
      {"POST", "/api/groups/reorder", Scope::kAny, "", true, {}},  // groupsReorderAPI
      {"POST", "/api/groups/delete", Scope::kAny, "", true, {}},  // groupsDeleteAPI
      {"POST", "/api/trust", Scope::kAny, "", true, {}},  // trustAPI
      {"POST", "/api/browser/connect", Scope::kAny, "", true, {}},  // browserConnectAPI
      {"POST", "/api/browser/disconnect", Scope::kAny, "", true, {}},  // browserDisconnectAPI
      {"POST", "/api/browser/config", Scope::kAny, "", true, {}},  // browserConfigAPI
      {"POST", "/api/browser/input", Scope::kAny, "", true, {}},  // browserInputAPI
      {"POST", "/api/browser/nav", Scope::kAny, "", true, {}},  // browserNavAPI
      {"POST", "/api/browser/tab", Scope::kAny, "", true, {}},  // browserTabAPI
      {"POST", "/api/browser/dialog", Scope::kAny, "", true, {}},  // browserDialogAPI
      {"POST", "/api/browser/viewport", Scope::kAny, "", true, {}},  // browserViewportAPI
      {"POST", "/api/voice/config", Scope::kAny, "", true, {}},  // voiceConfigPostAPI
      {"POST", "/api/voice/org/sync", Scope::kAny, "", true, {}},  // voiceOrgSyncAPI
      {"POST", "/api/voice/test", Scope::kAny, "", true, {}},  // voiceTestAPI
      {"POST", "/api/voice/transcribe", Scope::kAny, "", true, {}},  // voiceTranscribeAPI
      {"POST", "/api/voice/stream/chunk", Scope::kAny, "", true, {}},  // voiceStreamChunkAPI
      {"POST", "/api/files/recent", Scope::kAny, "", true, {}},  // filesRecentAPI
      {"POST", "/api/files/browse", Scope::kAny, "", true, {}},  // filesBrowseAPI
      {"POST", "/api/files/open", Scope::kAny, "", true, {}},  // filesOpenAPI
      {"GET", "/api/files/authorized", Scope::kAny, "", true, {}},  // filesAuthorizedListAPI
      {"POST", "/api/power/config", Scope::kAny, "", true, {}},  // powerConfigAPI
      {"POST", "/api/power/sleep", Scope::kAny, "", true, {}},  // powerSleepAPI
      {"POST", "/api/power/helper/install", Scope::kAny, "", true, {}},  // powerHelperInstallAPI
      {"POST", "/api/power/helper/uninstall", Scope::kAny, "", true, {}},  // powerHelperUninstallAPI
      {"POST", "/api/power/unlock/challenge", Scope::kAny, "", true, {}},  // powerUnlockChallengeAPI
      {"POST", "/api/power/unlock", Scope::kAny, "", true, {}},  // powerUnlockAPI
      {"GET", "/api/browser/favicon", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/browser/audio-stream", Scope::kAny, "", false, {}},  // browserAudioStreamAPI
      {"GET", "/api/browser/events", Scope::kAny, "", false, {}},  // the feature's own handler
      {"POST", "/api/browser/stream/keyframe", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/browser/stream/stop", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/local/browser/do", Scope::kAdmin, "只能在电脑上操作", false, {}},  // the feature's own handler
      {"GET", "/api/browser/profiles", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/local/browser/profiles", Scope::kAdmin, "只能在电脑上操作", false, {}},  // the feature's own handler
      {"POST", "/api/browser/profiles", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/browser/profiles/rename", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/browser/profiles/delete", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/browser/profiles/close", Scope::kAny, "", true, {}},  // the feature's own handler
      {"GET", "/api/browser/sharp-frame", Scope::kAny, "", false, {}},  // browserSharpFrameAPI
      {"GET", "/local/computer/status", Scope::kAdmin, "只能在电脑上操作", false, {}},  // the feature's own handler
      {"GET", "/local/computer/doctor", Scope::kAdmin, "只能在电脑上操作", false, {}},  // the feature's own handler
      {"POST", "/local/computer/act", Scope::kAdmin, "只能在电脑上操作", false, {}},  // the feature's own handler
      {"GET", "/api/fast-model", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/status", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/fast-model", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/events", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/stream", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/video-stream", Scope::kAny, "", false, {}},  // computerVideoStreamWithCtx
      {"GET", "/api/computer/audio-stream", Scope::kAny, "", false, {}},  // the feature's own handler
      {"GET", "/api/computer/sharp-frame", Scope::kAny, "", false, {}},  // computerSharpFrameAPI
      {"POST", "/api/fast-model", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/fast-model", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/fast-model/test", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/stream/keyframe", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/stream/stop", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/input", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/clipboard", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/confirm", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/policy", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/stop", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/resume", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/permission", Scope::kAny, "", true, {}},  // the feature's own handler
      {"POST", "/api/computer/display", Scope::kAny, "", true, {}},  // the feature's own handler
      {"GET", "/api/computer/input-ws", Scope::kAny, "", true, {}},  // inputWS
      {"GET", "/api/browser/input-ws", Scope::kAny, "", true, {}},  // inputWS
      {"GET", "/api/remote/p2p/config", Scope::kAny, "", false, {}},  // the feature's own handler
      {"POST", "/api/remote/p2p/offer", Scope::kAny, "", true, {}},  // remoteOffer
      {"POST", "/api/remote/usage", Scope::kAny, "", true, {}},  // remoteUsage
  };
  for (ApiRoute& r : routes) {
    if (r.method == "GET" && r.path == "/api/devices") r.handle = DevicesAPI;
    else if (r.method == "POST" && r.path == "/api/shutdown") r.handle = ShutdownAPI;
    else r.handle = [](CorePart&, ReqCtx& c) { NotBuilt(c.x); };
  }
  return routes;
}

std::vector<SessionRoute> SessionRoutes() {
  std::vector<SessionRoute> routes = {
      {"items", "GET", Scope::kAny, false, false, false, {}},  // searchAPI
      {"agents", "GET", Scope::kAny, false, false, false, {}},  // agentsAPI
      {"agent", "GET", Scope::kAny, false, false, false, {}},  // agentAPI
      {"origin", "GET", Scope::kAny, false, false, false, {}},  // originAPI
      {"dialog", "GET", Scope::kAny, false, false, false, {}},  // dialogSessionAPI
      {"commands", "GET", Scope::kAny, false, false, false, {}},  // commandsAPI
      {"alert", "GET", Scope::kAny, false, false, false, {}},  // alertAPI
      {"events", "GET", Scope::kAny, false, false, false, {}, Runs::kInline},  // events
      {"outline", "GET", Scope::kAny, false, false, false, {}},  // searchAPI
      {"find", "GET", Scope::kAny, false, false, false, {}},  // searchAPI
      {"seen", "POST", Scope::kAny, false, false, false, {}},  // ok
      {"reveal", "POST", Scope::kLocal, true, false, false, {}},  // reveal
      {"changes", "POST", Scope::kAny, true, false, false, {}},  // changes
      {"image", "POST", Scope::kAny, true, false, false, {}},  // imageAPI
      {"file", "POST", Scope::kAny, true, false, false, {}},  // fileAPI
      {"files", "POST", Scope::kAny, true, false, false, {}},  // fileAPI
      {"upload", "POST", Scope::kAny, true, true, false, {}},  // uploadSessionAPI
      {"tree", "POST", Scope::kAny, true, false, false, {}},  // sessionTreeAPI
      {"archive", "POST", Scope::kAny, true, false, false, {}},  // archive
      {"unarchive", "POST", Scope::kAny, true, false, false, {}},  // unarchive
      {"delete", "POST", Scope::kAny, true, false, false, {}},  // deleteSession
      {"move", "POST", Scope::kAny, true, false, false, {}},  // moveWithGroup
      {"group", "POST", Scope::kAny, true, false, false, {}},  // sessionGroupAPI
      {"pin", "POST", Scope::kAny, true, false, false, {}},  // sessionPinAPI
      {"rename", "POST", Scope::kAny, true, false, false, {}},  // rename
      {"open", "POST", Scope::kAny, true, false, false, {}},  // openSessionAPI
      {"send", "POST", Scope::kAny, true, false, true, {}},  // sendSessionAPI
      {"key", "POST", Scope::kAny, true, false, true, {}},  // keySessionAPI
      {"answer", "POST", Scope::kAny, true, false, true, {}},  // answerSessionAPI
      {"choose", "POST", Scope::kAny, true, false, true, {}},  // chooseSessionAPI
      {"unqueue", "POST", Scope::kAny, true, false, true, {}},  // requeueSessionAPI
      {"sendnow", "POST", Scope::kAny, true, false, true, {}},  // requeueSessionAPI
      {"model", "POST", Scope::kAny, true, false, true, {}},  // modelSessionAPI
  };
  for (SessionRoute& r : routes) r.handle = [](CorePart&, ReqCtx& c) { NotBuilt(c.x); };
  return routes;
}

Result<Routes> Routes::Build(std::vector<ApiRoute> api, std::vector<SessionRoute> actions) {
  Routes t;
  t.api_ = std::move(api);
  t.actions_ = std::move(actions);
  for (size_t i = 0; i < t.api_.size(); ++i) {
    std::string key = Key(t.api_[i].method, t.api_[i].path);
    if (!t.byKey_.emplace(key, i).second) return Fail(Code::kExists, "重复登记接口路由：" + key);
  }
  for (const ApiRoute& r : t.api_) t.byPath_[r.path].push_back(&r);
  for (size_t i = 0; i < t.actions_.size(); ++i) {
    if (!t.byAction_.emplace(t.actions_[i].action, i).second)
      return Fail(Code::kExists, "重复登记会话动作路由：" + t.actions_[i].action);
  }
  return t;
}

const ApiRoute* Routes::ByKey(std::string_view method, std::string_view path) const {
  // Asked of every request: the path's few routes are looked through in
  // place of a key made for the look-up (a method and a path name one route).
  for (const ApiRoute* r : ByPath(path))
    if (r->method == method) return r;
  return nullptr;
}

const std::vector<const ApiRoute*>& Routes::ByPath(std::string_view path) const {
  static const std::vector<const ApiRoute*> kNone;
  auto it = byPath_.find(path);
  return it == byPath_.end() ? kNone : it->second;
}

const SessionRoute* Routes::Action(std::string_view action) const {
  auto it = byAction_.find(action);
  return it == byAction_.end() ? nullptr : &actions_[it->second];
}

bool Routes::SetHandler(std::string_view method, std::string_view path, Handler h) {
  auto it = byKey_.find(Key(method, path));
  if (it == byKey_.end()) return false;
  api_[it->second].handle = std::move(h);
  return true;
}

bool Routes::SetActionHandler(std::string_view action, Handler h) {
  auto it = byAction_.find(action);
  if (it == byAction_.end()) return false;
  actions_[it->second].handle = std::move(h);
  return true;
}

void Dispatch(CorePart& s, ReqCtx& c) {
  const Request& r = c.x.r;
  const std::string& method = r.method;
  const bool remote = c.entry == Entry::kRemote;

  // Scope of the path as a whole.
  const std::vector<const ApiRoute*>& ofPath = s.routes.ByPath(c.path);
  if (!ofPath.empty()) {
    if (AllScope(ofPath, Scope::kAdmin)) {
      if (!c.admin) return c.x.Fail(403, DenyText(ofPath));
      const ApiRoute* route = s.routes.ByKey(method, c.path);
      if (!route) return c.x.Fail(405, "不支持的请求方法");
      return route->handle(s, c);
    }
    if (AllScope(ofPath, Scope::kLocal) && remote) return c.x.Fail(403, DenyText(ofPath));
  }

  // The route of this method, with its own scope.
  if (const ApiRoute* route = s.routes.ByKey(method, c.path)) {
    if (route->scope == Scope::kAdmin && !c.admin)
      return c.x.Fail(403, route->denyMsg.empty() ? std::string(kLocalOnly) : route->denyMsg);
    if (route->scope == Scope::kLocal && remote)
      return c.x.Fail(403, route->denyMsg.empty() ? std::string(kLocalOnly) : route->denyMsg);
    if (route->signedReq && !VerifySigned(s, c)) return;
    return route->handle(s, c);
  }

  // An agent's check action.
  if (auto agent = AgentCheck(c.ep)) {
    if (method != "POST") return c.x.Fail(405, "不支持的请求方法");
    if (!VerifySigned(s, c)) return;
    if (!s.routes.AgentCheck()) return NotBuilt(c.x);
    return s.routes.AgentCheck()(s, c, *agent);
  }

  // A session action.
  if (auto m = SessionAction(c.ep)) {
    if (const SessionRoute* action = s.routes.Action(m->second)) {
      if (action->scope == Scope::kLocal && remote) return c.x.Fail(403, kLocalOnly);
      if (action->scope == Scope::kAdmin && !c.admin) return c.x.Fail(403, kLocalOnly);
      if (method != action->method) {
        if (method == "POST") return c.x.Fail(404, "接口不存在");
        return c.x.Fail(405, "不支持的请求方法");
      }
      // Only a known action called the right way reports an unusable id.
      auto sid = Unescape(m->first);
      if (!sid || !ValidSessionID(*sid)) return c.x.Fail(404, "会话不存在");
      if (action->signedReq && !action->streamBody && !VerifySigned(s, c)) return;
      c.sid = *sid;
      if (action->holdKey) {
        // A session stuck in a long action answers 409 rather than holding
        // this connection for ever.
        auto held = s.keys.HoldUntil(c.sid, std::chrono::steady_clock::now() + KeyWait());
        if (!held) return c.x.Fail(409, kSessionBusy);
        return action->handle(s, c);
      }
      return action->handle(s, c);
    }
  }

  // Fallbacks.
  if (method == "PUT" && c.path.starts_with("/box/")) {
    if (!s.routes.BoxForward()) return NotBuilt(c.x);
    return s.routes.BoxForward()(s, c);
  }
  if (method != "GET" && method != "POST") return c.x.Fail(405, "不支持的请求方法");
  if (method == "GET" && c.path.size() > 5 && c.path.starts_with("/file/")) {
    if (!s.routes.FileTicket()) return NotBuilt(c.x);
    return s.routes.FileTicket()(s, c);
  }
  if (method == "GET" && !c.path.starts_with("/api/")) {
    std::string file = Unescape(c.path).value_or(c.path);
    return ServeFile(s, c.x, file == "/" ? "index.html" : std::string_view(file));
  }
  c.x.Fail(404, "接口不存在");
}

std::string ComputerStreamOwnerKey(const ReqCtx& c, std::string_view clientID) {
  if (c.dev) {
    std::string_view id = TrimSpace(c.dev->id);
    if (!id.empty()) return "dev:" + std::string(id);
  }
  std::string_view cid = TrimSpace(clientID).substr(0, 128);
  if (!cid.empty()) return "cid:" + std::string(cid);
  return c.admin ? "admin:local" : "";
}

}  // namespace vesk::server
