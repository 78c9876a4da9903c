// The shared provider operations of ACP agents.
#include "acpruntime/provider.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "acpruntime/internal.h"
#include "alerts/errortext.h"
#include "commands/models.h"
#include "files/files.h"

namespace vesk::acpruntime {

// Connects the runtime to the host. The callbacks hold the host pointer and not this object, so
// the host must outlive their use by the runtime, and each one tolerates a null host.
ProviderBase::ProviderBase(ProviderSpec spec, acpruntime::Host* host, Runtime* rt)
    : spec_(std::move(spec)), host_(host), rt_(rt) {
  if (!rt_) return;
  rt_->BindSessionListFunc([host] { return host ? host->List() : nullptr; });
  rt_->SetStreamHandler([host] {
    if (host) host->PokeStream();
  });
  rt_->SetLogger([host](const std::string& line) {
    if (host) host->Log(line);
  });
}

const agent::Caps& AcpProvider::Capabilities() {
  static const agent::Caps caps{
      .Attach = true, .Queue = true, .Compact = true, .Shell = true, .PromptOnCreate = true};
  return caps;
}

std::function<void()> ChangeNotifier(acpruntime::Host* host) {
  return [host] {
    if (!host) return;
    host->Invalidate();
    host->Poke();
  };
}

// Without a host there is no row to check, and the request goes on.
agent::MaybeFail ProviderBase::noRow(std::string_view session) {
  if (host_ && !host_->RowExists(session)) return agent::NewFail(404, "会话不存在");
  return std::nullopt;
}

// The agent's own mapping wins if it has one. Otherwise an error that carries a status keeps it,
// and a plain one becomes a 500 with its text passed through ErrorText.
agent::Fail ProviderBase::mapErr(const RuntimeError& err) const {
  if (spec_.ErrorStatus) {
    auto [code, msg] = spec_.ErrorStatus(err);
    return agent::NewFail(code, msg);
  }
  if (err.IsFail()) return err.AsFail();
  return agent::NewFail(500, alerts::ErrorText(err.msg));
}

agent::MaybeFail ProviderBase::Answer(const agent::Ctx&, std::string_view session, std::string_view,
                                      const jsx::Value& answers) {
  if (auto f = noRow(session)) return f;
  if (auto st = rt_->Answer(session, answers); !st) return mapErr(st.error());
  return std::nullopt;
}

std::vector<std::string> ProviderBase::BusyTitles(const agent::Provider::TitleOf& title) {
  std::vector<std::string> out;
  if (!rt_) return out;
  for (const std::string& id : rt_->ActiveBusy()) {
    // A session without a title is listed by its id, so a busy session is not dropped from the
    // list.
    std::string t = title ? title(id) : "";
    out.push_back(t.empty() ? id : t);
  }
  return out;
}

agent::MaybeFail ProviderBase::CanArchive(const sessions::Item& item) {
  if (!rt_) return std::nullopt;
  auto snap = rt_->Snapshot(item.session);
  // A session the runtime does not hold has no running work to protect, so it may be archived.
  if (!snap) return std::nullopt;
  return agent::ArchiveBlock(true, snap->Status, snap->Compaction.Compacting);
}

Status ProviderBase::Close(const agent::Ctx&, const sessions::Item& item) {
  if (!rt_) return {};
  if (auto st = rt_->Close(item.session); !st) return Fail(Code::kUnknown, st.error().msg);
  return {};
}

agent::MaybeFail ProviderBase::Key(const agent::Ctx&, std::string_view session,
                                   std::string_view key) {
  if (auto f = noRow(session)) return f;
  if (auto st = rt_->Key(session, key); !st) return mapErr(st.error());
  return std::nullopt;
}

agent::MaybeFail ProviderBase::Open(const agent::Ctx&, const sessions::Item& item, bool) {
  if (auto f = noRow(item.session)) return f;
  // The hold spans the whole wake and is released on failure as well, because Wake reports errors
  // by value and does not leave early.
  std::function<void()> release = host_ ? host_->HoldSession(item.session) : nullptr;
  agent::MaybeFail f = Wake(item.session);
  if (release) release();
  return f;
}

agent::Outcome<agent::SendRes> ProviderBase::Send(const agent::Ctx&, std::string_view session,
                                                  const agent::SendMsg& msg) {
  if (auto f = noRow(session)) return agent::Unexpected(*f);
  // A session known to the list but not open is resumed first, so a message can be sent to it
  // directly.
  if (!rt_->Has(session)) {
    if (auto f = Wake(session)) return agent::Unexpected(*f);
  }
  auto r = rt_->Send(std::string(session), msg);
  if (!r) return agent::Unexpected(mapErr(r.error()));
  // The id is given only for a queued message, the one kind that can still be taken back.
  return agent::SendRes{
      .Text = msg.Text, .Queued = r->Queued, .HasQueued = true, .ID = r->Queued ? r->ID : ""};
}

std::vector<agent::Gone> ProviderBase::StepLost(const std::vector<agent::RowSnapshot>& rows) {
  std::vector<alerts::State> states;
  for (const agent::RowSnapshot& r : rows) {
    // Rows of other agents are skipped, so the tracker follows only sessions of this provider's
    // kind.
    if (r.Agent == spec_.Kind) states.push_back(alerts::StateOf(r));
  }
  return lost_.Step(true, states);
}

void ProviderBase::ClearFlushedStream(std::string_view session, std::string_view text, bool force) {
  if (rt_ && rt_->Has(session)) rt_->ClearFlushedStream(session, text, force);
}

agent::QueueState ProviderBase::QueueState(std::string_view session) {
  if (rt_ && rt_->Has(session)) return rt_->QueueState(session);
  return {};
}

agent::Outcome<agent::UnqueueRes> ProviderBase::Requeue(const agent::Ctx&, std::string_view session,
                                                        std::string_view id, std::string_view text,
                                                        bool now) {
  if (auto f = noRow(session)) return agent::Unexpected(*f);
  // Sending now returns an empty result; only taking a message back returns its text, for the
  // caller to put back in the input.
  if (now) {
    if (auto st = rt_->SendNow(session, id, text); !st)
      return agent::Unexpected(mapErr(st.error()));
    return agent::UnqueueRes{};
  }
  auto r = rt_->Unqueue(session, id, text);
  if (!r) return agent::Unexpected(mapErr(r.error()));
  return agent::UnqueueRes{.Text = r->Text};
}

// No value means the session is not open, which differs from an open session whose stream is
// empty.
std::optional<agent::StreamSnap> ProviderBase::StreamSnap(std::string_view session) {
  if (!rt_ || !rt_->Has(session)) return std::nullopt;
  return rt_->Stream(session);
}

void ProviderBase::NotifyChange() {
  if (!host_) return;
  host_->Invalidate();
  host_->Poke();
}

void ProviderBase::Log(const std::string& line) {
  if (host_) host_->Log(line);
}

// Opens a listed session in the runtime. The cheap checks come first, each with its own status:
// 400 for a malformed id, 404 for an unknown one, 409 for an archived one and 410 for a missing
// folder.
agent::MaybeFail ProviderBase::Wake(std::string_view session) {
  const std::string id(session);
  if (!spec_.ValidID || !spec_.ValidID(id)) return agent::NewFail(400, "会话编号格式不正确");
  // An open session is done at once, without looking at the list.
  if (rt_->Has(id)) return std::nullopt;
  sessions::List* list = List();
  if (!list) return agent::NewFail(404, "会话不存在");
  std::optional<sessions::Entry> e = list->Get(id);
  // An entry of another agent counts as not found, since this runtime could not resume it.
  if (!e || e->agent != spec_.Kind) return agent::NewFail(404, "会话不存在");
  if (e->archived > 0) return agent::NewFail(409, "会话已归档，请先恢复");
  // An entry with no workspace passes unless the agent requires a folder; one that names a folder
  // must still have it on disk.
  if ((spec_.RequireWorkspaceDir || !e->workspace.empty()) && !IsDir(e->workspace)) {
    return agent::NewFail(410, agent::MissingWorkspaceMsg(e->workspace));
  }
  // Paired with the -1 below. There is no return between them, so a failed resume cannot leave the
  // row marked as opening.
  host_->MarkOpening(id, 1);
  host_->Invalidate();
  sessions::Item item;
  static_cast<sessions::Entry&>(item) = *e;
  item.session = id;
  const bool skip = spec_.SkipPermForEntry ? spec_.SkipPermForEntry(item) : false;
  auto st = rt_->Resume(id, e->workspace, skip);
  agent::MaybeFail out;
  if (!st) {
    out = mapErr(st.error());
  } else {
    host_->Invalidate();
  }
  host_->MarkOpening(id, -1);
  host_->Invalidate();
  return out;
}

// Returns whether the title was changed, and the user's own title if that one was kept. An entry
// of another agent, or one that already has this title, gives false and an empty string.
std::pair<bool, std::string> ProviderBase::AutoTitle(std::string_view session,
                                                     std::string_view title) {
  sessions::List* list = List();
  if (session.empty() || title.empty() || !list) return {false, ""};
  bool changed = false;
  std::string kept;
  auto st = list->Update([&](sessions::Entries& m) {
    auto it = m.find(session);
    if (it == m.end() || it->second.agent != spec_.Kind) return false;
    // A title the user chose is not overwritten; it is handed back so the caller can see what
    // stands.
    if (it->second.customTitle) {
      kept = it->second.title;
      return false;
    }
    if (it->second.title == title) return false;
    it->second.title = title;
    changed = true;
    return true;
  });
  // The flag was set inside the callback, before the outcome of the save was known, so a failed
  // save has to take it back.
  if (!st) changed = false;
  if (changed) NotifyChange();
  return {changed, kept};
}

namespace {

bool controlChar(std::string_view s) {
  // Read as unsigned, because the bytes of non-ASCII characters could be negative as char and
  // would then pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The longest prefix of whole characters with at most `max` UTF-16 units.
std::string cutUnits(std::string_view s, size_t max) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    // The first byte gives the length in UTF-8. Four-byte characters take two UTF-16 units, so
    // with 29 of 30 used an emoji would make 31 and is left out whole, not split.
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    const size_t u = len == 4 ? 2 : 1;
    if (units + u > max) break;
    units += u;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string lastElement(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Picks the name, then the first line of the prompt, then the folder's name. The flag is true only
// for a given name; stored as customTitle, it keeps AutoTitle from replacing it.
std::pair<std::string, bool> InitialTitle(std::string_view name, std::string_view prompt,
                                          std::string_view folder) {
  if (std::string_view n = jsx::Trim(name); !n.empty()) return {std::string(n), true};
  if (!prompt.empty()) {
    std::string_view line = jsx::Trim(prompt.substr(0, prompt.find('\n')));
    std::string t(line);
    // The ellipsis comes on top of the limit: 40 ASCII letters become the first 30 and "…".
    if (jsx::Len(line) > 30) t = cutUnits(line, 30) + "…";
    if (!t.empty()) return {t, false};
  }
  return {lastElement(folder), false};
}

// stat follows links, so a link to a folder counts as one.
bool IsDir(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trims and checks a request before any session exists, so a refusal leaves nothing to undo. The
// first failing check decides the message.
agent::Outcome<CreateArgs> ProviderBase::ValidateCreate(const agent::CreateReq& req) {
  CreateArgs a;
  a.Workspace = jsx::Trim(req.Workspace);
  a.Prompt = jsx::Trim(req.Prompt);
  a.Name = jsx::Trim(req.Name);
  a.Model = jsx::Trim(req.Model);
  a.Effort = jsx::Trim(req.Effort);
  a.Parent = jsx::Trim(req.Parent);
  auto refuse = [](std::string msg) {
    return agent::Unexpected(agent::NewFail(400, std::move(msg)));
  };
  // The length is tested first, so an overlong path does not reach the file system.
  if (jsx::Len(a.Workspace) > 1024 || !IsDir(a.Workspace)) return refuse("文件夹不存在");
  if (!files::Eligible(a.Workspace))
    return refuse("不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话");
  if (!a.Parent.empty()) {
    // Without a host the agent's own check is used, and if there is none a parent is refused.
    const bool ok =
        host_ ? host_->ValidSessionID(a.Parent) : (spec_.ValidID && spec_.ValidID(a.Parent));
    if (!ok) return refuse("父会话编号格式不正确");
  }
  if (jsx::Len(a.Prompt) > 50000) return refuse("首条消息不能超过 5 万字");
  if (jsx::Len(a.Name) > 60 || controlChar(a.Name) || jsx::Len(a.Model) > 100 ||
      controlChar(a.Model)) {
    return refuse("会话名或模型名不正确");
  }
  std::error_code ec;
  // The error code form does not throw; if the path cannot be resolved, the trimmed one is used.
  // Title and session both take the resolved path, so a link shows the name of its target.
  auto real = std::filesystem::canonical(a.Workspace, ec);
  a.RealWorkspace = ec ? a.Workspace : real.string();
  std::tie(a.Title, a.CustomTitle) = InitialTitle(a.Name, a.Prompt, a.RealWorkspace);
  return a;
}

bool ProviderBase::CreateSkipsPermissions(const agent::CreateReq& req) {
  return agent::SkipsPermissions(req.SkipPermissions);
}

// Stores the entry of a session that is already running. If the save fails, the session is closed
// again, so it does not run on without a row in the list.
agent::MaybeFail ProviderBase::RecordCreated(const std::string& session, const sessions::Entry& entry) {
  sessions::List* list = List();
  if (!list) return std::nullopt;
  auto saved = list->Update([&](sessions::Entries& m) {
    m[session] = entry;
    return true;
  });
  if (saved) return std::nullopt;
  if (rt_) (void)rt_->Close(session);
  return agent::NewFail(500, "会话列表保存失败：" + saved.error().message);
}

// Creates the session, works out its model and effort, then records it. The runtime can return an
// id together with an error: the session then exists and is recorded, and the error is reported at
// the end.
agent::Outcome<ProviderBase::Created> ProviderBase::CreateSession(
    const agent::CreateReq& req, const CreateArgs& a, const std::string& effort, bool skip,
    const PrefsFn& requested, const std::function<void(const std::string& id)>& stored) {
  auto [id, err] = rt_->Create(a.RealWorkspace, a.Model, effort, a.Prompt, {}, skip);
  if (id.empty())
    return agent::Unexpected(
        mapErr(err.value_or(RuntimeError::Plain("agent returned no session id"))));

  Created out{.Session = id};
  // The runtime's saved choice comes first. If there is none and a model or effort was asked for,
  // the live snapshot is used, and failing that whatever requested makes of the two values. With
  // nothing asked for, both stay empty.
  if (auto saved = rt_->SavedModelPrefs(id)) {
    out.Model = saved->Model;
    out.Effort = saved->Effort;
  } else if (!a.Model.empty() || !effort.empty()) {
    std::optional<Snap> s = rt_->Snapshot(id);
    if (s && (!s->ModelID.empty() || !s->Effort.empty())) {
      out.Model = s->ModelID;
      out.Effort = s->Effort;
    } else {
      std::tie(out.Model, out.Effort) = requested(a.Model, effort);
    }
  }
  // The two permission flags are opposites, so the entry states the choice outright in both cases.
  sessions::Entry e{.title = a.Title,
                    .workspace = a.RealWorkspace,
                    .parent = a.Parent,
                    .added = nowMs(),
                    .agent = spec_.Kind,
                    .skipPermissions = skip,
                    .requirePermissions = !skip,
                    .customTitle = a.CustomTitle,
                    .model = out.Model,
                    .effort = out.Effort};
  // Comes before the preferences and the callback, so neither is left behind for a session whose
  // entry could not be saved.
  if (auto f = RecordCreated(id, e)) return agent::Unexpected(*f);
  if (!out.Model.empty() || !out.Effort.empty()) rt_->RecordModelPrefs(id, out.Model, out.Effort);
  if (stored) stored(id);
  if (host_) {
    // Sessions created through an admin request are not marked as touched.
    if (!req.Admin) host_->MarkTouched(id);
    host_->Invalidate();
  }
  // Reported only now, so the caller sees the error while the session keeps its row.
  if (err) return agent::Unexpected(mapErr(*err));
  return out;
}

// Fills the part of a row that does not depend on the runtime. The time of last change starts as
// the time added, and ApplyLiveFields may move it later.
agent::RowData ProviderBase::BaseRow(const std::string& session, std::string_view title,
                                     const std::string& folder, double added, bool live) {
  agent::RowData row;
  row.Key = row.Session = session;
  row.Title = title.empty() ? lastElement(folder) : std::string(title);
  row.Folder = lastElement(folder);
  row.Workspace = folder;
  if (host_) row.Branch = host_->BranchOf(folder);
  row.Caps = spec_.Caps;
  row.Agent = spec_.Kind;
  row.Made = row.At = added;
  row.Live = live;
  // Asked only for a session that is not live, as an open one is past opening.
  if (!live && host_) row.Opening = host_->IsOpening(session);
  return row;
}

std::pair<std::string, std::string> ProviderBase::ModelPrefsOf(const std::string& session,
                                                               const sessions::Entry* entry) {
  // Declared out here because entry may point into it until the end of the function.
  std::optional<sessions::Entry> listed;
  if (!entry)
    if (sessions::List* list = List(); list && (listed = list->Get(session))) entry = &*listed;
  // The pair is taken from one source: an entry with only an effort returns an empty model and
  // does not borrow one from the runtime.
  if (entry && (!entry->model.empty() || !entry->effort.empty())) return {entry->model, entry->effort};
  if (rt_)
    if (auto p = rt_->SavedModelPrefs(session)) return {p->Model, p->Effort};
  return {"", ""};
}

std::optional<usage::Usage> BuildUsage(std::string_view modelID, std::string_view raw,
                                       std::string_view effort, int64_t used, int64_t size,
                                       const NormalizeFn& normalize) {
  // Effort or used tokens alone do not make a usage; without a model name or a window size there
  // is nothing to show.
  if (modelID.empty() && raw.empty() && size == 0) return std::nullopt;
  commands::ModelName n =
      normalize ? normalize(modelID, raw) : commands::NormalizeModel(modelID, raw);
  usage::Usage u{.Provider = n.provider, .Model = n.label, .Effort = std::string(effort)};
  // A size of 0 leaves the context unset and avoids dividing by it. With 50000 of 200000 used the
  // share is 25; more than the size is held at 100, while Tokens keeps the real count.
  if (size > 0) {
    double pct =
        used > 0 ? std::round(static_cast<double>(used) * 100.0 / static_cast<double>(size)) : 0;
    u.Context = usage::Context{.Used = std::clamp(pct, 0.0, 100.0),
                               .Size = static_cast<double>(size),
                               .Tokens = static_cast<double>(used)};
  }
  return u;
}

// Built-in commands keep their place at the front and win over advertised ones of the same name.
// The result contains compact whether or not anyone supplied it.
std::vector<commands::Command> MergeAvailableCommands(
    const std::vector<commands::Command>& builtin,
    const std::vector<acp::AvailableCommand>& advertised) {
  std::vector<commands::Command> out = builtin;
  std::set<std::string> names;
  for (const auto& c : builtin) names.insert(c.name);
  bool compact = names.contains("compact");
  for (const acp::AvailableCommand& a : advertised) {
    std::string name(jsx::Trim(a.name));
    if (name.starts_with("/")) name.erase(0, 1);
    // The insert both tests and records the name, so a later duplicate is dropped too. The slash
    // is gone by now, which makes "/plan" and "plan" the same command.
    if (name.empty() || !names.insert(name).second) continue;
    commands::Command c{.name = name, .hint = a.description};
    // An advertised compact gets the standard hint and the run flag in place of the agent's
    // description, the same as the one added below.
    if (name == "compact") {
      c.hint = "压缩会话，释放上下文";
      c.run = true;
      compact = true;
    }
    out.push_back(std::move(c));
  }
  if (!compact) out.push_back({.name = "compact", .hint = "压缩会话，释放上下文", .run = true});
  return out;
}

void ApplyLiveFields(agent::RowData& row, int pid, std::string_view status, int queued, bool ended,
                     std::string_view stopped, const std::optional<agent::Ask>& ask,
                     std::string_view waitingFor, const Compaction& compaction,
                     std::chrono::system_clock::time_point changed,
                     const std::optional<usage::Usage>& usage, bool keepLater) {
  // A default time point means no change was recorded, and the row keeps its time.
  if (changed != std::chrono::system_clock::time_point{}) {
    const double at = static_cast<double>(unixMs(changed));
    // With keepLater, a row at 2000 stays there when the change was at 1500; without it the row
    // goes back to 1500.
    if (!keepLater || at > row.At) row.At = at;
  }
  if (pid > 0) row.Pid = pid;
  row.CanType = true;
  row.Status = status.empty() ? "idle" : std::string(status);
  // A busy session, or an idle one with messages left over, can take back and send now. A waiting
  // one can only take back, matching the refusal in Runtime::SendNow. Idle with an empty queue
  // sets no keys.
  if (row.Status == "busy") {
    row.Queue = agent::QueueKeys{.TakeBack = true, .SendNow = true};
  } else if (row.Status == "waiting") {
    row.Queue = agent::QueueKeys{.TakeBack = true, .SendNow = false};
  } else if (queued > 0) {
    row.Queue = agent::QueueKeys{.TakeBack = true, .SendNow = true};
  }
  row.Ended = ended;
  row.Stopped = stopped;
  row.WaitingFor = waitingFor;
  row.Ask = ask;
  row.Compacting = compaction.Compacting;
  row.Compacted = compaction.Compacted;
  row.CompactedAt = compaction.CompactedAt;
  row.Usage = usage;
}

}  // namespace vesk::acpruntime
