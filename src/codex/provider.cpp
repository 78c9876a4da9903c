#include "codex/provider.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "agent/fail.h"
#include "base/strings.h"
#include "files/files.h"

namespace vesk::codex {

namespace {

constexpr auto kSyncTitleDeadline = std::chrono::seconds(5);
constexpr auto kWarmupModels = std::chrono::seconds(8);
const std::vector<std::string> kStandardEfforts = {"low", "medium", "high", "xhigh", "max", "ultra"};

agent::Fail mapped(const ClientError& err) {
  auto [code, msg] = ErrorStatus(err);
  return agent::NewFail(code, msg);
}

std::string lastElement(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool controlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

double unixMs(std::chrono::system_clock::time_point t) {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

agent::CheckCard fixedCard() {
  return {.Kind = "codex",
          .Name = "Codex",
          .Icon = "logos/openai.svg",
          .Summary = "OpenAI Codex CLI（直连官方 app-server）",
          .InstallCmd = "npm install -g @openai/codex"};
}

}  // namespace

const agent::Caps& Provider::Capabilities() {
  static const agent::Caps caps{
      .Attach = true, .Queue = true, .Compact = true, .Shell = true, .PromptOnCreate = true};
  return caps;
}

Provider::Provider(acpruntime::Host* host) : host_(host), rt_(std::make_unique<Runtime>()) {
  rt_->SetChangeHandler([this] { notifyHost(); });
  rt_->SetTitleHandler([this](std::string id, std::string name) { autoTitle(id, name); });
  rt_->SetStreamHandler([host] {
    if (host) host->PokeStream();
  });
  if (host_) {
    rt_->SetLogger([host](std::string line) { host->Log(line); });
    rt_->SetFileGate(host->Files(), [this](std::string id) { return workspaceFor(id); });
    rt_->SetSessionListFunc([host] { return host->List(); });
  }
  clikit::InstallSpec spec{
      .DisplayName = "Codex CLI",
      .BinName = "codex",
      .NPMPackage = "@openai/codex",
      .BrewCask = "codex",
      .NoManagerError = "未检测到 npm，请先安装 Node.js（https://nodejs.org）后再点重试，或手动安装 Codex CLI",
      .Spec = CodexBinSpec(),
      .Cache = &CodexBinCache()};
  clikit::InstallOptions opts{
      .OnChange = [this] { notifyHost(); },
      .OnInstalled =
          [this] {
            rt_->InvalidateModels();
            if (onInstalled_) onInstalled_();
          },
      .Log = [host](std::string_view line) {
        if (host) host->Log(std::string(line));
      }};
  inst_ = clikit::NewInstaller(std::move(spec), std::move(opts));
}

// The installer's task and the runtime's tasks call back into this object:
// both end here, before the members they use go.
Provider::~Provider() {
  inst_.reset();
  rt_.reset();
}

void Provider::notifyHost() {
  if (!host_) return;
  host_->Invalidate();
  host_->Poke();
}

agent::MaybeFail Provider::noRow(std::string_view session) {
  if (host_ && !host_->RowExists(session)) return agent::NewFail(404, "会话不存在");
  return std::nullopt;
}

bool Provider::isInstalled() const { return inst_ ? !inst_->FindBin().empty() : CodexInstalled(); }

std::string Provider::workspaceFor(const std::string& threadID) {
  sessions::List* list = host_ ? host_->List() : nullptr;
  if (!list) return "";
  auto e = list->Get(threadID);
  return e ? e->workspace : "";
}

void Provider::autoTitle(const std::string& threadID, const std::string& name) {
  sessions::List* list = host_ ? host_->List() : nullptr;
  if (threadID.empty() || name.empty() || !list) return;
  bool changed = false;
  auto st = list->Update([&](sessions::Entries& m) {
    auto it = m.find(threadID);
    if (it == m.end() || it->second.agent != "codex" || it->second.customTitle ||
        it->second.title == name)
      return false;
    it->second.title = name;
    changed = true;
    return true;
  });
  if (st && changed) notifyHost();
}

// ---- the contract -----------------------------------------------------------------

agent::MaybeFail Provider::Answer(const agent::Ctx& ctx, std::string_view session,
                                  std::string_view tool, const jsx::Value& answers) {
  if (auto f = noRow(session)) return f;
  if (auto st = rt_->Answer(ctx, session, tool, answers); !st) return mapped(st.error());
  return std::nullopt;
}

std::vector<std::string> Provider::BusyTitles(const TitleOf& title) {
  std::vector<std::string> out;
  for (const std::string& id : rt_->ActiveBusy()) {
    std::string t = title ? title(id) : "";
    out.push_back(t.empty() ? id : t);
  }
  return out;
}

agent::MaybeFail Provider::CanArchive(const sessions::Item& item) {
  auto [snap, live] = rt_->Snapshot(item.session);
  if (!live) return std::nullopt;
  if (snap.Status == "waiting") return agent::NewFail(409, "会话待确认，请先处理确认项");
  if (snap.Compacting) return agent::NewFail(409, "会话压缩中，请等待压缩完成后再归档");
  if (snap.Status == "busy") return agent::NewFail(409, "会话进行中，请等待回复完成后再归档");
  return std::nullopt;
}

bool Provider::CanSleep(const sessions::Item&, const agent::RowData& row) {
  return row.Live && row.Status == "idle" && !row.Compacting && rt_->Has(row.Session);
}

Status Provider::Close(const agent::Ctx&, const sessions::Item& item) {
  rt_->Close(item.session);
  return {};
}

agent::Collected Provider::Collect(const agent::Ctx&, const std::vector<sessions::Item>& all) {
  agent::Collected out;
  const std::map<std::string, Snap> snaps = rt_->Snapshots();
  const bool installed = isInstalled();
  for (const sessions::Item& it : all) {
    if (it.agent != "codex" || it.archived > 0) continue;
    agent::RowData row;
    row.Key = row.Session = it.session;
    row.Title = it.title.empty() ? lastElement(it.workspace) : it.title;
    row.Folder = lastElement(it.workspace);
    row.Workspace = it.workspace;
    if (host_) row.Branch = host_->BranchOf(it.workspace);
    row.Caps = Capabilities();
    row.Agent = "codex";
    row.Made = row.At = it.added;
    auto snap = snaps.find(it.session);
    row.Live = snap != snaps.end();
    if (!row.Live && host_) row.Opening = host_->IsOpening(it.session);
    row.CanOpen = installed && !row.Live;
    if (row.Live) {
      const Snap& s = snap->second;
      acpruntime::ApplyLiveFields(row, s.PID, s.Status, s.QueueCount, s.Ended, s.Stopped, s.Ask,
                                  s.WaitingFor,
                                  {.Compacting = s.Compacting, .Compacted = s.Compacted,
                                   .CompactedAt = s.CompactedAt},
                                  s.Changed, s.Usage(), false);
    } else {
      if (!installed) row.CantTypeWhy = "这台电脑上没有安装 Codex CLI，仅可查看";
      row.Usage = rt_->applySavedPrefsToDormant(
          it.session, mergeDormantUsage(UsageFromRollout(it.session), rt_->DormantUsage(it.session)));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::vector<commands::Command> Provider::Commands(const agent::Ctx& ctx, std::string_view,
                                                  std::string_view dir) {
  std::vector<commands::Command> base;
  commands::Models models;
  if (rt_->Models(ctx, models)) {
    base.push_back({.name = "model", .hint = "切换模型", .arg = "模型名", .title = "模型",
                    .options = models.models});
    base.push_back({.name = "effort", .hint = "调整推理强度", .arg = "强度", .title = "推理强度",
                    .scale = true, .options = models.efforts});
  }
  return rt_->SkillsCommands(ctx, dir, base);
}

agent::Outcome<agent::CreateRes> Provider::Create(const agent::Ctx& ctx, const agent::CreateReq& req) {
  const std::string workspace(jsx::Trim(req.Workspace)), prompt(jsx::Trim(req.Prompt)),
      name(jsx::Trim(req.Name)), model(jsx::Trim(req.Model)), parent(jsx::Trim(req.Parent));
  std::string effort(jsx::Trim(req.Effort));
  auto refuse = [](std::string msg) { return agent::Unexpected(agent::NewFail(400, std::move(msg))); };
  if (jsx::Len(workspace) > 1024 || !acpruntime::IsDir(workspace)) return refuse("文件夹不存在");
  if (!files::Eligible(workspace))
    return refuse("不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话");
  if (!parent.empty() && !(host_ ? host_->ValidSessionID(parent) : validThreadID(parent)))
    return refuse("父会话编号格式不正确");
  if (jsx::Len(prompt) > 50000) return refuse("第一句话最多 5 万字");
  if (jsx::Len(name) > 60 || controlChar(name) || jsx::Len(model) > 100 || controlChar(model))
    return refuse("会话名或模型名不正确");
  if (!effort.empty()) {
    effort = AsciiLower(effort);
    if (std::ranges::find(kStandardEfforts, effort) == kStandardEfforts.end() &&
        !rt_->validEffort(ctx, effort)) {
      std::string known;
      for (const auto& e : rt_->knownEfforts()) known += (known.empty() ? "" : "、") + e;
      return refuse("推理强度只能是 " + known);
    }
  }
  std::error_code ec;
  auto real = std::filesystem::canonical(workspace, ec);
  const std::string folder = ec ? workspace : real.string();
  auto [title, custom] = acpruntime::InitialTitle(name, prompt, folder);
  // The service passes "0" for what an agent of an asking session creates.
  const bool skip = agent::SkipsPermissions(req.SkipPermissions);
  sessions::List* list = host_ ? host_->List() : nullptr;

  Runtime::createResult made = rt_->Create(ctx, folder, model, effort, prompt, {}, skip, req.Fast);
  if (made.id.empty())
    return agent::Unexpected(made.err ? mapped(*made.err) : agent::NewFail(500, "Codex 未返回会话编号"));

  std::string storeModel = model, storeEffort = effort;
  std::optional<bool> storeFast;
  if (auto prefs = rt_->effectivePrefs(made.id); prefs.found) {
    if (!prefs.prefs.model.empty()) storeModel = prefs.prefs.model;
    if (!prefs.prefs.model.empty() || !prefs.prefs.effort.empty()) storeEffort = prefs.prefs.effort;
    if (req.Fast || prefs.prefs.fast) storeFast = prefs.prefs.fast;
  } else if (req.Fast) {
    storeFast = true;
  }
  if (list) {
    sessions::Entry e{.title = title,
                      .workspace = folder,
                      .parent = parent,
                      .added = unixMs(std::chrono::system_clock::now()),
                      .agent = "codex",
                      .skipPermissions = skip,
                      .requirePermissions = !skip,
                      .customTitle = custom,
                      .model = storeModel,
                      .effort = storeEffort,
                      .fast = storeFast};
    auto saved = list->Update([&](sessions::Entries& m) {
      m[made.id] = e;
      return true;
    });
    // A live thread without an entry would be lost from every list.
    if (!saved) {
      rt_->Close(made.id);
      return agent::Unexpected(agent::NewFail(500, "会话列表保存失败：" + saved.error().message));
    }
  }
  if (custom && !title.empty())
    (void)rt_->SyncTitle(agent::Ctx::Background().WithTimeout(kSyncTitleDeadline), made.id, title);
  if (host_) {
    if (!req.Admin) host_->MarkTouched(made.id);
    host_->Invalidate();
  }
  if (made.err) return agent::Unexpected(mapped(*made.err));
  return agent::CreateRes{.Session = made.id, .Model = model, .Effort = AsciiLower(effort)};
}

agent::Info Provider::Info(const agent::Ctx&) {
  if (!isInstalled()) return {};
  const bool in = rt_->CachedLoggedIn();
  return {.Kind = "codex",
          .Name = "Codex",
          .Icon = "logos/openai.svg",
          .CanCreate = in,
          .CantCreateWhy = in ? "" : "Codex 未登录，请在电脑端 Vesk 中登录或运行 codex login",
          .CreateNote = "由 Vesk 直连官方 codex app-server 托管运行",
          .Caps = Capabilities()};
}

agent::MaybeFail Provider::Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) {
  if (auto f = noRow(session)) return f;
  if (auto st = rt_->Key(ctx, session, key); !st) return mapped(st.error());
  return std::nullopt;
}

std::optional<commands::Models> Provider::Models(const agent::Ctx& ctx) {
  commands::Models out;
  if (!rt_->Models(ctx, out)) return std::nullopt;
  return out;
}

void Provider::OnArchive(const agent::Ctx&, const sessions::Item& item) { rt_->Close(item.session); }

agent::MaybeFail Provider::OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) {
  if (!isInstalled()) return std::nullopt;
  auto st = rt_->Unarchive(ctx, item.session);
  if (st) return std::nullopt;
  std::string low = AsciiLower(st.error().message());
  for (std::string_view fine : {"not archived", "not currently archived", "no archived", "already unarchived"})
    if (low.find(fine) != std::string::npos) return std::nullopt;
  return mapped(st.error());
}

agent::MaybeFail Provider::Open(const agent::Ctx& ctx, const sessions::Item& item, bool) {
  if (auto f = noRow(item.session)) return f;
  std::function<void()> release = host_ ? host_->HoldSession(item.session) : nullptr;
  agent::MaybeFail out = wake(ctx, item.session);
  if (release) release();
  return out;
}

agent::MaybeFail Provider::wake(const agent::Ctx& ctx, std::string_view session) {
  const std::string id(session);
  if (!validThreadID(id)) return agent::NewFail(400, "会话编号格式不正确");
  if (rt_->Has(id)) return std::nullopt;
  sessions::List* list = host_ ? host_->List() : nullptr;
  std::optional<sessions::Entry> e = list ? list->Get(id) : std::nullopt;
  if (!e || e->agent != "codex") return agent::NewFail(404, "会话不存在");
  if (e->archived > 0) return agent::NewFail(409, "会话已归档，请先恢复");
  if (!e->workspace.empty() && !acpruntime::IsDir(e->workspace))
    return agent::NewFail(410, agent::MissingWorkspaceMsg(e->workspace));
  host_->MarkOpening(id, 1);
  host_->Invalidate();
  auto st = rt_->Resume(ctx, id, e->workspace, "", "", !e->requirePermissions);
  agent::MaybeFail out;
  if (!st) out = mapped(st.error());
  host_->MarkOpening(id, -1);
  host_->Invalidate();
  return out;
}

std::vector<usage::ProviderQuota> Provider::Quotas(const agent::Ctx& ctx,
                                                   const std::vector<agent::RowData>& rows) {
  if (!rows.empty() || rt_->CachedLoggedIn()) return rt_->Quotas(ctx);
  return rt_->CachedQuotas(ctx);
}

std::optional<usage::ProviderQuota> Provider::RowQuota(const agent::RowData&,
                                                       const std::vector<usage::ProviderQuota>& quotas) {
  for (const auto& q : quotas)
    if (q.Provider == "openai") return q;
  return std::nullopt;
}

agent::Outcome<agent::SendRes> Provider::Send(const agent::Ctx& ctx, std::string_view session,
                                              const agent::SendMsg& msg) {
  if (auto f = noRow(session)) return agent::Unexpected(*f);
  if (!rt_->Has(session))
    if (auto f = wake(ctx, session)) return agent::Unexpected(*f);
  auto send = [&] {
    return rt_->sendInternal(ctx, session, msg.Text, msg.Now || msg.Force, false, msg.Parts, nullptr);
  };
  auto r = send();
  // A recycle after a login change may have closed the thread since: it is
  // opened again, once.
  if (!r && ErrorStatus(r.error()) == std::pair<int, std::string>{409, "会话未打开"} && !rt_->Has(session)) {
    if (auto f = wake(ctx, session)) return agent::Unexpected(*f);
    r = send();
  }
  if (!r) return agent::Unexpected(mapped(r.error()));
  return agent::SendRes{.Text = msg.Text, .Queued = r->queued, .HasQueued = true,
                        .ID = r->queued ? r->id : ""};
}

std::vector<agent::Gone> Provider::StepLost(const std::vector<agent::RowSnapshot>& rows) {
  std::vector<alerts::State> states;
  for (const agent::RowSnapshot& r : rows)
    if (r.Agent == "codex") states.push_back(alerts::StateOf(r));
  return lost_.Step(true, states);
}

Status Provider::SyncTitle(std::string_view session, std::string_view, std::string_view title) {
  auto st = rt_->SyncTitle(agent::Ctx::Background().WithTimeout(kSyncTitleDeadline), session, title);
  if (!st) return std::unexpected(st.error().err);
  return {};
}

void Provider::Warmup(bool hasSessions) {
  if (!isInstalled()) return;
  rt_->TriggerAccountRefresh();
  if (hasSessions) rt_->WarmModels(kWarmupModels);
}

// ---- history ------------------------------------------------------------------------

std::string Provider::MentionBytes(const agent::Ctx& ctx, std::string_view session) {
  return rt_->MentionBytes(ctx, session);
}
agent::ItemRef Provider::Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) {
  return rt_->Origin(ctx, session, child);
}
Result<agent::ImageBytes> Provider::ReadImage(const agent::Ctx& ctx, std::string_view session,
                                              std::string_view itemID, int index) {
  return rt_->ReadImage(ctx, session, itemID, index);
}
Result<agent::Follow> Provider::ReadNew(const agent::Ctx& ctx, std::string_view session, int64_t offset) {
  return rt_->ReadNew(ctx, session, offset);
}
Result<transcript::Page> Provider::ReadPage(const agent::Ctx& ctx, std::string_view session, int64_t before,
                                            int limit) {
  return rt_->ReadPage(ctx, session, before, limit);
}
std::vector<transcript::Item> Provider::RecentItems(const agent::Ctx& ctx, std::string_view session, int count) {
  return rt_->RecentItems(ctx, session, count);
}
Result<agent::HistoryProvider::SubPage> Provider::SubagentPage(const agent::Ctx& ctx, std::string_view session,
                                                               std::string_view agent, int64_t before,
                                                               int64_t after) {
  return rt_->SubagentPage(ctx, session, agent, before, after);
}
std::vector<transcript::Agent> Provider::Subagents(const agent::Ctx& ctx, std::string_view session) {
  return rt_->Subagents(ctx, session);
}
Result<std::vector<transcript::Edit>> Provider::TurnEdits(const agent::Ctx& ctx, std::string_view session,
                                                          std::string_view agent, int64_t from, int64_t to) {
  return rt_->TurnEdits(ctx, session, agent, from, to);
}
Result<agent::RecordImageSource> Provider::ProbeImage(const agent::Ctx& ctx, std::string_view session,
                                                      std::string_view itemID, int index) {
  return rt_->ProbeImage(ctx, session, itemID, index);
}
std::vector<transcript::Item> Provider::CachedPreviewItems(std::string_view session) {
  return rt_->CachedTailItems(session, 24);
}

// ---- live stream and queue ----------------------------------------------------------------

void Provider::ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) {
  rt_->ClearFlushedStream(session, lastText, toolSeen);
}
agent::QueueState Provider::QueueState(std::string_view session) { return rt_->QueueState(session); }
agent::Outcome<agent::UnqueueRes> Provider::Requeue(const agent::Ctx& ctx, std::string_view session,
                                                    std::string_view id, std::string_view text,
                                                    bool sendNow) {
  if (auto f = noRow(session)) return agent::Unexpected(*f);
  if (sendNow) {
    if (auto st = rt_->SendNow(ctx, session, id, text); !st) return agent::Unexpected(mapped(st.error()));
    return agent::UnqueueRes{};
  }
  auto r = rt_->Unqueue(session, id, text);
  if (!r) return agent::Unexpected(mapped(r.error()));
  return agent::UnqueueRes{.Text = r->Text};
}
std::optional<agent::StreamSnap> Provider::StreamSnap(std::string_view session) { return rt_->Stream(session); }

agent::Outcome<agent::ModelConfigRes> Provider::SetModelConfig(const agent::Ctx& ctx, std::string_view session,
                                                               const agent::ModelConfigReq& req) {
  if (auto f = noRow(session)) return agent::Unexpected(*f);
  auto r = rt_->SetModelConfig(ctx, session, req);
  if (!r) return agent::Unexpected(r.error());
  if (host_) host_->Invalidate();
  return *r;
}

Result<std::vector<agent::DiscoveredSession>> Provider::Discover(const agent::Ctx& ctx) {
  auto r = rt_->Discover(ctx);
  if (!r) return std::unexpected(r.error().err);
  return *r;
}

Result<bool> Provider::DeleteSessionFiles(const agent::Ctx&, std::string_view session, std::string_view) {
  auto moved = DeleteRolloutFiles(session);
  rt_->dropHistory(std::string(TrimSpace(session)));
  return moved;
}

// ---- the check card ---------------------------------------------------------------------

agent::CheckCard Provider::PassiveCheckCard() {
  clikit::InstallState state = inst_ ? inst_->State() : clikit::InstallState{};
  const bool installed = state.Phase != "working" && isInstalled();
  agent::CheckCard c = fixedCard();
  c.Installed = installed;
  c.LoggedIn = installed && rt_->PassiveLoggedIn();
  c.Disabled = true;
  c.Status = "未接入";
  c.Extra.Set("install", jsx::Value(state.ToJSON()));
  c.Extra.Set("disabled", true);
  return c;
}

agent::CheckCard Provider::CheckCard(const agent::Ctx& ctx) {
  clikit::InstallState state = inst_ ? inst_->State() : clikit::InstallState{};
  const bool working = state.Phase == "working";
  const bool installed = !working && isInstalled();
  if (installed && state.Phase == "failed")
    state = {.Phase = "done", .Method = state.Method, .Progress = 1, .UpdatedAt = state.UpdatedAt};
  const bool in = installed && rt_->LoggedIn(ctx);
  agent::CheckCard c = fixedCard();
  c.Installed = installed;
  c.LoggedIn = in;
  c.Status = working ? "正在安装" : !installed ? "未安装" : in ? "已就绪" : "未登录";
  c.Extra.Set("install", jsx::Value(state.ToJSON()));
  if (installed) c.Extra.Set("canLogout", true);
  if (installed && !in)
    if (std::string link = rt_->ActiveLoginURL(); !link.empty()) {
      c.Extra.Set("loginUrl", link);
      c.Extra.Set("authUrl", link);
    }
  c.Steps = {{.ID = "install",
              .Title = "安装 Codex CLI",
              .Level = installed ? "ok" : "bad",
              .Status = working ? "正在安装" : installed ? "已安装" : "未安装"},
             {.ID = "login",
              .Title = "登录 OpenAI / ChatGPT 账号",
              .Level = in ? "ok" : "bad",
              .Status = in ? "已登录" : "未登录"}};
  if (!installed) c.Actions = {{.Label = "安装", .Action = "install"}};
  else if (!in) c.Actions = {{.Label = "登录", .Action = "login"}};
  return c;
}

agent::Outcome<agent::CheckCard> Provider::CheckAction(const agent::Ctx& ctx, std::string_view action) {
  return CheckActionWithMode(ctx, action, "system");
}

agent::Outcome<agent::CheckCard> Provider::CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                               std::string_view mode) {
  if (action == "login") {
    auto link = rt_->StartLoginWithMode(ctx, mode);
    if (!link) return agent::Unexpected(mapped(link.error()));
    agent::CheckCard c = CheckCard(ctx);
    if (!link->empty()) {
      c.Extra.Set("loginUrl", *link);
      c.Extra.Set("authUrl", *link);
    }
    return c;
  }
  if (action == "logout") {
    if (auto st = rt_->Logout(ctx); !st) return agent::Unexpected(mapped(st.error()));
    return CheckCard(ctx);
  }
  if (action == "install") {
    if (inst_) (void)inst_->Start();
    return CheckCard(ctx);
  }
  if (action == "refresh") {
    (void)ForceRefreshAuth(ctx);
    return CheckCard(ctx);
  }
  return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
}

bool Provider::ForceRefreshAuth(const agent::Ctx& ctx) {
  ResetBinCache();
  if (!isInstalled()) return false;
  if (inst_) inst_->ResetInstalled();
  const bool before = rt_->PassiveLoggedIn();
  auto [closed, marked] = rt_->RecycleIfAuthChanged();
  const bool recycled = closed > 0 || marked > 0;
  if (recycled) rt_->clearMetaCaches(false);
  const bool after = rt_->RefreshAccount(ctx);
  const bool changed = before != after || recycled;
  if (changed && after) rt_->RefreshAfterLoginAsync();
  else if (after && rt_->NeedsRateLimitsRefresh()) rt_->RefreshRateLimitsNow();
  if (changed) rt_->notifyChange();
  return changed;
}

}  // namespace vesk::codex
