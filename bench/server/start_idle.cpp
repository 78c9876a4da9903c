// A cold start and an idle service beside nginx: `vesk serve` started again
// in a home its first start set up, the time from its start to the first
// answer of its loopback entry (GET /, asked again every 0.1 ms until one
// comes), then, after it sat idle for six seconds (the pool threads of its
// start-up jobs leave five seconds after their job), its resident and anonymous
// memory and its threads. The first start, which makes the home's keys and
// stores, is printed beside.
// nginx is timed the same way (one worker, a static index) when the path of
// its binary is given. Prints min, median and max over the rounds.
//
//   server_start_idle [rounds [nginx binary]]
//
// Targets: first answer within 20 ms; idle at most 16 MB and 16 threads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testkit/testkit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True once `port` answers a GET of / with a status line.
bool answers(int port) {
  int fd = vesk::testkit::ConnectLoopback(port);
  if (fd < 0) return false;
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  char buf[16] = {};
  ok = ok && ::recv(fd, buf, sizeof buf, MSG_WAITALL) >= 12 && std::string_view(buf, 9) == "HTTP/1.1 ";
  ::close(fd);
  return ok;
}

// Milliseconds from `t0` to the first answer, or -1 after five seconds.
double firstAnswer(Clock::time_point t0, int port) {
  while (Clock::now() - t0 < std::chrono::seconds(5)) {
    if (answers(port)) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return -1;
}

struct Idle {
  double rssMB = 0, anonMB = 0;
  int threads = 0;
};

// The process's memory and threads, summed over `pids` (nginx's master and worker).
Idle idleOf(const std::vector<pid_t>& pids) {
  Idle out;
  for (pid_t pid : pids) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(f, line);) {
      auto num = [&] { return std::atof(line.c_str() + line.find_first_of("0123456789")); };
      if (line.starts_with("VmRSS:")) out.rssMB += num() / 1024;
      if (line.starts_with("RssAnon:")) out.anonMB += num() / 1024;
      if (line.starts_with("Threads:")) out.threads += static_cast<int>(num());
    }
  }
  return out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::ifstream f(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (pid_t c; f >> c;) out.push_back(c);
  return out;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

struct Round {
  double ms;
  Idle idle;
  double firstMs = 0;  // the first start, which sets the new home up
};

Round startVesk(const std::string& binary) {
  vesk::testkit::TempDir root;
  const std::string home = root / "home", run = root / "run";
  const int port = vesk::testkit::FreePort();
  vesk::testkit::WriteAll(home + "/config.json", fmt::format("{{\"port\": {}, \"tlsPort\": {}, \"tlsHost\": \"127.0.0.1\"}}\n",
                                                             port, vesk::testkit::FreePort()));
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("VESK_HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("VESK_NO_BROWSER", "1", 1);
  // The first start makes the home's keys and stores; the one timed is the
  // next, as every later start of the service is.
  auto t0 = Clock::now();
  pid_t pid = spawn({binary, "serve"});
  if (pid < 0) return {-1, {}};
  const double first = firstAnswer(t0, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop(pid);
  if (first < 0) return {-1, {}};
  t0 = Clock::now();
  pid = spawn({binary, "serve"});
  if (pid < 0) return {-1, {}};
  Round r{firstAnswer(t0, port), {}, first};
  std::this_thread::sleep_for(std::chrono::seconds(6));
  r.idle = idleOf({pid});
  stop(pid);
  return r;
}

Round startNginx(const std::string& binary) {
  vesk::testkit::TempDir root;
  const int port = vesk::testkit::FreePort();
  std::filesystem::create_directories(root / "www");
  std::filesystem::create_directories(root / "tmp");
  vesk::testkit::WriteAll(root / "www/index.html", "<!doctype html><title>x</title>\n");
  vesk::testkit::WriteAll(root / "nginx.conf",
                          fmt::format("daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log;\n"
                                      "events {{ worker_connections 1024; }}\n"
                                      "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
                                      "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
                                      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
                                      root.path(), port));
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  auto t0 = Clock::now();
  pid_t pid = spawn({binary, "-c", root / "nginx.conf", "-p", root.path()});
  if (pid < 0) return {-1, {}};
  Round r{firstAnswer(t0, port), {}};
  std::this_thread::sleep_for(std::chrono::seconds(6));
  r.idle = idleOf(childrenOf(pid));
  stop(pid);
  return r;
}

template <class F>
void show(std::string_view what, const std::vector<Round>& rounds, F field, std::string_view unit) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(field(r));
  std::ranges::sort(v);
  fmt::print("  {:<28} min {:8.2f}  median {:8.2f}  max {:8.2f} {}\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

void print(std::string_view name, const std::vector<Round>& rounds) {
  fmt::print("{} ({} rounds)\n", name, rounds.size());
  if (rounds.front().firstMs > 0) show("first start (new home)", rounds, [](const Round& r) { return r.firstMs; }, "ms");
  show("start to first answer", rounds, [](const Round& r) { return r.ms; }, "ms");
  show("idle resident memory", rounds, [](const Round& r) { return r.idle.rssMB; }, "MB");
  show("idle anonymous memory", rounds, [](const Round& r) { return r.idle.anonMB; }, "MB");
  show("idle threads", rounds, [](const Round& r) { return double(r.idle.threads); }, "");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Round> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(startVesk(VESK_BINARY));
    if (ours.back().ms < 0) return fmt::print(stderr, "the service did not answer\n"), 1;
    if (argc > 2) {
      theirs.push_back(startNginx(argv[2]));
      if (theirs.back().ms < 0) return fmt::print(stderr, "nginx did not answer\n"), 1;
    }
  }
  print("vesk serve", ours);
  if (!theirs.empty()) print("nginx, one worker", theirs);
  return 0;
}
