// The browser rows under load on one in-process service with a connected
// headless chromium of 20 tabs: how long a status event of the default
// profile's manager takes to reach 32 open /api/browser/events streams (p50
// and p99 over 1,000 events), once with the streams a signed-in phone's on
// the loopback port and once on the admin socket; and how many
// GET /api/browser/status requests 4 clients get answered per second over
// the admin socket. The events are the manager's own status announcements
// (a config write), each carrying the 20 tabs.
//
//   server_browser_load [events] [seconds]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

namespace {

constexpr int kStreams = 32, kClients = 4, kTabs = 20;

// Sends `events` status announcements (alternating the preferred mode) to
// 32 streams opened by `open` and prints the latencies. A reader stamps a
// status frame only when it carries the mode of the next expected event, so
// the browser's own status changes are not counted.
int measure(const char* over, browser::Manager& m, int events, const std::function<int()>& open,
            const std::string& head) {
  std::vector<std::vector<Clock::time_point>> got(kStreams);
  std::atomic<int> ready = 0;
  std::vector<std::thread> readers;
  std::vector<int> fds;
  auto modeOf = [](int e) { return e % 2 ? std::string_view(R"("preferredMode":"cdp")")
                                         : std::string_view(R"("preferredMode":"managed")"); };
  for (int i = 0; i < kStreams; ++i) {
    int fd = open();
    if (fd < 0) return 1;
    fds.push_back(fd);
    std::string req = "GET /api/browser/events HTTP/1.1\r\n" + head + "\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    readers.emplace_back([fd, &got, i, &ready, events, modeOf] {
      std::string buf;
      char chunk[65536];
      bool first = true;
      while (static_cast<int>(got[i].size()) < events) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        const auto at = Clock::now();
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t p; (p = buf.find("event: status\n")) != std::string::npos;) {
          const size_t end = buf.find("\n\n", p);
          if (end == std::string::npos) {
            buf.erase(0, p);
            break;
          }
          const std::string_view frame(buf.data() + p, end - p);
          const bool want = frame.find(modeOf(static_cast<int>(got[i].size()))) != std::string_view::npos;
          if (std::exchange(first, false)) ++ready;
          else if (want) got[i].push_back(at);
          buf.erase(0, end + 2);
        }
      }
    });
  }
  for (int w = 0; ready.load() < kStreams; ++w) {
    if (w == 2000) {
      std::fprintf(stderr, "%s: only %d of %d streams started\n", over, ready.load(), kStreams);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      for (auto& t : readers) t.join();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<Clock::time_point> sent;
  for (int e = 0; e < events; ++e) {
    sent.push_back(Clock::now());
    (void)m.UpdateConfig(browser::Ctx(), e % 2 ? "cdp" : "managed");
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
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  };
  std::printf("events over %s: %d to %d streams, p50 %.3f ms, p99 %.3f ms (target at most 5 ms), max %.3f ms, "
              "not seen %zu\n",
              over, events, kStreams, pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back(), lost);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  ::setenv("VESK_HOME", home.c_str(), 1);
  ::setenv("VESK_NO_LOGIN_ENV", "1", 1);
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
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
  auto within = [] { return browser::Ctx(Ctx::Background().WithTimeout(std::chrono::seconds(30))); };
  if (auto out = m->Connect(within(), {}); !out) {
    std::fprintf(stderr, "connect: %s\n", out.error->message.c_str());
    return 1;
  }
  for (int t = 1; t < kTabs; ++t) {
    if (auto tab = m->NewTabWithOptions(within(), "", true); !tab) {
      std::fprintf(stderr, "new tab: %s\n", tab.error->message.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the tabs settle
  std::printf("connected, %zu tabs\n", m->Status().tabs.size());

  int failures = 0;
  failures += measure("the loopback port (phone)", *m, events, [port] { return testkit::ConnectLoopback(port); },
                      "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n");
  failures += measure("the admin socket", *m, events, [&home] {
    auto c = localipc::Dial(home, localipc::After(std::chrono::seconds(5)));
    if (!c) return -1;
    // A dialled socket may be non-blocking; the readers block.
    ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) & ~O_NONBLOCK);
    return c->ReleaseFd();
  }, "Host: vesk\r\n");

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
  return failures ? 1 : 0;
}
