#include "osutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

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
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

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
  fs::path dir_ = tmp_.path();
};

TEST_F(FileUtil, LockIsHeldPerOpenFileNotPerProcess) {
  std::string path = write("lock", "x");
  int a = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  int b = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(LockFileNonBlock(a));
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
  EXPECT_EQ(scan(path, 0, size), (std::vector<std::string>{"third", "second", "first"}));
  // From inside the first line, that line's tail is not a whole line.
  EXPECT_EQ(scan(path, 2, size), (std::vector<std::string>{"third", "second"}));
  EXPECT_EQ(scan(path, 0, size, 1), (std::vector<std::string>{"third"}));
  EXPECT_TRUE(scan(path, 5, 5).empty());
}

TEST_F(FileUtil, ScanBackLinesDeliversLongLinesWhole) {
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
  for (const auto& c : splits) EXPECT_EQ(SplitLines(c.text), c.want) << c.text;

  struct BaseCase {
    std::string path, want;
  } bases[] = {
      {"", "."}, {"///", "/"}, {"\\\\\\", "/"}, {"/work/", "work"},
      {"C:\\work\\", "work"}, {"a/b.txt", "b.txt"}, {"name", "name"},
  };
  for (const auto& c : bases) EXPECT_EQ(PathBase(c.path), c.want) << c.path;
}

TEST_F(FileUtil, LinkCountAndRealPath) {
  std::string path = write("one", "x");
  EXPECT_EQ(LinkCount(path), 1u);
  fs::create_hard_link(path, dir_ / "two");
  EXPECT_EQ(LinkCount(path), 2u);
  EXPECT_EQ(LinkCount((dir_ / "missing").string()), 0u);

  fs::create_symlink(path, dir_ / "link");
  auto real = RealPath((dir_ / "link").string());
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::canonical(path).string());
  EXPECT_FALSE(RealPath((dir_ / "missing").string()));
}

}  // namespace
}  // namespace vesk::osutil
