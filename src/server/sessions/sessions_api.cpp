#include "server/sessions/sessions_api.h"

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "config/config.h"
#include "files/guards.h"
#include "hooks/tracker.h"
#include "server/state/registry.h"
#include "server/sessions/archive.h"
#include "server/sessions/delete.h"
#include "server/sessions/move.h"
#include "server/sessions/rename.h"
#include "server/sessions/groups_api.h"
#include "server/sessions/handoff_context.h"
#include "server/state/markers.h"
#include "server/state/order_api.h"
#include "server/state/overview.h"
#include "server/sessions/parts.h"
#include "server/state/reports.h"
#include "server/core/pipeline.h"
#include "server/core/routes.h"
#include "server/sessions/shell_cmd.h"
#include "server/sessions/part.h"
#include "server/files/upload.h"

namespace vesk::server {
namespace {

constexpr std::string_view kNoSession = "会话不存在";

// The head every live-turn action shares: the provider, and the refusal of
// a disabled kind. Null when the reply is already written.
agent::Provider* ActionProvider(SessionsPart& s, ReqCtx& c, agent::Provider* p) {
  if (!p) {
    c.x.Fail(404, kNoSession);
    return nullptr;
  }
  if (IsAgentDisabled(s, p->Kind())) {
    c.x.Fail(409, DisabledAgentMessage(*p));
    return nullptr;
  }
  return p;
}

sessions::Item ItemOf(std::string_view id, sessions::Entry e) {
  sessions::Item it;
  static_cast<sessions::Entry&>(it) = std::move(e);
  it.session = std::string(id);
  return it;
}

// Refuses an agent's process on the admin socket the allowing of what a
// session waits on the person for; true when refused.
bool PersonsToAllow(ReqCtx& c) {
  if (!AllowsForThePerson(c.path, *c.body) || !FromAgent(c.x.r)) return false;
  c.x.Fail(403, kErrAgentAllow);
  return true;
}

// "ok" and nothing else.
void OK(ReqCtx& c) { c.x.Send(200, jsx::Obj({{"ok", true}})); }

}  // namespace

// ---- creation -----------------------------------------------------------------

void FinishCreate(SessionsPart& s, std::string_view session, std::string_view workspace,
                  std::string_view parent, std::string_view group) {
  ApplyNewSessionGroup(s, session, workspace, parent, group);
  if (parent.empty()) RecordNewTop(s, session);
  PublishOverview(s);
  s.hooks->Poke();
}

bool AsksPermissions(SessionsPart& s, std::string_view id) {
  if (id.empty() || !s.list || !ValidSessionID(s, id)) return false;
  std::optional<sessions::Entry> e = s.list->Get(id);
  // An entry that does not say it skips the prompts counts as asking.
  return e && (e->requirePermissions || !e->skipPermissions);
}

void CreateSessionAPI(SessionsPart& s, ReqCtx& c) {
  agent::Provider* p = ProviderNamed(s, c.str("agent"));
  if (!p) return c.x.Fail(400, "不支持的 Agent");
  if (IsAgentDisabled(s, p->Kind())) return c.x.Fail(409, DisabledAgentMessage(*p));
  std::string group;
  const std::string rawGroup = c.str("group");
  if (std::string_view g = jsx::Trim(rawGroup); !g.empty()) {
    groups::CleanedName clean = groups::CleanName(g);
    if (!clean.error.empty()) return c.x.Fail(400, clean.error);
    group = clean.name;
  }
  agent::CreateReq req{
      .Workspace = c.str("workspace"),
      .Parent = c.str("parent"),
      .Prompt = c.str("prompt"),
      .Name = c.str("name"),
      .Model = c.str("model"),
      .Effort = c.str("effort"),
      .Fast = jsx::Truthy(c.get("fast")),
      .SkipPermissions = c.str("skipPermissions"),
      .Admin = c.admin || c.peerHost,
  };
  // An agent of a session that asks for permissions may not make one that
  // skips them, whatever parent (or none) it names: `caller` is the session
  // the command line runs in. A process of any agent, however it names
  // itself, gets a session that asks: skipping is the person's choice.
  if (FromAgent(c.x.r) || AsksPermissions(s, jsx::Trim(c.str("caller"))) ||
      AsksPermissions(s, jsx::Trim(req.Parent)))
    req.SkipPermissions = '0';  // a char, not "0": g++ 12 takes the literal for an overlapping copy
  auto res = p->Create(c.ctx(), req);
  if (!res) return SendFail(c.x, res.error());
  if (res->TrustPid <= 0) {
    if (!res->Session.empty()) FinishCreate(s, res->Session, req.Workspace, req.Parent, group);
    auto out = jsx::Obj({{"session", res->Session}});
    if (!res->Problem.empty()) out->Set("problem", res->Problem);
    if (!res->Model.empty()) out->Set("model", res->Model);
    if (!res->Effort.empty()) out->Set("effort", res->Effort);
    return c.x.Send(200, out);
  }
  if (!group.empty() && req.Parent.empty() && s.pending) s.pending->SetTrust(res->TrustPid, group);
  std::string msg = res->TrustMsg.empty() ? "新会话需要确认文件夹信任权限，请在 Vesk 侧栏或电脑端处理" : res->TrustMsg;
  c.x.Send(409, jsx::Obj({{"error", msg}, {"trust", res->TrustPid}}));
}

// ---- messages -----------------------------------------------------------------

agent::MaybeFail UnarchiveForUse(SessionsPart& s, agent::Provider& p, std::string_view session) {
  SessionView v(s, session);
  return UnarchiveForUse(s, p, v);
}

agent::MaybeFail UnarchiveForUse(SessionsPart& s, agent::Provider&, SessionView& v) {
  if (!v.archived()) return std::nullopt;
  if (auto n = UnarchiveSession(s, agent::Ctx::Background(), v.id()); !n) return n.error();
  return std::nullopt;
}

void SendSessionAPI(SessionsPart& s, ReqCtx& c) {
  SessionView v(s, c.sid);
  agent::Provider* p = ActionProvider(s, c, ProviderForAction(s, v));
  if (!p) return;
  if (c.entry == Entry::kRemote)
    if (std::string why = validateRemoteSendParts(s, c.sid, c.get("parts")); !why.empty()) return c.x.Fail(403, why);
  BuiltMessage built = SendParts(c.get("parts"), c.str("text"));
  if (!built.refusal.empty()) return c.x.Fail(400, built.refusal);
  if (auto f = UnarchiveForUse(s, *p, v)) return SendFail(c.x, *f);

  if (built.parts.empty() && !built.text.empty() && built.text.front() == '!' && !p->CapsFor(c.sid).Fernhop)
    return RunShellCommandAPI(s, c, built.text, v);

  std::string block;
  const bool slash = jsx::Trim(built.text).starts_with("/");
  if (!built.parts.empty() || !slash) block = s.deferred->Take(c.sid);
  agent::SendMsg msg{.Text = built.text, .Parts = built.parts};
  if (!block.empty()) {
    msg.Text = built.text.empty() ? block : block + "\n\n" + built.text;
    if (!msg.Parts.empty()) {
      if (!msg.Parts.front().Image.empty()) {
        msg.Parts.insert(msg.Parts.begin(), agent::Part{.Text = block});
      } else {
        std::string& first = msg.Parts.front().Text;
        first = jsx::Trim(first).empty() ? block : block + "\n\n" + first;
      }
    }
  }
  const jsx::Value& now = c.get("now");
  msg.Now = now.AsBool() && *now.AsBool();
  msg.Force = jsx::Truthy(c.get("force"));
  msg.Admin = c.admin || c.peerHost;

  const bool wasLive = p->HasLive(c.sid);
  auto res = p->Send(c.ctx(), c.sid, msg);
  if (!res) {
    s.deferred->Restore(c.sid, block);
    return SendFail(c.x, res.error());
  }
  s.nudge.Mark(c.sid);
  if (msg.Admin) s.quiet.Mark(c.sid);
  else RecordTouch(s, c.sid);
  MaybeRecordReport(s, c.sid, c.str("from"), built.text);
  if (wasLive) Invalidate(s);
  else PublishOverview(s);

  std::string text = res->Text;
  if (!block.empty()) {
    text = StripHandoffTag(text);
    if (text.empty()) text = built.text;
  }
  auto out = jsx::Obj({{"ok", true}, {"text", text}});
  if (res->HasQueued || res->Queued || !res->ID.empty()) out->Set("queued", res->Queued);
  if (!res->ID.empty()) out->Set("id", res->ID);
  c.x.Send(200, out);
}

// ---- the other live-turn actions ----------------------------------------------

void OpenSessionAPI(SessionsPart& s, ReqCtx& c) {
  agent::Provider* p = ActionProvider(s, c, ProviderOf(s, c.sid));
  if (!p) return;
  std::optional<sessions::Entry> e = s.list->Get(c.sid);
  if (e && e->archived > 0) {
    if (auto f = UnarchiveForUse(s, *p, c.sid)) return SendFail(c.x, *f);
    e = s.list->Get(c.sid);
  }
  sessions::Entry entry = e.value_or(sessions::Entry{});
  if (entry.workspace.empty())
    if (auto row = RowOf(s, c.sid)) {
      entry.title = row->title;
      entry.workspace = row->workspace;
      entry.agent = row->agent;
    }
  if (auto f = p->Open(c.ctx(), ItemOf(c.sid, std::move(entry)), jsx::Truthy(c.get("front"))))
    return SendFail(c.x, *f);
  PublishOverview(s);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"session", c.sid}}));
}

