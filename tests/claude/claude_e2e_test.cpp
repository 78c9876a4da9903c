// The Claude Code runtime against the real Claude Code program, which talks
// to a loopback fake of the Messages API: a streamed reply reaches the live
// stream and the transcript, permission prompts go to the user and back, an
// interrupt ends the turn, and parallel tool calls each get their answer.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "claude/runtime.h"
#include "support/agents.h"
#include "transcript/transcript.h"
#include "support/fake_messages.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMessagesAPI;
using testsupport::FakeReply;

std::string LastUserText(const jsx::Value& body);

// Waits on the runtime's change signals until `ok` holds.
class Changes {
 public:
  void Poke() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool Until(const std::function<bool()>& ok, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu_);
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ok()) {
      if (cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + 50ms)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end)
        return ok();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class ClaudeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("claude");
    ASSERT_FALSE(bin_.empty()) << "Claude Code is not installed in " << testsupport::AgentCache()
                               << " (run scripts/setup.sh)";
    api_ = FakeMessagesAPI::Start().value();
    configDir_ = tmp_ / "claude";
    work_ = tmp_ / "work";
    std::filesystem::create_directories(configDir_);
    std::filesystem::create_directories(work_);
    env_.Set("VESK_CLAUDE_CMD", bin_.c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");  // the children start from this environment, not a login shell's
    env_.Set("CLAUDE_CONFIG_DIR", configDir_.c_str());
    env_.Set("VESK_CLAUDE_CONFIG", configDir_.c_str());
    env_.Set("ANTHROPIC_API_KEY", nullptr);  // the service's own login is the credentials file
    env_.Set("VESK_PROJECTS", (configDir_ + "/projects").c_str());
    rt_ = std::make_unique<Runtime>();
    rt_->SetLaunchEnv(testsupport::ClaudeCodeEnv(api_->BaseURL(), configDir_));
    rt_->SetChangeHandler([this] { changes_.Poke(); });
    rt_->SetStreamHandler([this] {
      if (auto s = rt_->Stream(id_)) {
        std::lock_guard lk(streamMu_);
        streamed_.push_back(s->Text);
      }
      changes_.Poke();
    });
  }
  void TearDown() override {
    rt_.reset();
    api_.reset();
  }

  CreateResult Create(std::string_view prompt, bool requirePerm) {
    id_ = newUUID();
    return rt_->Create(agent::Ctx::Background(), false, id_, work_, "", "", "", prompt, {}, requirePerm);
  }
  Snap Snapshot() { return rt_->Snapshot(id_).value_or(Snap{}); }
  bool IdleAfterTurn(std::chrono::milliseconds timeout = 30s) {
    return changes_.Until(
        [&] {
          auto s = rt_->Snapshot(id_);
          return s && s->Status == "idle" && s->Ended;
        },
        timeout);
  }
  bool Waiting(int count = 1) {
    return changes_.Until([&] {
      auto s = rt_->Snapshot(id_);
      return s && s->Status == "waiting" && s->PendingCount >= count;
    });
  }
  // The prompts as the page read of the session's transcript shows them,
  // with their queue rows; VESK_KEEP_TRANSCRIPT names a file to keep the
  // transcript in.
  std::vector<std::string> PromptRows() {
    const std::string text = Transcript();
    if (const char* keep = std::getenv("VESK_KEEP_TRANSCRIPT")) std::ofstream(keep) << text;
    testkit::TempDir dir;
    std::vector<std::string> seen;
    for (const transcript::Item& it : transcript::ReadPage("claude", dir.Write("s.jsonl", text), -1, 0, 0).Items)
      if (it.Kind == "user" || it.Kind == "queued" || it.Kind == "dequeued")
        seen.push_back(it.Kind + ":" + it.Text.value_or(""));
    return seen;
  }
  std::string Transcript() {
    std::string dir = configDir_ + "/projects";
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (e.path().filename() == id_ + ".jsonl") return testkit::ReadAll(e.path().string());
    }
    return {};
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  std::string bin_, configDir_, work_, id_;
  std::unique_ptr<FakeMessagesAPI> api_;
  std::unique_ptr<Runtime> rt_;
  Changes changes_;
  std::mutex streamMu_;
  std::vector<std::string> streamed_;
};

