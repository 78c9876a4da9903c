// Receiving synthetic envelopes between in-process groups of one seeded
// group: the sync checks, the newer and older branches, farewells and
// evictions; and the tombstone rules of the gone list.
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/group.h"
#include "support/group_seed.h"
#include "support/tls_peer.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

using ::testing::HasSubstr;

// B is the one real group. A and C exist as seeds whose keys seal and sign what B receives. In a
// seeded document the hosts sit at index 0, 1 and 2 for A, B and C, and the tests rely on that
// order.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = {{.home = a_.path(), .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = b_.path(), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"},
              {.home = c_.path(), .id = "cccc0003", .slot = 3, .addr = "ccccccccc3", .name = "lab"}};
    // Has to run before Group::New, so that B opens as a member of the seeded group and does not
    // found its own.
    testsupport::SeedGroup(seeds_);
    // Announcing to two hosts logs from two threads at once.
    auto g = Group::New(b_.path(), "studio", [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    ASSERT_TRUE(g) << g.error().message;
    b_group_ = std::move(*g);
    b_group_->SetOnChange([this] { ++changes_; });
    b_group_->SetOnLeave([this] { ++leaves_; });
  }

  // An envelope from seed `from` to B, sealing `d`.
  Envelope from(size_t sender, const Doc& d) {
    // Sealed to B's box key and signed with the sender's key over the same marshalled box that B
    // will verify. Passing another sender index is enough to speak as another host.
    auto box = Seal(Pub(seeds_[1].box), jsx::Value(ToJSON(d)));
    EXPECT_TRUE(box);
    jsx::Value boxJSON(ToJSON(*box));
    return {.from = seeds_[sender].id, .box = boxJSON, .sig = Sign(seeds_[sender].sign, *jsx::Marshal(boxJSON))};
  }
  // B's document as A would send it after a commit of its own.
  Doc newer() {
    // One version up is enough to win whatever `by` says. The rest equals B's state, so a test
    // sees just the edit it makes.
    Doc d = b_group_->Snapshot();
    d.v += 1;
    d.by = seeds_[0].id;
    return d;
  }
  // Opens with the key of the host the answer is meant for, which shows who it was sealed to. The
  // signature is not checked here.
  Doc opened(const jsx::Value& envelope, const EcKey& key) {
    Envelope e = EnvelopeOf(envelope);
    auto plain = Open(key, BoxOf(e.box));
    EXPECT_TRUE(plain);
    auto v = jsx::Decode(plain ? *plain : "{}");
    auto d = DocOf(*v);
    EXPECT_TRUE(d);
    return d ? *d : Doc{};
  }
  // Copies keys, epoch and join time from the host, so the entry passes B's comparison and `at`
  // alone decides whether the removal counts.
  static Gone goneOf(const Host& h, int64_t at) {
    return {.epoch = h.epoch, .added = h.added, .tls = h.tls, .id = h.id, .sign = h.sign, .box = h.box,
            .removedAt = at};
  }

  testkit::TempDir a_, b_, c_;
  std::vector<testsupport::SeedHost> seeds_;
  // Before the group, which logs and counts until it is gone.
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  int changes_ = 0, leaves_ = 0;
  std::unique_ptr<Group> b_group_;
};

