// The Antigravity rows of the session list: `Collect` over 500 and 1,500
// dormant sessions, each with a transcript of 40 steps and an annotation,
// first cold (every transcript read) and then warm (the per-file usage cache
// and the model list filled). Prints the median and the least time of a
// warm build and how many transcripts a warm build read again. Target: a
// warm build of 500 sessions under 10 ms; at 1,500 the cache keeps its hits
// (no reads).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acpruntime/testing.h"
#include "agy/dormant.h"
#include "agy/provider.h"
#include "agy/titles.h"
#include "testkit/testkit.h"

#include "timing.h"

namespace {

using vesk::bench::Clock;
using vesk::bench::cpuMs;
using vesk::bench::median;
using vesk::bench::msSince;
namespace fs = std::filesystem;

std::string uuidOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

void run(int n) {
  vesk::testkit::TempDir tmp;
  vesk::testkit::ScopedEnv env;
  env.Set("HOME", tmp.Path("u").c_str());
  env.Set("VESK_HOME", tmp.Path("vesk").c_str());
  env.Set("VESK_AGY", tmp.Path("no-agy").c_str());  // installed nowhere: no process is started
  env.Set("VESK_AGY_LOGIN_STATUS", "1");
  const std::string home = tmp.Path("u/.gemini/antigravity-cli");
  const std::string work = tmp.Path("u/code/demo/app");
  fs::create_directories(work);
  fs::create_directories(tmp.Path("data"));
  vesk::acpruntime::testing::RecordingHost host(tmp.Path("data"));
  std::string steps;
  for (int s = 0; s < 40; ++s)
    steps += fmt::format(
        R"({{"step_index":{},"type":"{}","status":"DONE","created_at":"2026-01-01T10:00:00Z","content":"{}"}})"
        "\n",
        s, s % 2 ? "PLANNER_RESPONSE" : "USER_INPUT", std::string(200, 'x'));
  steps += R"({"step_index":40,"type":"PLANNER_RESPONSE","status":"DONE","model":"gemini-4-neon-high","input_tokens":120000,"cache_read_tokens":8000})"
           "\n";
  (void)host.list->Update([&](vesk::sessions::Entries& m) {
    for (int i = 0; i < n; ++i) {
      const std::string id = uuidOf(i);
      tmp.Write("u/.gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript_full.jsonl", steps);
      tmp.Write("u/.gemini/antigravity-cli/annotations/" + id + ".pbtxt", "title: \"会话 " + std::to_string(i) + "\"\n");
      m[id] = vesk::sessions::Entry{.title = "会话 " + std::to_string(i), .workspace = work, .added = 1.0 * i,
                                    .agent = "agy", .model = "gemini-4-neon", .effort = "high"};
    }
    return true;
  });
  vesk::agy::Provider p(&host, [](const vesk::agent::Ctx&) { return true; });
  const std::vector<vesk::sessions::Item> items = host.list->All();

  vesk::agy::ResetUsageCacheForTesting();
  auto t0 = Clock::now();
  size_t rows = p.Collect(vesk::agent::Ctx::Background(), items).rows.size();
  const double cold = msSince(t0);
  const uint64_t before = vesk::agy::TranscriptUsageReadsForTesting();
  std::vector<double> warm, cpu;
  for (int k = 0; k < 21; ++k) {
    auto t = Clock::now();
    const double c = cpuMs();
    rows = p.Collect(vesk::agent::Ctx::Background(), items).rows.size();
    cpu.push_back(cpuMs() - c);
    warm.push_back(msSince(t));
  }
  const uint64_t reads = vesk::agy::TranscriptUsageReadsForTesting() - before;
  fmt::print("{:5} sessions ({} rows): cold {:7.2f} ms, warm median {:6.2f} ms (least {:6.2f} ms, "
             "processor {:6.2f} ms), transcripts read again in 21 warm builds: {}\n",
             n, rows, cold, median(warm), *std::min_element(warm.begin(), warm.end()), median(cpu), reads);
}

}  // namespace

int main() {
  run(500);
  run(1500);
  return 0;
}
