// Load check of the event streams: many open streams on one service while
// the fake provider changes one session 50 times a second. The clients run
// in a second process (this program started again with "client"); half of
// them ask for patches (proto=2). One more client connects and never reads.
//
// The changing session's usage cost counts the changes, so every frame and
// every patch carries its number. Each client reports how far the slowest
// stream was behind the fastest one at any moment (in frames); the service
// reports its processor time, its resident memory over the run and whether
// the stalled reader is still open (it holds one queued frame, replaced by
// the newest, until the write deadline drops it).
//
//   server_events_load [streams] [seconds]
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_provider.h"
#include "osutil/process.h"
#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/state/overview.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCost = "\"cost\":";

double RSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct Reader {
  int fd = -1;
  std::string buf;
  bool body = false;
  long last = -1;  // the newest change number this stream carried
  long events = 0;
};

// The last change number in a block of event text, or -1.
long LastCost(std::string_view text) {
  size_t at = text.rfind(kCost);
  if (at == std::string_view::npos) return -1;
  return std::strtol(text.data() + at + kCost.size(), nullptr, 10);
}

int Client(int port, const std::string& cookie, int streams, int seconds) {
  std::vector<Reader> rs(streams);
  for (int i = 0; i < streams; ++i) {
    rs[i].fd = testkit::ConnectLoopback(port);
    if (rs[i].fd < 0) return fmt::print("client: connect failed\n"), 1;
    std::string req = fmt::format("GET /api/events{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n",
                                  i % 2 ? "?proto=2" : "", port, cookie);
    (void)!::write(rs[i].fd, req.data(), req.size());
  }
  // The stalled reader: a small receive buffer, and no read ever.
  int stalled = testkit::ConnectLoopback(port);
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port, cookie);
  (void)!::write(stalled, req.data(), req.size());

  std::vector<pollfd> fds(streams);
  char chunk[65536];
  long worst = 0, samples = 0, behind = 0, closed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto warm = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    for (int i = 0; i < streams; ++i) fds[i] = {.fd = rs[i].fd, .events = POLLIN, .revents = 0};
    if (::poll(fds.data(), fds.size(), 1000) < 0) break;
    for (int i = 0; i < streams; ++i) {
      if (!fds[i].revents) continue;
      Reader& r = rs[i];
      ssize_t n = ::read(r.fd, chunk, sizeof chunk);
      if (n <= 0) {
        ++closed;
        rs[i].fd = -1;
        continue;
      }
      r.buf.append(chunk, static_cast<size_t>(n));
      if (!r.body) {
        size_t h = r.buf.find("\r\n\r\n");
        if (h == std::string::npos) continue;
        r.buf.erase(0, h + 4);
        r.body = true;
      }
      size_t done = r.buf.rfind("\n\n");
      if (done == std::string::npos) continue;
      std::string_view events(r.buf.data(), done);
      for (size_t at = 0; (at = events.find("event: ", at)) != std::string_view::npos; at += 7) ++r.events;
      if (long c = LastCost(events); c >= 0) r.last = c;
      r.buf.erase(0, done + 2);
    }
    if (Clock::now() < warm) continue;
    long lo = -1, hi = -1;
    for (const Reader& r : rs) {
      if (r.fd < 0 || r.last < 0) continue;
      lo = lo < 0 ? r.last : std::min(lo, r.last);
      hi = std::max(hi, r.last);
    }
    if (lo < 0) continue;
    ++samples;
    worst = std::max(worst, hi - lo);
    if (hi - lo > 1) ++behind;
  }
  long events = 0;
  for (const Reader& r : rs) events += r.events;
  fmt::print("client: {} streams (half with patches), {} events read, {} streams closed early\n", streams, events,
             closed);
  fmt::print("client: slowest stream behind the fastest: at most {} frames; {} of {} samples more than one\n",
             worst, behind, samples);
  ::close(stalled);
  for (Reader& r : rs)
    if (r.fd >= 0) ::close(r.fd);
  return closed == 0 && worst <= 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "client") == 0)
    return Client(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  auto home = std::filesystem::temp_directory_path() / fmt::format("vesk-events-load-{}", ::getpid());
  std::filesystem::create_directories(home / "work");
  ::setenv("VESK_HOME", home.c_str(), 1);
  SetLogSink([](std::string_view) {});

  testsupport::InProcessService srv;
  if (auto built = srv.Build({.adminSocket = false, .builtinProviders = false}); !built)
    return fmt::print(stderr, "{}\n", built.error().message), 1;
  auto& s = srv.state();
  srv.TrustLogin("load-token", "bench");
  auto fake = std::make_shared<fakes::FakeProvider>("fake", "Fake Agent");
  if (!server::RegisterProvider(s, fake)) return 1;
  // Twenty sessions, one of which changes.
  (void)s.list->Update([&](sessions::Entries& m) {
    for (int i = 0; i < 20; ++i)
      m[fmt::format("loadsess{:04d}", i)] = {.title = fmt::format("负载会话 {}", i),
                                             .workspace = (home / "work").string(),
                                             .added = 1700000000000.0 + i,
                                             .agent = "fake"};
    return true;
  });
  for (int i = 0; i < 20; ++i) fake->SetStatus(fmt::format("loadsess{:04d}", i), "idle");
  if (auto run = srv.Run(); !run) return fmt::print(stderr, "{}\n", run.error().message), 1;

  std::atomic<bool> done = false;
  std::vector<double> rss, heap;
  std::vector<size_t> open;
  std::thread changer([&] {
    auto next = Clock::now();
    for (long n = 1; !done; ++n) {
      fake->SetRowUsage("loadsess0000", usage::Usage{.Model = "fake", .Cost = static_cast<double>(n)});
      server::PublishOverview(s);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
  std::thread sampler([&] {
    while (!done) {
      rss.push_back(RSSMiB());
      heap.push_back(static_cast<double>(mallinfo2().uordblks) / (1 << 20));
      open.push_back(server::OpenEventStreams(s));
      for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const double cpu0 = CPUSeconds();
  const auto t0 = Clock::now();
  osutil::Command cmd{.program = "/proc/self/exe",
                      .args = {"client", std::to_string(srv->Port()), server::LoginCookieName(s) + "=load-token",
                               std::to_string(streams), std::to_string(seconds)}};
  auto ran = osutil::Run(std::move(cmd));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  done = true;
  changer.join();
  sampler.join();
  srv.Stop();
  if (!ran) return fmt::print(stderr, "client: {}\n", ran.error().message), 1;
  fmt::print("{}{}", ran->out, ran->err);
  fmt::print("service: {:.1f} s of processor time in {:.1f} s ({:.0f} % of one core)\n", cpu, wall,
             100 * cpu / wall);
  std::string series;
  for (double r : rss) series += fmt::format(" {:.1f}", r);
  fmt::print("service: resident memory every 5 s (MiB):{}\n", series);
  series.clear();
  for (double h : heap) series += fmt::format(" {:.1f}", h);
  fmt::print("service: heap in use every 5 s (MiB):{}\n", series);
  series.clear();
  for (size_t n : open) series += fmt::format(" {}", n);
  // The last sample is taken while every client is still connected.
  const size_t openLast = open.size() > 1 ? open[open.size() - 2] : 0;
  fmt::print("service: open streams every 5 s:{} (the stalled reader {})\n", series,
             openLast == static_cast<size_t>(streams) ? "was dropped" : "is still open");
  std::filesystem::remove_all(home);
  return ran->status.Success() ? 0 : 1;
}
