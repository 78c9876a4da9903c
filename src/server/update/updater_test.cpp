// The update routes of a running service whose updater reads a loopback
// download site as an installed copy, with fake providers whose sessions
// turn busy on demand.
#include "server/update/updater.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "hooks/tracker.h"
#include "server/state/overview.h"
#include "server/state/registry.h"
#include "server/testing.h"
#include "server/update/testing.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::Body;
using testing::Eventually;

// A value that cannot be marshalled reads "?", so a comparison with the expected JSON fails
// visibly instead of the helper dereferencing an empty result.
std::string json(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

// `site_` can take its folder from `tmp_` because base class members are constructed before this
// class's own. A test prepares the fakes and the site first and then calls `Start()`, since the
// updater may be replaced only before the service runs.
class UpdateRoutesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
    other_ = AddProvider("other", "Other Agent");
  }
  // With an empty title no session record is added, so only the provider knows the session and the
  // updater has just its id to show.
  void busy(const std::shared_ptr<fakes::FakeProvider>& p, const std::string& id, const std::string& title) {
    p->SetLive(id, true);
    p->SetStatus(id, "busy");
    if (!title.empty()) AddSession(id, {.title = title, .agent = p->Kind()});
  }
  // Asks the route afresh on each call, so two calls in one test may see different phases.
  jsx::Value State() { return jsx::Get(Call("GET", "/api/update").json(), "state"); }
  // Polls for up to 20 s, because an install goes on after its POST has been answered.
  bool phaseIs(std::string_view phase) {
    return Eventually([&] { return jsx::Str(jsx::Get(State(), "phase")) == phase; }, 20s);
  }

  testing::UpdateSite site_{tmp_.Path("site")};
  std::shared_ptr<fakes::FakeProvider> fake_, other_;
};

// The sessions turn busy in an order unlike the expected one: `other_` goes first, and
// fake00000002 before fake00000001. The expected list still has the two of `fake_` by id and then
// that of `other_`, so the order of the calls must not show through.
TEST_F(UpdateRoutesTest, BusySessionsByProviderTitleOrId) {
  busy(other_, "other0000001", "写文档");
  busy(fake_, "fake00000002", "");
  busy(fake_, "fake00000001", "修复登录");
  fake_->SetLive("fake00000003", true);  // idle
  EXPECT_EQ(BusySessionTitles(state()), (std::vector<std::string>{"修复登录", "fake00000002", "写文档"}));

  site_.Use(state());
  Start();
  // Neither `wait` nor `force` is given, so three busy sessions are enough for a 409.
  Answer a = Call("POST", "/api/update", "{}");
  EXPECT_EQ(a.status, 409);
  // The same names appear twice: joined by "、" in the text for people, and as a list for the web
  // app. The one without a title stands as its id in both.
  EXPECT_EQ(a.body, R"({"error":"以下会话正在进行中，立即更新将中断当前回复：修复登录、fake00000002、写文档",)"
                    R"("busySessions":["修复登录","fake00000002","写文档"],"needForce":true})");
  EXPECT_EQ(json(State()), R"({"version":")" + std::string(kVersion) + R"("})") << "a refused request starts nothing";
  // Truth values are loose: 0 and "" ask for nothing either.
  EXPECT_EQ(Call("POST", "/api/update", Body({{"wait", 0}, {"force", ""}})).status, 409);
}

