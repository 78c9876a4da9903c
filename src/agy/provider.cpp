/*
 * Presents Antigravity sessions to the session service as rows, models, commands and quotas, and
 * creates, titles and indexes them. Collect takes one set of runtime snapshots and has buildRow
 * fill each row: a live session from its snapshot with its transcript filling gaps, a dormant one
 * from disk. Titles flow both ways: an annotation's title updates the session list unless the user
 * chose the title, in which case the list's title is written back to the annotation. The runtime
 * calls back into the provider for titles, so it is shut down before the provider's own members
 * go. The conversation index is served separately, by walking the brain directories.
 */
#include "agy/provider.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "agy/delete.h"
#include "agy/discover.h"
#include "agy/import.h"
#include "agy/dormant.h"
#include "agy/login.h"
#include "agy/models.h"
#include "agy/paths.h"
#include "agy/quota.h"
#include "agy/titles.h"
#include "alerts/errortext.h"
#include "commands/models.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "transcript/agy.h"
#include "transcript/transcript.h"
#include "transcript/waits.h"

namespace vesk::agy {
namespace {

// Modification time in milliseconds, with the part below a millisecond cut off: 12 s and 345678901
// ns give 12345. An empty path or a failed stat gives nullopt, so callers can leave their own
// value alone.
std::optional<double> statModMs(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
}

// A failed stat gives -1, which is below the size of a real file, even an empty one, so a missing
// transcript never counts as having grown past an offset of zero or more.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string joinEfforts(const std::vector<std::string>& e) {
  std::string out;
  for (const std::string& x : e) out += (out.empty() ? "" : "、") + x;
  return out;
}

acpruntime::ProviderSpec spec() {
  return {.Kind = "agy",
          .DisplayName = "Antigravity",
          .Caps = Provider::Capabilities(),
          .ValidID = [](std::string_view id) { return ValidSessionID(id); },
          .ErrorStatus = ErrorStatus,
          .SkipPermForEntry = [](const sessions::Item& e) { return !e.requirePermissions; },
          .RequireWorkspaceDir = true};
}

const transcript::Format kFormat("agy");

}  // namespace

// The holder is the first base, so agy_ already exists when AcpProvider is given its Shared()
// part; reordering the bases would dereference a null pointer. The title callback captures this
// before the provider is complete, so it may only run once construction is over.
Provider::Provider(acpruntime::Host* host, ReachFn reachable)
    : agyRuntimeHolder{Runtime::newRuntime(
          acpruntime::ChangeNotifier(host),
          [this](const std::string& id, const std::string& title) { AutoTitle(id, title); },
          std::move(reachable))},
      AcpProvider(spec(), host, &agy_->Shared()) {
  // Gives the runtime the stored title and whether the user chose it. Without a host, a list or an
  // entry the answer is an empty title that is not custom. The host pointer is captured as it is,
  // which is why the host must outlive the provider.
  agy_->SetCustomTitleLookup([host](const std::string& id) -> std::pair<std::string, bool> {
    sessions::List* list = host ? host->List() : nullptr;
    if (!list) return {"", false};
    std::optional<sessions::Entry> e = list->Get(id);
    if (!e) return {"", false};
    return {e->title, e->customTitle};
  });
}

Provider::~Provider() {
  // The login state outlives us; its callback reaches our host.
  ForgetLoginCallback();
  // Runs in the destructor body, while failedMu_ and failedTitleWrites_ still exist, because the
  // runtime's title callback can end up using both.
  agy_->Shutdown(agent::Ctx::Background());
}

// --- The new-session entry, models and commands ----------------------------------------

agent::Info Provider::Info(const agent::Ctx&) {
  // An empty Info is the answer when no Antigravity binary is found; a binary without a login
  // still gets an entry, but one that can't create and says why.
  if (Bin().empty()) return {};
  (void)agy::Models();
  const bool in = CachedLoggedIn(agy_->OnChange());
  return {.Kind = "agy",
          .Name = "Antigravity",
          .Icon = "logos/antigravity.svg",
          .CanCreate = in,
          .CantCreateWhy = in ? "" : "Antigravity 未登录，请在电脑端 Vesk 中登录",
          .CreateNote = "Google 编程 Agent，由 Vesk 托管运行",
          .NeedsFirstPrompt = false,
          .Caps = Capabilities()};
}

