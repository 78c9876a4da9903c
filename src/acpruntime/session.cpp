// The session record, its snapshots and the live stream of its turn.
#include <algorithm>

#include "acpruntime/internal.h"
#include "acpruntime/runtime.h"

namespace vesk::acpruntime {

// Reads and changes a session's state under its lock and holds the live output of its turn for
// readers. Methods ending in `Locked` expect the caller to hold `mu`; the others take it
// themselves, and since it is not recursive neither kind may call one of those. Runtime reads look
// the session up first and then lock it, so the shared pointer keeps the record alive even if it
// leaves the table meanwhile. Streamed text collects in the session, the throttle wakes the
// listener, and the listener's side reads it through `Stream` until a flush or the turn's cleanup
// empties it.
Session::~Session() {
  // The throttle's callback may still run; it must not outlive the record.
  streamThrottle.reset();
}

std::string Session::ID() const {
  std::lock_guard lock(mu);
  return id;
}

std::tuple<std::string, std::string, std::string, int64_t> Session::ModelState() const {
  std::lock_guard lock(mu);
  return {modelID, modelRaw, effort, contextSize};
}

void Session::SetModel(std::string_view mid, std::string_view raw) {
  std::lock_guard lock(mu);
  modelID = mid;
  modelRaw = raw;
}

void Session::SetEffort(std::string_view e) {
  std::lock_guard lock(mu);
  effort = e;
}

std::pair<std::string, std::string> Session::ConfigKeys() const {
  std::lock_guard lock(mu);
  return {modelConfigID, effortConfigID};
}

void Session::SetConfigOptions(const std::vector<acp::ConfigOption>& opts) {
  std::lock_guard lock(mu);
  configOptions = opts;
}

std::vector<acp::ConfigOption> Session::ConfigOptions() const {
  std::lock_guard lock(mu);
  return configOptions;
}

// `fn` works on a copy with `mu` held, so it must not call this session's locking accessors, or it
// deadlocks. The fields are written back only after it returns; if it throws, none of them
// changes.
void Session::UpdateConfigState(const std::function<void(ConfigState&)>& fn) {
  std::lock_guard lock(mu);
  ConfigState c{configOptions, availModels, modelConfigID, effortConfigID,
                modelID,       modelRaw,    effort,        contextSize};
  fn(c);
  configOptions = std::move(c.ConfigOptions);
  availModels = std::move(c.AvailModels);
  modelConfigID = std::move(c.ModelConfigID);
  effortConfigID = std::move(c.EffortConfigID);
  modelID = std::move(c.ModelID);
  modelRaw = std::move(c.ModelRaw);
  effort = std::move(c.Effort);
  contextSize = c.ContextSize;
}

Session::BgIdle Session::BgIdleEligible() const {
  std::lock_guard lock(mu);
  // Generation, offset and update time are read under the same lock as the verdict, so a caller
  // can later tell whether the session has moved on since.
  BgIdle b{id, turnBaseOffset, lastUpdateAt, turnGen, compaction.Compacting, false};
  b.eligible = inFlight > 0 && status == "busy" && !bgWaiting && !closing && !requestOpenLocked();
  return b;
}

Snap Session::snapshot() const {
  std::lock_guard lock(mu);
  Snap s;
  s.Interrupted = turnInterrupted;
  s.SessionID = id;
  s.PID = pid_;
  s.Cwd = cwd_;
  s.Status = status;
  s.Ended = ended;
  s.Stopped = stopped;
  s.WaitingFor = waitingFor;
  s.Perm = pendingPerm;
  s.Elicit = pendingElicit;
  s.ModelID = modelID;
  s.ModelRaw = modelRaw;
  s.Effort = effort;
  s.UsedTokens = usedTokens;
  // After a compaction the size is hidden while no usage is known: with `contextSize` 200000 and
  // `usedTokens` 0 the snapshot says 0. The first nonzero usage brings 200000 back, although
  // `CompactedAt` stays set.
  s.ContextSize = compaction.CompactedAt > 0 && usedTokens == 0 ? 0 : contextSize;
  s.Changed = changed;
  s.QueueCount = static_cast<int>(queue.Len());
  s.ClearedDiskOffset = clearedDiskOffset;
  s.StoppedSeq = stopped.empty() ? 0 : stoppedSeq;
  s.Compaction = compaction;
  s.ToolRan = toolRan;
  return s;
}

std::optional<agent::Ask> Snap::Ask() const {
  if (Perm) return Perm->Ask();
  if (Elicit) return Elicit->Ask();
  return std::nullopt;
}

// The open request is resolved here into a plain value; `Interrupted` and `ToolRan` are not
// carried over.
PlainSnap ToPlain(const Snap& b) {
  return PlainSnap{.SessionID = b.SessionID,
                   .PID = b.PID,
                   .Cwd = b.Cwd,
                   .Status = b.Status,
                   .Ended = b.Ended,
                   .Stopped = b.Stopped,
                   .WaitingFor = b.WaitingFor,
                   .Ask = b.Ask(),
                   .ModelID = b.ModelID,
                   .ModelRaw = b.ModelRaw,
                   .Effort = b.Effort,
                   .UsedTokens = b.UsedTokens,
                   .ContextSize = b.ContextSize,
                   .Changed = b.Changed,
                   .QueueCount = b.QueueCount,
                   .ClearedDiskOffset = b.ClearedDiskOffset,
                   .StoppedSeq = b.StoppedSeq,
                   .Compaction = b.Compaction};
}

void Session::beginPromptLocked(const agent::QueuedMsg* msg) {
  compaction.Compacted = false;
  compaction.Compacting = msg && agent::IsCompactCommand(msg->Text);
  // Kept so that `finishCompactLocked` can tell whether the usage was updated during the
  // compaction.
  if (compaction.Compacting) preCompactTokens = usedTokens;
}

void Session::finishCompactLocked(bool ok) {
  if (!compaction.Compacting) return;
  compaction.Compacting = false;
  if (!ok) return;
  compaction.Compacted = true;
  compaction.CompactedAt = nowMs();
  // An unchanged count still describes the context before compaction, so it is dropped: 150000
  // before and after becomes 0, while a 20000 reported meanwhile stays.
  if (usedTokens == preCompactTokens) usedTokens = 0;
}

bool Session::clearStreamLocked() {
  const bool shown = !streamText.empty() || !streamThought.empty() || !streamTool.empty();
  // Must run before the clearing below. A turn without text leaves the earlier `lastTurnText` in
  // place.
  if (!streamText.empty()) lastTurnText = streamText;
  streamText.clear();
  pendingWarning.clear();
  streamThought.clear();
  streamTool.clear();
  thoughtStart = {};
  thoughtDur = {};
  agent::Cancel(streamThrottle.get());
  return shown;
}

// While a request is open, a message waits unless it has `Force` without `Now`. Otherwise only a
// plain message waits, and only behind others, which keeps their order: with two queued it becomes
// the third.
bool Session::shouldQueueLocked(const agent::SendMsg& msg) const {
  if (status == "waiting" || requestOpenLocked()) return msg.Now || !msg.Force;
  return !msg.Now && !msg.Force && queue.Len() > 0;
}

std::string Session::pendingWarningLocked(uint64_t gen) const {
  // A warning counts only for the turn that raised it, and an interrupt, a close or a turn error
  // takes precedence.
  if (turnGen != gen || closing || turnInterrupted || !turnErr.empty()) return "";
  return pendingWarning;
}

void Session::setStoppedLocked(const std::string& text) {
  if (text.empty()) {
    stopped.clear();
    return;
  }
  stopped = text;
  // Counts even when the text repeats, so two equal stops in a row can be told apart. Clearing the
  // text does not reset it.
  ++stoppedSeq;
}

// ---- Runtime reads ----

std::optional<Snap> Runtime::Snapshot(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) return std::nullopt;
  return s->snapshot();
}

