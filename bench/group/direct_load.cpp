// What a settled direct link costs: host 1 of a seeded group (in this
// process) sends GETs to host 2, played by a loopback TLS listener with host
// 2's certificate, through `DoToSlot`, against the same GETs sent plainly
// over one transport to that listener. Then how long a probe takes from the
// best candidate's answer to the chosen link.
//
//   group_direct_load [requests] [probes]
//
// Prints the p50 and mean of both kinds of GET, the difference, the probes
// the settled link cost (handshakes at the listener), and the p50 and p99 of
// the time from the winning answer to the probe's return.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directnet/directnet.h"
#include "group/group.h"
#include "support/group_seed.h"
#include "support/tls_peer.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 200;
  testkit::TempDir tmp;
  const int port = testkit::FreePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  std::vector<testsupport::SeedHost> seeds = {
      {.home = tmp.Path("a"), .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
      {.home = tmp.Path("b"), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio", .direct = {addr}}};
  testsupport::SeedGroup(seeds);
  auto g = group::Group::New(seeds[0].home, "desk");
  auto peer = testsupport::TlsPeer::Start(seeds[1].tls, "bbbbbbbbb2.relay.test", true, port);
  if (!g || !peer) {
    fmt::print(stderr, "setup failed\n");
    return 1;
  }
  group::Group& a = **g;
  const std::string url = "https://bbbbbbbbb2.relay.test/api/x";

  // The plain request: one transport straight to the listener.
  directnet::Transport plain({.pinned = true,
                              .connectTo = addr,
                              .peerCheck = [&](std::string_view n, std::string_view d) { return a.VerifyPeer(n, d); },
                              .compress = false,
                              .headerTimeout = std::chrono::seconds(10)});
  auto timeOne = [](auto&& fn) {
    const auto t0 = Clock::now();
    if (!fn()) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const group::PeerClient relay = a.Client(std::chrono::seconds(10));
  auto viaLink = [&] {
    return static_cast<bool>(a.DoToSlot({}, 2, relay, [&](const std::string& base) -> Result<directnet::Request> {
      return directnet::Request{.method = "GET", .url = base + "/api/x"};
    }));
  };
  auto viaPlain = [&] { return static_cast<bool>(plain.RoundTrip({.method = "GET", .url = url})); };
  for (int i = 0; i < 50; ++i) {  // warm both paths; the first settles the link
    viaLink();
    viaPlain();
  }
  const int handshakesBefore = (*peer)->Handshakes();
  std::vector<double> link, direct;
  for (int i = 0; i < requests; ++i) {
    link.push_back(timeOne(viaLink));
    direct.push_back(timeOne(viaPlain));
  }
  const int probesCost = (*peer)->Handshakes() - handshakesBefore;
  fmt::print("{} GETs each, alternating\n", requests);
  fmt::print("plain:       p50 {:.3f} ms  mean {:.3f} ms\n", Pct(direct, 0.5), Mean(direct));
  fmt::print("direct link: p50 {:.3f} ms  mean {:.3f} ms\n", Pct(link, 0.5), Mean(link));
  fmt::print("added:       p50 {:.3f} ms  mean {:.3f} ms\n", Pct(link, 0.5) - Pct(direct, 0.5), Mean(link) - Mean(direct));
  fmt::print("new handshakes at the listener during the run (probes and new connections): {}\n", probesCost);

  // Probes: a refused first candidate, then the listener.
  const std::string closed = fmt::format("127.0.0.1:{}", testkit::FreePort());
  std::vector<double> settle;
  for (int i = 0; i < probes; ++i) {
    group::ProbeTrace trace;
    std::string won = group::probeDirect({}, "bbbbbbbbb2.relay.test", {closed, addr},
                                         [&](std::string_view n, std::string_view d) { return a.VerifyPeer(n, d); },
                                         group::DirectClock::Real(), &trace);
    if (won != addr) std::abort();
    settle.push_back(std::chrono::duration<double, std::micro>(trace.returned - trace.winnerAnswered).count());
  }
  fmt::print("{} probes: best answer to chosen link p50 {:.1f} us  p99 {:.1f} us\n", probes, Pct(settle, 0.5),
             Pct(settle, 0.99));
  return 0;
}
