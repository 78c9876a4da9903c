// The write lease on a hand-driven clock: who is refused and how, tokens,
// holds, expiry, pauses, the emergency stop and the confirmation tickets.
#include "computer/lease.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <future>
#include <thread>

#include "computer/testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using computerapi::PendingConfirm;

// A coordinator on a fake clock that counts its change notices.
struct Rig {
  LeaseCoordinator::Grant Acquire(std::string_view holder, std::string_view session = "",
                                  std::string_view title = "") {
    // A refusal is recorded and yields a zero grant, so the test carries on. Token 0 matches no
    // lease, since the first one issued is 1.
    auto g = lease_.AcquireWrite(holder, session, title, "click");
    EXPECT_TRUE(g) << g.error().message;
    return g ? *g : LeaseCoordinator::Grant{};
  }
  std::string Refusal(std::string_view holder) {
    auto g = lease_.AcquireWrite(holder, "", "", "click");
    EXPECT_FALSE(g);
    return g ? "" : g.error().message;
  }
  // Files a ticket for `g` on another thread and waits until it is pending.
  std::future<vesk::Status> Confirm(LeaseCoordinator::Grant g, Scope scope = {},
                                    std::string_view holder = "session:s1") {
    // The promise is shared because a `std::function` needs a copyable callable and a promise can
    // only be moved.
    auto filed = std::make_shared<std::promise<PendingConfirm>>();
    auto f = filed->get_future();
    // Captures by value, since the arguments end with this call while the thread runs on. `holder`
    // is still a view, so its text must outlive the thread. A future from `std::async` blocks in
    // its destructor, so each test has to bring its ticket to an outcome.
    auto fut = std::async(std::launch::async, [=, this] {
      return lease_.WaitConfirm(scope, holder, g.token, g.abortGen,
                                [filed](const PendingConfirm& p) { filed->set_value(p); },
                                PendingConfirm{.Action = "click", .Reason = "对外发送消息或内容后无法撤回"});
    });
    // The coordinator announces a ticket after filing it, so once this is ready the id can be
    // answered. The limit turns a ticket that was never filed into a failure instead of a hang.
    if (f.wait_for(10s) == std::future_status::ready) ticket_ = f.get();
    EXPECT_FALSE(ticket_.ID.empty()) << "the ticket was not filed";
    return fut;
  }
  // Waits until the waiter sleeps on the clock, so that a move of the clock
  // is seen by it.
  void WaitForWaiter() {
    // Up to 10000 tries of 1 ms real time; the fake clock does not move meanwhile.
    for (int i = 0; i < 10000 && clock_->Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_->Waiters(), 1);
  }

  // The order of these members matters: `lease_` is built from `clock_` and its callback writes
  // `changes_`, so both must exist before it and be destroyed after it.
  std::shared_ptr<testing::FakeWallClock> clock_ = std::make_shared<testing::FakeWallClock>();
  // Atomic because a waiter on another thread also triggers the callback.
  std::atomic<int> changes_{0};
  LeaseCoordinator lease_{[this] { ++changes_; }, clock_};
  PendingConfirm ticket_;
};

// A new fixture is built for each test, so tokens and the abort generation start from zero every
// time.
class LeaseTest : public ::testing::Test, protected Rig {};

