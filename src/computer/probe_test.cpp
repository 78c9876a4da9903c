// The helper probe against the fake helper: one probe for many callers,
// events only on change, a newly locked screen, a failed probe, the
// background probe and the restart of a helper without accessibility.
#include "computer/manager.h"

#include <gtest/gtest.h>

#include <future>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testsupport::HelperAnswer;

constexpr std::string_view kAllowed = R"({"accessibility":true,"screenRecording":true,"automation":true})";

TEST(ProbeTest, ConcurrentCallersShareOneProbe) {
  HelperRig rig;
  rig.StartHelper();
  ASSERT_TRUE(rig.fake->Answer("env.probe", {.delay = 300ms}));
  auto m = rig.Make();
  auto first = std::async(std::launch::async, [&] { return m->Status(Within(10s), true); });
  ASSERT_TRUE(rig.fake->WaitRequests("env.probe", 1));
  auto second = std::async(std::launch::async, [&] { return m->Status(Within(10s), true); });
  EXPECT_TRUE(first.get().PermissionsProbed);
  EXPECT_TRUE(second.get().PermissionsProbed) << "the waiter reads what the probe found";
  EXPECT_EQ(rig.fake->Count("env.probe"), 1u);
  EXPECT_EQ(rig.fake->Count("auth.hello"), 1u);
}

TEST(ProbeTest, EventsOnlyOnChange) {
  HelperRig rig;
  rig.StartHelper(R"({"helperMode":"app"})");
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto sub = m->SubscribeEvents();
  m->Status(Within(10s), true);
  EXPECT_TRUE(testing::Drain(*sub.queue).empty()) << "the probe found what the hello did";

  ASSERT_TRUE(rig.fake->Probe(R"({"permissions":{"accessibility":true,"screenRecording":false,"automation":true}})"));
  m->Status(Within(10s), true);
  auto events = testing::Drain(*sub.queue);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Type, "status");
  EXPECT_FALSE(events[0]->Status->Permissions.ScreenRecording);
  EXPECT_EQ(rig.stateChanges.load(), 0) << "permissions are not in the overview";
}

TEST(ProbeTest, NewlyLockedScreen) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  HelperRig::Connect(*m);
  // The listener starts the desktop audio link; held unanswered, no tone
  // packet comes before the end.
  ASSERT_TRUE(rig.fake->Answer("audio.attach", {.delay = 30s}, 0));
  auto listener = m->audioHub().SubscribeWithIdentity("dev:d1", "a1");
  ASSERT_TRUE(rig.fake->Probe(R"({"screenLocked":true})"));
  EXPECT_TRUE(m->Status(Within(10s), true).ScreenLocked);
  EXPECT_EQ(rig.stateChanges.load(), 1);
  auto end = listener.queue->TryPop();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)->Flags, kAudioEnd) << "listeners hear the end first";
  EXPECT_TRUE(listener.queue->Ended());
  EXPECT_EQ(m->audioHub().Stats().listeners, 0);
}

TEST(ProbeTest, FailureIsTheLastError) {
  HelperRig rig;  // nothing listens; the launcher only counts
  auto m = rig.Make();
  auto sub = m->SubscribeEvents();
  auto s = m->Status(Within(10s), true);
  EXPECT_TRUE(s.Supported);
  EXPECT_FALSE(s.HelperRunning);
  EXPECT_EQ(s.LastError, "电脑未响应，请稍后重试");
  EXPECT_EQ(rig.launches.load(), 1);
  auto e = testing::NextEvent(*sub.queue, "status", 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status->LastError, "电脑未响应，请稍后重试");

  rig.StartHelper();
  s = m->Status(Within(10s), true);
  EXPECT_TRUE(s.HelperRunning);
  EXPECT_EQ(s.LastError, "") << "a connection clears it";
}

TEST(ProbeTest, BackgroundProbeOnce) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  m->EnsurePermissionsProbedAsync();
  ASSERT_TRUE(rig.fake->WaitRequests("env.probe", 1));
  ASSERT_TRUE(testing::Eventually([&] { return m->Status({}, false).PermissionsProbed; }));
  m->EnsurePermissionsProbedAsync();
  m->Shutdown();
  EXPECT_EQ(rig.fake->Count("env.probe"), 1u) << "probed already: nothing more";
}

TEST(ProbeTest, RestartForAccessibility) {
  struct Case {
    std::string name;
    bool connectFirst;  // the helper ran before the probe
    std::function<void(Manager&)> setup;
    size_t yields;
  };
  std::vector<StreamSubscription> viewers;
  const std::vector<Case> cases = {
      {"a helper that ran before", true, {}, 1},
      {"the probe's own connection", false, {}, 0},
      {"a viewer watches", true,
       [&](Manager& m) { viewers.push_back(m.videoHub().SubscribeStream("direct", false, 0, "dev:d1", "s1", false)); },
       0},
      {"an agent holds the lease", true,
       [](Manager& m) { ASSERT_TRUE(m.leases().AcquireWrite("session:s1", "s1", "", "click")); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig;
    auto clock = std::make_shared<testing::FakeWallClock>();
    rig.StartHelper(R"({"permissions":{"accessibility":false,"screenRecording":true,"automation":true}})");
    ASSERT_TRUE(rig.fake->Answer("host.yield", {.result = R"({"yielded":true,"mode":"helper"})", .hangup = true}, 0));
    auto m = rig.Make([&](ManagerOptions& o) { o.clock = clock; });
    if (c.connectFirst) HelperRig::Connect(*m);
    if (c.setup) c.setup(*m);
    auto s = m->Status(Within(10s), true);
    EXPECT_TRUE(s.HelperRunning) << s.LastError;
    EXPECT_TRUE(s.PermissionsProbed);
    EXPECT_EQ(rig.fake->Count("host.yield"), c.yields);
    if (c.yields == 0) continue;
    EXPECT_EQ(rig.fake->Count("env.probe"), 2u) << "probed again on the new connection";

    // At most once per 2 s, though the new helper lacks it too.
    m->Status(Within(10s), true);
    EXPECT_EQ(rig.fake->Count("host.yield"), 1u);
    clock->Advance(2s);
    m->Status(Within(10s), true);
    EXPECT_EQ(rig.fake->Count("host.yield"), 2u);
  }
  for (auto& v : viewers) v.cancel();
}

}  // namespace
}  // namespace vesk::computer