TEST_F(UpdateRoutesTest, WaitCancelThenForce) {
  busy(fake_, "fake00000001", "修复登录");
  site_.Publish("99.0.0");
  site_.Use(state());
  Start();
  // Capturing starts before the wait is asked for, so that the line logged by the later cancel
  // cannot be missed.
  testkit::LogCapture logs;

  Answer wait = Call("POST", "/api/update", Body({{"wait", true}}));
  ASSERT_EQ(wait.status, 200) << wait.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(wait.json(), "ok")));
  // The 200 only says that the request was taken; the phase is polled until the release is staged
  // and held back by the busy session.
  ASSERT_TRUE(phaseIs("waiting")) << json(State());
  // The whole text is compared, so an extra or missing member fails too. Progress 1 goes with the
  // waiting phase: what remains is the restart, held by the one session listed.
  EXPECT_EQ(json(State()), R"({"version":")" + std::string(kVersion) +
                               R"(","latest":"99.0.0","notes":[{"version":"99.0.0","notes":"第 99.0.0 版"}],)"
                               R"("phase":"waiting","step":"已就绪，等待当前会话结束后重启","progress":1,)"
                               R"("waitingSessions":["修复登录"]})");
  EXPECT_EQ(jsx::Str(jsx::Path(Overview(), {"update", "phase"})), "waiting");
  // Asking to wait again is no news.
  EXPECT_EQ(Call("POST", "/api/update", Body({{"wait", true}})).status, 200);

  // Cancelling drops `phase`, `step`, `progress` and `waitingSessions` but keeps `latest` and
  // `notes`, so the release is still on offer.
  Answer cancel = Call("POST", "/api/update/cancel", "{}");
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(json(jsx::Get(cancel.json(), "state")),
            R"({"version":")" + std::string(kVersion) +
                R"(","latest":"99.0.0","notes":[{"version":"99.0.0","notes":"第 99.0.0 版"}]})");
  // Polled, as the line need not be in the log yet when the cancel's reply arrives.
  EXPECT_TRUE(Eventually([&] {
    auto l = logs.lines();
    return std::find(l.begin(), l.end(), "更新：已取消等待重启") != l.end();
  }));
  // Two signs that nothing was installed: no program path reaches the restart channel within 100
  // ms, and the app folder has no `marker`, the file that holds "99.0.0" once the forced install
  // is done.
  EXPECT_EQ(state().updater->Restart().ReceiveFor(100ms), std::nullopt);
  EXPECT_FALSE(fs::exists(site_.App() + "/marker"));

  // Forced, the install goes through whatever the sessions do.
  Answer force = Call("POST", "/api/update", Body({{"force", true}}));
  // fake00000001 is still busy here; nothing in the test has ended it.
  ASSERT_EQ(force.status, 200) << force.body;
  // The channel delivers the path of the program to start next. Receiving it also orders the test:
  // the phase and the marker are read only after the install is through.
  EXPECT_EQ(state().updater->Restart().ReceiveFor(20s), site_.App() + "/bin/vesk");
  EXPECT_EQ(jsx::Str(jsx::Get(State(), "phase")), "restarting");
  EXPECT_EQ(testkit::ReadAll(site_.App() + "/marker"), "99.0.0");
  // What the cancelled wait had staged went with the next install.
  for (const auto& e : fs::directory_iterator(site_.App()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << e.path();
}

// No session is busy, so these 409s come from the version alone and carry no `needForce`.
TEST_F(UpdateRoutesTest, RefusedInstalls) {
  site_.Use(state());
  Start();
  // In the first case the body names 98.0.0 while the site offers 99.0.0: the reply carries the
  // new state, so that the caller can show the notes of what it would really get. In the second
  // the site offers the running version, which leaves nothing to install.
  struct Case {
    std::string name, published, body;
    std::string reply;  // the 409's body
  } cases[] = {
      {"an older offer asked for", "99.0.0", R"({"version":"98.0.0"})",
       R"({"error":"检测到更新版本，请查看更新说明后重试","state":{"version":")" + std::string(kVersion) +
           R"(","latest":"99.0.0","notes":[{"version":"99.0.0","notes":"第 99.0.0 版"}]}})"},
      {"nothing newer", std::string(kVersion), "{}", R"({"error":"已是最新版本"})"},
  };
  // Both cases run against one service in this order; the second `Publish` replaces the 99.0.0
  // offer of the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Publish(c.published);
    Answer a = Call("POST", "/api/update", c.body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, c.reply);
    // An absent phase reads as "", so this shows that the refusal started no install.
    EXPECT_EQ(jsx::Str(jsx::Get(State(), "phase")), "");
  }
}

TEST_F(UpdateRoutesTest, ACopyOutsideAnInstallation) {
  // The test program is no installed copy: the service's own options.
  Start();
  // One reason serves three routes: it is the `unable` member of the state reply and the error of
  // both the check (502) and the install (409).
  const std::string unable = "当前 vesk 不在 Vesk 应用里，请用 git 更新";
  EXPECT_EQ(Call("GET", "/api/update").body,
            R"({"state":{"version":")" + std::string(kVersion) + R"("},"unable":")" + unable + R"("})");
  Answer check = Call("POST", "/api/update/check", "{}");
  EXPECT_EQ(check.status, 502);
  EXPECT_EQ(check.error(), unable);
  // `force` overrides busy sessions only; it does not make a copy outside an installation
  // updatable.
  Answer install = Call("POST", "/api/update", Body({{"force", true}}));
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(install.error(), unable);
  EXPECT_TRUE(jsx::Get(Overview(), "update").IsAbsent());
}

TEST_F(UpdateRoutesTest, Checks) {
  update::Options offline = site_.Options(state());
  // The port is a free one with no server started on it, so the connection fails without leaving
  // this machine.
  offline.Site = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  // The options are altered after the site made them, hence `SetUpdater` here in place of
  // `site_.Use`.
  SetUpdater(state(), offline);
  Start();
  Answer unreachable = Call("POST", "/api/update/check", "{}");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.error(), "无法连接下载页，请检查网络后重试");
  // A failed check leaves no trace in the state, and a site out of reach is not a reason for
  // `unable`.
  EXPECT_EQ(Call("GET", "/api/update").body, R"({"state":{"version":")" + std::string(kVersion) + R"("}})");
}

