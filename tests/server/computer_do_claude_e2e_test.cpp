// A goal run through POST /local/computer/act on the scripted fake helper,
// with the real Claude Code program as the fast model against the loopback
// Messages API: the reply's action lines are carried out while the program
// still streams it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "claude_service.h"
#include "support/fake_helper/fake_helper.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHelper;
using testsupport::FakeReply;

class ComputerDoClaudeE2E : public testing::ClaudeServiceTest {
 protected:
  void SetUp() override {
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("VESK_COMPUTER_HELPER", FakeHelper::Program()));
    ClaudeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The service's own sign-in check reads the key from its environment.
    for (const auto& [k, v] : testsupport::ClaudeCodeEnv(api_->BaseURL(), config_))
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    // The fast model's conversation: the goal's prompt, streamed.
    api_->SetConversationTest([](const jsx::Value& body) {
      auto text = jsx::Marshal(jsx::Get(body, "messages"));
      return text && text->find("点击保存") != std::string::npos && jsx::Truthy(jsx::Get(body, "stream"));
    });
    Start();
  }
  std::mutex mu_;
  std::string sent_;  // guarded by mu_: every text delta the fake API wrote
};

TEST_F(ComputerDoClaudeE2E, LinesRunWhileTheModelStreams) {
  testing::Answer set = Call("POST", "/api/fast-model", R"({"enabled":true,"agent":"claude","model":"sonnet"})");
  ASSERT_EQ(set.status, 200) << set.body;

  // The first turn streams the click, then holds the rest of its reply (the
  // "done" line) until the test lets it go; the click has changed the window,
  // so a second turn confirms the goal.
  api_->Push(FakeReply{.blocks = {testsupport::Text("click 保存\ndone 已点击保存按钮\n")}, .chunks = 2, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::Text("done 已保存\n")}});

  api_->OnTextDelta([this](std::string_view d) {
    std::lock_guard lk(mu_);
    sent_ += d;
  });

  testing::Answer done;
  std::thread run([&] {
    done = Call("POST", "/local/computer/act", R"({"action":"do","goal":"点击保存","timeoutSec":120})");
  });
  struct joiner {
    std::thread& t;
    testsupport::FakeMessagesAPI& api;
    ~joiner() {
      api.Release();
      if (t.joinable()) t.join();
    }
  } joined{run, *api_};

  auto helper = FakeHelper::Attach(home_, 60s);
  if (!helper) {
    api_->Release();
    run.join();
    FAIL() << helper.error().message << "; the run answered " << done.status << " " << done.body;
  }
  ASSERT_TRUE((*helper)->WaitRequests("act.exec", 1, 90s)) << "the streamed click never reached the helper";
  // The click came while the fake holds the first reply open after its
  // first delta (the click line); the "done" line is still unsent.
  {
    std::lock_guard lk(mu_);
    EXPECT_NE(sent_.find("click 保存\n"), std::string::npos) << sent_;
    EXPECT_EQ(sent_.find("已点击保存按钮"), std::string::npos) << "the reply had ended before the click: " << sent_;
  }
  EXPECT_EQ(api_->ScriptLeft(), 1u) << "a second turn started before the click";
  EXPECT_EQ(api_->Conversation().size(), 1u);
  api_->Release();
  run.join();

  ASSERT_EQ(done.status, 200) << done.body;
  const jsx::Value res = jsx::Get(done.json(), "result");
  EXPECT_EQ(jsx::Str(jsx::Get(res, "status")), "done") << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get(res, "summary")), "已保存") << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get(res, "agent")), "claude") << done.body;
  const jsx::List* steps = jsx::Get(res, "steps").AsList();
  ASSERT_TRUE(steps && steps->size() == 1) << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get((*steps)[0], "action")), "click");
  EXPECT_TRUE(jsx::Truthy(jsx::Get((*steps)[0], "ok"))) << done.body;
  EXPECT_EQ(api_->Conversation().size(), 2u);

  auto reqs = (*helper)->Requests();
  ASSERT_TRUE(reqs);
  int clicks = 0;
  for (const auto& r : *reqs) {
    if (r.method != "act.exec") continue;
    ++clicks;
    EXPECT_EQ(jsx::Str(jsx::Get(r.params, "action")), "click");
    EXPECT_EQ(jsx::Str(jsx::Get(r.params, "target")), "保存");
  }
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace vesk::server
