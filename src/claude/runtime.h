// The live half of the Claude Code provider: one Claude Code process per
// live session, started, resumed and closed here, with the snapshots of their
// state that the provider, the idle pass and the fast-model backend read, the
// live stream of each running turn, and the sending, keys and answers that
// drive a turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/ctx.h"
#include "agent/fail.h"
#include "agent/provider.h"
#include "agent/queue.h"
#include "claude/conn.h"
#include "jsx/jsx.h"
#include "usage/usage.h"

namespace vesk::sessions {
class List;
}

namespace vesk::claude {

// Background work Claude Code reports (also its wire record).
struct WorkInFlight {
  int BackgroundTasks = 0;  // "background_tasks"
  int SessionCrons = 0;     // "session_crons"
  bool Busy = false;        // "busy"
  bool operator==(const WorkInFlight&) const = default;
};
WorkInFlight decodeWorkInFlight(const jsx::Value& v);

struct RawCommand {
  std::string name, description, argumentHint;
  bool builtin = false;
  bool operator==(const RawCommand&) const = default;
};
struct RawModel {
  std::string value, resolvedModel, displayName, description;
  bool supportsEffort = false;
  std::vector<std::string> supportedEffortLevels;
  bool supportsAdaptiveThinking = false;
  bool operator==(const RawModel&) const = default;
};

// The last prompt a process was given, kept for one automatic retry.
struct claudeAuthPrompt {
  uint64_t seq = 0;
  std::string text;
  std::vector<agent::Part> parts;
  bool force = false;
};

struct claudeModelPrefs {
  std::string model;
  std::string effort;
};

// A copy of one live process's state.
struct Snap {
  std::string ID, Cwd;
  int PID = 0;
  std::string Status, WaitingFor;
  std::optional<agent::Ask> Ask;
  bool Compacting = false, Compacted = false;
  double CompactedAt = 0;
  bool Ended = false;
  std::string Stopped, Model, Effort;
  double CostUSD = 0, ContextTokens = 0;
  claude::WorkInFlight WorkInFlight;
  std::vector<std::string> Agents;
  int QueueCount = 0;
  int PendingCount = 0;  // permission and question requests waiting, oldest shown as `Ask`
  std::chrono::system_clock::time_point Changed;

  // The usage record of a live row; none when there is nothing to show.
  std::optional<usage::Usage> Usage(const std::string& transcriptPath,
                                    const std::optional<usage::Limits>& limits) const;
};

// Send flags.
struct SendFlags {
  bool Now = false;
  bool Force = false;
  bool Admin = false;
};
struct SendResult {
  bool queued = false;
  std::string queueID;
  agent::MaybeFail fail;
};

struct CreateResult {
  std::string id;
  agent::MaybeFail fail;  // with `id` set when the process stays live
};

struct sessionProc;
class RuntimeTestPeer;  // the tests' access to the frame handlers

// Thread-safe. Lock order: `mu_` may be held while a process lock is taken,
// never the reverse; `prefsMu_` is a leaf; callbacks run with no lock held.
// Destruction closes every process (as `Shutdown`) and waits until no
// callback of theirs runs any more.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void SetChangeHandler(std::function<void()> fn);
  void SetStreamHandler(std::function<void()> fn);
  void SetTitleHandler(std::function<void(const std::string& id, const std::string& title)> fn);
  void SetLogger(std::function<void(const std::string& line)> fn);
  void SetSessionListFunc(std::function<sessions::List*()> fn);
  // Entries added to the environment of every process this runtime starts
  // (the service's own settings for its children; tests point them at a fake
  // model API).
  void SetLaunchEnv(std::map<std::string, std::string> env);

  // Starts a new session process (single-flight per id).
  CreateResult Create(const agent::Ctx& ctx, bool ephemeral, std::string_view id, std::string_view folder,
                      std::string_view title, std::string_view model, std::string_view effort,
                      std::string_view prompt, const std::vector<agent::Part>& parts, bool requirePerm);
  // Starts a process that resumes a stored session; nothing when it is live
  // already. Concurrent calls for one id start one process.
  agent::MaybeFail resumeWithAuthInherit(const agent::Ctx& ctx, const claudeAuthPrompt* prompt, bool authRetried,
                                         std::string_view id, std::string_view folder, bool requirePerm,
                                         std::string_view transcriptPath, std::string_view model,
                                         std::string_view effort);

  bool Has(std::string_view id);
  std::optional<Snap> Snapshot(std::string_view id);
  std::map<std::string, Snap> Snapshots();
  bool CanSleep(std::string_view id);
  std::vector<std::string> ActiveBusy();
  std::set<int> ownPIDs();
  // Ends the session's process now; no error for an id without one.
  [[nodiscard]] Status Close(std::string_view id);
  // Closes every process in parallel; returns when all are closed or the
  // context ends.
  void Shutdown(const agent::Ctx& ctx);

  std::optional<claudeModelPrefs> SavedModelPrefs(std::string_view id);
  void RecordModelPrefs(std::string_view id, std::string_view model, std::string_view effort);