// Builds the catalog that both Models and the "model" and "effort" commands use. A model without
// efforts is marked fixed.
commands::Models Provider::ModelsCatalog() {
  ModelList list = agy::Models();
  commands::Models out;
  std::set<std::string> offered;
  for (const Model& m : *list) {
    out.models.push_back({.value = m.ID,
                          .label = m.Label,
                          .provider = m.Provider,
                          .quotaProvider = GroupForProvider(m.Provider).first,
                          .efforts = m.Efforts,
                          .fixed = m.Efforts.empty()});
    offered.insert(m.Efforts.begin(), m.Efforts.end());
  }
  // Walks effortOrder rather than the set, whose order would be alphabetical. If the order is low,
  // medium, high and the models offer high and low, the list is low, high. An effort unknown to
  // effortOrder stays on its model but is left out here.
  for (const std::string& e : effortOrder())
    if (offered.contains(e)) out.efforts.push_back({.value = e, .label = e});
  std::tie(out.model, out.effort) = Default(*list);
  return out;
}

std::optional<commands::Models> Provider::Models(const agent::Ctx&) {
  if (Bin().empty()) return std::nullopt;
  return ModelsCatalog();
}

std::vector<commands::Command> Provider::Commands(const agent::Ctx&, std::string_view session,
                                                  std::string_view) {
  commands::Models m = ModelsCatalog();
  std::vector<commands::Command> base = {
      {.name = "model", .hint = "切换模型", .arg = "模型名", .title = "模型", .options = m.models},
      {.name = "effort",
       .hint = "调整推理强度",
       .arg = "强度",
       .title = "推理强度",
       .scale = true,
       .options = m.efforts},
  };
  return agy_->Commands(session, base);
}

Result<std::vector<agent::DiscoveredSession>> Provider::Discover(const agent::Ctx& ctx) { return agy::Discover(ctx); }

Status Provider::PrepareImport(const agent::Ctx& ctx, const agent::DiscoveredSession& found) {
  return agy::PrepareImport(ctx, found.Session);
}

// The cached login goes together with the models, so the next Info asks for both afresh.
void Provider::InvalidateModels() {
  agy::InvalidateModels();
  ForgetLogin();
}

// --- Rows ------------------------------------------------------------------------------

agent::RowData Provider::BuildRowData(const std::string& id, const std::string& title,
                                      const std::string& folder, bool live, double added,
                                      const std::optional<Snap>& snap) {
  return buildRow(id, title, folder, live, added, snap, TranscriptOf(id), nullptr);
}

// Fills a row from one of two sources. The snapshot is used only if the session is live and a
// snapshot was given; a live session without one falls through to the dormant branch and is read
// from disk. An empty file means no transcript was found.
agent::RowData Provider::buildRow(const std::string& id, const std::string& title, const std::string& folder,
                                  bool live, double added, const std::optional<Snap>& snap,
                                  const std::string& file, const sessions::Entry* entry) {
  agent::RowData row = BaseRow(id, title, folder, added, live);
  if (live && snap) {
    const Snap& s = *snap;
    acpruntime::ApplyLiveFields(row, s.PID, s.Status, s.QueueCount, s.Ended, s.Stopped, s.Ask,
                                s.WaitingFor, s.Compaction, s.Changed, s.Usage(), false);
    row.StoppedSeq = s.StoppedSeq;
    // The transcript is consulted only for an idle session, as a running one is described by its
    // snapshot.
    if (row.Status == "idle" && !file.empty()) {
      // Reads an error from disk only when the snapshot has none and the transcript has grown
      // beyond the cleared offset. With an offset of 5000, a file of 5000 bytes is skipped and one
      // of 5200 is read, so an error already cleared does not come back.
      if (row.Stopped.empty() && sizeOf(file) > s.ClearedDiskOffset) {
        row.Stopped = alerts::ErrorText(transcript::Stopped(kFormat, file));
        if (row.Stopped.empty() && !s.Ended)
          row.Stopped = alerts::ErrorText(transcript::LastError(kFormat, file));
      }
      // A checkpoint as the last step means the conversation was compacted with nothing after it,
      // so the context figure is dropped instead of being shown beside the compacted mark.
      if (!s.Ended && transcript::LastStepKind(file) == "CHECKPOINT") {
        row.Compacted = true;
        if (row.Usage) row.Usage->Context.reset();
      }
    }
    // Zero means no time is known; the transcript's modification time stands in. If that can't be
    // read either, the zero stays.
    if (row.Compacted && row.CompactedAt == 0)
      if (auto ms = statModMs(file)) row.CompactedAt = *ms;
  } else {
    std::optional<usage::Usage> u;
    if (std::optional<DormantTranscript> t = DormantFacts(file)) {
      // The time only moves forward: a transcript older than the row's time leaves it unchanged.
      if (t->modMs > row.At) row.At = t->modMs;
      u = std::move(t->usage);
      if (std::string stopped = alerts::ErrorText(t->stopped); !stopped.empty()) row.Stopped = stopped;
    }
    // The stored model and effort are applied even when the transcript yielded no usage, in which
    // case u is still empty.
    auto [model, effort] = ModelPrefsOf(id, entry);
    row.Usage = ApplyPersistedUsage(u, model, effort);
  }
  return row;
}

