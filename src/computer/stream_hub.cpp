/*
 * Hands each encoded video packet to the bounded queue of every viewer able to take it, and fits
 * codec, profile, picture size and frame rate to the viewers and their backlog. `Broadcast`
 * measures congestion as it pushes, `Drained` as a writer empties its queue, and timers raise the
 * rate again after a quiet spell. Operations decide under the hub lock, note side effects, and
 * call hooks only after releasing it, so a hook may call back into the hub. The shared state is
 * held weakly by timers and subscription handles, which may therefore outlive the hub.
 */
#include "computer/stream_hub.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using TimePoint = HubClock::TimePoint;
using Duration = HubClock::Duration;

// The default time point stands for "unset", so it never counts as a real moment; test with
// `IsSet` before subtracting.
constexpr TimePoint kNever{};
// The least time between two steps down, unless the congestion is severe.
constexpr Duration kStepDownSpacing = 500ms;
// How long there must be no congestion before the rate goes up by one level.
constexpr Duration kRecoverQuiet = 2s;
constexpr Duration kBatchCongested = 120ms;
constexpr Duration kBatchSevere = 320ms;
constexpr Duration kQuickDrain = 80ms;
constexpr Duration kKeyframeSpacing = 120ms;
constexpr Duration kRecoveryKeySpacing = 1500ms;
// The last rate in both tables of `AdaptiveFPSForProfile`; at this rate congestion steps down no
// further.
constexpr int kFloorFPS = 8;

bool IsSet(TimePoint t) { return t != kNever; }

// The reduced rate a bridged profile-hook call hands its hook: set on the
// calling thread for that hub only, so nobody else can take it, and taken by
// the hook's first `StreamProfileParams`.
struct BridgedRate {
  const void* hub = nullptr;
  int fps = 0;
};
// `CallProfileHook` saves and restores it around a hook, so nested hook calls on one thread do not
// mix up their rates.
thread_local BridgedRate tBridge;

struct Subscriber {
  uint64_t id = 0;
  // Shared by a viewer's plain subscription and its upgrade, and kept in the resume book after an
  // upgraded viewer leaves.
  std::shared_ptr<StreamInputRecord> input;
  std::string ownerKey;  // may be empty
  std::string streamID;  // may be empty
  std::string profile;
  bool pinnedProfile = false;
  bool hevc = false;
  int maxEdge = 0;  // 0: the profile's maximum
  bool upgrade = false;
  std::shared_ptr<VideoQueue> ch;
  bool waitingKeyframe = false;  // gets nothing until the next keyframe
  TimePoint batchStart;          // the writer got work after an idle queue; kNever when unset
  int highWaterStreak = 0;       // broadcasts in a row that found 2 or more queued
};

// What an operation does once the hub lock is released.
struct Deferred {
  uint64_t cancel[4] = {};
  int cancels = 0;
  bool stopTimers = false;
  bool fps = false;  // a frame-rate decision to hand on
  StreamConfig fpsConfig;
  int fpsRate = 0;
  std::function<void(std::string_view, int, int)> fpsHook;

  // Zeroes the caller's timer id at once, under the lock, while the clock hears of it later in
  // `Finish`. A timer that fires in between finds 0 and does nothing.
  void Cancel(uint64_t& timer) {
    if (timer != 0 && cancels < 4) cancel[cancels++] = timer;
    timer = 0;
  }
};

}  // namespace

// Trimmed and in any case; everything that is not the relay profile, the empty string included, is
// direct.
std::string NormalizeStreamProfile(std::string_view profile) {
  return std::string(AsciiEqualFold(TrimSpace(profile), kProfileRelay) ? kProfileRelay : kProfileDirect);
}

StreamParams StreamProfileParams(std::string_view profile) {
  if (NormalizeStreamProfile(profile) == kProfileRelay) return {.maxEdge = 1920, .fps = 30};
  return {.maxEdge = 3840, .fps = 60};
}

// Zero, negative and too large edges all become the profile's maximum: relay with 2560 gives 1920.
// Small ones are raised to `kMinStreamMaxEdge`.
int ClampStreamMaxEdge(std::string_view profile, int edge) {
  const int top = StreamProfileParams(profile).maxEdge;
  if (edge <= 0 || edge > top) return top;
  return std::max(edge, kMinStreamMaxEdge);
}

// Level 0 is the full rate. Relay reaches 8 at level 2 and stays there at level 3; levels outside
// 0 to 3 are clamped.
int AdaptiveFPSForProfile(std::string_view profile, int level) {
  static constexpr int kDirect[] = {60, 30, 12, 8};
  static constexpr int kRelay[] = {30, 12, 8, 8};
  const int i = std::clamp(level, 0, 3);
  return NormalizeStreamProfile(profile) == kProfileRelay ? kRelay[i] : kDirect[i];
}

