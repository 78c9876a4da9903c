// Idle sleep: the agent process of a session that has been idle for long is
// closed; the session stays listed and its process starts again when used.
// Providers that can tell which of their processes may go offer
// `SleepProvider`; one pass asks them, waits for a second pass to agree on
// an unchanged record file, and then lets the provider close the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acpruntime/runtime.h"
#include "agent/provider.h"
#include "server/state/overview.h"
#include "server/core/core.h"

namespace vesk::server {

using IdSet = std::set<std::string, std::less<>>;

// One candidate of a pass.
struct Drowsy {
  std::string id;
  std::string title;  // for the log
  std::string file;   // the session's record file
  std::chrono::milliseconds idle{0};
  bool tab = false;
  std::string agent;  // the kind whose provider closes it
};

class SleepProvider {
 public:
  virtual ~SleepProvider() = default;
  virtual std::vector<Drowsy> PickDrowsy(const Overview& ov, const IdSet& skip, const IdSet& busyParents) = 0;
  virtual void Doze(const Drowsy& d) = 0;
};

// A provider that can tell a stored session whose record is gone for good
// (its transcript and working folder both missing).
class LostRecordProvider {
 public:
  virtual ~LostRecordProvider() = default;
  virtual bool IsRecordLost(const sessions::Item& item) = 0;
};

// How a provider's processes are picked and closed by a pass: which rows
// are its own, whether a session has a live process, closing it, and the
// session's record file. The provider's `CanSleep` has the last word.
struct SleepTarget {
  std::string agent;  // the kind whose provider closes them
  std::function<bool(const Row&)> mine;
  std::function<bool(std::string_view)> has;
  std::function<Status(std::string_view)> close;
  std::function<std::string(std::string_view)> recordFile;
};
// The idle, unarchived, live sessions of the target idle for `SleepAfter`.
std::vector<Drowsy> PickDrowsyOf(AgentsPart& s, agent::Provider& p, const SleepTarget& t, const Overview& ov,
                                 const IdSet& skip, const IdSet& busyParents);
// Closes one candidate unless an action runs on it, it woke, it was nudged
// within a minute or its record file grew since the pass picked it.
void DozeOf(AgentsPart& s, agent::Provider& p, const SleepTarget& t, const Drowsy& d);

// `SleepProvider` for a provider on the shared ACP runtime: its own rows
// are those of its kind, and its processes close through the runtime.
class AcpSleepProvider : public SleepProvider {
 public:
  AcpSleepProvider(AgentsPart* s, agent::Provider* self, acpruntime::Runtime* rt,
                   std::function<std::string(std::string_view)> recordFile);
  std::vector<Drowsy> PickDrowsy(const Overview& ov, const IdSet& skip, const IdSet& busyParents) override;
  void Doze(const Drowsy& d) override;

 private:
  AgentsPart* const s_;
  agent::Provider* const self_;
  SleepTarget target_;
};

// The pass's bookkeeping: the record-file size each candidate had at the
// previous pass (-1: no readable file), and the sessions not tried again
// before a time.
struct Sleeper {
  std::mutex mu;
  std::chrono::system_clock::time_point started;                           // guarded by mu
  std::map<std::string, int64_t, std::less<>> marks;                       // guarded by mu
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> skip;  // guarded by mu
  void Forget(std::string_view id);
};

// One hour; `VESK_SLEEP_AFTER` (seconds, fractions allowed) in an
// isolated data home.
std::chrono::milliseconds SleepAfter();
// How often a pass runs: a third of `SleepAfter`, at least 200 ms, at most
// a (scaled) minute.
std::chrono::nanoseconds SleepTick();
// The latest of the row's time, the touched and seen stamps and the last
// nudge of the session, in Unix ms.
double IdleSince(AgentsPart& s, std::string_view id, double rowAt);

// `dozeProvider`: closes one candidate of a provider without its own sleep
// adapter, through the provider itself.
void DozeProvider(AgentsPart& s, agent::Provider& p, const Drowsy& d);
// Starts the loop's clock (its grace) and forgets earlier passes; then a
// `SleepPass` runs every `SleepTick`.
void StartSleep(AgentsPart& s);
// One pass: archives the sessions whose records are gone, then closes the
// processes that stayed idle and unchanged over two passes. Nothing during
// the grace after the loop started.
void SleepPass(AgentsPart& s);
// Archives every stored session whose provider reports its record lost.
void DropLost(AgentsPart& s);

}  // namespace vesk::server
