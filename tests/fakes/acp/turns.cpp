/*
 * Plays a prompt's script step by step and writes the agent's JSON-RPC lines to standard output.
 * `RunTurn` runs on a thread of its own, while the caller's input loop keeps reading and hands
 * answers and cancels over through `Answered` and `Cancelled`. Steps that need the client sleep on
 * `cv` until the entry they want appears in the maps under `mu`, so the loop must never play a
 * turn itself: nobody would be left to read the answer.
 */
#include "turns.h"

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

namespace fakeacp {
namespace {

// Keeps output and log lines whole. It is never held together with `mu`: a turn releases `mu`
// before it sends, so there is no lock order to respect.
std::mutex outMu;
std::mutex mu;
std::condition_variable cv;
// The key is the id as JSON text, quotes included, so request 1 is stored under `"req-1"` with its
// quotes.
std::map<std::string, Value> answers;  // guarded by mu: by our request id
// An entry stays until `WaitCancel` takes it, so a cancel that arrives before the `hang` step
// still ends that step.
std::set<std::string> cancelled;       // guarded by mu: session ids
int nextRequest = 0;                   // guarded by mu
const char* logVariable = "FAKE_ACP_LOG";

// Sends a request to the client and waits for its answer.
Value ask(const std::string& method, const std::string& params) {
  std::string id;
  {
    std::lock_guard lock(mu);
    id = fmt::format("\"req-{}\"", ++nextRequest);
  }
  // Sent with `mu` released. An answer that comes before the wait below begins is not lost,
  // because the predicate looks in the map before sleeping.
  Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answers.contains(id); });
  // This is the whole message, not just its result; callers look under "result" themselves.
  return answers[id];
}

// Keeps empty parts and always returns at least one: "" gives one empty string and "a;;b" gives
// three parts. There is no escape for the separator.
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

}  // namespace

void Send(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << "\n";
  std::cout.flush();
}

std::string Marshal(const Value& v) { return vesk::jsx::Marshal(v).value_or("null"); }

// Keeps only the pointer, so the name must outlive all logging, as a string literal does. No lock
// guards it: set it before other threads log.
void SetLogVariable(const char* name) { logVariable = name; }

void LogLine(const std::string& what) {
  const char* path = std::getenv(logVariable);
  if (!path || !*path) return;
  std::lock_guard lock(outMu);
  std::ofstream(path, std::ios::app) << getpid() << " " << what << "\n";
}

// `id` and `result` are spliced in as they are, so both must already be valid JSON.
void Reply(const std::string& id, const std::string& result) {
  Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result));
}

void ReplyError(const std::string& id, int code, const std::string& message) {
  Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                   vesk::jsx::Quote(message)));
}

void Update(const std::string& sid, const std::string& updateJSON) {
  Send(fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":{},"update":{}}}}})",
      vesk::jsx::Quote(sid), updateJSON));
}

void Chunk(const std::string& sid, const std::string& kind, const std::string& text) {
  Update(sid, fmt::format(R"({{"sessionUpdate":"{}","content":{{"type":"text","text":{}}}}})", kind,
                          vesk::jsx::Quote(text)));
}

void Answered(const std::string& id, const Value& message) {
  std::lock_guard lock(mu);
  answers[id] = message;
  // Wakes all waiters, since several turns may sleep on `cv`, each for a different id or session.
  cv.notify_all();
}

void Cancelled(const std::string& sid) {
  std::lock_guard lock(mu);
  cancelled.insert(sid);
  cv.notify_all();
}

bool WaitCancel(const std::string& sid) {
  std::unique_lock lock(mu);
  const bool got =
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled.contains(sid); });
  // Uses up the cancel, so a later `hang` in the same session waits for a new one.
  cancelled.erase(sid);
  return got;
}

