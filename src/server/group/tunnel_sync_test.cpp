// The relay watch, the capabilities cache with the STUN list, the traffic
// counters' destination and callers, and POST /api/remote/usage, on a whole
// service against the fake relay.
#include "server/group/tunnel_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <thread>

#include "config/files.h"
#include "devices/crypto.h"
#include "devices/keys.h"
#include "group/group.h"
#include "localipc/localipc.h"
#include "relay/enroll.h"
#include "server/server.h"
#include "server/group/tunnel.h"
#include "server/server_state.h"
#include "support/fake_relay/fake_relay.h"
#include "support/in_process_service.h"
#include "voice/service.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A personal identity: `orgId` is null, and the revision lets a test tell which answer was stored.
jsx::ObjectPtr IdentityJSON(int64_t revision, std::string user = "u1") {
  return jsx::Obj({{"instanceId", "inst-fake"}, {"userId", user}, {"kind", "personal"}, {"orgId", nullptr},
                   {"orgName", ""}, {"revision", revision}, {"orgVoice", false}});
}

jsx::ObjectPtr OrgIdentityJSON(int64_t revision, std::string org, bool voice) {
  return jsx::Obj({{"instanceId", "inst-fake"}, {"userId", "u1"}, {"kind", "org"}, {"orgId", org},
                   {"orgName", "研发部"}, {"revision", revision}, {"orgVoice", voice}});
}

// A whole service in a temporary data home, with a fake relay beside it. Most tests call the
// functions directly and read the relay's command log; those that need the running service call
// `Run`.
class RelaySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay = std::move(*r);
    auto built = srv_.Build({.config = cfg});
    ASSERT_TRUE(built) << built.error().message;
    // Expiry times and months follow `clock`, which tests move by hand; the waits of the watch use
    // the steady clock and still take real time. The lambda shares ownership of the counter.
    s().sync.now = [c = clock] { return system_clock::time_point(std::chrono::seconds(c->load())); };
  }
  void TearDown() override {
    // Assigning an empty thread stops and joins the tunnel run, which uses the server that the
    // next line destroys.
    runner = {};
    srv_.Reset();
  }
  Server::State& s() { return srv_.state(); }
  void Run() {
    auto run = srv_.Run();
    ASSERT_TRUE(run) << run.error().message;
  }
  // Binds the group to the fake relay with a valid identity.
  void Bind(std::string domain = "relay.test", int64_t protocol = 2) {
    // Sets up both sides: the host gets the relay and the identity, and the relay learns the
    // group. Since the identity is stored directly, no identity command appears in the relay's log
    // because of it.
    auto& g = *s().hostGroup;
    bound = {.tenant = "acme",
             .number = e2e::FreeRelayNumber(g.Me().slot),
             .domain = domain,
             .tunnel = relay->TunnelAs("g1", protocol)};
    EXPECT_TRUE(g.SetRelay(bound));
    g.SetAddr("abcdefghij");
    ASSERT_TRUE(relay->SetGroup(jsx::Value(jsx::Obj({{"groupId", g.GroupID()}, {"user", "g1"},
                                                     {"identity", IdentityJSON(3)}}))));
    // Set after the relay, because an identity is stored for a given group and relay.
    ASSERT_TRUE(g.SetIdentity(g.GroupID(), bound, *group::IdentityOf(jsx::Value(IdentityJSON(3)))));
  }
  // Counts commands by their word, failed ones included; a log that cannot be read counts as 0.
  int Count(std::string_view word) {
    int n = 0;
    const jsx::List log = relay->Log().value_or(jsx::List{});
    for (const jsx::Value& e : log)
      if (jsx::Str(jsx::Get(e, "command")) == word) ++n;
    return n;
  }
  // Polls in real time until at least `n` commands are logged. Success does not mean exactly `n`,
  // so tests that need the exact number check `Count` as well.
  bool WaitCount(std::string_view word, int n, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(word) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Each call makes a new key, so each device is a different one. The result is empty when the
  // store returns no device.
  std::string PairDevice(std::string name) {
    auto d = s().paired->Add(jsx::Value(devices::ToJSON(devices::JWKFromKey(devices::EcKey::Generate()))),
                             jsx::Value(name), {});
    return d && *d ? (**d).id : std::string();
  }

  // Declared first and so destroyed last: the environment variable, the relay and the service all
  // use paths below it.
  testkit::TempDir tmp;
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<e2e::FakeRelay> relay;
  testsupport::InProcessService srv_;
  std::jthread runner;
  group::Relay bound;
  // 2026-12-26T02:10:00Z
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(1798251000);
};