struct StreamHub::State : std::enable_shared_from_this<State> {
  // Set at construction, read without the lock.
  std::function<void(bool)> onStartStop;
  std::function<void()> onNeedKeyIDR;
  std::function<void(std::string_view, int)> onProfileChange;
  bool bridgeFPSViaProfileHook = false;
  std::shared_ptr<HubClock> clock;

  mutable std::mutex mu;  // the hub lock: every field below
  // Held while `SyncEncoder` runs its callback, which `mu` is not; the callback may use the hub's
  // other methods.
  std::mutex encoderMu;   // one encoder reconfiguration at a time
  bool closed = false;
  uint64_t nextID = 0;
  uint64_t nextSeq = 0;
  // Unlike `nextSeq`, it stands still for packets marked `MicroDirty`, so still frames can use it
  // to tell whether the screen changed.
  uint64_t contentSeq = 0;
  std::map<uint64_t, Subscriber> subs;
  ResumeBook resuming;
  VideoPacketPtr lastKey;  // the last packet, while it is a keyframe
  bool active = false;
  std::string activeProfile;
  bool preferHEVC = false;
  int activeMaxEdge = 0;
  int activeFPS = 0;
  int congestionLevel = 0;
  TimePoint lastCongestedAt;
  TimePoint lastStepDownAt;
  uint64_t fpsRecoverTimer = 0;  // timer id, 0 for none; `fpsTimerGen` tells a stale firing
  uint64_t fpsTimerGen = 0;
  std::string codec;
  int width = 0;
  int height = 0;
  TimePoint lastKeyReqAt;
  TimePoint lastRecoveryReqAt;
  uint64_t recoveryTimer = 0;
  uint64_t recoveryTimerGen = 0;
  std::function<void(std::string_view, int, int)> onFPSChange;

  // ---- under the lock --------------------------------------------------------

  std::optional<StreamConfig> EffectiveConfigLocked() const {
    if (subs.empty()) return std::nullopt;
    StreamConfig c{.profile = std::string(kProfileDirect)};
    // One relay viewer puts everybody on relay.
    for (const auto& [id, s] : subs)
      if (s.profile == kProfileRelay) c.profile = kProfileRelay;
    // Needs the final profile, so it comes after the loop above. The largest wish wins: direct
    // with 3840 beside relay with 1280 gives relay at 1920.
    for (const auto& [id, s] : subs) c.maxEdge = std::max(c.maxEdge, ClampStreamMaxEdge(c.profile, s.maxEdge));
    return c;
  }

  // Whether every viewer's queue was emptied for a new codec.
  bool NegotiateCodecLocked(bool first) {
    // HEVC only when there are viewers and each one takes it.
    bool want = !subs.empty();
    for (const auto& [id, s] : subs) want = want && s.hevc;
    if (want == preferHEVC) return false;
    preferHEVC = want;
    // Nothing has been queued for a first viewer, so there is nothing to empty; the preference is
    // set all the same.
    if (first) return false;
    lastKey.reset();
    // Forgets the last request, so that the keyframe the new codec needs is not held back by the
    // 120 ms spacing.
    lastKeyReqAt = kNever;
    for (auto& [id, s] : subs) {
      s.ch->Clear();
      s.waitingKeyframe = true;
      s.batchStart = kNever;
      s.highWaterStreak = 0;
    }
    return true;
  }

  // The rate a reconfiguration hands the profile hook: during congestion on
  // a bridging hub without a frame-rate hook the reduced one, else 0 (plain).
  int BridgedRateLocked() const {
    return bridgeFPSViaProfileHook && !onFPSChange && congestionLevel > 0 ? activeFPS : 0;
  }

  // Records what the encoder is meant to run with; later operations compare against it to see
  // whether a change must be passed on.
  void SetActiveLocked(const StreamConfig& c) {
    activeProfile = c.profile;
    activeMaxEdge = c.maxEdge;
    activeFPS = AdaptiveFPSForProfile(c.profile, congestionLevel);
  }

  // The common part of a cancel and `StopSubscribers`, once subscribers went.
  struct Removal {
    bool codecChanged = false;
    bool configChanged = false;
    bool noneLeft = false;
    StreamConfig config;
    int bridgedRate = 0;
  };
  // Call it after the erasing. It works out what the remaining viewers need, and with none left
  // puts the adaptation back to its start.
  Removal AfterRemovalLocked(Deferred& d) {
    Removal r;
    r.codecChanged = NegotiateCodecLocked(false);
    if (auto eff = EffectiveConfigLocked()) {
      if (r.codecChanged || eff->profile != activeProfile || eff->maxEdge != activeMaxEdge) {
        SetActiveLocked(*eff);
        lastKey.reset();
        lastKeyReqAt = kNever;
        r.configChanged = true;
        r.config = *eff;
        r.bridgedRate = BridgedRateLocked();
      }
      return r;
    }
    r.noneLeft = true;
    active = false;
    lastKey.reset();
    activeProfile.clear();
    activeMaxEdge = activeFPS = congestionLevel = 0;
    lastCongestedAt = lastStepDownAt = kNever;
    // With the ids at 0, a timer already firing returns without effect, even before `Finish` stops
    // the clock.
    fpsRecoverTimer = recoveryTimer = 0;
    d.stopTimers = true;
    return r;
  }

