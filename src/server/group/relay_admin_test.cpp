// The relay administration console through the service (the fake relay's
// console model behind "admin"), its session lifetime on an injected clock,
// and the group link endpoints.
#include "server/group/relay_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "group/group.h"
#include "relay/enroll.h"
#include "server/group/group_life.h"
#include "server/pairing_testing.h"
#include "support/fake_relay/fake_relay.h"
#include "tunnel/tunnel.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int64_t kMin = 60 * 1000;

relay::AdminReply LoginReply(std::string_view instance = "inst") {
  return {.status = 200,
          .body = jsx::Value(jsx::Obj({{"name", "admin"}, {"role", "owner"}, {"orgId", nullptr},
                                       {"instanceId", instance}, {"revision", 3}, {"statsEnabled", true}})),
          .sessionToken = "tok"};
}

TEST(RelayAdminStateTest, SessionLifetime) {
  testkit::TempDir tmp;
  int64_t now = 1'000'000;
  RelayAdminState st(tmp.path(), [&] { return now; });
  const int64_t t0 = now;
  AdminOutcome in = st.finish("scope", "inst", "/api/login", false, st.current("scope"), "admin", t0, LoginReply());
  ASSERT_EQ(in.status, 200) << jsx::Marshal(in.body).value_or("");
  EXPECT_EQ(jsx::Num(jsx::Get(in.body, "revision")), 3);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/relay-admin.json"));

  now = t0 + 29 * kMin;
  EXPECT_EQ(st.current("scope").token, "tok") << "29 idle minutes keep it open";
  EXPECT_TRUE(st.current("").token.empty()) << "another scope sees no binding";
  // Use at 29 minutes moves the idle start; the 8 hours count from the login.
  AdminOutcome used = st.finish("scope", "inst", "/api/overview", false, st.current("scope"), "admin", now,
                                {.status = 200, .body = jsx::Value(jsx::Obj({}))});
  EXPECT_EQ(used.status, 200);
  now = t0 + 58 * kMin;
  EXPECT_EQ(st.current("scope").token, "tok");
  now = t0 + 59 * kMin;
  EXPECT_TRUE(st.current("scope").token.empty()) << "30 idle minutes lock it";
  EXPECT_EQ(st.current("scope").account.name, "admin") << "the account stays bound";

  // Constant use: still locked 8 hours after the login.
  const int64_t t1 = now;
  ASSERT_EQ(st.finish("scope", "inst", "/api/login", false, st.current("scope"), "admin", t1, LoginReply()).status, 200);
  for (now = t1; now < t1 + 8 * 60 * kMin; now += 20 * kMin) {
    ASSERT_EQ(st.current("scope").token, "tok") << (now - t1) / kMin;
    st.finish("scope", "inst", "/api/overview", false, st.current("scope"), "admin", now,
              {.status = 200, .body = jsx::Value(jsx::Obj({}))});
  }
  now = t1 + 8 * 60 * kMin;
  EXPECT_TRUE(st.current("scope").token.empty());
}

