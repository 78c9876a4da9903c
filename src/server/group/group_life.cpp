/*
 * Connects the host group to the rest of the service: it answers the group endpoints, brings local
 * stores into line after a change and clears them when the group is left. WireGroupLife starts
 * this by opening a group life, reconciling once and registering callbacks that repeat the work
 * later. A group life is a stop source under groupLifeMu; renewing it replaces the source and
 * stops the old one, which ends work holding its tokens. The announcing loop and RaiseResync share
 * one flag under life.mu.
 */
#include "server/group/group_life.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/safe.h"
#include "config/config.h"
#include "group/group.h"
#include "relay/relay.h"
#include "server/group/direct_api.h"
#include "server/group/group_gates.h"
#include "server/group/pairing_api.h"
#include "server/group/part.h"
#include "server/group/reconcile.h"
#include "server/group/relay_admin.h"
#include "server/group/revoke.h"
#include "server/group/tunnel.h"
#include "server/group/voice_vault.h"
#include "server/state/overview.h"
#include "server/state/profile.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// A missing file counts as removed, so a reset can be repeated without log noise. Only the file
// name is logged, not its directory.
void removeFile(const std::string& path, std::string_view prefix) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    Log(std::string(prefix) + std::filesystem::path(path).filename().string() + "：" + std::strerror(errno));
}

// One reply of POST /group/sync, before any login: the envelope checks
// itself.
void groupSync(GroupPart& s, Reply& x, jsx::ObjectPtr body) {
  group::SyncAnswer a = s.hostGroup->Receive(group::EnvelopeOf(jsx::Value(std::move(body))));
  // An absent value goes out as JSON null, so the reply still has a body.
  x.Send(a.status, a.value.IsAbsent() ? jsx::Value(nullptr) : a.value);
  // This host's addresses go out again with the document it now holds.
  if (a.status == 200) Safe("刷新直连地址", [&] { RefreshDirect(s); });
}

jsx::Value groupSummary(GroupPart& s) {
  group::Group& g = *s.hostGroup;
  // One copy serves the group id, identity and relay, which therefore belong together; the hosts
  // and `me` are asked for separately.
  const group::Binding b = g.Binding();
  auto o = jsx::NewObject();
  // Before the device gate is wired the callback is empty; the member is then an empty list rather
  // than missing.
  o->Set("devices", s.devices.list ? s.devices.list() : jsx::List{});
  jsx::List direct;
  for (const group::DirectHostStatus& d : g.DirectStatus()) direct.emplace_back(group::ToJSON(d));
  o->Set("direct", std::move(direct));
  if (!b.groupId.empty()) o->Set("groupId", b.groupId);
  jsx::List hosts;
  for (const group::Listed& h : g.Hosts()) hosts.emplace_back(group::ToJSON(h));
  o->Set("hosts", std::move(hosts));
  o->Set("identity", group::ToJSON(b.identity));
  o->Set("me", group::ToJSON(g.Me()));
  if (b.relay) {
    auto relay = jsx::NewObject();
    if (!b.relay->domain.empty()) relay->Set("domain", b.relay->domain);
    if (!b.relay->tenant.empty()) relay->Set("account", b.relay->tenant);
    // A local identity names the organisation of the voice credential.
    std::string orgId, orgName;
    // An "org" identity supplies its own id and name. A "local" one borrows those of the voice
    // service if there is one. Otherwise both stay empty and are left out of the relay object.
    if (b.identity.kind == "org") {
      orgId = b.identity.orgId.value_or("");
      orgName = b.identity.orgName;
    } else if (b.identity.kind == "local" && s.voiceService) {
      const voice::PublicConfig v = s.voiceService->Public();
      orgId = v.orgId;
      orgName = v.orgName;
    }
    if (!orgId.empty()) relay->Set("orgId", orgId);
    if (!orgName.empty()) relay->Set("orgName", orgName);
    o->Set("relay", std::move(relay));
  }
  o->Set("relayAdmin", s.tunnel.relayAdminStatus ? s.tunnel.relayAdminStatus()
                                                 : jsx::Value(jsx::Obj({{"enabled", false}, {"authenticated", false}})));
  return jsx::Value(std::move(o));
}

