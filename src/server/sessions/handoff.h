// Handing a conversation to another agent or host: resolving the target
// host, the preflight, folder matching for a peer, the one path of calls to
// peer hosts, accept (creating the continuation) with carried attachments,
// and the switch itself.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/fail.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "server/core/core.h"
#include "sessions/list.h"

namespace vesk::server {

struct ReqCtx;

// The switch time of each origin's latest switch, by its target: a switch
// retried (after a time-out) stamps its first time again, so the target
// answers the continuation it made instead of making a second one.
class SwitchTimes {
 public:
  // The time to send for a switch of `origin` to `target` at `now`.
  std::string Stamp(const std::string& origin, const std::string& target, std::string now);

 private:
  struct Stamped {
    std::string target, at;
    std::chrono::steady_clock::time_point when;
  };
  std::mutex mu_;
  std::map<std::string, Stamped, std::less<>> last_;  // guarded by mu_
};

struct TargetHost {
  int64_t slot = 0;
  std::string id;
  std::string name;
  bool self = false;
  bool found = false;
};
TargetHost ResolveTargetHost(SessionsPart& s, int64_t slot, std::string_view hostId);

// A folder on this host for a peer's session folder: (path, "relative" |
// "recent" | "none").
std::pair<std::string, std::string> MatchTargetDir(SessionsPart& s, std::string_view relCwd,
                                                   std::string_view baseName);

struct GitPending {
  bool dirty = false;
  bool unpushed = false;
};
GitPending CheckGitPending(std::string_view folder);

// A host-signed JSON post to the host in `slot`; the status is not judged.
// Time-outs fail with `Code::kTimeout`.
struct PeerAnswer {
  int status = 0;
  std::string body;
};
[[nodiscard]] Result<PeerAnswer> CallPeerHostJSON(SessionsPart& s, int64_t slot, std::string_view path,
                                                  const jsx::Value& payload, bool longCall,
                                                  std::chrono::milliseconds cap = std::chrono::milliseconds(0));

struct HandoffAcceptReq {
  std::string workspace, parent, group, title, agent, model, effort;
  bool fast = false, pinned = false, deferPrompt = false, admin = false;
  std::string prompt, handoffContext, sameHostOldId;
  std::optional<sessions::ContinuedFrom> continuedFrom;
  // Asked for by an agent's process ("askPermissions"): the continuation
  // asks for permissions.
  bool fromAgent = false;
};
// Nullopt when a member has the wrong type.
std::optional<HandoffAcceptReq> DecodeAcceptReq(const jsx::Object& body);
jsx::ObjectPtr ToJSON(const HandoffAcceptReq& r);

struct HandoffAcceptRes {
  std::string session;
  int64_t hostSlot = 0;
  std::string hostId, hostName, agent, model, effort, problem;
  bool fast = false;
  std::optional<sessions::ContinuedFrom> continuedFrom;
};
jsx::ObjectPtr ToJSON(const HandoffAcceptRes& r);

// Creates the continuation on this host. A repeat of an accept already made
// (same origin session and switch time) answers the session it made.
agent::Outcome<HandoffAcceptRes> AcceptHandoffLocal(SessionsPart& s, const HandoffAcceptReq& req);

// Origin paths mapped to paths the new session can use; files that cannot
// be carried are left out.
std::map<std::string, std::string> CarrySameHostAttachments(SessionsPart& s, std::string_view originId,
                                                            std::string_view originFolder,
                                                            std::string_view newId,
                                                            std::string_view targetFolder,
                                                            const jsx::Value& paths);

// "2026-12-31T19:30:05+01:00": local time to the second.
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

void HandoffPreflightAPI(SessionsPart& s, ReqCtx& c);
void HandoffMatchDirAPI(SessionsPart& s, ReqCtx& c);
void HandoffAcceptAPI(SessionsPart& s, ReqCtx& c);
void HandoffSwitchAPI(SessionsPart& s, ReqCtx& c);
void InstallHandoffRoutes(class Routes& r);

}  // namespace vesk::server
