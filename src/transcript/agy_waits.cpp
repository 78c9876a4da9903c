// The Antigravity wait scan: scheduled jobs and timers, daemon and
// background commands, subagents waited for, and a call still in flight at
// the very end of the file.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "transcript/agy.h"
#include "transcript/scan.h"
#include "transcript/text.h"
#include "transcript/waits.h"

namespace vesk::transcript {
namespace {

using SysClock = std::chrono::system_clock;

// Bounds the read to the last 64 MiB before the end offset (64 << 20 = 67108864 bytes); a call
// written before that window plays no part in the result.
constexpr int64_t kScanWindow = 64 << 20;
// Results are held in memory until the replay, so their text is cut to 4096 bytes; ids and exit
// phrases are searched in that prefix alone.
constexpr size_t kResultKeep = 4096;

constexpr std::string_view kWaitTools[] = {"schedule",        "manage_task",
                                           "run_command",     "send_message",
                                           "invoke_subagent", "manage_subagents"};

bool isWaitTool(std::string_view name) {
  return std::find(std::begin(kWaitTools), std::end(kWaitTools), name) != std::end(kWaitTools);
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool failed(const AgyStep* s) { return s && (s->status == "ERROR" || s->status == "CANCELED"); }

std::string textArg(const AgyCall& c, std::string_view key) {
  return std::string(trimSpace(jsx::Str(agyArg(agyCallArg(c, key)))));
}

double msOf(SysClock::time_point t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

bool agyServerRestarted(std::string_view text) {
  return contains(AsciiLower(text), "stopped due to server restart");
}

bool agyStillRunningNotice(std::string_view text) {
  const std::string l = AsciiLower(text);
  return contains(l, "still running") && !contains(l, "exited") && !contains(l, "completed");
}

// Reads the index from the raw line, so a rewind shows even on lines that are not decoded. The key
// must follow a brace or comma and precede a colon; other matches are skipped.
std::optional<int64_t> extractStepIndex(std::string_view line) {
  constexpr std::string_view kKey = R"("step_index")";
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t at = 0;
  while ((at = line.find(kKey, at)) != std::string_view::npos) {
    size_t b = at;
    at += kKey.size();
    while (b > 0 && blank(line[b - 1])) --b;
    if (b == 0 || (line[b - 1] != '{' && line[b - 1] != ',')) continue;
    size_t p = at;
    while (p < line.size() && blank(line[p])) ++p;
    if (p >= line.size() || line[p] != ':') continue;
    ++p;
    while (p < line.size() && blank(line[p])) ++p;
    size_t q = p;
    int64_t v = 0;
    bool overflow = false;
    while (q < line.size() && line[q] >= '0' && line[q] <= '9') {
      int digit = line[q] - '0';
      // Tests before multiplying, as signed overflow is undefined. With v at 922337203685477580 a
      // digit 7 still fits and gives the maximum, while 8 lowers the bound to 922337203685477579
      // and sets the flag.
      if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) v = v * 10 + digit;
      ++q;
    }
    if (q == p || overflow) continue;
    return v;
  }
  return std::nullopt;
}

// Tries labelled forms before bare ids. The order of patterns, not the place in the text, decides
// which id wins: "cron-3 started, task id: task-12" gives task-12. An id that trims to nothing
// lets the next pattern try.
std::string extractAgyTaskID(std::string_view text) {
  static const RE2 kGroups[] = {
      RE2(R"re((?i)\btask\s*id\s*[:=]\s*["']?([^\s"',;}\]]+))re"),
      RE2(R"re((?i)"(?:task_?id|taskId|id)"\s*:\s*"([^"]+)")re"),
      RE2(R"re((?i)\btask\s+"([^"]+)")re"),
  };
  static const RE2 kWhole[] = {
      RE2(R"((?i)([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/[A-Za-z0-9._-]+))"),
      RE2(R"((\b(?:task|cron|timer)-\d+\b))"),
  };
  re2::StringPiece in(text.data(), text.size());
  for (const RE2* set : {static_cast<const RE2*>(kGroups), static_cast<const RE2*>(kWhole)}) {
    const size_t n = set == kGroups ? std::size(kGroups) : std::size(kWhole);
    for (size_t k = 0; k < n; ++k) {
      std::string group;
      if (!RE2::PartialMatch(in, set[k], &group)) continue;
      if (std::string id = trimTaskID(group); !id.empty()) return id;
    }
  }
  return {};
}

std::string extractAgySubagentID(std::string_view text) {
  static const RE2 re(R"re("conversationId"\s*:\s*"([0-9a-fA-F-]+)")re");
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return {};
  return std::string(trimSpace(group));
}

// Accepts a qualified id against a bare one: "ab/task-12" matches "task-12" but not "task-2",
// because the slash is part of the compared tail. Otherwise the ids must be equal, and an empty id
// matches nothing.
bool taskIDMatch(std::string_view a, std::string_view b) {
  const std::string x = trimTaskID(a), y = trimTaskID(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  const bool xs = contains(x, "/"), ys = contains(y, "/");
  if (xs == ys) return false;
  const std::string& longer = xs ? x : y;
  const std::string tail = "/" + (xs ? y : x);
  return longer.ends_with(tail);
}

// Splits one system message into sender and content pairs. Text after the closing tag is ignored,
// and a block without sender= and content= on one line is dropped.
std::vector<AgySysMessage> parseAgySystemMessages(std::string_view content) {
  static const RE2 re(R"((?s)sender=(\S+) [^\n]*?content=(.*))");
  constexpr std::string_view kMark = "[Message] ";
  if (size_t close = content.find("</SYSTEM_MESSAGE>"); close != std::string_view::npos)
    content = content.substr(0, close);
  std::vector<AgySysMessage> out;
  size_t at = content.find(kMark);
  while (at != std::string_view::npos) {
    const size_t begin = at + kMark.size();
    size_t next = content.find("\n[Message] ", begin);
    std::string_view body = content.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    std::string sender, text;
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), re, &sender, &text))
      out.push_back({std::string(trimSpace(sender)), std::string(trimSpace(text))});
    at = next == std::string_view::npos ? next : next + 1;
  }
  return out;
}

// Removes every task that matches the id. If none does and fallback is set, one task without an id
// goes instead: the one whose step spells the id (step 7 for "task-7"), else the first such task.
std::vector<AgyTask> removeAgyTask(std::vector<AgyTask> tasks, std::string_view id, bool fallback) {
  if (tasks.empty()) return tasks;
  if (!id.empty()) {
    size_t before = tasks.size();
    std::erase_if(tasks, [&](const AgyTask& t) { return !t.id.empty() && taskIDMatch(t.id, id); });
    if (tasks.size() != before) return tasks;
  }
  if (!fallback) return tasks;
  auto anonymous = [](const AgyTask& t) { return t.id.empty(); };
  if (!id.empty()) {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const AgyTask& t) {
      return anonymous(t) && t.step > 0 && taskIDMatch(fmt::format("task-{}", t.step), id);
    });
    if (it != tasks.end()) {
      tasks.erase(it);
      return tasks;
    }
  }
  if (auto it = std::find_if(tasks.begin(), tasks.end(), anonymous); it != tasks.end())
    tasks.erase(it);
  return tasks;
}