// Takes its arguments by value because it runs on a detached thread that outlives the message they
// were read from.
void RunTurn(std::string id, std::string sid, Value params, TurnHooks hooks) {
  Turn turn{.id = id, .sid = sid};
  // References into `turn`, so that hooks see the script and can still change the stop reason.
  std::string& script = turn.prompt;
  std::string& stop = turn.stop;
  // Counts this turn's tool calls. `done` names the latest one: "tool:a;tool:b;done" completes t2,
  // not t1.
  int toolN = 0;
  if (const vesk::jsx::List* blocks = vesk::jsx::Get(params, "prompt").AsList()) {
    for (const Value& b : *blocks) {
      const std::string type = vesk::jsx::Str(vesk::jsx::Get(b, "type"));
      if (type == "image") {
        // Sent while the blocks are still being walked, hence ahead of every script step. The
        // number is the length of the base64 text, not of the decoded image.
        Chunk(sid, "agent_message_chunk",
              fmt::format("image {} {} ", vesk::jsx::Str(vesk::jsx::Get(b, "mimeType")),
                          vesk::jsx::Str(vesk::jsx::Get(b, "data")).size()));
      } else if (type == "text" && script.empty()) {
        script = vesk::jsx::Str(vesk::jsx::Get(b, "text"));
      }
    }
  }
  for (const std::string& step : split(script, ';')) {
    // Only the first colon separates: "err:-32000:no: login" gives the verb "err" and the argument
    // "-32000:no: login". Without a colon the whole step is the verb.
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "say") {
      Chunk(sid, "agent_message_chunk", arg);
      turn.said += arg;
    } else if (verb == "warn") {
      Chunk(sid, "agent_message_chunk", "\u26a0 " + arg);
    } else if (verb == "think") {
      Chunk(sid, "agent_thought_chunk", arg);
    } else if (verb == "tool") {
      Update(
          sid,
          fmt::format(
              R"({{"sessionUpdate":"tool_call","toolCallId":"t{}","title":{},"kind":"execute"}})",
              ++toolN, vesk::jsx::Quote(arg)));
    } else if (verb == "done") {
      Update(
          sid,
          fmt::format(
              R"({{"sessionUpdate":"tool_call_update","toolCallId":"t{}","status":"completed"}})",
              toolN));
    } else if (verb == "perm") {
      // The list is left open here; either branch below adds the second option and the closing
      // bracket.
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
      Chunk(sid, "agent_message_chunk", "chose " + chosen);
    } else if (verb == "perm2") {
      // Two requests at once: the second replaces the first at the client.
      std::string ids[2];
      // Both ids are taken and both requests sent before the first wait, so that the two are open
      // at the same time.
      for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(mu);
        ids[i] = fmt::format("\"req-{}\"", ++nextRequest);
      }
      for (int i = 0; i < 2; ++i) {
        Send(fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"session/request_permission","params":{{"sessionId":{},)"
            R"("toolCall":{{"toolCallId":"p{}","title":"Step {}","kind":"execute"}},)"
            R"("options":[{{"optionId":"yes{}","name":"Allow","kind":"allow_once"}},)"
            R"({{"optionId":"no{}","name":"Reject","kind":"reject_once"}}]}}}})",
            ids[i], vesk::jsx::Quote(sid), i + 1, i + 1, i + 1, i + 1));
      }
      std::string said;
      // Reads the answers in request order, whatever order they arrive in: if only the first is
      // allowed, the text is "chose yes1 cancelled ".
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
      Chunk(sid, "agent_message_chunk", "chose " + said);
    } else if (verb == "elicit") {
      Value a = ask(
          "elicitation/create",
          fmt::format(
              R"({{"sessionId":{},"mode":"form","message":"Pick one","requestedSchema":{{"type":"object",)"
              R"("properties":{{"q1":{{"type":"string","title":"Colour?","enum":["red","blue"]}},)"
              R"("q1_other":{{"type":"string"}}}}}}}})",
              vesk::jsx::Quote(sid)));
      const Value& res = vesk::jsx::Get(a, "result");
      Chunk(sid, "agent_message_chunk",
            "answer " + vesk::jsx::Str(vesk::jsx::Get(res, "action")) + " " +
                fakeacp::Marshal(vesk::jsx::Get(res, "content")));
    } else if (verb == "hang") {
      // The result is not used: after 30 s without a cancel the turn goes on in the same way.
      // Later steps still run, and a later `stop` replaces the reason.
      WaitCancel(sid);
      stop = "cancelled";
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (verb == "exit") {
      std::cerr << "fake agent: leaving mid-turn" << std::endl;
      // Ends the process without waiting for other turns. Earlier chunks are already out, since
      // `Send` flushes each line.
      std::_Exit(std::atoi(arg.c_str()));
    } else if (verb == "title") {
      Update(sid, fmt::format(R"({{"sessionUpdate":"session_info_update","title":{}}})",
                              vesk::jsx::Quote(arg)));
    } else if (verb == "usage") {
      // "usage:1200:8000" gives used 1200 and size 8000; without a second part the size is 0.
      auto f = split(arg, ':');
      Update(sid, fmt::format(R"({{"sessionUpdate":"usage_update","used":{},"size":{}}})", f[0],
                              f.size() > 1 ? f[1] : "0"));
    } else if (verb == "update") {
      // The argument goes out unquoted as JSON. It cannot contain ";", which would already have
      // ended the step.
      Update(sid, arg);
    } else if (verb == "stop") {
      stop = arg;
    } else if (verb == "err") {
      const size_t c = arg.find(':');
      Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id,
                       arg.substr(0, c),
                       vesk::jsx::Quote(c == std::string::npos ? "" : arg.substr(c + 1))));
      // The error was the answer to the prompt, so the end hook and the normal reply are skipped;
      // a request gets one response.
      return;
    } else if (hooks.verb) {
      hooks.verb(turn, verb, arg);
    }
    // A hook that answered the prompt sets `replied`, which drops the remaining steps and the end
    // hook.
    if (turn.replied) return;
  }
  // Runs before the reply, so whatever the hook writes is in place once the client sees the turn
  // end. It may also answer the prompt itself.
  if (hooks.end) hooks.end(turn);
  if (turn.replied) return;
  Reply(id, fmt::format(R"({{"stopReason":{}}})", vesk::jsx::Quote(stop)));
}

}  // namespace fakeacp
