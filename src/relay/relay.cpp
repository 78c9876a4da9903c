#include "relay/relay.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "devices/crypto.h"
#include "devices/devices.h"
#include "group/fields.h"
#include "group/group.h"
#include "tunnel/tunnel.h"
#include "tunnel/wire.h"

namespace vesk::relay {

using namespace std::chrono_literals;

Error errUnsupported() { return Error(Code::kUnsupported, "远程服务器暂不支持此操作"); }
Error errGroupChanged() { return Error(Code::kExists, "主机组登记已变更，请重新核对"); }
Error errUsageDenied() { return Error(Code::kPermission, "无权查询用量"); }

namespace {

constexpr size_t kMaxReply = 16384;
constexpr int kUnsupportedExit = 4;

// The members every reply shares; `decoded` is false for a reply that is too
// long, not a JSON object, or has a member of the wrong kind.
struct Envelope {
  bool decoded = false;
  std::optional<bool> ok;
  int64_t status = 0;
  std::string code, error;
};

Envelope envelopeOf(std::string_view out) {
  Envelope e;
  if (out.size() > kMaxReply) return e;
  auto v = jsx::Decode(out);
  if (!v || !v->AsObject()) return e;
  const jsx::Object& o = *v->AsObject();
  group::fields::Reader r(o);
  if (const bool* b = o.Get("ok").AsBool()) e.ok = *b;
  else if (!o.Get("ok").IsAbsent()) r.Fail();
  r.Integer("status", e.status);
  r.Text("code", e.code);
  r.Text("error", e.error);
  e.decoded = r.ok();
  return e;
}

bool isAddr(std::string_view s) { return group::Addr(s); }

Status decodeInto(const jsx::Value& v, std::optional<group::Identity>& out, std::string_view key) {
  const jsx::Value& m = jsx::Get(v, key);
  if (m.IsAbsent()) return {};
  auto id = group::IdentityOf(m);
  if (!id) return Fail(Code::kInvalid, fmt::format("json: cannot decode member {}", key));
  out = std::move(*id);
  return {};
}

}  // namespace

std::string requestID() { return devices::RandomHex(16); }

jsx::ObjectPtr ToJSON(const LinkRequest& r) {
  auto o = jsx::Obj({{"requestId", r.requestId}, {"revision", r.revision}, {"groupId", r.groupId}, {"hostId", r.hostId}});
  if (r.slot != 0) o->Set("slot", r.slot);
  if (!r.name.empty()) o->Set("name", r.name);
  if (!r.credential.empty()) o->Set("credential", r.credential);
  if (!r.claimId.empty()) o->Set("claimId", r.claimId);
  if (!r.fingerprint.empty()) o->Set("fingerprint", r.fingerprint);
  if (!r.invite.empty()) o->Set("invite", r.invite);
  return o;
}

Result<Answer> AnswerOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return Fail(Code::kInvalid, "json: reply is not an object");
  Answer a;
  group::fields::Reader r(*o);
  r.Text("hostId", a.hostId);
  r.Text("account", a.account);
  r.Text("groupId", a.groupId);
  r.Text("code", a.code);
  r.Bool("ok", a.ok);
  r.Integer("slot", a.slot);
  r.Text("addr", a.addr);
  r.Text("name", a.name);
  r.Text("error", a.error);
  r.Integer("status", a.status);
  if (!r.ok()) return Fail(Code::kInvalid, "json: reply member of the wrong kind");
  TRY(decodeInto(v, a.identity, "identity"));
  if (const jsx::Value& rel = o->Get("relay"); !rel.IsAbsent()) {
    a.relay = group::RelayOf(rel);
    if (!a.relay) return Fail(Code::kInvalid, "json: cannot decode member relay");
  }
  return a;
}

