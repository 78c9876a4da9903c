// The desktop's video over loopback HTTP: the fake helper sends 60 frames a
// second of 200 KB for 10 s, through the service's stream route, to 1 and
// to 16 viewers that read as fast as they can. Reports frames lost per
// viewer, the latency from the helper's write to the viewer's read (p50,
// p99; targets: none lost for one viewer, at most 5 ms added at p99) and the
// processor time of this process (the service and the readers; target for
// the service: at most one core with 16).
//
//   server_computer_stream_bench [seconds=10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "localipc/localipc.h"
#include "server/core/pipeline.h"
#include "server/server_state.h"
#include "support/fake_helper/fake_helper.h"
#include "support/in_process_service.h"
#include "media_view.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;
using bench::CPUSeconds;
using bench::Percentile;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  testkit::ScopedEnv env("VESK_HOME", home);
  env.Set("VESK_INDEX", tmp.Path("index/talk.sqlite").c_str());
  env.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str());

  testsupport::InProcessService srv;
  auto fake = bench::StartStreamingService(srv, home, 200'000, [] { return true; });
  if (!fake) return 1;
  const std::string cookieName = server::LoginCookieName(srv.state());

  for (int viewers : {1, 16}) {
    const bench::ViewersResult r = bench::ViewAll(srv->Port(), "/api/computer/stream", cookieName, viewers, seconds);
    fmt::print("{:2} viewer(s): {} frames of 200 KB in {:.1f} s, {} lost (worst viewer {}); latency p50 {:.2f} ms, "
               "p99 {:.2f} ms; processor {:.2f} cores (service and readers)\n",
               viewers, r.frames, r.wallSeconds, r.lost, r.worst, Percentile(r.latencyMs, 0.5),
               Percentile(r.latencyMs, 0.99), r.cores);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  srv.Reset();
  return 0;
}
