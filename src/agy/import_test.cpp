// Import by isolated clone over fixture homes with real SQLite databases:
// what one clone copies and keeps, what it skips, the snapshot ways, a
// clone cut short at the database or at the brain folder, titles of the
// written annotation, and the import check.
#include "agy/import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agy/paths.h"
#include "agy/testing.h"
#include "agy/titles.h"
#include "config/files.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;

// The first eight characters are also what the title test expects as discovery's fallback title,
// and the letters let the import check try an upper-case form.
constexpr std::string_view kID = "dddddddd-4444-4444-8444-000000000004";
constexpr std::string_view kSub = "eeeeeeee-5555-4555-8555-000000000005";

// A failed ASSERT leaves only this helper, not the test that called it.
void exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// Gives the first column of the first row as text, or "" when the database cannot be opened or the
// query gives no row. Opening read-only keeps a missing file from being created. The query must
// not yield NULL, since the pointer goes straight into a string.
std::string oneValue(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Sets access and modification time to whole seconds, so timeOf can compare them exactly.
void setTime(const std::string& path, int64_t sec) {
  const timespec t[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}
// Gives -1 for a missing path, which no expected time equals.
int64_t timeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Points the home variables into a temporary folder. `iso_` is not passed to the environment: it
// is where the isolated home is expected by default, next to the agent home. `tmp_` is declared
// first because the other members take their paths from it. The snapshot mask is process-wide, so
// it is cleared both before and after each test.
class AgyImportTest : public ::testing::Test {
 protected:
  AgyImportTest() : env_(tmp_.Path("u")) {
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY_HOME", agent_);
    env_.Set("VESK_AGY_DESKTOP_HOME", desktop_);
    env_.Set("VESK_T3_HOME", "none");
    SetSnapshotWaysForTesting(0);
  }
  ~AgyImportTest() override { SetSnapshotWaysForTesting(0); }

  std::string brain(const std::string& home, std::string_view id = kID) { return home + "/brain/" + std::string(id); }
  std::string transcript(const std::string& home, std::string_view id = kID) {
    return brain(home, id) + "/.system_generated/logs/transcript_full.jsonl";
  }
  // The desktop app's session: database (WAL, with rows), protobuf file,
  // brain folder with a subagent, annotation, each with its own time.
  void desktopSession(const std::string& annotation = "title: \"Desktop title\"\n") {
    fs::create_directories(brain(desktop_) + "/.system_generated/logs");
    fs::create_directories(brain(desktop_) + "/.system_generated/subagents");
    std::ofstream(transcript(desktop_)) << R"({"type":"USER_INPUT","content":"hello"})" << "\n";
    // Each timed item gets its own value, from 1700000100 to 1700000500, so a time taken from the
    // wrong item shows up in the comparison.
    setTime(transcript(desktop_), 1700000100);
    std::ofstream(brain(desktop_) + "/.system_generated/subagents/" + std::string(kSub) + ".json") << "{}";
    // The session's own id and a name that is no id stand among the subagents, to exercise the two
    // cases the clone has to skip.
    std::ofstream(brain(desktop_) + "/.system_generated/subagents/" + std::string(kID) + ".json") << "{}";
    std::ofstream(brain(desktop_) + "/.system_generated/subagents/not-an-id.json") << "{}";
    fs::create_directories(brain(desktop_, kSub));
    std::ofstream(brain(desktop_, kSub) + "/note.md") << "sub";
    fs::create_directories(desktop_ + "/conversations");
    const std::string db = desktop_ + "/conversations/" + std::string(kID) + ".db";
    exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE steps(n); INSERT INTO steps VALUES(1),(2),(3);");
    // Set after exec has closed the database, because writing rows and folding in the WAL change
    // the file's time.
    setTime(db, 1700000200);
    std::ofstream(desktop_ + "/conversations/" + std::string(kID) + ".pb") << "pb-bytes";
    setTime(desktop_ + "/conversations/" + std::string(kID) + ".pb", 1700000300);
    if (!annotation.empty()) {
      fs::create_directories(desktop_ + "/annotations");
      std::ofstream(desktop_ + "/annotations/" + std::string(kID) + ".pbtxt") << annotation;
      setTime(desktop_ + "/annotations/" + std::string(kID) + ".pbtxt", 1700000400);
    }
    // Comes last, since each entry created in the brain folder would move its time again.
    setTime(brain(desktop_), 1700000500);
  }
  Status clone(std::string_view title = "", bool custom = false) {
    return EnsureIsolatedClone(agent::Ctx::Background(), kID, title, custom);
  }
  // Looks for the two name patterns of temporary items, `.clone-` folders and `.tmp.` files. A
  // folder that does not exist gives an empty list.
  std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      const std::string n = it->path().filename().string();
      if (n.starts_with(".clone-") || n.find(".tmp.") != std::string::npos) out.push_back(it->path().string());
    }
    return out;
  }

  testkit::TempDir tmp_;
  testing::CleanEnv env_;
  const std::string agent_ = tmp_.Path("agent/antigravity-cli");
  const std::string iso_ = tmp_.Path("agent/antigravity-vesk");
  const std::string desktop_ = tmp_.Path("desktop");
};

