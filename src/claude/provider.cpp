// The Claude Code provider: validating what the service sends, turning
// session-list entries and live snapshots into rows, and forwarding to the
// runtime.
#include "claude/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "files/files.h"
#include "osutil/fileutil.h"
#include "sessions/list.h"
#include "transcript/text.h"
#include "transcript/transcript.h"
#include "transcript/waits.h"
#include "usage/usage.h"

namespace vesk::claude {

namespace {

double nowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && p.front() == '/' && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

double mtimeMs(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) * 1000 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
}

bool isClaudeAgent(std::string_view agent) {
  std::string_view a = TrimSpace(agent);
  return a.empty() || AsciiLower(a) == "claude";
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20) || c == 0x7f; });
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

agent::Caps fixedCaps() {
  return {.Fernhop = false,
          .Attach = true,
          .Queue = true,
          .Dialog = false,
          .Repo = true,
          .Compact = true,
          .Shell = true,
          .PromptOnCreate = true};
}

}  // namespace

std::pair<std::string, bool> initialTitle(std::string_view name, std::string_view prompt, std::string_view folder) {
  if (!name.empty()) return {std::string(name), true};
  std::string_view first = prompt.substr(0, prompt.find('\n'));
  first = TrimSpace(first);
  if (!first.empty()) {
    if (transcript::utf16Len(first) > 30) return {std::string(transcript::utf16Prefix(first, 30)) + "…", false};
    return {std::string(first), false};
  }
  return {osutil::PathBase(folder), false};
}

std::string Provider::InstallCmd() {
  const char* v = std::getenv("VESK_CLAUDE_INSTALL_CMD");
  if (v && !TrimSpace(v).empty()) return std::string(TrimSpace(v));
  return std::string(kDefaultInstallCmd);
}

Provider::Provider(Host host) : host_(std::move(host)), rt_(std::make_unique<Runtime>()) {
  rt_->SetChangeHandler([this] { notifyHost(); });
  rt_->SetTitleHandler([this](const std::string& id, const std::string& title) { autoTitle(id, title); });
  if (host_.OnStream) rt_->SetStreamHandler(host_.OnStream);
  if (host_.Log) rt_->SetLogger(host_.Log);
  if (host_.List) rt_->SetSessionListFunc(host_.List);
}

Provider::~Provider() = default;

void Provider::notifyHost() {
  if (host_.OnInvalidate) host_.OnInvalidate();
  if (host_.OnState) host_.OnState();
}

sessions::List* Provider::list() { return host_.List ? host_.List() : nullptr; }

bool Provider::ValidID(std::string_view id) { return agent::ValidSessionID(id); }

std::string Provider::RecordProjectsRoot() { return transcript::Root(); }

std::string Provider::RecordFile(std::string_view id) {
  if (!ValidID(id)) return {};
  std::vector<std::string> hints;
  if (auto s = rt_->Snapshot(id); s && !s->Cwd.empty()) hints.push_back(s->Cwd);
  if (sessions::List* l = list()) {
    if (auto e = l->Get(id); e && isClaudeAgent(e->agent) && !e->workspace.empty()) hints.push_back(e->workspace);
  }
  return transcript::Path(id, hints);
}

// --- Creating, opening, sending ------------------------------------------------------

