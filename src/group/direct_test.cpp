// Direct links of one seeded group: probe outcomes decided by the order in
// which real TLS listeners answer and by timers the test fires, the link
// cache and its retry rules under an injected clock, and the published
// address lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "group/group.h"
#include "support/group_seed.h"
#include "support/tls_peer.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

using namespace std::chrono_literals;
using directnet::Clock;
using testsupport::TlsPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kNameB = "bbbbbbbbb2.relay.test";

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  struct Timer {
    Clock::duration d;
    std::function<void()> fire;
    bool live = true;
  };
  class Handle final : public DirectTimer {
   public:
    Handle(ManualTimers* m, std::shared_ptr<Timer> t) : m_(m), t_(std::move(t)) {}
    ~Handle() override {
      std::lock_guard lock(m_->mu_);
      t_->live = false;
    }

   private:
    ManualTimers* m_;
    std::shared_ptr<Timer> t_;
  };

  DirectClock Get() {
    return {.now = [] { return Clock::now(); },
            .after = [this](Clock::duration d, std::function<void()> fire) -> std::unique_ptr<DirectTimer> {
              auto t = std::make_shared<Timer>(Timer{d, std::move(fire)});
              {
                std::lock_guard lock(mu_);
                timers_.push_back(t);
              }
              cv_.notify_all();
              return std::make_unique<Handle>(this, t);
            }};
  }
  // Waits until a live timer of `d` was asked for.
  bool WaitFor(Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return find(d) != nullptr; });
  }
  void Fire(Clock::duration d) {
    std::lock_guard lock(mu_);
    if (Timer* t = find(d)) {
      t->live = false;
      t->fire();  // under the lock, so that a handle going away waits for it
    }
  }

 private:
  Timer* find(Clock::duration d) {
    for (auto& t : timers_)
      if (t->live && t->d == d) return t.get();
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = {{.home = tmp_.Path("a"), .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = tmp_.Path("b"), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
  }
  // Seeds the group with B publishing `direct` and opens A's view of it.
  void open(std::vector<std::string> direct) {
    seeds_[1].direct = std::move(direct);
    testsupport::SeedGroup(seeds_);
    auto g = Group::New(seeds_[0].home, "desk", [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
    ASSERT_TRUE(g) << g.error().message;
    a_ = std::move(*g);
  }
  std::unique_ptr<TlsPeer> peer(int port, bool released = true, const EcKey* key = nullptr) {
    auto p = TlsPeer::Start(key ? *key : seeds_[1].tls, kNameB, released, port);
    EXPECT_TRUE(p) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  int countLog(std::string_view part) {
    int n = 0;
    for (const std::string& l : logLines()) n += l.find(part) != std::string::npos;
    return n;
  }
  PeerCheck check() {
    return [this](std::string_view n, std::string_view d) { return a_->VerifyPeer(n, d); };
  }

  testkit::TempDir tmp_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<Group> a_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

std::string addr(int port) { return fmt::format("127.0.0.1:{}", port); }

// ---- probing ------------------------------------------------------------------

TEST_F(DirectTest, ProbeOutcomesFollowTheOrderOfAnswersAndTheTimers) {
  enum Kind { kHeld, kGood, kOtherKey, kSilent, kClosed };
  enum Step { kReleaseFirst, kReleaseSecond, kFireGrace, kFireBound, kAwaitGrace };
  struct Case {
    std::string name;
    std::vector<Kind> kinds;
    std::vector<Step> steps;
    int winner;  // index, -1 for none
  };
  const std::vector<Case> cases = {
      {"the better-ranked answer within the grace wins", {kHeld, kHeld}, {kReleaseSecond, kAwaitGrace, kReleaseFirst}, 0},
      {"a lone worse-ranked answer wins after the grace", {kHeld, kHeld}, {kReleaseSecond, kAwaitGrace, kFireGrace}, 1},
      {"the best-ranked answer wins at once", {kGood, kHeld}, {}, 0},
      {"a refusal before the answer settles it at once", {kClosed, kGood}, {}, 1},
      {"refusals end the probe at once", {kClosed, kClosed}, {}, -1},
      {"a silent listener ends at the bound", {kSilent}, {kFireBound}, -1},
      {"a silent better one yields after the grace", {kSilent, kGood}, {kAwaitGrace, kFireGrace}, 1},
      {"another key never wins", {kOtherKey}, {}, -1},
      {"another key yields to the right one", {kOtherKey, kGood}, {}, 1},
      {"the bound ends a probe whose answers are all held", {kHeld, kHeld}, {kFireBound}, -1},
  };
  open({});
  const EcKey stranger = NewKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TlsPeer>> peers;
    std::vector<int> silent;
    std::vector<std::string> candidates;
    for (Kind k : c.kinds) {
      const int port = testkit::FreePort();
      candidates.push_back(addr(port));
      if (k == kHeld || k == kGood) peers.push_back(peer(port, k == kGood));
      else if (k == kOtherKey) peers.push_back(peer(port, true, &stranger));
      else peers.push_back(nullptr);
      if (k == kSilent) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(fd, 8), 0);
        silent.push_back(fd);
      }
    }
    ManualTimers timers;
    const DirectClock clock = timers.Get();
    std::promise<std::string> result;
    auto got = result.get_future();
    std::thread prober([&] { result.set_value(probeDirect({}, kNameB, candidates, check(), clock)); });
    for (Step s : c.steps) {
      switch (s) {
        case kReleaseFirst: peers[0]->Release(); break;
        case kReleaseSecond: peers[1]->Release(); break;
        case kAwaitGrace: EXPECT_TRUE(timers.WaitFor(kProbeGrace)); break;
        case kFireGrace: timers.Fire(kProbeGrace); break;
        case kFireBound:
          EXPECT_TRUE(timers.WaitFor(kProbeBound));
          timers.Fire(kProbeBound);
          break;
      }
    }
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.winner < 0 ? std::string() : candidates[static_cast<size_t>(c.winner)]);
    prober.join();
    for (auto& p : peers)
      if (p) p->Release();
    for (int fd : silent) ::close(fd);
  }
}

TEST_F(DirectTest, AProbeEndsWhenItsCallerGivesUp) {
  open({});
  const int port = testkit::FreePort();
  auto held = peer(port, false);
  ManualTimers timers;
  std::stop_source stop;
  std::promise<std::string> result;
  auto got = result.get_future();
  std::thread prober([&] {
    result.set_value(probeDirect({.stop = stop.get_token()}, kNameB, {addr(port)}, check(), timers.Get()));
  });
  ASSERT_TRUE(timers.WaitFor(kProbeBound));
  stop.request_stop();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), "");
  prober.join();
  EXPECT_EQ(probeDirect({}, kNameB, {}, check(), timers.Get()), "") << "no candidates";
  EXPECT_EQ(probeDirect({}, "", {addr(port)}, check(), timers.Get()), "") << "no host name";
}