TEST_F(LeaseTest, RefusesOtherDriversByName) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string holder;
    std::string want;
  };
  // The last two cases leave the clock alone: one shows the full 30 s and the fallback label, the
  // other gets the same-holder text, which has no time in it.
  const Case cases[] = {
      {"titled session, lease rounded to whole seconds",
       [](Rig& t) {
         t.Acquire("session:s1", "s1", "修复登录页");
         // 30000 - 10400 leaves 19600 ms; adding 500 and dividing by 1000 gives 20, where plain
         // truncation would show 19.
         t.clock_->Advance(10400ms);
       },
       "cli:1", "远程电脑当前正由「修复登录页」操控中（剩余租约 20 秒），请等待其完成或执行 vesk computer stop"},
      {"under half a second left shows 1",
       [](Rig& t) {
         t.Acquire("session:s1", "s1", "修复登录页");
         // 400 ms are left: (400 + 500) / 1000 is 0, which is raised to 1.
         t.clock_->Advance(29600ms);
       },
       "cli:1", "远程电脑当前正由「修复登录页」操控中（剩余租约 1 秒），请等待其完成或执行 vesk computer stop"},
      {"a paused lease past its expiry shows 1",
       [](Rig& t) {
         t.Acquire("session:s1", "s1");
         // The pause sets the expiry to 30 s from now and stops it from being enforced. At 45 s
         // the remainder is -15 s, counted as 0 and shown as 1. The lease has no title, so the
         // session id is the label.
         t.lease_.SetPaused("检测到本机操作，已暂停", 0);
         t.clock_->Advance(45s);
       },
       "cli:1", "远程电脑当前正由「s1」操控中（剩余租约 1 秒），请等待其完成或执行 vesk computer stop"},
      {"neither title nor session", [](Rig& t) { t.Acquire("cli:7"); }, "session:s2",
       "远程电脑当前正由「另一个任务」操控中（剩余租约 30 秒），请等待其完成或执行 vesk computer stop"},
      {"the same holder while it acts", [](Rig& t) { t.Acquire("cli:7"); }, "cli:7",
       "当前会话上一条桌面操作尚未执行完毕，请等待完成后再发起新操作"},
  };
  for (const Case& c : cases) {
    // Each case gets its own coordinator, or the lease left by one would refuse the setup of the
    // next.
    Rig t;
    c.setup(t);
    EXPECT_EQ(t.Refusal(c.holder), c.want) << c.name;
  }
}

TEST_F(LeaseTest, RefusalsWhileATicketWaits) {
  auto g = Acquire("session:s1", "s1", "发消息");
  auto waiting = Confirm(g);
  // No need to wait for the waiter to sleep: the lease is marked as waiting in the same locked
  // step that files the ticket, before `Confirm` returns.
  EXPECT_EQ(Refusal("session:s1"),
            "当前会话已有高危操作正在等待用户确认，请先在手机或电脑上完成确认或执行 vesk computer stop");
  EXPECT_EQ(Refusal("cli:2"), "远程电脑当前正由「发消息」操控中（正在等待用户确认高危操作），请等待其完成或执行 vesk computer stop");
  ASSERT_TRUE(lease_.ResolveConfirm(ticket_.ID, true));
  EXPECT_TRUE(waiting.get());
}

TEST_F(LeaseTest, HoldsAreReplacedAndReleased) {
  auto first = Acquire("session:s1", "s1");
  EXPECT_EQ(first.token, 1u);
  EXPECT_TRUE(lease_.HoldWrite(first.token, 6s));
  // The lease was to linger for 6 s and the clock has not moved, so this is a replacement and not
  // an expiry.
  auto second = Acquire("cli:9");
  EXPECT_EQ(second.token, first.token + 1) << "any holder replaces a lingering lease";
  EXPECT_FALSE(lease_.ReleaseHeldWrite(first.token)) << "the old token holds nothing";
  // The token matches, but only `HoldWrite` makes a lease one that this call may end.
  EXPECT_FALSE(lease_.ReleaseHeldWrite(second.token)) << "not lingering yet";
  EXPECT_TRUE(lease_.HoldWrite(second.token, 6s));
  EXPECT_TRUE(lease_.ReleaseHeldWrite(second.token));
  EXPECT_FALSE(lease_.Snapshot().lease);

  auto third = Acquire("cli:9");
  // False here does not mean that nothing happened: the lease was ended, so there is no hold for a
  // timer to finish.
  EXPECT_FALSE(lease_.HoldWrite(third.token, 0ms)) << "no hold releases at once";
  EXPECT_FALSE(lease_.Snapshot().lease);

  auto paused = Acquire("cli:9");
  EXPECT_TRUE(lease_.HoldWrite(paused.token, 6s));
  // The pause lands on a lease that already lingers. The owner's timer must not end it while a
  // person is at the machine, but `ReleaseWrite` ignores the pause.
  lease_.SetPaused("r", 0);
  EXPECT_FALSE(lease_.ReleaseHeldWrite(paused.token)) << "a paused hold stays";
  lease_.ReleaseWrite(paused.token);
  EXPECT_FALSE(lease_.Snapshot().lease) << "an explicit release ends a paused lease too";
}

