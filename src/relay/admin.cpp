// The relay's administration console: one `admin` command per request.
#include <chrono>

#include "group/fields.h"
#include "relay/relay.h"

namespace vesk::relay {

using namespace std::chrono_literals;

Result<AdminReply> Admin(const Context& ctx, const group::Relay& relay, const AdminRequest& req) {
  if (!relay.Check() || relay.tunnel.user != "vesktunnel") return Fail(errUnsupported());
  auto o = jsx::Obj({{"method", req.method}, {"path", req.path}});
  if (!req.query.IsAbsent()) o->Set("query", req.query);
  if (!req.body.IsAbsent()) o->Set("body", req.body);
  if (!req.sessionToken.empty()) o->Set("sessionToken", req.sessionToken);
  auto text = jsx::Marshal(jsx::Value(o));
  if (!text || text->size() + 1 > 16384) return AdminReply{.status = 400};
  const std::string input = *text + "\n";
  const group::Tunnel& t = relay.tunnel;
  tunnel::SSHOptions so{.Host = t.host, .Port = t.port, .User = t.user, .HostKey = t.hostKey};
  tunnel::ExecResult r = tunnel::Exec(ctx.Within(20s), so, "admin", input);
  if (r.status == 4) return Fail(errUnsupported());
  if (r.error) {
    if (auto v = jsx::Decode(r.out); v && v->AsObject()) {
      AdminReply a;
      group::fields::Reader rd(*v->AsObject());
      rd.Integer("status", a.status);
      rd.Text("sessionToken", a.sessionToken);
      const jsx::Value& body = v->AsObject()->Get("body");
      if (!body.IsAbsent()) a.body = body;
      if (rd.ok() && ((a.status == 200 && !a.body.IsAbsent()) || (a.status >= 400 && a.status <= 599))) return a;
    }
  }
  return Fail(Code::kUnavailable, "无法连接远程管理后台");
}

}  // namespace vesk::relay
