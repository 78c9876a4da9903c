#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/log.h"
#include "jsx/jsx.h"
#include "talkindex/impl.h"

namespace vesk::talkindex {

namespace {

constexpr std::string_view kItemsPrefix = "items://";
constexpr std::string_view kSrcColumns =
    "SELECT sid, id, path, size, done, lines, head, rules, updated FROM src ";
constexpr std::string_view kUpdateSrc =
    "UPDATE src SET path = ?, size = ?, done = ?, lines = ?, head = ?, rules = ?, updated = ?, "
    "writer = 'vesk' WHERE sid = ?;";

// A JSON list of texts, for "IN (SELECT value FROM json_each(?))".
std::string jsonList(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ',';
    out += jsx::Quote(xs[i]);
  }
  out += ']';
  return out;
}

// Rows reach `talk` through a temporary table and one INSERT ... SELECT per
// source: every statement that writes the full-text table makes it flush
// its pending terms into a new segment, so a statement per row would build
// (and then merge) one segment per row.
class Stager {
 public:
  [[nodiscard]] static Result<Stager> Open(Conn& c) {
    TRY(c.Exec("CREATE TEMP TABLE IF NOT EXISTS stage(off INTEGER, line INTEGER, ts TEXT, "
               "kind TEXT, peer TEXT, agent TEXT, uuid TEXT, text TEXT);"));
    Stmt put = TRY(c.Prepare("INSERT INTO temp.stage VALUES(?, ?, ?, ?, ?, ?, ?, ?);"));
    Stmt move = TRY(c.Prepare(
        "INSERT INTO talk(src, off, line, ts, kind, peer, agent, uuid, text) "
        "SELECT ?, off, line, ts, kind, peer, agent, uuid, text FROM temp.stage ORDER BY rowid;"));
    Stmt clear = TRY(c.Prepare("DELETE FROM temp.stage;"));
    return Stager(std::move(put), std::move(move), std::move(clear));
  }

  [[nodiscard]] Status Insert(int64_t src, const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    for (const Row& r : rows) {
      put_.Reset();
      put_.Int(r.Off).Int(r.Line).Text(r.TS).Text(r.Kind).TextOrNull(r.Peer).TextOrNull(r.Agent)
          .Text(r.UUID).Text(r.Text);
      TRY(put_.Run());
    }
    move_.Reset();
    move_.Int(src);
    TRY(move_.Run());
    clear_.Reset();
    return clear_.Run();
  }

 private:
  Stager(Stmt put, Stmt move, Stmt clear)
      : put_(std::move(put)), move_(std::move(move)), clear_(std::move(clear)) {}
  Stmt put_, move_, clear_;
};

Status deleteSources(Conn& c, const std::vector<SrcRecord>& gone) {
  if (gone.empty()) return {};
  Stmt delRows = TRY(c.Prepare("DELETE FROM talk WHERE src = ?;"));
  Stmt delSrc = TRY(c.Prepare("DELETE FROM src WHERE id = ?;"));
  for (const SrcRecord& g : gone) {
    delRows.Reset();
    delRows.Int(g.ID);
    TRY(delRows.Run());
    delSrc.Reset();
    delSrc.Int(g.ID);
    TRY(delSrc.Run());
  }
  return {};
}

// The records of `sids` as they are now; a failure gives none, so those
// sessions are planned as new next time and the guard keeps them whole.
std::vector<SrcRecord> reread(Conn& c, const std::vector<std::string>& sids) {
  if (sids.empty()) return {};
  auto st = c.Prepare(std::string(kSrcColumns) + "WHERE sid IN (SELECT value FROM json_each(?));");
  if (!st) return {};
  st->Text(jsonList(sids));
  auto recs = readSrc(*st);
  return recs ? std::move(*recs) : std::vector<SrcRecord>{};
}

// Ends a write batch: drops the sources that went, commits, and brings the
// known records of the touched sessions to what the database now holds.
Status commitBatch(Conn& c, const std::vector<SrcRecord>& gone, const std::vector<std::string>& touched,
                   std::map<std::string, SrcRecord>& known) {
  TRY(deleteSources(c, gone));
  TRY(c.Exec("COMMIT;"));
  std::vector<SrcRecord> fresh = reread(c, touched);
  for (const SrcRecord& g : gone) known.erase(g.Sid);
  for (const std::string& s : touched) known.erase(s);
  for (SrcRecord& r : fresh) {
    std::string sid = r.Sid;
    known[sid] = std::move(r);
  }
  return {};
}

Result<int64_t> maxStepIndex(const Ctx& ctx, const std::string& db, int64_t src) {
  Conn c = TRY(Conn::Open(ctx, db, Access::kRead));
  Stmt st = TRY(c.Prepare("SELECT uuid FROM talk WHERE src = ? AND uuid LIKE 'agy:%';"));
  st.Int(src);
  int64_t best = -1;
  while (TRY(st.Next())) {
    std::string u = st.ColText(0);
    if (!u.starts_with("agy:")) continue;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(u.data() + 4, u.data() + u.size(), v);
    if (ec == std::errc() && p == u.data() + u.size() && u.size() > 4) best = std::max(best, v);
  }
  return best;
}

struct Got {
  Chunk chunk;
  std::string head;
  bool rebuilt = false;
};

}  // namespace

