// A scripted `codebuddy` program: the parts of the real one that the
// service drives for signing in and out.
//
// ACP mode ("--acp" with the permission arguments "--permission-mode M"
// and "--dangerously-skip-permissions", and the text-only words "--tools X",
// "--strict-mcp-config", "--setting-sources X"; any other word is refused
// with exit 2): JSON-RPC lines on standard input and output.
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
//   session/new   a session in the folder `cwd`, with the models and
//                 the config options of the real program: a "model" option
//                 (category "model") whose choices carry `_meta.effortOptions`
//                 and `_meta.credits`, and a "reasoning_effort" option
//                 (category "thinking") with the current model's efforts.
//                 FAKE_CODEBUDDY_MODELS replaces the model list (lines
//                 "id TAB name TAB efforts, comma separated").
//   session/set_config_option  sets a listed value (else -32602); -32601
//                 when FAKE_CODEBUDDY_NO_CONFIG is "1" (then
//                 session/set_model sets any model)
//   session/resume  -32601 always: the program knows only session/load,
//                 which opens a session whose transcript exists
//   session/prompt  the scripted ACP agent's turn script; each turn appends
//                 a user and an assistant message (what the turn said) to
//                 $CODEBUDDY_HOME/projects/<folder>/<id>.jsonl, the folder
//                 named as the service encodes `cwd`
//   While the file FAKE_CODEBUDDY_DENY exists, session/new, session/load and
//   session/prompt answer -32000 "Authentication required".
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "turns.h"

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

void send(const std::string& line) { fakeacp::Send(line); }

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


// --- Sessions -----------------------------------------------------------------------

constexpr std::string_view kDefaultModels =
    "hy4std\tHunyuan 4\tlow,medium,high\n"
    "deepseek-v4-pro\tDeepSeek V4 Pro\tlow,medium,high,xhigh\n"
    "glm-5.4\tGLM 5.4\t\n";

struct model {
  std::string id, name;
  std::vector<std::string> efforts;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::vector<model> models() {
  const char* m = std::getenv("FAKE_CODEBUDDY_MODELS");
  std::istringstream in(m ? std::string(m) : std::string(kDefaultModels));
  std::vector<model> out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() < 2 || f[0].empty()) continue;
    out.push_back({f[0], f[1], f.size() > 2 ? split(f[2], ',') : std::vector<std::string>{}});
  }
  return out;
}

struct session {
  std::string cwd, model, effort;
};
std::mutex stateMu;
std::map<std::string, session> sessions;  // guarded by stateMu

bool denied() {
  const std::string deny = env("FAKE_CODEBUDDY_DENY");
  struct stat st{};
  return !deny.empty() && ::stat(deny.c_str(), &st) == 0;
}

// The project folder name of a workspace, as the service derives it.
std::string encodeDir(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = path[i];
    if (c < 0x80) {
      out += std::isalnum(c) ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out += len == 4 ? "--" : "-";
    i += len;
  }
  return out;
}

std::string transcriptOf(const std::string& sid, const std::string& cwd) {
  return home() + "/projects/" + encodeDir(cwd) + "/" + sid + ".jsonl";
}

