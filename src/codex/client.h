// The client of Codex's app-server: the one shared `codex app-server`
// process all Codex threads run in, spoken to with JSON-RPC over its
// standard input and output. Builds its command line (with the overrides
// that keep the desktop tools out and turn on user-input requests), starts
// it with up to two shorter command lines when the installed Codex rejects
// the first one, and remembers per program file which one it accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "base/error.h"
#include "clikit/find.h"
#include "jsonrpc/conn.h"
#include "jsonrpc/process.h"
#include "jsx/jsx.h"

namespace vesk::codex {

// The failure of a client operation: its text and code, the app-server's
// error object when it answered with one, and the provider's own Fail when
// the failure already carries the user's sentence.
struct ClientError {
  Error err;
  std::optional<jsonrpc::RPCError> rpc;
  std::optional<agent::Fail> fail;

  ClientError(Error e) : err(std::move(e)) {}                                          // NOLINT
  ClientError(jsonrpc::CallError e) : err(std::move(e.err)), rpc(std::move(e.rpc)) {}  // NOLINT
  ClientError(agent::Fail f) : err(Code::kUnknown, f.Msg), fail(std::move(f)) {}       // NOLINT
  const std::string& message() const { return err.message; }
};
template <class T>
using CResult = std::expected<T, ClientError>;
using CStatus = std::expected<void, ClientError>;

// Which shorter command line an installed Codex needed.
enum class Fallback : uint8_t {
  kNone = 0,       // the full command line
  kNoAskFlag = 1,  // without the ask-feature flag
  kBaseOnly = 2,   // the program and its base arguments alone
};

// One installed `codex` program with its argument list.
struct BinFeatureKey {
  std::string path;  // trimmed, cleaned, lower case
  int64_t size = 0;
  int64_t modUnixNano = 0;
  std::string baseArgs;  // the arguments after the program, NUL-joined
  auto operator<=>(const BinFeatureKey&) const = default;
};

inline constexpr std::string_view kAskFeatureOverride =
    "features.default_mode_request_user_input=true";

struct CommandPlan {
  std::vector<std::string> env;
  std::vector<std::string> argv;            // the first attempt
  std::vector<std::string> withoutAskArgv;  // base arguments and tool overrides
  std::vector<std::string> baseArgv;        // base arguments alone
  std::optional<BinFeatureKey> featureKey;
  bool askFlagAdded = false;
};

// The key of `program` with the arguments of `argv` after the first; none
// when the program is not an existing non-directory file.
std::optional<BinFeatureKey> BuildFeatureCacheKey(std::string_view program,
                                                  const std::vector<std::string>& argv);
Fallback LookupFallback(const BinFeatureKey& key);
void RememberFallback(const BinFeatureKey& key, Fallback f);
// Forgets the program lookup and every remembered reduction.
void ResetBinCache();
// Whether a `codex` program is found (the lookup is cached for 10 s).
bool CodexInstalled();

// The "-c" overrides that keep the bundled desktop tools (and a configured
// node_repl server) out of the shared app-server, given its environment.
std::vector<std::string> DesktopToolOverrides(const std::vector<std::string>& env);

// The program lookup, the command lines and the environment; Fail 503 when
// no Codex is installed.
CResult<CommandPlan> ResolveCommandPlan(const std::map<std::string, std::string>& extraEnv);

bool IsIgnoredDefaultModeAskWarning(std::string_view stderrText);

// How one failed attempt ended.
struct InitFailure {
  std::optional<Error> startErr;
  std::optional<jsonrpc::CallError> handshakeErr;
  std::string stderrTail;
  std::string stderrShown;  // the tail a user may see: masked and capped
  std::chrono::nanoseconds elapsed{};
  bool exitedEarly = false;
};
// The reduction a failed attempt calls for.
Fallback ChooseFallback(const InitFailure& f, bool askFlagAdded);

struct InitializeResult {
  std::string userAgent;
  std::string codexHome;
  std::string platformFamily;
  std::string platformOs;
};

// "serviceTier": absent, null or a text.
struct NullableString {
  std::string Value;
  bool Valid = false;
};

struct ThreadResumeParams {
  std::string threadId;
  std::string cwd, model;
  std::optional<NullableString> serviceTier;
  std::string effort, sandbox, approvalPolicy;
  bool excludeTurns = false;
  jsx::ObjectPtr config;  // left out when null or empty
};
std::string Encode(const ThreadResumeParams& p);

struct ThreadResumeResult {
  jsx::Value thread;  // the thread record as sent (id, turns, ...)
  std::string cwd, model, modelProvider, serviceTier, reasoningEffort;
  std::string ThreadID() const;
};

struct ModelInfo {
  std::string id, model, displayName, description;
  bool isDefault = false, hidden = false;
  std::string defaultReasoningEffort;
  std::vector<std::pair<std::string, std::string>>
      supportedReasoningEfforts;  // effort, description
  std::vector<std::string> inputModalities;
  std::vector<std::string> serviceTiers;  // their ids
  std::vector<std::string> additionalSpeedTiers;
  std::string defaultServiceTier;