TEST_F(SyncTest, EveryFailedCheckIsTheSameRefusalAndChangesNothing) {
  // `doc` edits the content before sealing, `env` the envelope after signing. A null function
  // leaves that stage alone.
  struct Case {
    const char* name;
    std::function<void(Doc&)> doc;
    std::function<void(Envelope&)> env;
  };
  // Clones C under a new id and slot. The address is cleared because a repeated one would be
  // refused first and hide the check under test. The returned pointer lasts until the next push
  // into d.hosts.
  auto extraHost = [](Doc& d, std::string id, int64_t slot) {
    Host h = d.hosts[2];
    h.id = std::move(id);
    h.slot = slot;
    h.addr.clear();
    h.added = 1;
    d.hosts.push_back(h);
    return &d.hosts.back();
  };
  const std::vector<Case> cases = {
      {"own id", nullptr, [&](Envelope& e) { e.from = seeds_[1].id; }},
      {"unknown sender", nullptr, [&](Envelope& e) { e.from = "dddd0004"; }},
      {"bad signature", nullptr, [&](Envelope& e) { e.sig = Sign(seeds_[2].sign, *jsx::Marshal(e.box)); }},
      {"no box", nullptr, [&](Envelope& e) { e.box = jsx::Value(); }},
      {"100 hosts",
       [&](Doc& d) {
         // Three seeded hosts plus 97 more, with i running from 4 to 100. The number of hosts is
         // checked before the single hosts, so that is what refuses the list.
         for (int i = 4; d.hosts.size() < 100; ++i) extraHost(d, fmt::format("{:08x}", 0xe0000000 + i), i);
       },
       nullptr},
      {"repeated slot", [&](Doc& d) { d.hosts[2].slot = 2; }, nullptr},
      {"repeated addr", [&](Doc& d) { d.hosts[2].addr = d.hosts[1].addr; }, nullptr},
      {"slot 0", [&](Doc& d) { extraHost(d, "dddd0004", 0); }, nullptr},
      {"upper-case id", [&](Doc& d) { extraHost(d, "DDDD0004", 4); }, nullptr},
      {"known host's tls key", [&](Doc& d) { d.hosts[2].tls = Pub(NewKey()); }, nullptr},
      {"known host's sign key", [&](Doc& d) { d.hosts[2].sign = Pub(NewKey()); }, nullptr},
      {"known host's added", [&](Doc& d) { d.hosts[2].added += 1; }, nullptr},
      {"known host's epoch",
       [&](Doc& d) {
         // The document epoch is raised to 5 so that a host epoch of 1 is within bounds; what
         // remains is the difference from the epoch B knows.
         d.epoch = 5;
         d.hosts[2].epoch = 1;
       },
       nullptr},
      {"known host's slot", [&](Doc& d) { d.hosts[2].slot = 9; }, nullptr},
      {"a host's epoch above the document's", [&](Doc& d) { extraHost(d, "dddd0004", 4)->epoch = 1; }, nullptr},
      {"another group id", [&](Doc& d) { d.groupId = "fedcba9876543210"; }, nullptr},
      {"this host dropped without a gone entry", [&](Doc& d) { d.hosts.erase(d.hosts.begin() + 1); }, nullptr},
      {"this host dropped by an older gone entry",
       [&](Doc& d) {
         // Dated before B joined, so the entry belongs to an earlier membership and cannot explain
         // why B is missing.
         d.gone.push_back(goneOf(d.hosts[1], static_cast<int64_t>(d.hosts[1].added) - 1));
         d.hosts.erase(d.hosts.begin() + 1);
       },
       nullptr},
      {"a listed sender with its own tombstone",
       [&](Doc& d) { d.gone.push_back(goneOf(d.hosts[0], static_cast<int64_t>(d.hosts[0].added) + 5)); }, nullptr},
      // Counters a commit could carry past what every reader takes exactly.
      {"v near 2^53", [&](Doc& d) { d.v = int64_t{1} << 53; }, nullptr},
      {"epoch near 2^53", [&](Doc& d) { d.epoch = int64_t{1} << 53; }, nullptr},
      {"a revocation head near 2^53",
       [&](Doc& d) { d.revocations = Revocations{.head = {{seeds_[0].id, uint64_t{1} << 53}}}; }, nullptr},
      {"a revocation sequence near 2^53",
       [&](Doc& d) {
         d.revocations = Revocations{.events = {{.issuer = seeds_[0].id, .sequence = uint64_t{1} << 53,
                                                 .deviceId = "phone", .revokedAt = 1}}};
       },
       nullptr},
      {"a tombstone with other keys than the host's",
       [&](Doc& d) {
         // The date, join + 5, would make this a valid removal. The fresh box key is the one thing
         // wrong with it.
         Gone g = goneOf(d.hosts[2], static_cast<int64_t>(d.hosts[2].added) + 5);
         g.box = Pub(NewKey());
         d.gone.push_back(g);
         d.hosts.pop_back();
       },
       nullptr},
  };
  const Doc before = b_group_->Snapshot();
  for (const Case& c : cases) {
    Doc d = newer();
    // Each spoiled document also renames B, so if one were taken, the name comparison after the
    // loop would show it.
    d.hosts[1].name = "改了名";
    if (c.doc) c.doc(d);
    Envelope e = from(0, d);
    if (c.env) c.env(e);
    SyncAnswer a = b_group_->Receive(e);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(jsx::Str(jsx::Get(a.value, "error")), "主机组、成员密钥或入组代次不符") << c.name;
  }
  const Doc after = b_group_->Snapshot();
  EXPECT_EQ(after.v, before.v);
  EXPECT_EQ(after.hosts[1].name, before.hosts[1].name);
  // A refusal must not reach the callbacks either, since they announce a change that did not
  // happen.
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(leaves_, 0);

  // The unspoiled envelope passes.
  Doc d = newer();
  d.hosts[1].name = "改了名";
  // The same rename without a spoiled part is accepted, so the refusals above come from the single
  // fault in each case and not from the shared setup.
  EXPECT_EQ(b_group_->Receive(from(0, d)).status, 200);
  EXPECT_EQ(b_group_->Snapshot().hosts[1].name, "改了名");
}