TEST_F(ClaudeE2E, StreamedReplyReachesLiveStreamAndTranscript) {
  api_->SetConversationTest([](const jsx::Value&) { return true; });
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一段。第二段。第三段。结束。")}, .chunks = 4, .gap = 60ms});
  CreateResult r = Create("你好", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn()) << Snapshot().Status;
  EXPECT_EQ(rt_->LastTurnText(id_), "第一段。第二段。第三段。结束。");
  {
    std::lock_guard lk(streamMu_);
    ASSERT_FALSE(streamed_.empty());
    // The stream grew piece by piece before the turn ended.
    EXPECT_LT(streamed_.front().size(), std::string("第一段。第二段。第三段。结束。").size());
  }
  EXPECT_NE(Transcript().find("第三段"), std::string::npos);
  EXPECT_GT(Snapshot().PID, 0);
}

// A tool that needs permission waits for the user; allowing runs it,
// denying refuses it, and either way the program gets its answer.
TEST_F(ClaudeE2E, PermissionAllowRunsToolAndDenyRefusesIt) {
  struct Case {
    const char* key;
    bool runs;
  };
  for (const Case& c : {Case{"enter", true}, Case{"esc", false}}) {
    SCOPED_TRACE(c.key);
    std::string out = work_ + "/out-" + c.key + ".txt";
    std::string cmd = "echo vesk-ran > " + out;
    api_->Push(FakeReply{.blocks = {testsupport::ToolUse("Bash", jsx::Marshal(jsx::Obj({{"command", cmd}})).value())}});
    api_->Push(FakeReply{.blocks = {testsupport::Text("完成。")}});
    size_t before = api_->Conversation().size();
    CreateResult r = Create("运行命令", true);
    ASSERT_FALSE(r.fail) << r.fail->Msg;
    ASSERT_TRUE(Waiting()) << Snapshot().Status;
    Snap s = Snapshot();
    EXPECT_EQ(s.WaitingFor, "permission");
    ASSERT_TRUE(s.Ask);
    EXPECT_EQ(s.Ask->Tool, "Bash");
    EXPECT_EQ(s.Ask->Command, cmd);
    ASSERT_FALSE(rt_->Key(agent::Ctx::Background(), id_, c.key));
    ASSERT_TRUE(IdleAfterTurn());
    EXPECT_EQ(std::filesystem::exists(out), c.runs);
    auto conv = api_->Conversation();
    ASSERT_EQ(conv.size(), before + 2);
    std::string results = testsupport::LastToolResults(conv.back().json);
    if (c.runs) {
      EXPECT_EQ(results.find("用户拒绝"), std::string::npos) << results;
    } else {
      EXPECT_NE(results.find("用户拒绝了本次操作"), std::string::npos) << results;
    }
    ASSERT_TRUE(rt_->Close(id_));
  }
}

