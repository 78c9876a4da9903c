/*
 * Turns the host group's current binding into the configuration of a reverse tunnel run, reports
 * refused logins and makes a running tunnel reconnect. A configuration carries a stop token from
 * the scope shared in `s.tunnel`; replacing that scope under its mutex ends the runs configured
 * before, while later ones get a token of the new scope.
 */
#include "server/group/tunnel.h"

#include "base/log.h"
#include "server/group/part.h"
#include "server/group/reconcile.h"

namespace vesk::server {

int64_t RemotePort(int64_t slot, const group::Relay& relay, const group::Identity& identity) {
  if (identity.Valid()) return 0;
  if (relay.tunnel.protocol >= 2) return 0;
  return relay.Port(slot);  // 0 above relay number 99
}

namespace {
std::stop_token scopeOf(GroupPart& s) {
  std::lock_guard lock(s.tunnel.mu);
  if (!s.tunnel.scope) s.tunnel.scope = std::make_shared<std::stop_source>();
  return s.tunnel.scope->get_token();
}
}  // namespace

std::pair<tunnel::Config, bool> Tunnel(GroupPart& s) {
  // The token is taken before the binding is read, so a renewal that follows a change of binding
  // also stops a run holding the old one.
  tunnel::Config c{.group = scopeOf(s)};
  if (!s.hostGroup) return {c, false};
  group::Binding b = s.hostGroup->Binding();
  if (!b.relay) return {c, false};
  c.ingress = s.tunnel.ingress;
  c.relay = *b.relay;
  c.remotePort = RemotePort(s.hostGroup->Me().slot, *b.relay, b.identity);
  c.localPort = s.cfg ? s.cfg->TLSPort() : 7721;
  return {c, true};
}

void TunnelRefused(GroupPart& s, const tunnel::Config& c) {
  if (s.tunnel.dropUsage) s.tunnel.dropUsage();
  if (c.upgradeRequired) {
    if (s.tunnel.upgradeRequired && s.hostGroup) s.tunnel.upgradeRequired(s.hostGroup->GroupID());
    PokeOverview(s);  // the enrolment's state is shown there
    return;
  }
  Logf("远程服务器 {}:{} 拒绝了隧道登录（端口 {}），请确认主机公钥已在远程服务登记", c.relay.tunnel.host,
       c.relay.tunnel.port, c.remotePort);
}

void RetryTunnel(GroupPart& s) {
  std::shared_ptr<std::stop_source> old;
  {
    std::lock_guard lock(s.tunnel.mu);
    old = std::exchange(s.tunnel.scope, std::make_shared<std::stop_source>());
  }
  // Stop callbacks run on this thread, so the lock is released first.
  if (old) old->request_stop();
}

}  // namespace vesk::server
