// The push registry, the Huawei sender against the scripted Push Kit and the
// APNs sender against the fake relay's push endpoint (both Python on
// `cryptography`, over TLS under the relay's test CA); the pure text rules
// in tables.
#include "push/push.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/files.h"
#include "devices/crypto.h"
#include "support/fake_relay/fake_pushkit.h"
#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

namespace vesk::push {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// ---- helpers --------------------------------------------------------------------

std::string stdB64(std::string_view raw) {
  std::string s = devices::B64(raw);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

std::string pemOf(EVP_PKEY* k, bool pkcs1 = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (pkcs1)
    PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A test device's X25519 pair: (private, public), standard base64.
std::pair<std::string, std::string> deviceKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::string priv(32, '\0'), pub(32, '\0');
  size_t a = 32, b = 32;
  EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(priv.data()), &a);
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &b);
  EVP_PKEY_free(k);
  return {stdB64(priv), stdB64(pub)};
}

// The OpenSSH key file with one byte of its seed changed: it still parses,
// but the seed no longer gives the public key the file names.
std::string otherSeed(const std::string& pem) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----";
  std::string b64;
  for (char c : pem.substr(begin.size(), pem.find(end) - begin.size()))
    if (c != '\n') b64 += c;
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  raw.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  // The private part ends with the 64-byte seed and public key: the public
  // key's last copy comes right after the seed.
  const std::string pub = raw.substr(raw.find(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19)) + 19, 32);
  raw[raw.rfind(pub) - 1] ^= 1;
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                  static_cast<int>(raw.size()));
  std::string text = begin;
  for (size_t i = 0; i < out.size(); i += 70) text += out.substr(i, 70) + "\n";
  return text + end + "\n";
}

class Lines {
 public:
  LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct FakeClock {
  SysClock::time_point at = SysClock::now();
  ClockFn fn() {
    return [this] { return at; };
  }
};

// ---- the registry ---------------------------------------------------------------------

class RecordingSender : public Sender {
 public:
  RecordingSender(std::string name, bool enabled, std::vector<std::string>* calls)
      : name_(std::move(name)), enabled_(enabled), calls_(calls) {}
  bool Enabled() override { return enabled_; }
  std::string Provider() const override { return name_; }
  bool Send(const std::vector<Target>& targets, const Message&) override {
    std::string line = name_ + ":";
    for (const Target& t : targets) line += " " + t.Token;
    calls_->push_back(line);
    return name_ != "fails";
  }

