/*
 * Creates and opens the index file, decides whether this instance may write it, and finds the
 * transcripts that belong in it. `Index::New` only stores settings; the file is first touched by
 * `Impl::open`, which `readyLocked` calls and whose answer it reuses for a while once `loadLocked`
 * has filled `known`. The `root` stored in the meta table names the owner: an instance with
 * another root may read the file but not write it. `ProjectDirs` supplies session files, and it
 * compares folders through `resolvePath`, so symbolic links do not split one folder into two.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/files.h"
#include "jsx/jsx.h"
#include "talkindex/impl.h"

namespace vesk::talkindex {

namespace {

// `open` runs the first entry alone before it looks for the schema key, so meta must stay first.
// talk_fts keeps no copy of the text (content='talk'), so the triggers must mirror each insert and
// delete; the delete needs the old text to find its terms. No trigger handles UPDATE: a changed
// text has to be deleted and inserted again.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);",
    "CREATE TABLE IF NOT EXISTS src(id INTEGER PRIMARY KEY, sid TEXT UNIQUE, path TEXT, size "
    "INTEGER, done INTEGER, lines INTEGER,\n  head TEXT, rules INTEGER, updated REAL, writer TEXT);",
    "CREATE TABLE IF NOT EXISTS talk(id INTEGER PRIMARY KEY, src INTEGER, off INTEGER, line "
    "INTEGER, ts TEXT, kind TEXT,\n  peer TEXT, agent TEXT, uuid TEXT, text TEXT);",
    "CREATE INDEX IF NOT EXISTS talk_src ON talk(src, off);",
    "CREATE VIRTUAL TABLE IF NOT EXISTS talk_fts USING fts5(text, content='talk', "
    "content_rowid='id', tokenize='trigram');",
    "CREATE TRIGGER IF NOT EXISTS talk_ai AFTER INSERT ON talk BEGIN INSERT INTO talk_fts(rowid, "
    "text) VALUES (new.id, new.text); END;",
    "CREATE TRIGGER IF NOT EXISTS talk_ad AFTER DELETE ON talk BEGIN INSERT INTO talk_fts(talk_fts, "
    "rowid, text) VALUES('delete', old.id, old.text); END;",
};

// The last two characters of every row, for terms shorter than a trigram:
// the trigram table holds every place such a term starts except the last
// two. Files made before it get it filled once, by their owner.
constexpr std::string_view kTails[] = {
    "CREATE TABLE IF NOT EXISTS talk_tail(id INTEGER PRIMARY KEY, a TEXT COLLATE NOCASE, b TEXT "
    "COLLATE NOCASE);",
    "CREATE INDEX IF NOT EXISTS talk_tail_ab ON talk_tail(a, b);",
    "CREATE INDEX IF NOT EXISTS talk_tail_b ON talk_tail(b);",
    "CREATE TRIGGER IF NOT EXISTS talk_ti AFTER INSERT ON talk BEGIN INSERT INTO talk_tail(id, a, b) "
    "VALUES (new.id, substr(new.text, -2, 1), substr(new.text, -1, 1)); END;",
    "CREATE TRIGGER IF NOT EXISTS talk_td AFTER DELETE ON talk BEGIN DELETE FROM talk_tail WHERE id "
    "= old.id; END;",
};

Result<bool> hasTails(Conn& c) {
  Stmt has = TRY(c.Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'talk_tail';"));
  return TRY(has.Next()) && has.ColInt(0) > 0;
}

// Inside a write transaction.
Status addTailsLocked(Conn& c) {
  // The table's existence stands for "already filled", so creating and filling must share one
  // transaction; filling twice would collide on the primary key. The text "abcd" has the trigrams
  // "abc" and "bcd", and its row gets a = "c" and b = "d". A text of one character gets an empty
  // `a`.
  if (TRY(hasTails(c))) return {};
  for (std::string_view s : kTails) TRY(c.Exec(s));
  return c.Exec("INSERT INTO talk_tail(id, a, b) SELECT id, substr(text, -2, 1), substr(text, -1, 1) "
                "FROM talk;");
}

Status addTails(Conn& c) {
  // IMMEDIATE takes the write lock before the check in `addTailsLocked`, so two processes cannot
  // both find the table missing. A failure on the way returns with the transaction open, and
  // `~Conn` rolls it back.
  TRY(c.Exec("BEGIN IMMEDIATE;"));
  TRY(addTailsLocked(c));
  return c.Exec("COMMIT;");
}

constexpr std::string_view kMetaQuery = "SELECT k, v FROM meta WHERE k IN ('schema', 'root');";

using Pairs = std::vector<std::pair<std::string, std::string>>;

Result<Pairs> readMeta(Conn& c) {
  Stmt st = TRY(c.Prepare(kMetaQuery));
  Pairs out;
  while (TRY(st.Next())) out.emplace_back(st.ColText(0), st.ColText(1));
  return out;
}

// Schema "1" opens; the answer is whether this instance owns the file.
Result<bool> decide(const Pairs& pairs, const std::string& root) {
  std::optional<std::string> schema, stored;
  // kMetaQuery returns just the keys 'schema' and 'root', so a key that is not 'schema' is the
  // root. Another key in that query would overwrite `stored`.
  for (const auto& [k, v] : pairs) (k == "schema" ? schema : stored) = v;
  if (schema != "1") return Fail(ErrUnavailable());
  // With no stored root the comparison is false: the file opens, but is not owned.
  return stored == root;
}

std::vector<std::string> sortedNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // readdir gives no fixed order; sorting makes the choice between equal-sized duplicates in
  // `Scan` repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  if (s.empty() || s.back() != '/') s += '/';
  s += b;
  return s;
}

// Sessions stored exactly two levels deep, as root/folder/sid.jsonl. The root is asked from
// `rootFn_` at each call, so it may change while the source lives.
class ProjectDirs final : public FileSource {
 public:
  ProjectDirs(std::function<std::string()> rootFn, std::string format)
      : rootFn_(std::move(rootFn)), format_(FormatName(DialectOf(format))) {}

  std::string Format() const override { return format_; }

  bool Owns(const std::string& path) const override {
    const std::string root = rootOf();
    if (root.empty()) return false;
    // "/r/p/s.jsonl" belongs to the root "/r", while "/r/p/q/s.jsonl" does not, as its second
    // parent is "/r/p". The file need not exist, because `resolvePath` copes with missing ends.
    return resolvePath(config::DirOf(config::DirOf(path))) == resolvePath(root);
  }

  ScanResult Scan(const Ctx&) override {
    ScanResult out;
    const std::string root = rootOf();
    if (root.empty()) return out;
    DIR* d = ::opendir(root.c_str());
    // Returning here leaves `prefixes` empty, so a root that could not be listed is not reported
    // as scanned.
    if (!d) return out;
    std::vector<std::string> subs = sortedNames(d);
    ::closedir(d);
    for (const std::string& sub : subs) {
      const std::string dir = joinPath(root, sub);
      struct stat st;
      // stat follows symbolic links, so a linked folder is scanned too.
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      DIR* sd = ::opendir(dir.c_str());
      if (!sd) {
        // Not readable is not empty: its sessions stay in the index.
        out.unscanned.push_back(NormalizedPrefix(dir));
        continue;
      }
      std::vector<std::string> files = sortedNames(sd);
      ::closedir(sd);
      for (const std::string& name : files) {
        if (!name.ends_with(".jsonl")) continue;
        std::string sid = name.substr(0, name.size() - 6);
        if (!validSid(sid)) continue;
        const std::string file = joinPath(dir, name);
        struct stat fs;
        if (::stat(file.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
        auto it = out.entries.find(sid);
        // One session may lie in several folders; the largest file wins. With 300 bytes in "a" and
        // 500 in "b" the entry of "b" replaces the first; at equal size "a" stays.
        if (it != out.entries.end() && it->second.Size >= fs.st_size) continue;
        FileEntry e{.Path = file,
                    .Size = fs.st_size,
                    .Mod = std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds(fs.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(fs.st_mtim.tv_nsec))),
                    .Format = format_};
        out.entries[sid] = std::move(e);
      }
    }
    out.prefixes.push_back(NormalizedPrefix(root));
    return out;
  }

 private:
  // A missing function or a blank answer gives an empty root, with which `Owns` is false and
  // `Scan` finds nothing.
  std::string rootOf() const { return std::string(jsx::Trim(rootFn_ ? rootFn_() : "")); }

  std::function<std::string()> rootFn_;
  std::string format_;
};

}  // namespace

bool validSid(std::string_view sid) {
  if (sid.size() < 8 || sid.size() > 64) return false;
  for (char c : sid) {
    // Neither '.' nor '/' passes, so an id used as a file name cannot lead to another folder.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

double nowSeconds() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

// Reads columns by position: the query must select sid, id, path, size, done, lines, head, rules,
// updated in this order, with sid before id. Rows go through `Next`, so they count against the
// result cap.
Result<std::vector<SrcRecord>> readSrc(Stmt& st) {
  std::vector<SrcRecord> out;
  while (TRY(st.Next())) {
    out.push_back(SrcRecord{.ID = st.ColInt(1),
                            .Sid = st.ColText(0),
                            .Path = st.ColText(2),
                            .Size = st.ColInt(3),
                            .Done = st.ColInt(4),
                            .Lines = st.ColInt(5),
                            .Head = st.ColText(6),
                            .Rules = st.ColInt(7),
                            .Updated = st.ColReal(8)});
  }
  return out;
}

std::string resolvePath(std::string_view path) {
  std::string clean = config::CleanPath(path);
  std::vector<std::string> tail;
  std::string cur = clean;
  for (;;) {
    // realpath fails for a path that does not exist, so the loop climbs to the nearest parent that
    // does and then appends the missing names, last found first. If /link points to /data and
    // "new" is missing, "/link/new/a.jsonl" becomes "/data/new/a.jsonl".
    if (char* real = ::realpath(cur.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = joinPath(out, *it);
      return out;
    }
    std::string up = config::DirOf(cur);
    // A path that is its own parent ends the climb; the cleaned input is the answer then.
    if (up == cur) return clean;
    tail.emplace_back(config::BaseOf(cur));
    cur = up;
  }
}

std::string NormalizedPrefix(std::string_view folder) {
  std::string p = resolvePath(folder);
  // The closing slash keeps "/r/a" from matching "/r/ab" as a prefix.
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::shared_ptr<FileSource> ProjectDirSource(std::function<std::string()> rootFn,
                                             std::string format) {
  return std::make_shared<ProjectDirs>(std::move(rootFn), std::move(format));
}

// --- Index ------------------------------------------------------------------

std::unique_ptr<Index> Index::New(std::string db, std::string root,
                                  std::vector<std::shared_ptr<FileSource>> sources,
                                  std::vector<std::shared_ptr<ItemSource>> itemSources,
                                  Tuning tuning) {
  std::unique_ptr<Index> x(new Index());
  x->db_ = db.empty() ? Path() : std::move(db);
  x->impl_ = std::make_unique<Impl>();
  x->impl_->self = x.get();
  x->impl_->root = std::move(root);
  x->impl_->sources = std::move(sources);
  x->impl_->itemSources = std::move(itemSources);
  x->impl_->tuning = tuning;
  // Shared, because a `Conn` in use holds the pool too and may end after the index.
  x->impl_->readers = std::make_shared<Readers>(x->db_);
  return x;
}

Index::~Index() = default;

// True means owned and writable, false readable but owned by another root, and an error unusable.
// A file that already has its meta rows is judged through a read-only connection, and is written
// only when its owner must add talk_tail. An absent or empty file, or one whose meta rows could
// not be read, goes on to the creation steps, which can be repeated over existing tables.
Result<bool> Index::Impl::open(const Ctx& ctx) {
  const std::string& db = self->db_;
  if (db.empty()) return Fail(ErrUnavailable());
  struct stat st;
  if (::stat(db.c_str(), &st) == 0 && st.st_size > 0) {
    std::optional<Result<bool>> owned;
    bool tails = true;
    if (auto c = Conn::Open(ctx, db, Access::kRead)) {
      if (auto pairs = readMeta(*c); pairs && !pairs->empty()) {
        owned = decide(*pairs, root);
        auto has = hasTails(*c);
        tails = has && *has;
      }
    }
    if (owned) {
      // `*owned` tests for an error and `**owned` is the answer itself. `tails` is also false when
      // the lookup failed, which does no harm, since `addTailsLocked` looks again.
      if (*owned && **owned && !tails) {
        Conn w = TRY(Conn::Open(ctx, db, Access::kWrite));
        TRY(addTails(w));
      }
      return *owned;
    }
  }
  const std::string dir = config::DirOf(db);
  TRY(config::MakeDirs(dir));
  (void)config::ProtectPath(dir);
  // `Conn::Open` does not create files, so an empty one is made here, readable by its user alone.
  // Without O_TRUNC existing contents stay. A failure shows up in the `Conn::Open` below.
  int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  (void)config::ProtectPath(db);

  Conn c = TRY(Conn::Open(ctx, db, Access::kWrite));
  // The journal mode cannot be switched to WAL inside a transaction, so this precedes BEGIN.
  TRY(c.Exec("PRAGMA journal_mode=WAL;"));
  TRY(c.Exec("BEGIN IMMEDIATE;"));
  // Of two instances starting together, the second waits at BEGIN IMMEDIATE, then finds the schema
  // key and leaves the first one's root in place.
  TRY(c.Exec(kSchema[0]));
  bool fresh = false;
  {
    Stmt q = TRY(c.Prepare("SELECT NOT EXISTS (SELECT 1 FROM meta WHERE k='schema');"));
    if (TRY(q.Next())) fresh = q.ColInt(0) != 0;
  }
  for (std::string_view s : kSchema) TRY(c.Exec(s));
  TRY(addTailsLocked(c));
  if (fresh) {
    Stmt ins = TRY(c.Prepare("INSERT INTO meta(k, v) VALUES ('schema', '1'), ('root', ?);"));
    ins.Text(root);
    TRY(ins.Run());
    // Terms wait in memory for up to 16 MB before they become a segment
    // (1 MB by default): a large transcript makes fewer segments to merge.
    TRY(c.Exec("INSERT INTO talk_fts(talk_fts, rank) VALUES('hashsize', 16777216);"));
  }
  TRY(c.Exec("COMMIT;"));
  // Read back rather than assumed: when another instance was first, the stored root is its own.
  Pairs pairs = TRY(readMeta(c));
  return decide(pairs, root);
}

bool Index::Impl::readyLocked(const Ctx& ctx) {
  const auto now = std::chrono::steady_clock::now();
  // After an opening at second 100, a call at 159 reuses the answer and one at 160 opens again.
  // Until `loadLocked` has succeeded, each call opens.
  if (loaded && now - opened < std::chrono::seconds(60)) return writable;
  Result<bool> r = open(ctx);
  if (!r) {
    // `opened` keeps its old value, so a failure is not remembered and the next call past the
    // minute tries again.
    self->usable_ = false;
    writable = false;
    return false;
  }
  self->usable_ = true;
  writable = *r;
  opened = now;
  return writable;
}

Status Index::Impl::loadLocked(const Ctx& ctx) {
  Conn c = TRY(Conn::Open(ctx, self->db_, Access::kRead));
  Stmt st = TRY(c.Prepare(
      "SELECT sid, id, path, size, done, lines, head, rules, updated FROM src;"));
  std::vector<SrcRecord> recs = TRY(readSrc(st));
  // Cleared only after every row was read, so a failed load leaves the former records in place.
  known.clear();
  for (SrcRecord& r : recs) {
    std::string sid = r.Sid;
    known[sid] = std::move(r);
  }
  loaded = true;
  return {};
}

std::optional<Dialect> Index::Impl::sourceFormat(const std::string& path) const {
  for (const auto& s : sources) {
    // The first source that owns the path decides, so the order of `sources` matters if two
    // overlap.
    if (s->Owns(path)) return DialectOf(s->Format());
  }
  return std::nullopt;
}

}  // namespace vesk::talkindex