agent::Outcome<agent::CreateRes> Provider::Create(const agent::Ctx& ctx, const agent::CreateReq& req) {
  std::string folder(TrimSpace(req.Workspace)), prompt(TrimSpace(req.Prompt)), name(TrimSpace(req.Name)),
      model(TrimSpace(req.Model)), effort(TrimSpace(req.Effort)), parent(TrimSpace(req.Parent));
  if (runeCount(folder) > 1024 || !isDir(folder)) return agent::Unexpected(agent::NewFail(400, "文件夹不存在"));
  if (!files::Eligible(folder))
    return agent::Unexpected(agent::NewFail(400, "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"));
  if (!parent.empty() && !ValidID(parent) && !(host_.ValidID && host_.ValidID(parent)))
    return agent::Unexpected(agent::NewFail(400, "父会话编号格式不正确"));
  if (runeCount(prompt) > 50000) return agent::Unexpected(agent::NewFail(400, "第一句话最多 5 万字"));
  if (runeCount(name) > 60 || hasControl(name) || transcript::utf16Len(model) > 100 || hasControl(model))
    return agent::Unexpected(agent::NewFail(400, "会话名或模型名不正确"));
  if (!effort.empty()) {
    std::vector<std::string> allowed;
    for (const commands::Command& c : commands::BuiltIn())
      if (c.name == "effort")
        for (const commands::Option& o : c.options) allowed.push_back(o.value);
    if (std::find(allowed.begin(), allowed.end(), effort) == allowed.end()) {
      std::string list;
      for (const std::string& a : allowed) list += (list.empty() ? "" : "、") + a;
      return agent::Unexpected(agent::NewFail(400, "推理强度只能是 " + list));
    }
  }
  std::error_code ec;
  if (auto real = std::filesystem::canonical(folder, ec); !ec) folder = real.string();
  const bool requirePerm = !agent::SkipsPermissions(req.SkipPermissions);
  auto [title, custom] = initialTitle(name, prompt, folder);

  std::string id = newUUID();
  CreateResult r = rt_->Create(ctx, false, id, folder, name, model, effort, prompt, {}, requirePerm);
  if (r.id.empty()) return agent::Unexpected(r.fail.value_or(agent::NewFail(500, "创建会话失败")));
  const std::string& F = r.id;
  std::optional<Snap> snap = rt_->Snapshot(F);
  std::string recModel, recEffort;
  auto saved = rt_->SavedModelPrefs(F);
  if (saved && !saved->model.empty()) {
    recModel = saved->model;
  } else if (!model.empty()) {
    recModel = snap && !cleanClaudeModelPref(snap->Model).empty() ? cleanClaudeModelPref(snap->Model)
                                                                  : cleanClaudeModelPref(model);
  }
  if (saved && !saved->effort.empty()) {
    recEffort = saved->effort;
  } else if (!effort.empty()) {
    recEffort = snap && !TrimSpace(snap->Effort).empty() ? std::string(TrimSpace(snap->Effort)) : effort;
  }
  if (sessions::List* l = list()) {
    Status saved = l->Update([&](sessions::Entries& all) {
      sessions::Entry e;
      e.title = title;
      e.customTitle = custom;
      e.workspace = folder;
      e.parent = parent;
      e.added = nowMs();
      e.backend = "direct";
      e.skipPermissions = !requirePerm;
      e.requirePermissions = requirePerm;
      e.model = recModel;
      e.effort = recEffort;
      all[F] = std::move(e);
      return true;
    });
    // A live session without an entry would be lost from every list.
    if (!saved) {
      (void)rt_->Close(F);
      return agent::Unexpected(agent::NewFail(500, "会话列表保存失败：" + saved.error().message));
    }
  }
  if (!recModel.empty() || !recEffort.empty()) rt_->RecordModelPrefs(F, recModel, recEffort);
  if (!req.Admin && host_.OnTouched) host_.OnTouched(F);
  if (host_.OnInvalidate) host_.OnInvalidate();
  if (r.fail) return agent::Unexpected(*r.fail);
  agent::CreateRes out{.Session = F};
  if (snap) {
    out.Model = snap->Model;
    out.Effort = snap->Effort;
  }
  return out;
}

agent::MaybeFail Provider::Open(const agent::Ctx& ctx, const sessions::Item& item, bool) {
  if (!ValidID(item.session)) return agent::NewFail(400, "会话编号格式不正确");
  if (rt_->Has(item.session)) return std::nullopt;
  sessions::Entry e = item;
  bool listed = false;
  if (sessions::List* l = list()) {
    if (auto got = l->Get(item.session)) {
      e = *got;
      listed = true;
    }
  }
  if (!listed && item.workspace.empty()) return agent::NewFail(404, "会话不存在");
  if (e.archived > 0) return agent::NewFail(409, "会话已归档，请先恢复");
  if (!isDir(e.workspace)) return agent::NewFail(410, agent::MissingWorkspaceMsg(e.workspace));
  if (host_.MarkOpening) host_.MarkOpening(item.session, +1);
  if (host_.OnInvalidate) host_.OnInvalidate();
  agent::MaybeFail f = rt_->resumeWithAuthInherit(ctx, nullptr, false, item.session, e.workspace,
                                                  e.requirePermissions, {}, e.model, e.effort);
  if (host_.MarkOpening) {
    host_.MarkOpening(item.session, -1);
    if (host_.OnInvalidate) host_.OnInvalidate();
  }
  return f;
}

