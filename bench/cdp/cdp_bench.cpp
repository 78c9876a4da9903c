// The DevTools client's speed.
//
//   cdp_bench [calls=2000] [evaluations per thread=1000]
//
// On headless chromium: the median of sequential `Browser.getVersion` calls
// and the rate of `Runtime.evaluate` calls from eight threads sharing one
// client. On a socket pair: reading one masked 16 MiB text frame, and how
// many large allocations that read made.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cdp/client.h"
#include "cdp/ws.h"
#include "support/chromium.h"
#include "timing.h"

namespace {

// Allocations of 1 MiB or more, counted while `counting` is set.
std::atomic<bool> counting{false};
// Atomic because the replaced `operator new` below serves every thread of the process, the frame
// writer included.
std::atomic<int> largeAllocs{0};

}  // namespace

// Replaces the global allocator so that large allocations inside the client library are seen too.
// A size of zero becomes one byte, since `malloc(0)` may return null, which would be taken for
// exhausted memory.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) && n >= (1u << 20)) ++largeAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must use `free`, as the memory comes from `malloc` above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vesk;
using bench::Clock;

// Called anew for each request, so every call gets its own 30 seconds rather than a share of one
// deadline for the whole run.
agent::Ctx within() { return agent::Ctx::Background().WithTimeout(std::chrono::seconds(30)); }

int browserBench(int calls, int perThread) {
  auto chrome = testsupport::HeadlessChromium::Start();
  if (!chrome) {
    fmt::print(stderr, "chromium: {}\n", chrome.error().message);
    return 1;
  }
  auto client = cdp::Client::Dial(within(), (*chrome)->WSURL(), {}, {});
  if (!client) {
    fmt::print(stderr, "dial: {}\n", client.error().message);
    return 1;
  }
  cdp::Client& c = **client;
  // A hundred untimed calls first, so that start-up costs stay out of the median.
  for (int i = 0; i < 100; ++i) (void)c.Call(within(), "", "Browser.getVersion");
  std::vector<double> times;
  times.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto r = c.Call(within(), "", "Browser.getVersion");
    times.push_back(bench::msSince(t0));
    if (!r) {
      fmt::print(stderr, "Browser.getVersion: {}\n", r.error().message);
      return 1;
    }
  }
  fmt::print("Browser.getVersion: median {:.3f} ms over {} calls (target at most 0.6 ms)\n", bench::median(times),
             calls);

  auto targets = c.Call(within(), "", "Target.getTargets");
  std::string page;
  if (targets) {
    auto v = jsx::Decode(*targets);
    if (v && jsx::Get(*v, "targetInfos").AsList()) {
      // There is no break, so the last target of type "page" wins when there are several.
      for (const auto& t : *jsx::Get(*v, "targetInfos").AsList())
        if (jsx::Str(jsx::Get(t, "type")) == "page") page = jsx::Str(jsx::Get(t, "targetId"));
    }
  }
  // With `flatten`, the session's messages travel over this same connection, marked with the
  // session id; the threads below rely on it to share one client.
  auto attached = c.Call(within(), "", "Target.attachToTarget", jsx::Obj({{"targetId", page}, {"flatten", true}}));
  if (!attached) {
    fmt::print(stderr, "attach: {}\n", attached.error().message);
    return 1;
  }
  const std::string session = jsx::Str(jsx::Get(jsx::Decode(*attached).value(), "sessionId"));
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Thread 3 at step 5 evaluates "3+5", so the expressions vary and stay trivial: the figure
        // is about the transport, not the script engine.
        auto r = c.Call(within(), session, "Runtime.evaluate",
                        jsx::Obj({{"expression", fmt::format("{}+{}", t, i)}, {"returnByValue", true}}));
        if (!r) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Wall time from before the first thread starts until the last has ended; 8,000 calls in 2 s
  // give 4,000 calls/s. Failed calls count in the rate but turn the return value to 1.
  const double secs = bench::msSince(t0) / 1000;
  fmt::print("Runtime.evaluate from 8 threads: {:.0f} calls/s ({} calls, {} failed; target at least 3000)\n",
             8 * perThread / secs, 8 * perThread, failed.load());
  (void)c.Close();
  return failed.load() == 0 ? 0 : 1;
}

int frameBench() {
  const size_t n = 16u << 20;
  std::string frame;
  // 0x81 is the final-fragment bit with opcode 1, a text frame.
  frame += static_cast<char>(0x81);
  // The high bit says the payload is masked; 127 says that an eight-byte length follows.
  frame += static_cast<char>(0x80 | 127);
  // The length goes out in network order, highest byte first: for 16 MiB the bytes are 0 0 0 0 1 0
  // 0 0.
  for (int s = 56; s >= 0; s -= 8) frame += static_cast<char>(static_cast<uint64_t>(n) >> s);
  const unsigned char key[4] = {1, 2, 3, 4};
  frame.append(reinterpret_cast<const char*>(key), 4);
  // Masking XORs each byte with the key byte at its position modulo four, so the first byte is 'a'
  // (0x61) XOR 1 = 0x60.
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(('a' + i % 26) ^ key[i % 4]);

  double best = 1e9;
  int allocs = 0;
  for (int round = 0; round < 5; ++round) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    int size = 4 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The server side is chosen because in WebSocket only client frames are masked. `sv[0]` is
    // handed over here, so this function closes only `sv[1]`.
    auto conn = cdp::WSConn::Over(osutil::UniqueFd(sv[0]), cdp::WSConn::Side::kServer);
    // The frame is larger than the requested send buffer, so sending it from the reading thread
    // could block forever with nobody draining the socket.
    std::thread writer([&] {
      size_t at = 0;
      while (at < frame.size()) {
        // `send` may take only part of the data, so `at` advances by what was accepted.
        // `MSG_NOSIGNAL` makes a closed peer an error return instead of a fatal SIGPIPE.
        const ssize_t k = ::send(sv[1], frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (k <= 0) break;
        at += static_cast<size_t>(k);
      }
    });
    // Reset before counting is switched on, so the number covers this round's read alone.
    largeAllocs = 0;
    counting = true;
    const auto t0 = Clock::now();
    auto m = conn->ReadMessage();
    const double ms = bench::msSince(t0);
    counting = false;
    writer.join();
    ::close(sv[1]);
    // Byte 27 is 'a' + 27 % 26 = 'b', which comes out right only if the payload was unmasked.
    if (!m || m->payload.size() != n || m->payload[27] != 'b') {
      fmt::print(stderr, "frame read failed\n");
      return 1;
    }
    best = std::min(best, ms);
    allocs = largeAllocs.load();
  }
  // 16 MiB is 16.78 million bytes, so a best round of 40 ms prints as about 419 MB/s. The time is
  // the fastest of five rounds, the allocation count that of the last.
  fmt::print("16 MiB masked frame from a socket pair: {:.0f} MB/s, {} payload allocation(s) (target at least 300 MB/s, one)\n",
             16.0 * 1.048576 / (best / 1000), allocs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int perThread = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rc = frameBench();
  // Runs even when the frame test failed; the OR keeps either failure in the exit status.
  rc |= browserBench(calls, perThread);
  return rc;
}
