// Archiving and restoring families of sessions on a running service with
// fake providers: what is covered, refusals, the delayed close and its
// cancellation, the archived list and the per-session locks.
#include "server/sessions/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/session_ops_testing.h"

namespace vesk::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Answer;
using testing::Eventually;

using ArchiveTest = testing::SessionOpsTest;

// The tree is root with two kids, and grand below kid0000002, which was archived earlier at time
// 5. Archiving root therefore covers three sessions, and `kids` counts the two besides root.
TEST_F(ArchiveTest, FamilyIsArchivedTogetherAndComesBackTogether) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  Listed("kid0000002", "root000001", 5, "");
  Listed("grand00001", "kid0000002");
  Listed("other00001");
  fake_->SetLive("root000001", true);
  // Pinned so that the test can see the archive take the pin away from a member, not just from the
  // requested session.
  ASSERT_TRUE(state().order->SetPin("kid0000001", true).status);

  Answer a = Act("root000001", "archive");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Text(a.json()), Text(jsx::Value(jsx::Obj({{"ok", true}, {"title", "t-root000001"}, {"kids", 2}}))));
  EXPECT_GT(Entry("root000001").archived, 0);
  EXPECT_EQ(Entry("root000001").with, "");
  for (std::string id : {"kid0000001", "grand00001"}) {
    // Equal times, not just nonzero ones: the whole action uses a single timestamp.
    EXPECT_EQ(Entry(id).archived, Entry("root000001").archived) << id;
    EXPECT_EQ(Entry(id).with, "root000001") << id;
  }
  EXPECT_EQ(Entry("kid0000002").archived, 5) << "an archived descendant is left alone";
  EXPECT_EQ(Entry("other00001").archived, 0);
  EXPECT_FALSE(state().order->IsPinned("kid0000001"));
  // The closes follow the family order, level by level, so grand comes after the kid directly
  // below root.
  EXPECT_THAT(SessionsOf("Close"), ElementsAre("root000001", "kid0000001", "grand00001"));
  EXPECT_THAT(SessionsOf("OnArchive"), ElementsAre("root000001", "kid0000001", "grand00001"));
  EXPECT_FALSE(fake_->Session("root000001")->live);

  // The archived list: newest first, one action's members in list order.
  jsx::Value list = Call("GET", "/api/archive").json();
  const jsx::List* rows = jsx::Get(list, "archived").AsList();
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const jsx::Value& r : *rows) order.push_back(jsx::Str(jsx::Get(r, "session")));
  // The three sessions of this action share one time and keep their list order; kid0000002 sorts
  // last with its time of 5.
  EXPECT_THAT(order, ElementsAre("root000001", "kid0000001", "grand00001", "kid0000002"));
  const jsx::Value& grand = (*rows)[2];
  EXPECT_EQ(jsx::Str(jsx::Get(grand, "with")), "root000001");
  // The direct parent of grand is kid0000002, but the row names the topmost ancestor and its
  // title.
  EXPECT_EQ(jsx::Str(jsx::Get(grand, "parent")), "root000001");
  EXPECT_EQ(jsx::Str(jsx::Get(grand, "parentTitle")), "t-root000001");
  EXPECT_EQ(jsx::Str(jsx::Get(grand, "folder")), "grand00001");
  EXPECT_EQ(jsx::Str(jsx::Get(grand, "agent")), "claude");
  EXPECT_EQ(Text(jsx::Get(grand, "canType")), "true");

  // A member restored alone; then the root brings back the rest.
  fake_->ClearCalls();
  Answer one = Act("grand00001", "unarchive");
  // No session was archived along with grand, so its restore set is grand alone and `kids` is 0.
  EXPECT_EQ(Text(one.json()), Text(jsx::Value(jsx::Obj({{"session", "grand00001"}, {"kids", 0}}))));
  EXPECT_EQ(Entry("grand00001").archived, 0);
  Answer back = Act("root000001", "unarchive");
  // Only kid0000001 is left to come back: grand is already active, and kid0000002 carries no link
  // to root.
  EXPECT_EQ(Text(back.json()), Text(jsx::Value(jsx::Obj({{"session", "root000001"}, {"kids", 1}}))));
  EXPECT_THAT(SessionsOf("OnUnarchive"), ElementsAre("grand00001", "root000001", "kid0000001"))
      << "every member closed with the root is told it is back";
  for (std::string id : {"root000001", "kid0000001"}) {
    EXPECT_EQ(Entry(id).archived, 0) << id;
    EXPECT_EQ(Entry(id).with, "") << id;
  }
  EXPECT_EQ(Entry("kid0000002").archived, 5);
}

