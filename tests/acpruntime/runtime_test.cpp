// The ACP runtime against real agent processes: the scripted fake agent,
// whose prompts say what it does.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace vesk::acpruntime::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the runtime through whole turns against real child processes. A prompt is a script of
// steps parted by semicolons, such as say, sleep, perm or hang, which the fake agent carries out
// in order. A test sends a script, waits for a status or a logged call, and reads the result from
// the session's snapshot, its stream, the last turn's text and the agent's log. Turns move on
// outside the test's thread, so waits poll, and scripts use sleep, perm or hang to hold a state
// open long enough to be seen. Tests that need other hooks call Start again.
class RuntimeTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override { Start(Base()); }
};

TEST_F(RuntimeTest, ATurnStreamsItsReplyAndEndsIdle) {
  std::atomic<int> streamed{0};
  rt->SetStreamHandler([&] { ++streamed; });
  std::string id = NewSession();
  ASSERT_TRUE(rt->Has(id));
  EXPECT_EQ(SnapOf(id).Status, "idle");
  EXPECT_EQ(SnapOf(id).ModelID, "");

  // There is text on both sides of a tool call, and the last sleep holds the turn open while the
  // stream is checked.
  auto r = Send(id, "think:hmm;say:Hello ;tool:Run ls;say:world;sleep:300");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->Queued);
  // While the turn runs the stream shows the text after the tool call.
  ASSERT_TRUE(Eventually([&] {
    auto s = rt->Stream(id);
    return s && s->Text == "world";
  }));
  // Only the segment after the tool call counts as the last text; "Hello " is no longer part of
  // it.
  EXPECT_EQ(rt->LastTurnText(id), "world");
  ASSERT_TRUE(WaitIdle(id));
  // The stream goes with the turn, while the last text stays until ClearLastTurnText.
  EXPECT_FALSE(rt->Stream(id));
  EXPECT_EQ(rt->LastTurnText(id), "world");
  EXPECT_GT(streamed.load(), 0);
  Snap s = SnapOf(id);
  EXPECT_EQ(s.Stopped, "");
  EXPECT_FALSE(s.Interrupted);
  EXPECT_EQ(s.StoppedSeq, 0u);
  rt->ClearLastTurnText(id);
  EXPECT_EQ(rt->LastTurnText(id), "");
}

// How one turn ends, by what the agent answers.
struct EndCase {
  std::string script;
  // The text expected in Snap.Stopped, empty where the end gives the user nothing to read.
  std::string stopped;
  // Separate from the text: a cancelled turn is interrupted without a message, and a reported "bad
  // thing" has a message without an interruption.
  bool interrupted;
};

TEST_F(RuntimeTest, StatusMachineEndsTurnsByTheirStopReasonAndErrors) {
  const EndCase cases[] = {
      {"say:fine", "", false},
      {"stop:max_tokens", "回复超出单次长度上限，已中断", true},
      {"stop:max_turn_requests", "回复超出单次长度上限，已中断", true},
      {"stop:refusal", "模型拒绝了本次请求", true},
      {"stop:model_error", "模型请求异常中断，请稍后重试", true},
      {"stop:cancelled", "", true},
      {"stop:user_canceled", "", true},
      {"stop:weird", "请求异常中断（weird）", true},
      {"stop:", "", false},
      {"err:-32603:boom", "jsonrpc error -32603: boom", true},
      {R"(update:{"sessionUpdate":"turn_error","message":"bad thing"})", "bad thing", false},
      // A later reply chunk clears an error the agent reported.
      {R"(update:{"sessionUpdate":"turn_error","message":"bad thing"};say:recovered)", "", false},
  };
  // One session runs all the cases, so each prompt must also wipe what the one before left. The
  // plain "stop:" after "stop:weird", for example, would fail if the old text stayed.
  std::string id = NewSession();
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.script);
    const uint64_t seqBefore = SnapOf(id).StoppedSeq;
    ASSERT_TRUE(Send(id, c.script));
    ASSERT_TRUE(WaitIdle(id));
    Snap s = SnapOf(id);
    EXPECT_EQ(s.Stopped, c.stopped);
    EXPECT_EQ(s.Interrupted, c.interrupted);
    // The sequence number is nonzero exactly when there is a text: set for "stop:refusal", 0 for
    // "stop:cancelled" though that one is interrupted too.
    EXPECT_EQ(s.StoppedSeq == 0, c.stopped.empty()) << seqBefore;
  }
}

TEST_F(RuntimeTest, AnEmptyStopReasonIsACleanEndOnlyWhereTheAgentIsKnownToSendIt) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    Hooks h = Base();
    h.AcceptEmptyStopReason = accept;
    std::atomic<int> complete{0};
    h.OnTurnComplete = [&](const SessionPtr&) { ++complete; };
    Start(h);
    std::string id = NewSession();
    // The request holds the turn open, so the next message can be queued before the empty stop
    // reason arrives.
    ASSERT_TRUE(Send(id, "perm;stop:"));
    ASSERT_TRUE(WaitStatus(id, "waiting"));
    ASSERT_TRUE(Send(id, "say:next"));  // queued behind the request
    ASSERT_TRUE(rt->Key(id, "enter"));
    // Without acceptance the completion hook may not fire, so there the Ended flag is enough to go
    // on.
    ASSERT_TRUE(Eventually([&] { return complete.load() > 0 || (!accept && SnapOf(id).Ended); }));
    ASSERT_TRUE(WaitIdle(id));
    EXPECT_EQ(Count("session/prompt say:next"), accept ? 1 : 0);
    // An end that is not accepted as clean leaves the message in the queue: 1 waiting, against 0
    // once it was sent.
    EXPECT_EQ(SnapOf(id).QueueCount, accept ? 0 : 1);
    EXPECT_FALSE(SnapOf(id).Interrupted);
  }
}

