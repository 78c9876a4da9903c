// The Codex runtime: every live Codex thread of the service on the one
// shared app-server, with the per-thread state the app-server's
// notifications and requests drive (status, the running turn, the live
// stream, pending approvals and questions, the message queue, compaction and
// context use), the thread histories, and the account, model and
// rate-limit caches.
//
// Locks: `mu` (the runtime's) before a thread's `mu`, a thread's before its
// stream's; `metaMu` is taken alone; no lock is held while the app-server is
// called or a hook runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "agent/provider.h"
#include "agent/caps.h"
#include "agent/queue.h"
#include "codex/client.h"
#include "codex/history.h"
#include "codex/pending.h"
#include "codex/protocol.h"
#include "codex/stream.h"
#include "jsonrpc/gate.h"
#include "commands/commands.h"
#include "commands/models.h"
#include "usage/usage.h"

namespace vesk::sessions {
class List;
}
namespace vesk::files {
class Files;
}

namespace vesk::codex {

inline constexpr std::chrono::seconds kInterruptDeadline{5};

// ---- notification records -------------------------------------------------

struct ItemNotification {
  std::string threadId, turnId;
  ThreadItem item;
  int64_t startedAtMs = 0, completedAtMs = 0;
};

struct RateLimitWindow {
  double usedPercent = 0;
  int64_t windowDurationMins = 0;
  int64_t resetsAt = 0;
};
struct RateLimitSnapshot {
  std::string limitId, limitName, planType;
  std::optional<RateLimitWindow> primary, secondary;
};
std::optional<RateLimitSnapshot> DecodeRateLimits(const jsx::Value& v);

// ---- per-thread state -----------------------------------------------------

// One question set a turn posted without waiting for the answer.
struct asyncAsk {
  std::string turnID;
  agent::Ask ask;
  std::vector<QuizQuestion> questions;
  bool sending = false;
  bool done = false;

  // The user's answers as the text of one user message.
  [[nodiscard]] std::expected<std::string, agent::Fail> answerText(const jsx::Value& answers) const;
};

// The last prompt, kept for one automatic retry after a login change.
struct codexAuthPrompt {
  uint64_t seq = 0;
  std::string text;
  std::vector<agent::Part> parts;
  bool force = false;
};

struct sessionPrefs {
  std::string model, effort;
  bool fast = false;
  bool fastSet = false;
};

// A copy of one live thread.
struct Snap {
  std::string ID, Cwd;
  int PID = 0;
  std::string Status, WaitingFor;
  std::optional<agent::Ask> Ask;
  bool Ended = false;
  std::string Stopped;
  bool Compacting = false, Compacted = false;
  double CompactedAt = 0;
  int QueueCount = 0;
  std::chrono::system_clock::time_point Changed;
  std::string Model, Effort;
  bool Fast = false, SkipPermissions = false;
  std::optional<usage::Context> Context;

  // None when nothing is known of the model, effort, tier or context.
  std::optional<usage::Usage> Usage() const;
};

// One live thread. Every field but `id` and `stream` is guarded by `mu`.
struct sessionState {
  mutable std::mutex mu;
  std::string id;
  std::string cwd;
  std::string model, effort;
  bool fast = false, fastTouched = false;
  bool skipPermissions = false;
  std::string status = "idle";  // "idle", "busy" or "waiting"
  std::string activeTurnID;
  bool interruptPending = false;
  std::string waitingFor;
  std::string stopped;
  bool ended = false;
  bool compacting = false, manualCompact = false;
  std::optional<usage::Context> preCompactUsage;
  std::string compactedTurn;
  bool compacted = false;
  double compactedAt = 0;
  std::chrono::system_clock::time_point changed;
  std::optional<usage::Context> context;
  uint64_t contextGen = 0;  // raised on every new context record
  uint64_t preCompactGen = 0;
  agent::MemoryQueue queue;
  std::shared_ptr<streamState> stream;
  std::string lastTurnText;
  std::shared_ptr<const PendingPerm> pendingPerm;
  std::shared_ptr<const PendingAsk> pendingAsk;
  std::vector<std::shared_ptr<asyncAsk>> asyncAsks;
  int64_t msgSeq = 0;
  bool staleAuth = false;
  uint64_t promptSeq = 0;
  std::optional<codexAuthPrompt> lastPrompt;
  bool authRetried = false, authRetrying = false;
  // The running turn ran a command, changed a file or called a tool: it is
  // not sent again by itself after a login change.
  bool toolRan = false;
  // The file change that started last and its first file: an approval of it
  // names the file it asks about.
  std::string changeItem, changePath;

