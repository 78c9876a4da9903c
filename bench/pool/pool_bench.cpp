// The profile pool and the local DevTools proxy.
//
//   pool_bench [calls=2000]
//
// `Pool::GetSummary` over the default profile and 50 created ones, each with
// its Manager (the overview asks for it on every frame), then on headless
// chromium (through tests/support/chromium-test.sh) sequential
// `Browser.getVersion` calls on the service's own connection (the browser's
// pipe) and through the proxy (a session of the client's own on that pipe).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "browser/pool.h"
#include "cdp/client.h"
#include "testkit/testkit.h"
#include "timing.h"

namespace {

using namespace vesk;
using bench::Clock;

Ctx within() { return Ctx::Background().WithTimeout(std::chrono::seconds(30)); }

Result<std::vector<double>> timeVersions(cdp::Client& client, int calls) {
  for (int i = 0; i < 100; ++i) (void)client.Call(within(), "", "Browser.getVersion");
  std::vector<double> times;
  times.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    TRY(client.Call(within(), "", "Browser.getVersion"));
    times.push_back(bench::msSince(t0));
  }
  return times;
}

Result<std::vector<double>> getVersions(const std::string& url, int calls) {
  auto client = TRY(cdp::Client::Dial(within(), url, {}, {}));
  auto times = timeVersions(*client, calls);
  (void)client->Close();
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  ::setenv("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH, 1);
  ::setenv("VESK_BROWSER_HEADLESS", "1", 1);
  ::unsetenv("VESK_BROWSER_CDP_WS");

  testkit::TempDir home;
  auto pool = browser::Pool::New({.home = home.path()}, 0, {.noSweep = true});
  for (int i = 0; i < 50; ++i) {
    auto made = pool->Create(fmt::format("profile {}", i));
    if (!made || !pool->Get(made->id)) {
      fmt::print(stderr, "create: {}\n", made ? "get failed" : made.error().message);
      return 1;
    }
  }
  constexpr int kSummaries = 100'000;
  size_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kSummaries; ++i) sink += pool->GetSummary().sessions.size();
  const double perCallUs = bench::msSince(t0) * 1000.0 / kSummaries;
  fmt::print("Pool summary over 51 managers: {:.2f} µs a call (target at most 20 µs)\n", perCallUs);
  if (sink != 0) return 1;  // no manager has sessions

  auto m = pool->Default();
  auto out = m->Connect(within(), {});
  if (!out) {
    fmt::print(stderr, "connect: {}\n", out.error->message);
    return 1;
  }
  auto proxy = m->EnsureProxy();
  if (!proxy) {
    fmt::print(stderr, "proxy: {}\n", proxy.error().message);
    return 1;
  }
  // The service's own connection: the browser has no address but its pipe.
  std::shared_ptr<cdp::Client> own;
  {
    auto& in = browser::internals(*m);
    std::lock_guard lock(in.mu);
    own = in.client;
  }
  auto viaDirect = timeVersions(*own, calls);
  auto viaProxy = getVersions(*proxy, calls);
  if (!viaDirect || !viaProxy) {
    fmt::print(stderr, "Browser.getVersion: {}\n", (!viaDirect ? viaDirect.error() : viaProxy.error()).message);
    return 1;
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  fmt::print("Browser.getVersion: on the pipe median {:.3f} ms (mean {:.3f}), through the proxy median {:.3f} ms "
             "(mean {:.3f}): {:.3f} ms more a call (target at most 0.3 ms)\n",
             bench::median(*viaDirect), mean(*viaDirect), bench::median(*viaProxy), mean(*viaProxy),
             mean(*viaProxy) - mean(*viaDirect));
  pool->Shutdown();
  return 0;
}
