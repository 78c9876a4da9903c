// Pairing, signing in and the device endpoints over the real entries: the
// cookie per entry, the refusals of /pair and /auth/login, the code routes,
// device edits, push registration, invitations with their `via`, the push
// note to the other devices, and the desktop-app marking.
#include "server/group/pairing.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/relay.h"
#include "server/group/pairing_api.h"
#include "server/pairing_testing.h"

namespace vesk::server {
namespace {

using testing::PairingService;
using testing::SendWire;
using testing::TestDevice;
using testing::Wire;

// A value that cannot be marshalled becomes an empty string, so the mistake shows up as a refused
// request or a failed comparison.
std::string Json(const jsx::Value& v) { return jsx::Marshal(v).value_or(""); }

// Stands in for the real sender and only records what it is given. AnnounceDevice sends from a
// detached thread, so the list is written on one thread and read on another, which is why both
// sides take the mutex.
class RecordingPush : public Push {
 public:
  bool IsEnabled() const override { return enabled; }
  bool SendTargets(const std::vector<devices::PushTarget>& targets, const PushMessage& msg) override {
    std::lock_guard lock(mu);
    sent.push_back({targets, msg});
    return true;
  }
  // Returns a copy made under the lock, so a test can go through it while another note arrives.
  std::vector<std::pair<std::vector<devices::PushTarget>, PushMessage>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // AnnounceDevice asks for this before it starts its sending thread, so a test switches it
  // between two requests.
  bool enabled = true;
  std::mutex mu;
  std::vector<std::pair<std::vector<devices::PushTarget>, PushMessage>> sent;
};

class PairingTest : public PairingService {};

// `vesk serve` logs a code of its own at start; a code asked as soon as the
// service answers is newer and must be the one that pairs.
TEST_F(PairingTest, ACodeAskedWhileTheServiceStartsPairs) {
  std::string code;
  // Starts asking before the service runs and repeats until a code comes back. A jthread requests
  // a stop and joins when it is destroyed, so a failed assertion below ends the loop instead of
  // leaving it running.
  std::jthread asker([&](std::stop_token st) {
    while (!st.stop_requested() && code.empty()) code = LocalCode();
  });
  auto run = srv_.Run(false);
  ASSERT_TRUE(run) << run.error().message;
  // The thread writes the string, so it may be read only after the join.
  asker.join();
  ASSERT_FALSE(code.empty());
  TestDevice phone;
  Wire paired = SendWire(Port(false), false, "POST", "/pair", {},
                         Json(jsx::Obj({{"key", phone.Jwk()}, {"code", code}, {"name", "手机"}})));
  EXPECT_EQ(paired.status, 200) << paired.body;
}

TEST_F(PairingTest, CookiesPerEntry) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone;
  // The same phone, and so the same key, goes through both entries; the device count after the
  // loop relies on that.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS entry" : "loopback");
    auto body = Json(jsx::Obj({{"key", phone.Jwk()}, {"code", LocalCode()}, {"name", "手机"}}));
    Wire paired = SendWire(Port(tls), tls, "POST", "/pair", {"User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)"},
                           body);
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(jsx::Get(paired.json(), "ok").AsBool() != nullptr, true);
    EXPECT_EQ(jsx::Num(jsx::Get(paired.json(), "slot")), 1);
    EXPECT_EQ(paired.str("name"), state().hostGroup->Me().name);
    const std::string id = paired.str("device");
    const std::string token = TokenOf(paired);
    // The whole header is compared, so a lost or additional attribute fails the test. 86400
    // seconds is one day, and only the TLS entry appends the Secure attribute.
    EXPECT_EQ(paired.Header("Set-Cookie"),
              CookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400" +
                  (tls ? "; Secure" : ""));

    // The cookie signs the device in on that entry.
    EXPECT_EQ(SendWire(Port(tls), tls, "GET", "/api/sessions", {CookieHeader(token)}).status, 200);
    // One additional character makes the token invalid, which shows that the 200 before it came
    // from the cookie and not from an open path.
    EXPECT_EQ(SendWire(Port(tls), tls, "GET", "/api/sessions", {CookieHeader(token + "x")}).status, 401);

    // A challenge answered with the key gives a new login.
    std::string nonce = SendWire(Port(tls), tls, "POST", "/auth/challenge", {}, "{\"ignored\":1}").str("nonce");
    ASSERT_FALSE(nonce.empty());
    Wire login = SendWire(Port(tls), tls, "POST", "/auth/login", {},
                          Json(jsx::Obj({{"device", id}, {"nonce", nonce}, {"sig", phone.Answer(id, nonce)}})));
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_THAT(login.Header("Set-Cookie"), ::testing::EndsWith(tls ? "Max-Age=86400; Secure" : "Max-Age=86400"));
    EXPECT_EQ(SendWire(Port(tls), tls, "GET", "/api/sessions", {CookieHeader(TokenOf(login))}).status, 200);

