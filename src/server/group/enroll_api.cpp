// POST /api/relay/enroll and the group link steps, and building the relay's
// parts of the service.
#include <thread>

#include "base/log.h"
#include "base/safe.h"
#include "config/config.h"
#include "group/group.h"
#include "relay/enroll.h"
#include "server/core/host.h"
#include "server/core/pipeline.h"
#include "server/group/group_life.h"
#include "server/group/pairing_api.h"
#include "server/group/part.h"
#include "server/group/reconcile.h"
#include "server/group/relay_admin.h"
#include "server/group/tunnel.h"
#include "server/group/voice_vault.h"
#include "server/state/profile.h"

namespace vesk::server {

TunnelState::~TunnelState() = default;

namespace {

void enrollAPI(GroupPart& s, ReqCtx& c) {
  if (c.x.r.method != "POST") return c.x.Fail(405, "不支持的请求方法");
  if (FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentJoin);
  if (!s.hostGroup || !s.tunnel.enroller) return c.x.Fail(503, "主机组未初始化");
  const UserProfile before = s.profile->Profile();
  std::string name = CleanProfileName(before.name);
  if (name.empty()) name = CleanProfileName(before.fallbackName);

  relay::EnrollStatus st = s.tunnel.enroller->Enroll(relay::Context{.stop = c.x.r.gone}, c.str("invite"),
                                                     jsx::Truthy(c.get("replace")), name);
  if (st.state != "done") {
    const bool conflict = st.state == "conflict";
    const int code = conflict ? 409
                     : (st.error.find("拒绝") != std::string::npos || st.error.find("不一致") != std::string::npos) ? 403
                                                                                                                  : 400;
    return c.x.Send(code, jsx::Value(jsx::Obj({{"ok", false}, {"error", st.error}, {"enroll", relay::ToJSON(st)},
                                               {"conflict", conflict}})));
  }
  RetryTunnel(s);
  std::string display = CleanProfileName(st.name);
  if (display.empty()) display = name;
  if (display.empty()) display = CleanProfileName(DefaultSystemName());
  if (!display.empty() && s.profile->SetInviteName(display, true) && s.group.syncProfile) s.group.syncProfile();
  // What no longer fits the identity goes, then the organisation's
  // credential comes, both within 15 s of the request.
  std::optional<voice::PublicConfig> voice;
  {
    const Ctx ctx = Ctx{.stop = c.x.r.gone}.WithTimeout(std::chrono::seconds(15));
    EnforceVoiceIdentity(s);
    if (s.syncOrgVoice) voice = s.syncOrgVoice(ctx);
  }
  PokeOverview(s);
  if (!voice && s.voice.view) voice = s.voice.view();
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true},
                                     {"enroll", relay::ToJSON(st)},
                                     {"slot", s.hostGroup->Me().slot},
                                     {"host", s.hostGroup->MyName()},
                                     {"name", display},
                                     {"profile", ToJSON(s.profile->Profile())},
                                     {"voice", voice ? jsx::Value(voice::ToJSON(*voice)) : jsx::Value()},
                                     {"voiceConfigured", voice && voice->configured}})));
}

// After a claim: wait for the other host's confirmation in the background,
// until the group life the claim was made in ends (a leave, an eviction or a
// join binds nothing afterwards) or the service stops.
void awaitLink(GroupPart& s, relay::LinkResult claim, std::stop_token groupLife) {
  std::stop_token service = s.tasksStop.get_token();
  std::lock_guard lock(s.tunnel.waitsMu);
  s.tunnel.linkWaits.emplace_back([&s, claim = std::move(claim), service, groupLife](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(own, [&] { either.request_stop(); });
    std::stop_callback b(service, [&] { either.request_stop(); });
    std::stop_callback c(groupLife, [&] { either.request_stop(); });
    Safe("确认主机组关联", [&] {
      auto st = s.tunnel.enroller->AwaitLink(relay::Context{.stop = either.get_token()}, claim);
      if (st) {
        RetryTunnel(s);
        EnforceVoiceIdentity(s);
        TriggerOrgVoiceSync(s);
        s.hooks->Poke();
      } else if (!either.stop_requested()) {
        Log("主机组关联未完成：" + st.error().message);
      }
    });
  });
}

void groupLinkAPI(GroupPart& s, ReqCtx& c) {
  if (FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentJoin);
  if (!s.hostGroup || !s.tunnel.enroller) return c.x.Fail(503, "主机组未初始化");
  std::optional<relay::LinkRequest> req;
  if (c.raw.size() <= 4096)
    if (auto v = jsx::Decode(c.raw); v)
      if (auto r = relay::LinkRequestOf(*v)) req = std::move(*r);
  if (!req) return c.x.Fail(400, "无法读取关联请求");
  const std::string step = c.path.substr(std::string_view("/api/group/link/").size());
  std::stop_token groupLife = GroupContext(s);
  auto res = s.tunnel.enroller->Link(relay::Context{.stop = c.x.r.gone}, step, std::move(*req));
  if (!res) return c.x.Fail(409, res.error());
  if (step == "claim") awaitLink(s, *res, std::move(groupLife));
  c.x.Send(200, jsx::Value(relay::ToJSON(*res)));
}

}  // namespace

void BuildRelay(GroupPart& s) {
  auto e = std::make_shared<relay::Enroller>(s.hostGroup.get(), config::Home(), [](std::string_view line) { Log(line); });
  e->SetDomain(SiteDomain(""));
  s.tunnel.enroller = e;
  s.tunnel.admin = std::make_shared<RelayAdminState>(config::Home());
  s.tunnel.admin->load();
  s.tunnel.relayAdminStatus = [sp = &s] {
    const group::Binding b = sp->hostGroup->Binding();
    return jsx::Value(sp->tunnel.admin->status(AdminScope(b.groupId, sp->hostGroup->ID(), b.relay, b.identity)));
  };
  s.tunnel.enrollStatus = [e] {
    relay::EnrollStatus st = e->Status();
    return st.state.empty() ? jsx::Value() : jsx::Value(relay::ToJSON(st));
  };
  s.tunnel.forgetEnroll = [e] { e->Forget(); };
  s.tunnel.upgradeRequired = [e](const std::string& groupId) { e->UpgradeRequired(groupId); };
  s.profile->inviteName = [e] { return e->Status().name; };
}

void InstallEnrollRoutes(GroupPart& s) {
  s.routes.SetHandler("POST", "/api/relay/enroll", enrollAPI);
  for (std::string_view step : {"begin", "claim", "confirm"})
    s.routes.SetHandler("POST", "/api/group/link/" + std::string(step), groupLinkAPI);
  for (auto [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"POST", "/local/relay-admin/login"},
           {"POST", "/local/relay-admin/logout"},
           {"GET", "/local/relay-admin/status"},
           {"GET", "/api/relay-admin/session"},
           {"POST", "/api/relay-admin/login"},
           {"POST", "/api/relay-admin/logout"},
           {"POST", "/api/relay-admin/query"},
           {"POST", "/api/relay-admin/mutate"}})
    s.routes.SetHandler(method, path, RelayAdminAPI);
}

}  // namespace vesk::server
