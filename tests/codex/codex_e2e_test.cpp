/*
 * Runs an installed Codex CLI against a scripted model API, so that each model reply is fixed in
 * advance while the app-server process is real. The fixture gives each test its own home and work
 * folder, a fresh fake API and a config that points the CLI at it. One test talks to the client
 * directly; the others drive the runtime, whose change handler pokes a condition variable on which
 * they wait for a state to hold. Replies have to be pushed before the message that uses them, and
 * the handlers and start environment set before a thread is created.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "codex/client.h"
#include "codex/runtime.h"
#include "support/agents.h"
#include "support/fake_responses.h"
#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The time limit starts when this is called, so call sites build a new context for each operation
// instead of sharing one that is already running down.
agent::Ctx within(std::chrono::seconds s = 60s) { return agent::Ctx{}.WithTimeout(s); }

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("codex");
    // A fatal failure in SetUp keeps the test body from running, so without the CLI each test
    // fails here with this hint.
    ASSERT_FALSE(bin_.empty()) << "the Codex CLI is not installed: run scripts/setup.sh";
    env_.Set("VESK_CODEX_BIN", bin_.c_str());
    env_.Set("VESK_CODEX_ARGS", nullptr);
    // Comes after the variables are set, so that the next lookup of the binary sees this test's
    // values.
    ResetBinCache();
    home_ = tmp_.path() + "/codex-home";
    work_ = tmp_.path() + "/work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The API has to be up before the config is written, because the config holds its base URL.
    api_ = testsupport::FakeResponsesAPI::Start().value();
    ASSERT_TRUE(testsupport::WriteCodexConfig(home_, api_->BaseURL()));
  }

  // Uses the same home and environment as the runtime in these tests, which lets a client started
  // here read back a thread that the runtime's process wrote. Both callbacks may be left null.
  CResult<std::unique_ptr<Client>> Start(Client::NotifyFn onNotify = nullptr,
                                         Client::RequestFn onRequest = nullptr) {
    return Client::Start(within(), home_, testsupport::CodexEnv(home_), std::move(onNotify),
                         std::move(onRequest));
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  std::string bin_, home_, work_;
  std::unique_ptr<testsupport::FakeResponsesAPI> api_;
};

TEST_F(CodexCLITest, HandshakeModelsAndAMissingThread) {
  auto client = Start();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_NE((*client)->UserAgent().find("vesk"), std::string::npos) << (*client)->UserAgent();
  // Both sides are resolved first, so a temp folder reached through a symlink still compares
  // equal.
  EXPECT_EQ(fs::weakly_canonical((*client)->CodexHome()), fs::weakly_canonical(home_));
  EXPECT_GT((*client)->PID(), 0);

  auto models = (*client)->ModelList(within(), true);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());

  // A well-formed id that the new home has no thread for, so the failure comes from the lookup.
  // ErrorStatus yields a pair: the status code first, the message second.
  ThreadResumeParams p{.threadId = "00000000-0000-4000-8000-000000000000", .excludeTurns = true};
  ThreadResumeResult out;
  auto st = (*client)->ThreadResume(within(), p, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorStatus(st.error()).first, 404) << st.error().message();

  ASSERT_TRUE((*client)->Close(2s));
  EXPECT_TRUE((*client)->Done().WaitFor(5s));
}

// Waits for the runtime's change signal until `pred` holds.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // Called through the runtime's change handler; it wakes waiters, which then judge the state for
  // themselves.
  void Poke() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // The condition is tested once before any waiting and once more when the limit runs out, so the
  // result is what `pred` last said.
  template <class P>
  bool WaitFor(P pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      // `pred` runs without `mu` because it takes the session's mutex or calls into the runtime.
      // If a change were signalled with such a lock held, Poke would wait for `mu` while `pred`
      // waited for that lock, and neither could go on.
      lk.unlock();
      bool ok = pred();
      lk.lock();
      return ok;
    });
  }
};

// One thread's turn on the runtime's own app-server: a command that asks to
// leave the sandbox waits for approval, runs once "enter" approves it, and
// the reply streams; then a second app-server reads the thread back.
TEST_F(CodexCLITest, ApprovedCommandStreamedReplyAndResumeInASecondProcess) {
  const std::string reply = "命令已运行，文件已建好。";
  // Two replies for one turn: the first request is answered with the command call, and the request
  // that carries the command's output gets the text.
  api_->Push({.items = {testsupport::ResponsesCall(
                  "exec_command",
                  R"({"cmd":"touch made-by-codex && echo hi-from-codex","sandbox_permissions":"require_escalated","justification":"建文件"})")}});
  api_->Push({.items = {testsupport::ResponsesText(reply)}, .chunks = 4});

  Runtime rt;
  Changes changes;
  rt.SetChangeHandler([&] { changes.Poke(); });
  std::atomic<int> streamed{0};
  rt.SetStreamHandler([&] { ++streamed; });
  rt.SetStartEnv(testsupport::CodexEnv(home_));

  auto made = rt.Create(within(), work_, "", "", "建一个文件", {}, false, false);
  ASSERT_FALSE(made.err) << made.err->message();
  const std::string threadID = made.id;
  auto st = rt.sessionOf(threadID);
  ASSERT_TRUE(st);

  // Takes a new snapshot on each call, so every check below sees the current state.
  auto snap = [&] { return rt.Snapshot(threadID).first; };
  ASSERT_TRUE(changes.WaitFor([&] { return snap().Status == "waiting"; }))
      << snap().Status << " " << snap().Stopped << "\n"
      << jsx::Marshal(jsx::Get(api_->Conversation().at(0).json, "tools")).value_or("");
  auto ask = snap().Ask;
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Tool, "Bash");
  EXPECT_NE(ask->Command.find("touch made-by-codex"), std::string::npos) << ask->Command;
  EXPECT_EQ(snap().WaitingFor, "Bash");
  // The file is the proof that nothing ran before approval; the same path is checked again after
  // the turn.
  EXPECT_FALSE(fs::exists(work_ + "/made-by-codex"));
  // Only an open approval answers to "enter".
  ASSERT_TRUE(rt.Key(within(), threadID, "enter"));
  // The first "enter" has already settled the approval, so the same key now fails with the message
  // that nothing is waiting.
  EXPECT_EQ(ErrorStatus(rt.Key(within(), threadID, "enter").error()).second, "当前没有等待处理的确认项");

  ASSERT_TRUE(changes.WaitFor([&] { return snap().Status == "idle" && snap().Ended; }))
      << snap().Status << " " << snap().Stopped;
  EXPECT_EQ(snap().Stopped, "");
  EXPECT_TRUE(fs::exists(work_ + "/made-by-codex"));
  EXPECT_EQ(rt.LastTurnText(threadID), reply);
  EXPECT_TRUE(snap().Context.has_value());
  EXPECT_GT(streamed.load(), 0);
  auto conversation = api_->Conversation();
  ASSERT_GE(conversation.size(), 2u);
  // Request 0 opened the turn; request 1 must bring the command's echoed output back to the model.
  EXPECT_NE(testsupport::FunctionCallOutputs(conversation[1].json).find("hi-from-codex"),
            std::string::npos);
  // The command shows as a call row and a result row that is no error.
  bool sawCommand = false;
  std::string callTool;
  // A result counts only if it follows a call that had a command and names the same tool. The flag
  // is checked after the loop, since a history without such a result would otherwise pass
  // unnoticed.
  for (const auto& e : rt.historyFor(threadID)->Entries()) {
    if (e.item.Kind == "tool" && !jsx::Str(jsx::Get(e.item.Input, "command")).empty())
      callTool = e.item.Tool;
    if (e.item.Kind == "result" && !callTool.empty() && e.item.Tool == callTool) {
      sawCommand = true;
      EXPECT_EQ(e.item.Error, false);
    }
  }
  EXPECT_TRUE(sawCommand);
  // Ends the first app-server before another one opens the same home.
  rt.Shutdown(within());

  // A second app-server reads the thread back from its rollout.
  auto second = Start();
  ASSERT_TRUE(second) << second.error().message();
  ThreadResumeResult out;
  auto resumed = (*second)->ThreadResume(within(), {.threadId = threadID, .cwd = work_}, out);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(out.ThreadID(), threadID);
  const jsx::List* turns = jsx::Get(out.thread, "turns").AsList();
  ASSERT_TRUE(turns);
  // The command and the reply took at least two model requests but belong to one turn.
  ASSERT_EQ(turns->size(), 1u);
  auto turn = DecodeTurn(jsx::Marshal((*turns)[0]).value()).value();
  EXPECT_EQ(turn.status, "completed");
  std::string user, agent;
  for (const auto& item : turn.items) {
    if (item.Type == "userMessage" && !item.Content.empty()) user = item.Content[0].text;
    if (item.Type == "agentMessage") agent = item.Text;
  }
  EXPECT_EQ(user, "建一个文件");
  EXPECT_EQ(agent, reply);
  ASSERT_TRUE((*second)->Close(2s));
}

// The texts of the user's input items of a model request, joined by "|".
std::string userTexts(const jsx::Value& body) {
  // Each text is followed by the bar, so "a" and "b" give "a|b|". Items of other roles are
  // skipped, and a body without an input list gives an empty string.
  std::string out;
  const jsx::List* input = jsx::Get(body, "input").AsList();
  if (!input) return out;
  for (const auto& item : *input) {
    if (jsx::Str(jsx::Get(item, "role")) != "user") continue;
    if (const jsx::List* content = jsx::Get(item, "content").AsList())
      for (const auto& c : *content) out += jsx::Str(jsx::Get(c, "text")) + "|";
  }
  return out;
}

// While a turn runs: a message is queued and goes out after the turn, a
// message sent now is steered into it; "/model" switches the next turn's
// model; "esc" interrupts a running turn.
TEST_F(CodexCLITest, QueueSteerModelSwitchAndInterrupt) {
  // The held reply keeps the turn running until Release, which gives the test time to queue and
  // steer.
  api_->Push({.items = {testsupport::ResponsesText("第一段回答。")}, .chunks = 3, .hold = true});
  Runtime rt;
  Changes changes;
  rt.SetChangeHandler([&] { changes.Poke(); });
  rt.SetStartEnv(testsupport::CodexEnv(home_));

  auto made = rt.Create(within(), work_, "", "", "开始", {}, false, false);
  ASSERT_FALSE(made.err) << made.err->message();
  const std::string id = made.id;
  auto st = rt.sessionOf(id);
  ASSERT_TRUE(st);
  ASSERT_TRUE(api_->WaitHeld());
  // A held request shows that the model was asked, but steering needs the runtime to know the
  // turn's id as well, so both are awaited.
  ASSERT_TRUE(changes.WaitFor([&] {
    std::lock_guard lk(st->mu);
    return !st->activeTurnID.empty();
  }));

  auto queued = rt.sendInternal(within(), id, "排队的消息", false, false, {}, nullptr);
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_TRUE(queued->queued);
  EXPECT_TRUE(queued->id.starts_with("q-")) << queued->id;
  ASSERT_EQ(rt.QueueState(id).Queued.size(), 1u);
  // The first flag is what differs from the queued send above: true puts the message into the
  // running turn.
  auto steered = rt.sendInternal(within(), id, "插进来的话", true, false, {}, nullptr);
  ASSERT_TRUE(steered) << steered.error().message();
  EXPECT_FALSE(steered->queued);
  // Released only after both sends; earlier, the turn could end before they arrived.
  api_->Release();

  auto idleAndDrained = [&] {
    auto s = rt.Snapshot(id).first;
    // Idle with an empty queue can also hold briefly between turns. Three requests are the opening
    // one, the one with the steered text and the queued message's own.
    return s.Status == "idle" && s.QueueCount == 0 && api_->Conversation().size() >= 3;
  };
  ASSERT_TRUE(changes.WaitFor(idleAndDrained)) << rt.Snapshot(id).first.Status;
  auto conversation = api_->Conversation();
  // The steer joins the running turn before the queued message's own turn.
  size_t steerAt = 0, queuedAt = 0;
  // Keeps the first request in which each text appears, as later requests can repeat earlier
  // input. Index 0 doubles as "not found", which works because the opening request precedes both
  // messages. With the steer in request 1 and the queued text from request 2 on, the result is 1
  // and 2.
  for (size_t i = 0; i < conversation.size(); ++i) {
    std::string texts = userTexts(conversation[i].json);
    if (!steerAt && texts.find("插进来的话") != std::string::npos) steerAt = i;
    if (!queuedAt && texts.find("排队的消息") != std::string::npos) queuedAt = i;
  }
  EXPECT_EQ(steerAt, 1u);
  EXPECT_GT(queuedAt, steerAt);
  EXPECT_TRUE(rt.QueueState(id).Dispatched.size() == 1u);

  // "/model" changes the thread, not the conversation.
  const size_t before = api_->Conversation().size();
  // The upper-case spelling checks that the command is recognised whatever its case.
  auto switched = rt.sendInternal(within(), id, "/MODEL gpt-fake-2", false, false, {}, nullptr);
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(rt.Snapshot(id).first.Model, "gpt-fake-2");
  EXPECT_EQ(api_->Conversation().size(), before);
  api_->Push({.items = {testsupport::ResponsesText("很长的回答")}, .chunks = 2, .hold = true});
  ASSERT_TRUE(rt.sendInternal(within(), id, "用新模型", false, false, {}, nullptr));
  ASSERT_TRUE(api_->WaitHeld());
  EXPECT_EQ(jsx::Str(jsx::Get(api_->Conversation().back().json, "model")), "gpt-fake-2");

  ASSERT_TRUE(changes.WaitFor([&] {
    std::lock_guard lk(st->mu);
    return !st->activeTurnID.empty();
  }));
  // The reply is still held, so the turn can reach idle only through the interrupt, and that must
  // leave no stop reason behind.
  ASSERT_TRUE(rt.Key(within(), id, "esc"));
  ASSERT_TRUE(changes.WaitFor([&] {
    auto s = rt.Snapshot(id).first;
    return s.Status == "idle" && s.Ended;
  })) << rt.Snapshot(id).first.Status;
  EXPECT_EQ(rt.Snapshot(id).first.Stopped, "");
  api_->Release();
  rt.Shutdown(within());
}

// The runtime's own app-server: a thread created with its first message,
// the reply streamed; the process killed under it; the thread resumed on a
// new process and answering again.
TEST_F(CodexCLITest, CreateSendAndResumeAfterTheAppServerDied) {
  api_->Push({.items = {testsupport::ResponsesText("第一次回答。")}, .chunks = 3});
  api_->Push({.items = {testsupport::ResponsesText("第二次回答。")}, .chunks = 3});
  Runtime rt;
  Changes changes;
  rt.SetChangeHandler([&] { changes.Poke(); });
  rt.SetStartEnv(testsupport::CodexEnv(home_));

  auto made = rt.Create(within(), work_, "", "", "你好", {}, false, false);
  ASSERT_FALSE(made.err) << made.err->message();
  const std::string id = made.id;
  auto st = rt.sessionOf(id);
  ASSERT_TRUE(st);
  auto idleAndDone = [&] {
    std::lock_guard lk(st->mu);
    // Requires the text too, so the check below does not read it before it is filled in.
    return st->status == "idle" && st->ended && !st->lastTurnText.empty();
  };
  ASSERT_TRUE(changes.WaitFor(idleAndDone));
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->lastTurnText, "第一次回答。");
  }

  auto first = rt.currentClient();
  ASSERT_TRUE(first);
  const int pid = first->PID();
  // SIGKILL cannot be caught, so the process gets no chance to shut down in order.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The runtime forgets the thread once its process is gone; `st` still refers to the old session,
  // whose stop reason is read next.
  ASSERT_TRUE(changes.WaitFor([&] { return !rt.Has(id); }));
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->stopped, "Codex 进程已退出");
  }

  auto resumed = rt.Resume(within(), id, work_, "", "", false);
  ASSERT_TRUE(resumed) << resumed.error().message();
  // Resuming registers the thread again, so the session is looked up anew instead of reusing `st`.
  auto again = rt.sessionOf(id);
  ASSERT_TRUE(again);
  EXPECT_NE(rt.currentClient()->PID(), pid);
  auto sent = rt.sendInternal(within(), id, "再说一次", false, false, {}, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(changes.WaitFor([&] {
    std::lock_guard lk(again->mu);
    // Idle alone could hold before the new turn has begun; the second reply's text shows that it
    // has finished.
    return again->status == "idle" && again->lastTurnText == "第二次回答。";
  }));
  rt.Shutdown(within());
}

}  // namespace
}  // namespace vesk::codex
