// `FeatureBytes` from 1 and 16 threads at once on one counter, as streamed
// frames and reply chunks call it: time per call, and the allocations made
// while the hour stays the same (the target is none).
//
//   stats_bench [calls per thread=2000000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/stats.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  // One fixed instant inside an hour: no new bucket is due while measuring.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798251000));
  vesk::relay::Stats stats("", "remote", [at] { return at; });
  stats.SetReporting(true, false);
  for (int i = 0; i < 3; ++i) stats.FeatureBytes(i == 1, i == 2, i, 1);  // the hour's and month's buckets

  for (int threads : {1, 16}) {
    std::vector<double> perCall(threads);
    std::vector<std::thread> pool;
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i)
          stats.FeatureBytes((i & 1) != 0, (i & 2) != 0, static_cast<int>(i % 3), 1200);
        perCall[t] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(calls);
        done.fetch_add(1);
      });
    while (ready.load() < threads) std::this_thread::yield();
    const uint64_t before = gAllocs.load();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    while (done.load() < threads) std::this_thread::yield();
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const uint64_t allocs = gAllocs.load() - before;
    for (auto& th : pool) th.join();
    double worst = 0, sum = 0;
    for (double d : perCall) {
      worst = std::max(worst, d);
      sum += d;
    }
    fmt::print("{:2} threads: {:.1f} ns per call in each thread (mean), {:.1f} ns (slowest thread), "
               "{:.1f} ns of wall time per call over all; allocations within the hour: {}\n",
               threads, sum / threads, worst, wall / (static_cast<double>(calls) * threads), allocs);
  }
  return 0;
}