TEST_F(LeaseTest, ExpiryIsSeenBySnapshot) {
  auto g = Acquire("session:s1", "s1", "标题");
  auto snap = lease_.Snapshot();
  ASSERT_TRUE(snap.lease);
  EXPECT_EQ(snap.lease->Holder, "session:s1");
  EXPECT_EQ(snap.lease->AcquiredAt, clock_->NowMs());
  EXPECT_EQ(snap.lease->ExpiresAt, clock_->NowMs() + 30000);

  // Exactly the lifetime, which already counts as expired. `RenewWrite` does not look for expiry,
  // so it still finds the lease and extends it, which a `Snapshot` in between would have
  // prevented.
  clock_->Advance(30s);
  // Nobody looked: a renewal still extends it.
  ASSERT_TRUE(lease_.RenewWrite(g.token, g.abortGen));
  EXPECT_TRUE(lease_.Snapshot().lease);

  clock_->Advance(30s);
  // Read after the earlier notices, so the count below covers the drop alone.
  const int before = changes_;
  EXPECT_FALSE(lease_.Snapshot().lease);
  EXPECT_EQ(changes_, before + 1) << "the drop is announced once";
  EXPECT_FALSE(lease_.Snapshot().lease);
  EXPECT_EQ(changes_, before + 1);
}

TEST_F(LeaseTest, PausedAndWaitingLeasesNeverExpire) {
  auto g = Acquire("session:s1", "s1");
  lease_.SetPaused("检测到本机操作，已暂停", 0);
  auto pause = lease_.PauseSnapshot();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->PausedAt, clock_->NowMs());
  EXPECT_EQ(pause->AutoStopAt, clock_->NowMs() + 6000);
  EXPECT_EQ(pause->Reason, "检测到本机操作，已暂停");
  // The second pause replaces the first without a `ClearPaused`, and its stop time is taken as an
  // absolute time.
  lease_.SetPaused("r", clock_->NowMs() + 1234);
  EXPECT_EQ(lease_.PauseSnapshot()->AutoStopAt, clock_->NowMs() + 1234);

  // Far past both the lease's expiry and the pause's stop time; the coordinator itself acts on
  // neither.
  clock_->Advance(10min);
  EXPECT_TRUE(lease_.Snapshot().lease);
  lease_.ClearPaused();
  EXPECT_FALSE(lease_.PauseSnapshot());
  EXPECT_EQ(lease_.Snapshot().lease->ExpiresAt, clock_->NowMs() + 30000) << "a fresh lifetime";

  auto waiting = Confirm(g);
  WaitForWaiter();
  // Past the 30 s lease but short of the 120 s limit of the ticket. The waiter may not have
  // renewed the lease yet when `Snapshot` looks, so it is the waiting flag that has to keep it.
  clock_->Advance(60s);
  EXPECT_TRUE(lease_.Snapshot().lease) << "a waiting lease stays";
  EXPECT_TRUE(lease_.Snapshot().lease->WaitingConfirm);
  ASSERT_TRUE(lease_.ResolveConfirm(ticket_.ID, true));
  EXPECT_TRUE(waiting.get());
}