// ---- the link cache and its retries ------------------------------------------------

class DirectLinkTest : public DirectTest {
 protected:
  // B publishes `n` addresses, each a listener with B's key; the relay is
  // one more listener reached through `VESK_RELAY_DIAL`.
  void start(int n, std::chrono::milliseconds header = 10s) {
    std::vector<std::string> direct;
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) {
      ports.push_back(testkit::FreePort());
      direct.push_back(addr(ports.back()));
    }
    open(direct);
    for (int p : ports) peers_.push_back(peer(p));
    relayPeer_ = peer(testkit::FreePort());
    testkit::ScopedEnv env("VESK_RELAY_DIAL", relayPeer_->Addr());
    relay_ = PeerClient::WithTimeouts(0ms, 5s, header, check());
    a_->SetDirectClock({.now = [this] { return now_; }, .after = DirectClock::Real().after});
  }
  Result<directnet::Response> send(std::string method, std::string body = {}) {
    return a_->DoToSlot({}, 2, relay_, [&](const std::string& base) -> Result<directnet::Request> {
      directnet::Request r{.method = method, .url = base + "/api/x"};
      if (method != "GET") {
        r.body = directnet::StringBody(body);
        r.bodySize = static_cast<int64_t>(body.size());
      }
      return r;
    });
  }
  DirectHostStatus statusOfB() { return a_->DirectStatus()[1]; }
  // The listener counts a handshake on its own thread, after the client
  // already has its answer: wait until every taken connection is through it.
  int handshakes(int i) {
    TlsPeer& p = *peers_[static_cast<size_t>(i)];
    for (auto end = std::chrono::steady_clock::now() + 5s;
         p.Handshakes() < p.Connections() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    return p.Handshakes();
  }

  std::vector<std::unique_ptr<TlsPeer>> peers_;
  std::unique_ptr<TlsPeer> relayPeer_;
  PeerClient relay_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(DirectLinkTest, ADirectWinLastsAndEachSuccessExtendsIt) {
  start(1);
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(peers_[0]->Requests(), 1);
  EXPECT_EQ(relayPeer_->Requests(), 0);
  EXPECT_EQ(countLog(fmt::format("主机「studio」直连命中 {}", peers_[0]->Addr())), 1);
  const int afterFirst = handshakes(0);

  now_ += 100s;  // a success here moves the end to 220 s
  ASSERT_TRUE(send("GET"));
  now_ += 100s;
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(handshakes(0), afterFirst) << "a settled link costs no probe";
  EXPECT_EQ(peers_[0]->Requests(), 3);

  now_ += 121s;  // past the last extension
  ASSERT_TRUE(send("GET"));
  EXPECT_GT(handshakes(0), afterFirst) << "an expired link probes again";
  EXPECT_EQ(countLog("直连命中"), 1) << "an unchanged mode is logged once";
  DirectHostStatus st = statusOfB();
  EXPECT_EQ(st.mode, "direct");
  EXPECT_EQ(st.active, peers_[0]->Addr());
  EXPECT_TRUE(a_->DirectStatus()[0].me);
  EXPECT_EQ(a_->DirectStatus()[0].mode, "") << "never a mode for this host";
}

TEST_F(DirectLinkTest, NoWinnerUsesTheRelayForEightSeconds) {
  // B publishes an address whose listener has another key.
  const int port = testkit::FreePort();
  open({addr(port)});
  const EcKey stranger = NewKey();
  auto wrong = peer(port, true, &stranger);
  relayPeer_ = peer(testkit::FreePort());
  {
    testkit::ScopedEnv env("VESK_RELAY_DIAL", relayPeer_->Addr());
    relay_ = PeerClient::WithTimeouts(0ms, 5s, 10s, check());
  }
  a_->SetDirectClock({.now = [this] { return now_; }, .after = DirectClock::Real().after});

  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(relayPeer_->Requests(), 1);
  EXPECT_EQ(wrong->Connections(), 1);
  EXPECT_EQ(countLog("主机「studio」直连不可达，回退到远程服务"), 1);
  EXPECT_EQ(statusOfB().mode, "relay");
  EXPECT_EQ(statusOfB().active, "");
  now_ += 7s;
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(wrong->Connections(), 1) << "within 8 s the relay is used without probing";
  now_ += 2s;
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(wrong->Connections(), 2);
  EXPECT_EQ(relayPeer_->Requests(), 3);
}

TEST_F(DirectLinkTest, ABrokenGetGoesOnAndABrokenPostIsNotRepeated) {
  start(2);
  ASSERT_TRUE(send("GET"));
  ASSERT_EQ(peers_[0]->Requests(), 1);

  // The first address takes the GET and closes without answering.
  peers_[0]->SetScript([](const TlsPeer::Seen&) { return TlsPeer::Act::kClose; });
  auto got = send("GET");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(peers_[1]->Requests(), 1) << "the GET went to the next address";
  EXPECT_EQ(statusOfB().active, peers_[1]->Addr());

  // The second one takes a POST and closes: the error stands.
  peers_[1]->SetScript([](const TlsPeer::Seen& s) {
    return s.method == "POST" ? TlsPeer::Act::kClose : TlsPeer::Act::kAnswer;
  });
  const int before0 = peers_[0]->Requests(), relayBefore = relayPeer_->Requests();
  EXPECT_FALSE(send("POST", "{\"n\":1}"));
  EXPECT_EQ(peers_[1]->Requests(), 2);
  EXPECT_EQ(peers_[0]->Requests(), before0);
  EXPECT_EQ(relayPeer_->Requests(), relayBefore);
  EXPECT_EQ(statusOfB().mode, "") << "the broken link is dropped until the next probe";
}

TEST_F(DirectLinkTest, APostWhoseDialFailedIsRepeated) {
  start(2);
  ASSERT_TRUE(send("GET"));
  ASSERT_EQ(statusOfB().active, peers_[0]->Addr());
  peers_[0].reset();  // its listener and connections go
  auto got = send("POST", "{\"n\":1}");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(peers_[1]->Requests(), 1);
  EXPECT_EQ(statusOfB().active, peers_[1]->Addr());
}

TEST_F(DirectLinkTest, APostTimeOutKeepsTheLinkAndAGetTimeOutDropsIt) {
  start(1, 1000ms);
  ASSERT_TRUE(send("GET"));
  peers_[0]->SetScript([](const TlsPeer::Seen&) { return TlsPeer::Act::kHang; });
  auto post = send("POST", "{}");
  ASSERT_FALSE(post);
  EXPECT_TRUE(IsTimeoutError(post.error())) << post.error().message;
  EXPECT_EQ(statusOfB().mode, "direct");
  EXPECT_EQ(relayPeer_->Requests(), 0);

  auto get = send("GET");
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(relayPeer_->Requests(), 1) << "the timed-out GET went to the relay";
  EXPECT_EQ(statusOfB().mode, "relay");
  EXPECT_EQ(countLog("主机「studio」经远程服务连接"), 1);
}

TEST_F(DirectLinkTest, AFailedAddressCoolsDownUnlessNothingElseIsLeft) {
  start(2);
  auto stream = a_->ResolveStreamTransport({}, 2, relay_);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->direct);
  EXPECT_EQ(stream->active(), peers_[0]->Addr());
  stream->invalidate();
  EXPECT_EQ(statusOfB().mode, "");
  now_ += 10s;
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(peers_[1]->Requests(), 1) << "the first address cools down for 20 s";

  // Both cooling: the probe takes every untried address again.
  auto again = a_->ResolveStreamTransport({}, 2, relay_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->active(), peers_[1]->Addr());
  again->invalidate();
  now_ += 1s;
  ASSERT_TRUE(send("GET"));
  EXPECT_EQ(peers_[0]->Requests(), 1);
  EXPECT_EQ(statusOfB().active, peers_[0]->Addr());
}

