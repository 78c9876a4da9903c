#include "server/agents/sleep.h"

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/safe.h"
#include "server/state/events.h"
#include "server/state/tree.h"
#include "config/config.h"
#include "server/agents/part.h"
#include "server/sessions/archive.h"
#include "server/state/registry.h"

namespace vesk::server {

void Sleeper::Forget(std::string_view id) {
  std::lock_guard lock(mu);
  if (auto it = marks.find(id); it != marks.end()) marks.erase(it);
  if (auto it = skip.find(id); it != skip.end()) skip.erase(it);
}

std::chrono::milliseconds SleepAfter() {
  if (config::Isolated())
    if (const char* v = std::getenv("VESK_SLEEP_AFTER"); v && *v) {
      char* end = nullptr;
      double secs = std::strtod(v, &end);
      if (end && *end == '\0' && secs > 0 && secs < 1e12)
        return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(std::llround(secs * 1000)));
    }
  return std::chrono::hours(1);
}

std::chrono::nanoseconds SleepTick() {
  std::chrono::nanoseconds third = SleepAfter() / 3;
  return std::min(config::Tick(std::chrono::minutes(1)),
                  std::max<std::chrono::nanoseconds>(third, std::chrono::milliseconds(200)));
}

double IdleSince(AgentsPart& s, std::string_view id, double rowAt) {
  double at = rowAt;
  if (s.touched) at = std::max(at, s.touched->Get(id));
  if (s.seen) at = std::max(at, s.seen->Get(id));
  auto nudged = s.nudge.At(id);
  if (nudged != std::chrono::system_clock::time_point{})
    at = std::max(at, static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              nudged.time_since_epoch()).count()));
  return at;
}

namespace {

double nowMs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count());
}

sessions::Item itemOf(const std::string& id, sessions::Entry e) {
  sessions::Item it;
  static_cast<sessions::Entry&>(it) = std::move(e);
  it.session = id;
  return it;
}

}  // namespace

std::vector<Drowsy> PickDrowsyOf(AgentsPart& s, agent::Provider& p, const SleepTarget& t, const Overview& ov,
                                 const IdSet& skip, const IdSet& busyParents) {
  std::vector<Drowsy> out;
  const double now = nowMs();
  const double after = static_cast<double>(SleepAfter().count());
  for (const Row& r : ov.sessions) {
    const std::string& id = r.id();
    if (!t.mine(r) || !r.live || r.status != "idle" || id.empty()) continue;
    if (skip.contains(id) || busyParents.contains(id) || s.opener.Busy(id)) continue;
    if (!t.has(id)) continue;
    const double idle = now - IdleSince(s, id, r.at);
    if (idle < after) continue;
    std::optional<sessions::Entry> e = s.list->Get(id);
    if (!e || e->archived > 0) continue;
    if (!p.CanSleep(itemOf(id, *e), {.Session = id, .At = r.at, .Live = r.live, .Status = r.status, .Agent = r.agent}))
      continue;
    out.push_back({.id = id, .title = r.title, .file = t.recordFile(id),
                   .idle = std::chrono::milliseconds(static_cast<int64_t>(idle)), .agent = t.agent});
  }
  return out;
}

void DozeOf(AgentsPart& s, agent::Provider& p, const SleepTarget& t, const Drowsy& d) {
  auto held = s.keys.HoldUntil(d.id, std::chrono::steady_clock::now());
  if (!held) return;  // an action on the session runs
  Invalidate(s);
  if (!t.has(d.id)) return;
  std::optional<Row> row = RowOf(s, d.id);
  if (!row || !row->live || row->status != "idle") return;
  if (std::chrono::system_clock::now() - s.nudge.At(d.id) < std::chrono::seconds(60)) return;
  std::optional<sessions::Entry> e = s.list->Get(d.id);
  sessions::Item item = itemOf(d.id, e.value_or(sessions::Entry{}));
  if (!p.CanSleep(item, {.Session = d.id, .Live = row->live, .Status = row->status})) return;
  {
    std::lock_guard lock(s.sleeper.mu);
    auto mark = s.sleeper.marks.find(d.id);
    if (mark == s.sleeper.marks.end() || mark->second != SizeOf(d.file)) return;
  }
  if (Status closed = t.close(d.id); !closed) {
    {
      std::lock_guard lock(s.sleeper.mu);
      s.sleeper.skip[d.id] = std::chrono::system_clock::now() + std::chrono::hours(1);
    }
    Log(fmt::format("休眠：没关掉「{}」（{}），一小时内不再试", d.title, closed.error().message));
    return;
  }
  {
    std::lock_guard lock(s.sleeper.mu);
    s.sleeper.marks.erase(d.id);
  }
  Invalidate(s);
  Log(fmt::format("休眠：关掉「{}」，空闲 {} 分钟", d.title,
                  std::chrono::duration_cast<std::chrono::minutes>(d.idle).count()));
}

AcpSleepProvider::AcpSleepProvider(AgentsPart* s, agent::Provider* self, acpruntime::Runtime* rt,
                                   std::function<std::string(std::string_view)> recordFile)
    : s_(s), self_(self) {
  target_.agent = self->Kind();
  target_.mine = [kind = target_.agent](const Row& r) { return r.agent == kind; };
  target_.has = [rt](std::string_view id) { return rt->Has(id); };
  target_.close = [rt](std::string_view id) -> Status {
    if (auto st = rt->Close(id); !st) return Fail(Code::kUnknown, st.error().msg);
    return {};
  };
  target_.recordFile = std::move(recordFile);
}

