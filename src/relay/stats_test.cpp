// Traffic counters: what lands where, the hour and month edges, the file
// (widened when damaged) and uploads against the fake relay.
#include "relay/stats.h"

#include <gtest/gtest.h>

#include <atomic>

#include "config/files.h"
#include "group/group.h"
#include "support/fake_relay/fixture.h"
#include "testkit/testkit.h"

namespace vesk::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point At(int64_t secs) { return system_clock::time_point(std::chrono::seconds(secs)); }

// 2026-12-26T02:10:00Z
constexpr int64_t kT = 1798251000;

struct Clocked {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT);
  Clock clock() {
    return [n = now] { return At(n->load()); };
  }
};

jsx::Value FileOf(Stats& s) { return jsx::Decode(s.Encoded()).value(); }

std::string Ints(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

TEST(StatsTest, WhereBytesLand) {
  struct Case {
    std::string name, scope;
    bool direct, browser;
    int index;
    int64_t bytes;
    std::string computer, browserArr, direct_, forward;
  } cases[] = {
      {"relayed view", "remote", false, false, 0, 5, "[0,0,5,0]", "[0,0,0,0]", "[0,0,0]", "[5,0,0]"},
      {"direct view", "remote", true, false, 0, 5, "[5,0,0,0]", "[0,0,0,0]", "[5,0,0]", "[0,0,0]"},
      {"browser audio relayed", "remote", false, true, 1, 7, "[0,0,0,0]", "[0,0,0,7]", "[0,0,0]", "[0,7,0]"},
      {"browser audio direct", "remote", true, true, 1, 7, "[0,0,0,0]", "[0,7,0,0]", "[0,7,0]", "[0,0,0]"},
      {"LAN without the direct flag is direct", "local", false, false, 0, 3, "[3,0,0,0]", "[0,0,0,0]", "[3,0,0]",
       "[0,0,0]"},
      {"files never touch the surfaces", "remote", false, true, 2, 9, "[0,0,0,0]", "[0,0,0,0]", "[0,0,0]", "[0,0,9]"},
      {"files on the LAN", "local", false, false, 2, 9, "[0,0,0,0]", "[0,0,0,0]", "[0,0,9]", "[0,0,0]"},
      {"an empty scope counts as remote", "", false, false, 0, 4, "[0,0,4,0]", "[0,0,0,0]", "[0,0,0]", "[4,0,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clk;
    Stats s("", c.scope, clk.clock());
    s.FeatureBytes(c.direct, c.browser, c.index, c.bytes);
    jsx::Value f = FileOf(s);
    for (const jsx::Value& b : {jsx::Path(f, {"Months", "2026-12"}), jsx::Path(f, {"Hours", "2026-12-26T02:00:00Z"})}) {
      EXPECT_EQ(Ints(jsx::Get(b, "computer")), c.computer);
      EXPECT_EQ(Ints(jsx::Get(b, "browser")), c.browserArr);
      EXPECT_EQ(Ints(jsx::Get(b, "direct")), c.direct_);
      EXPECT_EQ(Ints(jsx::Get(b, "forward")), c.forward);
      EXPECT_EQ(jsx::Str(jsx::Get(b, "scope")), c.scope.empty() ? "remote" : c.scope);
    }
    EXPECT_EQ(jsx::Str(jsx::Path(f, {"Hours", "2026-12-26T02:00:00Z", "bucket"})), "2026-12-26T02:00Z");
    EXPECT_EQ(jsx::Str(jsx::Path(f, {"Months", "2026-12", "bucket"})), "");
  }
}

TEST(StatsTest, IgnoredCounts) {
  Clocked clk;
  Stats s("", "remote", clk.clock());
  s.FeatureBytes(false, false, 3, 10);
  s.FeatureBytes(false, false, -1, 10);
  s.FeatureBytes(false, false, 0, 0);
  s.FeatureBytes(false, false, 0, -5);
  EXPECT_EQ(s.Encoded(), R"({"Months":null,"Hours":null,"Queue":null})");
}

TEST(StatsTest, Outcomes) {
  Stats s("", "remote");
  for (std::string_view o : {"success", "cancel", "timeout", "udpBlocked", "symmetricSuspected", "negotiation",
                             "Timeout", "dropped", "dropped"})
    s.Result(At(kT), o);
  jsx::Value b = jsx::Path(FileOf(s), {"Months", "2026-12"});
  EXPECT_EQ(jsx::Num(jsx::Get(b, "attempts")), 7);
  EXPECT_EQ(jsx::Num(jsx::Get(b, "success")), 1);
  EXPECT_EQ(jsx::Num(jsx::Get(b, "cancel")), 1);
  EXPECT_EQ(jsx::Num(jsx::Get(b, "dropped")), 2);
  EXPECT_EQ(Ints(jsx::Get(b, "failure")),
            R"({"timeout":1,"udpBlocked":1,"symmetricSuspected":1,"negotiation":1,"unknown":1})");
}

TEST(StatsTest, MonthsAreUTCPlus8AndHoursAreKept24h) {
  Clocked clk;
  // 2026-12-31T23:30:00Z is already January in UTC+8.
  *clk.now = 1798759800;
  Stats s("", "remote", clk.clock());
  s.FeatureBytes(false, false, 0, 1);
  jsx::Value f = FileOf(s);
  EXPECT_FALSE(jsx::Path(f, {"Months", "2027-01"}).IsAbsent()) << s.Encoded();
  EXPECT_TRUE(jsx::Path(f, {"Months", "2026-12"}).IsAbsent());

  Stats h("", "remote", clk.clock());
  *clk.now = kT - 25 * 3600;
  h.FeatureBytes(false, false, 0, 1);
  *clk.now = kT - 24 * 3600;
  h.FeatureBytes(false, false, 0, 1);
  *clk.now = kT;
  h.FeatureBytes(false, false, 0, 1);
  const jsx::Value hf = FileOf(h);
  const jsx::Object* hours = jsx::Get(hf, "Hours").AsObject();
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->Keys(), (std::vector<std::string>{"2026-12-25T02:00:00Z", "2026-12-26T02:00:00Z"}));
}

TEST(StatsTest, DisablingDropsHoursAndQueueButNotTheMonth) {
  Clocked clk;
  Stats s("", "local", clk.clock());
  s.FeatureBytes(false, false, 2, 100);
  s.SetReporting(false, false);
  s.FeatureBytes(false, false, 2, 50);
  jsx::Value f = FileOf(s);
  EXPECT_EQ(Ints(jsx::Path(f, {"Months", "2026-12", "direct"})), "[0,0,150]");
  EXPECT_EQ(Ints(jsx::Get(f, "Hours")), "{}");
}

TEST(StatsTest, FileRoundTripAndDamage) {
  testkit::TempDir tmp;
  const std::string path = tmp.Path("traffic.json");
  Clocked clk;
  {
    Stats s(path, "remote", clk.clock());
    s.FeatureBytes(false, true, 1, 42);
    ASSERT_TRUE(s.Save());
    EXPECT_TRUE(s.Save());  // nothing changed: nothing written
  }
  {
    Stats again(path, "remote", clk.clock());
    again.FeatureBytes(false, true, 1, 1);
    EXPECT_EQ(Ints(jsx::Path(FileOf(again), {"Months", "2026-12", "browser"})), "[0,0,0,43]");
  }
  // Short arrays are widened with zeros; the rest of the file is kept.
  ASSERT_TRUE(config::WriteFile(path, R"({"Months":{"2026-12":{"computer":[1],"direct":[2],"forward":[],"v":1,
    "scope":"remote","attempts":3}},"Hours":null,"Queue":[{"v":1,"batch":"b1","bucket":"2026-12-26T01:00Z",
    "scope":"remote","direct":[0,0,0],"forward":[0,0,0]}]})"));
  {
    Stats widened(path, "remote", clk.clock());
    widened.FeatureBytes(false, false, 2, 5);
    widened.FeatureBytes(false, false, 1, 6);
    jsx::Value f = FileOf(widened);
    jsx::Value m = jsx::Path(f, {"Months", "2026-12"});
    EXPECT_EQ(Ints(jsx::Get(m, "computer")), "[1,0,0,6]");
    EXPECT_EQ(Ints(jsx::Get(m, "direct")), "[2,0,0]");
    EXPECT_EQ(Ints(jsx::Get(m, "forward")), "[0,6,5]");
    EXPECT_EQ(jsx::Num(jsx::Get(m, "attempts")), 3);
    EXPECT_EQ(jsx::Str(jsx::Path(f, {"Queue"}).AsList()->at(0).AsObject()->Get("batch")), "b1");
  }
  // Not JSON, or a member of the wrong kind: an empty state.
  for (std::string_view bad : {"{", R"({"Months":[]})", R"({"Hours":{"yesterday":{}}})"}) {
    ASSERT_TRUE(config::WriteFile(path, bad));
    Stats s(path, "remote", clk.clock());
    EXPECT_EQ(s.Encoded(), R"({"Months":null,"Hours":null,"Queue":null})") << bad;
  }
}