// Each case in the table is refused and changes nothing, so the cases do not depend on one
// another. The steps after the table cover a waiting child and refusals that come from the
// provider.
TEST_F(ArchiveTest, Refusals) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  Listed("done000001", "", 7);
  Listed("bare000001");
  fake_->SetLive("kid0000001", true);
  fake_->SetStatus("kid0000001", "busy");
  // The busy check reads the rows of the overview, so the new status has to be there before the
  // cases run.
  Refresh();
  struct Case {
    std::string name, id, action;
    int status;
    std::string error;
  } cases[] = {
      {"unknown session", "nobody0001", "archive", 404, "会话不存在"},
      {"invalid id", "a", "archive", 404, "会话不存在"},
      {"archived already", "done000001", "archive", 409, "会话已归档"},
      {"busy child", "root000001", "archive", 409, "子会话「t-kid0000001」进行中，请等待回复完成后再归档"},
      {"busy itself", "kid0000001", "archive", 409, "会话进行中，请等待回复完成后再归档"},
      {"restore an active one", "bare000001", "unarchive", 404, "已归档列表中未找到该会话"},
      {"restore an unknown one", "nobody0001", "unarchive", 404, "已归档列表中未找到该会话"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Act(c.id, c.action);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(Entry("root000001").archived, 0) << "a refusal archives nothing";

  fake_->SetStatus("kid0000001", "waiting");
  Refresh();
  EXPECT_EQ(Act("root000001", "archive").error(), "子会话「t-kid0000001」待确认，请先处理确认项");

  // The failure is set for one call. The provider's code and text must reach the client unchanged,
  // and the same request succeeds further down.
  fake_->FailOn("CanArchive", agent::NewFail(423, "不行"), 1);
  Answer refused = Act("bare000001", "archive");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.error(), "不行");
  EXPECT_EQ(Entry("bare000001").archived, 0);

  // Archived without a delay, so nothing is on the shelf and the restore has to ask the provider,
  // which is where the next failure is placed.
  ASSERT_EQ(Act("bare000001", "archive").status, 200);
  fake_->FailOn("OnUnarchive", agent::NewFail(409, "先别"), 1);
  EXPECT_EQ(Act("bare000001", "unarchive").error(), "先别");
  EXPECT_GT(Entry("bare000001").archived, 0) << "a refused restore restores nothing";
}

// The middle session of a chain is archived: it has a parent, so it goes alone, and neither its
// parent nor its child is marked.
TEST_F(ArchiveTest, ChildRowIsArchivedAloneAndRestoredAlone) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  Listed("grand00001", "kid0000001");
  // The choice between one session and a whole family rests on the parent in the session's row.
  // Without a row the archive would take grand along.
  Refresh();
  Answer a = Act("kid0000001", "archive");
  EXPECT_EQ(jsx::Num(jsx::Get(a.json(), "kids")), 0);
  EXPECT_GT(Entry("kid0000001").archived, 0);
  EXPECT_EQ(Entry("kid0000001").with, "");
  EXPECT_EQ(Entry("grand00001").archived, 0);
}

// Two rounds on the same family, one restored before its close is due and one left to run. They
// also pass `later` once as a string and once as a boolean, both of which count as true.
TEST_F(ArchiveTest, DelayedCloseIsCancelledByRestoreAndSkipsMembersThatWentBusy) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  Listed("kid0000002", "root000001");
  for (std::string id : {"root000001", "kid0000001", "kid0000002"}) fake_->SetLive(id, true);

  // Restored within the delay: nothing is closed and nothing is told.
  ASSERT_EQ(Act("root000001", "archive", R"({"later": "1"})").status, 200);
  // Restoring root drops the whole shelved record, so both kids return without a call to any
  // provider.
  EXPECT_EQ(jsx::Num(jsx::Get(Act("root000001", "unarchive").json(), "kids")), 2);
  // Leaves time for a close that was wrongly kept on the shelf to run and be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_THAT(SessionsOf("Close"), IsEmpty());
  EXPECT_THAT(SessionsOf("OnUnarchive"), IsEmpty());
  EXPECT_THAT(SessionsOf("OnArchive"), IsEmpty());

  // One member starts a turn during the delay: it alone comes back.
  ASSERT_EQ(Act("root000001", "archive", R"({"later": true})").status, 200);
  // Set after the archive was accepted, so the refusal comes from the second CanArchive question,
  // the one asked when the delayed close runs.
  fake_->SetStatus("kid0000002", "busy");
  // OnArchive follows Close for each session, so a count of two means that both closes have been
  // recorded.
  ASSERT_TRUE(Eventually([&] { return fake_->Count("OnArchive") == 2; }));
  EXPECT_THAT(SessionsOf("Close"), ElementsAre("root000001", "kid0000001"));
  EXPECT_EQ(Entry("kid0000002").archived, 0);
  EXPECT_EQ(Entry("kid0000002").with, "");
  EXPECT_GT(Entry("kid0000001").archived, 0);
  EXPECT_TRUE(fake_->Session("kid0000002")->live);
}