// Two tool calls of one reply that both need permission: each request is
// kept, shown oldest first, and answered once.
TEST_F(ClaudeE2E, ParallelToolCallsBothGetAnswers) {
  std::string outside = tmp_ / "outside";
  std::filesystem::create_directories(outside);
  testkit::TempDir other;
  std::string a = other.Write("a.txt", "alpha-content"), b = other.Write("b.txt", "beta-content");
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse("Read", jsx::Marshal(jsx::Obj({{"file_path", a}})).value()),
                                  testsupport::ToolUse("Read", jsx::Marshal(jsx::Obj({{"file_path", b}})).value())}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("读完了。")}});
  CreateResult r = Create("读两个文件", true);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  // The program asks for both before it runs either.
  ASSERT_TRUE(Waiting(2)) << Snapshot().Status << " " << Snapshot().PendingCount;
  std::vector<std::string> asked;
  for (int answered = 0; answered < 2; ++answered) {
    Snap s = Snapshot();
    EXPECT_EQ(s.PendingCount, 2 - answered);
    EXPECT_EQ(s.Status, "waiting");
    ASSERT_TRUE(s.Ask);
    asked.push_back(s.Ask->Command);
    ASSERT_FALSE(rt_->Key(agent::Ctx::Background(), id_, "enter"));
  }
  ASSERT_TRUE(IdleAfterTurn());
  EXPECT_EQ(asked, (std::vector<std::string>{a, b}));
  std::string results = testsupport::LastToolResults(api_->Conversation().back().json);
  EXPECT_NE(results.find("alpha-content"), std::string::npos) << results;
  EXPECT_NE(results.find("beta-content"), std::string::npos) << results;
}

// The question tool waits for the user's choice, and the program gets the
// chosen label back as the tool's answer.
TEST_F(ClaudeE2E, QuestionAnswerReachesTheProgram) {
  std::string input = R"({"questions":[{"question":"用哪种颜色？","header":"颜色","multiSelect":false,)"
                      R"("options":[{"label":"红色","description":"暖色"},{"label":"蓝色","description":"冷色"}]}]})";
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse("AskUserQuestion", input)}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("好的，用蓝色。")}});
  CreateResult r = Create("帮我选颜色", true);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(Waiting()) << Snapshot().Status;
  Snap s = Snapshot();
  EXPECT_EQ(s.WaitingFor, "question");
  ASSERT_TRUE(s.Ask);
  EXPECT_EQ(s.Ask->Tool, "AskUserQuestion");
  EXPECT_EQ(rt_->Key(agent::Ctx::Background(), id_, "enter")->Msg, "请直接选择或输入答案后再提交");
  ASSERT_FALSE(rt_->Answer(id_, s.Ask->ToolUseID, jsx::Decode(R"([{"pick":1}])").value()));
  ASSERT_TRUE(IdleAfterTurn());
  std::string results = testsupport::LastToolResults(api_->Conversation().back().json);
  EXPECT_NE(results.find("蓝色"), std::string::npos) << results;
}

// An interrupt ends a running turn: the program stops it and reports the
// end, and the session is idle again.
TEST_F(ClaudeE2E, InterruptEndsTheTurn) {
  api_->Push(FakeReply{.blocks = {testsupport::Text("一直在写，一直在写，一直在写。")}, .chunks = 6, .hold = true});
  CreateResult r = Create("写长文", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(changes_.Until([&] {
    auto s = rt_->Stream(id_);
    return s && !s->Text.empty();
  }));
  EXPECT_EQ(Snapshot().Status, "busy");
  ASSERT_FALSE(rt_->Key(agent::Ctx::Background(), id_, "esc"));
  ASSERT_TRUE(IdleAfterTurn(10s)) << Snapshot().Status;
  api_->Release();
  EXPECT_FALSE(rt_->Stream(id_));
}

// The program ends an interrupted turn with an error result; a message queued
// before the interrupt still goes out as soon as the session is idle.
TEST_F(ClaudeE2E, MessageQueuedBeforeAnInterruptIsSent) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("一直在写，一直在写。")}, .chunks = 4, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::Text("收到排队的那条。")}});
  CreateResult r = Create("写长文", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(changes_.Until([&] {
    auto s = rt_->Stream(id_);
    return s && !s->Text.empty();
  }));
  SendResult q = rt_->sendInternal(agent::Ctx::Background(), id_, false, "排队的消息", {}, {});
  ASSERT_FALSE(q.fail) << q.fail->Msg;
  ASSERT_TRUE(q.queued);
  ASSERT_FALSE(rt_->Key(agent::Ctx::Background(), id_, "esc"));
  ASSERT_TRUE(api_->WaitConversation(2, 20s)) << Snapshot().Status << " queued " << Snapshot().QueueCount;
  EXPECT_NE(LastUserText(api_->Conversation()[1].json).find("排队的消息"), std::string::npos);
  ASSERT_TRUE(changes_.Until([&] { return rt_->LastTurnText(id_) == "收到排队的那条。"; }));
  EXPECT_EQ(Snapshot().QueueCount, 0);
  api_->Release();
}