    // The same challenge a second time, another device's answer, an unknown device.
    TestDevice other;
    // A fresh challenge, because the login above has used up the first one; the wrong key and the
    // unknown device are tried with this one.
    std::string nonce2 = SendWire(Port(tls), tls, "POST", "/auth/challenge").str("nonce");
    struct Case {
      const char* name;
      std::string device, nonce, sig;
    } refused[] = {{"spent challenge", id, nonce, phone.Answer(id, nonce)},
                   {"wrong key", id, nonce2, other.Answer(id, nonce2)},
                   {"unknown device", "00000000", nonce2, phone.Answer("00000000", nonce2)}};
    for (const Case& c : refused) {
      Wire w = SendWire(Port(tls), tls, "POST", "/auth/login", {},
                        Json(jsx::Obj({{"device", c.device}, {"nonce", c.nonce}, {"sig", c.sig}})));
      // The three refusals look alike from outside: the same status, the same text and no cookie,
      // so the answer does not tell which part was wrong.
      EXPECT_EQ(w.status, 403) << c.name;
      EXPECT_EQ(w.error(), kErrNotPaired) << c.name;
      EXPECT_EQ(w.Header("Set-Cookie"), "") << c.name;
    }

    // Logging out clears the cookie, with or without one, never "; Secure".
    Wire out = SendWire(Port(tls), tls, "POST", "/auth/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.Header("Set-Cookie"), CookieName() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  }
  auto devs = state().paired->List();
  ASSERT_EQ(devs.size(), 1u) << "the second pairing of the key answered the first device";
  // The platform comes from the iPhone in the User-Agent sent when pairing, and the source text
  // below from the local kind of the code.
  EXPECT_EQ(state().paired->Find(devs[0].id)->platform, "iOS");
  EXPECT_EQ(devs[0].via, "本机");
}

// A logout ends the login on the host: the cookie's token, copied before, no
// longer signs in (nor an older token of the device), while another device
// keeps its login and the device signs in again with its key.
TEST_F(PairingTest, LogoutEndsTheLogin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone, tablet;
  auto pair = [&](TestDevice& d) {
    return SendWire(Port(true), true, "POST", "/pair", {},
                    Json(jsx::Obj({{"key", d.Jwk()}, {"code", LocalCode()}, {"name", "设备"}})));
  };
  Wire phonePaired = pair(phone), tabletPaired = pair(tablet);
  ASSERT_EQ(phonePaired.status, 200) << phonePaired.body;
  ASSERT_EQ(tabletPaired.status, 200) << tabletPaired.body;
  const std::string id = phonePaired.str("device");
  // The device now gets two tokens, this one from pairing and a newer one from a login. Only the
  // newer one is sent to the logout, yet both must stop working.
  const std::string older = TokenOf(phonePaired);
  auto login = [&] {
    std::string nonce = SendWire(Port(true), true, "POST", "/auth/challenge").str("nonce");
    return SendWire(Port(true), true, "POST", "/auth/login", {},
                    Json(jsx::Obj({{"device", id}, {"nonce", nonce}, {"sig", phone.Answer(id, nonce)}})));
  };
  Wire first = login();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = TokenOf(first);
  auto status = [&](const std::string& t) {
    return SendWire(Port(true), true, "GET", "/api/sessions", {CookieHeader(t)}).status;
  };
  // Shows that the token works beforehand; without this, the 401 after the logout would prove
  // nothing.
  ASSERT_EQ(status(token), 200);

  Wire out = SendWire(Port(true), true, "POST", "/auth/logout", {CookieHeader(token)});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("Set-Cookie"), CookieName() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(status(token), 401) << "the logged-out token still signs in";
  EXPECT_EQ(status(older), 401) << "an older token of the device still signs in";
  // The tablet paired on the same host, so this shows that the logout reaches just the device
  // whose token was sent.
  EXPECT_EQ(status(TokenOf(tabletPaired)), 200) << "another device's login ended";

  // The logout ends logins but not the pairing: the stored key still answers a new challenge, and
  // no new code is needed.
  Wire again = login();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(status(TokenOf(again)), 200);
  // A forged or spent cookie changes nothing.
  EXPECT_EQ(SendWire(Port(true), true, "POST", "/auth/logout", {CookieHeader(token)}).status, 200);
  // This token starts with the real device's id but was never issued. The logout still answers
  // 200, and the check below shows that the current login survives it.
  EXPECT_EQ(SendWire(Port(true), true, "POST", "/auth/logout", {CookieHeader(id + ".99999999999999.x")}).status, 200);
  EXPECT_EQ(status(TokenOf(again)), 200);
}

// The page reads the group's slots before it has signed in: the numbers
// answer on either entry, nothing that names the hosts does.
TEST_F(PairingTest, HostSlotsAnswerWithoutALogin) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS entry" : "loopback");
    Wire w = SendWire(Port(tls), tls, "GET", "/hosts", {}, "");
    // The request carries no cookie, so a 200 here means that the path needs no login.
    ASSERT_EQ(w.status, 200) << w.body;
    const int64_t me = state().hostGroup->Me().slot;
    EXPECT_GT(me, 0);
    EXPECT_EQ(jsx::Num(jsx::Get(w.json(), "me")), me);
    // Compares the whole list as text, so any further field in an entry, such as a name or an id,
    // fails the test.
    EXPECT_EQ(Json(jsx::Get(w.json(), "hosts")), fmt::format(R"([{{"slot":{}}}])", me));
    const std::string name = state().hostGroup->Me().name;
    // Searching for an empty name would match at position 0 and fail the check below, so a host
    // without a name skips it.
    if (!name.empty()) {
      EXPECT_EQ(w.body.find(name), std::string::npos);
    }
  }
}

