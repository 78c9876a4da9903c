// A Claude Code reply, streamed by the real program against the fake
// Messages API, reaches a session's event stream as live-text deltas and
// ends as transcript items and an idle row of the overview.
#include <gtest/gtest.h>

#include <filesystem>

#include "claude/provider.h"
#include "server/providers.h"
#include "server/sse_testing.h"
#include "server/testing.h"
#include "support/agents.h"
#include "support/fake_messages.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeMessagesAPI;
using testsupport::FakeReply;

class ClaudeEventsE2E : public testing::ServiceTest {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("claude");
    ASSERT_FALSE(bin_.empty()) << "Claude Code is not installed in " << testsupport::AgentCache()
                               << " (run scripts/setup.sh)";
    api_ = FakeMessagesAPI::Start().value();
    config_ = tmp_.Path("claude");
    work_ = tmp_.Path("projects/demo/work");
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(work_);
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", tmp_.path()},  // sessions may only use folders under the home
             {"VESK_CLAUDE_CMD", bin_},
             {"VESK_NO_LOGIN_ENV", "1"},
             {"CLAUDE_CONFIG_DIR", config_},
             {"VESK_PROJECTS", config_ + "/projects"}})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    ServiceTest::SetUp();
    if (!state().providerByKind.contains("claude")) {
      ASSERT_TRUE(RegisterProvider(state(), NewClaudeProvider(state())));
    }
    auto* claude = dynamic_cast<claude::Provider*>(state().providerByKind.at("claude"));
    ASSERT_TRUE(claude);
    claude->Rt().SetLaunchEnv(testsupport::ClaudeCodeEnv(api_->BaseURL(), config_));
    state().devices.check = [](std::string_view login) -> std::optional<Device> {
      if (login == "tok") return Device{.id = "phone"};
      return std::nullopt;
    };
  }
  void TearDown() override {
    ServiceTest::TearDown();
    api_.reset();
  }

  std::string bin_, config_, work_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::unique_ptr<FakeMessagesAPI> api_;
};

TEST_F(ClaudeEventsE2E, ReplyStreamsAsDeltasAndEndsInTheOverview) {
  const std::string reply = "第一段话。第二段话。第三段话。第四段话。最后一段。";
  api_->SetConversationTest([](const jsx::Value&) { return true; });
  api_->Push(FakeReply{.blocks = {testsupport::Text(reply)}, .chunks = 10, .gap = 150ms});
  Start();
  testing::Answer made = Call("POST", "/api/sessions",
                              *jsx::Marshal(jsx::Obj({{"agent", "claude"}, {"workspace", work_}, {"prompt", "你好"}})));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string sid = jsx::Str(jsx::Get(made.json(), "session"));
  ASSERT_FALSE(sid.empty());

  testing::SSEClient sse(srv_->Port(), "/api/sessions/" + sid + "/events?proto=2",
                         LoginCookieName(state()) + "=tok");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ev : sse.Named("items"))
      if (ev.data.find("最后一段") != std::string::npos) return true;
    return false;
  }, 60s)) << "the reply ends in the transcript";

  // The live text went out whole once, then grew by deltas whose additions
  // rebuild it.
  auto whole = sse.Named("stream");
  auto deltas = sse.Named("stream_delta");
  ASSERT_FALSE(whole.empty());
  ASSERT_FALSE(deltas.empty()) << "the reply grew while the stream was open";
  std::string text = jsx::Str(jsx::Path(*jsx::Decode(whole.front().data), {"streaming", "text"}));
  for (const auto& d : deltas) text += jsx::Str(jsx::Get(*jsx::Decode(d.data), "textAdd"));
  EXPECT_TRUE(reply.starts_with(text)) << text;
  EXPECT_GT(text.size(), reply.size() / 2);

  // And the row of the overview is idle again.
  ASSERT_TRUE(Eventually([&] {
    return jsx::Str(jsx::Get(RowIn(Overview(), sid), "status")) == "idle";
  }, 30s));
}

}  // namespace
}  // namespace vesk::server
