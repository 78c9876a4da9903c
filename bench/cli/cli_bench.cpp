// Agents call `vesk` inside their own turns, so each client word must cost
// a few milliseconds. This runs 1,000 sequential calls of the real binary
// against a real service in a temporary home and prints the median and
// tail per call, beside the cost of a word that never asks the service and
// of the request alone inside one process. Then `help`, `status` and
// `sessions --json` over a service with 20 and with 1,000 sessions, the last
// again with the caller on one core of its own (target: 5 ms over 1,000
// sessions, median of 30 calls), and the stages of `sessions --json` inside
// one process with 1,000 sessions: the reply's round trip, its decode, the
// rows, their order and their printing.
//
//   cli_bench [calls [word calls [cpu]]]
//
// `cli_bench serve [sessions]` only starts the service (1,000 sessions by
// default), prints the environment that reaches it and keeps it until
// SIGINT or SIGTERM, so that a timer outside can run any `vesk`
// binary against it, two side by side:
//
//   cli_bench serve 1000 > env.txt &   # then: export $(cat env.txt)
//   hyperfine -N -w 3 -r 30 'old/vesk sessions --json' 'build/vesk sessions --json'
//
// Time it within five minutes of the start: the sessions have no transcripts,
// and once the start's grace is over the service archives them as lost.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/records.h"
#include "cli/sessions.h"
#include "config/config.h"
#include "localipc/localipc.h"
#include "testkit/testkit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with `words`, output to /dev/null; the exit status.
int spawnQuiet(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  std::string program = VESK_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copy = words;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Stats {
  double min, median, p90, p99, max, mean;
};

// `once` runs one call and returns its wall time in milliseconds, or a
// negative number when it failed.
Stats measure(int n, const std::function<double()>& once) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double t = once();
    if (t < 0) {
      fmt::print(stderr, "call {} failed\n", i);
      std::exit(1);
    }
    ms.push_back(t);
  }
  double sum = 0;
  for (double v : ms) sum += v;
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  return {ms.front(), at(0.5), at(0.9), at(0.99), ms.back(), sum / ms.size()};
}

// The wall time of `fn` in milliseconds, negated when it failed.
double timed(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  bool ok = fn();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return ok ? ms : -1;
}

void report(std::string_view what, const Stats& s) {
  fmt::print("{:<40} min {:6.3f}  median {:6.3f}  p90 {:6.3f}  p99 {:6.3f}  max {:6.3f}  mean {:6.3f} ms\n", what,
             s.min, s.median, s.p90, s.p99, s.max, s.mean);
}

// This process, and what it starts, on core `cpu` (negative: the last core
// it may use) until the end of the scope.
class OneCore {
 public:
  explicit OneCore(int cpu) : cpu_(cpu) {
    sched_getaffinity(0, sizeof was_, &was_);
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpu_ < 0; --c) {
      if (CPU_ISSET(c, &was_)) cpu_ = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof was_, &was_); }
  int cpu() const { return cpu_; }

 private:
  cpu_set_t was_;
  int cpu_;
};