TEST_F(AgyImportTest, ADesktopSessionIsCopiedWithItsTimes) {
  desktopSession();
  // What is not copied: a link, a named pipe; a folder 25 levels down
  // arrives empty.
  fs::create_symlink("/etc/passwd", brain(desktop_) + "/link");
  ASSERT_EQ(::mkfifo((brain(desktop_) + "/pipe").c_str(), 0600), 0);
  std::string deep = brain(desktop_);
  // Twenty-five levels are one past what is read: the folder at level 25 is made, but its file is
  // not copied, while the file at level 24 still is.
  for (int i = 0; i < 25; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/too-deep.txt") << "x";
  std::ofstream(config::DirOf(deep) + "/deep-enough.txt") << "y";
  // The link, the pipe and the deep folders changed the folder's time, so it is put back before
  // the clone.
  setTime(brain(desktop_), 1700000500);

  ASSERT_TRUE(clone());
  const std::string db = iso_ + "/conversations/" + std::string(kID) + ".db";
  EXPECT_EQ(oneValue(db, "SELECT count(*) FROM steps"), "3");
  EXPECT_EQ(timeOf(db), 1700000200);
  EXPECT_EQ(testkit::ReadAll(iso_ + "/conversations/" + std::string(kID) + ".pb"), "pb-bytes");
  EXPECT_EQ(timeOf(iso_ + "/conversations/" + std::string(kID) + ".pb"), 1700000300);
  EXPECT_EQ(timeOf(transcript(iso_)), 1700000100);
  EXPECT_EQ(timeOf(brain(iso_)), 1700000500);
  EXPECT_EQ(timeOf(iso_ + "/annotations/" + std::string(kID) + ".pbtxt"), 1700000400);
  EXPECT_EQ(annotationTitleIn(iso_, kID), "Desktop title");
  EXPECT_TRUE(fs::exists(brain(iso_, kSub) + "/note.md"));
  EXPECT_FALSE(fs::exists(iso_ + "/brain/not-an-id"));
  // Both checks are needed: is_symlink looks at the name itself, while fs::exists follows a link
  // to its target.
  EXPECT_FALSE(fs::is_symlink(brain(iso_) + "/link"));
  EXPECT_FALSE(fs::exists(brain(iso_) + "/link"));
  EXPECT_FALSE(fs::exists(brain(iso_) + "/pipe"));
  std::string deepCopy = brain(iso_);
  for (int i = 0; i < 25; ++i) deepCopy += "/d";
  EXPECT_TRUE(fs::is_directory(deepCopy));
  EXPECT_FALSE(fs::exists(deepCopy + "/too-deep.txt"));
  EXPECT_TRUE(fs::exists(config::DirOf(deepCopy) + "/deep-enough.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The database is given this mode before its rename, whichever way made it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(iso_).empty());
  EXPECT_TRUE(IsIsolatedSession(kID));
  EXPECT_EQ(ACPArgvForSession("agy", kID, false),
            (std::vector<std::string>{"agy", "acp", "--stdio", "--disable-telemetry", "--gemini-dir",
                                      tmp_.Path("agent"), "--app-data-dir", "antigravity-vesk"}));

  // A second call copies nothing again.
  exec(desktop_ + "/conversations/" + std::string(kID) + ".db", "INSERT INTO steps VALUES(4);");
  // The source now has four rows, so a count of three proves that the copy was left alone.
  ASSERT_TRUE(clone());
  EXPECT_EQ(oneValue(db, "SELECT count(*) FROM steps"), "3");
}

TEST_F(AgyImportTest, ASessionOfTheAgentHomeIsUsedInPlace) {
  desktopSession();
  fs::create_directories(brain(agent_) + "/.system_generated/logs");
  std::ofstream(transcript(agent_)) << R"({"type":"USER_INPUT","content":"hi"})" << "\n";
  ASSERT_TRUE(clone());
  // Not even the marker's folder may appear, because the agent home is checked before anything is
  // written.
  EXPECT_FALSE(fs::exists(iso_));
}

// The quote would end an SQL string early if the path were pasted into the statement. Mask 0
// starts with the backup, 1 starts with VACUUM INTO and 3 goes straight to the plain copy.
TEST_F(AgyImportTest, EverySnapshotWayCopesWithAQuoteInTheIsolatedHome) {
  env_.Set("VESK_AGY_IMPORTED_HOME", tmp_.Path("it's home"));
  for (int skip : {0, 1, 3}) {
    SCOPED_TRACE(skip);
    // Both homes are emptied each round; a session left from the round before would end the clone
    // before any snapshot.
    fs::remove_all(tmp_.Path("it's home"));
    fs::remove_all(desktop_);
    desktopSession();
    SetSnapshotWaysForTesting(skip);
    ASSERT_TRUE(clone());
    EXPECT_EQ(oneValue(tmp_.Path("it's home") + "/conversations/" + std::string(kID) + ".db",
                       "SELECT count(*) FROM steps"),
              "3");
  }
}

TEST_F(AgyImportTest, AFailedDatabaseLeavesNothingAndTheNextOpenCopiesAll) {
  desktopSession();
  const std::string db = desktop_ + "/conversations/" + std::string(kID) + ".db";
  const std::string good = testkit::ReadAll(db);
  // These bytes carry no SQLite header, so the backup and VACUUM INTO fail, and the plain copy
  // then fails its check.
  std::ofstream(db, std::ios::trunc) << std::string(8192, 'G');  // no database at all
  Status st = clone();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("克隆会话数据库失败：")) << st.error().message;
  EXPECT_FALSE(fs::exists(iso_ + "/conversations/" + std::string(kID) + ".db"));
  // The database is copied before the brain folder, so its failure must leave no folder behind.
  EXPECT_FALSE(fs::exists(brain(iso_)));
  EXPECT_FALSE(IsIsolatedSession(kID));
  EXPECT_TRUE(leftovers(iso_).empty());

  std::ofstream(db, std::ios::trunc | std::ios::binary) << good;
  ASSERT_TRUE(clone());
  EXPECT_TRUE(fs::exists(brain(iso_)));
  EXPECT_TRUE(IsIsolatedSession(kID));
}

TEST_F(AgyImportTest, ACloneCutShortAtTheBrainFolderIsCompletedNextTime) {
  desktopSession();
  fs::create_directories(iso_);
  // A plain file under this name makes creating the parent folder fail, after the database has
  // already been copied.
  std::ofstream(iso_ + "/brain") << "in the way";  // the brain folder cannot be made
  Status st = clone();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("克隆会话记录目录失败：")) << st.error().message;
  // The database is there, yet the session does not count as held: it must
  // not resume without its conversation.
  EXPECT_TRUE(fs::exists(iso_ + "/conversations/" + std::string(kID) + ".db"));
  EXPECT_FALSE(hasRunnableSessionInHome(iso_, kID));
  EXPECT_FALSE(IsIsolatedSession(kID));

  // With the obstacle gone, the second clone finds the database in place and adds the rest.
  fs::remove(iso_ + "/brain");
  ASSERT_TRUE(clone());
  EXPECT_TRUE(fs::exists(transcript(iso_)));
  EXPECT_EQ(annotationTitleIn(iso_, kID), "Desktop title");
  EXPECT_TRUE(IsIsolatedSession(kID));
}

// The source transcript is a regular file of zero bytes. It copies without error, so only the
// check for content can refuse it, and the temporary folder must be gone afterwards.
TEST_F(AgyImportTest, AnEmptyTranscriptFailsTheFolderCopy) {
  const std::string src = tmp_.Path("src"), dst = tmp_.Path("dst/brain/x");
  fs::create_directories(src + "/.system_generated/logs");
  std::ofstream(src + "/.system_generated/logs/transcript_full.jsonl");
  Status st = copyBrainDirAtomic(src, dst, std::string(kID), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未能复制会话主记录 transcript_full.jsonl");
  EXPECT_TRUE(leftovers(tmp_.Path("dst")).empty());
  EXPECT_FALSE(fs::exists(dst));
}

// Each case gives the source annotation, the caller's title and the custom flag. In the fifth, the
// transcript's "hello" is discovery's title and beats the caller's "Mine", because the flag is not
// set; in the sixth the flag reverses that.
TEST_F(AgyImportTest, TheWrittenAnnotationsTitle) {
  struct Case {
    std::string name, source, title;
    bool custom;
    std::string want;  // "" for no annotation
  } cases[] = {
      {"own title kept without the flag", "title: \"Own\"\n", "Mine", false, "Own"},
      {"the custom title with the flag", "title: \"Own\"\n", "Mine", true, "Mine"},
      {"no source, no title", "", "", false, ""},
      {"no source, a title", "", "Mine", true, "Mine"},
      {"a source without a title takes discovery's", "group_id: \"g\"\n", "Mine", false, "hello"},
      {"and the custom one with the flag", "group_id: \"g\"\n", "Mine", true, "Mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the session cloned by the previous case would be found and nothing would be
    // written.
    fs::remove_all(iso_);
    fs::remove_all(desktop_);
    desktopSession(c.source);
    if (c.source.empty()) {
      // Discovery then takes the title from the transcript: blank it.
      std::ofstream(transcript(desktop_)) << R"({"type":"PLANNER_RESPONSE","content":"ok"})" << "\n";
    }
    ASSERT_TRUE(clone(c.title, c.custom));
    const std::string ann = iso_ + "/annotations/" + std::string(kID) + ".pbtxt";
    if (c.want.empty() && c.title.empty()) {
      // Discovery's fallback title (the id's start) still names it.
      EXPECT_EQ(annotationTitleIn(iso_, kID), "dddddddd");
    } else {
      EXPECT_EQ(annotationTitleIn(iso_, kID), c.want);
    }
    if (!c.source.empty() && c.source.find("group_id") != std::string::npos) {
      // Adding a title must edit the source's text, not replace it, so its other field has to
      // survive.
      EXPECT_NE(testkit::ReadAll(ann).find("group_id: \"g\""), std::string::npos);
    }
  }
}

TEST_F(AgyImportTest, ThePlainCopyIsKeptOnlyWhenSound) {
  const std::string src = tmp_.Path("s.db"), dst = tmp_.Path("out/d.db");
  exec(src, "CREATE TABLE t(v); INSERT INTO t VALUES(7);");
  // Skips both SQLite ways, so the plain copy and its check are what runs.
  SetSnapshotWaysForTesting(3);
  ASSERT_TRUE(snapshotSQLiteDB(agent::Ctx::Background(), src, dst, {.tv_sec = 1700000000, .tv_nsec = 0}));
  EXPECT_EQ(oneValue(dst, "SELECT v FROM t"), "7");
  EXPECT_EQ(timeOf(dst), 1700000000);
  // A damaged page: quick_check refuses the copy.
  std::string bytes = testkit::ReadAll(src);
  ASSERT_GE(bytes.size(), 8192u);
  // With 4096-byte pages this hits the second page, which holds table `t`. Its first 8 bytes, the
  // page header, stay; the 192 bytes from offset 4104 to 4295 are overwritten, so the cell pointer
  // there leads outside the page.
  for (size_t i = 4096 + 8; i < 4096 + 200; ++i) bytes[i] = '\x7f';
  std::ofstream(src, std::ios::trunc | std::ios::binary) << bytes;
  // Removed so that the last check shows whether the refused copy was put in place.
  fs::remove(dst);
  EXPECT_FALSE(snapshotSQLiteDB(agent::Ctx::Background(), src, dst, {}));
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_TRUE(leftovers(tmp_.Path("out")).empty());
}

TEST_F(AgyImportTest, TheImportCheck) {
  desktopSession();
  std::string upper(kID);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Passes only if the spaces are trimmed and the id is compared without regard to case.
  EXPECT_TRUE(PrepareImport(agent::Ctx::Background(), " " + upper + " "));
  EXPECT_EQ(PrepareImport(agent::Ctx::Background(), "ffffffff-6666-4666-8666-000000000006").error().message,
            "所选会话不在本机可导入历史清单中");
  EXPECT_EQ(PrepareImport(agent::Ctx::Background(), "../x").error().message, "会话编号格式不正确");
  EXPECT_EQ(EnsureIsolatedClone(agent::Ctx::Background(), "nope", "", false).error().message, "会话编号格式不正确");
  EXPECT_FALSE(fs::exists(iso_));  // the check copies nothing
}

}  // namespace
}  // namespace vesk::agy