  // Under `mu`.
  Snap snapshotLocked(int pid) const;
  Snap snapshot(int pid) const;
  void touchLocked();
  void beginCompactLocked(bool manual);
  void finishCompact(std::string_view turnID, double at);
  // The first question set not done, or null. Caller holds `mu`.
  asyncAsk* currentAsyncAsk();
  // Caller holds `mu`.
  bool addAsyncAsk(double at, const ItemNotification& n);
};

// ---- the runtime ----------------------------------------------------------

class Runtime {
 public:
  using ChangeFn = std::function<void()>;
  using TitleFn = std::function<void(std::string threadID, std::string title)>;
  using LogFn = std::function<void(std::string line)>;
  using ListFn = std::function<sessions::List*()>;
  using WorkspaceFn = std::function<std::string(std::string threadID)>;

  // `textOnlyHome` empty: the provider's runtime.
  explicit Runtime(std::string textOnlyHome = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void SetChangeHandler(ChangeFn fn);
  void SetTitleHandler(TitleFn fn);
  void SetStreamHandler(ChangeFn fn);
  void SetLogger(LogFn fn);
  void SetFileGate(files::Files* gate, WorkspaceFn workspaceOf);
  void SetSessionListFunc(ListFn fn);
  sessions::List* sessionList() const;

  // The app-server client every thread uses; the previous one is detached.
  void AttachClient(std::shared_ptr<Client> client);
  std::shared_ptr<Client> currentClient() const;
  // The handlers a client is started with, for the client of generation
  // `gen` (none: the current one): what an older client still says is
  // dropped, and nothing runs once the runtime is going.
  Client::NotifyFn NotifyHandler();
  Client::RequestFn RequestHandler();
  Client::NotifyFn NotifyHandler(uint64_t gen);
  Client::RequestFn RequestHandler(uint64_t gen);

  // The shared app-server, started on first need: one start in flight
  // however many callers wait for it; 503 once the runtime is shut down or
  // when the start was detached while the caller waited.
  [[nodiscard]] CResult<std::shared_ptr<Client>> ensureClient(const agent::Ctx& ctx);
  // Stops the app-server (unsubscribing every live thread); a later
  // `ensureClient` starts a new one.
  void Disconnect(const agent::Ctx& ctx);
  // Stops it for good.
  void Shutdown(const agent::Ctx& ctx);
  // How long the app-server stays up with no live thread (<= 0: 60 s).
  void SetIdleStopGrace(std::chrono::nanoseconds grace);
  // An app-server that stays up but never answers must not hold a user's
  // action (and its session's lock) for ever: each call made for one is
  // bounded, within the caller's own context. By default 60 s for starting
  // and resuming threads, 30 s for turns, steers and pages, 5 s for
  // interrupts.
  enum class callKind { thread, turn, interrupt };
  void SetCallDeadlines(std::chrono::nanoseconds thread, std::chrono::nanoseconds turn,
                        std::chrono::nanoseconds interrupt);
  agent::Ctx bounded(const agent::Ctx& ctx, callKind kind) const;
  // Variables set last in the app-server's environment.
  void SetStartEnv(std::map<std::string, std::string> env);

  // Threads onto and off the shared app-server.
  struct createResult {
    std::string id;  // set whenever the app-server made the thread
    std::optional<ClientError> err;
  };
  [[nodiscard]] createResult Create(const agent::Ctx& ctx, std::string_view cwd,
                                    std::string_view model, std::string_view effort,
                                    std::string_view text, const std::vector<agent::Part>& parts,
                                    bool skipPermissions, bool fast);
  [[nodiscard]] CStatus Resume(const agent::Ctx& ctx, std::string_view threadID,
                               std::string_view cwd, std::string_view model,
                               std::string_view effort, bool skipPermissions);
  void Close(std::string_view threadID);
  [[nodiscard]] CStatus Unarchive(const agent::Ctx& ctx, std::string_view threadID);
  [[nodiscard]] CStatus SyncTitle(const agent::Ctx& ctx, std::string_view threadID,
                                  std::string_view title);

  // Registers a fresh live thread (status "idle"), or returns the one that
  // is live already.
  std::shared_ptr<sessionState> openSession(std::string_view id, std::string_view cwd);

  std::shared_ptr<sessionState> sessionOf(std::string_view id) const;
  std::shared_ptr<threadHistory> historyFor(std::string_view id);
  bool Has(std::string_view id) const;
  std::pair<Snap, bool> Snapshot(std::string_view id) const;
  std::map<std::string, Snap> Snapshots() const;
  std::vector<std::string> ActiveBusy() const;

  struct effective {
    sessionPrefs prefs;
    bool found = false;
  };
  effective effectivePrefs(std::string_view id) const;
  void persistPrefs(std::string_view id, std::string_view model, std::string_view effort, bool fast,
                    bool fastExplicit);
  std::string resolveWorkspace(std::string_view id, std::string_view given) const;

  void notifyChange();
  void notifyStream();
  void log(std::string line);

  // The app-server's messages (Part of the client's handlers).
  void handleNotification(const std::string& method, std::string_view params);
  void handleRequest(const std::string& id, const std::string& method, std::string_view params);

  // Answers the question whose tool-use id is given (an asynchronous one
  // when it begins with "async:" or nothing else is pending).
  [[nodiscard]] CStatus Answer(const agent::Ctx& ctx, std::string_view threadID,
                               std::string_view toolUseID, const jsx::Value& answers);
  [[nodiscard]] CStatus answerAsync(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                                    std::string_view toolUseID, const jsx::Value& answers);
  // "turn/start" of a message on the thread (its settings, sandbox and tier).
  [[nodiscard]] CStatus startTurn(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                                  std::string_view text, const std::vector<agent::Part>& parts);
  // "turn/steer" into the running turn `expectedTurnID`.
  [[nodiscard]] CStatus steerTurn(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                                  std::string_view expectedTurnID, std::string_view text,
                                  const std::vector<agent::Part>& parts);
  struct sendResult {
    bool queued = false;
    std::string id;
  };
  // A message to a live thread: a new turn when idle; steered into the
  // running turn when `force` and possible, else queued; a slash command is
  // handled here. `retried`: the automatic resend after a login change.
  [[nodiscard]] std::expected<sendResult, ClientError> sendInternal(
      const agent::Ctx& ctx, std::string_view threadID, std::string_view text, bool force,
      bool retried, const std::vector<agent::Part>& parts, asyncAsk* ask);
  // Starts the taken message's turn after a finished one (a task of its own).
  void dispatchQueued(const std::shared_ptr<sessionState>& st, const agent::QueuedMsg& msg);
  // The queue as the web app lists it; empty for a thread that is not live.
  agent::QueueState QueueState(std::string_view threadID) const;
  // Takes a queued message back (by id, else by its text).
  [[nodiscard]] CResult<agent::QueuedMsg> Unqueue(std::string_view threadID, std::string_view msgID,
                                                  std::string_view text);
  // Sends a queued message at once: into the running turn, or as a new one.
  [[nodiscard]] CStatus SendNow(const agent::Ctx& ctx, std::string_view threadID,
                                std::string_view msgID, std::string_view text);
  // The streamed text of the running turn, else the last turn's final text.
  std::string LastTurnText(std::string_view threadID) const;
  void ClearLastTurnText(std::string_view threadID);

  // "/model", "/effort" and "/compact"; none when the text is no such command.
  std::optional<CStatus> handleSlashCommand(const agent::Ctx& ctx,
                                            const std::shared_ptr<sessionState>& st,
                                            std::string_view text);
  // "enter"/"esc" answer an approval, "esc" rejects a question; "esc",
  // "ctrl-c" and "interrupt" interrupt the running turn.
  [[nodiscard]] CStatus Key(const agent::Ctx& ctx, std::string_view threadID, std::string_view key);
  std::optional<agent::StreamSnap> Stream(std::string_view threadID) const;
  void ClearFlushedStream(std::string_view threadID, std::string_view text, bool dropTool);

  // Model, effort and fast tier of a thread, live or not.
  [[nodiscard]] std::expected<agent::ModelConfigRes, agent::Fail> SetModelConfig(
      const agent::Ctx& ctx, std::string_view threadID, const agent::ModelConfigReq& req);
  // The model and effort choices; false only when Codex is not installed.
  bool Models(const agent::Ctx& ctx, commands::Models& out);
  // The model list, fetched when the cache is empty or 10 minutes old.
  std::vector<ModelInfo> cachedModels(const agent::Ctx& ctx);
  static std::optional<ModelInfo> matchModelInfo(const std::vector<ModelInfo>& list,
                                                 std::string_view name);
  // (known, offers the fast tier); may fetch the list.
  std::pair<bool, bool> modelSupportsFast(const agent::Ctx& ctx, std::string_view model);
  std::vector<std::string> knownEfforts() const;
  bool validEffort(const agent::Ctx& ctx, std::string_view level);
  static std::vector<std::string> orderEfforts(const std::vector<std::string>& levels);
  // Drops the model list; with no live thread the app-server is stopped too
  // (the next one may be an upgraded program).
  void InvalidateModels();

  // The composer's commands: `base`, "compact", then the folder's skills.
  std::vector<commands::Command> SkillsCommands(const agent::Ctx& ctx, std::string_view cwd,
                                                const std::vector<commands::Command>& base);

  // What is remembered of a thread that is not live.
  std::optional<usage::Usage> DormantUsage(std::string_view threadID) const;
  std::optional<usage::Usage> applySavedPrefsToDormant(std::string_view threadID,
                                                       std::optional<usage::Usage> u) const;

  // Whether the fast tier is known for the model from the cached list.
  std::pair<bool, bool> cachedModelSupportsFast(std::string_view model) const;
  void mergeRateLimits(const std::optional<RateLimitSnapshot>& snap);
  std::optional<RateLimitSnapshot> RateLimits() const;
  void SetModels(std::vector<ModelInfo> models);

  // Login-change follow-ups of a finished turn and a finished login.
  static bool isAuthOrQuotaError(std::string_view text);
  // Before a send: a thread or client on stale credentials is rebuilt when
  // that is safe.
  [[nodiscard]] CStatus rebindBeforeSendIfStale(const agent::Ctx& ctx, std::string_view threadID);
  // (changed, logged in) against the fingerprint the client started with.
  std::pair<bool, bool> detectAuthChangeFresh(const std::string& clientFP);
  // Caller holds mu_: every other live thread is idle with nothing pending.
  bool canRebuildClientSafelyLocked(std::string_view threadID) const;
  void tryAutoRebindAndRetry(const std::shared_ptr<sessionState>& st, const codexAuthPrompt& p,
                             bool stale, const std::string& diskFP, bool toolRan);
  void onSessionTurnIdle(const std::shared_ptr<sessionState>& st);
  void clearMetaCaches(bool loggedOut);
  // Drops every settled thread's live state (and the app-server when none
  // is left); busy threads and the client are marked stale. (dropped, marked)
  std::pair<int, int> RecycleAfterAuthChange();
  // The same when the app-server's login is stale or changed on disk.
  std::pair<int, int> RecycleIfAuthChanged();
  void RefreshAfterLoginAsync();

  // Thread histories: rows from the app-server's stored thread on first
  // need; histories of threads that are not live are dropped, least
  // recently used first, once they hold more than the byte budget.
  [[nodiscard]] CResult<std::shared_ptr<threadHistory>> ensureHistoryLoaded(
      const agent::Ctx& ctx, std::string_view threadID);
  bool ingestThreadItem(std::string_view threadID, std::string_view turnID, double time,
                        const ThreadItem& item);
  files::Files* fileGate() const;
  imageSizes probeLocalImageSizes(std::string_view threadID, std::string_view folder,
                                  const std::vector<const ThreadItem*>& items);
  void SetHistoryBudget(size_t bytes);
  void dropHistory(std::string_view threadID);
  transcript::Page ReadPage(const agent::Ctx& ctx, std::string_view threadID, int64_t before,
                            int limit);
  agent::Follow ReadNew(const agent::Ctx& ctx, std::string_view threadID, int64_t after);
  std::vector<transcript::Item> RecentItems(const agent::Ctx& ctx, std::string_view threadID,
                                            int n);
  std::vector<transcript::Item> CachedTailItems(std::string_view threadID, int n) const;
  std::string MentionBytes(const agent::Ctx& ctx, std::string_view threadID);
  [[nodiscard]] Result<agent::RecordImageSource> ProbeImage(const agent::Ctx& ctx,
                                                            std::string_view threadID,
                                                            std::string_view rowID, int n);
  [[nodiscard]] Result<agent::ImageBytes> ReadImage(const agent::Ctx& ctx,
                                                    std::string_view threadID,
                                                    std::string_view rowID, int n);
  [[nodiscard]] Result<std::vector<transcript::Edit>> TurnEdits(const agent::Ctx& ctx,
                                                                std::string_view threadID,
                                                                std::string_view agentID,
                                                                int64_t from, int64_t to);
  std::vector<transcript::Agent> Subagents(const agent::Ctx& ctx, std::string_view threadID);
  [[nodiscard]] Result<agent::HistoryProvider::SubPage> SubagentPage(const agent::Ctx& ctx,
                                                                     std::string_view threadID,
                                                                     std::string_view agentID,
                                                                     int64_t before,
                                                                     int64_t after);
  agent::ItemRef Origin(const agent::Ctx& ctx, std::string_view threadID,
                        std::string_view sessionID);

  // The account: checks of the login (cached 60 s logged in, 20 s logged
  // out), one background re-check at a time, login and logout.
  bool LoggedIn(const agent::Ctx& ctx);
  bool RefreshAccount(const agent::Ctx& ctx);
  // Never waits; a stale answer starts a re-check in the background.
  bool CachedLoggedIn();
  // From the cache or the login files, without running anything.
  bool PassiveLoggedIn() const;
  void TriggerAccountRefresh();
  std::string ActiveLoginURL() const;
  [[nodiscard]] CResult<std::string> StartLoginWithMode(const agent::Ctx& ctx, std::string_view mode);
  [[nodiscard]] CStatus Logout(const agent::Ctx& ctx);

  // The account's rate limits as quota rows (none for API keys or while
  // logged out); `Quotas` may start a read in the background.
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx);
  std::vector<usage::ProviderQuota> CachedQuotas(const agent::Ctx& ctx);
  void RefreshRateLimitsNow();
  bool NeedsRateLimitsRefresh() const;

