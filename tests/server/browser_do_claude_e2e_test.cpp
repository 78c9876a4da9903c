// A goal run through POST /local/browser/do on chromium, with the real Claude
// Code program as the fast model against the loopback Messages API: the
// reply's first action line runs while the program still streams the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "browser/manager.h"
#include "claude_service.h"
#include "support/automation_site.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeReply;

// Proves that an action line runs before the model's reply is complete. SetUp points the browser
// and Claude Code at test doubles, then starts the service. The test runs the goal on a second
// thread while the fake API holds back the end of the first reply, watches the active tab for the
// new page, and only then releases the rest. The text sent so far collects in sent_, which the
// API's callback and the test share under mu_.
class BrowserDoClaudeE2E : public testing::ClaudeServiceTest {
 protected:
  void SetUp() override {
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH}, {"VESK_BROWSER_HEADLESS", "1"}})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>());
    env_.back()->Set("VESK_BROWSER_CDP_WS", nullptr);
    ClaudeServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, and api_ may still be
    // null, so the lines below must not run.
    if (HasFatalFailure()) return;
    for (const auto& [k, v] : testsupport::ClaudeCodeEnv(api_->BaseURL(), config_))
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    api_->SetConversationTest([](const jsx::Value& body) {
      auto text = jsx::Marshal(jsx::Get(body, "messages"));
      return text && text->find("去第二页看看") != std::string::npos && jsx::Truthy(jsx::Get(body, "stream"));
    });
    Start();
  }
  void TearDown() override {
    site_.release();
    ClaudeServiceTest::TearDown();
  }
  // Gives an empty string while no tab has the active id, which the polling loop below takes as
  // not there yet.
  std::string activeURL() {
    auto st = state().browser->Status();
    for (const auto& t : st.tabs)
      if (t.id == st.activeTargetId) return t.url;
    return "";
  }
  testsupport::AutomationSite site_;
  std::mutex mu_;
  std::string sent_;  // guarded by mu_
};

TEST_F(BrowserDoClaudeE2E, LinesRunWhileTheModelStreams) {
  testing::Answer set = Call("POST", "/api/fast-model", R"({"enabled":true,"agent":"claude","model":"sonnet"})");
  ASSERT_EQ(set.status, 200) << set.body;
  testing::Answer open = Call("POST", "/local/browser/do", jsx::Marshal(jsx::Value(jsx::Obj(
                                                               {{"goal", "打开 " + site_.url("/p1")}}))).value());
  ASSERT_EQ(open.status, 200) << open.body;
  ASSERT_EQ(activeURL(), site_.url("/p1"));

  // The first reply streams its first half (the goto line) and holds the
  // rest (a comment line, skipped, and a scroll) until the test lets it go;
  // the second confirms the goal.
  const std::string first = "goto " + site_.url("/p2") + "\n";
  const std::string note = "# " + std::string(first.size(), 'x') + "\n";
  api_->Push(FakeReply{.blocks = {testsupport::Text(first + note + "scroll-bottom\n")}, .chunks = 2, .hold = true});
  api_->Push(FakeReply{.blocks = {testsupport::Text("done 已到第二页\n")}});
  api_->OnTextDelta([this](std::string_view d) {
    std::lock_guard lk(mu_);
    sent_ += d;
  });

  testing::Answer done;
  std::thread run([&] { done = Call("POST", "/local/browser/do", R"({"goal":"去第二页看看","timeoutSec":120})"); });
  // A failed ASSERT leaves the test early, and destroying a joinable std::thread ends the process.
  // The reply is released before the join, since the run may be waiting for it.
  struct joiner {
    std::thread& t;
    testsupport::FakeMessagesAPI& api;
    ~joiner() {
      api.Release();
      if (t.joinable()) t.join();
    }
  } joined{run, *api_};

  const auto until = std::chrono::steady_clock::now() + 60s;
  while (activeURL() != site_.url("/p2") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (activeURL() != site_.url("/p2")) {
    api_->Release();
    // The thread writes done, so it is read only after the join.
    run.join();
    FAIL() << "the streamed goto never ran; the run answered " << done.status << " " << done.body;
  }
  {
    // The block ends the lock before Release, after which the delta callback needs mu_ again.
    std::lock_guard lk(mu_);
    EXPECT_EQ(sent_.find("scroll-bottom"), std::string::npos) << "the reply had ended before the goto: " << sent_;
  }
  EXPECT_EQ(api_->ScriptLeft(), 1u) << "a second turn started before the goto";
  api_->Release();
  run.join();

  ASSERT_EQ(done.status, 200) << done.body;
  const jsx::Value res = done.json();
  EXPECT_EQ(jsx::Str(jsx::Get(res, "status")), "done") << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get(res, "summary")), "已到第二页") << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get(res, "agent")), "claude") << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get(res, "url")), site_.url("/p2")) << done.body;
  const jsx::List* steps = jsx::Get(res, "steps").AsList();
  // The comment line and the final done line add no step.
  ASSERT_TRUE(steps && steps->size() == 2) << done.body;
  EXPECT_EQ(jsx::Str(jsx::Get((*steps)[0], "action")), "goto");
  EXPECT_EQ(jsx::Str(jsx::Get((*steps)[1], "action")), "scroll-bottom");
  for (const auto& s : *steps) EXPECT_TRUE(jsx::Truthy(jsx::Get(s, "ok"))) << done.body;
  EXPECT_EQ(api_->Conversation().size(), 2u);
}

}  // namespace
}  // namespace vesk::server