TEST_F(PairingTest, PairRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone, tablet;
  std::string first = Pair(phone, "手机");
  ASSERT_FALSE(first.empty());
  // The phone is paired first so that its id is taken; the cases further down need an id and a key
  // that the host already knows.
  const std::string phoneId = state().paired->List()[0].id;

  struct Case {
    const char* name;
    // A function rather than a finished body, so that it runs when its case does. The wrong-code
    // case uses this to make a real code pending just before it sends another one.
    std::function<jsx::ObjectPtr()> body;
    int status;
    std::string error;
  } cases[] = {
      {"no key", [] { return jsx::Obj({{"code", "x"}}); }, 400, std::string(kErrBadKey)},
      {"a key off the curve",
       [&] {
         auto k = devices::ToJSON(devices::JWKFromKey(tablet.key));
         // With y overwritten by x the point no longer lies on the curve. The code in this body is
         // wrong as well, but the answer is about the key, because PairAPI checks the key first.
         k->Set("y", k->Get("x"));
         return jsx::Obj({{"key", k}, {"code", "x"}});
       },
       400, std::string(kErrBadKey)},
      {"no code", [&] { return jsx::Obj({{"key", tablet.Jwk()}}); }, 403, std::string(kErrNoCode)},
      {"an empty code", [&] { return jsx::Obj({{"key", tablet.Jwk()}, {"code", ""}}); }, 403, std::string(kErrNoCode)},
      {"a wrong code",
       [&] {
         (void)LocalCode();
         return jsx::Obj({{"key", tablet.Jwk()}, {"code", "nope"}});
       },
       403, std::string(kErrCodeWrong)},
  };
  for (const Case& c : cases) {
    Wire w = SendWire(Port(false), false, "POST", "/pair", {}, Json(c.body()));
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(w.error(), c.error) << c.name;
  }

  // A taken id answers 409 and spends the code.
  std::string code = LocalCode();
  // The code is valid and the tablet's key is new; the only thing in the way is the phone's id.
  // PairAPI does not give the code back for this refusal, unlike for a failed save.
  Wire taken = SendWire(Port(false), false, "POST", "/pair", {},
                        Json(jsx::Obj({{"key", tablet.Jwk()}, {"code", code}, {"id", phoneId}})));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), kErrIdInUse);
  // The same code without the id in conflict: it would pair if it were still pending, so the 410
  // shows that the first attempt used it up.
  Wire again = SendWire(Port(false), false, "POST", "/pair", {}, Json(jsx::Obj({{"key", tablet.Jwk()}, {"code", code}})));
  EXPECT_EQ(again.status, 410) << "the code was spent";

  // A known key keeps its id and name; the new ones are ignored.
  Wire known = SendWire(Port(false), false, "POST", "/pair", {},
                        Json(jsx::Obj({{"key", phone.Jwk()}, {"code", LocalCode()}, {"name", "新名字"}, {"id", "12345678"}})));
  EXPECT_EQ(known.status, 200);
  // A stored key identifies its device, so pairing it again returns the first id, and the name and
  // id in the request have no effect.
  EXPECT_EQ(known.str("device"), phoneId);
  EXPECT_EQ(state().paired->Find(phoneId)->name, "手机");

  // A body that is not JSON.
  EXPECT_EQ(SendWire(Port(false), false, "POST", "/pair", {}, "{").status, 400);
}

TEST_F(PairingTest, CodeRoute) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An empty body has no kind, which CodeAPI treats as local. Only that kind returns the bare
  // code; the others return a pairing string.
  Wire local = Admin("POST", "/api/code", "{}");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.str("code").size(), 22u);
  // Times are in milliseconds: a local code lasts one minute, and the 5 seconds of tolerance cover
  // the time the request takes.
  EXPECT_NEAR(jsx::Num(jsx::Get(local.json(), "expires")) - static_cast<double>(devices::Now()), 60'000, 5'000);

  for (std::string_view kind : {"screen", "copy"}) {
    Wire w = Admin("POST", "/api/code", Json(jsx::Obj({{"kind", kind}})));
    ASSERT_EQ(w.status, 200) << w.body;
    auto info = group::ParsePairInfo(w.str("info"));
    ASSERT_TRUE(info) << w.str("info");
    EXPECT_EQ(info->host, testing::kRelayName);
    EXPECT_EQ(info->pin, state().hostGroup->MyPin());
    EXPECT_EQ(info->name, state().hostGroup->Me().name);
    // The expiry appears twice, inside the pairing string and beside it, and both must agree,
    // since a reader may use either.
    EXPECT_EQ(info->exp, static_cast<int64_t>(jsx::Num(jsx::Get(w.json(), "expires"))));
    EXPECT_EQ(w.str("host"), testing::kRelayName);
    EXPECT_EQ(w.str("name"), state().hostGroup->Me().name);
    // The pairing string itself is a code that pairs.
    TestDevice dev;
    Wire p = SendWire(Port(true), true, "POST", "/pair", {}, Json(jsx::Obj({{"key", dev.Jwk()}, {"code", w.str("info")}})));
    EXPECT_EQ(p.status, 200) << p.body;
    // The kind of the code decides the stored source text, so both kinds pair in the same way but
    // stay distinguishable in the device list.
    EXPECT_EQ(state().paired->Find(p.str("device"))->via, kind == "copy" ? "配对信息" : "扫码");
  }
  // A join code admits a computer, never a device.
  Wire join = Admin("POST", "/api/code", R"({"kind":"join"})");
  ASSERT_EQ(join.status, 200) << join.body;
  // A join code lasts ten minutes, ten times as long as a local one.
  EXPECT_NEAR(jsx::Num(jsx::Get(join.json(), "expires")) - static_cast<double>(devices::Now()), 600'000, 5'000);
  TestDevice stranger;
  // The code is pending and correctly written, yet DeviceCodeKind does not accept its kind. The
  // answer calls the code wrong and does not mention joining.
  Wire refused =
      SendWire(Port(true), true, "POST", "/pair", {}, Json(jsx::Obj({{"key", stranger.Jwk()}, {"code", join.str("info")}})));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "配对码错误");
  // An invite is a real kind, but only a paired device can ask for one, through its own route. The
  // capitals show that the kind is compared exactly.
  for (std::string_view kind : {"invite", "LOCAL"}) {
    Wire w = Admin("POST", "/api/code", Json(jsx::Obj({{"kind", kind}})));
    EXPECT_EQ(w.status, 400) << kind;
    EXPECT_EQ(w.error(), "请求参数无效");
  }
}