  // Unarchived threads of the app-server that can be imported, with the
  // desktop app's groups and pins.
  [[nodiscard]] CResult<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx);
  // Fetches the model list in the background (answer unused).
  void WarmModels(std::chrono::nanoseconds limit);

  bool textOnly() const { return !textOnlyHome_.empty(); }
  std::pair<bool, std::string> LoginState() const;

 private:
  void handleTurnStarted(std::string_view params);
  void handleTurnCompleted(std::string_view params);
  void handleError(std::string_view params);
  void handleItemStarted(std::string_view params);
  void handleItemCompleted(std::string_view params);
  void handleDelta(const std::string& method, std::string_view params);
  void handleTokenUsage(std::string_view params);
  void handleModelRerouted(std::string_view params);
  void handleLoginCompleted(std::string_view params);
  enum class probeState { unknown, in, out };
  struct accountProbe {
    probeState state = probeState::unknown;
    std::optional<AccountInfo> account;
  };
  accountProbe probeAccount(bool active);
  bool applyAccountProbe(uint64_t gen, const accountProbe& p);
  void refreshAccountAsync(uint64_t gen);
  static std::chrono::system_clock::duration accountCacheTTL(bool loggedIn);
  // Caller holds metaMu_.
  bool freshAccountLocked(bool loginMatters) const;
  bool isClosed() const;
  // No app-server and no live thread.
  bool codexIdle() const;
  void refreshRateLimitsAsync(uint64_t gen);
  struct droppedThread {
    std::string id;
    std::shared_ptr<streamState> stream;
  };
  // Caller holds mu_.
  void dropThreadLocked(const std::string& id, std::vector<droppedThread>& out);
  void finishRecycle(const std::vector<droppedThread>& dropped, const std::shared_ptr<Client>& kept,
                     const std::shared_ptr<Client>& detached);
  // Caller holds metaMu_ for writing.
  void mergeRateLimitsLocked(const RateLimitSnapshot& snap);
  std::shared_ptr<streamState> newStream();
  // Caller holds mu_; the caller closes the returned client after unlocking.
  std::shared_ptr<Client> detachClientLocked();
  void watchClientExit(const std::shared_ptr<Client>& client);
  // Caller holds mu_.
  void scheduleIdleStopLocked();
  void idleLoop();
  // Runs `fn` on a task of its own that the destructor waits for.
  void go(std::function<void()> fn);

