/*
 * Runs the file helpers against real files in a temporary folder, and the text helpers against
 * tables of inputs and results. The fixture writes the files and gathers what a backward scan
 * delivers, so the tests can compare whole lists. The link test sends one table of paths through
 * both walks and expects the same errno from each.
 */
#include "osutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::osutil {
namespace {

namespace fs = std::filesystem;

class FileUtil : public ::testing::Test {
 protected:
  // Binary mode keeps carriage returns and line feeds exactly as given, which the byte offsets in
  // the scans rely on.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Copies each delivered line, as the view does not outlast the callback. A stopAfter of 0 means
  // no limit; otherwise the callback answers true once that many lines are in.
  std::vector<std::string> scan(const std::string& path, int64_t start, int64_t end,
                                size_t stopAfter = 0) {
    std::vector<std::string> got;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ScanBackLines(fd, start, end, [&](std::string_view l) {
      got.emplace_back(l);
      return stopAfter != 0 && got.size() >= stopAfter;
    });
    ::close(fd);
    return got;
  }

  testkit::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(FileUtil, LockIsHeldPerOpenFileNotPerProcess) {
  std::string path = write("lock", "x");
  int a = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  int b = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(LockFileNonBlock(a));
  // Both descriptors belong to this process, yet come from separate open calls, so the second lock
  // is refused.
  auto second = LockFileNonBlock(b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "文件已被锁定");
  EXPECT_TRUE(IsFileLocked(second.error()));
  ASSERT_TRUE(UnlockFile(a));
  EXPECT_TRUE(LockFileNonBlock(b));
  ::close(a);
  ::close(b);

  EXPECT_EQ(LockFileNonBlock(-1).error().message, "文件未打开");
  EXPECT_TRUE(UnlockFile(-1));
}

TEST_F(FileUtil, ScanBackLinesWalksFromTheEnd) {
  std::string path = write("three", "first\nsecond\r\n\n  third  ");
  int64_t size = static_cast<int64_t>(fs::file_size(path));
  // The file has 24 bytes. The scan cuts at the line feeds at 14, 13 and 5: "third" loses its
  // spaces, the empty piece between 13 and 14 is skipped, "second" loses its carriage return, and
  // "first" is what remains at offset 0.
  EXPECT_EQ(scan(path, 0, size), (std::vector<std::string>{"third", "second", "first"}));
  // From inside the first line, that line's tail is not a whole line.
  EXPECT_EQ(scan(path, 2, size), (std::vector<std::string>{"third", "second"}));
  EXPECT_EQ(scan(path, 0, size, 1), (std::vector<std::string>{"third"}));
  // An empty range returns before anything is read.
  EXPECT_TRUE(scan(path, 5, 5).empty());
}

TEST_F(FileUtil, ScanBackLinesDeliversLongLinesWhole) {
  // At 204811 bytes the file takes four reads of up to 65536 bytes, so the long line is put
  // together from several leftovers. Its differing first and last letters would show a lost or
  // swapped end.
  std::string longLine(200 * 1024, 'a');
  longLine[0] = 'b';
  longLine.back() = 'c';
  std::string path = write("long", "head\n" + longLine + "\ntail\n");
  auto got = scan(path, 0, static_cast<int64_t>(fs::file_size(path)));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "tail");
  EXPECT_EQ(got[1], longLine);
  EXPECT_EQ(got[2], "head");
}

TEST(FileUtilText, SplitLinesAndPathBase) {
  struct SplitCase {
    std::string text;
    std::vector<std::string_view> want;
  } splits[] = {
      {"", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n", {"a", ""}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  // The views returned point into c.text, which lives as long as the table.
  for (const auto& c : splits) EXPECT_EQ(SplitLines(c.text), c.want) << c.text;

  struct BaseCase {
    std::string path, want;
  } bases[] = {
      {"", "."}, {"///", "/"}, {"\\\\\\", "/"}, {"/work/", "work"},
      {"C:\\work\\", "work"}, {"a/b.txt", "b.txt"}, {"name", "name"},
  };
  // Backslashes count as separators: "C:\\work\\" becomes "C:/work/", loses its last slash and
  // gives "work".
  for (const auto& c : bases) EXPECT_EQ(PathBase(c.path), c.want) << c.path;
}

TEST_F(FileUtil, LinkCountAndRealPath) {
  std::string path = write("one", "x");
  EXPECT_EQ(LinkCount(path), 1u);
  fs::create_hard_link(path, dir_ / "two");
  EXPECT_EQ(LinkCount(path), 2u);
  // A failed lstat is reported as 0, not as an error.
  EXPECT_EQ(LinkCount((dir_ / "missing").string()), 0u);

  fs::create_symlink(path, dir_ / "link");
  auto real = RealPath((dir_ / "link").string());
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::canonical(path).string());
  EXPECT_FALSE(RealPath((dir_ / "missing").string()));
}

// Both walks open what the path names as written and refuse a link on the
// way, wherever it sits, and the steps that would lead elsewhere.
TEST_F(FileUtil, OpenNoLinksRefusesEveryLinkOnThePath) {
  // The temporary folder may itself be reached through a link, which would make every case fail
  // with ELOOP. The canonical path rules that out.
  const std::string root = fs::canonical(dir_).string();
  fs::create_directories(dir_ / "real/sub");
  write("real/sub/file", "inside");
  write("secret", "outside");
  fs::create_symlink(root + "/real", dir_ / "dirlink");
  fs::create_symlink(root + "/secret", dir_ / "real/sub/filelink");
  struct Case {
    std::string path;
    int flags;
    int err;  // 0: opens
    std::string content;
  } cases[] = {
      {root + "/real/sub/file", O_RDONLY, 0, "inside"},
      {root + "//real//sub/file", O_RDONLY, 0, "inside"},
      {root + "/real/./sub/file", O_RDONLY, EINVAL, ""},
      {root + "/real/../secret", O_RDONLY, EINVAL, ""},
      {root + "/dirlink/sub/file", O_RDONLY, ELOOP, ""},
      {root + "/real/sub/filelink", O_RDONLY, ELOOP, ""},
      {root + "/real/sub/missing", O_RDONLY, ENOENT, ""},
      {root + "/real/sub/file/x", O_RDONLY, ENOTDIR, ""},
      {root + "/real/sub", O_RDONLY | O_DIRECTORY, 0, ""},
      {"real/sub/file", O_RDONLY, EINVAL, ""},
  };
  // Where openat2 is unavailable, the first round falls back and tests the walk by components
  // twice.
  for (LinkWalk walk : {LinkWalk::kKernel, LinkWalk::kComponents}) {
    for (const Case& c : cases) {
      const std::string label = c.path + (walk == LinkWalk::kKernel ? " (kernel)" : " (components)");
      // Clears a value left by the previous case, which could otherwise pass for this one's error.
      errno = 0;
      UniqueFd fd = OpenNoLinks(c.path, c.flags, walk);
      if (c.err != 0) {
        EXPECT_FALSE(fd) << label;
        EXPECT_EQ(errno, c.err) << label;
        continue;
      }
      ASSERT_TRUE(fd) << label << ": " << std::strerror(errno);
      char buf[16] = {};
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      // The folder case has no content to compare, since reading a directory fails.
      if (!c.content.empty()) { EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.content) << label; }
    }
  }
  // A path handle of a final link is the link itself, as with open.
  UniqueFd link = OpenNoLinks(root + "/real/sub/filelink", O_PATH);
  ASSERT_TRUE(link);
  struct stat st {};
  ASSERT_EQ(::fstat(link.Get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace vesk::osutil
