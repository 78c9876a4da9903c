// What announcing a large group document costs: host 1 of a seeded group
// (in this process) seals a document of about 4 MiB for hosts 2 and 3, two
// real `vesk serve` behind the router that plays the relay, posts both at
// once and waits for their answers; each receiver opens, checks and merges
// it (and saves it the first time, when it is newer).
//
//   group_sync_load [rounds] [MiB]
//
// Prints the first announcement (the peers take the document) and the p50
// and p90 of the following ones (the peers find nothing newer).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "group/group.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 4;
  testkit::TempDir tmp;
  // Host 1 is this process; hosts 2 and 3 are services.
  e2e::VeskCli a, b, c;
  auto group = e2e::HostGroup::Make(tmp.path(), {&a, &b, &c});
  if (!group) return fmt::print(stderr, "{}\n", group.error().message), 1;
  e2e::HostGroup& services = **group;  // stops them at the end
  std::vector<testsupport::SeedHost> hosts = services.Seeds();
  services.Seed(hosts);

  // Host 1's copy is newer and carries a session order of `mib` MiB.
  {
    auto doc = jsx::Decode(testkit::ReadAll(hosts[0].home + "/group.json"));
    jsx::List ids;
    for (size_t bytes = 0; bytes < static_cast<size_t>(mib << 20);) {
      std::string id = fmt::format("019b{:08x}-7c3e-4a51-9d2f-{:012x}", ids.size(), ids.size() * 7919);
      bytes += id.size() + 3;
      ids.emplace_back(std::move(id));
    }
    doc->AsObject()->Set("order", jsx::Obj({{"list", std::move(ids)}, {"updatedAt", 1700000000001}}));
    doc->AsObject()->Set("v", 3);
    testkit::WriteAll(hosts[0].home + "/group.json", *jsx::MarshalIndent(*doc));
  }

  for (e2e::VeskCli* host : {&b, &c})
    if (auto started = services.Start(*host); !started)
      return fmt::print(stderr, "start failed: {}\n", started.error().message), 1;

  ::setenv("VESK_RELAY_DIAL", services.Router().Dial().c_str(), 1);
  auto g = group::Group::New(hosts[0].home, "desk");
  if (!g) return fmt::print(stderr, "{}\n", g.error().message), 1;
  const size_t docBytes = jsx::Marshal(jsx::Value(group::ToJSON((*g)->Snapshot())))->size();

  auto once = [&] {
    const auto t = Clock::now();
    (*g)->Announce(directnet::Context{}, false);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const double first = once();
  const std::string taken = testkit::ReadAll(hosts[1].home + "/group.json");
  if (taken.find("\"v\": 3") == std::string::npos) return fmt::print(stderr, "host 2 did not take the document\n"), 1;
  std::vector<double> steady;
  for (int i = 0; i < rounds; ++i) steady.push_back(once());
  fmt::print("document {:.2f} MiB to 2 peers: first (taken and saved) {:.1f} ms; then p50 {:.1f} ms p90 {:.1f} ms "
             "over {} rounds\n",
             static_cast<double>(docBytes) / (1 << 20), first, Pct(steady, 0.5), Pct(steady, 0.9), rounds);
  return 0;
}
