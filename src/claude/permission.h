// Claude Code's permission prompts and questions: a `can_use_tool` control
// request becomes a pending request the user sees, and the user's decision
// becomes the reply that lets the tool run (unchanged, or with the answers
// filled in) or refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::claude {

// The `request` member of a `can_use_tool` control request.
struct CanUseToolRequest {
  std::string subtype;
  std::string tool_name;
  jsx::Value input;  // the tool's arguments
  std::string tool_use_id;
  std::string blocked_path;
  std::string decision_reason;
  std::string mcp_server;
  std::string agent_id;
  std::string title;
  std::string description;
};
// Decodes the request; false when it is not an object.
bool decodeCanUseTool(const jsx::Value& request, CanUseToolRequest& out);

enum class PendingKind { kPermission, kPlan, kQuestion };
std::string_view KindName(PendingKind k);  // "permission", "plan", "question"

struct QuizOption {
  std::string label;
  std::string description;
};
struct QuizQuestion {
  std::string question;
  std::string header;
  bool multiSelect = false;
  std::optional<bool> allowOther;
  std::vector<QuizOption> options;
};

// One request waiting for the user.
struct PendingRequest {
  std::string RequestID;
  std::string ToolUseID;
  std::string ToolName;  // "Tool" when the request names none
  PendingKind Kind = PendingKind::kPermission;
  std::string Command;   // one-line summary (permission and plan)
  jsx::Value RawInput;   // the tool's input; an empty object when none
  std::vector<QuizQuestion> Questions;
  jsx::Value QuestionsJSON;  // `Questions` encoded again, for the web app
  double At = 0;             // Unix ms
};

PendingRequest ParseCanUseTool(std::string_view requestID, const CanUseToolRequest& req);
// The questions of an AskUserQuestion input, their encoding, and whether
// there were any.
struct ParsedQuestions {
  std::vector<QuizQuestion> questions;
  jsx::Value encoded;
  bool ok = false;
};
ParsedQuestions parseAskUserQuestions(const jsx::Value& input);
std::string extractToolCommand(const jsx::Value& input, const CanUseToolRequest& req);
// The member's text trimmed when it is a text, else empty.
std::string strField(const jsx::Value& obj, std::string_view key);

// Lets the tool run with its input unchanged.
jsx::ObjectPtr BuildAllow(const PendingRequest& p);
// Lets the question tool run with the user's answers; a message when the
// answers cannot be used (then the object is null).
struct QuestionAllow {
  jsx::ObjectPtr reply;
  std::string msg;
};
QuestionAllow BuildQuestionAllow(const PendingRequest* p, const jsx::Value& answers);
// The refusal: by the user (`closing` false) or because the session closes.
jsx::ObjectPtr BuildDeny(const PendingRequest& p, bool closing);
jsx::ObjectPtr BuildDeny(std::string_view toolUseID, bool closing);

}  // namespace vesk::claude
