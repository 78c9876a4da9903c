// Error notes: when a turn ends in an error that the agent did not write
// into its own transcript, the service shows a note of its own with the
// stop text of the session's row. Notes are merged into item pages and the
// event stream, rewritten into the service's wording when they come from
// the agent's files, and dropped once the transcript supersedes them. They
// live in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/state/overview.h"
#include "transcript/item.h"

namespace vesk::server {

struct RuntimeErrorNote {
  int64_t Seq = 0;
  int64_t Anchor = 0;  // the transcript's end offset when recorded
  std::string Text;
  double At = 0;  // Unix ms
  // "%d.err%d", kind "note", error set.
  transcript::Item ToItem() const;
  std::vector<transcript::Item> Items() const { return {ToItem()}; }
};

class ErrorNoteStore {
 public:
  static constexpr size_t kKeep = 32;

  // Records the stop of a live, idle row once per stop, unless the newest
  // of `items` (a page or the newest item) is the agent's own error note.
  void SyncRow(std::string_view session, const Row* row, int64_t anchor, const std::vector<transcript::Item>& items);
  // After new items were read from `readOffset`: progress of the agent
  // drops the notes of the stop it went on from.
  void PruneRecoveredAfter(std::string_view session, int64_t readOffset, const std::vector<transcript::Item>& items);
  std::pair<std::vector<transcript::Item>, int64_t> After(std::string_view session, int64_t cursor);
  std::pair<std::vector<transcript::Item>, int64_t> AfterAnchor(std::string_view session, int64_t anchor);
  transcript::Page MergePage(std::string_view session, transcript::Page page, int64_t before);
  std::vector<RuntimeErrorNote> List(std::string_view session);
  void DropIDs(std::string_view session, const std::set<std::string>& ids);

 private:
  struct State {
    int64_t nextSeq = 0;
    bool active = false;
    std::string lastStopped;
    int64_t lastAnchor = 0;
    uint64_t lastStoppedSeq = 0;
    std::vector<RuntimeErrorNote> notes;
  };
  std::mutex mu_;
  std::map<std::string, State, std::less<>> m_;  // guarded by mu_
};

// Shell items carry ".sh" in their id, runtime notes ".err".
bool IsDiskErrorNoteItem(const transcript::Item& it);
// The byte offset before the first "." of the item's id, when it is one.
std::optional<int64_t> ItemByteOffset(const transcript::Item& it);
// The agent's own error notes in the service's words, then the turn
// clean-up.
std::vector<transcript::Item> LocalizeErrorNoteItems(std::vector<transcript::Item> items);

}  // namespace vesk::server