// The cases run in order on one cache, and the clock stands still meanwhile, so the expiry can be
// compared exactly.
TEST_F(RelaySyncTest, CapabilitiesAreCachedForTheirTTLAndDecideTheSTUNList) {
  ASSERT_NO_FATAL_FAILURE(Bind("corp.example"));
  const auto now = [&] { return system_clock::time_point(std::chrono::seconds(clock->load())); };
  // `delay` is what the watch would wait, `cached` how long the stored entry lasts. They differ in
  // the failure case: the retry comes after 60 s, but the entry is still the one stored by the
  // case before, with its 3600 s.
  struct Case {
    std::string name;
    jsx::Value model;
    jsx::Value override;  // for the capabilities word; absent: none
    std::chrono::milliseconds delay;
    std::chrono::seconds cached;
  } cases[] = {
      {"ttl 7200 is cut to an hour", jsx::Value(jsx::Obj({{"ttl", 7200}})), {}, 3600s, 3600s},
      {"ttl 30", jsx::Value(jsx::Obj({{"ttl", 30}})), {}, 30s, 30s},
      {"exit status 4 waits an hour", jsx::Value(jsx::Obj({{"ttl", 30}})),
       jsx::Value(jsx::Obj({{"word", "capabilities"}, {"exit", 4}})), 3600s, 3600s},
      {"a failure retries in 60 s and keeps the cache", jsx::Value(jsx::Obj({{"ttl", 30}})),
       jsx::Value(jsx::Obj({{"word", "capabilities"}, {"exit", 1}})), 60s, 3600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(relay->SetModel(c.model));
    // An override has to last for one command only, since the calls after the loop expect answers
    // from the model again.
    if (!c.override.IsAbsent()) { ASSERT_TRUE(relay->Override(c.override)); }
    EXPECT_EQ(RefreshCapabilities(s(), {}), c.delay);
    std::lock_guard lock(s().sync.mu);
    EXPECT_EQ(s().sync.caps.expires, now() + c.cached);
  }

  // The STUN list: a relay of its own whose capabilities lack its own STUN
  // address gives none; so does an expired cache of it.
  ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"ttl", 300}, {"stunUrls", jsx::List{"stun:other.example:3478"}}}))));
  (void)RefreshCapabilities(s(), {});
  // The empty list is not the same as none: it says to use no STUN server, while none would stand
  // for the built-in ones.
  EXPECT_EQ(StunList(s()), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"stunUrls", jsx::List{"stun:relay.corp.example:3478"}}}))));
  (void)RefreshCapabilities(s(), {});
  EXPECT_EQ(StunList(s()), std::optional<std::vector<std::string>>({"stun:relay.corp.example:3478"}));
  *clock += 301;
  // One second past the ttl of 300 the entry is no longer valid, and the rule for a relay outside
  // the default domain answers instead.
  EXPECT_EQ(StunList(s()), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  *clock -= 301;
  // A new tunnel host key makes the cache another destination's.
  group::Relay moved = bound;
  moved.tunnel.hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  auto& g = *s().hostGroup;
  EXPECT_TRUE(g.SetRelay(moved));
  // Without an identity for the moved relay the destination would be empty, and the mismatch would
  // not come from the host key.
  ASSERT_TRUE(g.SetIdentity(g.GroupID(), moved, *group::IdentityOf(jsx::Value(IdentityJSON(3)))));
  // The clock is back within the ttl here, so the changed destination alone makes the cached list
  // unusable.
  EXPECT_EQ(StunList(s()), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // The default domain: the built-in servers with tunnel protocol 1, none with 2.
  for (auto [protocol, builtIn] : {std::pair{1, true}, {2, false}}) {
    // The cache still belongs to the earlier relay, so the answer comes from the domain and the
    // protocol.
    group::Relay home = moved;
    home.domain = std::string(relay::Enroller::kDefaultDomain);
    home.tunnel.protocol = protocol;
    EXPECT_TRUE(g.SetRelay(home));
    EXPECT_EQ(!StunList(s()).has_value(), builtIn) << protocol;
  }
}

// The direct cases depend on the address check the service sets in `directAddr`; the tunnel mark
// is looked at before any address.
TEST_F(RelaySyncTest, RequestsFindTheirCounter) {
  struct Case {
    std::string name;
    bool tunneled;
    std::string remote, local;
    std::string want;  // "remote", "local" or ""
  } cases[] = {
      {"loopback", false, "127.0.0.1:5000", "127.0.0.1:7721", ""},
      {"a public address", false, "203.0.113.5:5000", "192.168.1.20:7721", ""},
      {"the LAN", false, "192.168.1.21:5000", "192.168.1.20:7721", "local"},
      {"the host talking to itself", false, "192.168.1.20:5000", "192.168.1.20:7721", ""},
      {"the tunnel mark", true, "127.0.0.1:5000", "127.0.0.1:7721", "remote"},
      {"the admin socket", false, "", "", ""},
  };
  // The host talking to itself has ports 5000 and 7721 on one address, which shows that ports are
  // left out of the comparison. The tunnelled request comes from loopback and is counted all the
  // same.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.tunneled = c.tunneled;
    r.remote = c.remote;
    r.local = c.local;
    // Called before the lock is taken, because it locks the same mutex itself.
    auto got = RequestStats(s(), r);
    std::lock_guard lock(s().sync.mu);
    // A "?" would mean a counter that is neither of the two in use.
    EXPECT_EQ(got == nullptr ? "" : got == s().sync.remote ? "remote" : got == s().sync.lan ? "local" : "?", c.want);
  }
  // Without a binding the counters are the zero destination's.
  Request lan;
  lan.remote = "192.168.1.21:5000";
  lan.local = "192.168.1.20:7721";
  // Kind 2 is the third place of the month's figures, as the saved [0,0,77] shows.
  ByteCounter count = s().traffic.counter(lan, 2);
  ASSERT_TRUE(count);
  count(77);
  SaveStats(s());
  // The name belongs to a destination whose fields are all empty, in the local scope.
  auto file = config::ReadFile(tmp.Path("home") + "/traffic-709e80c88487a2411e1ee4dfb9f22a86-local.json");
  ASSERT_TRUE(file) << file.error().message;
  jsx::Value v = jsx::Decode(*file).value();
  EXPECT_EQ(*jsx::Marshal(jsx::Path(v, {"Months", "2026-12", "direct"})), "[0,0,77]");
  EXPECT_EQ(*jsx::Marshal(jsx::Get(v, "Hours")), "null");  // no binding: nothing reported
}