// Whether a message queued behind an open permission request goes out when
// the turn ends, by the turn's end.
TEST_F(RuntimeTest, OnlyACleanTurnStartsTheNextQueuedMessage) {
  const std::pair<std::string, bool> cases[] = {
      {"perm", true}, {"perm;stop:cancelled", false}, {"perm;stop:max_tokens", false}};
  for (const auto& [script, dispatched] : cases) {
    SCOPED_TRACE(script);
    std::string id = NewSession();
    ASSERT_TRUE(Send(id, script));
    ASSERT_TRUE(WaitStatus(id, "waiting"));
    // The script is part of the text, so each case counts its own prompt in the shared agent log.
    auto q = Send(id, "say:queued " + script);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->Queued);
    EXPECT_THAT(q->ID, ::testing::StartsWith("q-"));
    ASSERT_TRUE(rt->Key(id, "enter"));
    if (dispatched) {
      ASSERT_TRUE(Eventually([&] { return Count("session/prompt say:queued " + script) == 1; }));
    }
    ASSERT_TRUE(WaitIdle(id));
    // The session can look idle for a moment between the first turn and the queued one, so status
    // and queue length are checked in one condition.
    ASSERT_TRUE(Eventually([&] {
      return SnapOf(id).Status == "idle" && SnapOf(id).QueueCount == (dispatched ? 0 : 1);
    }));
    EXPECT_EQ(Count("session/prompt say:queued " + script), dispatched ? 1 : 0);
    // If the queue was held, the last text is still the agent's reply to the answered request.
    EXPECT_EQ(rt->LastTurnText(id), dispatched ? "queued " + script : "chose yes");
  }
}

TEST_F(RuntimeTest, AfterABadTurnThePlainSendDispatchesTheQueueHeadFirst) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "perm;stop:cancelled"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  ASSERT_TRUE(Send(id, "say:first"));
  ASSERT_TRUE(rt->Key(id, "enter"));
  ASSERT_TRUE(WaitIdle(id));
  // The cancelled turn started nothing, so "say:first" is still waiting when the session is idle.
  ASSERT_EQ(SnapOf(id).QueueCount, 1);

  auto r = Send(id, "say:second");
  ASSERT_TRUE(r);
  // Queued although the session is idle: "say:first" is ahead of it, goes out now, and its clean
  // end then sends this one.
  EXPECT_TRUE(r->Queued);
  ASSERT_TRUE(Eventually([&] { return Count("session/prompt say:second") == 1; }));
  ASSERT_TRUE(WaitIdle(id));
  auto log = AgentLog();
  auto first = std::find(log.begin(), log.end(), "session/prompt say:first");
  auto second = std::find(log.begin(), log.end(), "session/prompt say:second");
  ASSERT_NE(first, log.end());
  EXPECT_LT(first, second);
  EXPECT_EQ(SnapOf(id).QueueCount, 0);
}

TEST_F(RuntimeTest, ANowMessageTheAgentHoldsBackGoesFirstInTheQueue) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "hang"));
  ASSERT_TRUE(WaitStatus(id, "busy"));
  // An error with this text means that the agent can't take the message yet, so it goes back to
  // the queue. Other errors with the same code are shown as failures, such as "disk full" in a
  // test further down.
  const std::string held = "err:-32603:still waiting for a permission";
  auto r = Send(id, held, /*now=*/true);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->Queued);
  auto q = rt->QueueState(id);
  ASSERT_EQ(q.Queued.size(), 1u);
  // The message keeps the id that Send answered, so the caller can still find it.
  EXPECT_EQ(q.Queued[0].ID, r->ID);
  EXPECT_EQ(q.Queued[0].Text, held);
  EXPECT_EQ(SnapOf(id).Stopped, "");  // not the turn's error
  ASSERT_TRUE(rt->Key(id, "esc"));
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(SnapOf(id).QueueCount, 1);  // a cancelled turn starts nothing
}

// ---- The queue decision ----

enum class State { kIdle, kBusy, kWaiting, kBusyWithQueue };
// kLaunched means the prompt reached the agent, even beside a turn that is still running; kRefused
// means a 409 with the queue left as it was.
enum class Want { kLaunched, kQueued, kRefused };

struct QueueCase {
  State state;
  // Passed on as the last two arguments of Send.
  bool now, force;
  Want want;
};

// Builds the name of a table row, which must be unique in the suite: waiting with force gives
// "WaitingForce", and idle with neither flag "IdlePlain".
std::string PrintCase(const ::testing::TestParamInfo<QueueCase>& info) {
  // Indexed by the value of State, so the order must follow the enum.
  const char* states[] = {"Idle", "Busy", "Waiting", "BusyWithQueue"};
  return std::string(states[static_cast<int>(info.param.state)]) + (info.param.now ? "Now" : "") +
         (info.param.force ? "Force" : "") + (info.param.now || info.param.force ? "" : "Plain");
}

// Each row gets a fixture and a runtime of its own, so a turn left hanging by one row can't affect
// the next.
class QueueDecisionTest : public ::testing::TestWithParam<QueueCase>, public Harness {
 protected:
  void SetUp() override { Start(Base()); }
};

