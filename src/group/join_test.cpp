// Joining a host group: the inviter's `Accept` over seeded documents, and
// the joiner's `Join` against a real TLS listener serving the inviter's
// answer (as given, or tampered with).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/keys.h"
#include "group/join.h"
#include "support/group_seed.h"
#include "support/tls_peer.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

using ::testing::HasSubstr;

// A card as a joiner with these keys sends it.
jsx::ObjectPtr cardOf(std::string id, const EcKey& sign, const EcKey& box, const EcKey& tls) {
  // Slot and time of adding are fillers: Accept ignores both and sets its own.
  return HostToJSON(Host{.id = std::move(id), .slot = 1, .name = "新电脑", .os = "linux", .arch = "amd64",
                         .sign = Pub(sign), .box = Pub(box), .tls = Pub(tls), .added = 1});
}
jsx::ObjectPtr cardOf(Group& g) { return cardOf(g.ID(), g.SignKey(), g.BoxKey(), g.TLSKey()); }

struct Joiner {
  EcKey sign = NewKey(), box = NewKey(), tls = NewKey();
  jsx::ObjectPtr card(std::string id) { return cardOf(std::move(id), sign, box, tls); }
};

// The null key must arrive as an unset pushKey, while the account arrives as text.
const jsx::Value kShared(jsx::Obj({{"push", jsx::Obj({{"account", "acct"}, {"key", nullptr}})}}));

// Seeded homes of a relay-bound group whose hosts use `slots`; the first
// home's group, with `extra` members merged into its group.json.
class Seeded {
 public:
  // The slots decide how many hosts there are; ids and addresses follow the position, so the first
  // is "00000001" at "host000001". The id pattern gives eight characters for up to nine hosts.
  explicit Seeded(std::vector<int> slots, jsx::ObjectPtr extra = nullptr) {
    for (size_t i = 0; i < slots.size(); ++i) {
      hosts.push_back({.home = tmp.path() + "/h" + std::to_string(i),
                       .id = fmt::format("0000000{}", i + 1),
                       .slot = slots[i],
                       .addr = fmt::format("host{:06}", i + 1),
                       .name = fmt::format("主机{}", i + 1)});
    }
    testsupport::SeedGroup(hosts);
    // Merged after seeding wrote the file and before the group reads it. A member of the same name
    // is replaced.
    if (extra) {
      const std::string file = hosts[0].home + "/group.json";
      auto doc = jsx::Decode(testkit::ReadAll(file));
      for (const auto& [k, v] : extra->entries()) doc->AsObject()->Set(k, v);
      // The temporary stream closes at the end of this statement, so the file is complete when
      // Group::New opens it.
      std::ofstream(file, std::ios::trunc) << *jsx::Marshal(*doc);
    }
    g = std::move(Group::New(hosts[0].home, "书房").value());
  }
  // Declared first and so destroyed last: the group is gone before its directory is removed.
  testkit::TempDir tmp;
  std::vector<testsupport::SeedHost> hosts;
  std::unique_ptr<Group> g;
};

// The result points into `d`, so the caller has to keep the document in a variable and not pass a
// temporary snapshot.
const Host* entryOf(const Doc& d, std::string_view id) {
  for (const Host& h : d.hosts)
    if (h.id == id) return &h;
  return nullptr;
}