// The switch affects the hourly figures meant for the relay; the host's own monthly total goes on.
TEST_F(RelaySyncTest, P2pStatsFalseDropsHoursButTheMonthCounts) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Needed for `reporting` to become true: before the capabilities are known, hours are kept but
  // nothing may be uploaded.
  ASSERT_EQ(RefreshCapabilities(s(), {}), 300s);
  Request lan;
  lan.remote = "192.168.1.21:5000";
  lan.local = "192.168.1.20:7721";
  s().traffic.counter(lan, 2)(10);
  // Copies the pointer under the mutex and encodes after releasing it. The counter is looked up on
  // each call, so the check follows a replaced one.
  auto hours = [&] {
    std::shared_ptr<relay::Stats> st;
    {
      std::lock_guard lock(s().sync.mu);
      st = s().sync.lan;
    }
    return *jsx::Marshal(jsx::Get(jsx::Decode(st->Encoded()).value(), "Hours"));
  };
  EXPECT_NE(hours(), "{}");
  EXPECT_TRUE(s().sync.reporting);
  ASSERT_TRUE(cfg->Update([](jsx::Object& o) { o.Set("p2pStats", false); }));
  // The changed setting is noticed by the `UpdateStats` this request causes; without a request the
  // hours would still be there.
  s().traffic.counter(lan, 2)(5);
  EXPECT_EQ(hours(), "{}");
  EXPECT_FALSE(s().sync.reporting);
  std::lock_guard lock(s().sync.mu);
  // 10 bytes from before the switch and 5 from after it.
  EXPECT_EQ(*jsx::Marshal(jsx::Path(jsx::Decode(s().sync.lan->Encoded()).value(), {"Months", "2026-12", "direct"})),
            "[0,0,15]");
}