// A member that sends the largest counter a reader takes must not make this
// host refuse its own file at the next start (and so found a new group).
TEST_F(SyncTest, AHugeVersionIsRefusedAndTheGroupSurvivesARestart) {
  const std::string groupId = b_group_->Snapshot().groupId;
  Doc d = newer();
  d.v = int64_t{1} << 53;
  EXPECT_EQ(b_group_->Receive(from(0, d)).status, 403);
  // The rename commits and saves, counting on from the version B holds. Had 2^53 been taken, the
  // file would now carry a larger version still.
  EXPECT_TRUE(b_group_->RenameHost(seeds_[1].id, jsx::Value("改了名"))->second);
  b_group_.reset();
  auto again = Group::New(b_.path(), "studio");
  ASSERT_TRUE(again);
  // A file that was refused at the start would show here as a different group id.
  EXPECT_EQ((*again)->Snapshot().groupId, groupId);
  EXPECT_EQ((*again)->Snapshot().hosts[1].name, "改了名");
}

// Whatever the writer can write, the reader takes back.
TEST_F(SyncTest, TheReaderTakesEveryCounterTheWriterWrites) {
  const std::string groupId = b_group_->Snapshot().groupId;
  b_group_.reset();
  auto doc = jsx::Decode(testkit::ReadAll(b_.path() + "/group.json"));
  // Written straight into the file, past the limit for received documents. 2^53 + 3 is odd, and a
  // double at that size holds even numbers only, so the exact match below shows that the counter
  // is not read through a double. The same goes for 2^53 + 5 in the head.
  doc->AsObject()->Set("v", (int64_t{1} << 53) + 3);
  jsx::Value revs = jsx::Obj({{"head", jsx::Obj({{seeds_[0].id, (int64_t{1} << 53) + 5}})}});
  doc->AsObject()->Set("revocations", revs);
  testkit::WriteAll(b_.path() + "/group.json", *jsx::MarshalIndent(*doc));
  auto again = Group::New(b_.path(), "studio");
  ASSERT_TRUE(again);
  const Doc now = (*again)->Snapshot();
  EXPECT_EQ(now.groupId, groupId);
  EXPECT_EQ(now.v, (int64_t{1} << 53) + 3);
  ASSERT_TRUE(now.revocations);
  EXPECT_EQ(now.revocations->head.at(seeds_[0].id), (uint64_t{1} << 53) + 5);
}

// A member's name reaches every host's pages: it is cleaned as this host
// cleans its own.
TEST_F(SyncTest, ReceivedHostNamesAreCleaned) {
  // Unicode marks that steer text direction and have no glyph of their own: an override, a
  // left-to-right mark and an isolate. Left in a name, they could change how the text around it is
  // shown.
  const std::string rlo = "\u202e", lrm = "\u200e", isolate = "\u2066";
  // Names are cut at 40. In the fourth row the emoji after 39 letters does not fit and is dropped
  // whole, not split. In the last row nothing is left after cleaning, so the default for that
  // host's system stands in.
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {rlo + std::string(5000, 'x'), std::string(40, 'x')},
      {"  书房" + lrm + isolate + "的电脑\t", "书房的电脑"},
      {"\x01名\x7f字\u0085", "名字"},
      {std::string(39, 'a') + "😀", std::string(39, 'a')},
      {rlo, DefaultHostName(b_group_->Snapshot().hosts[0].os)},
  };
  for (const Case& c : cases) {
    // Built afresh in each round, because B took the previous document and a fixed version would
    // no longer be newer.
    Doc d = newer();
    d.hosts[0].name = c.sent;
    ASSERT_EQ(b_group_->Receive(from(0, d)).status, 200) << c.stored;
    EXPECT_EQ(b_group_->Snapshot().hosts[0].name, c.stored);
  }
  // The own name follows the same rules.
  EXPECT_EQ(b_group_->RenameHost(seeds_[1].id, jsx::Value(rlo + "工作室"))->first, "工作室");
}

// Two hosts on one relay address would have every peer refuse this host's
// syncs (and check one host's name against another's key).
TEST_F(SyncTest, AnAddressAnotherHostHoldsIsNotTaken) {
  const Doc before = b_group_->Snapshot();
  // Three setters, three collisions: B asks for A's address, then for C's, and C is to be given
  // A's. The unchanged version shows that none of them led to a commit.
  b_group_->SetBoundAddr(before.groupId, seeds_[1].id, seeds_[0].addr);
  b_group_->SetAddr(seeds_[2].addr);
  b_group_->SetHostAddr(seeds_[2].id, seeds_[0].addr);
  Doc now = b_group_->Snapshot();
  EXPECT_EQ(now.v, before.v);
  for (size_t i = 0; i < now.hosts.size(); ++i) EXPECT_EQ(now.hosts[i].addr, before.hosts[i].addr) << i;
  // An address nobody holds goes through, so the calls above failed on the collision and not on
  // the group or host id.
  b_group_->SetBoundAddr(before.groupId, seeds_[1].id, "fresh00002");
  EXPECT_EQ(b_group_->Snapshot().hosts[1].addr, "fresh00002");
}

