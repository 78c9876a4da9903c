// The computer words' costs: `vesk computer status` against a running
// service (target: 30 ms wall time; on this system the service answers that
// desktop control is not supported) and `parseComputerBatchInput` on a
// 1,000-line script (target: 5 ms). Prints the medians.
//
//   computer_cli_bench [calls]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/computer.h"
#include "testkit/testkit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int spawnQuiet(const std::vector<std::string>& words) {
  std::string program = VESK_BINARY;
  std::vector<std::string> copy = words;
  std::vector<char*> argv = {program.data()};
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  vesk::testkit::TempDir root;
  const std::string home = root / "home", run = root / "run";
  vesk::testkit::WriteAll(home + "/config.json",
                          fmt::format("{{\"port\": {}, \"tlsPort\": {}, \"tlsHost\": \"127.0.0.1\"}}\n",
                                      vesk::testkit::FreePort(), vesk::testkit::FreePort()));
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("VESK_HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("VESK_NO_BROWSER", "1", 1);
  if (spawnQuiet({"start"}) != 0) {
    fmt::print(stderr, "the service did not start\n");
    return 1;
  }
  std::vector<double> status;
  for (int i = 0; i < calls; ++i) {
    int rc = 0;
    status.push_back(ms([&] { rc = spawnQuiet({"computer", "status"}); }));
    if (rc != 0) {
      fmt::print(stderr, "vesk computer status failed\n");
      spawnQuiet({"stop"});
      return 1;
    }
  }
  spawnQuiet({"stop"});
  fmt::print("vesk computer status                 median {:7.3f} ms over {} calls (target 30 ms)\n", median(status),
             calls);

  std::string script;
  static constexpr std::string_view kLines[] = {
      "vesk computer snap --app 备忘录 --interactive --max 200", "# 注释", "click @e3 --mod cmd+shift --wait-text 已保存",
      "type @e2 \"你好 世界\" --enter", "scroll down 240 --target 50%,50%", "key cmd+s", "sleep 300ms",
      "wait --text 已保存 --timeout 5s", "drag @e1 120,300 --confirm", "hover 40,60"};
  for (int i = 0; i < 1000; ++i) script += fmt::format("{}\n", kLines[i % std::size(kLines)]);
  std::vector<double> parse;
  size_t steps = 0;
  for (int i = 0; i < 200; ++i)
    parse.push_back(ms([&] { steps = vesk::cli::parseComputerBatchInput(script).value().size(); }));
  fmt::print("parseComputerBatchInput, 1,000 lines median {:7.3f} ms ({} steps; target 5 ms)\n", median(parse), steps);
  return 0;
}