agent::Outcome<agent::SendRes> Provider::Send(const agent::Ctx& ctx, std::string_view session,
                                              const agent::SendMsg& msg) {
  if (!rt_->Has(session)) {
    sessions::List* l = list();
    if (!l) return agent::Unexpected(agent::NewFail(409, "会话未打开"));
    auto e = l->Get(session);
    if (!e || !isClaudeAgent(e->agent)) return agent::Unexpected(agent::NewFail(404, "会话不存在"));
    sessions::Item item;
    static_cast<sessions::Entry&>(item) = *e;
    item.session = std::string(session);
    if (auto f = Open(ctx, item, false)) return agent::Unexpected(*f);
  }
  SendResult r = rt_->sendInternal(ctx, session, false, msg.Text, msg.Parts,
                                   {.Now = msg.Now, .Force = msg.Force, .Admin = msg.Admin});
  if (r.fail) return agent::Unexpected(*r.fail);
  return agent::SendRes{.Text = msg.Text, .Queued = r.queued, .HasQueued = true, .ID = r.queueID};
}

agent::MaybeFail Provider::Answer(const agent::Ctx&, std::string_view session, std::string_view tool,
                                  const jsx::Value& answers) {
  return rt_->Answer(session, tool, answers);
}

agent::MaybeFail Provider::Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) {
  return rt_->Key(ctx, session, key);
}

agent::MaybeFail Provider::KeyFor(const agent::Ctx& ctx, std::string_view session, std::string_view key,
                                  std::string_view request) {
  return rt_->Key(ctx, session, key, request);
}

agent::MaybeFail Provider::AnswerFor(const agent::Ctx&, std::string_view session, std::string_view request,
                                     std::string_view tool, const jsx::Value& answers) {
  return rt_->Answer(session, tool, answers, request);
}

// --- Archive, sleep, close ---------------------------------------------------------------

agent::MaybeFail Provider::CanArchive(const sessions::Item& item) {
  auto s = rt_->Snapshot(item.session);
  if (!s) return std::nullopt;
  if (s->Status == "waiting") return agent::NewFail(409, "会话待确认，请先处理确认项");
  if (s->Compacting) return agent::NewFail(409, "会话压缩中，请等待压缩完成后再归档");
  if (s->Status == "busy") return agent::NewFail(409, "会话进行中，请等待回复完成后再归档");
  return std::nullopt;
}

bool Provider::CanSleep(const sessions::Item& item, const agent::RowData& row) {
  if (!row.Live || row.Status != "idle" || !rt_->CanSleep(item.session)) return false;
  std::string path = RecordFile(item.session);
  return path.empty() || !transcript::Awaiting("claude", path);
}

Status Provider::Close(const agent::Ctx&, const sessions::Item& item) { return rt_->Close(item.session); }

void Provider::OnArchive(const agent::Ctx&, const sessions::Item& item) { (void)rt_->Close(item.session); }

agent::MaybeFail Provider::OnUnarchive(const agent::Ctx&, const sessions::Item& item) {
  if (rt_->Has(item.session)) return std::nullopt;
  if (!transcript::Path(item.session, {item.workspace}).empty()) return std::nullopt;
  return agent::NewFail(410, "未找到会话记录，可能已删除或移到了别的文件夹");
}

void Provider::Shutdown(const agent::Ctx& ctx) { rt_->Shutdown(ctx); }
void Provider::Disconnect(const agent::Ctx& ctx) { rt_->Shutdown(ctx); }

agent::Outcome<agent::TrustAnswer> Provider::Trust(const agent::Ctx&, int64_t, bool) { return agent::TrustAnswer{}; }

void Provider::Warmup(bool) { rt_->Warmup(false); }

bool Provider::HasLive(std::string_view session) { return rt_->Has(session); }

agent::Caps Provider::CapsFor(std::string_view) { return fixedCaps(); }

std::vector<std::string> Provider::BusyTitles(const TitleOf& title) {
  std::vector<std::string> out;
  for (const std::string& id : rt_->ActiveBusy()) {
    std::string t = title ? title(id) : std::string();
    out.push_back(t.empty() ? id : t);
  }
  return out;
}

// --- Titles ---------------------------------------------------------------------------------

Status Provider::SyncTitle(std::string_view session, std::string_view workspace, std::string_view title) {
  if (rt_->Has(session)) {
    if (auto f = rt_->Rename(agent::Ctx::Background().WithTimeout(std::chrono::seconds(5)), session, title))
      return Fail(Code::kUnknown, f->Msg);
  }
  std::string path = transcript::Path(session, {std::string(workspace)});
  if (path.empty()) return {};
  return transcript::AppendCustomTitle(path, session, title);
}

