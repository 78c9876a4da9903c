// The ACP client against the scripted fake agent: what a real agent cannot
// be made to do on demand.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/client.h"
#include "osutil/procgroup.h"
#include "recorder.h"

namespace vesk::acp::e2e {
namespace {

using namespace std::chrono_literals;

// The client's handlers hold a pointer to `rec`. Members are destroyed in reverse order, so `rec`
// must stay declared before `client` to outlive it.
struct Agent {
  Recorder rec;
  std::unique_ptr<Client> client;
  std::string sessionId;
};

// Starts the fake agent in `mode` and opens a session on it.
std::unique_ptr<Agent> start(const std::string& mode,
                             std::vector<std::pair<std::string, std::string>> vars = {}) {
  // Allocated before the client starts, so that the recorder's address stays the same for as long
  // as the handlers use it.
  auto a = std::make_unique<Agent>();
  std::vector<std::string> env = osutil::Environ();
  osutil::SetEnv(env, "FAKE_ACP_MODE", mode);
  for (auto& [k, v] : vars) osutil::SetEnv(env, k, v);
  auto c = Client::Start({FAKE_ACP_AGENT}, "", env, a->rec.handlers());
  // ASSERT macros need a function returning void, so a failure is recorded here and the null
  // return lets the caller stop with its own ASSERT_TRUE.
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  if (!c) return nullptr;
  a->client = std::move(*c);
  const Ctx ctx = Ctx{}.WithTimeout(10s);
  auto init = a->client->Initialize(ctx, "vesk", "test", true);
  EXPECT_TRUE(init) << (init ? "" : init.error().message());
  auto s = a->client->NewSession(ctx, "/tmp", nullptr);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  // When the session fails to open, the agent is still returned with an empty id. A non-null
  // result therefore proves only that the process was started.
  if (s) a->sessionId = s->sessionId;
  return a;
}

// Runs one whole turn and blocks until its reply. It can't be used where the test has to act in
// the middle of a turn.
CallResult<PromptResult> prompt(Agent& a, const std::string& text) {
  auto wait = a.client->StartPrompt(Ctx{}.WithTimeout(20s), a.sessionId,
                                    {{.type = "text", .text = text}});
  if (!wait) return std::unexpected(wait.error());
  auto r = (*wait)();
  // The reply can be in hand before the last updates have been recorded. Flushing first lets
  // callers read Chunks() right after this returns.
  a.client->Conn().FlushNotifications(Ctx{}.WithTimeout(5s));
  return r;
}

TEST(FakeAgentTest, ATurnStreamsAndEnds) {
  auto a = start("normal");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sessionId, "fake-1");
  auto r = prompt(*a, "hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(r->ErrorText(), "");
  EXPECT_EQ(a->rec.Chunks("agent_message_chunk"), "hi");

  // A method the agent does not know comes back as its error reply.
  auto closed = a->client->CloseSession(Ctx{}.WithTimeout(5s), a->sessionId);
  ASSERT_FALSE(closed);
  // `rpc` is set when the agent itself answered with an error, which tells this case apart from a
  // lost connection.
  ASSERT_TRUE(closed.error().rpc);
  EXPECT_EQ(closed.error().rpc->code, -32601);
  EXPECT_EQ(closed.error().message(), "jsonrpc error -32601: Method not found: session/close");

  EXPECT_TRUE(a->client->Close(0ns));
  // The exit status is read without a wait, so Close must have seen the process end before it
  // returned.
  ASSERT_TRUE(a->client->Process()->ExitStatus());
  EXPECT_EQ(a->client->Process()->ExitStatus()->code, 0);
}

// Neither the reply nor the update may be lost to the bad frames around them, and a second turn
// has to work on the same connection.
TEST(FakeAgentTest, MalformedFramesAreSkippedAndStringIdsAnswerTheCall) {
  auto a = start("malformed");
  ASSERT_TRUE(a);
  auto r = prompt(*a, "go");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(a->rec.Chunks("agent_message_chunk"), "still here");
  EXPECT_FALSE(a->client->Done().Fired());
  // The connection still works.
  auto again = prompt(*a, "again");
  EXPECT_TRUE(again);
}

TEST(FakeAgentTest, ACrashEndsTheTurnAndItsStderrIsMasked) {
  auto a = start("crash");
  ASSERT_TRUE(a);
  auto r = prompt(*a, "go");
  ASSERT_FALSE(r);
  EXPECT_TRUE(jsonrpc::IsConnClosed(r.error())) << r.error().message();
  jsonrpc::Process* p = a->client->Process();
  // The failed call reports the lost connection, not the end of the process. Waiting for the exit
  // comes first because the status is dereferenced on the next line.
  ASSERT_TRUE(p->Exited().WaitFor(5s));
  EXPECT_EQ(p->ExitStatus()->code, 3);
  // Stderr() keeps the text as the agent wrote it. Only StderrForUser() replaces the value after
  // the key's name with asterisks, so that is the one fit for display.
  EXPECT_EQ(p->Stderr(), "fatal: request failed with API_KEY=sk-secret-0123456789abcdef");
  EXPECT_EQ(p->StderrForUser(), "fatal: request failed with API_KEY=***");
  // Every later call fails the same way.
  auto later = a->client->NewSession(Ctx{}.WithTimeout(5s), "/tmp", nullptr);
  ASSERT_FALSE(later);
  EXPECT_TRUE(jsonrpc::IsConnClosed(later.error()));
}

TEST(FakeAgentTest, HugeLinesArriveWhole) {
  // 24 MiB, or 25165824 bytes, handed to the agent as a decimal string in its environment.
  constexpr size_t kHuge = 24u << 20;
  auto a = start("huge", {{"FAKE_ACP_HUGE", std::to_string(kHuge)}});
  ASSERT_TRUE(a);
  auto r = prompt(*a, "go");
  ASSERT_TRUE(r) << r.error().message();
  std::string text = a->rec.Chunks("agent_message_chunk");
  EXPECT_EQ(text.size(), kHuge);
  // The size alone would not reveal damaged content; this checks that every byte is still an 'h'.
  EXPECT_EQ(text.find_first_not_of('h'), std::string::npos);
}

TEST(FakeAgentTest, PermissionRequestsAreAnswered) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "cancelled");
    auto a = start("permission");
    ASSERT_TRUE(a);
    // Started without prompt(), which would block: the turn can't end until the permission request
    // below is answered. Each pass of the loop uses an agent of its own.
    auto wait = a->client->StartPrompt(Ctx{}.WithTimeout(20s), a->sessionId,
                                       {{.type = "text", .text = "x"}});
    ASSERT_TRUE(wait);
    ASSERT_TRUE(a->rec.WaitRequests(1, 10s));
    AgentRequest req = a->rec.Requests()[0];
    // The id is kept as raw JSON, so the quotes belong to it. It goes back unchanged in the
    // answer, which is how the agent matches the two.
    EXPECT_EQ(req.id, R"("perm-1")");
    EXPECT_EQ(req.method, "session/request_permission");
    PermissionRequestParams params;
    ASSERT_TRUE(Decode(req.params, params));
    EXPECT_EQ(params.toolCall.title, "Run ls");
    ASSERT_EQ(params.options.size(), 2u);
    ASSERT_TRUE(allow ? a->client->ReplyPermission(req.id, params.options[0].optionId)
                      : a->client->CancelPermission(req.id));
    auto r = (*wait)();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stopReason, allow ? "end_turn" : "cancelled");
    a->client->Conn().FlushNotifications(Ctx{}.WithTimeout(5s));
    EXPECT_EQ(a->rec.Chunks("agent_message_chunk"), allow ? "chose yes" : "chose cancelled");
  }
}