// A closed session comes back from its transcript: the resumed process
// carries the earlier exchange into the next request, and the entries it
// replays are known, not new.
TEST_F(ClaudeE2E, ClosedSessionResumesWithItsHistory) {
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一次回复。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第二次回复。")}});
  CreateResult r = Create("第一句", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  ASSERT_TRUE(rt_->Close(id_));
  EXPECT_FALSE(rt_->Has(id_));

  ASSERT_FALSE(rt_->resumeWithAuthInherit(agent::Ctx::Background(), nullptr, false, id_, work_, false, "", "", ""));
  ASSERT_TRUE(rt_->Has(id_));
  EXPECT_FALSE(rt_->Snapshot(id_)->Ended);
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第二句", {}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  EXPECT_FALSE(s.queued);
  ASSERT_TRUE(IdleAfterTurn());
  EXPECT_EQ(rt_->LastTurnText(id_), "第二次回复。");
  auto conv = api_->Conversation();
  ASSERT_EQ(conv.size(), 2u);
  std::string history = conv.back().body;
  EXPECT_NE(history.find("第一句"), std::string::npos);
  EXPECT_NE(history.find("第一次回复"), std::string::npos);
  EXPECT_NE(history.find("第二句"), std::string::npos);
}

// The fast-model backend's sessions: text only, not stored. The program
// accepts the empty tool and settings lists and offers the model no tools.
TEST_F(ClaudeE2E, TextOnlyEphemeralSession) {
  api_->SetConversationTest([](const jsx::Value&) { return true; });
  api_->Push(FakeReply{.blocks = {testsupport::Text("纯文本回答。")}});
  id_ = newUUID();
  CreateResult r = rt_->Create(agent::Ctx::Background(), true, id_, work_, "", "", "", "问", {}, false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  EXPECT_EQ(rt_->LastTurnText(id_), "纯文本回答。");
  auto conv = api_->Conversation();
  ASSERT_EQ(conv.size(), 1u);
  const jsx::List* tools = jsx::Get(conv[0].json, "tools").AsList();
  EXPECT_TRUE(!tools || tools->empty());
  EXPECT_EQ(Transcript(), "");
}

// --- Sending, the queue and login changes -----------------------------------------------

// The text of the last user message of a conversation request.
std::string LastUserText(const jsx::Value& body) {
  std::string out;
  if (const jsx::List* msgs = jsx::Get(body, "messages").AsList()) {
    for (const jsx::Value& m : *msgs) {
      if (jsx::Str(jsx::Get(m, "role")) != "user") continue;
      out.clear();
      if (const std::string* t = jsx::Get(m, "content").AsString()) {
        out = *t;
      } else if (const jsx::List* blocks = jsx::Get(m, "content").AsList()) {
        for (const jsx::Value& b : *blocks)
          if (jsx::Str(jsx::Get(b, "type")) == "text") out += jsx::Str(jsx::Get(b, "text"));
      }
    }
  }
  return out;
}

// Two messages sent during a turn wait in the queue and go out one per turn
// end, oldest first.
TEST_F(ClaudeE2E, MessagesQueuedDuringATurnAreSentInOrder) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一轮正在写。第一轮写完。")}, .chunks = 2, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::Text("收到第二条。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("收到第三条。")}});
  CreateResult r = Create("第一条", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(changes_.Until([&] {  // the held reply has begun
    auto st = rt_->Stream(id_);
    return st && !st->Text.empty();
  }));
  SendResult a = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第二条", {}, {});
  SendResult b = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第三条", {}, {});
  ASSERT_FALSE(a.fail || b.fail);
  EXPECT_TRUE(a.queued && b.queued);
  EXPECT_EQ(rt_->QueueState(id_).Queued.size(), 2u);
  api_->Release();
  ASSERT_TRUE(changes_.Until([&] {
    auto s = rt_->Snapshot(id_);
    return s && s->Status == "idle" && s->QueueCount == 0 && api_->Conversation().size() >= 3;
  })) << Snapshot().Status << " queued " << Snapshot().QueueCount << " requests " << api_->Conversation().size()
      << " stopped " << Snapshot().Stopped;
  ASSERT_TRUE(IdleAfterTurn());
  std::vector<std::string> asked;
  for (const auto& req : api_->Conversation()) asked.push_back(LastUserText(req.json));
  ASSERT_GE(asked.size(), 3u);
  EXPECT_NE(asked[1].find("第二条"), std::string::npos) << asked[1];
  EXPECT_NE(asked[2].find("第三条"), std::string::npos) << asked[2];
  EXPECT_EQ(asked[1].find("第三条"), std::string::npos);
  EXPECT_EQ(rt_->QueueState(id_).Dispatched.size(), 2u);
}

