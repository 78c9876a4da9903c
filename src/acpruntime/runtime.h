// The shared session runtime of agents that speak the Agent Client Protocol:
// one agent process per live session, prompt turns with their queue, the
// agent's updates and requests, keys and answers, closing, and the handling
// of login changes. Everything that differs between agents is a hook; the
// runtime itself knows no agent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "acp/client.h"
#include "acp/protocol.h"
#include "agent/answers.h"
#include "agent/caps.h"
#include "agent/ctx.h"
#include "agent/fail.h"
#include "agent/provider.h"
#include "agent/queue.h"
#include "base/error.h"
#include "jsonrpc/gate.h"
#include "jsx/jsx.h"

namespace vesk::sessions {
class List;
}

namespace vesk::acpruntime {

// The failure of a runtime operation: a refusal for the user (`code` > 0, an
// HTTP status with the user's sentence), or a plain error, which may carry
// the agent's JSON-RPC error object.
struct RuntimeError {
  std::string msg;
  int code = 0;
  std::optional<jsonrpc::RPCError> rpc;
  bool auth = false;        // the runtime's `AuthError`
  bool connClosed = false;  // the agent connection was gone
  Code cause = Code::kUnknown;  // the code of the error it came from (a deadline, a cancel)

  bool IsFail() const { return code > 0; }
  agent::Fail AsFail() const { return agent::NewFail(code, msg); }
  static RuntimeError Fail(int code, std::string msg) {
    return {.msg = std::move(msg), .code = code};
  }
  static RuntimeError Plain(std::string msg) { return {.msg = std::move(msg)}; }
  static RuntimeError From(const jsonrpc::CallError& e);
};
using RtStatus = std::expected<void, RuntimeError>;
template <class T>
using RtResult = std::expected<T, RuntimeError>;

struct ModelPrefs {
  std::string Model;
  std::string Effort;
};

struct SendResult {
  bool Queued = false;
  std::string ID;
};

// A permission request awaiting the user.
struct PendingPerm {
  std::string RPCID;  // raw JSON id
  std::string ToolCallID;
  std::string Tool;
  std::string Command;
  std::string AllowID;
  std::string DenyID;
  double At = 0;  // Unix ms

  agent::Ask Ask() const;
};

using QuizOption = agent::QuizOption;
using QuizQuestion = agent::QuizQuestion;
struct elicitField {
  std::string Prop;
  std::string OtherProp;
  bool MultiSelect = false;
  std::vector<std::string> ChoiceConsts;
};

// A question form awaiting the user.
struct PendingElicit {
  std::string RPCID;
  std::string ToolCallID;
  std::vector<QuizQuestion> Questions;
  std::string QuestionsJSON;
  std::vector<elicitField> fields;
  double At = 0;

  agent::Ask Ask() const;
  // The content to accept the form with, or the user's error text.
  std::pair<jsx::ObjectPtr, std::string> BuildContent(const jsx::Value& answers) const;
};

struct Compaction {
  bool Compacting = false;
  bool Compacted = false;
  double CompactedAt = 0;  // Unix ms
};

// The fields a provider may rewrite in one step.
struct ConfigState {
  std::vector<acp::ConfigOption> ConfigOptions;
  std::vector<acp::ModelOption> AvailModels;
  std::string ModelConfigID, EffortConfigID, ModelID, ModelRaw, Effort;
  int64_t ContextSize = 0;
};

// A value copy of one live session.
struct Snap {
  bool Interrupted = false;
  std::string SessionID;
  int PID = 0;
  std::string Cwd;
  std::string Status;
  bool Ended = false;
  std::string Stopped;
  std::string WaitingFor;
  std::shared_ptr<const PendingPerm> Perm;
  std::shared_ptr<const PendingElicit> Elicit;
  std::string ModelID, ModelRaw, Effort;
  int64_t UsedTokens = 0;
  int64_t ContextSize = 0;
  std::chrono::system_clock::time_point Changed;
  int QueueCount = 0;
  int64_t ClearedDiskOffset = 0;
  uint64_t StoppedSeq = 0;
  struct Compaction Compaction;
  bool ToolRan = false;  // the turn called a tool

