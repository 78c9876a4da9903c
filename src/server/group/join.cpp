// Joining a host group from the service (see join.h).
#include "server/group/join_api.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "config/files.h"
#include "group/fields.h"
#include "server/group/direct_api.h"
#include "server/group/group_life.h"
#include "server/group/pairing_api.h"
#include "server/group/reconcile.h"
#include "server/state/overview.h"
#include "server/state/profile.h"
#include "tunnel/tunnel.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPushAccount = "push-account.json";
constexpr std::string_view kPushKey = "push-key.pem";

// Whatever the reason a file cannot be read, the caller gets nullopt, so a host without these
// files simply hands none over.
std::optional<std::string> readText(const std::string& path) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}


// `registerPeer`: the relay's JSON registration, else the plain-text one
// when the relay does not offer it.
Result<std::string> registerPeer(GroupPart& s, const relay::Context& ctx, const std::string& groupId,
                                 const std::string& hostId, int64_t slot, const std::string& key) {
  TRY(tunnel::EnsureKey());
  auto addr = relay::RegisterPeer(ctx, *s.hostGroup, groupId, hostId, slot, key);
  // Only the relay's "unsupported" answer leads to the plain-text registration; success and every
  // other error go back to the caller as they are.
  if (addr || !tunnel::Is(addr.error(), relay::errUnsupported())) return addr;
  // The first call takes time, and RelayRemote reads the relay of the current group. If the group
  // changed meanwhile, the fallback would register the peer with the wrong relay, so the first
  // error is returned instead.
  if (s.hostGroup->GroupID() != groupId) return addr;
  relay::Remote r = TRY(RelayRemote(s));
  return relay::RegisterPeer(ctx.Within(30s), r, config::Home(), slot, key);
}

// POST /group/join: a host joining through this one.
void groupJoin(GroupPart& s, Reply& x, const jsx::Object& body) {
  // An absent or empty code is refused before the code book is touched.
  if (!jsx::Truthy(body.Get("code"))) return x.Fail(403, kErrNoCode);
  // Only a join code admits a host; device codes never do.
  CodeUse use = s.pairing.codes.Use(body.Get("code"), [](std::string_view kind) { return kind == kCodeJoin; });
  if (use.status != 0) return x.Fail(use.status, use.message);
  // The document handed to the joiner carries this host's preferences.
  EnsureGroupProfile(s);
  EnsureGroupOrder(s);
  EnsureGroupPins(s);
  EnsureGroupGroups(s);
  EnsureGroupVoiceHotwords(s);
  EnsureGroupVoiceVault(s);

  // Taken before Accept and the registration, which may wait on the network; the steps after them
  // compare against it or pass it on, so that their result belongs to the group that admitted the
  // joiner.
  const std::string groupId = s.hostGroup->GroupID();
  group::AcceptReply r = s.hostGroup->Accept(body.Get("card"), jsx::Value(SharedConfig(s)));
  if (r.status == 200) {
    const std::string key = jsx::Str(body.Get("tunnelKey"));
    const std::string* id = jsx::Get(body.Get("card"), "id").AsString();
    // Without a key, a string id in the card or a relay, the registration is skipped and the
    // joiner is still admitted, only without an address in the reply.
    if (!key.empty() && id && s.hostGroup->Relay()) {
      // This error stands when the key line has the wrong format, so a malformed key ends in the
      // same log line as a failed registration. Neither changes the status 200.
      Result<std::string> addr = Fail(Code::kInvalid, "隧道公钥格式无效");
      if (relay::ValidTunnelKeyLine(key)) addr = registerPeer(s, relay::Context{.stop = x.r.gone}, groupId, *id, r.slot, key);
      if (!addr) {
        Log("代新主机登记隧道公钥失败（可由管理员手动登记）：" + addr.error().message);
      } else if (group::Addr(*addr)) {
        s.hostGroup->SetBoundAddr(groupId, *id, *addr);
        r.body.AsObject()->Set("addr", *addr);
      }
    }
    if (s.hostGroup->GroupID() == groupId) GrantHostApp(s, group::HostAppOf(body.Get("hostApp")));
    PublishOverview(s);
  }
  // Nothing was admitted: the joiner may send the same request again.
  if (r.status == 500) s.pairing.codes.GiveBack(use.code);
  x.Send(r.status, r.body);
}

