// Collecting the overview from the providers and stores, and the cache that
// lets concurrent readers share one collection.
#include "server/state/overview.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agent/caps.h"
#include "config/config.h"
#include "config/files.h"
#include "server/state/registry.h"
#include "server/state/markers.h"
#include "server/core/routes.h"
#include "server/state/stamps.h"
#include "server/state/part.h"
#include "server/state/tree.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

constexpr size_t kMaxFolders = 20;

struct ProviderBatch {
  agent::Provider* p = nullptr;
  bool disabled = false;
  size_t first = 0;
  // Of an enabled provider: its quotas, and the quota of each of its rows
  // that has usage, asked while its row data were at hand.
  std::vector<usage::ProviderQuota> quotas;
  std::vector<std::optional<usage::ProviderQuota>> rowQuota;
};

// The 5 h and 7 d windows of a quota as the row's usage shows them; none
// when the quota has neither.
std::optional<usage::Limits> LimitsOfQuota(const usage::ProviderQuota& q) {
  usage::Limits out;
  bool any = false;
  for (const usage::Limit& l : q.Limits) {
    if (l.Label == "5h") {
      out.Five = usage::Limit{.Used = l.Used, .Resets = l.Resets};
      any = true;
    } else if (l.Label == "7d") {
      out.Seven = usage::Limit{.Used = l.Used, .Resets = l.Resets};
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

bool Fresh(const DataRef& d, const OverviewCache& c) {
  return d && d->gen == c.gen.load() && std::chrono::steady_clock::now() < d->until;
}

}  // namespace

// ---- samples ------------------------------------------------------------------

void Samples::Put(std::shared_ptr<const Overview> ov) {
  {
    std::lock_guard lock(mu_);
    while (list_.size() >= kKeep) list_.pop_front();
    list_.push_back(std::move(ov));
  }
  Ping();
}

std::vector<std::shared_ptr<const Overview>> Samples::Take() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Overview>> out(list_.begin(), list_.end());
  list_.clear();
  return out;
}

void Samples::Ping() {
  {
    std::lock_guard lock(mu_);
    ping_ = true;
  }
  cv_.notify_all();
}

bool Samples::WaitPing(std::stop_token st, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  bool pinged = cv_.wait_until(lock, st, until, [&] { return ping_; });
  if (pinged) ping_ = false;
  return pinged;
}

// ---- collection -----------------------------------------------------------------

namespace {

// Fills a fresh row in place: rows are large, so the collection makes each
// one where it stays.
void FillRow(StatePart& s, Row& r, agent::RowData&& d) {
  r.key = std::move(d.Key);
  r.pid = d.Pid;
  r.title = std::move(d.Title);
  r.folder = std::move(d.Folder);
  r.workspace = std::move(d.Workspace);
  r.branch = std::move(d.Branch);
  r.hidden = d.Hidden;
  r.at = d.At;
  r.made = d.Made;
  r.live = d.Live;
  r.status = std::move(d.Status);
  r.waitingFor = std::move(d.WaitingFor);
  r.ask = std::move(d.Ask);
  r.compacting = d.Compacting;
  r.ended = d.Ended;
  r.stopped = std::move(d.Stopped);
  r.compacted = d.Compacted;
  r.compactedAt = d.CompactedAt;
  r.dialog = std::move(d.Dialog);
  r.agents = std::move(d.Agents);
  r.canType = d.CanType;
  r.cantTypeWhy = std::move(d.CantTypeWhy);
  r.queue = d.Queue;
  r.canOpen = d.CanOpen;
  r.opening = d.Opening;
  r.usage = std::move(d.Usage);
  r.agent = std::move(d.Agent);
  r.caps = std::move(d.Caps);
  r.plan = std::move(d.Plan);
  r.planned = d.Planned;
  r.stoppedSeq = d.StoppedSeq;
  if (!d.Session.empty()) {
    if (s.done && s.seen) r.unread = s.done->Get(d.Session) > s.seen->Get(d.Session);
    if (s.touched) r.touched = s.touched->Get(d.Session);
    r.session = std::move(d.Session);
  }
}

}  // namespace

Row RowFromData(StatePart& s, agent::RowData d) {
  Row r;
  FillRow(s, r, std::move(d));
  return r;
}

std::vector<agent::RowSnapshot> SnapshotsOf(const std::vector<Row>& rows) {
  std::vector<agent::RowSnapshot> snaps;
  snaps.reserve(rows.size());
  for (const Row& r : rows) {
    snaps.push_back({.Session = r.id(),
                     .Title = r.title,
                     .Agent = r.agent,
                     .Workspace = r.workspace,
                     .Live = r.live,
                     .Status = r.status,
                     .Stopped = r.stopped,
                     .Ended = r.ended,
                     .Compacted = r.compacted,
                     .Reported = r.reported,
                     .At = r.at,
                     .Fernhop = r.caps.Fernhop});
  }
  return snaps;
}

Overview CollectOverview(StatePart& s, const agent::Ctx& ctx, std::vector<live::Session>* liveOut) {
  Overview ov;
  std::vector<live::Session> lives;
  ov.disabledAgents = DisabledAgents(s);
  auto disabled = [&](const std::string& kind) {
    return std::find(ov.disabledAgents.begin(), ov.disabledAgents.end(), NormalizeAgentKind(kind)) !=
           ov.disabledAgents.end();
  };

  uint64_t listed = s.list->Changes();
  std::vector<sessions::Item> all = s.list->All();
  ov.sessions.reserve(static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [](const sessions::Item& it) { return it.archived == 0; })));

  std::vector<ProviderBatch> batches;
  for (const auto& owned : s.providers) {
    agent::Provider* p = owned.get();
    ProviderBatch b{.p = p, .disabled = disabled(p->Kind()), .first = ov.sessions.size()};
    std::string why = b.disabled ? DisabledAgentMessage(*p) : std::string();
    agent::Collected got = p->Collect(ctx, all);
    if (!b.disabled) {
      b.quotas = p->Quotas(ctx, got.rows);
      b.rowQuota.reserve(got.rows.size());
      for (const agent::RowData& d : got.rows)
        b.rowQuota.push_back(d.Usage ? p->RowQuota(d, b.quotas) : std::nullopt);
    }
    for (agent::RowData& d : got.rows) {
      Row& r = ov.sessions.emplace_back();
      FillRow(s, r, std::move(d));
      if (b.disabled) {
        r.canType = false;
        r.cantTypeWhy = why;
        r.queue.reset();
        r.canOpen = false;
        r.caps.DisabledAgent = true;
        if (r.usage) {
          r.usage->Limits.reset();
          r.usage->Quota.reset();
        }
      }
    }
    if (!b.disabled) {
      for (const agent::TrustData& t : got.trust)
        ov.trust.push_back({t.Pid, t.Folder, t.Workspace, t.Parent, t.Agent, t.Caps});
      if (auto* lp = dynamic_cast<LivesProvider*>(p)) {
        std::vector<live::Session> more = lp->LiveSessions();
        lives.insert(lives.end(), more.begin(), more.end());
      }
    }
    batches.push_back(std::move(b));
  }

  // The providers may have changed the list while they collected.
  if (s.list->Changes() != listed) all = s.list->All();
  std::unordered_map<std::string_view, const live::Session*> liveByID;
  for (const live::Session& l : lives) liveByID.emplace(l.Session, &l);

  if (s.tree) {
    bool hasPeers = s.group.hosts && s.group.hosts().size() > 1;
    s.tree->ArrangeWithPeers(ov.sessions, lives, hasPeers, all);
  }

  std::unordered_map<std::string_view, const sessions::Item*> byID;
  byID.reserve(all.size());
  for (const sessions::Item& it : all) {
    byID.emplace(it.session, &it);
    if (it.archived > 0) ++ov.archived;
  }

  std::unordered_map<std::string, std::string> projects;  // one `ProjectOf` per folder
  auto projectOf = [&](const std::string& folder) -> const std::string& {
    auto it = projects.find(folder);
    if (it == projects.end()) it = projects.emplace(folder, ProjectOf(folder)).first;
    return it->second;
  };
  for (Row& r : ov.sessions) {
    if (!r.workspace.empty()) r.project = projectOf(r.workspace);
    const std::string& id = r.id();
    if (!id.empty()) {
      if (auto it = byID.find(id); it != byID.end()) {
        r.continuedFrom = it->second->continuedFrom;
        r.group = it->second->group;
      } else {
        if (s.pendingGrp.peek) r.group = s.pendingGrp.peek(id);
        if (r.group.empty() && r.parent.empty() && s.groups) r.group = s.groups->MatchProject(r.project);
      }
    } else if (r.parent.empty() && s.groups) {
      r.group = s.groups->MatchProject(r.project);
    }
  }

  if (s.previews) {
    std::set<std::string, std::less<>> ids;
    for (Row& r : ov.sessions) {
      r.summary = s.previews->Get(r);
      if (!r.id().empty()) ids.insert(r.id());
    }
    s.previews->Prune(ids);
  }

  if (s.markReported) {
    std::map<std::string, live::Session> livesByID;
    for (const auto& [id, l] : liveByID) livesByID.emplace(std::string(id), *l);
    s.markReported(ov.sessions, livesByID);
  }

  // Suggested folders: the providers' recent ones first, then the rows'
  // workspaces, most recently used first.
  std::vector<std::string_view> candidates;
  std::vector<std::vector<std::string>> recent;
  for (const ProviderBatch& b : batches) {
    if (b.disabled) continue;
    if (auto* meta = dynamic_cast<OverviewMetaProvider*>(b.p)) recent.push_back(meta->RecentFolders());
  }
  for (const auto& list : recent)
    for (const std::string& f : list) candidates.push_back(f);
  {
    std::vector<const Row*> byUse;
    byUse.reserve(ov.sessions.size());
    for (const Row& r : ov.sessions) byUse.push_back(&r);
    std::stable_sort(byUse.begin(), byUse.end(), [](const Row* a, const Row* b) {
      return std::max(a->touched, a->at) > std::max(b->touched, b->at);
    });
    for (const Row* r : byUse) candidates.push_back(r->workspace);
  }
  std::unordered_set<std::string_view> tried;
  const auto now = std::chrono::steady_clock::now();
  auto& checks = s.cache.folderChecks;
  std::erase_if(checks, [&](const auto& kv) { return now - kv.second.at >= std::chrono::seconds(1); });
  auto eligible = [&](std::string_view path) {
    if (!s.files.eligible) return true;
    auto it = checks.find(path);
    if (it == checks.end()) it = checks.emplace(std::string(path), OverviewCache::Eligibility{s.files.eligible(path), now}).first;
    return it->second.eligible;
  };
  for (std::string_view path : candidates) {
    if (ov.folders.size() >= kMaxFolders) break;
    if (!tried.insert(path).second) continue;
    if (!IsDir(path)) continue;
    if (!eligible(path)) continue;
    std::string p(path);
    ov.folders.push_back({p, std::string(config::BaseOf(p)), projectOf(p)});
  }

  std::vector<agent::RowSnapshot> snaps = SnapshotsOf(ov.sessions);
  for (const ProviderBatch& b : batches) {
    if (b.disabled) continue;
    if (auto* meta = dynamic_cast<OverviewMetaProvider*>(b.p)) meta->FillOverviewMeta(ov, snaps);
  }
  for (const ProviderBatch& b : batches) {
    if (b.disabled) continue;
    std::vector<agent::Notice> n = b.p->Notices(snaps);
    ov.notices.insert(ov.notices.end(), n.begin(), n.end());
  }
  ov.agents = AgentsOf(s, ctx);

  for (ProviderBatch& b : batches) {
    if (b.disabled) continue;
    ov.quotas.insert(ov.quotas.end(), b.quotas.begin(), b.quotas.end());
    for (size_t i = 0; i < b.rowQuota.size(); ++i) {
      Row& r = ov.sessions[b.first + i];
      if (!r.usage || !b.rowQuota[i]) continue;
      r.usage->Limits = LimitsOfQuota(*b.rowQuota[i]);
      r.usage->Quota = std::move(b.rowQuota[i]);
    }
  }

  if (s.order) {
    sessions::Stamped order = s.order->Snapshot();
    ov.order = std::move(order.ids);
    ov.orderAt = order.stamp;
    sessions::Stamped pins = s.order->PinsSnapshot();
    ov.pins = std::move(pins.ids);
    ov.pinsAt = pins.stamp;
    std::unordered_set<std::string_view> pinned(ov.pins.begin(), ov.pins.end());
    for (Row& r : ov.sessions)
      if (r.parent.empty() && !r.id().empty() && pinned.contains(r.id())) r.pinned = true;
  }
  if (s.groups) {
    groups::GroupsSnapshot g = s.groups->Snapshot();
    ov.groups = std::move(g.items);
    ov.groupsAt = g.stamp;
  }
  if (liveOut) *liveOut = std::move(lives);
  return ov;
}

