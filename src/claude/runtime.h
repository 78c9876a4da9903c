// The live half of the Claude Code provider: one Claude Code process per
// live session, started, resumed and closed here, with the snapshots of their
// state that the provider, the idle pass and the fast-model backend read, the
// live stream of each running turn, and the sending, keys and answers that
// drive a turn.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "commands/commands.h"
#include "commands/models.h"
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
  std::vector<RawModel> ReportedModels();
  std::vector<RawCommand> ReportedCommands();
  std::optional<usage::Limits> Quota();

  // --- Models, commands and quota ---
  // The model picker: the reported models, else the built-in choices.
  commands::Models Models();
  // The slash-command menu of a session run in `folder`.
  std::vector<commands::Command> Commands(std::string_view id, std::string_view folder);
  // The current 5-hour and 7-day windows; none when nothing is known.
  std::optional<usage::Limits> Limits();
  // Empty, or the one "anthropic" quota.
  std::vector<usage::ProviderQuota> Quotas();
  // The account key of the current login; empty until a status is cached.
  std::string QuotaAccount();
  // Starts the short-lived process that reads models, commands and limits.
  void RefreshUsageAndModelsNow();
  void cancelUsageProbe();
  void ResetModelsAndQuota();
  void mergeQuota(const usage::Limits& l);

  // --- Login status (cached) ---
  struct AuthState {
    bool installed = false;
    bool loggedIn = false;
    std::string method;
  };
  AuthState AuthStatus(const agent::Ctx& ctx);
  AuthState CachedAuthStatus();
  AuthState PassiveAuthStatus();
  void TriggerAuthRefresh();
  void InvalidateAuthCache();
  void invalidateAuthStatusOnly();
  std::string cachedAuthIdentity();
  // A login status has been probed and not invalidated since.
  bool hasCachedAuth();
  void Warmup(bool unused);

  // --- Logging in ---
  // `mode` "system" or "remote"; `done` is told once when the login ends.
  agent::MaybeFail StartLoginWithOptions(std::string_view mode, std::function<void(bool ok)> done);
  std::string ActiveLoginURL();
  bool isClaudeLoginRunning();
  void clearClaudeActiveLoginURL();
  void cancelActiveClaudeLogin();
  // Replaces the opener of the system browser (tests).
  void SetBrowserOpener(std::function<bool(const std::string& url)> fn);

  // --- Login changes ---
  struct Recycled {
    int closed = 0;
    int stale = 0;
  };
  Recycled RecycleAfterAuthChange();
  Recycled RecycleIfAuthChanged();
  struct AuthChange {
    bool changed = false;
    bool loggedIn = false;
  };
  AuthChange detectAuthChangeFresh(const std::string& diskFP, const std::string& identity);

  // --- The message queue ---
  agent::QueueState QueueState(std::string_view id);
  agent::Outcome<agent::QueuedMsg> Unqueue(std::string_view id, std::string_view queueID, std::string_view text);
  agent::MaybeFail SendNow(std::string_view id, std::string_view queueID, std::string_view text);

  // --- The live stream of a running turn ---
  std::optional<agent::StreamSnap> Stream(std::string_view id);
  void ClearFlushedStream(std::string_view id, std::string_view flushed, bool force);
  std::string LastTurnText(std::string_view id);
  void ClearLastTurnText(std::string_view id);

  // --- Sending and turn control ---
  SendResult sendInternal(const agent::Ctx& ctx, std::string_view id, bool isRetry, std::string_view text,
                          const std::vector<agent::Part>& parts, SendFlags flags);
  // "enter"/"y" allow and "n"/"esc"/"ctrl-c" deny the oldest pending
  // request (or the one `request` names, refused when it is no longer
  // pending); without one, "esc"/"ctrl-c" interrupt a running turn.
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view id, std::string_view key,
                       std::string_view request = {});
  // Answers the oldest pending question (or the one with `toolUseID`, or
  // the one `request` names).
  agent::MaybeFail Answer(std::string_view id, std::string_view toolUseID, const jsx::Value& answers,
                          std::string_view request = {});
  agent::MaybeFail SetModel(const agent::Ctx& ctx, std::string_view id, std::string_view model);
  agent::MaybeFail SetEffort(const agent::Ctx& ctx, std::string_view id, std::string_view effort);
  bool modelIsFixedEffort(const std::vector<std::string>& names);
  agent::MaybeFail Rename(const agent::Ctx& ctx, std::string_view id, std::string_view title);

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
  // False (nothing published) when the process has exited already.
  bool publish(const ProcPtr& p);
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
  agent::MaybeFail writeBlocks(const ProcPtr& p, const std::string& uuid, jsx::List blocks,
                               std::string_view priority);
  // Sends the oldest queued message when the session is idle; the write's
  // failure (the message back at the head of the queue).
  agent::MaybeFail dispatchNext(const ProcPtr& p);
  agent::MaybeFail sendNowLocked(const ProcPtr& p, std::unique_lock<std::mutex>& lk, std::string_view queueID,
                                 jsx::List blocks, const agent::QueuedMsg& item);
  // Handled, and the failure of the command.
  std::pair<bool, agent::MaybeFail> tryControlSlash(const agent::Ctx& ctx, std::string_view id,
                                                    std::string_view trimmed);
  // Login changes.
  Recycled recycleMatching(const std::function<bool(sessionProc&)>& test);
  void closeStaleProcAsync(const ProcPtr& p);
  bool closeProcIfSame(std::string_view id, const ProcPtr& p);
  void tryAutoRebindAndRetry(const ProcPtr& p, claudeAuthPrompt prompt, bool staleAuth);
  void refreshAuthAsync();
  void storeAuthLocked(const struct AuthProbe& r, bool& changed, bool& becameLoggedIn);
  void runUsageProbe(agent::Ctx ctx, std::shared_ptr<std::stop_source> cancel, uint64_t gen);
  // Starts a detached task counted by the runtime, so that destruction
  // waits for it.
  void spawnTask(std::function<void()> fn);
  void initLogin();
  agent::MaybeFail answerPending(const ProcPtr& p, const std::string& requestID, const jsx::ObjectPtr& reply,
                                 std::string_view failPrefix);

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

  // Usage probe (guarded by mu_).
  uint64_t usageProbeGen_ = 0;
  bool usageProbeRunning_ = false;
  std::shared_ptr<std::stop_source> usageProbeCancel_;

  // Login status cache.
  std::mutex authMu_;
  std::chrono::steady_clock::time_point authAt_{};  // guarded by authMu_; zero: none
  std::string authBin_;                              // guarded by authMu_
  bool authInst_ = false, authLogged_ = false;       // guarded by authMu_
  std::string authMethod_, authIdentity_, authAccountFP_;  // guarded by authMu_
  bool authRefreshing_ = false;                      // guarded by authMu_
  uint64_t authRefreshGen_ = 0;                      // guarded by authMu_
  bool authWantReval_ = false;                       // guarded by authMu_
  uint64_t authGen_ = 0;                             // guarded by authMu_

  struct LoginState;
  std::shared_ptr<LoginState> login_;

  // Detached tasks still running.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // guarded by tasksMu_
};

