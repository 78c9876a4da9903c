// The in-memory history of one Codex thread: the items the app-server
// reported as completed, each once, with the turn diffs and plans that
// arrive beside them. The conversation rows are built from these records.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/protocol.h"

namespace vesk::codex {

// Pixel sizes of local images by path.
using imageSizes = std::map<std::string, std::pair<int, int>>;

struct histEntry {
  int64_t seq = 0;  // 1-based position
  std::string key;
  std::string turnID;
  double time = 0;  // Unix ms
  ThreadItem item;
};

// Thread-safe: every member is guarded by `mu`.
class threadHistory {
 public:
  // Records the item once per key; true when it was new and holds
  // something to show.
  bool ingestThreadItemWithSizes(std::string_view turnID, const imageSizes* sizes, double time,
                                 const ThreadItem& item);
  bool ingestThreadItemLocked(std::string_view turnID, const imageSizes* sizes, double time,
                              const ThreadItem& item);
  // A changed plan of the turn; true when it differs from the last one.
  bool ingestTurnPlan(std::string_view turnID, std::string_view explanation,
                      const std::vector<TurnPlanStep>& steps, double time);
  void recordTurnDiff(std::string_view turnID, std::string_view diff);

  bool Loaded() const;
  void MarkLoaded();
  size_t Len() const;
  std::vector<histEntry> Entries() const;
  std::string TurnDiff(std::string_view turnID) const;

  mutable std::shared_mutex mu;
  bool loaded = false;
  std::string codexHome, cwd;
  std::vector<histEntry> entries;
  std::set<std::string, std::less<>> seenKeys;
  std::set<std::string, std::less<>> turnHasUser;
  std::map<std::string, std::string, std::less<>> turnDiffs;
  std::map<std::string, std::string, std::less<>> lastPlanSig;
};

}  // namespace vesk::codex