  void RememberInputLocked(const Subscriber& gone, TimePoint now) {
    // The leaving subscriber must already be erased, or it would find itself here and its record
    // would never be kept.
    for (const auto& [id, s] : subs)
      if (s.ownerKey == gone.ownerKey) return;  // still in use
    resuming.Keep(gone.ownerKey, gone.streamID, gone.input, now);
  }

  // ---- frame-rate adaptation (under the lock) ------------------------------

  void ArmRecoverCheckLocked(TimePoint now) {
    if (congestionLevel <= 0 || subs.empty() || fpsRecoverTimer != 0) return;
    Duration delay = kRecoverQuiet;
    if (IsSet(lastCongestedAt)) {
      // Waits only for the rest of the quiet time: congestion 500 ms ago leaves 1500 ms.
      const Duration since = now - lastCongestedAt;
      if (since > Duration::zero() && since < kRecoverQuiet) delay = kRecoverQuiet - since;
    }
    // The generation lets a late firing of an older timer be told from this one, and the weak
    // pointer keeps a pending timer from holding the state alive.
    const uint64_t gen = ++fpsTimerGen;
    fpsRecoverTimer = clock->After(delay, [w = weak_from_this(), gen] {
      if (auto s = w.lock()) s->OnFPSRecoverTimer(gen);
    });
  }

  void ArmRecoveryKeyLocked(Duration wait) {
    if (recoveryTimer != 0) return;
    const uint64_t gen = ++recoveryTimerGen;
    recoveryTimer = clock->After(wait, [w = weak_from_this(), gen] {
      if (auto s = w.lock()) s->OnRecoveryTimer(gen);
    });
  }

  void SetLevelLocked(int level, TimePoint now, Deferred& d) {
    auto eff = EffectiveConfigLocked();
    if (!eff || eff->profile.empty()) return;
    // Compared below, so the hook hears only of real changes: relay going from level 2 to 3 stays
    // at 8 and reports nothing.
    const int old = activeFPS > 0 ? activeFPS : AdaptiveFPSForProfile(eff->profile, congestionLevel);
    congestionLevel = std::max(level, 0);
    const int rate = AdaptiveFPSForProfile(eff->profile, congestionLevel);
    activeProfile = eff->profile;
    activeMaxEdge = eff->maxEdge;
    activeFPS = rate;
    if (congestionLevel > 0) {
      ArmRecoverCheckLocked(now);
    } else {
      d.Cancel(fpsRecoverTimer);
    }
    if (rate == old) return;
    d.fps = true;
    d.fpsConfig = *eff;
    d.fpsRate = rate;
    // Copied under the lock, since `SetOnFPSChange` may replace it before `Finish` calls it.
    d.fpsHook = onFPSChange;
  }

  void NoteCongestionLocked(TimePoint now, bool severe, Deferred& d) {
    lastCongestedAt = now;
    // The first congestion and a severe one step down at once, others 500 ms after the last step.
    // Direct falls from 60 to 30, ignores a mild one 200 ms later, and takes 12 when one comes
    // after 500 ms.
    if (activeFPS > kFloorFPS && (congestionLevel == 0 || severe || now - lastStepDownAt >= kStepDownSpacing)) {
      lastStepDownAt = now;
      SetLevelLocked(congestionLevel + 1, now, d);
    } else {
      ArmRecoverCheckLocked(now);
    }
  }

  void MaybeRecoverLocked(TimePoint now, Deferred& d) {
    if (congestionLevel <= 0 || subs.empty()) return;
    // One viewer that is still behind is enough to hold the rate down and start the quiet time
    // over.
    for (const auto& [id, s] : subs) {
      if (s.waitingKeyframe || s.ch->size() > 1 || s.highWaterStreak > 0) {
        lastCongestedAt = now;
        ArmRecoverCheckLocked(now);
        return;
      }
    }
    if (IsSet(lastCongestedAt) && now - lastCongestedAt < kRecoverQuiet) {
      ArmRecoverCheckLocked(now);
      return;
    }
    // Each step up starts a new quiet time, so going from level 3 back to 0 takes at least 6
    // seconds.
    lastCongestedAt = now;
    SetLevelLocked(congestionLevel - 1, now, d);
  }

