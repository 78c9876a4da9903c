// Agents' actions through `Execute` against the fake helper over its Unix
// socket: one click with the lease, the overlay and the output filter
// (target: at most 1 ms at the median), and a goal the instant matcher
// answers through `Do` (target: at most 2 ms at the median, the "~1ms" the
// command's help promises).
//
//   execute_bench [runs=2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "computer/manager.h"
#include "helper_setup.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using vesk::bench::Clock;
using namespace vesk::computer;

double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 2'000;
  vesk::testkit::TempDir tmp;
  auto rig = vesk::bench::StartHelperRig(tmp.path(), std::chrono::seconds(10));
  if (!rig) return 1;
  auto& m = rig->manager;
  const Scope scope = Scope().WithTimeout(std::chrono::minutes(10)).first;

  // A click: block check, lease (taking over the last one's hold), overlay,
  // the helper's answer and the filter.
  const auto click = vesk::jsx::Obj({{"action", "click"}, {"target", "@e3"}, {"sessionId", "s1"}});
  std::vector<double> clickUs;
  clickUs.reserve(static_cast<size_t>(runs));
  for (long i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto r = m->Execute(scope, click);
    clickUs.push_back(usSince(start));
    if (!r) {
      std::fprintf(stderr, "click: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  fmt::print("click through Execute: median {:.0f} µs (target ≤ 1000 µs)\n", vesk::bench::median(clickUs));

  // An instant goal: the matcher, then one scroll through Execute.
  std::vector<double> doUs;
  doUs.reserve(static_cast<size_t>(runs));
  for (long i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto r = m->Do(scope, {.Goal = "往下滚", .SessionID = "s1"});
    doUs.push_back(usSince(start));
    if (!r || r->Status != "done") {
      std::fprintf(stderr, "do: %s\n", r ? r->Summary.c_str() : r.error().message.c_str());
      return 1;
    }
  }
  fmt::print("instant Do: median {:.0f} µs (target ≤ 2000 µs)\n", vesk::bench::median(doUs));
  m->Shutdown();
  return 0;
}
