// The Antigravity rows of the session list: `Collect` over 500 and 1,500
// dormant sessions, each with a transcript of 40 steps and an annotation,
// first cold (every transcript read) and then warm (the per-file usage cache
// and the model list filled). Prints the median and the least time of a
// warm build and how many transcripts a warm build read again. Target: a
// warm build of 500 sessions under 10 ms; at 1,500 the cache keeps its hits
// (no reads).
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "acp_collect.h"
#include "agy/dormant.h"
#include "agy/provider.h"
#include "agy/titles.h"

namespace {

void run(int n) {
  vesk::bench::DormantHome home;
  home.env.Set("VESK_AGY", home.tmp.Path("no-agy").c_str());  // installed nowhere: no process is started
  home.env.Set("VESK_AGY_LOGIN_STATUS", "1");
  std::string steps;
  for (int s = 0; s < 40; ++s)
    steps += fmt::format(
        R"({{"step_index":{},"type":"{}","status":"DONE","created_at":"2026-01-01T10:00:00Z","content":"{}"}})"
        "\n",
        s, s % 2 ? "PLANNER_RESPONSE" : "USER_INPUT", std::string(200, 'x'));
  steps += R"({"step_index":40,"type":"PLANNER_RESPONSE","status":"DONE","model":"gemini-4-neon-high","input_tokens":120000,"cache_read_tokens":8000})"
           "\n";
  home.Seed(n, "agy", "gemini-4-neon", "high", [&](const std::string& id, int i) {
    home.tmp.Write("u/.gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript_full.jsonl", steps);
    home.tmp.Write("u/.gemini/antigravity-cli/annotations/" + id + ".pbtxt",
                   "title: \"会话 " + std::to_string(i) + "\"\n");
  });
  vesk::agy::Provider p(home.host.get(), [](const vesk::agent::Ctx&) { return true; });
  const std::vector<vesk::sessions::Item> items = home.host->list->All();

  vesk::agy::ResetUsageCacheForTesting();
  uint64_t before = 0;
  const vesk::bench::CollectTimes t = vesk::bench::TimeCollect(
      [&] { return p.Collect(vesk::agent::Ctx::Background(), items).rows.size(); },
      [&] { before = vesk::agy::TranscriptUsageReadsForTesting(); });
  const uint64_t reads = vesk::agy::TranscriptUsageReadsForTesting() - before;
  fmt::print("{}, transcripts read again in {} warm builds: {}\n", vesk::bench::Describe(n, t),
             vesk::bench::kWarmBuilds, reads);
}

}  // namespace

int main() {
  run(500);
  run(1500);
  return 0;
}