TEST(RelayAdminStateTest, Replies) {
  testkit::TempDir tmp;
  RelayAdminState st(tmp.path());
  const AdminBinding before = st.current("scope");
  struct Row {
    std::string name;
    std::string path;
    relay::AdminReply got;
    int status;
    std::string error;
  } rows[] = {
      {"500 without a body", "/api/overview", {.status = 500}, 500, ""},
      {"400 without a body", "/api/overview", {.status = 400}, 400, "管理请求无效"},
      {"403 without a body", "/api/login", {.status = 403}, 403, "口令、凭证或权限无效"},
      {"429 without a body", "/api/login", {.status = 429}, 429, "尝试过于频繁，请稍后重试"},
      {"a body is passed on", "/api/overview", {.status = 409, .body = jsx::Value(jsx::Obj({{"error", "revision"}}))}, 409,
       "revision"},
      {"401 locks", "/api/overview", {.status = 401}, 423, "请重新输入管理口令"},
      {"another instance", "/api/login", LoginReply("inst-other"), 502, "管理账号或远程服务器不匹配"},
      {"another account name", "/api/session", LoginReply(), 502, "管理账号或远程服务器不匹配"},
      {"a login without a token", "/api/login", {.status = 200, .body = LoginReply().body}, 502,
       "管理账号或远程服务器不匹配"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AdminOutcome out = st.finish("scope", "inst", r.path, false, before, r.name == "another account name" ? "root" : "admin",
                                 1, r.got);
    EXPECT_EQ(out.status, r.status);
    EXPECT_EQ(jsx::Str(jsx::Get(out.body, "error")), r.error);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/relay-admin.json")) << "nothing was bound";
  // A reply that crosses a forget, or whose request ended, is void.
  ASSERT_TRUE(st.forget());
  EXPECT_EQ(st.finish("scope", "inst", "/api/login", false, before, "admin", 1, LoginReply()).status, 409);
  EXPECT_EQ(st.finish("scope", "inst", "/api/login", true, st.current("scope"), "admin", 1, LoginReply()).status, 409);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/relay-admin.json"));
}

TEST(RelayAdminStateTest, AllowedPaths) {
  EXPECT_TRUE(AdminPathAllowed("GET", "/api/overview"));
  EXPECT_TRUE(AdminPathAllowed("POST", "/api/members/remark"));
  EXPECT_FALSE(AdminPathAllowed("POST", "/api/overview"));
  EXPECT_FALSE(AdminPathAllowed("GET", "/api/members/remark"));
  EXPECT_FALSE(AdminPathAllowed("GET", "/api/session"));
  EXPECT_FALSE(AdminPathAllowed("GET", "/api/overview/../keys"));
  EXPECT_FALSE(AdminPathAllowed("GET", "/api/"));
}

// A service bound to the fake relay as "vesktunnel" with a valid identity,
// and a paired device.
class ConsoleTest : public testing::PairingService {
 protected:
  void SetUp() override {
    relay_ = false;
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    auto r = e2e::FakeRelay::StartFor(tmp_.Path("relay"), "vesktunnel");
    ASSERT_TRUE(r) << r.error().message;
    fake_ = std::move(*r);
    ASSERT_TRUE(fake_->SetAdmin(jsx::Obj({{"accounts", jsx::Obj({{"admin", jsx::Obj({{"password", "pw"}})},
                                                                 {"other", jsx::Obj({{"password", "pw"},
                                                                                     {"instanceId", "inst-other"}})}})}})));
    Bind("vesktunnel");
    ASSERT_NO_FATAL_FAILURE(Start());
    token_ = Pair(phone_, "手机");
  }
  void Bind(std::string user) {
    auto& g = *state().hostGroup;
    const group::Relay relay = fake_->RelayAs(user);
    EXPECT_TRUE(g.SetRelay(relay));
    ASSERT_TRUE(g.SetIdentity(g.GroupID(), relay,
                              {.instanceId = "inst-fake", .userId = "u1", .kind = "personal", .revision = 1}));
  }
  // The console requests the relay received.
  int Traffic() {
    int n = 0;
    for (const jsx::Value& e : fake_->Log().value_or(jsx::List{})) n += jsx::Str(jsx::Get(e, "command")) == "admin";
    return n;
  }
  testing::Wire Remote(std::string_view path, std::string_view body) { return Signed(phone_, token_, path, body); }
  testing::Wire Session() {
    return testing::SendWire(Port(false), false, "GET", "/api/relay-admin/session",
                             {CookieHeader(token_), phone_.SignHeader("GET", "/api/relay-admin/session", Boot(), "")});
  }

  std::unique_ptr<e2e::FakeRelay> fake_;
  testing::TestDevice phone_;
  std::string token_;
};

TEST_F(ConsoleTest, LoginQueryLockAndRestart) {
  EXPECT_EQ(Admin("GET", "/local/relay-admin/status").body, R"({"enabled":false,"authenticated":false})");
  EXPECT_EQ(Session().error(), "管理后台未启用");
  EXPECT_EQ(Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}})).error(), "请输入账号和口令");
  auto wrong = Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "no"}}));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), "口令、凭证或权限无效");

  auto in = Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "pw"}}));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.str("instanceId"), "inst-fake");
  auto file = jsx::Decode(testkit::ReadAll(home_ + "/relay-admin.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->AsObject()->Keys(), (std::vector<std::string>{"scope", "name", "role", "orgId", "instanceId"}));
  EXPECT_EQ(testkit::ReadAll(home_ + "/relay-admin.json").find("tok"), std::string::npos) << "no token on disk";
  EXPECT_EQ(jsx::Str(jsx::Get(*file, "name")), "admin");
  EXPECT_EQ(Session().status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(state().tunnel.relayAdminStatus(), "name")), "admin") << "the group summary's member";

  auto q = Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}, {"query", jsx::Obj({{"m", "1"}})}}));
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(jsx::Num(jsx::Get(q.json(), "members")), 2);
  auto m = Remote("/api/relay-admin/mutate", testing::Body({{"PATH", "/api/members/remark"}, {"Body", jsx::Obj({{"id", "x"}})}}));
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(jsx::Str(jsx::Path(m.json(), {"echo", "id"})), "x");

  // Refused before any relay traffic.
  const int before = Traffic();
  struct Row {
    std::string name, path, body;
  } rows[] = {
      {"the session path as a query", "/api/relay-admin/query", testing::Body({{"path", "/api/session"}})},
      {"a path outside /api/", "/api/relay-admin/query", testing::Body({{"path", "/admin/keys"}})},
      {"a console path the pages do not use", "/api/relay-admin/query", testing::Body({{"path", "/api/keys"}})},
      {"a read path as a change", "/api/relay-admin/mutate", testing::Body({{"path", "/api/overview"}})},
      {"no path", "/api/relay-admin/query", "{}"},
      {"a query of numbers", "/api/relay-admin/query", testing::Body({{"path", "/api/overview"}, {"query", jsx::Obj({{"m", 1}})}})},
      {"16385 bytes once encoded", "/api/relay-admin/mutate",
       testing::Body({{"path", "/api/members/remark"}, {"body", std::string(16295, 'x')}})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = Remote(r.path, r.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.error(), "管理请求无效");
  }
  EXPECT_EQ(Traffic(), before);
  // One byte less goes through to the relay.
  EXPECT_EQ(Remote("/api/relay-admin/mutate",
                   testing::Body({{"path", "/api/members/remark"}, {"body", std::string(16294, 'x')}}))
                .status,
            200);
  EXPECT_EQ(Traffic(), before + 1);

  // Console answers without and with a body; a 401 locks.
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"stdout", R"({"status":500})"}})));
  auto bare = Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}}));
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.body, R"({"error":""})");
  // A bare refusal carries the host's text for its status, as on the command line.
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"stdout", R"({"status":403})"}})));
  auto refused = Remote("/api/relay-admin/mutate", testing::Body({{"path", "/api/members/remark"}, {"body", jsx::Obj({{"id", "x"}})}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"口令、凭证或权限无效"})");
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"stdout", R"({"status":429})"}})));
  auto often = Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}}));
  EXPECT_EQ(often.status, 429);
  EXPECT_EQ(often.body, R"({"error":"尝试过于频繁，请稍后重试"})");
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"stdout", R"({"status":500,"body":{"why":"x"}})"}})));
  EXPECT_EQ(Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}})).body, R"({"why":"x"})");
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"stdout", R"({"status":401})"}})));
  EXPECT_EQ(Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}})).status, 423);
  EXPECT_EQ(Session().status, 423);

  // A remote unlock names no account.
  EXPECT_EQ(Remote("/api/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "pw"}})).error(),
            "只能解锁本机已绑定的账号");
  EXPECT_EQ(Remote("/api/relay-admin/login", testing::Body({{"token", ""}, {"password", "pw"}})).status, 400);
  ASSERT_EQ(Remote("/api/relay-admin/login", testing::Body({{"password", "pw"}})).status, 200);
  EXPECT_EQ(Session().status, 200);

  // After a restart the account is bound but locked until a remote login.
  Rebuild([] {});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto locked = Session();
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.error(), "请重新输入管理口令");
  EXPECT_EQ(Remote("/api/relay-admin/query", testing::Body({{"path", "/api/overview"}})).status, 423);
  EXPECT_EQ(Admin("GET", "/local/relay-admin/status").body,
            R"({"enabled":true,"authenticated":false,"name":"admin","role":"owner","orgId":null,"instanceId":"inst-fake"})");
  ASSERT_EQ(Remote("/api/relay-admin/login", testing::Body({{"password", "pw"}})).status, 200);
  EXPECT_EQ(Session().status, 200);

  // A remote logout locks and keeps the account; a local one forgets it.
  auto out = Remote("/api/relay-admin/logout", "{}");
  EXPECT_EQ(out.body, R"({"enabled":true,"authenticated":false,"name":"admin","role":"owner","orgId":null,"instanceId":"inst-fake"})");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/relay-admin.json"));
  EXPECT_EQ(Admin("POST", "/local/relay-admin/logout", "{}").body, R"({"enabled":false,"authenticated":false})");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/relay-admin.json"));
  EXPECT_EQ(Session().error(), "管理后台未启用");
}

