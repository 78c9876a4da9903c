// What the manager reports and the user's controls: the status without a
// helper, the summary, the event feed, remote activity, keep-awake, the
// emergency stop, a person's input, the lease hold, resume and the policy.
#include "computer/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testsupport::HelperAnswer;

std::string Marshal(const jsx::ObjectPtr& o) { return jsx::Marshal(jsx::Value(o)).value(); }

// A single tap in normalized coordinates, enough to make the batch non-empty so that
// ExecuteHumanInput does not return early.
std::vector<computerapi::RemoteInputEvent> oneTap() {
  return {computerapi::RemoteInputEvent{.Kind = "tap", .X = 0.5, .Y = 0.5, .Normalized = true}};
}

TEST(ControlsTest, StatusWithoutHelper) {
  HelperRig rig;
  // Built with New directly, with no helper among the options, and with a counting power driver so
  // that no real power lock is taken.
  auto m = New({.home = rig.home,
                .clock = rig.clock,
                .power = osutil::NewPowerGuardWith(std::make_unique<testing::CountingDriver>(rig.power))});
  // Probing is asked for, but there is nothing to probe.
  auto json = computerapi::ToJSON(m->Status(Within(5s), true));
  jsx::List red;
  // The list is compared on its own and then removed, so the exact JSON below need not change
  // whenever a blocked app is added.
  for (const auto& app : SystemBlockedApps()) red.emplace_back(computerapi::ToJSON(app));
  ASSERT_FALSE(red.empty());
  EXPECT_EQ(json->Get("systemBlocked"), jsx::Value(red));
  json->Delete("systemBlocked");
  // Parts that were never set, such as the lease, the pause and the virtual display, leave no key.
  // Keep-awake is on by default, but with nothing running it is not active.
  EXPECT_EQ(Marshal(json),
            R"({"supported":false,"unsupportedReason":"Linux 暂不支持电脑控制，请使用远程浏览器","hostOs":"linux",)"
            R"("helperRunning":false,"screenLocked":false,"preventSleep":true,"powerActive":false,)"
            R"("permissionsProbed":false,"permissions":{"accessibility":false,"screenRecording":false,"automation":false},)"
            R"("customBlocked":[],"streamActive":false})");
  EXPECT_EQ(Marshal(computerapi::ToJSON(m->Summary())), R"({"supported":false})");

  // What needs the helper says why it cannot.
  auto display = m->ConfigureDisplay(Within(5s), jsx::Obj({{"mode", "extend"}}));
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().message, "Linux 暂不支持电脑控制，请使用远程浏览器");
  // Both fail when they ask for a client, so the reason for the missing support reaches the caller
  // unchanged.
  for (const vesk::Status& r :
       {m->OpenPermissionSettings(Within(5s), "accessibility"), m->ExecuteHumanInput(Within(5s), oneTap())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Linux 暂不支持电脑控制，请使用远程浏览器");
  }
  // With no helper there is nothing to ask, so the permissions must still read as not probed.
  m->EnsurePermissionsProbedAsync();
  EXPECT_FALSE(m->Status({}, false).PermissionsProbed);
}

TEST(ControlsTest, SummaryOfAPendingConfirmation) {
  HelperRig rig;
  auto m = rig.Make();
  auto [scope, cancel] = Scope().WithCancel();
  std::promise<void> filed;
  // WaitConfirm blocks until it is answered or cancelled, so it runs on its own thread. The
  // callback fulfils the promise once the confirmation is filed.
  auto waiting = std::async(std::launch::async, [&, scope = scope] {
    return m->leases().WaitConfirm(scope, "session:s1", 0, m->leases().AbortGeneration(),
                                   [&](const computerapi::PendingConfirm&) { filed.set_value(); },
                                   computerapi::PendingConfirm{.SessionID = "s1",
                                                               .SessionTitle = "修复登录页",
                                                               .Action = "click",
                                                               .Reason = "对外发送消息或内容后无法撤回"});
  });
  // Without this wait, the summary could be taken before there is anything pending.
  filed.get_future().wait();
  auto s = m->Summary();
  EXPECT_TRUE(s.Controlled);
  EXPECT_EQ(s.SessionID, "s1");
  EXPECT_EQ(s.SessionTitle, "修复登录页");
  ASSERT_TRUE(s.Pending);
  // No lease exists yet, so the summary uses the time when the confirmation was created.
  EXPECT_EQ(s.LeaseAcquiredAt, s.Pending->CreatedAt);
  EXPECT_GT(s.LeaseAcquiredAt, 0);
  // Ends the wait without an answer, which must count as not confirmed. It also lets the other
  // thread finish.
  cancel();
  EXPECT_FALSE(waiting.get());
}