TEST_P(QueueDecisionTest, ASendIsLaunchedQueuedOrRefusedByTheSessionsState) {
  const QueueCase c = GetParam();
  std::string id = NewSession();
  switch (c.state) {
    case State::kIdle:
      break;
    case State::kBusy:
      ASSERT_TRUE(Send(id, "hang"));
      ASSERT_TRUE(WaitStatus(id, "busy"));
      break;
    case State::kWaiting:
      ASSERT_TRUE(Send(id, "perm;hang"));
      ASSERT_TRUE(WaitStatus(id, "waiting"));
      break;
    case State::kBusyWithQueue:
      // A plain send to a busy session is launched and not queued, so the older message is queued
      // while a request is open. Answering the request then leaves the turn busy with that message
      // still waiting.
      ASSERT_TRUE(Send(id, "perm;hang"));
      ASSERT_TRUE(WaitStatus(id, "waiting"));
      ASSERT_TRUE(Send(id, "say:older"));
      ASSERT_TRUE(rt->Key(id, "enter"));
      ASSERT_TRUE(WaitStatus(id, "busy"));
      break;
  }
  // 1 for kBusyWithQueue and 0 for the other states; a refused or launched probe must not change
  // it.
  const int queuedBefore = SnapOf(id).QueueCount;
  auto r = Send(id, "say:probe", c.now, c.force);
  switch (c.want) {
    case Want::kRefused:
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, 409);
      EXPECT_EQ(r.error().msg, "会话待确认，请先处理确认项");
      EXPECT_EQ(SnapOf(id).QueueCount, queuedBefore);
      break;
    case Want::kQueued: {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_TRUE(r->Queued);
      auto q = rt->QueueState(id);
      ASSERT_FALSE(q.Queued.empty());
      // A queued probe goes to the back, behind "say:older" where that is waiting.
      EXPECT_EQ(q.Queued.back().ID, r->ID);
      EXPECT_EQ(q.Queued.back().Text, "say:probe");
      EXPECT_EQ(Count("session/prompt say:probe"), 0);
      break;
    }
    case Want::kLaunched:
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_FALSE(r->Queued);
      EXPECT_TRUE(Eventually([&] { return Count("session/prompt say:probe") == 1; }));
      // With an older message waiting, now and force pass it by, and it stays in the queue.
      EXPECT_EQ(SnapOf(id).QueueCount, queuedBefore);
      break;
  }
}

// The rows come down to three rules. An open request queues a send, or refuses it when forced.
// Waiting messages hold back a plain send but not one with now or force. In the remaining states
// the send goes out at once, even during a turn.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueDecisionTest,
    ::testing::Values(QueueCase{State::kIdle, false, false, Want::kLaunched},
                      QueueCase{State::kIdle, true, false, Want::kLaunched},
                      QueueCase{State::kBusy, false, false, Want::kLaunched},
                      QueueCase{State::kBusy, true, false, Want::kLaunched},
                      QueueCase{State::kBusy, false, true, Want::kLaunched},
                      QueueCase{State::kWaiting, false, false, Want::kQueued},
                      QueueCase{State::kWaiting, true, false, Want::kQueued},
                      QueueCase{State::kWaiting, false, true, Want::kRefused},
                      QueueCase{State::kBusyWithQueue, false, false, Want::kQueued},
                      QueueCase{State::kBusyWithQueue, true, false, Want::kLaunched},
                      QueueCase{State::kBusyWithQueue, false, true, Want::kLaunched}),
    PrintCase);

// ---- Sessions and processes ----

TEST_F(RuntimeTest, ConcurrentResumesOfOneSessionLeaveOneProcess) {
  std::string id = NewSession();
  ASSERT_TRUE(rt->Close(id));
  EXPECT_FALSE(rt->Has(id));
  // Slows each resume down by 300 ms, so that both threads have a process starting at the same
  // time.
  env.push_back({"FAKE_ACP_RESUME_MS", "300"});
  // Each thread writes its own result, and both are read only after the joins.
  std::optional<RtStatus> a, b;
  std::thread t1([&] { a = rt->Resume(id, Work(), false); });
  std::thread t2([&] { b = rt->Resume(id, Work(), false); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a) << a->error().msg;
  ASSERT_TRUE(*b) << b->error().msg;
  ASSERT_EQ(rt->Sessions().size(), 1u);
  const int live = rt->Sessions()[0]->PID();
  // Both processes were started; the one that lost the race is gone.
  std::vector<int> pids;
  // The raw log is read because its lines begin with the process id: stoi takes 4711 from "4711
  // session/resume" and stops at the space.
  std::istringstream in(testkit::ReadAll(LogPath()));
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(" session/resume")) pids.push_back(std::stoi(line));
  }
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) {
    if (pid == live) continue;
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
  }
  EXPECT_TRUE(Alive(live));
  // The process that stayed has to hold the session for real, so it gets one more turn.
  auto r = Send(id, "say:again");
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(rt->LastTurnText(id), "again");
}

TEST_F(RuntimeTest, AResumeFallsBackToLoadWhereTheAgentHasNone) {
  // Set before the first process starts, so the agent has no resume method in the whole test.
  env.push_back({"FAKE_ACP_NO_RESUME", "1"});
  std::string id = NewSession();
  ASSERT_TRUE(rt->Close(id));
  // Without the fallback the agent's refusal is the error.
  auto refused = rt->Resume(id, Work(), false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().msg, HasSubstr("Method not found"));
  Hooks h = Base();
  h.FallbackLoadOnResume = true;
  Start(h);
  ASSERT_TRUE(rt->Resume(id, Work(), false));
  EXPECT_TRUE(rt->Has(id));
  // Exactly one load: the refused resume above did not try it.
  EXPECT_EQ(Count("session/load"), 1);
}

