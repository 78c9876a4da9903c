// Runtime error notes: one note per stop, gone when the agent's transcript
// carries the error itself or the agent went on, merged into pages.
#include "server/state/error_notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::server {
namespace {

// A live, idle row with a stop text is what SyncRow records a note for. The default `at` of 1000
// lies before the replies at 2000 used below, so a note's time can be told apart from the row's.
Row Stopped(std::string text, uint64_t seq = 1, double at = 1000) {
  Row r;
  r.session = "s0000001";
  r.live = true;
  r.status = "idle";
  r.stopped = std::move(text);
  r.stoppedSeq = seq;
  r.at = at;
  return r;
}

transcript::Item Text(std::string id, double t) { return {.ID = std::move(id), .Time = t, .Kind = "text", .Text = "ok"}; }
// Shares its kind and error flag with a runtime note; the id, which has no ".err", tells the two
// apart.
transcript::Item DiskError(std::string id, double t, std::string text) {
  return {.ID = std::move(id), .Time = t, .Kind = "note", .Text = std::move(text), .Error = true};
}

TEST(ErrorNotesTest, OneNotePerStop) {
  ErrorNoteStore store;
  Row row = Stopped("额度已用完");
  store.SyncRow("s0000001", &row, 300, {Text("250", 2000)});
  store.SyncRow("s0000001", &row, 300, {Text("250", 2000)});  // the next poll
  auto notes = store.List("s0000001");
  ASSERT_EQ(notes.size(), 1u);
  // Anchor 300, then Seq 1, the first number given out in this session.
  EXPECT_EQ(notes[0].ToItem().ID, "300.err1");
  EXPECT_EQ(notes[0].At, 2001);  // after the reply it follows

  // The busy row between the two ends the first stop. Text and stoppedSeq stay the same, so
  // neither could show that the next stop is new.
  Row busy = row;
  busy.status = "busy";
  store.SyncRow("s0000001", &busy, 300, {});
  store.SyncRow("s0000001", &row, 300, {Text("250", 2000)});  // the same text, a new stop
  EXPECT_EQ(store.List("s0000001").size(), 2u);
  EXPECT_EQ(store.After("s0000001", 1).first.front().ID, "300.err2");

  // Each round is one more stop: 2 + 40 = 42 notes recorded, of which the newest 32 stay, so Seq 1
  // to 10 are gone and 11 comes first.
  for (int i = 0; i < 40; ++i) {
    store.SyncRow("s0000001", &busy, 300, {});
    store.SyncRow("s0000001", &row, 300, {});
  }
  EXPECT_EQ(store.List("s0000001").size(), ErrorNoteStore::kKeep);
  EXPECT_EQ(store.List("s0000001").front().Seq, 11);
}

TEST(ErrorNotesTest, TheAgentsOwnCopyReplacesTheNote) {
  ErrorNoteStore store;
  Row row = Stopped("Overloaded");
  store.SyncRow("s0000001", &row, 300, {Text("250", 2000)});
  ASSERT_EQ(store.List("s0000001").size(), 1u);
  // The row still reports the same stop; the newest item is now an error note at offset 300, the
  // old note's anchor.
  store.SyncRow("s0000001", &row, 400, {DiskError("300", 2005, "Overloaded")});
  EXPECT_TRUE(store.List("s0000001").empty());
}

TEST(ErrorNotesTest, ProgressAfterTheErrorPrunesItANewTurnDoesNot) {
  ErrorNoteStore store;
  Row row = Stopped("网络错误");
  store.SyncRow("s0000001", &row, 300, {});
  // A user item at the anchor is no progress of the agent, so the note stays; the agent's text at
  // the same offset drops it.
  store.PruneRecoveredAfter("s0000001", 300, {{.ID = "300", .Time = 5000, .Kind = "user", .Text = "再试"}});
  EXPECT_EQ(store.List("s0000001").size(), 1u);
  store.PruneRecoveredAfter("s0000001", 300, {Text("300", 5000)});
  EXPECT_TRUE(store.List("s0000001").empty());
}

TEST(ErrorNotesTest, MergePageKeepsNotesInsideThePage) {
  ErrorNoteStore store;
  Row row = Stopped("出错了");
  store.SyncRow("s0000001", &row, 300, {Text("250", 2000)});
  transcript::Page page{.Items = {Text("0", 1000), Text("250", 2000)}, .Start = 0, .End = 300};
  transcript::Page latest = store.MergePage("s0000001", page, -1);
  ASSERT_EQ(latest.Items.size(), 3u);
  EXPECT_EQ(latest.Items.back().ID, "300.err1");
  // This page ends at 250, short of the note's anchor 300, so the note is left to the page that
  // reaches 300.
  transcript::Page older{.Items = {Text("0", 1000)}, .Start = 0, .End = 250};
  EXPECT_EQ(store.MergePage("s0000001", older, 250).Items.size(), 1u);
}

TEST(ErrorNotesTest, LocalizesDiskNotesButNotApiErrors) {
  auto items = LocalizeErrorNoteItems({DiskError("1", 1, "API Error: 529 overloaded")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "API Error: 529 overloaded");
}

}  // namespace
}  // namespace vesk::server
