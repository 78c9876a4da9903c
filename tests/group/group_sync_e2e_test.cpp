// Three real `vesk` services of one seeded host group behind the router
// that plays the relay: changes reach every host, removed hosts are evicted
// (at once, or at their next sync when they were stopped), a host that
// leaves says farewell, and leaving clears what the old group left behind.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localipc/localipc.h"
#include "support/e2e_util.h"
#include "support/fake_relay/fake_relay.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fixture for the group tests. SetUp only prepares the homes on disk, and each test starts the
// services it needs itself, so a test can first edit a host's group.json or plant files and have
// the service find them at its start.
class GroupSyncTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a connection a service has closed fails with an error
  // instead of ending the test process. No service is started here.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The 30 s announce loop every 3 s.
    auto hosts = HostGroup::Make(a_.Root(), clis(), "100");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use hosts_
    // without checking it.
    ASSERT_TRUE(hosts) << hosts.error().message;
    hosts_ = std::move(*hosts);
    seeds_ = hosts_->Seeds();  // desk, studio, lab
    hosts_->Seed(seeds_);
  }
  void startAll() {
    for (VeskCli* cli : clis()) start(*cli);
  }
  // A failed ASSERT returns only from this helper: the failure is recorded, and the caller goes on
  // to its next statement.
  void start(VeskCli& cli) {
    auto started = hosts_->Start(cli);
    ASSERT_TRUE(started) << started.error().message;
  }
  // The order matters: it matches the seeds, so a_ is aaaa0001 (desk), b_ is bbbb0002 (studio) and
  // c_ is cccc0003 (lab), the ids the tests spell out.
  std::vector<VeskCli*> clis() { return {&a_, &b_, &c_}; }

  static Result<localipc::Response> admin(VeskCli& cli, std::string method, std::string target,
                                          std::string body = {}) {
    return HostGroup::Admin(cli, std::move(method), std::move(target), std::move(body));
  }
  // GET /api/group as a decoded value. A failed call, a status other than 200 or a body that is
  // not JSON all give an empty value, so a polling test simply tries again while a service is not
  // ready.
  static jsx::Value summary(VeskCli& cli) {
    auto r = admin(cli, "GET", "/api/group");
    if (!r || r->status != 200) return {};
    auto v = jsx::Decode(r->body);
    return v ? *v : jsx::Value();
  }
  // "id=name,id=name" of the hosts GET /api/group lists.
  static std::string hostsOf(VeskCli& cli) {
    std::string out;
    // The decoded document is kept in a local because the list pointer below is used throughout
    // the loop.
    const jsx::Value all = summary(cli);
    const jsx::List* hosts = jsx::Get(all, "hosts").AsList();
    // "none" means there was no usable answer; a group with an empty list would give "" instead.
    if (!hosts) return "none";
    // Hosts are joined in the order the service lists them, so comparing two results also compares
    // that order.
    for (const jsx::Value& h : *hosts)
      out += (out.empty() ? "" : ",") + jsx::Str(jsx::Get(h, "id")) + "=" + jsx::Str(jsx::Get(h, "name"));
    return out;
  }
  // The group document's version as "v/by", read from group.json in the host's home rather than
  // asked of the service. It shows what was saved, and gives "" when the file does not decode.
  static std::string versionOf(VeskCli& cli) {
    auto doc = jsx::Decode(testkit::ReadAll(cli.Home() + "/group.json"));
    if (!doc) return "";
    return jsx::Str(jsx::Get(*doc, "v")) + "/" + jsx::Str(jsx::Get(*doc, "by"));
  }
  static std::string log(VeskCli& cli) { return testkit::ReadAll(cli.Home() + "/server.log"); }

  VeskCli a_, b_, c_;
  std::vector<testsupport::SeedHost> seeds_;
  // Declared last and therefore destroyed first, while the VeskCli objects it was given pointers
  // to still exist.
  std::unique_ptr<HostGroup> hosts_;  // stops every service at the end
};