// The bytes are counted before the capabilities are known, and are still there to send once they
// are.
TEST_F(RelaySyncTest, FlushUploadsBothCountersOnceTheRelayReports) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  Request lan;
  lan.remote = "192.168.1.21:5000";
  lan.local = "192.168.1.20:7721";
  Request tunneled;
  // The mark alone selects the remote counter; both addresses stay empty.
  tunneled.tunneled = true;
  s().traffic.counter(lan, 2)(10);
  s().traffic.counter(tunneled, 0)(20);
  // `reporting` is still false, so the flush returns before it contacts the relay.
  FlushStats(s(), {});  // capabilities unknown: kept, not sent
  EXPECT_EQ(Count("stats-put"), 0);
  (void)RefreshCapabilities(s(), {});
  FlushStats(s(), {});
  // One upload for each scope; the state read below shows that they were not two of the same.
  EXPECT_EQ(Count("stats-put"), 2);
  const jsx::Value state = relay->State().value();
  std::set<std::string> scopes;
  for (const auto& [id, b] : jsx::Get(state, "stats").AsObject()->entries()) scopes.insert(jsx::Str(jsx::Get(b, "scope")));
  EXPECT_EQ(scopes, (std::set<std::string>{"local", "remote"}));
}

// End to end: nothing before the tunnel; then published, again on pairing,
// a failing publish retried after its wait rather than on every tick.
TEST_F(RelaySyncTest, WatchPublishesDevicesAfterTheTunnelConnects) {
  testkit::ScopedEnv tick("VESK_TEST_TICK", "1");  // the 5-minute ticker fires every 300 ms
  // The paired devices belong to this group (what joining or reconciling
  // the stores records).
  const std::string gid = s().hostGroup->GroupID();
  // The service is down while its file is replaced, and the rebuild starts from the new content.
  srv_.Reset();
  ASSERT_TRUE(config::WriteFile(tmp.Path("home") + "/access.json",
                                *jsx::Marshal(jsx::Value(jsx::Obj({{"schemaVersion", 1}, {"groupId", gid},
                                                                   {"devices", jsx::List{}},
                                                                   {"secret", std::string(43, 'A')}})))));
  auto again = srv_.Build({.config = cfg});
  ASSERT_TRUE(again) << again.error().message;
  // The file names the group by id, so the rebuilt service must still have the same one.
  ASSERT_EQ(s().hostGroup->GroupID(), gid);
  // Set after the rebuild, which made a new state. Two seconds is more than six ticks of 300 ms,
  // so a retry on a tick can be told from one after its wait.
  s().sync.deviceRetry = 2s;
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The tick setting divides by 1000: 60000 s become 60 s, which is below the cap of an hour and
  // long enough that no second capabilities request should fall due during the test.
  ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"ttl", 60000}}))));  // a minute here
  PairDevice("手机一");
  // Long enough for three ticks, so neither the new device nor a tick may cause a command before
  // the tunnel is up.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count("devices"), 0);
  EXPECT_EQ(Count("capabilities"), 0);

  // Runs until `TearDown` stops and joins it.
  runner = std::jthread([this](std::stop_token st) { srv_->RunTunnel(st, nullptr); });
  ASSERT_TRUE(WaitCount("devices", 1)) << "never published: " << *jsx::Marshal(jsx::Value(relay->Log().value()));
  EXPECT_GE(Count("identity"), 1);
  EXPECT_EQ(Count("capabilities"), 1);
  // Returns within the first round of the loop: the size of the first group's device list, or 0 if
  // it has none or there is no group.
  auto published = [&] {
    const jsx::Value st = relay->State().value();
    for (const auto& [gid, g] : jsx::Get(jsx::Get(st, "model"), "groups").AsObject()->entries())
      return jsx::Get(g, "devices").AsList() ? jsx::Get(g, "devices").AsList()->size() : size_t{0};
    return size_t{0};
  };
  EXPECT_EQ(published(), 1u);

  // A failing publish: retried after 2 s, not at the 300 ms ticks.
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj({{"word", "devices"}, {"exit", 1}}))));
  // Pairing wakes the watch through the store's signal; this publish meets the override and fails.
  PairDevice("手机二");
  ASSERT_TRUE(WaitCount("devices", 2));
  // Four ticks pass in this time, yet it is well below the 2 s of the retry.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Count("devices"), 2);
  ASSERT_TRUE(WaitCount("devices", 3, 5s));
  // The retry sends the devices of that moment, so the one whose publish failed is now there.
  EXPECT_EQ(published(), 2u);
  EXPECT_EQ(Count("capabilities"), 1) << "its ttl has not passed";
}