void Provider::autoTitle(const std::string& id, const std::string& title) {
  sessions::List* l = list();
  if (id.empty() || title.empty() || !l) return;
  bool changed = false;
  {
    std::lock_guard lk(titleMu_);
    (void)l->Update([&](sessions::Entries& all) {
      auto it = all.find(id);
      if (it == all.end() || !isClaudeAgent(it->second.agent) || it->second.customTitle || it->second.title == title)
        return false;
      it->second.title = title;
      changed = true;
      return true;
    });
  }
  if (changed) {
    if (host_.OnInvalidate) host_.OnInvalidate();
    if (host_.OnState) host_.OnState();
  }
}

// --- Rows --------------------------------------------------------------------------------------

agent::RowData Provider::BuildRow(const sessions::Item& item, const std::optional<Snap>& snap, bool installed,
                                  const std::optional<usage::Limits>& limits) {
  std::vector<std::string> hints;
  if (snap && !snap->Cwd.empty()) hints.push_back(snap->Cwd);
  if (!item.workspace.empty()) hints.push_back(item.workspace);
  std::string T = transcript::Path(item.session, hints);
  agent::RowData r;
  r.Key = r.Session = item.session;
  std::string base = item.workspace.empty() ? std::string() : osutil::PathBase(item.workspace);
  r.Title = item.title.empty() ? base : item.title;
  r.Folder = base;
  r.Workspace = item.workspace;
  if (host_.BranchOf && !item.workspace.empty()) r.Branch = host_.BranchOf(item.workspace);
  r.Made = item.added;
  r.Live = snap.has_value();
  r.Caps = fixedCaps();
  if (snap) {
    using namespace std::chrono;
    double changed = static_cast<double>(duration_cast<milliseconds>(snap->Changed.time_since_epoch()).count());
    r.At = snap->Changed.time_since_epoch().count() != 0 ? changed : item.added;
    if (snap->PID > 0) r.Pid = snap->PID;
    r.Status = snap->Status.empty() ? "idle" : snap->Status;
    r.WaitingFor = snap->WaitingFor;
    r.Ask = snap->Ask;
    r.Compacting = snap->Compacting;
    r.Ended = snap->Ended;
    r.Compacted = snap->Compacted;
    r.CompactedAt = snap->CompactedAt;
    r.Agents = snap->Agents;
    r.Stopped = snap->Stopped;
    if (r.Stopped.empty() && r.Status == "idle" && !r.Ended && !T.empty()) {
      std::string last = transcript::LastError("claude", T);
      if (!last.empty()) r.Stopped = alerts::ErrorText(last);
    }
    r.CanType = true;
    if (r.Status == "busy") {
      r.Queue = agent::QueueKeys{true, true};
    } else if (r.Status == "waiting") {
      r.Queue = agent::QueueKeys{true, false};
    } else if (snap->QueueCount > 0) {
      r.Queue = agent::QueueKeys{true, true};
    }
    r.Usage = snap->Usage(T, limits);
  } else {
    r.At = std::max(item.added, mtimeMs(T));
    r.CanOpen = installed;
    if (!installed) r.CantTypeWhy = "这台电脑上未找到 Claude Code，仅可查看";
    if (host_.IsOpening) r.Opening = host_.IsOpening(item.session);
    std::optional<usage::Usage> u;
    if (!T.empty()) u = usage::For(item.session, T);
    std::string model = item.model, effort = item.effort;
    if (model.empty() && effort.empty()) {
      if (auto saved = rt_->SavedModelPrefs(item.session)) {
        model = saved->model;
        effort = saved->effort;
      }
    }
    model = cleanClaudeModelPref(model);
    effort = std::string(TrimSpace(effort));
    if (!model.empty() || !effort.empty()) {
      commands::ModelName n = model.empty() ? commands::ModelName{} : commands::NormalizeModel(model, {});
      if (!u) {
        if (!model.empty() && !n.label.empty()) u = usage::Usage{.Provider = n.provider, .Model = n.label, .Effort = effort};
      } else {
        // A family alias ("sonnet", "opus") names no version: the concrete
        // model the transcript recorded is what the live process reports,
        // so a closed row reads the same as an open one.
        const bool alias = model.find_first_of("0123456789") == std::string::npos;
        if (!n.label.empty() && !(alias && !u->Model.empty())) {
          u->Model = n.label;
          if (!n.provider.empty()) u->Provider = n.provider;
        }
        if (!effort.empty()) u->Effort = effort;
      }
    }
    r.Usage = u;
  }
  return r;
}

