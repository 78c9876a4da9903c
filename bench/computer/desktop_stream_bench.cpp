// The desktop's video path against the fake helper: 60 frames a second of
// 200 KB through the stream socket, the video link and the hub to one
// draining viewer (targets: no frame lost, at most 2 ms added latency at the
// 99th percentile); a still frame served from the cache (target: at most
// 20 µs); 8 concurrent still-frame requests (target: one helper call).
//
//   desktop_stream_bench [seconds=10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "computer/manager.h"
#include "helper_setup.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using vesk::bench::Clock;
using vesk::bench::Percentile;
using namespace vesk::computer;

int64_t monotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

uint64_t frameNumber(const VideoPacket& p) {
  uint64_t n = 0;
  for (size_t i = 0; i < 8 && i < p.Payload.size(); ++i) n = (n << 8) | static_cast<uint8_t>(p.Payload.data()[i]);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  vesk::testkit::TempDir tmp;
  auto rig = vesk::bench::StartHelperRig(tmp.path(), std::chrono::seconds(10), [](vesk::testsupport::FakeHelper& f) {
    return static_cast<bool>(f.Stream({.fps = 60, .synthBytes = 200'000}));
  });
  if (!rig) return 1;
  auto& m = rig->manager;

  // One viewer that drains at once: the latency of each frame from the
  // helper's write to the viewer's queue.
  auto sub = m->SubscribeVideoStream("", "direct", false, 0, "bench", "v1", false);
  std::vector<double> latencyMs;
  latencyMs.reserve(static_cast<size_t>(seconds) * 70);
  uint64_t first = 0, last = 0, gaps = 0;
  bool any = false;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    VideoPacketPtr p;
    if (sub.queue->WaitPop(p, std::chrono::milliseconds(200)) != VideoQueue::Pop::kItem) continue;
    latencyMs.push_back(static_cast<double>(monotonicUs() - p->PtsUs) / 1000.0);
    const uint64_t n = frameNumber(*p);
    if (!any) {
      first = n;
      any = true;
    } else if (n != last + 1) {
      gaps += n > last ? n - last - 1 : 1;
    }
    last = n;
    if (sub.queue->empty()) sub.drained();
  }
  sub.cancel();
  const uint64_t expected = any ? last - first + 1 : 0;
  fmt::print("stream: {} frames of 200 KB in {} s ({} expected between the first and the last), {} lost\n",
             latencyMs.size(), seconds, expected, gaps);
  fmt::print("        latency p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms (target: none lost, p99 ≤ 2 ms)\n",
             Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.99), Percentile(latencyMs, 1.0));

  // A still frame of 1 MiB served from the cache: within 150 ms of a
  // capture while no stream runs.
  std::string image(1 << 20, '\x42');
  std::string encoded(4 * ((image.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                     reinterpret_cast<const unsigned char*>(image.data()),
                                                     static_cast<int>(image.size()))));
  const std::string reply = fmt::format(R"({{"mimeType":"image/png","data":"{}","width":1920,"height":1080}})", encoded);
  if (!rig->fake->Answer("stream.sharpFrame", {.result = reply}, 21)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> cachedUs;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(160));
    auto [f, err] = m->CaptureSharpFrame({}, "", 0);
    if (err || f.Skipped) {
      std::fprintf(stderr, "still frame: %s\n", err ? err->message.c_str() : "skipped");
      return 1;
    }
    for (int i = 0; i < 500; ++i) {
      const auto start = Clock::now();
      auto [g, gerr] = m->CaptureSharpFrame({}, "", 0);
      cachedUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (gerr || g.Skipped) return 1;
    }
  }
  const size_t callsAfterCache = rig->fake->Count("stream.sharpFrame");
  fmt::print("still frame of 1 MiB from the cache: median {:.2f} µs, p99 {:.2f} µs ({} helper calls for {} requests; "
             "target ≤ 20 µs)\n",
             vesk::bench::median(cachedUs), Percentile(cachedUs, 0.99), callsAfterCache, cachedUs.size() + 20);

  // Eight requests at once while the helper takes 50 ms: one capture.
  if (!rig->fake->Answer("stream.sharpFrame", {.result = reply, .delay = std::chrono::milliseconds(50)})) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = rig->fake->Count("stream.sharpFrame");
  std::atomic<int> images{0};
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto [f, err] = m->CaptureSharpFrame({}, "", 0);
      if (!err && !f.Skipped) ++images;
    });
  }
  for (auto& t : callers) t.join();
  fmt::print("8 concurrent still frames: {} images, {} helper call(s), {:.1f} ms (target: one call)\n", images.load(),
             rig->fake->Count("stream.sharpFrame") - before, vesk::bench::msSince(start));
  return 0;
}
