// Cost of starting a child in its own group and collecting its exit, the
// path every git, ssh and agent call takes.
#include <benchmark/benchmark.h>

#include <vector>

#include "osutil/process.h"
#include "osutil/procgroup.h"

namespace {

using vesk::osutil::Command;

void BM_StartAndWait(benchmark::State& state) {
  bool dieWithParent = state.range(0) != 0;
  // Ballast makes the parent look like a busy service: fork copies page tables.
  std::vector<char> ballast(static_cast<size_t>(state.range(1)) << 20, 1);
  benchmark::DoNotOptimize(ballast.data());
  for (auto _ : state) {
    auto group = vesk::osutil::StartProcGroup(Command{.program = "/bin/true", .dieWithParent = dieWithParent});
    if (!group) {
      state.SkipWithError(group.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize((*group)->Wait());
  }
}
BENCHMARK(BM_StartAndWait)->ArgsProduct({{0, 1}, {0, 512}})->UseRealTime();

void BM_RunCapture(benchmark::State& state) {
  std::string input(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto out = vesk::osutil::Run(Command{.program = "/bin/cat"}, {.input = input});
    if (!out || out->out.size() != input.size()) {
      state.SkipWithError("cat lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RunCapture)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
