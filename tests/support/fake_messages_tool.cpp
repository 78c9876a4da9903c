// The loopback Messages API as a process, for tests outside C++ (the browser
// tests): it prints one JSON line with its address and, given a configuration
// folder, the environment a service needs to run the real Claude Code program
// against it; then it takes one JSON command per line on standard input and
// answers each with one JSON line on standard output:
//
//   {"op":"push","reply":R}       scripts the next conversation reply
//   {"op":"default","reply":R}    the reply past the script and for side requests
//   {"op":"release"}              lets held replies finish
//   {"op":"requests","conversation":true}  the requests so far
//   {"op":"wait","n":N,"ms":T}    waits for N conversation requests
//   {"op":"left"}                 scripted replies not yet used
//
// R: {"blocks":[{"text":".."} | {"thinking":".."} | {"tool":"Bash","input":{..},"id":".."}],
//     "chunks":N, "gap":MS, "hold":bool, "stopReason":"..", "errorStatus":N, "errorType":".."}
// It ends when standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "jsx/jsx.h"
#include "support/agents.h"
#include "support/fake_messages.h"

namespace {

using namespace vesk;
using namespace vesk::testsupport;

std::string Encode(const jsx::Value& v) { return jsx::Marshal(v).value_or("null"); }

FakeReply ReplyOf(const jsx::Value& r) {
  FakeReply reply;
  const jsx::Object* o = r.AsObject();
  if (!o) return reply;
  if (const jsx::List* blocks = o->Get("blocks").AsList()) {
    for (const jsx::Value& b : *blocks) {
      const jsx::Object* bo = b.AsObject();
      if (!bo) continue;
      if (bo->Has("tool")) {
        const jsx::Value& in = bo->Get("input");
        reply.blocks.push_back(ToolUse(jsx::Str(bo->Get("tool")), in.IsAbsent() ? "{}" : Encode(in),
                                       jsx::Str(bo->Get("id"))));
      } else if (bo->Has("thinking")) {
        reply.blocks.push_back(Thinking(jsx::Str(bo->Get("thinking"))));
      } else {
        reply.blocks.push_back(Text(jsx::Str(bo->Get("text"))));
      }
    }
  }
  // Decoded numbers keep their text: read them as numbers, not as integers.
  if (double n = jsx::Num(o->Get("chunks")); n >= 1) reply.chunks = static_cast<int>(n);
  if (double n = jsx::Num(o->Get("gap")); n > 0) reply.gap = std::chrono::milliseconds(static_cast<int64_t>(n));
  if (const bool* b = o->Get("hold").AsBool()) reply.hold = *b;
  if (o->Has("stopReason")) reply.stopReason = jsx::Str(o->Get("stopReason"));
  if (double n = jsx::Num(o->Get("errorStatus")); n > 0) reply.errorStatus = static_cast<int>(n);
  if (o->Has("errorType")) reply.errorType = jsx::Str(o->Get("errorType"));
  return reply;
}

jsx::Value RequestsOf(const std::vector<FakeRequest>& reqs) {
  jsx::List out;
  for (const FakeRequest& r : reqs) {
    out.push_back(jsx::Obj({{"method", r.method},
                            {"path", r.path},
                            {"conversation", r.conversation},
                            {"body", r.json.IsAbsent() ? jsx::Value(r.body) : r.json},
                            {"toolResults", LastToolResults(r.json)}}));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto started = FakeMessagesAPI::Start();
  if (!started) {
    std::fprintf(stderr, "fake messages: %s\n", started.error().message.c_str());
    return 1;
  }
  FakeMessagesAPI& api = **started;
  jsx::ObjectPtr hello = jsx::Obj({{"baseUrl", api.BaseURL()}, {"port", api.Port()}});
  if (argc > 2 && std::string(argv[1]) == "--claude-env") {
    std::string bin = AgentBin("claude");
    hello->Set("bin", bin);
    jsx::ObjectPtr env = jsx::NewObject();
    for (const auto& [k, v] : ClaudeServiceEnv(api.BaseURL(), argv[2], bin)) env->Set(k, v);
    hello->Set("env", jsx::Value(env));
  }
  std::cout << Encode(jsx::Value(hello)) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = jsx::Decode(line);
    const jsx::Object* o = cmd ? cmd->AsObject() : nullptr;
    std::string op = o ? jsx::Str(o->Get("op")) : "";
    jsx::ObjectPtr out = jsx::Obj({{"ok", true}});
    if (op == "push") {
      api.Push(ReplyOf(o->Get("reply")));
    } else if (op == "default") {
      api.SetDefault(ReplyOf(o->Get("reply")));
    } else if (op == "release") {
      api.Release();
    } else if (op == "requests") {
      out->Set("requests", RequestsOf(jsx::Truthy(o->Get("conversation")) ? api.Conversation() : api.Requests()));
    } else if (op == "wait") {
      const double n = jsx::Num(o->Get("n"));
      const double ms = jsx::Num(o->Get("ms"));
      out->Set("ok", api.WaitConversation(n >= 1 ? static_cast<size_t>(n) : 1,
                                          std::chrono::milliseconds(ms > 0 ? static_cast<int64_t>(ms) : 10000)));
    } else if (op == "left") {
      out->Set("left", api.ScriptLeft());
    } else {
      out = jsx::Obj({{"ok", false}, {"error", "unknown command: " + line}});
    }
    std::cout << Encode(jsx::Value(out)) << std::endl;
  }
  return 0;
}
