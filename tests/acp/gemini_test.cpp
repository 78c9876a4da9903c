// The ACP client against the real Gemini CLI (`gemini --acp`, pinned in
// tests/support/agents) on a loopback fake of the Gemini API.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/client.h"
#include "osutil/procgroup.h"
#include "recorder.h"
#include "support/agents.h"
#include "support/fake_gemini.h"
#include "testkit/testkit.h"

namespace vesk::acp::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::GeminiCall;
using testsupport::GeminiText;

// The CLI starts in a few seconds; a turn against the fake takes less.
Ctx within(std::chrono::seconds s = 60s) { return Ctx{}.WithTimeout(s); }

// Gives each test its own fake API, home and work directory. A test queues the model's replies on
// `api_`, then calls start() once for each CLI process it needs; those processes share the
// environment and so the same home.
class GeminiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("gemini");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on `bin_`
    // and `api_` being set.
    ASSERT_FALSE(bin_.empty()) << "the Gemini CLI is not installed: run scripts/setup.sh";
    auto api = testsupport::FakeGeminiAPI::Start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    // Needs the running fake, because its base URL is known only once it has started.
    env_ = testsupport::GeminiChildEnv(api_->BaseURL(), tmp_.Path("home"));
    std::filesystem::create_directories(tmp_.Path("work"));
  }

  // Starts `gemini --acp` and shakes hands.
  std::unique_ptr<Client> start(Recorder& rec) {
    auto c = Client::Start({bin_, "--acp"}, tmp_.Path("work"), env_, rec.handlers());
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) return nullptr;
    auto init = (*c)->Initialize(within(), "vesk", "test", true);
    // The CLI's masked stderr is added to the message, since a failed handshake often has its
    // cause there.
    EXPECT_TRUE(init) << (init ? ""
                               : init.error().message() + "\n" + (*c)->Process()->StderrForUser());
    if (!init) return nullptr;
    EXPECT_EQ(init->protocolVersion, 1);
    EXPECT_EQ(init->agentInfo.name, "gemini-cli");
    // The loading test depends on this capability, so a CLI without it is reported here, at the
    // handshake.
    EXPECT_TRUE(init->agentCapabilities.loadSession);
    // The explicit move is needed because the client sits inside the result and a unique_ptr can't
    // be copied.
    return std::move(*c);
  }

  // Declared first and so destroyed last: the directory outlives the fake API.
  testkit::TempDir tmp_;
  std::string bin_;
  std::unique_ptr<testsupport::FakeGeminiAPI> api_;
  std::vector<std::string> env_;
};

