// The power manager of the real `vesk` service in a temporary data home, its
// system tools replaced by the fakes in tests/support/power_bin (first on the
// service's PATH, so the Linux drivers run as they are and nothing here can
// suspend the machine).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cast drops any fraction, so a reply of 1000.9 would compare equal to 1000.
int64_t num(const jsx::Value& v) { return static_cast<int64_t>(jsx::Num(v)); }

// Each test gets its own home, runtime directory and fake-tool directory. The fixture prepares
// them but does not start the service, so a test can first write the files that the fakes answer
// from.
class PowerServiceTest : public ::testing::Test {
 protected:
  PowerServiceTest() {
    UseFreePorts(cli_.Home());
    run_ = UseOwnRuntimeDir(cli_);
    runtime_.Set("XDG_RUNTIME_DIR", run_.c_str());  // for the calls on the admin socket
    fakes_ = cli_.Root() + "/power";
    fs::create_directories(fakes_);
    const char* path = std::getenv("PATH");
    // The first match on PATH wins, so the fakes go in front. The inherited entries stay behind
    // them for whatever else the service runs, and the fixed list covers an unset PATH, where
    // getenv returns null.
    cli_.SetEnv("PATH", std::string(POWER_BIN) + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    cli_.SetEnv("POWER_FAKE_DIR", fakes_);
  }
  // Runs even when an ASSERT has ended the test early, so no service is left behind. The result is
  // dropped because the test may already have stopped the service or never started it.
  ~PowerServiceTest() override { (void)cli_.Run({"stop"}); }

  void SetUp() override {
    // The service must find the fakes, never the real programs.
    for (const char* tool : {"systemd-inhibit", "systemctl", "loginctl"}) {
      // Without its execute bit a fake would be passed over in the PATH search, and a real tool
      // further along could run instead.
      ASSERT_EQ(::access((std::string(POWER_BIN) + "/" + tool).c_str(), X_OK), 0) << tool;
    }
  }

  void start() {
    auto r = cli_.Run({"start"}, {.timeout = 60s});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->code, 0) << r->out << r->err;
  }
  void stop() {
    auto r = cli_.Run({"stop"}, {.timeout = 60s});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->code, 0) << r->out << r->err;
  }

  // Returns a value, so it uses EXPECT: ASSERT needs a function returning void. When the call
  // fails or the body does not decode, the caller gets a default Value and its own field checks
  // report the rest.
  jsx::Value call(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = localipc::Call(cli_.Home(), {.method = method, .target = target, .body = body},
                            {.deadline = localipc::After(10s)});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
    return jsx::Decode(r->body).value_or(jsx::Value());
  }
  jsx::Value status() { return call("GET", "/api/power"); }

  // The pids the fake inhibitor recorded, in order.
  std::vector<int> inhibitors() const {
    // Each log line starts with a pid followed by the arguments. std::stoi stops at the first
    // character that is not a digit, so "4711 --what=sleep" gives 4711.
    std::vector<int> pids;
    std::istringstream in(testkit::ReadAll(fakes_ + "/inhibit.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) pids.push_back(std::stoi(line));
    }
    return pids;
  }
  bool held(int pid) const { return osutil::ProcessAlive(pid); }

  VeskCli cli_;
  std::string run_;
  testkit::ScopedEnv runtime_;
  std::string fakes_;
};

TEST_F(PowerServiceTest, LinuxStatusAndManualKeepAwakeAcrossRestart) {
  // Written before the service starts, so its first query can already see the lock hint that the
  // test waits for below.
  testkit::WriteAll(fakes_ + "/loginctl.hints", "IdleHint=no\nIdleSinceHintMonotonic=0\nLockedHint=yes\n");
  start();

  jsx::Value st = status();
  EXPECT_EQ(jsx::Str(jsx::Get(st, "mode")), "off");
  EXPECT_EQ(jsx::Str(jsx::Get(st, "reason")), "off");
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st, "active")));
  EXPECT_TRUE(jsx::Truthy(jsx::Get(st, "canSleep")));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st, "lidCapable")));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st, "helperSupported")));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(jsx::Get(st, "battery"), "hasBattery")));
  // With no battery the percentage is -1, which cannot be mistaken for an empty battery at 0.
  EXPECT_EQ(num(jsx::Get(jsx::Get(st, "battery"), "percent")), -1);
  // The lock hint comes from loginctl.
  EXPECT_TRUE(Eventually([&] { return jsx::Truthy(jsx::Get(status(), "locked")); }, 10s));
  // Mode "off" must not start an inhibitor at all, so the log has no pid yet.
  EXPECT_TRUE(inhibitors().empty());

  jsx::Value set = call("POST", "/api/power/config", R"({"mode":"manual","manualMinutes":60})");
  EXPECT_EQ(jsx::Str(jsx::Get(set, "reason")), "manual");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(set, "active")));
  // An absolute time in epoch milliseconds, kept to compare with the value after the restart.
  const int64_t until = num(jsx::Get(set, "manualUntil"));
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 60 minutes are 3,600,000 ms. The minute of tolerance covers the time between the service's
  // clock reading and this one.
  EXPECT_NEAR(static_cast<double>(until - nowMs), 3600e3, 60e3);
  // Read once without polling: the inhibitor must have logged itself by the time the POST is
  // answered.
  std::vector<int> first = inhibitors();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(held(first[0]));
  EXPECT_THAT(testkit::ReadAll(fakes_ + "/inhibit.log"), ::testing::HasSubstr("--what=sleep"));

  stop();
  EXPECT_TRUE(Eventually([&] { return !held(first[0]); }, 10s)) << "the inhibitor outlived the service";

  start();
  st = status();
  EXPECT_EQ(jsx::Str(jsx::Get(st, "mode")), "manual");
  EXPECT_EQ(jsx::Str(jsx::Get(st, "reason")), "manual");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(st, "active")));
  // The countdown goes on from where it was, not from the restart.
  EXPECT_EQ(num(jsx::Get(st, "manualUntil")), until);
  // The log is not cleared between runs, so entry 0 is the first run's inhibitor and entry 1 the
  // one started after the restart.
  std::vector<int> again = inhibitors();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1], first[0]);
  EXPECT_TRUE(held(again[1]));

  // Nothing asked the machine to sleep.
  EXPECT_FALSE(fs::exists(fakes_ + "/systemctl.log"));
}

TEST_F(PowerServiceTest, SleepRouteSuspendsThroughSystemctl) {
  start();
  jsx::Value r = call("POST", "/api/power/sleep", R"({"force":true})");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(r, "scheduled")));
  EXPECT_EQ(num(jsx::Get(r, "delayMs")), 1000);
  // Checked right after the reply, while the announced 1000 ms should still be running.
  EXPECT_FALSE(fs::exists(fakes_ + "/systemctl.log")) << "slept before the delay";
  // The whole log is compared, so any other systemctl command logged before the suspend would fail
  // the match.
  EXPECT_TRUE(Eventually([&] { return testkit::ReadAll(fakes_ + "/systemctl.log") == "suspend\n"; }, 10s))
      << testkit::ReadAll(fakes_ + "/systemctl.log");
}

}  // namespace
}  // namespace vesk::e2e
