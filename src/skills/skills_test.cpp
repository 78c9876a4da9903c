/*
 * Exercises the skill writer, comparer, refresh and install against real folders in a temporary
 * directory. One group passes a small made-up tree to `SyncSkillTo` and `WriteSkillFS`; the other
 * sets up a fake home and installs the embedded skill, and both check results with
 * `SkillDirMatches` plus direct looks at bytes, modes or links. Whether a copy was replaced or
 * left alone is read from inodes and times, and leftover temporary names next to a target count as
 * a failure.
 */
#include "skills/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::skills {
namespace {

namespace fs = std::filesystem;
using testkit::ModeOf;
using testkit::Names;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Modification time and inode of every entry under `dir`, to show that a
// refresh left a copy alone.
std::map<std::string, std::pair<int64_t, ino_t>> stamps(const std::string& dir) {
  std::map<std::string, std::pair<int64_t, ino_t>> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out[p.string()] = {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_ino};
  };
  // The iterator below does not yield `dir` itself, whose inode is what a swap would change.
  add(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Leftovers of a replacement next to the target.
std::vector<std::string> strays(const std::string& parent) {
  std::vector<std::string> out;
  for (const std::string& n : Names(parent)) {
    // Both the copy and the link are staged under this prefix, so one check covers them.
    if (n.starts_with(".vesk-skill-tmp-")) out.push_back(n);
  }
  return out;
}

TEST(Embedded, HoldsTheSkillAndItsThreeGuides) {
  Tree tree = EmbeddedTree();
  std::vector<std::string> paths;
  for (const auto& [p, c] : tree) paths.push_back(p);
  // The paths come out in map order, which is by byte, so the capital S puts SKILL.md ahead of the
  // lower-case names.
  EXPECT_THAT(paths, ElementsAre("SKILL.md", "references/browser.md", "references/computer.md",
                                 "references/sessions.md"));
  EXPECT_TRUE(tree["SKILL.md"].starts_with("---\nname: vesk\ndescription: "));
  for (const char* cmd : {"vesk new", "vesk send", "vesk wait", "vesk view", "olm"}) {
    EXPECT_THAT(tree["SKILL.md"], HasSubstr(cmd));
  }
}

class SkillDirTest : public ::testing::Test {
 protected:
  SkillDirTest() {
    // The daemon runs with an owner-only umask; the copies must still be
    // readable by the agents and never writable by others.
    oldMask_ = ::umask(077);
    tree_ = {{"SKILL.md", "# skill\n"}, {"references/a.md", "guide a\n"},
             {"references/deep/b.md", "guide b\n"}};
  }
  // The umask belongs to the whole process, so later tests would inherit it if it were not put
  // back.
  ~SkillDirTest() override { ::umask(oldMask_); }

  // The fixture creates none of the folders in this path, not even the parents, so the first write
  // must make them.
  std::string target() const { return tmp_ / "agent/skills/vesk"; }

  TempDir tmp_;
  Tree tree_;
  mode_t oldMask_;
};

TEST_F(SkillDirTest, RefreshCreatesAMissingCopyWithReadableModes) {
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  EXPECT_EQ(ReadAll(target() + "/SKILL.md"), "# skill\n");
  EXPECT_EQ(ReadAll(target() + "/references/deep/b.md"), "guide b\n");
  EXPECT_EQ(ReadAll(target() + "/.vesk-skill"), kMarkerText);
  // Eleven characters of three UTF-8 bytes make 33, and 21 ASCII bytes bring it to 54, the line
  // break included.
  EXPECT_EQ(kMarkerText.size(), 54u);
  for (const char* f : {"/SKILL.md", "/references/a.md", "/references/deep/b.md", "/.vesk-skill"}) {
    EXPECT_EQ(ModeOf(target() + f), 0644u) << f;
  }
  for (const char* d : {"", "/references", "/references/deep"}) {
    EXPECT_EQ(ModeOf(target() + d), 0755u) << d;
  }
  EXPECT_EQ(ModeOf(tmp_ / "agent/skills"), 0755u);
  EXPECT_TRUE(strays(tmp_ / "agent/skills").empty());
  EXPECT_TRUE(SkillDirMatches(target(), tree_));
}

TEST_F(SkillDirTest, IdenticalCopyIsLeftUntouched) {
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  auto before = stamps(target());
  ::usleep(20'000);  // a rewrite would show in the times
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  EXPECT_EQ(stamps(target()), before);
}

TEST_F(SkillDirTest, ChangedCopyIsReplacedWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
  };
  // The first change keeps the length, 8 bytes before and after, so only a comparison of the bytes
  // can notice it; the others alter which entries exist or their kind.
  const Case cases[] = {
      {"one byte of SKILL.md", [](const std::string& d) { WriteAll(d + "/SKILL.md", "# skilL\n"); }},
      {"a file added", [](const std::string& d) { WriteAll(d + "/notes.txt", "x"); }},
      {"a folder added", [](const std::string& d) { fs::create_directory(d + "/extra"); }},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/references/a.md"); }},
      {"a link in place of a file",
       [](const std::string& d) {
         fs::remove(d + "/references/a.md");
         // The link leads to a readable file, yet must not pass, since entries are judged without
         // following links.
         fs::create_symlink(d + "/SKILL.md", d + "/references/a.md");
       }},
      {"a marker deeper down",
       [](const std::string& d) { WriteAll(d + "/references/.vesk-skill", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    ASSERT_TRUE(SyncSkillTo(target(), tree_));
    c.change(target());
    ASSERT_FALSE(SkillDirMatches(target(), tree_));
    // The new folder is built while the old one still exists, so the two cannot share an inode
    // number.
    ino_t old = inodeOf(target());
    ASSERT_TRUE(SyncSkillTo(target(), tree_));
    EXPECT_NE(inodeOf(target()), old);  // a new folder swapped in, not edited in place
    EXPECT_TRUE(SkillDirMatches(target(), tree_));
    EXPECT_EQ(Names(target()), (std::vector<std::string>{".vesk-skill", "SKILL.md", "references"}));
    EXPECT_TRUE(strays(tmp_ / "agent/skills").empty());
  }
}

TEST_F(SkillDirTest, MarkerAtTheTopIsIgnoredWhenComparing) {
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  WriteAll(target() + "/.vesk-skill", "edited by hand\n");
  EXPECT_TRUE(SkillDirMatches(target(), tree_));
}

TEST_F(SkillDirTest, RefreshLeavesUserFoldersAndLinks) {
  fs::create_directories(target());
  // No marker is written, which is what makes this folder the user's in the eyes of the refresh.
  WriteAll(target() + "/SKILL.md", "mine\n");
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  EXPECT_EQ(ReadAll(target() + "/SKILL.md"), "mine\n");
  EXPECT_EQ(Names(target()), std::vector<std::string>{"SKILL.md"});

  fs::remove_all(target());
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", target());
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

TEST_F(SkillDirTest, FailedWriteKeepsThePreviousCopy) {
  ASSERT_TRUE(SyncSkillTo(target(), tree_));
  Tree bad = tree_;
  bad["SKILL.md"] = "new\n";
  // Sorts ahead of "SKILL.md" since '.' is below 'S', so the write stops at this entry before it
  // has created a file.
  bad["../escape.md"] = "x";
  auto st = WriteSkillFS(target(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(target() + "/SKILL.md"), "# skill\n");
  // The staging folder sits in agent/skills, so one step up from it would be this path.
  EXPECT_FALSE(fs::exists(tmp_ / "agent/skills/escape.md"));
  EXPECT_TRUE(strays(tmp_ / "agent/skills").empty());
}

// A user's home with the agents' folders in it.
class InstallSkillTest : public ::testing::Test {
 protected:
  InstallSkillTest() { home_ = tmp_ / "home"; fs::create_directories(home_); }
  TempDir tmp_;
  std::string home_;
};

TEST_F(InstallSkillTest, TargetsFollowTheInstalledAgents) {
  auto labels = [&] { return InstalledSkillAgentLabels(home_); };
  EXPECT_THAT(labels(), ElementsAre("Claude Code", "Antigravity"));
  fs::create_directories(home_ + "/.workbuddy");
  fs::create_directories(home_ + "/.codex");
  WriteAll(home_ + "/.codebuddy", "a file, not a folder");
  // The order is that of the code's list, not of creation: .workbuddy was made before .codex but
  // comes last.
  EXPECT_THAT(labels(), ElementsAre("Claude Code", "Antigravity", "Codex", "WorkBuddy"));
  auto targets = SkillTargets(home_);
  EXPECT_EQ(targets[1].dir, home_ + "/.gemini/config/skills/vesk");
  EXPECT_EQ(targets[2].dir, home_ + "/.codex/skills/vesk");
}

TEST_F(InstallSkillTest, WritesEveryTargetAndReportsUserFolders) {
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(home_ + "/.gemini/config/skills/vesk");  // the user's own
  // The path lies in no source checkout, so the embedded copy is written and no link is made; the
  // file itself need not exist.
  auto st = InstallSkills(home_, tmp_ / "bin/vesk");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "~/.gemini/config/skills/vesk 已存在且不是链接，请先挪走");
  // The targets before and after the refused one are written all the same.
  EXPECT_TRUE(SkillDirMatches(home_ + "/.claude/skills/vesk", EmbeddedTree()));
  EXPECT_TRUE(SkillDirMatches(home_ + "/.codex/skills/vesk", EmbeddedTree()));
  EXPECT_TRUE(fs::is_empty(home_ + "/.gemini/config/skills/vesk"));
}

TEST_F(InstallSkillTest, ReplacesOurCopyAndLinksButNamesOutsideFoldersInFull) {
  const std::string target = home_ + "/.claude/skills/vesk";
  fs::create_directories(tmp_ / "old");
  fs::create_directories(home_ + "/.claude/skills");
  fs::create_directory_symlink(tmp_ / "old", target);
  ASSERT_TRUE(InstallSkillTo(home_, target, ""));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_TRUE(SkillDirMatches(target, EmbeddedTree()));
  ASSERT_TRUE(InstallSkillTo(home_, target, ""));  // our own copy again

  // Lies beside `home_` and not under it, so the message shows the path without the "~/" short
  // form.
  const std::string outside = tmp_ / "other/vesk";
  fs::create_directories(outside);
  auto st = InstallSkillTo(home_, outside, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, outside + " 已存在且不是链接，请先挪走");
}

TEST_F(InstallSkillTest, SourceCheckoutIsLinked) {
  const std::string repo = tmp_ / "src-tree";
  fs::create_directories(repo + "/skills/vesk");
  fs::create_directories(repo + "/src/cmd/vesk");
  fs::create_directories(repo + "/build/out");
  WriteAll(repo + "/skills/vesk/SKILL.md", "dev\n");
  // An empty file is enough, as only the presence of both files is tested.
  WriteAll(repo + "/src/cmd/vesk/main.cpp", "");
  EXPECT_EQ(RepoSkillDir(repo + "/build/out/vesk"), repo + "/skills/vesk");
  EXPECT_EQ(RepoSkillDir(tmp_ / "elsewhere/vesk"), "");

  // A program copy of ours gives way to the link.
  const std::string target = home_ + "/.claude/skills/vesk";
  ASSERT_TRUE(InstallSkillTo(home_, target, ""));
  // The folder written just before carries the marker, which is why the install may replace it
  // instead of refusing.
  ASSERT_TRUE(InstallSkills(home_, repo + "/build/out/vesk"));
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(fs::read_symlink(target), repo + "/skills/vesk");
  EXPECT_EQ(ReadAll(target + "/SKILL.md"), "dev\n");
  EXPECT_TRUE(strays(home_ + "/.claude/skills").empty());
}

TEST_F(InstallSkillTest, InstallSkillPrintsTheLabels) {
  ScopedEnv env;
  env.Set("HOME", home_.c_str());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(InstallSkill(tmp_ / "bin/vesk"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "已装好 skill「vesk」（Claude Code、Antigravity），新开的会话生效\n");
}

TEST_F(InstallSkillTest, SyncSkillsRefreshesEveryTarget) {
  fs::create_directories(home_ + "/.codebuddy");
  SyncSkills(home_);
  for (const Target& t : SkillTargets(home_)) {
    EXPECT_TRUE(SkillDirMatches(t.dir, EmbeddedTree())) << t.label;
  }
  // The refresh skips an optional agent whose folder is missing and does not create it.
  EXPECT_FALSE(fs::exists(home_ + "/.codex"));
}

}  // namespace
}  // namespace vesk::skills