TEST_F(ConsoleTest, RefusalsAndRaces) {
  // An account of another relay instance binds nothing.
  auto other = Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "other"}, {"password", "pw"}}));
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.error(), "管理账号或远程服务器不匹配");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/relay-admin.json"));

  // A login racing a logout changes nothing.
  ASSERT_TRUE(fake_->Override(jsx::Obj({{"word", "admin"}, {"delay", 1.5}})));
  testing::Wire raced;
  std::thread login([&] {
    raced = Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "pw"}}));
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Admin("POST", "/local/relay-admin/logout", "{}").status, 200);
  login.join();
  EXPECT_EQ(raced.status, 409);
  EXPECT_EQ(raced.error(), "管理会话已变更，请重新打开");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/relay-admin.json"));

  // A tunnel user other than "vesktunnel": the console is not offered.
  ASSERT_TRUE(fake_->AddHomeKey("g1", home_));
  Bind("g1");
  const int before = Traffic();
  auto unsupported = Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "pw"}}));
  EXPECT_EQ(unsupported.status, 502);
  EXPECT_EQ(unsupported.error(), "远程服务器暂不支持此操作");
  EXPECT_EQ(Traffic(), before);

  // Without a valid identity there is no scope.
  EXPECT_TRUE(state().hostGroup->SetRelay({}));
  EXPECT_EQ(Admin("POST", "/local/relay-admin/login", testing::Body({{"name", "admin"}, {"password", "pw"}})).error(),
            "请先开通远程服务并确认主机组身份");
}

