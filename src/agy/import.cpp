/*
 * Copies one session's database, protobuf file, brain folder, subagent folders and annotation from
 * the home where discovery found it into the isolated home. EnsureIsolatedClone picks source,
 * title and fallback time under a process-wide mutex and passes them to cloneExternalSession,
 * which writes a marker, adds what is not there yet and removes the marker last. Database,
 * protobuf file and folders are built under a temporary name beside their destination and then
 * renamed, so a final name stands for a finished item and the next call can skip it. A failed
 * database, main brain folder or annotation ends the clone with an error.
 */
#include "agy/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agy/discover.h"
#include "agy/fileops.h"
#include "agy/paths.h"
#include "agy/t3db.h"
#include "agy/titles.h"
#include "base/strings.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An annotation file above this size is not read; the clone then writes one holding just the
// title, if there is a title.
constexpr size_t kAnnotationMax = 65536;
constexpr int kMaxDepth = 24;
constexpr auto kSnapshotLimit = 10s;
// Bit mask tested against the numbers in snapshotSQLiteDB's table, so 3 (1 | 2) leaves just the
// plain copy. It is process-wide and stays until set again.
std::atomic<int> skipWays{0};

// Allocated once and never freed, so a thread still cloning while the process exits does not lock
// a destroyed mutex.
std::mutex& cloneMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Six random bytes give twelve hex digits, which keep the temporary names of separate copies
// apart. If RAND_bytes fails, the clock's nanosecond count takes their place.
std::string randomHex() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) == 1) return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
  return fmt::format("{:x}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// With lstat a link is seen as the link itself. The S_ISREG and S_ISDIR tests built on this
// therefore turn links away, and exists() is true even for a dangling one.
bool lstatOf(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }
bool exists(const std::string& path) {
  struct stat st {};
  return lstatOf(path, st);
}
bool regularNoLink(const std::string& path) {
  struct stat st {};
  return lstatOf(path, st) && S_ISREG(st.st_mode);
}
bool regularNonEmpty(const std::string& path) {
  struct stat st {};
  return lstatOf(path, st) && S_ISREG(st.st_mode) && st.st_size > 0;
}
timespec modTime(const struct stat& st) { return st.st_mtim; }
bool zeroTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// A zero time means that none is known and leaves the path as it is. The result of the call is
// dropped, so a copy still succeeds when its time cannot be set.
void preserveModTime(const std::string& path, timespec t) {
  if (zeroTime(t) || path.empty()) return;
  const timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Status mkdirOwner(const std::string& dir) { return config::MakeDirs(dir); }

Status copyRegularFile(const std::string& from, const std::string& to, timespec t) {
  Status st = copyFileBytes(from, to, 0600);
  if (st) preserveModTime(to, t);
  return st;
}

Status copyFileAtomic(const std::string& from, const std::string& to) {
  struct stat st {};
  if (!lstatOf(from, st)) return Fail(Error::FromErrno("lstat " + from, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kInvalid, "source is not a regular file");
  if (auto made = mkdirOwner(config::DirOf(to)); !made) return made;
  // The temporary file sits in the destination's own folder, because a rename works only within
  // one file system.
  const std::string tmp = to + ".tmp." + randomHex();
  if (auto c = copyRegularFile(from, tmp, modTime(st)); !c) {
    ::unlink(tmp.c_str());
    return c;
  }
  if (auto r = config::AtomicRename(tmp, to); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  preserveModTime(to, modTime(st));
  return {};
}

// Copies what it can: an entry that cannot be read, made or copied is left out, and only a failure
// to open the top folder reaches `top`. Callers that need a certain file must check for it
// afterwards. The contents of `from` are read at depth 0, so a folder 25 levels down is still made
// at depth 24, but the call for its contents has depth 25 and returns at once.
void copyDirSafe(const std::string& from, const std::string& to, int depth, Status& top) {
  if (depth > kMaxDepth) return;
  DIR* d = ::opendir(from.c_str());
  if (!d) {
    if (depth == 0) top = Fail(Error::FromErrno("open " + from, errno));
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st {};
    if (!lstatOf(src, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(dst.c_str(), 0700) != 0) continue;
      Status ignored;
      copyDirSafe(src, dst, depth + 1, ignored);
      // Set after the recursion, since creating entries inside a folder changes the folder's own
      // time.
      preserveModTime(dst, modTime(st));
    } else if (S_ISREG(st.st_mode)) {
      if (!copyRegularFile(src, dst, modTime(st))) ::unlink(dst.c_str());
    }
    // Links, pipes, sockets and devices are not copied.
  }
  ::closedir(d);
}

// SQLite calls this while a statement runs; a non-zero answer interrupts the statement, so its
// sqlite3_step fails.
int progressStop(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// Owns one connection. SQLite usually hands out a handle even when opening fails, and closing null
// does nothing, so the destructor fits every outcome of openDB. Statements and backups must be
// finished first, or sqlite3_close refuses.
struct db {
  sqlite3* h = nullptr;
  ~db() { sqlite3_close(h); }
};

Status openDB(db& d, const std::string& uri, int flags) {
  if (sqlite3_open_v2(uri.c_str(), &d.h, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    return Fail(Code::kIO, d.h ? sqlite3_errmsg(d.h) : "sqlite3_open_v2");
  sqlite3_busy_timeout(d.h, 1500);
  return {};
}

// The online backup into a new file at `tmp`.
Status runBackup(const agent::Ctx& ctx, const std::string& source, const std::string& tmp) {
  db src, dst;
  if (auto st = openDB(src, config::SQLiteReadOnlyURI(source), SQLITE_OPEN_READONLY); !st) return st;
  if (auto st = openDB(dst, tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !st) return st;
  sqlite3_backup* b = sqlite3_backup_init(dst.h, "main", src.h, "main");
  if (!b) return Fail(Code::kIO, sqlite3_errmsg(dst.h));
  const auto deadline = ctx.WithTimeout(kSnapshotLimit).deadline;
  int rc;
  // A step of -1 copies all remaining pages in one call. BUSY and LOCKED are the results worth
  // another try, 20 ms apart; the deadline is looked at between tries, and any other result ends
  // the loop.
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // Finishing releases the backup before the two connections close. `rc` still holds the last
  // step's result, so running out of time surfaces as BUSY or LOCKED.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Fail(Code::kIO, sqlite3_errstr(rc));
  if (!regularNonEmpty(tmp)) return Fail(Code::kIO, "backup output missing or empty");
  return {};
}

// VACUUM INTO a new file; the destination is a bound value, never SQL text.
Status runVacuumInto(const agent::Ctx& ctx, const std::string& source, const std::string& tmp) {
  db src;
  if (auto st = openDB(src, config::SQLiteReadOnlyURI(source), SQLITE_OPEN_READONLY); !st) return st;
  auto deadline = ctx.WithTimeout(kSnapshotLimit).deadline;
  // The handler keeps a pointer to `deadline`, which must therefore live until the step is over.
  sqlite3_progress_handler(src.h, 1000, progressStop, &deadline);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(src.h, "VACUUM INTO ?1", -1, &st, nullptr) != SQLITE_OK)
    return Fail(Code::kIO, sqlite3_errmsg(src.h));
  sqlite3_bind_text(st, 1, tmp.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  // The message is copied before sqlite3_finalize, because later calls on the connection may
  // replace it.
  std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(src.h);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return Fail(Code::kIO, msg);
  if (!regularNonEmpty(tmp)) return Fail(Code::kIO, "snapshot output missing or empty");
  return {};
}

// `PRAGMA quick_check` answers "ok" for the copy.
Status quickCheck(const std::string& path) {
  db d;
  if (auto st = openDB(d, config::SQLiteReadOnlyURI(path), SQLITE_OPEN_READONLY); !st) return st;
  sqlite3_stmt* st = nullptr;
  std::string answer;
  if (sqlite3_prepare_v2(d.h, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(st, 0)) answer = reinterpret_cast<const char*>(t);
  sqlite3_finalize(st);
  // `answer` stays empty when the statement cannot be prepared or gives no row, so those cases
  // fail here as well.
  if (answer != "ok") return Fail(Code::kInvalid, "数据库副本校验未通过");
  return {};
}

// SQLite may leave side files next to a database it was writing, so they are removed along with
// it. Names that do not exist are simply passed over.
void removeTmpDB(const std::string& tmp) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tmp + suffix).c_str());
}

Status commitTmp(const std::string& tmp, const std::string& dest, timespec t) {
  ::chmod(tmp.c_str(), 0600);
  preserveModTime(tmp, t);
  if (auto r = config::AtomicRename(tmp, dest); !r) {
    removeTmpDB(tmp);
    return r;
  }
  preserveModTime(dest, t);
  return {};
}

std::string wrapped(std::string_view what, const Error& e) { return std::string(what) + e.message; }

}  // namespace

// Tries the ways in order, each writing the same temporary path, and commits the first that
// succeeds. `t` becomes the file's modification time; a zero `t` leaves the time of writing.
Status snapshotSQLiteDB(const agent::Ctx& ctx, const std::string& source, const std::string& dest, timespec t) {
  if (auto made = mkdirOwner(config::DirOf(dest)); !made) return made;
  const std::string tmp = dest + ".tmp." + randomHex();
  using way = Status (*)(const agent::Ctx&, const std::string&, const std::string&);
  const std::pair<int, way> ways[] = {{1, runBackup}, {2, runVacuumInto}};
  for (const auto& [bit, run] : ways) {
    if (skipWays.load() & bit) continue;
    if (run(ctx, source, tmp)) return commitTmp(tmp, dest, t);
    // The next way needs a free path: VACUUM INTO refuses a file that already has content.
    removeTmpDB(tmp);
  }
  // The last way: the file itself, kept only when SQLite finds it sound.
  struct stat st {};
  if (!lstatOf(source, st)) return Fail(Error::FromErrno("lstat " + source, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kInvalid, "source is not a regular file");
  if (auto c = copyRegularFile(source, tmp, t); !c) {
    removeTmpDB(tmp);
    return c;
  }
  if (auto q = quickCheck(tmp); !q) {
    removeTmpDB(tmp);
    return q;
  }
  return commitTmp(tmp, dest, t);
}

// Fills a hidden sibling folder and renames it to `to`, so a half-copied folder never carries the
// final name. `id` serves only to name the sibling.
Status copyBrainDirAtomic(const std::string& from, const std::string& to, const std::string& id, timespec t) {
  const std::string parent = config::DirOf(to);
  if (auto made = mkdirOwner(parent); !made) return made;
  const std::string tmp = parent + "/.clone-" + id + "-" + randomHex();
  if (::mkdir(tmp.c_str(), 0700) != 0) return Fail(Error::FromErrno("mkdir " + tmp, errno));
  bool committed = false;
  // Removes the temporary folder on every return before `committed` is set, including the one
  // where another copy already holds the name.
  struct guard {
    const std::string& dir;
    bool& committed;
    ~guard() {
      if (!committed) removeQuietly(dir);
    }
  } g{tmp, committed};
  Status top;
  copyDirSafe(from, tmp, 0, top);
  if (!top) return top;
  const std::string rel = "/.system_generated/logs/transcript_full.jsonl";
  struct stat src {};
  // copyDirSafe leaves out failed files silently, so the transcript is checked by itself. If the
  // source has one as a regular file, the copy must have it with content; a source without one
  // passes.
  if (lstatOf(from + rel, src) && S_ISREG(src.st_mode)) {
    if (!regularNonEmpty(tmp + rel)) return Fail(Code::kIO, "未能复制会话主记录 transcript_full.jsonl");
    preserveModTime(tmp + rel, modTime(src));
    preserveModTime(tmp + "/.system_generated/logs", modTime(src));
  }
  preserveModTime(tmp, t);
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    // Saved at once, because the lstat inside exists() can overwrite errno.
    const int e = errno;
    if (!exists(to)) return Fail(Error::FromErrno("rename " + tmp, e));
    return {};  // another copy got there first
  }
  committed = true;
  preserveModTime(to, t);
  return {};
}

// Copies from home `S` to home `I`. Every step first checks whether its destination exists, which
// makes the function repeatable after a failure. `fallback` dates the database when its own time
// is zero, and the annotation when the source gives no time.
Status cloneExternalSession(const agent::Ctx& ctx, const std::string& S, const std::string& I, const std::string& id,
                            bool customTitle, const std::string& title, timespec fallback) {
  // Until the last item is in place the isolated home does not hold the
  // session, so an open after a failure copies what is still missing.
  const std::string marker = cloneMarker(I, id);
  if (auto made = mkdirOwner(config::DirOf(marker)); !made) return made;
  if (auto w = config::WriteFile(marker, "cloning\n"); !w) return w;

  const std::string dbSrc = S + "/conversations/" + id + ".db", dbDst = I + "/conversations/" + id + ".db";
  struct stat st {};
  if (!exists(dbDst) && lstatOf(dbSrc, st) && S_ISREG(st.st_mode)) {
    const timespec t = zeroTime(modTime(st)) ? fallback : modTime(st);
    if (auto s = snapshotSQLiteDB(ctx, dbSrc, dbDst, t); !s)
      return Fail(s.error().code, wrapped("克隆会话数据库失败：", s.error()));
  }
  const std::string pbSrc = S + "/conversations/" + id + ".pb", pbDst = I + "/conversations/" + id + ".pb";
  // A failure here is dropped, so the clone goes on without this file.
  if (!exists(pbDst) && regularNoLink(pbSrc)) (void)copyFileAtomic(pbSrc, pbDst);

  const std::string brainSrc = S + "/brain/" + id, brainDst = I + "/brain/" + id;
  if (!exists(brainDst) && lstatOf(brainSrc, st) && S_ISDIR(st.st_mode))
    if (auto c = copyBrainDirAtomic(brainSrc, brainDst, id, modTime(st)); !c)
      return Fail(c.error().code, wrapped("克隆会话记录目录失败：", c.error()));

  // The list is read from the source, so a repeated clone still finds subagents that were not
  // copied before. A file `<id>.json` names a folder under brain; names that are no session id,
  // and the session's own id, are skipped. Failed subagent copies do not fail the clone.
  if (DIR* d = ::opendir((brainSrc + "/.system_generated/subagents").c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(".") || !name.ends_with(".json")) continue;
      const std::string sub = name.substr(0, name.size() - 5);
      if (!ValidSessionID(sub) || AsciiLower(sub) == AsciiLower(id)) continue;
      struct stat ss {};
      if (!exists(I + "/brain/" + sub) && lstatOf(S + "/brain/" + sub, ss) && S_ISDIR(ss.st_mode))
        (void)copyBrainDirAtomic(S + "/brain/" + sub, I + "/brain/" + sub, sub, modTime(ss));
    }
    ::closedir(d);
  }

  const std::string annSrc = S + "/annotations/" + id + ".pbtxt", annDst = I + "/annotations/" + id + ".pbtxt";
  if (!exists(annDst)) {
    std::optional<std::string> text;
    timespec t = fallback;
    if (lstatOf(annSrc, st) && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kAnnotationMax) {
      if (!zeroTime(modTime(st))) t = modTime(st);
      if (Result<std::string> r = config::ReadFile(annSrc)) text = std::move(*r);
    }
    // With no text, an annotation is made from the title alone. With text, the title is replaced
    // only if the caller chose it or the text has none; otherwise the source's text is written
    // unchanged.
    if (!text && !title.empty()) text = upsertAnnotationTitle("", title);
    else if (text && !title.empty() && (customTitle || parseAnnotationTitle(*text).empty()))
      text = upsertAnnotationTitle(*text, title);
    if (text) {
      if (auto made = mkdirOwner(I + "/annotations"); !made)
        return Fail(made.error().code, wrapped("创建会话标注目录失败：", made.error()));
      if (auto w = config::WriteFile(annDst, *text); !w)
        return Fail(w.error().code, wrapped("写入会话标注失败：", w.error()));
      preserveModTime(annDst, t);
    }
  }
  // Reached only when the steps that can fail the clone have succeeded. A marker that is already
  // gone is no error.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("unlink " + marker, errno));
  return {};
}

Status PrepareImport(const agent::Ctx& ctx, std::string_view raw) {
  const std::string id(jsx::Trim(raw));
  if (!ValidSessionID(id)) return Fail(Code::kInvalid, "会话编号格式不正确");
  Result<std::vector<discoveredCandidate>> found = discoverCandidates(ctx);
  if (!found) return Fail(found.error());
  for (const discoveredCandidate& c : *found)
    if (AsciiEqualFold(c.session.Session, id)) return {};
  return Fail(Code::kNotFound, "所选会话不在本机可导入历史清单中");
}

// Returns success without copying when discovery does not list the session, unlike PrepareImport,
// which answers kNotFound. The lock is held through the whole copy, so a second caller for the
// same session waits and then finds it in place.
Status EnsureIsolatedClone(const agent::Ctx& ctx, std::string_view raw, std::string_view given, bool customTitle) {
  const std::string id(jsx::Trim(raw));
  if (!ValidSessionID(id)) return Fail(Code::kInvalid, "会话编号格式不正确");
  std::lock_guard lock(cloneMu());
  if (hasRunnableSessionInHome(IsolatedHome(), id) || hasRunnableSessionInHome(Home(), id)) return {};
  Result<std::vector<discoveredCandidate>> found = discoverCandidates(ctx);
  if (!found) return Fail(found.error());
  // Points into `found`, which stays alive until the function returns.
  const discoveredCandidate* c = nullptr;
  for (const discoveredCandidate& x : *found)
    if (AsciiEqualFold(x.session.Session, id)) {
      c = &x;
      break;
    }
  if (!c || c->session.Source.empty()) return {};
  const std::string I = IsolatedHome().empty() ? "" : config::CleanPath(IsolatedHome());
  const std::string S = c->sourceHome.empty() ? "" : config::CleanPath(c->sourceHome);
  // Equal keys mean that the source is the isolated home itself, so there is nothing to copy.
  if (I.empty() || S.empty() || pathDedupKey(I) == pathDedupKey(S)) return {};

  std::string title = NormalizeTitle(c->session.Title);
  const std::string named = NormalizeTitle(given);
  // A custom title wins unless it normalizes to nothing. Otherwise discovery's title stands and
  // the caller's fills in only when that one is empty.
  if (customTitle) {
    if (!named.empty()) title = named;
  } else if (title.empty()) {
    title = std::string(given);
  }

  // The transcript's time comes first, then discovery's UpdatedAt in milliseconds: 1700000000123
  // gives 1700000000 s and 123000000 ns. With neither it stays zero, which preserveModTime
  // ignores.
  timespec fallback{};
  struct stat st {};
  const std::string transcript = S + "/brain/" + c->session.Session + "/.system_generated/logs/transcript_full.jsonl";
  if (lstatOf(transcript, st) && S_ISREG(st.st_mode)) {
    fallback = modTime(st);
  } else if (c->session.UpdatedAt > 0) {
    const auto ms = static_cast<int64_t>(c->session.UpdatedAt);
    fallback = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
  }
  return cloneExternalSession(ctx, S, I, c->session.Session, customTitle, title, fallback);
}

void SetSnapshotWaysForTesting(int skip) { skipWays = skip; }

}  // namespace vesk::agy
