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
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace {

using vesk::jsx::Value;

std::mutex outMu;
std::mutex mu;
std::condition_variable cv;
std::map<std::string, Value> answers;  // guarded by mu: by our request id
std::set<std::string> cancelled;       // guarded by mu: session ids
int nextRequest = 0;                   // guarded by mu

void send(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << "\n";
  std::cout.flush();
}

std::string marshal(const Value& v) { return vesk::jsx::Marshal(v).value_or("null"); }

void logLine(const std::string& what) {
  const char* path = std::getenv("FAKE_ACP_LOG");
  if (!path || !*path) return;
  std::lock_guard lock(outMu);
  std::ofstream(path, std::ios::app) << getpid() << " " << what << "\n";
}

void reply(const std::string& id, const std::string& result) {
  send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result));
}

void update(const std::string& sid, const std::string& updateJSON) {
  send(fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":{},"update":{}}}}})",
      vesk::jsx::Quote(sid), updateJSON));
}

void chunk(const std::string& sid, const std::string& kind, const std::string& text) {
  update(sid, fmt::format(R"({{"sessionUpdate":"{}","content":{{"type":"text","text":{}}}}})", kind,
                          vesk::jsx::Quote(text)));
}

// Sends a request to the client and waits for its answer.
Value ask(const std::string& method, const std::string& params) {
  std::string id;
  {
    std::lock_guard lock(mu);
    id = fmt::format("\"req-{}\"", ++nextRequest);
  }
  send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answers.contains(id); });
  return answers[id];
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void runTurn(std::string id, std::string sid, Value params) {
  std::string script;
  int toolN = 0;
  if (const vesk::jsx::List* blocks = vesk::jsx::Get(params, "prompt").AsList()) {
    for (const Value& b : *blocks) {
      const std::string type = vesk::jsx::Str(vesk::jsx::Get(b, "type"));
      if (type == "image") {
        chunk(sid, "agent_message_chunk",
              fmt::format("image {} {} ", vesk::jsx::Str(vesk::jsx::Get(b, "mimeType")),
                          vesk::jsx::Str(vesk::jsx::Get(b, "data")).size()));
      } else if (type == "text" && script.empty()) {
        script = vesk::jsx::Str(vesk::jsx::Get(b, "text"));
      }
    }
  }
  std::string stop = "end_turn";
  for (const std::string& step : split(script, ';')) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "say") {
      chunk(sid, "agent_message_chunk", arg);
    } else if (verb == "warn") {
      chunk(sid, "agent_message_chunk", "\u26a0 " + arg);
    } else if (verb == "think") {
      chunk(sid, "agent_thought_chunk", arg);
    } else if (verb == "tool") {
      update(
          sid,
          fmt::format(
              R"({{"sessionUpdate":"tool_call","toolCallId":"t{}","title":{},"kind":"execute"}})",
              ++toolN, vesk::jsx::Quote(arg)));
    } else if (verb == "done") {
      update(
          sid,
          fmt::format(
              R"({{"sessionUpdate":"tool_call_update","toolCallId":"t{}","status":"completed"}})",
              toolN));
    } else if (verb == "perm") {
      std::string options = R"([{"optionId":"yes","name":"Allow","kind":"allow_once"})";
      if (arg == "noreject") {
        options += R"(,{"optionId":"always","name":"Always","kind":"allow_always"}])";
      } else {
        options += R"(,{"optionId":"no","name":"Reject","kind":"reject_once"}])";
      }
      Value a = ask(
          "session/request_permission",
          fmt::format(
              R"({{"sessionId":{},"toolCall":{{"toolCallId":"p1","title":"Run ls","kind":"execute",)"
              R"("rawInput":{{"command":"ls -la"}}}},"options":{}}})",
              vesk::jsx::Quote(sid), options));
      const Value& outcome = vesk::jsx::Path(a, {"result", "outcome"});
      std::string chosen = vesk::jsx::Str(vesk::jsx::Get(outcome, "outcome")) == "selected"
                               ? vesk::jsx::Str(vesk::jsx::Get(outcome, "optionId"))
                               : "cancelled";
      chunk(sid, "agent_message_chunk", "chose " + chosen);
    } else if (verb == "perm2") {
      // Two requests at once: the second replaces the first at the client.
      std::string ids[2];
      for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(mu);
        ids[i] = fmt::format("\"req-{}\"", ++nextRequest);
      }
      for (int i = 0; i < 2; ++i) {
        send(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":{},)"
            R"("toolCall":{{"toolCallId":"p{}","title":"Step {}","kind":"execute"}},)"
            R"("options":[{{"optionId":"yes{}","name":"Allow","kind":"allow_once"}},)"
            R"({{"optionId":"no{}","name":"Reject","kind":"reject_once"}}]}}}})",
            ids[i], vesk::jsx::Quote(sid), i + 1, i + 1, i + 1, i + 1));
      }
      std::string said;
      for (const std::string& rid : ids) {
        Value a;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return answers.contains(rid); });
          a = answers[rid];
        }
        const Value& outcome = vesk::jsx::Path(a, {"result", "outcome"});
        said += vesk::jsx::Str(vesk::jsx::Get(outcome, "outcome")) == "selected"
                    ? vesk::jsx::Str(vesk::jsx::Get(outcome, "optionId")) + " "
                    : "cancelled ";
      }
      chunk(sid, "agent_message_chunk", "chose " + said);
    } else if (verb == "elicit") {
      Value a = ask(
          "elicitation/create",
          fmt::format(
              R"({{"sessionId":{},"mode":"form","message":"Pick one","requestedSchema":{{"type":"object",)"
              R"("properties":{{"q1":{{"type":"string","title":"Colour?","enum":["red","blue"]}},)"
              R"("q1_other":{{"type":"string"}}}}}}}})",
              vesk::jsx::Quote(sid)));
      const Value& res = vesk::jsx::Get(a, "result");
      chunk(sid, "agent_message_chunk",
            "answer " + vesk::jsx::Str(vesk::jsx::Get(res, "action")) + " " +
                marshal(vesk::jsx::Get(res, "content")));
    } else if (verb == "hang") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled.contains(sid); });
      cancelled.erase(sid);
      stop = "cancelled";
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (verb == "exit") {
      std::cerr << "fake agent: leaving mid-turn" << std::endl;
      std::_Exit(std::atoi(arg.c_str()));
    } else if (verb == "title") {
      update(sid, fmt::format(R"({{"sessionUpdate":"session_info_update","title":{}}})",
                              vesk::jsx::Quote(arg)));
    } else if (verb == "usage") {
      auto f = split(arg, ':');
      update(sid, fmt::format(R"({{"sessionUpdate":"usage_update","used":{},"size":{}}})", f[0],
                              f.size() > 1 ? f[1] : "0"));
    } else if (verb == "update") {
      update(sid, arg);
    } else if (verb == "stop") {
      stop = arg;
    } else if (verb == "err") {
      const size_t c = arg.find(':');
      send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id,
                       arg.substr(0, c),
                       vesk::jsx::Quote(c == std::string::npos ? "" : arg.substr(c + 1))));
      return;
    }
  }
  reply(id, fmt::format(R"({{"stopReason":{}}})", vesk::jsx::Quote(stop)));
}

}  // namespace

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
      logLine("answer " + marshal(vesk::jsx::Get(*v, "result")));
      std::lock_guard lock(mu);
      answers[marshal(idValue)] = *v;
      cv.notify_all();
      continue;
    }
    std::string first;
    if (const vesk::jsx::List* blocks = vesk::jsx::Get(params, "prompt").AsList();
        blocks && !blocks->empty()) {
      first = vesk::jsx::Str(vesk::jsx::Get((*blocks)[0], "text"));
    }
    logLine(method + (first.empty() ? "" : " " + first));
    if (idValue.IsAbsent()) {
      if (method == "session/cancel") {
        std::lock_guard lock(mu);
        cancelled.insert(sid);
        cv.notify_all();
      }
      continue;
    }
    const std::string id = marshal(idValue);
    if (method == "initialize") {
      reply(
          id,
          R"({"protocolVersion":1,"agentInfo":{"name":"fake-script","version":"1"},"agentCapabilities":{"loadSession":true}})");
    } else if (method == "session/new") {
      reply(
          id,
          fmt::format(
              R"({{"sessionId":"fake{}n{}","models":{{"availableModels":[{{"modelId":"m1","name":"M1"}}],"currentModelId":"m1"}}}})",
              getpid(), ++sessions));
    } else if (method == "session/resume" || method == "session/load") {
      const char* noResume = std::getenv("FAKE_ACP_NO_RESUME");
      if (method == "session/resume" && noResume && std::string(noResume) == "1") {
        send(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found"}}}})",
            id));
        continue;
      }
      if (const char* ms = std::getenv("FAKE_ACP_RESUME_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
      }
      reply(id, "null");
    } else if (method == "session/prompt") {
      std::thread(runTurn, id, sid, params).detach();
    } else if (method == "session/close") {
      reply(id, "null");
    } else {
      send(fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: {}"}}}})",
          id, vesk::jsx::QuoteInner(method)));
    }
  }
  // Turns still waiting must not hold up the exit.
  std::cout.flush();
  std::_Exit(0);
}
