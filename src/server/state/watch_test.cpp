// The watch loop: alerts from status changes, the dialog hold, the cases
// that send no push, trust prompts, and a recording push sender in place of
// the real one. Times are scaled by VESK_TEST_TICK (2 s settle: 100 ms).
#include "server/state/watch.h"

#include <gtest/gtest.h>

#include "devices/crypto.h"
#include "devices/keys.h"
#include "server/group/pairing.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Stands in for the real sender. Pushes arrive on tasks of their own while the test thread reads,
// so both lists sit behind `mu_` and the readers return copies.
class RecordingPush : public Push {
 public:
  bool enabled = true;
  bool IsEnabled() const override { return enabled; }
  // Messages pile up while the targets are overwritten, so `Targets` shows those of the latest
  // call only. Returning true reports the push as delivered.
  bool SendTargets(const std::vector<devices::PushTarget>& targets, const PushMessage& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    targets_ = targets;
    return true;
  }
  std::vector<PushMessage> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<devices::PushTarget> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  std::mutex mu_;
  std::vector<PushMessage> sent_;
  std::vector<devices::PushTarget> targets_;
};

class WatchTest : public testing::ServiceTest {
 protected:
  // One scaled second lasts 50 ms, so the 8 s dialog hold takes 400 ms and the 30 s refresh 1.5 s.
  // The variable is set in the constructor, before `SetUp` builds the service.
  WatchTest() : tick_("VESK_TEST_TICK", "50") {}
  // The base class must build the service first, because everything below works on its state. The
  // provider has to be registered before a test calls `Start`.
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
    push_ = std::make_shared<RecordingPush>();
    // The factory hands out the same recorder that `w_` gets below, so pushes land in one place
    // whether the running loop or a direct `WatchOnce` call causes them.
    state().newPush = [p = push_] { return p; };
    auto dev = state().paired->Add(jsx::Value(devices::ToJSON(devices::JWKFromKey(devices::EcKey::Generate()))),
                                   "phone", {});
    // Two checks: the call's own result, then the value inside it, which the next line
    // dereferences.
    ASSERT_TRUE(dev && *dev);
    ASSERT_TRUE(state().paired->SetPushTarget((*dev)->id, "hms", "push-token-0123456789", "", "", ""));
    w_.push = push_;
  }
  // Key and session share the id, so rows made with the same id in successive cycles count as one
  // session whose status changed.
  static Row LiveRow(std::string id, std::string status) {
    Row r;
    r.key = id;
    r.session = id;
    r.title = "标题 " + id;
    r.live = true;
    r.status = std::move(status);
    return r;
  }
  static server::Overview Of(std::vector<Row> rows) {
    server::Overview ov;
    ov.sessions = std::move(rows);
    return ov;
  }
  // No push arrives within a while (the pushes run on tasks of their own).
  bool NoPushFor(std::chrono::milliseconds d) {
    // Looks at the whole record, not just at what came during the wait, so it fits only before a
    // test's first push. Later checks compare the count instead.
    std::this_thread::sleep_for(d);
    return push_->Sent().empty();
  }

  testkit::ScopedEnv tick_;
  std::shared_ptr<fakes::FakeProvider> fake_;
  std::shared_ptr<RecordingPush> push_;
  // For tests that call `WatchOnce` by hand. It carries what the last cycle saw, so the order of
  // the calls is what makes a status change.
  WatchState w_;
};