 private:
  std::string name_;
  bool enabled_;
  std::vector<std::string>* calls_;
};

TEST(PushRegistry, SendTargetsGroupsByFirstAppearance) {
  std::vector<std::string> calls;
  Push p;
  p.Register(std::make_shared<RecordingSender>(" APNS ", true, &calls));
  p.Register(std::make_shared<RecordingSender>("hms", true, &calls));
  p.Register(std::make_shared<RecordingSender>("off", false, &calls));
  p.Register(std::make_shared<RecordingSender>("fails", true, &calls));
  p.Register(std::make_shared<RecordingSender>("  ", true, &calls));  // no name: ignored
  EXPECT_TRUE(p.IsEnabled());
  EXPECT_NE(p.SenderFor("Apns"), nullptr);
  EXPECT_EQ(p.SenderFor(""), nullptr);

  struct Case {
    const char* name;
    std::vector<Target> targets;
    std::vector<std::string> calls;
    bool ok;
  } cases[] = {
      {"order of first appearance, empty provider is hms",
       {{.Provider = "hms", .Token = "h1"}, {.Provider = "apns", .Token = "a1"}, {.Provider = "", .Token = "h2"},
        {.Provider = "APNS", .Token = "a2"}},
       {"hms: h1 h2", " APNS : a1 a2"},
       true},
      {"empty tokens only", {{.Provider = "hms", .Token = "  "}, {.Provider = "apns", .Token = ""}}, {}, false},
      {"unknown and disabled providers are skipped",
       {{.Provider = "fcm", .Token = "f1"}, {.Provider = "off", .Token = "o1"}, {.Provider = "fails", .Token = "x"}},
       {"fails: x"},
       false},
      {"no targets", {}, {}, false},
  };
  for (const Case& c : cases) {
    calls.clear();
    EXPECT_EQ(p.SendTargets(c.targets, {.Title = "t"}), c.ok) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  Push empty;
  EXPECT_FALSE(empty.IsEnabled());
}

// ---- text rules ---------------------------------------------------------------------------

TEST(PushTexts, CutsIdsAndEnvironments) {
  std::string emoji;
  for (int i = 0; i < 31; ++i) emoji += "😀";
  EXPECT_EQ(CutUTF16(std::string(61, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(CutUTF16(emoji, 60), emoji.substr(0, 30 * 4)) << "an emoji is two units";
  EXPECT_EQ(CutUTF16("a😀", 2), "a") << "never half a character";

  EXPECT_EQ(NotifyID(""), 1672528962);
  EXPECT_EQ(NotifyID("abc"), 980948671);

  std::string zh80, zh81;
  for (int i = 0; i < 80; ++i) zh80 += "字";
  zh81 = zh80 + "尾";
  EXPECT_EQ(cutRunes(zh80, 80), zh80);
  EXPECT_EQ(cutRunes(zh81, 80), zh80.substr(0, 79 * 3) + "…");
  EXPECT_EQ(cutRunes("  abc  ", 2), "a…");
  EXPECT_EQ(cutRunes("abc", 1), "…");
  EXPECT_EQ(cutRunes("abc", 0), "");

  const std::string s59(59, 'x'), s60(60, 'x');
  struct Collapse {
    std::string session;
    std::string want;  // "#" : vesk- and 24 hex digits of the trimmed session
  } collapse[] = {
      {"", ""}, {"  ", ""}, {"abc-1.2_x", "vesk-abc-1.2_x"}, {" abc ", "vesk-abc"},
      {s59, "vesk-" + s59}, {s60, "#"}, {"a b", "#"}, {"a/b", "#"},
  };
  for (const Collapse& c : collapse) {
    std::string want = c.want == "#" ? "vesk-" + devices::Sha256Hex(std::string(TrimSpace(c.session))).substr(0, 24)
                                     : c.want;
    EXPECT_EQ(apnsCollapseID(c.session), want) << c.session;
  }
  EXPECT_EQ(apnsCollapseID(s59).size(), 64u);
  EXPECT_EQ(apnsCollapseID(s60).size(), 29u);

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Development", "sandbox"}, {" dev ", "sandbox"}, {"SANDBOX", "sandbox"}, {"", "prod"},
           {"production", "prod"}, {"staging", "prod"}})
    EXPECT_EQ(normalizeAPNsEnv(in), want) << in;

  Message m{.Title = "真标题", .Body = "真内容", .Session = "s1", .Host = "书房"};
  Message blind = SanitizeForMode(" BLIND ", m);
  EXPECT_EQ(blind.Title, "Vesk");
  EXPECT_EQ(blind.Body, "收到一条新提醒");
  EXPECT_EQ(blind.Session, "s1");
  EXPECT_EQ(blind.Host, "");
  EXPECT_EQ(SanitizeForMode("plain", m).Title, "真标题");
}

TEST(PushTexts, DeviceKeysAndSealing) {
  struct Case {
    std::string key;
    std::string err;
  } cases[] = {
      {"", "缺少设备加密公钥"},
      {"not base64!", "设备加密公钥 Base64 格式无效"},
      {devices::B64(std::string(32, '\x07')), "设备加密公钥 Base64 格式无效"},  // base64url, no padding
      {stdB64(std::string(31, '\x07')), "设备加密公钥长度或内容无效"},
      {stdB64(std::string(32, '\0')), "设备加密公钥长度或内容无效"},
  };
  for (const Case& c : cases) {
    auto r = EncryptPayload(c.key, "t", "b", "", "");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.err) << c.key;
  }
  auto [priv, pub] = deviceKey();
  auto bad = encryptPayloadWith(pub, std::string(32, '\1'), "short", "t", "b", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "加密参数无效");
  auto env = EncryptPayload(pub, "t", "b", "s", "h");
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->epk.size(), 44u);
  EXPECT_EQ(env->n.size(), 16u);
  EXPECT_EQ(env->v, 1);
}

// ---- against the fakes --------------------------------------------------------------------------

// One fake relay and one Push Kit for the whole suite; each test scripts its
// own answers and reads only the requests it caused.
class PushFakes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testkit::TempDir;
    env_ = new testkit::ScopedEnv("VESK_HOME", tmp_->Path("home"));
    ASSERT_TRUE(config::MakeDirs(tmp_->Path("home")));
    auto r = e2e::FakeRelay::StartFor(tmp_->Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay_ = r->release();
    env_->Set("SSL_CERT_FILE", relay_->CAFile().c_str());

    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    accountKey_ = new std::string(pemOf(rsa));
    pkcs1Key_ = new std::string(pemOf(rsa, true));
    EVP_PKEY_free(rsa);
    testkit::WriteAll(tmp_->Path("home/push-key.pem"), *accountKey_);
    testkit::WriteAll(tmp_->Path("home/push-account.json"),
                      R"({"project_id":"1090","key_id":"kid-7","sub_account":"sa-42","other":1})");
    auto k = e2e::FakePushKit::Start({.cert = relay_->CertFile(), .key = relay_->KeyFile(),
                                      .accountKey = tmp_->Path("home/push-key.pem"), .project = "1090",
                                      .keyId = "kid-7", .subAccount = "sa-42"});
    ASSERT_TRUE(k) << k.error().message;
    kit_ = k->release();
  }
  static void TearDownTestSuite() {
    delete kit_;
    delete relay_;
    delete env_;
    delete tmp_;
    delete accountKey_;
    delete pkcs1Key_;
  }

