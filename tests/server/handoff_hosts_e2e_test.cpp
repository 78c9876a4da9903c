// A hand-off from one service to another running on the same machine: this
// process's service (a fake agent's session) switches to the real Claude Code
// program of a `vesk` service started through the command line. Both are
// hosts of one seeded group; the peer calls are host-signed requests to the
// other host's TLS entry through the router that plays the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localipc/localipc.h"
#include "server/sessions/handoff.h"
#include "server/testing.h"
#include "support/claude_cli.h"
#include "support/group_seed.h"
#include "support/relay_router.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
using testing::Body;

// The other host: `vesk start` in a home of its own.
class PeerHost : public testsupport::ClaudeCliTest {
 public:
  void TestBody() override {}
  void Start(std::function<void()> before) {
    before_ = std::move(before);
    SetUp();
  }
  void BeforeStart() override {
    if (before_) before_();
  }
  e2e::VeskCli& Cli() { return cli_; }
  std::function<void()> before_;
  void Stop() { TearDown(); }
  const std::string& Work() const { return work_; }
  testsupport::FakeMessagesAPI& Api() { return *api_; }
  Result<localipc::Response> Call(std::string method, std::string target, std::string body = {}) {
    return localipc::CallEndpoint(runtimeDir_ + "/" + localipc::SocketName(cli_.Home()),
                                  {.method = std::move(method), .target = std::move(target), .body = std::move(body)},
                                  {.deadline = localipc::After(std::chrono::seconds(60))});
  }
};

class HandoffHostsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    auto router = testsupport::RelayRouter::Start(tmp_.Path(""));
    ASSERT_TRUE(router) << router.error().message;
    router_ = std::move(*router);
    std::vector<testsupport::SeedHost> hosts = {
        {.home = home_, .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
        {.home = peer_.Cli().Home(), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
    testsupport::SeedGroup(hosts);
    env_.Set("VESK_RELAY_DIAL", router_->Dial().c_str());
    ServiceTest::SetUp();
    fake_ = AddProvider("codex", "Codex");
    Start();
    peer_.Start([this] {
      peer_.Cli().SetEnv("VESK_RELAY_DIAL", router_->Dial());
      auto cfg = jsx::Decode(testkit::ReadAll(peer_.Cli().Home() + "/config.json"));
      router_->Route("bbbbbbbbb2.relay.test", static_cast<int>(jsx::Num(jsx::Get(*cfg, "tlsPort"))));
    });
    if (HasFatalFailure()) return;
    peer_.Api().SetDefault({.blocks = {testsupport::Text("好的，接着来。")}});
    // The real transport, watched.
    auto real = state().group.request;
    ASSERT_TRUE(real);
    state().group.request = [this, real](int64_t slot, std::string_view path, std::string_view body,
                                         std::chrono::milliseconds limit) -> Result<GroupGate::PeerReply> {
      sent_.emplace_back(path, body);
      return real(slot, path, body, limit);
    };
  }
  void TearDown() override {
    peer_.Stop();
    ServiceTest::TearDown();
  }

  jsx::Value PeerRow(const std::function<bool(const jsx::Value&)>& pick) {
    auto ov = peer_.Call("GET", "/api/sessions");
    if (!ov) return {};
    auto v = jsx::Decode(ov->body);
    if (v)
      if (const jsx::List* rows = jsx::Get(*v, "sessions").AsList())
        for (const jsx::Value& r : *rows)
          if (pick(r)) return r;
    return {};
  }

  std::unique_ptr<testsupport::RelayRouter> router_;
  PeerHost peer_;
  std::shared_ptr<fakes::FakeProvider> fake_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST_F(HandoffHostsTest, TheOtherHostContinuesWithClaudeCodeAndARetriedAcceptMakesNothingNew) {
  const std::string work = tmp_.Path("projects/demo/app");
  std::filesystem::create_directories(work);
  AddSession("origin-0001", {.title = "修登录", .workspace = work, .agent = "codex"});
  fake_->SetHistory("origin-0001", {{.ID = "1", .Kind = "user", .Text = "登录页报错了"},
                                    {.ID = "2", .Kind = "text", .Text = "找到原因了。下一步：补一个测试"}});
  (void)state().order->Prepend("origin-0001");

  // Preflight asks the other host for the folder.
  testing::Answer pre = Call("POST", "/api/handoff/preflight", Body({{"session", "origin-0001"}, {"targetHostSlot", 2}}));
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(pre.json(), "targetOnline")));
  EXPECT_EQ(sent_.at(0).first, "/api/handoff/match-dir");

  testing::Answer a = Call("POST", "/api/handoff/switch",
                           Body({{"session", "origin-0001"},
                                 {"targetAgent", "claude"},
                                 {"targetHostSlot", 2},
                                 {"targetWorkspace", peer_.Work()},
                                 {"firstText", "接着修"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string there = jsx::Str(jsx::Get(a.json(), "session"));
  ASSERT_FALSE(there.empty());

  // The real program got the context block and the user's text at once.
  ASSERT_TRUE(peer_.Api().WaitConversation(1, std::chrono::seconds(60)));
  const std::string asked = peer_.Api().Conversation().at(0).body;
  EXPECT_THAT(asked, HasSubstr("vesk-handoff-context"));
  EXPECT_THAT(asked, HasSubstr("补一个测试"));
  EXPECT_THAT(asked, HasSubstr("接着修"));

  jsx::Value row = PeerRow([&](const jsx::Value& r) { return jsx::Str(jsx::Get(r, "session")) == there; });
  EXPECT_EQ(jsx::Str(jsx::Path(row, {"continuedFrom", "sessionId"})), "origin-0001");
  EXPECT_EQ(jsx::Str(jsx::Path(row, {"continuedFrom", "hostName"})), "desk");

  // Here: the origin is archived and its place belongs to the continuation.
  EXPECT_GT(state().list->Get("origin-0001")->archived, 0);
  std::vector<std::string> order = state().order->Get();
  EXPECT_EQ(std::count(order.begin(), order.end(), there), 1);

  // A retried accept (same origin, same switch time) answers the same session.
  const auto& [path, body] = sent_.back();
  ASSERT_EQ(path, "/api/handoff/accept");
  auto again = peer_.Call("POST", path, body);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Decode(again->body).value(), "session")), there);
  size_t continuations = 0;
  (void)PeerRow([&](const jsx::Value& r) {
    if (jsx::Str(jsx::Path(r, {"continuedFrom", "sessionId"})) == "origin-0001") ++continuations;
    return false;
  });
  EXPECT_EQ(continuations, 1u);
  EXPECT_EQ(peer_.Api().Conversation().size(), 1u);
}

}  // namespace
}  // namespace vesk::server