TEST_F(WatchTest, LoopPushesWaitingAndDoneFromTheProvidersRows) {
  const std::string sid = "watchaaa01";
  AddSession(sid, {.title = "修复登录", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  fake_->SetStatus(sid, "waiting");  // already waiting at start: no alert
  Start();
  // Six scaled seconds, enough for the loop to take the waiting row as its starting point.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(push_->Sent().empty());

  fake_->SetStatus(sid, "busy");
  Invalidate(state());
  // The loop needs time to see "busy" by itself. If both changes fell into one look, the row would
  // seem to have been waiting all along and no alert would follow.
  std::this_thread::sleep_for(200ms);
  fake_->SetStatus(sid, "waiting");
  Invalidate(state());
  ASSERT_TRUE(Eventually([&] { return push_->Sent().size() == 1; }));
  EXPECT_EQ(push_->Sent()[0].session, sid);
  EXPECT_EQ(push_->Sent()[0].title, "修复登录");
  ASSERT_EQ(push_->Targets().size(), 1u);
  EXPECT_EQ(push_->Targets()[0].token, "push-token-0123456789");

  fake_->SetStatus(sid, "busy");
  Invalidate(state());
  std::this_thread::sleep_for(200ms);
  fake_->SetStatus(sid, "idle");
  Invalidate(state());
  // Taken after the status was set, so the measured time can come out slightly below the 100 ms
  // settle. The check below therefore asks for 90 ms.
  auto idleAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return push_->Sent().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - idleAt, 90ms) << "done only after staying idle 2 s (scaled)";
  EXPECT_GT(state().done->Get(sid), 0) << "the finished session is stamped done";
  EXPECT_TRUE(jsx::Truthy(jsx::Get(RowIn(Overview(), sid), "unread")));
}

// An idle service collects on a change, not every second; a row that changed
// without any signal still shows by the slow refresh (30 s scaled: 1.5 s).
TEST_F(WatchTest, LoopCollectsOnlyOnChange) {
  const std::string sid = "watchfff01";
  AddSession(sid, {.title = "空闲", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  fake_->SetStatus(sid, "idle");
  Start();
  // Lets the collecting that belongs to the start finish before the counter is cleared.
  std::this_thread::sleep_for(300ms);
  fake_->ClearCalls();
  // Stays well below the 1.5 s slow refresh, which would otherwise collect and spoil the zero.
  std::this_thread::sleep_for(500ms);  // ten scaled seconds
  EXPECT_EQ(fake_->Count("Collect"), 0u) << "nothing changed: nothing collected";

  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"invalidated", [&] { Invalidate(state()); }},
      {"hook tracker poked", [&] { state().hooks->Poke(); }},
  };
  for (const Change& c : changes) {
    // Cleared for each change, so a collect caused by the previous one is not counted for this
    // one.
    fake_->ClearCalls();
    c.make();
    EXPECT_TRUE(Eventually([&] { return fake_->Count("Collect") > 0; })) << c.name;
  }

  fake_->SetStatus(sid, "busy");  // no one says so
  EXPECT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(RowIn(Overview(), sid), "status")) == "busy"; },
                         std::chrono::seconds(5)));
  // While a row is busy, the loop looks every second again, well before the
  // idle refresh (thirty scaled seconds), so an unsignalled end shows soon.
  fake_->ClearCalls();
  // Three looks need about 150 ms at one per scaled second. The idle refresh could not give three
  // within this 1 s limit, as it comes every 1.5 s.
  EXPECT_TRUE(Eventually([&] { return fake_->Count("Collect") >= 3; }, 1s)) << "a busy row is looked at each second";
}