  std::string home() { return tmp_->Path("home"); }

  std::shared_ptr<HuaweiSender> huawei(bool test = true, ClockFn now = nullptr, std::string dir = {}) {
    return NewHuaweiSender({.dataDir = dir.empty() ? home() : dir, .apiBase = kit_->URL(), .category = "",
                            .test = test, .log = lines_.fn(), .now = std::move(now)});
  }
  // The Push Kit requests since the last call.
  jsx::List kitRequests() {
    jsx::List all = kit_->Requests().value();
    jsx::List out(all.begin() + static_cast<long>(std::min(kitSeen_, all.size())), all.end());
    kitSeen_ = all.size();
    return out;
  }
  jsx::List pushes() {
    jsx::List all = relay_->Pushes().value();
    jsx::List out(all.begin() + static_cast<long>(std::min(pushSeen_, all.size())), all.end());
    pushSeen_ = all.size();
    return out;
  }
  void SetUp() override {
    (void)kitRequests();
    (void)pushes();
  }

  std::string relayURL(std::string_view path = "/push/apns") {
    return "https://127.0.0.1:" + std::to_string(relay_->HTTPSPort()) + std::string(path);
  }
  std::shared_ptr<APNsRelaySender> apns(ClockFn now = nullptr, std::string url = {}) {
    if (url.empty()) url = relayURL();
    return NewAPNsRelaySender([url] { return url; }, tunnel::KeyFile(), nullptr,
                              [this](const std::string& t) { invalid_.push_back(t); }, 0, {}, lines_.fn(),
                              std::move(now));
  }

  static testkit::TempDir* tmp_;
  static testkit::ScopedEnv* env_;
  static e2e::FakeRelay* relay_;
  static e2e::FakePushKit* kit_;
  static std::string* accountKey_;
  static std::string* pkcs1Key_;
  static size_t kitSeen_, pushSeen_;
  Lines lines_;
  std::vector<std::string> invalid_;
};
testkit::TempDir* PushFakes::tmp_ = nullptr;
testkit::ScopedEnv* PushFakes::env_ = nullptr;
e2e::FakeRelay* PushFakes::relay_ = nullptr;
e2e::FakePushKit* PushFakes::kit_ = nullptr;
std::string* PushFakes::accountKey_ = nullptr;
std::string* PushFakes::pkcs1Key_ = nullptr;
size_t PushFakes::kitSeen_ = 0;
size_t PushFakes::pushSeen_ = 0;

const std::string kTok1 = "hms-token-aaaaaaaa01", kTok2 = "hms-token-bbbbbbbb02", kTok3 = "hms-token-cccccccc03";

