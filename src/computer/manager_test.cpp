// The manager's connection to the fake helper: construction, the system
// without a helper, the shared connection, the version handover, the
// helper's notices, shutdown, and a helper program named by the
// environment.
#include "computer/manager.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testing::JumpClock;
using testsupport::HelperAnswer;

std::set<int> connectionsOf(const std::vector<testsupport::HelperRequest>& reqs) {
  std::set<int> out;
  for (const auto& r : reqs) out.insert(r.conn);
  return out;
}

TEST(ManagerTest, LeaseHoldFromNew) {
  struct Case {
    std::chrono::milliseconds given, kept;
  };
  for (const Case c : {Case{0ms, 6000ms}, Case{-1000ms, 0ms}, Case{2000ms, 2000ms}}) {
    HelperRig rig;
    auto m = rig.Make([&](ManagerOptions& o) { o.leaseHold = c.given; });
    EXPECT_EQ(m->leaseHold(), c.kept) << c.given.count();
  }
}

TEST(ManagerTest, WithoutHelper) {
  HelperRig rig;
  auto jump = std::make_shared<JumpClock>();
  std::atomic<int> dials{0}, launches{0};
  auto m = rig.Make([&](ManagerOptions& o) {
    o.clock = jump;
    o.helper = {.dial =
                    [&](const Scope& s, const std::string& h) {
                      ++dials;
                      return dialNativeSocket(s, h);
                    },
                .launch =
                    [&](const Scope& s, const std::string& h) {
                      ++launches;
                      return launchNativeHelper(s, h);
                    }};
  });
  auto launched = m->ensureClient(Within(5s), true);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Text(), "Linux 暂不支持电脑控制，请使用远程浏览器");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(launches.load(), 1);
  EXPECT_TRUE(jump->Waits().empty()) << "no pause before giving up";
  auto plain = m->ensureClient(Within(5s), false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "电脑未响应，请稍后重试");

  // The manager the service builds here: no helper at all.
  auto bare = New({.home = rig.tmp.Path("bare"),
                   .power = osutil::NewPowerGuardWith(std::make_unique<testing::CountingDriver>(rig.power))});
  EXPECT_EQ(bare->ensureClient(Within(5s), true).error().Text(), "Linux 暂不支持电脑控制，请使用远程浏览器");
  EXPECT_FALSE(bare->peekConnectedClient());
}

TEST(ManagerTest, TwoCallersShareOneConnection) {
  HelperRig rig;
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Answer("auth.hello", {.delay = 300ms}));
  auto m = rig.Make();
  auto first = std::async(std::launch::async, [&] { return m->ensureClient(Within(10s), false); });
  ASSERT_TRUE(rig.fake->WaitRequests("auth.hello", 1));
  auto second = std::async(std::launch::async, [&] { return m->ensureClient(Within(10s), false); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->client, b->client);
  EXPECT_EQ(rig.dials.load(), 1);
  EXPECT_EQ(rig.fake->Count("auth.hello"), 1u);
  auto reqs = rig.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].tokenOK) << "the hello carries computer.token";
  // The block lists go with the hello.
  EXPECT_TRUE(jsx::Get(reqs[0].params, "blockedBundleIds").AsList());
  EXPECT_FALSE(jsx::Get(reqs[0].params, "blockedNames").AsList()->empty());
}