TEST_F(LeaseTest, AbortOnlyIfActive) {
  // With no lease, ticket or task the call must leave no trace: neither a new generation nor a
  // notice.
  EXPECT_FALSE(lease_.abort("远程设备人工触控接管", AbortWhen::kOnlyIfActive));
  EXPECT_EQ(lease_.AbortGeneration(), 0u);
  EXPECT_EQ(changes_, 0);

  // The unconditional form raises the generation even with nothing to stop.
  EXPECT_TRUE(lease_.abort("", AbortWhen::kAlways));
  EXPECT_EQ(lease_.AbortGeneration(), 1u);
  auto snap = lease_.Snapshot();
  EXPECT_EQ(snap.lastAbortReason, "用户手动停止");
  EXPECT_EQ(snap.lastAbortAt, clock_->NowMs());

  auto tracked = lease_.trackTask(Scope());
  EXPECT_TRUE(lease_.abort("远程设备人工触控接管", AbortWhen::kOnlyIfActive)) << "a tracked task counts";
  // No waiting is needed, because `abort` runs the cancels on the calling thread before it
  // returns.
  ASSERT_TRUE(tracked.scope.Done());
  auto cause = tracked.scope.Cause();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->message, "检测到人工介入急停，已立即停止自动操控并交还控制权（远程设备人工触控接管）");
  EXPECT_TRUE(IsManualTakeover(*cause));
  // Still called after the stop, as its contract asks, although the stop has already emptied the
  // task list.
  tracked.done();
}

TEST_F(LeaseTest, TrackedTasksEndWithTheirParentOrDone) {
  auto [parent, cancel] = Scope().WithCancel();
  auto tracked = lease_.trackTask(parent);
  EXPECT_FALSE(tracked.scope.Done());
  cancel();
  EXPECT_TRUE(tracked.scope.Done());
  // The cause is the parent's plain cancellation; without a stop there is no takeover error to
  // report.
  EXPECT_TRUE(IsCanceled(*tracked.scope.Cause()));
  // The end of the parent does not remove the task from the coordinator's list. Without this call
  // the last check of the test would find a task and abort.
  tracked.done();

  auto other = lease_.trackTask(Scope());
  other.done();
  EXPECT_TRUE(other.scope.Done());
  EXPECT_FALSE(lease_.abort("x", AbortWhen::kOnlyIfActive)) << "a finished task is forgotten";
}

TEST_F(LeaseTest, AnAbortEndsWhatStartedBefore) {
  auto g = Acquire("session:s1", "s1");
  ASSERT_TRUE(lease_.abort("用户主动点击停止"));
  EXPECT_FALSE(lease_.Snapshot().lease);

  auto renewed = lease_.RenewWrite(g.token, g.abortGen);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message, "检测到人工介入急停，已立即停止自动操控并交还控制权（用户主动点击停止）");
  EXPECT_TRUE(IsManualTakeover(renewed.error()));

  // Can run on the test's own thread: the old generation is refused before anything is filed or
  // waited for.
  auto waited = lease_.WaitConfirm(Scope(), "session:s1", g.token, g.abortGen, nullptr,
                                   PendingConfirm{.Action = "click", .Reason = "r"});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsManualTakeover(waited.error()));
  EXPECT_FALSE(lease_.Snapshot().pending) << "no ticket was filed";

  // With the current generation the missing lease is all that is left, and `RenewWrite` passes
  // over it.
  EXPECT_TRUE(lease_.RenewWrite(g.token, lease_.AbortGeneration())) << "a gone lease is no error";
}

