// The ACP runtime driving the real Gemini CLI (`gemini --acp`, pinned in
// tests/support/agents) on a loopback fake of the Gemini API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/runtime.h"
#include "osutil/procgroup.h"
#include "support/agents.h"
#include "support/fake_gemini.h"
#include "testkit/testkit.h"
#include "wait.h"

namespace vesk::acpruntime::testing {
namespace {

using ::testing::HasSubstr;
using testsupport::GeminiCall;
using testsupport::GeminiText;

// Drives the CLI through a Runtime instead of a bare client. SetUp starts the fake API, builds the
// environment from its URL and then creates the runtime with hooks that read this fixture's
// members.
class GeminiRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("gemini");
    ASSERT_FALSE(bin_.empty()) << "the Gemini CLI is not installed: run scripts/setup.sh";
    auto api = testsupport::FakeGeminiAPI::Start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    env_ = testsupport::GeminiChildEnv(api_->BaseURL(), tmp_.Path("home"));
    std::filesystem::create_directories(work());
    Hooks h;
    h.Name = "Gemini";
    h.ClientInfo = {"vesk", "test"};
    // The hooks capture the fixture and read `bin_` and `env_` when they are called, so both must
    // be set before the first session is created.
    h.CommandSpec = [this](bool) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{bin_, "--acp"};
    };
    h.BuildEnv = [this](const std::string&, const std::string&) { return env_; };
    rt_ = std::make_unique<Runtime>(std::move(h));
    rt_->SetStreamHandler([this] { ++streamed_; });
  }

  std::string work() const { return tmp_.Path("work"); }
  // An unknown id gives an empty Snap, so a polling condition simply fails to match instead of
  // dereferencing nothing.
  Snap snapOf(const std::string& id) { return rt_->Snapshot(id).value_or(Snap{}); }
  // The CLI starts in a few seconds; a turn against the fake takes less.
  bool idle(const std::string& id, std::chrono::milliseconds limit = 60s) {
    return Eventually(
        [&] {
          // All three conditions are read from one snapshot and so describe the same moment. The
          // queue has to be empty too, or the gap between a finished turn and the next queued
          // message could pass for the end.
          Snap s = snapOf(id);
          return s.Status == "idle" && s.Ended && s.QueueCount == 0;
        },
        limit);
  }
  // The first prompt goes in with the creation, so the session's first turn needs no separate
  // Send. On failure the id is still returned, and the test then fails while waiting on it.
  std::string create(const std::string& prompt) {
    auto [id, err] = rt_->Create(work(), "", "", prompt, {}, false);
    EXPECT_FALSE(err) << err->msg;
    EXPECT_FALSE(id.empty());
    return id;
  }

  testkit::TempDir tmp_;
  std::string bin_;
  std::unique_ptr<testsupport::FakeGeminiAPI> api_;
  std::vector<std::string> env_;
  std::unique_ptr<Runtime> rt_;
  std::atomic<int> streamed_{0};
};

TEST_F(GeminiRuntimeTest, ACreatedSessionStreamsItsReplyIntoTheLiveStream) {
  // The reply is split into 4 pieces, which LastTurnText has to give back as one text.
  api_->Push({.parts = {GeminiText("Hello from the fake model, in a few pieces.")}, .chunks = 4});
  const std::string id = create("say hello");
  ASSERT_TRUE(idle(id));
  EXPECT_EQ(rt_->LastTurnText(id), "Hello from the fake model, in a few pieces.");
  // Taken before the session is closed, because the PID is still needed afterwards to check that
  // the process is gone.
  Snap s = snapOf(id);
  EXPECT_EQ(s.Stopped, "");
  EXPECT_FALSE(s.Interrupted);
  EXPECT_GT(s.PID, 0);
  ASSERT_EQ(api_->Conversation().size(), 1u);
  EXPECT_THAT(api_->Conversation()[0].body, HasSubstr("say hello"));
  ASSERT_TRUE(rt_->Close(id));
  // Polled, since the process may need a moment to disappear after Close returns.
  EXPECT_TRUE(Eventually([&] { return !Alive(s.PID); }));
}

TEST_F(GeminiRuntimeTest, APermissionWaitsInTheSessionAndItsAnswerRunsTheToolThenTheQueueGoesOut) {
  const std::string file = work() + "/out.txt";
  // Three replies for three model calls: the tool call, the text after the tool's result, and the
  // answer to the queued message.
  api_->Push(
      {.parts = {GeminiCall("write_file", R"({"file_path":")" + file + R"(","content":"hi\n"})")}});
  api_->Push({.parts = {GeminiText("Wrote the file.")}});
  api_->Push({.parts = {GeminiText("Second answer.")}});
  const std::string id = create("write the file");
  ASSERT_TRUE(Eventually([&] { return snapOf(id).Status == "waiting"; }, 60s));
  Snap s = snapOf(id);
  ASSERT_TRUE(s.Perm);
  EXPECT_EQ(s.WaitingFor, "permission prompt");
  ASSERT_TRUE(s.Ask());
  EXPECT_FALSE(s.Ask()->Tool.empty());
  EXPECT_FALSE(std::filesystem::exists(file));  // not before the answer

  // Sent while the permission is still open, so the message has to be queued instead of starting a
  // turn.
  auto q = rt_->Send(id, agent::SendMsg{.Text = "and then this"});
  ASSERT_TRUE(q) << q.error().msg;
  EXPECT_TRUE(q->Queued);
  // Enter accepts the permission prompt. The tool then runs, the first turn ends and the queued
  // message goes out.
  ASSERT_TRUE(rt_->Key(id, "enter"));
  // Because idle() also demands an empty queue, this waits for both turns, and the last text is
  // the second answer.
  ASSERT_TRUE(idle(id));
  EXPECT_EQ(testkit::ReadAll(file), "hi\n");
  EXPECT_EQ(rt_->LastTurnText(id), "Second answer.");
  auto convo = api_->Conversation();
  ASSERT_EQ(convo.size(), 3u);
  // The second model call carries the tool's result and the third carries the queued message,
  // which proves their order.
  EXPECT_THAT(testsupport::LastFunctionResponses(convo[1].json), HasSubstr("out.txt"));
  EXPECT_THAT(convo[2].body, HasSubstr("and then this"));
}

TEST_F(GeminiRuntimeTest, EscInterruptsARunningTurn) {
  // The model holds its reply back for 5 seconds, longer than the 4 seconds allowed for the
  // session to become idle. Waiting for the reply would therefore fail the test.
  api_->Push({.parts = {GeminiText("Too late.")}, .delay = 5s});
  const std::string id = create("think for a long time");
  // Once the fake has received the request, the turn is known to be running, so Esc can't arrive
  // too early.
  ASSERT_TRUE(Eventually([&] { return api_->Conversation().size() == 1; }, 60s));
  ASSERT_EQ(snapOf(id).Status, "busy");
  ASSERT_TRUE(rt_->Key(id, "esc"));
  ASSERT_TRUE(idle(id, 4s));  // well before the model would answer
  // An interrupted turn is marked as such but is not a stop of the session: `Stopped` stays empty
  // and the runtime still has the id.
  EXPECT_TRUE(snapOf(id).Interrupted);
  EXPECT_EQ(snapOf(id).Stopped, "");
  EXPECT_TRUE(rt_->Has(id));
}

}  // namespace
}  // namespace vesk::acpruntime::testing