// Here the restored id is a member and not the key of the record: it alone is taken out, and the
// close of root stays pending.
TEST_F(ArchiveTest, RestoringAMemberTakesItOffThePendingClose) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  ASSERT_EQ(Act("root000001", "archive", R"({"later": true})").status, 200);
  ASSERT_EQ(Act("kid0000001", "unarchive").status, 200);
  ASSERT_TRUE(Eventually([&] { return fake_->Count("OnArchive") == 1; }));
  // The expected close has already happened; the extra time would let an unwanted one for the kid
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(SessionsOf("Close"), ElementsAre("root000001"));
  // The kid's process was never closed, so its provider must not be told that it is back.
  EXPECT_THAT(SessionsOf("OnUnarchive"), IsEmpty());
}

TEST_F(ArchiveTest, ArchiveWaitsForASendToAMember) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  fake_->SetLive("kid0000001", true);
  // Keeps the send inside the provider long enough for the archive request to arrive while it is
  // still running.
  fake_->DelayOn("Send", std::chrono::milliseconds(300));
  std::thread send([&] { EXPECT_EQ(Act("kid0000001", "send", R"({"text": "hi"})").status, 200); });
  // Once the call is counted, the send has reached the provider, so the archive cannot get ahead
  // of it.
  ASSERT_TRUE(Eventually([&] { return fake_->Count("Send") == 1; }));
  // Without the member's lock the archive would see it idle and go on; it
  // waits for the send and then finds the turn running.
  Answer a = Act("root000001", "archive");
  send.join();
  // The refusal has to come from the states read after the locks were taken; those read before
  // them could still show the kid idle.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "子会话「t-kid0000001」进行中，请等待回复完成后再归档");
  EXPECT_EQ(Entry("root000001").archived, 0);
}

// A member that cannot come back (a child never given a first prompt has no
// transcript) stays archived; the root and the others are restored, and the
// reply names the one left behind. The root's own refusal still fails it all.
TEST_F(ArchiveTest, FamilyRestoreLeavesARefusingMemberBehind) {
  Listed("root000001");
  Listed("kid0000001", "root000001");
  Listed("kid0000002", "root000001");
  ASSERT_EQ(Act("root000001", "archive").status, 200);
  // The one-time failure is armed at the moment kid0000001 is asked, so root before it and
  // kid0000002 after it are accepted.
  fake_->OnCall("OnUnarchive", [&](const fakes::Call& c) {
    if (c.session == "kid0000001") fake_->FailOn("OnUnarchive", agent::NewFail(410, "未找到会话记录"), 1);
  });
  Answer back = Act("root000001", "unarchive");
  ASSERT_EQ(back.status, 200) << back.body;
  // `kids` counts only kid0000002, and the note joins the title of the refusing member with its
  // provider's message.
  EXPECT_EQ(Text(back.json()), Text(jsx::Value(jsx::Obj(
                                   {{"session", "root000001"}, {"kids", 1}, {"note", "子会话「t-kid0000001」未找到会话记录"}}))));
  EXPECT_EQ(Entry("root000001").archived, 0);
  EXPECT_EQ(Entry("kid0000002").archived, 0);
  EXPECT_GT(Entry("kid0000001").archived, 0) << "the refusing member stays archived";
  // The link is kept as well, so a later restore of root asks this member again.
  EXPECT_EQ(Entry("kid0000001").with, "root000001");

  ASSERT_EQ(Act("root000001", "archive").status, 200);
  fake_->OnCall("OnUnarchive", [&](const fakes::Call& c) {
    if (c.session == "root000001") fake_->FailOn("OnUnarchive", agent::NewFail(410, "未找到会话记录"), 1);
  });
  // Root is asked first and its refusal ends the restore before any member is asked or saved.
  Answer refused = Act("root000001", "unarchive");
  EXPECT_EQ(refused.status, 410);
  EXPECT_GT(Entry("kid0000002").archived, 0) << "nothing of the family comes back without its root";
}

// Stopping the shelf cancels the process close but not the archive itself, which was saved before
// the record was shelved.
TEST_F(ArchiveTest, ShelfStoppedAtShutdownDropsPendingCloses) {
  Listed("root000001");
  ASSERT_EQ(Act("root000001", "archive", R"({"later": true})").status, 200);
  state().shelf->StopAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fake_->Count("Close"), 0u);
  // A closed shelf refuses new records, so no worker can be started again after the stop.
  EXPECT_FALSE(state().shelf->Put("x", {"x"}, std::chrono::milliseconds(1)));
  EXPECT_GT(Entry("root000001").archived, 0) << "it stays archived";
}

// Calls the function on a bare map, without a service. Below a are b and c, then e under b and d
// under c; c is archived and left out, but d stays, and e precedes d because b precedes c.
TEST(FamilyOfTest, SkipsArchivedDescendantsButNotTheirActiveKids) {
  sessions::Entries m;
  m["a"] = {};
  m["b"] = {.parent = "a"};
  m["c"] = {.parent = "a", .archived = 1};
  m["d"] = {.parent = "c"};
  m["e"] = {.parent = "b"};
  EXPECT_THAT(FamilyOf(m, "a"), ElementsAre("a", "b", "e", "d"));
}

}  // namespace
}  // namespace vesk::server