Status command(const Context& ctx, std::string_view word, const jsx::Value* request, const ResultDecoder& result,
               const group::Tunnel& t) {
  // While a system ssh program stands in, only enrolment and the voice token use it.
  if (!voiceStubProgram().empty()) return Fail(errUnsupported());
  std::optional<std::string> input;
  if (request) input = jsx::EscapeHTML(TRY(jsx::Marshal(*request))) + "\n";

  tunnel::SSHOptions o{.Host = t.host, .Port = t.port, .User = t.user, .HostKey = t.hostKey};
  tunnel::ExecResult r = tunnel::Exec(ctx.Within(10s), o, word, input ? std::optional<std::string_view>(*input) : std::nullopt);
  const Envelope e = envelopeOf(r.out);
  const std::optional<Error> session = r.error ? std::nullopt : std::optional<Error>(r.error.error());

  if ((session && tunnel::Is(*session, tunnel::errUpgradeRequired())) || (e.decoded && e.status == 426) ||
      tunnel::UpgradeRequired(e.code + " " + e.error + " " + r.err))
    return Fail(tunnel::errUpgradeRequired());
  if (r.status == kUnsupportedExit) return Fail(errUnsupported());
  if (word == "usage-get" &&
      ((e.decoded && e.status == 403) ||
       (session && (tunnel::Is(*session, tunnel::errAuthDenied()) || tunnel::Is(*session, tunnel::errHostKeyMismatch())))))
    return Fail(errUsageDenied());
  if (e.decoded && e.status == 409) return Fail(errGroupChanged());
  if (session) return Fail(*session);
  if (e.decoded && e.ok.value_or(true) && e.error.empty() && e.status < 400) {
    if (result) return result(TRY(jsx::Decode(r.out)));
    if (e.ok) return {};
    return Fail(Code::kInvalid, "远程服务未确认请求");
  }
  return Fail(Code::kInvalid, "远程服务拒绝请求或响应无效");
}

Result<group::Identity> FetchIdentity(const Context& ctx, std::string_view groupId, const group::Relay& relay) {
  TRY(relay.Check());
  group::Identity id;
  std::string gotGroup, account;
  TRY(command(ctx, "identity", nullptr, [&](const jsx::Value& v) -> Status {
    const jsx::Object& o = *v.AsObject();
    group::fields::Reader r(o);
    r.Text("groupId", gotGroup);
    r.Text("account", account);
    if (!r.ok()) return Fail(Code::kInvalid, "json: reply member of the wrong kind");
    // A nested identity replaces the top-level members entirely.
    const jsx::Value& nested = o.Get("identity");
    auto parsed = group::IdentityOf(nested.IsAbsent() ? v : nested);
    if (!parsed) return Fail(Code::kInvalid, "json: cannot decode the identity");
    id = std::move(*parsed);
    return {};
  }, relay.tunnel));
  if (groupId.empty() || gotGroup != groupId || !(account.empty() || account == relay.tenant) || !id.Valid())
    return Fail(Code::kInvalid, "远程服务返回的主机组身份不符");
  return id;
}

Result<Capabilities> FetchCapabilities(const Context& ctx, std::string_view instanceId, const group::Relay& relay) {
  Capabilities c;
  TRY(command(ctx, "capabilities", nullptr, [&](const jsx::Value& v) -> Status {
    const jsx::Object& o = *v.AsObject();
    group::fields::Reader r(o);
    r.Integer("v", c.v);
    r.Text("instanceId", c.instanceId);
    r.Integer("ttl", c.ttl);
    r.Integer("statsV", c.statsV);
    r.Integer("featureV", c.featureV);
    r.Integer("usageV", c.usageV);
    if (const jsx::Value& urls = o.Get("stunUrls"); !urls.IsAbsent()) {
      const jsx::List* l = urls.AsList();
      if (!l) r.Fail();
      for (const jsx::Value& u : l ? *l : jsx::List{}) {
        if (const std::string* s = u.AsString()) c.stunUrls.push_back(*s);
        else r.Fail();
      }
    }
    if (!r.ok()) return Fail(Code::kInvalid, "json: reply member of the wrong kind");
    return {};
  }, relay.tunnel));
  if (c.v != 2 || instanceId.empty() || c.instanceId != instanceId || c.ttl < 1)
    return Fail(Code::kInvalid, "远程服务能力与当前实例不符");
  // Only the relay's own STUN address is kept.
  const std::string own = "stun:relay." + relay.domain + ":3478";
  const bool listed = std::find(c.stunUrls.begin(), c.stunUrls.end(), own) != c.stunUrls.end();
  c.stunUrls.clear();
  if (listed) c.stunUrls.push_back(own);
  return c;
}