  // The open request as the service shows it: a permission first.
  std::optional<agent::Ask> Ask() const;
};

// A snapshot as a provider keeps and hands on: plain values, with the open
// request already resolved.
struct PlainSnap {
  std::string SessionID;
  int PID = 0;
  std::string Cwd;
  std::string Status;
  bool Ended = false;
  std::string Stopped;
  std::string WaitingFor;
  std::optional<agent::Ask> Ask;
  std::string ModelID, ModelRaw, Effort;
  int64_t UsedTokens = 0;
  int64_t ContextSize = 0;
  std::chrono::system_clock::time_point Changed;
  int QueueCount = 0;
  int64_t ClearedDiskOffset = 0;
  uint64_t StoppedSeq = 0;
  struct Compaction Compaction;
};
PlainSnap ToPlain(const Snap& s);

class Runtime;
struct AuthRebindHooks;

// One live agent process and its session. Shared by the runtime's table, its
// tasks and callers; every field but the fixed ones is guarded by `mu`.
class Session {
 public:
  // The agent's id (empty until the agent named it), read under the lock.
  std::string ID() const;
  int PID() const { return pid_; }
  const std::string& Cwd() const { return cwd_; }
  bool SkipPerm() const { return skipPerm_; }

  // Model id, raw model, effort and context size.
  std::tuple<std::string, std::string, std::string, int64_t> ModelState() const;
  void SetModel(std::string_view id, std::string_view raw);
  void SetEffort(std::string_view effort);
  std::pair<std::string, std::string> ConfigKeys() const;
  void SetConfigOptions(const std::vector<acp::ConfigOption>& opts);
  std::vector<acp::ConfigOption> ConfigOptions() const;
  void UpdateConfigState(const std::function<void(ConfigState&)>& fn);
  struct BgIdle {
    std::string id;
    int64_t baseOffset = 0;
    std::chrono::steady_clock::time_point lastUpdate;
    uint64_t gen = 0;
    bool compacting = false;
    bool eligible = false;
  };
  BgIdle BgIdleEligible() const;
  Snap snapshot() const;
  // The agent connection (for hooks that set models or options).
  acp::Client& Client() { return *client_; }

  Session(std::string cwd, bool skipPerm) : cwd_(std::move(cwd)), skipPerm_(skipPerm) {
    lastPromptSent.Fire();
  }
  ~Session();

 private:
  friend class Runtime;
  friend class RuntimeTestPeer;

  // Called with `mu` held.
  void beginPromptLocked(const agent::QueuedMsg* msg);
  void finishCompactLocked(bool ok);
  bool clearStreamLocked();
  bool shouldQueueLocked(const agent::SendMsg& msg) const;
  std::string pendingWarningLocked(uint64_t gen) const;
  void setStoppedLocked(const std::string& text);
  bool requestOpenLocked() const { return pendingPerm || pendingElicit; }

  const std::string cwd_;
  const bool skipPerm_;
  std::unique_ptr<acp::Client> client_;  // set before the record is shared
  int pid_ = 0;