TEST_F(LeaseTest, CancelWriteOnlyForTheNewest) {
  auto old = Acquire("cli:1");
  lease_.ReleaseWrite(old.token);
  auto cur = Acquire("cli:2");
  // Both grants come from generation 0, so the token alone, 1 against the newest 2, causes this
  // refusal.
  EXPECT_FALSE(lease_.cancelWrite(old.token, old.abortGen, "调用方请求已取消或超时"));
  EXPECT_TRUE(lease_.Snapshot().lease);
  EXPECT_EQ(lease_.AbortGeneration(), 0u);

  EXPECT_TRUE(lease_.cancelWrite(cur.token, cur.abortGen, "调用方请求已取消或超时"));
  EXPECT_FALSE(lease_.Snapshot().lease);
  EXPECT_EQ(lease_.AbortGeneration(), 1u);
  EXPECT_EQ(lease_.Snapshot().lastAbortReason, "调用方请求已取消或超时");
  // Here the token is still the newest and the generation refuses: the grant has 0, the
  // coordinator is at 1.
  EXPECT_FALSE(lease_.cancelWrite(cur.token, cur.abortGen, "again")) << "the generation moved on";
}

TEST_F(LeaseTest, ConfirmationTickets) {
  auto g = Acquire("session:s1", "s1", "发消息");
  auto waiting = Confirm(g);
  // Also shows that the random source was used, since the clock fallback gives a decimal number
  // longer than 16 digits.
  EXPECT_TRUE(RE2::FullMatch(ticket_.ID, "cfm_[0-9a-f]{16}")) << ticket_.ID;
  EXPECT_EQ(ticket_.CreatedAt, clock_->NowMs());
  EXPECT_EQ(ticket_.ExpiresAt, clock_->NowMs() + 120000);
  auto snap = lease_.Snapshot();
  ASSERT_TRUE(snap.pending);
  EXPECT_EQ(snap.pending->ID, ticket_.ID);

  // Token 99 belongs to no lease, which does not matter: the ticket already pending is found
  // first. The generation must be current for the call to get that far.
  auto second = lease_.WaitConfirm(Scope(), "cli:3", 99, g.abortGen, nullptr, PendingConfirm{.Action = "key"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "已有另一项高危操作正在等待用户确认");

  constexpr std::string_view kGone = "该确认请求已过期或已被处理";
  // An empty id, one that is empty once trimmed, and a well-formed one that names another ticket
  // all get the same answer, and the real ticket goes on waiting.
  for (std::string_view id : {"", "  ", "cfm_0000000000000000"}) {
    auto r = lease_.ResolveConfirm(id, true);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, kGone);
  }
  ASSERT_TRUE(lease_.ResolveConfirm(" " + ticket_.ID + " ", true));
  EXPECT_TRUE(waiting.get());
  auto again = lease_.ResolveConfirm(ticket_.ID, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kGone);

  // Taken after `waiting.get()`, because the waiter clears the waiting flag in its finish step;
  // right after the answer it could still be set.
  snap = lease_.Snapshot();
  ASSERT_TRUE(snap.lease) << "an approval keeps the lease";
  EXPECT_FALSE(snap.lease->WaitingConfirm);
  EXPECT_FALSE(snap.pending);
}

TEST_F(LeaseTest, ConfirmationOutcomes) {
  struct Case {
    std::string name;
    // `endScope` cancels the scope the waiter was given, as when its caller goes away.
    std::function<void(Rig&, std::function<void()> endScope)> answer;
    std::string want;
  };
  const Case cases[] = {
      {"rejected", [](Rig& t, auto) { ASSERT_TRUE(t.lease_.ResolveConfirm(t.ticket_.ID, false)); },
       "用户已拒绝执行该高危动作并接管控制"},
      {"no answer in 120 s",
       [](Rig& t, auto) {
         t.WaitForWaiter();
         t.clock_->Advance(119s);
         // Real time for the waiter to wake at 119 s and, if it wrongly gave up early, to remove
         // the ticket before the check.
         std::this_thread::sleep_for(20ms);
         ASSERT_TRUE(t.lease_.Snapshot().pending) << "still waiting at 119 s";
         // Reaches exactly 120 s, where the limit already counts as passed.
         t.clock_->Advance(1s);
       },
       "高危动作等待用户确认超时，已自动取消"},
      {"emergency stop", [](Rig& t, auto) { ASSERT_TRUE(t.lease_.abort("用户主动点击停止")); },
       "检测到人工介入急停，已立即停止自动操控并交还控制权（用户主动点击停止）"},
      {"caller gone", [](Rig&, auto endScope) { endScope(); }, "操作已取消"},
  };
  for (const Case& c : cases) {
    Rig t;
    auto g = t.Acquire("session:s1", "s1");
    auto [scope, cancel] = Scope().WithCancel();
    auto waiting = t.Confirm(g, scope);
    c.answer(t, cancel);
    auto got = waiting.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
    EXPECT_FALSE(t.lease_.Snapshot().lease) << c.name << ": the lease is dropped";
    EXPECT_FALSE(t.lease_.Snapshot().pending) << c.name;
    // Even an approval is refused now, so a late tap by the user cannot revive an action that has
    // ended.
    EXPECT_FALSE(t.lease_.ResolveConfirm(t.ticket_.ID, true)) << c.name << ": the ticket is gone";
  }
}

