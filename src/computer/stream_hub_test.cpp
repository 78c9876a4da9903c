// The video hub against a recording owner on a hand-driven clock. Every hook
// re-enters the hub, so a hook called with the hub lock held deadlocks here.
#include "computer/stream_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "computer/testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

class Rig {
 public:
  explicit Rig(bool bridge = false)
      : hub(StreamHubOptions{
            .onStartStop =
                [this](bool want) {
                  Note(fmt::format("start({})", want ? 1 : 0));
                  (void)hub.Stats();
                },
            .onNeedKeyIDR =
                [this] {
                  Note("keyframe");
                  (void)hub.EffectiveCodec();
                },
            .onProfileChange =
                [this](std::string_view profile, int edge) {
                  // As the desktop's hook does: ask for the rate first.
                  const int first = hub.StreamProfileParams(profile).fps;
                  const int second = hub.StreamProfileParams(profile).fps;
                  Note(fmt::format("profile({},{})", profile, edge));
                  std::lock_guard lock(mu_);
                  profileRates.emplace_back(first, second);
                },
            .bridgeFPSViaProfileHook = bridge,
            .clock = clock}) {}

  // The browser's way: a frame-rate hook of its own.
  void InstallFPSHook() {
    hub.SetOnFPSChange([this](std::string_view profile, int edge, int fps) {
      Note(fmt::format("fps({},{},{})", profile, edge, fps));
      (void)hub.EffectiveConfig();
    });
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls since the last look.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  int Count(std::string_view call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

  std::shared_ptr<testing::FakeHubClock> clock = std::make_shared<testing::FakeHubClock>();
  std::vector<std::pair<int, int>> profileRates;  // guarded by mu_
  StreamHub hub;

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

VideoPacket Key(std::string codec = "") {
  return {.Key = true, .Codec = std::move(codec), .Width = 1920, .Height = 1080, .Payload = SharedBytes("key")};
}
VideoPacket Delta(std::string codec = "", bool microDirty = false) {
  return {.MicroDirty = microDirty, .Codec = std::move(codec), .Payload = SharedBytes("delta")};
}

// Takes everything queued: its sequence numbers, "K" marking keyframes.
std::vector<std::string> Take(const StreamSubscription& s) {
  std::vector<std::string> out;
  while (auto p = s.queue->TryPop()) out.push_back(fmt::format("{}{}", (*p)->Key ? "K" : "", (*p)->Seq));
  return out;
}
using Seqs = std::vector<std::string>;

StreamSubscription Plain(Rig& r, std::string owner, std::string stream = "s", std::string_view profile = "direct",
                         bool hevc = false, int edge = 0) {
  return r.hub.SubscribeStream(profile, false, edge, owner, stream, hevc);
}

TEST(StreamHubTest, Scenarios) {
  struct Scenario {
    std::string name;
    std::function<void(Rig&)> run;
    std::vector<std::string> calls;
  } scenarios[] = {
      {"the first subscriber starts the source and takes a delta at once",
       [](Rig& r) {
         auto a = Plain(r, "a");
         ASSERT_TRUE(a);
         r.hub.Broadcast(Delta());
         EXPECT_EQ(Take(a), Seqs{"1"});
         EXPECT_EQ(r.hub.Stats().subscribers, 1);
         EXPECT_TRUE(r.hub.Stats().streaming);
       },
       {"start(1)"}},
      {"a second subscriber after a keyframe gets the cached one at once",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         auto b = Plain(r, "b");
         EXPECT_EQ(Take(b), Seqs{"K1"});
         EXPECT_EQ(r.hub.Stats().width, 1920);
         r.hub.Broadcast(Delta());
         EXPECT_EQ(Take(b), Seqs{"2"});
       },
       {"start(1)"}},
      {"a second subscriber after a delta waits for the next keyframe, asked once",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         r.hub.Broadcast(Delta());
         auto b = Plain(r, "b");
         EXPECT_TRUE(Take(b).empty());
         r.hub.Broadcast(Delta());
         EXPECT_TRUE(Take(b).empty());
         r.hub.Broadcast(Key());
         EXPECT_EQ(Take(b), Seqs{"K4"});
         EXPECT_EQ(Take(a), Seqs{"K4"}) << "a keyframe empties the queue first";
       },
       {"start(1)", "keyframe"}},
      {"relay joining direct: profile hook at 1920, the cached keyframe dropped",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         auto b = Plain(r, "b", "s", "RELAY ");
         EXPECT_EQ(r.hub.EffectiveConfig(), (StreamConfig{"relay", 1920}));
         EXPECT_TRUE(Take(b).empty());
         // No cache left: a third viewer waits and asks.
         auto c = Plain(r, "c");
         EXPECT_TRUE(Take(c).empty());
       },
       {"start(1)", "profile(relay,1920)", "keyframe"}},
      {"a non-HEVC viewer joining HEVC viewers empties every queue and asks after the profile hook",
       [](Rig& r) {
         auto a = Plain(r, "a", "s", "direct", true);
         auto b = Plain(r, "b", "s", "direct", true);
         EXPECT_EQ(r.hub.EffectiveCodec(), "hevc");
         r.hub.Broadcast(Key("hvc1.1.6.L93.B0"));
         r.hub.Broadcast(Delta("hvc1.1.6.L93.B0"));
         auto c = Plain(r, "c", "s", "direct", false);
         EXPECT_EQ(r.hub.EffectiveCodec(), "h264");
         EXPECT_TRUE(a.queue->empty());
         EXPECT_TRUE(b.queue->empty());
         r.hub.Broadcast(Delta());
         r.hub.Broadcast(Key());
         for (auto* s : {&a, &b, &c}) EXPECT_EQ(Take(*s), Seqs{"K3"});
       },
       {"start(1)", "keyframe", "profile(direct,3840)", "keyframe"}},
      {"an HEVC packet is dropped while H.264 is preferred, sequence untouched",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key("hvc1.1.6.L93.B0"));
         EXPECT_TRUE(a.queue->empty());
         EXPECT_EQ(r.hub.LatestContentSeq(), 0u);
         EXPECT_FALSE(r.hub.Stats().streaming);
         r.hub.Broadcast(Key());
         EXPECT_EQ(Take(a), Seqs{"K1"});
         // A delta of another codec than the stream's is dropped too.
         r.hub.Broadcast(Delta("avc1.640028"));
         r.hub.Broadcast(Delta());
         EXPECT_EQ(Take(a), Seqs{"2"});
         EXPECT_EQ(r.hub.Stats().codec, "avc1.42E01F");
       },
       {"start(1)"}},
      {"two keyframe asks 50 ms apart give one; a cleared cache lets the next through",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.RequestKeyframe();
         r.clock->Advance(50ms);
         r.hub.RequestKeyframe();
         EXPECT_EQ(r.Count("keyframe"), 1);
         r.hub.ClearCachedKeyframe();
         r.hub.RequestKeyframe();
         EXPECT_EQ(r.Count("keyframe"), 2);
         r.clock->Advance(119ms);
         r.hub.RequestKeyframe();
         r.clock->Advance(1ms);
         r.hub.RequestKeyframe();
         EXPECT_EQ(r.Count("keyframe"), 3);
       },
       {"start(1)", "keyframe", "keyframe", "keyframe"}},
      {"no viewer, no keyframe ask", [](Rig& r) { r.hub.RequestKeyframe(); }, {}},
      {"the same owner again replaces the old subscription",
       [](Rig& r) {
         auto a1 = Plain(r, "a");
         r.hub.Broadcast(Delta());
         auto a2 = Plain(r, " a ");
         EXPECT_TRUE(a1.queue->Ended()) << "emptied and closed";
         EXPECT_EQ(r.hub.Stats().subscribers, 1);
         EXPECT_FALSE(a1.cancel());
         EXPECT_TRUE(a2.cancel());
         EXPECT_FALSE(a2.cancel()) << "only the first call acts";
         EXPECT_TRUE(a2.queue->Ended());
       },
       {"start(1)", "keyframe", "start(0)"}},
      {"empty owner keys are never replaced",
       [](Rig& r) {
         auto a = Plain(r, "");
         auto b = Plain(r, "");
         EXPECT_EQ(r.hub.Stats().subscribers, 2);
         EXPECT_FALSE(a.queue->Ended());
       },
       {"start(1)", "keyframe"}},
      {"upgrades: refused without a plain subscription, twice, or without ids",
       [](Rig& r) {
         int changed = 0;
         auto bump = [&] { ++changed; };
         EXPECT_FALSE(r.hub.SubscribeUpgrade("a", "s", false, bump));
         auto a = Plain(r, "a", "s", "relay");
         EXPECT_FALSE(r.hub.SubscribeUpgrade("a", "other", false, bump));
         EXPECT_FALSE(r.hub.SubscribeUpgrade("", "s", false, bump));
         auto up = r.hub.SubscribeUpgrade("a", "s", false, bump);
         ASSERT_TRUE(up);
         EXPECT_EQ(changed, 1);
         EXPECT_FALSE(r.hub.SubscribeUpgrade("a", "s", false, bump));
         // Not pinned: the upgrade takes "direct"; relay still wins.
         EXPECT_EQ(r.hub.EffectiveConfig().profile, "relay");
         EXPECT_TRUE(up.cancel());
         EXPECT_EQ(changed, 2);
         EXPECT_FALSE(up.cancel());
         EXPECT_EQ(changed, 2);
         EXPECT_TRUE(a.cancel());
       },
       {"start(1)", "keyframe", "start(0)"}},
      {"edge 500 is kept, 640 is what counts",
       [](Rig& r) {
         auto a = Plain(r, "a", "s", "direct", false, 1000);
         EXPECT_EQ(r.hub.EffectiveConfig().maxEdge, 1000);
         EXPECT_TRUE(r.hub.UpdateSubscriberMaxEdge("a", 500, true));
         EXPECT_EQ(r.hub.EffectiveConfig(), (StreamConfig{"direct", 640}));
         EXPECT_FALSE(r.hub.UpdateSubscriberMaxEdge("a", 600, true)) << "still 640";
         EXPECT_FALSE(r.hub.UpdateSubscriberMaxEdge("a", 0, true));
         EXPECT_FALSE(r.hub.UpdateSubscriberMaxEdge("nobody", 2000, true)) << "no unowned one to take it";
         EXPECT_TRUE(r.hub.UpdateSubscriberMaxEdge("", 2000, false)) << "raised, no hook";
         EXPECT_EQ(r.hub.EffectiveConfig().maxEdge, 2000);
       },
       {"start(1)", "profile(direct,640)"}},
      {"a lone unowned viewer takes another owner's edge",
       [](Rig& r) {
         auto a = Plain(r, "");
         EXPECT_TRUE(r.hub.UpdateSubscriberMaxEdge("dev:x", 1280, true));
         EXPECT_EQ(r.hub.EffectiveConfig().maxEdge, 1280);
       },
       {"start(1)", "profile(direct,1280)"}},
      {"an empty payload changes nothing, not even the sequence",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast({.Key = true, .Width = 10, .Height = 10});
         EXPECT_TRUE(a.queue->empty());
         EXPECT_EQ(r.hub.LatestContentSeq(), 0u);
         EXPECT_FALSE(r.hub.Stats().streaming);
         EXPECT_EQ(r.hub.Stats().width, 0);
         r.hub.Broadcast(Key());
         EXPECT_EQ(Take(a), Seqs{"K1"});
       },
       {"start(1)"}},
      {"micro-dirty deltas do not advance the content sequence",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Delta("", true));
         EXPECT_EQ(r.hub.LatestContentSeq(), 1u) << "the first always does";
         r.hub.Broadcast(Delta("", true));
         EXPECT_EQ(r.hub.LatestContentSeq(), 1u);
         r.hub.Broadcast({.Key = true, .MicroDirty = true, .Payload = SharedBytes("k")});
         EXPECT_EQ(r.hub.LatestContentSeq(), 2u);
         r.hub.Broadcast(Delta());
         EXPECT_EQ(r.hub.LatestContentSeq(), 3u);
         EXPECT_EQ(Take(a), (Seqs{"K3", "4"}));
       },
       {"start(1)"}},
      {"the last to leave stops the source; reset keeps viewers",
       [](Rig& r) {
         auto a = Plain(r, "a");
         auto b = Plain(r, "b", "s", "relay");
         r.hub.Broadcast(Key());
         r.hub.Reset();
         EXPECT_FALSE(r.hub.Stats().streaming);
         EXPECT_EQ(r.hub.Stats().subscribers, 2);
         EXPECT_TRUE(b.cancel());
         EXPECT_TRUE(a.cancel());
         EXPECT_EQ(r.hub.EffectiveConfig(), (StreamConfig{"direct", 3840}));
       },
       {"start(1)", "profile(relay,1920)", "profile(direct,3840)", "start(0)"}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Rig r;
    s.run(r);
    EXPECT_EQ(r.Calls(), s.calls);
  }
}