  const std::string textOnlyHome_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<Client> client_;
  uint64_t clientGen_ = 0;
  std::chrono::nanoseconds threadDeadline_ = std::chrono::seconds(60);  // guarded by mu_
  std::chrono::nanoseconds turnDeadline_ = std::chrono::seconds(30);    // guarded by mu_
  std::chrono::nanoseconds interruptDeadline_ = kInterruptDeadline;    // guarded by mu_
  std::shared_ptr<jsonrpc::HandlerGate> gate_ = std::make_shared<jsonrpc::HandlerGate>();
  bool currentGen(uint64_t gen) const;
  std::string clientAuthDiskFP_;
  bool clientStaleAuth_ = false;
  bool closed_ = false;
  std::chrono::nanoseconds idleStopGrace_ = std::chrono::seconds(60);
  std::shared_ptr<std::stop_source> startCancel_;  // set while a start is in flight
  std::optional<jsonrpc::Signal> startWait_;
  // Resumes under way, by thread: a second caller waits for the first.
  std::map<std::string, jsonrpc::Signal, std::less<>> resuming_;
  std::map<std::string, std::string> startEnv_;
  // The armed idle stop, run by idleThread_.
  std::optional<std::chrono::steady_clock::time_point> idleAt_;
  bool idleQuit_ = false;
  std::condition_variable idleCv_;
  std::thread idleThread_;
  std::map<std::string, std::shared_ptr<sessionState>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<threadHistory>, std::less<>> histories_;
  size_t historyBudget_ = size_t(64) << 20;
  uint64_t historyTick_ = 0;
  std::map<std::string, sessionPrefs, std::less<>> savedPrefs_;
  std::map<std::string, usage::Usage, std::less<>> savedUsage_;
  ChangeFn onChange_, onStream_;
  TitleFn onTitle_;
  LogFn logFn_;
  files::Files* fileGate_ = nullptr;
  pictureCache pictures_;
  WorkspaceFn workspaceOf_;
  ListFn listFn_;

