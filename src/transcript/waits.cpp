// The awaiting check, its cache, and the Claude Code wait scan: recurring
// cron jobs still alive, and background tools called in the last turn.
#include "transcript/waits.h"

#include <re2/re2.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "transcript/claude.h"
#include "transcript/scan.h"
#include "transcript/text.h"

namespace vesk::transcript {
namespace {

using SysClock = std::chrono::system_clock;

constexpr size_t kWaitCacheMax = 512;
constexpr int64_t kScanWindow = 64 << 20;
constexpr size_t kChunk = 2 << 20;

// Keeps the wait state rather than a yes or no, since `WaitingAt` is asked again with the caller's
// time on every hit.
struct WaitEntry {
  int64_t size = 0;
  int64_t modNano = 0;
  WaitState state;
};

std::mutex waitMu;
// The dialect is part of the key because the same bytes can give another answer when read as
// another format.
std::map<std::pair<Dialect, std::string>, WaitEntry> waitCache;  // guarded by waitMu

std::mutex clockMu;
WaitClock waitClock;  // guarded by clockMu; empty: the system clock

// The clock runs with `clockMu` held, so it must not call back into `SetWaitClock` or `Awaiting`.
SysClock::time_point now() {
  std::lock_guard lock(clockMu);
  return waitClock ? waitClock() : SysClock::now();
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

WaitState scanWaits(Format format, const File& f, const std::string& path, const File::Info& info) {
  const int64_t end = lastNewline(f, info.size);
  if (end <= 0) return {};
  switch (format.dialect()) {
    case Dialect::kAgy:
      return scanAgyWaits(f, end,
                          SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
                              std::chrono::nanoseconds(info.mtimeNs))));
    case Dialect::kCodeBuddy:
      return {};
    case Dialect::kClaude:
      break;
  }
  // The cron scan comes first because it yields the ended calls that the last-turn check has to
  // ignore.
  CronScan crons = scanClaudeCrons(f, path, end);
  if (crons.running || claudeLastTurnAwaiting(f, path, end, crons.ended)) return {.always = true};
  return {};
}

int64_t scanStart(const File& f, int64_t end) {
  return end <= kScanWindow ? 0 : alignedStart(f, end - kScanWindow, end);
}

}  // namespace

// --- The check -------------------------------------------------------------------------

void SetWaitClock(WaitClock clock) {
  std::lock_guard lock(clockMu);
  waitClock = std::move(clock);
}

bool Awaiting(Format format, const std::string& path) { return awaitingAt(format, path, now()); }

bool awaitingAt(Format format, const std::string& path, SysClock::time_point at) {
  if (path.empty()) return false;
  const auto key = std::make_pair(format.dialect(), path);
  Result<File> f = File::Open(path);
  if (!f) return false;
  Result<File::Info> info = f->Stat();
  if (!info) return false;
  {
    std::lock_guard lock(waitMu);
    if (auto it = waitCache.find(key); it != waitCache.end() && it->second.size == info->size &&
                                       it->second.modNano == info->mtimeNs)
      return it->second.state.WaitingAt(at);
  }
  // The scan runs without the lock; of two concurrent scans the later store wins.
  const WaitState state = scanWaits(format, *f, path, *info);
  {
    std::lock_guard lock(waitMu);
    if (waitCache.size() >= kWaitCacheMax) waitCache.clear();
    waitCache[key] = {.size = info->size, .modNano = info->mtimeNs, .state = state};
  }
  return state.WaitingAt(at);
}

size_t waitCacheSize() {
  std::lock_guard lock(waitMu);
  return waitCache.size();
}

// --- Forward lines ---------------------------------------------------------------------

void readLinesForwardFiltered(const File& f, int64_t from, int64_t to, const ChunkFilter& chunkFilter,
                              const std::function<void(std::string_view line)>& onLine) {
  // `carry` holds the start of a line whose line feed hasn't been read yet. With reads of "ab\ncd"
  // and "ef\n" the callback gets "ab" and then "cdef". Text after the last line feed before `to`
  // isn't passed on, and a failed read ends the walk with the lines given so far.
  std::string buf;
  std::string carry;
  int64_t pos = from;
  while (pos < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - pos, kChunk));
    buf.resize(want);
    Result<size_t> r = f.ReadAt(pos, buf.data(), want);
    if (!r || *r == 0) return;
    pos += static_cast<int64_t>(*r);
    std::string_view got(buf.data(), *r);
    size_t lastNl = got.rfind('\n');
    if (lastNl == std::string_view::npos) {
      carry.append(got);
      continue;
    }
    std::string joined;
    std::string_view complete;
    if (carry.empty()) {
      complete = got.substr(0, lastNl + 1);
    } else {
      joined = std::move(carry);
      joined.append(got.substr(0, lastNl + 1));
      complete = joined;
    }
    // Kept before the filter can skip the chunk, or a line split over two chunks would lose its
    // beginning.
    carry.assign(got.substr(lastNl + 1));
    if (chunkFilter && !chunkFilter(complete)) continue;
    size_t i = 0;
    while (i < complete.size()) {
      // `complete` ends in a line feed, so this find succeeds.
      size_t nl = complete.find('\n', i);
      std::string_view line = complete.substr(i, nl - i);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(line);
      i = nl + 1;
    }
  }
}

