// The live part of one Codex thread's running turn: the text and thought
// slots of the items still streaming and the tool line, which leave as their
// items complete (they then live in the thread's history). Changes mark a
// throttle that tells the service once per 32 ms window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/queue.h"

namespace vesk::codex {

bool isCommentaryPhase(std::string_view phase);

// Thread-safe: its own mutex, taken after the thread's.
class streamState {
 public:
  using Clock = std::chrono::system_clock;

  // `fire` is called by the throttle, never under a lock of this stream.
  explicit streamState(std::function<void()> fire, agent::Timers* timers = nullptr);
  streamState(const streamState&) = delete;
  streamState& operator=(const streamState&) = delete;

  void StartTurn();
  void Reset();
  void StartText(std::string_view itemID, std::string_view phase);
  void StartThought(std::string_view itemID, Clock::time_point start = {});
  void AppendText(std::string_view itemID, std::string_view delta, std::string_view phase = {});
  void AppendThoughtRaw(std::string_view itemID, std::string_view delta);
  void AppendThoughtSummary(std::string_view itemID, int summaryIndex, std::string_view delta);
  void AddThoughtSummaryPart(std::string_view itemID, int summaryIndex);
  void SetTool(std::string_view itemID, std::string_view label);
  // Drops what the item streamed; true when anything left.
  bool CompleteItem(std::string_view itemID);
  // Drops text the transcript now shows (and, with `dropTool`, a tool line
  // without an item).
  void ClearFlushed(std::string_view flushed, bool dropTool);
  int64_t ThoughtDurationMs(std::string_view itemID, double completedAtMs) const;
  void MarkFinalText();
  bool HasFinalText() const;
  std::optional<agent::StreamSnap> Snapshot() const;
  void Close();

 private:
  struct textSlot {
    std::string id, phase, text;
  };
  struct thoughtSlot {
    std::string id, raw, summary;
    int summaryIdx = -1;  // the summary part last seen; -1 before the first
    Clock::time_point start{}, end{};  // an unset end: the thought runs
  };
  textSlot& textLocked(std::string_view itemID, std::string_view phase);
  // The slot, running from now on; a new one (or one without a start)
  // starts at `start`.
  thoughtSlot& thoughtLocked(std::string_view itemID, Clock::time_point start);
  void closeThoughtsLocked(Clock::time_point at);
  bool emptyLocked() const;
  void clearLocked();

  mutable std::mutex mu_;
  // All guarded by mu_.
  std::vector<textSlot> texts_;
  std::vector<thoughtSlot> thoughts_;
  std::string tool_, toolItem_;
  bool finalText_ = false;
  bool closed_ = false;
  std::unique_ptr<agent::StreamThrottle> throttle_;
};

}  // namespace vesk::codex
