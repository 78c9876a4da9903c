// The browser rows under load on one in-process service: how long a status
// event of the default profile's manager takes to reach 32 open
// /api/browser/events streams (p50 and p99 over 1,000 events), and how many
// GET /api/browser/status requests 4 clients get answered per second. The
// streams are a signed-in phone's on the loopback port, the requests come
// over the admin socket; no browser is launched (the events are the
// manager's own status announcements).
//
//   server_browser_load [events] [seconds]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "browser/manager.h"
#include "localipc/localipc.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  constexpr int kStreams = 32, kClients = 4;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  ::setenv("VESK_HOME", home.c_str(), 1);
  ::setenv("VESK_NO_LOGIN_ENV", "1", 1);
  testsupport::InProcessService srv;
  if (auto st = srv.Build({.builtinProviders = false}); !st) {
    std::fprintf(stderr, "build: %s\n", st.error().message.c_str());
    return 1;
  }
  srv.TrustLogin("bench-token", "bench-phone");
  if (auto st = srv.Run(); !st) {
    std::fprintf(stderr, "run: %s\n", st.error().message.c_str());
    return 1;
  }
  const std::string cookie = "vesk-" + srv.state().hostGroup->ID() + "=bench-token";
  const int port = srv->Port();
  auto m = srv.state().browser;

  // The streams: each reader counts "event: status" frames and stamps them.
  std::vector<std::vector<Clock::time_point>> got(kStreams);
  std::atomic<int> ready = 0;
  std::vector<std::thread> readers;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = testkit::ConnectLoopback(port);
    if (fd < 0) return 1;
    fds.push_back(fd);
    std::string req = "GET /api/browser/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: " + cookie + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    readers.emplace_back([fd, &got, i, &ready, events] {
      std::string buf;
      char chunk[65536];
      bool first = true;
      while (static_cast<int>(got[i].size()) < events) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        const auto at = Clock::now();
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t p; (p = buf.find("event: status")) != std::string::npos;) {
          buf.erase(0, p + 13);
          if (std::exchange(first, false)) {
            ++ready;
            continue;
          }
          got[i].push_back(at);
        }
      }
    });
  }
  for (int w = 0; ready.load() < kStreams; ++w) {
    if (w == 2000) {
      std::fprintf(stderr, "only %d of %d streams started\n", ready.load(), kStreams);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<Clock::time_point> sent;
  for (int e = 0; e < events; ++e) {
    sent.push_back(Clock::now());
    (void)m->UpdateConfig(browser::Ctx(), e % 2 ? "managed" : "cdp");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);

  std::vector<double> lat;
  size_t lost = 0;
  for (const auto& g : got) {
    lost += static_cast<size_t>(events) - std::min(g.size(), static_cast<size_t>(events));
    for (size_t e = 0; e < g.size() && e < sent.size(); ++e)
      lat.push_back(std::chrono::duration<double, std::milli>(g[e] - sent[e]).count());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("events: %d to %d streams, p50 %.3f ms, p99 %.3f ms, max %.3f ms, not seen %zu\n", events, kStreams,
              pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back(), lost);

  std::atomic<long> answered = 0, failed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < end) {
        auto res = localipc::Call(home, {.method = "GET", .target = "/api/browser/status"},
                                  {.deadline = localipc::After(std::chrono::seconds(5))});
        (res && res->status == 200 ? answered : failed)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("GET /api/browser/status: %d clients, %.0f requests/s, %ld failed\n", kClients,
              static_cast<double>(answered.load()) / seconds, failed.load());
  srv.Reset();
  return 0;
}