TEST_F(GroupSyncTest, RenamesOnTwoHostsAtOnceConvergeOnAllThree) {
  startAll();
  const jsx::Value before = summary(a_);
  EXPECT_EQ(jsx::Str(jsx::Get(before, "groupId")), testsupport::kSeedGroupId);
  ASSERT_TRUE(jsx::Get(before, "relayAdmin").AsObject()) << "the console's status for the relay-admin page";
  EXPECT_FALSE(jsx::Truthy(jsx::Get(jsx::Get(before, "relayAdmin"), "enabled")));
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(before, "relay"), "domain")), "relay.test");
  for (const char* key : {"devices", "direct", "hosts"}) EXPECT_TRUE(jsx::Get(before, key).AsList()) << key;

  // A renames C while B renames A, so the two edits touch different hosts and both can stand after
  // a merge. The replies are dropped; the outcome is judged by the polling below.
  std::thread one([&] { (void)admin(a_, "POST", "/api/host/rename", R"({"id":"cccc0003","name":"实验室"})"); });
  std::thread two([&] { (void)admin(b_, "POST", "/api/host/rename", R"({"id":"aaaa0001","name":"书房"})"); });
  one.join();
  two.join();
  EXPECT_TRUE(Eventually(
      [&] {
        // A is read once per round and the other two are compared with that reading. Equality
        // alone could already hold before either rename has spread, so the version must also have
        // come to 3.
        const std::string h = hostsOf(a_), v = versionOf(a_);
        return h == hostsOf(b_) && h == hostsOf(c_) && v == versionOf(b_) && v == versionOf(c_) &&
               v.starts_with("3/");
      },
      30s))
      << hostsOf(a_) << " | " << hostsOf(b_) << " | " << hostsOf(c_) << " | " << versionOf(a_) << " "
      << versionOf(b_) << " " << versionOf(c_);

  // A rename of a host nobody has.
  auto missing = admin(a_, "POST", "/api/host/rename", R"({"id":"eeee0005","name":"x"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(missing->body, HasSubstr("未找到该电脑"));
}

TEST_F(GroupSyncTest, ARemovedHostBecomesAGroupOfItsOwnAndTheOthersDropIt) {
  startAll();
  // Without this wait the check at the end could pass simply because C had not made its tunnel
  // keys yet.
  ASSERT_TRUE(Eventually([&] { return fs::exists(c_.Home() + "/tunnel-key"); }, 20s)) << "made by C's tunnel";
  auto removed = admin(a_, "POST", "/api/host/remove", R"({"id":"cccc0003"})");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(jsx::Str(jsx::Get(*jsx::Decode(removed->body), "name")), "lab");

  // The removal was asked of A only, so B and C can show it only once it has spread to them.
  EXPECT_TRUE(Eventually([&] { return hostsOf(b_) == "aaaa0001=desk,bbbb0002=studio"; }, 20s)) << hostsOf(b_);
  EXPECT_TRUE(Eventually([&] { return hostsOf(c_) == "cccc0003=lab"; }, 20s)) << hostsOf(c_);
  // Read after C lists itself alone, so this is the new group: C keeps its id and name but gets
  // another group id, no relay, and slot 1.
  const jsx::Value alone = summary(c_);
  EXPECT_NE(jsx::Str(jsx::Get(alone, "groupId")), testsupport::kSeedGroupId);
  EXPECT_EQ(jsx::Num(jsx::Get(jsx::Get(alone, "me"), "slot")), 1);
  EXPECT_TRUE(jsx::Get(alone, "relay").IsAbsent());
  EXPECT_THAT(log(c_), HasSubstr("这台主机已退出主机组，重新单独成组"));
  // The document is saved before the leave callback clears the rest.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(c_.Home() + "/tunnel-key.pub"); }, 10s))
      << "the old group's tunnel keys go";
}

TEST_F(GroupSyncTest, AHostRemovedWhileStoppedLearnsItAtItsNextSync) {
  startAll();
  // C is stopped before the removal so that it cannot be told of it.
  ASSERT_TRUE(c_.Run({"stop"}));
  auto removed = admin(a_, "POST", "/api/host/remove", R"({"id":"cccc0003"})");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  // Waiting for B means the rest of the group has already dropped C by the time C comes back.
  EXPECT_TRUE(Eventually([&] { return hostsOf(b_) == "aaaa0001=desk,bbbb0002=studio"; }, 20s)) << hostsOf(b_);
  EXPECT_THAT(testkit::ReadAll(c_.Home() + "/group.json"), HasSubstr("bbbb0002")) << "C heard nothing";

  start(c_);
  EXPECT_TRUE(Eventually([&] { return hostsOf(c_) == "cccc0003=lab"; }, 20s)) << hostsOf(c_);
  EXPECT_NE(jsx::Str(jsx::Get(summary(c_), "groupId")), testsupport::kSeedGroupId);
}