// A relay applied from the settings is asked for the group's identity at
// once, with no tunnel running (one the relay refuses never connects).
TEST_F(RelaySyncTest, ANewRelayBringsTheIdentityWithoutTheTunnel) {
  // Needed for the admin socket; `RunTunnel` is not called in this test.
  ASSERT_NO_FATAL_FAILURE(Run());
  auto& g = *s().hostGroup;
  // Not set on the group here: the settings request below has to do that.
  const group::Relay r{.tenant = "acme",
                       .number = e2e::FreeRelayNumber(g.Me().slot),
                       .domain = "relay.test",
                       .tunnel = relay->TunnelAs("g1", 2)};
  // The host has stored no identity in this test, so revision 7 can only come from the relay.
  ASSERT_TRUE(relay->SetGroup(jsx::Value(jsx::Obj({{"groupId", g.GroupID()}, {"user", "g1"},
                                                   {"identity", IdentityJSON(7)}}))));
  // The form in which the settings take a relay: a prefix and the relay's JSON in base64.
  const std::string access = "vesk-relay:" + devices::B64(*jsx::Marshal(jsx::Value(group::ToJSON(r))));
  localipc::Request req{.method = "POST", .target = "/api/relay",
                        .body = *jsx::Marshal(jsx::Value(jsx::Obj({{"config", access}})))};
  auto res = localipc::Call(tmp.Path("home"), req, {.deadline = localipc::After(20s)});
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(WaitCount("identity", 1)) << *jsx::Marshal(jsx::Value(relay->Log().value()));
  // The request in the log does not yet mean that the answer is stored; the refresh runs on its
  // own thread, so the revision is polled.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (g.Identity().revision != 7 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.Identity().revision, 7);
  EXPECT_EQ(g.Identity().userId, "u1");
}

// A relay that wants a newer client marks the enrolment so, and the
// overview is built again to show it; a plain refusal is only logged.
TEST_F(RelaySyncTest, ATunnelRefusedForAnOldClientIsShownAtOnce) {
  std::vector<std::string> marked;
  // Replaces the hook of the enrolment so that the test sees which group is marked.
  s().tunnel.upgradeRequired = [&](const std::string& gid) { marked.push_back(gid); };
  // The overview's generation grows when it is poked; the test asks for an increase, not for a
  // certain step.
  const auto before = s().cache.gen.load();
  TunnelRefused(s(), tunnel::Config{.upgradeRequired = true});
  EXPECT_EQ(marked, std::vector<std::string>{s().hostGroup->GroupID()});
  EXPECT_GT(s().cache.gen.load(), before);
  const auto after = s().cache.gen.load();
  // `upgradeRequired` is false by default, so this refusal takes the logging path and leaves both
  // the generation and the marks alone.
  TunnelRefused(s(), tunnel::Config{});
  EXPECT_EQ(s().cache.gen.load(), after);
  EXPECT_EQ(marked.size(), 1u);
}

