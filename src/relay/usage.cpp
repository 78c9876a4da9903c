// "usage-get": the relay account's figures for its current cycle.
#include <strings.h>

#include <cmath>

#include "relay/relay.h"

namespace vesk::relay {

namespace {

// The member whose name equals `key` exactly, else the first that equals it
// in any letter case.
const jsx::Value& member(const jsx::Object& o, std::string_view key) {
  if (o.Has(key)) return o.Get(key);
  for (const auto& [k, v] : o.entries())
    if (k.size() == key.size() && ::strncasecmp(k.data(), key.data(), k.size()) == 0) return v;
  return o.Get(key);
}

struct Loose {
  const jsx::Object& o;
  bool ok = true;

  void Int(std::string_view key, std::optional<int64_t>& out) {
    const jsx::Value& v = member(o, key);
    if (v.IsAbsent()) return;
    if (!jsx::IsInteger(v) || std::fabs(jsx::Num(v)) > 9.2e18) ok = false;
    else if (const int64_t* i = v.AsInt()) out = *i;
    else out = static_cast<int64_t>(std::strtoll(v.AsNumber() ? v.AsNumber()->text.c_str() : "0", nullptr, 10));
  }
  void Float(std::string_view key, std::optional<double>& out) {
    const jsx::Value& v = member(o, key);
    if (v.IsAbsent()) return;
    if (!jsx::IsNumber(v)) ok = false;
    else out = jsx::Num(v);
  }
  void Text(std::string_view key, std::optional<std::string>& out) {
    const jsx::Value& v = member(o, key);
    if (v.IsAbsent()) return;
    if (const std::string* s = v.AsString()) out = *s;
    else ok = false;
  }
};

std::optional<VoiceUse> voiceUseOf(const jsx::Value& v, bool& ok) {
  if (v.IsAbsent()) return std::nullopt;
  const jsx::Object* o = v.AsObject();
  if (!o) {
    ok = false;
    return std::nullopt;
  }
  Loose r{*o};
  std::optional<int64_t> calls;
  std::optional<double> seconds;
  r.Int("calls", calls);
  r.Float("seconds", seconds);
  ok = ok && r.ok;
  return VoiceUse{calls.value_or(0), seconds.value_or(0)};
}

jsx::Value opt(const std::optional<int64_t>& v) { return v ? jsx::Value(*v) : jsx::Value(); }
jsx::Value opt(const std::optional<double>& v) { return v ? jsx::Value(*v) : jsx::Value(); }
jsx::ObjectPtr useJSON(const VoiceUse& u) { return jsx::Obj({{"calls", u.calls}, {"seconds", u.seconds}}); }

}  // namespace

jsx::ObjectPtr ToJSON(const MonthUsage& u) {
  auto o = jsx::NewObject();
  if (u.cycleStart) o->Set("cycleStart", *u.cycleStart);
  if (u.trafficResetAt) o->Set("trafficResetAt", *u.trafficResetAt);
  if (u.plan) o->Set("plan", *u.plan);
  if (u.planSource) o->Set("planSource", *u.planSource);
  if (u.planExpiresAt) o->Set("planExpiresAt", *u.planExpiresAt);
  if (u.trafficLimitBytes) o->Set("trafficLimitBytes", *u.trafficLimitBytes);
  o->Set("asOf", u.asOf ? jsx::Value(*u.asOf) : jsx::Value());
  o->Set("remoteBytes", opt(u.remoteBytes));
  if (u.byFeature) {
    auto f = jsx::NewObject();
    for (const auto& [k, n] : *u.byFeature) f->Set(k, n);
    o->Set("byFeature", f);
  } else {
    o->Set("byFeature", nullptr);
  }
  o->Set("unclassifiedBytes", opt(u.unclassifiedBytes));
  o->Set("coverage", opt(u.coverage));
  o->Set("directBytes", opt(u.directBytes));
  o->Set("p2pBytes", opt(u.p2pBytes));
  o->Set("lanBytes", opt(u.lanBytes));
  o->Set("savingRate", opt(u.savingRate));
  o->Set("voice", jsx::Obj({{"relay", u.voiceRelay ? jsx::Value(useJSON(*u.voiceRelay)) : jsx::Value()},
                            {"custom", useJSON(u.voiceCustom)},
                            {"local", useJSON(u.voiceLocal)}}));
  return o;
}

std::optional<MonthUsage> MonthUsageOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  MonthUsage u;
  Loose r{*o};
  r.Int("cycleStart", u.cycleStart);
  r.Int("trafficResetAt", u.trafficResetAt);
  r.Text("plan", u.plan);
  r.Text("planSource", u.planSource);
  r.Int("planExpiresAt", u.planExpiresAt);
  r.Int("trafficLimitBytes", u.trafficLimitBytes);
  r.Text("asOf", u.asOf);
  r.Int("remoteBytes", u.remoteBytes);
  if (const jsx::Value& f = member(*o, "byFeature"); !f.IsAbsent()) {
    const jsx::Object* fo = f.AsObject();
    if (!fo) return std::nullopt;
    u.byFeature.emplace();
    for (const auto& [k, n] : fo->entries()) {
      if (!jsx::IsInteger(n)) return std::nullopt;
      u.byFeature->emplace_back(k, static_cast<int64_t>(jsx::Num(n)));
    }
  }
  r.Int("unclassifiedBytes", u.unclassifiedBytes);
  r.Float("coverage", u.coverage);
  r.Int("directBytes", u.directBytes);
  r.Int("p2pBytes", u.p2pBytes);
  r.Int("lanBytes", u.lanBytes);
  r.Float("savingRate", u.savingRate);
  bool ok = r.ok;
  if (const jsx::Value& voice = member(*o, "voice"); !voice.IsAbsent()) {
    const jsx::Object* vo = voice.AsObject();
    if (!vo) return std::nullopt;
    u.voiceRelay = voiceUseOf(member(*vo, "relay"), ok);
    u.voiceCustom = voiceUseOf(member(*vo, "custom"), ok).value_or(VoiceUse{});
    u.voiceLocal = voiceUseOf(member(*vo, "local"), ok).value_or(VoiceUse{});
  }
  if (!ok) return std::nullopt;
  return u;
}

