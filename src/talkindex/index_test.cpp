/*
 * Exercises a session index end to end: tests write transcripts into a temporary folder, run a
 * pass over them, and check what ended up in the SQLite file. Most stored state is read back
 * through a fresh read connection, not through the index under test, so an assertion rests on
 * committed rows. A test may replace its index object over the same file to act as a restart, or
 * edit the file with raw SQL to stand in for another writer. Later tests cover queries, the
 * connection layer, path rules and term splitting, and the last fixture compares Search with a
 * plain grouping statement over generated rows.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talkindex/db.h"
#include "talkindex/impl.h"
#include "talkindex/talkindex.h"
#include "talkindex/testutil.h"
#include "testkit/testkit.h"

namespace vesk::talkindex {
namespace {

using testing::ReplyLine;
using testing::UserLine;
using testkit::TempDir;
using ::testing::ElementsAre;

const Ctx kBg = Ctx::Background();
// Session ids double as file names, since file() puts them before ".jsonl". The helpers also
// splice them into SQL unescaped, so they must not contain a quote.
constexpr const char* kSid = "aaaaaaaa-1111";
constexpr const char* kSid2 = "bbbbbbbb-2222";

// Runs one read query on the index file and returns its first column.
std::vector<std::string> column(const std::string& db, std::string_view sql) {
  auto c = Conn::Open(kBg, db, Access::kRead);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  // gtest's ASSERT macros need a void function, so this helper records a failure with EXPECT and
  // leaves by hand before the empty result is dereferenced.
  if (!c) return {};
  auto st = c->Prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  if (!st) return {};
  std::vector<std::string> out;
  while (true) {
    auto r = st->Next();
    // A failed step ends the loop just like the end of the rows, so a query that breaks midway
    // shows up as a short or empty list.
    if (!r || !*r) break;
    out.push_back(st->ColText(0));
  }
  return out;
}

// The file must already exist, because a write connection does not create one. A failed ASSERT
// here ends the helper, not the calling test, which carries on.
void exec(const std::string& db, std::string_view sql) {
  auto c = Conn::Open(kBg, db, Access::kWrite);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec(sql)) << sql;
}

// Gives each test its own folder and an index over "projects" inside it. Tests that need a
// scripted source replace index_ after SetUp.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  // Builds a new index over the same database path, so calling it in mid-test keeps the stored
  // rows and drops whatever the old object held in memory. The new object is constructed before
  // the assignment destroys the old one.
  void make(Tuning tuning) {
    index_ = Index::New(db(), root(), {ProjectDirSource([this] { return root(); }, "claude")}, {},
                        tuning);
  }
  std::string root() const { return dir_.Path("projects"); }
  std::string db() const { return dir_.Path("data/brovane/index.sqlite"); }
  // The result is relative to the temporary folder, as Write and Append take it. Wrap it in
  // dir_.Path where an absolute path is needed, as for Follow.
  std::string file(std::string_view proj, std::string_view sid) const {
    return fmt::format("projects/{}/{}.jsonl", proj, sid);
  }
  void full() {
    Status s = index_->Full(kBg);
    ASSERT_TRUE(s) << s.error().message;
  }
  // Ordering by off gives file order whatever order the rows were inserted in. An unknown sid
  // makes the subquery NULL, which equals nothing, so the list comes back empty.
  std::vector<std::string> texts(std::string_view sid) {
    return column(db(), fmt::format("SELECT text FROM talk WHERE src = (SELECT id FROM src WHERE sid = '{}') ORDER BY off;", sid));
  }
  std::string srcField(std::string_view field, std::string_view sid = kSid) {
    auto v = column(db(), fmt::format("SELECT {} FROM src WHERE sid = '{}';", field, sid));
    // The marker tells a missing row from a column that holds an empty string.
    return v.empty() ? "<none>" : v[0];
  }

  // Declared before index_ so that it is destroyed after it: the index is gone before its folder
  // is.
  TempDir dir_;
  std::unique_ptr<Index> index_;
};

TEST_F(IndexTest, NewFileIsPrivateWalAndOwned) {
  dir_.Write(file("p1", kSid), UserLine("hello world", "u1"));
  full();
  EXPECT_TRUE(index_->Usable());
  struct stat st;
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type: owner read and write for the
  // file, and 0700 for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Path("data/brovane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(column(db(), "PRAGMA journal_mode;"), ElementsAre("wal"));
  // Sorting by key puts the root ahead of the "1". OtherRootSchemaAndOff depends on this table,
  // once through a different root and once through a changed schema value.
  EXPECT_THAT(column(db(), "SELECT v FROM meta ORDER BY k;"), ElementsAre(root(), "1"));
  EXPECT_THAT(texts(kSid), ElementsAre("hello world"));
  EXPECT_TRUE(index_->Has(kBg, kSid));
  EXPECT_FALSE(index_->Has(kBg, kSid2));
}

// Follows one file through three states. The done field is the byte just past the last complete
// line, where reading resumes, while size is the length last seen, so the two differ exactly while
// a line is unfinished.
TEST_F(IndexTest, GrowPartialLineAndTruncate) {
  const std::string a = UserLine("one", "u1"), b = ReplyLine("two", "u2");
  dir_.Write(file("p1", kSid), a);
  full();
  const std::string path = dir_.Path(file("p1", kSid));

  // A partial line is neither counted nor indexed; the size still advances.
  dir_.Append(file("p1", kSid), b.substr(0, 10));
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, path}}));
  EXPECT_THAT(texts(kSid), ElementsAre("one"));
  EXPECT_EQ(srcField("done"), std::to_string(a.size()));
  EXPECT_EQ(srcField("size"), std::to_string(a.size() + 10));
  EXPECT_EQ(srcField("lines"), "1");

  // Once finished, only the new line is inserted, with its line number.
  dir_.Append(file("p1", kSid), b.substr(10));
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, path}}));
  EXPECT_THAT(texts(kSid), ElementsAre("one", "two"));
  EXPECT_THAT(column(db(), "SELECT line FROM talk ORDER BY off;"), ElementsAre("1", "2"));
  EXPECT_EQ(srcField("done"), std::to_string(a.size() + b.size()));
  // The stored head has to match Head computed over the same number of bytes as done, so it must
  // be renewed whenever done moves.
  EXPECT_EQ(srcField("head"), Head(path, static_cast<int64_t>(a.size() + b.size())));

  // A truncated file is read again from the start in one transaction.
  dir_.Write(file("p1", kSid), UserLine("fresh", "u9"));
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, path}}));
  EXPECT_THAT(texts(kSid), ElementsAre("fresh"));
  EXPECT_EQ(srcField("lines"), "1");
}

// A change larger than one batch is indexed whole by the one follow.
TEST_F(IndexTest, FollowReadsOnPastOneBatch) {
  dir_.Write(file("p1", kSid), UserLine("first", "u0"));
  // Even at 14 bytes a line, the 300 lines appended below come to 4200 bytes, more than one batch
  // of 4096, so a single Follow has to go round more than once.
  make({.batchBytes = 4096, .batchText = 1 << 20, .minBatchBytes = 1024});
  full();
  std::string more;
  for (int i = 1; i <= 300; ++i) more += UserLine(fmt::format("row {}", i), fmt::format("u{}", i));
  dir_.Append(file("p1", kSid), more);
  const std::string path = dir_.Path(file("p1", kSid));
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, path}}));
  // The first line from the full pass plus the 300 appended ones. Comparing done with the file
  // size then shows that no tail was left for a later pass.
  EXPECT_EQ(texts(kSid).size(), 301u);
  EXPECT_EQ(srcField("lines"), "301");
  EXPECT_EQ(srcField("done"), std::to_string(std::filesystem::file_size(path)));
}

// Duplicates are judged by uuid, not by text. "one again" differs from "one" but carries the
// stored u1 and is dropped, while u2 on the next line still goes in.
TEST_F(IndexTest, StoredUuidsAreNotInsertedTwice) {
  const std::string a = UserLine("one", "u1");
  dir_.Write(file("p1", kSid), a);
  full();
  dir_.Append(file("p1", kSid), UserLine("one again", "u1") + ReplyLine("two", "u2"));
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, dir_.Path(file("p1", kSid))}}));
  EXPECT_THAT(texts(kSid), ElementsAre("one", "two"));
}

TEST_F(IndexTest, MoveChangesOnlyThePath) {
  dir_.Write(file("p1", kSid), UserLine("moving", "u1"));
  full();
  // Row ids reveal a rewrite that the texts would hide: deleting and reinserting the same line
  // could give it another id.
  const std::string ids = column(db(), "SELECT group_concat(id) FROM talk;")[0];
  // A rename does not create the target's parent folder.
  std::filesystem::create_directories(dir_.Path("projects/p2"));
  std::filesystem::rename(dir_.Path(file("p1", kSid)), dir_.Path(file("p2", kSid)));
  full();
  EXPECT_EQ(srcField("path"), dir_.Path(file("p2", kSid)));
  EXPECT_EQ(column(db(), "SELECT group_concat(id) FROM talk;")[0], ids);

  // The same size with other content under the same path changes nothing.
  dir_.Write(file("p2", kSid), UserLine("MOVING", "u1"));
  full();
  EXPECT_THAT(texts(kSid), ElementsAre("moving"));
}

// The file itself stays unchanged through the loop, so the stored rules number and its age alone
// decide. An older number is rebuilt at once; a newer one is left alone after an hour and rebuilt
// after two days.
TEST_F(IndexTest, RulesVersionDecidesRebuilds) {
  dir_.Write(file("p1", kSid), UserLine("text", "u1"));
  full();
  struct Case {
    int rules;
    double age;
    bool rebuilt;
  } cases[] = {// 2 is the version every writer of the index uses
               {2, 0, false},
               {1, 0, true},
               {3, 3600, false},
               {3, 2 * 86400, true}};
  for (const Case& c : cases) {
    // With the talk rows deleted, a rebuild shows as one text coming back and a skipped session as
    // none. Each case sets both fields again, so the cases do not depend on each other.
    exec(db(), fmt::format("DELETE FROM talk; UPDATE src SET rules = {}, updated = {};", c.rules,
                           nowSeconds() - c.age));
    make({});
    full();
    EXPECT_EQ(texts(kSid).size(), c.rebuilt ? 1u : 0u) << c.rules << " " << c.age;
    EXPECT_EQ(srcField("rules"), std::to_string(c.rebuilt ? 2 : c.rules));
  }
}

// A file source that offers exactly what it is told.
class ListSource final : public FileSource {
 public:
  // Scan returns a copy, so a test can change this between passes through the shared pointer it
  // keeps and the next pass sees the new list.
  ScanResult next;
  std::string Format() const override { return "claude"; }
  bool Owns(const std::string&) const override { return true; }
  ScanResult Scan(const Ctx&) override { return next; }
};

// Describes a file as a scan would. The age counts hours back from now, so 0 is the newest and 5
// sorts behind it.
FileEntry entryOf(const std::string& path, int age) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {.Path = path,
          .Size = st.st_size,
          .Mod = std::chrono::system_clock::now() - std::chrono::hours(age)};
}

// A missing file counts as deleted only if the scan covered its place. The file of kSid2 was under
// the scanned root, so its session goes; the scan says nothing about "/elsewhere".
TEST_F(IndexTest, GoneAndOutsideSessions) {
  dir_.Write(file("p1", kSid), UserLine("keep", "u1"));
  dir_.Write(file("p2", kSid2), UserLine("drop", "u2"));
  full();
  // A session whose file lies outside every scanned folder stays.
  exec(db(), "INSERT INTO src(sid, path, size, done, lines, head, rules, updated, writer) VALUES "
             "('dddddddd-4444', '/elsewhere/x.jsonl', 1, 1, 1, '', 3, 0, 'vesk');");
  std::filesystem::remove(dir_.Path(file("p2", kSid2)));
  make({});
  full();
  EXPECT_THAT(column(db(), "SELECT sid FROM src ORDER BY sid;"), ElementsAre(kSid, "dddddddd-4444"));
}

// Checks that a folder that failed to list is not mistaken for an emptied one. The prefix still
// covers the whole root, and unscanned takes p2 back out of it, which protects the session there
// from pruning.
TEST_F(IndexTest, UnreadableFolderIsNotEmpty) {
  auto src = std::make_shared<ListSource>();
  index_ = Index::New(db(), root(), {src}, {});
  const std::string a = dir_.Write(file("p1", kSid), UserLine("kept", "u1"));
  const std::string b = dir_.Write(file("p2", kSid2), UserLine("locked", "u2"));
  src->next = {.entries = {{kSid, entryOf(a, 0)}, {kSid2, entryOf(b, 0)}},
               .prefixes = {NormalizedPrefix(root())}};
  full();
  // The second folder could not be read this time: its session stays.
  src->next = {.entries = {{kSid, entryOf(a, 0)}},
               .prefixes = {NormalizedPrefix(root())},
               .unscanned = {NormalizedPrefix(dir_.Path("projects/p2"))}};
  full();
  EXPECT_THAT(texts(kSid2), ElementsAre("locked"));
  // With the exception lifted, the same entry list now means that the file is gone, and the
  // session is pruned.
  src->next.unscanned.clear();
  full();
  EXPECT_EQ(srcField("sid", kSid2), "<none>");

  if (::geteuid() == 0) return;  // root reads every folder
  // So far unscanned was filled in by hand. Here the real folder scanner has to report a folder it
  // may not open.
  ASSERT_EQ(::chmod(dir_.Path("projects/p2").c_str(), 0), 0);
  ScanResult s = ProjectDirSource([this] { return root(); }, "claude")->Scan(kBg);
  EXPECT_THAT(s.unscanned, ElementsAre(NormalizedPrefix(dir_.Path("projects/p2"))));
}

// Combines a job that spans several batches with one that fails, since an error must neither cut
// the long job short nor leave the progress count raised.
TEST_F(IndexTest, LargeJobsGoInBatchesAndFailuresDoNotStall) {
  auto src = std::make_shared<ListSource>();
  index_ = Index::New(db(), root(), {src}, {},
                      {.batchBytes = 4096, .batchText = 1 << 20, .minBatchBytes = 1024});
  std::string big;
  for (int i = 0; i < 450; ++i) big += UserLine(fmt::format("row {}", i), fmt::format("u{}", i));
  const std::string path = dir_.Write(file("p1", kSid), big);
  // The newest job cannot be read (a folder in place of the file); the
  // older one is still indexed and the pass reports the failure.
  std::filesystem::create_directories(dir_.Path("projects/p1/folder"));
  FileEntry bad = entryOf(dir_.Path("projects/p1/folder"), 0);
  // The size stat gives for a folder varies between file systems, so a fixed small one is set to
  // make the entry look like an ordinary job.
  bad.Size = 10;
  src->next = {.entries = {{kSid, entryOf(path, 5)}, {kSid2, bad}},
               .prefixes = {NormalizedPrefix(root())}};
  Status s = index_->Full(kBg);
  EXPECT_FALSE(s);
  EXPECT_EQ(texts(kSid).size(), 450u);
  // Counting distinct uuids as well as rows shows that no line was lost or stored twice where one
  // batch ends and the next begins.
  EXPECT_EQ(column(db(), "SELECT count(DISTINCT uuid) FROM talk;")[0], "450");
  EXPECT_EQ(srcField("done"), std::to_string(big.size()));
  EXPECT_EQ(srcField("size"), std::to_string(big.size()));
  EXPECT_EQ(srcField("lines"), "450");
  // The failed job leaves no source row behind, so nothing claims that the session was indexed.
  EXPECT_EQ(srcField("sid", kSid2), "<none>");
  EXPECT_EQ(index_->Building(), 0);
}

TEST_F(IndexTest, SecondWriterProcess) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += UserLine(fmt::format("msg {}", i), fmt::format("u{}", i));
  for (int f = 0; f < 6; ++f) dir_.Write(file("p1", fmt::format("sess{:04d}-xyz", f)), lines);
  // Neither process has run a pass yet, so both race to create the database as well as to fill it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes its own index because SQLite connections must not be carried across a fork.
    auto other = Index::New(db(), root(), {ProjectDirSource([this] { return root(); }, "claude")}, {});
    // _exit skips destructors and exit handlers. A normal exit path could let the child's copy of
    // the fixture remove the folder the parent is still using.
    _exit(other->Full(kBg) ? 0 : 1);
  }
  Status mine = index_->Full(kBg);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Either writer may lose a race on creating the file; a second pass of
  // each settles it, and nothing is ever written twice.
  if (!mine) full();
  full();
  EXPECT_EQ(column(db(), "SELECT count(*) FROM src;")[0], "6");
  // Six files of 200 lines each. The files repeat the same uuids u0 to u199, so uniqueness has to
  // hold per source and not across the whole table, as the grouping in the next check reflects.
  EXPECT_EQ(column(db(), "SELECT count(*) FROM talk;")[0], "1200");
  EXPECT_EQ(column(db(), "SELECT count(*) FROM (SELECT src, uuid FROM talk GROUP BY src, uuid);")[0], "1200");
}

// One byte is enough to make the stored position differ from the one this index left behind.
// Follow must still succeed, and it must not add the appended line.
TEST_F(IndexTest, AnotherWriterAdvancedTheSource) {
  dir_.Write(file("p1", kSid), UserLine("one", "u1"));
  full();
  dir_.Append(file("p1", kSid), ReplyLine("two", "u2"));
  // Another process already took the new line in and moved `done` on.
  exec(db(), "UPDATE src SET done = done + 1;");
  ASSERT_TRUE(index_->Follow(kBg, {{kSid, dir_.Path(file("p1", kSid))}}));
  EXPECT_THAT(texts(kSid), ElementsAre("one"));
}

TEST_F(IndexTest, OtherRootSchemaAndOff) {
  dir_.Write(file("p1", kSid), UserLine("hello", "u1"));
  full();
  // Another instance's file: searchable, never written.
  auto other = Index::New(db(), "/other/root", {ProjectDirSource([this] { return root(); }, "claude")}, {});
  dir_.Append(file("p1", kSid), ReplyLine("more", "u2"));
  ASSERT_TRUE(other->Full(kBg));
  EXPECT_TRUE(other->Usable());
  EXPECT_THAT(texts(kSid), ElementsAre("hello"));
  auto hits = other->Search(kBg, "hello", {kSid});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);

  // A schema value other than the expected one makes the file unusable even for reading, and
  // queries answer with a fixed message instead of an SQLite error.
  exec(db(), "UPDATE meta SET v = '2' WHERE k = 'schema';");
  auto third = Index::New(db(), root(), {}, {});
  auto r = third->Search(kBg, "hello", {kSid});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "会话索引不可用");
  EXPECT_FALSE(third->Usable());

  // A query on a database that does not exist gives the same message and must not create the file
  // or its folder.
  auto off = Index::New(dir_.Path("missing/x.sqlite"), root(), {}, {});
  auto none = off->Outline(kBg, kSid);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "会话索引不可用");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing")));
}

class ItemsSource final : public ItemSource {
 public:
  // Returned by copy, so each pass reports whatever the test last put here.
  ItemScan next;
  ItemScan ScanItems(const Ctx&) override { return next; }
};

TEST_F(IndexTest, ItemSessionsSyncAndPrune) {
  auto src = std::make_shared<ItemsSource>();
  index_ = Index::New(db(), root(), {}, {src});
  transcript::Item q;
  q.ID = "1";
  q.Kind = "user";
  q.Text = "item question";
  src->next = {.sessions = {{kSid, {q}}}, .complete = true};
  full();
  EXPECT_THAT(texts(kSid), ElementsAre("item question"));
  EXPECT_EQ(srcField("path"), std::string("items://") + kSid);
  // An incomplete scan deletes nothing; a complete one prunes.
  src->next = {.sessions = {}, .complete = false};
  full();
  EXPECT_EQ(texts(kSid).size(), 1u);
  // A session told unchanged keeps its rows through a complete scan, and
  // an unknown one told unchanged is not made up.
  src->next = {.sessions = {{.Sid = kSid, .Unchanged = true}, {.Sid = kSid2, .Unchanged = true}},
               .complete = true};
  full();
  EXPECT_THAT(texts(kSid), ElementsAre("item question"));
  EXPECT_EQ(srcField("sid", kSid2), "<none>");
  // The answer is the subset of the given ids that have a row; the others are left out without an
  // error.
  EXPECT_EQ(index_->Indexed(kBg, {kSid, kSid2, "not-a-session-id"}), std::set<std::string>{kSid});
  src->next = {.sessions = {}, .complete = true};
  full();
  EXPECT_EQ(srcField("sid"), "<none>");
  EXPECT_TRUE(index_->Indexed(kBg, {kSid}).empty());
}

// An id that is too short and a repeated id must not make the call fail, and the session's text
// rows have to go along with its source row.
TEST_F(IndexTest, RemoveValidIdsOnce) {
  dir_.Write(file("p1", kSid), UserLine("x", "u1"));
  full();
  ASSERT_TRUE(index_->Remove(kBg, {"short", kSid, kSid}));
  EXPECT_EQ(srcField("sid"), "<none>");
  EXPECT_EQ(column(db(), "SELECT count(*) FROM talk;")[0], "0");
}

// --- Queries -----------------------------------------------------------------

TEST_F(IndexTest, SearchTermsOfEveryLength) {
  dir_.Write(file("p1", kSid), UserLine("go 测试中文 fix", "u1", "2025-01-01T00:00:00Z") +
                                   ReplyLine("100% done_ok", "u2", "2025-01-01T00:00:01Z") +
                                   ReplyLine("100x doneXok", "u3", "2025-01-01T00:00:02Z"));
  dir_.Write(file("p1", kSid2), UserLine("go later", "v1", "2025-03-01T00:00:00Z"));
  full();
  struct Case {
    std::string query;
    std::vector<std::string> sids;
  } cases[] = {
      {"go", {kSid2, kSid}},      // two characters: LIKE
      {"测试中", {kSid}},         // three characters: trigram
      {"GO 中文", {kSid}},        // LIKE ignores ASCII case; both terms needed
      {"go nothing", {}},
      {"100%", {kSid}},
      {"e_o", {kSid}},            // "_" matches itself only
      {"0% d", {kSid}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    auto hits = index_->Search(kBg, c.query, {kSid, kSid2});
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().message;
    std::vector<std::string> got;
    for (const Hit& h : *hits) got.push_back(h.Sid);
    EXPECT_EQ(got, c.sids) << c.query;
  }
  // Both replies sit in one session, so the list of sids cannot tell a literal percent sign from a
  // wildcard. The snippet can: as a wildcard it would also match "100x doneXok", which has the
  // greater offset and would be the one shown.
  auto percent = index_->Search(kBg, "100%", {kSid});
  ASSERT_TRUE(percent);
  ASSERT_EQ(percent->size(), 1u);
  EXPECT_EQ((*percent)[0].Snip, "100% done_ok");
  // One hit per session: the matching row with the greatest offset.
  auto latest = index_->Search(kBg, "100", {kSid});
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].Snip, "100x doneXok");
  EXPECT_EQ((*latest)[0].TS, "2025-01-01T00:00:02Z");
}

// A trigram index holds sequences of three characters, so terms of one or two need another way in,
// and the end of a text is the hard spot. The talk_tail table serves that case.
TEST_F(IndexTest, ShortTermsAtTheEndOfRowsAndOlderFiles) {
  dir_.Write(file("p1", kSid), UserLine("ends in zq", "u1", "2025-01-01T00:00:00Z") +
                                   ReplyLine("q", "u2", "2025-01-01T00:00:01Z") +
                                   ReplyLine("中文", "u3", "2025-01-01T00:00:02Z"));
  dir_.Write(file("p1", kSid2), UserLine("ZQ in the middle", "v1", "2025-03-01T00:00:00Z"));
  full();
  // Joins sid and snippet so that one comparison checks both the session order and which row was
  // picked.
  auto sessionsOf = [&](std::string_view q) {
    auto hits = index_->Search(kBg, q, {kSid, kSid2});
    EXPECT_TRUE(hits) << q;
    std::vector<std::string> out;
    if (hits)
      for (const Hit& h : *hits) out.push_back(h.Sid + ":" + h.Snip);
    return out;
  };
  auto check = [&] {
    EXPECT_THAT(sessionsOf("zq"), ElementsAre(std::string(kSid2) + ":ZQ in the middle", std::string(kSid) + ":ends in zq"));
    // Two rows of kSid contain a "q": "ends in zq" and the reply "q". The reply has the greater
    // offset, so it is the one reported.
    EXPECT_THAT(sessionsOf("q"), ElementsAre(std::string(kSid2) + ":ZQ in the middle", std::string(kSid) + ":q"));
    EXPECT_THAT(sessionsOf("文"), ElementsAre(std::string(kSid) + ":中文"));
    EXPECT_THAT(sessionsOf("qz"), ElementsAre());
  };
  check();
  // A file written before the tails existed gets them from its owner.
  exec(db(), "DROP TRIGGER talk_ti; DROP TRIGGER talk_td; DROP TABLE talk_tail;");
  make({});
  full();
  EXPECT_EQ(column(db(), "SELECT count(*) FROM talk_tail;")[0], "4");
  check();
  // Rows removed take their tails along.
  ASSERT_TRUE(index_->Remove(kBg, {kSid}));
  // The three rows of kSid are gone, which leaves the one from kSid2.
  EXPECT_EQ(column(db(), "SELECT count(*) FROM talk_tail;")[0], "1");
}

// Quotes, stars, NEAR, column prefixes and SQL fragments must be matched literally. Terms still
// split at spaces, so "plain AND" looks for a row that contains both words and finds none.
TEST_F(IndexTest, HostileSearchTextIsPlainText) {
  dir_.Write(file("p1", kSid), UserLine(R"(say "hi" NEAR(a b) it's x*y; DROP)", "u1") +
                                   ReplyLine("plain words only", "u2"));
  full();
  struct Case {
    std::string query;
    size_t hits;
  } cases[] = {
      {R"("hi")", 1},
      {R"(it's)", 1},
      {"NEAR(a", 1},
      {"x*y;", 1},
      {"plain AND", 0},       // "AND" is a term, not an operator
      {"words*", 0},
      {"\"\"\"", 0},
      {"'; DROP TABLE talk; --", 0},
      {std::string("pl\0ain", 6), 1},  // NULs dropped, as quoting did
      {"^plain", 0},
      {"text:plain", 0},
      {"plain -words", 0},
  };
  for (const Case& c : cases) {
    auto hits = index_->Search(kBg, c.query, {kSid});
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().message;
    // Search counts sessions and Find counts rows. No query here matches more than one row, so the
    // same number serves both.
    EXPECT_EQ(hits->size(), c.hits) << c.query;
    auto found = index_->Find(kBg, kSid, c.query);
    ASSERT_TRUE(found) << c.query << ": " << found.error().message;
    EXPECT_EQ(found->hits.size(), c.hits) << c.query;
  }
  // Both rows are still there, so the DROP TABLE query was treated as text and not run.
  EXPECT_EQ(column(db(), "SELECT count(*) FROM talk;")[0], "2");
}

// There are 501 matching rows, one more than Find returns, so the more flag has to be set.
TEST_F(IndexTest, FindTurnsCountsAndLimit) {
  std::string lines = ReplyLine("early ping", "r0");
  for (int i = 0; i < 500; ++i) lines += UserLine(fmt::format("ping {} ping", i), fmt::format("u{}", i));
  dir_.Write(file("p1", kSid), lines);
  full();
  auto r = index_->Find(kBg, kSid, "ping");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->hits.size(), 500u);
  EXPECT_TRUE(r->more);
  EXPECT_EQ(r->hits[0].Turn, 0);  // before the first user row
  // A turn is the number of user rows up to and including the hit, so the first user row is turn
  // 1. Its text "ping 0 ping" holds the term twice, hence N is 2, and Start equals Off because the
  // hit is itself the row that opens the turn.
  EXPECT_EQ(r->hits[1].Turn, 1);
  EXPECT_EQ(r->hits[1].N, 2);
  EXPECT_EQ(r->hits[1].Start, r->hits[1].Off);
  // Turn 0 is left out of the JSON instead of being written as a zero.
  auto j = ToJSON(r->hits[0]);
  EXPECT_FALSE(j->Has("turn"));
  EXPECT_FALSE(j->Has("sid"));

  // Among 0 to 499 the digit 4 occurs in 176 numbers: 19 in each hundred below 400, and all 100
  // from 400 up. That stays under the limit.
  auto exact = index_->Find(kBg, kSid, "ping 4");  // rows 4, 14, 24..., 40-49, 104...
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->more);
}

// The outline has one entry per user row, paired with the last reply before the next user row, so
// "reply b" wins over "reply a". The second ask has no reply yet, and its field stays unset.
// LatestText passes over that newer ask and returns the last reply.
TEST_F(IndexTest, OutlineAndLatestText) {
  dir_.Write(file("p1", kSid), UserLine("first ask", "u1") + ReplyLine("reply a", "r1") +
                                   ReplyLine("reply b", "r2") + UserLine("second ask", "u2"));
  full();
  auto o = index_->Outline(kBg, kSid);
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ((*o)[0].Said, "first ask");
  EXPECT_EQ((*o)[0].Reply, "reply b");
  EXPECT_EQ((*o)[1].Turn, 2);
  EXPECT_FALSE((*o)[1].Reply);
  EXPECT_EQ(index_->LatestText(kBg, kSid), "reply b");
  EXPECT_EQ(index_->LatestText(kBg, "zzzzzzzz-0000"), "");
}

TEST(Driver, ResultCapDeadlineAndErrors) {
  TempDir dir;
  const std::string db = dir.Path("x.sqlite");
  {
    auto c = Conn::Open(kBg, db, Access::kWrite);
    ASSERT_FALSE(c);  // a writer opens existing files only
  }
  // SQLite accepts a zero-length file as an empty database, so this is enough for a write
  // connection to open.
  dir.Write("x.sqlite", "");
  auto c = Conn::Open(kBg, db, Access::kWrite);
  ASSERT_TRUE(c);
  // Hex doubles the length, so the single value is 6,000,000 characters. Preparing succeeds, and
  // the limit is reported when the row is read.
  auto big = c->Prepare("SELECT hex(zeroblob(3000000));");
  ASSERT_TRUE(big);
  auto r = big->Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sqlite3：输出过长");

  auto bad = c->Exec("SELECT * FROM nowhere;\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "sqlite3：no such table: nowhere");

  std::stop_source stop;
  Ctx ctx{.stop = stop.get_token()};
  auto slow = Conn::Open(ctx, db, Access::kWrite);
  ASSERT_TRUE(slow);
  // The recursion has no end and count(*) yields no row before it finishes, so Next can return
  // only by being interrupted.
  auto loop = slow->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");
  ASSERT_TRUE(loop);
  // Next blocks this thread, so the stop has to come from another one. The jthread is declared
  // after stop and therefore joins before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto res = loop->Next();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kCanceled);

  Ctx soon = Ctx::Background().WithTimeout(std::chrono::milliseconds(50));
  auto timed = Conn::Open(soon, db, Access::kRead);
  ASSERT_TRUE(timed);
  auto loop2 = timed->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");
  ASSERT_TRUE(loop2);
  auto res2 = loop2->Next();
  ASSERT_FALSE(res2);
  // A passed deadline has its own code, so callers can tell it from the cancellation above.
  EXPECT_EQ(res2.error().code, Code::kTimeout);
}

// Queries' connections outlive the query: each must answer to the caller
// that took it, and none may read a file that has been replaced.
TEST(Driver, ReadersAreReusedAndLetGoOfReplacedFiles) {
  TempDir dir;
  const std::string db = dir.Path("x.sqlite");
  // Writing an empty file first gives exec something to open, since it does not create files.
  auto fill = [&](std::string_view v) {
    dir.Write("x.sqlite", "");
    exec(db, fmt::format("PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('{}');", v));
  };
  fill("old");
  auto pool = std::make_shared<Readers>(db);
  auto value = [&](const Ctx& ctx, std::string_view sql) -> Result<std::string> {
    // The statement is declared after the connection and so is destroyed first, leaving none open
    // when the connection goes back to the pool.
    Conn c = TRY(Conn::Read(ctx, pool));
    Stmt st = TRY(c.Prepare(sql));
    if (!TRY(st.Next())) return std::string();
    return st.ColText(0);
  };
  ASSERT_EQ(value(kBg, "SELECT v FROM t;").value_or("?"), "old");
  // The connection back in the pool is stopped by its next caller.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The pool was first used with kBg, which has no stop token. The query ends only if the
  // connection heeds the token of the present caller.
  auto looped = value({.stop = stop.get_token()},
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, Code::kCanceled);
  // The earlier stop must not stick: a later caller with a fresh context gets its answer.
  ASSERT_EQ(value(kBg, "SELECT v FROM t;").value_or("?"), "old");

  // The -wal and -shm files go too, or the new database would be paired with the log of the old
  // one. Deleting instead of overwriting puts a different file under the same name, which a
  // connection still open on the old file would not notice by itself.
  for (const char* f : {"x.sqlite", "x.sqlite-wal", "x.sqlite-shm"}) std::filesystem::remove(dir.Path(f));
  fill("new");
  EXPECT_EQ(value(kBg, "SELECT v FROM t;").value_or("?"), "new");
}

TEST(PathTest, EnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"VESK_INDEX", "/x/i.sqlite"}, {"VESK_PROJECTS", "/p"}}, "/x/i.sqlite"},
      {{{"VESK_AGY_HOME", "/a"}}, ""},
      {{{"VESK_CODEBUDDY_HOME", "/c"}}, ""},
      {{{"XDG_DATA_HOME", "/data"}}, "/data/brovane/会话索引.sqlite"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/brovane/会话索引.sqlite"},
  };
  const char* names[] = {"VESK_INDEX", "VESK_PROJECTS", "VESK_AGY_HOME", "VESK_CODEBUDDY_HOME",
                         "XDG_DATA_HOME", "HOME"};
  // The optional keeps a variable that was unset apart from one set to an empty string, so both
  // can be restored as they were.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const Case& c : cases) {
    // Clearing every name first keeps the host's own settings and the previous case out of the
    // result.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    // EXPECT rather than ASSERT, because a fatal failure would return before the environment is
    // restored.
    EXPECT_EQ(Path(), c.want);
  }
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

TEST(Paths, ResolveAndPrefixes) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path("real"));
  std::filesystem::create_directory_symlink(dir.Path("real"), dir.Path("link"));
  // The temporary folder may itself lie behind a symbolic link, so the expected value is resolved
  // as well.
  const std::string real = resolvePath(dir.Path("real"));
  // Nothing exists at a/b. The part that exists is resolved and the rest is appended as given.
  EXPECT_EQ(resolvePath(dir.Path("link/a/b")), real + "/a/b");
  // The closing slash keeps a prefix from matching a sibling whose name merely starts the same
  // way; a slash that is already there is not doubled.
  EXPECT_EQ(NormalizedPrefix(dir.Path("link")), real + "/");
  EXPECT_EQ(NormalizedPrefix(real + "/"), real + "/");
}

TEST(Terms, SplitsAndCuts) {
  // The ideographic space U+3000 separates terms just as a blank or a tab does.
  EXPECT_THAT(Terms("  a\tBb\u3000中文 "), ElementsAre("a", "Bb", "中文"));
  EXPECT_EQ(Terms(std::string(250, 'x'))[0].size(), 200u);
  std::string cn;
  for (int i = 0; i < 250; ++i) cn += "字";
  // The cut is made at 200 characters, not bytes. This character takes three bytes in UTF-8, so
  // 600 bytes remain and none is split.
  EXPECT_EQ(Terms(cn)[0], cn.substr(0, 600));
}

TEST(ProjectDirs, ScanPicksLargestAndSkipsBadNames) {
  TempDir dir;
  // The same session appears in three folders with 10, 20 and 20 bytes. The largest wins, and of
  // the two equal ones c is chosen over d.
  dir.Write("b/abcdefgh.jsonl", std::string(10, 'x'));
  dir.Write("c/abcdefgh.jsonl", std::string(20, 'x'));
  dir.Write("d/abcdefgh.jsonl", std::string(20, 'y'));
  dir.Write("b/short.jsonl", "x");
  // This name is long enough to be an id, so it can be skipped only for being a folder.
  std::filesystem::create_directories(dir.Path("b/folderxx.jsonl"));
  // The spaces round the path have to be trimmed, and the format given here does not show through:
  // Format still says "claude".
  auto src = ProjectDirSource([&] { return " " + dir.path() + " "; }, "whatever");
  EXPECT_EQ(src->Format(), "claude");
  ScanResult s = src->Scan(kBg);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries.at("abcdefgh").Path, dir.Path("c/abcdefgh.jsonl"));
  EXPECT_THAT(s.prefixes, ElementsAre(NormalizedPrefix(dir.path())));
  EXPECT_TRUE(src->Owns(dir.Path("b/abcdefgh.jsonl")));
  // Transcripts belong one folder below the root, so a file lying directly in it is not owned.
  EXPECT_FALSE(src->Owns(dir.Path("abcdefgh.jsonl")));
}

}  // namespace
}  // namespace vesk::talkindex

namespace vesk::talkindex {
namespace {

// `Search` stops early per session; this checks it against the one grouping
// statement it replaced, on sessions whose rows make every path and tie
// matter: offsets out of id order, equal offsets, kinds no query selects,
// terms at the very end of a text, and more than 200 matching sessions.
class SearchPlanTest : public IndexTest {
 protected:
  void SetUp() override {
    // The seed pass creates the database and its tables, which the raw inserts below need. No full
    // pass runs afterwards, so the made-up sessions are not pruned.
    IndexTest::SetUp();
    dir_.Write(file("p1", kSid), UserLine("seed", "u1"));
    full();
    const char* words[] = {"alpha", "beta", "gamma", "测试中文", "ab", "zeta"};
    const char* kinds[] = {"user", "reply", "reply", "summary", "command", "recap", "peer"};
    std::string sql = "BEGIN;";
    for (int s = 0; s < 230; ++s) {
      sql += fmt::format(
          "INSERT INTO src(sid, path, size, done, lines, head, rules, updated, writer) "
          "VALUES('plan{:04}-sess', 'items://plan{:04}-sess', 1, 1, 1, '', {}, 0, 'vesk');",
          s, s, kRules);
      // Gives 1 to 40 rows: session 0 has one, and session 17 has 1 + 119 % 40 = 40.
      const int rows = 1 + (s * 7) % 40;
      std::string values;
      for (int r = 0; r < rows; ++r) {
        // Every fifth session has offsets against insertion order, every
        // seventh equal offsets in pairs.
        int64_t off = s % 5 == 0 ? (rows - r) * 10 : r * 10;
        // This overrides the line above, also for sessions such as 35 that meet both conditions.
        // Rows 0 and 1 share offset 0, rows 2 and 3 share offset 10.
        if (s % 7 == 0) off = r / 2 * 10;
        // The two remainders reach just the first four words, so "ab" and "zeta" come in solely
        // through the additions below and stay rarer.
        std::string text = fmt::format("{} {} n{}", words[(s + r) % 4], words[(s * r) % 3], r);
        if (r == rows - 1 && s % 3 == 0) text += " ab";  // only at the end
        if ((s * 31 + r) % 97 == 0) text += " zeta";
        // Times repeat across sessions: the first rows of sessions 0 and 60 are both at 00:00:00.
        // The order of hits is therefore not fully determined by time.
        values += fmt::format("{}({}, {}, '2025-01-01T00:{:02}:{:02}Z', '{}', {}, 'x{}', '{}')",
                              r ? "," : "", off, r + 1, s % 60, (s * 13 + r) % 60,
                              kinds[(s + r) % 7], r % 4 == 0 ? "'peer1'" : "NULL", r, text);
      }
      sql += fmt::format(
          "INSERT INTO talk(src, off, line, ts, kind, peer, agent, uuid, text) SELECT (SELECT id "
          "FROM src WHERE sid = 'plan{:04}-sess'), column1, column2, column3, column4, column5, "
          "NULL, column6, column7 FROM (VALUES {});",
          s, values);
    }
    sql += "COMMIT;";
    exec(db(), sql);
    for (int s = 0; s < 230; ++s) sids_.push_back(fmt::format("plan{:04}-sess", s));
  }

  // The replaced statement, with the same clauses.
  std::vector<Hit> reference(const std::vector<std::string>& terms) {
    std::string phrases, likes;
    std::vector<std::string> params;
    for (const std::string& t : terms) {
      if (Vocab(t) >= 3) {
        phrases += (phrases.empty() ? "\"" : " \"") + t + "\"";
      } else {
        likes += " AND t.text LIKE ? ESCAPE '\\'";
        params.push_back("%" + t + "%");
      }
    }
    std::string list = "(";
    for (size_t i = 0; i < sids_.size(); ++i) list += (i ? ",'" : "'") + sids_[i] + "'";
    list += ")";
    // When a query has a single max(), SQLite takes the bare columns from the row that holds the
    // maximum, so ts, kind and the snippet belong to the greatest offset. The snippet starts 40
    // characters before the first term, but not before position 1: a match at 100 starts it at 60,
    // one at 10 at 1.
    const std::string sql = fmt::format(
        "SELECT s.sid, max(t.off) AS off, t.ts, t.kind, t.peer, t.agent, "
        "substr(t.text, max(1, instr(lower(t.text), lower(?)) - 40), 120) AS snip\n"
        "FROM {} WHERE {}{} AND t.kind IN ('user','command','peer','wake','reply') AND s.sid IN {}\n"
        "GROUP BY t.src ORDER BY t.ts DESC LIMIT 200;",
        phrases.empty() ? "talk t JOIN src s ON s.id = t.src"
                        : "talk_fts JOIN talk t ON t.id = talk_fts.rowid JOIN src s ON s.id = t.src",
        phrases.empty() ? "1" : "talk_fts MATCH ?", likes, list);
    auto c = Conn::Open(kBg, db(), Access::kRead);
    EXPECT_TRUE(c);
    auto st = c->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    // Binding follows the order of the question marks in the text: the snippet's term, then the
    // phrases, then one value per LIKE.
    st->Text(terms[0]);
    if (!phrases.empty()) st->Text(phrases);
    for (const std::string& p : params) st->Text(p);
    std::vector<Hit> out;
    while (*st->Next()) {
      out.push_back(Hit{.Sid = st->ColText(0), .Off = st->ColInt(1), .TS = st->ColText(2),
                        .Kind = st->ColText(3), .Peer = st->ColOptText(4),
                        .Agent = st->ColOptText(5), .Snip = st->ColText(6)});
    }
    return out;
  }
  // Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. "测试" is six
  // bytes but two characters and so takes the LIKE branch, while "测试中" has three and goes to
  // MATCH.
  static size_t Vocab(const std::string& t) {
    return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }
  // There is one hit per session, so the sid gives a full order that does not depend on equal
  // times.
  static std::vector<Hit> bySid(std::vector<Hit> v) {
    std::sort(v.begin(), v.end(), [](const Hit& a, const Hit& b) { return a.Sid < b.Sid; });
    return v;
  }

  std::vector<std::string> sids_;
};

TEST_F(SearchPlanTest, SameHitsAsOneGroupingStatement) {
  // The list mixes long and short terms, differing case, and rare words. "n39" exists only in
  // sessions with 40 rows, such as session 17, and "absentword" nowhere.
  const std::vector<std::string> queries = {
      "alpha", "ALPHA", "zeta", "gamma n3", "alpha ab", "ab", "b", "n1", "测试中", "测试", "zeta ab",
      "absentword", "beta gamma", "n39", "a", "gamma ab", "ALPHA aB n1"};
  // Default tuning joins rare terms' rows; a tiny one walks every session.
  // A cap of 100 makes the long terms common and "ab" rare: its rows lead.
  for (Tuning t : {Tuning{}, Tuning{.searchRareCap = 3, .searchWindow = 1},
                   Tuning{.searchRareCap = 0, .searchWindow = 4}, Tuning{.searchRareCap = 100},
                   Tuning{.shortTerms = false}}) {
    // Only the index object is replaced; the rows stay the same, so a difference between rounds
    // can come only from the tuning.
    make(t);
    for (const std::string& q : queries) {
      auto got = index_->Search(kBg, q, sids_);
      ASSERT_TRUE(got) << q << ": " << got.error().message;
      const std::vector<Hit> want = reference(Terms(q));
      EXPECT_EQ(got->size(), want.size()) << q;
      for (size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].TS, (*got)[i].TS) << q;
      // At the limit of 200, sessions with equal times may fall on either side of the cut, so both
      // answers can be right with different members. There only the count and the time order are
      // checked.
      if (want.size() < 200) {
        EXPECT_EQ(bySid(*got), bySid(want)) << q << " cap " << t.searchRareCap;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::talkindex
