// Antigravity subagents: their descriptor files, whether each one still
// works (read from the end of its transcript), and the set of transcripts
// that are a subagent's.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "transcript/agy.h"
#include "transcript/dialects.h"
#include "transcript/fsutil.h"
#include "transcript/scan.h"
#include "transcript/text.h"

namespace vesk::transcript {
namespace {

constexpr size_t kSnapCacheMax = 4096;
// Byte counts from here on: a shift by 10 gives KiB and a shift by 20 gives MiB, so `256 << 10` is
// 262144 bytes.
constexpr int64_t kPartialLook = 4096;
constexpr int64_t kTailLook = 256 << 10;
constexpr int64_t kTailMax = 4 << 20;
constexpr int64_t kBackLook = 4 << 20;
constexpr int64_t kReportLook = 8 << 20;
constexpr size_t kStartLook = 64 << 10;
constexpr size_t kDescriptorMax = 4 << 20;

std::mutex snapMu;
// Keyed by transcript path. An entry answers a request only while both the size and the
// modification time equal those it was stored under.
std::map<std::string, AgySubSnap, std::less<>> snapCache;  // guarded by snapMu

std::shared_mutex agentFilesMu;
std::set<std::string, std::less<>> agentFiles;  // guarded by agentFilesMu; only grows

// `RUNNING`, `PENDING` and an empty status do not count as failed, so the wait scan takes such
// results as accepted calls.
bool failed(const AgyStep& s) { return s.status == "ERROR" || s.status == "CANCELED"; }

// Trimmed and lowered, so an argument of " Status " compares equal to "status".
std::string action(const AgyCall& c) {
  return AsciiLower(trimSpace(jsx::Str(agyArg(agyCallArg(c, "Action")))));
}

bool isErrorType(std::string_view t) {
  return t == "ERROR" || t == "API_ERROR" || t == "TURN_ERROR" || t == "MODEL_ERROR" ||
         t == "ERROR_MESSAGE";
}

}  // namespace

// --- Text tests ---------------------------------------------------------------------

bool agyKillRefused(const AgyStep& s) {
  // A refused kill leaves its task running, so the wait goes on. An `ERROR` without one of these
  // words returns false, and the wait scan then stops waiting.
  if (s.status == "CANCELED") return true;
  if (s.status != "ERROR") return false;
  return containsAny(agyErrorText(s.error) + "\n" + s.content, {"permission", "denied", "rejected"});
}

bool agyCommandExited(std::string_view text) {
  return containsAny(text, {"command exited with code", "exited with status"});
}

bool agyLooksLikeBgTask(std::string_view text) {
  return containsAny(text, {"running as a background task", "background task with task id",
                            "running in the background"});
}

// Failed, cancelled and unknown tasks count as done too: none of them has anything left to wait
// for.
bool agyTaskStatusDone(std::string_view text) {
  return containsAny(text, {"command exited with code", "status: completed", "status: exited",
                            "status: failed", "status: cancelled", "status: canceled",
                            "already exited", "already completed", "not found"});
}

bool agyNoActiveTasksText(std::string_view text) {
  return containsAny(text, {"no active tasks", "no running tasks", "no running background tasks",
                            "no background tasks"});
}

// --- Steps ----------------------------------------------------------------------------

std::vector<AgyStep> parseAgyStepsFromBuf(std::string_view buf) {
  std::vector<AgyStep> steps;
  size_t i = 0;
  // `<=` lets the cursor stand at the end after a final newline; `substr` is valid there and
  // yields an empty line. An empty buffer also passes through once and adds nothing.
  while (i <= buf.size()) {
    size_t nl = buf.find('\n', i);
    size_t stop = nl == std::string_view::npos ? buf.size() : nl;
    std::string_view line = trimSpace(buf.substr(i, stop - i));
    if (line.starts_with(kAgyStepPrefix)) {
      if (std::optional<AgyStep> s = decodeAgyStep(line)) steps.push_back(std::move(*s));
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return steps;
}

// Walks from the end and keeps a step only if its index is below every index kept after it.
// Indexes 0,1,2,3,4,2,3 keep the later 2 and 3 plus 0 and 1; the old 2, 3 and 4 go. Of two equal
// indexes the later one stays.
std::vector<AgyStep> dropRewoundSteps(std::vector<AgyStep> steps) {
  if (steps.size() < 2) return steps;
  std::vector<bool> keep(steps.size(), true);
  int64_t lowest = 0;
  for (size_t k = steps.size(); k-- > 0;) {
    // Shifted by one so that step 0 becomes 1 and a `lowest` of 0 can mean that nothing has been
    // kept yet.
    const int64_t n = steps[k].index + 1;
    if (lowest > 0 && n >= lowest) {
      keep[k] = false;
    } else {
      lowest = n;
    }
  }
  std::vector<AgyStep> out;
  for (size_t k = 0; k < steps.size(); ++k) {
    if (keep[k]) out.push_back(std::move(steps[k]));
  }
  return out;
}

// Replays the calls since the last system message or user input, in order, with a single flag:
// starting work sets it, a kill, a finished status or a sent message clears it. Without such a
// step the whole vector is replayed. It holds one flag for all tasks, so ending one task clears
// the wait for the others as well.
bool agySubTurnWaitingBg(const std::vector<AgyStep>& steps) {
  size_t begin = 0;
  for (size_t k = steps.size(); k-- > 0;) {
    if (steps[k].type == "SYSTEM_MESSAGE" || steps[k].type == "USER_INPUT") {
      begin = k;
      break;
    }
  }
  std::map<int64_t, const AgyStep*> results;
  for (size_t k = begin; k < steps.size(); ++k) {
    if (steps[k].type == "GENERIC") results[steps[k].index] = &steps[k];
  }
  bool waiting = false;
  for (size_t k = begin; k < steps.size(); ++k) {
    const AgyStep& s = steps[k];
    if (s.type != "PLANNER_RESPONSE") continue;
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const AgyCall& c = s.calls[i];
      // Results follow their response in call order: the calls of step 7 are answered by steps 8,
      // 9 and so on. A missing entry means no result has been written yet.
      auto found = results.find(s.index + 1 + static_cast<int64_t>(i));
      const AgyStep* res = found == results.end() ? nullptr : found->second;
      const bool ok = res && !failed(*res);
      // No result or an accepted kill ends the wait; a refused kill leaves the flag as it was.
      auto kill = [&] { waiting = res ? waiting && agyKillRefused(*res) : false; };
      if (c.name == "schedule") {
        if (!agyBoolArg(agyCallArg(c, "IsDaemon")) && (!res || ok)) waiting = true;
      } else if (c.name == "manage_task") {
        const std::string a = action(c);
        if (a == "kill") {
          kill();
        } else if (a == "list") {
          if (ok && agyNoActiveTasksText(res->content)) waiting = false;
        } else if (a == "status") {
          if (ok && agyTaskStatusDone(res->content)) waiting = false;
        }
      } else if (c.name == "run_command") {
        // Unlike `schedule` and `invoke_subagent`, a command needs a result before it counts,
        // because only the result tells a background run from one that has already exited.
        if (!agyBoolArg(agyCallArg(c, "IsDaemon")) && ok && !agyCommandExited(res->content) &&
            (agyLooksLikeBgTask(res->content) || res->status == "RUNNING" ||
             res->status == "PENDING"))
          waiting = true;
      } else if (c.name == "send_message") {
        if (!(res && !ok)) waiting = false;
      } else if (c.name == "invoke_subagent") {
        if (!res || ok) waiting = true;
      } else if (c.name == "manage_subagents") {
        const std::string a = action(c);
        if (a == "kill" || a == "kill_all") kill();
      }
    }
  }
  return waiting;
}

// --- Tails and starts ---------------------------------------------------------------------

AgyTail inspectAgySubagentTail(const File& f, int64_t size) {
  // Judges complete lines up to `size` only, so bytes appended after the caller took the size do
  // not matter.
  if (size <= 0) return AgyTail::kUndecided;
  const int64_t c = lastNewline(f, size);
  if (c == 0) return AgyTail::kUndecided;
  // Text after the last newline is a line still being written, which proves activity. Blank text
  // there proves nothing and the complete lines decide.
  if (c < size) {
    std::string part(static_cast<size_t>(std::min(size - c, kPartialLook)), '\0');
    Result<size_t> r = f.ReadAt(c, part.data(), part.size());
    if (r && !trimSpace(std::string_view(part.data(), *r)).empty()) return AgyTail::kWorking;
  }
  const int64_t d = alignedStart(f, std::max<int64_t>(c - kTailLook, 0), c);
  // The window starts at most 256 KiB back, so it can pass 4 MiB only when `alignedStart` moves
  // back over a very long line. Such a line is not loaded.
  if (c - d > kTailMax) return AgyTail::kWorking;
  std::string buf(static_cast<size_t>(c - d), '\0');
  Result<size_t> r = f.ReadAt(d, buf.data(), buf.size());
  std::vector<AgyStep> steps;
  if (r) steps = parseAgyStepsFromBuf(std::string_view(buf.data(), *r));
  // No step in the window could be decoded, so search further back for the nearest one that can.
  // Returning false from the callback moves on past an undecodable line.
  if (steps.empty()) {
    backLinesAny(f, c, std::max<int64_t>(c - kBackLook, 0), {kAgyStepPrefix},
                 [&](std::string_view line, int64_t) {
                   std::optional<AgyStep> s = decodeAgyStep(line);
                   if (!s) return false;
                   steps.push_back(std::move(*s));
                   return true;
                 });
    if (steps.empty()) return AgyTail::kUndecided;
  }
  steps = dropRewoundSteps(std::move(steps));
  if (steps.empty()) return AgyTail::kUndecided;
  const AgyStep& last = steps.back();
  // The order of these tests matters: a response that failed is finished even when it lists calls,
  // while one that succeeded with calls still expects their results.
  if (isErrorType(last.type)) return AgyTail::kFinished;
  if (last.type != "PLANNER_RESPONSE") return AgyTail::kWorking;
  if (failed(last) || !agyErrorText(last.error).empty()) return AgyTail::kFinished;
  if (last.calls.empty() && last.status == "DONE")
    return agySubTurnWaitingBg(steps) ? AgyTail::kWorking : AgyTail::kFinished;
  return AgyTail::kWorking;
}

double agyStart(const File& f) {
  std::string buf(kStartLook, '\0');
  Result<size_t> r = f.ReadAt(0, buf.data(), buf.size());
  if (!r) return 0;
  std::string_view head(buf.data(), *r);
  // Only the first line is decoded. If it is longer than the 64 KiB read, the cut JSON does not
  // decode and the start is 0, meaning unknown.
  if (size_t nl = head.find('\n'); nl != std::string_view::npos) head = head.substr(0, nl);
  Result<jsx::Value> v = jsx::Decode(head);
  if (!v) return 0;
  return parseTime(jsx::Get(*v, "created_at"));
}

// The lock is released while the file is read, so two callers may compute the same snapshot; the
// later store wins. `size` and `modNano` must come from the caller's own stat, since they are the
// cache key.
AgySubSnap agySubagentSnap(const std::string& path, int64_t size, int64_t modNano, bool detail) {
  AgySubSnap snap{.size = size, .modNano = modNano, .hasDetail = detail};
  {
    std::lock_guard lock(snapMu);
    if (auto it = snapCache.find(path); it != snapCache.end()) {
      const AgySubSnap& old = it->second;
      // A detailed entry also serves a plain request, but a plain entry cannot serve a detailed
      // one.
      if (old.size == size && old.modNano == modNano && (!detail || old.hasDetail)) return old;
      // A transcript that only grew keeps its first step.
      if (old.start > 0 && size >= old.size) snap.start = old.start;
    }
  }
  Result<File> f = File::Open(path);
  // A failed open is not stored, so the next call tries again.
  if (!f) return snap;
  if (snap.start == 0 && size > 0) snap.start = agyStart(*f);
  if (detail) {
    snap.tail = inspectAgySubagentTail(*f, size);
    if (snap.tail != AgyTail::kFinished && size > 0) {
      Doing d = doingOf(Format("agy"), *f, path, size);
      snap.doing = std::move(d.name);
      snap.pending = std::move(d.pending);
    }
  }
  std::lock_guard lock(snapMu);
  // Runs before the store, even if `path` already has an entry, so the table never holds more than
  // the limit.
  if (snapCache.size() >= kSnapCacheMax) snapCache.clear();
  snapCache[path] = snap;
  return snap;
}

size_t agySnapCacheSize() {
  std::lock_guard lock(snapMu);
  return snapCache.size();
}

// A fallback for subagents without a readable transcript: any line in the last 8 MiB of the parent
// that holds `sender=<id>` counts as a report.
bool reportedBy(const std::string& parent, std::string_view senderID) {
  Result<File> f = File::Open(parent);
  if (!f) return false;
  Result<File::Info> info = f->Stat();
  if (!info) return false;
  const std::string needle = "sender=" + std::string(senderID);
  return backLinesAny(*f, info->size, std::max<int64_t>(info->size - kReportLook, 0), {needle},
                      [](std::string_view, int64_t) { return true; });
}

// --- Listing ----------------------------------------------------------------------------

std::vector<Agent> agyAgents(std::string_view path) {
  const std::string dir = agySubagentsDir(path);
  std::vector<Agent> agents;
  for (const std::string& name : listDir(dir)) {
    constexpr std::string_view kExt = ".json";
    if (!name.ends_with(kExt)) continue;
    const std::string id = name.substr(0, name.size() - kExt.size());
    // The id becomes part of a path below, so names that are not UUIDs are skipped.
    if (!isAgyConversationID(id)) continue;
    std::optional<std::string> body = readSmall(join(dir, name), kDescriptorMax);
    if (!body) continue;
    Result<jsx::Value> d = jsx::Decode(*body);
    if (!d || !d->AsObject()) continue;
    Agent a{.ID = id};
    const jsx::Value& desc = jsx::Get(*d, "subagentDescriptor");
    a.Description = jsx::Str(jsx::Get(desc, "role"));
    if (a.Description.empty()) a.Description = jsx::Str(jsx::Get(desc, "typeName"));
    // Uses the same form as the tool ids of rows: step 2 gives "s2", which ties the agent to the
    // result step of its spawning call.
    if (const jsx::Value& spawn = jsx::Get(*d, "spawnStepIndex"); jsx::IsNumber(spawn))
      a.Tool = fmt::format("s{}", static_cast<int64_t>(jsx::Num(spawn)));
    const std::string state = jsx::Str(jsx::Get(*d, "state"));
    // A missing or empty state is treated as alive, so the transcript decides instead.
    const bool ended = !state.empty() && state != "SUBAGENT_STATE_ALIVE";
    a.Finished = ended;
    const std::string transcript = agySiblingTranscriptPath(path, id);
    std::optional<File::Info> info;
    if (Result<File> tf = File::Open(transcript)) {
      if (Result<File::Info> i = tf->Stat()) info = *i;
    }
    if (info) {
      // Nanoseconds to milliseconds, the unit of `Start`.
      a.At = static_cast<double>(info->mtimeNs / 1000000);
      // An ended subagent needs only its start time, so the costly tail read is left out.
      AgySubSnap snap = agySubagentSnap(transcript, info->size, info->mtimeNs, !ended);
      a.Start = snap.start;
      if (!ended) {
        a.Finished = snap.tail == AgyTail::kFinished;
        if (!a.Finished) {
          a.Doing = snap.doing;
          a.Pending = snap.pending;
        }
      }
    } else if (!ended) {
      a.Finished = reportedBy(std::string(path), id);
    }
    agents.push_back(std::move(a));
  }
  return agents;
}

std::string agyAgentFile(std::string_view path, std::string_view agentID) {
  if (!isAgyConversationID(agentID)) return {};
  // The descriptor must exist beside this parent, so an id belonging to another conversation gives
  // an empty path and is not recorded.
  if (!exists(join(agySubagentsDir(path), std::string(agentID) + ".json"))) return {};
  std::string p = agySiblingTranscriptPath(path, agentID);
  if (p.empty()) return {};
  std::unique_lock lock(agentFilesMu);
  agentFiles.insert(p);
  return p;
}

// Compares the exact string recorded by `agyAgentFile`; a path not yet resolved there, or spelled
// differently, gives false.
bool isAgyAgentFile(std::string_view path) {
  std::shared_lock lock(agentFilesMu);
  return agentFiles.contains(path);
}

}  // namespace vesk::transcript
