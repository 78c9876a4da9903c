/*
 * Turns relay configurations and pairing details into one-line texts or JSON and back. Both texts
 * are a fixed prefix followed by base64url JSON. Parsing strips the prefix, decodes, fills a
 * struct through a `fields::Reader` and then matches the values against patterns, so a caller gets
 * a complete result or an error. `RelayOf` judges only the shape of a record; `ParseConfig` adds
 * `Check` for the values. The patterns are built on first use and are the only state kept between
 * calls.
 */
#include "group/relay.h"

#include <re2/re2.h>

#include "devices/crypto.h"
#include "group/fields.h"

namespace vesk::group {
namespace {

constexpr std::string_view kRelayPrefix = "vesk-relay:";
constexpr std::string_view kPairPrefix = "vesk-pair:";
// Needs at least two lower-case labels, none starting or ending with a hyphen: "relay.example"
// matches, "localhost" does not.
constexpr std::string_view kDomainRE = R"([a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+)";

// The whole string must match, which is why the patterns carry no anchors.
bool matches(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

const RE2& domainRE() {
  static const RE2 re(kDomainRE);
  return re;
}

Status fail(std::string_view msg) { return Fail(Code::kInvalid, std::string(msg)); }

std::optional<Tunnel> tunnelOf(const jsx::Object& o) {
  Tunnel t;
  fields::Reader r(o);
  r.Integer("protocol", t.protocol);
  r.Text("host", t.host);
  r.Integer("port", t.port);
  r.Text("user", t.user);
  r.Text("hostKey", t.hostKey);
  if (!r.ok()) return std::nullopt;
  return t;
}

// Base64url with every trailing "=" removed, then line breaks skipped: an
// "=" before a break is no padding.
Result<std::string> decodeLoose(std::string_view text, bool skipBreaks) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string clean;
  for (char c : text)
    if (!(skipBreaks && (c == '\r' || c == '\n'))) clean += c;
  return devices::UnB64(clean);
}

// Unicode white space as Go's unicode.IsSpace sees it.
bool isUnicodeSpace(char32_t c) {
  return c == 0x85 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xA0 || (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

std::string removeSpace(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. The ideographic space E3 80 80 has E3 >> 4 == 14,
    // so three bytes decode to 0x3000 and are dropped together.
    size_t w = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end is taken as one byte, which keeps the reads below in bounds.
    if (i + w > s.size()) w = 1;
    char32_t cp = c;
    if (w == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    else if (w == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    else if (w == 4) cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (!isUnicodeSpace(cp)) out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

}  // namespace

// Stops at the first bad member; `ParseConfig` appends that message to its own.
Status Relay::Check() const {
  static const RE2 kTenant("[a-z][a-z0-9]{1,19}");
  static const RE2 kUser("[a-z_][a-z0-9_-]{0,31}");
  static const RE2 kHostKey("ssh-ed25519 [A-Za-z0-9+/]+=*");
  // The name "relay" fits the pattern but is reserved.
  if (!matches(tenant, kTenant) || tenant == "relay") return fail("用户名无效");
  if (number <= 0) return fail("接入配置里的号码无效");
  if (!matches(domain, domainRE())) return fail("域名后缀无效");
  if (!matches(tunnel.host, domainRE())) return fail("隧道地址无效");
  if (tunnel.port < 1 || tunnel.port > 65535) return fail("隧道端口无效");
  if (!matches(tunnel.user, kUser)) return fail("隧道用户无效");
  if (!matches(tunnel.hostKey, kHostKey)) return fail("远程服务器的主机公钥无效");
  return {};
}

std::string Relay::Name(std::string_view addr) const { return std::string(addr) + "." + domain; }

// Each number has a block of 100 ports: number 3, slot 7 gives 20307. Blocks stay apart only for
// slots 0 to 99, which the caller must ensure. Numbers above 99 have no block and give 0.
int64_t Relay::Port(int64_t slot) const { return number <= 99 ? 20000 + number * 100 + slot : 0; }

jsx::ObjectPtr ToJSON(const Relay& r) {
  auto t = jsx::NewObject();
  if (r.tunnel.protocol != 0) t->Set("protocol", r.tunnel.protocol);
  t->Set("host", r.tunnel.host);
  t->Set("port", r.tunnel.port);
  t->Set("user", r.tunnel.user);
  t->Set("hostKey", r.tunnel.hostKey);
  return jsx::Obj({{"tenant", r.tenant}, {"number", r.number}, {"domain", r.domain}, {"tunnel", t}});
}

std::optional<Relay> RelayOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Relay out;
  fields::Reader r(*o);
  r.Text("tenant", out.tenant);
  r.Integer("number", out.number);
  r.Text("domain", out.domain);
  // Without a tunnel object the defaults stay and the record is still returned; refusing such
  // values is left to `Check`.
  if (const jsx::Object* t = r.Object("tunnel")) {
    auto tunnel = tunnelOf(*t);
    if (!tunnel) return std::nullopt;
    out.tunnel = std::move(*tunnel);
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

Result<Relay> ParseConfig(std::string_view text) {
  std::string_view t = jsx::Trim(text);
  if (t.size() < kRelayPrefix.size() || !t.starts_with(kRelayPrefix))
    return Fail(Code::kInvalid, "接入配置应以 vesk-relay: 开头，请照 vesk-relay add 的输出整行复制");
  std::optional<Relay> relay;
  // Bad base64, bad JSON and a wrong shape all leave `relay` empty and share one message. Line
  // breaks are skipped because a long line may be wrapped when copied.
  if (auto bytes = decodeLoose(t.substr(kRelayPrefix.size()), true)) {
    if (auto value = jsx::Decode(*bytes)) relay = RelayOf(*value);
  }
  if (!relay) return Fail(Code::kInvalid, "接入配置无法解析，请照 vesk-relay add 的输出整行复制");
  if (auto ok = relay->Check(); !ok) return Fail(Code::kInvalid, "接入配置无效：" + ok.error().message);
  return *relay;
}

std::string PairInfo::String() const {
  auto o = jsx::Obj({{"v", v}, {"host", host}, {"code", code}, {"pin", pin}, {"name", name}, {"exp", exp}});
  auto bytes = o->MarshalJSON();
  // The "{}" fallback still makes a well-formed text, but `ParsePairInfo` refuses it, as its
  // version is not 1.
  return std::string(kPairPrefix) + devices::B64(bytes ? *bytes : std::string("{}"));
}

Result<PairInfo> ParsePairInfo(std::string_view text) {
  static const RE2 kHost(std::string("[a-z0-9]{10}\\.") + std::string(kDomainRE));
  static const RE2 kPin("[A-Za-z0-9_-]{43}");
  static const RE2 kCode("[A-Za-z0-9_-]{16,64}");
  // White space goes before the prefix test, so even a prefix broken across lines is accepted, and
  // `decodeLoose` has no breaks left to skip.
  std::string s = removeSpace(text);
  if (s.size() < kPairPrefix.size() || !s.starts_with(kPairPrefix))
    return Fail(Code::kInvalid, "配对信息应以 vesk-pair: 开头，请在主机的「添加设备」里重新复制");
  auto bad = [] { return Fail(Code::kInvalid, "配对信息无法解析，请在主机的「添加设备」里重新复制"); };
  auto bytes = decodeLoose(std::string_view(s).substr(kPairPrefix.size()), false);
  if (!bytes) return bad();
  auto value = jsx::Decode(*bytes);
  if (!value || !value->AsObject()) return bad();
  PairInfo p;
  // Cleared so that a text without "v" cannot pass as version 1 through a default.
  p.v = 0;
  fields::Reader r(*value->AsObject());
  r.Integer("v", p.v);
  r.Text("host", p.host);
  r.Text("code", p.code);
  r.Text("pin", p.pin);
  r.Text("name", p.name);
  r.Integer("exp", p.exp);
  // `name` and `exp` are handed on as read; the expiry is not compared with any clock here.
  if (!r.ok() || p.v != 1 || !matches(p.host, kHost) || !matches(p.pin, kPin) || !matches(p.code, kCode))
    return bad();
  return p;
}

}  // namespace vesk::group
