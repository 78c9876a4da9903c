// The service's side of the reverse tunnel: the configuration each run
// reads, the refusal callback, and the renewal that makes a run reconnect.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "group/identity.h"
#include "jsx/jsx.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {
class Enroller;
}

namespace vesk::server {

struct GroupPart;
class RelayAdminState;

struct TunnelState {
  std::mutex mu;
  std::shared_ptr<std::stop_source> scope;        // guarded by mu; ends on renewal
  std::shared_ptr<tunnel::Ingress> ingress;       // set once the entries are open
  // Later parts' share of a refusal: the relay usage cache, the enrolment's
  // upgrade mark for a group id. Empty: not built.
  std::function<void()> dropUsage;
  std::function<void(const std::string& groupId)> upgradeRequired;
  // What /api/relay touches of later parts; empty: not built.
  std::function<jsx::Value()> enrollStatus;  // null when its state is empty
  std::function<void()> forgetEnroll;
  std::function<void()> clearOrgVoice;        // keeps the voice mode
  std::function<void()> updateStats;          // the statistics destination
  std::function<void(std::stop_token)> askAddr;
  std::function<void()> refreshIdentity;      // starts a task of its own

  // Built with the group (`BuildRelay`).
  std::shared_ptr<relay::Enroller> enroller;
  std::shared_ptr<RelayAdminState> admin;
  // The `relayAdmin` member of the group summary: the console's status for
  // the current binding.
  std::function<jsx::Value()> relayAdminStatus;
  // The background waits of claimed links; joined before the group goes.
  std::mutex waitsMu;
  std::vector<std::jthread> linkWaits;  // guarded by waitsMu
  ~TunnelState();
};

// The port the relay is asked to listen on: 0 (the relay chooses) for an
// enrolled host, a second-generation tunnel or a relay numbered above 99;
// else 20000 + 100 × number + slot.
int64_t RemotePort(int64_t slot, const group::Relay& relay, const group::Identity& identity);

std::pair<tunnel::Config, bool> Tunnel(GroupPart& s);
void TunnelRefused(GroupPart& s, const tunnel::Config& c);
// A new scope for the tunnel; the old one ends after the swap.
void RetryTunnel(GroupPart& s);

// GET and POST /api/relay (admin socket only), POST /api/relay/enroll, the
// group link steps and the relay admin console.
void InstallRelayRoutes(GroupPart& s);
// Step 12 of the construction: the enroller and the console binding of
// this data home, wired into the relay endpoints.
void BuildRelay(GroupPart& s);

}  // namespace vesk::server