void KeySessionAPI(SessionsPart& s, ReqCtx& c) {
  if (PersonsToAllow(c)) return;
  agent::Provider* p = ActionProvider(s, c, ProviderForAction(s, c.sid));
  if (!p) return;
  // A key naming its request goes to that request only; callers that name
  // none (and agents that cannot tell requests apart) get the oldest.
  const std::string request = c.str("request");
  auto* named = request.empty() ? nullptr : agent::As<agent::NamedAnswerProvider>(p);
  if (auto f = named ? named->KeyFor(agent::Ctx::Background(), c.sid, c.str("key"), request)
                     : p->Key(agent::Ctx::Background(), c.sid, c.str("key")))
    return SendFail(c.x, *f);
  OK(c);
}

void AnswerSessionAPI(SessionsPart& s, ReqCtx& c) {
  if (PersonsToAllow(c)) return;
  agent::Provider* p = ActionProvider(s, c, ProviderForAction(s, c.sid));
  if (!p) return;
  const std::string request = c.str("request");
  auto* named = request.empty() ? nullptr : agent::As<agent::NamedAnswerProvider>(p);
  if (auto f = named ? named->AnswerFor(agent::Ctx::Background(), c.sid, request, c.str("tool"), c.get("answers"))
                     : p->Answer(agent::Ctx::Background(), c.sid, c.str("tool"), c.get("answers")))
    return SendFail(c.x, *f);
  OK(c);
}

