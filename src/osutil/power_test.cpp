/*
 * Checks the reference-counted guard from two sides: with an in-memory driver that counts the
 * calls reaching it, and with the inhibitor driver launching small shell scripts written to a
 * temporary directory. The counting tests take release functions from the guard, call them in
 * various orders and compare the driver's totals. The script tests follow real processes through
 * pids and error text. The last tests check session hint parsing, battery defaults and byte wiping
 * without a guard.
 */
#include "osutil/power.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::osutil {
namespace {

// The guard owns its driver, so the counters live in the test instead. Declaring them before the
// guard keeps them valid until the guard is gone.
struct Calls {
  int acquire = 0;
  int release = 0;
  int close = 0;
  bool failAcquire = false;
};

class FakeDriver : public PowerDriver {
 public:
  explicit FakeDriver(Calls* c) : c_(c) {}
  Status Acquire() override {
    // Counted before the failure check, so a refused attempt shows up in the total too.
    ++c_->acquire;
    if (c_->failAcquire) return Fail(Code::kUnavailable, "no inhibitor");
    return {};
  }
  Status Release() override {
    ++c_->release;
    return {};
  }
  Status Close() override {
    ++c_->close;
    return {};
  }

 private:
  Calls* c_;
};

TEST(PowerGuardTest, CountsReferences) {
  Calls calls;
  PowerGuard g = NewPowerGuardWith(std::make_unique<FakeDriver>(&calls));
  auto r1 = g.Acquire();
  auto r2 = g.Acquire();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(calls.acquire, 1);
  (*r1)();
  (*r1)();  // the second call of one release function counts for nothing
  EXPECT_TRUE(g.Active());
  EXPECT_EQ(calls.release, 0);
  (*r2)();
  EXPECT_FALSE(g.Active());
  EXPECT_EQ(calls.release, 1);
  (*r2)();
  EXPECT_EQ(calls.release, 1);
  // Dropping to zero references released the driver but did not close it, so a new acquire reaches
  // it again and the total becomes 2.
  auto r3 = g.Acquire();
  ASSERT_TRUE(r3);
  EXPECT_EQ(calls.acquire, 2);
}

TEST(PowerGuardTest, FailedFirstAcquireLeavesGuardUnheld) {
  Calls calls;
  calls.failAcquire = true;
  PowerGuard g = NewPowerGuardWith(std::make_unique<FakeDriver>(&calls));
  auto r = g.Acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no inhibitor");
  EXPECT_FALSE(g.Active());
  calls.failAcquire = false;
  // Had the failure left a reference counted, this call would skip the driver and the total would
  // stay at 1.
  ASSERT_TRUE(g.Acquire());
  EXPECT_EQ(calls.acquire, 2) << "the count must not have moved on the failure";
}

TEST(PowerGuardTest, CloseReleasesAndRefusesLaterAcquires) {
  Calls calls;
  PowerGuard g = NewPowerGuardWith(std::make_unique<FakeDriver>(&calls));
  auto r = g.Acquire();
  ASSERT_TRUE(r);
  ASSERT_TRUE(g.Close());
  EXPECT_EQ(calls.release, 1);
  EXPECT_EQ(calls.close, 1);
  EXPECT_FALSE(g.Active());
  (*r)();  // an old release after close changes nothing
  EXPECT_EQ(calls.release, 1);
  auto again = g.Acquire();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "电源守卫已关闭");
  ASSERT_TRUE(g.Close());
  EXPECT_EQ(calls.close, 1);

  // A default-constructed guard has no driver: acquiring succeeds and gives a callable release,
  // yet it never reports itself active.
  PowerGuard null;
  auto nr = null.Acquire();
  ASSERT_TRUE(nr);
  (*nr)();
  EXPECT_FALSE(null.Active());
  EXPECT_TRUE(null.Close());
}

class InhibitTest : public testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes the file at the end of this statement. A script still open for
    // writing could not be executed (ETXTBSY).
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string read(const std::string& name) { return testkit::ReadAll(dir_ + "/" + name); }
  testkit::TempDir tmp_;
  // Initialized from `tmp_`, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

