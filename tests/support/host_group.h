// Real `vesk` services as the hosts of one host group, behind the router
// that plays the relay's routing of host names. Each host is a `VeskCli` of
// the caller whose data home listens on free loopback ports, with a runtime
// folder of its own and `VESK_RELAY_DIAL` at the router.
//
//   VeskCli a, b, c;
//   auto g = HostGroup::Make(a.Root(), {&a, &b, &c}, "100").value();
//   auto seeds = g->Seeds();   // "desk", "studio", "lab"
//   g->Seed(seeds);            // one group in every home, each routed
//   ASSERT_TRUE(g->StartAll());
//   ... HostGroup::Admin(a, "GET", "/h/2/api/sessions") ...
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localipc/localipc.h"
#include "support/group_seed.h"
#include "support/relay_router.h"

namespace vesk::e2e {

class VeskCli;

class HostGroup {
 public:
  // Starts the router, its routes file in `dir`, and readies every one of
  // `hosts` (the caller's, which outlive the group); `tick`, unless empty,
  // is their `VESK_TEST_TICK`.
  [[nodiscard]] static Result<std::unique_ptr<HostGroup>> Make(const std::string& dir, std::vector<VeskCli*> hosts,
                                                               std::string_view tick = {});
  // `StopAll`, then the router ends.
  ~HostGroup();
  HostGroup(const HostGroup&) = delete;
  HostGroup& operator=(const HostGroup&) = delete;

  // One seed per host, in order: ids "aaaa0001", "bbbb0002", ..., slots
  // from 1, relay addresses "aaaaaaaaa1", "bbbbbbbbb2", ..., names "desk",
  // "studio", "lab" (then "host4", ...).
  std::vector<testsupport::SeedHost> Seeds() const;
  // Writes `seeds` into their homes (`testsupport::SeedGroup`) and routes
  // the relay name of each seed whose home is one of the hosts to that
  // host's TLS entry.
  void Seed(std::vector<testsupport::SeedHost>& seeds);
  // Sends connections for `name` to `port` from now on.
  void Route(const std::string& name, int port);
  const testsupport::RelayRouter& Router() const { return *router_; }
  // Ends the router: the relay is gone for every host.
  void EndRouter() { router_.reset(); }

  // `vesk start` in the home of `host` within `limit`; fails with what it
  // wrote to standard error unless it exits 0.
  [[nodiscard]] Status Start(const VeskCli& host, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // `Start` of every host in order; the first failure.
  [[nodiscard]] Status StartAll();
  // `vesk stop` in every home.
  void StopAll();

  // The ports of `host`'s config.json.
  static int Port(const VeskCli& host);
  static int TLSPort(const VeskCli& host);
  // One request on the admin socket of `host`.
  [[nodiscard]] static Result<localipc::Response> Admin(const VeskCli& host, std::string method, std::string target,
                                                        std::string body = {},
                                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  HostGroup() = default;
  std::vector<VeskCli*> hosts_;
  std::unique_ptr<testsupport::RelayRouter> router_;
};

}  // namespace vesk::e2e