void DialogSessionAPI(SessionsPart& s, ReqCtx& c) {
  agent::Provider* p = ProviderOf(s, c.sid);
  if (!p) return c.x.Fail(404, kNoSession);
  auto* d = agent::As<agent::DialogProvider>(p);
  if (!d) return c.x.Fail(409, "当前会话不支持读取电脑对话框");
  auto v = d->Dialog(agent::Ctx::Background(), c.sid);
  if (!v) return SendFail(c.x, v.error());
  c.x.Send(200, *v);
}

void ChooseSessionAPI(SessionsPart& s, ReqCtx& c) {
  if (PersonsToAllow(c)) return;
  agent::Provider* p = ActionProvider(s, c, ProviderOf(s, c.sid));
  if (!p) return;
  auto* d = agent::As<agent::DialogProvider>(p);
  if (!d) return c.x.Fail(409, p->Info(agent::Ctx::Background()).Name + " 会话不支持选择对话框的选项");
  double n = jsx::Num(c.get("n"));
  int option = std::isfinite(n) && std::abs(n) < 1e9 ? static_cast<int>(n) : 0;
  if (auto f = d->Choose(agent::Ctx::Background(), c.sid, option, c.str("sign"))) return SendFail(c.x, *f);
  if (auto* l = agent::As<agent::LastChosenLabelProvider>(p))
    if (std::string label = l->LastChosenLabel(c.sid); !label.empty())
      return c.x.Send(200, jsx::Obj({{"ok", true}, {"label", label}}));
  OK(c);
}

void RequeueSessionAPI(SessionsPart& s, ReqCtx& c, bool sendNow) {
  agent::Provider* p = ActionProvider(s, c, ProviderOf(s, c.sid));
  if (!p) return;
  auto* l = agent::As<agent::LiveStreamProvider>(p);
  if (!l) return c.x.Fail(409, "当前会话不支持队列操作");
  auto res = l->Requeue(agent::Ctx::Background(), c.sid, c.str("id"), c.str("text"), sendNow);
  if (!res) return SendFail(c.x, res.error());
  Invalidate(s);
  auto out = jsx::Obj({{"ok", true}});
  if (!sendNow && !res->Text.empty()) out->Set("text", res->Text);
  c.x.Send(200, out);
}

