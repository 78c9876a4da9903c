// Both hubs under eight threads for two seconds on the real clock and timer
// thread: producers, viewers that subscribe, read, claim input and cancel,
// and a controller that stops and reconfigures. Every hook re-enters its hub
// (the video source answers a keyframe ask at once), so a hook called with
// the lock held deadlocks; the sanitizer build checks the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "computer/audio_hub.h"
#include "computer/stream_hub.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

TEST(HubStressTest, EightThreadsForTwoSeconds) {
  std::atomic<int> starts{0}, stops{0}, audioStarts{0}, audioStops{0}, keyAsks{0};
  StreamHub* hubp = nullptr;
  AudioHub* audiop = nullptr;
  const SharedBytes payload(std::string(2000, 'f'));
  StreamHub hub({
      .onStartStop =
          [&](bool want) {
            (want ? starts : stops)++;
            (void)hubp->Stats();
          },
      .onNeedKeyIDR =
          [&] {
            keyAsks++;
            hubp->Broadcast({.Key = true, .Payload = payload});
            (void)hubp->HasStream("dev:0", "s");
          },
      .onProfileChange =
          [&](std::string_view profile, int) {
            (void)hubp->StreamProfileParams(profile);
            hubp->SyncEncoder([&](std::string_view) { (void)hubp->EffectiveConfig(); });
          },
      .bridgeFPSViaProfileHook = true,
  });
  AudioHub audio([&](bool on) {
    (on ? audioStarts : audioStops)++;
    (void)audiop->Stats();
  });
  hubp = &hub;
  audiop = &audio;

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Two producers.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (uint32_t i = 0; !stop; ++i) {
        const int roll = static_cast<int>(rng() % 100);
        VideoPacket p{.Key = roll < 5, .MicroDirty = roll > 90, .Width = 1280, .Height = 720, .Payload = payload};
        if (roll == 50) p.Codec = "hvc1.1.6.L93.B0";
        hub.Broadcast(std::move(p));
        if (roll == 7) hub.Reset();
        if (roll == 8) hub.ClearCachedKeyframe();
        audio.Broadcast({.Flags = static_cast<uint8_t>(roll == 9 ? kAudioEnd : 0), .Seq = i, .Payload = payload});
        if (roll == 10) audio.Reset();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // Five viewers.
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      uint64_t seq = 0;
      while (!stop) {
        const std::string owner = "dev:" + std::to_string(rng() % 3);
        const bool upgrade = rng() % 4 == 0;
        StreamSubscription s = upgrade ? hub.SubscribeUpgrade(owner, "s", rng() % 2 == 0, [] {})
                                       : hub.SubscribeStream(rng() % 2 ? "relay" : "direct", rng() % 2 == 0,
                                                             static_cast<int>(rng() % 4000), owner, "s",
                                                             rng() % 3 == 0);
        AudioSubscription a = audio.SubscribeWithIdentity(owner, "s");
        for (int reads = static_cast<int>(rng() % 30); reads > 0 && s && !stop; --reads) {
          VideoPacketPtr p;
          if (s.queue->WaitPop(p, 2ms) == VideoQueue::Pop::kClosed) break;
          if (rng() % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          if (s.queue->empty()) s.drained();
          if (rng() % 4 == 0) {
            StreamInputClaim c = hub.BeginStreamInput(owner, "s", ++seq, [] { return true; });
            if (c.release) c.release();
          }
          (void)a.queue->TryPop();
        }
        if (s) s.cancel();
        a.cancel();
      }
    });
  }
  // One controller.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop) {
      const std::string owner = rng() % 2 ? "dev:" + std::to_string(rng() % 3) : "";
      switch (rng() % 6) {
        case 0: hub.StopSubscribers(owner, rng() % 2 ? "s" : "", rng() % 2 == 0); break;
        case 1: hub.UpdateSubscriberMaxEdge(owner, static_cast<int>(rng() % 4000), rng() % 2 == 0); break;
        case 2: hub.RequestKeyframe(); break;
        case 3: (void)hub.EffectiveFPSForProfile("direct"); break;
        case 4: audio.closeSubscribers(rng() % 2 == 0, rng() % 2 == 0); break;
        default: (void)hub.LatestContentSeq(); break;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  std::this_thread::sleep_for(2s);
  stop = true;
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(hub.Stats().subscribers, 0);
  EXPECT_EQ(audio.Stats().listeners, 0);
  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(starts.load(), stops.load()) << "one stop per start";
  EXPECT_EQ(audioStarts.load(), audioStops.load());
  EXPECT_GT(keyAsks.load(), 0);
}

}  // namespace
}  // namespace vesk::computer