TEST(StreamHubTest, StopSubscribersMatches) {
  // p1 a/s1 with its upgrade u1, p2 b/s1, p3 -/s1, p4 -/s3, p5 c/s2.
  struct Case {
    std::string owner, stream;
    bool all;
    std::string stopped;  // names in subscription order
  } cases[] = {
      {"a", "", true, "p1 u1"},        {"a", "s1", true, "p1 u1 p3"},       {"", "", true, "p1 u1 p2 p3 p4 p5"},
      {"", "s1", true, "p1 u1 p2 p3"}, {"a", "s1", false, "p1 u1 p3"},      {"", "s1", false, "p1 u1 p2 p3"},
      {"c", "", false, "p5"},          {"", "", false, ""},                 {"a", "s3", false, "p4"},
      {"b", "s2", false, ""},          {" c ", " ", false, "p5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("owner {:?} stream {:?} all {}", c.owner, c.stream, c.all));
    Rig r;
    std::vector<std::pair<std::string, StreamSubscription>> subs;
    subs.emplace_back("p1", Plain(r, "a", "s1"));
    subs.emplace_back("u1", r.hub.SubscribeUpgrade("a", "s1", false, nullptr));
    subs.emplace_back("p2", Plain(r, "b", "s1"));
    subs.emplace_back("p3", Plain(r, "", "s1"));
    subs.emplace_back("p4", Plain(r, "", "s3"));
    subs.emplace_back("p5", Plain(r, "c", "s2"));
    r.hub.Broadcast(Delta());
    r.TakeCalls();

    const int n = r.hub.StopSubscribers(c.owner, c.stream, c.all);
    std::string stopped;
    for (auto& [name, s] : subs) {
      if (!s.queue->Ended()) continue;
      stopped += (stopped.empty() ? "" : " ") + name;
      EXPECT_FALSE(s.cancel()) << name << ": already gone";
    }
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(n, static_cast<int>(std::count(c.stopped.begin(), c.stopped.end(), ' ') + (c.stopped.empty() ? 0 : 1)));
    if (c.stopped.size() == 17) {
      EXPECT_EQ(r.Calls(), std::vector<std::string>{"start(0)"}) << "once, when everyone went";
    }
  }
}

// The viewer catches up, then four deltas come at one instant: the fourth
// finds three queued, which is congestion but not severe. The viewer then
// catches up again, at once.
void CongestedBurst(Rig& r, const StreamSubscription& s) {
  while (s.queue->TryPop()) {
  }
  s.drained();
  for (int i = 0; i < 4; ++i) r.hub.Broadcast(Delta());
  while (s.queue->TryPop()) {
  }
  s.drained();
}

TEST(StreamHubTest, FrameRateLadder) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> run;
    std::vector<std::string> calls;
  } cases[] = {
      {"direct under steady congestion: 30 at once, 12 and 8 no sooner than 500 ms apart, then stays",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         for (int i = 0; i < 16; ++i) {
           CongestedBurst(r, a);
           r.clock->Advance(100ms);
         }
         EXPECT_EQ(r.hub.EffectiveFPSForProfile("direct"), 8);
         EXPECT_EQ(r.hub.EffectiveFPSForProfile("relay"), 8);
       },
       {"start(1)", "fps(direct,3840,30)", "fps(direct,3840,12)", "fps(direct,3840,8)"}},
      {"a full queue steps down at once, even within 500 ms",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
         r.clock->Advance(100ms);
         for (int i = 0; i < 5; ++i) r.hub.Broadcast(Delta());
         EXPECT_TRUE(a.queue->empty()) << "cut back to the next keyframe";
       },
       {"start(1)", "fps(direct,3840,30)", "fps(direct,3840,12)"}},
      {"a batch of 320 ms steps down at once",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
         r.hub.Broadcast(Delta());
         r.clock->Advance(320ms);
         r.hub.Broadcast(Delta());
       },
       {"start(1)", "fps(direct,3840,30)", "fps(direct,3840,12)"}},
      {"a batch of 200 ms is congestion, not severe: it waits its 500 ms",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
         r.hub.Broadcast(Delta());
         r.clock->Advance(200ms);
         r.hub.Broadcast(Delta());
       },
       {"start(1)", "fps(direct,3840,30)"}},
      {"relay: 30, 12, 8",
       [](Rig& r) {
         auto a = Plain(r, "a", "s", "relay");
         r.hub.Broadcast(Key());
         for (int i = 0; i < 12; ++i) {
           CongestedBurst(r, a);
           r.clock->Advance(100ms);
         }
       },
       {"start(1)", "fps(relay,1920,12)", "fps(relay,1920,8)"}},
      {"a queue at 2 twice in a row is congestion, once is not",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         (void)a.queue->TryPop();
         a.drained();
         for (int i = 0; i < 3; ++i) r.hub.Broadcast(Delta());  // found 0, 1, 2
         EXPECT_EQ(r.TakeCalls(), std::vector<std::string>{"start(1)"});
         (void)a.queue->TryPop();
         r.hub.Broadcast(Delta());  // found 2 again
       },
       {"fps(direct,3840,30)"}},
      {"recovery: one step per 2 calm seconds, postponed by a viewer still behind",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         for (int i = 0; i < 11; ++i) {
           CongestedBurst(r, a);
           r.clock->Advance(100ms);
         }
         EXPECT_EQ(r.hub.EffectiveFPSForProfile("direct"), 8);
         r.TakeCalls();
         // The last signal was 100 ms ago.
         r.clock->Advance(1899ms);
         EXPECT_TRUE(r.TakeCalls().empty());
         r.clock->Advance(1ms);
         EXPECT_EQ(r.TakeCalls(), std::vector<std::string>{"fps(direct,3840,12)"});
         // Two queued packets when the check comes: no rise, a new signal.
         r.hub.Broadcast(Delta());
         r.hub.Broadcast(Delta());
         r.clock->Advance(2s);
         EXPECT_TRUE(r.TakeCalls().empty());
         // Caught up (a drained notice would report the 2 s batch as congestion).
         while (a.queue->TryPop()) {
         }
         r.clock->Advance(2s);
         EXPECT_EQ(r.TakeCalls(), std::vector<std::string>{"fps(direct,3840,30)"});
         r.clock->Advance(2s);
         EXPECT_EQ(r.TakeCalls(), std::vector<std::string>{"fps(direct,3840,60)"});
         EXPECT_EQ(r.clock->Pending(), 0u) << "no check at level 0";
       },
       {}},
      {"two viewers cut back and drained within 1 s: one recovery ask, the next 1.5 s after it",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         auto b = Plain(r, "b");
         for (int i = 0; i < 5; ++i) r.hub.Broadcast(Delta());  // both full: cut back
         EXPECT_EQ(r.Count("keyframe"), 0);
         a.drained();
         EXPECT_EQ(r.Count("keyframe"), 1);
         r.clock->Advance(500ms);
         b.drained();
         r.clock->Advance(999ms);
         EXPECT_EQ(r.Count("keyframe"), 1);
         r.clock->Advance(1ms);
         EXPECT_EQ(r.Count("keyframe"), 2);
         // Once both caught up with a keyframe, nothing more is asked.
         r.hub.Broadcast(Key());
         r.clock->Advance(5s);
         EXPECT_EQ(r.Count("keyframe"), 2);
         r.TakeCalls();  // the frame-rate steps are the other cases' concern
       },
       {}},
      {"the last viewer leaving clears the level and stops the timers",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
         EXPECT_GT(r.clock->Pending(), 0u);
         const int stops = r.clock->Stops();
         EXPECT_TRUE(a.cancel());
         EXPECT_EQ(r.clock->Pending(), 0u);
         EXPECT_EQ(r.clock->Stops(), stops + 1);
         EXPECT_EQ(r.hub.EffectiveFPSForProfile("direct"), 60);
       },
       {"start(1)", "fps(direct,3840,30)", "start(0)"}},
      {"after a reset the next congestion steps down again",
       [](Rig& r) {
         auto a = Plain(r, "a");
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
         r.hub.Reset();
         EXPECT_EQ(r.hub.EffectiveFPSForProfile("direct"), 60);
         r.hub.Broadcast(Key());
         CongestedBurst(r, a);
       },
       {"start(1)", "fps(direct,3840,30)", "fps(direct,3840,30)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.InstallFPSHook();
    c.run(r);
    EXPECT_EQ(r.Calls(), c.calls);
  }
}

