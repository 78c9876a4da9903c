// The live stream of a running turn: the text, thinking and tool name
// streamed so far, with at most one change signal per throttle window.
#include <shared_mutex>

#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"

namespace vesk::claude {

namespace {

// A missing field or one that is not a string reads as empty, so the event handler can compare and
// test without checking types first.
std::string str(const jsx::Value& v, std::string_view k) {
  const std::string* s = jsx::Get(v, k).AsString();
  return s ? *s : std::string();
}

// A zero time point means "not started". Later calls keep the first start, so a run of thinking
// deltas is timed from its beginning.
void startThinking(sessionProc& p) {
  if (p.thoughtStart == std::chrono::steady_clock::time_point{}) p.thoughtStart = std::chrono::steady_clock::now();
}

// Does nothing when no thinking was started or its duration is already set, so it can be called
// for every text delta and only the first one stops the clock.
void endThinking(sessionProc& p) {
  if (p.thoughtStart != std::chrono::steady_clock::time_point{} && p.thoughtDur == std::chrono::steady_clock::duration{})
    p.thoughtDur = std::chrono::steady_clock::now() - p.thoughtStart;
}

void clearThinkingTime(sessionProc& p) {
  p.thoughtStart = {};
  p.thoughtDur = {};
}

// A steady time has no calendar date, so its age is taken off the system clock's present: a start
// 1500 ms ago becomes the current Unix time minus 1500.
int64_t unixMsOf(std::chrono::steady_clock::time_point t) {
  using namespace std::chrono;
  auto sys = system_clock::now() - duration_cast<system_clock::duration>(steady_clock::now() - t);
  return duration_cast<milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

// Returns whether anything was streaming, which has to be read before the fields are emptied.
bool sessionProc::clearStreamLocked() {
  bool had = !streamText.empty() || !streamThought.empty() || !streamTool.empty();
  // Kept for LastTurnText. A stream without text, such as one with a tool name alone, leaves the
  // earlier text in place.
  if (!streamText.empty()) lastTurnText = streamText;
  streamText.clear();
  streamThought.clear();
  streamTool.clear();
  clearThinkingTime(*this);
  agent::Cancel(streamThrottle.get());
  return had;
}

// Folds one event into the session's stream fields. It takes no lock itself: Stream reads the same
// fields under the session's mu, so the caller must hold it. Events that add nothing leave the
// status alone and signal nothing.
void Runtime::handleStreamEventLocked(sessionProc& p, const jsx::Value& event) {
  if (!event.AsObject()) return;
  std::string type = str(event, "type");
  bool active = false;
  if (type == "content_block_delta") {
    const jsx::Value& delta = jsx::Get(event, "delta");
    std::string dt = str(delta, "type");
    if (dt == "text_delta") {
      std::string text = str(delta, "text");
      if (!text.empty()) {
        endThinking(p);
        p.streamText += text;
        active = true;
      }
    } else if (dt == "thinking_delta") {
      std::string text = str(delta, "thinking");
      if (!text.empty()) {
        startThinking(p);
        p.streamThought += text;
        active = true;
      }
    } else if (dt == "input_json_delta") {
      // The fragment of tool input is not stored; it just counts as activity while a tool name is
      // showing.
      active = !p.streamTool.empty();
    }
  } else if (type == "content_block_start") {
    const jsx::Value& block = jsx::Get(event, "content_block");
    std::string bt = str(block, "type");
    if (bt == "text") {
      endThinking(p);
      // Text after a tool call means the tool name is out of date.
      p.streamTool.clear();
      active = true;
    } else if (bt == "thinking") {
      startThinking(p);
      active = true;
    } else if (bt == "tool_use") {
      std::string name = str(block, "name");
      if (!name.empty()) {
        endThinking(p);
        p.streamTool = name;
        active = true;
      }
    }
  }
  if (!active) return;
  // Streamed output proves that a turn is running, and Stream gives nothing unless the status is
  // busy, so this comes before the signal.
  if (p.status != "busy") {
    p.status = "busy";
    p.ended = false;
  }
  scheduleStreamLocked(p);
}

void Runtime::scheduleStreamLocked(sessionProc& p) {
  if (p.closing) return;
  if (!p.streamThrottle) {
    // Its own timer thread: destroying a throttle then waits for a
    // notification that is running, which a shared timer thread cannot.
    auto gate = gate_;
    // Made on first use and kept for later events. The callback holds its own copy of gate and
    // tests alive under the shared lock before it touches this; whoever takes that lock
    // exclusively waits for a running notification.
    p.streamThrottle = std::make_unique<agent::StreamThrottle>(
        agent::kStreamWindow,
        [this, gate] {
          std::shared_lock lk(gate->mu);
          if (gate->alive) notifyStream();
        });
  }
  p.streamThrottle->Mark();
}

void Runtime::notifyStream() {
  std::function<void()> fn;
  {
    // The callback is copied under the lock and called after its release, so it may call back into
    // the Runtime without deadlock on mu_.
    std::lock_guard lk(mu_);
    fn = onStream_ ? onStream_ : onChange_;
  }
  if (fn) fn();
}

std::optional<agent::StreamSnap> Runtime::Stream(std::string_view id) {
  ProcPtr p = lookup(id);
  if (!p) return std::nullopt;
  std::lock_guard lk(p->mu);
  if (!p->conn || p->status != "busy" || p->closing) return std::nullopt;
  agent::StreamSnap s;
  s.Text = p->streamText;
  s.Thought = p->streamThought;
  s.Tool = p->streamTool;
  if (p->thoughtStart != std::chrono::steady_clock::time_point{}) s.ThoughtAt = unixMsOf(p->thoughtStart);
  // Stays 0 while thinking is still going on, as the duration is set by endThinking; ThoughtAt
  // lets a reader count the time meanwhile.
  s.ThoughtMs = std::chrono::duration_cast<std::chrono::milliseconds>(p->thoughtDur).count();
  if (s.Empty()) return std::nullopt;
  return s;
}

// Drops streamed text that has arrived by another way, so it is not shown twice. Unlike
// clearStreamLocked it does not save the text to lastTurnText.
void Runtime::ClearFlushedStream(std::string_view id, std::string_view flushedIn, bool force) {
  ProcPtr p = lookup(id);
  if (!p) return;
  std::lock_guard lk(p->mu);
  std::string_view flushed = TrimSpace(flushedIn);
  std::string_view streamed = TrimSpace(p->streamText);
  bool cleared = false;
  // The flushed text must cover all that was streamed: "Hel" goes once "Hello" is flushed, but
  // "Hello wor" stays, since its end would be lost. The tool name survives this branch and is
  // cleared by force alone.
  if (!flushed.empty() && !streamed.empty() && flushed.starts_with(streamed)) {
    p->streamText.clear();
    p->streamThought.clear();
    clearThinkingTime(*p);
    cleared = true;
  }
  if (force && (!p->streamText.empty() || !p->streamThought.empty() || !p->streamTool.empty())) {
    p->streamText.clear();
    p->streamThought.clear();
    p->streamTool.clear();
    clearThinkingTime(*p);
    cleared = true;
  }
  if (cleared) agent::Cancel(p->streamThrottle.get());
}

std::string Runtime::LastTurnText(std::string_view id) {
  ProcPtr p = lookup(id);
  if (!p) return {};
  std::lock_guard lk(p->mu);
  // Text still streaming wins over the saved text of the earlier turn.
  return !p->streamText.empty() ? p->streamText : p->lastTurnText;
}

void Runtime::ClearLastTurnText(std::string_view id) {
  ProcPtr p = lookup(id);
  if (!p) return;
  std::lock_guard lk(p->mu);
  p->lastTurnText.clear();
}

}  // namespace vesk::claude