// A service in a fresh home whose session list holds `sessions` sessions.
struct Service {
  vesk::testkit::TempDir root;
  explicit Service(int sessions) {
    const std::string home = root / "home";
    const std::string run = root / "run";
    vesk::testkit::WriteAll(home + "/config.json",
                            fmt::format("{{\"port\": {}, \"tlsPort\": {}, \"tlsHost\": \"127.0.0.1\"}}\n",
                                        vesk::testkit::FreePort(), vesk::testkit::FreePort()));
    std::string list = "{";
    for (int i = 0; i < sessions; ++i)
      list += fmt::format("{}\"{:08x}-0000-4000-8000-{:012x}\": {{\"title\": \"会话 {} 的标题：修复列表排序\", "
                          "\"workspace\": \"/work/project-{}\", \"agent\": \"claude\", \"added\": {}}}",
                          i ? ", " : "", i, i, i, i % 40, 1700000000000 + i * 60000);
    vesk::testkit::WriteAll(home + "/sessions.json", list + "}\n");
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    ::setenv("VESK_HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("VESK_NO_BROWSER", "1", 1);
    if (spawnQuiet({"start"}) != 0) {
      fmt::print(stderr, "the service did not start\n");
      std::exit(1);
    }
  }
  ~Service() { spawnQuiet({"stop"}); }
};

// What `sessions --json` does after the program started, stage by stage,
// against the running service (medians of `n` rounds).
void stages(int n) {
  using vesk::cli::Session;
  vesk::localipc::Request req;
  req.target = "/api/sessions";
  std::string body;
  report("  round trip of /api/sessions", measure(n, [&] {
           return timed([&] {
             auto res = vesk::localipc::Call(vesk::config::Home(), req,
                                             {.deadline = vesk::localipc::After(std::chrono::seconds(10))});
             if (res) body = std::move(res->body);
             return res.has_value();
           });
         }));
  std::vector<Session> rows;
  report("  rows read from the reply's bytes", measure(n, [&] {
           return timed([&] {
             rows = vesk::cli::ReadSessionsReply(body, "sessions").rows;
             return !rows.empty();
           });
         }));
  std::vector<const Session*> ordered;
  report("  urgency, families and groups", measure(n, [&] {
           return timed([&] {
             ordered.clear();
             for (const vesk::cli::ListedAt& r : vesk::cli::GroupOrder(rows, {})) ordered.push_back(&rows[r.pos]);
             return true;
           });
         }));
  size_t bytes = vesk::cli::SessionsJSONOf(ordered).size();
  std::FILE* sink = std::fopen("/dev/null", "w");
  report("  printing the rows", measure(n, [&] {
           return timed([&] {
             vesk::cli::PrintSessionsJSON(ordered, sink);
             return std::fflush(sink) == 0;
           });
         }));
  std::fclose(sink);
  fmt::print("  reply {} bytes, {} rows, printed {} bytes\n", body.size(), ordered.size(), bytes);
}

}  // namespace

// The `serve` word: a service until a signal ends it.
int serve(int sessions) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Service service(sessions);
  spawnQuiet({"sessions", "--json"});  // the first read collects the overview
  fmt::print("VESK_HOME={}\nXDG_RUNTIME_DIR={}\n", std::getenv("VESK_HOME"), std::getenv("XDG_RUNTIME_DIR"));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve") return serve(argc > 2 ? std::atoi(argv[2]) : 1000);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int wordCalls = argc > 2 ? std::atoi(argv[2]) : 30;
  const int cpu = argc > 3 ? std::atoi(argv[3]) : -1;
  {
    Service service(0);
    fmt::print("{} sequential calls each\n", calls);
    report("vesk devices (asks the service)",
           measure(calls, [] { return timed([] { return spawnQuiet({"devices"}) == 0; }); }));
    report("vesk group (usage, no request)",
           measure(calls, [] { return timed([] { return spawnQuiet({"group"}) == 0; }); }));
    auto request = [] { return vesk::cli::must("/api/devices").has_value(); };
    report("must(/api/devices) inside one process", measure(calls, [&] { return timed(request); }));
    // The same request after the pause that a process start leaves between
    // calls: what waking an idle service costs on this machine.
    report("must(/api/devices) after a 4 ms pause", measure(calls, [&] {
             std::this_thread::sleep_for(std::chrono::milliseconds(4));
             return timed(request);
           }));
  }
  for (int sessions : {20, 1000}) {
    Service service(sessions);
    // The first read of a fresh service collects its overview.
    spawnQuiet({"sessions", "--json"});
    fmt::print("{} sessions, {} sequential calls each\n", sessions, wordCalls);
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"help"}, {"status"}, {"sessions", "--json"}}) {
      std::string name = "vesk";
      for (const std::string& w : words) name += " " + w;
      report(name, measure(wordCalls, [&] { return timed([&] { return spawnQuiet(words) == 0; }); }));
    }
    {
      // The same word with the caller on one core of its own, away from the
      // service, which was started before and keeps every core.
      OneCore pin(cpu);
      report(fmt::format("vesk sessions --json on cpu {}", pin.cpu()), measure(wordCalls, [&] {
               return timed([&] { return spawnQuiet({"sessions", "--json"}) == 0; });
             }));
    }
    if (sessions == 1000) {
      fmt::print("sessions --json inside one process, {} rounds each\n", wordCalls);
      stages(wordCalls);
    }
  }
  return 0;
}