// ---- the cache ------------------------------------------------------------------

DataRef LoadOverview(StatePart& s, bool local) {
  OverviewCache& c = s.cache;
  DataRef d = c.dir.load();
  if (Fresh(d, c) && (local || !d->local)) return d;

  std::unique_lock<std::mutex> probe;
  uint64_t b = 0;
  if (!local) {
    probe = std::unique_lock(c.probeMu);
    d = c.dir.load();
    if (Fresh(d, c) && !d->local) return d;
    b = c.gen.load();
  }
  std::unique_lock collect(c.collectMu);
  d = c.dir.load();
  if (local) {
    if (Fresh(d, c)) return d;
    b = c.gen.load();
  } else if (d && d->gen > b) {
    return d;  // another reader collected a newer generation meanwhile
  }

  auto next = std::make_shared<OverviewData>();
  std::vector<live::Session> lives;
  auto ov = std::make_shared<const Overview>(CollectOverview(s, agent::Ctx::Background(), &lives));
  next->ov = ov;
  next->live = std::make_shared<const std::vector<live::Session>>(std::move(lives));
  next->until = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(config::Tick(std::chrono::seconds(1)));
  next->gen = b;
  next->local = local;
  DataRef stored = std::move(next);
  c.dir.store(stored);
  s.samples.Put(ov);
  return stored;
}

