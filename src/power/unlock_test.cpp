/*
 * Drives unlockGuard on a clock that moves only when a test advances it, so expiry and lockout can
 * be checked to the millisecond. The guard tests read results through three channels: the returned
 * values, the last audit detail and the captured log lines. After them come the rounding of the
 * rate-limit error and a Manager run without a helper, where challenges, password wiping and error
 * messages are checked together.
 */
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "power/manager.h"
#include "power/testing.h"
#include "power/unlock_guard.h"

namespace vesk::power {
namespace {

using ::testing::HasSubstr;

// The order of the members matters: guard is built from clock and logs into logs, so both must
// come before it. The log callback captures this, so a rig has to stay where it was made.
struct GuardRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> logs;
  unlockGuard guard{{.now = clock->Fn(), .log = [this](std::string_view l) { logs.emplace_back(l); }}};

  // A failed issue marks the test as failed and yields an empty string, so the test runs on
  // instead of reading a missing value.
  std::string Issue(const std::string& device) {
    auto c = guard.issue(device);
    EXPECT_TRUE(c);
    return c ? c->first : "";
  }
  // Needs at least one recorded event, since back() on an empty vector is undefined.
  std::string LastDetail() { return guard.audits().back().Detail; }
};

TEST(UnlockGuard, Challenges) {
  GuardRig rig;
  std::string nonce = rig.Issue("phone");
  // 24 random bytes make 32 characters, with no remainder and no padding.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Surrounding blanks are trimmed before the lookup, so this still matches.
  EXPECT_TRUE(rig.guard.consume("phone", " " + nonce + "\n"));
  // Single use.
  EXPECT_EQ(rig.guard.consume("phone", nonce).error().what(), "解锁凭证已过期或已使用，请重试");
  EXPECT_EQ(rig.LastDetail(), "挑战不存在或已使用");
  // 61 s later it is gone.
  nonce = rig.Issue("phone");
  // One second past the 60 s lifetime. consume prunes first, so the detail is that of an unknown
  // nonce, not of an expired one.
  rig.clock->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(rig.guard.consume("phone", nonce));
  EXPECT_EQ(rig.LastDetail(), "挑战不存在或已使用");
  // Another device's try is refused and leaves the challenge to its own.
  nonce = rig.Issue("phone");
  EXPECT_FALSE(rig.guard.consume("laptop", nonce));
  EXPECT_EQ(rig.LastDetail(), "挑战已过期或设备不匹配");
  // The empty id is a caller of its own, not a wildcard. After two refusals the nonce still works
  // for its owner.
  EXPECT_FALSE(rig.guard.consume("", nonce));
  EXPECT_TRUE(rig.guard.consume("phone", nonce));
  // Local callers share.
  nonce = rig.Issue("");
  EXPECT_TRUE(rig.guard.consume("", nonce));
  // Blanks alone trim down to nothing and are recorded as a missing nonce.
  EXPECT_FALSE(rig.guard.consume("", "  "));
  EXPECT_EQ(rig.LastDetail(), "缺少一次性挑战凭证");
}

// A caller holds eight challenges at most (a ninth drops its earliest), and
// all of them together 32: one device's many never push out another's.
TEST(UnlockGuard, ChallengesPerCallerAndInAll) {
  GuardRig rig;
  // Issued before the phone's challenges and thus the earliest of all. It must survive, because
  // the phone's ninth evicts only among the phone's own.
  const std::string laptops = rig.Issue("laptop");
  std::vector<std::string> phones;
  for (int i = 0; i < 9; ++i) {
    phones.push_back(rig.Issue("phone"));
    // The steps give each challenge its own expiry, so "earliest" is unambiguous, and add up to
    // far less than the lifetime.
    rig.clock->Advance(std::chrono::milliseconds(10));
  }
  // One of the laptop's plus eight of the phone's.
  EXPECT_EQ(rig.guard.openChallenges(), 9u);
  EXPECT_FALSE(rig.guard.consume("phone", phones[0]));
  EXPECT_TRUE(rig.guard.consume("phone", phones[1]));
  EXPECT_TRUE(rig.guard.consume("laptop", laptops));

  GuardRig full;
  std::map<std::string, std::vector<std::string>> held;
  // Four devices in turn get eight each, which reaches the total of 32 without any eviction on the
  // way.
  for (int i = 0; i < 32; ++i) {
    const std::string device = "device-" + std::to_string(i % 4);
    held[device].push_back(full.Issue(device));
    full.clock->Advance(std::chrono::milliseconds(10));
  }
  // A fifth device still gets one: the earliest of one that holds the most goes.
  const std::string extra = full.Issue("device-4");
  EXPECT_EQ(full.guard.openChallenges(), 32u);
  // All four devices hold eight, so the tie falls on the smallest id, device-0, and its first
  // challenge is the one dropped.
  EXPECT_FALSE(full.guard.consume("device-0", held["device-0"][0]));
  EXPECT_TRUE(full.guard.consume("device-0", held["device-0"][1]));
  EXPECT_TRUE(full.guard.consume("device-1", held["device-1"][0]));
  EXPECT_TRUE(full.guard.consume("device-4", extra));
}

TEST(UnlockGuard, Lockout) {
  GuardRig rig;
  std::string open = rig.Issue("phone");
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(rig.guard.recordFailure("phone", "x").second);
  auto [until, locked] = rig.guard.recordFailure("phone", "x");
  ASSERT_TRUE(locked);
  const TimePoint start = rig.clock->Now();
  EXPECT_EQ(until, start + std::chrono::seconds(300));
  EXPECT_THAT(rig.LastDetail(), HasSubstr("连续失败 5 次，锁定至 "));
  // The lock removed the challenge opened at the start, which had never been used.
  EXPECT_EQ(rig.guard.openChallenges(), 0u);
  EXPECT_EQ(rig.guard.lockedUntilMillis("phone"), UnixMillis(until));

  auto issued = rig.guard.issue("phone");
  ASSERT_FALSE(issued);
  ASSERT_TRUE(issued.error().rateLimit);
  EXPECT_EQ(issued.error().what(), "连续解锁失败次数过多，请 5 分钟后再试");
  const size_t audits = rig.guard.audits().size();
  // Four failures and the one event that started the lock.
  EXPECT_EQ(audits, 5u);  // issuing during a lockout records nothing
  EXPECT_FALSE(rig.guard.consume("phone", open));
  EXPECT_EQ(rig.LastDetail(), "处于冷却锁定期");

  // 30 s remain, and the message rounds them up to a full minute.
  rig.clock->Advance(std::chrono::seconds(270));
  auto late = rig.guard.issue("phone");
  EXPECT_EQ(late.error().what(), "连续解锁失败次数过多，请 1 分钟后再试");
  // 299.6 s have passed; the remaining 0.4 s count as one second, so a caller is not told to retry
  // at once.
  rig.clock->Advance(std::chrono::milliseconds(29600));
  EXPECT_EQ(rig.guard.issue("phone").error().rateLimit->RetryAfterSec, 1);
  // Exactly 300 s: the lock end itself is no longer locked.
  rig.clock->Advance(std::chrono::milliseconds(400));
  EXPECT_TRUE(rig.guard.issue("phone"));
  EXPECT_EQ(rig.guard.lockedUntilMillis("phone"), 0);
}

// One device's wrong passwords count and lock out that device alone: the
// others keep their challenges, their own counts and their way in.
TEST(UnlockGuard, LockoutsPerDevice) {
  GuardRig rig;
  const std::string laptops = rig.Issue("laptop");
  // Three failures stay below the limit of five, so the laptop has a count but no lock while the
  // phone is locked out.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(rig.guard.recordFailure("laptop", "x").second);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(rig.guard.recordFailure("phone", "x").second);
  ASSERT_TRUE(rig.guard.recordFailure("phone", "x").second);
  EXPECT_FALSE(rig.guard.issue("phone"));
  EXPECT_EQ(rig.guard.lockedUntilMillis(), 0) << "the callers without a device are not locked out";
  EXPECT_EQ(rig.guard.lockedUntilMillis("laptop"), 0);
  EXPECT_TRUE(rig.guard.consume("laptop", laptops));
  EXPECT_TRUE(rig.guard.issue(""));
  // The laptop's own count went on from three.
  EXPECT_FALSE(rig.guard.recordFailure("laptop", "x").second);
  // Fourth and fifth failure. Consuming a challenge in between did not reset the count; only a
  // recorded success does.
  EXPECT_TRUE(rig.guard.recordFailure("laptop", "x").second);
}

TEST(UnlockGuard, SuccessResetsTheCountAndTheTrailHoldsSixtyFour) {
  GuardRig rig;
  for (int i = 0; i < 3; ++i) rig.guard.recordFailure("phone", "x");
  rig.guard.recordSuccessDetail("phone", "ok");
  // Had the three earlier failures still counted, the second of these would have locked.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rig.guard.recordFailure("phone", "x").second);
  EXPECT_TRUE(rig.guard.recordFailure("phone", "x").second);

  GuardRig many;
  // Notes 0 to 64 are one more than the trail holds, so note 0 falls out and "1" is at the front.
  // The last one has no device id, to show how the log names it.
  for (int i = 0; i < 65; ++i) many.guard.recordNote(i == 64 ? "" : "phone", "replay", std::to_string(i));
  auto audits = many.guard.audits();
  ASSERT_EQ(audits.size(), 64u);
  EXPECT_EQ(audits.front().Detail, "1");
  EXPECT_EQ(many.logs.back(), "电源审计：远程解锁 device=local outcome=replay detail=64");
}

TEST(UnlockGuard, RateLimitSeconds) {
  const TimePoint now{std::chrono::hours(1)};
  EXPECT_EQ(NewUnlockRateLimitError(now, now + std::chrono::milliseconds(400)).RetryAfterSec, 1);
  // 30.1 s round up to 31. The default-made error below still answers with at least one second and
  // one minute.
  EXPECT_EQ(NewUnlockRateLimitError(now, now + std::chrono::milliseconds(30100)).RetryAfterSec, 31);
  UnlockRateLimitError none{};
  EXPECT_EQ(none.Seconds(now), 1);
  EXPECT_EQ(none.Text(now), "连续解锁失败次数过多，请 1 分钟后再试");
}

// Without a helper, as the service runs here.
TEST(PowerUnlock, WithoutAHelper) {
  auto clock = std::make_shared<testing::ManualClock>();
  // The one manual clock serves both as the time source and as the timer source, so nothing here
  // waits in real time.
  Manager m(Options{.Guard = osutil::PowerGuard(), .DisableProbes = true, .Now = clock->Fn(), .TimerSource = clock});
  auto c = m.IssueUnlockChallenge("phone");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second, UnixMillis(clock->Now()) + 60000);
  std::string password = "hunter2";
  auto r = m.Unlock("phone", c->first, std::span<char>(password.data(), password.size()));
  EXPECT_EQ(r.error().what(), "当前系统不支持合盖保持运行和远程解锁");
  // The caller's buffer is overwritten in place even though the unlock failed; its length stays
  // seven.
  EXPECT_EQ(password, std::string(7, '\0'));
  EXPECT_EQ(m.UnlockAudits().back().Outcome, "helper_unavailable");
  EXPECT_EQ(m.UnlockAudits().back().Detail, "当前系统不支持特权助手");
  // The failed attempt has spent the challenge, so the second one stops at the nonce and not at
  // the missing helper.
  EXPECT_EQ(m.Unlock("phone", c->first, std::span<char>(password.data(), password.size())).error().what(),
            "解锁凭证已过期或已使用，请重试");

