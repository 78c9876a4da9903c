// The records of the Agent Client Protocol (version 1) as this service speaks
// it: what it writes, in the order of their keys and with their omissions,
// and what it reads, strictly except for the few records whose shape varies
// between agents (`ConfigOption`, `ConfigOptionChoice`, `SessionUpdate`),
// which decode tolerantly. Raw members are kept as the agent's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonrpc/raw.h"
#include "jsx/jsx.h"

namespace vesk::acp {

using jsonrpc::RawJSON;

inline constexpr int kProtocolVersion = 1;

// ---- Records the client writes ----

struct ContentBlock {
  std::string type;      // "text" or "image"
  std::string text;      // left out when empty
  std::string data;      // standard base64 with padding; left out when empty
  std::string mimeType;  // left out when empty
};

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeParams {
  ClientInfo clientInfo;
  bool elicitationForm = false;  // client capability {"elicitation":{"form":{}}}
};

struct NewSessionParams {
  jsx::ObjectPtr meta;  // `_meta`, left out when absent or empty
  std::string cwd;
};

// `session/resume` and `session/load`.
struct SessionRefParams {
  std::string sessionId;
  std::string cwd;
};

struct SetConfigOptionParams {
  std::string sessionId, configId, value;
};

struct SetModelParams {
  std::string sessionId, modelId;
};

struct PromptParams {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
};

struct PermissionOutcome {
  std::string outcome;   // "selected" or "cancelled"
  std::string optionId;  // left out when empty
};

struct ElicitationResponse {
  std::string action;      // "accept", "decline" or "cancel"
  jsx::ObjectPtr content;  // left out when absent or empty
};

// Compact JSON of each written record.
std::string Encode(const InitializeParams& p);
std::string Encode(const NewSessionParams& p);
std::string Encode(const SessionRefParams& p);
std::string Encode(const SetConfigOptionParams& p);
std::string Encode(const SetModelParams& p);
std::string Encode(const PromptParams& p);
std::string Encode(const ContentBlock& b);
std::string Encode(const PermissionOutcome& o);  // as {"outcome":{...}}
std::string Encode(const ElicitationResponse& r);
// {"sessionId":...}: `session/cancel` and `session/close`.
std::string EncodeSessionID(std::string_view sessionId);

// ---- Records the client reads ----

struct AgentInfo {
  std::string name, version;
};

struct PromptCapabilities {
  bool image = false, audio = false, embeddedContext = false;
};

struct AgentCapabilities {
  RawJSON meta;  // `_meta` as it came
  bool loadSession = false;
  PromptCapabilities promptCapabilities;
};

struct InitializeResult {
  int64_t protocolVersion = 0;
  AgentInfo agentInfo;
  AgentCapabilities agentCapabilities;
};

struct ModelOption {
  std::string modelId, name, description;
  RawJSON meta;
};

struct ModelsInfo {
  std::vector<ModelOption> availableModels;
  std::string currentModelId;
};

struct ModeOption {
  std::string id, name, description;
};

struct ModesInfo {
  std::vector<ModeOption> availableModes;
  std::string currentModeId;
};

struct ConfigOptionChoice {
  std::string value, name, description;
  RawJSON meta;  // empty when absent or null
};

struct ConfigOption {
  std::string id, name, category, type, currentValue;
  std::vector<ConfigOptionChoice> options;
};

struct SessionStateResult {
  std::string sessionId;
  std::optional<ModelsInfo> models;
  std::optional<ModesInfo> modes;
  std::vector<ConfigOption> configOptions;
};

struct SetConfigOptionResult {
  std::vector<ConfigOption> configOptions;
};

struct PromptUsage {
  int64_t inputTokens = 0, outputTokens = 0, cachedReadTokens = 0, thoughtTokens = 0,
          totalTokens = 0;
};

struct PromptResult {
  std::string stopReason;
  std::optional<PromptUsage> usage;
  RawJSON error;
  std::string message;

  // The failure the agent reported for the turn; empty when none.
  std::string ErrorText() const;
};

struct AvailableCommand {
  std::string name, description;
};

struct SessionUpdate {
  std::string sessionUpdate;  // the kind of update
  std::vector<AvailableCommand> availableCommands;
  std::vector<ConfigOption> configOptions;
  std::string currentModeId, currentModelId;
  int64_t used = 0, size = 0;  // context tokens used, context size
  std::string title, toolCallId, status, kind;
  RawJSON rawInput, rawOutput, content;
  std::string text;
  RawJSON error;
  std::string message;

  // The text of a streamed chunk (not trimmed).
  std::string ChunkText() const;
  // The first of: the raw error's text, the message, the chunk text, the text.
  std::string ErrorText() const;
};

struct SessionUpdateParams {
  std::string sessionId;
  SessionUpdate update;
};

struct PermissionToolCall {
  std::string toolCallId, title, kind, status;
  RawJSON rawInput;
};

struct PermissionOption {
  std::string optionId, name, kind;
};

struct PermissionRequestParams {
  std::string sessionId;
  PermissionToolCall toolCall;
  std::vector<PermissionOption> options;
};

struct ElicitationChoice {
  std::string constValue;  // `const`
  std::string title;
};

struct ElicitationItems {
  std::vector<ElicitationChoice> anyOf, oneOf;
  std::vector<std::string> enumValues;  // `enum`
};

struct ElicitationProperty {
  std::string type, title, description;
  std::vector<ElicitationChoice> oneOf, anyOf;
  std::vector<std::string> enumValues;  // `enum`
  std::optional<ElicitationItems> items;
};

struct ElicitationSchema {
  std::string type;
  // In the order the agent sent them.
  std::vector<std::pair<std::string, ElicitationProperty>> properties;
  std::vector<std::string> required;
};

struct ElicitationRequestParams {
  std::string sessionId, toolCallId, mode, message;
  ElicitationSchema requestedSchema;
};

// Decoders of the records read. Unknown keys are ignored, null members leave
// their field empty; a member of the wrong JSON type fails the decoding
// except where the record is tolerant.
[[nodiscard]] Status Decode(std::string_view raw, InitializeResult& out);
[[nodiscard]] Status Decode(std::string_view raw, SessionStateResult& out);
[[nodiscard]] Status Decode(std::string_view raw, SetConfigOptionResult& out);
[[nodiscard]] Status Decode(std::string_view raw, PromptResult& out);
[[nodiscard]] Status Decode(std::string_view raw, SessionUpdateParams& out);
[[nodiscard]] Status Decode(std::string_view raw, SessionUpdate& out);
[[nodiscard]] Status Decode(std::string_view raw, PermissionRequestParams& out);
[[nodiscard]] Status Decode(std::string_view raw, ElicitationRequestParams& out);
[[nodiscard]] Status Decode(std::string_view raw, ConfigOption& out);
[[nodiscard]] Status Decode(std::string_view raw, ConfigOptionChoice& out);
[[nodiscard]] Status Decode(std::string_view raw, ContentBlock& out);

// Tolerant readers: never fail.
// Text of a string, "true"/"false", or a number's literal as written; empty
// for null, objects and lists.
std::string FlexibleString(std::string_view raw);
// An integer's value, any other number rounded half away from zero; 0 for
// everything else.
int64_t FlexibleInt(std::string_view raw);
// The text of a raw error member (see `PromptResult::ErrorText`).
std::string ExtractRawErrorText(std::string_view raw);

}  // namespace vesk::acp
