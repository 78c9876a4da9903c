#include "osutil/trash.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::osutil {
namespace {

namespace fs = std::filesystem;

class TrashTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv("VESK_TRASH_DIR"); }
  void TearDown() override { unsetenv("VESK_TRASH_DIR"); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }
  static std::string read(const std::string& p) { return testkit::ReadAll(p); }
  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(TrashTest, FenceRefusesEscapes) {
  write("root/sub/a.txt");
  write("outside/secret.txt");
  fs::create_directory_symlink(path("outside"), path("root/escape"));
  fs::create_symlink(path("root/sub/a.txt"), path("root/link.txt"));
  const std::string root = path("root");
  struct Case {
    std::string target;
    Code code;
    std::string message;
  } cases[] = {
      {root, Code::kPermission, "目标路径超出允许根目录围栏：\"" + root + "\""},
      {root + "/", Code::kPermission, "目标路径超出允许根目录围栏：\"" + root + "/\""},
      {root + "/../outside/secret.txt", Code::kPermission,
       "拒绝包含上级目录穿越的路径：\"" + root + "/../outside/secret.txt\""},
      {root + "/sub\\..\\x", Code::kPermission, "拒绝包含上级目录穿越的路径：\"" + root + "/sub\\\\..\\\\x\""},
      {root + "/escape/secret.txt", Code::kPermission,
       "目标路径超出允许根目录围栏：\"" + root + "/escape/secret.txt\""},
      {root + "/escape", Code::kPermission, "拒绝移除符号链接目标：\"" + root + "/escape\""},
      {root + "/link.txt", Code::kPermission, "拒绝移除符号链接目标：\"" + root + "/link.txt\""},
      {"sub/a.txt", Code::kPermission, "拒绝非绝对路径：\"sub/a.txt\""},
      {"  ", Code::kInvalid, "根目录或目标路径不能为空"},
  };
  for (const Case& c : cases) {
    auto got = SafePathWithinRoot(root, c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().code, c.code) << c.target;
    EXPECT_EQ(got.error().message, c.message) << c.target;
  }
  // Nothing was touched by the refusals.
  EXPECT_TRUE(fs::exists(path("outside/secret.txt")));
}

TEST_F(TrashTest, FenceAcceptsInsideAndReportsMissing) {
  write("root/sub/a.txt");
  fs::create_directory_symlink(path("root"), path("rootlink"));
  auto got = SafePathWithinRoot(path("rootlink"), path("rootlink/sub/a.txt"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, fs::canonical(path("root/sub/a.txt")).string());
  EXPECT_TRUE(SafePathWithinRoot(path("root"), path("root/sub")));

  auto missing = SafePathWithinRoot(path("root"), path("root/gone.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
  auto noRoot = SafePathWithinRoot(path("nothere"), path("root/sub/a.txt"));
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().code, Code::kNotFound);
}

TEST_F(TrashTest, UniqueNamesInTrashFolder) {
  const std::string trash = path("trash");
  struct Step {
    std::string source;
    bool folder;
    std::string want;
  } steps[] = {
      {"report.txt", false, "report.txt"},
      {"report.txt", false, "report 14-03-09.txt"},
      {"report.txt", false, "report 14-03-09-1.txt"},
      {"report.txt", false, "report 14-03-09-2.txt"},
      {"data.old", true, "data.old"},
      {"data.old", true, "data.old 14-03-09"},
      {".bashrc", false, ".bashrc"},
      {".bashrc", false, " 14-03-09.bashrc"},
  };
  int i = 0;
  for (const Step& s : steps) {
    std::string content = "v" + std::to_string(i++);
    if (s.folder) write("work/" + s.source + "/inner", content);
    else write("work/" + s.source, content);
    auto got = MoveToDirUniqueAt(path("work/" + s.source), trash, "14-03-09");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, trash + "/" + s.want);
    EXPECT_EQ(read(s.folder ? *got + "/inner" : *got), content) << "an earlier entry was replaced";
    EXPECT_FALSE(fs::exists(path("work/" + s.source)));
  }
  // Already gone: no path, no error.
  auto gone = MoveToDirUniqueAt(path("work/report.txt"), trash, "14-03-09");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
  auto bad = MoveToDirUniqueAt(path("work/."), trash, "14-03-09");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "文件名无效：\"" + path("work/.") + "\"");
}

TEST_F(TrashTest, MoveToTrashUsesOverrideFolder) {
  setenv("VESK_TRASH_DIR", path("t").c_str(), 1);
  write("a.jsonl", "one");
  ASSERT_TRUE(MoveToTrash(path("a.jsonl")));
  EXPECT_EQ(read(path("t/a.jsonl")), "one");
  EXPECT_TRUE(MoveToTrash(path("a.jsonl"))) << "a missing path is not an error";
  auto empty = MoveToTrash(" ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "移入废纸篓的路径不能为空");
}

TEST_F(TrashTest, MoveToTrashWritesFreedesktopTrash) {
  std::string oldXdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", path("xdg").c_str(), 1);
  write("proj/my notes.md", "first");
  ASSERT_TRUE(MoveToTrash(path("proj/my notes.md")));
  write("proj/my notes.md", "second");
  ASSERT_TRUE(MoveToTrash(path("proj/my notes.md")));
  write("proj/tree/leaf", "leaf");
  ASSERT_TRUE(MoveToTrash(path("proj/tree")));
  if (oldXdg.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);

  const std::string trash = path("xdg/Trash");
  EXPECT_EQ(read(trash + "/files/my notes.md"), "first");
  EXPECT_EQ(read(trash + "/files/my notes.2.md"), "second");
  EXPECT_EQ(read(trash + "/files/tree/leaf"), "leaf");
  std::string info = read(trash + "/info/my notes.md.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir_ + "/proj/my%20notes.md\nDeletionDate=", 0), 0u) << info;
  EXPECT_TRUE(fs::exists(trash + "/info/my notes.2.md.trashinfo"));
  EXPECT_TRUE(fs::exists(trash + "/info/tree.trashinfo"));
  struct stat st;
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vesk::osutil
