// Pure formatting of Codex thread items for the conversation view: the
// user's own words without the blocks Codex injects into user turns, the
// turns of the desktop app's scheduled tasks, reasoning text, web searches,
// tool-call results, turn plans and unified diffs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/protocol.h"
#include "jsx/jsx.h"
#include "transcript/edits.h"

namespace re2 {
class RE2;
}

namespace vesk::codex {

// The trimmed first group of the first match of an element pattern.
std::pair<std::string, bool> extractTag(std::string_view text, const re2::RE2& element);

struct HeartbeatUser {
  std::string text, automationID;
  bool ok = false;
};
HeartbeatUser parseHeartbeatUser(std::string_view text);

struct HeartbeatAssistant {
  std::string text, automationID, decision;
  bool ok = false;
};
HeartbeatAssistant parseHeartbeatAssistant(std::string_view text);

struct CleanUserText {
  std::string text;
  std::string kind;  // "user" or "note"
  std::string label;
  bool ok = false;
};
CleanUserText cleanCodexUserText(std::string_view text);

std::string defaultCodexHome();
// The prompt (else the name) of a scheduled task's automation.toml; empty
// for an id that could leave the automations folder.
std::string lookupAutomationPrompt(std::string_view codexHome, std::string_view automationID);
std::string parseTOMLStringField(std::string_view text, std::string_view key);
std::pair<std::string, bool> decodeTOMLBasicSingleLine(std::string_view value);
std::string unescapeTOMLBasic(std::string_view text);

std::string extractReasoningText(const ThreadItem& item);

std::pair<int, int> countUnifiedDiffLines(std::string_view diff);
std::string truncateDiffForInput(std::string_view diff, int limit);

struct WebSearchClass {
  std::string tool;
  jsx::ObjectPtr input;
  std::string label;
};
WebSearchClass classifyWebSearch(const ThreadItem& item);

struct ToolOutput {
  std::string text;
  bool isError = false;
};
ToolOutput extractToolCallOutput(const ThreadItem& item);
struct DecodedBlocks {
  std::string text;
  bool isError = false;
  bool ok = false;
};
DecodedBlocks decodeMCPContentBlocks(std::string_view raw);
std::string decodeRawTextOrMessage(std::string_view raw);
std::string decodeRawTextOrJSON(std::string_view raw);

struct PlanTodo {
  jsx::ObjectPtr input;  // null: no plan
  std::string checklist;
  std::string signature;
};
PlanTodo formatTurnPlanTodo(std::string_view explanation, const std::vector<TurnPlanStep>& steps);

std::vector<transcript::Hunk> parseUnifiedDiff(std::string_view diff);
// One change per file that has a path; a deleted file keeps the path of its
// old side.
std::vector<FileUpdateChange> splitMultiFileDiff(std::string_view diff);
transcript::Edit buildEditFromChange(std::string_view toolID, std::string_view toolName,
                                     std::string_view path, bool isCreate, std::string_view diff);

}  // namespace vesk::codex
