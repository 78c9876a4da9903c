/*
 * Connects the CodeBuddy agent to the host: builds its rows, creates sessions and answers for
 * models, quotas and record files. Much of the work goes to the shared runtime behind cb_, to the
 * base class and to free functions of this namespace. Collect takes one snapshot of the running
 * sessions, and buildRow then makes a live row from a snapshot or a dormant one from the record
 * file and stored preferences. Teardown has a fixed order: detach the login callback, shut the
 * runtime down, join the tasks.
 */
#include "codebuddy/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "clikit/agents.h"
#include "clikit/installer.h"
#include "codebuddy/auth.h"
#include "codebuddy/home.h"
#include "codebuddy/login.h"
#include "codebuddy/models.h"
#include "jsx/jsx.h"
#include "transcript/transcript.h"

namespace vesk::codebuddy {
namespace {

const transcript::Format kFormat("codebuddy");
// More rows than any list holds: the stop cache is emptied past it.
constexpr size_t kStopCacheLimit = 8192;

// The negation in SkipPermForEntry turns the stored "requires permissions" flag into the "skip"
// sense the spec asks for.
acpruntime::ProviderSpec spec() {
  return {.Kind = "codebuddy",
          .DisplayName = "WorkBuddy",
          .Caps = Provider::Capabilities(),
          .ValidID = [](std::string_view id) { return agent::ValidSessionID(id); },
          .ErrorStatus = [](const acpruntime::RuntimeError& e) { return ErrorStatus(e); },
          .SkipPermForEntry = [](const sessions::Item& e) { return !e.requirePermissions; },
          .RequireWorkspaceDir = false};
}

}  // namespace

// cb_ must exist before its Shared() runtime is handed to AcpProvider, which is why it sits in a
// holder initialised ahead of it. C++ follows the order of the class declaration and not of this
// list, so the bases have to be declared in this order too.
Provider::Provider(acpruntime::Host* host, InstallerFn installer)
    : runtimeHolder{Runtime::NewRuntime(
          acpruntime::ChangeNotifier(host),
          [this](const std::string& id, const std::string& title) { (void)ProviderBase::AutoTitle(id, title); })},
      AcpProvider(spec(), host, &cb_->Shared()),
      installer_(std::move(installer)),
      quota_(NewQuotaCache(acpruntime::ChangeNotifier(host))) {
  // The callback captures this, so the destructor has to clear it.
  login_->fn = [this](bool ok) { onLoginDone(ok); };
}

Provider::~Provider() {
  {
    // Comes first so that the callback can't be taken from here once teardown has begun; the mutex
    // guards against a login that ends at the same moment.
    std::lock_guard lock(login_->mu);
    login_->fn = nullptr;
  }
  cb_->Shared().Shutdown(agent::Ctx::Background());
  // The threads are swapped out and joined without tasksMu_. Joining under the mutex would hang if
  // a task needed it in order to finish.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  // Joining a thread that isn't joinable throws, and destroying one that still is ends the
  // process, so both the test and the join are needed.
  for (std::thread& t : tasks)
    if (t.joinable()) t.join();
}

// An installer, when there is one, decides alone; Program() is asked only in its absence.
bool Provider::isInstalled() {
  if (auto inst = installer()) return !inst->FindBin().empty();
  return !Program().empty();
}

// --- The new-session entry, models, commands ---------------------------------------------

agent::Info Provider::Info(const agent::Ctx& ctx) {
  // Returns before the login check, which is thus made only for an installed program.
  if (!isInstalled()) return {};
  const bool in = LoggedIn(ctx);
  return {.Kind = "codebuddy",
          .Name = "WorkBuddy",
          .Icon = std::string(kIcon),
          .CanCreate = in,
          .CantCreateWhy = in ? "" : "WorkBuddy 未登录，请在终端运行 codebuddy 完成登录后刷新状态",
          .CreateNote = std::string(kSummary),
          .NeedsFirstPrompt = false,
          .Caps = Capabilities()};
}

std::optional<commands::Models> Provider::Models(const agent::Ctx&) {
  if (!isInstalled()) return std::nullopt;
  return ModelsList();
}

// The options come from the process-wide catalog, so they don't differ from session to session.
std::vector<commands::Command> Provider::Commands(const agent::Ctx&, std::string_view session, std::string_view) {
  commands::Models m = ModelsList();
  std::vector<commands::Command> builtin = {
      {.name = "model", .hint = "切换模型", .arg = "模型名", .title = "模型", .options = m.models},
      {.name = "effort", .hint = "调整推理强度", .arg = "强度", .title = "推理强度", .scale = true, .options = m.efforts},
  };
  return cb_->Commands(session, builtin);
}

void Provider::InvalidateModels() {
  // Without the prefix the name would resolve to this method and recurse. Login state and quota
  // are dropped along with the models, so a refresh renews all three.
  codebuddy::InvalidateModels();
  ForgetAuth();
  quota_->Reset();
}

// --- Rows ---------------------------------------------------------------------------------

std::optional<usage::Usage> dormantUsageForCodeBuddy(std::string_view modelIn, std::string_view effortIn,
                                                     const commands::Models& catalog) {
  // Serves sessions that aren't running, hence the two zero token figures in the call below. The
  // label is found by an id match that ignores case; a model the catalog lacks is shown by its id,
  // and a blank model gives no usage at all.
  const std::string model(TrimSpace(modelIn));
  if (model.empty()) return std::nullopt;
  std::string label = model;
  for (const commands::Option& o : catalog.models) {
    if (!AsciiEqualFold(o.value, model)) continue;
    if (!o.label.empty()) label = o.label;
    break;
  }
  return acpruntime::BuildUsage(model, label, normalizeEffortValue(effortIn), 0, 0,
                                [](std::string_view id, std::string_view raw) {
                                  auto [provider, name] = modelProvider(id, raw);
                                  return commands::ModelName{.provider = provider, .label = name};
                                });
}

// Caches the scan of a transcript by path, valid while size and modification time both stay the
// same. The scan runs without stopMu_, so a slow file doesn't block other rows; two callers may
// scan the same file, and the later one overwrites the entry.
std::string Provider::stoppedOf(const std::string& file, int64_t size, int64_t modNs) {
  {
    std::lock_guard lock(stopMu_);
    if (auto it = stops_.find(file); it != stops_.end() && it->second.size == size && it->second.modNs == modNs)
      return it->second.stopped;
  }
  std::string stopped = transcript::Stopped(kFormat, file);
  std::lock_guard lock(stopMu_);
  // Emptying the whole map bounds it without tracking use, at the price of scanning each file
  // again. The test precedes the insert, so the map holds at most 8192 entries after it.
  if (stops_.size() >= kStopCacheLimit) stops_.clear();
  stops_[file] = {.size = size, .modNs = modNs, .stopped = stopped};
  return stopped;
}

agent::RowData Provider::buildRow(const sessions::Item& it, const std::optional<Snap>& snap, bool installed,
                                  const commands::Models& catalog) {
  const bool live = snap.has_value();
  agent::RowData row = BaseRow(it.session, it.title, it.workspace, it.added, live);
  // A running session isn't offered for opening, nor is one whose program is missing.
  row.CanOpen = installed && !live;

  const std::string file = codebuddy::RecordFile(it.session, it.workspace);
  int64_t size = 0, modNs = 0;
  struct stat st{};
  const bool found = !file.empty() && ::stat(file.c_str(), &st) == 0;
  if (found) {
    size = st.st_size;
    // Nanoseconds, so that the stop cache notices two writes within a second. Dividing by 1000000
    // gives milliseconds for row.At, which the file can only move forward.
    modNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    row.At = std::max(row.At, static_cast<double>(modNs / 1000000));
  }
  auto modelName = [](std::string_view id, std::string_view raw) {
    auto [provider, name] = modelProvider(id, raw);
    return commands::ModelName{.provider = provider, .label = name};
  };
  if (live) {
    const Snap& s = *snap;
    acpruntime::ApplyLiveFields(row, s.PID, s.Status, s.QueueCount, s.Ended, s.Stopped, s.Ask, s.WaitingFor,
                                s.Compaction, s.Changed,
                                acpruntime::BuildUsage(s.ModelID, s.ModelRaw, s.Effort, s.UsedTokens,
                                                       s.ContextSize, modelName),
                                false);
    row.StoppedSeq = s.StoppedSeq;
    // Only a transcript that grew since the turn began can name this turn's end.
    if (row.Status == "idle" && row.Stopped.empty() && found && s.ClearedDiskOffset < size)
      row.Stopped = alerts::ErrorText(stoppedOf(file, size, modNs));
    return row;
  }
  if (!installed) row.CantTypeWhy = "该电脑未安装 WorkBuddy，仅可查看";
  // No offset is compared here, unlike for a live row: a dormant session shows how its transcript
  // ended, whichever turn that was.
  if (found)
    if (std::string stopped = alerts::ErrorText(stoppedOf(file, size, modNs)); !stopped.empty()) row.Stopped = stopped;
  // With no snapshot to read, the stored preferences name the model and effort.
  auto [model, effort] = ModelPrefsOf(it.session, &it);
  row.Usage = dormantUsageForCodeBuddy(model, effort, catalog);
  return row;
}

agent::Collected Provider::Collect(const agent::Ctx&, const std::vector<sessions::Item>& all) {
  agent::Collected out;
  // One snapshot and one installed check serve the whole pass, so its rows agree with each other.
  const std::map<std::string, Snap> snaps = cb_->Snapshots();
  const bool installed = isInstalled();
  std::optional<commands::Models> catalog;
  for (const sessions::Item& it : all) {
    if (it.agent != "codebuddy" || it.archived > 0) continue;
    auto snap = snaps.find(it.session);
    // Built at the first matching row and then reused, because ModelsList reads the settings file.
    // A pass without such rows doesn't read it at all.
    if (!catalog) catalog = ModelsList();
    out.rows.push_back(buildRow(it, snap == snaps.end() ? std::nullopt : std::optional<Snap>(snap->second),
                                installed, *catalog));
  }
  return out;
}

// --- Creation -------------------------------------------------------------------------------

agent::Outcome<agent::CreateRes> Provider::Create(const agent::Ctx&, const agent::CreateReq& req) {
  auto valid = ValidateCreate(req);
  if (!valid) return agent::Unexpected(valid.error());
  const acpruntime::CreateArgs& a = *valid;
  // Lower-cased because the comparison below is exact and catalog efforts are in lower case, so
  // "High" is accepted as "high".
  const std::string effort = AsciiLower(a.Effort);
  if (!effort.empty()) {
    const std::vector<commands::Option> efforts = ModelsList().efforts;
    // Checks against the common effort list, not the chosen model's own. An effort of another
    // model therefore passes here.
    if (!efforts.empty() && std::ranges::none_of(efforts, [&](const auto& o) { return o.value == effort; })) {
      std::string list;
      // Joins the allowed values for the message, as in low、high、max.
      for (const commands::Option& o : efforts) list += (list.empty() ? "" : "、") + o.value;
      return agent::Unexpected(agent::NewFail(400, "推理强度只能是 " + list));
    }
  }
  auto made = CreateSession(req, a, effort, agent::SkipsPermissions(req.SkipPermissions, true),
                            [](std::string_view model, std::string_view eff) {
                              return std::pair{std::string(model), std::string(eff)};
                            });
  if (!made) return agent::Unexpected(made.error());
  // If the session names neither model nor effort, the requested ones are returned. If it names a
  // model but no effort, the effort stays empty, so the reply doesn't claim one the session didn't
  // name.
  const bool none = made->Model.empty() && made->Effort.empty();
  return agent::CreateRes{.Session = made->Session,
                          .Model = made->Model.empty() ? a.Model : made->Model,
                          .Effort = none ? effort : made->Effort};
}

// --- Archive, sleep, life cycle ---------------------------------------------------------

void Provider::OnArchive(const agent::Ctx&, const sessions::Item& item) { (void)cb_->Shared().Close(item.session); }

// Without a record there is no conversation to bring back, so the request is refused with 410.
agent::MaybeFail Provider::OnUnarchive(const agent::Ctx&, const sessions::Item& item) {
  if (codebuddy::RecordFile(item.session, item.workspace).empty())
    return agent::NewFail(410, "未找到会话记录，可能已删除");
  return std::nullopt;
}

// An idle row may still be compacting, and a live one may not belong to the shared runtime, so
// status alone isn't enough.
bool Provider::CanSleep(const sessions::Item&, const agent::RowData& row) {
  return row.Live && row.Status == "idle" && !row.Compacting && cb_->Shared().Has(row.Session);
}

// With no sessions or no program, the early quota work is skipped.
void Provider::Warmup(bool hasSessions) {
  if (hasSessions && isInstalled()) quota_->Warmup();
}

// The destructor makes the same call, so the shared runtime can be shut down twice.
void Provider::Shutdown(const agent::Ctx& ctx) { cb_->Shared().Shutdown(ctx); }

// --- Quota, files -------------------------------------------------------------------------

std::vector<usage::ProviderQuota> Provider::Quotas(const agent::Ctx& ctx, const std::vector<agent::RowData>&) {
  return quota_->Quotas(ctx);
}

// The row plays no part: the first entry for this provider is the answer for each row, and none
// gives nullopt.
std::optional<usage::ProviderQuota> Provider::RowQuota(const agent::RowData& row,
                                                       const std::vector<usage::ProviderQuota>& quotas) {
  (void)row;
  for (const usage::ProviderQuota& q : quotas)
    if (q.Provider == "codebuddy") return q;
  return std::nullopt;
}

// If there is no list or the session isn't in it, the workspace stays empty and the lookup goes
// ahead with the id.
std::string Provider::RecordFile(std::string_view session) {
  std::string workspace;
  if (sessions::List* list = List())
    if (auto e = list->Get(session)) workspace = e->workspace;
  return codebuddy::RecordFile(session, workspace);
}

// The agent is tested first, so a session of another agent isn't looked up here or reported as
// lost.
bool Provider::IsRecordLost(const sessions::Item& item) {
  return item.agent == "codebuddy" && codebuddy::RecordFile(item.session, item.workspace).empty();
}

std::string Provider::RecordProjectsRoot() { return ProjectsRoot(); }

Result<std::vector<agent::DiscoveredSession>> Provider::Discover(const agent::Ctx& ctx) {
  // The prefix picks the namespace function; the bare name would find this method and recurse.
  return codebuddy::Discover(ctx);
}

// The workspace comes from the caller and not from the session list, so a session no longer listed
// can still be deleted.
Result<bool> Provider::DeleteSessionFiles(const agent::Ctx&, std::string_view session, std::string_view workspace) {
  return DeleteLocalSessionFiles(session, workspace);
}

}  // namespace vesk::codebuddy
