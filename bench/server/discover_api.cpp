// GET /api/sessions/discover on a running service over the generated
// 1,000-session Claude Code home of home_gen.h (about 2 GB). Prints the cold
// time (every transcript's pages dropped from the page cache first), the best
// warm time of five, and the peak RSS of the fresh process that runs the
// service and the requests.
//
//   server_discover_api [folder]   (default: $TMPDIR/vesk-discover-bench)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "home_gen.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/in_process_service.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

struct Timed {
  double ms = 0;
  size_t found = 0;
  int status = 0;
};

Timed discover(const std::string& home) {
  auto t0 = std::chrono::steady_clock::now();
  auto res = localipc::Call(home, {.method = "GET", .target = "/api/sessions/discover"},
                            {.deadline = localipc::After(std::chrono::seconds(60))});
  auto t1 = std::chrono::steady_clock::now();
  Timed t{.ms = std::chrono::duration<double, std::milli>(t1 - t0).count()};
  if (!res) return t;
  t.status = res->status;
  if (auto v = jsx::Decode(res->body))
    if (const jsx::List* l = jsx::Get(*v, "sessions").AsList()) t.found = l->size();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vesk-discover-bench";
  bench::EnsureHome(root);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    char tmpl[] = "/tmp/vesk-discover-api-XXXXXX";
    if (!::mkdtemp(tmpl)) ::_exit(2);
    const std::string home = tmpl;
    ::setenv("VESK_HOME", home.c_str(), 1);
    ::setenv("VESK_PROJECTS", root.c_str(), 1);
    ::setenv("VESK_NO_LOGIN_ENV", "1", 1);
    ::setenv("VESK_CLAUDE_CMD", "off", 1);  // the scan needs no program
    testsupport::InProcessService srv;
    if (!srv.Build()) ::_exit(3);
    if (!srv.Run()) ::_exit(4);
    bench::dropCache(root);
    Timed cold = discover(home);
    Timed warm{.ms = 1e9};
    for (int i = 0; i < 5; ++i) {
      Timed t = discover(home);
      if (t.ms < warm.ms) warm = t;
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("status %d, sessions listed: %zu\ncold: %.1f ms (target 1000)\nwarm: %.1f ms (target 50, best of 5)\n"
                "peak RSS: %.1f MB (target 40)\n",
                cold.status, cold.found, cold.ms, warm.ms, static_cast<double>(ru.ru_maxrss) / 1024);
    std::fflush(stdout);
    srv.Reset();
    fs::remove_all(home);
    ::_exit(cold.status == 200 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