TEST(StreamHubTest, BridgedRateReachesOnlyTheDesktopProfileHook) {
  Rig r(/*bridge=*/true);
  auto a = Plain(r, "a");
  r.hub.Broadcast(Key());
  CongestedBurst(r, a);
  // The step from 60 to 30 went to the profile hook; its first ask got 30.
  ASSERT_EQ(r.Calls(), (std::vector<std::string>{"start(1)", "profile(direct,3840)"}));
  EXPECT_EQ(r.profileRates, (std::vector<std::pair<int, int>>{{30, 60}}));
  EXPECT_EQ(r.hub.StreamProfileParams("direct").fps, 60) << "outside the hook";

  // A relay viewer joining during congestion: the reconfiguration keeps the
  // reduced rate of the new profile.
  auto b = Plain(r, "b", "s", "relay");
  ASSERT_EQ(r.Calls().back(), "profile(relay,1920)");
  EXPECT_EQ(r.profileRates.back(), std::make_pair(12, 30));
}

TEST(StreamHubTest, BridgedRateIsNotTakenByAnotherThread) {
  std::shared_ptr<testing::FakeHubClock> clock = std::make_shared<testing::FakeHubClock>();
  StreamHub* hubp = nullptr;
  int other = 0, own = 0;
  StreamHub hub({.onProfileChange =
                     [&](std::string_view profile, int) {
                       std::thread([&] { other = hubp->StreamProfileParams(profile).fps; }).join();
                       own = hubp->StreamProfileParams(profile).fps;
                     },
                 .bridgeFPSViaProfileHook = true,
                 .clock = clock});
  hubp = &hub;
  auto a = hub.SubscribeStream("direct", false, 0, "a", "s", false);
  hub.Broadcast(Key());
  for (int i = 0; i < 3; ++i) hub.Broadcast(Delta());  // the third finds three queued
  EXPECT_EQ(other, 60);
  EXPECT_EQ(own, 30);
  EXPECT_EQ(StreamProfileParams("direct").fps, 60);
}

