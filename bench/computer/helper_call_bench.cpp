// The helper connection against the fake helper over its Unix socket: the
// round trip of one call alone (target: at most 100 µs), the rate of 16
// callers sharing the connection (target: at least 30,000 calls per
// second), and `Status` without a probe (target: at most 50 µs).
//
//   helper_call_bench [calls=20000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "computer/manager.h"
#include "helper_setup.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using vesk::bench::Clock;
using namespace vesk::computer;

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 20'000;
  vesk::testkit::TempDir tmp;
  auto rig = vesk::bench::StartHelperRig(tmp.path(), std::chrono::seconds(10));
  if (!rig) return 1;
  auto& m = rig->manager;
  const auto* c = &rig->conn;
  const auto params = vesk::jsx::Obj({{"displayId", "1"}});

  // One caller: the time of each round trip.
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  for (long i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto r = c->client->call({}, c->token, "stream.keyframe", params);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r) {
      std::fprintf(stderr, "call: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  double total = 0;
  for (double d : us) total += d;
  fmt::print("one caller: median {:.1f} µs, mean {:.1f} µs per call (target ≤ 100 µs)\n", vesk::bench::median(us),
             total / static_cast<double>(calls));

  // Sixteen callers on the one connection.
  constexpr int kCallers = 16;
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&] {
      for (long i = 0; i < calls / kCallers; ++i)
        if (!c->client->call({}, c->token, "stream.keyframe", params)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = vesk::bench::msSince(start) / 1000;
  const long done = calls / kCallers * kCallers;
  fmt::print("{} callers: {:.0f} calls per second (target ≥ 30,000), {} failed\n", kCallers,
             static_cast<double>(done) / secs, failed.load());

  // The status as the page and the command line ask for it, without a probe.
  std::vector<double> statusUs;
  for (long i = 0; i < calls; ++i) {
    const auto s0 = Clock::now();
    auto s = m->Status({}, false);
    statusUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
    if (!s.HelperRunning) return 1;
  }
  fmt::print("Status without a probe: median {:.1f} µs (target ≤ 50 µs)\n", vesk::bench::median(statusUs));
  m->Shutdown();
  return failed.load() == 0 ? 0 : 1;
}