  mutable std::mutex mu;
  std::mutex sendMu;
  std::string id;
  std::string status = "idle";
  bool ended = false;
  std::string stopped;
  std::string waitingFor;
  std::shared_ptr<const PendingPerm> pendingPerm;
  std::shared_ptr<const PendingElicit> pendingElicit;
  int inFlight = 0;
  bool turnInterrupted = false;
  std::string turnErr;
  bool notifyErr = false;
  uint64_t turnGen = 0;
  uint64_t staleBeforeGen = 0;
  jsonrpc::Signal lastPromptSent;
  int64_t turnBaseOffset = 0;
  // The transcript's size when the prompt in flight went out: its reply is
  // looked for from there, however far a settle from the transcript moved
  // `turnBaseOffset` meanwhile.
  int64_t promptBaseOffset = 0;
  int64_t clearedDiskOffset = 0;
  uint64_t stoppedSeq = 0;
  std::chrono::steady_clock::time_point lastUpdateAt = std::chrono::steady_clock::now();
  bool bgWaiting = false;
  bool toolRan = false;  // a tool was called in this turn
  agent::MemoryQueue queue;
  std::string modelConfigID, effortConfigID, modelID, modelRaw, effort;
  std::vector<acp::ConfigOption> configOptions;
  std::vector<acp::ModelOption> availModels;
  std::vector<acp::AvailableCommand> availCmds;
  int64_t usedTokens = 0;
  int64_t contextSize = 0;
  std::chrono::system_clock::time_point changed = std::chrono::system_clock::now();
  struct Compaction compaction;
  int64_t preCompactTokens = 0;
  bool closing = false;
  std::string streamText;
  std::string pendingWarning;
  std::string streamThought;
  std::string streamTool;
  std::string lastTurnText;
  std::chrono::system_clock::time_point thoughtStart{};
  std::chrono::milliseconds thoughtDur{0};
  std::unique_ptr<agent::StreamThrottle> streamThrottle;
};
using SessionPtr = std::shared_ptr<Session>;

// Everything that differs between agents. A hook left empty is skipped.
struct Hooks {
  std::string Name;            // "ACP" when empty
  acp::ClientInfo ClientInfo;  // name "vesk" when empty
  std::function<Result<std::vector<std::string>>(bool skipPerm)> CommandSpec;
  std::function<Result<std::vector<std::string>>(const std::string& id, bool skipPerm)>
      CommandSpecForSession;
  std::function<std::vector<std::string>(const std::string& exe, const std::string& id)> BuildEnv;
  // Returned in place of a JSON-RPC -32000 error.
  std::optional<std::string> AuthError;
  // (keepLogin, mapped error or none).
  std::function<std::pair<bool, std::optional<RuntimeError>>(const RuntimeError&)>
      ClassifyAuthError;
  std::function<void(bool ok)> OnAuthResult;
  std::function<RtStatus(const std::string& cwd)> BeforeCreate;
  std::function<jsx::ObjectPtr(const acp::AgentCapabilities&)> NewSessionMeta;
  std::function<RtStatus(const std::string& id, const std::string& cwd)> BeforeResume;
  bool FallbackLoadOnResume = false;
  // The result is null on a resume whose reply had none.
  std::function<void(Session&, const acp::SessionStateResult*)> ApplySessionState;
  std::function<void(Session&, const std::vector<acp::ConfigOption>&)> ApplyConfigOptions;
  std::function<RtStatus(Session&, const std::string& model, const std::string& effort)>
      ApplyInitialConfig;
  std::function<RtStatus(Session&, const std::string& model, const std::string& effort)>
      ApplyConfigSwitch;
  std::function<void(Session&, const std::string& model, const std::string& effort)> RestoreConfig;
  std::function<int64_t(const std::string& id)> BeforePromptLaunch;
  std::function<bool(const std::string& id, int64_t offset)> HasTurnReplyAfter;
  std::function<void(const SessionPtr&)> OnPromptLaunched;
  std::function<void(const SessionPtr&)> OnTurnComplete;
  std::function<void(const SessionPtr&)> OnSessionReady;
  std::function<std::string(const std::string& text)> FormatError;
  std::optional<std::string> SendNotOpenError;  // a plain error; else 409 "会话未打开"
  bool AcceptEmptyStopReason = false;
  std::function<void()> OnChange;
  std::function<void(const std::string& id, const std::string& title)> OnTitle;
  std::shared_ptr<AuthRebindHooks> AuthRebind;
};

// The login hooks of a provider; each may be empty.
struct AuthRebindHooks {
  std::function<std::string()> DiskFingerprint;
  std::function<std::string()> IdentityFingerprint;
  std::function<std::pair<bool, bool>(const std::string& oldDisk, const std::string& oldIdentity)>
      DetectFreshChange;  // (changed, logged in)
  std::function<bool()> CheckLoggedIn;
  std::function<void()> OnInvalidateAuth;
  std::function<void()> OnLoggedOut;
  std::function<bool(const std::string& text)> IsAuthOrQuotaError;
};

// Fingerprint of login material: the values of environment variables and
// the files' names, sizes, times and (up to 256 KiB) contents; empty when
// there is nothing.
std::string HashAuthInputs(const std::vector<std::string>& vars,
                           const std::vector<std::string>& paths);
inline std::string HashAuthFiles(const std::vector<std::string>& paths) {
  return HashAuthInputs({}, paths);
}
// Whether an error text says the login is gone or a quota is used up: the
// one classifier of every agent runtime. Phrases count as whole words ("_"
// and "-" separate words); a bare 401 or 429 only next to a word that makes
// it a status.
bool IsAuthOrQuotaError(std::string_view text);
// What a session says when a turn that failed on the login ran tools: after
// the login change it is not sent again by itself.
inline constexpr std::string_view kNoResendAfterTools =
    "登录状态已更新；上一轮已调用过工具，为避免重复执行未自动重试，请确认后重新发送";
// Whether the error is a missing method (-32601, or says so).
bool IsMethodNotFound(const RuntimeError* err);

// Message parts: checked before sending, turned into content blocks at launch.
RtStatus ValidateParts(const std::vector<agent::Part>& parts);
RtResult<std::vector<acp::ContentBlock>> BuildContentBlocks(const std::string& text,
                                                            const std::vector<agent::Part>& parts);
inline constexpr int64_t kMaxImageBytes = 31457280;

// Parsing of the agent's requests (exposed for tests).
PendingPerm ParsePermission(std::string_view rpcID, const acp::PermissionRequestParams& p);
std::pair<std::string, std::string> normalizePermissionTool(const acp::PermissionToolCall& call);
std::optional<PendingElicit> ParseElicitation(std::string_view rpcID,
                                              const acp::ElicitationRequestParams& p);

struct trackedAuth;

// Thread-safe. Lock order: a session's `sendMu`, then its `mu`, then the
// runtime's `mu_` only briefly; `authMu_` comes before all of them and is
// never taken while one is held. No lock is held during agent I/O.
// Destruction closes every session and waits for the runtime's own tasks.
class Runtime {
 public:
  explicit Runtime(Hooks hooks);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Hooks& hooks() const { return hooks_; }

