// The service's busy work on the watch loop's path: `CollectPowerBusy` over
// an overview of 2,000 rows (a third of them busy, waiting, compacting or
// running sub-agents, titles repeating) and 50 trust rows, with one fake
// provider. Target: at most 200 µs a call.
//
//   power_busy_bench [rounds=2000]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fake_provider.h"
#include "server/power/part.h"
#include "server/server_state.h"
#include "server/state/overview.h"
#include "server/state/registry.h"
#include "support/in_process_service.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace vesk;

// Times one call over a fixed, hand-built overview: a service is built but never run, the rows are
// filled in once, and the same overview is then passed to every timed call. The service lives in
// an inner block so that it is gone before its home folder is deleted.
int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000;
  // The process id keeps the folders of benches running at the same time apart.
  const std::string root = (fs::temp_directory_path() / fmt::format("vesk-power-bench-{}", ::getpid())).string();
  fs::create_directories(root + "/home");
  ::setenv("VESK_HOME", (root + "/home").c_str(), 1);
  {
    testsupport::InProcessService srv;
    if (auto built = srv.Build({.builtinProviders = false}); !built) {
      std::fprintf(stderr, "%s\n", built.error().message.c_str());
      return 1;
    }
    auto& s = srv.state();
    (void)server::RegisterProvider(s, std::make_shared<fakes::FakeProvider>("fake", "Fake Agent"));

    server::Overview ov;
    for (int i = 0; i < 2000; ++i) {
      server::Row r;
      r.key = fmt::format("fake:{}", i);
      r.session = fmt::format("fake{:08d}", i);
      // Each title occurs four times: rows 0, 500, 1000 and 1500 share one.
      r.title = fmt::format("会话 {}：重构存储层", i % 500);
      r.folder = "/home/user/work/project";
      r.live = i % 2 == 0;
      // Row 0 is busy, row 2 waiting, row 4 idle; both non-idle states fall on even rows, so those
      // rows are also live.
      r.status = i % 6 == 0 ? "busy" : i % 6 == 2 ? "waiting" : "idle";
      // 17 and 23 share no factor with 6, so these marks also land on idle rows, such as 17 and
      // 23.
      r.compacting = i % 17 == 0;
      if (i % 23 == 0) r.agents = {"explore"};
      ov.sessions.push_back(std::move(r));
    }
    for (int i = 0; i < 50; ++i) ov.trust.push_back({.pid = 1000 + i, .folder = fmt::format("/srv/new-{}", i)});

    std::vector<double> runs;
    int count = 0;
    for (int r = 0; r < 5; ++r) {
      const double start = bench::cpuMs();
      for (long i = 0; i < rounds; ++i) count = server::CollectPowerBusy(s, &ov).first;
      // Processor milliseconds become microseconds per call: 400 ms over 2000 rounds gives 200 µs.
      runs.push_back((bench::cpuMs() - start) * 1000.0 / static_cast<double>(rounds));
    }
    const double us = bench::median(runs);
    std::printf("CollectPowerBusy, 2000 rows and 50 trust rows (%d busy): %.1f µs/call (target <= 200)\n", count, us);
    srv.Reset();
  }
  fs::remove_all(root);
  return 0;
}