class NoRelayTest : public PairingService {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, so the choice is in place
  // before the fixture prepares anything.
  NoRelayTest() { relay_ = false; }
};

TEST_F(NoRelayTest, CodesNeedARelayNameToLeaveTheHost) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A local code is used on this computer, so CodeAPI returns it before EnsureRemote is reached.
  EXPECT_EQ(Admin("POST", "/api/code", R"({"kind":"local"})").status, 200);
  // A copied pairing string has to name a host that others can reach. Without a relay EnsureRemote
  // fails at once, and no code is made.
  Wire w = Admin("POST", "/api/code", R"({"kind":"copy"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.error(), "远程服务未开通：请使用邀请码开通或加入已有主机组");

  // A device cannot invite without one either.
  TestDevice phone;
  std::string token = Pair(phone, "手机");
  Wire invite = Signed(phone, token, "/api/device/invite", "{}");
  EXPECT_EQ(invite.status, 409);
  EXPECT_EQ(invite.error(), "该电脑尚未开通远程服务，请在电脑端点击「添加设备」");
}

TEST_F(PairingTest, DeviceEdits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone, tablet;
  std::string phoneToken = Pair(phone, "手机");
  std::string tabletToken = Pair(tablet, "平板");
  auto devs = state().paired->List();
  ASSERT_EQ(devs.size(), 2u);
  // Relies on the store listing devices in the order in which they were paired: the phone first,
  // then the tablet.
  const std::string phoneId = devs[0].id, tabletId = devs[1].id;

  // The admin socket lists them; a device may not.
  Wire list = Admin("GET", "/api/devices");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(jsx::Get(list.json(), "devices").AsList()->size(), 2u);
  // The cookie is valid, so the answer is 403 and not 401: the device is known, but this list is
  // only for the admin socket.
  Wire denied = SendWire(Port(false), false, "GET", "/api/devices", {CookieHeader(phoneToken)});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.error(), "只能在电脑上操作");

  // Rename: the cleaned, unique name comes back.
  Wire renamed = Signed(phone, phoneToken, "/api/device/rename",
                        Json(jsx::Obj({{"id", tabletId}, {"name", "  手机 "}})));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // Without its spaces the new name equals the phone's, so the store has to choose another one.
  // The test leaves its exact form open and only requires that the answer and the stored name
  // agree.
  EXPECT_NE(renamed.str("name"), "手机");
  EXPECT_EQ(state().paired->Find(tabletId)->name, renamed.str("name"));
  Wire missing = Signed(phone, phoneToken, "/api/device/rename", R"({"id":"00000000","name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), kErrNoDevice);

  // Push registration.
  struct Case {
    const char* body;
    int status;
    std::string env;
  } pushes[] = {{R"({"provider":"apns","token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","sandbox":true})",
                 200, "sandbox"},
                {R"({"provider":"hms","token":"hms-token-0123456789","sandbox":true,"env":"sandbox"})", 200, ""},
                {R"({"provider":"carrier-pigeon","token":"tok3"})", 400, ""}};
  // The first row asks for the sandbox only through the flag, which PushAPI turns into the env
  // value. The second names it directly, but for that provider the stored env stays empty. The
  // third has an unknown provider.
  for (const Case& c : pushes) {
    Wire w = Signed(phone, phoneToken, "/api/push", c.body);
    EXPECT_EQ(w.status, c.status) << c.body << w.body;
    if (c.status != 200) {
      EXPECT_EQ(w.error(), "推送令牌无效");
      continue;
    }
    // A device has one push target, so the second accepted row replaces the first, and the lookup
    // has to be repeated for each row.
    auto push = state().paired->Find(phoneId)->push;
    ASSERT_TRUE(push);
    EXPECT_EQ(push->env, c.env) << c.body;
  }
  // The admin socket has no device behind it, so there is nothing to attach a target to, whatever
  // the token.
  Wire adminPush = Admin("POST", "/api/push", R"({"provider":"hms","token":"t"})");
  EXPECT_EQ(adminPush.status, 400);
  EXPECT_EQ(adminPush.error(), "只有配对过的设备能登记推送");

  // Remove by name, from the admin socket: every login ends at once.
  Wire removed = Admin("POST", "/api/device/remove", Json(jsx::Obj({{"id", renamed.str("name")}})));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.str("name"), renamed.str("name"));
  EXPECT_FALSE(state().paired->Find(tabletId));
  EXPECT_EQ(SendWire(Port(false), false, "GET", "/api/sessions", {CookieHeader(tabletToken)}).status, 401);
  // The phone was not removed, yet its token stops working too: a removal ends the logins of every
  // device, and those that remain must sign in again with their keys.
  EXPECT_EQ(SendWire(Port(false), false, "GET", "/api/sessions", {CookieHeader(phoneToken)}).status, 401);
  EXPECT_EQ(Admin("POST", "/api/device/remove", R"({"id":"00000000"})").status, 404);
}

