// The Claude Code runtime against the real Claude Code program, which talks
// to a loopback fake of the Messages API: a streamed reply reaches the live
// stream and the transcript, permission prompts go to the user and back, an
// interrupt ends the turn, and parallel tool calls each get their answer.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "claude/runtime.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMessagesAPI;
using testsupport::FakeReply;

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

}  // namespace
}  // namespace vesk::claude