  // What every live process reported last.
  std::vector<RawModel> Models();
  std::vector<RawCommand> Commands();
  std::optional<usage::Limits> Quota();

  // --- The live stream of a running turn ---
  std::optional<agent::StreamSnap> Stream(std::string_view id);
  void ClearFlushedStream(std::string_view id, std::string_view flushed, bool force);
  std::string LastTurnText(std::string_view id);
  void ClearLastTurnText(std::string_view id);

  // --- Sending and turn control ---
  SendResult sendInternal(const agent::Ctx& ctx, std::string_view id, bool isRetry, std::string_view text,
                          const std::vector<agent::Part>& parts, SendFlags flags);
  // "enter"/"y" allow and "n"/"esc"/"ctrl-c" deny the oldest pending
  // request; without one, "esc"/"ctrl-c" interrupt a running turn.
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view id, std::string_view key);
  // Answers the oldest pending question (or the one with `toolUseID`).
  agent::MaybeFail Answer(std::string_view id, std::string_view toolUseID, const jsx::Value& answers);

  struct Gate;

 private:
  friend class RuntimeTestPeer;
  using ProcPtr = std::shared_ptr<sessionProc>;

  agent::Outcome<ProcPtr> spawnAndInit(const agent::Ctx& ctx, std::string_view id, std::string_view folder,
                                       bool requirePerm, const LaunchOptions& opts, std::string_view transcriptPath);
  // Starts of one session id are single-flight: the first caller leads and
  // lands its result; callers meanwhile wait and share it.
  struct FlightTicket {
    bool lead = false;
    agent::MaybeFail result;
  };
  FlightTicket takeFlight(const std::string& id, bool liveIsDone);
  agent::MaybeFail landFlight(const std::string& id, agent::MaybeFail result);
  void onProcExit(const ProcPtr& p, const std::string& exitErr);
  void publish(const ProcPtr& p);
  ProcPtr lookup(std::string_view id);
  bool stillCurrent(const ProcPtr& p);

  // Frames and control requests (one process's dispatcher and request threads).
  void handleFrame(const ProcPtr& p, const rawFrame& f);
  void handleSystemLocked(sessionProc& p, const rawFrame& f, bool& tell, bool& settle, std::string& title);
  void handleAssistantLocked(sessionProc& p, const rawFrame& f);
  bool handleResult(const ProcPtr& p, const rawFrame& f);
  void handleRateLimit(const rawFrame& f);
  void handleControlRequest(const ProcPtr& p, const std::string& requestID, const jsx::Value& request);
  void settle(const ProcPtr& p);

  // Live stream (session lock held).
  void handleStreamEventLocked(sessionProc& p, const jsx::Value& event);
  void scheduleStreamLocked(sessionProc& p);
  void notifyStream();

  // Sending.
  agent::MaybeFail writeUserMessage(const ProcPtr& p, const std::string& uuid, std::string_view text,
                                    const std::vector<agent::Part>& parts, std::string_view priority);
  void dispatchNext(const ProcPtr& p);
  agent::MaybeFail answerPending(const ProcPtr& p, const std::string& requestID, const jsx::ObjectPtr& reply,
                                 std::string_view failPrefix);

  void mergeQuota(const usage::Limits& l);
  void notify();
  void log(const std::string& line);

  std::shared_ptr<Gate> gate_;

  std::mutex mu_;
  std::map<std::string, ProcPtr, std::less<>> procs_;  // guarded by mu_
  struct Flight;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;  // guarded by mu_: starts under way
  std::function<void()> onChange_;                                        // guarded by mu_
  std::function<void()> onStream_;                                        // guarded by mu_
  std::function<void(const std::string&, const std::string&)> onTitle_;  // guarded by mu_
  std::function<void(const std::string&)> logFn_;                        // guarded by mu_
  std::map<std::string, std::string> launchEnv_;                          // guarded by mu_
  std::vector<RawModel> models_;                                          // guarded by mu_
  std::vector<RawCommand> commands_;                                      // guarded by mu_
  std::optional<usage::Limits> quota_;                                    // guarded by mu_

  std::mutex prefsMu_;
  std::map<std::string, claudeModelPrefs, std::less<>> savedPrefs_;  // guarded by prefsMu_
  std::function<sessions::List*()> listFn_;                           // guarded by prefsMu_
};

// Cost in US dollars to the nearest cent, halves upwards, computed on the
// decimal text of the value (0.145 gives 0.15, not 0.14).
double roundCents(double usd);
// A rate-limit utilisation (fraction or percent) and reset as a `Limit`.
std::optional<usage::Limit> toUsageLimit(std::optional<double> utilization, const jsx::Value& resetsAt);
// Unix ms of a reset value (seconds, ms or RFC 3339 text); 0 when unreadable.
double parseResetMs(const jsx::Value& v);
// The `rate_limits` member of a usage answer.
std::optional<usage::Limits> limitsFromRaw(const jsx::Value& v);
// Trimmed; "default" (any case) and "<synthetic>" become empty.
std::string cleanClaudeModelPref(std::string_view model);

}  // namespace vesk::claude