void groupAPI(GroupPart& s, ReqCtx& c) {
  if (!s.hostGroup) return c.x.Fail(503, "主机组未初始化");
  c.x.Send(200, groupSummary(s));
}

// Serves both endpoints, told apart by the path: anything other than /api/host/remove is treated
// as a rename.
void hostEdit(GroupPart& s, ReqCtx& c) {
  if (!s.hostGroup) return c.x.Fail(503, "主机组未初始化");
  group::Group& g = *s.hostGroup;
  const std::string id = c.str("id");
  const bool remove = c.path == "/api/host/remove";
  if (remove && g.Hosts().size() < 2) {
    // The last host may be removed only when the request did not come through the remote entry,
    // names this very host and a relay is configured. A lone host without a relay therefore gets
    // 409 even for its own id.
    const bool lone = c.entry != Entry::kRemote && id == g.ID() && g.Relay().has_value();
    if (!lone) return c.x.Fail(409, "仅剩一台电脑，无法移除");
  }
  auto reply = jsx::Obj({{"ok", true}});
  Result<std::pair<std::string, bool>> done;
  if (!remove) {
    done = g.RenameHost(id, c.get("name"));
  } else {
    const group::Binding b = g.Binding();
    // The relay is asked only for a removal that will take place: one
    // refused afterwards would leave a member revoked there.
    if (!g.Removable(id)) return c.x.Fail(404, "未找到该电脑");
    if (b.relay && b.identity.Valid()) {
      // A failed revocation does not stop the removal; it only adds a warning to the successful
      // reply.
      Status st = relay::RevokeHost(relay::Context{.stop = c.x.r.gone}, b.groupId, id, b.identity.revision, *b.relay);
      if (!st) reply->Set("warning", "远程服务未确认撤销，请在原主机组核验隧道和语音权限");
    }
    // The relay call takes time, and this host may have changed group meanwhile. Comparing with
    // the id read before the call keeps the removal from reaching into another group.
    if (g.GroupID() != b.groupId) return c.x.Fail(409, "主机组已变更");
    done = g.RemoveHost(id);
  }
  if (!done) return c.x.Fail(500, done.error());
  // The second member is false when no host had this id, which is a 404 and not an error of the
  // group.
  if (!done->second) return c.x.Fail(404, "未找到该电脑");
  PokeOverview(s);
  reply->Set("name", done->first);
  c.x.Send(200, jsx::Value(std::move(reply)));
}

}  // namespace

void RaiseResync(GroupPart& s) {
  std::lock_guard lock(s.life.mu);
  // Set under the mutex the loop waits with, so a call between its check and its sleep is not
  // lost.
  s.life.resync = true;
  s.life.cv.notify_all();
}

std::stop_token GroupContext(GroupPart& s) {
  std::lock_guard lock(s.groupLifeMu);
  // Created on demand, so a caller that asks before the first renewal still gets a live token.
  if (!s.groupLife) s.groupLife = std::make_shared<std::stop_source>();
  return s.groupLife->get_token();
}

void RenewGroupLife(GroupPart& s) {
  std::shared_ptr<std::stop_source> old;
  {
    std::lock_guard lock(s.groupLifeMu);
    old = std::exchange(s.groupLife, std::make_shared<std::stop_source>());
  }
  // Stop callbacks run inside request_stop, so it is called without the lock: one that asked for
  // GroupContext would otherwise deadlock. By now such a caller gets the new life.
  if (old) old->request_stop();
  // The tunnel's scope belongs to the group life: it reconnects with the
  // configuration of the group now current.
  RetryTunnel(s);
}

