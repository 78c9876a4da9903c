// Moving sessions on a running service with a fake provider: the target
// lifted to its top-level session, cycles refused, the category following.
#include "server/sessions/move.h"

#include <gtest/gtest.h>

#include "server/session_ops_testing.h"

namespace vesk::server {
namespace {

// Drives the move action through the fixture's request helper, then reads the stored entries back
// to see what was saved.
class MoveTest : public testing::SessionOpsTest {
 protected:
  testing::Answer Move(std::string_view id, std::string_view body) { return Act(id, "move", body); }
  // The group is written straight into the stored entry, so a test can start from one without
  // going through the move code. A non-zero archived value marks the session as archived.
  void Grouped(const std::string& id, std::string group, std::string parent = {}, double archived = 0) {
    Listed(id, std::move(parent), archived);
    ASSERT_TRUE(state().list->Update([&](sessions::Entries& m) {
      m[id].group = group;
      return true;
    }));
  }
};

TEST_F(MoveTest, UnderAChildGoesUnderItsTopAndTakesTheCategory) {
  Grouped("top0000001", "工作");
  Grouped("kid0000001", "工作", "top0000001");
  Grouped("mover00001", "");
  Grouped("moverkid01", "", "mover00001");
  Grouped("moverold01", "旧", "mover00001", 5);
  // The target is itself a child, so the answer has to name top0000001 as the parent, not the id
  // that was sent.
  testing::Answer a = Move("mover00001", R"({"parent": "kid0000001"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Text(a.json()), R"({"ok":true,"parent":"top0000001","group":"工作"})");
  EXPECT_EQ(Entry("mover00001").parent, "top0000001");
  EXPECT_EQ(Entry("moverkid01").group, "工作");
  EXPECT_EQ(Entry("moverold01").group, "旧") << "archived descendants keep theirs";

  // Back to the top without "group": the family's category stays.
  a = Move("mover00001", R"({"parent": ""})");
  // The category is read from the parent being left, top0000001, as the request names none.
  EXPECT_EQ(Text(a.json()), R"({"ok":true,"parent":"","group":"工作"})");
  EXPECT_EQ(Entry("mover00001").parent, "");
  // A new category is made; a blank one clears it.
  ASSERT_EQ(Move("mover00001", R"({"group": " 新类 "})").status, 200);
  // The blanks around the name are trimmed before it is stored.
  EXPECT_EQ(Entry("mover00001").group, "新类");
  ASSERT_EQ(Move("mover00001", R"({"group": "  "})").status, 200);
  EXPECT_EQ(Entry("mover00001").group, "");
}

TEST_F(MoveTest, Refusals) {
  Listed("top0000001");
  Listed("kid0000001", "top0000001");
  Refresh();
  struct Case {
    std::string name, id, body;
    int status;
    // The exact text matters: moving a session onto itself would also satisfy the cycle check, so
    // this tells the two 409 answers apart.
    std::string error;
  } cases[] = {
      {"unknown session", "nobody0001", R"({"parent": ""})", 404, "未找到该会话"},
      {"unknown target", "top0000001", R"({"parent": "nobody0001"})", 404, "未找到目标父会话"},
      {"itself", "top0000001", R"({"parent": "top0000001"})", 409, "无法将此会话设为自身的子会话"},
      {"its own child", "top0000001", R"({"parent": "kid0000001"})", 409,
       "「t-kid0000001」已是「t-top0000001」的子会话，无法循环嵌套"},
      {"reserved category", "top0000001", R"({"group": "__ungrouped__"})", 400, "分类名称不能使用保留字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Answer a = Move(c.id, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  // Each refusal returns before the first save, so the entries still hold what the setup gave
  // them.
  EXPECT_EQ(Entry("kid0000001").parent, "top0000001");
  EXPECT_EQ(Entry("top0000001").group, "");
}

}  // namespace
}  // namespace vesk::server