TEST(StreamHubTest, ProfileHelpers) {
  struct Case {
    std::string profile;
    int edge, want;
  } cases[] = {{"direct", 0, 3840}, {"direct", -1, 3840}, {"direct", 639, 640}, {"direct", 5000, 3840},
               {"relay", 2000, 1920}, {"relay", 1000, 1000}, {" Relay\t", 100, 640}, {"other", 3000, 3000}};
  for (const Case& c : cases) EXPECT_EQ(ClampStreamMaxEdge(c.profile, c.edge), c.want) << c.profile << " " << c.edge;
  EXPECT_EQ(NormalizeStreamProfile(" rElAy "), "relay");
  EXPECT_EQ(NormalizeStreamProfile("relays"), "direct");
  EXPECT_EQ(AdaptiveFPSForProfile("relay", 7), 8);
  EXPECT_EQ(AdaptiveFPSForProfile("direct", 2), 12);
}

TEST(StreamHubTest, DestroyedHubClosesItsViewers) {
  auto hub = std::make_unique<StreamHub>();
  auto a = hub->SubscribeStream("direct", false, 0, "a", "s", false);
  hub->Broadcast(Key());
  hub.reset();
  EXPECT_TRUE(a.queue->Ended());
  EXPECT_FALSE(a.cancel());
  a.drained();  // harmless
}

}  // namespace
}  // namespace vesk::computer
