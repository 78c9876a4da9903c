// An ACP agent whose every turn follows the script in the prompt's text, so
// that runtime tests can make an agent do what real ones do only now and
// then. Steps are separated by ";":
//   say:T        a reply chunk           think:T     a thought chunk
//   tool:T       a tool call titled T    done        that tool call completed
//   perm[:K]     asks for permission and waits (K "noreject": allow options
//                only); then says "chose <option id or cancelled>"
//   perm2        asks twice at once, waits for both; says "chose <a> <b> "
//   elicit       asks a question form (q1: red or blue, q1_other) and waits;
//                then says "answer <action> <content>"
//   hang         waits for `session/cancel`, then ends "cancelled"
//   sleep:MS     waits                   exit:N      leaves at once with N
//   title:T      a session title         usage:U:S   a usage update
//   update:JSON  a raw update            warn:T      a chunk "⚠ T"
//   stop:R       ends the turn with stop reason R (default "end_turn")
//   err:C:M      ends the turn with JSON-RPC error C and message M
// A prompt with an image says "image <mime> <bytes of base64>" first.
// `FAKE_ACP_LOG` names a file that gets one line per message received
// ("<pid> <method> <first text>", "<pid> answer <result>" for answers). `FAKE_ACP_RESUME_MS` delays
// resumes; `FAKE_ACP_NO_RESUME=1` answers `session/resume` with -32601.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "turns.h"

using vesk::jsx::Value;

int main() {
  std::string line;
  int sessions = 0;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    const std::string method = vesk::jsx::Str(vesk::jsx::Get(*v, "method"));
    const Value& idValue = vesk::jsx::Get(*v, "id");
    const Value& params = vesk::jsx::Get(*v, "params");
    const std::string sid = vesk::jsx::Str(vesk::jsx::Get(params, "sessionId"));
    if (method.empty()) {
      fakeacp::LogLine("answer " + fakeacp::Marshal(vesk::jsx::Get(*v, "result")));
      fakeacp::Answered(fakeacp::Marshal(idValue), *v);
      continue;
    }
    std::string first;
    if (const vesk::jsx::List* blocks = vesk::jsx::Get(params, "prompt").AsList();
        blocks && !blocks->empty()) {
      first = vesk::jsx::Str(vesk::jsx::Get((*blocks)[0], "text"));
    }
    fakeacp::LogLine(method + (first.empty() ? "" : " " + first));
    if (idValue.IsAbsent()) {
      if (method == "session/cancel") {
        fakeacp::Cancelled(sid);
      }
      continue;
    }
    const std::string id = fakeacp::Marshal(idValue);
    if (method == "initialize") {
      fakeacp::Reply(
          id,
          R"({"protocolVersion":1,"agentInfo":{"name":"fake-script","version":"1"},"agentCapabilities":{"loadSession":true}})");
    } else if (method == "session/new") {
      fakeacp::Reply(
          id,
          fmt::format(
              R"({{"sessionId":"fake{}n{}","models":{{"availableModels":[{{"modelId":"m1","name":"M1"}}],"currentModelId":"m1"}}}})",
              getpid(), ++sessions));
    } else if (method == "session/resume" || method == "session/load") {
      const char* noResume = std::getenv("FAKE_ACP_NO_RESUME");
      if (method == "session/resume" && noResume && std::string(noResume) == "1") {
        fakeacp::Send(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found"}}}})",
            id));
        continue;
      }
      if (const char* ms = std::getenv("FAKE_ACP_RESUME_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
      }
      fakeacp::Reply(id, "null");
    } else if (method == "session/prompt") {
      std::thread(fakeacp::RunTurn, id, sid, params, fakeacp::TurnHooks{}).detach();
    } else if (method == "session/close") {
      fakeacp::Reply(id, "null");
    } else {
      fakeacp::Send(fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: {}"}}}})",
          id, vesk::jsx::QuoteInner(method)));
    }
  }
  // Turns still waiting must not hold up the exit.
  std::cout.flush();
  std::_Exit(0);
}
