// The fast-model endpoints and the computer doctor on a running service,
// whose backend drives the scripted driver.
#include <gtest/gtest.h>

#include "computer/manager.h"
#include "server/computer/fast_backend.h"
#include "server/computer/fast_testing.h"
#include "server/pairing_testing.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Body;

// Runs the fast-model endpoints over HTTP against a service whose manager and backend were swapped
// for ones built on a fake driver. world_ counts what the backend asks of that driver, so tests
// can tell a reused worker from a new one. The swap must happen before Start, and every test gets
// its own service, so settings carry over between requests of one test but not between tests.
class FastModelAPITest : public testing::PairingService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    auto claude = AddProvider("claude", "Claude Code");
    // The two providers differ where the tests need it: claude is logged in and has models m1 and
    // m2, while codex is installed but logged out, which the connection test has to refuse.
    claude->SetCard({.Name = "Claude Code", .Installed = true, .LoggedIn = true});
    claude->SetModels(commands::Models{.models = {{.value = "m1", .label = "M1"}, {.value = "m2", .label = "M2"}}});
    auto codex = AddProvider("codex", "Codex");
    codex->SetCard({.Name = "Codex", .Installed = true, .LoggedIn = false});
    StatePart* st = &state();
    backend_ = std::make_shared<subscriptionFastBackend>(FastBackendOptions{
        .home = home_,
        .factory = testing::FakeFactory(world_, ids_),
        .timer = timers_.fn(),
        .providers = {.named = [st](std::string_view k) { return ProviderNamed(*st, k); },
                      .disabled = [st](std::string_view k) { return IsAgentDisabled(*st, k); }}});
    // The first manager is shut down before its pointer is replaced. The part's fastBackend is
    // then set to the same backend the new manager uses, so both refer to one set of workers.
    state().computer->Shutdown();
    state().computer = computer::New({.home = home_, .fastBackend = backend_});
    state().fastBackend = backend_;
    // Comes last, so that no request can meet the manager that was replaced.
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  Answer Post(std::string_view path, std::string_view body) { return Call("POST", path, body); }

  std::shared_ptr<testing::FakeWorld> world_ = std::make_shared<testing::FakeWorld>();
  std::shared_ptr<std::atomic<int>> ids_ = std::make_shared<std::atomic<int>>(0);
  testing::FakeTimers timers_;
  std::shared_ptr<subscriptionFastBackend> backend_;
};

TEST_F(FastModelAPITest, UpdatesAndRefusals) {
  // The rows run in order on one service and build on each other: the empty body in the third row
  // answers claude because the second row stored it. That row also shows agent winning over
  // provider when both are sent.
  struct Case {
    std::string body;
    int status;
    std::string agentOrError;  // the stored agent after a 200, else the error
  } cases[] = {
      {R"({"enabled":true,"provider":"codex","model":"m1"})", 200, "codex"},
      {R"({"agent":"claude","provider":"codex","model":"m1"})", 200, "claude"},
      {"", 200, "claude"},  // an empty body changes nothing
      {R"({"maxSteps":"10"})", 400, "快速模型配置参数无效"},
      {R"({"enabled":"yes"})", 400, "快速模型配置参数无效"},
      {R"([1])", 400, "快速模型配置参数无效"},
      {R"({"maxSteps":10.5})", 400, "快速模型配置参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A number in quotes, a word for a boolean, a fraction for maxSteps and an array as the body
    // are all refused as a whole.
    Answer a = Post("/api/computer/fast-model", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "agent")), c.agentOrError);
    } else {
      EXPECT_EQ(a.error(), c.agentOrError);
    }
  }
  Answer get = Call("GET", "/api/fast-model");
  EXPECT_EQ(get.status, 200);
  // Both paths must show the same settings. The model is still m1 after the four refusals, so a
  // rejected update stores nothing.
  EXPECT_EQ(get.body, Call("GET", "/api/computer/fast-model").body);
  EXPECT_EQ(jsx::Str(jsx::Get(get.json(), "model")), "m1");
  EXPECT_EQ(jsx::Truthy(jsx::Get(get.json(), "ready")), true) << get.body;
}

