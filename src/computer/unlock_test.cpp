// The remote unlock: the password is wiped, helper refusals are final, a
// broken connection is tried once more after 300 ms.
#include <gtest/gtest.h>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testing::JumpClock;
using testsupport::HelperAnswer;

bool allZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

TEST(UnlockTest, PasswordWipedAndUnlockTold) {
  HelperRig rig;
  rig.StartHelper(R"({"screenLocked":true})");
  ASSERT_TRUE(rig.fake->UnlockPassword("开门 sesame"));
  auto m = rig.Make();
  HelperRig::Connect(*m);
  ASSERT_TRUE(m->IsScreenLocked());
  auto events = m->SubscribeEvents();
  const int changesBefore = rig.stateChanges.load();

  std::string wrong = "guess";
  auto r = m->UnlockScreen(Within(5s), wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsHost("invalid_credential"));
  EXPECT_EQ(wrong.size(), 5u);
  EXPECT_TRUE(allZero(wrong)) << "wiped after a failure";
  EXPECT_EQ(rig.fake->Count("session.unlock"), 1u) << "a helper's answer is not retried";
  EXPECT_TRUE(m->IsScreenLocked()) << "left as it was";

  std::string right = "开门 sesame";
  const int64_t askedAt = UnixMs(rig.clock->Now());
  r = m->UnlockScreen(Within(5s), right);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(allZero(right)) << "wiped after success";
  EXPECT_FALSE(m->IsScreenLocked());
  auto told = testing::NextEvent(*events.queue, "status");
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->Status->ScreenLocked);
  EXPECT_EQ(rig.stateChanges.load(), changesBefore + 1);
  auto req = rig.Requests("session.unlock");
  ASSERT_EQ(req.size(), 2u);
  // The helper is told the request's own deadline: the caller's 5 s, not
  // the 12 s limit.
  const double deadline = jsx::Num(jsx::Get(req[1].params, "deadlineMs"));
  EXPECT_GE(deadline, static_cast<double>(askedAt + 4000));
  EXPECT_LE(deadline, static_cast<double>(UnixMs(rig.clock->Now()) + 5000));
}

TEST(UnlockTest, EmptyPassword) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  std::string none;
  auto r = m->UnlockScreen(Within(2s), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "请输入密码");
  EXPECT_EQ(rig.dials.load(), 0);
}

TEST(UnlockTest, BrokenConnectionTriedOnceMore) {
  HelperRig rig;
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Answer("session.unlock", {.silent = true, .hangup = true}));
  auto jump = std::make_shared<JumpClock>();
  auto m = rig.Make([&](ManagerOptions& o) { o.clock = jump; });
  HelperRig::Connect(*m);
  std::string pw = "pw";
  auto r = m->UnlockScreen(Within(10s), pw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rig.fake->Count("session.unlock"), 2u);
  const auto waits = jump->Waits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), 300ms), waits.end());

  ASSERT_TRUE(rig.fake->Answer("session.unlock", {.silent = true, .hangup = true}, 2));
  std::string again = "pw";
  r = m->UnlockScreen(Within(10s), again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().connection()) << "two broken attempts";
  EXPECT_EQ(rig.fake->Count("session.unlock"), 4u);
}

TEST(UnlockTest, WithoutHelperFailsAfterOneRetry) {
  HelperRig rig;
  auto jump = std::make_shared<JumpClock>();
  auto m = rig.Make([&](ManagerOptions& o) {
    o.helper = {};
    o.clock = jump;
  });
  std::string pw = "pw";
  auto r = m->UnlockScreen(Within(5s), pw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kUnsupportedText);
  EXPECT_EQ(jump->Waits(), std::vector<std::chrono::milliseconds>{300ms});
  EXPECT_TRUE(allZero(pw));
}

}  // namespace
}  // namespace vesk::computer