// The quotes go before the punctuation: `'ab12,'` becomes `ab12,` and then `ab12`.
std::string trimTaskID(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  while (!s.empty() && std::string_view(".,;:)]}").find(s.back()) != std::string_view::npos)
    s.remove_suffix(1);
  return std::string(s);
}

// --- Claude Code ------------------------------------------------------------------------

std::string claudeCronInputID(const jsx::Value& input) {
  if (!input.AsObject()) return {};
  // The first key with a non-blank value wins; a blank one only moves on, so {"id":"
  // ","jobId":"j7"} gives j7.
  for (std::string_view k : {"id", "job_id", "jobId", "task_id", "taskId", "cron_id", "cronId"}) {
    const jsx::Value& v = jsx::Get(input, k);
    if (v.IsAbsent()) continue;
    const std::string whole = jsx::Str(v);
    std::string_view t = trimSpace(whole);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Looks in the structured result first, then tries the patterns on the text in order, from a
// quoted JSON key to looser wording. Only the first match of each pattern is tried.
std::string extractClaudeCronID(const jsx::Value& toolUseResult, std::string_view text) {
  if (std::string id = claudeCronInputID(toolUseResult); !id.empty()) return id;
  static const RE2 kPatterns[] = {
      RE2(R"re((?i)"(?:id|job_?id|jobId|task_?id|taskId|cron_?id|cronId)"\s*:\s*"([^"]+)")re"),
      RE2(R"((?i)\b(?:scheduled|created|cancelled|canceled|deleted|removed)\s+(?:(?:one-shot|recurring|cron)\s+)?(?:task|job|cron)\s+([A-Za-z0-9][A-Za-z0-9_-]{2,63})\b)"),
      RE2(R"((?i)\b(?:scheduled|cancelled|canceled|deleted)\s+([0-9a-f]{6,32})\b)"),
      RE2(R"re((?i)\b(?:job|task|cron)\s*(?:id)?\s*[:=#]\s*["']?([A-Za-z0-9][A-Za-z0-9_-]{2,63})\b)re"),
  };
  // Words a sentence may put where the id would stand: "Scheduled job for 9am" makes the second
  // pattern capture "for", which is dropped so that the next pattern can try.
  static const std::set<std::string, std::less<>> kWords = {
      "for",  "job",  "task", "with",  "that",     "this",      "cron",
      "from", "once", "every", "one-shot", "recurring", "successfully"};
  re2::StringPiece in(text.data(), text.size());
  for (const RE2& re : kPatterns) {
    std::string group;
    if (!RE2::PartialMatch(in, re, &group)) continue;
    std::string id = trimTaskID(group);
    if (id.empty() || kWords.contains(AsciiLower(id))) continue;
    return id;
  }
  return {};
}

// Asked only when the create call itself has no `recurring` member.
bool claudeIsOneShotResult(std::string_view text) {
  return containsAny(text, {"one-shot", "auto-delete", "fire once"});
}

// Tells a delete that was refused, leaving the job alive, from other failures, after which the job
// counts as gone.
bool claudeDeleteRefused(std::string_view text) {
  return containsAny(text, {"permission", "denied", "rejected", "doesn't want"});
}

// Replays the create and delete calls in file order and reports whether a job is left, together
// with the tool calls whose jobs have ended. A call waits in a pending map until its result gives
// the outcome; one without a result is settled from its input alone.
CronScan scanClaudeCrons(const File& f, const std::string& path, int64_t end) {
  struct Create {
    std::string toolID;
    std::optional<bool> explicitRecurring;
    std::string inputID;
  };
  struct Delete {
    std::string toolID;
    std::string inputID;
  };
  CronScan out;
  std::set<std::string> live;
  // Jobs without a known id can only be counted. The queue may be shorter than the count, because
  // a create call without a tool id adds no entry.
  int64_t anonymous = 0;
  std::deque<std::string> anonymousTools;
  std::map<std::string, Create> pendingCreates;
  std::map<std::string, Delete> pendingDeletes;
  std::map<std::string, std::vector<std::string>> toolsByID;
  const bool inAgent = isAgent(Format("claude"), path);

  auto remember = [&](const std::string& id, const std::string& toolID) {
    if (!id.empty() && !toolID.empty()) toolsByID[id].push_back(toolID);
  };
  // With unnamed jobs from t1 and t2, a delete that matches no live id lowers the count to 1 and
  // marks t1, the oldest, as ended.
  auto dropAnonymous = [&] {
    if (anonymous > 0) --anonymous;
    if (!anonymousTools.empty()) {
      out.ended.insert(anonymousTools.front());
      anonymousTools.pop_front();
    }
  };
  auto endJob = [&](const std::string& id) {
    if (id.empty()) {
      dropAnonymous();
      return;
    }
    if (auto it = toolsByID.find(id); it != toolsByID.end()) {
      for (const std::string& t : it->second) out.ended.insert(t);
      toolsByID.erase(it);
    }
    if (live.erase(id) == 0) dropAnonymous();
  };
  auto addRunning = [&](const std::string& id, const std::string& toolID) {
    if (!id.empty()) {
      live.insert(id);
      return;
    }
    ++anonymous;
    if (!toolID.empty()) anonymousTools.push_back(toolID);
  };
  // Used when no result was seen: the job counts as running unless the input said `recurring`
  // false.
  auto settle = [&](const Create& c) {
    if (c.explicitRecurring.has_value() && !*c.explicitRecurring) return;
    if (!c.inputID.empty()) remember(c.inputID, c.toolID);
    addRunning(c.inputID, c.toolID);
  };
  auto flushCreates = [&] {
    for (const auto& [id, c] : pendingCreates) settle(c);
    pendingCreates.clear();
  };
  auto flushDeletes = [&] {
    for (const auto& [id, d] : pendingDeletes) endJob(d.inputID);
    pendingDeletes.clear();
  };
  // Result lines carry the tool id but need not name CronCreate or CronDelete, so this cheap text
  // test finds them before any JSON is decoded.
  auto pendingIn = [&](std::string_view line) {
    for (const auto& [id, c] : pendingCreates) {
      if (contains(line, id)) return true;
    }
    for (const auto& [id, d] : pendingDeletes) {
      if (contains(line, id)) return true;
    }
    return false;
  };
  constexpr std::string_view kCreate = R"("CronCreate")";
  constexpr std::string_view kDelete = R"("CronDelete")";

  readLinesForwardFiltered(
      f, scanStart(f, end), end,
      [&](std::string_view chunk) {
        // Evaluated before the chunk's lines, so while a call is pending every later chunk must be
        // let through, as its result may be there.
        return !pendingCreates.empty() || !pendingDeletes.empty() || contains(chunk, kCreate) ||
               contains(chunk, kDelete);
      },
      [&](std::string_view line) {
        if (line.empty()) return;
        if (!contains(line, kCreate) && !contains(line, kDelete)) {
          if ((pendingCreates.empty() && pendingDeletes.empty()) || !pendingIn(line)) return;
        }
        Result<jsx::Value> v = jsx::Decode(line);
        if (!v || !v->AsObject()) return;
        if (jsx::Truthy(jsx::Get(*v, "isSidechain")) && !inAgent) return;
        const jsx::List* blocks = jsx::Path(*v, {"message", "content"}).AsList();
        if (!blocks) return;
        const std::string type = jsx::Str(jsx::Get(*v, "type"));
        if (type == "assistant") {
          for (const jsx::Value& b : *blocks) {
            if (jsx::Str(jsx::Get(b, "type")) != "tool_use") continue;
            const std::string name = jsx::Str(jsx::Get(b, "name"));
            if (name != "CronCreate" && name != "CronDelete") continue;
            const jsx::Value& input = jsx::Get(b, "input");
            const std::string toolID = textOr(jsx::Get(b, "id"), "");
            if (name == "CronCreate") {
              // Each kind of call settles the other kind first, so at most one of the two maps is
              // non-empty at a time. Otherwise a delete still waiting here could later end the job
              // being created.
              flushDeletes();
              Create c{.toolID = toolID, .inputID = claudeCronInputID(input)};
              // A missing member stays unset, which is different from false: the result text then
              // decides.
              if (const jsx::Object* o = input.AsObject(); o && o->Has("recurring"))
                c.explicitRecurring = jsx::Truthy(o->Get("recurring"));
              if (toolID.empty()) {
                settle(c);
              } else {
                pendingCreates[toolID] = std::move(c);
              }
            } else {
              flushCreates();
              Delete d{.toolID = toolID, .inputID = claudeCronInputID(input)};
              if (toolID.empty()) {
                endJob(d.inputID);
              } else {
                pendingDeletes[toolID] = std::move(d);
              }
            }
          }
        } else if (type == "user") {
          // `toolUseResult` belongs to the whole line, so with two or more results it can't be
          // tied to one of them and is ignored.
          int results = 0;
          for (const jsx::Value& b : *blocks) {
            if (jsx::Str(jsx::Get(b, "type")) == "tool_result") ++results;
          }
          for (const jsx::Value& b : *blocks) {
            if (jsx::Str(jsx::Get(b, "type")) != "tool_result") continue;
            const std::string toolID = textOr(jsx::Get(b, "tool_use_id"), "");
            if (toolID.empty()) continue;
            static const jsx::Value kNone;
            const jsx::Value& tur = results == 1 ? jsx::Get(*v, "toolUseResult") : kNone;
            const std::string text = resultText(jsx::Get(b, "content"));
            const bool isError = jsx::Truthy(jsx::Get(b, "is_error"));
            if (auto c = pendingCreates.find(toolID); c != pendingCreates.end()) {
              Create create = std::move(c->second);
              pendingCreates.erase(c);
              // A failed create started nothing; listing it as ended keeps the last-turn check
              // from taking the call for a wait.
              if (isError) {
                out.ended.insert(toolID);
                continue;
              }
              std::string id = extractClaudeCronID(tur, text);
              if (id.empty()) id = create.inputID;
              // One-shot jobs are remembered too, so that deleting one marks its create call as
              // ended.
              remember(id, toolID);
              const bool recurring = create.explicitRecurring.has_value()
                                         ? *create.explicitRecurring
                                         : !claudeIsOneShotResult(text);
              // A one-shot job isn't added here, but its call isn't ended either, so the last-turn
              // check can still report it.
              if (recurring) addRunning(id, toolID);
            } else if (auto d = pendingDeletes.find(toolID); d != pendingDeletes.end()) {
              Delete del = std::move(d->second);
              pendingDeletes.erase(d);
              if (isError && claudeDeleteRefused(text)) continue;
              // The delete's own id comes first, the reverse of a create, whose result names the
              // new job.
              std::string id = del.inputID;
              if (id.empty()) id = extractClaudeCronID(tur, text);
              endJob(id);
            }
          }
        }
      });
  // Settles the calls that had no result by the end of the scan.
  flushCreates();
  flushDeletes();
  out.running = !live.empty() || anonymous > 0;
  return out;
}

// Walks back from the newest row until it meets a waiting call or the row that began the turn.
// Rows are read one window at a time, and once about 64 MiB are behind it the answer is false.
bool claudeLastTurnAwaiting(const File& f, const std::string& path, int64_t end,
                            const std::set<std::string>& ended) {
  const Format claude("claude");
  const bool inAgent = isAgent(claude, path);
  int64_t d = end;
  while (d > 0 && end - d < kScanWindow) {
    const int64_t from = alignedStart(f, std::max<int64_t>(d - kReadWindow, 0), d);
    Range r = readRange(claude, f, path, from, d, inAgent);
    for (auto it = r.items.rbegin(); it != r.items.rend(); ++it) {
      if (it->Kind == "tool" && it->Name) {
        if (*it->Name == "CronCreate" && ended.contains(it->Tool)) continue;
        if (*it->Name == "Monitor" || *it->Name == "ScheduleWakeup" || *it->Name == "CronCreate")
          return true;
        if (it->Input.AsObject() && jsx::Truthy(jsx::Get(it->Input, "run_in_background")))
          return true;
      }
      if (it->Kind == "user") {
        // Text starting with a slash doesn't end the turn, so "/x" goes on to older rows while
        // "hi" or an empty text stops here.
        const std::string& t = it->Text ? *it->Text : std::string();
        if (t.empty() || t[0] != '/') return false;
      }
      // A peer message without an agent, or a row marked `Wake`, also begins a turn.
      if (it->Kind == "peer" && it->Agent.empty()) return false;
      if (it->Wake) return false;
    }
    // Without this the loop would repeat the same window when no earlier line start is found.
    if (from >= d) break;
    d = from;
  }
  return false;
}

}  // namespace vesk::transcript