TEST_F(PairingTest, InvitesAndTheirVia) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone, friendly, late;
  std::string token = Pair(phone, "手机");
  ASSERT_EQ(state().paired->List().size(), 1u);
  const std::string phoneId = state().paired->List()[0].id;

  Wire invite = Signed(phone, token, "/api/device/invite", "{}", true);
  ASSERT_EQ(invite.status, 200) << invite.body;
  auto info = group::ParsePairInfo(invite.str("info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exp, static_cast<int64_t>(jsx::Num(jsx::Get(invite.json(), "expires"))));
  // An invitation lasts five minutes, that is 300000 milliseconds.
  EXPECT_NEAR(static_cast<double>(info->exp - devices::Now()), 300'000, 5'000);
  Wire paired = SendWire(Port(true), true, "POST", "/pair", {}, Json(jsx::Obj({{"key", friendly.Jwk()}, {"code", info->code}})));
  ASSERT_EQ(paired.status, 200);
  // The inviter's name is looked up when the invitation is used, through the device id that the
  // code carries.
  EXPECT_EQ(state().paired->Find(paired.str("device"))->via, "由「手机」授权");

  // The inviter is gone by the time its invite is used.
  Wire second = Signed(phone, token, "/api/device/invite", "{}");
  ASSERT_EQ(second.status, 200);
  // Removed directly in the store after the code was made. The second half of the result says
  // whether the device was found.
  ASSERT_TRUE(state().paired->Remove(phoneId).value().second);
  Wire lateOne = SendWire(Port(false), false, "POST", "/pair", {},
                          Json(jsx::Obj({{"key", late.Jwk()}, {"code", second.str("info")}})));
  ASSERT_EQ(lateOne.status, 200);
  // The code still pairs, but ViaText no longer finds the device that made it and falls back to a
  // text without a name.
  EXPECT_EQ(state().paired->Find(lateOne.str("device"))->via, "由已配对的设备授权");

  Wire byAdmin = Admin("POST", "/api/device/invite", "{}");
  EXPECT_EQ(byAdmin.status, 403);
  EXPECT_EQ(byAdmin.error(), "只有配对过的设备能授权新设备");
}

TEST_F(PairingTest, NewDevicesAreAnnounced) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto push = std::make_shared<RecordingPush>();
  // Replaces the factory that AnnounceDevice calls for each note. The sender is shared, so a
  // sending thread that is still running keeps it alive.
  state().newPush = [push] { return push; };
  TestDevice phone, laptop, tablet;
  std::string phoneToken = Pair(phone, "手机");
  // Registered only after the phone was paired. At its own pairing no device had a push target, so
  // the count of notes starts at 0.
  ASSERT_EQ(Signed(phone, phoneToken, "/api/push", R"({"provider":"hms","token":"phone-token-0123456789"})").status, 200);

  const std::string me = state().hostGroup->Me().name;
  // A local code too: whoever got one on this computer, the person hears of
  // the new device on the others.
  std::string laptopToken = Pair(laptop, "笔记本");
  // The note leaves on a detached thread after the pairing has been handled, so the test polls for
  // it rather than expecting it at once.
  ASSERT_TRUE(testing::Eventually([&] { return push->Sent().size() == 1; }));
  auto sent = push->Sent();
  ASSERT_EQ(sent[0].first.size(), 1u);
  EXPECT_EQ(sent[0].first[0].token, "phone-token-0123456789");
  EXPECT_EQ(sent[0].second.body,
            "「笔记本」（本机）可以查看和操作「" + me + "」上的会话。不是你加的，请在设置 › 设备里移除");
  // Gives the laptop a target as well, so the next pairing has two devices to tell.
  ASSERT_EQ(Signed(laptop, laptopToken, "/api/push", R"({"provider":"hms","token":"laptop-token-0123456789"})").status, 200);
  // A copied pairing string: the other devices are told, not the new one.
  std::string info = Admin("POST", "/api/code", R"({"kind":"copy"})").str("info");
  ASSERT_EQ(SendWire(Port(true), true, "POST", "/pair", {}, Json(jsx::Obj({{"key", tablet.Jwk()}, {"code", info}, {"name", "平板"}}))).status,
            200);
  ASSERT_TRUE(testing::Eventually([&] { return push->Sent().size() == 2; }));
  sent = push->Sent();
  std::vector<std::string> tokens;
  for (auto& t : sent[1].first) tokens.push_back(t.token);
  // The order of the targets is not part of the contract, only the set: both earlier devices and
  // not the tablet that has just joined.
  EXPECT_THAT(tokens, ::testing::UnorderedElementsAre("phone-token-0123456789", "laptop-token-0123456789"));
  EXPECT_EQ(sent[1].second.title, "新设备已加入");
  EXPECT_EQ(sent[1].second.body,
            "「平板」（配对信息）可以查看和操作「" + me + "」上的会话。不是你加的，请在设置 › 设备里移除");
  EXPECT_EQ(sent[1].second.host, me);
  EXPECT_EQ(sent[1].second.session, "");

  // No enabled sender: nothing goes out.
  push->enabled = false;
  TestDevice watch;
  std::string screen = Admin("POST", "/api/code", R"({"kind":"screen"})").str("info");
  ASSERT_EQ(SendWire(Port(false), false, "POST", "/pair", {}, Json(jsx::Obj({{"key", watch.Jwk()}, {"code", screen}}))).status, 200);
  // There is no event to wait for when nothing should happen, so the test allows 100 milliseconds
  // for an unwanted note and then checks that the count is still 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(push->Sent().size(), 2u);
}

