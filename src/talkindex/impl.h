// Package-internal: the index's state, shared by the store, the update passes
// and the queries.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "talkindex/db.h"
#include "talkindex/rows.h"
#include "talkindex/talkindex.h"

namespace vesk::talkindex {

bool validSid(std::string_view sid);

struct Job {
  std::string sid;
  std::string path;
  Dialect format = Dialect::kClaude;
  int64_t size = 0;
  int64_t from = 0;
  int64_t line0 = 0;
  std::optional<SrcRecord> old;
};

struct Planned {
  std::optional<Job> job;
  bool moved = false;
};

struct Index::Impl {
  Index* self = nullptr;
  std::string root;
  std::vector<std::shared_ptr<FileSource>> sources;
  std::vector<std::shared_ptr<ItemSource>> itemSources;
  Tuning tuning;
  std::shared_ptr<Readers> readers;  // the queries' connections

  std::mutex mu;  // guards everything below and serialises writes
  std::map<std::string, SrcRecord> known;
  bool loaded = false;
  bool writable = false;
  std::chrono::steady_clock::time_point opened{};

  // Store (index.cpp).
  [[nodiscard]] Result<bool> open(const Ctx& ctx);
  bool readyLocked(const Ctx& ctx);
  [[nodiscard]] Status loadLocked(const Ctx& ctx);
  std::optional<Dialect> sourceFormat(const std::string& path) const;

  // Update passes (update.cpp), all with `mu` held.
  Planned planLocked(const std::string& sid, const std::string& path, Dialect format, int64_t size,
                     double now) const;
  struct Applied {
    int64_t rows = 0;
    bool more = false;  // a job stopped at its batch limit
  };
  [[nodiscard]] Result<Applied> applyLocked(const Ctx& ctx, const std::vector<Job>& jobs,
                                            const std::vector<SrcRecord>& moved,
                                            const std::vector<SrcRecord>& gone, ChunkLimit limit);
  [[nodiscard]] Status syncItemsLocked(const Ctx& ctx, const std::vector<ItemSession>& sessions,
                                       bool prune);
  // Runs one job to its end, batch after batch, taking `mu` around each.
  [[nodiscard]] Status runJob(const Ctx& ctx, const Job& first, double now);

  // Queries (query.cpp): a read-only connection once the index is usable.
  [[nodiscard]] Result<Conn> reader(const Ctx& ctx);
};

double nowSeconds();
[[nodiscard]] Result<std::vector<SrcRecord>> readSrc(Stmt& st);

}  // namespace vesk::talkindex