TEST(ManagerTest, HelperHandingOverToAnotherVersion) {
  const HelperAnswer upgrading{.errorCode = "host_upgrading", .errorMessage = "助手正在升级"};
  {
    SCOPED_TRACE("launching allowed: retried after 60 and 100 ms");
    HelperRig rig;
    auto jump = std::make_shared<JumpClock>();
    rig.StartHelper();
    ASSERT_TRUE(rig.fake->Answer("auth.hello", upgrading, 2));
    auto m = rig.Make([&](ManagerOptions& o) { o.clock = jump; });
    auto c = m->ensureClient(Within(10s), true);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(jump->Waits(), (std::vector<std::chrono::milliseconds>{60ms, 100ms}));
    EXPECT_EQ(rig.fake->Count("auth.hello"), 3u);
    EXPECT_EQ(connectionsOf(rig.Requests()).size(), 3u) << "a new connection per try";
    EXPECT_EQ(rig.launches.load(), 0) << "the helper kept listening";
  }
  {
    SCOPED_TRACE("without launching: the first answer is the error");
    HelperRig rig;
    auto jump = std::make_shared<JumpClock>();
    rig.StartHelper();
    ASSERT_TRUE(rig.fake->Answer("auth.hello", upgrading, 2));
    auto m = rig.Make([&](ManagerOptions& o) { o.clock = jump; });
    auto c = m->ensureClient(Within(10s), false);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().IsHost("host_upgrading"));
    EXPECT_EQ(c.error().Text(), "助手正在升级");
    EXPECT_TRUE(jump->Waits().empty());
    EXPECT_FALSE(m->peekConnectedClient()) << "a failed hello leaves no client";
  }
}

TEST(ManagerTest, VersionCheck) {
  struct Case {
    std::string name;
    std::string service;  // our version
    std::string helper;   // what the helper reports
    std::string mode;
    bool connected;
    size_t yields;  // "host.yield" requests
  };
  for (const Case& c : {
           Case{"same version", "1.2.3", " 1.2.3 ", "helper", true, 0},
           Case{"other version, a helper process", "1.2.3", "9.9.9", "helper", false, 1},
           Case{"other version, another mode", "1.2.3", "9.9.9", "app", false, 0},
           Case{"no version from the helper", "1.2.3", "", "helper", false, 1},
           Case{"a development build accepts any", "dev", "9.9.9", "helper", true, 0},
           Case{"no version of our own accepts any", "", "0.1", "helper", true, 0},
       }) {
    SCOPED_TRACE(c.name);
    HelperRig rig;
    rig.StartHelper(fmt::format(R"({{"version":"{}","helperMode":"{}"}})", c.helper, c.mode));
    auto m = rig.Make([&](ManagerOptions& o) { o.version = c.service; });
    auto r = m->ensureClient(Within(10s), false);
    EXPECT_EQ(r.has_value(), c.connected) << (r ? "" : r.error().Text());
    if (!c.connected) {
      EXPECT_TRUE(r.error().IsHost("host_upgrading"));
      EXPECT_EQ(r.error().Text(), "Vesk 正在切换至新版本，请稍候");
      EXPECT_FALSE(m->peekConnectedClient());
    }
    EXPECT_EQ(rig.fake->Count("host.yield"), c.yields);
  }
}

TEST(ManagerTest, AStaleHelperStepsAsideForANewOne) {
  HelperRig rig;
  auto jump = std::make_shared<JumpClock>();
  rig.StartHelper(R"({"version":"0.0.1","helperMode":"helper"})");
  ASSERT_TRUE(rig.fake->ExitOnYield(true));
  std::atomic<int> launches{0};
  auto m = rig.Make([&](ManagerOptions& o) {
    o.clock = jump;
    // The launcher starts the program afresh; the new one reports our version.
    NativeHelper program = HelperProgram(testsupport::FakeHelper::Program());
    o.helper.launch = [&launches, launch = program.launch](const Scope& s, const std::string& h) {
      ++launches;
      return launch(s, h);
    };
    o.helper.stop = program.stop;
  });
  auto c = m->ensureClient(Within(10s), true);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(launches.load(), 1);
  EXPECT_FALSE(rig.fake->Alive()) << "the old helper yielded and left";
  // Further short waits are the launched helper still starting on a busy machine.
  const std::vector<std::chrono::milliseconds> waits = jump->Waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 2), (std::vector<std::chrono::milliseconds>{500ms, 60ms}))
      << "time to leave, then the pause before the next try";
  auto fresh = testsupport::FakeHelper::Attach(rig.home, 5s);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ((*fresh)->Count("auth.hello"), 1u);
  m->Shutdown();
  EXPECT_TRUE(testing::Eventually([&] { return !(*fresh)->Alive(); })) << "the launched helper ends with the manager";
}

