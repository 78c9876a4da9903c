// Package-internal: one SQLite connection per operation. Every value reaches
// SQL as a bound parameter; each operation has its own 5 s deadline (within
// the caller's), waits up to 5000 ms for a locked file, and may read at most
// 4 MiB of results.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/ctx.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::talkindex {

using vesk::Ctx;

inline constexpr std::chrono::seconds kOpDeadline{5};
inline constexpr int kBusyMillis = 5000;
inline constexpr int64_t kResultCap = 4 << 20;

// "会话索引不可用".
Error ErrUnavailable();
// The error of an ended context: its deadline or its cancellation.
Error CtxError(const Ctx& ctx);

enum class Access { kRead, kWrite };

class Conn;

// Read-only connections kept open between queries of one file, so that a
// query starts with the pages and the file mapping the last one left. A
// connection of a file that was since replaced is closed, not reused.
class Readers {
 public:
  explicit Readers(std::string path) : path_(std::move(path)) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers();

 private:
  friend class Conn;
  struct Idle {
    sqlite3* db;
    dev_t dev;
    ino_t ino;
  };
  static constexpr size_t kKeep = 4;
  // An idle connection of the file as it is now, or null.
  sqlite3* Take();
  // Keeps `db` when it has nothing open and there is room; else closes it.
  void Give(sqlite3* db);

  const std::string path_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_
};

// A prepared statement of one connection. Binding is positional, 1-based,
// in the order of the statement's "?" marks.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Text(std::string_view v);
  Stmt& Int(int64_t v);
  Stmt& Real(double v);
  Stmt& Null();
  // The text, or NULL when empty.
  Stmt& TextOrNull(std::string_view v);

  // Next row: true with a row, false at the end. Every row read counts its
  // values against the connection's result cap.
  [[nodiscard]] Result<bool> Next();
  // Next row of a statement whose rows stay inside the package (ids and
  // offsets a query works through): not counted against the result cap.
  [[nodiscard]] Result<bool> Step();
  // Runs to the end, ignoring rows.
  [[nodiscard]] Status Run();
  // Clears bindings and rewinds for another run.
  void Reset();

  int64_t ColInt(int i) const;
  double ColReal(int i) const;
  std::string ColText(int i) const;
  std::optional<std::string> ColOptText(int i) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}
  Conn* conn_;
  sqlite3_stmt* st_;
  int bound_ = 0;
};

class Conn {
 public:
  // Opens an existing file (a writer may create the database inside an
  // existing empty file). The deadline starts now.
  [[nodiscard]] static Result<Conn> Open(const Ctx& ctx, const std::string& path, Access access);
  // A read-only connection of `pool`'s file, taken from it when one is idle;
  // it goes back there when this object ends.
  [[nodiscard]] static Result<Conn> Read(const Ctx& ctx, std::shared_ptr<Readers> pool);

  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  // Rolls back an open transaction and closes.
  ~Conn();

  // Runs statements without parameters and without results.
  [[nodiscard]] Status Exec(std::string_view sql);
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);

  // The error for a failed call: the context's, else "sqlite3：<message>".
  Error Failure(int rc);
  int64_t LastInsertId() const;

 private:
  friend class Stmt;
  Conn() = default;
  static int progress(void* self);
  static int busy(void* self, int count);
  bool expired() const;

  void watch();

  sqlite3* db_ = nullptr;
  std::shared_ptr<Readers> pool_;
  Ctx caller_;
  Ctx::Clock::time_point deadline_{};
  Ctx::Clock::time_point busySince_{};
  int64_t read_ = 0;
  bool over_ = false;
};

}  // namespace vesk::talkindex
