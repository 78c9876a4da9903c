// The browser words' costs: 1,000 sequential `vesk browser tabs --json`
// against the stand-in service (target: median 5 ms per call, the time of
// the whole run as the test driver sees it) and `parseBatchInput` on a
// 1,000-line batch (target: 5 ms). Prints the medians.
//
//   browser_cli_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/browser.h"
#include "support/fake_service.h"
#include "support/vesk_cli.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, leaving the caller's samples in order. For an even count it takes the upper
// middle: of 1,000 samples the one at index 500. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  vesk::e2e::VeskCli cli;
  // Tied to the same `cli` object that runs the commands below, and given its canned reply before
  // the first timed run.
  auto fake = vesk::e2e::FakeService::ForCli(cli);
  if (!fake) {
    fmt::print(stderr, "{}\n", fake.error().message);
    return 1;
  }
  (*fake)->On("POST", "/local/browser/act", 200,
              R"({"tabs":[{"id":"0123456789ABCDEF","title":"首页","url":"https://a.test/","active":true},)"
              R"({"id":"FEDCBA9876543210","title":"文档","url":"https://b.test/docs"}]})");
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto r = cli.Run({"browser", "tabs", "--json"});
    // The sample is stored before the check, but a failed run leaves the program at once, so no
    // median includes one.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->code != 0) {
      fmt::print(stderr, "vesk browser tabs --json failed\n");
      return 1;
    }
  }
  fmt::print("vesk browser tabs --json (stand-in)   median {:7.3f} ms over {} calls (target 5 ms)\n", median(ms), calls);

  static constexpr std::string_view kLines[] = {
      "goto https://a.test/login", "# 注释", "type \"hello world\" --target \"#q\" --enter", "click 12 --retry 2s",
      "wait --selector .done --timeout 5s", "eval --tab 2 document.title", "press Enter", "sleep 300ms",
      "scroll down 400", "snapshot --max 50", "{\"action\":\"press\",\"key\":\"Tab\"}"};
  std::string script;
  // Cycles through the eleven sample lines: 1,000 is 90 full cycles plus ten, so the JSON line,
  // the last one, appears 90 times and the others 91. The text is built once, outside the timing.
  for (int i = 0; i < 1000; ++i) script += fmt::format("{}\n", kLines[i % std::size(kLines)]);
  std::vector<double> parse;
  size_t steps = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    // The parsed result is a temporary that dies at the end of this statement, so the sample
    // includes freeing the steps as well as parsing them. Only the count outlives it, for the
    // printed line.
    steps = vesk::cli::parseBatchInput(script).value().size();
    parse.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  fmt::print("parseBatchInput, 1,000 lines           median {:7.3f} ms ({} steps; target 5 ms)\n", median(parse), steps);
  return 0;
}
