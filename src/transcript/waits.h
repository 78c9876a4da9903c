// Whether an agent that looks idle still expects to be woken: a recurring
// job, a background command, a timer or a subagent it waits for. Answers
// come from a process-wide cache keyed by path, size and modification time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/item.h"

namespace vesk::transcript {

class File;
struct AgyStep;

using WaitClock = std::function<std::chrono::system_clock::time_point()>;

// Whether the transcript leaves an open wait now. CodeBuddy never waits.
bool Awaiting(Format format, const std::string& path);
// Replaces the clock `Awaiting` reads (tests); an empty function restores
// the system clock.
void SetWaitClock(WaitClock clock);

// --- Package-internal parts, visible for tests --------------------------------

struct WaitState {
  bool always = false;
  // The latest end of the timed waits still open; the epoch when none.
  std::chrono::system_clock::time_point until{};
  bool WaitingAt(std::chrono::system_clock::time_point t) const {
    return always || (until.time_since_epoch().count() != 0 && t < until);
  }
};

bool awaitingAt(Format format, const std::string& path, std::chrono::system_clock::time_point now);
size_t waitCacheSize();

// Calls `onLine` for every line of the complete lines in [from, to), trailing
// carriage returns removed; a chunk whose complete lines `chunkFilter`
// refuses is skipped whole.
using ChunkFilter = std::function<bool(std::string_view chunk)>;
void readLinesForwardFiltered(const File& f, int64_t from, int64_t to, const ChunkFilter& chunkFilter,
                              const std::function<void(std::string_view line)>& onLine);
std::string trimTaskID(std::string_view s);

// Claude Code.
struct CronScan {
  bool running = false;
  std::set<std::string> ended;  // CronCreate calls whose job ended or failed
};
CronScan scanClaudeCrons(const File& f, const std::string& path, int64_t end);
bool claudeLastTurnAwaiting(const File& f, const std::string& path, int64_t end,
                            const std::set<std::string>& ended);
std::string claudeCronInputID(const jsx::Value& input);
std::string extractClaudeCronID(const jsx::Value& toolUseResult, std::string_view text);
bool claudeIsOneShotResult(std::string_view text);
bool claudeDeleteRefused(std::string_view text);

// Antigravity.
WaitState scanAgyWaits(const File& f, int64_t end, std::chrono::system_clock::time_point modTime);
std::optional<int64_t> extractStepIndex(std::string_view line);
std::string extractAgyTaskID(std::string_view text);
std::string extractAgySubagentID(std::string_view text);
bool taskIDMatch(std::string_view a, std::string_view b);
bool agyServerRestarted(std::string_view text);
bool agyStillRunningNotice(std::string_view text);
struct AgySysMessage {
  std::string sender;
  std::string content;
};
std::vector<AgySysMessage> parseAgySystemMessages(std::string_view content);

enum class AgyTaskKind { kCron = 1, kTimer = 2, kDaemon = 3, kBackground = 4 };
struct AgyTask {
  AgyTaskKind kind = AgyTaskKind::kCron;
  std::string id;
  int64_t step = 0;
  int64_t maxIter = 0;
  int64_t fires = 0;
  double expiresAt = 0;  // Unix milliseconds; 0 when none
  std::string timerCond;
  bool operator==(const AgyTask&) const = default;
};
std::vector<AgyTask> removeAgyTask(std::vector<AgyTask> tasks, std::string_view id, bool fallback);
std::vector<AgyTask> applyAgySystemMessage(std::vector<AgyTask> tasks, std::string_view sender,
                                           std::string_view content);

}  // namespace vesk::transcript
