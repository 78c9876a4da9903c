/*
 * Runs the file functions on real temporary folders and checks bytes, modes and folder listings,
 * since a stray temporary file shows only in the listing. Failures on demand come from a hook set
 * with `SetFileFaultForTesting`: it is given a step's name and answers an errno to fail with, or 0
 * to go on. The hook, the umask and the current folder belong to the whole process, so a change to
 * one has to be undone before the next test.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "testkit/testkit.h"

namespace vesk::config {
namespace {

using testkit::LogCapture;
using testkit::ModeOf;
using testkit::Names;
using testkit::ReadAll;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Removes the fault hook even when an assertion ends the test early.
struct FaultGuard {
  // The hook captures both parameters by value because it runs after this constructor has
  // returned. Only the named step fails; the others get 0 and go on.
  explicit FaultGuard(std::string failStep, int err = EIO) {
    SetFileFaultForTesting([failStep, err](std::string_view step) { return step == failStep ? err : 0; });
  }
  ~FaultGuard() { SetFileFaultForTesting(nullptr); }
};

TEST(WriteFileTest, ReplacesWithOwnerOnlyFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir / "store.json";
  // The old file gets mode 0644 below, so the 0600 check shows that the mode is not taken over
  // from the replaced file.
  WriteAll(path, "old");
  ::chmod(path.c_str(), 0644);
  mode_t old = ::umask(0);  // the mode must not depend on the caller's umask

  ASSERT_TRUE(WriteFile(path, "new bytes"));
  ::umask(old);
  EXPECT_EQ(ReadAll(path), "new bytes");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(Names(dir.path()), ElementsAre("store.json"));

  ASSERT_TRUE(WriteFile(path, ""));  // an empty file is a valid write
  EXPECT_EQ(ReadAll(path), "");
}

TEST(WriteFileTest, RelativePathWritesInCurrentFolder) {
  TempDir dir;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A bare name has no folder part, so the temporary file belongs in ".". The result is checked
  // only after the old current folder is back, or a failed assertion would leave later tests in a
  // deleted folder.
  auto st = WriteFile("plain.json", "x");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadAll(dir / "plain.json"), "x");
  EXPECT_THAT(Names(dir.path()), ElementsAre("plain.json"));
}

TEST(WriteFileTest, FailedStepKeepsOldFileAndRemovesTemporary) {
  // The steps stop the writer at different points, from creating the temporary file to renaming
  // it. Each round has its own folder, and `fault` is declared after `dir` so that the hook goes
  // before the folder does.
  for (std::string step : {"open", "write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string path = dir / "config.json";
    WriteAll(path, "old");
    FaultGuard fault(step, ENOSPC);
    auto st = WriteFile(path, "new");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, HasSubstr(strerror(ENOSPC)));
    EXPECT_EQ(ReadAll(path), "old");
    EXPECT_THAT(Names(dir.path()), ElementsAre("config.json"));
  }
}

TEST(WriteFileTest, FolderSyncFailureAfterRenameIsLoggedNotReported) {
  TempDir dir;
  const std::string path = dir / "config.json";
  LogCapture logs;
  FaultGuard fault("fsyncdir");
  ASSERT_TRUE(WriteFile(path, "new"));
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("fsync")));
}

TEST(WriteFileTest, RealFailuresLeaveNoTemporary) {
  TempDir dir;
  // A non-empty folder in the target's place: the rename is refused.
  std::filesystem::create_directories(dir / "busy.json/inner");
  // No hook here: the system itself refuses to rename a file over a folder, so the listing shows
  // the cleanup after a real error.
  auto st = WriteFile(dir / "busy.json", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(Names(dir.path()), ElementsAre("busy.json"));

  st = WriteFile(dir / "missing/x.json", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kNotFound);
}

TEST(WriteFileTest, RejectsPathsWithNul) {
  TempDir dir;
  std::string path = dir / "a.json";
  // `size() - 5` is where ".json" starts, so the name becomes "a", NUL, ".json", and a C string of
  // it ends after "a".
  path.insert(path.size() - 5, 1, '\0');  // would silently write ".../a" otherwise
  auto st = WriteFile(path, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalid);
  EXPECT_THAT(Names(dir.path()), SizeIs(0));
}

TEST(AppendRecordTest, EachRecordStartsALineOfItsOwn) {
  TempDir dir;
  // A line feed goes first only when the file has bytes and the last is not one: the empty file
  // gets none, while the torn `{"se` is closed off and stays as a line of its own.
  struct Case {
    std::string name, before, record, after;
  } cases[] = {
      {"empty file", "", "{\"a\":1}", "{\"a\":1}\n"},
      {"record with its line feed", "x\n", "{}\n", "x\n{}\n"},
      {"torn record at the end", "x\n{\"se", "{}", "x\n{\"se\n{}\n"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string path = dir / fmt::format("r{}.jsonl", k++);
    WriteAll(path, c.before);
    ASSERT_TRUE(AppendRecord(path, c.record)) << c.name;
    EXPECT_EQ(ReadAll(path), c.after) << c.name;
  }

  // Only `create` makes a missing file, owner-only; a folder is refused.
  const std::string fresh = dir / "fresh.jsonl";
  auto missing = AppendRecord(fresh, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
  mode_t old = ::umask(0);
  ASSERT_TRUE(AppendRecord(fresh, "{}", {.create = true}));
  ::umask(old);
  EXPECT_EQ(ModeOf(fresh), 0600u);
  auto folder = AppendRecord(dir.path(), "{}", {.create = true});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "目标路径是目录");
}

TEST(AppendRecordTest, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "r.jsonl";
  // The file ends in a torn record, so this append has a separating line feed to add as well;
  // after the failure neither that nor the record may remain.
  WriteAll(path, "x\n{\"se");
  FaultGuard fault("append", ENOSPC);
  auto st = AppendRecord(path, "{}");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr(strerror(ENOSPC)));
  EXPECT_EQ(ReadAll(path), "x\n{\"se");
}

TEST(LeftoverTempsTest, OnlyUnheldFilesOfTheWritersPatternGo) {
  // The names below mark the limits of the pattern: a leading dot, a name that is not empty, a
  // dot, then digits only. Ten digits still match and eleven do not; "..5" has no name, ".json."
  // no digits and "x.json.123" no leading dot.
  TempDir dir;
  // What `WriteFile` leaves when its process dies before the rename.
  for (const char* name : {".seen.json.1234567890", ".group.json.7", ".a.0"}) WriteAll(dir / name, "part");
  // Names of other files, also ones that come close.
  for (const char* name : {"seen.json", ".seen.json", ".seen.json.12345678901", ".seen.json.1x", "..5", ".json.",
                           "x.json.123", ".seen.json.corrupt-1700000000000"})
    WriteAll(dir / name, "keep");
  std::filesystem::create_directory(dir / ".dir.json.5");
  // A writer of another process between its temporary file's creation and
  // its rename.
  WriteAll(dir / ".statusline.json.42", "{");
  // A `flock` lock belongs to the open file description, not to the process, so the sweep's own
  // `open` of this file conflicts with it and one process can play both sides.
  int held = ::open((dir / ".statusline.json.42").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  LogCapture logs;
  EXPECT_EQ(RemoveLeftoverTemps(dir.path()), 3);
  ::close(held);
  EXPECT_THAT(Names(dir.path()),
              ElementsAre("..5", ".dir.json.5", ".json.", ".seen.json", ".seen.json.12345678901",
                          ".seen.json.1x", ".seen.json.corrupt-1700000000000", ".statusline.json.42", "seen.json",
                          "x.json.123"));
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("3")));
  EXPECT_EQ(RemoveLeftoverTemps(dir / "missing"), 0);
}

TEST(LeftoverTempsTest, AWriterHoldsItsTemporaryFileToTheRename) {
  TempDir dir;
  const std::string path = dir / "store.json";
  // The sweep runs while the writer is between its write and its rename.
  bool swept = false;
  // The hook runs inside `WriteFile`, on reaching the rename, and answers 0 so that the write goes
  // on. `swept` turns true only if the sweep ran there and removed nothing.
  SetFileFaultForTesting([&](std::string_view step) {
    if (step == "rename") swept = RemoveLeftoverTemps(dir.path()) == 0;
    return 0;
  });
  auto st = WriteFile(path, "new");
  // The hook refers to this test's locals, so it is cleared before the first assertion that could
  // return early.
  SetFileFaultForTesting(nullptr);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(swept) << "the sweep took the file being written";
  EXPECT_EQ(ReadAll(path), "new");
}

TEST(AtomicRenameTest, ReplacesTargetAndReportsMissingSource) {
  TempDir dir;
  WriteAll(dir / "a", "A");
  WriteAll(dir / "b", "B");
  ASSERT_TRUE(AtomicRename(dir / "a", dir / "b"));
  EXPECT_EQ(ReadAll(dir / "b"), "A");
  EXPECT_THAT(Names(dir.path()), ElementsAre("b"));

  auto st = AtomicRename(dir / "a", dir / "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kNotFound);
}

TEST(ProtectPathTest, FilesAndFolders) {
  TempDir dir;
  WriteAll(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0666);
  std::filesystem::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0755);

  ASSERT_TRUE(ProtectPath(dir / "f"));
  ASSERT_TRUE(ProtectPath(dir / "d"));
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);
  EXPECT_EQ(ModeOf(dir / "d"), 0700u);

  auto st = ProtectPath(dir / "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kNotFound);
  EXPECT_THAT(Names(dir.path()), ElementsAre("d", "f"));
}

TEST(MakeDirsTest, CreatesOwnerOnlyParentsAndKeepsExisting) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  EXPECT_EQ(ModeOf(dir.path()), 0755u);
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));

  WriteAll(dir / "file", "x");
  auto st = MakeDirs(dir / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("file"));
}

TEST(ReadFileTest, MissingIsNotFound) {
  TempDir dir;
  auto r = ReadFile(dir / "none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kNotFound);
  WriteAll(dir / "some", std::string("a\0b", 3));
  EXPECT_EQ(ReadFile(dir / "some").value(), std::string("a\0b", 3));
}

TEST(KeepAsideTest, KeepsExactBytesBesideAndLogsOnce) {
  TempDir dir;
  const std::string path = dir / "config.json";
  WriteAll(path, "{broken");
  LogCapture logs;
  auto aside = KeepAside(path);
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_THAT(*aside, MatchesRegex(".*/config\\.json\\.corrupt-[0-9]+"));
  EXPECT_EQ(ReadAll(*aside), "{broken");
  EXPECT_EQ(ModeOf(*aside), 0600u);
  // The kept copy survives the replacement of the original.
  ASSERT_TRUE(WriteFile(path, "{}"));
  EXPECT_EQ(ReadAll(*aside), "{broken");
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("config.json.corrupt-")));

  // `SchemaGuard::WriteFile` depends on this code: it takes `kNotFound` to mean that there is no
  // original to keep, and writes on.
  auto missing = KeepAside(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

TEST(UmaskTest, OwnerOnly) {
  mode_t old = ::umask(022);
  UseOwnerOnlyUmask();
  // The umask can be read only by setting it, so this call both fetches the value under test and
  // restores the old one.
  EXPECT_EQ(::umask(old), 077u);
}

TEST(CleanPathTest, Cases) {
  // ".." at the root is dropped, but a relative path keeps what it cannot resolve: in "a/../.."
  // the first ".." cancels "a" and the second stays, giving "..".
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/u/", "/home/u"},
      {"/home//u/./x/../y", "/home/u/y"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a", "a"},
      {"a/b/..", "a"},
      {"a\\b", "a\\b"},  // a backslash is a name character here
      {"/Home/U", "/Home/U"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The atomic writer puts its temporary file in `DirOf(path)` under a name
// built from `BaseOf(path)`, so neither may clean or resolve anything.
TEST(PathPartsTest, Cases) {
  // The split is at the last separator alone: "a//b" gives "a/" and "b", with the doubled
  // separator left in the folder part.
  struct Case {
    std::string_view in, dir, base;
  } cases[] = {
      {"", ".", ""},
      {"name", ".", "name"},
      {"/", "/", ""},
      {"/name", "/", "name"},
      {"/a/b", "/a", "b"},
      {"a/b/", "a/b", ""},
      {"a//b", "a/", "b"},
      {"../x", "..", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirOf(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseOf(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace vesk::config
