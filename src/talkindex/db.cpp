/*
 * Wraps SQLite for the talk index: it locates the file, opens connections under a time limit, runs
 * statements and reuses read-only connections. A query enters through `Conn::Read`, which takes an
 * idle connection from `Readers` or opens one, while a writer calls `Conn::Open`. `Conn::Prepare`
 * hands out a `Stmt` that keeps the address of its `Conn`, so the `Conn` must stay in place and
 * outlive it. SQLite's progress and busy callbacks consult the deadline of the `Conn`, and
 * `Conn::Failure` turns a failed SQLite call into an error. A `Conn` that ends rolls back
 * uncommitted work, then gives its handle to the pool or closes it.
 */
#include "talkindex/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "jsx/jsx.h"
#include "talkindex/talkindex.h"

namespace vesk::talkindex {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string join(std::string a, std::string_view b) {
  if (a.empty() || a.back() != '/') a += '/';
  a += b;
  return a;
}

}  // namespace

std::string Path() {
  // An explicit path wins even when an agent's folder is moved.
  if (std::string v = env("VESK_INDEX"); !v.empty()) return v;
  // An instance whose agents' folders are moved elsewhere keeps no index of
  // its own unless it names one.
  for (const char* moved : {"VESK_PROJECTS", "VESK_AGY_HOME", "VESK_CODEBUDDY_HOME"}) {
    // The empty path makes `Index::Impl::open` answer ErrUnavailable.
    if (!env(moved).empty()) return {};
  }
  std::string base = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset: "data" falls back to .local/share under the home
  // folder.
  if (base.empty() || base.front() != '/') base = join(config::UserHome(), ".local/share");
  return join(join(base, "brovane"), "会话索引.sqlite");
}

Error ErrUnavailable() { return Error(Code::kUnavailable, "会话索引不可用"); }

Error CtxError(const Ctx& ctx) {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // kCanceled.
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "context canceled");
  return Error(Code::kTimeout, "context deadline exceeded");
}

// --- Readers --------------------------------------------------------------

Readers::~Readers() {
  // No lock is needed: a `Conn` of this pool holds a shared_ptr to it, so none is left that could
  // call `Give`.
  for (const Idle& i : idle_) sqlite3_close_v2(i.db);
}

sqlite3* Readers::Take() {
  struct stat st;
  const bool there = ::stat(path_.c_str(), &st) == 0;
  std::vector<sqlite3*> stale;
  sqlite3* out = nullptr;
  {
    std::lock_guard lock(mu_);
    // The connection given back last is tried first. When the file is gone, the loop drains the
    // whole list into `stale`; otherwise it stops at the first match and leaves the older ones
    // idle.
    while (!idle_.empty() && !out) {
      Idle i = idle_.back();
      idle_.pop_back();
      if (there && i.dev == st.st_dev && i.ino == st.st_ino) out = i.db;
      else stale.push_back(i.db);
    }
  }
  // Closed after the lock is released, so other queries do not wait for it.
  for (sqlite3* db : stale) sqlite3_close_v2(db);
  return out;
}

void Readers::Give(sqlite3* db) {
  struct stat st;
  // Only a connection at rest is kept: no running statement (the full-text
  // table keeps statements of its own), no transaction.
  bool keep = sqlite3_get_autocommit(db) && ::stat(path_.c_str(), &st) == 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); keep && s; s = sqlite3_next_stmt(db, s))
    keep = !sqlite3_stmt_busy(s);
  if (keep) {
    std::lock_guard lock(mu_);
    keep = idle_.size() < kKeep;
    if (keep) idle_.push_back({db, st.st_dev, st.st_ino});
  }
  if (!keep) sqlite3_close_v2(db);
}

// --- Conn -----------------------------------------------------------------

void Conn::watch() {
  // SQLite calls `progress` about every 1000 virtual machine steps; a nonzero answer ends the
  // statement with SQLITE_INTERRUPT. Both handlers hold `this`, so they must be set again whenever
  // the object moves.
  sqlite3_progress_handler(db_, 1000, &Conn::progress, this);
  sqlite3_busy_handler(db_, &Conn::busy, this);
}

Result<Conn> Conn::Read(const Ctx& ctx, std::shared_ptr<Readers> pool) {
  if (ctx.Done()) return Fail(CtxError(ctx));
  if (sqlite3* db = pool->Take()) {
    Conn c;
    c.caller_ = ctx;
    // A reused connection gets a new deadline: with 2 s left to the caller it is 2 s, with 30 s
    // left it is kOpDeadline.
    c.deadline_ = std::min(ctx.deadline, Ctx::Clock::now() + kOpDeadline);
    c.db_ = db;
    c.pool_ = std::move(pool);
    c.watch();
    return c;
  }
  Conn c = TRY(Open(ctx, pool->path_, Access::kRead));
  c.pool_ = std::move(pool);
  return c;
}

