// A scripted `codebuddy` program: the parts of the real one that the
// service drives for signing in and out.
//
// ACP mode (any command line without "--print"): JSON-RPC lines on standard
// input and output.
//   initialize    answers with `authMethods` (FAKE_CODEBUDDY_AUTH_METHODS, a
//                 JSON list; "none" leaves the member out), or with an error
//                 when FAKE_CODEBUDDY_INIT is "error"; after
//                 FAKE_CODEBUDDY_INIT_DELAY_MS
//   authenticate  announces FAKE_CODEBUDDY_URL in a notification under the
//                 member FAKE_CODEBUDDY_URL_KEY (default `authUrl`), or sends
//                 the raw params FAKE_CODEBUDDY_NOTICE; then, as
//                 FAKE_CODEBUDDY_AUTH says, replies "ok" (the default),
//                 "error", or "gate" (once the file FAKE_CODEBUDDY_GATE
//                 exists), after FAKE_CODEBUDDY_AUTH_DELAY_MS. A successful
//                 login writes `auth.json` into the home
//                 (`CODEBUDDY_HOME`, else ~/.codebuddy)
//                 FAKE_CODEBUDDY_CRED_DELAY_MS after the reply, as the real
//                 program may.
//   other methods -32601.
// It leaves at the end of its input (once the credentials are written),
// with the exit code FAKE_CODEBUDDY_EXIT (default 0).
//
// Print mode ("--print", stream-json): one control request "logout" is
// answered as FAKE_CODEBUDDY_LOGOUT says: "ok" (removes `auth.json`),
// "SUCCESS", "refuse" (`error` = FAKE_CODEBUDDY_LOGOUT_MSG), "inner" (the
// message in the inner response), "hang" (never answers) or "silent"
// (leaves without answering). Unrelated lines come first.
//
// FAKE_CODEBUDDY_LOG names a file that gets, per start, one JSON line with
// the pid, the arguments and the whole environment, and one line
// "<pid> <method>" per request read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "jsx/jsx.h"

extern char** environ;

namespace {

using vesk::jsx::Value;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void sleepMs(const char* name) {
  if (int ms = std::atoi(env(name, "0").c_str()); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void send(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

void logLine(const std::string& line) {
  const std::string path = env("FAKE_CODEBUDDY_LOG");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string home() {
  if (std::string h = env("CODEBUDDY_HOME"); !h.empty()) return h;
  return env("HOME") + "/.codebuddy";
}

void logStart(int argc, char** argv) {
  auto args = Value(vesk::jsx::List{});
  for (int i = 1; i < argc; ++i) args.AsList()->push_back(std::string(argv[i]));
  auto vars = vesk::jsx::NewObject();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars->Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  auto line = vesk::jsx::Obj({{"pid", static_cast<int>(getpid())}, {"argv", args}, {"env", vars}});
  logLine(vesk::jsx::Marshal(Value(line)).value_or(""));
}

void writeCredentials() {
  std::filesystem::create_directories(home());
  std::ofstream(home() + "/auth.json") << R"({"accessToken":"fake-cli-token","userId":"u-1"})";
}

int printMode() {
  const std::string how = env("FAKE_CODEBUDDY_LOGOUT", "ok");
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    const std::string id = vesk::jsx::Str(vesk::jsx::Get(*v, "request_id"));
    logLine(fmt::format("{} {}", getpid(), vesk::jsx::Str(vesk::jsx::Path(*v, {"request", "subtype"}))));
    send("WorkBuddy starting...");
    send(R"({"type":"control_response","response":{"subtype":"error","request_id":"other","error":"not yours"}})");
    auto answer = [&](const std::string& response) {
      send(fmt::format(R"({{"type":"control_response","response":{}}})", response));
    };
    if (how == "ok") {
      std::filesystem::remove(home() + "/auth.json");
      answer(fmt::format(R"({{"subtype":"success","request_id":{},"response":{{"success":true}}}})",
                         vesk::jsx::Quote(id)));
    } else if (how == "SUCCESS") {
      answer(fmt::format(R"({{"subtype":"SUCCESS","request_id":{}}})", vesk::jsx::Quote(id)));
    } else if (how == "refuse") {
      answer(fmt::format(R"({{"subtype":"error","request_id":{},"error":{}}})", vesk::jsx::Quote(id),
                         vesk::jsx::Quote(env("FAKE_CODEBUDDY_LOGOUT_MSG", "logout failed"))));
    } else if (how == "inner") {
      answer(fmt::format(R"({{"subtype":"error","request_id":{},"response":{{"success":true,"message":"  inner words  "}}}})",
                         vesk::jsx::Quote(id)));
    } else if (how == "silent") {
      return 0;
    }
  }
  return 0;
}

int acpMode() {
  std::thread credentials;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    const std::string method = vesk::jsx::Str(vesk::jsx::Get(*v, "method"));
    const Value& idValue = vesk::jsx::Get(*v, "id");
    if (idValue.IsAbsent()) continue;
    const std::string id = vesk::jsx::Marshal(idValue).value_or("null");
    logLine(fmt::format("{} {} {}", getpid(), method,
                        vesk::jsx::Marshal(vesk::jsx::Get(*v, "params")).value_or("")));
    if (method == "initialize") {
      sleepMs("FAKE_CODEBUDDY_INIT_DELAY_MS");
      if (env("FAKE_CODEBUDDY_INIT") == "error") {
        send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32603,"message":"init failed"}}}})", id));
        continue;
      }
      const std::string methods = env("FAKE_CODEBUDDY_AUTH_METHODS", R"([{"id":"oauth"},{"id":"internal"}])");
      send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":1{}}}}})", id,
                       methods == "none" ? "" : R"(,"authMethods":)" + methods));
    } else if (method == "authenticate") {
      if (std::string notice = env("FAKE_CODEBUDDY_NOTICE"); !notice.empty()) {
        send(fmt::format(R"({{"jsonrpc":"2.0","method":"_codebuddy/auth","params":{}}})", notice));
      } else if (std::string url = env("FAKE_CODEBUDDY_URL"); !url.empty()) {
        send(fmt::format(R"({{"jsonrpc":"2.0","method":"_codebuddy/auth","params":{{{}:{}}}}})",
                         vesk::jsx::Quote(env("FAKE_CODEBUDDY_URL_KEY", "authUrl")), vesk::jsx::Quote(url)));
      }
      const std::string how = env("FAKE_CODEBUDDY_AUTH", "ok");
      if (how == "gate") {
        const std::string gate = env("FAKE_CODEBUDDY_GATE");
        struct stat st{};
        while (::stat(gate.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sleepMs("FAKE_CODEBUDDY_AUTH_DELAY_MS");
      if (how == "error") {
        send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"login refused"}}}})", id));
        continue;
      }
      send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id));
      credentials = std::thread([] {
        sleepMs("FAKE_CODEBUDDY_CRED_DELAY_MS");
        writeCredentials();
      });
    } else {
      send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: {}"}}}})",
                       id, method));
    }
  }
  if (credentials.joinable()) credentials.join();
  return std::atoi(env("FAKE_CODEBUDDY_EXIT", "0").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  logStart(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--print") return printMode();
  return acpMode();
}
