// What forwarding under /h/<slot>/ costs: a real `vesk serve` (host 1 of a
// seeded group) passes GETs on to host 2, played by target_host.py with
// host 2's certificate; `VESK_RELAY_DIAL` sends the relay path there.
//
//   group_forward_load [small GETs] [MiB of the download]
//
// Prints the p50 and p90 of a small GET to host 2 directly (the group's
// pinned client, one kept connection) and through host 1's loopback port,
// then the rate of one large download through host 1 and host 1's memory
// (VmRSS) before, during and after it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "directnet/directnet.h"
#include "group/peer.h"
#include "osutil/procgroup.h"
#include "support/group_seed.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the samples by value, since sorting must not disturb the caller's order. The index is p
// times the count, rounded down and capped at the last element: of 300 samples, p 0.5 picks index
// 150 and p 0.9 index 270. There is no interpolation, and `v` must hold at least one sample.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long RssKiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  // atol skips the blanks after the six characters of "VmRSS:" and stops at the unit. A process
  // that has gone leaves no such line to find, which ends in -1.
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Tells only that something accepts connections on the port; the connection is closed without a
// request.
bool Up(int port) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int smalls = argc > 1 ? std::atoi(argv[1]) : 300;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 100;
  testkit::TempDir tmp;
  std::vector<testsupport::SeedHost> hosts = {
      {.home = tmp / "a", .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
      {.home = tmp / "b", .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
  testsupport::SeedGroup(hosts);
  const std::string nameB = "bbbbbbbbb2.relay.test";
  // Made from the same `hosts[1].tls` that the pinned client below takes its pin from, so both
  // must come from one seeding.
  auto cert = group::MakeHostCert(hosts[1].tls, nameB, std::chrono::system_clock::now());
  if (!cert) return fmt::print(stderr, "{}\n", cert.error().message), 1;
  testkit::WriteAll(tmp / "cert.pem", cert->certPem);
  testkit::WriteAll(tmp / "key.pem", cert->keyPem);

  const int targetPort = testkit::FreePort(), portA = testkit::FreePort(), tlsA = testkit::FreePort();
  // Has to be in place before `serve` starts with this directory as its VESK_HOME; `portA` is
  // where the forwarded GETs go.
  testkit::WriteAll(tmp / "a/config.json",
                    fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})", portA, tlsA));
  // `mib << 20` is the download's size in bytes (100 gives 104,857,600), and the check after the
  // download expects exactly that count. dieWithParent covers the early returns below, which stop
  // neither child.
  auto target = osutil::StartProcGroup(
      {.program = "python3",
       .args = {VESK_TARGET_HOST, "--port", std::to_string(targetPort), "--cert", tmp / "cert.pem", "--key",
                tmp / "key.pem", "--big", std::to_string(mib << 20)},
       .dieWithParent = true});
  // A copy of the environment for the child alone; this process sets its own VESK_RELAY_DIAL
  // further down.
  std::vector<std::string> env = osutil::Environ();
  osutil::SetEnv(env, "VESK_HOME", tmp / "a");
  osutil::SetEnv(env, "VESK_RELAY_DIAL", fmt::format("127.0.0.1:{}", targetPort));
  osutil::SetEnv(env, "XDG_RUNTIME_DIR", tmp.path());
  auto serve = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
  if (!target || !serve) return fmt::print(stderr, "start failed\n"), 1;
  // At most 200 waits of 50 ms, about 10 s. Running out is not reported here; the small GETs below
  // fail instead.
  for (int i = 0; i < 200 && !(Up(targetPort) && Up(portA)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The variable's value is the pause in seconds. The flush makes the ports visible before the
  // sleep even when stdout is a pipe.
  if (std::getenv("FORWARD_LOAD_PAUSE")) {
    fmt::print("A on {}, target on {}\n", portA, targetPort);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("FORWARD_LOAD_PAUSE"))));
  }
  ::setenv("VESK_RELAY_DIAL", fmt::format("127.0.0.1:{}", targetPort).c_str(), 1);
  group::PeerClient direct = group::PinnedClient(group::PinOf(hosts[1].tls), std::chrono::seconds(10));
  auto local = directnet::NewTransport("");
  // Milliseconds taken by `fn`, or -1 when it returns false, so a failure can't pass for a fast
  // sample.
  auto timed = [](auto&& fn) {
    const auto t = Clock::now();
    bool ok = fn();
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t).count() : -1.0;
  };
  std::vector<double> viaDirect, viaForward;
  // The first 20 rounds are run but not recorded; a failure in them still ends the benchmark.
  // Taking both kinds in turn exposes them to the same machine load.
  for (int i = 0; i < smalls + 20; ++i) {
    double d = timed([&] {
      auto r = direct.Do({.url = "https://" + nameB + "/small"});
      return r && r->status == 200;
    });
    double f = timed([&] {
      auto r = local->RoundTrip({.url = fmt::format("http://127.0.0.1:{}/h/2/small", portA)});
      return r && r->status == 200;
    });
    if (d < 0 || f < 0) return fmt::print(stderr, "a small GET failed\n"), 1;
    if (i >= 20) {  // after the warm-up
      viaDirect.push_back(d);
      viaForward.push_back(f);
    }
  }
  // "added" is the difference of the two medians, not the median of the paired differences.
  fmt::print("small GET, {} each: direct p50 {:.2f} ms p90 {:.2f} ms; forwarded p50 {:.2f} ms p90 {:.2f} ms; "
             "added at p50 {:.2f} ms\n",
             smalls, Pct(viaDirect, 0.5), Pct(viaDirect, 0.9), Pct(viaForward, 0.5), Pct(viaForward, 0.9),
             Pct(viaForward, 0.5) - Pct(viaDirect, 0.5));

  const int pid = serve.value()->Pid();
  // Read after the small GETs, so whatever memory they made the service take is already part of
  // "before".
  const long before = RssKiB(pid);
  std::atomic<long> peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes `peak`, so the separate load and store lose nothing. A failed
      // reading of -1 can't lower it, and a spike shorter than the 20 ms between samples can go
      // unseen.
      peak = std::max(peak.load(), RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int64_t got = 0;
  const auto t = Clock::now();
  auto r = local->RoundTrip({.url = fmt::format("http://127.0.0.1:{}/h/2/big", portA),
                             .onData = [&](std::string_view chunk) {
                               // Chunks are counted and dropped, so the body isn't collected here.
                               got += static_cast<int64_t>(chunk.size());
                               return Status{};
                             }});
  const double secs = std::chrono::duration<double>(Clock::now() - t).count();
  // The sampler has to be stopped and joined before the return below, because destroying a
  // joinable std::thread terminates the program.
  done = true;
  sampler.join();
  if (!r || r->status != 200 || got != (mib << 20)) return fmt::print(stderr, "the download failed\n"), 1;
  // The rate uses 10^6 bytes per MB, unlike the size in MiB: 100 MiB in 0.5 s prints as 210 MB/s.
  fmt::print("download of {} MiB forwarded: {:.0f} MB/s; vesk VmRSS {} KiB before, {} KiB peak, {} KiB after\n", mib,
             static_cast<double>(got) / 1e6 / secs, before, peak.load(), RssKiB(pid));
  return 0;
}
