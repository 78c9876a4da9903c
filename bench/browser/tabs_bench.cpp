// How fast a manager's tab commands and DevTools events go.
//
//   tabs_bench [runs=30]
//
// On headless chromium (through tests/support/chromium-test.sh): a
// `NewTabWithOptions` of a blank tab then the `CloseTab` of it through the
// manager, which attaches the new tab and re-attaches the one left; median
// over the runs. On the scripted browser: a burst of 10,000
// `Target.targetInfoChanged` events, then a command whose reply queues
// behind them; the time from the first event until that reply came back,
// which is when the manager's reader has handled every event.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "support/fake_cdp.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using namespace vesk;

Ctx within() { return Ctx::Background().WithTimeout(std::chrono::seconds(30)); }

int tabCommands(int runs) {
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(within(), {}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = bench::Clock::now();
    auto opened = m->NewTabWithOptions(within(), "", false);
    if (!opened) {
      fmt::print(stderr, "new tab: {}\n", opened.error->message);
      return 1;
    }
    auto closed = m->CloseTab(within(), opened.tab.id);
    if (!closed || closed.status.activeTargetId.empty()) {
      fmt::print(stderr, "close: {}\n", closed.error ? closed.error->message : "no tab attached after the close");
      return 1;
    }
    if (i >= 3) times.push_back(bench::msSince(t0));  // the first runs warm the browser up
  }
  // The same DevTools commands sent by hand on a connection of its own,
  // for comparison on a machine that may be busy.
  std::string ws, keep;
  {
    auto& in = browser::internals(*m);
    std::lock_guard lock(in.mu);
    ws = in.wsURL;
    keep = in.activeTargetID;
  }
  auto raw = cdp::Client::Dial(within(), ws, {}, {});
  if (!raw) {
    fmt::print(stderr, "dial: {}\n", raw.error().message);
    return 1;
  }
  auto& c = **raw;
  auto member = [](const std::string& json, std::string_view key) {
    auto v = jsx::Decode(json);
    return v ? jsx::Str(jsx::Get(*v, key)) : std::string();
  };
  std::vector<double> rawTimes;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = bench::Clock::now();
    const std::string id =
        member(c.Call(within(), "", "Target.createTarget", jsx::Obj({{"url", "about:blank"}})).value_or(""), "targetId");
    const std::string session = member(
        c.Call(within(), "", "Target.attachToTarget", jsx::Obj({{"targetId", id}, {"flatten", true}})).value_or(""),
        "sessionId");
    (void)c.Call(within(), session, "Page.enable");
    (void)c.Call(within(), "", "Target.activateTarget", jsx::Obj({{"targetId", id}}));
    (void)c.Call(within(), "", "Target.closeTarget", jsx::Obj({{"targetId", id}}));
    const std::string back = member(
        c.Call(within(), "", "Target.attachToTarget", jsx::Obj({{"targetId", keep}, {"flatten", true}})).value_or(""),
        "sessionId");
    (void)c.Call(within(), back, "Page.enable");
    (void)c.Call(within(), "", "Target.activateTarget", jsx::Obj({{"targetId", keep}}));
    if (i >= 3) rawTimes.push_back(bench::msSince(t0));
  }
  fmt::print("NewTabWithOptions then CloseTab: median {:.1f} ms over {} runs (target at most 120 ms); "
             "the raw DevTools commands: median {:.1f} ms\n",
             bench::median(times), runs, bench::median(rawTimes));
  m->Close();
  return 0;
}

int eventBurst(int runs) {
  constexpr int kEvents = 10000;
  auto fake = testsupport::FakeCDP::Start().value();
  fake->Script("Target.getTargets",
               {.result = R"({"targetInfos":[{"targetId":"T1","type":"page","title":"甲","url":"https://a.test/","attached":false},)"
                          R"({"targetId":"T2","type":"page","title":"乙","url":"https://b.test/","attached":false}]})"});
  fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S1"})"});
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(within(), {.endpoint = fake->WSURL()}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  auto sub = m->SubscribeWithPeer({}, "viewer");
  std::vector<std::string> frames;
  for (int i = 0; i < kEvents; ++i) {
    frames.push_back(fmt::format(
        R"({{"method":"Target.targetInfoChanged","params":{{"targetInfo":{{"targetId":"T{}","type":"page","title":"标题 {}","url":"https://{}.test/p","attached":false}}}}}})",
        1 + i % 2, i % 7, i % 2 ? "b" : "a"));
  }
  auto& in = browser::internals(*m);
  std::shared_ptr<cdp::Client> c;
  {
    std::lock_guard lock(in.mu);
    c = in.client;
  }
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = bench::Clock::now();
    for (const auto& f : frames) fake->Push(f);
    if (!c->Call(within(), "", "Bench.behindTheBurst")) {
      fmt::print(stderr, "the reply behind the burst did not come\n");
      return 1;
    }
    times.push_back(bench::msSince(t0));
    while (sub.events->TryPop()) {
    }
  }
  fmt::print("{} Target.targetInfoChanged events, then a reply behind them: median {:.1f} ms over {} runs "
             "(target at most 250 ms)\n",
             kEvents, bench::median(times), runs);
  m->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  if (int rc = tabCommands(runs); rc != 0) return rc;
  return eventBurst(std::max(3, runs / 5));
}
