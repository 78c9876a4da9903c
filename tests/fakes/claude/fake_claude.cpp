// A scripted stand-in for the `claude` program, only for what the real one
// cannot be made to do: crash in the middle of a turn, write malformed or huge
// lines, never answer `initialize`. It speaks stream-json on standard input
// and output like the real program.
//
// Environment:
//   FAKE_CLAUDE_DUMP    file that receives the argument vector and the
//                       environment (one "arg:" / "env:" line each) at start
//   FAKE_CLAUDE_LOG     file that receives every line read from standard input
//   FAKE_CLAUDE_SCRIPT  file of turns separated by lines "---"; the first turn
//                       runs at start when the file begins with "@start",
//                       each further turn when a user message arrives
//   FAKE_CLAUDE_SILENT  "1": never answer a control request
//   FAKE_CLAUDE_NOREAD  "1": never read standard input (a stuck program)
//   FAKE_CLAUDE_STARTS  file that gets one line per start
//   FAKE_CLAUDE_INIT_EXIT "1": exit right after answering `initialize`, with
//                       a long command list that keeps the reader of the
//                       answer busy while the exit is noticed
//   FAKE_CLAUDE_REFUSE  an argument that makes it fail at once (a model that
//                       no longer exists)
//   FAKE_CLAUDE_USAGE   "1": `get_usage` reports the account's rate limits
//   FAKE_CLAUDE_AUTH    what `claude auth status --json` prints
//
// Script lines are written as they are, except:
//   @sleep MS        pause
//   @exit CODE       exit at once with that code
//   @huge N          a valid JSON object line of exactly N bytes (newline excluded)
//   @stderr TEXT     TEXT on standard error
//   @wait ID         wait until a control_response for request ID arrives
//   @stamp           append the monotonic clock in nanoseconds to the file
//                    FAKE_CLAUDE_STAMPS (the moment the next line goes out)
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jsx/jsx.h"

extern char** environ;

namespace {

using vesk::jsx::Value;

std::mutex outMu;
std::ofstream logFile;

void emit(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::vector<std::string>> loadScript(bool& hasStart) {
  std::vector<std::vector<std::string>> turns(1);
  hasStart = false;
  const char* path = std::getenv("FAKE_CLAUDE_SCRIPT");
  if (!path) return {};
  std::ifstream in(path);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line == "@start") {
      hasStart = true;
      first = false;
      continue;
    }
    first = false;
    if (line == "---") {
      turns.emplace_back();
      continue;
    }
    turns.back().push_back(line);
  }
  return turns;
}

std::mutex respMu;
std::set<std::string> responses;  // ids of control responses received