// Sessions are locked one after another, so the map is not a picture of a single moment. Records
// sharing an id collapse into the last one.
std::map<std::string, Snap> Runtime::Snapshots() {
  std::map<std::string, Snap> out;
  for (const SessionPtr& s : Sessions()) {
    Snap snap = s->snapshot();
    out[snap.SessionID] = std::move(snap);
  }
  return out;
}

std::vector<acp::AvailableCommand> Runtime::AvailableCommands(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) {
    auto all = Sessions();
    if (all.empty()) return {};
    // An unknown id gets the commands of the first live session instead of an empty list.
    s = all.front();
  }
  std::lock_guard lock(s->mu);
  return s->availCmds;
}

void Runtime::notifyStream() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that the handler runs without `mu_` and may call back into the runtime.
    fn = onStream_;
  }
  if (fn) {
    fn();
  } else {
    Notify();
  }
}

void Runtime::scheduleStreamLocked(Session& s) {
  if (s.closing) return;
  if (!s.streamThrottle)
    s.streamThrottle = agent::NewStreamThrottle(agent::kStreamWindow, [this] { notifyStream(); });
  s.streamThrottle->Mark();
}

std::optional<agent::StreamSnap> Runtime::Stream(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  // Text left over from a turn that is no longer busy is not shown as live.
  if (s->status != "busy" || s->closing) return std::nullopt;
  agent::StreamSnap snap;
  snap.Text = s->streamText;
  snap.Thought = s->streamThought;
  snap.Tool = s->streamTool;
  if (s->thoughtStart != std::chrono::system_clock::time_point{})
    snap.ThoughtAt = unixMs(s->thoughtStart);
  if (s->thoughtDur.count() > 0) snap.ThoughtMs = s->thoughtDur.count();
  if (snap.Empty()) return std::nullopt;
  return snap;
}

void Runtime::ClearFlushedStream(std::string_view id, std::string_view flushed, bool force) {
  SessionPtr s = Get(id);
  if (!s) return;
  std::lock_guard lock(s->mu);
  const std::string_view f = jsx::Trim(flushed);
  const std::string_view t = jsx::Trim(s->streamText);
  // The flushed text must cover everything streamed: "Hello wor" is cleared by "Hello world", but
  // not by "Hello", which would lose the rest.
  bool clear = !f.empty() && !t.empty() && f.starts_with(t);
  // `force` skips that comparison, yet a tool line alone is not enough to trigger it.
  if (force && (!s->streamText.empty() || !s->streamThought.empty())) clear = true;
  if (!clear) return;
  s->streamText.clear();
  s->pendingWarning.clear();
  s->streamThought.clear();
  s->streamTool.clear();
  s->thoughtStart = {};
  s->thoughtDur = {};
  agent::Cancel(s->streamThrottle.get());
}

std::string Runtime::LastTurnText(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) return "";
  std::lock_guard lock(s->mu);
  // Text still streaming wins over the saved text of an earlier turn.
  return s->streamText.empty() ? s->lastTurnText : s->streamText;
}

void Runtime::ClearLastTurnText(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->lastTurnText.clear();
}

}  // namespace vesk::acpruntime