TEST_F(PushFakes, HuaweiSplitsPlainAndBlindAndDropsEncrypted) {
  auto s = huawei();
  ASSERT_TRUE(s->Enabled());
  Message msg{.Title = "修复登录", .Body = "等待你确认", .Session = "abc", .Host = "书房"};
  std::vector<Target> targets{{.Token = kTok1, .Mode = " PLAIN "},
                              {.Token = kTok2, .Mode = "blind"},
                              {.Token = kTok3, .Mode = ""},
                              {.Token = "hms-token-dddddddd04", .Mode = "encrypted"},
                              {.Token = "hms-token-eeeeeeee05", .Mode = "odd"},
                              {.Token = "", .Mode = "plain"}};
  EXPECT_TRUE(s->Send(targets, msg));
  jsx::List reqs = kitRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const jsx::Value& r : reqs) EXPECT_EQ(jsx::Marshal(jsx::Get(r, "problems")).value(), "[]");
  auto note = [](const jsx::Value& r) { return jsx::Path(r, {"body", "payload", "notification"}); };
  auto tokens = [](const jsx::Value& r) { return jsx::Marshal(jsx::Path(r, {"body", "target", "token"})).value(); };
  EXPECT_EQ(jsx::Str(jsx::Get(note(reqs[0]), "title")), "修复登录");
  EXPECT_EQ(jsx::Str(jsx::Get(note(reqs[0]), "body")), "等待你确认");
  EXPECT_EQ(jsx::Str(jsx::Get(note(reqs[0]), "category")), "MARKETING");
  EXPECT_EQ(jsx::Num(jsx::Get(note(reqs[0]), "notifyId")), 980948671);
  EXPECT_EQ(jsx::Str(jsx::Path(note(reqs[0]), {"clickAction", "data", "session"})), "abc");
  EXPECT_EQ(tokens(reqs[0]), "[\"" + kTok1 + "\",\"" + kTok3 + "\"]");
  EXPECT_EQ(jsx::Str(jsx::Get(note(reqs[1]), "title")), "Vesk");
  EXPECT_EQ(jsx::Str(jsx::Get(note(reqs[1]), "body")), "收到一条新提醒");
  EXPECT_EQ(tokens(reqs[1]), "[\"" + kTok2 + "\"]");
  // A dropped encrypted target is said once a minute, not never.
  EXPECT_THAT(lines_.take(), ElementsAre(HasSubstr("华为推送不支持加密档位")));
  EXPECT_TRUE(s->Send(targets, msg));
  EXPECT_TRUE(lines_.take().empty());
  (void)kitRequests();
}

TEST_F(PushFakes, HuaweiTestFlagCapsTokens) {
  std::vector<Target> many;
  for (int i = 0; i < 1001; ++i) many.push_back({.Token = fmt::format("hms-token-{:010d}", i)});
  for (bool test : {true, false}) {
    SCOPED_TRACE(test);
    ASSERT_TRUE(huawei(test)->Send(many, {.Title = "t", .Body = "b"}));
    jsx::List reqs = kitRequests();
    ASSERT_EQ(reqs.size(), 1u);
    const jsx::Value& body = jsx::Get(reqs[0], "body");
    EXPECT_EQ(jsx::Path(body, {"target", "token"}).AsList()->size(), test ? 10u : 1000u);
    EXPECT_EQ(jsx::Path(body, {"pushOptions", "testMessage"}).AsBool() != nullptr, test);
  }
}

TEST_F(PushFakes, HuaweiReusesItsTokenForFiftyMinutes) {
  FakeClock clock;
  auto s = huawei(true, clock.fn());
  std::vector<Target> one{{.Token = kTok1}};
  std::vector<std::string> seen;
  for (auto step : {0min, 49min, 1min, 1min}) {
    clock.at += step;
    ASSERT_TRUE(s->Send(one, {.Title = "t"}));
    jsx::List reqs = kitRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(jsx::Marshal(jsx::Get(reqs[0], "problems")).value(), "[]");
    seen.push_back(jsx::Str(jsx::Get(reqs[0], "token")));
  }
  EXPECT_EQ(seen[0], seen[1]) << "reused within 50 minutes";
  EXPECT_NE(seen[1], seen[2]) << "signed anew at 50 minutes";
  EXPECT_EQ(seen[2], seen[3]);
}