// POST /api/group/join: this host joins the group a pairing string names.
void groupJoinAPI(GroupPart& s, ReqCtx& c) {
  if (FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentJoin);
  group::Group& g = *s.hostGroup;
  // A group of one host without a relay counts as not joined yet; a second host or a relay refuses
  // the request.
  if (g.Hosts().size() > 1 || g.Relay()) return c.x.Fail(409, "请先退出当前主机组");
  auto info = group::ParsePairInfo(c.str("info"));
  if (!info) return c.x.Fail(400, info.error());
  auto key = tunnel::EnsureKey();
  if (!key) return c.x.Fail(500, key.error());
  SyncOwnHostApp(s);
  RefreshDirect(s);
  // The device is looked up again by id, so that its stored record decides whether the requesting
  // app is the one handed to the group. Without a device, OwnHostApp picks from the store.
  auto joined = g.Join(*key, OwnHostApp(s, c.dev ? s.paired->Find(c.dev->id) : std::nullopt), *info);
  if (!joined) return c.x.Fail(409, joined.error());
  // Read after Join, because the relay comes with the joined group; none here means the group has
  // changed again.
  std::optional<group::Relay> relay = g.Relay();
  if (!relay) return c.x.Fail(409, "主机组已变更");
  auto line = tunnel::KeyLine(*relay, joined->slot);
  if (!line) return c.x.Fail(409, line.error());
  // A failure here does not undo the join: the reply then says registered false, and AskAddrPass
  // keeps asking while the name is empty.
  if (g.MyName().empty()) (void)AskAddr(s, relay::Context{.stop = c.x.r.gone});
  TriggerOrgVoiceSync(s);
  PublishOverview(s);
  const std::string host = g.MyName();
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"slot", joined->slot},
                          {"host", host},
                          {"hosts", s.group.hosts()},
                          {"tunnel", *line},
                          {"registered", !host.empty()}}));
}

void writeIfMissing(const std::string& name, const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  const std::string home = config::Home();
  const std::string path = home + "/" + name;
  std::error_code ec;
  // An existing file wins over the shared one. The call on the left fills ec, so a path whose
  // state cannot be read is left alone too.
  if (std::filesystem::exists(path, ec) || ec) return;
  Status st = config::MakeDirs(home);
  if (st) st = config::WriteFile(path, *text);
  // The settings come again with the group's next change.
  if (!st) Log("保存主机组共享设置失败：" + st.error().message);
}

}  // namespace

Result<relay::Remote> RelayRemote(GroupPart& s) {
  // A value that is unset, empty, not JSON or not an endpoint falls through to the group's own
  // tunnel.
  if (const char* v = std::getenv("VESK_UPDATE_RELAY"); v && *v)
    if (auto parsed = jsx::Decode(v))
      if (auto r = relay::RemoteOf(*parsed)) return *r;
  std::optional<group::Relay> relay = s.hostGroup ? s.hostGroup->Relay() : std::nullopt;
  if (!relay) return Fail(Code::kUnavailable, "尚未开通远程服务，无法检查更新");
  directnet::RouteAnswer route = directnet::Route(relay->tunnel.host);
  return relay::Remote{.Host = relay->tunnel.host,
                       .Port = relay->tunnel.port,
                       .User = relay->tunnel.user,
                       .HostKey = relay->tunnel.hostKey,
                       .Key = tunnel::KeyFile(),
                       .Target = route.address,
                       .Options = route.args};
}

Status AskAddr(GroupPart& s, const relay::Context& ctx) {
  // Remembered before the relay is asked, so that the address is stored under the group it was
  // asked for.
  const std::string groupId = s.hostGroup->GroupID();
  TRY(tunnel::EnsureKey());
  relay::Remote r = TRY(RelayRemote(s));
  std::string addr = TRY(relay::Addr(ctx.Within(30s), r, config::Home()));
  if (!group::Addr(addr)) return Fail(Code::kInvalid, "远程服务回的随机编号无效：" + jsx::Quote(addr));
  s.hostGroup->SetBoundAddr(groupId, s.hostGroup->ID(), addr);
  Invalidate(s);
  s.hooks->Poke();
  return {};
}

// Goes from cheap to costly: a stored name answers at once, a missing relay fails without any
// network use, and only then is the relay asked. The detailed error of that attempt is replaced by
// one general text.
Status EnsureRemote(GroupPart& s, const relay::Context& ctx) {
  if (!s.hostGroup) return Fail(Code::kUnavailable, "远程服务未开通：请使用邀请码开通或加入已有主机组");
  if (!s.hostGroup->MyName().empty()) return {};
  if (!s.hostGroup->Relay()) return Fail(Code::kUnavailable, "远程服务未开通：请使用邀请码开通或加入已有主机组");
  if (AskAddr(s, ctx)) return {};
  return Fail(Code::kUnavailable, "远程服务未就绪：尚未获取到本机地址，请确认隧道公钥已在远程服务登记");
}

