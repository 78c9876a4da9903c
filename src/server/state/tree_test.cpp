// The session tree over a real session list, and the branch and project of
// folders with real `.git` layouts (plain, linked worktree, detached head).
#include "server/state/tree.h"

#include <gtest/gtest.h>

#include "server/state/overview.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : list_(tmp_.Path("sessions.json")), tree_(&list_) {}

  // Lists `id` with `parent`; `archived` marks it archived.
  void Add(const std::string& id, const std::string& parent, bool archived = false) {
    ASSERT_TRUE(list_.Update([&](sessions::Entries& m) {
      m[id] = sessions::Entry{.parent = parent, .added = static_cast<double>(m.size() + 1),
                              .archived = archived ? 5.0 : 0.0};
      return true;
    }));
  }
  std::vector<Row> Rows(std::initializer_list<std::string> ids) {
    std::vector<Row> rows;
    for (const std::string& id : ids) rows.push_back(Row{.key = id, .session = id});
    return rows;
  }
  // "id:directParent/parent" for each row.
  std::string Arranged(std::vector<Row> rows, bool peers) {
    tree_.ArrangeWithPeers(rows, {}, peers, list_.All());
    std::string out;
    for (const Row& r : rows) out += fmt::format("{}:{}/{} ", r.key, r.directParent, r.parent);
    return out;
  }

  testkit::TempDir tmp_;
  sessions::List list_;
  Tree tree_;
};

TEST_F(TreeTest, DirectChildrenSkipArchivedParentsAndCycles) {
  Add("root", "");
  Add("mid", "root", /*archived=*/true);
  Add("kid", "mid");
  Add("self", "self");
  EXPECT_TRUE(tree_.IsDirectChildOf("kid", "root")) << "an archived parent hands its children up";
  EXPECT_FALSE(tree_.IsDirectChildOf("kid", "mid"));
  EXPECT_FALSE(tree_.IsDirectChildOf("self", "self"));
  EXPECT_EQ(tree_.DirectChildrenOf("root"), std::vector<std::string>{"kid"});

  // A chain of archived links longer than 50 gives no direct parent.
  Add("c0", "");
  for (int i = 1; i <= 52; ++i) Add("c" + std::to_string(i), "c" + std::to_string(i - 1), i < 52);
  Add("leaf", "c51");
  EXPECT_FALSE(tree_.IsDirectChildOf("leaf", "c0"));
}

TEST_F(TreeTest, ExpectationsCoverSessionsNotListedYet) {
  Add("root", "");
  ASSERT_TRUE(tree_.Set("newborn", "root"));
  EXPECT_EQ(tree_.ParentOf("newborn"), "root");
  EXPECT_EQ(tree_.DirectChildrenOf("root"), std::vector<std::string>{"newborn"});
  tree_.Reparent("root", "heir");
  EXPECT_EQ(tree_.ParentOf("newborn"), "heir");

  // Once listed, `Set` changes the stored entry.
  Add("later", "");
  ASSERT_TRUE(tree_.Set("later", "root"));
  EXPECT_EQ(list_.Get("later")->parent, "root");

  // Expectations older than a day are dropped in the next arrangement,
  // which still uses them once.
  auto now = std::chrono::steady_clock::now();
  tree_.setNowForTest([&] { return now; });
  ASSERT_TRUE(tree_.Set("old", "root"));
  now += Tree::kPendingAge + std::chrono::minutes(1);
  EXPECT_EQ(Arranged(Rows({"root", "old"}), false), "root:/ old:root/root ");
  EXPECT_EQ(Arranged(Rows({"root", "old"}), false), "root:/ old:/ ");
}

TEST_F(TreeTest, ArrangeFindsVisibleAncestors) {
  Add("C", "");
  Add("B", "C");
  Add("A", "B");
  Add("loopA", "loopB");
  Add("loopB", "loopA");
  Add("orphan", "elsewhere");  // its parent is on another host, maybe
  // B is not a row (archived or not reported): A is C's direct child.
  EXPECT_EQ(Arranged(Rows({"A", "C"}), false), "A:C/C C:/ ");
  EXPECT_EQ(Arranged(Rows({"A", "B", "C"}), false), "A:B/C B:C/C C:/ ");
  EXPECT_EQ(Arranged(Rows({"loopA", "loopB"}), false), "loopA:/ loopB:/ ");
  EXPECT_EQ(Arranged(Rows({"orphan"}), false), "orphan:/ ");
  EXPECT_EQ(Arranged(Rows({"orphan"}), true), "orphan:elsewhere/elsewhere ");
  std::vector<Row> none = {Row{.key = "k"}};
  EXPECT_EQ(Arranged(none, true), "k:/ ");
}

TEST(Folders, BranchAndProjectFromGitLayouts) {
  testkit::TempDir tmp;
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  tmp.Write("main/.git/HEAD", "ref: refs/heads/feature/x\n");
  tmp.Write("main/src/deep/file", "");
  tmp.Write("main/.git/worktrees/wt/HEAD", sha + "\n");
  tmp.Write("wt/.git", "gitdir: " + tmp.Path("main/.git/worktrees/wt") + "\n");
  tmp.Write("sub/.git", "gitdir: ../main/.git/modules/sub\n");
  tmp.Write("main/.git/modules/sub/HEAD", "ref: refs/heads/trunk\n");
  tmp.Write("plain/a/b/c/d/e/f/g/h/i/j/k/l/m/x", "");

  struct Case {
    std::string folder, branch, project;
  };
  std::vector<Case> cases = {
      {tmp.Path("main"), "feature/x", "main"},
      {tmp.Path("main/src/deep"), "feature/x", "main"},
      {tmp.Path("wt"), sha.substr(0, 7), "main"},  // a linked worktree, detached
      {tmp.Path("sub"), "trunk", "main"},         // a submodule
      {tmp.Path("plain/a/b/c/d/e/f/g/h/i/j/k/l/m"), "", "m"},
      {"relative/dir", "", "dir"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BranchOf(c.folder), c.branch) << c.folder;
    EXPECT_EQ(ProjectOf(c.folder), c.project) << c.folder;
  }
  EXPECT_TRUE(IsDir(tmp.Path("main")));
  EXPECT_FALSE(IsDir(tmp.Path("main/src/deep/file")));
  EXPECT_FALSE(IsDir("relative"));
}

}  // namespace
}  // namespace vesk::server
