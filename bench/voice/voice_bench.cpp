// The voice paths that run on every recognition: the corpus of a request
// with 200 hotwords of 40 characters and a full session context, the casing
// restore of a 4 KB text (with replacements, and with none, where nothing
// may be copied), and one recorded use with a year of day keys in the ledger
// (the file written and flushed each time, as the service does).
//
//   voice_bench [--benchmark_repetitions=N ...]
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testkit/testkit.h"
#include "voice/caser.h"
#include "voice/corpus.h"
#include "voice/service.h"

namespace {

using namespace vesk::voice;

// 200 words of 40 characters: mostly letters (0) or all Chinese (1).
std::vector<std::string> hotwords(bool chinese) {
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) {
    std::string w = chinese ? fmt::format("{}", fmt::join(std::vector<std::string>(36, "词"), "")) + fmt::format("{:04}", i)
                            : fmt::format("{}术语{:03}", std::string(35, 'a' + i % 26), i);
    words.push_back(std::move(w));
  }
  return words;
}

void BM_BuildCorpus(benchmark::State& state) {
  const std::vector<std::string> words = hotwords(state.range(0) == 1);
  std::string title;
  for (int i = 0; i < 8; ++i) title += "修复 login 页面的 WebSocket 重连 ";
  const std::string project = "/home/dev/src/" + std::string(60, 'p');
  for (auto _ : state) {
    auto corpus = BuildCorpus(words, title, project);
    benchmark::DoNotOptimize(corpus);
  }
}
BENCHMARK(BM_BuildCorpus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::string text4K(bool lower) {
  std::string t;
  while (t.size() < 4096)
    t += lower ? "我们用 claude code 调试 webrtc 和 websocket，再看 sqlite 的日志。"
               : "我们用 Claude Code 调试 WebRTC 和 WebSocket，再看 SQLite 的日志。";
  return t;
}

void BM_RestoreCasing(benchmark::State& state) {
  const auto caser = HotwordCaser::New({"OpenCode", "栗舟"});
  const std::string source = text4K(true);
  std::string buf;
  buf.reserve(source.size());
  for (auto _ : state) {
    buf.assign(source);  // no allocation: the capacity is there
    buf = caser->Restore(std::move(buf));
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_RestoreCasing)->Unit(benchmark::kMicrosecond);

void BM_RestoreCasingUnchanged(benchmark::State& state) {
  const auto caser = HotwordCaser::New({"OpenCode", "栗舟"});
  std::string text = text4K(false);
  const char* buffer = text.data();
  for (auto _ : state) {
    text = caser->Restore(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
  if (text.data() != buffer) state.SkipWithError("the text was copied");
}
BENCHMARK(BM_RestoreCasingUnchanged)->Unit(benchmark::kMicrosecond);

// Arg 0: the data home in the temporary folder, each write flushed to its
// disk; 1: in /dev/shm, where the flushes cost nothing and the ledger's own
// work is left.
void BM_RecordUsageWithAYearOfDays(benchmark::State& state) {
  vesk::testkit::ScopedEnv tmp;
  if (state.range(0) == 1) tmp.Set("TMPDIR", "/dev/shm");
  vesk::testkit::TempDir home;
  Service v(Options{.home = home.path()});
  const auto start = std::chrono::sys_days(std::chrono::year{2025} / 1 / 1);
  for (int d = 0; d < 365; ++d) v.RecordUsage(start + std::chrono::days(d), "custom", 3.25);
  const auto today = start + std::chrono::days(364);
  for (auto _ : state) v.RecordUsage(today, "org", 1.5);
}
BENCHMARK(BM_RecordUsageWithAYearOfDays)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
