// The folder picker's listing in a made-up home: what is shown and in which
// order, the quick roots, and the refusals.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/testkit.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<DirEntry>& v) {
  std::vector<std::string> out;
  for (const DirEntry& e : v) out.push_back(e.name);
  return out;
}

class ListDirsTest : public ::testing::Test {
 protected:
  ListDirsTest()
      : home_(fs::canonical(tmp_.Path("")).string() + "/home"), homeEnv_("HOME", home_),
        dataEnv_("VESK_HOME", home_ + "/vesk-data") {
    for (std::string d : {"code", "Music", ".hidden", "b", "A", "a", "Tool.app", "Documents", "vesk-data",
                          "code/app"})
      fs::create_directories(home_ + "/" + d);
    std::ofstream(home_ + "/notes.txt") << "x";
    fs::create_directory_symlink(home_ + "/code/app", home_ + "/linked");
    fs::create_directory_symlink("/etc", home_ + "/etc-link");
  }
  testkit::TempDir tmp_;
  std::string home_;
  testkit::ScopedEnv homeEnv_, dataEnv_;
};

TEST_F(ListDirsTest, TheHomeShowsWorkFoldersFirstAndHidesTheRest) {
  for (std::string asked : {"", "~", "  ~  "}) {
    auto got = ListDirs(asked);
    ASSERT_TRUE(std::holds_alternative<DirList>(got)) << asked << ": " << std::get<DirFail>(got).error;
    const DirList& l = std::get<DirList>(got);
    EXPECT_EQ(l.path, home_);
    EXPECT_EQ(l.home, home_);
    EXPECT_FALSE(l.eligible) << "the home itself is never a session folder";
    // Ranked names first, then by lower-cased name, then exact name; noise,
    // dot folders, bundles, files, the data home and links out of bounds go.
    EXPECT_THAT(Names(l.dirs), ElementsAre("code", "Documents", "A", "a", "b", "linked")) << asked;
    EXPECT_EQ(l.dirs[0].path, home_ + "/code");
    EXPECT_EQ(l.dirs.back().path, home_ + "/linked") << "the listed folder joined with the name";
    EXPECT_THAT(Names(l.roots), ElementsAre("~", "code", "Documents"));
    EXPECT_FALSE(l.truncated);
  }
  auto code = ListDirs("~/code");
  ASSERT_TRUE(std::holds_alternative<DirList>(code));
  EXPECT_EQ(std::get<DirList>(code).path, home_ + "/code");
  EXPECT_EQ(std::get<DirList>(code).parent, home_);
  EXPECT_THAT(Names(std::get<DirList>(code).dirs), ElementsAre("app"));
  EXPECT_EQ(std::get<DirList>(ListDirs("/")).parent, "");
}

TEST_F(ListDirsTest, Refusals) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/" + std::string(1024, 'x'), 400, "目录路径过长"},
      {std::string("/a\0b", 4), 400, "目录路径无效"},
      {"code", 400, "请输入完整目录路径"},
      {"~/gone", 404, "目录不存在"},
      {"~/notes.txt", 400, "这不是一个目录"},
      {"/proc", 403, "这类目录不能远程浏览"},
      {"~/etc-link", 403, "这类目录不能远程浏览"},
      {"~/vesk-data", 403, "这类目录不能远程浏览"},
  };
  for (const Case& k : cases) {
    auto got = ListDirs(k.path);
    ASSERT_TRUE(std::holds_alternative<DirFail>(got)) << k.path.substr(0, 40);
    EXPECT_EQ(std::get<DirFail>(got).status, k.status) << k.path.substr(0, 40);
    EXPECT_EQ(std::get<DirFail>(got).error, k.error) << k.path.substr(0, 40);
  }
}

TEST_F(ListDirsTest, AtMostFiveHundred) {
  fs::create_directories(home_ + "/code/many");
  for (int i = 0; i < 501; ++i) fs::create_directory(home_ + "/code/many/d" + std::to_string(1000 + i));
  auto got = ListDirs(home_ + "/code/many/");
  ASSERT_TRUE(std::holds_alternative<DirList>(got));
  const DirList& l = std::get<DirList>(got);
  EXPECT_EQ(l.dirs.size(), 500u);
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.dirs.back().name, "d1499");
  EXPECT_TRUE(l.eligible);
}

}  // namespace
}  // namespace vesk::files