// A queued message can be taken back; another is sent at once into the
// running turn and can no longer be taken back once the turn is over.
TEST_F(ClaudeE2E, SendNowAndTakeBack) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("慢慢写。写完了。")}, .chunks = 2, .hold = true});
  CreateResult r = Create("开始", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(changes_.Until([&] {  // the held reply has begun
    auto st = rt_->Stream(id_);
    return st && !st->Text.empty();
  }));
  SendResult a = rt_->sendInternal(agent::Ctx::Background(), id_, false, "算了不要这条", {}, {});
  SendResult b = rt_->sendInternal(agent::Ctx::Background(), id_, false, "顺便看看测试", {}, {});
  ASSERT_TRUE(a.queued && b.queued);
  auto back = rt_->Unqueue(id_, a.queueID, "");
  ASSERT_TRUE(back) << back.error().Msg;
  EXPECT_EQ(back->Text, "算了不要这条");
  ASSERT_FALSE(rt_->SendNow(id_, b.queueID, "顺便看看测试"));
  EXPECT_TRUE(rt_->QueueState(id_).Queued.empty());
  EXPECT_FALSE(rt_->SendNow(id_, b.queueID, ""));  // sent already: no second send
  api_->Release();
  ASSERT_TRUE(changes_.Until([&] {
    for (const auto& req : api_->Conversation())
      if (req.body.find("顺便看看测试") != std::string::npos) return Snapshot().Status == "idle";
    return false;
  })) << "the injected message never reached the model";
  auto late = rt_->Unqueue(id_, b.queueID, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Msg, "已读到，无法撤回");
  for (const auto& req : api_->Conversation()) EXPECT_EQ(req.body.find("算了不要这条"), std::string::npos);
}

// A prompt sent while a tool runs is taken into the running turn by the
// program; its transcript records that and the readers show the prompt once,
// as the user's words, and never as still queued.
TEST_F(ClaudeE2E, PromptAbsorbedWhileAToolRunsShowsOnce) {
  const std::string go = tmp_ / "go";
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse(
                           "Bash", fmt::format(R"({{"command":"while [ ! -e {} ]; do sleep 0.05; done; echo ok"}})", go))}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("命令跑完了。")}});
  CreateResult r = Create("跑个命令", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(api_->WaitConversation(1, 30s));
  std::this_thread::sleep_for(500ms);  // the tool is running
  SendResult q = rt_->sendInternal(agent::Ctx::Background(), id_, false, "顺便说一句", {}, {.Now = true});
  ASSERT_FALSE(q.fail) << q.fail->Msg;
  std::this_thread::sleep_for(500ms);
  std::ofstream(go) << "";
  ASSERT_TRUE(changes_.Until([&] { return Snapshot().Status == "idle" && api_->Conversation().size() >= 2; }));
  // A prompt after the turn's end, which never waited.
  api_->Push(FakeReply{.blocks = {testsupport::Text("收到后一条。")}});
  ASSERT_FALSE(rt_->sendInternal(agent::Ctx::Background(), id_, false, "后一条", {}, {}).fail);
  ASSERT_TRUE(changes_.Until([&] { return rt_->LastTurnText(id_) == "收到后一条。"; }));

  EXPECT_EQ(PromptRows(), (std::vector<std::string>{"user:跑个命令", "user:顺便说一句", "user:后一条"}));
}

