// The fast-model backend's own rules against a scripted driver: warm workers
// per business and their settings, one turn at a time, idle reclaim on a
// fake timer, lines while the reply streams, retries, resets, cancellation,
// the connection test and the catalog.
#include "server/computer/fast_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_provider.h"
#include "server/computer/fast_testing.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using computer::Scope;
using testing::FakeTimers;
using testing::FakeTurn;
using testing::FakeWorld;
using testing::Reply;

// Fixture for the tests below. Each test gets its own data home, scripted agent world, fake clock
// and driver counter. A test builds its backend as a local, so the backend is destroyed, with its
// workers and idle timers, before any member here goes away.
class FastBackendTest : public ::testing::Test {
 protected:
  // A test may call this more than once. Every backend it builds shares world_, so the log and the
  // queued turns carry over from one backend to the next.
  std::unique_ptr<subscriptionFastBackend> Make(FastProviders providers = {}) {
    return std::make_unique<subscriptionFastBackend>(FastBackendOptions{
        .home = home_.path(),
        .factory = testing::FakeFactory(world_, drivers_),
        .timer = timers_.fn(),
        .providers = std::move(providers)});
  }
  // Runs one turn through StreamTurn, which files it under the "computer" business. The agent name
  // is padded and capitalised on purpose, so every use also checks that " Claude " reaches the
  // same agent as "claude".
  Result<std::string> Turn(subscriptionFastBackend& b, std::string effort = "low", std::string model = "m1",
                           const subscriptionFastBackend::LineFn& onLine = nullptr, const Scope& scope = Scope()) {
    return b.StreamTurn(scope, {.Agent = " Claude ", .Model = model, .Effort = effort, .Prompt = "点击保存"}, onLine);
  }
  // Appends turns behind those already queued. The lock is needed because agent turns can run on
  // other threads.
  void Script(std::vector<FakeTurn> turns) {
    std::lock_guard lk(world_->mu);
    for (auto& t : turns) world_->turns.push_back(std::move(t));
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(world_->mu);
    return world_->log;
  }
  // Folder of the i-th recorded worker, counted from 0, or an empty string when fewer were
  // recorded.
  std::string Dir(size_t i) {
    std::lock_guard lk(world_->mu);
    return i < world_->dirs.size() ? world_->dirs[i] : std::string();
  }