  // ---- after the lock --------------------------------------------------------

  void CallProfileHook(const StreamConfig& c, int bridgedRate) {
    if (!onProfileChange) return;
    const BridgedRate saved = tBridge;
    // Without a reduced rate the slot is emptied, so a nested call does not see the outer call's
    // rate. Restoring it afterwards also drops a rate the hook never took.
    tBridge = bridgedRate > 0 ? BridgedRate{this, bridgedRate} : BridgedRate{};
    onProfileChange(c.profile, c.maxEdge);
    tBridge = saved;
  }

  // Call it without the hub lock: it runs hooks. A frame-rate hook takes precedence over the
  // bridge; with neither, the new rate is only recorded.
  void Finish(Deferred& d) {
    for (int i = 0; i < d.cancels; ++i) clock->Cancel(d.cancel[i]);
    if (d.stopTimers) clock->Stop();
    if (!d.fps) return;
    if (d.fpsHook) {
      d.fpsHook(d.fpsConfig.profile, d.fpsConfig.maxEdge, d.fpsRate);
    } else if (bridgeFPSViaProfileHook) {
      CallProfileHook(d.fpsConfig, d.fpsRate);
    }
  }

  // ---- operations ----------------------------------------------------------

  StreamSubscription Subscribe(bool isUpgrade, std::string_view profileIn, bool pinned, int maxEdge,
                               std::string_view ownerIn, std::string_view streamIn, bool hevc,
                               std::function<void()> changed) {
    const std::string owner(TrimSpace(ownerIn));
    const std::string stream(TrimSpace(streamIn));
    size_t n = 0;
    bool codecChanged = false, configChanged = false, queuedKey = false;
    StreamConfig config;
    int bridgedRate = 0;
    Subscriber sub;
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      const TimePoint now = clock->Now();
      // Counted before a reconnecting viewer's old subscriptions are removed. A lone viewer that
      // reconnects thus has n = 1, and the stream is not started a second time.
      n = subs.size();
      const std::string prevProfile = activeProfile;
      const int prevEdge = activeMaxEdge;
      sub.ownerKey = owner;
      sub.streamID = stream;
      if (isUpgrade) {
        if (owner.empty() || stream.empty()) return {};
        // An upgrade needs a live plain subscription of the same owner and stream, and there may
        // be just one upgrade for it.
        Subscriber* base = nullptr;
        for (auto& [id, s] : subs) {
          if (s.ownerKey != owner || s.streamID != stream) continue;
          if (s.upgrade) return {};
          base = &s;
        }
        if (!base) return {};
        // The same record, not a copy: input through either connection is counted in one place.
        // `upgraded` makes `Leave` remember it later.
        sub.input = base->input;
        sub.input->upgraded = true;
        sub.maxEdge = base->maxEdge;
        sub.pinnedProfile = base->pinnedProfile;
        // A pinned profile is kept; otherwise the upgrade starts as direct.
        sub.profile = base->pinnedProfile ? base->profile : std::string(kProfileDirect);
        sub.hevc = hevc && base->hevc;
        sub.upgrade = true;
      } else {
        sub.profile = NormalizeStreamProfile(profileIn);
        sub.pinnedProfile = pinned;
        sub.maxEdge = maxEdge;
        sub.hevc = hevc;
        if (!owner.empty()) {
          sub.input = resuming.Adopt(owner, stream, now);
          // A viewer that reconnects replaces its old subscriptions; their
          // queues close, which is all they are told.
          for (auto it = subs.begin(); it != subs.end();) {
            if (it->second.ownerKey != owner) {
              ++it;
              continue;
            }
            it->second.ch->Clear();
            it->second.ch->Close();
            // A live record of the same stream takes precedence over the one from the resume book,
            // so input numbering goes on.
            if (it->second.streamID == stream) sub.input = it->second.input;
            it = subs.erase(it);
          }
        }
      }
      if (n == 0) {
        congestionLevel = 0;
        lastCongestedAt = lastStepDownAt = kNever;
      }
      sub.id = ++nextID;
      if (!sub.input) sub.input = std::make_shared<StreamInputRecord>();
      sub.ch = std::make_shared<VideoQueue>(kStreamQueueSize);
      // Stored as a copy; `sub` keeps the id and the queue for the handle built after the lock is
      // gone.
      Subscriber& added = subs.emplace(sub.id, sub).first->second;

      codecChanged = NegotiateCodecLocked(n == 0);
      // Has a value here, as the new viewer is already in the map.
      config = *EffectiveConfigLocked();
      configChanged = n > 0 && (codecChanged || config.profile != prevProfile || config.maxEdge != prevEdge);
      SetActiveLocked(config);
      // A cached keyframe made with the old settings must not open the new stream.
      if (configChanged || n == 0) {
        lastKey.reset();
        lastKeyReqAt = kNever;
      } else if (lastKey) {
        // A new viewer starts at once from the cached keyframe.
        added.batchStart = now;
        queuedKey = added.ch->TryPush(lastKey).has_value();
      } else {
        added.waitingKeyframe = true;
      }
      bridgedRate = BridgedRateLocked();
    }
    // A first viewer starts the stream, a changed configuration goes to the profile hook, and a
    // viewer that got no cached keyframe asks for one.
    if (n == 0) {
      if (onStartStop) onStartStop(true);
    } else if (configChanged) {
      CallProfileHook(config, bridgedRate);
      if (codecChanged) RequestKeyframe();
    } else if (!queuedKey) {
      RequestKeyframe();
    }
    if (isUpgrade && changed) changed();