Result<MonthUsage> FetchUsage(const Context& ctx, std::string_view groupId, const group::Relay& relay,
                              const group::Identity& identity) {
  TRY(relay.Check());
  jsx::Value req(jsx::Obj({{"scope", "group"}, {"v", 1}}));
  std::string gotGroup;
  std::optional<group::Identity> gotIdentity;
  std::optional<MonthUsage> usage;
  TRY(command(ctx, "usage-get", &req, [&](const jsx::Value& v) -> Status {
    const jsx::Object& o = *v.AsObject();
    const jsx::Value& g = member(o, "groupId");
    if (const std::string* s = g.AsString()) gotGroup = *s;
    else if (!g.IsAbsent()) return Fail(Code::kInvalid, "json: groupId of the wrong kind");
    if (const jsx::Value& id = member(o, "identity"); !id.IsAbsent()) {
      gotIdentity = group::IdentityOf(id);
      if (!gotIdentity) return Fail(Code::kInvalid, "json: cannot decode the identity");
    }
    if (const jsx::Value& u = member(o, "usage"); !u.IsAbsent()) {
      usage = MonthUsageOf(u);
      if (!usage) return Fail(Code::kInvalid, "json: cannot decode the usage");
    }
    return {};
  }, relay.tunnel));
  const bool accepted = !groupId.empty() && gotGroup == groupId && gotIdentity && gotIdentity->Valid() &&
                        identity.Valid() && gotIdentity->SameOwner(identity) && gotIdentity->kind == identity.kind &&
                        gotIdentity->revision == identity.revision &&
                        (!gotIdentity->orgId || gotIdentity->orgId == identity.orgId) && usage && usage->asOf &&
                        usage->remoteBytes;
  if (!accepted) return Fail(errUsageDenied());
  return *usage;
}

}  // namespace vesk::relay