  mutable std::shared_mutex metaMu_;
  // Guarded by metaMu_.
  std::vector<ModelInfo> models_;
  std::chrono::system_clock::time_point modelsAt_;
  std::optional<RateLimitSnapshot> rateLimits_;
  std::chrono::system_clock::time_point rateLimitsAt_, rateLimitsFailAt_;
  std::optional<AccountInfo> account_;
  std::chrono::system_clock::time_point accountAt_;
  bool accountKnown_ = false;
  uint64_t accountGen_ = 0;
  bool accountRefreshing_ = false, accountWantReval_ = false;
  uint64_t accountRefreshGen_ = 0;
  std::string rateLimitsFailFP_;
  std::chrono::system_clock::time_point rateLimitsCheckedAt_;
  bool rateLimitsRefreshing_ = false, rateLimitsRefreshNow_ = false;
  uint64_t rateLimitsRunGen_ = 0, rateLimitsGen_ = 0;
  bool loginInFlight_ = false;
  std::string loginURL_, loginErr_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;          // guarded by tasksMu_
  std::list<std::thread> tasks_;  // guarded by tasksMu_
  std::vector<std::thread::id> finished_;  // guarded by tasksMu_
};

// A runtime of its own Codex home `home` (the login copied in, a config that
// turns tools off) for text-only threads.
[[nodiscard]] std::expected<std::unique_ptr<Runtime>, Error> NewTextOnlyRuntime(
    const std::string& home, Runtime::ChangeFn onChange);