// Snapshots and homes are fetched once before the loop, so all rows of a pass are judged against
// the same state. Sessions of other agents and archived ones get no row.
agent::Collected Provider::Collect(const agent::Ctx&, const std::vector<sessions::Item>& all) {
  agent::Collected out;
  const std::map<std::string, Snap> snaps = agy_->Snapshots();
  const bool installed = !Bin().empty();
  std::map<std::string, std::string> fromAnnotation;
  const std::vector<std::string> homes = sessionHomes();
  for (const sessions::Item& it : all) {
    if (it.agent != "agy" || it.archived > 0) continue;
    std::string title = it.title;
    // The direction of the title depends on who chose it. Without a custom title, a non-empty
    // annotation wins and is noted for saving; with one, the annotation is brought into line with
    // the list.
    if (!it.customTitle) {
      if (std::string a = annotationTitleOf(homes, it.session); !a.empty() && a != title) {
        title = a;
        fromAnnotation[it.session] = a;
      }
    } else if (!title.empty()) {
      SyncCustomAnnotation(it.session, title, true);
    }
    auto snap = snaps.find(it.session);
    const bool live = snap != snaps.end();
    agent::RowData row = buildRow(it.session, title, it.workspace, live, it.added,
                                  live ? std::optional<Snap>(snap->second) : std::nullopt,
                                  transcriptOfIn(homes, it.session), &it);
    // Opening is offered only for a session that is not live yet and only with the binary
    // installed; otherwise a dormant row carries the reason it can only be viewed.
    row.CanOpen = installed && !live;
    if (!live && !row.CanOpen) row.CantTypeWhy = "该电脑未安装 Antigravity，仅可查看";
    out.rows.push_back(std::move(row));
  }
  sessions::List* list = List();
  if (!fromAnnotation.empty() && list) {
    (void)list->Update([&](sessions::Entries& m) {
      bool changed = false;
      for (const auto& [id, title] : fromAnnotation) {
        auto e = m.find(id);
        // Checked again inside the update, because the list may have moved on since the items were
        // handed in: the entry may be gone, or the user may have named it meanwhile, and that name
        // must not be overwritten.
        if (e == m.end() || e->second.customTitle || e->second.title == title) continue;
        e->second.title = title;
        changed = true;
      }
      return changed;
    });
  }
  return out;
}

// --- Creation --------------------------------------------------------------------------

std::pair<std::string, std::string> normalizeAgyModelPref(std::string_view model,
                                                          std::string_view effort) {
  // An explicit effort beats the one contained in the model name. If "m-high" is found as model m
  // with effort high, ("m-high", "") becomes ("m", "high") and ("m-high", "low") becomes ("m",
  // "low"). A model that lookupModel does not know is kept as typed, only trimmed.
  std::string m(jsx::Trim(model)), e(jsx::Trim(effort));
  if (!m.empty()) {
    if (auto found = lookupModel(m)) {
      m = found->model.ID;
      if (e.empty() && !found->effort.empty()) e = found->effort;
    }
  }
  return {m, e};
}