Planned Index::Impl::planLocked(const std::string& sid, const std::string& path, Dialect format,
                                int64_t size, double now) const {
  Job job{.sid = sid, .path = path, .format = format, .size = size};
  auto it = known.find(sid);
  if (it == known.end()) return {.job = job};
  const SrcRecord& k = it->second;
  job.old = k;
  if (k.Rules > kRules && now - k.Updated < 86400) return {};
  if (k.Rules != kRules) return {.job = job};
  if (size == k.Size) {
    if (path == k.Path) return {};
    if (Head(path, k.Done) == k.Head) return {.moved = true};
    return {};
  }
  if (size < k.Done || Head(path, k.Done) != k.Head) return {.job = job};
  job.from = k.Done;
  job.line0 = k.Lines;
  return {.job = job};
}

Result<Index::Impl::Applied> Index::Impl::applyLocked(const Ctx& ctx, const std::vector<Job>& jobs,
                                                      const std::vector<SrcRecord>& moved,
                                                      const std::vector<SrcRecord>& gone,
                                                      ChunkLimit limit) {
  const std::string& db = self->db_;
  // Files are read before the write transaction, so the lock is held only
  // for the writing.
  std::vector<Got> gots;
  gots.reserve(jobs.size());
  for (const Job& j : jobs) {
    int64_t floor = -1;
    if (j.format == Dialect::kAgy && j.from >= 1 && j.old) floor = TRY(maxStepIndex(ctx, db, j.old->ID));
    Got g;
    g.chunk = TRY(readChunkFor(j.format, j.path, j.from, j.line0, floor, limit));
    if (g.chunk.reset) {
      g.chunk = TRY(readChunkFor(j.format, j.path, 0, 0, -1, limit));
      g.rebuilt = true;
    }
    g.head = Head(j.path, g.chunk.done);
    gots.push_back(std::move(g));
  }

  Conn c = TRY(Conn::Open(ctx, db, Access::kWrite));
  TRY(c.Exec("BEGIN IMMEDIATE;"));
  const double stamp = nowSeconds();
  Applied out;
  std::vector<std::string> touched;
  if (!moved.empty()) {
    Stmt mv = TRY(c.Prepare("UPDATE src SET path = ? WHERE id = ? AND done = ?;"));
    for (const SrcRecord& m : moved) {
      mv.Reset();
      mv.Text(m.Path).Int(m.ID).Int(m.Done);
      TRY(mv.Run());
      touched.push_back(m.Sid);
    }
  }
  if (!jobs.empty()) {
    Stager ins = TRY(Stager::Open(c));
    Stmt upd = TRY(c.Prepare(kUpdateSrc));
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Job& j = jobs[i];
      Got& g = gots[i];
      touched.push_back(j.sid);
      // The guard: only a record still as planned (or still missing) is
      // written; another writer's newer state wins and is reread below.
      int64_t id = 0;
      if (j.old) {
        Stmt q = TRY(c.Prepare("SELECT 1 FROM src WHERE sid = ? AND id = ? AND done = ?;"));
        q.Text(j.sid).Int(j.old->ID).Int(j.old->Done);
        if (!TRY(q.Next())) continue;
        id = j.old->ID;
        if (j.from == 0 || g.rebuilt) {
          Stmt del = TRY(c.Prepare("DELETE FROM talk WHERE src = ?;"));
          del.Int(id);
          TRY(del.Run());
        } else if (!g.chunk.rows.empty()) {
          std::vector<std::string> uuids;
          for (const Row& r : g.chunk.rows) {
            if (!r.UUID.empty()) uuids.push_back(r.UUID);
          }
          if (!uuids.empty()) {
            Stmt dup = TRY(c.Prepare(
                "SELECT uuid FROM talk WHERE src = ? AND uuid IN (SELECT value FROM json_each(?));"));
            dup.Int(id).Text(jsonList(uuids));
            std::set<std::string> stored;
            while (TRY(dup.Next())) stored.insert(dup.ColText(0));
            std::erase_if(g.chunk.rows, [&](const Row& r) { return stored.contains(r.UUID); });
          }
        }
      } else {
        Stmt q = TRY(c.Prepare("SELECT 1 FROM src WHERE sid = ?;"));
        q.Text(j.sid);
        if (TRY(q.Next())) continue;
        Stmt add = TRY(c.Prepare(
            "INSERT INTO src(sid, path, size, done, lines, head, rules, updated, writer) "
            "VALUES(?, ?, 0, 0, 0, '', ?, ?, 'vesk');"));
        add.Text(j.sid).Text(j.path).Int(kRules).Real(stamp);
        TRY(add.Run());
        id = c.LastInsertId();
      }
      TRY(ins.Insert(id, g.chunk.rows));
      out.rows += static_cast<int64_t>(g.chunk.rows.size());
      // A batch that stopped early records only what it consumed, so the
      // next plan continues from there.
      const int64_t size = g.chunk.more ? g.chunk.done : j.size;
      out.more = out.more || g.chunk.more;
      upd.Reset();
      upd.Text(j.path).Int(size).Int(g.chunk.done).Int(g.chunk.lines).Text(g.head).Int(kRules)
          .Real(stamp).Text(j.sid);
      TRY(upd.Run());
    }
  }
  TRY(commitBatch(c, gone, touched, known));
  return out;
}

