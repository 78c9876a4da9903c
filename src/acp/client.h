// The client side of the Agent Client Protocol: starts an agent program over
// a JSON-RPC connection and offers one typed operation per protocol method.
// It keeps no protocol state and sets no time limits: callers bound each
// call with their own context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"
#include "base/ctx.h"
#include "jsonrpc/conn.h"
#include "jsonrpc/process.h"

namespace vesk::acp {

using jsonrpc::CallError;
using jsonrpc::CallResult;
using jsonrpc::CallStatus;
using jsonrpc::Handlers;

// The same value as the connection's: a dead agent connection.
inline const Error& ErrConnClosed() { return jsonrpc::ErrConnClosed(); }

// Whether the agent refused the call for a missing login (code -32000).
bool IsAuthRequired(const CallError& err);

// Waits for the end of a turn: the agent's reply to `session/prompt`.
using PromptWait = std::function<CallResult<PromptResult>()>;

// Thread-safe: every operation may be called from any thread. `SetModel`
// and `SetConfigOption` wait for the notification thread, so they must not
// be called from the notification handler.
class Client {
 public:
  // Starts the agent (see `jsonrpc::StartProcess`) with the default
  // connection options; `handlers` receive its notifications and requests.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Start(std::vector<std::string> argv,
                                                             std::string dir,
                                                             std::vector<std::string> env,
                                                             Handlers handlers);
  // A client over a connection of the caller's, with no process.
  static std::unique_ptr<Client> Over(std::unique_ptr<jsonrpc::Conn> conn);

  // Destructor: as the process's (the group killed at once when not closed).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  jsonrpc::Conn& Conn() { return *conn_; }
  // Null for a client with no process.
  jsonrpc::Process* Process() { return proc_.get(); }
  jsonrpc::Signal Done() const { return conn_->Done(); }
  // Closes the process with `grace` (3 s when 0 or less), or the connection
  // when there is no process.
  Status Close(std::chrono::nanoseconds grace);

  [[nodiscard]] CallResult<InitializeResult> Initialize(const Ctx& ctx,
                                                        std::string_view clientName,
                                                        std::string_view clientVersion,
                                                        bool elicitation);
  // `meta` may be null: no `_meta` is sent then.
  [[nodiscard]] CallResult<SessionStateResult> NewSession(const Ctx& ctx,
                                                          std::string_view cwd,
                                                          jsx::ObjectPtr meta);
  [[nodiscard]] CallResult<SessionStateResult> ResumeSession(const Ctx& ctx,
                                                             std::string_view sessionId,
                                                             std::string_view cwd);
  [[nodiscard]] CallResult<SessionStateResult> LoadSession(const Ctx& ctx,
                                                           std::string_view sessionId,
                                                           std::string_view cwd);
  // Returns once the agent's updates sent before its reply have been
  // handled (or the context or the connection ended).
  [[nodiscard]] CallResult<std::vector<ConfigOption>> SetConfigOption(const Ctx& ctx,
                                                                      std::string_view sessionId,
                                                                      std::string_view configId,
                                                                      std::string_view value);
  [[nodiscard]] CallStatus SetModel(const Ctx& ctx, std::string_view sessionId,
                                    std::string_view modelId);
  // Sends the prompt and returns at once; the wait yields the turn's result.
  [[nodiscard]] CallResult<PromptWait> StartPrompt(const Ctx& ctx,
                                                   std::string_view sessionId,
                                                   std::vector<ContentBlock> prompt);
  [[nodiscard]] Status Cancel(std::string_view sessionId);
  [[nodiscard]] CallStatus CloseSession(const Ctx& ctx, std::string_view sessionId);

  // Answers to the agent's requests, by the raw id given to `onRequest`.
  [[nodiscard]] Status ReplyPermission(std::string_view requestId, std::string_view optionId);
  [[nodiscard]] Status CancelPermission(std::string_view requestId);
  [[nodiscard]] Status ReplyElicitation(std::string_view requestId, std::string_view action,
                                        jsx::ObjectPtr content);

 private:
  Client() = default;

  std::unique_ptr<jsonrpc::Process> proc_;
  std::unique_ptr<jsonrpc::Conn> ownConn_;  // a client with no process
  jsonrpc::Conn* conn_ = nullptr;
};

}  // namespace vesk::acp