    std::weak_ptr<State> w = weak_from_this();
    const uint64_t id = sub.id;
    // Shared by all copies of the cancel function, so only the first call through any of them
    // counts.
    auto once = std::make_shared<std::atomic<bool>>(false);
    return StreamSubscription{
        .queue = sub.ch,
        .drained = [w, id] {
          if (auto s = w.lock()) s->Drained(id);
        },
        .cancel = [w, id, once, changed = std::move(changed)] {
          if (once->exchange(true)) return false;
          auto s = w.lock();
          // False when a reconnect or `StopSubscribers` has already removed the subscriber;
          // `changed` is then not called.
          if (!s || !s->Leave(id)) return false;
          if (changed) changed();
          return true;
        },
    };
  }

  bool Leave(uint64_t id) {
    Deferred d;
    Removal r;
    {
      std::lock_guard lock(mu);
      auto it = subs.find(id);
      if (it == subs.end()) return false;
      Subscriber gone = std::move(it->second);
      subs.erase(it);
      if (gone.input->upgraded && !closed) RememberInputLocked(gone, clock->Now());
      gone.ch->Close();
      r = AfterRemovalLocked(d);
      if (closed) return true;
    }
    Finish(d);
    // When the last HEVC viewer leaves, the codec preference changes too, but nobody is left to
    // need a keyframe.
    if (r.codecChanged && !r.noneLeft) RequestKeyframe();
    if (r.noneLeft) {
      if (onStartStop) onStartStop(false);
    } else if (r.configChanged) {
      CallProfileHook(r.config, r.bridgedRate);
    }
    return true;
  }

  // The table of `StopSubscribers` (stream_hub.h).
  static bool StopMatches(const Subscriber& s, std::string_view owner, std::string_view stream, bool all) {
    // With owner "a" and stream "s", `all` takes every subscription of "a" plus ownerless ones on
    // "s"; without it, only those on "s" that belong to "a" or to nobody.
    if (all) {
      if (!owner.empty() && stream.empty()) return s.ownerKey == owner;
      if (!owner.empty()) return s.ownerKey == owner || (s.streamID == stream && s.ownerKey.empty());
      return stream.empty() || s.streamID == stream;
    }
    if (!stream.empty()) return s.streamID == stream && (owner.empty() || s.ownerKey.empty() || s.ownerKey == owner);
    return s.ownerKey == owner;
  }

  int Stop(std::string_view ownerIn, std::string_view streamIn, bool all) {
    const std::string_view owner = TrimSpace(ownerIn);
    const std::string_view stream = TrimSpace(streamIn);
    // Without this check, two empty names would match every ownerless subscription.
    if (owner.empty() && stream.empty() && !all) return 0;
    Deferred d;
    Removal r;
    int removed = 0;
    {
      std::lock_guard lock(mu);
      for (auto it = subs.begin(); it != subs.end();) {
        if (!StopMatches(it->second, owner, stream, all)) {
          ++it;
          continue;
        }
        it->second.ch->Clear();
        it->second.ch->Close();
        it = subs.erase(it);
        ++removed;
      }
      if (removed == 0 || closed) return removed;
      r = AfterRemovalLocked(d);
    }
    Finish(d);
    if (r.noneLeft) {
      if (onStartStop) onStartStop(false);
    } else if (r.configChanged) {
      CallProfileHook(r.config, r.bridgedRate);
    }
    if (r.codecChanged && !r.noneLeft) RequestKeyframe();
    return removed;
  }

  bool UpdateMaxEdge(std::string_view ownerIn, int edge, bool notify) {
    if (edge <= 0) return false;
    const std::string_view owner = TrimSpace(ownerIn);
    StreamConfig config;
    int bridgedRate = 0;
    {
      std::lock_guard lock(mu);
      if (closed || subs.empty()) return false;
      if (!owner.empty()) {
        int matched = 0, unowned = 0;
        Subscriber* lone = nullptr;
        for (auto& [id, s] : subs) {
          if (s.ownerKey == owner) {
            s.maxEdge = edge;
            ++matched;
          } else if (s.ownerKey.empty()) {
            ++unowned;
            lone = &s;
          }
        }
        // An owner without a subscription may mean the single ownerless viewer. With two of those
        // the choice is unclear and neither is changed.
        if (matched == 0 && unowned == 1) lone->maxEdge = edge;
      } else {
        for (auto& [id, s] : subs) s.maxEdge = std::max(s.maxEdge, edge);
      }
      config = *EffectiveConfigLocked();
      // A viewer's own wish is stored even if the result stays the same, for example because
      // another viewer wants a larger picture.
      if (config.profile == activeProfile && config.maxEdge == activeMaxEdge) return false;
      SetActiveLocked(config);
      lastKey.reset();
      lastKeyReqAt = kNever;
      bridgedRate = BridgedRateLocked();
    }
    // Without `notify`, the true result is the caller's only sign that the configuration changed.
    if (notify) CallProfileHook(config, bridgedRate);
    return true;
  }

  void RequestKeyframe() {
    {
      std::lock_guard lock(mu);
      if (closed || subs.empty()) return;
      const TimePoint now = clock->Now();
      // Requests within 120 ms of the last one are dropped, not delayed; many viewers joining
      // together cause one keyframe.
      if (IsSet(lastKeyReqAt) && now - lastKeyReqAt < kKeyframeSpacing) return;
      lastKeyReqAt = now;
    }
    if (onNeedKeyIDR) onNeedKeyIDR();
  }

  void Broadcast(VideoPacket in) {
    if (in.Payload.empty()) return;
    if (in.Codec.empty()) in.Codec = kDefaultVideoCodec;
    if (in.Key) in.MicroDirty = false;
    // The one copy every viewer shares; made before the lock.
    auto p = std::make_shared<VideoPacket>(std::move(in));
    Deferred d;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // Some viewer cannot decode HEVC, so a packet left over from before the codec changed is
      // dropped.
      if (!preferHEVC && p->Codec.starts_with("hvc1.")) return;
      // A delta frame of another codec cannot continue the running stream; only a keyframe may
      // switch it.
      if (!p->Key && active && p->Codec != codec) return;
      // Assigned after the checks above, so dropped packets leave no gap in the numbers.
      p->Seq = ++nextSeq;
      if (p->Key || !p->MicroDirty || contentSeq == 0) ++contentSeq;
      active = true;
      if (codec != p->Codec) codec = p->Codec;
      if (p->Width > 0) width = p->Width;
      if (p->Height > 0) height = p->Height;
      VideoPacketPtr pkt = std::move(p);
      // Any delta clears it: a viewer started from an older keyframe would miss the deltas since
      // then.
      lastKey = pkt->Key ? pkt : nullptr;

      const TimePoint now = clock->Now();
      bool congested = false, severe = false;
      for (auto& [id, s] : subs) {
        if (s.waitingKeyframe && !pkt->Key) continue;
        const TimePoint batchStart = s.batchStart;
        // Gives the queue length before the push, or nothing when the packet did not fit.
        const std::optional<size_t> before = s.ch->TryPush(pkt, pkt->Key);
        if (!before) {
          // Four frames behind: cut back to the next keyframe.
          s.ch->Clear();
          s.waitingKeyframe = true;
          s.highWaterStreak = 0;
          congested = severe = true;
          continue;
        }
        const size_t q = *before;
        if (!pkt->Key) {
          // Measures how long the writer has been busy without catching up: 150 ms with a packet
          // still queued is congestion, 350 ms is severe.
          if (IsSet(batchStart) && q > 0) {
            const Duration age = now - batchStart;
            if (age >= kBatchCongested) congested = true;
            if (age >= kBatchSevere) severe = true;
          }
          // Three queued packets count at once, two only when seen twice in a row, so a single
          // hiccup does not lower the rate.
          if (q >= 3) {
            congested = true;
            ++s.highWaterStreak;
          } else if (q == 2) {
            if (++s.highWaterStreak >= 2) congested = true;
          } else {
            s.highWaterStreak = 0;
          }
        }
        if (q == 0 || pkt->Key) s.batchStart = now;
        if (pkt->Key) {
          s.waitingKeyframe = false;
          s.highWaterStreak = 0;
        }
      }
      // One decision per packet, however many viewers are behind.
      if (congested) {
        NoteCongestionLocked(now, severe, d);
      } else if (congestionLevel > 0) {
        MaybeRecoverLocked(now, d);
      }
    }
    Finish(d);
  }

  void Drained(uint64_t id) {
    Deferred d;
    bool ask = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      auto it = subs.find(id);
      if (it == subs.end()) return;
      Subscriber& s = it->second;
      const TimePoint now = clock->Now();
      // The batch ends with this call; the next push onto an empty queue starts a new one.
      const TimePoint start = std::exchange(s.batchStart, kNever);
      const bool empty = s.ch->empty();
      if (IsSet(start)) {
        const Duration age = now - start;
        if (age >= kBatchCongested) {
          // From 120 ms the batch was too slow. Between 80 and 120 ms it proves nothing either
          // way, and neither branch runs.
          NoteCongestionLocked(now, age >= kBatchSevere, d);
        } else if (age <= kQuickDrain && !s.waitingKeyframe && empty) {
          s.highWaterStreak = 0;
          MaybeRecoverLocked(now, d);
        }
      } else if (!s.waitingKeyframe && empty) {
        s.highWaterStreak = 0;
        MaybeRecoverLocked(now, d);
      }
      // A viewer cut back to a keyframe has caught up: ask for one, spaced.
      if (s.waitingKeyframe && empty) {
        Duration wait = Duration::zero();
        if (IsSet(lastRecoveryReqAt) && now - lastRecoveryReqAt < kRecoveryKeySpacing)
          wait = kRecoveryKeySpacing - (now - lastRecoveryReqAt);
        if (IsSet(lastKeyReqAt) && now - lastKeyReqAt < kKeyframeSpacing)
          wait = std::max(wait, kKeyframeSpacing - (now - lastKeyReqAt));
        // The longer of the two spacings applies: a recovery request 1000 ms ago leaves 500 ms, a
        // keyframe request 50 ms ago leaves 70 ms, so the wait is 500 ms.
        if (wait > Duration::zero()) {
          ArmRecoveryKeyLocked(wait);
        } else {
          lastRecoveryReqAt = lastKeyReqAt = now;
          // Drops a pending recovery timer, which would ask for a second keyframe.
          d.Cancel(recoveryTimer);
          ask = true;
        }
      }
    }
    Finish(d);
    if (ask && onNeedKeyIDR) onNeedKeyIDR();
  }

  void OnFPSRecoverTimer(uint64_t gen) {
    Deferred d;
    {
      std::lock_guard lock(mu);
      if (closed || fpsRecoverTimer == 0 || gen != fpsTimerGen) return;
      // Cleared first: `ArmRecoverCheckLocked` sets no new timer while an id is present.
      fpsRecoverTimer = 0;
      MaybeRecoverLocked(clock->Now(), d);
    }
    Finish(d);
  }

  void OnRecoveryTimer(uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (closed || recoveryTimer == 0 || gen != recoveryTimerGen) return;
      recoveryTimer = 0;
      // A keyframe may have arrived since the timer was set. A viewer with packets still queued is
      // left to its own `Drained`.
      const bool behind = std::any_of(subs.begin(), subs.end(), [](const auto& e) {
        return e.second.waitingKeyframe && e.second.ch->empty();
      });
      if (!behind) return;
      const TimePoint now = clock->Now();
      // Another recovery request may have gone out meanwhile, so this one waits for the rest of
      // the 1500 ms.
      if (IsSet(lastRecoveryReqAt) && now - lastRecoveryReqAt < kRecoveryKeySpacing) {
        ArmRecoveryKeyLocked(kRecoveryKeySpacing - (now - lastRecoveryReqAt));
        return;
      }
      lastRecoveryReqAt = lastKeyReqAt = now;
    }
    if (onNeedKeyIDR) onNeedKeyIDR();
  }

  // Viewers, codec and picture size stay, and the sequences go on, so a content number seen before
  // a reset does not come up again.
  void Reset() {
    {
      std::lock_guard lock(mu);
      active = false;
      lastKey.reset();
      congestionLevel = 0;
      lastCongestedAt = lastStepDownAt = kNever;
      fpsRecoverTimer = recoveryTimer = 0;
      // The rate goes back to the top with the level; a stale reduced rate
      // would keep the next congestion from stepping down at all.
      if (!activeProfile.empty()) activeFPS = AdaptiveFPSForProfile(activeProfile, 0);
    }
    clock->Stop();
  }

  InputLookup LookupInput(std::string_view owner, std::string_view stream) const {
    std::lock_guard lock(mu);
    if (closed) return {};
    // A live subscription must match owner and stream; the resume book is searched by owner alone.
    for (const auto& [id, s] : subs)
      if (s.ownerKey == owner && s.streamID == stream) return {.live = s.input};
    return {.resume = resuming.Find(owner)};
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      // From here on, other operations and late timers find `closed` and leave the state alone. No
      // start/stop hook is called for the viewers dropped here.
      closed = true;
      for (auto& [id, s] : subs) {
        s.ch->Clear();
        s.ch->Close();
      }
      subs.clear();
      fpsRecoverTimer = recoveryTimer = 0;
    }
    clock->Stop();
  }
};

