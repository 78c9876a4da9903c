// Relay access strings, pairing strings and group identities.
#include "group/relay.h"

#include <gtest/gtest.h>

#include "devices/crypto.h"
#include "group/identity.h"

namespace vesk::group {
namespace {

// Valid sample records are turned into text, the record or the text is damaged, and the result is
// parsed back. The builder functions make the samples, and the refusal tables change one sample
// per case through a callback. Refusals are compared by their exact user-facing text, so rewording
// a message breaks these tests. The last test leaves the pasted texts and checks which group
// identities are valid and which share an owner.
Relay goodRelay() {
  return Relay{.tenant = "alice",
               .number = 7,
               .domain = "relay.example.com",
               .tunnel = {.host = "ssh.example.com", .port = 22, .user = "vesk", .hostKey = "ssh-ed25519 AAAAC3Nz+/=="}};
}

// The record is encoded without running Check, so a broken Relay also becomes a well-formed string
// and the refusal has to come from ParseConfig.
std::string accessString(const Relay& r) {
  return "vesk-relay:" + devices::B64(*jsx::Marshal(jsx::Value(ToJSON(r))));
}

TEST(Relay, ParseConfigAcceptsWhatItShould) {
  Relay r = goodRelay();
  std::string s = accessString(r);
  // All five variants must give the same record: plain, outer white space, one or two trailing
  // padding signs, and a line break inside the payload. The prefix is 11 characters, so the cut at
  // 20 falls after 9 characters of base64.
  for (std::string text : {s, "  " + s + "\n", s + "=", s + "==", s.substr(0, 20) + "\r\n" + s.substr(20)}) {
    auto parsed = ParseConfig(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, r);
  }
  EXPECT_EQ(ParseConfig(s)->tunnel.protocol, 0);
  r.tunnel.protocol = 2;
  EXPECT_EQ(ParseConfig(accessString(r))->tunnel.protocol, 2);
  // Protocol 0 is written by leaving the member out, so reading has to treat a missing member as
  // 0.
  EXPECT_FALSE(jsx::Get(jsx::Value(ToJSON(goodRelay())), "tunnel").AsObject()->Has("protocol"));
  r.tunnel.port = 65535;
  EXPECT_TRUE(ParseConfig(accessString(r)));
}

TEST(Relay, ParseConfigRefusals) {
  const std::string lead = "接入配置无效：";
  // One case breaks the tenant and the port together and expects the tenant's message, which pins
  // the order of the rules.
  struct Case {
    const char* name;
    std::function<void(Relay&)> change;
    std::string want;
  } cases[] = {
      {"tenant relay", [](Relay& r) { r.tenant = "relay"; }, lead + "用户名无效"},
      {"one letter", [](Relay& r) { r.tenant = "a"; }, lead + "用户名无效"},
      {"digit first", [](Relay& r) { r.tenant = "1abc"; }, lead + "用户名无效"},
      {"bad tenant and port", [](Relay& r) { r.tenant = "A"; r.tunnel.port = 0; }, lead + "用户名无效"},
      {"number", [](Relay& r) { r.number = 0; }, lead + "接入配置里的号码无效"},
      {"one-label domain", [](Relay& r) { r.domain = "example"; }, lead + "域名后缀无效"},
      {"upper-case domain", [](Relay& r) { r.domain = "Example.com"; }, lead + "域名后缀无效"},
      {"tunnel host", [](Relay& r) { r.tunnel.host = "ssh"; }, lead + "隧道地址无效"},
      {"port 0", [](Relay& r) { r.tunnel.port = 0; }, lead + "隧道端口无效"},
      {"port 65536", [](Relay& r) { r.tunnel.port = 65536; }, lead + "隧道端口无效"},
      {"user", [](Relay& r) { r.tunnel.user = "Root"; }, lead + "隧道用户无效"},
      {"rsa key", [](Relay& r) { r.tunnel.hostKey = "ssh-rsa AAAA"; }, lead + "远程服务器的主机公钥无效"},
      {"key comment", [](Relay& r) { r.tunnel.hostKey = "ssh-ed25519 AAAA me@host"; }, lead + "远程服务器的主机公钥无效"},
  };
  for (const Case& c : cases) {
    Relay r = goodRelay();
    c.change(r);
    auto parsed = ParseConfig(accessString(r));
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.want) << c.name;
  }
  const std::string prefix = "接入配置应以 vesk-relay: 开头，请照 vesk-relay add 的输出整行复制";
  const std::string garbled = "接入配置无法解析，请照 vesk-relay add 的输出整行复制";
  std::string good = accessString(goodRelay());
  // Padding split by a line break is refused, although whole padding and a break inside the
  // payload pass. The last three payloads decode, but hold an array, a number as tenant, and text
  // after the closing brace.
  struct Text {
    std::string text, want;
  } texts[] = {
      {"VESK-RELAY:" + good.substr(11), prefix},
      {"vesk-relay", prefix},
      {"", prefix},
      {"vesk-relay:!!!!", garbled},
      {good + "=\n=", garbled},
      {"vesk-relay:" + devices::B64("[1,2]"), garbled},
      {"vesk-relay:" + devices::B64(R"({"tenant": 5})"), garbled},
      {"vesk-relay:" + devices::B64(R"({"tenant": "alice"} x)"), garbled},
  };
  for (const Text& t : texts) {
    auto parsed = ParseConfig(t.text);
    ASSERT_FALSE(parsed) << t.text;
    EXPECT_EQ(parsed.error().message, t.want) << t.text;
  }
}

TEST(Relay, NameAndPort) {
  Relay r = goodRelay();
  EXPECT_EQ(r.Name("abcdefghij"), "abcdefghij.relay.example.com");
  // 20000 + 7 × 100 + 3 = 20703; number 100 is the first one without a port.
  EXPECT_EQ(r.Port(3), 20703);
  r.number = 100;
  EXPECT_EQ(r.Port(3), 0);
}

// The host's first label has 10 characters, the code 16 and the pin 43; the refusal table shortens
// each of them by one.
PairInfo goodPair() {
  return {.v = 1,
          .host = "abcde12345.relay.example.com",
          .code = "ABCDEFGH_-123456",
          .pin = std::string(43, 'p'),
          .name = "书房的电脑",
          .exp = 1800000000000};
}

TEST(PairInfo, RoundTripAndWhiteSpace) {
  PairInfo p = goodPair();
  std::string s = p.String();
  EXPECT_TRUE(s.starts_with("vesk-pair:"));
  EXPECT_EQ(*devices::UnB64(s.substr(10)),
            R"({"v":1,"host":"abcde12345.relay.example.com","code":"ABCDEFGH_-123456","pin":")" +
                std::string(43, 'p') + R"(","name":"书房的电脑","exp":1800000000000})");
  // value_or turns a failed parse into an empty PairInfo, which differs from p, so a refusal shows
  // up as a failed comparison.
  EXPECT_EQ(ParsePairInfo(s).value_or(PairInfo{}), p);
  // The cuts at 15 and 25 both fall behind the 10-character prefix. The three bytes at the end are
  // U+3000, the full-width space, so dropping ASCII white space alone is not enough.
  std::string broken = " " + s.substr(0, 15) + "\n  " + s.substr(15, 10) + "\t" + s.substr(25) + "\xe3\x80\x80";
  EXPECT_EQ(ParsePairInfo(broken).value_or(PairInfo{}), p);
}