  bool SupportsFast() const;
};
bool IsFastServiceTier(std::string_view tier);

struct AccountInfo {
  std::string type, email, planType;
};
struct AccountReadResult {
  std::optional<AccountInfo> account;
  bool requiresOpenaiAuth = false;
};
struct LoginStartResult {
  std::string type, loginId, authUrl, verificationUrl, userCode;
};

// One part of a user message.
struct UserInput {
  std::string type, text, url, fileId, imageRef, path, name, detail;
};
// Lenient: blank or null input leaves `out` as it is, a bare string becomes a
// text part, an object that does not decode leaves `out` as it is; only a
// malformed string is an error.
Status DecodeUserInput(std::string_view raw, UserInput& out);
// The target of a move in a file change's kind ("move_path" or "movePath").
std::string TargetMovePath(const jsx::Value& kind);
// A list of texts, or a single text as a list of one; none otherwise.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view raw);

// Whether the installed Codex is logged in: (logged in, known). Runs
// `codex login status`; a program that cannot be run is undetermined.
std::pair<bool, bool> LoginStatusCLI(const agent::Ctx& ctx);
// The `codex` program found; empty when none.
std::string CodexProgram();
// The one lookup of the `codex` program and its cache, shared with the installer.
const clikit::BinSpec& CodexBinSpec();
clikit::BinCache& CodexBinCache();

class Client {
 public:
  using NotifyFn = std::function<void(std::string method, jsonrpc::RawJSON params)>;
  using RequestFn =
      std::function<void(jsonrpc::RawJSON id, std::string method, jsonrpc::RawJSON params)>;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts and initialises the app-server (see the file comment). `dir` is
  // its working folder (empty: ours); `extraEnv` is set last in its
  // environment. The context bounds every attempt.
  static CResult<std::unique_ptr<Client>> Start(const agent::Ctx& ctx, std::string dir,
                                                std::map<std::string, std::string> extraEnv,
                                                NotifyFn onNotify, RequestFn onRequest);
  // A client over a bare connection (tests, or an app-server reached another way).
  static std::unique_ptr<Client> Over(std::unique_ptr<jsonrpc::Conn> conn);

  jsonrpc::Conn& conn() { return *conn_; }
  int PID() const { return proc_ ? proc_->PID() : 0; }
  jsonrpc::Signal Done() const { return conn_->Done(); }
  std::string CodexHome() const;
  std::string UserAgent() const;
  // The last standard-error lines, credentials masked (empty without a process).
  std::string StderrForUser(size_t maxChars = jsonrpc::kStderrShownChars) const;
  // Closes the process with `grace`; a Codex that warned about the ask flag
  // meanwhile is started without it from then on.
  Status Close(std::chrono::nanoseconds grace);

  jsonrpc::CallStatus Initialize(const agent::Ctx& ctx);
  // "thread/resume", unarchiving once and waiting out a closing thread or
  // another writer.
  CStatus ThreadResume(const agent::Ctx& ctx, const ThreadResumeParams& params,
                       ThreadResumeResult& out);
  // Every page of "model/list" (at most 20 of 100), stopping at a repeated cursor.
  jsonrpc::CallResult<std::vector<ModelInfo>> ModelList(const agent::Ctx& ctx, bool includeHidden);
  // The `data` list of "skills/list" for one folder (every folder when empty).
  jsonrpc::CallResult<jsx::Value> SkillsList(const agent::Ctx& ctx, std::string_view cwd);
  jsonrpc::CallResult<AccountReadResult> AccountRead(const agent::Ctx& ctx, bool refreshToken);
  // `type` "chatgpt" when empty.
  jsonrpc::CallResult<LoginStartResult> AccountLoginStart(const agent::Ctx& ctx,
                                                          std::string_view type);
  jsonrpc::CallStatus TurnInterrupt(const agent::Ctx& ctx, std::string_view threadID,
                                    std::string_view turnID);

  // Answers to the app-server's own requests, by their raw id.
  Status RespondPermissions(std::string_view id, const jsx::Value& permissions,
                            std::string_view scope);
  // One list of answers per question id; a question without answers gets [].
  Status RespondUserInput(
      std::string_view id,
      const std::vector<std::pair<std::string, std::vector<std::string>>>& answers);
  Status RespondElicitation(std::string_view id, std::string_view action,
                            const jsx::Value& content = {});

 private:
  Client() = default;

  std::unique_ptr<jsonrpc::Process> proc_;
  std::unique_ptr<jsonrpc::Conn> ownConn_;
  jsonrpc::Conn* conn_ = nullptr;
  std::optional<BinFeatureKey> featureKey_;
  bool trackFeatureWarn_ = false;
  mutable std::shared_mutex mu_;
  std::string userAgent_, codexHome_;
};

// The reply status and the user's sentence for any Codex failure.
std::pair<int, std::string> ErrorStatus(const ClientError& err);
std::pair<int, std::string> ErrorStatus(const std::optional<ClientError>& err);
// The text classifier, also for the app-server's error notifications.
std::pair<int, std::string> CodexErrorStatus(std::string_view message, std::string_view details);

}  // namespace vesk::codex