TEST_F(RuntimeTest, TheAgentLeavingMidTurnTakesTheSessionOutOfTheTable) {
  std::string id = NewSession();
  const int pid = SnapOf(id).PID;
  // Other steps raise this counter too, so only growth from here on counts.
  const int before = changes.load();
  // The agent says something, then exits with code 3 while its prompt is still unanswered.
  ASSERT_TRUE(Send(id, "say:partial;sleep:100;exit:3"));
  ASSERT_TRUE(Eventually([&] { return !rt->Has(id); }));
  EXPECT_GT(changes.load(), before);
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  auto r = Send(id, "say:more");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 409);
  EXPECT_EQ(r.error().msg, "会话未打开");
  // The partial text is gone together with the session.
  EXPECT_EQ(rt->LastTurnText(id), "");
}

TEST_F(RuntimeTest, CreateWithAFirstMessageSendsItAndCloseSendsCancelBeforeClose) {
  // The second value is the error, so an empty one means the session was created.
  auto [id, err] = rt->Create(Work(), "", "", "hang", {}, false);
  ASSERT_FALSE(err) << err->msg;
  ASSERT_TRUE(WaitStatus(id, "busy"));
  ASSERT_TRUE(Eventually([&] { return Count("session/prompt hang") == 1; }));
  ASSERT_TRUE(rt->Close(id));
  EXPECT_FALSE(rt->Has(id));
  auto log = AgentLog();
  auto cancel = std::find(log.begin(), log.end(), "session/cancel");
  auto close = std::find(log.begin(), log.end(), "session/close");
  ASSERT_NE(cancel, log.end());
  ASSERT_NE(close, log.end());
  // The turn is still hanging when Close comes, so the agent has to hear the cancel first.
  EXPECT_LT(cancel, close);
  // Closing what is not live is fine and sends nothing.
  ASSERT_TRUE(rt->Close(id));
  EXPECT_EQ(AgentLog().size(), log.size());
}

TEST_F(RuntimeTest, DisconnectAndShutdownCloseEverySessionAndLeaveTheRuntimeUsable) {
  const std::string busy = NewSession();
  const std::string idle = NewSession();
  // One busy and one idle session, since both kinds have to be closed.
  ASSERT_TRUE(Send(busy, "hang"));
  ASSERT_TRUE(WaitStatus(busy, "busy"));
  // Taken now, because the snapshots can't be asked for once the sessions are gone.
  const int pids[] = {SnapOf(busy).PID, SnapOf(idle).PID};
  const int before = changes.load();
  rt->Disconnect(agent::Ctx{}.WithTimeout(4s));
  EXPECT_TRUE(rt->Sessions().empty());
  EXPECT_GT(changes.load(), before);
  for (int pid : pids) EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
  EXPECT_TRUE(rt->AvailableCommands("any").empty());

  // The same runtime opens a new session without another Start, so Disconnect is not final.
  const std::string again = NewSession();
  ASSERT_TRUE(Send(again, "say:still here"));
  ASSERT_TRUE(WaitIdle(again));
  rt->Shutdown(agent::Ctx{}.WithTimeout(4s));
  EXPECT_FALSE(rt->Has(again));
}

TEST_F(RuntimeTest, MissingCommandAndEmptyMessagesAreRefused) {
  // Hooks left at their defaults name no command to start, so Create fails without an id.
  Hooks none;
  Runtime bare(none);
  auto [id, err] = bare.Create(Work(), "", "", "", {}, false);
  EXPECT_EQ(id, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "未配置 ACP 启动命令");

  std::string sid = NewSession();
  // Text made only of spaces and line breaks counts as empty.
  for (std::string text : {"", "   \n"}) {
    auto r = Send(sid, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 400);
    EXPECT_EQ(r.error().msg, "消息不能为空");
  }
  auto missing = rt->Send(sid, agent::SendMsg{.Parts = {{.Image = tmp.Path("gone.png")}}});
  ASSERT_FALSE(missing);
  // The message shows the file's name without its folder.
  EXPECT_EQ(missing.error().msg, "图片不存在：gone.png");
}