// Another host's desktop app that the group grants here is a new device
// like any other: the person's devices hear of it, once.
TEST_F(PairingTest, GrantedDesktopAppsAreAnnounced) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto push = std::make_shared<RecordingPush>();
  state().newPush = [push] { return push; };
  TestDevice phone;
  std::string phoneToken = Pair(phone, "手机");
  ASSERT_EQ(Signed(phone, phoneToken, "/api/push", R"({"provider":"hms","token":"phone-token-0123456789"})").status, 200);

  // The key belongs to a temporary device. Nobody signs in with it here, so its public half is
  // enough.
  const group::HostApp app{.id = "a1b2c3d4", .name = "主机2 的窗口", .key = devices::JWKFromKey(TestDevice().key)};
  // Called directly, without a second host: this is the function that the join and the
  // reconciliation both use for a peer's app.
  GrantHostApp(state(), app);
  ASSERT_TRUE(testing::Eventually([&] { return push->Sent().size() == 1; }));
  auto sent = push->Sent();
  ASSERT_EQ(sent[0].first.size(), 1u);
  EXPECT_EQ(sent[0].first[0].token, "phone-token-0123456789");
  EXPECT_EQ(sent[0].second.title, "新设备已加入");
  EXPECT_EQ(sent[0].second.body, "「主机2 的窗口」（主机组）可以查看和操作「" + state().hostGroup->Me().name +
                                     "」上的会话。不是你加的，请在设置 › 设备里移除");

  // Granted again (every change of the group does): nothing new to tell.
  GrantHostApp(state(), app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(push->Sent().size(), 1u);
}

TEST_F(PairingTest, DesktopAppMarking) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Reads this host's entry from a fresh snapshot of the group document, so each call sees what is
  // published at that moment; no entry gives nullopt.
  auto ownEntry = [&] {
    for (const group::Host& h : state().hostGroup->Snapshot().hosts)
      if (h.id == state().hostGroup->ID()) return group::HostAppOf(h.app);
    return std::optional<group::HostApp>();
  };
  // The header on the TLS entry, or any other value, marks nothing.
  TestDevice remote, other, app;
  Pair(remote, "远程", true, {"X-Vesk-App: 1"});
  std::string otherToken = Pair(other, "浏览器", false, {"X-Vesk-App: true"});
  // Both pairings succeeded, so the devices are in the list; what must be missing is the mark, and
  // with it the published entry.
  for (const devices::Summary& d : state().paired->List()) EXPECT_FALSE(d.hostApp) << d.name;
  EXPECT_FALSE(ownEntry());

  // Pairing inside the desktop app marks the device and publishes it.
  Pair(app, "桌面", false, {"X-Vesk-App: 1"});
  auto entry = ownEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "桌面");
  EXPECT_EQ(entry->key, devices::JWKFromKey(app.key));
  // The version of the document, kept so that a later, higher value shows that a change was really
  // committed.
  const int64_t v = state().hostGroup->Snapshot().v;

  // A signed-in request from the app marks a device too; the entry then names
  // the app seen last.
  EXPECT_EQ(SendWire(Port(false), false, "GET", "/api/sessions", {CookieHeader(otherToken), "X-Vesk-App: 1"}).status, 200);
  // The browser paired without a mark earlier, and one ordinary request with the right header was
  // enough to give it one.
  auto marked = state().paired->Find(ownEntry()->id);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->name, "浏览器");
  EXPECT_GT(state().hostGroup->Snapshot().v, v);

  // Renaming republishes; removing falls back to the other app.
  std::string id = marked->id;
  ASSERT_EQ(Admin("POST", "/api/device/rename", Json(jsx::Obj({{"id", id}, {"name", "主窗口"}}))).status, 200);
  EXPECT_EQ(ownEntry()->name, "主窗口");
  const int64_t before = state().hostGroup->Snapshot().v;
  // Publishes the same app again. If each call raised the version, every sync would look like a
  // change to the rest of the group.
  SyncOwnHostApp(state());
  EXPECT_EQ(state().hostGroup->Snapshot().v, before) << "an unchanged entry is not committed";
  // Two apps were marked. With the newer one gone, the store's next choice is published, so the
  // entry changes instead of disappearing.
  ASSERT_EQ(Admin("POST", "/api/device/remove", Json(jsx::Obj({{"id", id}}))).status, 200);
  EXPECT_EQ(ownEntry()->name, "桌面");
  ASSERT_EQ(Admin("POST", "/api/device/remove", Json(jsx::Obj({{"id", "桌面"}}))).status, 200);
  // With the last marked app gone the entry is withdrawn; the two devices still paired were never
  // left marked as apps of this host.
  EXPECT_FALSE(ownEntry());
}

// In the foreground the service starts with a local code for its guide.
TEST_F(PairingTest, ForegroundStartMakesALocalCode) {
  auto run = srv_.Run(false);
  ASSERT_TRUE(run) << run.error().message;
  // The test has asked for no code itself, so the single pending one was made by the start.
  auto pending = state().pairing.codes.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "local");
  // Guide only formats its arguments, so a fixed port and code are enough to pin the whole text,
  // including the minute that a local code lasts.
  EXPECT_EQ(Guide(7720, "abc"), "在这台电脑的浏览器中打开：\n  http://127.0.0.1:7720\n输入配对码 abc（1 分钟内有效，仅可使用一次）");
  TestDevice phone;
  // The code found in the book is used for a real pairing, so it is shown to work and not just to
  // be listed.
  EXPECT_FALSE(Pair(phone, "手机", false, {}, pending[0].code).empty());
}

