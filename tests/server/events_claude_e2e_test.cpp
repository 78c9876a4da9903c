// A Claude Code reply, streamed by the real program against the fake
// Messages API, reaches a session's event stream as live-text deltas and
// ends as transcript items and an idle row of the overview.
#include <gtest/gtest.h>

#include <filesystem>

#include "claude_service.h"
#include "server/sse_testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeReply;

class ClaudeEventsE2E : public testing::ClaudeServiceTest {
 protected:
  void SetUp() override {
    ClaudeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    srv_.TrustLogin("tok", "phone");
  }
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
