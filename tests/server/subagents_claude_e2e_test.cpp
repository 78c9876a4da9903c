// The sub-agents of a real Claude Code session: one started in the
// background runs on after its parent's turn ended, and the session's
// `agents` read says so as long as the row lists it running; the row names
// its agent.
#include <gtest/gtest.h>

#include <string>

#include "claude_service.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeReply;

constexpr std::string_view kPrompt = "主会话：让子代理在后台查资料";

// Whether the first message of a request holds the session's own prompt:
// the parent's requests do, the sub-agent's start from its task.
bool FromParent(const jsx::Value& body) {
  const jsx::List* msgs = jsx::Get(body, "messages").AsList();
  if (!msgs || msgs->empty()) return false;
  const std::string first = jsx::Marshal(jsx::Get(msgs->front(), "content")).value_or("");
  return first.find(kPrompt) != std::string::npos;
}

class ClaudeSubagentsE2E : public testing::ClaudeServiceTest {
 protected:
  static std::string Args(const jsx::ObjectPtr& o) { return jsx::Marshal(jsx::Value(o)).value(); }
  jsx::Value Row(const std::string& sid) { return RowIn(Overview(), sid); }
  std::vector<std::string> RowAgents(const std::string& sid) {
    std::vector<std::string> out;
    const jsx::Value row = Row(sid);
    if (const jsx::List* l = jsx::Get(row, "agents").AsList())
      for (const jsx::Value& v : *l) out.push_back(jsx::Str(v));
    return out;
  }
  jsx::Value Agents(const std::string& sid) {
    testing::Answer a = Call("GET", "/api/sessions/" + sid + "/agents");
    EXPECT_EQ(a.status, 200) << a.body;
    return jsx::Get(a.json(), "agents");
  }
};

TEST_F(ClaudeSubagentsE2E, ABackgroundSubagentIsRunningWhileTheRowListsIt) {
  // The parent's turns follow the script; the sub-agent (and any side
  // request) gets the default, held until released.
  api_->SetConversationTest([](const jsx::Value& body) {
    const jsx::List* tools = jsx::Get(body, "tools").AsList();
    return tools && !tools->empty() && FromParent(body);
  });
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("查到了，资料在此。")}, .chunks = 2, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::ToolUse(
                           "Agent", Args(jsx::Obj({{"description", "后台查资料"},
                                                    {"prompt", "查一下项目里的资料"},
                                                    {"subagent_type", "general-purpose"},
                                                    {"run_in_background", true}})))}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("子代理在后台查着。")}});
  Start();
  testing::Answer made = Call("POST", "/api/sessions",
                              Args(jsx::Obj({{"agent", "claude"}, {"workspace", work_}, {"prompt", kPrompt}})));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string sid = jsx::Str(jsx::Get(made.json(), "session"));
  ASSERT_FALSE(sid.empty());
  // Claude Code's rows leave their agent empty: empty means Claude Code to peers and the page.
  EXPECT_EQ(jsx::Str(jsx::Get(Row(sid), "agent")), "") << "a Claude Code row";

  // The parent's turn ends with the sub-agent still running.
  ASSERT_TRUE(Eventually([&] { return api_->ScriptLeft() == 0; }, 90s)) << "the parent ran its script";
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(Row(sid), "status")) == "idle" && !RowAgents(sid).empty(); },
                         60s))
      << jsx::Marshal(Row(sid)).value_or("");
  const std::string running = RowAgents(sid).front();
  jsx::Value agents;
  ASSERT_TRUE(Eventually([&] {
    agents = Agents(sid);
    const jsx::List* l = agents.AsList();
    return l && !l->empty();
  }, 30s)) << "the sub-agent's files are there";
  const std::string seen = jsx::Marshal(agents).value_or("");
  ASSERT_EQ(agents.AsList()->size(), 1u) << seen;
  const jsx::Value& sub = agents.AsList()->front();
  EXPECT_EQ(jsx::Str(jsx::Get(sub, "id")), running) << seen;
  ASSERT_TRUE(jsx::Get(sub, "finished").AsBool()) << seen;
  EXPECT_FALSE(*jsx::Get(sub, "finished").AsBool()) << seen;
  EXPECT_EQ(jsx::Str(jsx::Get(sub, "description")), "后台查资料") << seen;

  // Once it ends, the row lets it go and the read reports it finished.
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("好的。")}});
  api_->Release();
  ASSERT_TRUE(Eventually([&] { return RowAgents(sid).empty(); }, 60s));
  EXPECT_TRUE(Eventually([&] {
    agents = Agents(sid);
    const jsx::List* l = agents.AsList();
    return l && l->size() == 1 && jsx::Truthy(jsx::Get(l->front(), "finished"));
  }, 30s)) << jsx::Marshal(agents).value_or("");
}

}  // namespace
}  // namespace vesk::server