// Signal 0 only tests existence. A zombie still passes, so a false result for a child shows it was
// reaped as well as ended.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(InhibitTest, HoldsChildInOwnGroupUntilRelease) {
  // Stands in for systemd-inhibit: records itself, skips the options and
  // runs the command it was given, as the real one does once it holds the lock.
  std::string fake = script("inhibit", "echo \"$$ $*\" > " + dir_ +
                                           "/args\n"
                                           "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                                           "exec \"$@\"\n");
  PowerGuard g = NewPowerGuardWith(NewInhibitDriver({.program = fake}));
  auto r = g.Acquire();
  ASSERT_TRUE(r) << r.error().message;
  std::string args = read("args");
  // The script writes its own pid first, and `exec` keeps that pid for the command it becomes.
  // `stoi` stops at the space after it.
  pid_t pid = std::stoi(args);
  EXPECT_NE(args.find("--what=sleep"), std::string::npos) << args;
  EXPECT_NE(args.find("--mode=block"), std::string::npos) << args;
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(::getpgid(pid), pid) << "the inhibitor runs in its own process group";
  (*r)();
  EXPECT_FALSE(alive(pid)) << "release must end the inhibitor and reap it";

  auto r2 = g.Acquire();
  ASSERT_TRUE(r2);
  // The second start overwrote `args`, so this reads the new process's pid.
  pid_t pid2 = std::stoi(read("args"));
  EXPECT_NE(pid2, pid);
  ASSERT_TRUE(g.Close());
  EXPECT_FALSE(alive(pid2)) << "close with a reference held drops the lock";
}

TEST_F(InhibitTest, ReportsWhyNoInhibitorIsAvailable) {
  std::string fake = script("inhibit", "echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
  PowerGuard g = NewPowerGuardWith(NewInhibitDriver({.program = fake}));
  auto r = g.Acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kUnavailable);
  EXPECT_EQ(r.error().message, "拿不到系统的睡眠抑制锁：Failed to connect to bus: No such file or directory");
  EXPECT_FALSE(g.Active());

  PowerGuard missing = NewPowerGuardWith(NewInhibitDriver({.program = dir_ + "/no-such-program"}));
  auto m = missing.Acquire();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, Code::kUnavailable);
  EXPECT_TRUE(m.error().message.starts_with("拿不到系统的睡眠抑制锁：")) << m.error().message;
}

TEST_F(InhibitTest, TimesOutOnSilentInhibitor) {
  // `exec` replaces the shell, leaving one process that prints nothing and far outlasts the 200 ms
  // limit.
  std::string fake = script("inhibit", "exec sleep 30\n");
  PowerGuard g = NewPowerGuardWith(
      NewInhibitDriver({.program = fake, .startTimeout = std::chrono::milliseconds(200)}));
  auto r = g.Acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kTimeout);
}

TEST(SessionHintsTest, ParsesLoginctlOutput) {
  struct Case {
    const char* text;
    std::optional<int64_t> idleMs;
    std::optional<bool> locked;
  } cases[] = {
      {"IdleHint=yes\nIdleSinceHintMonotonic=4000000\nLockedHint=yes\n", 6000, true},
      {"IdleHint=no\nIdleSinceHintMonotonic=0\nLockedHint=no\n", 0, false},
      {"IdleHint=yes\nIdleSinceHintMonotonic=0\n", std::nullopt, std::nullopt},
      {"IdleHint=yes\nIdleSinceHintMonotonic=99000000\n", std::nullopt, std::nullopt},  // in the future
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The second argument is the current monotonic time in microseconds: 10000000 - 4000000 =
    // 6000000 us, the 6000 ms of the first case. An idle session with a start of 0 or one past
    // this time gives no idle value, while a non-idle one gives 0.
    SessionHints h = ParseSessionHints(c.text, 10000000);
    if (c.idleMs) {
      ASSERT_TRUE(h.idle) << c.text;
      EXPECT_EQ(h.idle->count(), *c.idleMs) << c.text;
    } else {
      EXPECT_FALSE(h.idle) << c.text;
    }
    // Compares the optionals themselves, so a missing `LockedHint` stays distinct from `no`.
    EXPECT_EQ(h.locked, c.locked) << c.text;
  }
}

TEST(PowerMiscTest, BatteryAndZeroBytes) {
  EXPECT_EQ(BatteryStatus().Percent, -1);
  EXPECT_FALSE(BatteryStatus().HasBattery);
  std::string secret = "hunter2";
  ZeroBytes(secret);
  // The length must survive the wipe: seven characters become seven zero bytes, not an empty
  // string.
  EXPECT_EQ(secret, std::string(7, '\0'));
}

}  // namespace
}  // namespace vesk::osutil
