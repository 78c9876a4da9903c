// `StreamHub::Broadcast` of a 200 KB delta frame to 1, 8 and 64 viewers and
// `AudioHub::Broadcast` to 16 listeners: time per broadcast and the heap
// allocations each makes (the target is a fixed number, none per viewer).
// Viewers take their packets between broadcasts, outside the measurement, so
// no queue fills up.
//
//   hub_bench [broadcasts=100000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "computer/audio_hub.h"
#include "computer/stream_hub.h"
#include "timing.h"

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

namespace {

using vesk::bench::Clock;
using namespace vesk::computer;

struct Figures {
  double medianNs = 0, meanNs = 0, allocsPerCall = 0;
};

// Times `call` alone, `between` runs untimed after each call.
template <class Call, class Between>
Figures Measure(long calls, Call call, Between between) {
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(calls));
  uint64_t allocs = 0;
  double total = 0;
  for (long i = 0; i < calls; ++i) {
    const uint64_t before = gAllocs.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    call();
    const double d = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
    ns.push_back(d);
    total += d;
    between();
  }
  return {vesk::bench::median(ns), total / static_cast<double>(calls), static_cast<double>(allocs) / calls};
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 100'000;
  const SharedBytes frame(std::string(200 * 1024, 'v'));

  for (int viewers : {1, 8, 64}) {
    StreamHub hub;
    std::vector<StreamSubscription> subs;
    for (int i = 0; i < viewers; ++i)
      subs.push_back(hub.SubscribeStream("direct", false, 0, fmt::format("dev:{}", i), "s", false));
    hub.Broadcast({.Key = true, .Width = 1920, .Height = 1080, .Payload = frame});
    VideoPacket next{.Width = 1920, .Height = 1080, .Payload = frame};
    VideoPacket arg = next;
    const Figures f = Measure(
        calls, [&] { hub.Broadcast(std::move(arg)); },
        [&] {
          for (StreamSubscription& s : subs) {
            while (s.queue->TryPop()) {
            }
            s.drained();
          }
          arg = next;
        });
    fmt::print("video, {:2} viewers: {:7.0f} ns per broadcast (median), {:7.0f} ns (mean), "
               "{:.2f} allocations per broadcast\n",
               viewers, f.medianNs, f.meanNs, f.allocsPerCall);
  }

  for (bool drained : {true, false}) {
    AudioHub hub;
    std::vector<AudioSubscription> subs;
    for (int i = 0; i < 16; ++i) subs.push_back(hub.SubscribeWithIdentity(fmt::format("dev:{}", i), "s"));
    const AudioPacket next{.SampleRate = 24000, .Payload = SharedBytes(std::string(960, 'a'))};
    AudioPacket arg = next;
    uint32_t seq = 0;
    const Figures f = Measure(
        calls, [&] { hub.Broadcast(std::move(arg)); },
        [&] {
          if (drained)
            for (AudioSubscription& s : subs)
              while (s.queue->TryPop()) {
              }
          arg = next;
          arg.Seq = ++seq;
        });
    fmt::print("audio, 16 listeners{}: {:5.0f} ns per broadcast (median), {:5.0f} ns (mean), "
               "{:.2f} allocations per broadcast\n",
               drained ? "" : " that never read (oldest dropped)", f.medianNs, f.meanNs, f.allocsPerCall);
  }
  return 0;
}
