// A loopback stand-in for the Anthropic Messages API, for running the real
// Claude Code program in tests without the internet. It speaks the real wire
// protocol: `POST /v1/messages` answers with the streamed server-sent events
// (message_start, content_block_start/delta/stop, message_delta,
// message_stop), or with one JSON message when the request does not stream;
// the other endpoints the program calls at start are answered minimally.
//
//   auto api = FakeMessagesAPI::Start().value();
//   api->Push({.blocks = {ToolUse("Bash", R"({"command":"echo hi"})")}});
//   api->Push({.blocks = {Text("done")}});
//   env ANTHROPIC_BASE_URL=api->BaseURL()
//
// Scripted replies answer the conversation's own requests in order (by
// default: requests that offer tools); side requests of the program (titles,
// summaries) and conversation requests beyond the script get `SetDefault`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::testsupport {

struct FakeBlock {
  enum class Kind { kText, kThinking, kToolUse };
  Kind kind = Kind::kText;
  std::string text;       // text or thinking
  std::string toolName;   // tool use
  std::string toolId;     // tool use; empty: "toolu_<n>"
  std::string inputJSON;  // tool use: the arguments object
};

FakeBlock Text(std::string text);
FakeBlock Thinking(std::string text);
FakeBlock ToolUse(std::string name, std::string inputJSON, std::string id = {});

struct FakeReply {
  std::vector<FakeBlock> blocks;
  // Each text is sent in this many deltas (at least one).
  int chunks = 1;
  // Pause before every delta (and before an error status).
  std::chrono::milliseconds gap{0};
  // Stream the first delta, then wait until `Release` (or the client goes
  // away) before the rest: a turn that stays running for an interrupt.
  bool hold = false;
  // Empty: "tool_use" when a block is a tool use, else "end_turn".
  std::string stopReason;
  // An error status in place of a reply (e.g. 529 overloaded), with an
  // Anthropic error body of this type.
  int errorStatus = 0;
  std::string errorType = "overloaded_error";
};

// One request as received.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  jsx::Value json;  // the decoded body; absent when it is not JSON
  bool conversation = false;  // matched the conversation test
};

class FakeMessagesAPI {
 public:
  // Listens on 127.0.0.1 on a free port.
  [[nodiscard]] static Result<std::unique_ptr<FakeMessagesAPI>> Start();
  ~FakeMessagesAPI();
  FakeMessagesAPI(const FakeMessagesAPI&) = delete;
  FakeMessagesAPI& operator=(const FakeMessagesAPI&) = delete;

  // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
  std::string BaseURL() const;
  int Port() const;

  // Appends a scripted reply for the next conversation request.
  void Push(FakeReply reply);
  // The reply for side requests and for conversation requests past the
  // script; a short text by default.
  void SetDefault(FakeReply reply);
  // Which requests belong to the conversation (consume the script). Default:
  // the body offers at least one tool.
  void SetConversationTest(std::function<bool(const jsx::Value& body)> test);
  // Lets every held reply finish.
  void Release();
  // Called on the connection's thread right after a text delta has been
  // written to the socket, with the delta's text.
  void OnTextDelta(std::function<void(std::string_view)> fn);

  std::vector<FakeRequest> Requests() const;
  // The conversation requests only.
  std::vector<FakeRequest> Conversation() const;
  // Waits until `n` conversation requests have arrived; false on time-out.
  bool WaitConversation(size_t n, std::chrono::milliseconds timeout) const;
  // How many scripted replies are still waiting.
  size_t ScriptLeft() const;

  struct Impl;

 private:
  FakeMessagesAPI();
  std::unique_ptr<Impl> impl_;
};

// The text of every "tool_result" block in the last user message of a
// conversation request, joined with "\n" (what the program sent back after a
// tool ran or was refused).
std::string LastToolResults(const jsx::Value& body);

}  // namespace vesk::testsupport
