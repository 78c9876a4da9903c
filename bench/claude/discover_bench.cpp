// Discovering the sessions of a large Claude Code home: 1,000 transcripts in
// 20 project folders, about 2 GB, written by the generator of home_gen.h.
// Prints the cold time (every file's pages dropped from the page
// cache first), the warm time, and the peak RSS of a fresh process that
// runs both.
//
//   discover_bench [folder]    (default: $TMPDIR/vesk-discover-bench; kept
//                               between runs, regenerated when incomplete)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "claude/provider.h"
#include "home_gen.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

using namespace vesk::bench;

double timeDiscover(const fs::path& root, size_t& found) {
  auto t0 = std::chrono::steady_clock::now();
  auto list = vesk::claude::DiscoverIn(root.string());
  auto t1 = std::chrono::steady_clock::now();
  found = list.size();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vesk-discover-bench";
  EnsureHome(root);
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("home: %s, %.2f GB\n", root.c_str(), static_cast<double>(bytes) / (1 << 30));

  std::fflush(stdout);
  // A fresh process, so that its peak RSS is the discovery's own.
  pid_t pid = ::fork();
  if (pid == 0) {
    dropCache(root);
    size_t n = 0;
    double cold = timeDiscover(root, n);
    double warm = 1e9;
    for (int i = 0; i < 5; ++i) warm = std::min(warm, timeDiscover(root, n));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("sessions found: %zu\ncold: %.1f ms (target 500)\nwarm: %.1f ms (target 20, best of 5)\n"
                "peak RSS: %.1f MB (target 40)\n",
                n, cold, warm, static_cast<double>(ru.ru_maxrss) / 1024);
    std::fflush(stdout);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