void Invalidate(StatePart& s) {
  s.cache.gen.fetch_add(1);
  s.cache.jsonGen.fetch_add(1);
  if (s.cache.watching.load()) s.samples.Ping();
}

void PublishOverview(StatePart& s) {
  s.cache.gen.fetch_add(1);
  s.cache.jsonGen.fetch_add(1);
  if (s.cache.watching.load()) EncodeOverview(s, LoadOverview(s, true), true);
}

void PrepareOverview(StatePart& s) {
  EncodeOverview(s, LoadOverview(s, false), false);
  s.cache.watching.store(true);
}

DataRef CurrentOverview(StatePart& s) {
  if (s.cache.watching.load()) {
    if (FrameRef f = s.cache.json.load(); f && f->dir) return f->dir;
  }
  return LoadOverview(s, true);
}

namespace {

DataRef FullData(StatePart& s) {
  DataRef d;
  do d = LoadOverview(s, false);
  while (d->local);
  return d;
}

const Row* FindRow(const Overview& ov, std::string_view session) {
  for (const Row& r : ov.sessions)
    if (r.session && *r.session == session) return &r;
  return nullptr;
}

}  // namespace

std::optional<Row> RowOf(StatePart& s, std::string_view session) {
  DataRef d = FullData(s);
  if (const Row* r = FindRow(*d->ov, session)) return *r;
  return std::nullopt;
}