std::optional<std::string> TunnelKeyBase64(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < line.size() && words.size() < 2;) {
    while (i < line.size() && jsx::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !jsx::IsSpace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() < 2 || words[0] != "ssh-ed25519") return std::nullopt;
  auto key = tunnel::ParseHostKey(fmt::format("ssh-ed25519 {}", words[1]));
  // Re-encoded, the key must give the very text: no stray bits or padding.
  if (!key || tunnel::wire::Base64(key->blob) != words[1]) return std::nullopt;
  return std::string(words[1]);
}

bool ValidTunnelKeyLine(std::string_view line) {
  auto b64 = TunnelKeyBase64(line);
  return b64 && line == "ssh-ed25519 " + *b64;
}

Error ErrTunnelKeyLine() { return Error(Code::kInvalid, "隧道公钥格式无效"); }

Result<std::string> RegisterPeer(const Context& ctx, group::Group& g, std::string_view groupId, std::string_view hostId,
                                 int64_t slot, std::string_view key) {
  const std::optional<std::string> b64 = TunnelKeyBase64(key);
  if (!b64) return Fail(ErrTunnelKeyLine());
  const std::string line = "ssh-ed25519 " + *b64;
  group::Binding b = g.Binding();
  if (b.groupId != groupId || !b.relay) return Fail(errGroupChanged());
  if (!b.identity.Valid() && b.relay->tunnel.protocol < 2) return Fail(errUnsupported());
  group::Identity fresh = TRY(FetchIdentity(ctx, groupId, *b.relay));
  TRY(g.SetIdentity(groupId, *b.relay, fresh));

  jsx::Value req(jsx::Obj({{"groupId", groupId}, {"hostId", hostId}, {"key", line}, {"revision", fresh.revision},
                           {"slot", slot}}));
  Answer a;
  TRY(command(ctx, "register", &req, [&](const jsx::Value& v) -> Status {
    a = TRY(AnswerOf(v));
    return {};
  }, b.relay->tunnel));
  if (a.ok && a.groupId == groupId && a.hostId == hostId && a.slot == slot && isAddr(a.addr) &&
      a.account == b.relay->tenant && a.identity && a.identity->SameOwner(fresh)) {
    TRY(g.SetIdentity(groupId, *b.relay, *a.identity));
    return a.addr;
  }
  return Fail(errGroupChanged());
}

Status SyncDevices(const Context& ctx, group::Group& g, devices::Devices& d) {
  group::Binding b = g.Binding();
  if (!b.relay || !b.identity.Valid()) return {};
  group::Me me = g.Me();
  auto list = d.RelayDevices(b.groupId);
  if (!list) return {};
  jsx::List devs;
  for (const devices::RelayDevice& r : *list)
    devs.push_back(jsx::Obj({{"deviceId", r.deviceId}, {"name", r.name}, {"platform", r.platform},
                             {"fingerprint", r.fingerprint}}));
  auto send = [&](int64_t revision) {
    jsx::Value req(jsx::Obj({{"devices", devs}, {"groupId", b.groupId}, {"hostId", me.id}, {"revision", revision},
                             {"slot", me.slot}}));
    return command(ctx, "devices", &req, nullptr, b.relay->tunnel);
  };
  Status st = send(b.identity.revision);
  if (!st && tunnel::Is(st.error(), errGroupChanged())) {
    group::Identity fresh = TRY(FetchIdentity(ctx, b.groupId, *b.relay));
    TRY(g.SetIdentity(b.groupId, *b.relay, fresh));
    st = send(fresh.revision);
  }
  if (!st && tunnel::Is(st.error(), errUnsupported())) return {};
  return st;
}

Status RevokeHost(const Context& ctx, std::string_view groupId, std::string_view hostId, int64_t revision,
                  const group::Relay& relay) {
  LinkRequest lr{.requestId = requestID(), .revision = revision, .groupId = std::string(groupId),
                 .hostId = std::string(hostId)};
  jsx::Value req(ToJSON(lr));
  return command(ctx.Within(3s), "unregister", &req, nullptr, relay.tunnel);
}

}  // namespace vesk::relay