void AskAddrPass(GroupPart& s, std::stop_token st, std::string& lastLogged) {
  if (!s.hostGroup || !s.hostGroup->Relay() || !s.hostGroup->MyName().empty()) return;
  if (Status ok = AskAddr(s, relay::Context{.stop = st}); !ok) {
    // With failures A, A, B the first and third are logged. A failure during a stop is not logged,
    // since the stop itself may have caused it.
    if (ok.error().message != lastLogged && !st.stop_requested()) {
      lastLogged = ok.error().message;
      Log("没问到这台主机的随机编号：" + lastLogged);
    }
  } else {
    Log("这台主机的地址：" + s.hostGroup->MyName());
  }
}

jsx::ObjectPtr SharedConfig(GroupPart& s) {
  const std::string home = config::Home();
  group::Shared shared{.pushAccount = readText(home + "/" + std::string(kPushAccount)),
                       .pushKey = readText(home + "/" + std::string(kPushKey)),
                       .hostApp = OwnHostApp(s)};
  GroupProfile p = s.profile->GroupSnapshot(true);
  if (!p.name.empty() || !p.avatar.empty()) shared.profile = jsx::Value(group::ToJSON(GroupRecord(p)));
  return group::ToJSON(shared);
}

void WriteShared(GroupPart& s, const group::Shared& shared) {
  writeIfMissing(std::string(kPushAccount), shared.pushAccount);
  writeIfMissing(std::string(kPushKey), shared.pushKey);

  group::Group& g = *s.hostGroup;
  const std::optional<group::Profile> joined = g.Profile();
  const GroupProfile given = LocalProfile(group::ProfileOf(shared.profile).value_or(group::Profile{}));
  // The profile in the group document wins when it has a name or an avatar. Otherwise a
  // handed-over avatar brings its whole profile, and a handed-over name alone is set only as the
  // invite name.
  if (joined && (!joined->name.empty() || !joined->avatar.empty())) {
    (void)s.profile->ReplaceWithRemote(LocalProfile(*joined), std::max<int64_t>(joined->updatedAt, 0));
  } else if (!given.avatar.empty()) {
    (void)s.profile->ReplaceWithRemote(given, std::max<int64_t>(given.updatedAt, 0));
  } else if (!given.name.empty()) {
    (void)s.profile->SetInviteName(given.name, true);
  }
  GrantHostApp(s, shared.hostApp);

  auto changed = [&] {
    Invalidate(s);
    s.hooks->Poke();
  };
  for (auto [record, pins] : {std::pair{g.Order(), false}, {g.Pins(), true}}) {
    // A record with stamp 0 and no entries is skipped; one with stamp 5 and no entries is still
    // inherited, as an empty list.
    if (!record || (record->updatedAt <= 0 && record->list.empty())) continue;
    auto took = pins ? s.order->InheritPins(record->list, record->updatedAt)
                     : s.order->Inherit(record->list, record->updatedAt);
    if (took.adopted) changed();
  }
  if (auto c = g.SessionGroups(); c && (c->updatedAt > 0 || !c->items.empty())) {
    if (s.groups->Inherit(LocalGroups(*c), c->updatedAt).adopted) changed();
  }
}

void OnJoined(GroupPart& s, const group::Shared& shared) {
  // The old group's state goes first; the tunnel key pair stays for the new one.
  ResetGroup(s, false);
  AdoptJoinedProfile(s, shared);
  AdoptJoinedVoiceHotwords(s);
  AdoptJoinedVoiceVault(s);
  WriteShared(s, shared);
}

void InstallJoin(GroupPart& s) {
  s.routes.SetHandler("POST", "/api/group/join", groupJoinAPI);
  s.openJoin = [](CorePart& core, Reply& x, const jsx::Object& body) {
    // The cast to a reference throws std::bad_cast if the core is not a GroupPart, so this handler
    // must be installed only on one.
    groupJoin(dynamic_cast<GroupPart&>(core), x, body);
  };
  // The callback keeps this pointer, so the part must outlive the tunnel's use of it.
  GroupPart* sp = &s;
  s.tunnel.askAddr = [sp](std::stop_token st) { (void)AskAddr(*sp, relay::Context{.stop = st}); };
}

void WireJoin(GroupPart& s) {
  if (s.hostGroup->ReadOnly()) return;
  GroupPart* sp = &s;
  s.hostGroup->SetOnJoin([sp](const group::Shared& shared) { OnJoined(*sp, shared); });
}

}  // namespace vesk::server