  c = m.IssueUnlockChallenge("phone");
  std::string empty;
  // An empty password also costs the challenge, as the next attempt with the same nonce shows.
  EXPECT_EQ(m.Unlock("phone", c->first, std::span<char>(empty.data(), 0)).error().what(), "请输入密码");
  EXPECT_FALSE(m.Unlock("phone", c->first, std::span<char>(password.data(), password.size())));  // used up

  EXPECT_EQ(m.InstallHelper().error().what(), "当前系统不支持合盖保持运行和远程解锁");
  EXPECT_EQ(m.UninstallHelper().error().what(), "当前系统不支持合盖保持运行和远程解锁");
  // Installing and removing must behave alike, so both go through the same steps, with a fresh
  // challenge for each attempt.
  for (bool install : {true, false}) {
    c = m.IssueUnlockChallenge("");
    std::string admin = "root-pass";
    std::span<char> buf(admin.data(), admin.size());
    std::optional<Failure> f = install ? m.InstallHelperWithPassword("", c->first, buf, true).second
                                       : m.UninstallHelperWithPassword("", c->first, buf).second;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->what(), "当前系统不支持合盖保持运行和远程解锁");
    EXPECT_EQ(admin, std::string(9, '\0'));
    c = m.IssueUnlockChallenge("");
    std::span<char> none;
    f = install ? m.InstallHelperWithPassword("", c->first, none, false).second
                : m.UninstallHelperWithPassword("", c->first, none).second;
    // The missing password is reported rather than the unsupported system, so that check has to
    // come first.
    EXPECT_EQ(f->what(), "请输入电脑管理员密码");
  }
  ASSERT_TRUE(m.Close());
  // Closing is final for challenges: a closed manager refuses to issue one.
  EXPECT_EQ(m.IssueUnlockChallenge("phone").error().what(), "电脑电源管理已停止");
}

}  // namespace
}  // namespace vesk::power
