// The service's own push senders end to end: two Python test devices pair
// and register an "encrypted" APNs target and a "plain" Push Kit one over the
// loopback entry; a session that starts to wait reaches the scripted Push
// Kit and the fake relay once each, the relay opens the sealed content, and
// a token the relay calls unregistered leaves access.json.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "devices/crypto.h"
#include "server/pairing_testing.h"
#include "support/device_client.h"
#include "support/fake_relay/fake_pushkit.h"
#include "support/fake_relay/fake_relay.h"

namespace vesk::server {
namespace {

using testing::Eventually;
using namespace std::chrono_literals;

std::string stdB64(std::string_view raw) {
  // Turns the URL-safe alphabet into the standard one and pads to a multiple of four. A 32-byte
  // key takes 43 characters, so it gets one '=' and ends up 44 long.
  std::string s = devices::B64(raw);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

// Starts both fake push services and points the senders at them through the environment, but
// leaves Start() to the test, so that sessions can be added first. The phone's key pair is split
// here: the relay holds the private half and a test registers the public one.
class PushE2E : public testing::ServiceTest {
 protected:
  PushE2E() : tick_("VESK_TEST_TICK", "50") {}

  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    auto r = e2e::FakeRelay::StartFor(tmp_.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay_ = std::move(*r);
    // OpenSSL's default trust store reads this variable. The Push Kit fake below uses the relay's
    // certificate too, so one CA file covers both HTTPS servers.
    tick_.Set("SSL_CERT_FILE", relay_->CAFile().c_str());

    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), rsa, nullptr, nullptr, 0, nullptr, nullptr);
    // The PEM text is already in the BIO, so the key can go.
    EVP_PKEY_free(rsa);
    char* data = nullptr;
    // This yields a pointer into the BIO's own buffer, not a copy. The BIO must live until the
    // string on the next line has taken the bytes, and the length is needed because the buffer has
    // no terminating zero.
    long n = BIO_get_mem_data(bio.get(), &data);
    testkit::WriteAll(home_ + "/push-key.pem", std::string(data, static_cast<size_t>(n)));
    // The project, key id and sub-account must match those given to the fake just below, which
    // lists what it finds wrong with a request under "problems".
    testkit::WriteAll(home_ + "/push-account.json", R"({"project_id":"77","key_id":"k1","sub_account":"sa"})");
    auto k = e2e::FakePushKit::Start({.cert = relay_->CertFile(), .key = relay_->KeyFile(),
                                      .accountKey = home_ + "/push-key.pem", .project = "77", .keyId = "k1",
                                      .subAccount = "sa"});
    ASSERT_TRUE(k) << k.error().message;
    kit_ = std::move(*k);
    tick_.Set("VESK_PUSH_URL", kit_->URL().c_str());
    tick_.Set("VESK_APNS_RELAY_URL",
              ("https://127.0.0.1:" + std::to_string(relay_->HTTPSPort()) + "/push/apns").c_str());

    // The phone's X25519 pair: the relay opens with the private half.
    EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    // Raw X25519 keys are 32 bytes each, so both buffers have their final size before OpenSSL
    // writes into them.
    std::string priv(32, '\0'), pub(32, '\0');
    // In and out parameters: the buffer's room on entry, the bytes written on return.
    size_t a = 32, b = 32;
    EVP_PKEY_get_raw_private_key(x, reinterpret_cast<unsigned char*>(priv.data()), &a);
    EVP_PKEY_get_raw_public_key(x, reinterpret_cast<unsigned char*>(pub.data()), &b);
    EVP_PKEY_free(x);
    ASSERT_TRUE(relay_->AddPushDevice(stdB64(priv)));
    encKey_ = stdB64(pub);

    fake_ = AddProvider("fake", "Fake Agent");
  }

