/*
 * Drives the scripted provider directly, with no server or agent process behind it. Each test
 * builds its own instance, so recorded calls, scripted failures and sessions do not carry over. A
 * test scripts state or a failure first, calls the contract method next, then checks the answer or
 * the recorded calls.
 */
#include "fake_provider.h"

#include <thread>

#include <gtest/gtest.h>

namespace vesk::fakes {
namespace {

using agent::Ctx;

TEST(FakeProviderTest, OffersEveryCapability) {
  FakeProvider fake("fake");
  // The lookups start from the base pointer, as in code that knows nothing but agent::Provider.
  agent::Provider* p = &fake;
  EXPECT_NE(agent::As<agent::HistoryProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::LiveStreamProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::DialogProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::CheckProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::LoginModeProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::ForceCheckProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::PassiveCheckProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::DiscoverProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::ModelConfigProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::DisconnectableProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::DisplayNameProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::ImportPolicyProvider>(p), nullptr);
  EXPECT_NE(agent::As<agent::SessionDeleter>(p), nullptr);
  EXPECT_NE(agent::As<agent::RecordImageProber>(p), nullptr);
  EXPECT_EQ(p->Kind(), "fake");
}

TEST(FakeProviderTest, CreateSendQueueAndTakeBack) {
  FakeProvider fake;
  const Ctx ctx;
  auto made = fake.Create(ctx, {.Workspace = "/w", .Prompt = "start"});
  ASSERT_TRUE(made.has_value());
  const std::string id = made->Session;
  EXPECT_TRUE(fake.ValidID(id));
  EXPECT_TRUE(fake.HasLive(id));

  // The first prompt runs a turn, so the next message waits in the queue.
  auto sent = fake.Send(ctx, id, {.Text = "second"});
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->Queued);
  EXPECT_FALSE(sent->ID.empty());
  EXPECT_EQ(fake.QueueState(id).Queued.size(), 1u);
  EXPECT_TRUE(fake.CanArchive(sessions::Item{{}, id}).has_value());  // busy

  auto back = fake.Requeue(ctx, id, sent->ID, "", false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Text, "second");
  // The first take-back removed the message from the queue, so the same id is now refused as
  // already read.
  auto again = fake.Requeue(ctx, id, sent->ID, "", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Msg, "已读到");

  EXPECT_EQ(fake.Key(ctx, id, "tab")->Msg, "不支持的按键");
  EXPECT_EQ(fake.Count("Send"), 1u);
  // The refused key is on record too: a call is noted whether or not it succeeds.
  EXPECT_EQ(fake.CallsOf("Key").front(), (Call{"Key", id, "tab"}));
}

TEST(FakeProviderTest, ScriptedFailuresAndDelays) {
  FakeProvider fake;
  fake.FailOn("Open", agent::NewFail(410, "会话所在文件夹已不存在，历史对话仍可查看或归档"), 1);
  const Ctx ctx;
  sessions::Item item;
  item.session = "abcdefgh";
  auto f = fake.Open(ctx, item, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Code, 410);
  EXPECT_FALSE(fake.Open(ctx, item, false).has_value());  // only once

  // No count is given, so the failure stays until ClearFail. Close answers a plain error, which
  // carries the message but not the 500.
  fake.FailOn("Close", agent::NewFail(500, "关不掉"));
  auto closed = fake.Close(ctx, item);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "关不掉");

  // A delay ends with the context.
  fake.DelayOn("Send", std::chrono::minutes(5));
  std::stop_source stop;
  std::thread cancel([&] { stop.request_stop(); });
  auto sent = fake.Send(Ctx{.stop = stop.get_token()}, "abcdefgh", {.Text = "x"});
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // thread ends the program. The stop may come before or during the delay; both must give 503
  // instead of a five-minute wait.
  cancel.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Code, 503);
}

TEST(FakeProviderTest, CollectsRowsOfItsKind) {
  FakeProvider fake("fake");
  sessions::Item mine;
  mine.session = "mine0001";
  mine.agent = "fake";
  mine.workspace = "/src/proj";
  sessions::Item other = mine;
  other.session = "other001";
  other.agent = "claude";
  sessions::Item archived = mine;
  archived.session = "arch0001";
  archived.archived = 5;
  // Setting a status is enough to create the session and make it live, which the Live check below
  // relies on.
  fake.SetStatus("mine0001", "waiting");
  auto got = fake.Collect(Ctx{}, {mine, other, archived});
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].Session, "mine0001");
  // The item has no title, so the row takes the last part of its workspace: "/src/proj" gives
  // "proj".
  EXPECT_EQ(got.rows[0].Title, "proj");
  EXPECT_TRUE(got.rows[0].Live);
  EXPECT_EQ(got.rows[0].Status, "waiting");

  // A live working session whose process vanished is reported once.
  std::vector<agent::RowSnapshot> rows = {{.Session = "mine0001", .Title = "P", .Agent = "fake", .Live = true,
                                           .Status = "busy"}};
  // The first call only gives StepLost its baseline. A loss is the step from live and busy to not
  // live between two calls.
  EXPECT_TRUE(fake.StepLost(rows).empty());
  rows[0].Live = false;
  auto gone = fake.StepLost(rows);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Body, "会话在进行中被中断");
}

}  // namespace
}  // namespace vesk::fakes