void runTurn(const std::vector<std::string>& turn) {
  for (const std::string& line : turn) {
    if (line.starts_with("@sleep ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 7)));
    } else if (line.starts_with("@exit ")) {
      std::fflush(stdout);
      std::_Exit(std::atoi(line.c_str() + 6));
    } else if (line.starts_with("@huge ")) {
      size_t n = std::strtoull(line.c_str() + 6, nullptr, 10);
      std::string head = R"({"type":"system","subtype":"huge","pad":")";
      std::string tail = R"("})";
      size_t pad = n > head.size() + tail.size() ? n - head.size() - tail.size() : 0;
      emit(head + std::string(pad, 'x') + tail);
    } else if (line.starts_with("@stderr ")) {
      std::fprintf(stderr, "%s\n", line.c_str() + 8);
      std::fflush(stderr);
    } else if (line == "@stamp") {
      if (const char* stamps = std::getenv("FAKE_CLAUDE_STAMPS")) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        std::ofstream(stamps, std::ios::app) << (static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) << "\n";
      }
    } else if (line.starts_with("@wait ")) {
      std::string id = line.substr(6);
      for (;;) {
        {
          std::lock_guard lk(respMu);
          if (responses.contains(id)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      emit(line);
    }
  }
}

std::string answer(const std::string& requestID, const std::string& subtype) {
  auto inner = vesk::jsx::NewObject();
  if (subtype == "initialize") {
    vesk::jsx::List commands{vesk::jsx::Obj({{"name", "compact"}, {"builtin", true}})};
    if (const char* e = std::getenv("FAKE_CLAUDE_INIT_EXIT"); e && std::string(e) == "1")
      for (int i = 0; i < 200000; ++i) commands.push_back(vesk::jsx::Obj({{"name", "c" + std::to_string(i)}}));
    inner = vesk::jsx::Obj({{"commands", commands},
                            {"models", vesk::jsx::List{vesk::jsx::Obj({{"value", "fake-model"}})}},
                            {"pid", static_cast<long long>(::getpid())},
                            {"claude_code_version", "0.0.0-fake"},
                            {"current_permission_mode", "default"}});
  } else if (subtype == "get_usage" && std::getenv("FAKE_CLAUDE_USAGE") &&
             std::string(std::getenv("FAKE_CLAUDE_USAGE")) == "1") {
    auto window = vesk::jsx::Obj({{"utilization", 0.25}, {"resets_at", 1700000000}});
    inner = vesk::jsx::Obj({{"session", vesk::jsx::Obj({{"rate_limits_available", true},
                                                         {"rate_limits", vesk::jsx::Obj({{"five_hour", window}})}})}});
  } else if (subtype == "get_settings") {
    inner = vesk::jsx::Obj({{"applied", vesk::jsx::Obj({{"model", "fake-model"}, {"effort", "low"}})}});
  }
  auto resp = vesk::jsx::Obj({{"subtype", "success"}, {"request_id", requestID}, {"response", inner}});
  return vesk::jsx::Marshal(vesk::jsx::Obj({{"type", "control_response"}, {"response", resp}})).value_or("{}");
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("FAKE_CLAUDE_DUMP")) {
    std::ofstream out(dump);
    for (int i = 1; i < argc; ++i) out << "arg:" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) out << "env:" << *e << "\n";
  }
  if (argc >= 3 && std::string(argv[1]) == "auth" && std::string(argv[2]) == "status") {
    const char* auth = std::getenv("FAKE_CLAUDE_AUTH");
    std::printf("%s\n", auth ? auth : R"({"loggedIn":false})");
    return 0;
  }
  if (const char* refuse = std::getenv("FAKE_CLAUDE_REFUSE")) {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == refuse) {
        std::fprintf(stderr, "There's an issue with the selected model (%s).\n", refuse);
        return 1;
      }
    }
  }
  if (const char* starts = std::getenv("FAKE_CLAUDE_STARTS")) std::ofstream(starts, std::ios::app) << ::getpid() << "\n";
  if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) logFile.open(log, std::ios::app);
  const bool silent = std::getenv("FAKE_CLAUDE_SILENT") && std::string(std::getenv("FAKE_CLAUDE_SILENT")) == "1";
  const bool initExit =
      std::getenv("FAKE_CLAUDE_INIT_EXIT") && std::string(std::getenv("FAKE_CLAUDE_INIT_EXIT")) == "1";
  bool hasStart = false;
  std::vector<std::vector<std::string>> turns = loadScript(hasStart);
  size_t next = 0;
  if (hasStart && next < turns.size()) {
    std::vector<std::string> start = turns[next++];
    std::thread([start] { runTurn(start); }).detach();
  }

  if (const char* noread = std::getenv("FAKE_CLAUDE_NOREAD"); noread && std::string(noread) == "1") {
    for (;;) ::pause();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (logFile.is_open()) {
      logFile << line << "\n";
      logFile.flush();
    }
    auto v = vesk::jsx::Decode(line);
    if (!v) continue;
    std::string type = vesk::jsx::Str(vesk::jsx::Get(*v, "type"));
    if (type == "control_request") {
      if (silent) continue;
      const std::string subtype = vesk::jsx::Str(vesk::jsx::Path(*v, {"request", "subtype"}));
      emit(answer(vesk::jsx::Str(vesk::jsx::Get(*v, "request_id")), subtype));
      if (subtype == "initialize" && initExit) std::_Exit(0);
    } else if (type == "control_response") {
      std::lock_guard lk(respMu);
      responses.insert(vesk::jsx::Str(vesk::jsx::Path(*v, {"response", "request_id"})));
    } else if (type == "user" && next < turns.size()) {
      std::vector<std::string> turn = turns[next++];
      std::thread([turn] { runTurn(turn); }).detach();
    }
  }
  return 0;
}