StreamHub::StreamHub(StreamHubOptions o) : s_(std::make_shared<State>()) {
  s_->onStartStop = std::move(o.onStartStop);
  s_->onNeedKeyIDR = std::move(o.onNeedKeyIDR);
  s_->onProfileChange = std::move(o.onProfileChange);
  s_->bridgeFPSViaProfileHook = o.bridgeFPSViaProfileHook;
  s_->clock = o.clock ? std::move(o.clock) : NewSteadyHubClock();
}

StreamHub::~StreamHub() { s_->Close(); }

StreamSubscription StreamHub::SubscribeStream(std::string_view profile, bool pinned, int maxEdge,
                                              std::string_view ownerKey, std::string_view streamID, bool hevc) {
  return s_->Subscribe(false, profile, pinned, maxEdge, ownerKey, streamID, hevc, nullptr);
}

StreamSubscription StreamHub::SubscribeUpgrade(std::string_view ownerKey, std::string_view streamID, bool hevc,
                                               std::function<void()> changed) {
  return s_->Subscribe(true, {}, false, 0, ownerKey, streamID, hevc, std::move(changed));
}

int StreamHub::StopSubscribers(std::string_view ownerKey, std::string_view streamID, bool all) {
  return s_->Stop(ownerKey, streamID, all);
}