void ModelSessionAPI(SessionsPart& s, ReqCtx& c) {
  agent::Provider* p = ActionProvider(s, c, ProviderOf(s, c.sid));
  if (!p) return;
  auto* m = agent::As<agent::ModelConfigProvider>(p);
  if (!m) return c.x.Fail(409, "当前会话不支持直接修改模型配置");
  agent::ModelConfigReq req;
  if (const jsx::Value& v = c.get("model"); !v.IsAbsent()) {
    if (!v.AsString()) return c.x.Fail(400, "模型名格式不正确");
    req.Model = *v.AsString();
  }
  if (const jsx::Value& v = c.get("effort"); !v.IsAbsent()) {
    if (!v.AsString()) return c.x.Fail(400, "推理强度格式不正确");
    req.Effort = *v.AsString();
  }
  if (const jsx::Value& v = c.get("fast"); !v.IsAbsent()) {
    if (!v.AsBool()) return c.x.Fail(400, "快速模式开关格式不正确");
    req.Fast = *v.AsBool();
  }
  if (!req.Model && !req.Effort && !req.Fast) return c.x.Fail(400, "请指定要修改的配置");
  auto res = m->SetModelConfig(agent::Ctx::Background(), c.sid, req);
  if (!res) return SendFail(c.x, res.error());
  Invalidate(s);
  s.hooks->Poke();
  c.x.Send(200, jsx::Obj({{"ok", true}, {"model", res->Model}, {"effort", res->Effort}, {"fast", res->Fast}}));
}

// ---- listings and hooks -------------------------------------------------------

jsx::ObjectPtr ModelsOf(SessionsPart& s, const agent::Ctx& ctx) {
  auto out = jsx::NewObject();
  for (const auto& p : s.providers) {
    std::string kind = p->Kind();
    if (IsAgentDisabled(s, kind)) continue;
    std::optional<commands::Models> m = p->Models(ctx);
    if (!m) continue;
    auto raw = commands::MarshalModels(*m);
    if (!raw) continue;
    if (auto v = jsx::Decode(*raw)) out->Set(kind, std::move(*v));
  }
  return out;
}

void ModelsAPI(SessionsPart& s, ReqCtx& c) {
  c.x.Send(200, jsx::Obj({{"agents", ModelsOf(s, agent::Ctx::Background())}}));
}

void ModelOverviewAPI(SessionsPart& s, ReqCtx& c) {
  jsx::List agents;
  if (DataRef d = CurrentOverview(s); d && d->ov)
    for (const agent::Info& i : d->ov->agents) agents.emplace_back(agent::ToJSON(i));
  c.x.Send(200, jsx::Obj({{"agents", std::move(agents)}, {"models", ModelsOf(s, agent::Ctx::Background())}}));
}

void HookEventAPI(SessionsPart& s, ReqCtx& c) {
  if (!c.admin) return c.x.Fail(403, "只能在电脑上操作");
  if (c.x.r.method != "POST") return c.x.Fail(405, "不支持的请求方法");
  auto ev = hooks::FromJSON(c.raw);
  const auto now = std::chrono::system_clock::now();
  if (!ev || !s.hooks->Record(now, *ev)) return c.x.Fail(400, "无法识别的事件");
  if (ev->Event == "UserPromptSubmit") Prompted(s, ev->Session, now);
  PublishOverview(s);
  s.hooks->Poke();
  OK(c);
}

// ---- wiring -------------------------------------------------------------------

void InstallSessionRoutes(Routes& r) {
  struct Api {
    std::string_view method, path;
    Handler h;
  };
  const Api api[] = {
      {"POST", "/api/sessions", CreateSessionAPI},
      {"GET", "/api/models", ModelsAPI},
      {"GET", "/api/overview", ModelOverviewAPI},
      {"POST", "/api/hook", HookEventAPI},
      {"GET", "/api/groups", GroupsListAPI},
      {"POST", "/api/groups", GroupsAddAPI},
      {"POST", "/api/groups/rename", GroupsRenameAPI},
      {"POST", "/api/groups/update", GroupsUpdateAPI},
      {"POST", "/api/groups/reorder", GroupsReorderAPI},
      {"POST", "/api/groups/delete", GroupsDeleteAPI},
      {"GET", "/api/archive", ArchivedListAPI},
  };
  for (const Api& a : api) r.SetHandler(a.method, a.path, a.h);
  const std::pair<std::string_view, Handler> actions[] = {
      {"open", OpenSessionAPI},
      {"send", SendSessionAPI},
      {"key", KeySessionAPI},
      {"answer", AnswerSessionAPI},
      {"dialog", DialogSessionAPI},
      {"choose", ChooseSessionAPI},
      {"unqueue", [](SessionsPart& s, ReqCtx& c) { RequeueSessionAPI(s, c, false); }},
      {"sendnow", [](SessionsPart& s, ReqCtx& c) { RequeueSessionAPI(s, c, true); }},
      {"model", ModelSessionAPI},
      {"upload", UploadSessionAPI},
      {"group", SessionGroupAPI},
      {"archive", ArchiveSessionAPI},
      {"unarchive", UnarchiveSessionAPI},
      {"delete", DeleteSessionAPI},
      {"rename", RenameSessionAPI},
      {"move", MoveSessionAPI},
  };
  for (const auto& [name, h] : actions) r.SetActionHandler(name, h);
}

}  // namespace vesk::server
