// The program `Vesk` started for real (copied beside the scripted fake
// `vesk` in a temporary folder; run under a display): start to main page
// loaded (target at most 1.5 s), popout asked to popout page loaded (target
// at most 800 ms), and the memory each popout adds (its renderer included).
//
//   desktop_app_bench <Vesk> <fake-vesk> [popouts=5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_http.h"
#include "timing.h"

using namespace vesk;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::testsupport::HTTPExchange;
using vesk::testsupport::HTTPRequest;
using vesk::testsupport::LoopbackHTTP;

namespace {

// Memory of the process and all its descendants (PSS), in KiB.
long TreeRssKb(pid_t root) {
  long total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Names such as "self" or "meminfo" are skipped here, so stoi below gets digits only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // Walk up the parents to see whether `root` is an ancestor.
    pid_t p = pid;
    bool mine = false;
    // The walk starts at the process itself, so `root` counts too. It gives up after 16 steps, or
    // once it reaches pid 1 or 0.
    for (int depth = 0; depth < 16 && p > 1; ++depth) {
      if (p == root) {
        mine = true;
        break;
      }
      std::ifstream st("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(st, line);
      // The program name in parentheses may itself hold spaces or ")", so the last ")" is the safe
      // mark. In "123 (a b) S 45" close + 2 points at "S", which %*c skips, and %d reads 45.
      size_t close = line.rfind(')');
      // A process that ended during the scan gives an empty line and is left out.
      if (close == std::string::npos) break;
      int ppid = 0;
      std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
      p = ppid;
    }
    if (!mine) continue;
    // Proportional set size: shared libraries counted once across processes.
    std::ifstream status("/proc/" + name + "/smaps_rollup");
    std::string line;
    // The colon in the prefix keeps lines such as "Pss_Anon:" out of the sum. A process whose file
    // can't be opened adds nothing.
    while (std::getline(status, line))
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: desktop_app_bench <Vesk> <fake-vesk> [popouts]\n");
    return 2;
  }
  int popouts = argc > 3 ? std::atoi(argv[3]) : 5;
  // The pid in the name keeps runs at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("vesk-app-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "app/bin/fake");
  fs::create_directories(dir / "home");
  fs::copy_file(argv[1], dir / "app/Vesk");
  fs::copy_file(argv[2], dir / "app/bin/vesk");
  fs::permissions(dir / "app/bin/vesk", fs::perms::owner_all);
  fs::permissions(dir / "app/Vesk", fs::perms::owner_all);

  // Guards the counters, `askedAt` and `popoutMs` while the server's handler and the waits below
  // share them.
  std::mutex mu;
  std::condition_variable cv;
  int mainLoads = 0, popoutLoads = 0;
  // Holds only the latest request, which is enough while each popout loads before the next is
  // asked for.
  bench::Clock::time_point askedAt;
  std::vector<double> popoutMs;
  auto http = LoopbackHTTP::Start([&](const HTTPRequest& req, HTTPExchange& ex) {
                if (req.path == "/loaded") {
                  std::lock_guard lock(mu);
                  // The query tells the two reports apart: "/loaded?popout" and "/loaded?main".
                  if (req.target.find("popout") != std::string::npos) {
                    ++popoutLoads;
                    popoutMs.push_back(bench::msSince(askedAt));
                  } else {
                    ++mainLoads;
                  }
                  // Wakes whichever wait is running; each one checks its own counter again.
                  cv.notify_all();
                  return ex.Reply(200, "text/plain", "");
                }
                // The page awaits this reply before it calls openWindow, so the clock is running
                // before the popout is requested.
                if (req.path == "/asked") {
                  std::lock_guard lock(mu);
                  askedAt = bench::Clock::now();
                  return ex.Reply(200, "text/plain", "");
                }
                // Matches the popout's own address, such as "/?popout=files&sid=s0". Any other
                // request falls through to the main page.
                if (req.target.find("popout=") != std::string::npos)
                  return ex.Reply(200, "text/html; charset=utf-8",
                                  "<title>popout</title><script>addEventListener('load', () => "
                                  "fetch('/loaded?popout'));</script>");
                // The main page reports its load, waits, then asks for the
                // popouts one at a time through the bridge.
                ex.Reply(200, "text/html; charset=utf-8",
                         "<title>main</title><script>addEventListener('load', async () => {"
                         "await fetch('/loaded?main'); await new Promise((r) => setTimeout(r, 2500));"
                         "for (let i = 0; i < " + std::to_string(popouts) + "; i++) {"
                         "await fetch('/asked'); await veskShell.openWindow(location.origin + '/?popout=files&sid=s' + i);"
                         "await new Promise((r) => setTimeout(r, 1500)); } });</script>");
              }).value();
  // Needs the server's address, so it follows Start, and must be written before the program is
  // launched.
  std::ofstream(dir / "app/bin/fake/_app setup.out") << "{\"mode\":\"host\",\"url\":\"" << http->BaseURL() << "/\"}\n";

  // Taken before the fork, so creating the process is part of the start time.
  auto start = bench::Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VESK_HOME", (dir / "home").c_str(), 1);
    // If execl fails, the child leaves at once with 127 and no main page load arrives, so the wait
    // below runs its full 30 s.
    std::string exe = (dir / "app/Vesk").string();
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  // Stays -1 when the main page never reports, which prints SLOW and makes the exit code 1.
  double startMs = -1;
  {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 30s, [&] { return mainLoads > 0; })) startMs = bench::msSince(start);
  }
  // The page waits 2.5 s after its report before asking for the first popout. Measuring 1 s after
  // it puts `before` in that gap, with the main page settled and no popout open.
  std::this_thread::sleep_for(1s);
  long before = TreeRssKb(pid);
  bool all = false;
  {
    std::unique_lock lock(mu);
    // The limit grows with the count: 5 popouts get 25 s, while the page's own pauses take 2.5 + 5
    // * 1.5 = 10 s.
    all = cv.wait_for(lock, std::chrono::seconds(10 + 3 * popouts), [&] { return popoutLoads >= popouts; });
  }
  std::this_thread::sleep_for(1500ms);
  long after = TreeRssKb(pid);
  std::printf("start to main page loaded: %.0f ms (target <= 1500) %s\n", startMs,
              startMs >= 0 && startMs <= 1500 ? "ok" : "SLOW");
  double popoutMedian = popoutMs.empty() ? -1 : bench::median(popoutMs);
  std::printf("popout asked to page loaded: %.0f ms median of %zu (target <= 800) %s\n", popoutMedian,
              popoutMs.size(), all && popoutMedian <= 800 ? "ok" : "SLOW");
  // Growth is in KiB: 512000 KiB over 5 popouts prints 100.0 MiB each.
  std::printf("memory (PSS) per popout, shell and renderers: %.1f MiB\n",
              popouts > 0 ? (after - before) / 1024.0 / popouts : 0.0);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Removed only after waitpid, when the started program no longer uses the folder.
  fs::remove_all(dir);
  // Only the main page's load decides the exit code; a missed target just prints SLOW.
  return startMs >= 0 ? 0 : 1;
}
