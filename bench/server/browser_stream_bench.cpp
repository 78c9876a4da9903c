// The managed browser's window video over loopback HTTP: the fake helper
// sends 60 frames a second for 10 s, through the browser manager's stream
// loop, its hub and the service's stream route, to four viewers that read as
// fast as they can (target: at most 5 ms from the helper's write to the
// viewer's read at p99). Then a viewer kept on a browser manager without a
// streamer, whose loop only waits (target: under 1 % of a core).
//
//   server_browser_stream_bench [seconds=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "localipc/localipc.h"
#include "server/core/pipeline.h"
#include "server/server_state.h"
#include "support/fake_cdp.h"
#include "support/fake_helper/fake_helper.h"
#include "support/in_process_service.h"
#include "media_view.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;
using bench::CPUSeconds;
using bench::Percentile;

namespace {

std::unique_ptr<testsupport::FakeCDP> ScriptedBrowser() {
  auto fake = testsupport::FakeCDP::Start();
  if (!fake) return nullptr;
  (*fake)->Script("Target.getTargets",
                  {.result = R"({"targetInfos":[{"targetId":"T1","type":"page","title":"","url":"about:blank",)"
                             R"("attached":false}]})"});
  (*fake)->Script("Target.attachToTarget", {.result = R"({"sessionId":"S1"})"});
  return std::move(*fake);
}

// A managed browser whose launch is the scripted one, with a known process.
std::shared_ptr<browser::Manager> ManagedOn(const std::string& home, testsupport::FakeCDP& fake) {
  browser::Options o{.home = home, .managedPID = 4242};
  o.managedLauncher = [&fake](const vesk::Ctx&) -> Result<std::string> { return fake.WSURL(); };
  auto m = browser::Manager::New(std::move(o));
  if (!m->Connect(vesk::Ctx::Background().WithTimeout(std::chrono::seconds(10)), {})) return nullptr;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  testkit::ScopedEnv env("VESK_HOME", home);
  env.Set("VESK_INDEX", tmp.Path("index/talk.sqlite").c_str());
  env.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str());
  env.Set("VESK_BROWSER_HEADLESS", nullptr);
  env.Set("DISPLAY", ":0");

  auto cdp = ScriptedBrowser();
  if (!cdp) return 1;
  testsupport::InProcessService srv;
  auto fake = bench::StartStreamingService(srv, home, 64'000, [&] {
    auto bm = ManagedOn(tmp.Path("browser"), *cdp);
    if (!bm) {
      std::fprintf(stderr, "the scripted browser did not connect\n");
      return false;
    }
    srv.state().browser = bm;
    return true;
  });
  if (!fake) return 1;
  const std::string cookieName = server::LoginCookieName(srv.state());

  {
    constexpr int kViewers = 4;
    const bench::ViewersResult r =
        bench::ViewAll(srv->Port(), "/api/browser/stream?streamId=bench", cookieName, kViewers, seconds);
    fmt::print("{} viewers: {} frames of 64 KB in {:.1f} s, {} lost; latency p50 {:.2f} ms, p99 {:.2f} ms "
               "(target p99 ≤ 5 ms); processor {:.2f} cores (service, helper reads and readers)\n",
               kViewers, r.frames, r.wallSeconds, r.lost, Percentile(r.latencyMs, 0.5), Percentile(r.latencyMs, 0.99),
               r.cores);
  }
  srv.Reset();

  // A viewer of a browser without a streamer: its loop waits 350 ms a round.
  auto idleCDP = ScriptedBrowser();
  if (!idleCDP) return 1;
  auto idle = ManagedOn(tmp.Path("idle"), *idleCDP);
  if (!idle) return 1;
  auto sub = idle->SubscribeVideoStreamWithOptions("direct", false, 0, "dev:idle", "v1", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = CPUSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("a viewer with no streamer for {:.1f} s: {:.3f} % of a core (target < 1 %)\n", wall,
             100 * (CPUSeconds() - cpu0) / wall);
  sub.cancel();
  idle->Close();
  return 0;
}