TEST_F(PushFakes, HuaweiFailuresAndDisabledAccounts) {
  auto s = huawei();
  ASSERT_TRUE(kit_->Answer(200, jsx::Value(jsx::Obj({{"code", "80300007"}, {"msg", "Invalid token"}}))));
  EXPECT_FALSE(s->Send({{.Token = kTok1}}, {.Title = "t"}));
  ASSERT_TRUE(kit_->Answer(503, jsx::Value("not json")));
  EXPECT_FALSE(s->Send({{.Token = kTok1}}, {.Title = "t"}));
  EXPECT_THAT(lines_.take(), ElementsAre("推送失败：HTTP 200 80300007 Invalid token", "推送失败：HTTP 503"));
  (void)kitRequests();

  auto unreachable = NewHuaweiSender({.dataDir = home(), .apiBase = "https://127.0.0.1:1", .log = lines_.fn()});
  EXPECT_FALSE(unreachable->Send({{.Token = kTok1}}, {.Title = "t"}));
  EXPECT_THAT(lines_.take(), ElementsAre(HasSubstr("推送失败：")));

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ecKey = pemOf(ec);
  EVP_PKEY_free(ec);
  const std::string good = R"({"project_id":"1090","key_id":"kid-7","sub_account":"sa-42"})";
  struct Case {
    const char* name;
    std::string account, key;
    bool enabled;
  } cases[] = {
      {"PKCS #1 key", good, *pkcs1Key_, true},
      {"no account file", "", *accountKey_, false},
      {"not JSON", "{", *accountKey_, false},
      {"a value not truthy", R"({"project_id":"1090","key_id":0,"sub_account":"sa-42"})", *accountKey_, false},
      {"a value missing", R"({"project_id":"1090","key_id":"k"})", *accountKey_, false},
      {"not an RSA key", good, ecKey, false},
      {"not PEM", good, "garbage", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string dir = tmp_->Path("acct" + std::to_string(i++));
    ASSERT_TRUE(config::MakeDirs(dir));
    if (!c.account.empty()) testkit::WriteAll(dir + "/push-account.json", c.account);
    testkit::WriteAll(dir + "/push-key.pem", c.key);
    EXPECT_EQ(huawei(true, nullptr, dir)->Enabled(), c.enabled) << c.name;
  }
  EXPECT_FALSE(huawei(true, nullptr, tmp_->Path("acct1"))->Send({{.Token = kTok1}}, {.Title = "t"}));
  EXPECT_TRUE(lines_.take().empty()) << "a disabled sender says nothing";
}

const std::string kApns1(64, 'a'), kApns2(64, 'b'), kApns3(64, 'c');

TEST_F(PushFakes, APNsSealsToTheDeviceAndSignsEveryRequest) {
  auto [priv, pub] = deviceKey();
  ASSERT_TRUE(relay_->AddPushDevice(priv));
  auto s = apns();
  ASSERT_TRUE(s->Enabled());
  Message msg{.Title = "修复登录 <b>", .Body = "等待你确认", .Session = "sess-1", .Host = "书房"};
  std::string upper = "  " + std::string(64, 'A') + " ";
  EXPECT_TRUE(s->Send({{.Provider = "apns", .Token = kApns1, .Mode = "encrypted", .EncKey = pub, .Env = "Development"},
                       {.Token = upper, .Mode = ""},
                       {.Token = std::string(63, 'b'), .Mode = "blind"},
                       {.Token = kApns2, .Mode = "plain"},
                       {.Token = kApns3, .Mode = "encrypted", .EncKey = "bad"}},
                      msg));
  jsx::List got = pushes();
  ASSERT_EQ(got.size(), 2u);
  for (const jsx::Value& p : got) {
    EXPECT_EQ(jsx::Str(jsx::Get(p, "verdict")), "ok");
    EXPECT_EQ(jsx::Str(jsx::Get(p, "path")), "/push/apns");
    EXPECT_EQ(jsx::Str(jsx::Get(p, "contentType")), "application/json");
  }
  auto body0 = jsx::Decode(jsx::Str(jsx::Get(got[0], "body"))).value();
  EXPECT_EQ(jsx::Str(jsx::Get(body0, "token")), kApns1);
  EXPECT_EQ(jsx::Str(jsx::Get(body0, "env")), "sandbox");
  EXPECT_EQ(*jsx::Get(body0, "mutableContent").AsBool(), true);
  EXPECT_EQ(jsx::Str(jsx::Get(body0, "collapseId")), "vesk-sess-1");
  EXPECT_EQ(jsx::Str(jsx::Path(body0, {"alertFallback", "title"})), "Vesk");
  const jsx::Value& opened = jsx::Get(got[0], "opened");
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "title")), "修复登录 <b>");
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "body")), "等待你确认");
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "session")), "sess-1");
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "host")), "书房");
  EXPECT_EQ(jsx::Str(jsx::Get(got[0], "body")).find("修复登录"), std::string::npos) << "nothing in the clear";

  auto body1 = jsx::Decode(jsx::Str(jsx::Get(got[1], "body"))).value();
  EXPECT_EQ(jsx::Str(jsx::Get(body1, "token")), std::string(64, 'a')) << "trimmed and lower-cased";
  EXPECT_EQ(jsx::Str(jsx::Get(body1, "env")), "prod");
  EXPECT_EQ(*jsx::Get(body1, "mutableContent").AsBool(), false);
  EXPECT_TRUE(jsx::Get(body1, "enc").IsAbsent());
  EXPECT_THAT(lines_.take(), ElementsAre("iOS 推送拒绝不支持的安全档位：plain",
                                         "iOS 加密推送已拦截（绝不降级明文）：设备加密公钥 Base64 格式无效"));
  EXPECT_EQ(jsx::Str(jsx::Get(got[0], "hostKey")) , jsx::Str(jsx::Get(got[1], "hostKey")));
}