TEST_F(GroupSyncTest, AHostThatLeavesSaysFarewellAndClearsTheOldGroup) {
  // What B kept for the group: push credentials, an avatar cache, a
  // profile, categories.
  fs::create_directories(b_.Home() + "/avatars");
  // Planted before the services start, so B comes up with them as state it already had.
  testkit::WriteAll(b_.Home() + "/avatars/ipas-1.webp", "x");
  testkit::WriteAll(b_.Home() + "/push-account.json", "{}");
  testkit::WriteAll(b_.Home() + "/push-key.pem", "key");
  startAll();
  // The name and the category go in through B's running service, and both must have taken effect,
  // or their absence at the end would prove nothing.
  auto named = admin(b_, "POST", "/api/profile", R"({"name":"小王"})");
  ASSERT_TRUE(named && named->status == 200) << (named ? named->body : named.error().message);
  auto cat = admin(b_, "POST", "/api/groups", R"({"name":"工作"})");
  ASSERT_TRUE(cat && cat->status == 200) << (cat ? cat->body : cat.error().message);
  ASSERT_TRUE(Eventually([&] { return fs::exists(b_.Home() + "/tunnel-key"); }, 20s));

  // B names its own id, which makes this a leave rather than the removal of another host.
  auto left = admin(b_, "POST", "/api/host/remove", R"({"id":"bbbb0002"})");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->status, 200) << left->body;
  EXPECT_TRUE(Eventually([&] { return hostsOf(b_) == "bbbb0002=studio"; }, 10s)) << hostsOf(b_);
  // The farewell reaches A (and C): B is dropped there.
  EXPECT_TRUE(Eventually([&] { return hostsOf(a_) == "aaaa0001=desk,cccc0003=lab"; }, 20s)) << hostsOf(a_);
  EXPECT_TRUE(Eventually([&] { return hostsOf(c_) == "aaaa0001=desk,cccc0003=lab"; }, 20s)) << hostsOf(c_);

  // Each path is polled by itself, since the clearing may still be under way when B already lists
  // itself alone.
  for (const char* gone : {"push-account.json", "push-key.pem", "tunnel-key", "tunnel-key.pub", "avatars"})
    EXPECT_TRUE(Eventually([&] { return !fs::exists(b_.Home() + "/" + gone); }, 10s)) << gone;
  // The profile file stays but is reset: the chosen name is gone and the avatar is a built-in one.
  auto profile = jsx::Decode(testkit::ReadAll(b_.Home() + "/profile.json"));
  ASSERT_TRUE(profile);
  EXPECT_TRUE(jsx::Get(*profile, "name").IsAbsent()) << testkit::ReadAll(b_.Home() + "/profile.json");
  EXPECT_THAT(jsx::Str(jsx::Get(*profile, "avatar")), HasSubstr("builtin:"));
  EXPECT_THAT(testkit::ReadAll(b_.Home() + "/groups.json"), ::testing::Not(HasSubstr("工作")));
}