// A prompt sent while the reply's text streams waits for the turn's end and
// then starts a turn of its own. The program records its enqueue without the
// text (the prompt goes out as content blocks), so it shows once, as the
// user's words, and never as still queued.
TEST_F(ClaudeE2E, PromptSentWhileTextStreamsWaitsForTheTurn) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("慢慢写。写完了。")}, .chunks = 2, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::Text("收到插话。")}});
  CreateResult r = Create("写一段", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(changes_.Until([&] {  // the held reply has begun
    auto st = rt_->Stream(id_);
    return st && !st->Text.empty();
  }));
  SendResult q = rt_->sendInternal(agent::Ctx::Background(), id_, false, "插一句", {}, {.Now = true});
  ASSERT_FALSE(q.fail) << q.fail->Msg;
  std::this_thread::sleep_for(500ms);  // the program has the prompt before the text ends
  api_->Release();
  ASSERT_TRUE(changes_.Until([&] { return rt_->LastTurnText(id_) == "收到插话。" && Snapshot().Status == "idle"; }))
      << rt_->LastTurnText(id_);
  EXPECT_EQ(PromptRows(), (std::vector<std::string>{"user:写一段", "user:插一句"}));
}

// A prompt sent after the turn's result never waited: no queue rows.
TEST_F(ClaudeE2E, PromptSentAfterTheResultNeverWaits) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一轮。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第二轮。")}});
  CreateResult r = Create("第一句", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第二句", {}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  EXPECT_FALSE(s.queued);
  ASSERT_TRUE(changes_.Until([&] { return rt_->LastTurnText(id_) == "第二轮。" && Snapshot().Status == "idle"; }));
  EXPECT_EQ(PromptRows(), (std::vector<std::string>{"user:第一句", "user:第二句"}));
}

// "/model <name>" is carried out through the control channel, even on a
// busy session, and is never sent to the model as text.
TEST_F(ClaudeE2E, SlashModelGoesThroughTheControlChannel) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一轮。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("第二轮。")}});
  CreateResult r = Create("你好", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  const std::string model = "claude-haiku-4-5-20251001";
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "/model " + model, {}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  EXPECT_FALSE(s.queued);
  EXPECT_EQ(Snapshot().Model, model);
  EXPECT_EQ(rt_->SavedModelPrefs(id_).value_or(claudeModelPrefs{}).model, model);
  size_t before = api_->Conversation().size();
  SendResult t = rt_->sendInternal(agent::Ctx::Background(), id_, false, "再说一句", {}, {});
  ASSERT_FALSE(t.fail) << t.fail->Msg;
  ASSERT_TRUE(api_->WaitConversation(before + 1, 30s));
  ASSERT_TRUE(IdleAfterTurn());
  auto conv = api_->Conversation();
  EXPECT_EQ(jsx::Str(jsx::Get(conv[before].json, "model")), model);
  for (const auto& req : conv) EXPECT_EQ(LastUserText(req.json).find("/model " + model), std::string::npos);
}

