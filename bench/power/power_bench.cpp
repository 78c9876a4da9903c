// The power manager on the watch loop's path: `UpdateBusy` with the same
// snapshot of 200 busy titles again (target: at most 20 µs a call, and no
// change notification), and `Status` (target: at most 5 µs), with no busy
// session and with those 200 titles. Automatic mode, a null keep-awake
// guard, no probes.
//
//   power_bench [rounds=200000]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "power/manager.h"
#include "timing.h"

namespace {

using namespace vesk;

template <class Fn>
double perCallUs(long rounds, Fn fn) {
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    const double start = bench::cpuMs();
    for (long i = 0; i < rounds; ++i) fn();
    runs.push_back((bench::cpuMs() - start) * 1000.0 / static_cast<double>(rounds));
  }
  return bench::median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
  std::atomic<long> changes{0};
  power::Manager m(power::Options{
      .Guard = osutil::PowerGuard(),
      .SleepNow = [] { return vesk::Status{}; },
      .DisableProbes = true,
      .OnChange = [&](const power::Status&) { ++changes; },
  });
  if (!m.SetConfig({.mode = "auto"})) return 1;

  const double idleStatus = perCallUs(rounds, [&] { (void)m.Status(); });

  std::vector<std::string> titles;
  for (int i = 0; i < 200; ++i) titles.push_back(fmt::format("会话 {}：重构存储层并补齐测试", i));
  m.UpdateBusy(200, titles);
  const long before = changes.load();
  const double busy = perCallUs(rounds, [&] { m.UpdateBusy(200, titles); });
  const long notified = changes.load() - before;
  const double busyStatus = perCallUs(rounds / 10, [&] { (void)m.Status(); });

  std::printf("UpdateBusy, unchanged 200 titles: %.3f µs/call (target <= 20), notifications %ld (target 0)\n", busy,
              notified);
  std::printf("Status, no busy session:          %.3f µs/call (target <= 5)\n", idleStatus);
  std::printf("Status, 200 busy titles:          %.3f µs/call\n", busyStatus);
  return notified == 0 ? 0 : 1;
}