// The expiry filed with the ticket is the one waited for: time that passes
// while it is announced counts.
TEST_F(LeaseTest, TheFiledExpiryHoldsHoweverLongTheAnnouncement) {
  auto g = Acquire("session:s1", "s1");
  auto [scope, cancel] = Scope().WithCancel();
  auto waiting = std::async(std::launch::async, [&, scope = scope] {
    // Moves the clock inside the announcement, before the wait starts. The limit stays at 120 s
    // from filing, so the first look at 121 s ends the wait; counted from after the announcement
    // it would last until 241 s.
    return lease_.WaitConfirm(scope, "session:s1", g.token, g.abortGen,
                              [this](const PendingConfirm&) { clock_->Advance(121s); },
                              PendingConfirm{.Action = "click", .Reason = "r"});
  });
  const bool ended = waiting.wait_for(5s) == std::future_status::ready;
  // Ends a waiter that is stuck, since the future's destructor would otherwise block and the
  // failure would never be reported.
  if (!ended) cancel();
  ASSERT_TRUE(ended) << "still waiting after its expiry";
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "高危动作等待用户确认超时，已自动取消");
}

TEST_F(LeaseTest, AWaitingTicketKeepsItsLeaseAlive) {
  auto g = Acquire("session:s1", "s1");
  auto waiting = Confirm(g);
  WaitForWaiter();
  // Moves 20 s in keepalive-sized steps, with short real pauses so that the waiter can act on
  // them. Without a renewal the lease would have 10 s left.
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(5s);
    std::this_thread::sleep_for(5ms);
  }
  // The keepalive runs on the waiter's thread; give it a moment to see the time.
  auto renewed = [&] {
    auto snap = lease_.Snapshot();
    // More than 20 s left at the 20 s mark means an expiry past 40 s, so the last renewal came
    // later than 10 s after filing. One renewal on filing or an early one is not enough.
    return snap.lease && snap.lease->ExpiresAt > clock_->NowMs() + 20000;
  };
  for (int i = 0; i < 5000 && !renewed(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(renewed()) << "renewed by the keepalive";
  ASSERT_TRUE(lease_.ResolveConfirm(ticket_.ID, true));
  EXPECT_TRUE(waiting.get());
  // The approval itself starts a new 30 s lifetime, so the action does not begin on what the wait
  // left over.
  EXPECT_EQ(lease_.Snapshot().lease->ExpiresAt, clock_->NowMs() + 30000);
}

TEST(ConfirmIDTest, Form) {
  const std::string a = makeConfirmID();
  EXPECT_TRUE(RE2::FullMatch(a, "cfm_[0-9a-f]{16}")) << a;
  // Two draws of 64 random bits; a repeat is possible in principle but too unlikely to matter.
  EXPECT_NE(a, makeConfirmID());
}

}  // namespace
}  // namespace vesk::computer
