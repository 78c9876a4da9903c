// The request context every handler receives, and the two route tables:
// API routes by method and path, and the actions under /api/sessions/<id>/.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "server/core/http.h"
#include "server/core/core.h"

namespace vesk::server {

// A paired device as the pipeline knows it.
struct Device {
  std::string id;
  std::string publicKey;
  bool hostApp = false;
};

// `reqCtx`: one per authenticated request.
struct ReqCtx {
  Reply& x;
  Entry entry = Entry::kLocal;
  bool admin = false;     // came through the admin socket
  bool peerHost = false;  // carries a valid host signature (remote entry only)
  bool relayed = false;   // came through the remote entry
  bool hostApp = false;   // X-Vesk-App "1" on the loopback entry
  std::string login;      // the login cookie's value
  std::optional<Device> dev;
  std::string ep;    // escaped path without a matching /h/<slot> prefix
  std::string path;  // the routing path (equal to `ep`)
  std::string sid;   // the unescaped session id of a session action
  std::string raw;   // the body as read (POST only)
  jsx::ObjectPtr body;  // the decoded body object (never null)

  // `get` and `str`: a member of the body object, loosely read.
  const jsx::Value& get(std::string_view key) const { return body->Get(key); }
  std::string str(std::string_view key) const { return jsx::Str(get(key)); }
  // The request's own context for provider calls: it ends when the client
  // goes away, so a create, send or open it started stops with it.
  agent::Ctx ctx() const { return agent::Ctx{.stop = x.r.gone}; }
};

enum class Scope { kAny = 0, kLocal = 1, kAdmin = 2 };

// What a route runs. A handler of the core takes the core's part; a
// handler of another area takes the part its area owns (every part is a
// `CorePart`, and the service object is all of them), reached by a cast
// that cannot fail once the service is built.
class Handler {
  template <class M>
  struct PartOf {};
  template <class C, class P>
  struct PartOf<void (C::*)(P&, ReqCtx&) const> {
    using type = P;
  };
  template <class C, class P>
  struct PartOf<void (C::*)(P&, ReqCtx&)> {
    using type = P;
  };

 public:
  Handler() = default;
  Handler(std::nullptr_t) {}
  template <class F>
    requires std::is_invocable_v<F&, CorePart&, ReqCtx&>
  Handler(F f) : fn_(std::move(f)) {}
  template <class Part>
    requires(!std::is_same_v<Part, CorePart>)
  Handler(void (*fn)(Part&, ReqCtx&))
      : fn_([fn](CorePart& s, ReqCtx& c) { fn(dynamic_cast<Part&>(s), c); }) {}
  // A lambda of an area, which takes its part like the functions above.
  template <class F, class Part = typename PartOf<decltype(&F::operator())>::type>
    requires std::is_class_v<F> && (!std::is_invocable_v<F&, CorePart&, ReqCtx&>)
  Handler(F f)
      : fn_([f = std::move(f)](CorePart& s, ReqCtx& c) mutable { f(dynamic_cast<Part&>(s), c); }) {}

  void operator()(CorePart& s, ReqCtx& c) const { fn_(s, c); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(CorePart&, ReqCtx&)> fn_;
};
// Answers a previewed page's sub-resource before any login is checked
// (`path` is the routing path); false passes the request on.
using FileAssetHandler = std::function<bool(CorePart&, Reply&, std::string_view path)>;
// Where a `GET /file/<ticket>` runs (`path` is the routing path): inline
// for a file that streams from disk as it is, else on a worker.
using FileTicketRunsHandler = std::function<Runs(CorePart&, const Request&, std::string_view path)>;
// The answer of `/api/check/<agent>` for an agent's name.
using AgentCheckHandler = std::function<void(CorePart&, ReqCtx&, std::string_view agent)>;

struct ApiRoute {
  std::string method;
  std::string path;
  Scope scope = Scope::kAny;
  std::string denyMsg;
  bool signedReq = false;
  Handler handle;
  Runs runs = Runs::kWorker;  // `kInline` only for handlers that never block
};

struct SessionRoute {
  std::string action;
  std::string method;
  Scope scope = Scope::kAny;
  bool signedReq = false;
  bool streamBody = false;
  bool holdKey = false;
  Handler handle;
  Runs runs = Runs::kWorker;  // `kInline` only for handlers that never block
};

// The indexed tables; written once at start, read-only afterwards.
class Routes {
 public:
  Routes() = default;
  // Moves only: the path index points into the table.
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  Routes(Routes&&) = default;
  Routes& operator=(Routes&&) = default;

  // Fails with "重复登记接口路由：<method> <path>" or
  // "重复登记会话动作路由：<action>" on a duplicate.
  [[nodiscard]] static Result<Routes> Build(std::vector<ApiRoute> api,
                                            std::vector<SessionRoute> actions);

  const ApiRoute* ByKey(std::string_view method, std::string_view path) const;
  // The routes of `path` in table order; empty when none.
  const std::vector<const ApiRoute*>& ByPath(std::string_view path) const;
  const SessionRoute* Action(std::string_view action) const;
  size_t ApiCount() const { return api_.size(); }
  size_t ActionCount() const { return actions_.size(); }

  // Replaces the handler of a route (tests, and features that land later);
  // false when there is no such route.
  bool SetHandler(std::string_view method, std::string_view path, Handler h);
  bool SetActionHandler(std::string_view action, Handler h);
  // The fallbacks of dispatch that later areas answer: an agent's check
  // action (`/api/check/<agent>`), a claimed file (`/file/<ticket>`) and a
  // PUT to the relay's mailbox (`/box/<box>`). Unset, they answer that the
  // feature is not built.
  void SetAgentCheck(AgentCheckHandler h) { agentCheck_ = std::move(h); }
  void SetFileTicket(Handler h) { fileTicket_ = std::move(h); }
  void SetBoxForward(Handler h) { boxForward_ = std::move(h); }
  void SetFileAsset(FileAssetHandler h) { fileAsset_ = std::move(h); }
  void SetFileTicketRuns(FileTicketRunsHandler h) { fileTicketRuns_ = std::move(h); }
  const AgentCheckHandler& AgentCheck() const { return agentCheck_; }
  const Handler& FileTicket() const { return fileTicket_; }
  const Handler& BoxForward() const { return boxForward_; }
  const FileAssetHandler& FileAsset() const { return fileAsset_; }
  const FileTicketRunsHandler& FileTicketRuns() const { return fileTicketRuns_; }

 private:
  std::vector<ApiRoute> api_;
  std::vector<SessionRoute> actions_;
  std::map<std::string, size_t, std::less<>> byKey_;
  std::map<std::string, size_t, std::less<>> byAction_;
  std::map<std::string, std::vector<const ApiRoute*>, std::less<>> byPath_;
  AgentCheckHandler agentCheck_;
  Handler fileTicket_;
  Handler boxForward_;
  FileAssetHandler fileAsset_;
  FileTicketRunsHandler fileTicketRuns_;
};

// The core table and the routes of the feature files, in table order.
std::vector<ApiRoute> ApiRoutes();
std::vector<SessionRoute> SessionRoutes();

// The owner of a viewer's live streams: "dev:" and the paired device's id,
// else "cid:" and the client id the viewer sent (its first 128 bytes), else
// "admin:local" for the admin socket; "" for an anonymous viewer.
std::string ComputerStreamOwnerKey(const ReqCtx& c, std::string_view clientID);

// The answer of a handler whose subsystem is not built yet.
void NotBuilt(Reply& x);
inline constexpr std::string_view kNotBuilt = "该接口尚未实现";

}  // namespace vesk::server
