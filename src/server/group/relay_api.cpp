// GET and POST /api/relay: the host's relay binding, and applying a relay
// access string the user typed in.
#include "group/group.h"
#include "server/core/pipeline.h"
#include "server/group/pairing_api.h"
#include "server/group/part.h"
#include "server/group/tunnel.h"
#include "tunnel/tunnel.h"

namespace vesk::server {

namespace {

void reply(GroupPart& s, ReqCtx& c) {
  group::Binding b = s.hostGroup->Binding();
  jsx::Value enroll = s.tunnel.enrollStatus ? s.tunnel.enrollStatus() : jsx::Value();
  if (!b.relay) {
    auto out = jsx::NewObject();  // not Obj({...}): g++ 12 at -O1 misreads the null's move
    out->Set("relay", jsx::Value());
    if (!enroll.IsAbsent()) out->Set("enroll", enroll);
    return c.x.Send(200, out);
  }
  const int64_t slot = s.hostGroup->Me().slot;
  auto key = tunnel::KeyLine(*b.relay, slot);
  if (!key) return c.x.Fail(500, key.error());
  auto out = jsx::Obj({{"relay", jsx::Value(group::ToJSON(*b.relay))},
                       {"slot", slot},
                       {"host", s.hostGroup->MyName()},
                       {"pin", s.hostGroup->MyPin()},
                       {"port", RemotePort(slot, *b.relay, b.identity)},
                       {"key", *key},
                       {"reachable", group::Reachable(*s.hostGroup, slot)}});
  if (!enroll.IsAbsent()) out->Set("enroll", enroll);
  c.x.Send(200, out);
}

void post(GroupPart& s, ReqCtx& c) {
  // The relay carries the group's traffic and pushes: an agent's choice of
  // one would have every host of the group dial it.
  if (FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentJoin);
  auto relay = group::ParseConfig(c.str("config"));
  if (!relay) return c.x.Fail(400, relay.error());
  if (s.hostGroup->ReadOnly()) return c.x.Fail(409, "主机组配置版本较新，请先升级 Vesk");
  // The join replaces the document: nothing typed in meanwhile would stay.
  if (s.hostGroup->Joining()) return c.x.Fail(409, std::string(group::kJoiningNow));
  if (auto old = s.hostGroup->Relay(); old && !(*old == *relay) && s.tunnel.clearOrgVoice) s.tunnel.clearOrgVoice();
  if (Status st = s.hostGroup->SetRelay(*relay); !st)
    return c.x.Fail(st.error().code == Code::kExists ? 409 : 500, st.error());
  RetryTunnel(s);
  if (s.tunnel.updateStats) s.tunnel.updateStats();
  s.hooks->Poke();
  if (s.tunnel.forgetEnroll) s.tunnel.forgetEnroll();
  if (s.hostGroup->MyName().empty() && s.tunnel.askAddr) s.tunnel.askAddr(c.x.r.gone);
  if (s.tunnel.refreshIdentity) s.tunnel.refreshIdentity();
}

}  // namespace

void RelayAPI(GroupPart& s, ReqCtx& c) {
  const std::string& method = c.x.r.method;
  if (method != "GET" && method != "POST") return c.x.Fail(405, "不支持的请求方法");
  if (!s.hostGroup) return c.x.Fail(503, "主机组未初始化");
  if (method == "POST") {
    post(s, c);
    if (c.x.Written()) return;
  }
  reply(s, c);
}

void InstallEnrollRoutes(GroupPart& s);

void InstallRelayRoutes(GroupPart& s) {
  s.routes.SetHandler("GET", "/api/relay", RelayAPI);
  s.routes.SetHandler("POST", "/api/relay", RelayAPI);
  InstallEnrollRoutes(s);
}

}  // namespace vesk::server