TEST_F(RuntimeTest, AnImagePartTravelsInlineAndIsCheckedAgainWhenItsQueuedTurnComes) {
  const std::string png = tmp.Path("shot.jpg");
  // The name says JPEG but the bytes start with the PNG signature; the reply below reports
  // image/png, so the content decides.
  testkit::WriteAll(png, std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  std::string id = NewSession();
  ASSERT_TRUE(rt->Send(id, agent::SendMsg{.Parts = {{.Text = "say:seen"}, {.Image = png}}}));
  ASSERT_TRUE(WaitIdle(id));
  // The file has 12 bytes, 8 of signature and 4 of "rest", which make 16 characters in base64.
  EXPECT_EQ(rt->LastTurnText(id), "image image/png 16 seen");

  // Queued with an image that is deleted before its turn: the launch fails
  // with the file's error and nothing reaches the agent.
  ASSERT_TRUE(Send(id, "perm"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  auto q = rt->Send(id, agent::SendMsg{.Parts = {{.Text = "say:late"}, {.Image = png}}});
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Queued);
  // Removed while the message waits: the image was there when it was queued, so only a second
  // check at launch can notice.
  std::filesystem::remove(png);
  ASSERT_TRUE(rt->Key(id, "enter"));
  ASSERT_TRUE(Eventually([&] { return SnapOf(id).Stopped == "图片不存在：shot.jpg"; }));
  ASSERT_TRUE(WaitIdle(id));
  // The message that failed is dropped and not put back.
  EXPECT_EQ(SnapOf(id).QueueCount, 0);
  EXPECT_EQ(Count("session/prompt say:late"), 0);
}

// ---- Requests, keys and answers ----

TEST_F(RuntimeTest, APermissionRequestWaitsForItsKey) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "say:before;perm"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  Snap s = SnapOf(id);
  EXPECT_EQ(s.WaitingFor, "permission prompt");
  ASSERT_TRUE(s.Ask());
  EXPECT_EQ(s.Ask()->Tool, "Bash");
  EXPECT_EQ(s.Ask()->Command, "ls -la");
  EXPECT_EQ(s.Ask()->ToolUseID, "p1");
  EXPECT_FALSE(rt->Stream(id));  // the text before the request was cleared
  EXPECT_EQ(rt->LastTurnText(id), "before");
  // A key that isn't supported changes nothing, so the request is still open for the "esc" that
  // follows.
  auto bad = rt->Key(id, "tab");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 400);
  EXPECT_EQ(bad.error().msg, "不支持的按键");
  ASSERT_TRUE(rt->Key(id, "esc"));
  ASSERT_TRUE(WaitIdle(id));
  // "esc" picks the option that rejects, and the turn then counts as interrupted.
  EXPECT_EQ(rt->LastTurnText(id), "chose no");
  EXPECT_TRUE(SnapOf(id).Interrupted);
  // With no request open, "enter" is an error, whereas "esc" on an idle session is accepted and
  // ignored.
  auto none = rt->Key(id, "enter");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "会话未在等待权限确认");
}

// A message sent now fails while the turn goes on; the turn's permission
// request that follows leaves that failure shown. An error the agent only
// reported, and went on from, is over once it asks.
TEST_F(RuntimeTest, APermissionRequestKeepsAnotherPromptsError) {
  std::string id = NewSession();
  // The sleep leaves 400 ms in which the second prompt can fail before this turn asks.
  ASSERT_TRUE(Send(id, "sleep:400;perm"));
  ASSERT_TRUE(WaitStatus(id, "busy"));
  (void)Send(id, "err:-32603:disk full", /*now=*/true);
  ASSERT_TRUE(Eventually([&] { return !SnapOf(id).Stopped.empty(); }));
  // Kept as a copy, to compare with the text shown once the request is open.
  const std::string failed = SnapOf(id).Stopped;
  EXPECT_NE(failed.find("disk full"), std::string::npos) << failed;
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  EXPECT_EQ(SnapOf(id).Stopped, failed);
  ASSERT_TRUE(rt->Key(id, "enter"));
  ASSERT_TRUE(WaitIdle(id));

  // Here the error is only an update inside the turn, and the request that follows clears it.
  ASSERT_TRUE(Send(id, R"(update:{"sessionUpdate":"error","message":"transient"};perm)"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  EXPECT_EQ(SnapOf(id).Stopped, "");
  ASSERT_TRUE(rt->Key(id, "enter"));
  ASSERT_TRUE(WaitIdle(id));
}

TEST_F(RuntimeTest, EscWithoutARejectOptionCancelsTheRequest) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "perm:noreject"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  // The second option allows too: it never stands in for a rejection.
  EXPECT_EQ(SnapOf(id).Perm->AllowID, "yes");
  EXPECT_EQ(SnapOf(id).Perm->DenyID, "");
  ASSERT_TRUE(rt->Key(id, "esc"));
  ASSERT_TRUE(WaitIdle(id));
  // With no option that rejects, the agent is told the request was cancelled; "yes" is not chosen
  // in its place.
  EXPECT_EQ(rt->LastTurnText(id), "chose cancelled");
  EXPECT_TRUE(SnapOf(id).Interrupted);
}

TEST_F(RuntimeTest, ARequestThatANewerOneReplacesIsCancelled) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "perm2"));
  // The agent's requests are taken on threads of their own, so either may
  // come last: that one stays, the other is answered "cancelled".
  ASSERT_TRUE(Eventually([&] {
    // Both conditions are needed: an open request alone could be the first one, before the other
    // has replaced it.
    return SnapOf(id).Perm && Count(R"(answer {"outcome":{"outcome":"cancelled"}})") == 1;
  }));
  const std::string kept = SnapOf(id).Perm->ToolCallID;
  ASSERT_TRUE(rt->Key(id, "enter"));
  ASSERT_TRUE(WaitIdle(id));
  // If p2 stayed, p1 was cancelled and p2 allowed, giving "chose cancelled yes2 "; if p1 stayed,
  // the two answers are the other way round.
  EXPECT_EQ(rt->LastTurnText(id), kept == "p2" ? "chose cancelled yes2 " : "chose yes1 cancelled ");
}