TEST(StatsTest, TrafficFileNames) {
  EXPECT_EQ(TrafficFileName("", "", "", "", "remote"), "traffic-709e80c88487a2411e1ee4dfb9f22a86-remote.json");
  EXPECT_EQ(TrafficFileName("", "", "", "", "local"), "traffic-709e80c88487a2411e1ee4dfb9f22a86-local.json");
  EXPECT_NE(TrafficFileName("g", "i", "u", "", "local"), TrafficFileName("g", "i", "u", "o", "local"));
}

class StatsFlush : public e2e::FakeRelayTest {
 protected:
  // Batches the relay kept, by id.
  jsx::Object sent() {
    auto st = fake->State();
    if (!st) return {};
    const jsx::Object* o = jsx::Get(*st, "stats").AsObject();
    return o ? *o->Clone() : jsx::Object();
  }
  int puts() {
    int n = 0;
    const jsx::List log = fake->Log().value_or(jsx::List{});
    for (const jsx::Value& e : log)
      if (jsx::Str(jsx::Get(e, "command")) == "stats-put") ++n;
    return n;
  }

  Clocked clk;
};

TEST_F(StatsFlush, TwoFlushesInOneHourGiveTwoIds) {
  Stats s(tmp.Path("t.json"), "remote", clk.clock());
  s.FeatureBytes(false, false, 0, 10);
  ASSERT_TRUE(s.Flush({}, cfg));
  *clk.now += 60;
  s.FeatureBytes(false, false, 0, 20);
  ASSERT_TRUE(s.Flush({}, cfg));
  jsx::Object got = sent();
  ASSERT_EQ(got.size(), 2u);
  std::vector<int64_t> forward;
  for (const auto& [id, b] : got.entries()) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(jsx::Str(jsx::Get(b, "bucket")), "2026-12-26T02:00Z");
    EXPECT_EQ(Ints(jsx::Get(b, "computer")), jsx::Num(jsx::Path(b, {"forward"}).AsList()->at(0)) == 10
                                                  ? "[0,0,10,0]" : "[0,0,20,0]");
  }
  // The file keeps an empty queue and the month.
  jsx::Value f = jsx::Decode(config::ReadFile(tmp.Path("t.json")).value()).value();
  EXPECT_EQ(Ints(jsx::Get(f, "Queue")), "[]");
  EXPECT_EQ(Ints(jsx::Path(f, {"Months", "2026-12", "forward"})), "[30,0,0]");
}

