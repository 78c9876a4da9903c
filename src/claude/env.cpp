#include "claude/env.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "subenv/subenv.h"

namespace vesk::claude {

std::vector<std::string> buildProcessEnv(std::string_view sessionID, const std::map<std::string, std::string>& extra) {
  return subenv::Build({.SessionID = std::string(sessionID), .ExtraEnv = extra});
}

namespace {

// Never destroyed: a child's waiter thread may note its end while the
// service process already runs its exit handlers.
std::mutex& recMu = *new std::mutex;
std::string& recFile = *new std::string;                          // guarded by recMu
std::map<int, uint64_t>& recorded = *new std::map<int, uint64_t>;  // guarded by recMu: pid -> start time

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot; 0 when the process is gone.
uint64_t startTime(int pid) {
  // Not a stream: a process that ends mid-read fails it with ESRCH, which a
  // stream buffer throws for.
  const std::string s = config::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  // Fields after the command name start at 3 (state); start time is 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

void saveLocked() {
  if (recFile.empty()) return;
  jsx::List list;
  for (const auto& [pid, start] : recorded)
    list.push_back(jsx::Obj({{"pid", pid}, {"start", static_cast<long long>(start)}}));
  auto text = jsx::Marshal(jsx::Obj({{"children", std::move(list)}}));
  if (!text) return;
  if (auto s = config::WriteFile(recFile, *text); !s) Logf("Claude：记录子进程失败：{}", s.error().message);
}

}  // namespace

void RecordChildrenIn(std::string file) {
  std::lock_guard lk(recMu);
  recFile = std::move(file);
  saveLocked();
}

void noteChildStarted(int pid) {
  std::lock_guard lk(recMu);
  if (recFile.empty() || pid <= 0) return;
  recorded[pid] = startTime(pid);
  saveLocked();
}

void noteChildEnded(int pid) {
  std::lock_guard lk(recMu);
  if (recorded.erase(pid) && !recFile.empty()) saveLocked();
}

int EndLeftoverChildren(const std::string& file) {
  auto text = config::ReadFile(file);
  if (!text) return 0;
  int ended = 0;
  if (auto v = jsx::Decode(*text)) {
    if (const jsx::List* list = jsx::Get(*v, "children").AsList()) {
      for (const jsx::Value& e : *list) {
        int pid = static_cast<int>(jsx::Num(jsx::Get(e, "pid")));
        uint64_t start = static_cast<uint64_t>(jsx::Num(jsx::Get(e, "start")));
        // A reused pid runs another program: its start time differs.
        if (pid <= 1 || start == 0 || startTime(pid) != start) continue;
        if (::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0) ++ended;
      }
    }
  }
  (void)config::WriteFile(file, R"({"children":[]})");
  return ended;
}

void AdoptChildRecord(const std::string& dataHome) {
  std::string file = dataHome + "/claude-children.json";
  if (int n = EndLeftoverChildren(file); n > 0) Logf("Claude：已结束上次服务遗留的 {} 个 Claude Code 进程组", n);
  RecordChildrenIn(file);
}

}  // namespace vesk::claude