TEST(FakeAgentTest, ARequestSentAgainUnderItsIdIsDeliveredAgain) {
  auto a = start("replaced");
  ASSERT_TRUE(a);
  auto wait = a->client->StartPrompt(Ctx{}.WithTimeout(20s), a->sessionId,
                                     {{.type = "text", .text = "x"}});
  ASSERT_TRUE(wait);
  // Both deliveries have to be recorded before either is examined, since they share one id and
  // only their options differ.
  ASSERT_TRUE(a->rec.WaitRequests(2, 10s));
  auto reqs = a->rec.Requests();
  EXPECT_EQ(reqs[0].id, "7");
  EXPECT_EQ(reqs[1].id, "7");
  // Each request is handed over on a thread of its own: either may be
  // recorded first.
  PermissionRequestParams second;
  // Picks the newer request by its option instead of its position, so the order of arrival does
  // not matter. `second` stays empty when neither request matches.
  for (const AgentRequest& req : reqs) {
    PermissionRequestParams p;
    ASSERT_TRUE(Decode(req.params, p));
    if (p.options[0].optionId == "second") second = p;
  }
  ASSERT_FALSE(second.options.empty());
  // One answer to the shared id is enough to end the turn, and the agent's text shows which option
  // it took.
  ASSERT_TRUE(a->client->ReplyPermission("7", second.options[0].optionId));
  auto r = (*wait)();
  ASSERT_TRUE(r) << r.error().message();
  a->client->Conn().FlushNotifications(Ctx{}.WithTimeout(5s));
  EXPECT_EQ(a->rec.Chunks("agent_message_chunk"), "chose second");
}

TEST(FakeAgentTest, LoadReplaysBeforeItsReply) {
  auto a = start("normal");
  ASSERT_TRUE(a);
  // Drops whatever was recorded while the session was opened, so the text checked below can come
  // only from the load.
  a->rec.Clear();
  auto loaded = a->client->LoadSession(Ctx{}.WithTimeout(10s), "fake-1", "/tmp");
  ASSERT_TRUE(loaded) << loaded.error().message();
  a->client->Conn().FlushNotifications();
  EXPECT_EQ(a->rec.Chunks("agent_message_chunk"), "replayed");
}

}  // namespace
}  // namespace vesk::acp::e2e