  struct Phone {
    e2e::DeviceClient client;
    jsx::List cookie;
  };
  // Pairs over HTTP as a device would: the client's public key goes out with a fresh code, and the
  // reply's cookie is kept for later requests. It returns a value, so failures are recorded with
  // EXPECT and do not stop the test.
  Phone Pair(const std::string& name) {
    // The client's file is named after the phone, so two phones in one test do not share it.
    Phone p{e2e::DeviceClient(tmp_.Path(name + ".json")), {}};
    auto jwk = p.client.Op("jwk");
    EXPECT_TRUE(jwk) << jwk.error().message;
    const std::string code = jsx::Str(jsx::Get(Call("POST", "/api/code", "{}").json(), "code"));
    testing::Wire w = testing::SendWire(srv_->Port(), false, "POST", "/pair", {},
                                        testing::Body({{"key", *jwk}, {"code", code}, {"name", name}}));
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string cookie = w.Header("Set-Cookie"), prefix = "vesk-" + state().hostGroup->ID() + "=";
    // Takes what lies between the prefix and the first ';'. For "vesk-ab=XYZ; Path=/" the prefix
    // is 8 long and the ';' is at 11, which leaves the 3 characters "XYZ".
    p.cookie = {jsx::Value("vesk-" + state().hostGroup->ID()),
                jsx::Value(cookie.substr(prefix.size(), cookie.find(';') - prefix.size()))};
    return p;
  }
  // Returns the HTTP status, or 0 when the device client could not make the request, so comparing
  // with 200 catches both kinds of failure.
  int Register(const Phone& p, const std::string& body) {
    auto r = p.client.Op("request", jsx::Value(jsx::Obj({{"base", fmt::format("http://127.0.0.1:{}", srv_->Port())},
                                                         {"method", "POST"},
                                                         {"path", "/api/push"},
                                                         {"cookie", p.cookie},
                                                         {"boot", state().paired->Boot()},
                                                         {"body", body}})));
    EXPECT_TRUE(r) << r.error().message;
    return r ? static_cast<int>(jsx::Num(jsx::Get(*r, "status"))) : 0;
  }
  // The session starts a turn and comes back waiting for the user.
  void Wait(const std::string& sid) {
    // Going through "busy" matters on a second call, when the session is still "waiting" from the
    // first: without it there would be no change to report. The pause gives the service time to
    // see "busy" before the next status replaces it.
    fake_->SetStatus(sid, "busy");
    Invalidate(state());
    std::this_thread::sleep_for(200ms);
    fake_->SetStatus(sid, "waiting");
    Invalidate(state());
  }

  // Holds every variable the fixture sets, not just the first. Members are destroyed in reverse
  // order, so it outlives the fakes declared after it.
  testkit::ScopedEnv tick_;
  std::unique_ptr<e2e::FakeRelay> relay_;
  std::unique_ptr<e2e::FakePushKit> kit_;
  std::shared_ptr<fakes::FakeProvider> fake_;
  std::string encKey_;
};

TEST_F(PushE2E, AWaitingSessionReachesBothPhones) {
  const std::string sid = "pushaaa001";
  AddSession(sid, {.title = "修复登录", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  // The session begins idle, so nothing is waiting while the phones pair and register.
  fake_->SetStatus(sid, "idle");
  ASSERT_NO_FATAL_FAILURE(Start());
  Phone iphone = Pair("iPhone"), mate = Pair("Mate");
  // Also the text searched for in access.json at the end, so it has to be distinctive.
  const std::string apnsToken(64, 'e');
  ASSERT_EQ(Register(iphone, testing::Body({{"provider", "apns"}, {"token", apnsToken}, {"mode", "encrypted"},
                                            {"encKey", encKey_}, {"env", "sandbox"}})),
            200);
  ASSERT_EQ(Register(mate, testing::Body({{"provider", "hms"}, {"token", "mate-token-0123456789"}, {"mode", "plain"}})),
            200);

  Wait(sid);
  // Both senders are polled in one condition, as either may deliver first.
  ASSERT_TRUE(Eventually([&] { return relay_->Pushes().value().size() == 1 && kit_->Requests().value().size() == 1; },
                         10s));
  // A duplicate could arrive just after the first push. The extra wait gives it time to show, and
  // the lists are then read again before the "once" checks.
  std::this_thread::sleep_for(300ms);
  jsx::List pushes = relay_->Pushes().value();
  jsx::List kit = kit_->Requests().value();
  ASSERT_EQ(pushes.size(), 1u) << "once";
  ASSERT_EQ(kit.size(), 1u) << "once";
  EXPECT_EQ(jsx::Str(jsx::Get(pushes[0], "verdict")), "ok");
  // What the relay decrypted with the private half. A matching title shows that the content was
  // sealed to the registered public key.
  const jsx::Value& opened = jsx::Get(pushes[0], "opened");
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "title")), "修复登录");
  EXPECT_FALSE(jsx::Str(jsx::Get(opened, "body")).empty());
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "session")), sid);
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "host")), state().hostGroup->Me().name);
  EXPECT_EQ(jsx::Marshal(jsx::Get(kit[0], "problems")).value(), "[]");
  const jsx::Value note = jsx::Path(kit[0], {"body", "payload", "notification"});
  EXPECT_EQ(jsx::Str(jsx::Get(note, "title")), "修复登录");
  // Both phones must get the same text, whether it travels sealed or plain.
  EXPECT_EQ(jsx::Str(jsx::Get(note, "body")), jsx::Str(jsx::Get(opened, "body")));
  EXPECT_EQ(jsx::Marshal(jsx::Path(kit[0], {"body", "target", "token"})).value(), R"(["mate-token-0123456789"])");

  // The relay calls the iPhone's token unregistered: its target goes.
  ASSERT_TRUE(relay_->AnswerPush(jsx::Value(jsx::Obj(
      {{"status", 410}, {"body", jsx::Obj({{"ok", false}, {"reason", "Unregistered"}})}}))));
  Wait(sid);
  ASSERT_TRUE(Eventually([&] { return relay_->Pushes().value().size() == 2; }, 10s));
  // The target is dropped only after the relay's answer has come back, so the push count alone
  // does not prove it and the file is polled.
  ASSERT_TRUE(Eventually(
      [&] { return testkit::ReadAll(home_ + "/access.json").find(apnsToken) == std::string::npos; }, 5s));
  // Only the refused token may go; the other phone's registration stays.
  EXPECT_NE(testkit::ReadAll(home_ + "/access.json").find("mate-token-0123456789"), std::string::npos);
}

