// The app-server's requests for a decision, held per thread until the user
// answers: an approval (a command, a file change, extra permissions) or a
// question set (the agent's own questions, or a form an MCP server asks
// for), with the parsers that build them and the replies that answer them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/answers.h"
#include "base/error.h"
#include "codex/client.h"
#include "codex/protocol.h"
#include "jsonrpc/raw.h"
#include "jsx/jsx.h"

namespace vesk::codex {

struct PendingPerm {
  jsonrpc::RawJSON RPCID;
  std::string Method;
  std::string ThreadID, TurnID, ItemID;
  std::string Tool;     // "Bash", "Edit" or "Permissions"
  std::string Command;  // what the user is shown
  std::string Path;     // the first file an edit changes, when the request names it
  jsonrpc::RawJSON Permissions;
  // The permission set has a shape we can show; only such a set is granted.
  bool KnownPermissions = false;
  double At = 0;  // Unix ms
};

using agent::QuestionsJSON;
using agent::QuizOption;
using agent::QuizQuestion;

// How one answer is sent back.
struct askField {
  std::string ID;
  std::vector<std::string> OptionVals;
  bool MultiSelect = false;
  bool AllowOther = false;
  bool FreeText = false;
};

inline constexpr std::string_view kUserInputMethod = "item/tool/requestUserInput";
inline constexpr std::string_view kElicitationMethod = "mcpServer/elicitation/request";

struct PendingAsk {
  jsonrpc::RawJSON RPCID;
  std::string Method;
  std::string ThreadID, TurnID, ItemID;
  std::vector<QuizQuestion> Questions;
  jsx::Value QuestionsJSON;
  std::vector<askField> fields;
  double At = 0;
};

// None when the method is not an approval, the params do not fit or no
// thread is named.
std::shared_ptr<const PendingPerm> ParseApprovalRequest(std::string_view method,
                                                        std::string_view id,
                                                        std::string_view params);
std::shared_ptr<const PendingAsk> ParseUserInputRequest(std::string_view id,
                                                        std::string_view params);
std::shared_ptr<const PendingAsk> ParseElicitationRequest(std::string_view id,
                                                          std::string_view params);

// Checks the answers and sends them; the user's message on a refusal or a
// failed send (nothing is sent then), empty on success.
std::string ReplyAsk(Client* client, const PendingAsk* ask, const jsx::Value& answers);
// Both do nothing without a client or a record.
[[nodiscard]] Status ReplyApproval(Client* client, const PendingPerm* perm, bool accept);
[[nodiscard]] Status RejectAsk(Client* client, const PendingAsk* ask);

}  // namespace vesk::codex