  void BindSessionListFunc(std::function<sessions::List*()> fn);
  void SetLogger(std::function<void(const std::string&)> fn);
  void SetStreamHandler(std::function<void()> fn);
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void Notify();

  bool Has(std::string_view id);
  SessionPtr Get(std::string_view id);
  std::vector<SessionPtr> Sessions();
  std::vector<std::string> ActiveBusy();
  std::optional<Snap> Snapshot(std::string_view id);
  std::map<std::string, Snap> Snapshots();
  std::vector<acp::AvailableCommand> AvailableCommands(std::string_view id);
  std::optional<agent::StreamSnap> Stream(std::string_view id);
  void ClearFlushedStream(std::string_view id, std::string_view flushed, bool force);
  std::string LastTurnText(std::string_view id);
  void ClearLastTurnText(std::string_view id);

  // A new session; with a first message the id comes with the error of
  // sending it (the session stays live).
  std::pair<std::string, std::optional<RuntimeError>> Create(
      const std::string& cwd, const std::string& model, const std::string& effort,
      const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm);
  // Reopens a stored session (with login tracking when the hooks have it).
  RtStatus Resume(const std::string& id, const std::string& cwd, bool skipPerm);
  RtResult<SendResult> Send(const std::string& id, const agent::SendMsg& msg);

  void RecordModelPrefs(const std::string& id, std::string_view model, std::string_view effort);
  std::optional<ModelPrefs> SavedModelPrefs(const std::string& id);

  agent::QueueState QueueState(std::string_view id);
  RtResult<agent::QueuedMsg> Unqueue(std::string_view id, std::string_view msgID,
                                     std::string_view text);
  RtStatus SendNow(std::string_view id, std::string_view msgID, std::string_view text);

  void SettleBgIdle(const SessionPtr& s, uint64_t gen, std::chrono::steady_clock::time_point seen,
                    std::chrono::steady_clock::duration quiet, int64_t baseOffset);
  RtStatus Key(std::string_view id, std::string_view key);
  RtStatus Answer(std::string_view id, const jsx::Value& answers);
  RtStatus Close(std::string_view id);
  void Disconnect(const agent::Ctx& ctx);
  void Shutdown(const agent::Ctx& ctx);

  // Login changes.
  std::pair<int, int> RecycleAfterAuthChange();
  std::pair<int, int> RecycleIfAuthChanged();
  bool IsStaleSession(const SessionPtr& s);
  void ScheduleAuthMaintenance();

  std::string formatErr(const std::string& text) const;

 private:
  friend class RuntimeTestPeer;

  void logLine(std::string line);
  // Runs `fn` on a task of its own that the destructor waits for.
  void go(std::function<void()> fn);

  RtResult<std::pair<SessionPtr, acp::InitializeResult>> spawn(const std::string& id,
                                                               const std::string& cwd,
                                                               bool skipPerm);
  std::pair<std::string, std::optional<RuntimeError>> createCore(
      const std::string& cwd, const std::string& model, const std::string& effort,
      const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm);
  RtStatus resumeCore(const std::string& id, const std::string& cwd, bool skipPerm);
  RtResult<SendResult> sendCore(const std::string& id, const agent::SendMsg& msg);
  RtResult<SendResult> sendToProc(const SessionPtr& s, const agent::SendMsg& msg);
  using ResultQueue = std::shared_ptr<struct resultSlot>;
  // Entered with `lock` (of s->mu) held; releases it.
  void launchPromptLocked(const SessionPtr& s, std::unique_lock<std::mutex>& lock,
                          std::vector<acp::ContentBlock> blocks,
                          std::optional<agent::QueuedMsg> msg, int64_t baseOffset,
                          ResultQueue results);
  // Sends the queue's head to a session whose turn ended with a queue.
  void dispatchHead(const SessionPtr& s);
  void promptTask(SessionPtr s, std::vector<acp::ContentBlock> blocks,
                  std::optional<agent::QueuedMsg> msg, uint64_t gen, jsonrpc::Signal prev,
                  jsonrpc::Signal mine, ResultQueue results);
  void watchExit(SessionPtr s);
  void detachExited(const SessionPtr& s);
  void registerSession(const SessionPtr& s);