// The bytes of a text-only home's config.toml.
extern const std::string_view kTextOnlyConfig;
// The user's Codex home: CODEX_HOME, else ~/.codex.
std::string codexHomeDir();

// Now in Unix milliseconds.
double NowMs();

// "disk:" and 16 hex digits over the API key and auth.json; empty when
// neither is there.
std::string DiskAuthFingerprint();

// The app-server's input records of a message: its text, or its parts with
// readable pictures as data URLs; 400 "消息不能为空" when nothing is left.
[[nodiscard]] CResult<std::vector<UserInput>> buildUserInputs(std::string_view text,
                                                              const std::vector<agent::Part>& parts);
jsx::Value EncodeUserInputs(const std::vector<UserInput>& inputs);

// The usage a thread's newest rollout file records; none without one.
std::optional<usage::Usage> UsageFromRollout(std::string_view threadID);
// The thread id in a rollout file's name; empty when none.
std::string rolloutSessionID(std::string_view fileName);
// Forgets the thread's rollout path and its cached usage.
void forgetRolloutCache(std::string_view threadID);
// Rollout usage first; the saved one fills its gaps.
std::optional<usage::Usage> mergeDormantUsage(const std::optional<usage::Usage>& rollout,
                                              const std::optional<usage::Usage>& saved);

// The live stream's line while a tool item runs; empty for no line.
std::string toolProgressSummary(const ThreadItem& item);

}  // namespace vesk::codex