agent::Outcome<agent::CreateRes> Provider::Create(const agent::Ctx&, const agent::CreateReq& req) {
  auto valid = ValidateCreate(req);
  if (!valid) return agent::Unexpected(valid.error());
  const acpruntime::CreateArgs& a = *valid;
  auto refuse = [](std::string msg) { return agent::Unexpected(agent::NewFail(400, std::move(msg))); };
  // Efforts are checked twice: first against the full list, then against the chosen model's own. A
  // model that is not found skips the second check and goes on to CreateSession.
  if (!a.Effort.empty() && std::ranges::find(effortOrder(), a.Effort) == effortOrder().end())
    return refuse("推理强度只能是 " + joinEfforts(effortOrder()));
  if (!a.Model.empty() && !a.Effort.empty()) {
    if (auto found = lookupModel(a.Model)) {
      const Model& m = found->model;
      if (std::ranges::find(m.Efforts, a.Effort) == m.Efforts.end()) {
        if (m.Efforts.empty()) return refuse(m.Label + " 不支持调整推理强度");
        return refuse(m.Label + " 的推理强度只能是 " + joinEfforts(m.Efforts));
      }
    }
  }
  auto made = CreateSession(req, a, a.Effort, CreateSkipsPermissions(req), normalizeAgyModelPref,
                            [&](const std::string& id) {
                              // Only a title the user gave is copied to the annotation. A failed
                              // write is logged and the session is still created.
                              if (!a.CustomTitle || a.Title.empty()) return;
                              if (Status st = WriteAnnotationTitle(id, a.Title); !st)
                                Log("同步写入 Antigravity 会话标题失败：" + st.error().message);
                            });
  if (!made) return agent::Unexpected(made.error());
  return agent::CreateRes{.Session = made->Session};
}

// --- Sleep, archive, titles ----------------------------------------------------------------

bool Provider::CanSleep(const sessions::Item&, const agent::RowData& row) {
  // The conditions held in memory come first, so the transcript is looked up and read only for a
  // live, idle session the runtime holds.
  if (!row.Live || row.Status != "idle" || !agy_->Shared().Has(row.Session)) return false;
  const std::string file = TranscriptOf(row.Session);
  // A session without a transcript may sleep; one whose transcript still awaits something may not.
  return file.empty() || !transcript::Awaiting(kFormat, file);
}

agent::MaybeFail Provider::OnUnarchive(const agent::Ctx&, const sessions::Item& item) {
  if (TranscriptOf(item.session).empty()) return agent::NewFail(410, "未找到会话记录，可能已删除");
  return std::nullopt;
}

Status Provider::SyncTitle(std::string_view session, std::string_view, std::string_view title) {
  return WriteAnnotationTitle(session, title);
}

// A non-empty kept title is the user's, retained over the agent's suggestion; it is written back
// because the annotation may now hold the agent's.
void Provider::AutoTitle(const std::string& id, const std::string& title) {
  auto [changed, kept] = ProviderBase::AutoTitle(id, title);
  if (!kept.empty()) SyncCustomAnnotation(id, kept, true);
}

// Writes a custom title into the annotation if it differs, and remembers failures. Collect calls
// this for each custom title on every pass, so without that memory a failing write would be
// repeated and logged each time.
void Provider::SyncCustomAnnotation(const std::string& id, const std::string& raw, bool log) {
  const std::string title = NormalizeTitle(raw);
  if (title.empty() || !ValidSessionID(id)) return;
  const std::string home = WritableSessionHome(id);
  if (home.empty()) return;
  const std::string current = annotationTitleIn(home, id);
  if (current == title) return;
  // A NUL separates the parts because a path can't contain one, so different pairs of home and id
  // can't run together into the same key.
  std::string key = home;
  key += '\0';
  key += id;
  std::string value = title;
  value += '\0';
  value += current;
  {
    // The lock covers just the map lookup and is released during the file write. A write is
    // skipped while both the wanted title and the annotation's content match the last failure:
    // after "A" failed over "B", it is tried again once either one changes.
    std::lock_guard lock(failedMu_);
    if (auto it = failedTitleWrites_.find(key); it != failedTitleWrites_.end() && it->second == value)
      return;
  }
  Status st = WriteAnnotationTitle(id, title);
  std::lock_guard lock(failedMu_);
  if (st) {
    failedTitleWrites_.erase(key);
    return;
  }
  failedTitleWrites_[key] = value;
  if (log) Log("补写 Antigravity 自定义标题失败：" + st.error().message);
}

// --- Quotas ----------------------------------------------------------------------------------