TEST(PairInfo, Refusals) {
  const std::string garbled = "配对信息无法解析，请在主机的「添加设备」里重新复制";
  struct Case {
    const char* name;
    std::function<void(PairInfo&)> change;
  } cases[] = {
      {"v 2", [](PairInfo& p) { p.v = 2; }},
      {"42-character pin", [](PairInfo& p) { p.pin.pop_back(); }},
      {"15-character code", [](PairInfo& p) { p.code = std::string(15, 'c'); }},
      {"9-character address", [](PairInfo& p) { p.host = "abcde1234.relay.example.com"; }},
      {"one-label domain", [](PairInfo& p) { p.host = "abcde12345.example"; }},
  };
  for (const Case& c : cases) {
    PairInfo p = goodPair();
    c.change(p);
    auto parsed = ParsePairInfo(p.String());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, garbled) << c.name;
  }
  EXPECT_EQ(ParsePairInfo("vesk-pair:").error().message, garbled);
  EXPECT_EQ(ParsePairInfo("VESK-PAIR:abc").error().message,
            "配对信息应以 vesk-pair: 开头，请在主机的「添加设备」里重新复制");
  EXPECT_EQ(ParsePairInfo("vesk-pai").error().message,
            "配对信息应以 vesk-pair: 开头，请在主机的「添加设备」里重新复制");
}

TEST(Identity, ValidAndSameOwner) {
  Identity personal{.instanceId = "i", .userId = "u", .kind = "personal"};
  Identity org{.instanceId = "i", .userId = "u", .kind = "org", .orgId = "o", .orgVoice = true};
  // For a personal identity the mere presence of orgId is refused, even when it is an empty
  // string, while an org identity needs one that is more than white space.
  struct Case {
    const char* name;
    Identity id;
    bool valid;
  } cases[] = {
      {"personal", personal, true},
      {"personal with orgName", [&] { auto i = personal; i.orgName = "x"; return i; }(), false},
      {"personal with orgId", [&] { auto i = personal; i.orgId = ""; return i; }(), false},
      {"personal with orgVoice", [&] { auto i = personal; i.orgVoice = true; return i; }(), false},
      {"org", org, true},
      {"org with blank orgId", [&] { auto i = org; i.orgId = "  "; return i; }(), false},
      {"org without orgId", [&] { auto i = org; i.orgId.reset(); return i; }(), false},
      {"negative revision", [&] { auto i = org; i.revision = -1; return i; }(), false},
      {"blank user", [&] { auto i = org; i.userId = " "; return i; }(), false},
      {"local", Identity::Local(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.Valid(), c.valid) << c.name;
  // The two differ in kind and org fields but share instance and user, and that is enough for the
  // same owner.
  EXPECT_TRUE(personal.SameOwner(org));
  Identity other = org;
  other.userId = "v";
  EXPECT_FALSE(org.SameOwner(other));
  Identity local = Identity::Local();
  // A local identity has blank ids and shares an owner with nobody, not even with itself.
  EXPECT_FALSE(local.SameOwner(local));

  EXPECT_EQ(*jsx::Marshal(jsx::Value(ToJSON(Identity::Local()))),
            R"({"instanceId":"","userId":"","kind":"local","orgId":null,"orgName":"","revision":0,"orgVoice":false})");
  EXPECT_EQ(IdentityOf(jsx::Value(ToJSON(org))), org);
  EXPECT_FALSE(IdentityOf(*jsx::Decode(R"({"revision":"1"})")));
}

}  // namespace
}  // namespace vesk::group