// A launched helper's socket is there once it is bound, a moment before it
// listens; the dial after the launch waits through the refusals of that
// moment instead of failing the connection (and a later try starting a
// second helper over the first one's socket).
TEST(ManagerTest, TheDialAfterALaunchWaitsForTheHelperToListen) {
  HelperRig rig;
  std::jthread starting;
  auto m = rig.Make([&](ManagerOptions& o) {
    o.helper.launch = [&](const Scope&, const std::string& home) -> vesk::Status {
      ++rig.launches;
      const std::string path = HelperSocketPath(home);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      starting = std::jthread([&rig, fd] {
        std::this_thread::sleep_for(300ms);
        ::close(fd);
        rig.StartHelper();
      });
      return {};
    };
  });
  auto c = m->ensureClient(Within(10s), true);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(rig.launches.load(), 1);
  EXPECT_GT(rig.dials.load(), 2) << "the first dial after the launch was refused";
}

TEST(ManagerTest, LockLearnedDuringHelloWins) {
  HelperRig rig;
  rig.StartHelper(R"({"screenLocked":false})");
  ASSERT_TRUE(rig.fake->Answer("auth.hello", {.delay = 300ms}));
  auto m = rig.Make();
  auto c = std::async(std::launch::async, [&] { return m->ensureClient(Within(10s), false); });
  ASSERT_TRUE(rig.fake->WaitRequests("auth.hello", 1));
  m->SyncScreenLocked(true);
  ASSERT_TRUE(c.get());
  EXPECT_TRUE(m->Status({}, false).ScreenLocked);
  EXPECT_TRUE(m->Summary().ScreenLocked);
}

TEST(ManagerTest, ScreenLockSync) {
  HelperRig rig;
  auto m = rig.Make();
  auto sub = m->SubscribeEvents();
  m->SyncScreenLocked(false);
  EXPECT_TRUE(testing::Drain(*sub.queue).empty()) << "unlocked and nothing known: nothing to tell";
  m->SyncScreenLocked(true);
  m->SyncScreenLocked(true);
  EXPECT_EQ(testing::Drain(*sub.queue).size(), 1u);
  EXPECT_EQ(rig.stateChanges.load(), 1);
  EXPECT_TRUE(m->Summary().ScreenLocked);
}

