// The folder picker in a made-up home: what is shown and in which order,
// the quick roots, the mount points, and the refusals.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps the order, so `ElementsAre` on the result checks the sorting as well as the contents.
std::vector<std::string> Names(const std::vector<DirEntry>& v) {
  std::vector<std::string> out;
  for (const DirEntry& e : v) out.push_back(e.name);
  return out;
}

// `t_` must stay declared before `f_`: members are built in that order, and `f_` takes its data
// home from the tree.
class ListDirsTest : public ::testing::Test {
 protected:
  ListDirsTest() : f_(t_.data) {
    // Covers each rule of the listing: ranked names, noise ("Music"), a dot folder, two bundles,
    // names differing only in case ("A", "a"), and "Code2", which looks ranked but is not.
    for (std::string d : {"Downloads", "code", "Music", ".hidden", "b", "A", "a", "Tool.app", "Archive.bundle",
                          "Documents", "Projects", "workspace", "Developer", "Desktop", "Code2", "code/app", "code/Code",
                          ".codex/skills", ".codex/sessions"})
      fs::create_directories(t_.home + "/" + d);
    // A plain file, then three links: one to an allowed folder, one to a system folder and one to
    // the data home. Of these four only the first link may be listed.
    std::ofstream(t_.home + "/notes.txt") << "x";
    fs::create_directory_symlink(t_.home + "/code/app", t_.home + "/linked");
    fs::create_directory_symlink("/etc", t_.home + "/etc-link");
    fs::create_directory_symlink(t_.data, t_.home + "/data-link");
  }
  testing::Tree t_;
  Files f_;
};

TEST_F(ListDirsTest, TheHomeShowsWorkFoldersFirstAndHidesTheRest) {
  // Empty, "~" and "~" with spaces around it all mean the home.
  for (std::string asked : {"", "~", "  ~  "}) {
    auto got = f_.ListDirs(asked);
    ASSERT_TRUE(got) << asked << ": " << got.error().error;
    EXPECT_EQ(got->path, t_.home);
    EXPECT_EQ(got->home, t_.home);
    EXPECT_FALSE(got->eligible) << "the home itself is never a session folder";
    // Ranked names first, then by lower-cased name, then the exact name;
    // noise, dot folders, bundles, files and links out of bounds go.
    EXPECT_THAT(Names(got->dirs), ElementsAre("code", "Projects", "Developer", "workspace", "Desktop", "Documents",
                                              "Downloads", "A", "a", "b", "Code2", "linked"))
        << asked;
    EXPECT_EQ(got->dirs.back().path, t_.home + "/linked") << "the listed folder joined with the name";
    EXPECT_EQ(got->parent, t_.root + "/home");
    // The machine's own mount points may follow, and they differ from one computer to the next, so
    // only the first eight entries are compared.
    ASSERT_GE(got->roots.size(), 8u);
    std::vector<DirEntry> quick(got->roots.begin(), got->roots.begin() + 8);
    EXPECT_THAT(Names(quick),
                ElementsAre("~", "Desktop", "code", "Projects", "Developer", "workspace", "Documents", "Downloads"));
    EXPECT_FALSE(got->truncated);
  }
  // "Code" comes after "app" here, while in the home its rank would put it first.
  auto code = f_.ListDirs("~/code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->path, t_.home + "/code");
  EXPECT_TRUE(code->eligible);
  EXPECT_THAT(Names(code->dirs), ElementsAre("app", "Code")) << "outside the home a Code folder sorts by name";
  // An agent's home is private, the part its user edits is not.
  auto codex = f_.ListDirs("~/.codex");
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().error, "这类目录不能远程浏览");
  EXPECT_TRUE(f_.ListDirs("~/.codex/skills"));
}

TEST_F(ListDirsTest, Refusals) {
  // The first path has 1 + 1024 = 1025 bytes, one over the limit. The second is built with an
  // explicit length of 4, because a plain literal would end at its NUL and the case would test
  // "/a" instead.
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
      {"/proc", 403, "不允许访问设备路径"},
      {"/usr", 403, "这类目录不能远程浏览"},
      {"~/etc-link", 403, "这类目录不能远程浏览"},
      {"~/data-link", 403, "这类目录不能远程浏览"},
      {"~/.config", 403, "这类目录不能远程浏览"},
      {"~/.ssh", 403, "这类目录不能远程浏览"},
  };
  for (const Case& k : cases) {
    auto got = f_.ListDirs(k.path);
    // Only the first 40 bytes go into the failure message, to keep the overlong path out of it.
    ASSERT_FALSE(got) << k.path.substr(0, 40);
    EXPECT_EQ(got.error().status, k.status) << k.path.substr(0, 40);
    EXPECT_EQ(got.error().error, k.error) << k.path.substr(0, 40);
  }
  // The length limit counts the trimmed path.
  EXPECT_TRUE(f_.ListDirs("  " + t_.home + "  "));
}

TEST_F(ListDirsTest, AtMostFiveHundred) {
  // The limit itself and one above it: both list 500 folders, but only 501 sets `truncated`.
  for (int n : {500, 501}) {
    const std::string dir = t_.home + "/code/many" + std::to_string(n);
    // Counting from 1000 gives every name four digits, so sorting by text equals sorting by
    // number. The 500th is d1499, and with 501 folders d1500 is the one cut.
    for (int i = 0; i < n; ++i) fs::create_directories(dir + "/d" + std::to_string(1000 + i));
    // The final "/" checks that such a path is accepted too.
    auto got = f_.ListDirs(dir + "/");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dirs.size(), 500u);
    EXPECT_EQ(got->truncated, n == 501);
    EXPECT_EQ(got->dirs.back().name, "d1499");
  }
}

TEST(MountPoints, LocalBlockDevicesOnly) {
  testing::Tree t;
  // Three lines stay. The others fall out for a source outside /dev/ (proc, nfs4, fuse.sshfs), a
  // place under /media, or missing fields. The \040 must come back as a space, and "shared:1"
  // shifts the dash by one field. /dev/sda1 appears twice and both stay, since repeats are judged
  // by mount point and not by device.
  const std::string info = t.Write("mountinfo",
                                   "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                   "23 22 0:5 / /proc rw - proc proc rw\n"
                                   "24 22 8:2 / /srv/data\\040disk rw - xfs /dev/sdb1 rw\n"
                                   "25 22 0:40 / /mnt/nfs rw - nfs4 server:/x rw\n"
                                   "26 22 0:41 / /mnt/fuse rw - fuse.sshfs user@h:/ rw\n"
                                   "27 22 8:3 / /media/u/stick rw - vfat /dev/sdc1 rw\n"
                                   "28 22 8:1 /home /home rw shared:1 - ext4 /dev/sda1 rw\n"
                                   "broken line\n");
  EXPECT_THAT(localMountPoints(info), ElementsAre("/", "/srv/data disk", "/home"));
}

TEST(DiskFree, AVolumeAndABadPath) {
  // Needs some free space on the volume of /tmp.
  EXPECT_GT(diskFreeBytes("/tmp"), 0);
  // The length of 5 keeps the NUL and the "p" after it in the string. A path like that and a
  // missing folder both give -1, which cannot be mistaken for a full volume's 0.
  EXPECT_EQ(diskFreeBytes(std::string("/tm\0p", 5)), -1);
  EXPECT_EQ(diskFreeBytes("/no/such/folder"), -1);
}

}  // namespace
}  // namespace vesk::files