TEST_F(DirectLinkTest, AChangedRelayNameProbesAgainAndAResetDropsEveryLink) {
  start(1);
  ASSERT_TRUE(send("GET"));
  const int settled = handshakes(0);
  ASSERT_TRUE(send("GET"));
  ASSERT_EQ(handshakes(0), settled);
  a_->SetHostAddr("bbbb0002", "bbbbbbbbb9");
  ASSERT_TRUE(send("GET"));
  EXPECT_GT(handshakes(0), settled) << "the relay host name changed";

  const int before = handshakes(0);
  a_->ResetDirectCache();
  EXPECT_EQ(statusOfB().mode, "direct") << "the stored mode outlives a reset";
  ASSERT_TRUE(send("GET"));
  EXPECT_GT(handshakes(0), before);
}

TEST_F(DirectLinkTest, AStreamClientGoesDirectAndCannotResendABody) {
  start(1);
  auto stream = a_->ResolveStreamTransport({}, 2, relay_);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->base, std::string("https://") + kNameB);
  auto ok = stream->client.Do({.method = "POST",
                               .url = stream->base + "/api/up",
                               .body = directnet::StringBody("abc"),
                               .bodySize = 3});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(peers_[0]->Requests(), 1);

  peers_[0]->SetScript([](const TlsPeer::Seen&) { return TlsPeer::Act::kClose; });
  auto broken = stream->client.Do({.method = "POST",
                                   .url = stream->base + "/api/up",
                                   .body = directnet::StringBody("abc"),
                                   .bodySize = 3});
  EXPECT_FALSE(broken);
  EXPECT_EQ(relayPeer_->Requests(), 0) << "a body already sent is never sent again";

  // A GET without a body falls back to the relay itself.
  auto get = stream->client.Do({.method = "GET", .url = stream->base + "/api/x"});
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(relayPeer_->Requests(), 1);
}

