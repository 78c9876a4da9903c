// Deleting sessions on a running service with fake providers: the family
// deleted, refusals that change nothing, the order of list removal and
// trashing, and what the service forgets.
#include "server/sessions/delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/sessions/archive.h"
#include "server/search/preview.h"
#include "server/search/search.h"
#include "server/session_ops_testing.h"

namespace vesk::server {
namespace {

using ::testing::ElementsAre;
using testing::Answer;
using testing::Eventually;

// Has asks the stored list rather than the overview, so a false answer means the entry itself is
// gone and not merely hidden from a view.
class DeleteTest : public testing::SessionOpsTest {
 protected:
  Answer Delete(std::string_view id) { return Act(id, "delete"); }
  bool Has(std::string_view id) { return state().list->Has(id); }
};

// Seeds one family that reaches every way a session can belong to it, puts traces of its members
// in several stores, and then checks the reply, the provider calls and each store in turn.
TEST_F(DeleteTest, DeletesTheWholeFamilyAndForgetsIt) {
  Listed("root000001");
  Listed("kid0000001", "root000001", 9, "");   // archived descendants go too
  Listed("grand00001", "kid0000001");
  Listed("with000001", "", 9, "root000001");  // archived along with it
  Listed("alien00001", "root000001", 0, "", "nosuch");  // no provider: only unlisted
  Listed("other00001");
  // Only the root is live, which is why the close check further down expects a single id although
  // five sessions are deleted.
  fake_->SetLive("root000001", true);
  fake_->SetHistory("grand00001", {transcript::Item{.ID = "1"}});
  // The order also holds an outsider, so a cleanup that emptied the whole order instead of
  // removing the family would fail the check for other00001.
  ASSERT_TRUE(state().order->Set({"other00001", "root000001"}).status);
  ASSERT_TRUE(state().order->SetPin("root000001", true).status);
  ASSERT_TRUE(state().seen->Set("root000001"));
  ASSERT_TRUE(state().done->Set("grand00001"));
  state().pending->Set("kid0000001", "cat");

  Answer a = Delete("root000001");
  ASSERT_EQ(a.status, 200) << a.body;
  // The order of `deleted` is part of the contract: the root, then both of its children
  // (alien00001, kid0000001), then the grandchild, and last the session that was only archived
  // along.
  EXPECT_EQ(Text(a.json()),
            R"({"ok":true,"deleted":["root000001","alien00001","kid0000001","grand00001","with000001"],"trashed":true})");
  for (std::string id : {"root000001", "kid0000001", "grand00001", "with000001", "alien00001"})
    EXPECT_FALSE(Has(id)) << id;
  EXPECT_TRUE(Has("other00001"));
  EXPECT_THAT(SessionsOf("Close"), ElementsAre("root000001")) << "only the live member is closed";
  // alien00001 is missing here although it is in `deleted`: its agent has no provider that could
  // trash its files, so it only leaves the list.
  EXPECT_THAT(SessionsOf("DeleteSessionFiles"), ElementsAre("root000001", "kid0000001", "grand00001", "with000001"));
  EXPECT_THAT(state().order->Get(), ElementsAre("other00001"));
  EXPECT_FALSE(state().order->IsPinned("root000001"));
  EXPECT_EQ(state().seen->Get("root000001"), 0);
  EXPECT_EQ(state().done->Get("grand00001"), 0);
  EXPECT_EQ(state().pending->Peek("kid0000001"), "");
}

// What the areas above keep per session goes too: its rows in the
// conversation index, its idle-sleep marks and the last-message line under
// its row, so a session that comes back under the id starts afresh.
TEST_F(DeleteTest, ADeletedSessionLeavesTheIndexAndTheSleepMarks) {
  Listed("gone00000001", "", 9);
  Listed("kept00000001", "", 9);
  // The id is part of the text, so the preview read below can be tied to this session and not to
  // the kept one.
  for (const char* id : {"gone00000001", "kept00000001"})
    fake_->SetHistory(id, {transcript::Item{.ID = "1", .Kind = "user", .Text = std::string("needle in ") + id}});
  auto idx = TalkIndex(state());
  // Both are indexed before the delete, so that the kept one's rows are
  // there to be kept.
  for (const char* id : {"gone00000001", "kept00000001"})
    ASSERT_TRUE(Eventually([&] { return idx->Has(agent::Ctx::Background(), id); }, std::chrono::seconds(20))) << id;
  {
    // The block ends the lock before the delete runs; holding it longer would block a cleanup that
    // takes the same mutex on another thread.
    std::lock_guard lock(state().talk->endsMu);
    state().talk->ends["gone00000001"] = 7;
  }
  // The state hands out the cache by a more general type, and Refresh is called on the concrete
  // one; the null check stops the test before the pointer is used.
  auto* previews = dynamic_cast<PreviewCache*>(state().previews.get());
  ASSERT_NE(previews, nullptr);
  Row row;
  row.session = "gone00000001";
  row.agent = "claude";
  row.unread = true;
  previews->Refresh("gone00000001", row.agent, "", 0);
  // Proves the line was cached before the delete. Without this the empty answer afterwards could
  // also mean that it had never been filled.
  ASSERT_EQ(previews->Get(row), "needle in gone00000001");
  {
    std::lock_guard lock(state().sleeper.mu);
    state().sleeper.marks["gone00000001"] = 1;
    state().sleeper.skip["gone00000001"] = std::chrono::system_clock::now();
  }
  ASSERT_EQ(Delete("gone00000001").status, 200);
  EXPECT_EQ(previews->Get(row), "");
  EXPECT_FALSE(idx->Has(agent::Ctx::Background(), "gone00000001"));
  EXPECT_TRUE(idx->Has(agent::Ctx::Background(), "kept00000001"));
  {
    std::lock_guard lock(state().sleeper.mu);
    EXPECT_FALSE(state().sleeper.marks.contains("gone00000001"));
    EXPECT_FALSE(state().sleeper.skip.contains("gone00000001"));
  }
  std::lock_guard lock(state().talk->endsMu);
  EXPECT_FALSE(state().talk->ends.contains("gone00000001"));
}

// The cases share one pair of sessions and nothing is rebuilt between them, so a refusal that
// changed something would also disturb the cases after it.
TEST_F(DeleteTest, RefusalsChangeNothing) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  fake_->SetLive("kid0000001", true);
  fake_->SetStatus("kid0000001", "busy");
  Refresh();
  struct Case {
    std::string name, id;
    int status;
    std::string error;
  } cases[] = {
      {"unknown", "nobody0001", 404, "会话不存在"},
      {"invalid id", "x", 404, "会话不存在"},
      {"busy child", "root000001", 409, "子会话「t-kid0000001」正在进行中，请先停止后再删除"},
      {"busy itself", "kid0000001", 409, "会话正在进行中，请先停止后再删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Delete(c.id);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  fake_->SetStatus("kid0000001", "waiting");
  Refresh();
  EXPECT_EQ(Delete("root000001").error(), "子会话「t-kid0000001」待确认，请先处理或停止后再删除");

  fake_->SetStatus("kid0000001", "idle");
  // The provider refuses in the words of archiving, and the reply expected below has 删除 where the
  // provider said 归档: the delete reuses the archive check and rewords its message.
  fake_->FailOn("CanArchive", agent::NewFail(0, "正在归档中，无法归档"), 1);
  Answer a = Delete("root000001");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "正在删除中，无法删除");
  EXPECT_TRUE(Has("root000001"));
  EXPECT_TRUE(Has("kid0000001"));
  // No close was requested by any of the refusals, so a refusal comes before the first step that
  // touches a running session.
  EXPECT_EQ(fake_->Count("Close"), 0u);
}

// The entries leave the list before the files are trashed. When trashing fails the reply is a 500,
// yet neither session is still listed, so a partly trashed family can't appear as usable sessions.
TEST_F(DeleteTest, TrashFailureLeavesNoListedSessionWithoutItsFiles) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  fake_->FailOn("DeleteSessionFiles", agent::NewFail(500, "permission denied"), -1);
  Answer a = Delete("root000001");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "无法将对话记录移入废纸篓，请检查文件权限后重试");
  EXPECT_FALSE(Has("root000001"));
  EXPECT_FALSE(Has("kid0000001"));
}