TEST_F(UpdateRoutesTest, ACheckFindsTheRelease) {
  site_.Publish("99.0.0", {{"99.0.0", "新的"}, {"98.0.0", "旧的"}});
  site_.Use(state());
  Start();
  Answer a = Call("POST", "/api/update/check", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string want = R"({"version":")" + std::string(kVersion) +
                           R"(","latest":"99.0.0","notes":[{"version":"99.0.0","notes":"新的"},{"version":"98.0.0","notes":"旧的"}]})";
  EXPECT_EQ(json(jsx::Get(a.json(), "state")), want);
  EXPECT_TRUE(jsx::Get(a.json(), "cliUpdates").IsAbsent()) << "no agent program here";
  // Polled, because the overview may be rebuilt a little after the check has been answered.
  EXPECT_TRUE(Eventually([&] { return json(jsx::Get(Overview(), "update")) == want; }));
  // The release query (the check's, and the watcher's poll of the site at
  // start) names the version and this home's install id.
  const auto reqs = site_.Site().Requests();
  // Must stop the test here: `back()` on an empty list is undefined.
  ASSERT_FALSE(reqs.empty());
  const std::string prefix = "/releases/" + update::RunningTarget() + "/release.jws?id=";
  const std::string& target = reqs.back().target;
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  // The target reads prefix, 32 characters of id, then "&v=" and the version, so the fixed length
  // alone separates the id from what follows.
  const std::string id = target.substr(prefix.size(), 32);
  // `isxdigit` accepts A-F as well, so upper case is ruled out separately.
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << id;
  EXPECT_EQ(target.substr(prefix.size() + 32), "&v=" + std::string(kVersion));
}

// Counts the pokes of the change signal: each closes one generation.
struct PokeCounter {
  // A signal closes only once, so the counter hangs itself on the current generation and again on
  // the next one each time it fires.
  explicit PokeCounter(hooks::Tracker& t) : state(std::make_shared<Shared>(t)) { arm(state); }
  int Count() const { return state->n.load(); }

 private:
  // Held by shared pointer, because the registered callback can outlive the counter. The tracker
  // is only referenced and must outlive the callbacks.
  struct Shared {
    explicit Shared(hooks::Tracker& t) : tracker(t) {}
    hooks::Tracker& tracker;
    std::atomic<int> n{0};
  };
  // Runs once at construction and then from inside each callback; without the second call counting
  // would stop at 1.
  static void arm(const std::shared_ptr<Shared>& s) {
    s->tracker.Changed()->OnClose([s] {
      ++s->n;
      arm(s);
    });
  }
  std::shared_ptr<Shared> state;
};

// The overview's members, on a service not yet running (nothing else pokes).
TEST_F(UpdateRoutesTest, TheOverviewCarriesWhatIsShown) {
  // Marshals the overview straight from the state, since the service was never started and answers
  // no requests.
  auto frame = [&] { return jsx::Decode(MarshalOverview(state(), {})).value(); };
  site_.Use(state());
  // Having an updater is not enough for the member to appear; a release must have been found.
  EXPECT_TRUE(jsx::Get(frame(), "update").IsAbsent());
  EXPECT_TRUE(jsx::Get(frame(), "fernhopUpdate").IsAbsent());

  site_.Publish("99.0.0");
  PokeCounter pokes(*state().hooks);
  // The agents' program updater reports its first look on its own: let it.
  for (int seen = -1; seen != pokes.Count();) {
    // Ends after 300 ms without a new poke. `seen` starts at -1, so there is at least one pause:
    // with one poke during it, `seen` is 0 and the count 1, and a second pause follows.
    seen = pokes.Count();
    std::this_thread::sleep_for(300ms);
  }
  // Both numbers are taken after things went quiet, so the exact "+ 1" below belongs to this check
  // alone.
  const int before = pokes.Count();
  const uint64_t gen = state().cache.jsonGen.load();
  ASSERT_TRUE(state().updater->Check({}));
  EXPECT_EQ(pokes.Count(), before + 1);
  // The generation has to move with the poke, or a reader woken by it could be given the JSON
  // cached before the check.
  EXPECT_EQ(state().cache.jsonGen.load(), gen + 1);
  EXPECT_EQ(jsx::Str(jsx::Path(frame(), {"update", "latest"})), "99.0.0");

  // The sibling app only when its path is set.
  testkit::ScopedEnv app("VESK_FERNHOP_APP", "/opt/Fernhop.app");
  // The updater is built anew after the variable is set, which also forgets the 99.0.0 found
  // above.
  site_.Use(state());
  EXPECT_EQ(json(jsx::Get(frame(), "fernhopUpdate")), R"({"installed":""})");
  EXPECT_TRUE(jsx::Get(frame(), "update").IsAbsent()) << "a new manager knows no release yet";
}

}  // namespace
}  // namespace vesk::server