bool StreamHub::UpdateSubscriberMaxEdge(std::string_view ownerKey, int edge, bool notify) {
  return s_->UpdateMaxEdge(ownerKey, edge, notify);
}

StreamConfig StreamHub::EffectiveConfig() const {
  std::lock_guard lock(s_->mu);
  if (auto c = s_->EffectiveConfigLocked()) return *c;
  // With no viewers, the direct profile at its full 3840.
  return {.profile = std::string(kProfileDirect), .maxEdge = StreamProfileParams(kProfileDirect).maxEdge};
}

std::string StreamHub::EffectiveCodec() const {
  std::lock_guard lock(s_->mu);
  return s_->preferHEVC ? "hevc" : "h264";
}

int StreamHub::EffectiveFPSForProfile(std::string_view profile) const {
  std::lock_guard lock(s_->mu);
  return AdaptiveFPSForProfile(profile, s_->congestionLevel);
}

StreamParams StreamHub::StreamProfileParams(std::string_view profile) const {
  StreamParams p = computer::StreamProfileParams(profile);
  if (tBridge.hub == s_.get()) {
    // Taken by the first call in the hook, so a second one gives the plain rate. It can only lower
    // the result: 30 replaces 60 for direct.
    const int fps = std::exchange(tBridge.fps, 0);
    if (fps >= 1 && fps < p.fps) p.fps = fps;
  }
  return p;
}

