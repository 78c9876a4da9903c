// How much a goal run adds around the model and the page.
//
//   do_bench [runs=20]
//
// On headless chromium (through tests/support/chromium-test.sh) against the
// automation fixture site, with a fast model that answers at once: each run
// opens a 100-button page again with another query (the page changes, the
// second prompt carries a diff), then reports done. The loop's own time per
// cycle is the run's time less its actions', over its two cycles (target: at
// most 150 ms; it holds two snapshots, the text or diff, the prompt and the
// parse). The wait from an action line reaching the loop to the driver
// starting it is measured on the driver (target: at most 20 ms). Medians.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/fastloop.h"
#include "browser/manager.h"
#include "support/automation_site.h"
#include "support/scripted_fast.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using namespace vesk;

// The manager's driver, noting when each navigation starts.
class timedDriver final : public browser::browserDoDriver {
 public:
  explicit timedDriver(std::unique_ptr<browser::browserDoDriver> d) : d_(std::move(d)) {}
  bench::Clock::time_point navStarted;

  Result<browserapi::ActionPointResult> Click(const browser::Ctx& c, const browser::ClickOptions& o) override {
    return d_->Click(c, o);
  }
  vesk::Status NavigateTab(const browser::Ctx& c, std::string_view tab, std::string_view action,
                           std::string_view url) override {
    navStarted = bench::Clock::now();
    return d_->NavigateTab(c, tab, action, url);
  }
  vesk::Status Press(const browser::Ctx& c, std::string_view tab, std::string_view key) override {
    return d_->Press(c, tab, key);
  }
  Result<browserapi::ActionPointResult> Scroll(const browser::Ctx& c, std::string_view tab, std::string_view dir,
                                               double amount) override {
    return d_->Scroll(c, tab, dir, amount);
  }
  Result<browserapi::ActionPointResult> ScrollEdge(const browser::Ctx& c, std::string_view tab, bool bottom) override {
    return d_->ScrollEdge(c, tab, bottom);
  }
  Result<browserapi::SnapshotResult> Snapshot(const browser::Ctx& c, std::string_view tab, int limit) override {
    return d_->Snapshot(c, tab, limit);
  }
  Result<browserapi::ActionPointResult> Type(const browser::Ctx& c, const browser::TypeOptions& o) override {
    return d_->Type(c, o);
  }
  std::optional<browserapi::DialogInfo> ActiveDialog(std::string_view targetID) override {
    return d_->ActiveDialog(targetID);
  }

 private:
  std::unique_ptr<browser::browserDoDriver> d_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");
  const auto ctx = [] { return browser::Ctx(Ctx::Background().WithTimeout(std::chrono::seconds(60))); };

  testsupport::AutomationSite site;
  testkit::TempDir home;
  auto m = browser::Manager::New({.home = home.path()});
  if (auto out = m->Connect(ctx(), {}); !out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  std::vector<double> perCycle, toAction;
  for (int i = 0; i < runs; ++i) {
    if (auto nav = m->NavigateTab(ctx(), "", "goto", site.url(fmt::format("/many?n=100&r={}", i))); !nav) {
      fmt::print(stderr, "goto: {}\n", nav.error().message);
      return 1;
    }
    testsupport::ScriptedFastBackend b;
    b.turns = {{"goto " + site.url(fmt::format("/many?n=100&r={}x", i))}, {"done 好了"}};
    bench::Clock::time_point lineAt;
    b.beforeLine = [&](size_t turn, size_t) {
      if (turn == 0) lineAt = bench::Clock::now();
    };
    timedDriver d(m->doDriver());
    auto out = browser::runDo(ctx(), {.Goal = "换一页"}, d, &b);
    if (!out || out->status != "done" || out->steps.size() != 1 || !out->steps[0].ok) {
      fmt::print(stderr, "run: {}\n", out ? out->summary : out.error().message);
      return 1;
    }
    perCycle.push_back(static_cast<double>(out->elapsedMs - out->execMs) / 2);
    toAction.push_back(std::chrono::duration<double, std::milli>(d.navStarted - lineAt).count());
  }
  fmt::print("goal run on chromium, 100 elements: the loop's own time {:.1f} ms per cycle (target ≤ 150 ms); "
             "action line to action start {:.3f} ms (target ≤ 20 ms); medians of {} runs\n",
             bench::median(perCycle), bench::median(toAction), runs);
  return 0;
}