TEST(ControlsTest, ADeafSubscriberKeepsTheNewest) {
  HelperRig rig;
  auto m = rig.Make();
  auto deaf = m->SubscribeEvents();
  // Nobody reads while 20 events arrive. The queue holds 16, so the first 4 are dropped and "5" to
  // "20" remain.
  for (int i = 1; i <= 20; ++i) m->broadcastEvent(Event{.Type = "aborted", .Reason = std::to_string(i)});
  std::vector<std::string> got;
  for (const auto& e : testing::Drain(*deaf.queue)) got.push_back(e->Reason);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "5");
  EXPECT_EQ(got.back(), "20");
  deaf.unsubscribe();
  // The second call must be harmless, because the entry is already gone from the map.
  deaf.unsubscribe();
  EXPECT_TRUE(deaf.queue->Ended());
  m->broadcastEvent(Event{.Type = "aborted"});
  // The test still holds the queue, but the manager no longer knows it, so a later broadcast must
  // not reach it.
  EXPECT_TRUE(deaf.queue->empty());
  EXPECT_EQ(Marshal(ToJSON(Event{.Type = "aborted", .Reason = "急停"})), R"({"type":"aborted","reason":"急停"})");
}

TEST(ControlsTest, RemoteActivity) {
  HelperRig rig;
  // A clock moved by hand lets the test check both sides of the time window exactly and without
  // waiting.
  auto clock = std::make_shared<testing::FakeWallClock>();
  auto m = rig.Make([&](ManagerOptions& o) {
    o.clock = clock;
    o.helper = {};
  });
  EXPECT_FALSE(m->RemoteActive());
  // An empty batch returns before the input time is recorded, so the manager stays inactive.
  EXPECT_TRUE(m->ExecuteHumanInput(Within(5s), {})) << "no events: nothing to do";
  EXPECT_FALSE(m->RemoteActive());
  EXPECT_FALSE(m->ExecuteHumanInput(Within(5s), oneTap())) << "no helper here, but the input counts";
  EXPECT_TRUE(m->RemoteActive());
  clock->Advance(29999ms);
  EXPECT_TRUE(m->RemoteActive());
  // This makes exactly 30 seconds since the tap. The comparison is strict, so activity lasts
  // through 29999 ms and has ended at 30000.
  clock->Advance(1ms);
  EXPECT_FALSE(m->RemoteActive());
  // The input is already too old to count, so only the viewer can make this active.
  auto viewer = m->videoHub().SubscribeStream("direct", false, 0, "dev:d1", "s1", false);
  EXPECT_TRUE(m->RemoteActive()) << "a viewer watches";
  viewer.cancel();
}

TEST(ControlsTest, KeepAwakeOnlyWhileControlledOrWatched) {
  HelperRig rig;
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  // Reads the state through the public status without probing, as a device would see it.
  auto active = [&] { return m->Status({}, false).PowerActive; };
  EXPECT_TRUE(m->Status({}, false).PreventSleep);
  EXPECT_FALSE(active());

  auto viewer = m->videoHub().SubscribeStream("direct", false, 0, "dev:d1", "s1", false);
  EXPECT_TRUE(active()) << "the first viewer";
  // The listener joins before the viewer leaves, so there is no gap and the same hold carries on.
  auto listener = m->audioHub().SubscribeWithIdentity("dev:d2", "a1");
  viewer.cancel();
  EXPECT_TRUE(active()) << "a listener is still there";
  listener.cancel();
  EXPECT_FALSE(active()) << "the last one left";

  // A lease alone is also enough, with nobody watching or listening.
  auto g = m->leases().AcquireWrite("session:s1", "s1", "", "click");
  ASSERT_TRUE(g);
  EXPECT_TRUE(active()) << "a lease";
  m->leases().ReleaseWrite(g->token);
  EXPECT_FALSE(active());
  // One hold covers the whole time of viewer and listener together, and a second covers the lease.
  // Each was released when its reason ended.
  EXPECT_EQ(rig.power->acquired.load(), 2);
  EXPECT_EQ(rig.power->released.load(), 2);

  // Nothing is held at this point, so this shows that the switch prevents a new hold when the
  // lease arrives.
  ASSERT_TRUE(m->UpdatePolicy({.preventSleep = false}));
  g = m->leases().AcquireWrite("session:s1", "s1", "", "click");
  EXPECT_FALSE(active()) << "switched off";
  // No lease event happens here: UpdatePolicy has to reconcile by itself to notice the lease that
  // is already there.
  ASSERT_TRUE(m->UpdatePolicy({.preventSleep = true}));
  EXPECT_TRUE(active()) << "switched on with a lease";
  // Shutdown comes while the lease still exists, so the hold must end because the manager closes.
  // The driver itself is closed exactly once.
  m->Shutdown();
  EXPECT_EQ(rig.power->acquired.load(), rig.power->released.load());
  EXPECT_EQ(rig.power->closed.load(), 1);
}