void StreamHub::SyncEncoder(const std::function<void(std::string_view codec)>& fn) {
  // The codec is read inside this lock, so each run in turn sees the latest choice. `fn` must not
  // call `SyncEncoder` itself, as the mutex is not recursive.
  std::lock_guard lock(s_->encoderMu);
  fn(EffectiveCodec());
}

void StreamHub::SetOnFPSChange(std::function<void(std::string_view, int, int)> fn) {
  std::lock_guard lock(s_->mu);
  s_->onFPSChange = std::move(fn);
}

void StreamHub::RequestKeyframe() { s_->RequestKeyframe(); }

void StreamHub::Broadcast(VideoPacket p) { s_->Broadcast(std::move(p)); }

void StreamHub::ClearCachedKeyframe() {
  std::lock_guard lock(s_->mu);
  s_->lastKey.reset();
  // Lets the next `RequestKeyframe` through without waiting out the spacing.
  s_->lastKeyReqAt = kNever;
}

void StreamHub::Reset() { s_->Reset(); }

uint64_t StreamHub::LatestContentSeq() const {
  std::lock_guard lock(s_->mu);
  return s_->contentSeq;
}

StreamStats StreamHub::Stats() const {
  std::lock_guard lock(s_->mu);
  return {.streaming = s_->active && !s_->subs.empty(),
          .subscribers = static_cast<int>(s_->subs.size()),
          .codec = s_->codec,
          .width = s_->width,
          .height = s_->height};
}

bool StreamHub::HasStream(std::string_view ownerKey, std::string_view streamID) const {
  return s_->LookupInput(ownerKey, streamID).live != nullptr;
}

StreamInputClaim StreamHub::BeginStreamInput(std::string_view ownerKey, std::string_view streamID, uint64_t seq,
                                             std::function<bool()> accept) {
  std::weak_ptr<State> w = s_;
  const std::string owner(ownerKey), stream(streamID);
  return ClaimStreamInput(
      *s_->clock,
      [w, &owner, &stream]() -> InputLookup {
        if (auto s = w.lock()) return s->LookupInput(owner, stream);
        return {};
      },
      owner, stream, seq, accept);
}

}  // namespace vesk::computer