// `newPush` reads config.json each time it builds: "pushTest" must be the
// boolean false to send normal messages; "pushCategory" names the category.
// An APNs sender needs an endpoint: the override, else the bound relay.
TEST_F(PushE2E, NewPushFollowsTheConfiguration) {
  // Passed straight to SendTargets, so this test needs no paired phone.
  const std::vector<devices::PushTarget> mate{{.provider = "hms", .token = "mate-token-0123456789", .mode = "plain"}};
  struct Case {
    const char* name;
    jsx::ObjectPtr doc;
    bool testMessage;
    std::string category;
  } cases[] = {
      {"no pushTest", jsx::Obj({}), true, "MARKETING"},
      {"pushTest false", jsx::Obj({{"pushTest", false}, {"pushCategory", "IM"}}), false, "IM"},
      {"pushTest \"false\"", jsx::Obj({{"pushTest", "false"}}), true, "MARKETING"},
  };
  // The third row holds the string "false", not the boolean, so it still sends test messages under
  // the default category, like the row without the key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().cfg = std::make_shared<config::Config>(c.doc);
    std::shared_ptr<Push> p = state().newPush();
    ASSERT_TRUE(p && p->IsEnabled());
    ASSERT_TRUE(p->SendTargets(mate, {.title = "t", .body = "b", .session = "s"}));
    // The fake keeps the requests of earlier rows, so the last one belongs to this row.
    jsx::List kit = kit_->Requests().value();
    ASSERT_FALSE(kit.empty());
    const jsx::Value body = jsx::Get(kit.back(), "body");
    // Compares presence, not value: a normal message must carry no boolean testMessage at all.
    EXPECT_EQ(jsx::Path(body, {"pushOptions", "testMessage"}).AsBool() != nullptr, c.testMessage);
    EXPECT_EQ(jsx::Str(jsx::Path(body, {"payload", "notification", "category"})), c.category);
  }

  // Without the Push Kit account and the override, APNs follows the relay binding.
  std::filesystem::remove(home_ + "/push-account.json");
  tick_.Set("VESK_APNS_RELAY_URL", "");
  EXPECT_FALSE(state().newPush()->IsEnabled()) << "no relay bound";
  // Binding a relay is enough to give the APNs sender an endpoint. Only IsEnabled is asked
  // afterwards, so nothing is sent to this domain.
  EXPECT_TRUE(state().hostGroup->SetRelay({.tenant = "t1", .number = 1, .domain = "relay.example",
                               .tunnel = {.host = "relay.example", .port = 22, .user = "vesk",
                                          .hostKey = "ssh-ed25519 AAAA"}}));
  EXPECT_TRUE(state().newPush()->IsEnabled()) << "https://relay.example/push/apns";
}

}  // namespace
}  // namespace vesk::server