  void handleNotify(const SessionPtr& s, const std::string& method, const std::string& params);
  void handleRequest(const SessionPtr& s, const std::string& id, const std::string& method,
                     const std::string& params);
  void takePending(const SessionPtr& s, std::shared_ptr<const PendingPerm> perm,
                   std::shared_ptr<const PendingElicit> elicit);
  void notifyStream();
  void scheduleStreamLocked(Session& s);

  RuntimeError mapAuthErr(const RuntimeError& err);
  std::optional<RuntimeError> mapRPCErr(const std::optional<RuntimeError>& err);
  std::string enrichPromptErr(Session& s, const RuntimeError& err);
  std::string promptResultError(const acp::PromptResult& r) const;
  bool isEndTurn(const acp::PromptResult* r) const;
  void clearStoppedAfterConfigSwitch(const SessionPtr& s);
  int closeAll(const agent::Ctx& ctx);
  void closeSession(const SessionPtr& s, const agent::Ctx& ctx);
  void cacheSavedPrefs(const std::string& id, std::string_view model, std::string_view effort);
  void persistSessionModelPrefs(Session& s);
  void defaultRestoreConfig(Session& s, const std::string& model, const std::string& effort);
  void restoreConfigOnResume(Session& s, std::string_view model, std::string_view effort);
  sessions::List* sessionList();
  int64_t beforePromptLaunch(const std::string& id);

  // Login tracking (rebind.cpp).
  std::pair<std::string, std::string> fingerprints();
  std::pair<std::string, std::optional<RuntimeError>> createWithAuthRebind(
      const std::string& cwd, const std::string& model, const std::string& effort,
      const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm);
  RtResult<SendResult> sendWithAuthRebind(const std::string& id, bool skip,
                                          const agent::SendMsg& msg);
  RtStatus resumeWithInherit(const std::string& id, const std::string& cwd, bool skipPerm,
                             const trackedAuth* inherit);
  void onSessionReadyAuth(const SessionPtr& s);
  void deleteAuthMeta(const std::string& id);
  void clearAllAuthMeta();
  bool isAuthOrQuotaErr(const std::string& text) const;
  std::pair<bool, bool> detectFreshAuthChange(const std::string& oldDisk, const std::string& oldID);
  void waitRebindIfInFlight(const std::string& id);
  RtStatus rebindBeforeSendIfStale(const std::string& id);
  std::pair<bool, std::optional<RuntimeError>> trySyncRebind(const std::string& id);
  std::pair<int, int> recycleMatching(const std::function<bool(const trackedAuth&)>& test);
  bool closeProcIfSame(const std::string& id, const SessionPtr& proc, bool idleOnly);
  bool isIdle(const SessionPtr& s);
  void runAuthMaintenance();
  void maintainAuthOnce();
  void executeAuthAutoRetry(const struct retryTask& task);

  Hooks hooks_;

  std::mutex mu_;
  std::map<std::string, SessionPtr, std::less<>> procs_;  // guarded by mu_
  std::function<void()> onStream_;                        // guarded by mu_
  std::function<void(const std::string&)> onLog_;         // guarded by mu_

  std::mutex prefsMu_;
  std::map<std::string, ModelPrefs> savedPrefs_;  // guarded by prefsMu_
  std::function<sessions::List*()> listFn_;       // guarded by prefsMu_

  std::mutex authMu_;
  std::map<std::string, std::shared_ptr<trackedAuth>> authMeta_;  // guarded by authMu_
  bool maintRunning_ = false;                                     // guarded by authMu_
  bool maintPending_ = false;                                     // guarded by authMu_

  std::atomic<bool> stopping_{false};  // the destructor runs: no new sessions
  // The agents' messages pass through it; closed before the runtime goes.
  std::shared_ptr<jsonrpc::HandlerGate> gate_ = std::make_shared<jsonrpc::HandlerGate>();
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // guarded by tasksMu_
};

}  // namespace vesk::acpruntime
