#include "server/agents/onboard.h"
#include "server/agents/check.h"
#include "server/agents/disabled_agents.h"
#include "server/agents/discover.h"

#include <cmath>

#include "agent/login.h"
#include "server/agents/agent_install.h"
#include "server/state/registry.h"
#include "server/sessions/groups_api.h"
#include "server/state/overview.h"
#include "server/core/pipeline.h"
#include "server/core/routes.h"
#include "server/sessions/sessions_api.h"
#include "server/agents/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

std::string NonBlank(const jsx::Value& v) {
  const std::string* s = v.AsString();
  return s ? std::string(jsx::Trim(*s)) : std::string();
}

}  // namespace

namespace {

// A kind that can install its program before its provider is here.
void installOnlyAction(AgentsPart& s, ReqCtx& c, std::string_view kind) {
  const std::string action(jsx::Trim(c.str("action")));
  if (c.entry == Entry::kRemote)
    if (std::string why = RemoteCheckRefusal(action, jsx::Trim(c.str("openMode"))); !why.empty())
      return c.x.Fail(403, why);
  auto card = InstallOnlyAction(s, kind, action);
  if (!card) return SendFail(c.x, card.error());
  c.x.Send(200, jsx::Obj({{"ok", true}, {"card", agent::ToJSON(*card)}}));
}

}  // namespace

std::string RemoteCheckRefusal(std::string_view action, std::string_view rawMode) {
  if (action == "login") return rawMode == "remote" ? "" : "远程登录仅支持通过远程浏览器打开授权页";
  if (action == "check" || action == "install" || action == "refresh" || action == "logout") return "";
  return "只能在电脑上操作";
}

std::string ExtractCardLoginURL(const agent::CheckCard& card) {
  if (std::string u = NonBlank(card.Extra.Get("loginUrl")); !u.empty()) return u;
  return NonBlank(card.Extra.Get("authUrl"));
}

Result<std::string> OpenAgentLoginInRemoteBrowser(AgentsPart& s, const agent::Ctx& ctx, std::string_view agentKind,
                                                  std::string_view url) {
  auto checked = agent::ValidateLoginURL(agentKind, url);
  if (!checked) return std::unexpected(checked.error());
  if (!s.browserGate.openLogin) return Fail(Code::kUnavailable, "当前电脑的远程浏览器未就绪");
  return s.browserGate.openLogin(ctx, *checked);
}

void TrustAPI(AgentsPart& s, ReqCtx& c) {
  // Trusting a folder lets a new agent work in it: the person's answer.
  if (AllowsForThePerson(c.path, *c.body) && FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentAllow);
  const double n = jsx::Num(c.get("pid"));
  const int64_t pid = std::isfinite(n) && std::abs(n) < 9e15 ? static_cast<int64_t>(n) : 0;
  const bool trust = jsx::Truthy(c.get("trust"));
  for (const auto& p : s.providers) {
    auto got = p->Trust(agent::Ctx::Background(), pid, trust);
    if (!got) return SendFail(c.x, got.error());
    if (!got->handled) continue;
    const agent::TrustRes& res = got->res;
    if (res.Session.empty()) {
      if (s.pending) (void)s.pending->TakeTrust(pid);
      return c.x.Send(200, jsx::Obj({{"ok", res.OK}}));
    }
    const std::string parent = s.tree ? s.tree->ParentOf(res.Session) : std::string();
    std::string workspace;
    if (auto e = s.list->Get(res.Session)) workspace = e->workspace;
    else if (auto row = RowOf(s, res.Session)) workspace = row->workspace;
    const std::string group = s.pending ? s.pending->TakeTrust(pid) : std::string();
    FinishCreate(s, res.Session, workspace, parent, group);
    auto out = jsx::Obj({{"session", res.Session}});
    if (!res.Problem.empty()) out->Set("problem", res.Problem);
    return c.x.Send(200, out);
  }
  c.x.Fail(404, "这个会话已不在等待信任确认");
}

void CheckProviderActionAPI(AgentsPart& s, ReqCtx& c, std::string_view agentName) {
  agent::Provider* p = ProviderNamed(s, agentName);
  if (!p && InstallerFor(s, agentName)) return installOnlyAction(s, c, agentName);
  if (!p) return c.x.Fail(400, "不支持的 Agent");
  auto* check = agent::As<agent::CheckProvider>(p);
  if (!check) return c.x.Fail(400, "该 Agent 不支持接入操作");
  const std::string action(jsx::Trim(c.str("action")));
  const std::string rawMode(jsx::Trim(c.str("openMode")));
  auto mode = agent::NormalizeLoginOpenMode(rawMode);
  if (!mode) return c.x.Fail(400, mode.error());
  if (c.entry == Entry::kRemote)
    if (std::string why = RemoteCheckRefusal(action, rawMode); !why.empty()) return c.x.Fail(403, why);

  const agent::Ctx ctx = agent::Ctx::Background();
  auto* withMode = agent::As<agent::LoginModeProvider>(p);
  auto card = withMode ? withMode->CheckActionWithMode(ctx, action, *mode) : check->CheckAction(ctx, action);
  if (!card) return SendFail(c.x, card.error());

  jsx::ObjectPtr remoteBrowser;
  if (action == "login" && *mode == "remote" && !card->LoggedIn) {
    const std::string link = ExtractCardLoginURL(*card);
    if (link.empty()) {
      remoteBrowser = jsx::Obj({{"opened", false}, {"error", "未能获取有效的登录链接，请重试或复制命令手动登录"}});
    } else if (auto target = OpenAgentLoginInRemoteBrowser(s, c.ctx(), agentName, link)) {
      remoteBrowser = jsx::Obj({{"opened", true}, {"targetId", *target}});
    } else {
      remoteBrowser = jsx::Obj({{"opened", false}, {"error", target.error().message}});
    }
  }
  if (action == "login" || action == "logout" || action == "refresh") {
    Invalidate(s);
    s.hooks->Poke();
  }
  auto out = jsx::Obj({{"ok", true}, {"card", agent::ToJSON(*card)}});
  if (action == "login") {
    out->Set("openMode", *mode);
    if (remoteBrowser) out->Set("remoteBrowser", remoteBrowser);
  }
  if (auto* legacy = dynamic_cast<CheckLegacyProvider*>(p))
    if (std::string key = legacy->CheckLegacyKey(); !key.empty()) out->Set(key, legacy->CheckLegacyValue(ctx));
  c.x.Send(200, out);
}

void InstallAgentRoutes(Routes& r) {
  r.SetHandler("POST", "/api/trust", TrustAPI);
  r.SetHandler("POST", "/api/agents/toggle", ToggleAgentAPI);
  r.SetHandler("GET", "/api/sessions/discover", DiscoverSessionsAPI);
  r.SetHandler("POST", "/api/sessions/import", ImportSessionsAPI);
  r.SetAgentCheck([](CorePart& s, ReqCtx& c, std::string_view agent) {
    CheckProviderActionAPI(dynamic_cast<AgentsPart&>(s), c, agent);
  });
}

}  // namespace vesk::server