void ResetGroup(GroupPart& s, bool dropTunnelKeys) {
  const std::string home = config::Home();
  // The old life ends first, so that its work is told to stop before the stores are cleared.
  RenewGroupLife(s);
  // Devices paired for the old group go with it.
  if (s.paired && s.hostGroup) s.paired->BindGroup(s.hostGroup->GroupID());
  if (s.tunnel.updateStats) s.tunnel.updateStats();
  if (s.life.cancelVoiceStreams) s.life.cancelVoiceStreams();
  if (s.life.clearTickets) s.life.clearTickets();
  if (s.hostGroup) s.hostGroup->ResetDirectCache();
  s.relay.CloseIdle();
  s.relayLong.CloseIdle();
  s.pairing.codes.DropPending();
  if (s.tunnel.forgetEnroll) s.tunnel.forgetEnroll();
  if (s.tunnel.admin)
    if (Status st = s.tunnel.admin->forget(); !st) Log("清除管理后台绑定失败：" + st.error().message);

  // Logs and carries on, so one store that fails does not keep the next from being reset.
  auto failed = [](const Status& st) {
    if (!st) Log("清空原主机组配置失败：" + st.error().message);
  };
  if (s.profile) failed(s.profile->ResetGroup());
  if (s.order) failed(s.order->ResetGroup());
  if (s.groups) failed(s.groups->ResetGroup());
  if (s.life.resetVoice) failed(s.life.resetVoice());
  std::error_code ec;
  // The error_code form reports failures through `ec`, and a directory that does not exist is not
  // one of them.
  std::filesystem::remove_all(home + "/avatars", ec);
  if (ec) Log("清空原主机组配置失败：" + ec.message());

  constexpr std::string_view kCreds = "清理原主机组凭据失败：";
  removeFile(home + "/push-account.json", kCreds);
  removeFile(home + "/push-key.pem", kCreds);
  if (dropTunnelKeys) {
    removeFile(home + "/tunnel-key", kCreds);
    removeFile(home + "/tunnel-key.pub", kCreds);
  }
  PokeOverview(s);
}

void WireGroupLife(GroupPart& s) {
  RenewGroupLife(s);
  WireReconcile(s);
  if (!s.hostGroup || s.hostGroup->ReadOnly()) return;
  GroupPart* sp = &s;
  // A device store left from another group: what that group kept goes too.
  if (s.paired && s.paired->BindGroup(s.hostGroup->GroupID())) ResetGroup(s, !s.hostGroup->Relay());
  if (s.paired) {
    SyncOwnHostApp(s);
    ReconcileGroupHostApps(s);
    ReconcileGroupRevokedDevices(s);
  }
  // These run once directly, because the change callback is registered further down and reports
  // only later changes.
  ReconcileGroupRecords(s);
  ReconcileGroupVoiceVault(s);
  EnforceVoiceIdentity(s);
  s.group.sync = [sp](Reply& x, jsx::ObjectPtr body) { groupSync(*sp, x, std::move(body)); };
  s.group.syncSender = [sp](std::string_view id) { return sp->hostGroup->KnownSender(id); };
  // Leaving a group drops the tunnel keys as well, unlike the reset above, which depends on the
  // relay.
  s.hostGroup->SetOnLeave([sp] { ResetGroup(*sp, true); });
  s.hostGroup->SetOnChange([sp] {
    if (sp->paired) {
      ReconcileGroupHostApps(*sp);
      ReconcileGroupRevokedDevices(*sp);
    }
    ReconcileGroupRecords(*sp);
    ReconcileGroupVoiceVault(*sp);
    EnforceVoiceIdentity(*sp);
    Invalidate(*sp);
  });
}

void WatchGroupAccess(GroupPart& s, std::stop_token st) {
  if (!s.hostGroup || s.hostGroup->ReadOnly()) return;
  while (!st.stop_requested()) {
    // A lone host announces nothing but keeps looping, so it starts once a second host appears.
    if (s.hostGroup->Hosts().size() > 1) s.hostGroup->Announce(directnet::Context{.stop = st}, true);
    std::unique_lock lock(s.life.mu);
    // Returns on the flag, the timeout or a stop request. A raise that came during Announce is
    // still in the flag, so the wait ends at once and another round follows.
    s.life.cv.wait_for(lock, st, config::Tick(30s), [&] { return s.life.resync; });
    s.life.resync = false;
  }
}

void InstallGroupRoutes(GroupPart& s) {
  s.routes.SetHandler("GET", "/api/group", groupAPI);
  s.routes.SetHandler("POST", "/api/host/rename", hostEdit);
  s.routes.SetHandler("POST", "/api/host/remove", hostEdit);
}

}  // namespace vesk::server
