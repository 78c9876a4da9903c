// What the reverse tunnel costs: a real SSH connection to the fake relay
// (tests/support/fake_relay) forwarding to an in-process server fed through
// the tunnel's ingress, against the same server on a loopback port.
//
//   tunnel_load [small round trips] [MiB of the download]
//
// The server answers "p" with one byte and "d<8-byte size>" with that many
// bytes. Prints the p50 and p90 of a round trip directly and through the
// tunnel, and the rate of one download through the tunnel.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy, so the caller's figures keep their order. 500 trips at 0.9 give index 450. `v`
// must not be empty, because size() - 1 would wrap around.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Answers one connection until the peer closes it or a call fails. Any command byte other than `p`
// is treated as a download request.
void Serve(int fd) {
  // Takes ownership of `fd`, so each return below closes the connection.
  osutil::UniqueFd own(fd);
  std::vector<char> block(1 << 20, 'x');
  char cmd[9];
  for (;;) {
    if (::recv(fd, cmd, 1, MSG_WAITALL) != 1) return;
    if (cmd[0] == 'p') {
      if (::send(fd, "P", 1, MSG_NOSIGNAL) != 1) return;
      continue;
    }
    if (::recv(fd, cmd + 1, 8, MSG_WAITALL) != 8) return;
    uint64_t n;
    // The size travels in the machine's own byte order, which works because client and server are
    // the same process.
    std::memcpy(&n, cmd + 1, 8);
    while (n > 0) {
      // send may take less than it was offered, so only the accepted bytes are subtracted.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the program.
      ssize_t put = ::send(fd, block.data(), std::min<uint64_t>(n, block.size()), MSG_NOSIGNAL);
      if (put <= 0) return;
      n -= static_cast<uint64_t>(put);
    }
  }
}

// All trips share one connection and run one after another, so connecting is not part of the
// figures. A failure ends the series early and returns the trips made so far.
std::vector<double> RoundTrips(int port, int n) {
  osutil::UniqueFd fd(testkit::ConnectLoopback(port));
  // Turns off Nagle's algorithm, so a one-byte request is not held back to be merged with later
  // data.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> ms;
  char b;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (::send(fd.Get(), "p", 1, MSG_NOSIGNAL) != 1 || ::recv(fd.Get(), &b, 1, MSG_WAITALL) != 1) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 500;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  testkit::TempDir tmp;
  ::setenv("VESK_HOME", tmp.Path("home").c_str(), 1);
  auto relay = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
  if (!relay) {
    fmt::print(stderr, "fake relay: {}\n", relay.error().message);
    return 1;
  }

  // Declared before `run`, hence destroyed after it: the tunnel thread is joined first, and then
  // the threads serving its connections.
  std::vector<std::jthread> served;
  std::mutex servedMu;
  auto ingress = std::make_shared<tunnel::Ingress>();
  // Takes the place of an accept loop: each descriptor handed over gets its own thread, and Serve
  // closes it. The lock guards the vector against calls from several threads.
  ingress->feed = [&](int fd) -> Status {
    std::lock_guard lock(servedMu);
    served.emplace_back([fd] { Serve(fd); });
    return {};
  };
  tunnel::Config cfg{.ingress = ingress,
                     .relay = (*relay)->RelayAs("g1", 0),  // a first-generation tunnel
                     .remotePort = 0,
                     .localPort = 7721};
  // Set from the tunnel's log callback and read by the main thread, hence atomic.
  std::atomic<bool> up{false};
  std::jthread run([&](std::stop_token st) {
    tunnel::Run(
        st, [&] { return std::pair{cfg, true}; },
        [&](std::string_view line) {
          // Readiness is recognised by the text of the log line. If the tunnel worded it
          // differently, the wait below would run out and the program would exit with 1.
          if (line.find("隧道已建立") != std::string_view::npos) up = true;
        },
        nullptr);
  });
  // Waits at most 200 * 50 ms = 10 s.
  for (int i = 0; i < 200 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int tunnelPort = up ? (*relay)->ForwardedPort() : 0;
  if (tunnelPort == 0) {
    fmt::print(stderr, "the tunnel did not come up\n");
    return 1;
  }

  // The same server on a loopback port of its own.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int directPort = testkit::FreePort();
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(directPort)),
                .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) return 1;
  // Accepts a single connection, which is all that the direct RoundTrips call opens. A second
  // direct measurement would need another accept.
  std::jthread acceptor([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c >= 0) Serve(c);
  });

  // One after the other, so the two series do not compete for the processor.
  auto direct = RoundTrips(directPort, trips);
  auto through = RoundTrips(tunnelPort, trips);
  fmt::print("round trip, direct:         p50 {:.3f} ms  p90 {:.3f} ms ({} trips)\n", Pct(direct, 0.5),
             Pct(direct, 0.9), direct.size());
  fmt::print("round trip, through tunnel: p50 {:.3f} ms  p90 {:.3f} ms; added median {:.3f} ms\n",
             Pct(through, 0.5), Pct(through, 0.9), Pct(through, 0.5) - Pct(direct, 0.5));

  osutil::UniqueFd fd(testkit::ConnectLoopback(tunnelPort));
  uint64_t want = mib << 20;
  // The request is 9 bytes: `d` and the 8-byte size that Serve copies out.
  char cmd[9] = {'d'};
  std::memcpy(cmd + 1, &want, 8);
  auto t0 = Clock::now();
  ::send(fd.Get(), cmd, sizeof cmd, MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  // Ends early if the connection closes or fails. `got` then stays below `want`, which makes the
  // exit status 1.
  while (got < want) {
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The amount is in MiB but the rate in units of 1e6 bytes: 256 MiB in 2 s is 134.2 MB/s.
  fmt::print("download through tunnel: {} MiB in {:.2f} s = {:.1f} MB/s\n", got >> 20, secs,
             static_cast<double>(got) / 1e6 / secs);
  // Closing the client end lets the serving thread's recv return, so that it can be joined when
  // main ends.
  fd.Reset();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  tunnel::StopActive();
  return got == want ? 0 : 1;
}
