// GET /api/sessions/discover on the real service: `vesk serve` started in a
// temporary home over the generated 1,000-session Claude Code home of
// home_gen.h (about 2 GB), asked over its admin socket. Prints, per round,
// the cold time (every transcript's pages dropped from the page cache
// first), the best warm time of five and the service's own memory: its
// resident peak (VmHWM) and its resident and anonymous memory before and
// after. Targets: cold at most 0.25 s, warm at most 5 ms, peak at most
// 40 MB, all at once.
//
//   server_discover_service [rounds [folder]]   (default: 3, $TMPDIR/vesk-discover-bench)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "home_gen.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// A field of /proc/<pid>/status in KiB; -1 when absent.
long StatusKiB(int pid, std::string_view field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

struct Timed {
  double ms = 0;
  size_t found = 0;
  int status = 0;
};

Timed Discover(const std::string& home) {
  auto t0 = std::chrono::steady_clock::now();
  auto res = localipc::Call(home, {.method = "GET", .target = "/api/sessions/discover"},
                            {.deadline = localipc::After(std::chrono::seconds(60))});
  Timed t{.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
  if (!res) return t;
  t.status = res->status;
  if (auto v = jsx::Decode(res->body))
    if (const jsx::List* l = jsx::Get(*v, "sessions").AsList()) t.found = l->size();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vesk-discover-bench";
  bench::EnsureHome(root);
  std::printf("%-6s %10s %10s %10s %14s %14s %8s\n", "round", "cold ms", "warm ms", "peak MB", "RSS MB before",
              "anon MB after", "listed");
  for (int round = 1; round <= rounds; ++round) {
    testkit::TempDir tmp;
    const std::string home = tmp / "home";
    fs::create_directories(home);
    testkit::WriteAll(home + "/config.json", fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})",
                                                         testkit::FreePort(), testkit::FreePort()));
    std::vector<std::string> env = osutil::Environ();
    osutil::SetEnv(env, "VESK_HOME", home);
    osutil::SetEnv(env, "XDG_RUNTIME_DIR", tmp.path());
    osutil::SetEnv(env, "VESK_PROJECTS", root.string());
    osutil::SetEnv(env, "VESK_NO_LOGIN_ENV", "1");
    osutil::SetEnv(env, "VESK_CLAUDE_CMD", "off");  // the scan needs no program
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    auto serve = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
    if (!serve) return std::fprintf(stderr, "vesk serve: %s\n", serve.error().message.c_str()), 1;
    const int pid = serve.value()->Pid();
    // Up and answering; then a moment for the start-up work to settle.
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      auto r = localipc::Call(home, {.method = "GET", .target = "/api/devices"},
                              {.deadline = localipc::After(std::chrono::seconds(5))});
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) return std::fprintf(stderr, "the service did not answer\n"), 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssBefore = StatusKiB(pid, "VmRSS");
    bench::dropCache(root);
    const Timed cold = Discover(home);
    Timed warm{.ms = 1e9};
    for (int i = 0; i < 5; ++i) {
      Timed t = Discover(home);
      if (t.ms < warm.ms) warm = t;
    }
    const long hwm = StatusKiB(pid, "VmHWM"), anon = StatusKiB(pid, "RssAnon");
    std::printf("%-6d %10.1f %10.2f %10.1f %14.1f %14.1f %8zu\n", round, cold.ms, warm.ms, hwm / 1024.0,
                rssBefore / 1024.0, anon / 1024.0, cold.found);
    std::fflush(stdout);
    if (cold.status != 200 || warm.found != cold.found) return std::fprintf(stderr, "status %d\n", cold.status), 1;
  }
  std::printf("targets: cold at most 250 ms, warm at most 5 ms, peak at most 40 MB\n");
  return 0;
}
