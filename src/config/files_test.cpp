#include "config/files.h"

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
  explicit FaultGuard(std::string failStep, int err = EIO) {
    SetFileFaultForTesting([failStep, err](std::string_view step) { return step == failStep ? err : 0; });
  }
  ~FaultGuard() { SetFileFaultForTesting(nullptr); }
};

TEST(WriteFileTest, ReplacesWithOwnerOnlyFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir / "store.json";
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
  auto st = WriteFile("plain.json", "x");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadAll(dir / "plain.json"), "x");
  EXPECT_THAT(Names(dir.path()), ElementsAre("plain.json"));
}

TEST(WriteFileTest, FailedStepKeepsOldFileAndRemovesTemporary) {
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
  path.insert(path.size() - 5, 1, '\0');  // would silently write ".../a" otherwise
  auto st = WriteFile(path, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalid);
  EXPECT_THAT(Names(dir.path()), SizeIs(0));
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

  auto missing = KeepAside(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

TEST(UmaskTest, OwnerOnly) {
  mode_t old = ::umask(022);
  UseOwnerOnlyUmask();
  EXPECT_EQ(::umask(old), 077u);
}

TEST(CleanPathTest, Cases) {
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
