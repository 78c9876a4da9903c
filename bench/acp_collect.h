// What the row benchmarks of the providers on the ACP runtime share: a
// user's home and a data home in a temporary folder, a session list of
// dormant sessions behind the recording host, and the timing of one cold
// `Collect` and then warm ones.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acpruntime/testing.h"
#include "sessions/list.h"
#include "testkit/testkit.h"

#include "timing.h"

namespace vesk::bench {

// How many warm builds follow the cold one.
inline constexpr int kWarmBuilds = 21;

inline std::string SessionIdOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

// HOME is `u` and the data home `vesk` in the temporary folder, while it
// lives; the project folder `work` lies below the user's home.
struct DormantHome {
  DormantHome() {
    env.Set("HOME", tmp.Path("u").c_str());
    env.Set("VESK_HOME", tmp.Path("vesk").c_str());
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(tmp.Path("data"));
    host = std::make_unique<acpruntime::testing::RecordingHost>(tmp.Path("data"));
  }

  // Lists `n` sessions of `agent` in `work`, titled "会话 <i>", with a model
  // and effort; `files` writes each one's own files.
  void Seed(int n, const std::string& agent, const std::string& model, const std::string& effort,
            const std::function<void(const std::string& id, int i)>& files) {
    (void)host->list->Update([&](sessions::Entries& m) {
      for (int i = 0; i < n; ++i) {
        const std::string id = SessionIdOf(i);
        files(id, i);
        m[id] = sessions::Entry{.title = "会话 " + std::to_string(i), .workspace = work, .added = 1.0 * i,
                                .agent = agent, .model = model, .effort = effort};
      }
      return true;
    });
  }

  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  const std::string work = tmp.Path("u/code/demo/app");
  std::unique_ptr<acpruntime::testing::RecordingHost> host;
};

struct CollectTimes {
  size_t rows = 0;
  double cold = 0;                   // wall ms
  double warm = 0, least = 0;        // median and least wall ms of a warm build
  double cpu = 0;                    // median processor ms of a warm build
};

// `build` returns the number of rows it built; `afterCold` runs between the
// cold build and the warm ones.
inline CollectTimes TimeCollect(const std::function<size_t()>& build,
                                const std::function<void()>& afterCold = {}) {
  CollectTimes out;
  auto t0 = Clock::now();
  out.rows = build();
  out.cold = msSince(t0);
  if (afterCold) afterCold();
  std::vector<double> warm, cpu;
  for (int k = 0; k < kWarmBuilds; ++k) {
    auto t = Clock::now();
    const double c = cpuMs();
    out.rows = build();
    cpu.push_back(cpuMs() - c);
    warm.push_back(msSince(t));
  }
  out.warm = median(warm);
  out.least = *std::min_element(warm.begin(), warm.end());
  out.cpu = median(cpu);
  return out;
}

// "  500 sessions (500 rows): cold …, warm median … (least …, processor …)"
inline std::string Describe(int n, const CollectTimes& t) {
  return fmt::format("{:5} sessions ({} rows): cold {:7.2f} ms, warm median {:6.2f} ms (least {:6.2f} ms, "
                     "processor {:6.2f} ms)",
                     n, t.rows, t.cold, t.warm, t.least, t.cpu);
}

}  // namespace vesk::bench