TEST(ControlsTest, EmergencyStop) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  // A reason of only spaces is replaced by the default text. The helper is running, but the
  // manager has not connected to it yet.
  m->Stop("   ");
  auto s = m->Status({}, false);
  EXPECT_EQ(s.LastAbortReason, "用户主动点击停止") << "recorded even with nothing running";
  EXPECT_GT(s.LastAbortAt, 0);
  EXPECT_EQ(rig.fake->Count("act.abort"), 0u) << "no helper connection, nothing sent";

  // Stop uses only an existing connection, so the notices checked below need one to be opened
  // first.
  HelperRig::Connect(*m);
  ASSERT_TRUE(m->leases().AcquireWrite("session:s1", "s1", "", "click"));
  m->Stop("手机上按了停止");
  EXPECT_FALSE(m->leases().Snapshot().lease);
  // Both notices are sent from background tasks, so the test waits for them and does not expect
  // them as soon as Stop returns.
  ASSERT_TRUE(rig.fake->WaitRequests("act.abort", 1));
  ASSERT_TRUE(rig.fake->WaitRequests("overlay.hud", 1));
  EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("act.abort").at(0).params, "reason")), "手机上按了停止");
  // The overlay must be told to go inactive; otherwise it would still show control on the screen.
  EXPECT_FALSE(jsx::Truthy(jsx::Get(rig.Requests("overlay.hud").at(0).params, "active")));
}

TEST(ControlsTest, RemoteInput) {
  // The same tap is sent while an agent holds the lease and while nothing runs. The input must
  // arrive both times, but only the first may cause an abort.
  for (bool agentActs : {true, false}) {
    SCOPED_TRACE(agentActs ? "an agent holds the lease" : "idle");
    HelperRig rig;
    rig.StartHelper();
    // The reply carries a cursor shape, which ExecuteHumanInput should take over into the
    // manager's state.
    ASSERT_TRUE(rig.fake->Answer("act.remoteInput", {.result = R"({"cursorShape":"ibeam"})"}));
    auto m = rig.Make();
    HelperRig::Connect(*m);
    if (agentActs) {
      ASSERT_TRUE(m->leases().AcquireWrite("session:s1", "s1", "", "click"));
    }
    auto r = m->ExecuteHumanInput(Within(5s), oneTap());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(m->CursorShape(), "ibeam");
    // In the first round the tap ended the agent's lease; in the second there was none, and the
    // tap must not create one.
    EXPECT_FALSE(m->leases().Snapshot().lease);
    const auto input = rig.Requests("act.remoteInput");
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(jsx::Str(jsx::Get(input[0].params, "actor")), "human");
    EXPECT_EQ(jsx::Marshal(jsx::Get(input[0].params, "events")).value(),
              R"([{"kind":"tap","x":0.5,"y":0.5,"normalized":true}])");
    EXPECT_EQ(m->Status({}, false).LastAbortReason, agentActs ? "远程设备人工触控接管" : "");
    if (agentActs) {
      ASSERT_TRUE(rig.fake->WaitRequests("act.abort", 1));
      EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("act.abort")[0].params, "reason")), "远程设备人工触控接管");
    } else {
      // Something that must not happen cannot be waited for, so a background notice gets a short
      // time to appear before the count is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(rig.fake->Count("act.abort"), 0u) << "nothing was running: no abort notice";
    }
  }
}