TEST_F(SyncTest, ANewerDocumentIsTakenWithoutANewVersion) {
  Doc d = newer();
  d.hosts[2].name = "实验室";
  const int64_t v = d.v;
  SyncAnswer a = b_group_->Receive(from(0, d));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(a.value, "ok")));
  Doc now = b_group_->Snapshot();
  // Keeping A's version leaves both hosts with equal documents; a commit here would make B look
  // newer to A.
  EXPECT_EQ(now.v, v) << "nothing local survived: no commit";
  EXPECT_EQ(now.by, seeds_[0].id);
  EXPECT_EQ(now.hosts[2].name, "实验室");
  EXPECT_EQ(changes_, 1);
  EXPECT_THAT(testkit::ReadAll(b_.path() + "/group.json"), HasSubstr("实验室"));

  // Asking for a reply gets B's document sealed for A.
  Doc d2 = newer();
  d2.hosts[0].name = "桌面";
  Envelope e = from(0, d2);
  e.wantReply = true;
  a = b_group_->Receive(e);
  EXPECT_EQ(a.status, 200);
  // Opening with A's box key succeeds, and the name is the one that came in with the request, so
  // the reply was sealed after the document was taken.
  EXPECT_EQ(opened(a.value, seeds_[0].box).hosts[0].name, "桌面");
}

TEST_F(SyncTest, EqualVersionsAreDecidedByTheCommittingHost) {
  Doc mine = b_group_->Snapshot();
  Doc d = mine;
  // The version is the same on both sides, which leaves `by` to decide.
  d.by = "ffffffff";  // greater than any seeded id: it wins
  d.hosts[2].name = "赢了";
  EXPECT_EQ(b_group_->Receive(from(0, d)).status, 200);
  EXPECT_EQ(b_group_->Snapshot().hosts[2].name, "赢了");

  // Equal v and by: neither side is newer and nothing is taken.
  changes_ = 0;
  Doc same = b_group_->Snapshot();
  SyncAnswer a = b_group_->Receive(from(0, same));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b_group_->Snapshot().v, same.v);
  EXPECT_EQ(changes_, 0);

  // A smaller `by` at the same v loses: B answers with its own document.
  Doc loser = b_group_->Snapshot();
  // B's document now carries "ffffffff" from the round above, so this value sorts below it and the
  // received document counts as older.
  loser.by = "00000000";
  loser.hosts[2].name = "输了";
  a = b_group_->Receive(from(0, loser));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(b_group_->Snapshot().hosts[2].name, "赢了");
  EXPECT_EQ(opened(a.value, seeds_[0].box).hosts[2].name, "赢了");
}

TEST_F(SyncTest, AnOlderDocumentWithANewerRecordIsMergedCommittedAndAnswered) {
  Doc old = b_group_->Snapshot();
  old.v -= 1;
  // One version behind, but B has no order record at all, so the dated one is newer and is taken.
  // B then commits as v + 1 under its own id, and the sender must hear of it: hence 409 and not
  // 200.
  old.order = Order{.list = {"s2", "s1"}, .updatedAt = 5000};
  const int64_t v = b_group_->Snapshot().v;
  SyncAnswer a = b_group_->Receive(from(0, old));
  EXPECT_EQ(a.status, 409);
  Doc now = b_group_->Snapshot();
  EXPECT_EQ(now.v, v + 1);
  EXPECT_EQ(now.by, seeds_[1].id);
  ASSERT_TRUE(now.order);
  EXPECT_EQ(now.order->updatedAt, 5000);
  EXPECT_EQ(opened(a.value, seeds_[0].box).v, v + 1) << "the reply carries the committed document";
  EXPECT_EQ(changes_, 1);

  // A received profile without a name keeps the local one, as a change.
  Doc named = b_group_->Snapshot();
  // First gives B a named profile dated 100, through a newer document, so that there is a name to
  // keep.
  named.profile = group::Profile{.name = "小王", .updatedAt = 100};
  ASSERT_EQ(b_group_->Receive(from(0, [&] {
              Doc d = named;
              d.v += 1;
              d.by = seeds_[0].id;
              return d;
            }()))
                .status,
            200);
  Doc unnamed = newer();
  // Dated 200, so it beats the one from 100 and brings its avatar, but it has no name. B keeps its
  // own name, and as A lacks that combination, B commits one version above the one received.
  unnamed.profile = group::Profile{.avatar = "builtin:calico-cat", .updatedAt = 200};
  const int64_t vu = unnamed.v;
  ASSERT_EQ(b_group_->Receive(from(0, unnamed)).status, 200);
  now = b_group_->Snapshot();
  ASSERT_TRUE(now.profile);
  EXPECT_EQ(now.profile->name, "小王");
  EXPECT_EQ(now.profile->avatar, "builtin:calico-cat");
  EXPECT_EQ(now.v, vu + 1) << "the kept name is committed";
}

