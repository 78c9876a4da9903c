/*
 * Collects the streamed deltas of a turn into per-item text and thought slots plus one tool line,
 * and serves them merged as a snapshot. Text, a text start or a tool line ends the running
 * thoughts, while more reasoning for the same item reopens its thought. Mutators change the slots
 * under mu_ and then mark the throttle, whose callback is expected to come back for a Snapshot.
 * Once an item completes or its text is flushed its slot is dropped, and when nothing visible
 * remains the pending notification is cancelled instead of sent. StartTurn empties the stream for
 * the next turn.
 */
#include "codex/stream.h"

#include <algorithm>

#include "base/strings.h"
#include "jsx/jsx.h"

namespace vesk::codex {

namespace {
// Slot ids for deltas that arrive without an item id. CompleteItem, ClearFlushed and
// ThoughtDurationMs treat these slots more loosely, since their real item is unknown.
constexpr std::string_view kDefaultText = "_default_text";
constexpr std::string_view kDefaultThought = "_default_thought";

// Ids are compared trimmed, so " r1 " and "r1" share a slot; a blank id becomes the fallback.
std::string slotID(std::string_view itemID, std::string_view fallback) {
  std::string_view t = jsx::Trim(itemID);
  return std::string(t.empty() ? fallback : t);
}
int64_t ms(streamState::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

bool isCommentaryPhase(std::string_view phase) {
  return AsciiLower(jsx::Trim(phase)) == "commentary";
}

streamState::streamState(std::function<void()> fire, agent::Timers* timers)
    : throttle_(std::make_unique<agent::StreamThrottle>(agent::kStreamWindow, std::move(fire),
                                                        timers)) {}

void streamState::clearLocked() {
  texts_.clear();
  thoughts_.clear();
  tool_.clear();
  toolItem_.clear();
  finalText_ = false;
}

void streamState::StartTurn() {
  std::lock_guard lk(mu_);
  clearLocked();
  throttle_->Cancel();
}
void streamState::Reset() { StartTurn(); }

// The caller holds mu_, and the reference is good only until texts_ grows or shrinks. The first
// non-empty phase sticks here; only StartText replaces it.
streamState::textSlot& streamState::textLocked(std::string_view itemID, std::string_view phase) {
  std::string id = slotID(itemID, kDefaultText);
  const std::string_view p = jsx::Trim(phase);
  for (auto& s : texts_)
    if (s.id == id) {
      if (s.phase.empty()) s.phase = std::string(p);
      return s;
    }
  texts_.push_back({id, std::string(p), ""});
  return texts_.back();
}

streamState::thoughtSlot& streamState::thoughtLocked(std::string_view itemID,
                                                     Clock::time_point start) {
  std::string id = slotID(itemID, kDefaultThought);
  thoughtSlot* slot = nullptr;
  for (auto& t : thoughts_)
    if (t.id == id) slot = &t;
  if (!slot) {
    thoughts_.push_back({.id = id});
    slot = &thoughts_.back();
  }
  // The first start is kept, so a second StartThought five seconds later does not shorten the
  // measured duration.
  if (slot->start == Clock::time_point{}) slot->start = start;
  // A thought that resumes after text runs again.
  slot->end = {};
  return *slot;
}

// Touches only thoughts still running; one that ended earlier keeps its end, so later text does
// not lengthen it.
void streamState::closeThoughtsLocked(Clock::time_point at) {
  for (auto& t : thoughts_)
    if (t.start != Clock::time_point{} && t.end == Clock::time_point{}) t.end = at;
}

// Judged by content, not by slots: an item opened by StartText with no delta yet still counts as
// empty.
bool streamState::emptyLocked() const {
  return tool_.empty() &&
         std::all_of(texts_.begin(), texts_.end(), [](const textSlot& s) { return s.text.empty(); }) &&
         std::all_of(thoughts_.begin(), thoughts_.end(),
                     [](const thoughtSlot& t) { return t.raw.empty() && t.summary.empty(); });
}

namespace {

// Summary parts are paragraphs of one text.
void paragraphBreak(std::string& buf) {
  // Ends the buffer in a blank line without doubling one: "a" and "a\n" both become "a\n\n",
  // "a\n\n" stays, and an empty buffer gets no leading break.
  if (buf.empty() || buf.ends_with("\n\n")) return;
  buf += buf.ends_with('\n') ? "\n" : "\n\n";
}

}  // namespace

void streamState::StartText(std::string_view itemID, std::string_view phase) {
  std::lock_guard lk(mu_);
  closeThoughtsLocked(Clock::now());
  auto& s = textLocked(itemID, phase);
  if (!jsx::Trim(phase).empty()) s.phase = std::string(jsx::Trim(phase));
}

void streamState::StartThought(std::string_view itemID, Clock::time_point start) {
  std::lock_guard lk(mu_);
  thoughtLocked(itemID, start == Clock::time_point{} ? Clock::now() : start);
}

void streamState::AppendText(std::string_view itemID, std::string_view delta,
                             std::string_view phase) {
  if (delta.empty()) return;
  {
    std::lock_guard lk(mu_);
    closeThoughtsLocked(Clock::now());
    textLocked(itemID, phase).text += delta;
  }
  // Marked after mu_ is released: the mutex is not recursive, and a callback that takes a Snapshot
  // needs it.
  throttle_->Mark();
}

void streamState::AppendThoughtRaw(std::string_view itemID, std::string_view delta) {
  if (delta.empty()) return;
  {
    std::lock_guard lk(mu_);
    thoughtLocked(itemID, Clock::now()).raw += delta;
  }
  throttle_->Mark();
}

void streamState::AppendThoughtSummary(std::string_view itemID, int summaryIndex,
                                       std::string_view delta) {
  if (delta.empty()) return;
  {
    std::lock_guard lk(mu_);
    auto& t = thoughtLocked(itemID, Clock::now());
    // A part announced by AddThoughtSummaryPart already got its break.
    if (summaryIndex > 0 && t.summaryIdx >= 0 && summaryIndex != t.summaryIdx)
      paragraphBreak(t.summary);
    // A negative index leaves the last seen part as it was. Since that starts at -1, the first
    // delta gets no break even when its index is 1.
    if (summaryIndex >= 0) t.summaryIdx = summaryIndex;
    t.summary += delta;
  }
  throttle_->Mark();
}

void streamState::AddThoughtSummaryPart(std::string_view itemID, int summaryIndex) {
  std::lock_guard lk(mu_);
  auto& t = thoughtLocked(itemID, Clock::now());
  if (summaryIndex > 0) paragraphBreak(t.summary);
  t.summaryIdx = summaryIndex;
}

void streamState::SetTool(std::string_view itemID, std::string_view label) {
  {
    std::lock_guard lk(mu_);
    closeThoughtsLocked(Clock::now());
    // A blank label leaves tool_ empty, which means no tool line, but it still ends the running
    // thoughts.
    tool_ = std::string(jsx::Trim(label));
    toolItem_ = std::string(jsx::Trim(itemID));
  }
  throttle_->Mark();
}

bool streamState::CompleteItem(std::string_view itemID) {
  bool dropped = false, empty = false;
  {
    std::lock_guard lk(mu_);
    std::string_view id = jsx::Trim(itemID);
    auto drop = [&](auto& slots, std::string_view fallback) {
      // Without an id only the default slot matches. With one, the default slot also matches if it
      // is the sole slot of its kind; beside a second slot its owner would be ambiguous, so it
      // stays.
      auto match = [&](const auto& s) {
        if (id.empty()) return s.id == fallback;
        return s.id == id || (slots.size() == 1 && s.id == fallback);
      };
      auto it = std::remove_if(slots.begin(), slots.end(), match);
      if (it != slots.end()) dropped = true;
      slots.erase(it, slots.end());
    };
    drop(texts_, kDefaultText);
    drop(thoughts_, kDefaultThought);
    // A tool line goes when either side lacks an id or both agree: "t2" leaves the line of "t1" in
    // place.
    if (!tool_.empty() && (id.empty() || toolItem_.empty() || toolItem_ == id)) {
      tool_.clear();
      toolItem_.clear();
      dropped = true;
    }
    empty = emptyLocked();
  }
  if (empty)
    throttle_->Cancel();
  else if (dropped)
    throttle_->Mark();
  return dropped;
}

void streamState::ClearFlushed(std::string_view flushed, bool dropTool) {
  bool dropped = false, empty = false;
  {
    std::lock_guard lk(mu_);
    std::string_view f = jsx::Trim(flushed);
    if (!f.empty()) {
      // An item's slot goes only when its whole trimmed text equals the flushed one. The default
      // slot may hold just a piece: with "abcd" flushed, a default "ab" or "cd" leaves, while an
      // item's "ab" stays. Blank slots are kept, as every string starts with an empty one.
      auto it = std::remove_if(texts_.begin(), texts_.end(), [&](const textSlot& s) {
        std::string_view t = jsx::Trim(s.text);
        if (t.empty()) return false;
        return t == f || (s.id == kDefaultText && (f.starts_with(t) || f.ends_with(t)));
      });
      dropped = it != texts_.end();
      texts_.erase(it, texts_.end());
    }
    if (dropTool && !tool_.empty() && toolItem_.empty()) {
      tool_.clear();
      dropped = true;
    }
    empty = emptyLocked();
  }
  if (empty) {
    throttle_->Cancel();
  } else if (dropped) {
    throttle_->Mark();
  }
}

int64_t streamState::ThoughtDurationMs(std::string_view itemID, double completedAtMs) const {
  std::lock_guard lk(mu_);
  const std::string id = slotID(itemID, kDefaultThought);
  const thoughtSlot* slot = nullptr;
  for (const auto& t : thoughts_)
    if (t.id == id) slot = &t;
  // Reasoning streamed without an item id is the item that completes.
  if (!slot && id != kDefaultThought && thoughts_.size() == 1 && thoughts_[0].id == kDefaultThought)
    slot = &thoughts_[0];
  // An unknown item, or a thought without a start, has no duration.
  if (!slot || slot->start == Clock::time_point{}) return 0;
  Clock::time_point end = slot->end;
  if (end == Clock::time_point{} && completedAtMs > 0)
    end = Clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(completedAtMs)));
  // The slot's own end wins over the given one, and now replaces a missing end or one before the
  // start. With a start at 10000 and a running thought, 11500 gives 1500, while 5000 is ignored
  // and the time until now counts.
  if (end == Clock::time_point{} || end < slot->start) end = Clock::now();
  return std::max<int64_t>(0, ms(end) - ms(slot->start));
}

void streamState::MarkFinalText() {
  std::lock_guard lk(mu_);
  finalText_ = true;
}
bool streamState::HasFinalText() const {
  std::lock_guard lk(mu_);
  return finalText_;
}

std::optional<agent::StreamSnap> streamState::Snapshot() const {
  std::lock_guard lk(mu_);
  agent::StreamSnap s;
  // Only the newest non-empty text is shown; an older one reappears when the newer slot is
  // dropped.
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it)
    if (!it->text.empty()) {
      s.Text = it->text;
      s.TextCommentary = isCommentaryPhase(it->phase);
      break;
    }
  Clock::time_point earliest{}, latest{};
  bool open = false;
  for (const auto& t : thoughts_) {
    // The summary replaces the raw reasoning as soon as it has any text; the two are never mixed.
    const std::string& body = t.summary.empty() ? t.raw : t.summary;
    if (body.empty()) continue;
    if (!s.Thought.empty()) s.Thought += "\n\n";
    s.Thought += body;
    if (t.start != Clock::time_point{} && (earliest == Clock::time_point{} || t.start < earliest))
      earliest = t.start;
    if (t.end == Clock::time_point{}) open = true;
    if (t.end > latest) latest = t.end;
  }
  s.Tool = tool_;
  if (s.Empty()) return std::nullopt;
  if (earliest != Clock::time_point{}) {
    s.ThoughtAt = ms(earliest);
    // One span covers all shown thoughts, gaps included: 1000 to 3000 and 4000 to 6000 give 5000.
    // While one is open the span runs to now.
    s.ThoughtMs = std::max<int64_t>(0, ms(open ? Clock::now() : latest) - ms(earliest));
  }
  return s;
}

void streamState::Close() {
  {
    std::lock_guard lk(mu_);
    clearLocked();
    closed_ = true;
  }
  throttle_->Close();
}

}  // namespace vesk::codex