std::vector<Drowsy> AcpSleepProvider::PickDrowsy(const Overview& ov, const IdSet& skip, const IdSet& busyParents) {
  return PickDrowsyOf(*s_, *self_, target_, ov, skip, busyParents);
}

void AcpSleepProvider::Doze(const Drowsy& d) { DozeOf(*s_, *self_, target_, d); }

namespace {

// A provider without its own sleep adapter: its rows are those of its kind,
// its processes close through the provider itself.
SleepTarget genericTarget(AgentsPart& s, agent::Provider& p) {
  SleepTarget t;
  t.agent = p.Kind();
  t.mine = [kind = t.agent](const Row& r) { return r.agent == kind; };
  t.has = [&p](std::string_view id) { return p.HasLive(id); };
  t.close = [&s, &p](std::string_view id) -> Status {
    std::optional<sessions::Entry> e = s.list->Get(id);
    return p.Close(agent::Ctx::Background(), itemOf(std::string(id), e.value_or(sessions::Entry{})));
  };
  t.recordFile = [&p](std::string_view id) {
    auto* disk = dynamic_cast<DiskPathProvider*>(&p);
    return disk ? disk->RecordFile(id) : std::string();
  };
  return t;
}

}  // namespace

void DozeProvider(AgentsPart& s, agent::Provider& p, const Drowsy& d) { DozeOf(s, p, genericTarget(s, p), d); }

void DropLost(AgentsPart& s) {
  (void)LoadOverview(s, false);
  std::vector<std::string> lost;
  for (const sessions::Item& item : s.list->All()) {
    if (item.archived != 0) continue;
    agent::Provider* p = ProviderNamed(s, item.agent);
    if (!p || p->HasLive(item.session)) continue;
    if (auto* lp = dynamic_cast<LostRecordProvider*>(p); lp && lp->IsRecordLost(item)) lost.push_back(item.session);
  }
  if (lost.empty()) return;
  if (Status st = SetArchived(s, lost, "", nowMs()); !st) {
    Log("休眠：归档记录已不存在的会话失败：" + st.error().message);
    return;
  }
  Logf("{} 个会话的记录已不存在，已自动归档", lost.size());
}

void SleepPass(AgentsPart& s) {
  const std::chrono::milliseconds after = SleepAfter();
  {
    // The grace after start: processes that just came back are left alone.
    std::lock_guard lock(s.sleeper.mu);
    const auto grace = after < std::chrono::hours(1) ? std::chrono::milliseconds(after) : std::chrono::minutes(5);
    if (std::chrono::system_clock::now() - s.sleeper.started < grace) return;
  }
  DropLost(s);
  DataRef d = LoadOverview(s, false);
  if (!d || !d->ov) return;
  const Overview& ov = *d->ov;
  const auto now = std::chrono::system_clock::now();

  IdSet skip, busyParents;
  {
    std::lock_guard lock(s.sleeper.mu);
    for (auto it = s.sleeper.skip.begin(); it != s.sleeper.skip.end();) {
      if (it->second <= now) {
        it = s.sleeper.skip.erase(it);
      } else {
        skip.insert(it->first);
        ++it;
      }
    }
  }
  for (const Row& r : ov.sessions) {
    if (!r.live || r.status == "idle") continue;
    if (!r.parent.empty()) busyParents.insert(r.parent);
    if (auto e = s.list->Get(r.id()); e && !e->parent.empty()) busyParents.insert(e->parent);
  }

  std::vector<Drowsy> picked;
  for (const auto& p : s.providers) {
    std::vector<Drowsy> got;
    if (auto* sp = dynamic_cast<SleepProvider*>(p.get()))
      got = sp->PickDrowsy(ov, skip, busyParents);
    else
      got = PickDrowsyOf(s, *p, genericTarget(s, *p), ov, skip, busyParents);
    picked.insert(picked.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }

  // A candidate is closed only when the previous pass saw it with the same
  // record-file size: one quiet pass is not enough.
  std::vector<Drowsy> kept;
  {
    std::map<std::string, int64_t, std::less<>> marks;
    for (const Drowsy& c : picked) marks[c.id] = SizeOf(c.file);
    std::lock_guard lock(s.sleeper.mu);
    for (const Drowsy& c : picked) {
      auto before = s.sleeper.marks.find(c.id);
      if (before != s.sleeper.marks.end() && before->second == marks[c.id]) kept.push_back(c);
    }
    s.sleeper.marks = std::move(marks);
  }
  for (const Drowsy& c : kept) {
    agent::Provider* p = ProviderNamed(s, c.agent);
    if (!p) continue;
    if (auto* sp = dynamic_cast<SleepProvider*>(p))
      sp->Doze(c);
    else
      DozeProvider(s, *p, c);
  }
}

void StartSleep(AgentsPart& s) {
  std::lock_guard lock(s.sleeper.mu);
  s.sleeper.started = std::chrono::system_clock::now();
  s.sleeper.marks.clear();
  s.sleeper.skip.clear();
}

}  // namespace vesk::server