TEST_F(DeleteTest, CancelsAPendingDelayedClose) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  ASSERT_EQ(Act("root000001", "archive", R"({"later": true})").status, 200);
  ASSERT_EQ(Delete("kid0000001").status, 200);
  ASSERT_TRUE(Eventually([&] { return fake_->Count("OnArchive") == 1; }));
  // Leaves time for a late close of the deleted child to show up; checking at once could pass
  // merely because it had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(SessionsOf("OnArchive"), ElementsAre("root000001"));

  Listed("solo000001");
  ASSERT_EQ(Act("solo000001", "archive", R"({"later": true})").status, 200);
  ASSERT_EQ(Delete("solo000001").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The one call counted is the root's from the first half, so the session deleted before its
  // delay ran out added none.
  EXPECT_EQ(fake_->Count("OnArchive"), 1u);
}

TEST(DeleteFamilyOfTest, ListsEveryIdOnce) {
  sessions::Entries m;
  m["a"] = {};
  m["b"] = {.parent = "a"};
  // This entry qualifies twice, as a descendant through b and as archived with a; it must appear
  // once, at its place among the descendants.
  m["c"] = {.parent = "b", .archived = 1, .with = "a"};
  // z is stored before y but expected after it, which checks that the sessions archived along come
  // out sorted.
  m["z"] = {.archived = 1, .with = "a"};
  m["y"] = {.archived = 1, .with = "a"};
  EXPECT_THAT(DeleteFamilyOf(m, "a"), ElementsAre("a", "b", "c", "y", "z"));
}

}  // namespace
}  // namespace vesk::server
