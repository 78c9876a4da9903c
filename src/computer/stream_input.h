// Input ownership of a live stream: a viewer may send input batches only
// while it holds a subscription, each batch is applied once and in order,
// and a viewer that comes back within 10 s keeps its place in the numbering.
// The hub keeps one record per viewer and the records of departed ones; the
// input endpoints claim a record per batch (`StreamHub::BeginStreamInput`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "computer/hub_clock.h"

namespace vesk::computer {

inline constexpr std::chrono::seconds kInputResumeWindow{10};
inline constexpr std::chrono::seconds kInputReconnectWait{2};

// A claim on a viewer's input: the highest sequence claimed before this one
// (apply the batch only when its number is above it) and the release, which
// the caller must always call. No release: the viewer holds no stream.
struct StreamInputClaim {
  uint64_t last = 0;
  std::function<void()> release;
};

// One viewer stream's record, shared by its subscription and an upgrade.
struct StreamInputRecord {
  // Held from a claim to its release (from any thread), so batches of one
  // stream never interleave.
  std::binary_semaphore held{1};
  uint64_t last = 0;      // guarded by `held`
  bool upgraded = false;  // shared with an upgrade; guarded by the hub lock
};

// Fired once, when a new subscription adopts or discards a kept record.
class InputReady {
 public:
  void Fire();
  // Whether it fired within `d` on `clock`.
  bool Wait(HubClock& clock, HubClock::Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// A departed viewer's record, kept for its reconnect.
struct ResumeInput {
  std::string streamID;
  std::shared_ptr<StreamInputRecord> input;
  std::shared_ptr<InputReady> ready;
  HubClock::TimePoint until;  // void afterwards
};

// The records of departed viewers, one per owner key; guarded by the hub lock.
class ResumeBook {
 public:
  // Keeps `input` for `owner` until now + 10 s, dropping expired records.
  void Keep(const std::string& owner, const std::string& streamID, std::shared_ptr<StreamInputRecord> input,
            HubClock::TimePoint now);
  // Takes the owner's record out and wakes its waiters; the record when it
  // belongs to `streamID` and has not expired.
  std::shared_ptr<StreamInputRecord> Adopt(std::string_view owner, std::string_view streamID,
                                           HubClock::TimePoint now);
  std::optional<ResumeInput> Find(std::string_view owner) const;

 private:
  std::map<std::string, ResumeInput, std::less<>> byOwner_;
};

// What the hub knows of a viewer stream: the live subscriber's record, or
// none and the owner's kept record (if any).
struct InputLookup {
  std::shared_ptr<StreamInputRecord> live;
  std::optional<ResumeInput> resume;
};

// The claim of `BeginStreamInput`, given the hub's look-up (which takes the
// hub lock itself). `accept` runs with the record held. During a reconnect
// it waits up to 2 s for the new subscription.
StreamInputClaim ClaimStreamInput(HubClock& clock, const std::function<InputLookup()>& lookup,
                                  std::string_view owner, std::string_view streamID, uint64_t seq,
                                  const std::function<bool()>& accept);

}  // namespace vesk::computer
