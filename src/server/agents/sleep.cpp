#include "server/agents/sleep.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/log.h"
#include "config/config.h"
#include "server/agents/part.h"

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
      long long n = std::strtoll(v, &end, 10);
      if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
    }
  return std::chrono::hours(1);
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

void SleepPass(AgentsPart& s) {
  std::vector<SleepProvider*> sleepers;
  for (const auto& p : s.providers)
    if (auto* sp = dynamic_cast<SleepProvider*>(p.get())) sleepers.push_back(sp);
  if (sleepers.empty()) return;  // no overview build for nothing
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
    std::string parent = r.parent;
    if (auto e = s.list->Get(r.id())) parent = e->parent.empty() ? parent : e->parent;
    if (!parent.empty()) busyParents.insert(parent);
  }

  std::vector<Drowsy> picked;
  for (SleepProvider* sp : sleepers) {
    std::vector<Drowsy> got = sp->PickDrowsy(ov, skip, busyParents);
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
  for (const Drowsy& c : kept)
    if (auto it = s.providerByKind.find(c.agent); it != s.providerByKind.end())
      if (auto* sp = dynamic_cast<SleepProvider*>(it->second)) sp->Doze(c);
}

}  // namespace vesk::server