Status Index::Impl::syncItemsLocked(const Ctx& ctx, const std::vector<ItemSession>& sessions,
                                    bool prune) {
  struct Pending {
    std::string sid, path;
    std::vector<Row> rows;
    int64_t items = 0;
    std::string head;
    bool isNew = false;
  };
  std::set<std::string> seen;
  std::vector<Pending> pending;
  for (const ItemSession& s : sessions) {
    if (!validSid(s.Sid) || !seen.insert(s.Sid).second) continue;
    if (s.Unchanged) {
      // Not known: nothing to keep, and nothing to write without items.
      if (!known.contains(s.Sid)) seen.erase(s.Sid);
      continue;
    }
    std::vector<Row> rows = RowsFromItems(s.Items);
    if (rows.empty()) continue;
    Pending p{.sid = s.Sid,
              .path = std::string(kItemsPrefix) + s.Sid,
              .items = static_cast<int64_t>(s.Items.size()),
              .head = hashRows(rows)};
    auto it = known.find(s.Sid);
    p.isNew = it == known.end();
    if (!p.isNew) {
      const SrcRecord& k = it->second;
      if (k.Path == p.path && k.Size == static_cast<int64_t>(rows.size()) && k.Done == p.items &&
          k.Head == p.head && k.Rules == kRules) {
        continue;
      }
    }
    p.rows = std::move(rows);
    pending.push_back(std::move(p));
  }
  std::vector<SrcRecord> gone;
  if (prune) {
    for (const auto& [sid, rec] : known) {
      if (rec.Path.starts_with(kItemsPrefix) && !seen.contains(sid)) gone.push_back(rec);
    }
  }
  if (pending.empty() && gone.empty()) return {};

  Conn c = TRY(Conn::Open(ctx, self->db_, Access::kWrite));
  TRY(c.Exec("BEGIN IMMEDIATE;"));
  const double stamp = nowSeconds();
  std::vector<std::string> touched;
  if (!pending.empty()) {
    Stmt add = TRY(c.Prepare(
        "INSERT OR IGNORE INTO src(sid, path, size, done, lines, head, rules, updated, writer) "
        "VALUES(?, ?, 0, 0, 0, '', ?, ?, 'vesk');"));
    Stmt idOf = TRY(c.Prepare("SELECT id FROM src WHERE sid = ?;"));
    Stmt del = TRY(c.Prepare("DELETE FROM talk WHERE src = ?;"));
    Stager ins = TRY(Stager::Open(c));
    Stmt upd = TRY(c.Prepare(kUpdateSrc));
    for (const Pending& p : pending) {
      touched.push_back(p.sid);
      if (p.isNew) {
        add.Reset();
        add.Text(p.sid).Text(p.path).Int(kRules).Real(stamp);
        TRY(add.Run());
      }
      idOf.Reset();
      idOf.Text(p.sid);
      if (!TRY(idOf.Next())) continue;
      const int64_t id = idOf.ColInt(0);
      del.Reset();
      del.Int(id);
      TRY(del.Run());
      TRY(ins.Insert(id, p.rows));
      const auto n = static_cast<int64_t>(p.rows.size());
      upd.Reset();
      upd.Text(p.path).Int(n).Int(p.items).Int(n).Text(p.head).Int(kRules).Real(stamp).Text(p.sid);
      TRY(upd.Run());
    }
  }
  return commitBatch(c, gone, touched, known);
}