TEST_F(PushFakes, APNsRelayVerdicts) {
  auto s = apns();
  std::vector<Target> one{{.Token = kApns1, .Mode = "blind"}};
  struct Case {
    int status;
    jsx::Value body;
    bool invalid;
    std::string line;
  } cases[] = {
      {410, jsx::Value(jsx::Obj({{"ok", false}, {"reason", "Unregistered"}})), true,
       "iOS 推送令牌已失效（Unregistered），已自动清理"},
      {400, jsx::Value(jsx::Obj({{"ok", false}, {"reason", "Whatever"}, {"invalidToken", true}})), true,
       "iOS 推送令牌已失效（Whatever），已自动清理"},
      {200, jsx::Value(jsx::Obj({{"ok", false}, {"reason", "TooManyRequests"}})), false,
       "iOS 推送失败：HTTP 200 TooManyRequests"},
      {200, jsx::Value(jsx::Obj({{"ok", false}, {"error", " busy "}})), false, "iOS 推送失败：HTTP 200 busy"},
      {200, jsx::Value(jsx::Obj({{"ok", false}})), false, "iOS 推送失败：HTTP 200 HTTP 200"},
      {502, jsx::Value("no json"), false, "iOS 推送失败：HTTP 502 HTTP 502"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    invalid_.clear();
    // Each case on a token of its own, so that the throttle of one key
    // never hides the next case's line.
    std::string token(64, "0123456789abcdef"[++i]);
    ASSERT_TRUE(relay_->AnswerPush(jsx::Value(jsx::Obj({{"status", c.status}, {"body", c.body}}))));
    EXPECT_FALSE(s->Send({{.Token = token, .Mode = "blind"}}, {.Title = "t"}));
    EXPECT_EQ(invalid_, c.invalid ? std::vector<std::string>{token} : std::vector<std::string>{});
    EXPECT_THAT(lines_.take(), ElementsAre(c.line));
  }
  EXPECT_TRUE(s->Send(one, {.Title = "t"})) << "the default answer is ok";
  (void)pushes();
}

TEST_F(PushFakes, APNsRateLimitAndPruning) {
  FakeClock clock;
  clock.at -= 90s;  // the relay takes signing times within five minutes of its own
  auto s = apns(clock.fn());
  std::vector<Target> one{{.Token = kApns1, .Mode = "blind"}};
  for (int i = 0; i < 30; ++i) {
    clock.at += 1s;
    ASSERT_TRUE(s->Send(one, {.Title = "t"})) << i;
  }
  EXPECT_FALSE(s->Send(one, {.Title = "t"}));
  EXPECT_FALSE(s->Send(one, {.Title = "t"}));
  EXPECT_THAT(lines_.take(), ElementsAre("iOS 推送触发限流，已跳过本次发送"));
  EXPECT_EQ(pushes().size(), 30u);
  EXPECT_TRUE(s->Send({{.Token = kApns2, .Mode = "blind"}}, {.Title = "t"})) << "another token has its own window";
  clock.at += 31s;  // the first send is a minute old
  EXPECT_TRUE(s->Send(one, {.Title = "t"}));
  EXPECT_EQ(pushes().size(), 2u);
  // A token that stopped sending and an old log key are forgotten once
  // their window has passed.
  EXPECT_EQ(s->tracked(), 3u);
  clock.at += 2min;
  EXPECT_TRUE(s->Send({{.Token = kApns3, .Mode = "blind"}}, {.Title = "t"}));
  EXPECT_EQ(s->tracked(), 1u);
  (void)pushes();
}

TEST_F(PushFakes, APNsEndpointPathAndKeyFile) {
  auto none = NewAPNsRelaySender(nullptr, tunnel::KeyFile(), nullptr, nullptr, 0, {}, lines_.fn(), nullptr);
  EXPECT_FALSE(none->Enabled());
  EXPECT_FALSE(none->Send({{.Token = kApns1}}, {.Title = "t"}));
  EXPECT_TRUE(lines_.take().empty());
  auto bad = apns(nullptr, "not a url");
  EXPECT_FALSE(bad->Send({{.Token = kApns1}}, {.Title = "t"}));
  EXPECT_THAT(lines_.take(), ElementsAre("iOS 推送失败：远程服务的推送地址无效"));

  auto root = apns(nullptr, relayURL(""));
  ASSERT_TRUE(root->Send({{.Token = kApns1}}, {.Title = "t"}));
  jsx::List got = pushes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(jsx::Str(jsx::Get(got[0], "path")), "/");
  EXPECT_EQ(jsx::Str(jsx::Get(got[0], "verdict")), "ok") << "signed over \"/\"";

  // A new key file is picked up at the next send.
  auto s = apns();
  ASSERT_TRUE(s->Send({{.Token = kApns1}}, {.Title = "t"}));
  const std::string before = jsx::Str(jsx::Get(pushes().at(0), "hostKey"));
  const std::string key = tunnel::KeyFile();
  const std::string saved = testkit::ReadAll(key), savedPub = testkit::ReadAll(key + ".pub");
  std::filesystem::remove(key);
  std::filesystem::remove(key + ".pub");
  ASSERT_TRUE(relay_->AddKey("g1", tunnel::EnsureKey().value()));
  ASSERT_TRUE(s->Send({{.Token = kApns1}}, {.Title = "t"}));
  jsx::List after = pushes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(jsx::Str(jsx::Get(after[0], "hostKey")), before);
  EXPECT_EQ(jsx::Str(jsx::Get(after[0], "verdict")), "ok");

  // Keys the sender cannot sign with: it stays disabled and sends nothing.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::string pkcs8 = pemOf(ed);
  EVP_PKEY_free(ed);
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: usable
  } cases[] = {
      {"an Ed25519 key in PKCS #8", pkcs8, ""},
      {"a seed that is not the named public key's", otherSeed(saved), "隧道私钥与公钥不符"},
      {"not a key", "garbage", "解析隧道私钥失败"},
  };
  for (const Case& c : cases) {
    testkit::WriteAll(key, c.text);
    EXPECT_EQ(s->Enabled(), c.err.empty()) << c.name;
    auto k = s->loadHostKey();
    if (!c.err.empty()) {
      ASSERT_FALSE(k) << c.name;
      EXPECT_THAT(k.error().message, HasSubstr(c.err)) << c.name;
    }
  }
  testkit::WriteAll(key, saved);
  testkit::WriteAll(key + ".pub", savedPub);
  EXPECT_TRUE(s->Enabled());
  EXPECT_TRUE(lines_.take().empty());
}

}  // namespace
}  // namespace vesk::push
