// Device revocations on the group's side: the log and its pruning, the
// tombstones of "devices.revoked", their merges (also over seeded random
// input), and recording a removal.
#include <cerrno>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "group/group.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;

std::string text(const std::optional<Revocations>& r) { return r ? *jsx::Marshal(jsx::Value(ToJSON(*r))) : "none"; }

Revocation event(std::string issuer, uint64_t seq, int64_t at, std::string device = "d1") {
  return {.issuer = std::move(issuer), .sequence = seq, .deviceId = std::move(device), .revokedAt = at};
}

Revocations logOf(std::vector<Revocation> events) {
  Revocations r;
  for (const Revocation& e : events) r.head[e.issuer] = std::max(r.head[e.issuer], e.sequence);
  r.events = std::move(events);
  return r;
}

TEST(RevocationLog, MergeRules) {
  // Two hosts each issue their first event.
  std::optional<Revocations> a = logOf({event("aaaa0001", 1, kNow - 5)});
  EXPECT_TRUE(mergeRevocations(a, kNow, logOf({event("bbbb0002", 1, kNow - 3)})));
  EXPECT_EQ(a->events.size(), 2u);
  EXPECT_EQ(a->head, (std::map<std::string, uint64_t>{{"aaaa0001", 1}, {"bbbb0002", 1}}));
  EXPECT_EQ(a->events[0].issuer, "bbbb0002") << "newest first";

  // A repeated event keeps the local copy, even when the incoming one differs.
  Revocation other = event("aaaa0001", 1, kNow - 5, "changed");
  EXPECT_FALSE(mergeRevocations(a, kNow, logOf({other})));
  EXPECT_EQ(a->events[1].deviceId, "d1");

  // Invalid events are dropped.
  std::optional<Revocations> b = Revocations{};
  mergeRevocations(b, kNow,
                   logOf({event("AAAA0001", 1, 1), event("aaaa0001", 0, 1), event("aaaa0001", 2, 0),
                          event("aaaa0001", 3, kNow, std::string(65, 'x'))}));
  EXPECT_TRUE(b->events.empty());
  auto decoded = RevocationsOf(*jsx::Decode(
      R"({"events":[{"issuer":"aaaa0001","sequence":-1,"deviceId":"d","keyPin":"","revokedAt":5}]})"));
  ASSERT_TRUE(decoded);
  mergeRevocations(b, kNow, decoded);
  EXPECT_TRUE(b->events.empty()) << "a negative sequence";

  // 201 events: the oldest goes and its issuer's pruned mark rises to it; an
  // older copy of the log does not bring it back.
  std::vector<Revocation> many;
  for (uint64_t i = 1; i <= 201; ++i) many.push_back(event("aaaa0001", i, kNow - 1000 + static_cast<int64_t>(i)));
  const Revocations full = logOf(many);
  std::optional<Revocations> c;
  mergeRevocations(c, kNow, full);
  EXPECT_EQ(c->events.size(), 200u);
  EXPECT_EQ(c->pruned.at("aaaa0001"), 1u);
  EXPECT_EQ(c->events.back().sequence, 2u);
  EXPECT_FALSE(mergeRevocations(c, kNow, full));
  EXPECT_EQ(c->events.back().sequence, 2u);

  // An event past 90 days is pruned on the next read.
  std::optional<Revocations> old = logOf({event("aaaa0001", 1, kNow - 91 * kDay), event("aaaa0001", 2, kNow)});
  EXPECT_TRUE(mergeRevocations(old, kNow, std::nullopt));
  EXPECT_EQ(text(old), fmt::format(R"({{"head":{{"aaaa0001":2}},"pruned":{{"aaaa0001":1}},"events":[{{"issuer":"aaaa0001","sequence":2,"deviceId":"d1","keyPin":"","revokedAt":{}}}]}})", kNow));

  // A document without a log gets an empty one, counted as a change.
  std::optional<Revocations> none;
  EXPECT_TRUE(mergeRevocations(none, kNow, std::nullopt));
  EXPECT_EQ(text(none), "{}");
}

