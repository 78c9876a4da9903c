// The full-text index of past conversations: one SQLite file with a trigram
// table over the rows a person would search for (requests, commands, peer
// messages, wake-ups, replies, summaries), brought up to date incrementally
// from transcript files and item-only histories, and asked through five
// read-only queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "transcript/item.h"

namespace vesk::talkindex {

using vesk::Ctx;

// The version of the row rules; sources indexed under another one are read
// again from the start.
inline constexpr int kRules = 2;

// The index file: `VESK_INDEX` when set; else none (empty) when one of
// `VESK_PROJECTS`, `VESK_AGY_HOME`, `VESK_CODEBUDDY_HOME` is set; else
// `$XDG_DATA_HOME/brovane/会话索引.sqlite` (~/.local/share without it).
std::string Path();

// One indexed conversation row.
struct Row {
  int64_t Off = 0;
  int64_t Line = 0;
  std::string TS;
  std::string Kind;
  std::string Peer;
  std::string Agent;
  std::string UUID;
  std::string Text;
  bool operator==(const Row&) const = default;
};

// --- Sources --------------------------------------------------------------

struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  std::chrono::system_clock::time_point Mod{};
  std::string Format;  // "claude", "agy", "codebuddy"; empty: the source's
};

struct ScanResult {
  std::map<std::string, FileEntry> entries;  // by session id
  // Folders (`NormalizedPrefix` form) the scan covered: a known session
  // under one of them that was not offered is gone.
  std::vector<std::string> prefixes;
  // Folders under those that could not be read: their sessions are kept.
  std::vector<std::string> unscanned;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual std::string Format() const = 0;
  virtual bool Owns(const std::string& path) const = 0;
  virtual ScanResult Scan(const Ctx& ctx) = 0;
};

struct ItemSession {
  std::string Sid;
  std::vector<transcript::Item> Items;
  // The caller knows the history has not changed since it was indexed: the
  // session is kept as it is (and not pruned) without its items.
  bool Unchanged = false;
};

struct ItemScan {
  std::vector<ItemSession> sessions;
  bool complete = false;  // only complete scans may delete item sessions
};

class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual ItemScan ScanItems(const Ctx& ctx) = 0;
};

// Transcripts kept one file per session in project folders under a root
// (Claude Code's layout). `rootFn` is asked at every scan.
std::shared_ptr<FileSource> ProjectDirSource(std::function<std::string()> rootFn,
                                             std::string format);

// The real path of a possibly partly missing path, with a trailing "/".
std::string NormalizedPrefix(std::string_view folder);
// The real path of a possibly partly missing path.
std::string resolvePath(std::string_view path);

// --- Queries' records -----------------------------------------------------

struct Hit {
  std::string Sid;
  int64_t Off = 0;
  int64_t Start = 0;
  int64_t Turn = 0;
  int64_t N = 0;
  std::string TS;
  std::string Kind;
  std::optional<std::string> Peer;
  std::optional<std::string> Agent;
  std::string Snip;
  bool operator==(const Hit&) const = default;
};

struct Turn {
  int64_t Turn = 0;
  int64_t Off = 0;
  std::string TS;
  std::string Kind;
  std::optional<std::string> Peer;
  std::optional<std::string> Agent;
  std::string Said;
  std::optional<std::string> Reply;
  bool operator==(const struct Turn&) const = default;
};

jsx::ObjectPtr ToJSON(const Hit& h);
jsx::ObjectPtr ToJSON(const struct Turn& t);

// The search terms of a query: its first 200 characters (NULs dropped)
// split at white space.
std::vector<std::string> Terms(std::string_view query);

struct FindResult {
  std::vector<Hit> hits;
  bool more = false;
};

// --- The index ------------------------------------------------------------

// A source record: the in-memory copy of one `src` row.
struct SrcRecord {
  int64_t ID = 0;
  std::string Sid;
  std::string Path;
  int64_t Size = 0;
  int64_t Done = 0;
  int64_t Lines = 0;
  std::string Head;
  int64_t Rules = 0;
  double Updated = 0;
  bool operator==(const SrcRecord&) const = default;
};

struct Tuning {
  // A job reads at most this many transcript bytes, or rows holding this
  // much text, per transaction; a batch that passes the deadline is retried
  // at half the size down to `minBatchBytes`.
  int64_t batchBytes = 64 << 20;
  int64_t batchText = 8 << 20;
  int64_t minBatchBytes = 256 << 10;
  // `Search` with full-text terms joins every matching row when there are
  // at most this many; above it the terms are common, and each session is
  // searched from its latest rows back, `searchWindow` rows at first.
  int64_t searchRareCap = 20000;
  int64_t searchWindow = 32;
  // Terms shorter than a trigram look for their rows through the trigram
  // table and the rows' last characters; off, they are LIKE scans.
  bool shortTerms = true;
};

class Index {
 public:
  // An empty `db` takes `Path()`; nothing is opened yet.
  static std::unique_ptr<Index> New(std::string db, std::string root,
                                    std::vector<std::shared_ptr<FileSource>> sources,
                                    std::vector<std::shared_ptr<ItemSource>> itemSources,
                                    Tuning tuning = {});
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  const std::string& Db() const { return db_; }
  bool Usable() const { return usable_.load(); }
  int Building() const { return building_.load(); }

  // Update passes. A pass that cannot write (index off, another instance's
  // file) does nothing and reports no error.
  [[nodiscard]] Status Full(const Ctx& ctx);
  [[nodiscard]] Status Follow(const Ctx& ctx, const std::map<std::string, std::string>& changed);
  [[nodiscard]] Status FollowItems(const Ctx& ctx, const std::vector<ItemSession>& sessions);
  [[nodiscard]] Status Remove(const Ctx& ctx, const std::vector<std::string>& sids);

  // Queries.
  [[nodiscard]] Result<std::vector<Hit>> Search(const Ctx& ctx, std::string_view query,
                                                const std::vector<std::string>& sids);
  [[nodiscard]] Result<FindResult> Find(const Ctx& ctx, std::string_view sid,
                                        std::string_view query);
  [[nodiscard]] Result<std::vector<struct Turn>> Outline(const Ctx& ctx, std::string_view sid);
  bool Has(const Ctx& ctx, std::string_view sid);
  // Which of `sids` `Has` would answer true for, in one query.
  std::set<std::string> Indexed(const Ctx& ctx, const std::vector<std::string>& sids);
  std::string LatestText(const Ctx& ctx, std::string_view sid);

  struct Impl;

 private:
  Index() = default;
  std::string db_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> usable_{false};
  std::atomic<int> building_{0};
};

// --- Row rules (exposed for the benchmark and tests) -----------------------

// The rows of an item-only history.
std::vector<Row> RowsFromItems(const std::vector<transcript::Item>& items);
// Lower-case hex SHA-256 of the file's first min(max(n, 0), 4096) bytes;
// empty when the file does not open.
std::string Head(const std::string& path, int64_t n);
std::string hashRows(const std::vector<Row>& rows);

}  // namespace vesk::talkindex