Result<Conn> Conn::Open(const Ctx& ctx, const std::string& path, Access access) {
  if (ctx.Done()) return Fail(CtxError(ctx));
  Conn c;
  c.caller_ = ctx;
  c.deadline_ = std::min(ctx.deadline, Ctx::Clock::now() + kOpDeadline);
  // Without SQLITE_OPEN_CREATE a missing file is an error. NOMUTEX means SQLite does not serialise
  // calls, so a connection serves one thread at a time.
  const int flags = (access == Access::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) return Fail(c.Failure(rc));
  // `Failure` compares primary codes: SQLITE_BUSY_SNAPSHOT (517) must arrive as SQLITE_BUSY (5).
  sqlite3_extended_result_codes(c.db_, 0);
  c.watch();
  sqlite3_db_config(c.db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (access == Access::kRead) {
    // A query reads scattered pages of a large file: mapped, they cost no
    // system call and no copy (kept open by `Readers`, the mapping too).
    sqlite3_exec(c.db_, "PRAGMA mmap_size=4294967296;", nullptr, nullptr, nullptr);
  }
  if (access == Access::kWrite) {
    // In WAL mode NORMAL keeps the file consistent after a crash; only the
    // last transactions can be lost, and the next pass writes them again.
    sqlite3_exec(c.db_, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY;", nullptr, nullptr,
                 nullptr);
  }
  return c;
}

Conn::Conn(Conn&& o) noexcept
    : db_(o.db_),
      pool_(std::move(o.pool_)),
      caller_(o.caller_),
      deadline_(o.deadline_),
      busySince_(o.busySince_),
      read_(o.read_),
      over_(o.over_) {
  // The emptied source does nothing in its destructor; the handlers are then pointed at the new
  // address.
  o.db_ = nullptr;
  if (db_) watch();
}

Conn::~Conn() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_)) {
    // A failed step left the transaction open: nothing of it is kept.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // With the progress handler off, a deadline that has passed cannot interrupt the rollback.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  if (pool_) {
    // The handlers point at this object.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_busy_handler(db_, nullptr, nullptr);
    pool_->Give(db_);
    return;
  }
  sqlite3_close_v2(db_);
}

bool Conn::expired() const {
  return caller_.stop.stop_requested() || Ctx::Clock::now() >= deadline_;
}

int Conn::progress(void* self) { return static_cast<Conn*>(self)->expired() ? 1 : 0; }

int Conn::busy(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  const auto now = Ctx::Clock::now();
  // `count` is 0 at the first call for a lock, which starts the kBusyMillis wait afresh; the
  // operation's deadline still bounds all waits together.
  if (count == 0) c->busySince_ = now;
  if (c->expired() || now - c->busySince_ >= std::chrono::milliseconds(kBusyMillis)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
  return 1;
}

Error Conn::Failure(int rc) {
  // The caller's own end comes before SQLite's code, so a lock wait cut short by cancellation
  // reports kCanceled, not kUnavailable.
  if (caller_.Done()) return CtxError(caller_);
  if (Ctx::Clock::now() >= deadline_ || rc == SQLITE_INTERRUPT) {
    return Error(Code::kTimeout, "context deadline exceeded");
  }
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  msg = std::string(jsx::Trim(msg));
  return Error(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? Code::kUnavailable : Code::kIO,
               "sqlite3：" + msg);
}

Status Conn::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string s(sql);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return Fail(Failure(rc));
  }
  return Stmt(this, st);
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// --- Stmt -----------------------------------------------------------------

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::Text(std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may be a temporary.
  sqlite3_bind_text64(st_, ++bound_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::Int(int64_t v) {
  sqlite3_bind_int64(st_, ++bound_, v);
  return *this;
}
Stmt& Stmt::Real(double v) {
  sqlite3_bind_double(st_, ++bound_, v);
  return *this;
}
Stmt& Stmt::Null() {
  sqlite3_bind_null(st_, ++bound_);
  return *this;
}
Stmt& Stmt::TextOrNull(std::string_view v) { return v.empty() ? Null() : Text(v); }

Result<bool> Stmt::Next() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Fail(conn_->Failure(rc));
  const int n = sqlite3_column_count(st_);
  // One is added per column, so NULLs and empty texts count too: a row with the integer 42 and a
  // text of 10 bytes adds 3 + 11 = 14.
  for (int i = 0; i < n; ++i) conn_->read_ += sqlite3_column_bytes(st_, i) + 1;
  if (conn_->read_ > kResultCap) {
    conn_->over_ = true;
    // A passed deadline is reported ahead of the size limit.
    if (conn_->expired()) return Fail(conn_->Failure(SQLITE_INTERRUPT));
    return Fail(Code::kTooLarge, "sqlite3：输出过长");
  }
  return true;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Fail(conn_->Failure(rc));
  return true;
}

Status Stmt::Run() {
  for (;;) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(conn_->Failure(rc));
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  // sqlite3_reset alone keeps the old values. With `bound_` back at 0 the next bind fills the
  // first "?" again.
  sqlite3_clear_bindings(st_);
  bound_ = 0;
}

int64_t Stmt::ColInt(int i) const { return sqlite3_column_int64(st_, i); }
double Stmt::ColReal(int i) const { return sqlite3_column_double(st_, i); }
std::string Stmt::ColText(int i) const {
  // The text is fetched before its length, so the length is that of the UTF-8 form; passing it
  // keeps embedded NULs. Columns count from 0, unlike bindings.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return p ? std::string(p, sqlite3_column_bytes(st_, i)) : std::string();
}
std::optional<std::string> Stmt::ColOptText(int i) const {
  // Keeps NULL apart from an empty text, which `ColText` returns alike.
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return ColText(i);
}

}  // namespace vesk::talkindex