TEST_F(DirectLinkTest, ABodyBrokenAfterItsHeadDropsTheLink) {
  start(1);
  ASSERT_TRUE(send("GET"));
  peers_[0]->SetScript([](const TlsPeer::Seen&) { return TlsPeer::Act::kBreakBody; });
  bool headed = false;
  auto got = a_->DoToSlot({}, 2, relay_, [&](const std::string& base) -> Result<directnet::Request> {
    return directnet::Request{.method = "GET",
                              .url = base + "/api/events",
                              .onData = [](std::string_view) -> Status { return {}; },
                              .onHead = [&](long, const std::vector<directnet::Header>&) -> Status {
                                headed = true;
                                return {};
                              }};
  });
  EXPECT_FALSE(got);
  EXPECT_TRUE(headed);
  EXPECT_EQ(relayPeer_->Requests(), 0) << "an answer handed over is not asked for again";
  EXPECT_EQ(statusOfB().mode, "");
}

TEST_F(DirectTest, WithoutRelayOrAddressNothingIsDialled) {
  open({});
  Group& g = *a_;
  auto none = g.DoToSlot({}, 7, PeerClient(), [](const std::string&) -> Result<directnet::Request> {
    ADD_FAILURE() << "nothing is built";
    return directnet::Request{};
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "那台主机还没开通远程服务");
  auto stream = g.ResolveStreamTransport({}, 7, PeerClient());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "那台主机还没开通远程服务");
}