// The service is never started here, so no loop runs beside the test and the cycles are exactly
// the calls below.
TEST_F(WatchTest, DialogWithoutTextIsHeldThenSent) {
  Row waiting = LiveRow("watchbbb02", "waiting");
  waiting.waitingFor = "dialog open";
  // The busy cycle comes first because an alert needs a change: a row already waiting when first
  // seen raises none.
  WatchOnce(state(), w_, Of({LiveRow("watchbbb02", "busy")}));
  WatchOnce(state(), w_, Of({waiting}));
  EXPECT_EQ(w_.dialogWait.size(), 1u);
  EXPECT_TRUE(NoPushFor(100ms)) << "held back while the dialog has no text";
  // The text arrives: sent at once.
  Row shown = waiting;
  // Only the dialog text differs from the held row. The status stays "waiting", so this alert
  // comes out of `dialogWait` and not from a new change.
  shown.dialog = "是否允许访问？";
  WatchOnce(state(), w_, Of({shown}));
  ASSERT_TRUE(Eventually([&] { return push_->Sent().size() == 1; }));
  EXPECT_TRUE(w_.dialogWait.empty());

  // Held again, then the hold (8 s scaled: 400 ms) runs out.
  WatchOnce(state(), w_, Of({LiveRow("watchbbb02", "busy")}));
  WatchOnce(state(), w_, Of({waiting}));
  // A second look at the same held row must neither send the alert nor count as a new change.
  WatchOnce(state(), w_, Of({waiting}));
  EXPECT_EQ(push_->Sent().size(), 1u);
  // Passes the 400 ms hold by 50 ms. The cycle after it finds the time run out and sends the alert
  // even without a text.
  std::this_thread::sleep_for(450ms);
  WatchOnce(state(), w_, Of({waiting}));
  ASSERT_TRUE(Eventually([&] { return push_->Sent().size() == 2; }));

  // Held, and dropped when the session stops waiting first.
  WatchOnce(state(), w_, Of({LiveRow("watchbbb02", "busy")}));
  WatchOnce(state(), w_, Of({waiting}));
  WatchOnce(state(), w_, Of({LiveRow("watchbbb02", "busy")}));
  EXPECT_TRUE(w_.dialogWait.empty());
  // Waits past the point where the hold would have ended, to show that the dropped alert does not
  // turn up later.
  std::this_thread::sleep_for(450ms);
  WatchOnce(state(), w_, Of({LiveRow("watchbbb02", "busy")}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(push_->Sent().size(), 2u);
}

TEST_F(WatchTest, CasesThatSendNoPush) {
  // `shape` changes both rows of a case, and `before` sets up the service or the sender. The two
  // flags say which stamps are expected although no push goes out: a reported child is stamped
  // done and seen, the others only done.
  struct Case {
    std::string name;
    std::function<void(Row&)> shape;
    std::function<void()> before;
    bool stampsDone;
    bool stampsSeen;
  };
  std::vector<Case> cases = {
      {"child session", [](Row& r) { r.parent = "parentsess1"; }, [] {}, true, false},
      {"reported child", [](Row& r) { r.reported = true; }, [] {}, true, true},
      {"app in front", [](Row&) {}, [this] { state().present.Set(true); }, true, false},
      {"push sender off", [](Row&) {}, [this] { push_->enabled = false; }, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each round gets its own id, "watchccc00", "watchccc01" and so on, and its own `WatchState`.
    // The stamps live in the shared service state, so a reused id could pass on an earlier round's
    // stamp.
    std::string id = fmt::format("watchccc{:02d}", n++);
    WatchState w;
    w.push = push_;
    // Undoes what an earlier case's `before` changed, and so has to run ahead of this one's.
    push_->enabled = true;
    state().present.Set(false);
    c.before();
    Row busy = LiveRow(id, "busy"), idle = LiveRow(id, "idle");
    c.shape(busy);
    c.shape(idle);
    idle.ended = true;  // done at once
    WatchOnce(state(), w, Of({busy}));
    WatchOnce(state(), w, Of({idle}));
    EXPECT_TRUE(NoPushFor(100ms)) << c.name;
    EXPECT_EQ(state().done->Get(id) > 0, c.stampsDone) << c.name;
    EXPECT_EQ(state().seen->Get(id) > 0, c.stampsSeen) << c.name;
  }
  // And the plain case does push.
  state().present.Set(false);
  // The last case left the sender off.
  push_->enabled = true;
  WatchState w;
  w.push = push_;
  Row idle = LiveRow("watchddd01", "idle");
  idle.ended = true;
  WatchOnce(state(), w, Of({LiveRow("watchddd01", "busy")}));
  WatchOnce(state(), w, Of({idle}));
  // The recorder is shared with the cases above, so a count of exactly one also shows that none of
  // them pushed late.
  EXPECT_TRUE(Eventually([&] { return push_->Sent().size() == 1; }));
}

TEST_F(WatchTest, TrustPromptPushedOncePerAppearance) {
  server::Overview with;
  with.trust = {{.pid = 42, .folder = "/work/项目"}};
  server::Overview without;
  WatchOnce(state(), w_, with);
  // The same process id in two cycles running is one prompt. Over the four calls `w_.trust` goes
  // {42}, {42}, {}, {42}, and only the first and last add something new.
  WatchOnce(state(), w_, with);
  ASSERT_TRUE(Eventually([&] { return push_->Sent().size() == 1; }));
  EXPECT_EQ(push_->Sent()[0].title, "/work/项目");
  EXPECT_EQ(push_->Sent()[0].body, "待确认：是否信任这个文件夹");
  // A trust prompt belongs to a folder, so its push carries no session id.
  EXPECT_EQ(push_->Sent()[0].session, "");
  WatchOnce(state(), w_, without);
  WatchOnce(state(), w_, with);
  EXPECT_TRUE(Eventually([&] { return push_->Sent().size() == 2; })) << "gone for a cycle and back: new again";
}

TEST_F(WatchTest, AlertTexts) {
  const std::string sid = "watcheee01";
  AddSession(sid, {.title = "写文档", .workspace = home_, .added = 1700000000000, .agent = "fake"});
  fake_->SetStatus(sid, "idle");
  fake_->SetHistory(sid, {{.ID = "0.0", .Kind = "user", .Text = "写一份说明"},
                          {.ID = "1.0", .Kind = "text", .Text = "说明写好了。还有别的吗"}});
  Start();
  testing::Answer done = Call("GET", "/api/sessions/" + sid + "/alert");
  EXPECT_EQ(done.status, 200);
  // Built with the session's own title, so route and function must agree without the test fixing
  // the wording.
  alerts::Text want = AlertOf(state(), sid, "done", "写文档");
  EXPECT_EQ(jsx::Str(jsx::Get(done.json(), "title")), want.Title);
  EXPECT_EQ(jsx::Str(jsx::Get(done.json(), "body")), want.Body);
  // Two empty texts would also have matched above.
  EXPECT_FALSE(want.Body.empty());
  // "Waiting" with a capital W is "done".
  EXPECT_EQ(Call("GET", "/api/sessions/" + sid + "/alert?kind=Waiting").body, done.body);
  EXPECT_EQ(Call("GET", "/api/sessions/nosuchsess1/alert").error(), "会话不存在");
}

}  // namespace
}  // namespace vesk::server