TEST_F(SyncTest, AFarewellRemovesItsSenderAndIsAnsweredWithTheEviction) {
  Doc d = b_group_->Snapshot();
  Host leaver = d.hosts[2];
  d.hosts.pop_back();
  d.gone.push_back(goneOf(leaver, static_cast<int64_t>(leaver.added) + 10));
  // With version 0 and no `by` this document could not win a comparison. The farewell still works
  // because a removal counts whatever the version.
  d.v = 0;
  d.by.clear();
  const int64_t v = b_group_->Snapshot().v;
  SyncAnswer a = b_group_->Receive(from(2, d));
  EXPECT_EQ(a.status, 409);
  Doc now = b_group_->Snapshot();
  ASSERT_EQ(now.hosts.size(), 2u);
  ASSERT_EQ(now.gone.size(), 1u);
  EXPECT_EQ(now.gone[0].id, leaver.id);
  // The removal is B's own commit, so the hosts that remain will learn of it.
  EXPECT_EQ(now.v, v + 1);
  Doc eviction = opened(a.value, seeds_[2].box);
  // The eviction lists B alone although A is still a member. Together with the one gone entry,
  // that is all the leaver needs to find itself removed.
  ASSERT_EQ(eviction.hosts.size(), 1u);
  EXPECT_EQ(eviction.hosts[0].id, seeds_[1].id);
  EXPECT_EQ(eviction.gone.size(), 1u);

  // The gone host keeps sending as a member: the eviction again; once it
  // no longer lists itself, a refusal.
  Doc stale = d;
  // C as it would look had it missed its removal: listed, and without a tombstone.
  stale.hosts.push_back(leaver);
  stale.gone.clear();
  EXPECT_EQ(b_group_->Receive(from(2, stale)).status, 409);
  Doc alone = stale;
  // Without C in its own list there is nothing left to tell it, so B stops answering with the
  // eviction.
  alone.hosts.pop_back();
  EXPECT_EQ(b_group_->Receive(from(2, alone)).status, 403);
}

TEST_F(SyncTest, ANewerDocumentWithoutThisHostMakesItAGroupOfItsOwn) {
  Doc d = newer();
  Host me = d.hosts[1];
  d.hosts.erase(d.hosts.begin() + 1);
  // Join time + 1 is the smallest date that counts as later than the join.
  d.gone.push_back(goneOf(me, static_cast<int64_t>(me.added) + 1));
  Envelope e = from(0, d);
  e.wantReply = true;
  SyncAnswer a = b_group_->Receive(e);
  // The sync itself succeeds with 200, but by the time the reply is made B is alone in a new group
  // and A is not in its list.
  EXPECT_EQ(a.status, 403) << "the reply is for a member only";
  EXPECT_TRUE(a.value.IsAbsent() || jsx::Marshal(a.value) == "null");
  Doc now = b_group_->Snapshot();
  ASSERT_EQ(now.hosts.size(), 1u);
  EXPECT_EQ(now.hosts[0].id, seeds_[1].id);
  EXPECT_EQ(now.hosts[0].slot, 1);
  EXPECT_EQ(now.hosts[0].epoch, 0);
  EXPECT_TRUE(now.hosts[0].addr.empty());
  EXPECT_NE(now.groupId, testsupport::kSeedGroupId);
  EXPECT_FALSE(now.relay);
  // A new group counts from 1 and does not carry on from the old version.
  EXPECT_EQ(now.v, 1);
  EXPECT_EQ(leaves_, 1);
  std::lock_guard lock(mu_);
  EXPECT_THAT(lines_, ::testing::Contains("这台主机已退出主机组，重新单独成组"));
}

TEST_F(SyncTest, AnOlderDocumentThatRemovedThisHostEvictsIt) {
  Doc d = b_group_->Snapshot();
  // An older document would normally lose. Its removal of B still counts, and the answer is 200
  // because B has nothing to send back to a group it has left.
  d.v -= 1;
  Host me = d.hosts[1];
  d.hosts.erase(d.hosts.begin() + 1);
  d.gone.push_back(goneOf(me, static_cast<int64_t>(me.added) + 1));
  SyncAnswer a = b_group_->Receive(from(0, d));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b_group_->Snapshot().hosts.size(), 1u);
  EXPECT_EQ(leaves_, 1);
}