TEST(RevokedDevices, TombstonesAndTheirMerge) {
  std::vector<std::string> logs;
  LogFn log = [&](std::string_view l) { logs.emplace_back(l); };
  auto parsed = parseRevokedDevicesMap(
      fmt::format(R"({{" d1 ":{{"revokedAt":{},"by":"aaaa0001","keyPin":" pin "}},"":{{"revokedAt":5}},"d2":{{"revokedAt":{}}},"d3":{{"revokedAt":0}},"d4":{{"revokedAt":{}}}}})",
                  kNow + 1'000'000, kNow - 91 * kDay, kNow),
      kNow, true, log);
  EXPECT_EQ(marshalRevokedDevicesMap(parsed),
            fmt::format(R"({{"d1":{{"revokedAt":{},"by":"aaaa0001","keyPin":"pin"}},"d4":{{"revokedAt":{}}}}})",
                        kNow + 600'000, kNow));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::HasSubstr("revoked:d1"));
  EXPECT_TRUE(parseRevokedDevicesMap("[1]", kNow, false, nullptr).empty());
  EXPECT_EQ(marshalRevokedDevicesMap({}), "");

  // Equal times, authors b and c: c wins on both sides, the missing pin
  // filled in from the other.
  DomainRecord byB{.updatedAt = 10, .by = "b", .data = R"({"x":{"revokedAt":10,"by":"b","keyPin":"P"}})"};
  DomainRecord byC{.updatedAt = 10, .by = "c", .data = R"({"x":{"revokedAt":10,"by":"c"}})"};
  for (auto [l, r] : {std::pair(byB, byC), std::pair(byC, byB)}) {
    DomainRecord m = mergeRevokedDevicesRecord(l, 0, r);
    EXPECT_EQ(m.data, R"({"x":{"revokedAt":10,"by":"c","keyPin":"P"}})");
    EXPECT_EQ(m.by, "c");
  }

  // 201 tombstones keep the 200 latest.
  RevokedDevicesMap many;
  for (int i = 0; i < 201; ++i) many[fmt::format("d{:03}", i)] = {.revokedAt = 100 + i};
  RevokedDevicesMap cut = pruneRevokedDevicesMap(many);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_FALSE(cut.contains("d000"));
}

// Logs and "devices.revoked" records merged in either order give the same
// bytes, and merging again changes nothing.
TEST(RevokedDevices, MergesConvergeOverSeededRandomInput) {
  std::mt19937_64 rng(117);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> hosts = {"aaaa0001", "bbbb0002", "cccc0003"};
  auto randomLog = [&] {
    std::vector<Revocation> events;
    // One host's sequence names one event everywhere, and its later events
    // are later in time (as `RecordDeviceRevoked` makes them); some are past
    // 90 days.
    for (int i = pick(30); i > 0; --i) {
      const std::string& issuer = hosts[pick(3)];
      const uint64_t seq = 1 + pick(250);
      events.push_back(event(issuer, seq, kNow - static_cast<int64_t>(260 - seq) * kDay / 2, issuer + std::to_string(seq)));
    }
    Revocations r = logOf(events);
    if (pick(4) == 0) r.pruned[hosts[pick(3)]] = pick(40);
    return r;
  };
  auto randomRecord = [&] {
    RevokedDevicesMap m;
    // A host never writes two tombstones for one id at one time, so the pin
    // follows from the three (or is left out).
    for (int i = pick(6); i > 0; --i) {
      const std::string id = fmt::format("d{}", pick(5));
      RevokedDevice t{.revokedAt = 1 + pick(4), .by = hosts[pick(3)]};
      if (pick(2)) t.keyPin = fmt::format("{}-{}-{}", id, t.revokedAt, t.by);
      m[id] = t;
    }
    return DomainRecord{.updatedAt = pick(6), .by = hosts[pick(3)], .data = marshalRevokedDevicesMap(m)};
  };
  for (int i = 0; i < 500; ++i) {
    const Revocations a = randomLog(), b = randomLog();
    std::optional<Revocations> ab = a, ba = b;
    mergeRevocations(ab, kNow, b);
    mergeRevocations(ba, kNow, a);
    ASSERT_EQ(text(ab), text(ba)) << text(a) << "\n" << text(b);
    EXPECT_FALSE(mergeRevocations(ab, kNow, b));
    EXPECT_FALSE(mergeRevocations(ab, kNow, ab));

    const DomainRecord x = randomRecord(), y = randomRecord();
    const DomainRecord xy = mergeRevokedDevicesRecord(x, 0, y), yx = mergeRevokedDevicesRecord(y, 0, x);
    ASSERT_EQ(xy, yx) << x.data << " / " << y.data;
    EXPECT_EQ(mergeRevokedDevicesRecord(xy, 0, y).data, xy.data);
  }
}

class RecordRevoked : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = Group::New(tmp_.path(), "书房", [this](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_TRUE(g) << g.error().message;
    g_ = std::move(*g);
    g_->SetNow([this] { return now_; });
  }
  void TearDown() override { config::SetFileFaultForTesting(nullptr); }

  testkit::TempDir tmp_;
  std::vector<std::string> lines_;
  int64_t now_ = kNow;
  std::unique_ptr<Group> g_;
};

TEST_F(RecordRevoked, WritesTheEventAndTheTombstone) {
  const int64_t v = g_->Snapshot().v;
  EXPECT_FALSE(g_->RecordDeviceRevoked(std::string(65, 'd'), "pin"));
  EXPECT_FALSE(g_->RecordDeviceRevoked("  ", "pin"));
  EXPECT_EQ(g_->Snapshot().v, v);

  ASSERT_TRUE(g_->RecordDeviceRevoked(" 0a0b0c0d ", " pin1 "));
  EXPECT_EQ(g_->Snapshot().v, v + 1);
  auto [groupId, log] = g_->RevocationLog();
  EXPECT_EQ(groupId, g_->GroupID());
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0], (Revocation{.issuer = g_->ID(), .sequence = 1, .deviceId = "0a0b0c0d", .keyPin = "pin1",
                                       .revokedAt = kNow}));
  RevokedDevicesMap tombs = g_->DevicesRevoked();
  EXPECT_EQ(tombs.at("0a0b0c0d"), (RevokedDevice{.revokedAt = kNow, .by = g_->ID(), .keyPin = "pin1"}));

  // A record stamped ahead of the clock makes the next tombstone 1 ms later
  // than that stamp; the same device again is later than its own tombstone.
  Doc d = g_->Snapshot();
  DomainRecord rec = d.domains.at("devices.revoked");
  ASSERT_TRUE(g_->RecordDeviceRevoked("0a0b0c0d", "pin1"));
  EXPECT_EQ(g_->DevicesRevoked().at("0a0b0c0d").revokedAt, kNow + 1);
  ASSERT_TRUE(g_->EnsureDomain("devices.revoked", g_->Snapshot().domains.at("devices.revoked").data, kNow + 500'000));
  ASSERT_TRUE(g_->RecordDeviceRevoked("11111111", ""));
  EXPECT_EQ(g_->DevicesRevoked().at("11111111").revokedAt, kNow + 500'001);
  EXPECT_EQ(g_->RevocationLog().second.head.at(g_->ID()), 3u);

  // 90 days on, the log's events are pruned and saved without a new version.
  const int64_t v2 = g_->Snapshot().v;
  now_ = kNow + 91 * kDay;
  EXPECT_TRUE(g_->RevocationLog().second.events.empty());
  EXPECT_EQ(g_->Snapshot().v, v2);
  auto onDisk = jsx::Decode(testkit::ReadAll(tmp_ / "group.json"));
  EXPECT_EQ(jsx::Str(jsx::Path(*onDisk, {"revocations", "pruned", g_->ID()})), "3");
  EXPECT_TRUE(g_->DevicesRevoked().empty());
}

// The device is already gone from this host's store: a removal that could
// not be saved stays in the document, which the next announcement carries,
// and only the file lacks it.
TEST_F(RecordRevoked, AFailedSaveKeepsTheRemovalInTheDocument) {
  ASSERT_TRUE(g_->RecordDeviceRevoked("0a0b0c0d", "pin"));
  const std::string onDisk = testkit::ReadAll(tmp_ / "group.json");
  config::SetFileFaultForTesting([](std::string_view step) { return step == "open" ? ENOSPC : 0; });
  lines_.clear();
  EXPECT_FALSE(g_->RecordDeviceRevoked("11111111", "pin"));
  config::SetFileFaultForTesting(nullptr);
  auto [groupId, log] = g_->RevocationLog();
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].deviceId, "11111111");
  EXPECT_TRUE(g_->DevicesRevoked().contains("11111111"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith("主机组配置保存失败："));
  EXPECT_EQ(testkit::ReadAll(tmp_ / "group.json"), onDisk);
}

}  // namespace
}  // namespace vesk::group