  testkit::TempDir home_;
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  FakeTimers timers_;
  std::shared_ptr<std::atomic<int>> drivers_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(FastBackendTest, EqualSettingsShareOneSessionAndAnotherEffortRestarts) {
  auto b = Make();
  ASSERT_EQ(Turn(*b).value_or("?"), "OK");
  ASSERT_EQ(Turn(*b).value_or("?"), "OK");
  // The first prompt travels inside the create call, so two turns log one create and one send
  // rather than two sends.
  EXPECT_EQ(Log(), (std::vector<std::string>{"create 1 m1 low false parts=0", "send 1"}));
  const std::string first = Dir(0);
  EXPECT_TRUE(first.starts_with(home_.path() + "/computer-fast-ws/computer-")) << first;
  EXPECT_TRUE(std::filesystem::is_directory(first + "/work"));

  ASSERT_EQ(Turn(*b, "high").value_or("?"), "OK");
  // The order matters: the old worker is shut down before its replacement is created, and a
  // changed effort alone is enough to force that.
  EXPECT_EQ(Log(), (std::vector<std::string>{"create 1 m1 low false parts=0", "send 1", "shutdown 1",
                                             "create 2 m1 high false parts=0"}));
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST_F(FastBackendTest, AScreenshotIsASecondPart) {
  auto b = Make();
  ASSERT_TRUE(b->StreamTurn({}, {.Agent = "claude", .Prompt = "看图", .ImagePath = " /tmp/shot.png "}, nullptr));
  // The image turns the request into two parts, while a plain text turn logs parts=0. Model and
  // effort are empty here, which leaves three spaces in a row before "false".
  EXPECT_EQ(Log().at(0), "create 1   false parts=2");
}

// The two turns race for the single turn slot, and either may win. The scripts therefore have the
// same shape, and no check depends on which reply went to which business.
TEST_F(FastBackendTest, BusinessesKeepTheirOwnWorkersButNeverRunAtOnce) {
  auto b = Make();
  Script({{.streams = {"a", "a\n"}, .final = "a\n", .pollDelay = 30ms},
          {.streams = {"b", "b\n"}, .final = "b\n", .pollDelay = 30ms}});
  auto browser = std::async(std::launch::async, [&] {
    return b->StreamFastTurn({}, "browser", "claude", "m1", "low", false, "p", "", nullptr);
  });
  auto computerTurn = std::async(std::launch::async, [&] { return Turn(*b); });
  EXPECT_FALSE(browser.get().error);
  EXPECT_TRUE(computerTurn.get());
  // The 30 ms poll delay stretches both turns, so a missing turn lock would show up as two active
  // at once.
  EXPECT_EQ(world_->maxActive, 1);
  EXPECT_EQ(world_->count("create"), 2);
  EXPECT_EQ(world_->count("shutdown"), 0);
  // Each business finds its own worker again.
  EXPECT_FALSE(b->StreamFastTurn({}, "Browser", "claude", "m1", "low", false, "p", "", nullptr).error);
  EXPECT_TRUE(Turn(*b));
  EXPECT_EQ(world_->count("create"), 2);
  // Two creates from the first round and one send per business from the second. "Browser" finds
  // the worker started as "browser", so the business name is matched without regard to case.
  EXPECT_EQ(world_->count("send"), 2);
}

TEST_F(FastBackendTest, IdleWorkersGoAfterFiveMinutesOfNoTurn) {
  auto b = Make();
  ASSERT_TRUE(Turn(*b));
  timers_.Advance(4min + 59s);
  EXPECT_EQ(world_->count("shutdown"), 0);
  ASSERT_TRUE(Turn(*b));  // the same worker; the five minutes start again
  EXPECT_EQ(world_->count("send"), 1);
  // Clock at 5:00, when the first turn's timer falls due. The second turn at 4:59 made that timer
  // stale, so it must leave the worker alone.
  timers_.Advance(1s);
  EXPECT_EQ(world_->count("shutdown"), 0);
  // Clock at 9:58, one second short of five minutes after the second turn. The next step reaches
  // 9:59 and the worker goes.
  timers_.Advance(4min + 58s);
  EXPECT_EQ(world_->count("shutdown"), 0);
  timers_.Advance(1s);
  EXPECT_EQ(world_->count("shutdown"), 1);
  EXPECT_FALSE(std::filesystem::exists(Dir(0)));
  // Make sets no idleTTL, so each timer asked for must have the default length; a second turn
  // starts a full period, not the remainder of the old one.
  for (auto d : timers_.lengths) EXPECT_EQ(d, std::chrono::milliseconds(5min));
  ASSERT_TRUE(Turn(*b));
  EXPECT_EQ(world_->count("create"), 2);
}

TEST_F(FastBackendTest, LinesArriveWhileTheReplyStreams) {
  // Streams are growing snapshots of the whole reply, not pieces. In the first case "ab" and "cd"
  // complete while streaming and use up 7 characters, line ends included. The rest of the final
  // text, "ef\n\n  \ngh", then yields "ef" and "gh" with the blank pieces skipped. An empty line
  // completed during streaming is still delivered, as the second case shows.
  struct Case {
    std::string name;
    FakeTurn turn;
    // Makes the callback return false on its first line. Nothing further is delivered, not even
    // "2" from the same snapshot or the trailing "4", yet the turn succeeds with its full text.
    bool stopAtFirst = false;
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {"streamed lines, then the trailing ones of the final text",
       {.streams = {"ab", "ab\ncd", "ab\ncd\r\nef"}, .final = "ab\ncd\r\nef\n\n  \ngh"},
       false,
       {"ab", "cd", "ef", "gh"},
       "ab\ncd\r\nef\n\n  \ngh"},
      {"an empty line while streaming", {.streams = {"a\n\nb\n"}, .final = "a\n\nb\n"}, false, {"a", "", "b"}, "a\n\nb\n"},
      {"a stream that shrinks changes nothing",
       {.streams = {"x\ny", "x", "x\nyz\n"}, .final = "x\nyz\n"},
       false,
       {"x", "yz"},
       "x\nyz\n"},
      {"a callback that wants no more", {.streams = {"1\n2\n", "1\n2\n3\n"}, .final = "1\n2\n3\n4"}, true, {"1"},
       "1\n2\n3\n4"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case has no warm worker, so no case continues the session of the one
    // before.
    auto b = Make();
    Script({c.turn});
    std::vector<std::string> got;
    auto text = Turn(*b, "low", "m1", [&](std::string_view line) {
      got.emplace_back(line);
      return !c.stopAtFirst;
    });
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(FastBackendTest, FailedTurns) {
  struct Case {
    std::string name;
    std::vector<FakeTurn> turns;
    std::string error;
    // Workers started for the one call. Only the blank reply is tried again, on a second worker; a
    // stated reason or a lost connection fails at once.
    int creates;
  } cases[] = {
      {"white space only: one fresh retry, then no reply", {Reply("  \n"), Reply(" ")}, std::string(kFastNoReply), 2},
      {"stopped with a reason", {{.streams = {"半"}, .final = "半", .errorText = "额度已用完"}}, "额度已用完", 1},
      {"neither busy nor idle at the end", {{.streams = {"x"}, .final = "x", .endState = "waiting"}},
       std::string(kFastConnectionLost), 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // world_ outlives the backend of each case, so without this the counts below would include
    // earlier cases.
    world_->log.clear();
    auto b = Make();
    Script(c.turns);
    auto r = Turn(*b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(world_->count("create"), c.creates);
    // Counted while the backend still exists, so these shutdowns come from the failed turns and
    // not from the destructor.
    EXPECT_EQ(world_->count("shutdown"), c.creates);  // a failed turn's worker always goes
  }
}

TEST_F(FastBackendTest, BadRequests) {
  auto b = Make();
  // An agent name of blanks only counts as no agent at all.
  EXPECT_EQ(b->StreamFastTurn({}, "computer", " ", "", "", false, "p", "", nullptr).error->message, kFastNoAgent);
  EXPECT_EQ(b->StreamFastTurn({}, "Mail", "claude", "", "", false, "p", "", nullptr).error->message,
            "未知的快速模型业务：mail");
  EXPECT_EQ(b->StreamFastTurn({}, "probe", "gemini", "", "", false, "p", "", nullptr).error->message,
            "不支持的控屏快模型 Agent：gemini");
  // is_empty throws on a missing path, so the base folder itself must still be there.
  EXPECT_TRUE(std::filesystem::is_empty(b->BaseDir()));  // the refused worker's folder went
}

TEST_F(FastBackendTest, AResetDuringAStartDiscardsTheNewWorker) {
  auto b = Make();
  // The reset arrives from inside the agent's create call. This relies on the backend not holding
  // its state lock while it calls an agent; otherwise ResetHotSession would block on that lock.
  world_->onCreate = [&] { b->ResetHotSession(); };
  auto r = Turn(*b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFastConfigChanged);
  EXPECT_EQ(world_->count("shutdown"), 1);
  // Left in place, the hook would reset the next start as well and fail that turn too.
  world_->onCreate = nullptr;
  ASSERT_TRUE(Turn(*b));
  EXPECT_EQ(world_->count("create"), 2);
}

TEST_F(FastBackendTest, ACancelledCallerInterruptsTheAgent) {
  auto b = Make();
  Script({{.streams = {"思考中"}, .hang = true}});
  auto [scope, cancel] = Scope().WithCancel();
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = b->StreamFastTurn(scope, "computer", "claude", "m1", "low", false, "p", "", nullptr);
  // Joined before the first ASSERT, because an ASSERT returns early and destroying a joinable
  // thread ends the process.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(computer::IsCanceled(*r.error)) << r.error->message;
  // The text received before the cancel comes back together with the error.
  EXPECT_EQ(r.text, "思考中");
  EXPECT_EQ(world_->count("interrupt"), 1);
}

TEST_F(FastBackendTest, AQueuedCallerGivesUpAtItsOwnDeadline) {
  auto b = Make();
  Script({{.streams = {"..."}, .hang = true}});
  auto [longScope, cancelLong] = Scope().WithCancel();
  auto running = std::async(std::launch::async, [&, s = longScope] {
    return b->StreamFastTurn(s, "computer", "claude", "m1", "low", false, "do", "", nullptr);
  });
  // Waits up to 5 seconds for the first turn to reach its agent. Only then does it surely hold the
  // turn slot, so the connection test has to queue.
  for (int i = 0; i < 500 && world_->count("create") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(world_->count("create"), 1);
  computer::TimedScope test(Scope(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  computer::FastTestOutcome out = b->TestConnection(test, "claude", "m1", "low", false);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(computer::IsDeadlineExceeded(*out.error)) << out.error->message;
  EXPECT_LT(waited, 2s);
  // Time spent queueing counts as latency. The 200 ms deadline is checked with 10 ms of slack.
  EXPECT_GE(out.latencyMs, 190);
  // The scripted turn hangs until cancelled, so get() below would not return without this.
  cancelLong();
  EXPECT_TRUE(running.get().error);
}

TEST_F(FastBackendTest, ConnectionTestReplies) {
  std::string long60;
  for (int i = 0; i < 60; ++i) long60 += "测";
  std::string cut48;
  for (int i = 0; i < 48; ++i) cut48 += "测";
  auto b = Make();
  Script({Reply(" OK\n"), Reply(long60)});
  computer::FastTestOutcome ok = b->TestConnection({}, "claude", "m1", "low", false);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.reply, "OK");
  computer::FastTestOutcome cut = b->TestConnection({}, "claude", "m1", "low", false);
  // The cut is made by characters, not bytes: 60 characters of three UTF-8 bytes each become 48
  // whole ones plus the ellipsis.
  EXPECT_EQ(cut.reply, cut48 + "…");
  EXPECT_EQ(Log().at(0).substr(0, 8), "create 1");  // the probe has its own worker
}

TEST_F(FastBackendTest, FastModeIsCodexOnly) {
  auto b = Make();
  EXPECT_TRUE(b->SupportsFastMode("codex"));
  // The name is compared exactly here, unlike in a turn, which accepts " Claude ".
  EXPECT_FALSE(b->SupportsFastMode("Codex"));
  EXPECT_FALSE(b->SupportsFastMode("claude"));
}

TEST_F(FastBackendTest, LeftoverFoldersGoAtStart) {
  home_.Write("computer-fast-ws/computer-old/auth.json", "{}");
  auto b = Make();
  // The whole folder goes, not just its contents, and the constructor does not make it again.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/computer-fast-ws"));
}

TEST_F(FastBackendTest, CatalogOfTheRegisteredAgents) {
  auto claude = std::make_shared<fakes::FakeProvider>("claude", "Claude Code");
  claude->SetCard({.Name = "Claude Code", .Installed = true, .LoggedIn = true});
  claude->SetModels(commands::Models{
      .models = {{.value = "sonnet", .label = "Sonnet", .provider = "anthropic", .efforts = {"low", "high"}},
                 {.value = "opus", .label = "Opus", .hidden = true}},
      .efforts = {{.value = "low", .label = "Low"}, {.value = "max", .label = "Max", .hidden = true}}});
  auto codex = std::make_shared<fakes::FakeProvider>("codex", "Codex");
  codex->SetCard({.Installed = true, .LoggedIn = false});
  codex->SetModels(commands::Models{.models = {{.value = "terra"}}});
  // The lookup hands out raw pointers. The providers are declared before the backend, so they
  // outlive it.
  auto b = Make({.named = [&](std::string_view k) -> agent::Provider* {
                   if (k == "claude") return claude.get();
                   if (k == "codex") return codex.get();
                   return nullptr;
                 },
                 .disabled = [](std::string_view k) { return k == "codex"; }});
  auto cat = b->Catalog({});
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].Kind, "claude");
  EXPECT_TRUE(cat[0].Available);
  EXPECT_EQ(cat[0].Status, "已登录可用");
  ASSERT_EQ(cat[0].Models.size(), 2u);
  EXPECT_EQ(cat[0].Models[0].Efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(cat[0].Models[1].Hidden);
  // The hidden effort "max" is dropped, whereas the hidden model "opus" above stays in the list
  // with its flag set.
  ASSERT_EQ(cat[0].Efforts.size(), 1u);
  EXPECT_EQ(cat[1].Kind, "codex");
  EXPECT_TRUE(cat[1].Disabled);
  EXPECT_FALSE(cat[1].Available);
  EXPECT_EQ(cat[1].Status, "未接入");
  EXPECT_TRUE(cat[1].Models.empty());
  EXPECT_TRUE(cat[1].Installed);
  // A kind the user turned off is listed from its card alone; its models are not even asked for.
  EXPECT_EQ(codex->Count("Models"), 0u);
}

}  // namespace
}  // namespace vesk::server