// ---- publishing ---------------------------------------------------------------------

TEST(DirectAddrsTest, RankingAndFiltering) {
  auto up = [](std::string name, std::vector<std::string> addrs) {
    return DirectInterface{.name = std::move(name), .up = true, .running = true, .addrs = std::move(addrs)};
  };
  struct Case {
    std::string name;
    std::vector<DirectInterface> nics;
    int port;
    std::vector<std::string> want;
  };
  DirectInterface down = up("eth1", {"192.168.5.5"});
  down.up = false;
  DirectInterface loop = up("eth2", {"192.168.6.6"});
  loop.loopback = true;
  DirectInterface p2p = up("eth3", {"192.168.7.7"});
  p2p.pointToPoint = true;
  const std::vector<Case> cases = {
      {"wired before wireless, addresses compared as text, virtual ones ignored",
       {up("wlan0", {"10.0.0.5"}), up("eth0", {"192.168.1.9", "192.168.1.10"}), up("docker0", {"172.17.0.1"}),
        up("utun3", {"100.64.0.1"})},
       7721,
       {"192.168.1.10:7721", "192.168.1.9:7721", "10.0.0.5:7721"}},
      {"en0 is tier 3 and en5 tier 2", {up("en0", {"10.0.0.1"}), up("en5", {"10.0.0.2"})}, 80,
       {"10.0.0.2:80", "10.0.0.1:80"}},
      {"link-local only on a bridge, after its private address",
       {up("bridge0", {"169.254.10.1", "192.168.2.1"}), up("eth0", {"169.254.10.2"})},
       80,
       {"192.168.2.1:80", "169.254.10.1:80"}},
      {"public, benchmark, loopback and IPv6 addresses never",
       {up("eth0", {"8.8.8.8", "198.18.0.5", "127.0.0.1", "fe80::1", "fd00::1", "0.0.0.0", "224.0.0.1"})},
       80,
       {}},
      {"an IPv4-mapped address counts as IPv4", {up("eth0", {"::ffff:192.168.3.3"})}, 80, {"192.168.3.3:80"}},
      {"down, loopback and point-to-point interfaces do not count", {down, loop, p2p}, 80, {}},
      {"one address on two interfaces once, at its better rank",
       {up("wlan0", {"10.1.1.1"}), up("eth0", {"10.1.1.1"})},
       80,
       {"10.1.1.1:80"}},
      {"a port out of range gives nothing", {up("eth0", {"10.0.0.1"})}, 0, {}},
      {"a Bluetooth or iPhone label is ignored", {DirectInterface{.name = "en7", .up = true, .addrs = {"10.9.9.9"},
                                                                   .hardwarePort = "iPhone USB"}},
       80,
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SortAndFilterDirectAddrs(c.nics, c.port), c.want) << c.name;

  EXPECT_EQ(directTier("Bridge0", ""), 1);
  EXPECT_EQ(directTier("x", "Thunderbolt Bridge"), 1);
  EXPECT_EQ(directTier("en3", "Wi-Fi"), 3);
  EXPECT_EQ(directTier("wlp2s0", ""), 3);
  EXPECT_EQ(directTier("x", "USB LAN"), 2);
  EXPECT_EQ(directTier("enp3s0", ""), 2);
  EXPECT_EQ(directTier("foo", ""), 3);
  for (std::string_view name : {"lo", "tailscale0", "br-1a2b", "veth9", "wg0", " Docker0 ", ""})
    EXPECT_TRUE(isIgnoredNIC(name, "")) << name;
  EXPECT_FALSE(isIgnoredNIC("eth0", "Ethernet"));
  EXPECT_TRUE(CollectDirectAddrs(0).empty());
  EXPECT_TRUE(CollectDirectAddrs(65536).empty());
}

TEST(DirectAddrsTest, Cleaning) {
  EXPECT_EQ(CleanDirectAddrs({"host.local:80", "10.0.0.1:0", "[::1]:80", "  [::ffff:10.0.0.1]:0443 ", "10.0.0.1:443",
                              "::1:80", "10.0.0.2:65536", "10.0.0.3:x", "10.0.0.4"}),
            (std::vector<std::string>{"[::1]:80", "10.0.0.1:443"}));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(fmt::format("10.0.0.{}:80", i % 18));
  std::vector<std::string> first16;
  for (int i = 0; i < 16; ++i) first16.push_back(fmt::format("10.0.0.{}:80", i));
  EXPECT_EQ(CleanDirectAddrs(many), first16);
  EXPECT_TRUE(CleanDirectAddrs({}).empty());
  auto loose = jsx::Decode(R"(["10.0.0.2:9000", "", 7, "bad", "10.0.0.2:9000", {"a":1}])");
  EXPECT_EQ(parseDirectAny(*loose), std::vector<std::string>{"10.0.0.2:9000"});
  EXPECT_TRUE(parseDirectAny(*jsx::Decode(R"("10.0.0.2:9000")")).empty());
}

TEST_F(DirectTest, AGroupOfOneSavesAChangedListAndALargerGroupCommitsIt) {
  open({});
  const int64_t v = a_->Snapshot().v;
  EXPECT_TRUE(a_->SetDirect({"10.0.0.2:9000", "bad"}));
  EXPECT_EQ(a_->Snapshot().v, v + 1) << "two hosts: committed";
  EXPECT_FALSE(a_->SetDirect({"10.0.0.2:9000"})) << "the same list";
  EXPECT_THAT(a_->Snapshot().hosts[0].direct, ElementsAre("10.0.0.2:9000"));
  EXPECT_TRUE(a_->SetDirect({}));
  EXPECT_TRUE(a_->Snapshot().hosts[0].direct.empty());

  testkit::TempDir alone;
  auto one = Group::New(alone.Path("h"), "solo");
  ASSERT_TRUE(one);
  const int64_t v1 = (*one)->Snapshot().v;
  EXPECT_TRUE((*one)->SetDirect({"10.0.0.3:7721"}));
  EXPECT_EQ((*one)->Snapshot().v, v1) << "a group of one only saves";
  auto reread = Group::New(alone.Path("h"), "solo");
  ASSERT_TRUE(reread);
  EXPECT_THAT((*reread)->Snapshot().hosts[0].direct, ElementsAre("10.0.0.3:7721"));
}

}  // namespace
}  // namespace vesk::group