// --- Login identity and fingerprints ---------------------------------------------

// "disk:" + 16 hex of the API key variable and the credentials files; empty
// when neither exists.
std::string DiskAuthFingerprint();
struct AuthProbe {
  bool ran = false;
  bool loggedIn = false;
  std::string method, identity, quotaAccount;
};
// Runs `claude auth status --json` (6 s unless `ctx` ends sooner).
AuthProbe probeAuthDetail(const agent::Ctx& ctx);
std::string hashClaudeAuthIdentity(bool loggedIn, std::string_view method, std::string_view email,
                                   std::string_view accountUUID, std::string_view orgID, std::string_view sub);
std::string quotaAccountFingerprint(bool loggedIn, std::string_view method, std::string_view email,
                                    std::string_view accountUUID, std::string_view orgID, std::string_view sub);
// The environment of the login commands.
std::vector<std::string> claudeAuthEnv();
// `claude auth logout`.
agent::MaybeFail Logout(const agent::Ctx& ctx, Runtime* rt);
bool isAuthOrQuotaError(std::string_view text);
// Signed in: 60 s; not signed in while a login runs: 0; else 20 s.
std::chrono::milliseconds authStatusTTL(bool loggedIn, bool loginRunning);

// --- Second writers of a session ---------------------------------------------------

struct tailEntry {
  std::string type, uuid;
  bool isSidechain = false, isMeta = false, isQueuedCommand = false;
  std::string content;  // the message's raw content JSON
};
std::vector<tailEntry> readTailEntries(const std::string& path, int64_t bytes);
// A live Claude Code process outside this runtime that has the session open.
std::optional<int> FindExternalOwner(std::string_view id, const std::set<int>& own);
bool HasExternalDrift(const std::string& path, const std::set<std::string, std::less<>>& known);
std::string SafeResumeAnchor(const std::string& path);
// Whether `pid` is a live Claude Code process (the program, or node running it).
bool isClaudeProcess(int pid);

// --- Login links ------------------------------------------------------------------

std::string stripClaudeANSI(std::string_view text);
struct LoginLink {
  std::string url;
  bool exact = false;
};
std::optional<LoginLink> extractClaudeLoginURL(std::string_view text);

// --- Outgoing messages --------------------------------------------------------------

agent::MaybeFail validateParts(const std::vector<agent::Part>& parts);
agent::Outcome<jsx::List> buildContentBlocks(std::string_view text, const std::vector<agent::Part>& parts);
agent::Outcome<jsx::Value> encodeImageBlock(const std::string& path);

// --- Session files ------------------------------------------------------------------

// Moves the session's transcript and sub-agent folder of every project folder
// to the trash; true when something was moved.
Result<bool> DeleteDirectSessionFiles(std::string_view id, std::string_view folder);

// Cost in US dollars to the nearest cent, halves upwards, computed on the
// decimal text of the value (0.145 gives 0.15, not 0.14).
double roundCents(double usd);
// A rate-limit utilisation (fraction or percent) and reset as a `Limit`.
std::optional<usage::Limit> toUsageLimit(std::optional<double> utilization, const jsx::Value& resetsAt);
// Unix ms of a reset value (seconds, ms or RFC 3339 text); 0 when unreadable.
double parseResetMs(const jsx::Value& v);
// The `rate_limits` member of a usage answer.
std::optional<usage::Limits> limitsFromRaw(const jsx::Value& v);
// The "anthropic" quota of the 5-hour and 7-day windows (no account); none
// when neither window is known.
std::optional<usage::ProviderQuota> anthropicQuota(const std::optional<usage::Limits>& l);
// Trimmed; "default" (any case) and "<synthetic>" become empty.
std::string cleanClaudeModelPref(std::string_view model);

}  // namespace vesk::claude
