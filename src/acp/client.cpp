/*
 * Turns each agent operation into one JSON-RPC message: the arguments are encoded as a parameter
 * record, sent over `conn_`, and the reply is decoded into a typed result, with `TRY` passing a
 * failure straight to the caller. `conn_` is a borrowed pointer, either into the process that
 * `Start` launched or to the connection given to `Over`, so the rest of the code need not care
 * which. Calls wait for the reply, except `StartPrompt`, which hands back a function to wait with.
 */
#include "acp/client.h"

namespace vesk::acp {

namespace {

// Decodes a call's result into `out` with the record's own decoder.
template <class T>
jsonrpc::ResultDecoder into(T& out) {
  // Holds `out` by reference, so the record must outlive the decoder. Calls that wait in place can
  // use a local; `StartPrompt` returns before the reply and so cannot use this helper.
  return [&out](std::string_view raw) { return Decode(raw, out); };
}

}  // namespace

// `rpc` is tested first because an error need not carry an answer from the agent.
bool IsAuthRequired(const CallError& err) { return err.rpc && err.rpc->code == -32000; }

Result<std::unique_ptr<Client>> Client::Start(std::vector<std::string> argv, std::string dir,
                                              std::vector<std::string> env, Handlers handlers) {
  // The constructor is private, which rules out `std::make_unique`.
  auto client = std::unique_ptr<Client>(new Client());
  client->proc_ = TRY(
      jsonrpc::StartProcess(std::move(argv), std::move(dir), std::move(env), std::move(handlers)));
  client->conn_ = &client->proc_->conn();
  return client;
}

// `conn` must not be null: later calls use `conn_` unchecked. `proc_` stays null, which is how
// `Close` tells the two kinds of client apart.
std::unique_ptr<Client> Client::Over(std::unique_ptr<jsonrpc::Conn> conn) {
  auto client = std::unique_ptr<Client>(new Client());
  client->ownConn_ = std::move(conn);
  // Read from `ownConn_`, since `conn` is empty after the move.
  client->conn_ = client->ownConn_.get();
  return client;
}

Client::~Client() = default;

Status Client::Close(std::chrono::nanoseconds grace) {
  // The process closes its own connection's side too, so `grace` matters only here; a bare
  // connection has nothing to wait out.
  if (proc_) return proc_->Close(grace);
  return conn_->Close();
}

CallResult<InitializeResult> Client::Initialize(const Ctx& ctx, std::string_view clientName,
                                                std::string_view clientVersion, bool elicitation) {
  InitializeParams params{
      .clientInfo = {.name = std::string(clientName), .version = std::string(clientVersion)},
      .elicitationForm = elicitation};
  InitializeResult out;
  TRY(conn_->Call(ctx, "initialize", Encode(params), into(out)));
  return out;
}

CallResult<SessionStateResult> Client::NewSession(const Ctx& ctx, std::string_view cwd,
                                                  jsx::ObjectPtr meta) {
  SessionStateResult out;
  TRY(conn_->Call(ctx, "session/new",
                  Encode(NewSessionParams{.meta = std::move(meta), .cwd = std::string(cwd)}),
                  into(out)));
  return out;
}

// Sends the same parameters as `LoadSession`, under another method name. A null result decodes to
// an empty record, so callers should keep the id they passed instead of reading it from the
// result.
CallResult<SessionStateResult> Client::ResumeSession(const Ctx& ctx,
                                                     std::string_view sessionId,
                                                     std::string_view cwd) {
  SessionStateResult out;
  TRY(conn_->Call(
      ctx, "session/resume",
      Encode(SessionRefParams{.sessionId = std::string(sessionId), .cwd = std::string(cwd)}),
      into(out)));
  return out;
}

CallResult<SessionStateResult> Client::LoadSession(const Ctx& ctx,
                                                   std::string_view sessionId,
                                                   std::string_view cwd) {
  SessionStateResult out;
  TRY(conn_->Call(
      ctx, "session/load",
      Encode(SessionRefParams{.sessionId = std::string(sessionId), .cwd = std::string(cwd)}),
      into(out)));
  return out;
}

CallResult<std::vector<ConfigOption>> Client::SetConfigOption(const Ctx& ctx,
                                                              std::string_view sessionId,
                                                              std::string_view configId,
                                                              std::string_view value) {
  SetConfigOptionResult out;
  TRY(conn_->Call(ctx, "session/set_config_option",
                  Encode(SetConfigOptionParams{.sessionId = std::string(sessionId),
                                               .configId = std::string(configId),
                                               .value = std::string(value)}),
                  into(out)));
  // The updates the agent sent before its reply are applied by now.
  conn_->FlushNotifications(ctx);
  // A member of a local is not moved implicitly on return; without the move the options would be
  // copied.
  return std::move(out.configOptions);
}

// The null decoder means that the body of a successful reply is not read.
CallStatus Client::SetModel(const Ctx& ctx, std::string_view sessionId,
                            std::string_view modelId) {
  TRY(conn_->Call(
      ctx, "session/set_model",
      Encode(SetModelParams{.sessionId = std::string(sessionId), .modelId = std::string(modelId)}),
      nullptr));
  // Must follow the call: only then are all updates sent ahead of the reply already received. A
  // failed call returns before this, and a wait cut short still reports success, as the agent has
  // accepted the model.
  conn_->FlushNotifications(ctx);
  return {};
}

CallResult<PromptWait> Client::StartPrompt(const Ctx& ctx, std::string_view sessionId,
                                           std::vector<ContentBlock> prompt) {
  // Shared by the decoder and the returned wait, because the reply may arrive after this function
  // has returned, and either holder may go first.
  auto out = std::make_shared<PromptResult>();
  jsonrpc::CallWait wait = TRY(conn_->StartCall(
      ctx, "session/prompt",
      Encode(PromptParams{.sessionId = std::string(sessionId), .prompt = std::move(prompt)}),
      [out](std::string_view raw) { return Decode(raw, *out); }));
  // The result is read only after `wait` succeeds, and is moved out. Call the wait once: copies of
  // it share the same record, so a second call would find it emptied.
  return PromptWait([wait = std::move(wait), out]() -> CallResult<PromptResult> {
    TRY(wait());
    return std::move(*out);
  });
}

// A notification, so success says nothing about the turn having stopped; its end still comes
// through the wait from `StartPrompt`.
Status Client::Cancel(std::string_view sessionId) {
  return conn_->Notify("session/cancel", EncodeSessionID(sessionId));
}

CallStatus Client::CloseSession(const Ctx& ctx, std::string_view sessionId) {
  return conn_->Call(ctx, "session/close", EncodeSessionID(sessionId), nullptr);
}

// `requestId` is raw JSON and goes back as it came: 0 answers a numeric id, while a string id must
// keep its quotes. An empty `optionId` is left out of the answer.
Status Client::ReplyPermission(std::string_view requestId, std::string_view optionId) {
  return conn_->Respond(requestId, Encode(PermissionOutcome{.outcome = "selected",
                                                            .optionId = std::string(optionId)}));
}

Status Client::CancelPermission(std::string_view requestId) {
  return conn_->Respond(requestId,
                        Encode(PermissionOutcome{.outcome = "cancelled", .optionId = {}}));
}

// A null `content` is left out, as for a declined form.
Status Client::ReplyElicitation(std::string_view requestId, std::string_view action,
                                jsx::ObjectPtr content) {
  return conn_->Respond(requestId, Encode(ElicitationResponse{.action = std::string(action),
                                                              .content = std::move(content)}));
}

}  // namespace vesk::acp