TEST(Accept, GivesTheLowestFreeSlotUntilTheGroupIsFull) {
  // The gap at 3 tells the lowest free slot from the one after the highest, which would be 5.
  Seeded s({1, 2, 4});
  const int64_t v = s.g->Snapshot().v;
  AcceptReply r = s.g->Accept(jsx::Value(Joiner().card("abcdef01")), kShared);
  ASSERT_EQ(r.status, 200) << *jsx::Marshal(r.body);
  EXPECT_EQ(r.slot, 3);
  EXPECT_EQ(jsx::Num(jsx::Get(r.body, "slot")), 3);
  EXPECT_EQ(jsx::Str(jsx::Get(r.body, "from")), "00000001");
  const Doc d = s.g->Snapshot();
  EXPECT_EQ(d.v, v + 1) << "committed";
  EXPECT_EQ(d.by, "00000001");
  EXPECT_EQ(entryOf(d, "abcdef01")->epoch, d.epoch);

  // Three seeded hosts, the one above and these 95 make 99, the highest slot. The ids start at
  // "00010000" and meet none of the others.
  for (int i = 0; i < 95; ++i) {
    AcceptReply more = s.g->Accept(jsx::Value(Joiner().card(fmt::format("{:08x}", 0x10000 + i))), kShared);
    ASSERT_EQ(more.status, 200) << i;
  }
  EXPECT_EQ(s.g->Hosts().size(), 99u);
  AcceptReply full = s.g->Accept(jsx::Value(Joiner().card("ffffffff")), kShared);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(jsx::Str(jsx::Get(full.body, "error")), "主机数量已达上限");
}

TEST(Accept, RefusesBadCardsAndAnswersARepeatedCardAgain) {
  Seeded s({1, 2});
  Joiner j;
  // The key is present but its coordinates are far too short, so the card passes the first check
  // and fails when the key is cleaned.
  auto badKey = j.card("abcdef02");
  badKey->Set("sign", jsx::Obj({{"kty", "EC"}, {"crv", "P-256"}, {"x", "AAAA"}, {"y", "AAAA"}}));
  auto noTLS = j.card("abcdef03");
  noTLS->Delete("tls");
  auto other = Joiner().card(s.hosts[1].id);  // listed, with other keys
  // Status and message are both compared, since several refusals share status 400 and only the
  // text tells which check answered.
  struct Case {
    std::string name;
    jsx::Value card;
    int status;
    std::string error;
  } cases[] = {
      {"not an object", jsx::Value("card"), 400, "主机信息无效"},
      {"id off its pattern", jsx::Value(j.card("ABCDEF01")), 400, "主机信息无效"},
      {"a key missing", jsx::Value(noTLS), 400, "主机信息无效"},
      {"a key that does not clean", jsx::Value(badKey), 400, "主机密钥无效"},
      {"own id", jsx::Value(j.card("00000001")), 400, "不能加入自己"},
      {"listed with other keys", jsx::Value(other), 403, "主机编号已登记，请先移出原主机"},
  };
  const Doc before = s.g->Snapshot();
  for (const Case& c : cases) {
    AcceptReply r = s.g->Accept(c.card, kShared);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(jsx::Str(jsx::Get(r.body, "error")), c.error) << c.name;
  }
  // One comparison after the loop is enough: a commit by any of the cases would have raised the
  // version.
  EXPECT_EQ(s.g->Snapshot().v, before.v);

  // A retry after a lost answer gets its slot again, nothing committed.
  ASSERT_EQ(s.g->Accept(jsx::Value(j.card("abcdef09")), kShared).status, 200);
  // Read after the first acceptance, so the comparison below covers the repeated card alone.
  const int64_t v = s.g->Snapshot().v;
  AcceptReply again = s.g->Accept(jsx::Value(j.card("abcdef09")), kShared);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.slot, 3);
  EXPECT_EQ(s.g->Snapshot().v, v);
  EXPECT_EQ(s.g->Hosts().size(), 3u);
}