// The first transcript of `sid` in any project folder.
std::string findTranscript(const std::string& sid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home() + "/projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::string p = it->path().string() + "/" + sid + ".jsonl";
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

void appendLine(const std::string& path, const std::string& line) {
  std::lock_guard lock(stateMu);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

std::string uuid() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string hex = fmt::format("{:016x}{:016x}", gen(), gen());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-8" + hex.substr(17, 3) + "-" +
         hex.substr(20, 12);
}

std::string configOptions(const std::string& sid) {
  session s;
  {
    std::lock_guard lock(stateMu);
    s = sessions[sid];
  }
  vesk::jsx::List choices, efforts;
  for (const model& m : models()) {
    vesk::jsx::List eo;
    for (const std::string& e : m.efforts) eo.push_back(vesk::jsx::Obj({{"value", e}, {"label", e}}));
    choices.push_back(vesk::jsx::Obj({{"value", m.id},
                                      {"name", m.name},
                                      {"_meta", vesk::jsx::Obj({{"effortOptions", eo}, {"credits", 1.5}})}}));
    if (m.id == s.model)
      for (const std::string& e : m.efforts) efforts.push_back(vesk::jsx::Obj({{"value", e}, {"name", e}}));
  }
  vesk::jsx::List opts{vesk::jsx::Obj({{"id", "model"},
                                       {"name", "Model"},
                                       {"category", "model"},
                                       {"type", "select"},
                                       {"currentValue", s.model},
                                       {"options", choices}})};
  if (!efforts.empty())
    opts.push_back(vesk::jsx::Obj({{"id", "reasoning_effort"},
                                   {"name", "Reasoning"},
                                   {"category", "thinking"},
                                   {"type", "select"},
                                   {"currentValue", s.effort},
                                   {"options", efforts}}));
  opts.push_back(vesk::jsx::Obj({{"id", "permission_mode"},
                                 {"name", "Mode"},
                                 {"category", "mode"},
                                 {"type", "select"},
                                 {"currentValue", "default"},
                                 {"options", vesk::jsx::List{}}}));
  return fakeacp::Marshal(opts);
}

// The refusal text, empty when set.
std::string setOption(const std::string& sid, const std::string& id, const std::string& value) {
  const std::vector<model> all = models();
  std::lock_guard lock(stateMu);
  session& s = sessions[sid];
  if (id == "model") {
    auto it = std::ranges::find_if(all, [&](const model& m) { return m.id == value; });
    if (it == all.end()) return "Invalid model: " + value;
    s.model = value;
    if (std::ranges::find(it->efforts, s.effort) == it->efforts.end())
      s.effort = it->efforts.empty() ? "" : it->efforts.front();
    return "";
  }
  if (id == "reasoning_effort") {
    auto it = std::ranges::find_if(all, [&](const model& m) { return m.id == s.model; });
    if (it == all.end() || std::ranges::find(it->efforts, value) == it->efforts.end())
      return "Invalid effort for " + s.model + ": " + value;
    s.effort = value;
    return "";
  }
  return "Unknown config option: " + id;
}

void newSession(const std::string& id, const Value& params) {
  if (denied()) return fakeacp::ReplyError(id, -32000, "Authentication required");
  const std::string sid = uuid();
  const std::vector<model> all = models();
  {
    std::lock_guard lock(stateMu);
    session& s = sessions[sid];
    s.cwd = vesk::jsx::Str(vesk::jsx::Get(params, "cwd"));
    s.model = all.empty() ? "" : all.front().id;
    s.effort = all.empty() || all.front().efforts.empty() ? "" : all.front().efforts[1 % all.front().efforts.size()];
  }
  vesk::jsx::List avail;
  for (const model& m : all) avail.push_back(vesk::jsx::Obj({{"modelId", m.id}, {"name", m.name}}));
  fakeacp::Reply(id, fmt::format(R"({{"sessionId":{},"models":{{"availableModels":{},"currentModelId":{}}},"configOptions":{}}})",
                                 vesk::jsx::Quote(sid), fakeacp::Marshal(avail),
                                 vesk::jsx::Quote(all.empty() ? "" : all.front().id), configOptions(sid)));
}

void loadSession(const std::string& id, const Value& params) {
  if (denied()) return fakeacp::ReplyError(id, -32000, "Authentication required");
  const std::string sid = vesk::jsx::Str(vesk::jsx::Get(params, "sessionId"));
  if (findTranscript(sid).empty()) return fakeacp::ReplyError(id, -32002, "Session not found: " + sid);
  const std::vector<model> all = models();
  {
    std::lock_guard lock(stateMu);
    session& s = sessions[sid];
    s.cwd = vesk::jsx::Str(vesk::jsx::Get(params, "cwd"));
    s.model = all.empty() ? "" : all.front().id;
    s.effort = all.empty() || all.front().efforts.empty() ? "" : all.front().efforts[1 % all.front().efforts.size()];
  }
  fakeacp::Reply(id, fmt::format(R"({{"configOptions":{}}})", configOptions(sid)));
}

void runTurn(std::string id, std::string sid, Value params) {
  if (denied()) return fakeacp::ReplyError(id, -32000, "Authentication required");
  std::string cwd;
  {
    std::lock_guard lock(stateMu);
    cwd = sessions[sid].cwd;
  }
  const std::string path = transcriptOf(sid, cwd);
  std::string prompt;
  if (const vesk::jsx::List* blocks = vesk::jsx::Get(params, "prompt").AsList(); blocks && !blocks->empty())
    prompt = vesk::jsx::Str(vesk::jsx::Get((*blocks)[0], "text"));
  appendLine(path, fmt::format(R"({{"type":"message","role":"user","cwd":{},"content":[{{"type":"input_text","text":{}}}]}})",
                               vesk::jsx::Quote(cwd), vesk::jsx::Quote(prompt)));
  fakeacp::TurnHooks hooks;
  hooks.end = [&](fakeacp::Turn& t) {
    appendLine(path, fmt::format(R"({{"type":"message","role":"assistant","id":{},"content":[{{"type":"output_text","text":{}}}]}})",
                                 vesk::jsx::Quote(uuid()), vesk::jsx::Quote(t.said)));
  };
  fakeacp::RunTurn(id, sid, params, hooks);
}

int acpMode() {
  std::thread credentials;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    const std::string method = vesk::jsx::Str(vesk::jsx::Get(*v, "method"));
    const Value& idValue = vesk::jsx::Get(*v, "id");
    const Value& params = vesk::jsx::Get(*v, "params");
    if (method.empty()) {
      fakeacp::Answered(fakeacp::Marshal(idValue), *v);
      continue;
    }
    if (idValue.IsAbsent()) {
      if (method == "session/cancel") fakeacp::Cancelled(vesk::jsx::Str(vesk::jsx::Get(params, "sessionId")));
      continue;
    }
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
    } else if (method == "session/new") {
      newSession(id, params);
    } else if (method == "session/load") {
      loadSession(id, params);
    } else if (method == "session/set_config_option" && env("FAKE_CODEBUDDY_NO_CONFIG") != "1") {
      const std::string sid = vesk::jsx::Str(vesk::jsx::Get(params, "sessionId"));
      const std::string refused = setOption(sid, vesk::jsx::Str(vesk::jsx::Get(params, "configId")),
                                            vesk::jsx::Str(vesk::jsx::Get(params, "value")));
      if (!refused.empty()) {
        fakeacp::ReplyError(id, -32602, refused);
      } else {
        fakeacp::Reply(id, fmt::format(R"({{"configOptions":{}}})", configOptions(sid)));
      }
    } else if (method == "session/set_model") {
      const std::string sid = vesk::jsx::Str(vesk::jsx::Get(params, "sessionId"));
      {
        std::lock_guard lock(stateMu);
        sessions[sid].model = vesk::jsx::Str(vesk::jsx::Get(params, "modelId"));
      }
      fakeacp::Reply(id, "{}");
    } else if (method == "session/prompt") {
      std::thread(runTurn, id, vesk::jsx::Str(vesk::jsx::Get(params, "sessionId")), params).detach();
    } else if (method == "session/close") {
      fakeacp::Reply(id, "null");
    } else {
      send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: {}"}}}})",
                       id, method));
    }
  }
  if (credentials.joinable()) credentials.join();
  std::cout.flush();
  std::_Exit(std::atoi(env("FAKE_CODEBUDDY_EXIT", "0").c_str()));  // turns may still run
}

}  // namespace

// The words of the ACP command line are the program's own, or refused.
bool acpArgs(int argc, char** argv) {
  bool acp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--acp") {
      acp = true;
    } else if (a == "--permission-mode" || a == "--tools" || a == "--setting-sources") {
      if (++i >= argc) return false;
      if (a == "--permission-mode" && std::string_view(argv[i]) != "default" &&
          std::string_view(argv[i]) != "bypassPermissions")
        return false;
    } else if (a != "--dangerously-skip-permissions" && a != "--strict-mcp-config") {
      return false;
    }
  }
  return acp;
}

int main(int argc, char** argv) {
  logStart(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--print") return printMode();
  if (!acpArgs(argc, argv)) {
    std::cerr << "codebuddy: unknown command line\n";
    return 2;
  }
  return acpMode();
}