TEST_F(RuntimeTest, QuestionsAreAnsweredCheckedOrCancelled) {
  std::string id = NewSession();
  // Three questions in one turn, one for each way out: a picked option, free text and a cancel.
  ASSERT_TRUE(Send(id, "elicit;elicit;elicit"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  Snap s = SnapOf(id);
  // A question makes the session wait as well, but WaitingFor names only permission prompts.
  EXPECT_EQ(s.WaitingFor, "");
  ASSERT_TRUE(s.Ask());
  EXPECT_EQ(s.Ask()->Tool, "AskUserQuestion");
  EXPECT_EQ(jsx::Marshal(s.Ask()->Questions).value_or(""),
            R"([{"question":"Colour?","options":[{"label":"red"},{"label":"blue"}]}])");
  // "enter" answers no question; an answer of the wrong shape is refused
  // and the question stays.
  auto enter = rt->Key(id, "enter");
  ASSERT_FALSE(enter);
  EXPECT_EQ(enter.error().msg, "会话未在等待权限确认");
  // One question needs one answer, so an empty list is refused and the question can still be
  // answered.
  auto wrong = rt->Answer(id, jsx::Value(jsx::List{}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, 400);
  EXPECT_EQ(wrong.error().msg, "每道题都要回答");
  EXPECT_EQ(SnapOf(id).Status, "waiting");

  // Picks count from 0, so 1 is the second option, "blue", sent under the question's key q1.
  ASSERT_TRUE(rt->Answer(id, jsx::Value(jsx::List{jsx::Value(jsx::Obj({{"pick", 1}}))})));
  ASSERT_TRUE(Eventually([&] { return SnapOf(id).Status == "waiting" && SnapOf(id).Elicit; }));
  // What the agent said before its next question belongs to the segment
  // that question ended.
  EXPECT_EQ(rt->LastTurnText(id), R"(answer accept {"q1":"blue"})");
  // Free text is sent under a key of its own, q1_other, and not as a pick.
  ASSERT_TRUE(rt->Answer(id, jsx::Value(jsx::List{jsx::Value(jsx::Obj({{"text", "green"}}))})));
  ASSERT_TRUE(Eventually([&] { return SnapOf(id).Status == "waiting" && SnapOf(id).Elicit; }));
  EXPECT_EQ(rt->LastTurnText(id), R"(answer accept {"q1_other":"green"})");
  ASSERT_TRUE(rt->Key(id, "esc"));
  ASSERT_TRUE(WaitIdle(id));
  // The shape is right this time; the answer is refused because no question is open any more.
  auto again = rt->Answer(id, jsx::Value(jsx::List{jsx::Value(jsx::Obj({{"pick", 0}}))}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "这道题已经回答过或已取消");
  EXPECT_EQ(rt->LastTurnText(id), "answer cancel null");
  // Cancelling a question is not an interruption, unlike rejecting a permission request.
  EXPECT_FALSE(SnapOf(id).Interrupted);
  // The answers reached the agent in the order given.
  std::vector<std::string> answered;
  for (const auto& l : AgentLog()) {
    if (l.starts_with("answer ")) answered.push_back(l);
  }
  EXPECT_THAT(answered, ElementsAre(R"(answer {"action":"accept","content":{"q1":"blue"}})",
                                    R"(answer {"action":"accept","content":{"q1_other":"green"}})",
                                    R"(answer {"action":"cancel"})"));
}

TEST_F(RuntimeTest, EscOnABusyTurnCancelsAfterThePromptWasWritten) {
  std::string id = NewSession();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Send(id, "hang"));
    // Sent without waiting for "busy", so the key may come before the prompt is written. The
    // cancel must still follow it, or it would hit no turn; five rounds give the race more chances
    // to show.
    ASSERT_TRUE(rt->Key(id, "esc"));
    ASSERT_TRUE(WaitIdle(id));
    EXPECT_TRUE(SnapOf(id).Interrupted);
    EXPECT_EQ(SnapOf(id).Stopped, "");
  }
  auto log = AgentLog();
  std::vector<std::string> turns;
  for (const auto& l : log) {
    if (l == "session/prompt hang" || l == "session/cancel") turns.push_back(l);
  }
  // Five rounds with one prompt and one cancel each make 10 lines, which must alternate.
  ASSERT_EQ(turns.size(), 10u);
  for (size_t i = 0; i < turns.size(); i += 2) {
    EXPECT_EQ(turns[i], "session/prompt hang");
    EXPECT_EQ(turns[i + 1], "session/cancel");
  }
  // "esc" on an idle session does nothing.
  ASSERT_TRUE(rt->Key(id, "esc"));
  EXPECT_EQ(AgentLog().size(), log.size());
}

TEST_F(RuntimeTest, SendNowRacingTheTurnEndDrainSendsTheMessageOnce) {
  std::string id = NewSession();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "say:race " + std::to_string(i);
    // Sleeps from 0 to 25 ms in steps of 5 move the turn's end to before, during or after the
    // SendNow below.
    ASSERT_TRUE(Send(id, "perm;sleep:" + std::to_string(i * 5)));
    ASSERT_TRUE(WaitStatus(id, "waiting"));
    auto q = Send(id, text);
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Queued);
    // While the request is open the message may not jump the queue.
    auto early = rt->SendNow(id, q->ID, "");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().msg, "会话待确认，请先处理确认项");
    ASSERT_TRUE(rt->Key(id, "enter"));
    // The turn's end may have sent the message already. SendNow has to succeed in that case too,
    // since the message went out either way.
    auto now = rt->SendNow(id, q->ID, "");
    EXPECT_TRUE(now) << now.error().msg;
    ASSERT_TRUE(Eventually([&] { return Count("session/prompt " + text) >= 1; }));
    ASSERT_TRUE(WaitIdle(id));
    ASSERT_TRUE(
        Eventually([&] { return SnapOf(id).Status == "idle" && SnapOf(id).QueueCount == 0; }));
    // Whichever side won, the prompt is in the log once, neither lost nor doubled.
    EXPECT_EQ(Count("session/prompt " + text), 1);
    // Once sent it can no longer be taken back.
    auto back = rt->Unqueue(id, q->ID, "");
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().msg, "已读到，无法撤回");
  }
  // Neither the id nor the text matches anything, which is answered as already read.
  auto unknown = rt->SendNow(id, "q-1-999", "nothing like it");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().msg, "已读到");
}

