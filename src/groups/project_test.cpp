#include "groups/project.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace vesk::groups {
namespace {

namespace fs = std::filesystem;

TEST(ProjectGroupTest, WindowsHome) {
  struct Case {
    std::string workspace;
    std::string want;
  };
  const std::string home = "C:\\Users\\ann";
  const Case cases[] = {
      {"C:\\Users\\ann\\code\\site", "site"},
      {"C:\\Users\\ann", ""},  // the home itself
      {"c:/users/ANN/", ""},   // the home, in other letter cases
      {"C:\\Users", ""},       // a generic folder
      {"C:\\", ""},            // a drive root
      {"C:", ""},              // no separator after the drive
      {"c:/TEMP", ""},         // generic, any letter case
      {"D:\\Program Files (x86)", ""},
      {"D:\\Program Files\\tool", "tool"},
      {"~\\code\\demo", "demo"},
      {"~/code/demo/", "demo"},
      {"~", ""},
      {"~\\", ""},
      {"\\\\nas\\share", ""},  // a share without a folder
      {"\\\\nas\\share\\proj", "proj"},
      {"//nas/share/a/../b", "b"},
      {"relative\\path", ""},
      {"   ", ""},
      {"C:\\work\\__ungrouped__", ""},
      {"C:\\work\\..", ""},  // cleans to the drive root
  };
  for (const auto& c : cases)
    EXPECT_EQ(projectGroupFromWorkspaceFor(c.workspace, home,
                                           "C:\\Users\\ann\\AppData\\Local\\Temp", "windows"),
              c.want)
        << c.workspace;
  // A home-relative workspace without a home gives nothing.
  EXPECT_EQ(projectGroupFromWorkspaceFor("~/code/demo", "", "/tmp", "windows"), "");
}

TEST(ProjectGroupTest, UnixFolders) {
  struct Case {
    std::string workspace;
    std::string want;
  };
  const Case cases[] = {
      {"/home/bob/src/app", "app"},
      {"/home/bob", ""},
      {"/home", ""},
      {"/usr", ""},
      {"/usr/local", "local"},
      {"/tmp", ""},
      {"/var/tmp/", ""},
      {"/", ""},
      {"/Users", ""},
      {"/users", "users"},
      {"~/x", "x"},
      {"/srv/a//b/./c", "c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(projectGroupFromWorkspaceFor(c.workspace, "/home/bob", "/tmp", "linux"), c.want)
        << c.workspace;
}

TEST(ProjectGroupTest, LinkIntoTheTemporaryFolderGivesNone) {
  testkit::TempDir tmp;
  const std::string root = tmp.path();
  const std::string temp = root + "/temp";
  const std::string work = root + "/work";
  fs::create_directories(temp);
  fs::create_directories(work + "/real");
  fs::create_directory_symlink(temp, work + "/scratch");
  EXPECT_EQ(projectGroupFromWorkspaceFor(work + "/scratch", "/nonexistent-home", temp, "linux"),
            "");
  EXPECT_EQ(projectGroupFromWorkspaceFor(work + "/real", "/nonexistent-home", temp, "linux"),
            "real");
}

TEST(CleanDerivedGroupNameTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string cjk31, cjk30;
  for (int i = 0; i < 31; ++i) cjk31 += "项";
  for (int i = 0; i < 30; ++i) cjk30 += "项";
  std::string emoji16;
  for (int i = 0; i < 16; ++i) emoji16 += "😀";
  std::string emoji15;
  for (int i = 0; i < 15; ++i) emoji15 += "😀";
  const Case cases[] = {
      {cjk31, cjk30},
      {"     ", ""},
      {"a\tb\nc", "a b c"},
      {"a\x01"
       "b\x7f",
       "ab"},
      {"..", ""},
      {" __ungrouped__ ", ""},
      {emoji16, emoji15},  // a character that would cross 30 units is dropped whole
      {std::string(29, 'x') + " yz", std::string(29, 'x')},  // cut, then trimmed again
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDerivedGroupName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vesk::groups