TEST_F(RelaySyncTest, AnIdentityRefreshHoldsTheVoiceSettingsToIt) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  voice::Service& v = *s().speech;
  // Puts the voice settings into the state a case starts from. A failed assertion leaves only this
  // lambda, so the caller wraps it to end the test too.
  auto orgVoice = [&](std::string org, std::string mode) {
    ASSERT_TRUE(v.Update({.mode = mode}));
    ASSERT_TRUE(v.ApplyOrgToken(
        {.orgId = org, .voiceEnabled = true, .token = "t", .endpoint = "http://127.0.0.1:9/voice/transcribe"}));
  };
  // The first case repeats the revision `Bind` stored, and the voice settings must follow it even
  // so; the later ones count up. In the third, the mode "org" stays because the group still
  // belongs to an organisation, though not to the one whose token was stored.
  struct Case {
    const char* name;
    jsx::ObjectPtr identity;
    std::string org, mode;  // the voice settings before the refresh
    std::string wantOrg, wantMode;
  } cases[] = {
      {"a personal group drops the organisation and its mode", IdentityJSON(3), "o1", "org", "", "auto"},
      {"the organisation of the group stays", OrgIdentityJSON(4, "o1", true), "o1", "org", "o1", "org"},
      {"another organisation goes, the mode stays", OrgIdentityJSON(5, "o2", true), "o1", "org", "", "org"},
      {"an organisation without voice", OrgIdentityJSON(6, "o1", false), "o1", "custom", "", "custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refresh may change the settings, so each case sets them again.
    ASSERT_NO_FATAL_FAILURE(orgVoice(c.org, c.mode));
    ASSERT_TRUE(relay->SetGroup(jsx::Value(jsx::Obj({{"groupId", s().hostGroup->GroupID()}, {"user", "g1"},
                                                     {"identity", c.identity}}))));
    RefreshIdentity(s(), {});
    // Shows that the identity was really taken, so that unchanged voice settings do not pass for a
    // refresh that failed.
    EXPECT_EQ(s().hostGroup->Identity().kind, jsx::Str(jsx::Get(jsx::Value(c.identity), "kind")));
    EXPECT_EQ(v.Public().orgId, c.wantOrg);
    EXPECT_EQ(v.Public().mode, c.wantMode);
  }
}

// ---- POST /api/remote/usage ---------------------------------------------------------

struct Got {
  // Stays 0 when the answer is too short to hold a status.
  int status = 0;
  jsx::Value json;
};

// Sends real HTTP requests over loopback as a paired device, so the login and signature checks in
// front of the route take part.
class UsageRouteTest : public RelaySyncTest {
 protected:
  void SetUp() override {
    RelaySyncTest::SetUp();
    // A fatal assertion in the base class returns from that function only; without this test the
    // setup would go on with a half-built service.
    if (HasFatalFailure()) return;
    // Stands in for the signature check: the header value "ok" passes, another one is refused. The
    // tests then need no device key.
    s().devices.verify = [](const Device&, std::string_view, std::string_view, std::string_view sig,
                            std::string_view) -> std::optional<DeviceRefusal> {
      if (sig == "ok") return std::nullopt;
      return DeviceRefusal{.text = "签名无效", .stale = false};
    };
    // The login cookie is named by the host's id.
    const std::string id = s().hostGroup->ID();
    // Ties the token that `PostAs` sends as its cookie to the device "phone".
    srv_.TrustLogin("dev-token", "phone");
    ASSERT_NO_FATAL_FAILURE(Run());
    cookieName = "vesk-" + id;
  }
  // Writes the request by hand and reads until the server closes, which "Connection: close" asks
  // for; without it the read loop would wait on an open connection.
  Got PostAs(const std::string& target, std::string_view body) {
    int fd = testkit::ConnectLoopback(srv_->Port());
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}=dev-token\r\nX-Vesk-Sign: ok\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        target, srv_->Port(), cookieName, body.size(), body);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    Got g;
    // The status follows the nine characters of "HTTP/1.1 ".
    if (out.size() > 12) g.status = std::atoi(out.c_str() + 9);
    if (size_t at = out.find("\r\n\r\n"); at != std::string::npos)
      g.json = jsx::Decode(out.substr(at + 4)).value_or(jsx::Value());
    return g;
  }
  std::string Fresh(const Got& g) { return jsx::Str(jsx::Get(g.json, "freshness")); }
  void Usage(jsx::ObjectPtr usage) { ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"usage", usage}})))); }

  std::string cookieName;
};