TEST_F(RuntimeTest, AQueuedMessageIsTakenBackByItsText) {
  std::string id = NewSession();
  // The open request keeps the message in the queue; a session that was merely busy would have
  // sent it.
  ASSERT_TRUE(Send(id, "perm;hang"));
  ASSERT_TRUE(WaitStatus(id, "waiting"));
  ASSERT_TRUE(Send(id, "say:take me [Image #1] back"));
  // With no id, texts are compared without spaces and image marks, so both sides come down to
  // "say:takemeback". What comes back is the text as it was queued.
  auto back = rt->Unqueue(id, "", "say:takeme back");
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->Text, "say:take me [Image #1] back");
  EXPECT_TRUE(rt->QueueState(id).Queued.empty());
  // For a session that is not live, reading the queue gives an empty one, while taking a message
  // back is an error.
  EXPECT_TRUE(rt->QueueState("not-live").Queued.empty());
  auto gone = rt->Unqueue("not-live", "", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().msg, "会话未打开");
}

TEST_F(RuntimeTest, UpdatesFillUsageCommandsModelAndTitle) {
  // The title hook may run on a thread of the runtime while the test reads the list.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> titles;
  Hooks h = Base();
  h.OnTitle = [&](const std::string& id, const std::string& t) {
    std::lock_guard lock(mu);
    titles.emplace_back(id, t);
  };
  Start(h);
  std::string id = NewSession();
  // One turn carries all the updates. The second usage, 0 of 0, must not overwrite 5000 of 200000,
  // and the title is to arrive without its outer spaces.
  ASSERT_TRUE(Send(
      id,
      "usage:5000:200000;usage:0:0;title:  Fix the bug  ;"
      R"(update:{"sessionUpdate":"current_model_update","currentModelId":"m2"};)"
      R"(update:{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Init"}]};)"
      R"(update:{"sessionUpdate":"plan","status":"ERROR","message":"plan failed"})"));
  ASSERT_TRUE(WaitIdle(id));
  Snap s = SnapOf(id);
  EXPECT_EQ(s.UsedTokens, 5000);
  EXPECT_EQ(s.ContextSize, 200000);
  EXPECT_EQ(s.ModelID, "m2");
  EXPECT_EQ(s.Stopped, "plan failed");
  EXPECT_EQ(s.StoppedSeq, 0u);  // a status error does not count as a new one
  auto cmds = rt->AvailableCommands(id);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].name, "init");
  // An id that is not live still gets the one command this session reported.
  EXPECT_EQ(rt->AvailableCommands("not-live").size(), 1u);
  // The title hook may run after the turn is already idle, so it has its own wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !titles.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_THAT(titles, ElementsAre(std::pair<std::string, std::string>{id, "Fix the bug"}));
}

TEST_F(RuntimeTest, ASettledTurnIsIdleWhileItsPromptStaysOpen) {
  std::string id = NewSession();
  // The 700 ms pause keeps the prompt open but quiet, which is when a turn may be settled; "late"
  // then arrives on the same prompt.
  ASSERT_TRUE(Send(id, "say:working;sleep:700;say:late;sleep:300"));
  ASSERT_TRUE(Eventually([&] { return rt->LastTurnText(id) == "working"; }));
  SessionPtr s = rt->Get(id);
  // The generation and time of the last update seen here are handed back below; the settle holds
  // only while both still match.
  Session::BgIdle b = s->BgIdleEligible();
  ASSERT_TRUE(b.eligible);
  EXPECT_EQ(b.id, id);
  // A newer update than the one seen keeps a busy turn busy, and so does
  // another generation.
  rt->SettleBgIdle(s, b.gen, b.lastUpdate - 1s, 1h, 0);
  EXPECT_EQ(SnapOf(id).Status, "busy");
  rt->SettleBgIdle(s, b.gen + 1, b.lastUpdate, 0s, 0);
  EXPECT_EQ(SnapOf(id).Status, "busy");
  // Both match now, so the session turns idle although the agent has not yet answered the prompt.
  rt->SettleBgIdle(s, b.gen, b.lastUpdate, 0s, 0);
  EXPECT_EQ(SnapOf(id).Status, "idle");
  EXPECT_TRUE(SnapOf(id).Ended);
  // A turn that has been settled is not offered a second time.
  EXPECT_FALSE(s->BgIdleEligible().eligible);

  // The agent's late output turns it busy again; its reply ends the turn.
  ASSERT_TRUE(Eventually([&] { return SnapOf(id).Status == "busy"; }));
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(rt->LastTurnText(id), "late");
  EXPECT_FALSE(SnapOf(id).Interrupted);
}