TEST(PairingPlatform, FirstMatchWins) {
  struct Case {
    const char* ua;
    const char* want;
  } cases[] = {{"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android"},
               {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iOS"},
               {"Mozilla/5.0 (Phone; OpenHarmony 4.0) Android", "HarmonyOS"},
               {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"},
               {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows"},
               {"Mozilla/5.0 (X11; Linux x86_64)", "Linux"},
               {"curl/8.0", ""}};
  // The order of the checks matters: the Android agent also contains Linux, and the OpenHarmony
  // one also contains Android. The iPad agent mentions Mac OS X but not Macintosh, so it does not
  // count as a Mac.
  for (const Case& c : cases) EXPECT_EQ(PairingPlatform(c.ua), c.want) << c.ua;
}

}  // namespace
}  // namespace vesk::server

namespace vesk::server {
namespace {

// The other hosts' desktop apps, as the group document of each start names them.
class GrantedAppsTest : public testing::PairingService {
 protected:
  // Restarts the service over a document whose second host publishes `app`
  // (none: no entry) and whose third host publishes `third`.
  void restartWith(const std::optional<group::HostApp>& app, const std::optional<group::HostApp>& third = {}) {
    // The group document is edited on disk inside the rebuild, and the Start below then runs the
    // service over it, as if the peers' entries had arrived while it was down.
    ASSERT_NO_FATAL_FAILURE(Rebuild([&] {
      const std::string file = home_ + "/group.json";
      auto doc = jsx::Decode(testkit::ReadAll(file));
      ASSERT_TRUE(doc);
      jsx::ObjectPtr obj = doc->ObjectRef();
      // Keeps only the first entry, this host's own, so peers left by an earlier call do not pile
      // up. It also serves as the template for the new ones.
      jsx::List hosts{obj->Get("hosts").AsList()->at(0)};
      auto peer = [&](std::string_view id, int slot, const std::optional<group::HostApp>& a) {
        // Each peer is a copy, so that changing its fields does not alter this host's entry.
        jsx::ObjectPtr h = hosts.at(0).AsObject()->Clone();
        h->Set("id", std::string(id));
        h->Set("slot", slot);
        h->Set("name", fmt::format("主机{}", slot));
        // Written even when there is no app: the copy carries this host's own app, and a null has
        // to replace it, or the peer would seem to publish ours.
        h->Set("app", a ? jsx::Value(group::ToJSON(*a)) : jsx::Value());
        return jsx::Value(h);
      };
      hosts.push_back(peer("11111111", 2, app));
      hosts.push_back(peer("22222222", 3, third));
      obj->Set("hosts", std::move(hosts));
      testkit::WriteAll(file, *jsx::MarshalIndent(jsx::Value(obj)));
    }));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // Tells granted devices from paired ones by their source alone, which GrantHostApp sets after
  // adding them.
  std::vector<devices::Summary> granted() {
    std::vector<devices::Summary> out;
    for (const devices::Summary& d : state().paired->List())
      if (d.via == devices::kViaGroup) out.push_back(d);
    return out;
  }
  std::optional<group::HostApp> ownEntry() {
    for (const group::Host& h : state().hostGroup->Snapshot().hosts)
      if (h.id == state().hostGroup->ID()) return group::HostAppOf(h.app);
    return std::nullopt;
  }
};

TEST_F(GrantedAppsTest, FollowThePeersEntries) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice own;
  Pair(own, "本机窗口", false, {"X-Vesk-App: 1"});
  const group::HostApp app{.id = "a1b2c3d4", .name = "主机2 的窗口", .key = devices::JWKFromKey(TestDevice().key)};

  // A new peer entry is granted: marked, via "主机组", and never published as ours.
  ASSERT_NO_FATAL_FAILURE(restartWith(app));
  auto g = granted();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].id, app.id);
  EXPECT_EQ(g[0].name, app.name);
  EXPECT_TRUE(g[0].hostApp);
  // The granted device is marked as a desktop app too, so this makes sure that the published entry
  // is still the one paired here.
  EXPECT_EQ(ownEntry()->name, "本机窗口");

  // A new name alone renames nothing; a new key replaces the device.
  ASSERT_NO_FATAL_FAILURE(restartWith(group::HostApp{app.id, "新名字", app.key}));
  // The key is the same, so the reconciliation keeps the device, and granting a key already stored
  // leaves the stored name as it was.
  EXPECT_EQ(granted().at(0).name, app.name);
  const group::HostApp rekeyed{app.id, "新名字", devices::JWKFromKey(TestDevice().key)};
  ASSERT_NO_FATAL_FAILURE(restartWith(rekeyed));
  // A different key under the same id makes ReconcileGroupHostApps remove the device before
  // granting it again. That is why the new name appears now, and why there is still one device and
  // not two.
  ASSERT_EQ(granted().size(), 1u);
  EXPECT_EQ(granted()[0].name, "新名字");
  EXPECT_EQ(state().paired->Find(app.id)->key, rekeyed.key);

  // An entry whose id a device of ours already holds is not granted.
  const std::string ownId = ownEntry()->id;
  // The third host claims the id of the window paired here, with a different key. Granting it must
  // fail without touching the device that holds the id.
  const group::HostApp clash{ownId, "冒名", devices::JWKFromKey(TestDevice().key)};
  ASSERT_NO_FATAL_FAILURE(restartWith(rekeyed, clash));
  EXPECT_EQ(granted().size(), 1u);
  EXPECT_EQ(state().paired->Find(ownId)->name, "本机窗口");

  // The entry is gone: so is the granted device.
  ASSERT_NO_FATAL_FAILURE(restartWith(std::nullopt));
  EXPECT_TRUE(granted().empty());
  // What remains is the window paired on this host; the clean-up removes only devices whose source
  // is the group.
  EXPECT_EQ(state().paired->List().size(), 1u);
}

}  // namespace
}  // namespace vesk::server