// Applies one message and returns the remaining tasks in their old order. A continue inside the
// switch belongs to the outer loop and so drops the task; a break reaches the push_back that keeps
// it.
std::vector<AgyTask> applyAgySystemMessage(std::vector<AgyTask> tasks, std::string_view sender,
                                           std::string_view content) {
  std::vector<AgyTask> kept;
  for (AgyTask& t : tasks) {
    // A timer may end early on a message from another sender: "any" accepts every sender, "never"
    // none, and other text must match the sender as a task id. Its own message ends it below in
    // each case.
    if (t.kind == AgyTaskKind::kTimer && !t.timerCond.empty() &&
        AsciiLower(t.timerCond) != "never" &&
        (AsciiLower(t.timerCond) == "any" || taskIDMatch(t.timerCond, sender)))
      continue;
    const bool fromTask = t.id.empty()
                              ? t.step >= 1 && taskIDMatch(fmt::format("task-{}", t.step), sender)
                              : taskIDMatch(t.id, sender);
    if (fromTask) {
      switch (t.kind) {
        case AgyTaskKind::kCron:
          // With maxIter 3 the first two messages keep the job and the third drops it; a maxIter
          // below 1 sets no limit.
          ++t.fires;
          if (t.maxIter >= 1 && t.fires >= t.maxIter) continue;
          break;
        case AgyTaskKind::kTimer:
          continue;
        case AgyTaskKind::kDaemon:
        case AgyTaskKind::kBackground:
          if (!agyStillRunningNotice(content)) continue;
          break;
      }
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

// Works in two passes: the read gathers calls, results and system messages and drops rewound
// steps, then the replay applies them in order. Calls must wait for the replay because their
// results come on later lines.
WaitState scanAgyWaits(const File& f, int64_t end, SysClock::time_point modTime) {
  struct Event {
    int64_t step = 0;
    AgyStep raw;
  };
  int64_t lastIndex = -1;
  std::vector<Event> events;
  std::map<int64_t, AgyStep> results;
  std::set<int64_t> watched;

  const int64_t start = end <= kScanWindow ? 0 : alignedStart(f, end - kScanWindow, end);
  readLinesForwardFiltered(f, start, end, nullptr, [&](std::string_view line) {
    if (line.empty()) return;
    // Runs before the filters below, since a line of no interest can still mark a rewind or be the
    // last step.
    std::optional<int64_t> index = extractStepIndex(line);
    if (index) {
      if (lastIndex >= 0 && *index <= lastIndex) {
        // A rewind: what was written from that step on is superseded.
        while (!events.empty() && events.back().step >= *index) events.pop_back();
        // lower_bound includes the repeated step itself: going back to 6 after 8 drops 6, 7 and 8
        // here and keeps 5.
        results.erase(results.lower_bound(*index), results.end());
        watched.erase(watched.lower_bound(*index), watched.end());
      }
      lastIndex = *index;
    }
    bool decode = contains(line, R"("SYSTEM_MESSAGE")") ||
                  (index && watched.contains(*index) && contains(line, R"("GENERIC")"));
    if (!decode && contains(line, R"("tool_calls")")) {
      for (std::string_view t : kWaitTools) {
        if (contains(line, "\"" + std::string(t) + "\"")) {
          decode = true;
          break;
        }
      }
    }
    if (!decode) return;
    std::optional<AgyStep> s = decodeAgyStep(line);
    if (!s) return;
    if (s->type == "GENERIC") {
      if (!watched.erase(s->index)) return;
      if (s->content.size() > kResultKeep) s->content.resize(kResultKeep);
      const int64_t at = s->index;
      results[at] = std::move(*s);
    } else if (s->type == "SYSTEM_MESSAGE") {
      events.push_back({s->index, std::move(*s)});
    } else if (s->type == "PLANNER_RESPONSE") {
      bool any = false;
      for (size_t i = 0; i < s->calls.size(); ++i) {
        if (!isWaitTool(s->calls[i].name)) continue;
        // The result of call i is looked for at step + 1 + i: three calls in step 10 use 11, 12
        // and 13. i counts other tools' calls as well, which keeps the later slots right.
        watched.insert(s->index + 1 + static_cast<int64_t>(i));
        any = true;
      }
      if (any) events.push_back({s->index, std::move(*s)});
    }
  });

  std::vector<AgyTask> tasks;
  // active holds the subagents still waited for; known holds every one whose start was replayed
  // and is not cleared, so a later send_message can make an old one active again.
  std::set<std::string> active, known;
  bool inFlight = false;
  const double modMs = msOf(modTime);
  for (const Event& e : events) {
    const AgyStep& s = e.raw;
    if (s.type == "SYSTEM_MESSAGE") {
      if (agyServerRestarted(s.content)) {
        active.clear();
        tasks.clear();
        inFlight = false;
        continue;
      }
      for (const AgySysMessage& m : parseAgySystemMessages(s.content)) {
        if (m.sender.empty() || m.sender == "system") continue;
        active.erase(m.sender);
        tasks = applyAgySystemMessage(std::move(tasks), m.sender, m.content);
      }
      continue;
    }
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const AgyCall& c = s.calls[i];
      const int64_t slot = s.index + 1 + static_cast<int64_t>(i);
      auto found = results.find(slot);
      const AgyStep* res = found == results.end() ? nullptr : &found->second;
      double startMs = res ? parseTimeText(res->createdAt) : 0;
      // Falls back from the result's time to the call's and then to the file's modification time,
      // so that a timer's expiry is not counted from the epoch.
      if (startMs == 0) startMs = parseTimeText(s.createdAt);
      if (startMs == 0) startMs = modMs;
      const std::string resContent = res ? res->content : std::string();
      auto add = [&](AgyTask t) {
        // The slot lets a task without an id be matched as "task-N" later.
        t.step = slot;
        tasks.push_back(std::move(t));
      };
      if (c.name == "schedule") {
        // A missing result is not a failure, so a call just written already counts as a task, with
        // an empty id.
        if (failed(res)) continue;
        const std::string id = extractAgyTaskID(resContent);
        if (!textArg(c, "CronExpression").empty()) {
          add({.kind = AgyTaskKind::kCron,
               .id = id,
               .maxIter = static_cast<int64_t>(std::trunc(agyNumArg(agyCallArg(c, "MaxIterations"))))});
        } else if (double secs = agyNumArg(agyCallArg(c, "DurationSeconds")); secs > 0) {
          add({.kind = AgyTaskKind::kTimer,
               .id = id,
               .expiresAt = startMs + secs * 1000,
               .timerCond = textArg(c, "TimerCondition")});
        } else {
          // With neither a cron text nor a positive duration no end is known, so it is held as an
          // open-ended job.
          add({.kind = AgyTaskKind::kCron, .id = id});
        }
      } else if (c.name == "manage_task") {
        const std::string action = AsciiLower(textArg(c, "Action"));
        std::string id = textArg(c, "TaskId");
        if (action == "kill") {
          if (res && agyKillRefused(*res)) continue;
          if (id.empty() && res) id = extractAgyTaskID(resContent);
          // A kill with no result yet still counts. The id may be missing from both the call and
          // the result, hence the fallback to a task without one.
          tasks = removeAgyTask(std::move(tasks), id, true);
        } else if (action == "list") {
          if (res && !failed(res) && agyNoActiveTasksText(resContent)) tasks.clear();
        } else if (action == "status") {
          // Removal here needs a result, a given id and a finished state, with no fallback to
          // another task.
          if (res && !failed(res) && !id.empty() && agyTaskStatusDone(resContent))
            tasks = removeAgyTask(std::move(tasks), id, false);
        }
      } else if (c.name == "run_command") {
        const bool daemon = agyBoolArg(agyCallArg(c, "IsDaemon"));
        // Without a result, a daemon counts as started, while a plain command is in flight when
        // its step is the last one in the file; if later steps exist, it adds no wait.
        if (!res) {
          if (daemon) {
            add({.kind = AgyTaskKind::kDaemon});
          } else if (s.index == lastIndex) {
            inFlight = true;
          }
        } else if (!failed(res) && !agyCommandExited(resContent)) {
          if (daemon) {
            add({.kind = AgyTaskKind::kDaemon, .id = extractAgyTaskID(resContent)});
          } else if (agyLooksLikeBgTask(resContent) || res->status == "RUNNING" ||
                     res->status == "PENDING") {
            add({.kind = AgyTaskKind::kBackground, .id = extractAgyTaskID(resContent)});
          }
        }
      } else if (c.name == "send_message") {
        if (failed(res)) continue;
        if (std::string to = textArg(c, "Recipient"); !to.empty() && known.contains(to))
          active.insert(to);
      } else if (c.name == "invoke_subagent") {
        if (!res) {
          if (s.index == lastIndex) inFlight = true;
        } else if (!failed(res)) {
          if (std::string id = extractAgySubagentID(resContent); !id.empty()) {
            active.insert(id);
            known.insert(id);
          }
        }
      } else if (c.name == "manage_subagents") {
        if (res && agyKillRefused(*res)) continue;
        const std::string action = AsciiLower(textArg(c, "Action"));
        if (action == "kill") {
          const jsx::Value ids = agyArg(agyCallArg(c, "ConversationIds"));
          if (const jsx::List* list = ids.AsList()) {
            for (const jsx::Value& v : *list) active.erase(std::string(trimSpace(jsx::Str(v))));
          }
        } else if (action == "kill_all") {
          active.clear();
        }
      }
    }
  }

  if (inFlight || !active.empty()) return {.always = true};
  double until = 0;
  for (const AgyTask& t : tasks) {
    // One job, daemon or background task makes the whole wait open-ended; with timers alone the
    // latest expiry wins, so 1000 and 5000 give 5000.
    if (t.kind != AgyTaskKind::kTimer || t.expiresAt == 0) return {.always = true};
    until = std::max(until, t.expiresAt);
  }
  WaitState w;
  // until stays 0 when no task is left, and the default state is returned. An expiry already past
  // is passed on as it is.
  if (until > 0)
    w.until = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::duration<double, std::milli>(until)));
  return w;
}

}  // namespace vesk::transcript
