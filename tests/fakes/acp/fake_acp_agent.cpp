// A scripted ACP agent on standard input and output. `FAKE_ACP_MODE` picks
// how it answers `session/prompt`:
//   normal      one message chunk "hi", then the end of the turn
//   malformed   log text, blank and CRLF lines, a JSON list, broken JSON and
//               an answer for an id never asked, then the reply with the id
//               as a string
//   crash       writes a line with a credential to standard error and exits 3
//   huge        one chunk of `FAKE_ACP_HUGE` bytes (default 1 MiB)
//   permission  asks `session/request_permission` and ends the turn with the
//               option chosen
//   replaced    asks for permission twice under the same id (the second
//               request replaces the first) and ends the turn with the answer
// Every other request is answered as a minimal agent would; unknown methods
// get -32601. It leaves at the end of its input.
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace {

using vesk::jsx::Value;

void send(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

std::string marshal(const Value& v) { return vesk::jsx::Marshal(v).value_or("null"); }

void reply(const std::string& id, const std::string& result) {
  send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result));
}

void update(const std::string& sessionId, const std::string& text) {
  send(fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":{},"update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":{}}}}}}}}})",
      vesk::jsx::Quote(sessionId), vesk::jsx::Quote(text)));
}

// Reads lines until the response to `id` arrives; its outcome's option id,
// or "cancelled".
std::string awaitAnswer(const std::string& id) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v || marshal(vesk::jsx::Get(*v, "id")) != id) continue;
    const Value& outcome = vesk::jsx::Path(*v, {"result", "outcome"});
    if (vesk::jsx::Str(vesk::jsx::Get(outcome, "outcome")) != "selected") return "cancelled";
    return vesk::jsx::Str(vesk::jsx::Get(outcome, "optionId"));
  }
  std::exit(0);
}

std::string permissionRequest(const std::string& id, const std::string& sessionId,
                              const std::string& option) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":{},)"
      R"("toolCall":{{"toolCallId":"t1","title":"Run ls","kind":"execute","status":"pending"}},)"
      R"("options":[{{"optionId":{},"name":"Allow","kind":"allow_once"}},{{"optionId":"no","name":"Reject","kind":"reject_once"}}]}}}})",
      id, vesk::jsx::Quote(sessionId), vesk::jsx::Quote(option));
}

void prompt(const std::string& mode, const std::string& id, const std::string& sessionId) {
  const std::string endTurn = R"({"stopReason":"end_turn"})";
  if (mode == "malformed") {
    send("Loading the model...");
    send("");
    std::cout << "   \r\n";
    send(R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
    send(R"({"jsonrpc":"2.0","id":)");
    send(R"({"jsonrpc":"2.0","id":424242,"result":{}})");
    update(sessionId, "still here");
    send(fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{}}})", id, endTurn));
  } else if (mode == "crash") {
    std::cerr << "fatal: request failed with API_KEY=sk-secret-0123456789abcdef" << std::endl;
    std::exit(3);
  } else if (mode == "huge") {
    const char* n = std::getenv("FAKE_ACP_HUGE");
    update(sessionId, std::string(n ? std::strtoul(n, nullptr, 10) : (1u << 20), 'h'));
    reply(id, endTurn);
  } else if (mode == "permission") {
    send(permissionRequest("\"perm-1\"", sessionId, "yes"));
    std::string chosen = awaitAnswer("\"perm-1\"");
    update(sessionId, "chose " + chosen);
    reply(id, chosen == "cancelled" ? R"({"stopReason":"cancelled"})" : endTurn);
  } else if (mode == "replaced") {
    send(permissionRequest("7", sessionId, "first"));
    send(permissionRequest("7", sessionId, "second"));
    std::string chosen = awaitAnswer("7");
    update(sessionId, "chose " + chosen);
    reply(id, endTurn);
  } else {
    update(sessionId, "hi");
    reply(id, endTurn);
  }
}

}  // namespace

int main() {
  const char* m = std::getenv("FAKE_ACP_MODE");
  const std::string mode = m ? m : "normal";
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    const std::string method = vesk::jsx::Str(vesk::jsx::Get(*v, "method"));
    const Value& idValue = vesk::jsx::Get(*v, "id");
    if (idValue.IsAbsent()) continue;  // a notification, or an answer nobody waits for
    const std::string id = marshal(idValue);
    const Value& params = vesk::jsx::Get(*v, "params");
    const std::string sessionId = vesk::jsx::Str(vesk::jsx::Get(params, "sessionId"));
    if (method == "initialize") {
      reply(
          id,
          R"({"protocolVersion":1,"agentInfo":{"name":"fake-acp","version":"1"},"agentCapabilities":{"loadSession":true}})");
    } else if (method == "session/new") {
      reply(
          id,
          R"({"sessionId":"fake-1","modes":{"availableModes":[{"id":"default","name":"Default"}],"currentModeId":"default"}})");
    } else if (method == "session/load") {
      update(sessionId, "replayed");
      reply(id, "null");
    } else if (method == "session/prompt") {
      prompt(mode, id, sessionId);
    } else {
      send(fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: {}"}}}})",
          id, vesk::jsx::QuoteInner(method)));
    }
  }
  return 0;
}