TEST_F(UsageRouteTest, CallersAndBodies) {
  // The size limit leaves out white space around the object: the "1024 bytes" body has 1026 bytes,
  // but the object is 1 + 1022 + 1 = 1024 and passes. The next one is 1 + 1023 + 1 = 1025 and is
  // refused. Member names match in any case, and a missing body counts as an empty object.
  struct Case {
    std::string name, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"no body", "/api/remote/usage", "", 200, ""},
      {"an empty object", "/api/remote/usage", "{}", 200, ""},
      {"names in another case", "/api/remote/usage", R"({"V":1,"Scope":"group"})", 200, ""},
      {"1024 bytes", "/api/remote/usage", " {" + std::string(1022, ' ') + "}\n", 200, ""},
      {"1025 bytes", "/api/remote/usage", "{" + std::string(1023, ' ') + "}", 400, "用量查询参数无效"},
      {"an extra member", "/api/remote/usage", R"({"v":1,"month":"2026-12"})", 400, "用量查询参数无效"},
      {"v 2", "/api/remote/usage", R"({"v":2})", 400, "用量查询参数无效"},
      // The core refuses a body that is not one JSON value before the route.
      {"two objects", "/api/remote/usage", "{} {}", 400, "请求内容无法解析"},
      {"an array", "/api/remote/usage", "[]", 400, "用量查询参数无效"},
      {"another scope", "/api/remote/usage", R"({"scope":"user"})", 403, "只能查询当前主机组"},
      {"a query string", "/api/remote/usage?x=1", "{}", 403, "只能查询当前主机组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = PostAs(c.target, c.body);
    EXPECT_EQ(g.status, c.status) << *jsx::Marshal(g.json);
    EXPECT_EQ(jsx::Str(jsx::Get(g.json, "error")), c.error);
  }
  // A host that is not enrolled.
  Got g = PostAs("/api/remote/usage", "{}");
  // Being unenrolled is no error: the answer has status 200 and says that no relay figures exist.
  EXPECT_EQ(Fresh(g), "unavailable");
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "kind")), "local");
  EXPECT_EQ(jsx::Get(g.json, "enrolled"), jsx::Value(false));
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "timezone")), "Asia/Shanghai");
  // Without a billing cycle from the relay the period is the calendar month at +08:00, its end
  // being the first moment of the next month.
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "from")), "2026-12-01T00:00:00+08:00");
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "to")), "2027-01-01T00:00:00+08:00");
  EXPECT_EQ(jsx::Get(g.json, "estimated"), jsx::Value(true));

  // Only a paired device: the admin socket is refused, and so is another host.
  localipc::Request req{.method = "POST", .target = "/api/remote/usage", .body = "{}"};
  auto admin = localipc::Call(config::Home(), req, {.deadline = localipc::After(10s)});
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 403);
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Decode(admin->body).value(), "error")), "仅限已配对设备");
  // In order: is the caller another host, is a device known, the expected status. Another host is
  // refused even with a device.
  for (auto [peer, dev, status] : {std::tuple{true, true, 403}, {false, false, 403}, {false, true, 200}}) {
    Request r;
    Reply x(r);
    // Calls the handler directly, past the gates, to reach combinations that a request from
    // outside would not produce.
    ReqCtx c{.x = x, .peerHost = peer, .body = jsx::NewObject()};
    if (dev) c.dev = Device{.id = "phone"};
    RemoteUsageAPI(s(), c);
    EXPECT_EQ(x.status, status) << peer << dev;
  }
}

TEST_F(UsageRouteTest, TheHostsOwnVoiceMeterForTheMonth) {
  const system_clock::time_point now = s().sync.now();
  voice::Service& v = *s().speech;
  // With the next line this makes two calls and 2.5 + 1 = 3.5 seconds.
  v.RecordUsage(now, "custom", 2.5);
  v.RecordUsage(now - std::chrono::hours(2), "custom", 1);
  v.RecordUsage(now, "local", 4);
  v.RecordUsage(now, "org", 8);  // the relay meters its own
  // Forty days before 26 December is in November, so these 100 seconds must not appear.
  v.RecordUsage(now - std::chrono::days(40), "custom", 100);
  ASSERT_TRUE(jsx::Decode(testkit::ReadAll(config::Home() + "/voice-usage.json"))) << "kept in the data home";
  Got g = PostAs("/api/remote/usage", "{}");
  ASSERT_EQ(g.status, 200);
  const jsx::Value& voice = jsx::Get(g.json, "voice");
  EXPECT_EQ(*jsx::Marshal(jsx::Get(voice, "custom")), R"({"calls":2,"seconds":3.5})");
  EXPECT_EQ(*jsx::Marshal(jsx::Get(voice, "local")), R"({"calls":1,"seconds":4})");
  EXPECT_TRUE(jsx::Get(voice, "relay").IsAbsent()) << "nothing fetched from the relay";
}

