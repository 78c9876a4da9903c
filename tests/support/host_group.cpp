/*
 * Drives several `vesk` services through their command line as one group behind a shared router.
 * `Make` readies the homes, `Seed` writes the group and its routes, and only then should the
 * services start. The hosts belong to the caller and are used up to the destructor, which stops
 * them.
 */
#include "support/host_group.h"

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

// Reads the file anew on each call, so a changed port is seen; a config that does not decode gives
// 0.
int configInt(const VeskCli& host, std::string_view key) {
  auto cfg = jsx::Decode(testkit::ReadAll(host.Home() + "/config.json"));
  return cfg ? static_cast<int>(jsx::Num(jsx::Get(*cfg, key))) : 0;
}

}  // namespace

Result<std::unique_ptr<HostGroup>> HostGroup::Make(const std::string& dir, std::vector<VeskCli*> hosts,
                                                   std::string_view tick) {
  std::unique_ptr<HostGroup> g(new HostGroup());
  // The router comes first because the hosts are given its dial address. If it fails, `hosts_` is
  // still empty and the destructor stops nothing.
  g->router_ = TRY(testsupport::RelayRouter::Start(dir));
  g->hosts_ = std::move(hosts);
  for (VeskCli* h : g->hosts_) {
    UseFreePorts(h->Home());
    UseOwnRuntimeDir(*h);
    h->SetEnv("VESK_RELAY_DIAL", g->router_->Dial());
    if (!tick.empty()) h->SetEnv("VESK_TEST_TICK", std::string(tick));
  }
  return g;
}

// Runs before the members are destroyed, so the router, unless ended earlier, is still there while
// the services stop.
HostGroup::~HostGroup() { StopAll(); }

std::vector<testsupport::SeedHost> HostGroup::Seeds() const {
  static constexpr const char* kNames[] = {"desk", "studio", "lab"};
  std::vector<testsupport::SeedHost> out;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    // The second host gets letter 'b' and slot 2: id "bbbb0002", address "bbbbbbbbb2", name
    // "studio". Ids are hex digits up to the sixth host, and addresses have ten characters up to
    // the ninth.
    const char letter = static_cast<char>('a' + i);
    const int slot = static_cast<int>(i) + 1;
    out.push_back({.home = hosts_[i]->Home(),
                   .id = fmt::format("{}{:04d}", std::string(4, letter), slot),
                   .slot = slot,
                   .addr = fmt::format("{}{}", std::string(9, letter), slot),
                   .name = i < std::size(kNames) ? kNames[i] : fmt::format("host{}", slot)});
  }
  return out;
}

void HostGroup::Seed(std::vector<testsupport::SeedHost>& seeds) {
  testsupport::SeedGroup(seeds);
  // Hosts are matched by home. The TLS port is taken from config.json now, so a later change there
  // needs a new `Route`.
  for (const testsupport::SeedHost& s : seeds)
    for (VeskCli* h : hosts_)
      if (h->Home() == s.home) Route(s.addr + "." + testsupport::kSeedDomain, TLSPort(*h));
}

void HostGroup::Route(const std::string& name, int port) { router_->Route(name, port); }

Status HostGroup::Start(const VeskCli& host, std::chrono::milliseconds limit) {
  CliResult r = TRY(host.Run({"start"}, {.timeout = limit}));
  // `vesk start` says why on standard output, with the log's tail.
  if (r.code != 0) return Fail(Code::kUnknown, fmt::format("vesk start exited {}: {}{}", r.code, r.out, r.err));
  return {};
}

Status HostGroup::StartAll() {
  // Hosts started before a failure keep running until `StopAll`.
  for (VeskCli* h : hosts_) TRY(Start(*h));
  return {};
}

void HostGroup::StopAll() {
  // Results are dropped so that one failing stop does not keep the others from being stopped.
  for (VeskCli* h : hosts_) (void)h->Run({"stop"});
}

int HostGroup::Port(const VeskCli& host) { return configInt(host, "port"); }
int HostGroup::TLSPort(const VeskCli& host) { return configInt(host, "tlsPort"); }

Result<localipc::Response> HostGroup::Admin(const VeskCli& host, std::string method, std::string target,
                                            std::string body, std::chrono::milliseconds limit) {
  return localipc::CallEndpoint(host.Root() + "/run/" + localipc::SocketName(host.Home()),
                                {.method = std::move(method), .target = std::move(target), .body = std::move(body)},
                                {.deadline = localipc::After(limit)});
}

}  // namespace vesk::e2e