TEST(ControlsTest, LeaseHoldAfterAnAction) {
  struct Case {
    std::string name;
    // Passed on as the manager's leaseHold; a value below zero turns the hold off.
    std::chrono::milliseconds hold;
    bool takenOver;            // another action takes the lingering lease
    bool heldAfterAction;      // the lease lingers when the action ends
    std::string holderAtEnd;   // after the hold's time has passed; empty: none
  };
  for (const Case& c : {
           Case{"the hold ends", 2000ms, false, true, ""},
           Case{"a takeover outlives the timer", 2000ms, true, true, "session:b"},
           Case{"no hold", -1000ms, false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    HelperRig rig;
    auto clock = std::make_shared<testing::FakeWallClock>();
    auto m = rig.Make([&](ManagerOptions& o) {
      o.clock = clock;
      o.leaseHold = c.hold;
    });
    auto g = m->leases().AcquireWrite("session:a", "a", "", "click");
    ASSERT_TRUE(g);
    // The null client makes pushOverlayHud return at once, so the test needs no helper and looks
    // at the leases alone.
    m->scheduleLeaseHoldRelease(g->token, nullptr, "", "A");
    EXPECT_EQ(m->leases().Snapshot().lease.has_value(), c.heldAfterAction);
    if (c.takenOver) {
      // A lease that only lingers can be taken by another session, while the first session's timer
      // is still running.
      ASSERT_TRUE(m->leases().AcquireWrite("session:b", "b", "", "type"));
    }
    if (c.heldAfterAction) {
      // Time moves only once the timer is waiting on the fake clock, so the next check sees it
      // leave that wait.
      ASSERT_TRUE(testing::Eventually([&] { return clock->Waiters() == 1; }));
      // Exactly the length of the hold, which reaches the deadline.
      clock->Advance(2000ms);
      ASSERT_TRUE(testing::Eventually([&] { return clock->Waiters() == 0; }));
    }
    auto holder = [&] {
      auto lease = m->leases().Snapshot().lease;
      return lease ? lease->Holder : "";
    };
    // The timer releases the lease after its wait has ended, so the result is polled for. In the
    // takeover case its release must fail and leave session:b in place.
    EXPECT_TRUE(testing::Eventually([&] { return holder() == c.holderAtEnd; })) << holder();
    std::this_thread::sleep_for(50ms);  // the timer has nothing more to do
    EXPECT_EQ(holder(), c.holderAtEnd);
  }
}

TEST(ControlsTest, Resume) {
  {
    SCOPED_TRACE("no helper");
    HelperRig rig;
    auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
    ASSERT_TRUE(m->leases().AcquireWrite("session:s1", "s1", "", "click"));
    // The pause is set by hand, as if the helper had reported someone at the computer.
    m->leases().SetPaused("检测到本机操作，已暂停", 0);
    auto r = m->Resume(Within(5s));
    // Resume still reports a failure here, although it has cleared the pause on the manager's
    // side.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "当前没有可恢复的暂停操作");
    EXPECT_FALSE(m->leases().PauseSnapshot()) << "the pause is cleared anyway";
  }
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the helper refuses" : "the helper resumes");
    HelperRig rig;
    rig.StartHelper();
    if (refused) {
      // The helper's error message must reach the caller as it is, and the pause must stay because
      // the helper did not resume.
      ASSERT_TRUE(rig.fake->Answer("act.resume", {.errorCode = "not_paused", .errorMessage = "没有暂停"}));
    }
    auto m = rig.Make();
    HelperRig::Connect(*m);
    ASSERT_TRUE(m->leases().AcquireWrite("session:s1", "s1", "", "click"));
    m->leases().SetPaused("有人动了鼠标", 0);
    auto r = m->Resume(Within(5s));
    EXPECT_EQ(r ? "" : r.error().message, refused ? "没有暂停" : "");
    // The pause remains exactly when the helper refused, since it is cleared only after a
    // successful call.
    EXPECT_EQ(m->leases().PauseSnapshot().has_value(), refused);
  }
}

TEST(ControlsTest, PolicyUpdate) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  // The policy is sent only over an existing connection, so without this no policy.sync would
  // arrive.
  HelperRig::Connect(*m);
  auto sub = m->SubscribeEvents();
  // The spaces around the ID must be gone from the stored entry, or it would not match the real
  // ID.
  auto s = m->UpdatePolicy({.addBundleID = " com.example.bank ", .addName = "网银"});
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->CustomBlocked.size(), 1u);
  EXPECT_EQ(s->CustomBlocked[0].BundleID, "com.example.bank");
  auto e = testing::NextEvent(*sub.queue, "status");
  ASSERT_TRUE(e);
  // The event carries the same list as the returned status, so other devices see what the caller
  // sees.
  EXPECT_EQ(e->Status->CustomBlocked, s->CustomBlocked);
  ASSERT_TRUE(rig.fake->WaitRequests("policy.sync", 1));
  const auto ids = jsx::Marshal(jsx::Get(rig.Requests("policy.sync").at(0).params, "blockedBundleIds")).value();
  // Searched for with its quotes, because the list sent to the helper holds the system's blocked
  // apps as well as the user's.
  EXPECT_NE(ids.find("\"com.example.bank\""), std::string::npos) << ids;

  // A refused step stops there: nothing is synced or told.
  auto red = SystemBlockedApps().front();
  // A system-blocked app cannot be removed by the user. The switch comes earlier in the same
  // update, so it has already changed when the removal fails.
  auto refused = m->UpdatePolicy({.preventSleep = false, .removeBundleID = red.BundleID});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(m->Status({}, false).PreventSleep) << "the steps before it stay";
  EXPECT_FALSE(testing::NextEvent(*sub.queue, "status", 100ms));
}

