// The request pipeline: from an entry's request to a reply, and the helpers
// that the entries and the fallbacks of dispatch share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/core/core.h"
#include "server/core/http.h"
#include "server/core/net.h"
#include "server/core/routes.h"

namespace vesk::server {

// The request pipeline (`handle`): from an entry's request to a reply.
void Handle(CorePart& s, Request& req, Reply& reply);
// For the life of one request: the requests that belong to the current
// group (the TLS entry's but /group/sync, forwarded ones, voice and relay
// administration) see `gone` stop when this host changes group.
class GroupBound {
 public:
  GroupBound(CorePart& s, Request& r);
  GroupBound(const GroupBound&) = delete;
  GroupBound& operator=(const GroupBound&) = delete;

 private:
  std::shared_ptr<std::stop_source> either_ = std::make_shared<std::stop_source>();
  std::optional<std::stop_callback<std::function<void()>>> client_, group_;
};
// How an entry reads the body of a request whose header it has read.
BodyPlan PlanBody(CorePart& s, const Request& req);
// `verifySigned`: true when the request may go on; otherwise the 403 is written.
bool VerifySigned(CorePart& s, ReqCtx& c);
// Dispatch of an authenticated request (the route tables).
void Dispatch(CorePart& s, ReqCtx& c);
// The web-app file of `path` (already unescaped; "/" is "index.html").
void ServeFile(CorePart& s, Reply& x, std::string_view path);
// `localHost`: "127.0.0.1:<port>" or "localhost:<port>", any case.
bool LocalHost(std::string_view host, int port);
// Percent-decoding of a path; nullopt when an escape does not decode.
std::optional<std::string> Unescape(std::string_view s);
// The action of a session action path ("^/api/sessions/([^/]+)/([^/]+)$").
std::optional<std::string_view> SessionActionOf(std::string_view path);
// `isUploadRequest`: a POST to a session's "upload" action, whose body its
// handler streams.
bool IsUploadRequest(std::string_view method, std::string_view path);
// The login cookie's name: "vesk-" and this host's id.
std::string LoginCookieName(CorePart& s);
// Whether the request came on the admin socket from a process that runs for
// an agent (`localipc::AgentCaller`): what only the person may do there, an
// agent may not.
bool FromAgent(const Request& r);

// What an agent may not decide for the person: allowing what a session waits
// on the person for (a tool's permission, a question, a dialog's choice, a
// folder's trust). Denying and cancelling stay open to agents.
inline constexpr std::string_view kErrAgentAllow = "Agent 不能替你允许待确认的操作，请在 Vesk 中处理";
// Whether a POST of `body` to `path` (a session's "key", "answer" or "choose",
// or "/api/trust") would allow such a thing.
bool AllowsForThePerson(std::string_view path, const jsx::Object& body);

}  // namespace vesk::server