TEST_F(RuntimeTest, ACompactionTurnResetsTheUsageItStartedWith) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "usage:5000:100000"));
  ASSERT_TRUE(WaitIdle(id));
  ASSERT_EQ(SnapOf(id).UsedTokens, 5000);
  // The sleep makes the compaction last long enough to be seen running.
  ASSERT_TRUE(Send(id, "/compact ;sleep:300"));
  ASSERT_TRUE(Eventually([&] { return SnapOf(id).Compaction.Compacting; }));
  ASSERT_TRUE(WaitIdle(id));
  Snap s = SnapOf(id);
  EXPECT_FALSE(s.Compaction.Compacting);
  EXPECT_TRUE(s.Compaction.Compacted);
  EXPECT_GT(s.Compaction.CompactedAt, 0);
  // The 5000 from before the compaction no longer holds, so it must not be shown.
  EXPECT_EQ(s.UsedTokens, 0);
  EXPECT_EQ(s.ContextSize, 0);  // nothing known until the next usage figure
  ASSERT_TRUE(Send(id, "usage:1200:100000"));
  ASSERT_TRUE(WaitIdle(id));
  // The first usage figure after it clears the mark and fills in both numbers again.
  EXPECT_FALSE(SnapOf(id).Compaction.Compacted);
  EXPECT_EQ(SnapOf(id).UsedTokens, 1200);
  EXPECT_EQ(SnapOf(id).ContextSize, 100000);
}

TEST_F(RuntimeTest, TheStreamIsClearedOnlyByTextThatCoversIt) {
  std::string id = NewSession();
  ASSERT_TRUE(Send(id, "say:abc;sleep:400"));
  ASSERT_TRUE(Eventually([&] { return rt->Stream(id).has_value(); }));
  // "ab" lacks the end of the streamed "abc", so clearing now would lose a letter from view.
  rt->ClearFlushedStream(id, "ab", false);
  EXPECT_TRUE(rt->Stream(id));
  // Without its outer spaces this text begins with "abc" and so covers the stream; going further
  // does no harm.
  rt->ClearFlushedStream(id, " abcd ", false);
  EXPECT_FALSE(rt->Stream(id));
  EXPECT_EQ(rt->LastTurnText(id), "");  // the transcript has it now
  ASSERT_TRUE(WaitIdle(id));
}

// ---- The held-back warning ----

TEST_F(RuntimeTest, AWarningThatOpensATurnEndsItUnlessTheTranscriptHasAReply) {
  // Atomic because the hook that reads it may run on a thread of the runtime.
  std::atomic<bool> replied{false};
  Hooks h = Base();
  h.HasTurnReplyAfter = [&](const std::string&, int64_t) { return replied.load(); };
  Start(h);
  std::string id = NewSession();
  // The turn has nothing but the warning and the hook finds no reply, so the warning becomes the
  // error shown.
  ASSERT_TRUE(Send(id, "warn:Quota nearly used"));
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(SnapOf(id).Stopped, "Quota nearly used");
  EXPECT_TRUE(SnapOf(id).Interrupted);
  EXPECT_TRUE(Eventually(
      [&] { return Logged("Fake 会话 " + id + " 轮次执行报错（未落盘）：Quota nearly used"); }));

  replied = true;
  // The same prompt again: now the hook reports a reply, so the turn ends cleanly and the warning
  // is not shown as an error.
  ASSERT_TRUE(Send(id, "warn:Quota nearly used"));
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(SnapOf(id).Stopped, "");
  EXPECT_FALSE(SnapOf(id).Interrupted);

  // A warning followed by text is streamed with it.
  ASSERT_TRUE(Send(id, "warn:careful ;say:done;sleep:200"));
  // The held warning comes out in front of the text that follows it, behind its sign, as one
  // stream.
  ASSERT_TRUE(Eventually([&] {
    auto st = rt->Stream(id);
    return st && st->Text == "\u26a0 careful done";
  }));
  ASSERT_TRUE(WaitIdle(id));
  EXPECT_EQ(SnapOf(id).Stopped, "");
}

// ---- Model switches ----

TEST_F(RuntimeTest, ModelAndEffortCommandsGoToTheConfigHook) {
  std::mutex mu;
  std::vector<std::string> switched;
  Hooks h = Base();
  h.ApplyConfigSwitch = [&](Session& s, const std::string& model,
                            const std::string& effort) -> RtStatus {
    std::lock_guard lock(mu);
    switched.push_back(model + "|" + effort);
    // Only the value that was given is set, so switching the effort does not blank the model.
    if (!model.empty()) s.SetModel(model, model);
    if (!effort.empty()) s.SetEffort(effort);
    return {};
  };
  Start(h);
  std::string id = NewSession();
  // "/model   gpt-9  " reaches the hook as "gpt-9" with an empty effort, and "/effort high" as
  // "high" with an empty model.
  for (std::string text : {"/model   gpt-9  ", "/effort high"}) ASSERT_TRUE(Send(id, text));
  // A bare "/model" is an ordinary prompt.
  ASSERT_TRUE(Send(id, "/model"));
  ASSERT_TRUE(Eventually([&] { return Count("session/prompt /model") == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(switched, ElementsAre("gpt-9|", "|high"));
  }
  // Two separate commands set these values, and the saved preferences hold both.
  auto prefs = rt->SavedModelPrefs(id);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->Model, "gpt-9");
  EXPECT_EQ(prefs->Effort, "high");
  // The agent never receives a switch command as a prompt.
  EXPECT_EQ(Count("session/prompt /model   gpt-9  "), 0);
}

}  // namespace
}  // namespace vesk::acpruntime::testing
