// A loopback stand-in for the Gemini API, for running the real Gemini CLI
// (an ACP agent with `gemini --acp`) in tests without the internet. It speaks
// the real wire protocol: `POST /v1beta/models/<m>:streamGenerateContent?alt=sse`
// answers with server-sent `data:` chunks of candidates holding text parts or
// a `functionCall` part, and `:generateContent` (the CLI's routing and
// side questions, which want JSON) with one candidate whose text is a JSON
// object carrying a complexity score.
//
//   auto api = FakeGeminiAPI::Start().value();
//   api->Push({.parts = {GeminiCall("write_file", R"({"file_path":"/w/a","content":"x"})")}});
//   api->Push({.parts = {GeminiText("done")}});
//   env GOOGLE_GEMINI_BASE_URL=api->BaseURL()
//
// Scripted replies answer the streamed (conversation) requests in order;
// those past the script get `SetDefault`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::testsupport {

struct GeminiPart {
  std::string text;      // a text part
  std::string callName;  // a function call part when set
  std::string argsJSON;  // its arguments object
};

GeminiPart GeminiText(std::string text);
GeminiPart GeminiCall(std::string name, std::string argsJSON);

struct GeminiReply {
  std::vector<GeminiPart> parts;
  // Each text is streamed in this many chunks (at least one).
  int chunks = 1;
  // An error status in place of a reply, with a Google API error body.
  int errorStatus = 0;
  // How long the reply waits before it is sent (a model that thinks).
  std::chrono::milliseconds delay{0};
};

struct GeminiRequest {
  std::string path;  // with the query
  std::string body;
  jsx::Value json;  // absent when the body is not JSON
  bool streamed = false;
};

class FakeGeminiAPI {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeGeminiAPI>> Start();
  ~FakeGeminiAPI();
  FakeGeminiAPI(const FakeGeminiAPI&) = delete;
  FakeGeminiAPI& operator=(const FakeGeminiAPI&) = delete;

  // "http://127.0.0.1:<port>", for GOOGLE_GEMINI_BASE_URL.
  std::string BaseURL() const;

  void Push(GeminiReply reply);
  void SetDefault(GeminiReply reply);

  std::vector<GeminiRequest> Requests() const;
  // The streamed requests only.
  std::vector<GeminiRequest> Conversation() const;

  struct Impl;

 private:
  FakeGeminiAPI();
  std::unique_ptr<Impl> impl_;
};

// The texts of the `functionResponse` parts in the last content of a
// request body (what the CLI sent back after a tool ran or was refused).
std::string LastFunctionResponses(const jsx::Value& body);

}  // namespace vesk::testsupport