// Takes one cached figure through its ages by moving the clock, with the relay's answers delayed
// so that a refresh is still running when the reply is made.
TEST_F(UsageRouteTest, FreshnessFollowsTheCache) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The clock moves 600 + 2400 = 3000 s in this test; with a ttl of 3600 the capabilities stay
  // valid, so only the age of the usage changes.
  ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"ttl", 3600}}))));
  // A cycle from the 15th to the 15th.
  Usage(jsx::Obj({{"cycleStart", 1797264000}, {"trafficResetAt", 1799942400}, {"asOf", "2026-12-26T02:00:00Z"},
                  {"remoteBytes", 4096}}));
  Got g = PostAs("/api/remote/usage", "{}");
  EXPECT_EQ(Fresh(g), "unavailable");  // capabilities not known yet
  ASSERT_EQ(RefreshCapabilities(s(), {}), 3600s);

  g = PostAs("/api/remote/usage", "{}");  // the first request waits for the fetch
  EXPECT_EQ(Fresh(g), "ready");
  EXPECT_EQ(jsx::Num(jsx::Get(g.json, "remoteBytes")), 4096);
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "kind")), "personal");
  // The relay's cycle replaces the calendar month: 1797264000 is 14 December 16:00 UTC, which is
  // midnight of the 15th at +08:00.
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "from")), "2026-12-15T00:00:00+08:00");
  EXPECT_EQ(jsx::Str(jsx::Get(g.json, "to")), "2027-01-15T00:00:00+08:00");
  EXPECT_EQ(Count("usage-get"), 1);
  EXPECT_EQ(Fresh(PostAs("/api/remote/usage", "{}")), "ready");
  // Still 1: the second request was answered from the cache.
  EXPECT_EQ(Count("usage-get"), 1);

  // Ten minutes on: stale, and a refresh starts.
  *clock += 600;
  // Holds the refresh for 1.5 s, so the reply below can contain nothing but the old figure.
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj({{"word", "usage-get"}, {"delay", 1.5}}))));
  g = PostAs("/api/remote/usage", "{}");
  EXPECT_EQ(Fresh(g), "stale");
  EXPECT_EQ(jsx::Num(jsx::Get(g.json, "remoteBytes")), 4096);
  ASSERT_TRUE(WaitCount("usage-get", 2));
  // Forty minutes after the last fetch, with a refresh running: loading.
  std::this_thread::sleep_for(1800ms);
  *clock += 2400;
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj({{"word", "usage-get"}, {"delay", 1.5}}))));
  auto start = std::chrono::steady_clock::now();
  g = PostAs("/api/remote/usage", "{}");
  EXPECT_EQ(Fresh(g), "loading");
  // At this age the old figure is left out rather than shown as stale.
  EXPECT_TRUE(jsx::Get(g.json, "remoteBytes").IsAbsent());
  // The relay needs 1.5 s, so a reply within 1.4 s proves that the route did not wait for it to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);  // never past 800 ms of waiting, by far

  ASSERT_TRUE(WaitCount("usage-get", 3));  // the refresh ends before the service does
  std::this_thread::sleep_for(1700ms);

  // usageV 2.
  ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj({{"usageV", 2}}))));
  (void)RefreshCapabilities(s(), {});
  // The route goes by the cached capabilities, hence the refresh before it.
  EXPECT_EQ(Fresh(PostAs("/api/remote/usage", "{}")), "unsupported");
}

TEST_F(UsageRouteTest, AReplyForAnotherGroupIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  (void)RefreshCapabilities(s(), {});
  // A well-formed answer with the bound identity; the group id is what does not fit.
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj(
      {{"word", "usage-get"},
       {"stdout", *jsx::Marshal(jsx::Value(jsx::Obj({{"ok", true}, {"groupId", "another"}, {"identity", IdentityJSON(3)},
                                                     {"usage", jsx::Obj({{"asOf", "x"}, {"remoteBytes", 1}})}}))) +
                      "\n"}}))));
  Got g = PostAs("/api/remote/usage", "{}");
  EXPECT_EQ(Fresh(g), "unavailable");
  // The figure of the refused answer must not reach the device.
  EXPECT_TRUE(jsx::Get(g.json, "remoteBytes").IsAbsent());
  // `Bind` stored the identity without asking the relay, so an identity command in the log is not
  // its doing.
  EXPECT_GE(Count("identity"), 1);  // refused: the identity is asked again
}

}  // namespace
}  // namespace vesk::server