// The group link endpoints: a claim answers at once and binds the host in
// the background once the relay confirms it.
TEST_F(ConsoleTest, LinkEndpoints) {
  // This host must be unbound to claim.
  Rebuild([&] { std::filesystem::remove(home_ + "/group.json"); });
  // Set before the start: setenv beside the service's threads reading theirs can crash them.
  env_.Set("SSL_CERT_FILE", fake_->CAFile().c_str());
  env_.Set("VESK_ENROLL_ENTRY_URL", fake_->EnrolmentURL().c_str());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_FALSE(state().hostGroup->Relay());
  ASSERT_TRUE(fake_->ServeHTTPS("/enroll-entry.json", 200, fake_->EntryDocument()));

  auto big = Admin("POST", "/api/group/link/claim", testing::Body({{"credential", std::string(4097 - 17, 'c')}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.error(), "无法读取关联请求");
  EXPECT_EQ(Admin("POST", "/api/group/link/claim", "[]").error(), "无法读取关联请求");
  EXPECT_EQ(Admin("POST", "/api/group/link/begin", testing::Body({{"revision", 1}})).error(), "远程服务器暂不支持此操作");
  auto stranger = Admin("POST", "/api/group/link/claim", testing::Body({{"credential", "cred-none"}}));
  EXPECT_EQ(stranger.status, 409);

  ASSERT_TRUE(fake_->Control("POST", "/credential",
                             jsx::Obj({{"credential", "cred-1"}, {"groupId", "g-enrolled"}, {"user", "vesktunnel"}})));
  auto claimed = Admin("POST", "/api/group/link/claim", testing::Body({{"credential", "cred-1"}}));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string claimId = claimed.str("claimId");
  ASSERT_FALSE(claimId.empty());
  EXPECT_FALSE(state().hostGroup->Relay());
  ASSERT_TRUE(fake_->Control("POST", "/confirm", jsx::Obj({{"claimId", claimId}})));
  EXPECT_TRUE(testing::Eventually([&] { return !state().hostGroup->MyName().empty(); }, 10s));
  ASSERT_TRUE(state().hostGroup->Relay());
  EXPECT_EQ(state().hostGroup->Relay()->tunnel.user, "vesktunnel");
}

// A claim waits within the group life it was made in: once that ends (a
// leave, an eviction or a join renews it), a later confirmation binds nothing.
TEST_F(ConsoleTest, ClaimWaitEndsWithTheGroupLife) {
  Rebuild([&] { std::filesystem::remove(home_ + "/group.json"); });
  env_.Set("SSL_CERT_FILE", fake_->CAFile().c_str());
  env_.Set("VESK_ENROLL_ENTRY_URL", fake_->EnrolmentURL().c_str());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(fake_->ServeHTTPS("/enroll-entry.json", 200, fake_->EntryDocument()));
  state().tunnel.enroller->SetPollInterval(50ms);
  ASSERT_TRUE(fake_->Control("POST", "/credential",
                             jsx::Obj({{"credential", "cred-1"}, {"groupId", "g-enrolled"}, {"user", "vesktunnel"}})));
  auto claimed = Admin("POST", "/api/group/link/claim", testing::Body({{"credential", "cred-1"}}));
  ASSERT_EQ(claimed.status, 200) << claimed.body;

  RenewGroupLife(state());
  ASSERT_TRUE(fake_->Control("POST", "/confirm", jsx::Obj({{"claimId", claimed.str("claimId")}})));
  // Twenty turns of the wait's poll.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(state().hostGroup->Relay());
  EXPECT_TRUE(state().hostGroup->MyName().empty());
}

}  // namespace
}  // namespace vesk::server