namespace vesk::server {
namespace {

// An access.json of a newer build: every change the person asks for is
// refused with the guard's answer, nothing changes in memory and the file
// stays as it was.
constexpr std::string_view kNewerAccess = R"({"schemaVersion":99,"devices":"later"})";

class NewerAccessTest : public testing::PairingService {
 public:
  void SetUp() override {
    // Written before the base SetUp, so that the file is already there when the service is built
    // and loads its devices.
    testkit::WriteAll(home_ + "/access.json", kNewerAccess);
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A device held in memory only, as the group's desktop apps are here.
  devices::Device Held() {
    auto added = state().paired->Add(phone_.Jwk(), jsx::Value("手机"), jsx::Value("0a0b0c0d"));
    EXPECT_TRUE(added && *added);
    // A failed EXPECT does not end the function, so an empty device is returned rather than
    // reading a result that is not there.
    return added && *added ? **added : devices::Device{};
  }
  void HeldLogin() { login_ = state().paired->Login(Held()); }
  // Joins ids and names into one string, so that comparing it before and after a request shows an
  // added, removed or renamed device.
  std::string Listed() {
    std::string out;
    for (const devices::Summary& d : state().paired->List()) out += d.id + ":" + d.name + ";";
    return out;
  }
  // Hides the fixture's helper of the same name: the tests here need the whole reply, because the
  // refusal itself is what they check.
  Wire Pair() {
    return SendWire(Port(false), false, "POST", "/pair", {},
                    Json(jsx::Obj({{"key", phone_.Jwk()}, {"code", LocalCode()}, {"name", "手机"}})));
  }
  Wire Post(std::string_view target, std::string_view body) { return Admin("POST", target, body); }
  Wire Logout() { return SendWire(Port(false), false, "POST", "/auth/logout", {CookieHeader(login_)}, "{}"); }
  int Sessions() { return SendWire(Port(false), false, "GET", "/api/sessions", {CookieHeader(login_)}).status; }

  TestDevice phone_;
  std::string login_;
};

// One refused request: prepare sets up what the request needs, and ask sends it. An empty prepare
// means that nothing has to be there first.
struct NewerAccessRow {
  std::string name;
  std::function<void(NewerAccessTest&)> prepare;
  std::function<Wire(NewerAccessTest&)> ask;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the row as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const NewerAccessRow& r) { return os << r.name; }

class NewerAccessRoute : public NewerAccessTest, public ::testing::WithParamInterface<NewerAccessRow> {};

std::vector<NewerAccessRow> NewerAccessRows() {
  // Drops the returned device: the rows that use it name the fixed id that Held gives the phone.
  auto held = [](NewerAccessTest& t) { t.Held(); };
  return {
      {"Pair", nullptr, [](NewerAccessTest& t) { return t.Pair(); }},
      {"Rename", held,
       [](NewerAccessTest& t) { return t.Post("/api/device/rename", R"({"id":"0a0b0c0d","name":"平板"})"); }},
      {"Remove", held, [](NewerAccessTest& t) { return t.Post("/api/device/remove", R"({"id":"0a0b0c0d"})"); }},
      {"Logout", [](NewerAccessTest& t) { t.HeldLogin(); }, [](NewerAccessTest& t) { return t.Logout(); }},
  };
}

TEST_P(NewerAccessRoute, IsRefusedWithTheGuardsAnswer) {
  const NewerAccessRow& r = GetParam();
  // Calling an empty std::function throws, and the Pair row has none, hence the test.
  if (r.prepare) { ASSERT_NO_FATAL_FAILURE(r.prepare(*this)); }
  // Taken after the preparation, so the held device is part of the expected state and only the
  // effect of the request is measured.
  const std::string before = Listed();
  Wire refused = r.ask(*this);
  EXPECT_EQ(refused.status, 500) << refused.body;
  // The prefix comes from the route and the rest from the store, so the person reads both what
  // failed and why: format 99 is above the 1 that this build can write.
  EXPECT_THAT(refused.error(), ::testing::StartsWith("保存设备列表失败：access.json 含高版本格式（schemaVersion=99 > 1）"));
  EXPECT_THAT(refused.error(), ::testing::HasSubstr(config::kErrFutureSchemaText));
  EXPECT_EQ(Listed(), before);
  // Compared byte for byte, because even a rewrite with the same meaning would be a change to a
  // file that this build does not understand.
  EXPECT_EQ(testkit::ReadAll(home_ + "/access.json"), kNewerAccess);
  // Only the Logout row sets a login. Its logout could not be saved, so the session must go on
  // working, and the same request can be sent again.
  if (!login_.empty()) {
    EXPECT_EQ(Sessions(), 200) << "the login holds";
  }
}

// The row's name becomes the last part of the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Devices, NewerAccessRoute, ::testing::ValuesIn(NewerAccessRows()),
                         [](const ::testing::TestParamInfo<NewerAccessRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::server
