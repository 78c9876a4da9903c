// Recognition on loopback against the scripted recogniser, which runs in a
// child process so that nothing it holds counts as the service's:
//   - 120 s of PCM through `WriteAudio`: the time a 6400-byte frame takes,
//     gzip and the write included (target: at most 150 µs);
//   - a partial text from the recogniser's send to `onPart` (target: at
//     most 5 ms), the recogniser writing its send time into the text;
//   - one 6 MB one-shot clip: the service's peak memory while it is sent,
//     the clip itself included, as a multiple of the clip (target: at most 3).
//
//   voice_recognition_bench [--benchmark_repetitions=N ...]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/fake_speech.h"
#include "testkit/testkit.h"
#include "voice/oneshot.h"
#include "voice/service.h"

namespace {

using namespace vesk;
using namespace vesk::voice;
using Clock = std::chrono::steady_clock;

int g_port = 0;

std::string pcm(int ms) {
  std::string out;
  for (int i = 0; i < ms * 16; ++i) {
    const auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * i / 16000.0) + (i * 7919 % 200) - 100);
    out.push_back(static_cast<char>(s & 0xFF));
    out.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  return out;
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The recogniser's side, in the child: one-shot answers at once; a stream
// answers every audio frame with a partial holding its send time, and the
// last one with a final.
[[noreturn]] void serveInChild(int portOut, int untilClosed) {
  auto fake = testsupport::FakeSpeech::Start().value();
  fake->OnHTTP([](const testsupport::SpeechRequest&) {
    return testsupport::SpeechReply{.body = R"({"result":{"text":"好"}})"};
  });
  fake->OnStream([](testsupport::SpeechStream& s) {
    while (auto f = s.Next()) {
      if (f->type != 2) continue;
      if (f->last()) {
        s.Send(testsupport::ResultFrame(R"({"result":{"text":"完"}})", 2, 0, false));
        continue;
      }
      if (f->payload.size() == 6400 && f->seq > 0 && f->payload[0] == 'P') {
        const std::string text = std::to_string(nowNs());
        s.Send(testsupport::ResultFrame(R"({"result":{"text":")" + text + "\"}}", 1, f->seq, false));
      }
    }
  });
  const int port = fake->Port();
  (void)!::write(portOut, &port, sizeof port);
  char c;
  while (::read(untilClosed, &c, 1) > 0) {
  }
  _exit(0);
}

struct Env {
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  std::unique_ptr<Service> service;
  Env() {
    env.Set("VESK_HOME", tmp.Path("home").c_str());
    env.Set("VESK_VOICE_ENDPOINT", fmt::format("http://127.0.0.1:{}/flash", g_port).c_str());
    env.Set("VESK_VOICE_STREAM_ENDPOINT", fmt::format("ws://127.0.0.1:{}/stream", g_port).c_str());
    service = std::make_unique<Service>(Options{.home = tmp.Path("home")});
    (void)service->Update({.mode = "custom", .apiKey = "sk-bench"});
  }
};

void BM_WriteAudio120s(benchmark::State& state) {
  Env e;
  const std::string audio = pcm(120'000);
  const Ctx ctx = Ctx::Background().WithTimeout(std::chrono::minutes(5));
  double frames = 0, us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = e.service->StartStream(ctx, nullptr);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (Status st = s->WriteAudio(audio); !st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.PauseTiming();
    (void)s->Finish(ctx);
    frames += static_cast<double>(audio.size()) / 6400;
    state.ResumeTiming();
  }
  state.counters["us_per_frame"] = us / frames;
}
BENCHMARK(BM_WriteAudio120s)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PartialToOnPart(benchmark::State& state) {
  Env e;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies;  // ms, guarded by mu
  auto onPart = [&](std::string_view text) {
    int64_t sent = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sent);
    if (ec != std::errc() || end != text.data() + text.size()) return;  // the final
    const double ms = static_cast<double>(nowNs() - sent) / 1e6;
    std::lock_guard lock(mu);
    latencies.push_back(ms);
    cv.notify_all();
  };
  const Ctx ctx = Ctx::Background().WithTimeout(std::chrono::minutes(5));
  std::string frame = pcm(200);
  frame[0] = 'P';  // asks for a partial
  for (auto _ : state) {
    auto s = e.service->StartStream(ctx, onPart);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    for (int i = 0; i < 100; ++i) {
      size_t before;
      {
        std::lock_guard lock(mu);
        before = latencies.size();
      }
      (void)s->WriteAudio(frame);
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return latencies.size() > before; });
    }
    (void)s->Finish(ctx);
  }
  std::lock_guard lock(mu);
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_PartialToOnPart)->Unit(benchmark::kMillisecond)->Iterations(3);

// This process's resident memory and its peak, in bytes.
std::pair<int64_t, int64_t> rss() {
  std::ifstream in("/proc/self/status");
  int64_t now = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) now = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) peak = std::stoll(line.substr(6)) * 1024;
  }
  return {now, peak};
}

void BM_OneShotClipMemory(benchmark::State& state) {
  Env e;
  std::string clip = SilentWAV(1000);
  clip.resize(kMaxClip, '\x01');  // every page of it touched
  const Ctx ctx = Ctx::Background().WithTimeout(std::chrono::minutes(1));
  (void)e.service->Transcribe(ctx, clip);  // the client's connections and buffers made once
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const int64_t before = rss().first;
    state.ResumeTiming();
    auto text = e.service->Transcribe(ctx, clip);
    state.PauseTiming();
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    const int64_t extra = rss().second - before;
    worst = std::max(worst, static_cast<double>(clip.size() + extra) / clip.size());
    state.ResumeTiming();
  }
  state.counters["peak_x_clip"] = worst;
}
BENCHMARK(BM_OneShotClipMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Large blocks always mapped and given back when freed, so that each
  // clip's peak is its own and not memory a previous one left resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  int portPipe[2], lifePipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(lifePipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(lifePipe[1]);
    serveInChild(portPipe[1], lifePipe[0]);
  }
  ::close(portPipe[1]);
  ::close(lifePipe[0]);
  if (::read(portPipe[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(lifePipe[1]);
  ::waitpid(child, nullptr, 0);
  return 0;
}
