// The in-memory history of one Codex thread: the conversation rows built
// from the items the app-server reported (live, or from the stored thread),
// each item once, with the turn diffs, plans, subagents and the sessions
// its commands created. Rows are only appended; row i (from 0) has seq
// i + 1 and the id "<seq>.0".
#pragma once

#include <mutex>

#include <list>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/protocol.h"
#include "transcript/edits.h"
#include "transcript/item.h"

namespace vesk::codex {

// Pixel sizes of local images by path.
using imageSizes = std::map<std::string, std::pair<int, int>>;

// Where one picture of a row can be had. A data URL is not kept: only its
// type and size, and where in the item it sat, so it is read again from the
// app-server when asked for.
struct storedImage {
  std::string URL;  // a plain address (never a data URL)
  std::string ImageRef, FileID, Path, Mime;
  int W = 0, H = 0;
  bool DataURL = false;
  std::string ItemID;  // the user item that carried the data URL
  int Index = 0;       // its position among that item's image inputs
};

struct histEntry {
  int64_t seq = 0;
  transcript::Item item;
  std::vector<storedImage> images;
  std::vector<transcript::Edit> edits;
  std::vector<std::string> mentions;
};

struct subagentRecord {
  transcript::Agent info;
};
struct originRecord {
  std::string tool;
  int64_t seq = 0;
};

class threadHistory {
 public:
  // Rows of one item, once per key; true when a row was appended.
  bool ingestThreadItemWithSizes(std::string_view turnID, const imageSizes* sizes, double time,
                                 const ThreadItem& item);
  bool ingestThreadItemLocked(std::string_view turnID, const imageSizes* sizes, double time,
                              const ThreadItem& item);
  bool ensureScheduledUserLocked(std::string_view turnID, std::string_view automationID,
                                 double time);
  // A changed plan of the turn adds a new pair of rows.
  bool ingestTurnPlan(std::string_view turnID, std::string_view explanation,
                      const std::vector<TurnPlanStep>& steps, double time);
  void recordTurnDiff(std::string_view turnID, std::string_view diff);
  // Ingests a fetched thread and marks the history loaded.
  void syncFromTurnsWithSizes(const std::vector<Turn>& turns, const imageSizes* sizes);
  // Caller holds the write lock; 0 when the key was seen before.
  int64_t appendEntryLocked(std::string_view key, transcript::Item row,
                            std::vector<storedImage> images, std::vector<transcript::Edit> edits,
                            std::vector<std::string> mentions);

  // Readers; each holds the read lock while it copies.
  transcript::Page page(int64_t before, int limit) const;
  struct newRows {
    std::vector<transcript::Item> rows;
    int64_t next = 0;
    bool reset = false;
  };
  newRows readNew(int64_t after) const;
  std::vector<transcript::Item> recentItems(int n) const;
  std::vector<transcript::Item> tail(int n) const;
  std::string mentionBytes() const;
  std::optional<storedImage> findImage(std::string_view rowID, int n) const;
  std::vector<transcript::Edit> editsInRange(int64_t from, int64_t to) const;
  std::vector<transcript::Agent> listSubagents() const;
  originRecord findOrigin(std::string_view sessionID) const;

  bool Loaded() const;
  void MarkLoaded();
  size_t Len() const;
  std::vector<histEntry> Entries() const;
  std::string TurnDiff(std::string_view turnID) const;
  std::string Cwd() const;
  // Rough bytes held (texts, inputs, mentions), for the runtime's budget.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Last use, by the runtime's counter.
  std::atomic<uint64_t> lastUse{0};

  mutable std::shared_mutex mu;
  bool loaded = false;
  std::string codexHome, cwd;
  std::vector<histEntry> entries;
  std::set<std::string, std::less<>> seenKeys;
  std::set<std::string, std::less<>> turnHasUser;
  std::map<std::string, std::string, std::less<>> turnDiffs;
  std::map<std::string, std::string, std::less<>> lastPlanSig;
  std::map<std::string, subagentRecord, std::less<>> subagents;
  std::vector<std::string> subOrder;
  std::map<std::string, originRecord, std::less<>> origins;

 private:
  std::atomic<size_t> bytes_{0};
};

// Package helpers, also used by the history reads.
struct dataURL {
  std::string bytes, mime;
};
std::optional<dataURL> decodeDataURL(std::string_view text);

// Pictures that came as data URLs, decoded, the most recently used kept up
// to a byte budget: viewing them does not read the whole thread again.
class pictureCache {
 public:
  explicit pictureCache(size_t budget = size_t{16} << 20) : budget_(budget) {}
  static std::string key(std::string_view thread, std::string_view item, int index);
  std::optional<dataURL> get(const std::string& key);
  void put(const std::string& key, dataURL d);

 private:
  std::mutex mu_;
  size_t budget_, bytes_ = 0;
  std::list<std::pair<std::string, dataURL>> lru_;  // most recent first
};
std::pair<int, int> decodeImageSize(std::string_view bytes);
// The first picture an app-server image reply gives: each payload, then the
// reply's own members; a plain address is never fetched.
std::optional<dataURL> extractRPCImage(const jsx::Value& reply);
// Whether the text has the form of a session (thread) id.
bool validThreadID(std::string_view id);

}  // namespace vesk::codex