TEST(ControlsTest, VirtualDisplayAndSettings) {
  HelperRig rig;
  rig.StartHelper();
  // The reply describes an active display with its own ID, which the status returned by the call
  // must already contain.
  ASSERT_TRUE(rig.fake->Answer(
      "display.configure",
      {.result = R"({"supported":true,"active":true,"mode":"extend","width":2560,"height":1600,"displayId":"9"})"}));
  auto m = rig.Make();
  auto s = m->ConfigureDisplay(Within(5s), jsx::Obj({{"mode", "extend"}, {"encodeCap", 3840}}));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->VirtualDisplay);
  EXPECT_EQ(s->VirtualDisplay->DisplayID, "9");
  EXPECT_TRUE(m->OpenPermissionSettings(Within(5s), "screenRecording"));
  // The caller's parameters go to the helper unchanged, with the same keys in the same order.
  EXPECT_EQ(jsx::Marshal(rig.Requests("display.configure").at(0).params).value(),
            R"({"mode":"extend","encodeCap":3840})");
  EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("env.openSettings").at(0).params, "permission")), "screenRecording");
}

TEST(ControlsTest, OverlayKeepsOnlyTheNewest) {
  HelperRig rig;
  rig.StartHelper();
  // The delay keeps the first send on its way while the next two states are pushed, and it stays
  // below the 800 ms limit of an overlay call.
  ASSERT_TRUE(rig.fake->Answer("overlay.hud", {.delay = 200ms}));
  auto m = rig.Make();
  HelperRig::Connect(*m);
  auto c = m->peekConnectedClient().value();
  m->pushOverlayHud(c.client, c.token, true, "修复登录页", "点击", false, false);
  // The first request must have reached the helper; otherwise the later pushes could replace it
  // before it was sent.
  ASSERT_TRUE(rig.fake->WaitRequests("overlay.hud", 1));
  // While the first is on its way: a withdraw request, then a newer state.
  m->pushOverlayHud(c.client, c.token, false, "修复登录页", "", false, true);
  // This replaces the state before it, which was never sent, but must take over its withdraw
  // request.
  m->pushOverlayHud(c.client, c.token, true, "修复登录页", "输入", false, false);
  ASSERT_TRUE(rig.fake->WaitRequests("overlay.hud", 2));
  // Stops the sender before counting, so no further request can arrive between the count and the
  // checks.
  m->Shutdown();
  const auto sent = rig.Requests("overlay.hud");
  // Three states were pushed and two sent: the first and the newest.
  ASSERT_EQ(sent.size(), 2u) << "the state in between is skipped";
  EXPECT_EQ(jsx::Marshal(sent[0].params).value(),
            R"({"active":true,"sessionTitle":"修复登录页","step":"点击","waitingConfirm":false})");
  EXPECT_EQ(jsx::Marshal(sent[1].params).value(),
            R"({"active":true,"sessionTitle":"修复登录页","step":"输入","waitingConfirm":false,"withdrawPreview":true})")
      << "the withdraw request not sent yet survives";
}

}  // namespace
}  // namespace vesk::computer
