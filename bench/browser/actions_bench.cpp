// How fast the page actions are.
//
//   actions_bench [runs=30]
//
// On headless chromium (through tests/support/chromium-test.sh) against a
// loopback page with one button: a click on the active tab by selector
// (the clickable check, the move, the press and the release), from the
// call the act endpoint makes to its answer; and a batch of 200 eval steps
// on one tab session. Medians over the runs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "support/automation_site.h"
#include "support/loopback_http.h"
#include "testkit/testkit.h"
#include "timing.h"

int main(int argc, char** argv) {
  using namespace vesk;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  const auto ctx = [] { return browser::Ctx(Ctx::Background().WithTimeout(std::chrono::seconds(30))); };

  auto http = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest&, testsupport::HTTPExchange& ex) {
                ex.Reply(200, "text/html; charset=utf-8",
                         testsupport::AutomationSite::page(
                             "按钮", "<button id=go onclick=\"window.n=(window.n||0)+1\">点我</button>"));
              }).value();
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(ctx(), {}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  if (auto nav = m->NavigateTab(ctx(), "", "goto", http->BaseURL() + "/"); !nav) {
    fmt::print(stderr, "goto: {}\n", nav.error().message);
    return 1;
  }
  browser::Automation& a = m->Automate();
  const std::vector<browserapi::BatchStep> steps(200, browserapi::BatchStep{.action = "eval", .expr = "window.n"});

  std::vector<double> clicks, batches;
  for (int i = 0; i < runs; ++i) {
    auto t0 = bench::Clock::now();
    auto c = a.Click(ctx(), {.target = "#go"});
    clicks.push_back(bench::msSince(t0));
    if (!c) {
      fmt::print(stderr, "click: {}\n", c.error().message);
      return 1;
    }
  }
  for (int i = 0; i < std::max(3, runs / 5); ++i) {
    auto t0 = bench::Clock::now();
    auto b = a.Batch(ctx(), "", steps, false, "");
    batches.push_back(bench::msSince(t0));
    if (!b || b->succeeded != 200) {
      fmt::print(stderr, "batch: {}\n", !b ? b.error().message : b->error);
      return 1;
    }
  }
  fmt::print("click on the active tab by selector: median {:.1f} ms over {} runs (target at most 50 ms)\n",
             bench::median(clicks), runs);
  fmt::print("batch of 200 eval steps: median {:.0f} ms over {} runs (target at most 3000 ms)\n",
             bench::median(batches), batches.size());
  m->Close();
  return 0;
}
