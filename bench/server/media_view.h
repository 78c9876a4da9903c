// What the stream benchmarks share: a service in this process whose fake
// helper streams, a V264 viewer over loopback HTTP that reads as fast as it
// can, and the figures it reports.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "localipc/localipc.h"
#include "server/server_state.h"
#include "support/fake_helper/fake_helper.h"
#include "support/in_process_service.h"
#include "support/media_reader.h"
#include "timing.h"

namespace vesk::bench {

// Processor time of this process, in seconds.
inline double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

inline uint64_t BE(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// Builds and runs `srv` (its devices: any login "tok-N", so that each viewer
// owns its stream), launches the helper through a clipboard read and has it
// send 60 synthetic frames a second of `frameBytes`; `beforeRun` sets the
// state up before the service listens. The attached fake, or none (the
// cause printed).
template <class Fn>
std::unique_ptr<testsupport::FakeHelper> StartStreamingService(testsupport::InProcessService& srv,
                                                               const std::string& home, size_t frameBytes,
                                                               Fn&& beforeRun) {
  if (auto st = srv.Build({.builtinProviders = false}); !st) {
    std::fprintf(stderr, "build: %s\n", st.error().message.c_str());
    return nullptr;
  }
  srv.state().devices.check = [](std::string_view login) -> std::optional<server::Device> {
    if (login.starts_with("tok-")) return server::Device{.id = "dev-" + std::string(login.substr(4))};
    return std::nullopt;
  };
  if (!beforeRun()) return nullptr;
  if (auto st = srv.Run(); !st) {
    std::fprintf(stderr, "run: %s\n", st.error().message.c_str());
    return nullptr;
  }
  localipc::Request launch{.method = "POST", .target = "/api/computer/clipboard", .body = R"({"action":"get"})"};
  if (auto got = localipc::Call(home, launch, {.deadline = localipc::After(std::chrono::seconds(20))});
      !got || got->status != 200) {
    std::fprintf(stderr, "the helper did not start\n");
    return nullptr;
  }
  auto fake = testsupport::FakeHelper::Attach(home, std::chrono::seconds(10));
  if (!fake || !(*fake)->Stream({.fps = 60, .synthBytes = frameBytes})) {
    std::fprintf(stderr, "fake helper: not reached\n");
    return nullptr;
  }
  return std::move(*fake);
}

struct ViewerResult {
  size_t frames = 0;
  uint64_t lost = 0;
  std::vector<double> latencyMs;  // from the helper's write to this read
};

// Reads `target` for `seconds`: the fake helper's synthetic frames carry
// their number in the first 8 payload bytes.
inline ViewerResult View(int port, const std::string& target, const std::string& cookie, int seconds) {
  using Clock = std::chrono::steady_clock;
  ViewerResult out;
  testsupport::MediaReader r;
  if (r.Open(port, target, {cookie}) != 200) return out;
  uint64_t last = 0;
  bool any = false;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    auto p = r.NextV264(true, std::chrono::seconds(3));
    if (!p) break;
    const int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    out.latencyMs.push_back(static_cast<double>(nowUs - static_cast<int64_t>(BE(p->raw, 9, 8))) / 1000.0);
    const uint64_t n = BE(p->payload, 0, 8);
    if (any && n != last + 1) out.lost += n > last ? n - last - 1 : 0;
    any = true;
    last = n;
    ++out.frames;
  }
  return out;
}

// `viewers` viewers side by side, the i-th with the login "tok-<i>".
struct ViewersResult {
  size_t frames = 0;
  uint64_t lost = 0, worst = 0;  // all viewers, the worst one
  std::vector<double> latencyMs;
  double wallSeconds = 0, cores = 0;  // processor time of this process over the wall time
};
inline ViewersResult ViewAll(int port, const std::string& target, const std::string& cookieName, int viewers,
                             int seconds) {
  std::vector<ViewerResult> results(static_cast<size_t>(viewers));
  std::vector<std::thread> threads;
  const double cpu0 = CPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < viewers; ++i)
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] = View(port, target, fmt::format("Cookie: {}=tok-{}", cookieName, i), seconds);
    });
  for (auto& t : threads) t.join();
  ViewersResult out;
  out.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cores = (CPUSeconds() - cpu0) / out.wallSeconds;
  for (const auto& r : results) {
    out.latencyMs.insert(out.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
    out.frames += r.frames;
    out.lost += r.lost;
    out.worst = std::max(out.worst, r.lost);
  }
  return out;
}

}  // namespace vesk::bench
