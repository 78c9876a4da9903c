// The login check every signed-in request makes, as the request path makes
// it (`CheckLogin`: id, pin and desktop-app mark) beside the whole record
// it copied before (`Check`, then `PinOf` of the copy). The device carries
// a push registration, as a paired phone does.
//
//   devices_bench [--benchmark_repetitions=N ...]
#include <string>

#include <benchmark/benchmark.h>

#include "devices/crypto.h"
#include "devices/devices.h"
#include "devices/keys.h"
#include "testkit/testkit.h"

namespace {

using namespace vesk::devices;

struct Paired {
  vesk::testkit::TempDir root;
  std::unique_ptr<Devices> d = New(OpenStore(root / "home"));
  std::string token;
  Paired() {
    Device dev = **d->AddWithPlatform(vesk::jsx::Value(ToJSON(JWKFromKey(EcKey::Generate()))), "phone", {}, "");
    (void)d->SetPushTarget(dev.id, "fcm", std::string(150, 't'), "plain", "", "");
    token = d->Login(dev);
  }
};

void BM_CheckLogin(benchmark::State& state) {
  Paired p;
  for (auto _ : state) {
    auto facts = p.d->CheckLogin(p.token);
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_CheckLogin);

void BM_CheckThenPinOf(benchmark::State& state) {
  Paired p;
  for (auto _ : state) {
    auto dev = p.d->Check(p.token);
    std::string pin = PinOf(*dev);
    benchmark::DoNotOptimize(pin);
  }
}
BENCHMARK(BM_CheckThenPinOf);

}  // namespace

BENCHMARK_MAIN();