TEST_F(StatsFlush, AFailedUploadResendsTheSameId) {
  Stats s(tmp.Path("t.json"), "local", clk.clock());
  s.FeatureBytes(false, false, 2, 10);
  ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "stats-put"}, {"exit", 1}}))));
  EXPECT_FALSE(s.Flush({}, cfg));
  EXPECT_TRUE(sent().empty());
  const std::string queued = jsx::Str(jsx::Get(jsx::Get(FileOf(s), "Queue").AsList()->at(0), "batch"));
  ASSERT_EQ(queued.size(), 32u);
  ASSERT_TRUE(s.Flush({}, cfg));
  jsx::Object got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.Has(queued));
  EXPECT_EQ(puts(), 2);
}

TEST_F(StatsFlush, OldBatchesAreDroppedUnsentAndLegacyStripsSurfaces) {
  Stats s(tmp.Path("t.json"), "remote", clk.clock());
  s.SetReporting(true, true);
  *clk.now = kT - 30 * 3600;
  s.FeatureBytes(false, false, 0, 1);
  ASSERT_TRUE(fake->Override(jsx::Value(jsx::Obj({{"word", "stats-put"}, {"exit", 1}}))));
  EXPECT_FALSE(s.Flush({}, cfg));  // queued, not sent
  *clk.now = kT;
  s.FeatureBytes(false, false, 0, 2);
  ASSERT_TRUE(s.Flush({}, cfg));
  jsx::Object got = sent();
  ASSERT_EQ(got.size(), 1u);
  const jsx::Value& b = got.entries()[0].second;
  EXPECT_EQ(jsx::Str(jsx::Get(b, "bucket")), "2026-12-26T02:00Z");
  EXPECT_TRUE(jsx::Get(b, "computer").IsAbsent());
  EXPECT_TRUE(jsx::Get(b, "browser").IsAbsent());
  EXPECT_EQ(Ints(jsx::Get(FileOf(s), "Queue")), "[]");
}

TEST_F(StatsFlush, AnInvalidBindingQueuesNothing) {
  Stats s(tmp.Path("t.json"), "remote", clk.clock());
  s.FeatureBytes(false, false, 0, 1);
  group::Relay bad = cfg;
  bad.tunnel.port = 0;
  EXPECT_FALSE(s.Flush({}, bad));
  EXPECT_EQ(Ints(jsx::Get(FileOf(s), "Queue")), "null");
  EXPECT_EQ(puts(), 0);
}

}  // namespace
}  // namespace vesk::relay