TEST_F(GroupSyncTest, OnlyTheComputerOfALoneRelayBoundHostMayRemoveIt) {
  // C alone, with the seeded relay: it may leave from its own computer.
  fs::remove(a_.Home() + "/group.json");
  auto doc = jsx::Decode(testkit::ReadAll(c_.Home() + "/group.json"));
  ASSERT_TRUE(doc);
  // A copy of the list, so hosts[2], which is C in seed order, stays valid while Set replaces the
  // original.
  jsx::List hosts = *jsx::Get(*doc, "hosts").AsList();
  doc->AsObject()->Set("hosts", jsx::List{hosts[2]});
  testkit::WriteAll(c_.Home() + "/group.json", *jsx::MarshalIndent(*doc));
  // A starts without a group.json and C with one that lists only itself, so both are lone hosts;
  // what differs is C's seeded relay. B is not started.
  start(a_);
  start(c_);
  // A's id is taken from its own summary, because without the seeded document it need not be
  // aaaa0001.
  auto refused = admin(a_, "POST", "/api/host/remove", fmt::format(R"({{"id":"{}"}})", jsx::Str(jsx::Get(
                                                                        jsx::Get(summary(a_), "me"), "id"))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << "no relay: a lone host cannot leave";
  EXPECT_THAT(refused->body, HasSubstr("仅剩一台电脑，无法移除"));

  auto left = admin(c_, "POST", "/api/host/remove", R"({"id":"cccc0003"})");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, 200) << left->body;
  // Checked without polling: the new group must be visible as soon as the reply has arrived.
  EXPECT_NE(jsx::Str(jsx::Get(summary(c_), "groupId")), testsupport::kSeedGroupId);
  EXPECT_TRUE(jsx::Get(summary(c_), "relay").IsAbsent());
}

TEST_F(GroupSyncTest, TheRelayRevokesOnlyWhatTheGroupRemovesAndARefusalWarns) {
  auto relay = FakeRelay::Start(a_.Root() + "/relay");
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_TRUE((*relay)->AddHomeKey("tester", a_.Home()));
  // The fake relay is told to answer "unregister" with 409, so the revocation is refused while the
  // removal itself can go through.
  ASSERT_TRUE((*relay)->Override(jsx::Obj({{"word", "unregister"}, {"exit", 409}})));
  // A's copy of the group: bound to the fake relay with a vouched identity.
  auto doc = jsx::Decode(testkit::ReadAll(a_.Home() + "/group.json"));
  ASSERT_TRUE(doc);
  jsx::Object& o = *doc->AsObject();
  // The seeded relay settings are cloned and only "tunnel" is replaced, pointing A at the fake
  // relay's port and host key; the other fields stay as seeded.
  jsx::ObjectPtr relayCfg = o.Get("relay").AsObject()->Clone();
  relayCfg->Set("tunnel", jsx::Obj({{"host", "127.0.0.1"}, {"port", (*relay)->SSHPort()}, {"user", "tester"},
                                    {"hostKey", (*relay)->HostKey()}}));
  o.Set("relay", jsx::Value(relayCfg));
  o.Set("identity", jsx::Obj({{"instanceId", "inst-1"}, {"userId", "u-1"}, {"kind", "personal"},
                              {"orgId", nullptr}, {"orgName", ""}, {"revision", 3}, {"orgVoice", false}}));
  testkit::WriteAll(a_.Home() + "/group.json", *jsx::MarshalIndent(*doc));
  // Only A runs, so what the fake relay logs can come from no other host of the group.
  start(a_);
  // Counts the logged sessions whose command is exactly "unregister"; each match adds 1 and other
  // commands add 0. An unreadable log records a failure and counts as 0.
  auto revokes = [&] {
    auto sessions = (*relay)->Log();
    EXPECT_TRUE(sessions);
    int n = 0;
    for (const jsx::Value& s : sessions ? *sessions : jsx::List{}) n += jsx::Str(jsx::Get(s, "command")) == "unregister";
    return n;
  };

  // A removal the group refuses never reaches the relay.
  auto unknown = admin(a_, "POST", "/api/host/remove", R"({"id":"eeee0005"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  EXPECT_THAT(unknown->body, HasSubstr("未找到该电脑"));
  EXPECT_EQ(revokes(), 0);

  auto removed = admin(a_, "POST", "/api/host/remove", R"({"id":"cccc0003"})");
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  // The relay's refusal does not undo the removal: the reply is still 200, with a warning, and A's
  // list no longer has C.
  EXPECT_EQ(jsx::Str(jsx::Get(*jsx::Decode(removed->body), "warning")),
            "远程服务未确认撤销，请在原主机组核验隧道和语音权限");
  EXPECT_EQ(hostsOf(a_), "aaaa0001=desk,bbbb0002=studio");
  // The count covers the whole test: 0 from the unknown host and 1 from C.
  EXPECT_EQ(revokes(), 1) << "the relay was asked to revoke the host";
}

}  // namespace
}  // namespace vesk::e2e