TEST(Accept, ReadsTheCardsPlatformNameAppAndDirectButNotItsAddress) {
  Seeded s({1});
  // A number and a tag with a hyphen both count as no platform. The name is sent empty, so the
  // expected one is the default for the cleaned platform, not for the text that was sent.
  struct Case {
    std::string id;
    jsx::Value os;
    std::string wantOS, wantName;
  } cases[] = {
      {"abcdef11", jsx::Value(" DARWIN "), "darwin", "Mac"},
      {"abcdef12", jsx::Value(5), "", "主机"},
      {"abcdef13", jsx::Value("windows"), "windows", "Windows 电脑"},
      {"abcdef14", jsx::Value("a-b"), "", "主机"},
  };
  for (const Case& c : cases) {
    Joiner j;
    auto card = j.card(c.id);
    card->Set("os", c.os);
    card->Set("name", "");
    // A well-formed address, so its absence from the entry means it was ignored and not that it
    // was malformed.
    card->Set("addr", "abcdefghij");
    card->Set("direct", jsx::List{jsx::Value("10.0.0.7:7721")});
    card->Set("app", ToJSON(HostApp{.id = "dev1", .name = "桌面", .key = Pub(NewKey())}));
    ASSERT_EQ(s.g->Accept(jsx::Value(card), kShared).status, 200) << c.id;
    const Doc d = s.g->Snapshot();
    const Host* h = entryOf(d, c.id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->os, c.wantOS) << c.id;
    EXPECT_EQ(h->name, c.wantName) << c.id;
    EXPECT_EQ(h->addr, "") << "the relay's registration sets it";
    EXPECT_EQ(h->direct, std::vector<std::string>{"10.0.0.7:7721"});
    EXPECT_EQ(HostAppOf(h->app)->id, "dev1");
  }
}

TEST(Accept, ARemovedHostComingBackLosesItsTombstoneAndIsAddedAfterIt) {
  // Far ahead of the clock, so the expected time of adding can come only from the tombstone and
  // not from the current time.
  const int64_t future = 4102444800000;  // 2100
  Joiner j;
  auto gone = jsx::Obj({{"id", "abcdef21"}, {"sign", devices::ToJSON(Pub(j.sign))}, {"box", devices::ToJSON(Pub(j.box))},
                        {"tls", devices::ToJSON(Pub(j.tls))}, {"removedAt", future}});
  Seeded s({1}, jsx::Obj({{"gone", jsx::List{jsx::Value(gone)}}}));
  // Makes sure the tombstone was loaded; without it, the empty list at the end would prove
  // nothing.
  ASSERT_EQ(s.g->Snapshot().gone.size(), 1u);
  ASSERT_EQ(s.g->Accept(jsx::Value(j.card("abcdef21")), kShared).status, 200);
  const Doc d = s.g->Snapshot();
  EXPECT_EQ(entryOf(d, "abcdef21")->added, static_cast<double>(future + 1));
  EXPECT_TRUE(d.gone.empty());
}

TEST(Accept, AnInviterWithoutRelayListsNobody) {
  testkit::TempDir tmp;
  // An empty home gives a group of one host without a relay. The card itself is good, so the
  // missing relay is the reason for the refusal.
  auto g = std::move(Group::New(tmp.path(), "书房").value());
  const int64_t v = g->Snapshot().v;
  AcceptReply r = g->Accept(jsx::Value(Joiner().card("abcdef31")), kShared);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(jsx::Str(jsx::Get(r.body, "error")), "远程服务未开通：请使用邀请码开通或加入已有主机组");
  EXPECT_EQ(g->Hosts().size(), 1u);
  EXPECT_EQ(g->Snapshot().v, v);
}

