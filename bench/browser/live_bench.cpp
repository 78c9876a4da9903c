// The live view's costs.
//
//   live_bench [runs=20]
//
// On the scripted browser answering every input command after 20 ms: a
// burst of 1,000 hover moves (at most four unanswered, the last position
// sent soon after the burst) and the dispatch of 64-event batches. On
// headless chromium: a sharp frame of a 1280 x 840 page at ratio 2, 16
// callers at once, and a reuse within 150 ms. The batch figures are checked
// against their targets.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "browser/input_pipeline.h"
#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "browser/sharp_state.h"
#include "jsx/jsx.h"
#include "support/fake_cdp.h"
#include "support/loopback_http.h"
#include "testkit/testkit.h"
#include "timing.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

Ctx within(std::chrono::seconds d = 30s) { return Ctx::Background().WithTimeout(d); }

browser::InputEvent hover(double x) { return {.Kind = "mouseMoved", .X = x, .Y = 10}; }

// The x of the last mouse command the browser received.
double lastSentX(testsupport::FakeCDP& fake) {
  auto frames = fake.Received();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    auto v = jsx::Decode(*it);
    if (v && jsx::Str(jsx::Get(*v, "method")) == "Input.dispatchMouseEvent")
      return jsx::Num(jsx::Path(*v, {"params", "x"}));
  }
  return -1;
}

int inputBench(int runs) {
  auto fake = testsupport::FakeCDP::Start().value();
  fake->Script("Target.getTargets",
               {.result = R"({"targetInfos":[{"targetId":"T1","type":"page","title":"","url":"https://a.test/"}]})"});
  fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S1"})"});
  fake->Script("Input.dispatchMouseEvent", {.delay = 20ms});
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(within(), {.endpoint = fake->WSURL()}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  auto& in = browser::internals(*m);
  size_t most = 0;
  std::vector<double> tail;
  for (int r = 0; r < 3; ++r) {
    for (int i = 1; i <= 1000; ++i) {
      if (!m->SendInputToTarget(within(), "", {hover(i + r * 1000)})) return 1;
      std::lock_guard lock(in.mousePipe->mu);
      most = std::max(most, in.mousePipe->inFlight.size());
    }
    const auto end = bench::Clock::now();
    const double want = 1000 + r * 1000;
    while (lastSentX(*fake) != want) {
      if (bench::msSince(end) > 2000) break;
      std::this_thread::sleep_for(200us);
    }
    tail.push_back(bench::msSince(end));
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("1,000 hover moves against 20 ms replies: at most {} unanswered (target at most 4); last position "
             "sent {:.1f} ms after the burst, median of 3 (target within 40 ms)\n",
             most, bench::median(tail));

  // A batch of 64 moves: the pipeline's own work (the replies come later).
  std::vector<browser::InputEvent> moves;
  for (int i = 0; i < 64; ++i) moves.push_back(hover(i));
  std::vector<double> cost;
  for (int r = 0; r < runs; ++r) {
    std::this_thread::sleep_for(60ms);  // the queue empties
    const double t0 = bench::cpuMs();
    if (!m->SendInputToTarget(within(), "", moves)) return 1;
    cost.push_back((bench::cpuMs() - t0) * 1000);
  }
  // The same while four commands are unanswered: the batch only merges.
  std::vector<double> merged;
  for (int r = 0; r < runs; ++r) {
    std::this_thread::sleep_for(60ms);
    if (!m->SendInputToTarget(within(), "", {hover(1), hover(2), hover(3), hover(4)})) return 1;
    const double t0 = bench::cpuMs();
    if (!m->SendInputToTarget(within(), "", moves)) return 1;
    merged.push_back((bench::cpuMs() - t0) * 1000);
  }
  const double sent = bench::median(cost), behind = bench::median(merged);
  fmt::print("SendInputToTarget of 64 moves: median {:.1f} us of processor time with four sent (target at most "
             "50 us: {}), {:.1f} us behind four unanswered (target at most 50 us: {})\n",
             sent, sent <= 50 ? "met" : "missed", behind, behind <= 50 ? "met" : "missed");
  return sent <= 50 && behind <= 50 ? 0 : 2;
}

int sharpBench(int runs) {
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  auto site = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest&, testsupport::HTTPExchange& ex) {
                ex.Reply(200, "text/html; charset=utf-8",
                         "<!doctype html><h1>清晰画面</h1><p>" + std::string(2000, 'x') + "</p>");
              }).value();
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(within(), {}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  if (!m->SetAgentViewport(within(), 1280, 840, false, 2) ||
      !m->NavigateTab(within(), "", "goto", site->BaseURL() + "/")) {
    fmt::print(stderr, "page setup failed\n");
    return 1;
  }
  auto& in = browser::internals(*m);
  auto captures = [&] {
    std::lock_guard lock(in.sharp->mu);
    return in.sharp->captures;
  };
  std::vector<double> fresh, reuse;
  for (int r = 0; r < runs; ++r) {
    std::this_thread::sleep_for(200ms);  // past the reuse window
    auto t0 = bench::Clock::now();
    auto f = m->CaptureSharpFrame(within(5s), "", 0);
    fresh.push_back(bench::msSince(t0));
    if (f.frame.Skipped) {
      fmt::print(stderr, "skipped frame\n");
      return 1;
    }
    t0 = bench::Clock::now();
    (void)m->CaptureSharpFrame(within(5s), "", 0);
    reuse.push_back(bench::msSince(t0));
  }
  std::this_thread::sleep_for(200ms);
  const int before = captures();
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) callers.emplace_back([&] { (void)m->CaptureSharpFrame(within(5s), "", 0); });
  for (auto& t : callers) t.join();
  fmt::print("sharp frame of 1280 x 840 at ratio 2: median {:.0f} ms (target at most 250 ms)\n", bench::median(fresh));
  fmt::print("16 concurrent callers: {} screenshot(s) (target exactly 1)\n", captures() - before);
  fmt::print("reuse within 150 ms: median {:.3f} ms (target at most 2 ms)\n", bench::median(reuse));
  m->Close();
  return 0;
}

}  // namespace

// Exit status 2 when a checked target was missed, 1 when a run failed.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int input = inputBench(runs);
  if (input == 1) return 1;
  if (int rc = sharpBench(runs)) return rc;
  return input;
}
