// A loopback stand-in for the OpenAI Responses API, for running the real
// Codex CLI (`codex app-server`) in tests without the internet. It speaks the
// real wire protocol: `POST /v1/responses` with `stream: true` answers with
// the server-sent events response.created, response.output_item.added,
// response.output_text.delta, response.output_item.done and
// response.completed; a reply may carry a `function_call` item, which makes
// Codex run a command and send its output back in the next request.
//
//   auto api = FakeResponsesAPI::Start().value();
//   api->Push({.items = {ResponsesCall("shell", R"({"command":["echo","hi"]})")}});
//   api->Push({.items = {ResponsesText("done")}});
//   WriteCodexConfig(home, api->BaseURL());   // CODEX_HOME=home
//
// Scripted replies answer the streamed requests in order; those past the
// script get `SetDefault`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::testsupport {

struct ResponsesItem {
  std::string text;       // an assistant message
  std::string callName;   // a function call when set
  std::string argsJSON;   // its arguments (a JSON object as text)
};

ResponsesItem ResponsesText(std::string text);
ResponsesItem ResponsesCall(std::string name, std::string argsJSON);

struct ResponsesReply {
  std::vector<ResponsesItem> items;
  // Each text is streamed in this many deltas (at least one).
  int chunks = 1;
  // An error status in place of a reply, with an OpenAI error body.
  int errorStatus = 0;
  std::string errorMessage = "fake Responses API error";
  // Streams the first delta, then waits for `Release` (or the client
  // leaving) before the rest: a turn that stays running.
  bool hold = false;
};

struct ResponsesRequest {
  std::string method;
  std::string path;
  std::string body;
  jsx::Value json;  // absent when the body is not JSON
  bool streamed = false;
};

class FakeResponsesAPI {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeResponsesAPI>> Start();
  ~FakeResponsesAPI();
  FakeResponsesAPI(const FakeResponsesAPI&) = delete;
  FakeResponsesAPI& operator=(const FakeResponsesAPI&) = delete;

  // "http://127.0.0.1:<port>/v1", the provider's `base_url`.
  std::string BaseURL() const;

  void Push(ResponsesReply reply);
  void SetDefault(ResponsesReply reply);

  // Until a held reply is waiting; false after `limit`.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Lets every held reply finish.
  void Release();

  std::vector<ResponsesRequest> Requests() const;
  // The streamed model requests only.
  std::vector<ResponsesRequest> Conversation() const;

  struct Impl;

 private:
  FakeResponsesAPI();
  std::unique_ptr<Impl> impl_;
};

// The `output` texts of the `function_call_output` items in a request body
// (what Codex sent back after a command ran or was refused), joined by "\n".
std::string FunctionCallOutputs(const jsx::Value& body);

// The environment variable the provider's `env_key` names.
inline constexpr std::string_view kFakeCodexKeyEnv = "VESK_FAKE_CODEX_KEY";

// Writes `home`/config.toml: model "gpt-fake" of a custom provider at
// `baseURL` (wire API "responses", key from `kFakeCodexKeyEnv`), no plugin
// lookups. `home` must exist.
[[nodiscard]] Status WriteCodexConfig(const std::string& home, std::string_view baseURL);

// The extra environment of a Codex started against that config.
std::map<std::string, std::string> CodexEnv(const std::string& home);

}  // namespace vesk::testsupport