agent::Collected Provider::Collect(const agent::Ctx&, const std::vector<sessions::Item>& all) {
  std::map<std::string, Snap> snaps = rt_->Snapshots();
  const bool installed = !Bin().empty();
  std::optional<usage::Limits> limits = rt_->Limits();
  agent::Collected out;
  for (const sessions::Item& item : all) {
    if (item.archived > 0 || !isClaudeAgent(item.agent)) continue;
    std::optional<Snap> snap;
    if (auto it = snaps.find(item.session); it != snaps.end()) snap = it->second;
    out.rows.push_back(BuildRow(item, snap, installed, limits));
  }
  return out;
}

std::vector<commands::Command> Provider::Commands(const agent::Ctx&, std::string_view session, std::string_view dir) {
  return rt_->Commands(session, dir);
}

std::optional<commands::Models> Provider::Models(const agent::Ctx&) {
  if (Bin().empty()) return std::nullopt;
  return rt_->Models();
}

std::vector<usage::ProviderQuota> Provider::Quotas(const agent::Ctx&, const std::vector<agent::RowData>&) {
  return rt_->Quotas();
}

std::optional<usage::ProviderQuota> Provider::RowQuota(const agent::RowData& row,
                                                       const std::vector<usage::ProviderQuota>& quotas) {
  if (!row.Usage) return std::nullopt;
  for (const usage::ProviderQuota& q : quotas)
    if (q.Provider == "anthropic") return q;
  auto q = anthropicQuota(row.Usage->Limits);
  if (q) q->Account = rt_->QuotaAccount();
  return q;
}

agent::Info Provider::Info(const agent::Ctx&) {
  if (Bin().empty()) return {};
  Runtime::AuthState a = rt_->CachedAuthStatus();
  agent::Info i{.Kind = "claude",
                .Name = "Claude Code",
                .Icon = "logos/claude.svg",
                .CanCreate = a.loggedIn,
                .CreateNote = "由 Vesk 直连 Claude Code 运行",
                .NeedsFirstPrompt = false,
                .Caps = fixedCaps()};
  if (!a.loggedIn) i.CantCreateWhy = "Claude Code 未登录，请在电脑上运行 claude auth login 登录";
  return i;
}

std::vector<agent::Notice> Provider::Notices(const std::vector<agent::RowSnapshot>& rows) {
  Runtime::AuthState a = rt_->CachedAuthStatus();
  if (a.installed && a.loggedIn) return {};
  if (a.installed)
    return {{.ID = "claude-direct-login",
             .Scope = "agent:claude",
             .Level = "warn",
             .Text = "Claude Code 未登录，请在电脑上运行 claude auth login"}};
  bool any = std::any_of(rows.begin(), rows.end(),
                         [](const agent::RowSnapshot& r) { return isClaudeAgent(r.Agent) && !r.Fernhop; });
  if (!any) return {};
  return {{.ID = "claude-direct-missing",
           .Scope = "agent:claude",
           .Level = "warn",
           .Text = "未检测到 Claude Code，请先在电脑上安装"}};
}

std::vector<agent::Gone> Provider::StepLost(const std::vector<agent::RowSnapshot>& rows) {
  std::vector<alerts::State> states;
  for (const agent::RowSnapshot& r : rows) {
    if (!isClaudeAgent(r.Agent) || r.Fernhop) continue;
    states.push_back({.Session = r.Session,
                      .Title = r.Title,
                      .Status = r.Status,
                      .Live = r.Live,
                      .Ended = r.Ended,
                      .Compacted = r.Compacted,
                      .Reported = r.Reported});
  }
  return lost_.Step(true, states);
}

// --- Live stream and queue -------------------------------------------------------------------

void Provider::ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) {
  rt_->ClearFlushedStream(session, lastText, toolSeen);
}

agent::QueueState Provider::QueueState(std::string_view session) { return rt_->QueueState(session); }

agent::Outcome<agent::UnqueueRes> Provider::Requeue(const agent::Ctx&, std::string_view session, std::string_view id,
                                                    std::string_view text, bool sendNow) {
  if (sendNow) {
    if (auto f = rt_->SendNow(session, id, text)) return agent::Unexpected(*f);
    return agent::UnqueueRes{};
  }
  auto r = rt_->Unqueue(session, id, text);
  if (!r) return agent::Unexpected(r.error());
  return agent::UnqueueRes{.Text = r->Text};
}

std::optional<agent::StreamSnap> Provider::StreamSnap(std::string_view session) { return rt_->Stream(session); }

// --- Deleting ------------------------------------------------------------------------------------

Result<bool> Provider::DeleteSessionFiles(const agent::Ctx&, std::string_view session, std::string_view workspace) {
  return DeleteDirectSessionFiles(session, workspace);
}

}  // namespace vesk::claude
