// How fast a manager gets its browser and lets it go.
//
//   browser_bench [runs=10]
//
// On headless chromium (through tests/support/chromium-test.sh), each run
// on a fresh data home: a cold `Connect` (launch, port file, DevTools
// socket, targets, the attached tab), then a reconnect to the browser left
// running by a `Disconnect` without stop, then a `Disconnect` that stops it.
// Medians over the runs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "testkit/testkit.h"
#include "timing.h"

int main(int argc, char** argv) {
  using namespace vesk;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  const auto ctx = [] { return Ctx::Background().WithTimeout(std::chrono::seconds(30)); };

  std::vector<double> cold, again, stop;
  for (int i = 0; i < runs; ++i) {
    testkit::TempDir home;
    auto m = browser::Manager::New({.home = home.path()});
    auto t0 = bench::Clock::now();
    auto out = m->Connect(ctx(), {});
    cold.push_back(bench::msSince(t0));
    if (!out || out.status.activeTargetId.empty()) {
      fmt::print(stderr, "connect: {}\n", out.error ? out.error->message : "no tab attached");
      return 1;
    }
    (void)m->Disconnect(browser::Stop::kKeepRunning);
    t0 = bench::Clock::now();
    out = m->Connect(ctx(), {});
    again.push_back(bench::msSince(t0));
    if (!out) {
      fmt::print(stderr, "reconnect: {}\n", out.error->message);
      return 1;
    }
    t0 = bench::Clock::now();
    auto st = m->Disconnect(browser::Stop::kStopBrowser);
    stop.push_back(bench::msSince(t0));
    if (st.managedRunning) {
      fmt::print(stderr, "the browser is still known after the stop\n");
      return 1;
    }
  }
  fmt::print("cold Connect to an attached tab: median {:.0f} ms over {} runs (target at most 1500 ms)\n",
             bench::median(cold), runs);
  fmt::print("reconnect to the running browser: median {:.1f} ms (target at most 150 ms)\n", bench::median(again));
  fmt::print("Disconnect with stop: median {:.0f} ms (target at most 1000 ms)\n", bench::median(stop));
  return 0;
}