namespace vesk::server {
namespace {

// POST /api/relay/enroll through the admin socket: the statuses of a
// conflict, a refusal and bad input, then success, and GET /api/relay
// showing the enrolment.
TEST_F(ConsoleTest, EnrolEndpoint) {
  Rebuild([&] { std::filesystem::remove(home_ + "/group.json"); });
  env_.Set("SSL_CERT_FILE", fake_->CAFile().c_str());
  env_.Set("VESK_ENROLL_ENTRY_URL", fake_->EnrolmentURL().c_str());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(fake_->ServeHTTPS("/enroll-entry.json", 200, fake_->EntryDocument()));
  ASSERT_TRUE(fake_->SetEnroll(jsx::Obj({{"invites", jsx::List{jsx::Value("ABCDEFGH")}},
                                         {"slots", jsx::Obj({{"1", "ssh-ed25519 OTHER"}})}})));

  auto conflict = Admin("POST", "/api/relay/enroll", testing::Body({{"invite", "abcd-efgh"}}));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(jsx::Get(conflict.json(), "conflict"), jsx::Value(true));
  EXPECT_EQ(jsx::Get(conflict.json(), "ok"), jsx::Value(false));
  EXPECT_THAT(conflict.error(), HasSubstr("用户 acme 已有 1 号主机。"));
  EXPECT_EQ(jsx::Str(jsx::Path(conflict.json(), {"enroll", "state"})), "conflict");
  auto shown = Admin("GET", "/api/relay");
  EXPECT_EQ(jsx::Get(shown.json(), "relay").kind(), jsx::Value().kind());
  EXPECT_EQ(jsx::Str(jsx::Path(shown.json(), {"enroll", "state"})), "conflict");

  auto refused = Admin("POST", "/api/relay/enroll", testing::Body({{"invite", "ZZZZ-ZZZZ"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "远程服务拒绝开通：invite unknown");
  auto bad = Admin("POST", "/api/relay/enroll", testing::Body({{"invite", "ABC"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "邀请码应为 8 位字符（如 XXXX-XXXX）");

  // An organisation's identity with voice: enrolment fetches its credential.
  ASSERT_TRUE(fake_->SetEnroll(jsx::Obj({{"invites", jsx::List{jsx::Value("ABCDEFGH")}},
                                         {"slots", jsx::Obj({{"1", "ssh-ed25519 OTHER"}})},
                                         {"identity", jsx::Obj({{"instanceId", "inst-fake"}, {"userId", "u-acme"},
                                                                {"kind", "org"}, {"orgId", "o1"},
                                                                {"orgName", "研发部"}, {"revision", 1},
                                                                {"orgVoice", true}})}})));
  ASSERT_TRUE(fake_->SetModel(jsx::Value(jsx::Obj(
      {{"voiceToken", jsx::Obj({{"ok", true}, {"orgId", "o1"}, {"orgName", "研发部"}, {"voiceEnabled", true},
                                {"token", "tok-org-1"}, {"endpoint", "http://127.0.0.1:9/voice/transcribe"}})}}))));
  auto done = Admin("POST", "/api/relay/enroll", testing::Body({{"invite", "ABCDEFGH"}, {"replace", true}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(jsx::Num(jsx::Get(done.json(), "slot")), 1);
  EXPECT_THAT(done.str("host"), ::testing::EndsWith(".relay.test"));
  EXPECT_FALSE(done.str("name").empty());
  EXPECT_EQ(jsx::Get(done.json(), "voiceConfigured"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Path(done.json(), {"voice", "orgName"})), "研发部") << done.body;
  EXPECT_EQ(jsx::Get(jsx::Get(done.json(), "voice"), "orgAvailable"), jsx::Value(true));
  EXPECT_TRUE(jsx::Get(done.json(), "profile").AsObject());
  auto after = Admin("GET", "/api/relay");
  EXPECT_EQ(jsx::Str(jsx::Path(after.json(), {"relay", "tunnel", "user"})), "vesktunnel");
  EXPECT_EQ(jsx::Str(jsx::Path(after.json(), {"enroll", "state"})), "done");
  EXPECT_EQ(after.str("host"), done.str("host"));
}

}  // namespace
}  // namespace vesk::server