TEST_F(SyncTest, RemovingHostsDatesTheirTombstones) {
  // B's file with a fourth host added at 5000, and `gone` as given.
  auto reopen = [&](jsx::List gone) {
    // The group is closed before the file is edited, so it cannot write over the change. The
    // reopened one has neither log nor callbacks.
    b_group_.reset();
    auto doc = jsx::Decode(testkit::ReadAll(b_.path() + "/group.json"));
    jsx::Object& o = *doc->AsObject();
    jsx::List hosts = *o.Get("hosts").AsList();
    // A clone of C, hence the name "lab" further down. The address is deleted because two hosts
    // may not share one.
    jsx::ObjectPtr extra = hosts[2].AsObject()->Clone();
    extra->Set("id", "dddd0004");
    extra->Set("slot", 4);
    extra->Delete("addr");
    extra->Set("added", 5000);
    hosts.emplace_back(extra);
    o.Set("hosts", std::move(hosts));
    o.Set("gone", std::move(gone));
    testkit::WriteAll(b_.path() + "/group.json", *jsx::MarshalIndent(*doc));
    b_group_ = std::move(*Group::New(b_.path(), "studio"));
  };
  auto tomb = [](std::string id, int64_t at) {
    return jsx::Value(ToJSON(Gone{.id = std::move(id), .removedAt = at}));
  };

  reopen({});
  // This clock runs behind the join at 5000. A removal dated 3000 would count as earlier than the
  // join and be ignored, so the tombstone gets 5001.
  b_group_->SetNow([] { return int64_t{3000}; });
  auto [name, ok] = b_group_->RemoveHost("dddd0004").value();
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "lab");
  Doc now = b_group_->Snapshot();
  ASSERT_EQ(now.gone.size(), 1u);
  EXPECT_EQ(now.gone[0].removedAt, 5001);
  EXPECT_EQ(now.hosts.size(), 3u);
  EXPECT_EQ(now.by, seeds_[1].id);

  reopen({tomb("dddd0004", 9000)});
  b_group_->SetNow([] { return int64_t{3000}; });
  ASSERT_TRUE(b_group_->RemoveHost("dddd0004")->second);
  now = b_group_->Snapshot();
  ASSERT_EQ(now.gone.size(), 1u);
  // A tombstone dated 9000 for the same id is there already, so the new one must come after it,
  // again by one.
  EXPECT_EQ(now.gone[0].removedAt, 9001);

  // The 51st tombstone pushes out the first, whatever its time.
  jsx::List fifty;
  // Times fall as i rises, so the first entry, e0000000, has the latest date. It is the one
  // dropped all the same, which shows that position and not time decides here.
  for (int i = 0; i < 50; ++i) fifty.push_back(tomb(fmt::format("{:08x}", 0xe0000000 + i), 100'000 - i));
  reopen(std::move(fifty));
  ASSERT_TRUE(b_group_->RemoveHost("dddd0004")->second);
  now = b_group_->Snapshot();
  ASSERT_EQ(now.gone.size(), 50u);
  EXPECT_EQ(now.gone.front().id, "e0000001");
  EXPECT_EQ(now.gone.back().id, "dddd0004");

  // Unknown ids are refused.
  EXPECT_FALSE(b_group_->RemoveHost("eeee0005")->second);
}

TEST(RemoveHostTest, ALoneHostLeavesOnlyARelayBoundGroup) {
  testkit::TempDir home;
  auto g = std::move(*Group::New(home.path(), "一台"));
  int leaves = 0;
  g->SetOnLeave([&] { ++leaves; });
  EXPECT_FALSE(g->RemoveHost(g->ID())->second) << "no relay: nothing to leave";
  EXPECT_TRUE(g->SetRelay(Relay{.tenant = "t", .number = 1, .domain = "relay.test",
                    .tunnel = {.host = "h", .port = 22, .user = "t", .hostKey = "ssh-ed25519 AAAA"}}));
  const std::string before = g->GroupID();
  // With a relay bound there is something to leave: the host starts a new group, without the relay
  // and with one leave callback.
  EXPECT_TRUE(g->RemoveHost(g->ID())->second);
  EXPECT_EQ(leaves, 1);
  EXPECT_NE(g->GroupID(), before);
  EXPECT_FALSE(g->Relay());
}

// Host 1 in this process announcing to host 2, played by a TLS listener
// with host 2's certificate that the relay dial reaches.
class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = {{.home = a_.path(), .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = b_.path(), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
    // Comes first because the listener below is started with host 2's TLS key from the seeds.
    testsupport::SeedGroup(seeds_);
    auto peer = testsupport::TlsPeer::Start(seeds_[1].tls, "bbbbbbbbb2.relay.test");
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    // Set before the group is created, so its dials towards the relay end at the listener.
    env_.Set("VESK_RELAY_DIAL", peer_->Addr().c_str());
    auto g = Group::New(a_.path(), "desk", [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    ASSERT_TRUE(g);
    a_group_ = std::move(*g);
  }
  // An envelope from `sender` (a seed, or a stranger's id) sealing A's
  // document with host 2 renamed to `name` at a higher version.
  std::string reply(const std::string& sender, const std::string& name, int64_t ahead) {
    // `ahead` counts from A's version at the time of the call. The envelope is signed with host
    // 2's key whatever `sender` says, so a stranger's id differs in the name alone.
    Doc d = a_group_->Snapshot();
    d.v += ahead;
    d.by = seeds_[1].id;
    d.hosts[1].name = name;
    auto box = Seal(Pub(seeds_[0].box), jsx::Value(ToJSON(d)));
    jsx::Value boxJSON(ToJSON(*box));
    Envelope e{.from = sender, .box = boxJSON, .sig = Sign(seeds_[1].sign, *jsx::Marshal(boxJSON))};
    return *jsx::Marshal(jsx::Value(ToJSON(e)));
  }
  std::string nameOfB() { return a_group_->Snapshot().hosts[1].name; }
  int count(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  testkit::TempDir a_, b_;
  testkit::ScopedEnv env_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<testsupport::TlsPeer> peer_;
  // Before the group, which logs until it is gone.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Group> a_group_;
};

TEST_F(AnnounceTest, RepliesAreReceivedOnlyWhenTheyCount) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool wantReply;
    std::string nameAfter;
  };
  // The four replies are built before the loop, at 1 to 4 versions ahead, so each is newer than
  // any reply taken before it. One that is wrongly ignored or taken shows in the name of host 2,
  // while its content would have passed.
  const std::vector<Case> cases = {
      {"200 ok", 200, R"({"ok":true})", false, "studio"},
      {"an envelope in a 200 nobody asked for", 200, reply("bbbb0002", "one", 1), false, "studio"},
      {"a 409 from another host than the one posted to", 409, reply("cccc0003", "two", 2), false, "studio"},
      {"a 409 from the host", 409, reply("bbbb0002", "three", 3), false, "three"},
      {"an asked-for 200", 200, reply("bbbb0002", "four", 4), true, "four"},
  };
  for (const Case& c : cases) {
    peer_->SetStatus(c.status);
    peer_->SetBody(c.body);
    a_group_->Announce(directnet::Context{}, c.wantReply);
    EXPECT_EQ(nameOfB(), c.nameAfter) << c.name;
  }
  // Taking a reply must not start a new round of posts, or there would be more requests than the
  // five cases.
  EXPECT_EQ(peer_->Requests(), static_cast<int>(cases.size())) << "one post per announcement to the one peer";

  // A refusal is logged once per host and status.
  peer_->SetStatus(403);
  peer_->SetBody(R"({"error":"主机组、成员密钥或入组代次不符"})");
  for (int i = 0; i < 3; ++i) a_group_->Announce(directnet::Context{}, true);
  // Three refusals, one line. The name is "four" because the last case above renamed host 2.
  EXPECT_EQ(count("主机「four」拒绝了同步（HTTP 403）"), 1);
  peer_->SetStatus(500);
  a_group_->Announce(directnet::Context{}, true);
  // A new status from the same host is news again and gets its own line.
  EXPECT_EQ(count("拒绝了同步（HTTP 500）"), 1);

  // An unreachable host is logged.
  peer_.reset();
  a_group_->Announce(directnet::Context{}, true);
  EXPECT_EQ(count("主机「four」未连接："), 1);
}

TEST_F(AnnounceTest, ACommitAnnouncesInTheBackgroundAndALoneHostSendsNothing) {
  auto [stored, found] = a_group_->RenameHost("aaaa0001", jsx::Value("书房")).value();
  ASSERT_TRUE(found);
  // The post comes from a background thread, so the test polls, for at most 1000 × 10 ms = 10 s,
  // and stops at the first request.
  for (int i = 0; i < 1000 && peer_->Requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer_->Requests(), 1) << "the rename went out by itself";
  ASSERT_TRUE(a_group_->RemoveHost("bbbb0002")->second);
  // The eviction post may or may not have arrived by now. That is why the check below allows one
  // more request and does not demand an exact number.
  const int before = peer_->Requests();
  a_group_->Announce(directnet::Context{}, true);
  a_group_->Close();  // waits for the eviction post
  EXPECT_LE(peer_->Requests(), before + 1) << "only the eviction, no announcement to a group of one";
}

TEST(GoneListTest, Rules) {
  // Entries without keys are enough, because the functions tested here go by id and time. Checking
  // keys is the job of openSyncLocked.
  auto gone = [](std::string id, int64_t at) { return Gone{.id = std::move(id), .removedAt = at}; };
  auto host = [](std::string id, double added) { return Host{.id = std::move(id), .slot = 1, .added = added}; };
  auto ids = [](const std::vector<Gone>& list) {
    std::string out;
    for (const Gone& g : list) out += g.id + "@" + std::to_string(g.removedAt) + " ";
    return out;
  };

  // Two entries of one id at equal times keep the first; an empty id goes.
  {
    Gone first = gone("a", 10);
    // The epoch marks the first of the two equal entries, so the result shows which one was kept.
    first.epoch = 1;
    auto out = CleanGoneList({first, gone("a", 10), gone("", 99)}, 0, false, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].epoch, 1);
  }
  // 60 distinct ids: the 50 latest, in ascending order.
  {
    std::vector<Gone> many;
    // Filled from the latest to the earliest, so the ascending result has to come from sorting. Of
    // the times 1 to 60, the ten lowest go and 11 to 60 stay.
    for (int i = 60; i > 0; --i) many.push_back(gone(fmt::format("h{}", i), i));
    auto out = CleanGoneList(many, 0, false, nullptr);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out.front().removedAt, 11);
    EXPECT_EQ(out.back().removedAt, 60);
  }
  // A peer's time far ahead is clamped, with a line.
  {
    std::vector<std::string> lines;
    // The clock reads 1000 and a peer may be at most 600,000 ms ahead, ten minutes, so 2,000,000
    // becomes 601,000.
    auto out = CleanGoneList({gone("a", 2'000'000)}, 1000, true, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(out[0].removedAt, 601'000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("gone:a"));
  }
  // `filterLocal` picks the host list the result is based on: the local one, as for an older
  // document, or the remote one, as for a newer. `hosts` and `gone` are the expected lists written
  // as text, in order.
  struct Case {
    const char* name;
    std::vector<Host> local, remote;
    std::vector<Gone> localGone, remoteGone;
    bool filterLocal;
    std::string hosts, gone;
    bool changed;
  };
  // In the first row the local tombstone for x has no date, so it takes the join time 7000 and x
  // goes. In the second, x joined again at 8000, after its removal at 7000: the tombstone falls
  // away and the entry from 100 gives way to the one from 8000. Equal times are ordered by id, so
  // a comes before b.
  const std::vector<Case> cases = {
      {"an undated local tombstone takes the remote join time", {host("a", 1)},
       {host("a", 1), host("x", 7000)}, {gone("x", 0)}, {}, false, "a ", "x@7000 ", true},
      {"a later join cancels the tombstone and replaces the older entry", {host("a", 1), host("x", 100)},
       {host("a", 1), host("x", 8000)}, {gone("x", 7000)}, {}, true, "a x:8000 ", "", true},
      {"a later join never adds a host the list lacks", {host("a", 1)}, {host("a", 1), host("x", 8000)},
       {gone("x", 7000)}, {}, true, "a ", "", false},
      {"times 10, 10 and 5 for b, a and c come out c, a, b", {host("m", 1)}, {host("m", 1)},
       {gone("b", 10), gone("a", 10)}, {gone("c", 5)}, true, "m ", "c@5 a@10 b@10 ", false},
      {"the later removal of one id wins", {host("m", 1)}, {host("m", 1)}, {gone("a", 10)}, {gone("a", 20)}, true,
       "m ", "a@20 ", false},
  };
  for (const Case& c : cases) {
    GoneMerge m = MergeGoneAndFilterHosts(c.local, c.remote, c.localGone, c.remoteGone,
                                          c.filterLocal ? c.local : c.remote, 0, nullptr);
    std::string hosts;
    // The join time is written for x alone, where the rows need to tell an old entry from a new
    // one.
    for (const Host& h : m.hosts) hosts += h.id + (h.id == "x" ? fmt::format(":{}", h.added) : "") + " ";
    EXPECT_EQ(hosts, c.hosts) << c.name;
    EXPECT_EQ(ids(m.gone), c.gone) << c.name;
    EXPECT_EQ(m.changed, c.changed) << c.name;
  }
  // The 51st merged tombstone pushes out the earliest.
  {
    std::vector<Gone> many;
    // Times 1 to 51 are one too many for a list of 50, so h1 goes and h2 leads. The single-removal
    // test above drops by position; this merge drops by time.
    for (int i = 1; i <= 51; ++i) many.push_back(gone(fmt::format("h{}", i), i));
    GoneMerge m = MergeGoneAndFilterHosts({}, {}, many, {}, {}, 0, nullptr);
    ASSERT_EQ(m.gone.size(), 50u);
    EXPECT_EQ(m.gone.front().id, "h2");
  }
  // A tombstone of a host without a TLS key still writes `tls`.
  EXPECT_TRUE(ToJSON(gone("a", 1))->Has("tls"));
}

}  // namespace
}  // namespace vesk::group