// A send to an idle session whose credentials changed since its process
// started closes the process, resumes the session and then writes.
TEST_F(ClaudeE2E, ChangedCredentialsRecycleTheProcessBeforeTheSend) {
  api_->Push(FakeReply{.blocks = {testsupport::Text("旧进程回复。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("新进程回复。")}});
  CreateResult r = Create("第一句", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  int oldPID = Snapshot().PID;
  std::ofstream(configDir_ + "/.credentials.json") << R"({"account":"another"})";
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第二句", {}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  EXPECT_NE(Snapshot().PID, oldPID);
  EXPECT_EQ(rt_->LastTurnText(id_), "新进程回复。");
  auto conv = api_->Conversation();
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_NE(conv[1].body.find("第一句"), std::string::npos);  // the resumed process kept the history
}

// A turn that fails with an authentication error while the login changed
// is sent once more on a new process; when that fails too, nothing more.
TEST_F(ClaudeE2E, AuthErrorAfterALoginChangeRetriesOnce) {
  api_->Push(FakeReply{.blocks = {testsupport::Text("第一轮好。")}});
  api_->Push(FakeReply{.gap = 1500ms, .errorStatus = 401, .errorType = "authentication_error"});
  auto env = testsupport::ClaudeCodeEnv(api_->BaseURL(), configDir_);
  env["CLAUDE_CODE_MAX_RETRIES"] = "0";  // the program's own retries would hide the error for minutes
  rt_->SetLaunchEnv(env);
  api_->SetDefault(FakeReply{.errorStatus = 401, .errorType = "authentication_error"});
  std::mutex logMu;
  std::vector<std::string> logs;
  rt_->SetLogger([&](const std::string& l) {
    std::lock_guard lk(logMu);
    logs.push_back(l);
  });
  auto logText = [&] {
    std::lock_guard lk(logMu);
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    return out;
  };
  CreateResult r = Create("第一句", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  int oldPID = Snapshot().PID;
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "第二句", {}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  ASSERT_TRUE(api_->WaitConversation(2, 30s));
  // The login changes while the failing request is under way.
  std::ofstream(configDir_ + "/.credentials.json") << R"({"account":"another"})";
  ASSERT_TRUE(changes_.Until([&] {
    auto snap = rt_->Snapshot(id_);
    return snap && snap->PID != oldPID && snap->Status == "idle" && snap->Ended;
  }, 20s)) << "no retry on a new process: " << Snapshot().Status << " " << Snapshot().Stopped << " requests " << api_->Requests().size() << " conv " << api_->Conversation().size() << "\n" << logText();
  size_t after = api_->Conversation().size();
  EXPECT_GE(after, 3u);
  int retryPID = Snapshot().PID;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Snapshot().PID, retryPID);  // no second rebuild
  EXPECT_EQ(api_->Conversation().size(), after);
  bool resent = false;
  for (size_t i = 2; i < after; ++i) resent |= LastUserText(api_->Conversation()[i].json).find("第二句") != std::string::npos;
  EXPECT_TRUE(resent);
}

// A picture part reaches the model as an image block of its detected type.
TEST_F(ClaudeE2E, PicturePartReachesTheModel) {
  api_->Push(FakeReply{.blocks = {testsupport::Text("看到了。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("是一张图。")}});
  CreateResult r = Create("先聊两句", false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  // A 1x1 PNG under a name without an extension: the signature decides.
  static const unsigned char kPNG[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::string pic = tmp_ / "shot";
  std::ofstream(pic, std::ios::binary).write(reinterpret_cast<const char*>(kPNG), sizeof(kPNG));
  SendResult s = rt_->sendInternal(agent::Ctx::Background(), id_, false, "",
                                   {{.Text = "这是什么？"}, {.Image = pic}}, {});
  ASSERT_FALSE(s.fail) << s.fail->Msg;
  ASSERT_TRUE(IdleAfterTurn());
  EXPECT_EQ(rt_->LastTurnText(id_), "是一张图。");
  const std::string body = api_->Conversation().back().body;
  EXPECT_NE(body.find(R"("media_type":"image/png")"), std::string::npos);
  EXPECT_NE(body.find("这是什么？"), std::string::npos);
}

}  // namespace
}  // namespace vesk::claude