// A joiner alone in its home, and a TLS listener that plays the inviter at
// its relay host name with the inviter's TLS key.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    joiner = std::move(Group::New(tmp.path() + "/joiner", "客厅").value());
    // The listener uses the inviter's real TLS key, so the pin in `info` fits it and a test can
    // break that by changing the pin alone.
    peer = std::move(testsupport::TlsPeer::Start(inviter.g->TLSKey(), name).value());
    // Sends connections for the relay host name to the local listener.
    dial.Set("VESK_RELAY_DIAL", peer->Addr().c_str());
    info = PairInfo{.host = name, .code = "the-code", .pin = inviter.g->MyPin(), .name = "主机1"};
  }
  // The inviter's answer to this joiner, with `tamper` applied.
  std::string answer(const std::function<void(jsx::Object&)>& tamper = nullptr) {
    // Runs the real Accept, so the inviter lists the joiner from the first call on. Later calls
    // send the same card and get the same slot 3 again, which lets one test make many answers.
    AcceptReply r = inviter.g->Accept(jsx::Value(cardOf(*joiner)), kShared);
    EXPECT_EQ(r.status, 200);
    if (tamper) tamper(*r.body.AsObject());
    return *jsx::Marshal(r.body);
  }
  // Slots 1 and 2 are in use, so the joiner is given 3. The name below is the address of the first
  // host under the relay's domain.
  Seeded inviter{{1, 2}};
  const std::string name = "host000001.relay.test";
  testkit::TempDir tmp;
  std::unique_ptr<Group> joiner;
  std::unique_ptr<testsupport::TlsPeer> peer;
  testkit::ScopedEnv dial;
  PairInfo info;
};

TEST_F(JoinTest, TakesTheInvitersDocumentAndSharedSettings) {
  std::string seenBody;
  peer->SetScript([&](const testsupport::TlsPeer::Seen& s) {
    seenBody = s.body;
    return testsupport::TlsPeer::Act::kAnswer;
  });
  // The address lies outside the sealed box, so adding it afterwards leaves the signature valid.
  peer->SetBody(answer([](jsx::Object& env) { env.Set("addr", "joiner0001"); }));
  std::optional<Shared> hooked;
  joiner->SetOnJoin([&](const Shared& s) { hooked = s; });
  int changes = 0;
  joiner->SetOnChange([&] { ++changes; });

  auto r = joiner->Join("ssh-ed25519 AAAAkey", std::nullopt, info);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->slot, 3);
  EXPECT_EQ(r->shared.pushAccount, "acct");
  EXPECT_FALSE(r->shared.pushKey);
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->pushAccount, "acct");
  // At least one, not exactly one: Join notifies by itself and then sets the address, which may
  // notify again.
  EXPECT_GE(changes, 1);

  auto sent = jsx::Decode(seenBody);
  ASSERT_TRUE(sent) << seenBody;
  EXPECT_EQ(jsx::Str(jsx::Get(*sent, "code")), "the-code");
  EXPECT_EQ(jsx::Str(jsx::Get(*sent, "tunnelKey")), "ssh-ed25519 AAAAkey");
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(*sent, "card"), "os")), "linux");

  const Doc d = joiner->Snapshot();
  EXPECT_EQ(d.groupId, inviter.g->GroupID());
  EXPECT_EQ(d.hosts.size(), 3u);
  ASSERT_TRUE(d.relay);
  EXPECT_EQ(joiner->Me().slot, 3);
  EXPECT_EQ(joiner->MyName(), "joiner0001.relay.test") << "the envelope's address, committed as our own";
  EXPECT_EQ(d.by, joiner->ID());
  // The joined document keeps the inviter's version; committing our own address adds the one.
  EXPECT_EQ(d.v, inviter.g->Snapshot().v + 1);

  // Saved: a restart reads the joined group.
  joiner.reset();
  // Opened on the same home after the first group is gone, so what it knows comes from the saved
  // files.
  auto again = std::move(Group::New(tmp.path() + "/joiner", "客厅").value());
  EXPECT_EQ(again->GroupID(), inviter.g->GroupID());

  // No longer alone: another join is refused before any request.
  const int before = peer->Requests();
  // `info` is still good, so the refusal comes from the state of the group; the unchanged request
  // count shows that it came before any connection.
  auto second = again->Join("", std::nullopt, info);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "请先退出当前主机组");
  EXPECT_EQ(peer->Requests(), before);
}