std::vector<usage::ProviderQuota> Provider::Quotas(const agent::Ctx&,
                                                   const std::vector<agent::RowData>& rows) {
  QuotaCache* q = agy_->Quota();
  if (!q) return {};
  // With no rows and no login the cached snapshot is enough. When there are rows, the login state
  // isn't consulted at all.
  if (rows.empty() && !CachedLoggedIn(agy_->OnChange())) return q->Snapshot();
  return q->Quotas();
}

std::optional<usage::ProviderQuota> Provider::RowQuota(const agent::RowData& row,
                                                       const std::vector<usage::ProviderQuota>& quotas) {
  if (!row.Usage || quotas.empty()) return std::nullopt;
  // The row's provider word, as the model catalog files the model; the
  // display label has lost the words "Claude" and "GPT".
  const std::string group = GroupForProvider(row.Usage->Provider).first;
  for (const usage::ProviderQuota& q : quotas)
    if (q.Provider == group) return q;
  return std::nullopt;
}

// --- Life cycle, files, index ------------------------------------------------------------

void Provider::Warmup(bool hasSessions) {
  if (!Bin().empty()) agy_->Warmup(hasSessions);
}

Result<bool> Provider::DeleteSessionFiles(const agent::Ctx&, std::string_view session, std::string_view) {
  return DeleteLocalSessionFiles(session);
}

// Gives the transcript path only for a well-formed id that the list knows as an "agy" session;
// everything else gets an empty string.
std::string Provider::RecordFile(std::string_view session) {
  if (!ValidSessionID(session)) return "";
  sessions::List* list = List();
  if (!list) return "";
  std::optional<sessions::Entry> e = list->Get(session);
  if (!e || e->agent != "agy") return "";
  return TranscriptOf(session);
}

namespace {

// Accepts 8 to 64 ASCII letters, digits, underscores or hyphens: a 36-character UUID passes, a
// name of 7 characters or one with a dot does not.
bool sessionName(std::string_view name) {
  if (name.size() < 8 || name.size() > 64) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Sorted names without those starting with a dot, which also drops "." and "..". Both an
// unreadable and an empty directory give an empty list; ok tells them apart.
std::vector<std::string> listNames(const std::string& dir, bool* ok = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (ok) *ok = d != nullptr;
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!n.starts_with(".")) out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

talkindex::ScanResult talkSource::Scan(const talkindex::Ctx&) {
  talkindex::ScanResult out;
  for (const std::string& brain : BrainRoots()) {
    bool ok = false;
    std::vector<std::string> entries = listNames(brain, &ok);
    // A root that can't be opened is left out entirely, prefix included, so it isn't reported as
    // scanned and empty.
    if (!ok) continue;
    out.prefixes.push_back(talkindex::NormalizedPrefix(brain));
    // Subagent names are gathered over the whole root before any entry is accepted, since a parent
    // may sort after its child: "zzzzzzzz" can list "aaaaaaaa.json", and "aaaaaaaa" must then be
    // left out.
    std::set<std::string> subagents;
    for (const std::string& e : entries) {
      for (const std::string& n : listNames(brain + "/" + e + "/.system_generated/subagents")) {
        if (n.size() >= 5 && n.ends_with(".json")) subagents.insert(n.substr(0, n.size() - 5));
      }
    }
    for (const std::string& e : entries) {
      // If two roots hold the same session name, the first root with a usable transcript wins.
      if (!sessionName(e) || subagents.contains(e) || out.entries.contains(e)) continue;
      const std::string path = brain + "/" + e + "/.system_generated/logs/transcript_full.jsonl";
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.entries[e] = talkindex::FileEntry{
          .Path = path,
          .Size = st.st_size,
          .Mod = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
          .Format = "agy"};
    }
  }
  return out;
}

// Four steps up undo the layout Scan builds: from transcript_full.jsonl to logs,
// .system_generated, the session directory and then the brain root. Both sides go through
// resolvePath so that they are compared in the same form.
bool talkSource::Owns(const std::string& path) const {
  if (!IsTranscript(path)) return false;
  std::string dir = path;
  for (int i = 0; i < 4; ++i) dir = config::DirOf(dir);
  const std::string resolved = talkindex::resolvePath(dir);
  for (const std::string& b : BrainRoots())
    if (talkindex::resolvePath(b) == resolved) return true;
  return false;
}

}  // namespace vesk::agy
