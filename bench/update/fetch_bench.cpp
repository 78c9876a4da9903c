// The update's download of a large installer: a 200 MiB file (a fixed
// pattern, made while it is sent) from the loopback download site through
// `Download`, hashed and written to a temporary folder, three times. Prints
// the rate (target at least 200 MB/s) and this process's resident memory
// growth at its peak (target under 8 MiB).
//
//   update_fetch_bench [MiB]
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/release_site.h"
#include "testkit/testkit.h"
#include "timing.h"
#include "update/source.h"

using namespace vesk;

namespace {

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 200;
  const int64_t size = mib << 20;
  testkit::TempDir tmp;
  testkit::ScopedEnv home("VESK_HOME", tmp.Path("home"));
  auto site = testsupport::ReleaseSite::Start();
  if (!site) {
    fmt::print(stderr, "{}\n", site.error().message);
    return 1;
  }
  const std::string name = "Vesk-9.0.0-linux-amd64.tar.gz";
  const std::string sha = (*site)->PutGenerated("/download/" + name, size);
  (*site)->Put("/download/warm", "warm");
  auto src = update::NewWebSourceFor((*site)->BaseURL(), "linux-amd64", "");
  if (!src) {
    fmt::print(stderr, "{}\n", src.error().message);
    return 1;
  }
  // The transport's first request loads libcurl and TLS: not measured.
  (void)update::Download({}, **src, "warm", 4, std::string(64, '0'), tmp.Path("warm"), nullptr);

  const std::string dest = tmp.Path(name);
  for (int run = 0; run < 3; ++run) {
    const long before = RssKiB();
    std::atomic<long> peak = before;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), RssKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = bench::Clock::now();
    Status st = update::Download({}, **src, name, size, sha, dest, [](std::string, double) {});
    const double ms = bench::msSince(start);
    done = true;
    sampler.join();
    std::filesystem::remove(dest);
    if (!st) {
      fmt::print(stderr, "download failed: {}\n", st.error().message);
      return 1;
    }
    fmt::print("download of {} MiB from the loopback site: {:.0f} MB/s (target 200); VmRSS {} KiB before, growth "
               "{} KiB at the peak (target under 8192)\n",
               mib, static_cast<double>(size) / 1e6 / (ms / 1e3), before, peak - before);
  }
  return 0;
}