Status Index::Impl::runJob(const Ctx& ctx, const Job& first, double now) {
  ChunkLimit limit{.bytes = tuning.batchBytes, .text = tuning.batchText};
  for (;;) {
    if (ctx.Done()) return Fail(CtxError(ctx));
    Result<Applied> r;
    {
      std::lock_guard lock(mu);
      // The known record may have moved on since the pass planned.
      Planned p = planLocked(first.sid, first.path, first.format, first.size, now);
      if (!p.job) return {};
      r = applyLocked(ctx, {*p.job}, {}, {}, limit);
    }
    if (!r) {
      if (ctx.Done()) return Fail(CtxError(ctx));
      // A batch that did not fit the deadline is tried again at half size.
      if (r.error().code == Code::kTimeout && limit.bytes / 2 >= tuning.minBatchBytes) {
        limit.bytes /= 2;
        limit.text = std::max<int64_t>(limit.text / 2, 1);
        continue;
      }
      return Fail(r.error());
    }
    if (!r->more) return {};
  }
}

// --- Entry points ------------------------------------------------------------

Status Index::Full(const Ctx& ctx) {
  Impl& x = *impl_;
  struct Planned2 {
    Job job;
    std::chrono::system_clock::time_point mod;
  };
  std::vector<Planned2> jobs;
  double now = 0;
  {
    std::unique_lock lock(x.mu);
    if (!x.readyLocked(ctx)) return {};
    TRY(x.loadLocked(ctx));
    std::vector<std::string> prefixes, unscanned;
    std::map<std::string, FileEntry> offered;
    for (const auto& src : x.sources) {
      ScanResult s = src->Scan(ctx);
      prefixes.insert(prefixes.end(), s.prefixes.begin(), s.prefixes.end());
      unscanned.insert(unscanned.end(), s.unscanned.begin(), s.unscanned.end());
      for (auto& [sid, e] : s.entries) {
        if (!validSid(sid) || offered.contains(sid)) continue;
        if (e.Format.empty()) e.Format = src->Format();
        offered.emplace(sid, std::move(e));
      }
    }
    now = nowSeconds();
    std::vector<SrcRecord> moved, gone;
    if (!prefixes.empty() || !offered.empty()) {
      for (const auto& [sid, e] : offered) {
        Planned p = x.planLocked(sid, e.Path, DialectOf(e.Format), e.Size, now);
        if (p.moved) {
          SrcRecord m = x.known.at(sid);
          m.Path = e.Path;
          moved.push_back(std::move(m));
        }
        if (p.job) jobs.push_back({*p.job, e.Mod});
      }
      auto under = [](const std::string& path, const std::vector<std::string>& ps) {
        return std::any_of(ps.begin(), ps.end(), [&](const std::string& p) { return path.starts_with(p); });
      };
      for (const auto& [sid, rec] : x.known) {
        if (offered.contains(sid) || rec.Path.starts_with(kItemsPrefix)) continue;
        const std::string real = resolvePath(rec.Path);
        if (under(real, prefixes) && !under(real, unscanned)) gone.push_back(rec);
      }
    }
    if (!moved.empty() || !gone.empty()) TRY(x.applyLocked(ctx, {}, moved, gone, {}));
  }

  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Planned2& a, const Planned2& b) { return a.mod > b.mod; });
  building_ = static_cast<int>(
      std::count_if(jobs.begin(), jobs.end(), [](const Planned2& p) { return p.job.from == 0; }));
  struct Reset {
    std::atomic<int>& n;
    ~Reset() { n = 0; }
  } reset{building_};

  // One failed file does not hold back the others: the pass goes on and
  // reports the first failure at its end.
  std::optional<Error> failed;
  for (const Planned2& p : jobs) {
    if (ctx.Done()) return Fail(CtxError(ctx));
    Status s = x.runJob(ctx, p.job, now);
    if (p.job.from == 0) --building_;
    if (!s) {
      if (ctx.Done()) return Fail(CtxError(ctx));
      Logf("会话索引：{} 未能索引：{}", p.job.path, s.error().message);
      if (!failed) failed = s.error();
    }
  }

  if (!x.itemSources.empty()) {
    std::vector<ItemSession> all;
    bool complete = true;
    for (const auto& src : x.itemSources) {
      if (ctx.Done()) return Fail(CtxError(ctx));
      ItemScan s = src->ScanItems(ctx);
      complete = complete && s.complete;
      for (ItemSession& it : s.sessions) all.push_back(std::move(it));
    }
    std::lock_guard lock(x.mu);
    if (x.readyLocked(ctx)) TRY(x.syncItemsLocked(ctx, all, complete));
  }
  if (failed) return Fail(*failed);
  return {};
}

