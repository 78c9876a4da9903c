#include <signal.h>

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

agent::Ctx within(std::chrono::seconds s = 60s) { return agent::Ctx{}.WithTimeout(s); }

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("codex");
    ASSERT_FALSE(bin_.empty()) << "the Codex CLI is not installed: run scripts/setup.sh";
    env_.Set("VESK_CODEX_BIN", bin_.c_str());
    env_.Set("VESK_CODEX_ARGS", nullptr);
    ResetBinCache();
    home_ = tmp_.path() + "/codex-home";
    work_ = tmp_.path() + "/work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    api_ = testsupport::FakeResponsesAPI::Start().value();
    ASSERT_TRUE(testsupport::WriteCodexConfig(home_, api_->BaseURL()));
  }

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
  EXPECT_EQ(fs::weakly_canonical((*client)->CodexHome()), fs::weakly_canonical(home_));
  EXPECT_GT((*client)->PID(), 0);

  auto models = (*client)->ModelList(within(), true);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());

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
  void Poke() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      lk.unlock();
      bool ok = pred();
      lk.lock();
      return ok;
    });
  }
};

// One thread's turn through the runtime: the reply streamed as deltas, a
// command that waits for approval and runs once approved; then a second
// app-server resumes the thread with its turns.
TEST_F(CodexCLITest, TurnWithDeltasApprovalAndResumeInASecondProcess) {
  const std::string reply = "命令已运行，文件已建好。";
  api_->Push({.items = {testsupport::ResponsesCall(
                  "exec_command", R"({"cmd":"touch made-by-codex && echo hi-from-codex"})")}});
  api_->Push({.items = {testsupport::ResponsesText(reply)}, .chunks = 4});

  Runtime rt;
  Changes changes;
  rt.SetChangeHandler([&] { changes.Poke(); });
  std::mutex deltasMu;
  std::vector<std::string> deltas;
  auto notify = [&, inner = rt.NotifyHandler()](std::string method, jsonrpc::RawJSON params) {
    if (method == "item/agentMessage/delta") {
      std::lock_guard lk(deltasMu);
      deltas.push_back(jsx::Str(jsx::Get(jsx::Decode(params).value(), "delta")));
    }
    inner(std::move(method), std::move(params));
  };
  auto started = Start(notify, rt.RequestHandler());
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<Client> client = std::move(*started);
  rt.AttachClient(client);

  std::string threadID;
  auto call = client->conn().Call(
      within(), "thread/start",
      jsx::Marshal(jsx::Obj({{"cwd", work_}, {"approvalPolicy", "untrusted"}, {"sandbox", "workspace-write"}}))
          .value(),
      [&](std::string_view raw) -> Status {
        threadID = jsx::Str(jsx::Path(TRY(jsx::Decode(raw)), {"thread", "id"}));
        return {};
      });
  ASSERT_TRUE(call) << call.error().message();
  ASSERT_FALSE(threadID.empty());
  auto st = rt.openSession(threadID, work_);

  auto sent = rt.sendInternal(within(), threadID, "建一个文件", false, false, {}, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->queued);

  auto snap = [&] { return rt.Snapshot(threadID).first; };
  ASSERT_TRUE(changes.WaitFor([&] { return snap().Status == "waiting"; })) << snap().Status;
  auto ask = snap().Ask;
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Tool, "Bash");
  EXPECT_NE(ask->Command.find("touch made-by-codex"), std::string::npos) << ask->Command;
  EXPECT_EQ(snap().WaitingFor, "Bash");
  EXPECT_FALSE(fs::exists(work_ + "/made-by-codex"));

  std::shared_ptr<const PendingPerm> perm;
  {
    std::lock_guard lk(st->mu);
    perm = std::move(st->pendingPerm);
    st->status = "busy";
    st->waitingFor.clear();
  }
  ASSERT_TRUE(ReplyApproval(client.get(), perm.get(), true));

  ASSERT_TRUE(changes.WaitFor([&] { return snap().Status == "idle" && snap().Ended; }))
      << snap().Status << " " << snap().Stopped;
  EXPECT_EQ(snap().Stopped, "");
  EXPECT_TRUE(fs::exists(work_ + "/made-by-codex"));
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->lastTurnText, reply);
    EXPECT_TRUE(st->context.has_value());
  }
  {
    std::lock_guard lk(deltasMu);
    EXPECT_GE(deltas.size(), 2u);
    std::string joined;
    for (const auto& d : deltas) joined += d;
    EXPECT_EQ(joined, reply);
  }
  auto conversation = api_->Conversation();
  ASSERT_GE(conversation.size(), 2u);
  EXPECT_NE(testsupport::FunctionCallOutputs(conversation[1].json).find("hi-from-codex"),
            std::string::npos);
  // The command shows as a call row and a result row that is no error.
  bool sawCommand = false;
  std::string callTool;
  for (const auto& e : rt.historyFor(threadID)->Entries()) {
    if (e.item.Kind == "tool" && !jsx::Str(jsx::Get(e.item.Input, "command")).empty())
      callTool = e.item.Tool;
    if (e.item.Kind == "result" && !callTool.empty() && e.item.Tool == callTool) {
      sawCommand = true;
      EXPECT_EQ(e.item.Error, false);
    }
  }
  EXPECT_TRUE(sawCommand);
  ASSERT_TRUE(client->Close(2s));

  // A second app-server reads the thread back from its rollout.
  auto second = Start();
  ASSERT_TRUE(second) << second.error().message();
  ThreadResumeResult out;
  auto resumed = (*second)->ThreadResume(within(), {.threadId = threadID, .cwd = work_}, out);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(out.ThreadID(), threadID);
  const jsx::List* turns = jsx::Get(out.thread, "turns").AsList();
  ASSERT_TRUE(turns);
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
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(changes.WaitFor([&] { return !rt.Has(id); }));
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->stopped, "Codex 进程已退出");
  }

  auto resumed = rt.Resume(within(), id, work_, "", "", false);
  ASSERT_TRUE(resumed) << resumed.error().message();
  auto again = rt.sessionOf(id);
  ASSERT_TRUE(again);
  EXPECT_NE(rt.currentClient()->PID(), pid);
  auto sent = rt.sendInternal(within(), id, "再说一次", false, false, {}, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(changes.WaitFor([&] {
    std::lock_guard lk(again->mu);
    return again->status == "idle" && again->lastTurnText == "第二次回答。";
  }));
  rt.Shutdown(within());
}

}  // namespace
}  // namespace vesk::codex
