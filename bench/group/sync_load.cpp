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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "group/group.h"
#include "osutil/procgroup.h"
#include "support/group_seed.h"
#include "support/relay_router.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool Up(int port) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 4;
  testkit::TempDir tmp;
  std::vector<testsupport::SeedHost> hosts = {
      {.home = tmp / "a", .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
      {.home = tmp / "b", .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"},
      {.home = tmp / "c", .id = "cccc0003", .slot = 3, .addr = "ccccccccc3", .name = "lab"}};
  testsupport::SeedGroup(hosts);

  // Host 1's copy is newer and carries a session order of `mib` MiB.
  {
    auto doc = jsx::Decode(testkit::ReadAll(tmp / "a/group.json"));
    jsx::List ids;
    for (size_t bytes = 0; bytes < static_cast<size_t>(mib << 20);) {
      std::string id = fmt::format("019b{:08x}-7c3e-4a51-9d2f-{:012x}", ids.size(), ids.size() * 7919);
      bytes += id.size() + 3;
      ids.emplace_back(std::move(id));
    }
    doc->AsObject()->Set("order", jsx::Obj({{"list", std::move(ids)}, {"updatedAt", 1700000000001}}));
    doc->AsObject()->Set("v", 3);
    testkit::WriteAll(tmp / "a/group.json", *jsx::MarshalIndent(*doc));
  }

  auto router = testsupport::RelayRouter::Start(tmp.path());
  if (!router) return fmt::print(stderr, "{}\n", router.error().message), 1;
  std::vector<std::unique_ptr<osutil::ProcGroup>> serves;
  std::vector<int> ports;
  for (size_t i = 1; i < hosts.size(); ++i) {
    const int port = testkit::FreePort(), tls = testkit::FreePort();
    ports.push_back(port);
    testkit::WriteAll(hosts[i].home + "/config.json",
                      fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})", port, tls));
    (*router)->Route(hosts[i].addr + ".relay.test", tls);
    std::vector<std::string> env = osutil::Environ();
    osutil::SetEnv(env, "VESK_HOME", hosts[i].home);
    osutil::SetEnv(env, "VESK_RELAY_DIAL", (*router)->Dial());
    osutil::SetEnv(env, "XDG_RUNTIME_DIR", tmp.path());
    auto serve = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
    if (!serve) return fmt::print(stderr, "start failed\n"), 1;
    serves.push_back(std::move(*serve));
  }
  for (int i = 0; i < 400 && !std::all_of(ports.begin(), ports.end(), Up); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ::setenv("VESK_RELAY_DIAL", (*router)->Dial().c_str(), 1);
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