TEST_F(GeminiTest, TurnsPermissionsAndLoadingInASecondProcess) {
  const std::string file = tmp_.Path("work") + "/out.txt";
  // Replies are used up in order, one for each model call. The first turn takes one. The second
  // takes two: the tool call, then the text that follows the tool's result.
  api_->Push({.parts = {GeminiText("Hello world, from the fake.")}, .chunks = 3});
  api_->Push(
      {.parts = {GeminiCall("write_file", R"({"file_path":")" + file + R"(","content":"hi\n"})")}});
  api_->Push({.parts = {GeminiText("Wrote the file.")}});

  // Kept outside the block so that the id survives the first process and can be loaded by the
  // second.
  std::string sessionId;
  {
    // The recorder comes before the client so that it is destroyed after it; the client's handlers
    // write into it.
    Recorder rec;
    auto client = start(rec);
    ASSERT_TRUE(client);
    auto s = client->NewSession(within(), tmp_.Path("work"), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    sessionId = s->sessionId;
    ASSERT_FALSE(sessionId.empty());
    ASSERT_TRUE(s->modes);
    EXPECT_FALSE(s->modes->availableModes.empty());

    // A streamed reply.
    auto wait = client->StartPrompt(within(), sessionId, {{.type = "text", .text = "say hello"}});
    ASSERT_TRUE(wait);
    auto r = (*wait)();
    ASSERT_TRUE(r) << r.error().message() << "\n" << client->Process()->StderrForUser();
    EXPECT_EQ(r->stopReason, "end_turn");
    EXPECT_EQ(r->ErrorText(), "");
    // Without the flush, the last pieces of the streamed text might not be recorded yet when they
    // are compared.
    client->Conn().FlushNotifications(within(5s));
    EXPECT_EQ(rec.Chunks("agent_message_chunk"), "Hello world, from the fake.");
    ASSERT_EQ(api_->Conversation().size(), 1u);

    // A tool call that asks first and runs after the answer.
    rec.Clear();
    // The wait function is kept for later, because the turn stands still until the permission is
    // answered. The recorder was cleared just before, so the request count starts at zero and the
    // chunks belong to this turn alone.
    auto toolTurn =
        client->StartPrompt(within(), sessionId, {{.type = "text", .text = "write the file"}});
    ASSERT_TRUE(toolTurn);
    ASSERT_TRUE(rec.WaitRequests(1, 60s)) << client->Process()->StderrForUser();
    AgentRequest req = rec.Requests()[0];
    EXPECT_EQ(req.method, "session/request_permission");
    PermissionRequestParams perm;
    ASSERT_TRUE(Decode(req.params, perm));
    EXPECT_EQ(perm.sessionId, sessionId);
    EXPECT_EQ(perm.toolCall.kind, "edit");
    EXPECT_FALSE(std::filesystem::exists(file));  // not before the answer
    std::string once;
    // The option is chosen by its kind, so neither the CLI's order of options nor its ids matter.
    // An empty `once` means that no such option was offered.
    for (const PermissionOption& o : perm.options) {
      if (o.kind == "allow_once") once = o.optionId;
    }
    ASSERT_FALSE(once.empty());
    ASSERT_TRUE(client->ReplyPermission(req.id, once));
    auto tr = (*toolTurn)();
    ASSERT_TRUE(tr) << tr.error().message();
    EXPECT_EQ(tr->stopReason, "end_turn");
    client->Conn().FlushNotifications(within(5s));
    EXPECT_EQ(testkit::ReadAll(file), "hi\n");
    // One tool call can send several updates. The flag stays set once a "completed" update with
    // the matching id is seen, whatever comes before or after it.
    bool completed = false;
    for (const auto& u : rec.Updates()) {
      if (u.update.sessionUpdate == "tool_call_update" &&
          u.update.toolCallId == perm.toolCall.toolCallId) {
        completed = completed || u.update.status == "completed";
      }
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(rec.Chunks("agent_message_chunk"), "Wrote the file.");
    auto convo = api_->Conversation();
    // One model call for the first turn and two for the second. The last carries the tool's result
    // back to the model, so it has to mention the file.
    ASSERT_EQ(convo.size(), 3u);
    EXPECT_THAT(testsupport::LastFunctionResponses(convo[2].json), HasSubstr("out.txt"));

    // The first process ends before the second starts, so the history checked below can't come
    // from its memory.
    EXPECT_TRUE(client->Close(0ns));
    ASSERT_TRUE(client->Process()->ExitStatus());
  }

  // A second process replays the history of the first.
  Recorder rec;
  // A fresh recorder: everything in it was sent by the second process.
  auto client = start(rec);
  ASSERT_TRUE(client);
  auto loaded = client->LoadSession(within(), sessionId, tmp_.Path("work"));
  ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << client->Process()->StderrForUser();
  client->Conn().FlushNotifications(within(5s));
  // The texts of both prompts are joined into one string, so each is looked for as a part of it.
  EXPECT_THAT(rec.Chunks("user_message_chunk"), HasSubstr("say hello"));
  EXPECT_THAT(rec.Chunks("user_message_chunk"), HasSubstr("write the file"));
  EXPECT_THAT(rec.Chunks("agent_message_chunk"), HasSubstr("Hello world, from the fake."));
  EXPECT_THAT(rec.Chunks("agent_message_chunk"), HasSubstr("Wrote the file."));
  for (const auto& u : rec.Updates()) EXPECT_EQ(u.sessionId, sessionId);
  EXPECT_TRUE(client->Close(0ns));
}

TEST_F(GeminiTest, AModelAPIErrorEndsTheTurnWithTheAgentsError) {
  // Set as the default instead of a queued reply, so that a repeated model call would meet the
  // same error.
  api_->SetDefault({.parts = {}, .chunks = 1, .errorStatus = 400});
  Recorder rec;
  auto client = start(rec);
  ASSERT_TRUE(client);
  auto s = client->NewSession(within(), tmp_.Path("work"), nullptr);
  ASSERT_TRUE(s) << s.error().message();
  auto wait = client->StartPrompt(within(), s->sessionId, {{.type = "text", .text = "hello"}});
  ASSERT_TRUE(wait);
  auto r = (*wait)();
  // The CLI passes the API's failure on as its error reply; the session stays.
  ASSERT_FALSE(r);
  // An error with `rpc` set came from the agent as a reply. A broken connection would also fail
  // the turn, but is not what this test accepts.
  ASSERT_TRUE(r.error().rpc) << r.error().message();
  EXPECT_EQ(r.error().rpc->code, 400);
  EXPECT_THAT(r.error().message(), HasSubstr("fake Gemini API error"));
  // The connection has to stay open after the failed turn, which is checked before the test closes
  // it.
  EXPECT_FALSE(client->Done().Fired());
  EXPECT_TRUE(client->Close(0ns));
}

}  // namespace
}  // namespace vesk::acp::e2e
