// The CodeBuddy rows of the session list: `Collect` over 500 and 1,500
// dormant sessions, each with a transcript of 40 messages ending in an error
// line, first cold and then warm (the transcript paths and last stop
// reasons remembered). Prints the median and the least time of a warm
// build. Target: a warm build of 500 sessions under 10 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acpruntime/testing.h"
#include "codebuddy/provider.h"
#include "testkit/testkit.h"
#include "transcript/transcript.h"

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
  env.Set("VESK_CODEBUDDY_BIN", tmp.Path("no-codebuddy").c_str());  // installed nowhere: no process
  env.Set("VESK_NO_LOGIN_ENV", "1");
  const std::string work = tmp.Path("u/code/demo/app");
  fs::create_directories(work);
  fs::create_directories(tmp.Path("data"));
  vesk::acpruntime::testing::RecordingHost host(tmp.Path("data"));
  std::string lines;
  for (int s = 0; s < 40; ++s)
    lines += fmt::format(R"({{"type":"message","role":"{}","content":[{{"type":"text","text":"{}"}}]}})" "\n",
                         s % 2 ? "assistant" : "user", std::string(200, 'x'));
  lines += R"({"type":"error","message":"Model overloaded, try again"})" "\n";
  const std::string folder = "u/.codebuddy/projects/" + vesk::transcript::EncodeDir(work);
  (void)host.list->Update([&](vesk::sessions::Entries& m) {
    for (int i = 0; i < n; ++i) {
      const std::string id = uuidOf(i);
      tmp.Write(folder + "/" + id + ".jsonl", lines);
      m[id] = vesk::sessions::Entry{.title = "会话 " + std::to_string(i), .workspace = work, .added = 1.0 * i,
                                    .agent = "codebuddy", .model = "hy4std", .effort = "high"};
    }
    return true;
  });
  vesk::codebuddy::Provider p(&host);
  const std::vector<vesk::sessions::Item> items = host.list->All();

  auto t0 = Clock::now();
  size_t rows = p.Collect(vesk::agent::Ctx::Background(), items).rows.size();
  const double cold = msSince(t0);
  std::vector<double> warm, cpu;
  for (int k = 0; k < 21; ++k) {
    auto t = Clock::now();
    const double c = cpuMs();
    rows = p.Collect(vesk::agent::Ctx::Background(), items).rows.size();
    cpu.push_back(cpuMs() - c);
    warm.push_back(msSince(t));
  }
  fmt::print("{:5} sessions ({} rows): cold {:7.2f} ms, warm median {:6.2f} ms (least {:6.2f} ms, processor {:6.2f} ms)\n",
             n, rows, cold, median(warm), *std::min_element(warm.begin(), warm.end()), median(cpu));
}

}  // namespace

int main() {
  run(500);
  run(1500);
  return 0;
}