Status Index::Follow(const Ctx& ctx, const std::map<std::string, std::string>& changed) {
  Impl& x = *impl_;
  std::lock_guard lock(x.mu);
  if (!x.loaded || !x.readyLocked(ctx)) return {};
  const double now = nowSeconds();
  struct Target {
    std::string sid, path;
    Dialect format;
    int64_t size;
  };
  std::vector<Target> targets;
  std::vector<Job> jobs;
  std::vector<SrcRecord> moved;
  for (const auto& [sid, path] : changed) {
    if (!validSid(sid) || path.empty()) continue;
    auto format = x.sourceFormat(path);
    if (!format) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    auto it = x.known.find(sid);
    if (it != x.known.end() && it->second.Size == st.st_size && it->second.Path == path) continue;
    Planned p = x.planLocked(sid, path, *format, st.st_size, now);
    if (p.moved) {
      SrcRecord m = it->second;
      m.Path = path;
      moved.push_back(std::move(m));
    }
    if (p.job) {
      jobs.push_back(std::move(*p.job));
      targets.push_back({sid, path, *format, st.st_size});
    }
  }
  if (jobs.empty() && moved.empty()) return {};
  const ChunkLimit limit{.bytes = x.tuning.batchBytes, .text = x.tuning.batchText};
  auto applied = TRY(x.applyLocked(ctx, jobs, moved, {}, limit));
  // A file that did not fit one batch is read on until it is indexed: the
  // next full pass may be far away.
  while (applied.more) {
    if (ctx.Done()) return Fail(CtxError(ctx));
    jobs.clear();
    for (const Target& t : targets) {
      Planned p = x.planLocked(t.sid, t.path, t.format, t.size, now);
      if (p.job) jobs.push_back(std::move(*p.job));
    }
    if (jobs.empty()) break;
    applied = TRY(x.applyLocked(ctx, jobs, {}, {}, limit));
  }
  return {};
}

Status Index::FollowItems(const Ctx& ctx, const std::vector<ItemSession>& sessions) {
  if (sessions.empty()) return {};
  Impl& x = *impl_;
  std::lock_guard lock(x.mu);
  if (!x.readyLocked(ctx)) return {};
  if (!x.loaded) TRY(x.loadLocked(ctx));
  return x.syncItemsLocked(ctx, sessions, false);
}

Status Index::Remove(const Ctx& ctx, const std::vector<std::string>& sids) {
  if (db_.empty() || sids.empty()) return {};
  std::vector<std::string> keep;
  std::set<std::string> seen;
  for (const std::string& s : sids) {
    if (validSid(s) && seen.insert(s).second) keep.push_back(s);
  }
  struct stat st;
  if (keep.empty() || ::stat(db_.c_str(), &st) != 0) return {};
  Impl& x = *impl_;
  std::lock_guard lock(x.mu);
  if (!x.readyLocked(ctx)) return {};
  Conn c = TRY(Conn::Open(ctx, db_, Access::kWrite));
  const std::string list = jsonList(keep);
  TRY(c.Exec("BEGIN IMMEDIATE;"));
  Stmt rows = TRY(c.Prepare(
      "DELETE FROM talk WHERE src IN (SELECT id FROM src WHERE sid IN (SELECT value FROM json_each(?)));"));
  rows.Text(list);
  TRY(rows.Run());
  Stmt srcs = TRY(c.Prepare("DELETE FROM src WHERE sid IN (SELECT value FROM json_each(?));"));
  srcs.Text(list);
  TRY(srcs.Run());
  TRY(c.Exec("COMMIT;"));
  for (const std::string& s : keep) x.known.erase(s);
  return {};
}

}  // namespace vesk::talkindex
