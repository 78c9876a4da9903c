// How fast the numbered snapshot is.
//
//   automate_bench [runs=30]
//
// On headless chromium (through tests/support/chromium-test.sh) against the
// automation fixture site: a snapshot of a 2,000-element page listing 300
// elements in the active tab, and the same snapshot of that page in a
// background tab, which adds the attach, page enable and detach of a
// temporary session. Medians over the runs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "support/automation_site.h"
#include "testkit/testkit.h"
#include "timing.h"

int main(int argc, char** argv) {
  using namespace vesk;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  const auto ctx = [] { return browser::Ctx(Ctx::Background().WithTimeout(std::chrono::seconds(30))); };

  testsupport::AutomationSite site;
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(ctx(), {}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  if (auto nav = m->NavigateTab(ctx(), "", "goto", site.url("/big")); !nav) {
    fmt::print(stderr, "goto: {}\n", nav.error().message);
    return 1;
  }
  auto bg = m->OpenWithOptions(ctx(), {.url = site.url("/big"), .background = true});
  if (!bg) {
    fmt::print(stderr, "open: {}\n", bg.error->message);
    return 1;
  }

  std::vector<double> active, background;
  for (int i = 0; i < runs; ++i) {
    auto t0 = bench::Clock::now();
    auto a = m->Snapshot(ctx(), "", 300);
    active.push_back(bench::msSince(t0));
    t0 = bench::Clock::now();
    auto b = m->Snapshot(ctx(), bg.targetID, 300);
    background.push_back(bench::msSince(t0));
    if (!a || !b || a->elements.size() != 300 || b->elements.size() != 300) {
      fmt::print(stderr, "snapshot: {}\n", !a ? a.error().message : !b ? b.error().message : "not 300 elements");
      return 1;
    }
  }
  const double ma = bench::median(active), mb = bench::median(background);
  fmt::print(
      "snapshot of a 2,000-element page listing 300: median {:.1f} ms over {} runs (target at most "
      "100 ms)\n",
      ma, runs);
  fmt::print(
      "the same in a background tab: median {:.1f} ms, {:.1f} ms more (target at most 30 ms "
      "more)\n",
      mb, mb - ma);
  m->Close();
  return 0;
}