TEST_F(FastModelAPITest, OnlyAChangeOfTheModelRestartsTheWorkers) {
  ASSERT_EQ(Post("/api/fast-model", R"({"enabled":true,"agent":"claude","model":"m1"})").status, 200);
  Answer test = Post("/api/computer/fast-model/test", "{}");
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(jsx::Str(jsx::Get(test.json(), "reply")), "OK");
  EXPECT_EQ(jsx::Str(jsx::Get(test.json(), "model")), "m1");
  // No effort was stored or sent, so low is the value the service fills in.
  EXPECT_EQ(jsx::Str(jsx::Get(test.json(), "effort")), "low");
  // The first test creates the worker and its turn is not counted as a send; that is why the
  // second test brings the send count to 1 and not 2.
  EXPECT_EQ(world_->count("create"), 1);

  // Step and time limits are no reason to restart: the worker from the first test must survive
  // this update.
  ASSERT_EQ(Post("/api/fast-model", R"({"maxSteps":10,"timeoutSec":120})").status, 200);
  ASSERT_EQ(Post("/api/computer/fast-model/test", "{}").status, 200);
  EXPECT_EQ(world_->count("shutdown"), 0);
  EXPECT_EQ(world_->count("send"), 1);  // the same warm worker

  ASSERT_EQ(Post("/api/fast-model", R"({"model":"m2"})").status, 200);
  // The old worker is shut down by the settings update itself, with no further test request needed
  // to trigger it.
  EXPECT_EQ(world_->count("shutdown"), 1);
}

TEST_F(FastModelAPITest, ConnectionTestRefusals) {
  // Each row fails for a different reason: a logged-out agent, no model either sent or stored, an
  // unknown agent whose name is repeated in the error, and a member of the wrong JSON type.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"agent":"codex","model":"terra"})", "Codex 当前未登录或未启用，无法连接测试"},
      {R"({"agent":"claude"})", "请先在设置 → 偏好设置 → 快速模型中选择一个模型"},
      {R"({"agent":"bad agent!"})", "不支持的 Agent：bad agent!"},
      {R"({"agent":1})", "测试请求参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Post("/api/computer/fast-model/test", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), c.error);
  }
  // All refusals have to come before the driver is used, so no worker may exist afterwards.
  EXPECT_EQ(world_->count("create"), 0);
}

TEST_F(FastModelAPITest, DoctorOnThisComputerOnly) {
  // Stores a usable fast model first, so the one issue expected below is the unsupported computer.
  ASSERT_EQ(Post("/api/fast-model", R"({"enabled":true,"agent":"claude","model":"m1"})").status, 200);
  Answer a = Call("GET", "/local/computer/doctor");
  ASSERT_EQ(a.status, 200) << a.body;
  const jsx::Value d = a.json();
  EXPECT_FALSE(jsx::Truthy(jsx::Get(d, "supported")));
  const jsx::List* issues = jsx::Get(d, "issues").AsList();
  // The size is asserted before the first element is read, which keeps a missing or empty list
  // from being indexed.
  ASSERT_TRUE(issues && issues->size() == 1) << a.body;
  EXPECT_EQ(jsx::Str((*issues)[0]), jsx::Str(jsx::Get(d, "unsupportedReason")));
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(d, "fastModel"), "agent")), "claude");

  testing::TestDevice phone;
  const std::string token = Pair(phone, "手机");
  ASSERT_FALSE(token.empty());
  // The phone is properly paired and sends its cookie, yet gets 403: pairing opens no /local/
  // path.
  testing::Wire w = testing::SendWire(Port(false), false, "GET", "/local/computer/doctor", {CookieHeader(token)});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.error(), "只能在电脑上操作");
}

}  // namespace
}  // namespace vesk::server