TEST_F(JoinTest, RefusesAnswersThatDoNotHold) {
  // A real key of a listed host, so the signature itself is valid and only the sender's name does
  // not go with it.
  const EcKey& otherHost = inviter.hosts[1].sign;  // listed, but not the sender
  struct Case {
    std::string name;
    std::function<void(jsx::Object&)> tamper;
    std::string error;
  } cases[] = {
      {"another slot than the sealed one", [](jsx::Object& e) { e.Set("slot", 7); }, "组数据无效"},
      {"signed by another listed host",
       [&](jsx::Object& e) { e.Set("sig", Sign(otherHost, *jsx::Marshal(e.Get("box")))); }, "对方主机的签名无效"},
      {"a sender nobody lists", [](jsx::Object& e) { e.Set("from", "99999999"); }, "对方主机的签名无效"},
      {"a box that does not open",
       [](jsx::Object& e) { e.Get("box").AsObject()->Set("ct", "AAAA"); }, "组数据无法解开"},
      {"no box", [](jsx::Object& e) { e.Delete("box"); }, "组数据无法解开"},
  };
  const Doc before = joiner->Snapshot();
  for (const Case& c : cases) {
    peer->SetBody(answer(c.tamper));
    // All cases use one joiner, so each failed join must also clear the joining state, or the next
    // would be refused with another message.
    auto r = joiner->Join("", std::nullopt, info);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(joiner->GroupID(), before.groupId) << c.name;
    EXPECT_EQ(joiner->Snapshot().v, before.v) << c.name;
  }
}

TEST_F(JoinTest, AServerWithAnotherKeyNeverSeesTheRequest) {
  PairInfo wrongPin = info;
  // The pin of a fresh key, while the listener keeps the inviter's. The connection is given up
  // before the request, and with it the pairing code, is sent.
  wrongPin.pin = PinOf(NewKey());
  auto r = joiner->Join("", std::nullopt, wrongPin);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("的身份和配对信息里的不一致"));
  EXPECT_EQ(peer->Requests(), 0);
}

TEST_F(JoinTest, WhileJoiningNoEnrolmentAcceptRelayOrSecondJoinLands) {
  // The hanging answer holds the first join between its two locked steps: joining_ is set, but mu_
  // is free, so the calls below return at once instead of waiting.
  peer->SetScript([](const testsupport::TlsPeer::Seen&) { return testsupport::TlsPeer::Act::kHang; });
  std::thread first([&] { (void)joiner->Join("", std::nullopt, info); });
  ASSERT_TRUE([&] {
    // Up to 500 waits of 20 ms, ten seconds. Once the request has arrived, joining_ is surely set,
    // because Join sets it before sending.
    for (int i = 0; i < 500 && peer->Requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return peer->Requests() == 1;
  }());
  const Relay relay = *inviter.g->Relay();
  // The group id given is the current one, so it is the join under way that makes the enrolment
  // fail.
  EXPECT_EQ(joiner->Enroll(joiner->GroupID(), "abcdefghij", std::nullopt, relay).error().message,
            "主机组已变更，请重新开通");
  Joiner j;
  // The card has a foreign id; the message is the one Accept gives for a join under way as well as
  // for its own id.
  EXPECT_EQ(jsx::Str(jsx::Get(joiner->Accept(jsx::Value(j.card("abcdef41")), kShared).body, "error")),
            "不能加入自己");
  EXPECT_EQ(joiner->Join("", std::nullopt, info).error().message, "请先退出当前主机组");
  const int64_t v = joiner->Snapshot().v;
  EXPECT_EQ(joiner->SetRelay(relay).error().message, "正在加入主机组，请稍后再试")
      << "a relay typed in meanwhile is refused, not stored";
  EXPECT_FALSE(joiner->Relay());
  EXPECT_EQ(joiner->Snapshot().v, v);
  // Must come before the join of the thread, which would otherwise wait until the request times
  // out after 30 seconds.
  peer.reset();  // the hanging answer ends
  first.join();
  // The broken exchange leaves the joiner alone and without a relay, as it was before.
  EXPECT_EQ(joiner->Hosts().size(), 1u);
  EXPECT_FALSE(joiner->Relay());
}

}  // namespace
}  // namespace vesk::group