SessionView::SessionView(StatePart& s, std::string_view session)
    : s_(s), id_(session), entry_(session.empty() ? std::nullopt : s.list->Get(session)) {}

const Row* SessionView::RowOf(std::string_view session) {
  if (session.empty()) return nullptr;
  if (!data_) data_ = FullData(s_);
  return FindRow(*data_->ov, session);
}

std::string SessionView::workspace() {
  if (entry_ && !entry_->workspace.empty()) return entry_->workspace;
  const Row* r = row();
  return r ? r->workspace : std::string();
}

std::string SessionView::agent() {
  if (entry_) return entry_->agent;
  const Row* r = row();
  return r ? r->agent : std::string();
}

std::optional<live::Session> LiveOf(StatePart& s, std::string_view session) {
  DataRef d = FullData(s);
  for (const live::Session& l : *d->live)
    if (l.Session == session) return l;
  return std::nullopt;
}

std::string FileOf(StatePart& s, std::string_view session) {
  if (agent::Provider* p = ProviderOf(s, session)) {
    if (auto* disk = dynamic_cast<DiskPathProvider*>(p)) {
      std::string path = disk->RecordFile(session);
      if (!path.empty()) return path;
    }
    if (agent::As<agent::HistoryProvider>(p)) return {};
  }
  std::vector<std::string> folders;
  if (auto row = RowOf(s, session); row && !row->workspace.empty()) folders.push_back(row->workspace);
  if (auto e = s.list->Get(session); e && !e->workspace.empty()) folders.push_back(e->workspace);
  return transcript::Path(session, folders);
}

}  // namespace vesk::server
