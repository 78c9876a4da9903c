// Login changes with the scripted fake agent: recycling processes, the
// silent rebuild before a send and the one automatic retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace vesk::acpruntime::testing {
namespace {

// Checks what happens to running agent processes when the login on disk changes. The fingerprint
// hook hashes one temp file, so rewriting it through ChangeLogin is enough to make the processes
// started before it stale. Tests then recycle by hand or simply send, and read the outcome from
// process ids, the agent's log of calls and the runtime's log lines. Order matters: the login has
// to change after a process has started and, for a retry, before its turn fails.
class RebindTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override {
    login_ = tmp.Path("login.json");
    // Written before any session starts, so the first processes belong to account "a" and a later
    // write gives another fingerprint.
    testkit::WriteAll(login_, R"({"account":"a"})");
    Hooks h = Base();
    auto auth = std::make_shared<AuthRebindHooks>();
    auth->DiskFingerprint = [this] { return HashAuthFiles({login_}); };
    auth->OnInvalidateAuth = [this] { ++invalidated_; };
    h.AuthRebind = auth;
    Start(h);
  }
  void ChangeLogin(const std::string& account) {
    testkit::WriteAll(login_, R"({"account":")" + account + "\"}");
  }

  std::string login_;
  std::atomic<int> invalidated_{0};
};

TEST_F(RebindTest, ARecycleClosesTheIdleSessionAtOnceAndTheBusyOneAfterItsTurn) {
  const std::string idle = NewSession();
  const std::string busy = NewSession();
  ASSERT_TRUE(Send(busy, "hang"));
  ASSERT_TRUE(WaitStatus(busy, "busy"));

  // The pair counts sessions closed at once, then those left to finish their turn.
  EXPECT_EQ(rt->RecycleAfterAuthChange(), (std::pair{1, 1}));
  EXPECT_FALSE(rt->Has(idle));
  ASSERT_TRUE(rt->Has(busy));
  EXPECT_TRUE(rt->IsStaleSession(rt->Get(busy)));

  // Ending the hanging turn is what closes the stale process; no second recycle call is made.
  ASSERT_TRUE(rt->Key(busy, "esc"));
  ASSERT_TRUE(Eventually([&] { return !rt->Has(busy); }));
  EXPECT_TRUE(Eventually(
      [&] { return Logged("Fake 会话 " + busy + " 当前轮次已结束，自动回收旧登录态常驻进程"); }));
}

TEST_F(RebindTest, OnlyChangedLoginsAreRecycledAndASendAfterAChangeRunsOnANewProcess) {
  const std::string id = NewSession();
  EXPECT_EQ(rt->RecycleIfAuthChanged(), (std::pair{0, 0}));
  ASSERT_TRUE(rt->Has(id));
  const int oldPid = SnapOf(id).PID;

  ChangeLogin("b");
  // No recycle is asked for between the change and this send, so the send has to notice the new
  // login itself.
  auto r = Send(id, "say:after the change");
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(Eventually([&] { return rt->LastTurnText(id) == "after the change"; }));
  EXPECT_NE(SnapOf(id).PID, oldPid);
  EXPECT_TRUE(Eventually([&] { return !Alive(oldPid); }));
  EXPECT_EQ(invalidated_.load(), 1);
  EXPECT_TRUE(Logged("检测到 Fake 登录态变更，静默重建会话 " + id + " 进程以应用最新凭证"));
  // The new process resumed the old session, which is why the id stays the same while the PID
  // differs.
  EXPECT_EQ(Count("session/resume"), 1);

  // The turn's text lands before its end: an unfinished turn would be kept for later.
  ASSERT_TRUE(WaitIdle(id));
  ChangeLogin("c");
  EXPECT_EQ(rt->RecycleIfAuthChanged(), (std::pair{1, 0}));
  EXPECT_FALSE(rt->Has(id));
}

// A turn that fails for the login while the login changes is sent once
// more on a new process, unless it already ran tools.
TEST_F(RebindTest, ATurnFailedForTheOldLoginIsRetriedOnceAndNeverWhenToolsRan) {
  const std::string fails = "sleep:300;err:-32000:unauthorized";
  // Both passes share one login file, so each change writes a new account: "a", "n", "n2", then
  // "t".
  for (bool tools : {false, true}) {
    SCOPED_TRACE(tools);
    const std::string script = (tools ? "tool:Write notes;" : "") + fails;
    const std::string sent = "session/prompt " + script;
    const std::string id = NewSession();
    const int oldPid = SnapOf(id).PID;
    ASSERT_TRUE(Send(id, script));
    // Once the prompt is logged, the script's 300 ms sleep leaves time to change the login before
    // the error comes.
    ASSERT_TRUE(Eventually([&] { return Count(sent) == 1; }));
    ChangeLogin(tools ? "t" : "n");
    if (!tools) {
      ASSERT_TRUE(Eventually([&] { return Count(sent) == 2; }));
      // The retried prompt fails again with another change: no third try.
      ChangeLogin("n2");
      ASSERT_TRUE(
          Eventually([&] { return SnapOf(id).Status == "idle" && SnapOf(id).PID != oldPid; }));
      // Longer than the script's own 300 ms, so a wrongly started third try would show in the
      // count.
      std::this_thread::sleep_for(700ms);
      EXPECT_EQ(Count(sent), 2);
      EXPECT_EQ(SnapOf(id).Stopped, "jsonrpc error -32000: unauthorized");
      EXPECT_TRUE(Logged("Fake 会话 " + id +
                         " 收到鉴权/额度错误且检测到登录态变更，自动重建进程并重试 1 次"));
    } else {
      // The process is replaced even without a retry. Has is asked first because the session may
      // be out of the table during the swap.
      ASSERT_TRUE(Eventually([&] { return rt->Has(id) && SnapOf(id).PID != oldPid; }));
      ASSERT_TRUE(Eventually([&] {
        return !SnapOf(id).Stopped.empty() && SnapOf(id).Stopped.find("工具") != std::string::npos;
      }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(Count(sent), 1);
      EXPECT_EQ(SnapOf(id).Stopped,
                "登录状态已更新；上一轮已调用过工具，为避免重复执行未自动重试，请确认后重新发送");
    }
  }
}

TEST_F(RebindTest, AQuotaErrorWithTheSameLoginIsNotRetried) {
  const std::string id = NewSession();
  ASSERT_TRUE(Send(id, "err:-32603:quota exceeded"));
  ASSERT_TRUE(WaitIdle(id));
  // An absent retry can't be waited for, so the test allows it time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count("session/prompt err:-32603:quota exceeded"), 1);
  EXPECT_EQ(Count("session/resume"), 0);
}

// Builds its own harness, since the fixture would install the login hooks.
TEST(RebindPlainTest, WithoutLoginHooksRecyclesDoNothing) {
  Harness h;
  h.Start(h.Base());
  const std::string id = h.NewSession();
  EXPECT_EQ(h.rt->RecycleAfterAuthChange(), (std::pair{0, 0}));
  EXPECT_EQ(h.rt->RecycleIfAuthChanged(), (std::pair{0, 0}));
  EXPECT_TRUE(h.rt->Has(id));
  EXPECT_FALSE(h.rt->IsStaleSession(h.rt->Get(id)));
}

}  // namespace
}  // namespace vesk::acpruntime::testing
