// The app-server's records of threads, turns and items as the notification
// handling, the command classification and the item formatting read them.
// Members the service only passes on or reads loosely (tool results,
// reasoning lists, questions) are kept as the exact JSON text Codex sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codex/client.h"
#include "jsonrpc/raw.h"
#include "jsx/jsx.h"

namespace vesk::codex {

using jsonrpc::RawJSON;

struct HookPromptFragment {
  std::string HookRunID, Text;
};

// One entry of a command item's `commandActions`.
struct CommandAction {
  std::string type, command, name, path, query;
};

// The kind of one file change: "add", "delete" or "update", and a move's target.
struct PatchChangeKind {
  std::string Type;
  std::string MovePathSnake;  // "move_path"
  std::string MovePath;       // "movePath"
};
// The trimmed "move_path", else the trimmed "movePath".
std::string TargetMovePath(const PatchChangeKind& kind);

struct FileUpdateChange {
  std::string Path;
  PatchChangeKind Kind;
  std::string Diff;
};

struct WebSearchAction {
  std::string Type, Query;
  std::vector<std::string> Queries;
  std::string URL, Pattern;
};

struct ThreadItem {
  std::string Type, ID, ClientID;
  std::vector<UserInput> Content;
  std::vector<HookPromptFragment> Fragments;
  std::string Text, Phase, Delivery;
  RawJSON Questions, Summary, RawBody;
  std::string Command, Cwd, Status, AggregatedOutput;
  std::optional<int64_t> ExitCode, DurationMs;
  std::vector<CommandAction> CommandActions;
  std::vector<FileUpdateChange> Changes;
  std::string Server, Tool, Name;
  RawJSON Arguments, Result, Output, ContentItems, Error;
  std::optional<bool> Success;
  std::string Query;
  std::optional<WebSearchAction> Action;
  std::string Path, SavedPath, RevisedPrompt, Prompt, Model, ReasoningEffort;
  std::vector<std::string> ReceiverThreadIDs;
  std::string AgentThreadID;
  RawJSON AgentsStates;
  std::string Review;
};

struct TurnError {
  std::string message, additionalDetails;
  RawJSON codexErrorInfo;
};

struct Turn {
  std::string id, status;
  std::optional<int64_t> startedAt, completedAt, durationMs;
  std::string itemsView;
  std::optional<TurnError> error;
  std::vector<ThreadItem> items;
};

struct TurnPlanStep {
  std::string Step, Status;
};

// Decoders of the records above from their JSON text; members of another
// type than expected read as empty. Fail only when `raw` is not an object.
[[nodiscard]] Result<ThreadItem> DecodeThreadItem(std::string_view raw);
[[nodiscard]] Result<Turn> DecodeTurn(std::string_view raw);
std::vector<TurnPlanStep> DecodePlan(const jsx::Value& v);

// The strings of a JSON list (others skipped).
std::vector<std::string> StringsOf(const jsx::Value& v);

}  // namespace vesk::codex