TEST(ManagerTest, HelperNotices) {
  HelperRig rig;
  rig.StartHelper(R"({"cursorShape":"arrow"})");
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto sub = m->SubscribeEvents();

  // A "move" that repeats within 250 ms is no news; one 300 ms on is.
  for (int64_t at : {1000, 1100, 1300}) {
    ASSERT_EQ(rig.fake->Notify("event.cursor",
                               fmt::format(R"({{"x":10,"y":20,"action":"move","sessionId":"s1","updatedAt":{}}})", at)),
              1);
  }
  ASSERT_EQ(rig.fake->Notify("event.cursorShape", R"({"cursorShape":"ibeam"})"), 1);
  ASSERT_TRUE(testing::Eventually([&] { return m->CursorShape() == "ibeam"; }));
  int cursors = 0;
  for (const auto& e : testing::Drain(*sub.queue)) {
    if (e->Type != "cursor") continue;
    ++cursors;
    EXPECT_EQ(e->Cursor->SessionTitle, "修复登录页") << "the title comes from the session";
  }
  EXPECT_EQ(cursors, 2);
  EXPECT_EQ(m->Status({}, false).Cursor->UpdatedAt, 1300);

  // The display notice patches the probe; a pause and an abort reach the lease.
  ASSERT_EQ(rig.fake->Notify("event.display", R"({"displays":[{"id":"7","name":"投影"}],"activeDisplayId":"7"})"), 1);
  ASSERT_TRUE(testing::Eventually([&] { return m->Status({}, false).ActiveDisplayID == "7"; }));
  EXPECT_EQ(m->Status({}, false).Displays.size(), 1u);

  auto g = m->leases().AcquireWrite("session:s1", "s1", "修复登录页", "click");
  ASSERT_TRUE(g);
  ASSERT_EQ(rig.fake->Notify("event.paused", R"({"autoStopAt":0})"), 1);
  ASSERT_TRUE(testing::Eventually([&] { return m->leases().PauseSnapshot().has_value(); }));
  EXPECT_EQ(m->leases().PauseSnapshot()->Reason, "检测到本机操作，已暂停");
  ASSERT_EQ(rig.fake->Notify("event.resumed"), 1);
  ASSERT_TRUE(testing::Eventually([&] { return !m->leases().PauseSnapshot(); }));
  ASSERT_EQ(rig.fake->Notify("event.aborted", "{}"), 1);
  auto aborted = testing::NextEvent(*sub.queue, "aborted");
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->Reason, "检测到人工介入急停");
  EXPECT_FALSE(m->leases().Snapshot().lease);

  // The helper hangs up: the connection and what it reported are forgotten.
  ASSERT_TRUE(rig.fake->HangUp());
  ASSERT_TRUE(testing::Eventually([&] { return !m->Status({}, false).HelperRunning; }));
  auto s = m->Status({}, false);
  EXPECT_FALSE(s.PermissionsProbed);
  EXPECT_EQ(s.CursorShape, "");
  EXPECT_FALSE(m->peekConnectedClient());
}

TEST(ManagerTest, Shutdown) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  HelperRig::Connect(*m);
  m->Shutdown();
  m->Shutdown();
  EXPECT_TRUE(m->isClosed());
  std::atomic<bool> ran{false};
  m->spawnBG([&] { ran = true; });
  auto c = m->ensureClient(Within(5s), true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "电脑控制已停止，请重新打开 Vesk 后重试");
  EXPECT_FALSE(m->sleepOrStop(10s)) << "a stopped manager does not wait";
  m.reset();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(rig.power->closed.load(), 1);
  ASSERT_TRUE(testing::Eventually([&] { return rig.fake->Open().value_or(-1) == 0; })) << "the connection is closed";
}

TEST(ManagerTest, HelperProgramFromTheEnvironment) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  env.Set("VESK_COMPUTER_HELPER", testsupport::FakeHelper::Program().c_str());
  env.Set("VESK_HOME", nullptr);
  EXPECT_FALSE(NativeHelperFromEnvironment()) << "only an isolated home may name a helper";
  env.Set("VESK_HOME", tmp.path().c_str());
  auto helper = NativeHelperFromEnvironment();
  ASSERT_TRUE(helper);

  auto counts = std::make_shared<testing::PowerCounts>();
  auto m = New({.home = tmp.path(),
                .helper = std::move(*helper),
                .power = osutil::NewPowerGuardWith(std::make_unique<testing::CountingDriver>(counts))});
  // Nobody listens yet: the probe launches the program and connects.
  auto s = m->Status(Within(10s), true);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.UnsupportedReason, "");
  EXPECT_TRUE(s.HelperRunning) << s.LastError;
  EXPECT_TRUE(s.PermissionsProbed);
  EXPECT_EQ(testkit::ModeOf(HelperSocketPath(tmp.path())), 0600u);
  auto fake = testsupport::FakeHelper::Attach(tmp.path(), 5s);
  ASSERT_TRUE(fake) << fake.error().message;
  auto reqs = (*fake)->Requests().value();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "auth.hello");
  EXPECT_EQ(reqs[1].method, "env.probe");
  EXPECT_TRUE(reqs[0].tokenOK && reqs[1].tokenOK);

  m->Shutdown();
  EXPECT_TRUE(testing::Eventually([&] { return !(*fake)->Alive(); })) << "shutdown ends the helper";
}

}  // namespace
}  // namespace vesk::computer
