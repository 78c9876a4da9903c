// The fast model's drivers on the real agent programs: Claude Code against the
// loopback Messages API, Codex against the loopback Responses API, and the
// scripted Antigravity and WorkBuddy agents (on neither npm nor Debian). For
// each: two turns through the backend on one warm session, lines while the
// reply streams, and "busy" from the moment a turn was sent.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "server/computer/fast_backend.h"
#include "server/computer/fast_drivers.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "support/fake_responses.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMessagesAPI;
using testsupport::FakeReply;

// The callback hears lines without their newline, so the three newline-ended lines here must stay
// in step with the three entries of kLines.
constexpr std::string_view kReply = "click 保存\ntype hello\ndone\n";
const std::vector<std::string> kLines = {"click 保存", "type hello", "done"};

// What the callback heard, and when.
struct Heard {
  // Held while a line is added and while atFirst runs, so atFirst must not lock the same Heard.
  // The tests read lines without it, after the turn has returned.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function captures this, so the Heard must outlive the turn. It answers true for
  // every line and so never asks to stop early.
  subscriptionFastBackend::LineFn fn(std::function<void()> atFirst = nullptr) {
    return [this, atFirst](std::string_view line) {
      std::lock_guard lk(mu);
      if (lines.empty() && atFirst) atFirst();
      lines.emplace_back(line);
      return true;
    };
  }
};

// Polls every 20 ms until ok holds or the limit passes. The condition is tested before the clock,
// so it runs at least once even with a limit of zero.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives each test a temporary home, with HOME inside it too, so programs that follow these
// variables keep off the real user's settings. Derived fixtures call this SetUp first, then add
// their agent's program and variables.
class FastDriversE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_HOME", home_.c_str());
    env_.Set("HOME", (tmp_ / "user").c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    std::filesystem::create_directories(tmp_ / "user");
  }
  Result<std::string> Turn(subscriptionFastBackend& b, std::string_view kind, std::string_view prompt,
                           const subscriptionFastBackend::LineFn& onLine) {
    return b.StreamTurn({}, {.Agent = std::string(kind), .Prompt = std::string(prompt)}, onLine);
  }
  // A driver straight from the factory, in a worker folder of its own.
  std::unique_ptr<fastRuntimeDriver> Driver(std::string_view kind) {
    // The counter goes up before the name is built, so the first driver gets driver-1 and the
    // second driver-2.
    const std::string dir = tmp_.Path(fmt::format("driver-{}", ++drivers_));
    std::filesystem::create_directories(dir + "/work");
    auto d = defaultFastDriverFactory(kind, dir, [] {});
    EXPECT_TRUE(d) << d.error().message;
    // A gtest ASSERT cannot be used in a function that returns a value, so a failure is noted and
    // null returned for the caller to check.
    return d ? std::move(*d) : nullptr;
  }
  // Names the folder of the latest Driver call, so it must be read after that call and before the
  // next one.
  std::string Work() { return tmp_.Path(fmt::format("driver-{}", drivers_)) + "/work"; }

  testkit::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared above it.
  std::string home_ = tmp_.Path("home");
  testkit::ScopedEnv env_;
  int drivers_ = 0;
};

TEST_F(FastDriversE2E, FactoryRefusesOtherKinds) {
  auto d = defaultFastDriverFactory("gemini", tmp_.path(), [] {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "不支持的控屏快模型 Agent：gemini");
  EXPECT_TRUE(defaultFastDriverFactory("claude", "/nonexistent", [] {}));  // Claude Code keeps nothing there
}

class ClaudeFast : public FastDriversE2E {
 protected:
  void SetUp() override {
    FastDriversE2E::SetUp();
    const std::string bin = testsupport::AgentBin("claude");
    // A fatal failure in SetUp makes gtest skip the test body, so a missing program fails the test
    // without running it.
    ASSERT_FALSE(bin.empty()) << "Claude Code is not installed in " << testsupport::AgentCache();
    api_ = FakeMessagesAPI::Start().value();
    // Every request that carries the turn's marker belongs to the
    // conversation; the program's side requests get the default.
    api_->SetConversationTest([](const jsx::Value& body) {
      auto text = jsx::Marshal(jsx::Get(body, "messages"));
      // Both conditions must hold, so each prompt in these tests has to contain FASTTURN; without
      // it the request would get the default reply and leave the pushed one unused.
      return text && text->find("FASTTURN") != std::string::npos && jsx::Truthy(jsx::Get(body, "stream"));
    });
    const std::string config = tmp_ / "claude";
    std::filesystem::create_directories(config);
    // The program through a wrapper that notes its command line.
    log_ = tmp_ / "claude-argv.log";
    // Each start appends one line, since "$*" joins the arguments with spaces; the test below
    // counts processes by these lines. exec then replaces the shell, so the driver's pipes and
    // signals reach the program itself.
    const std::string wrapper = tmp_.Write("claude-wrapper.sh", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\nexec '{}' \"$@\"\n", log_, bin));
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    for (const auto& [k, v] : testsupport::ClaudeServiceEnv(api_->BaseURL(), config, wrapper)) env_.Set(k, v.c_str());
    env_.Set("VESK_PROJECTS", (config + "/projects").c_str());
  }
  std::unique_ptr<FakeMessagesAPI> api_;
  std::string log_;
};

// Two turns on one Claude Code process: the second request carries the
// first turn, and the lines reach the caller while the reply still streams.
TEST_F(ClaudeFast, TwoTurnsOnOneWarmSession) {
  std::atomic<int> deltas{0};
  api_->OnTextDelta([&](std::string_view) { ++deltas; });
  // Six chunks 60 ms apart spread the reply over about 300 ms, which leaves time for a line to
  // arrive before the last chunk.
  api_->Push({.blocks = {testsupport::Text(std::string(kReply))}, .chunks = 6, .gap = 60ms});
  api_->Push({.blocks = {testsupport::Text("ok\n")}});
  subscriptionFastBackend b({.home = home_});

  Heard first;
  // Stays -1 when no line is heard, so the check for more than zero deltas fails in that case as
  // well.
  int deltasAtFirstLine = -1;
  auto r1 = Turn(b, "claude", "FASTTURN 点击保存", first.fn([&] { deltasAtFirstLine = deltas.load(); }));
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(*r1, kReply);
  EXPECT_EQ(first.lines, kLines);
  EXPECT_GT(deltasAtFirstLine, 0);
  EXPECT_LT(deltasAtFirstLine, 6) << "the first line came only after the whole reply";

  Heard second;
  auto r2 = Turn(b, "claude", "FASTTURN 下一步", second.fn());
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(second.lines, std::vector<std::string>{"ok"});
  auto conv = api_->Conversation();
  ASSERT_EQ(conv.size(), 2u);
  const jsx::List* msgs = jsx::Get(conv[1].json, "messages").AsList();
  ASSERT_TRUE(msgs);
  // A continued session sends at least the first prompt, its reply and the second prompt, which
  // makes three. A new session would lack the first two. The check is a minimum because the
  // program may add messages of its own.
  EXPECT_GE(msgs->size(), 3u) << "the second turn started a new session";

  // One process, text-only, with a fresh id of the runtime's and the
  // permission mode "default".
  std::string argv = testkit::ReadAll(log_);
  std::vector<std::string> starts;
  // Walks the log line by line and keeps those with --input-format. The search runs on past the
  // line's end, so a hit counts only before nl; npos is larger than any nl and drops out too.
  // Other runs of the program are thus not taken for a session.
  for (size_t at = 0, nl; (nl = argv.find('\n', at)) != std::string::npos; at = nl + 1)
    if (argv.find("--input-format", at) < nl) starts.push_back(argv.substr(at, nl - at));
  ASSERT_EQ(starts.size(), 1u) << argv;
  EXPECT_NE(starts[0].find("--permission-mode default"), std::string::npos) << starts[0];
  EXPECT_EQ(starts[0].find("bypassPermissions"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("--tools"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("--no-session-persistence"), std::string::npos) << starts[0];
}

TEST_F(ClaudeFast, BusyFromCreateAndSendUntilTheTurnEnds) {
  api_->Push({.blocks = {testsupport::Text("a\nb\n")}, .chunks = 2, .hold = true});
  api_->Push({.blocks = {testsupport::Text("c\n")}, .chunks = 2, .hold = true});
  auto d = Driver("claude");
  ASSERT_TRUE(d);
  auto sid = d->Create(agent::Ctx{}.WithTimeout(60s), Work(), "", "", "FASTTURN 一", {}, false);
  ASSERT_TRUE(sid) << sid.error().message;
  // Read without waiting, so Create itself must have set the state. The held reply keeps the turn
  // from ending before this check.
  EXPECT_EQ(d->Status(*sid).state, "busy");
  // Released once the first delta shows, when the fake waits for it.
  ASSERT_TRUE(WaitFor([&] { return !d->StreamText(*sid).empty(); }, 60s));
  api_->Release();
  ASSERT_TRUE(WaitFor([&] { return d->Status(*sid).state == "idle"; }));
  EXPECT_EQ(d->LastTurnText(*sid), "a\nb\n");
  d->ClearLastTurnText(*sid);
  ASSERT_TRUE(d->Send(agent::Ctx{}.WithTimeout(60s), *sid, "FASTTURN 二", {}));
  // The session was idle just before, so Send must have switched it back to busy by the time it
  // returns.
  EXPECT_EQ(d->Status(*sid).state, "busy");
  ASSERT_TRUE(WaitFor([&] { return !d->StreamText(*sid).empty(); }, 60s));
  api_->Release();
  ASSERT_TRUE(WaitFor([&] { return d->Status(*sid).state == "idle"; }));

  // A second driver's session gets an id of its own.
  auto other = Driver("claude");
  // Pushed before Create, because Create already sends the first prompt.
  api_->Push({.blocks = {testsupport::Text("x")}});
  auto sid2 = other->Create(agent::Ctx{}.WithTimeout(60s), Work(), "", "", "FASTTURN 三", {}, false);
  ASSERT_TRUE(sid2) << sid2.error().message;
  EXPECT_NE(*sid2, *sid);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(sid2->size(), 36u);
  d->Shutdown(agent::Ctx{}.WithTimeout(5s));
  other->Shutdown(agent::Ctx{}.WithTimeout(5s));
}

class CodexFast : public FastDriversE2E {
 protected:
  void SetUp() override {
    FastDriversE2E::SetUp();
    const std::string bin = testsupport::AgentBin("codex");
    ASSERT_FALSE(bin.empty()) << "the Codex CLI is not installed: run scripts/setup.sh";
    api_ = testsupport::FakeResponsesAPI::Start().value();
    std::filesystem::create_directories(tmp_ / "codex-user");
    env_.Set("VESK_CODEX_BIN", bin.c_str());
    env_.Set("CODEX_HOME", (tmp_ / "codex-user").c_str());
    env_.Set(std::string(testsupport::kFakeCodexKeyEnv), "fake-key");
    // The worker's own Codex home has no model provider: the fake one comes
    // on the command line.
    jsx::List args;
    // Each -c is followed by one key=value setting whose value Codex reads as TOML, hence the
    // inner quotes around strings. With retries at 0 a failed request shows at once instead of
    // being sent again and using up the next pushed reply.
    for (std::string w : {"app-server", "--stdio", "-c", "thread_unload_delay_secs=0", "-c", "model=\"gpt-fake\"", "-c",
                          "model_provider=\"fake\"", "-c", "model_providers.fake.name=\"fake\"", "-c",
                          "model_providers.fake.wire_api=\"responses\"", "-c",
                          "model_providers.fake.request_max_retries=0", "-c", "model_providers.fake.stream_max_retries=0"})
      args.emplace_back(w);
    args.emplace_back("-c");
    // The address is known only once the fake has started, so this setting is built here and not
    // in the fixed list.
    args.emplace_back(fmt::format("model_providers.fake.base_url=\"{}\"", api_->BaseURL()));
    args.emplace_back("-c");
    args.emplace_back(fmt::format("model_providers.fake.env_key=\"{}\"", testsupport::kFakeCodexKeyEnv));
    // Passed as one serialized list, so quotes and spaces inside an argument survive in a single
    // variable.
    env_.Set("VESK_CODEX_ARGS", jsx::Marshal(jsx::Value(std::move(args))).value().c_str());
  }
  std::unique_ptr<testsupport::FakeResponsesAPI> api_;
};

TEST_F(CodexFast, TwoTurnsOnOneWarmThreadAndBusyFromSend) {
  api_->Push({.items = {testsupport::ResponsesText(std::string(kReply))}, .chunks = 6});
  api_->Push({.items = {testsupport::ResponsesText("ok\n")}});
  subscriptionFastBackend b({.home = home_});
  Heard first, second;
  auto r1 = Turn(b, "codex", "点击保存", first.fn());
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(first.lines, kLines);
  auto r2 = Turn(b, "codex", "下一步", second.fn());
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(second.lines, std::vector<std::string>{"ok"});
  auto conv = api_->Conversation();
  ASSERT_EQ(conv.size(), 2u);
  // The second request has to carry the first prompt, which a new thread would not know.
  EXPECT_NE(conv[1].body.find("点击保存"), std::string::npos) << "the second turn started a new thread";

  api_->Push({.items = {testsupport::ResponsesText("held\n")}, .hold = true});
  auto d = Driver("codex");
  ASSERT_TRUE(d);
  auto sid = d->Create(agent::Ctx{}.WithTimeout(60s), Work(), "", "", "一", {}, false);
  ASSERT_TRUE(sid) << sid.error().message;
  EXPECT_EQ(d->Status(*sid).state, "busy");
  // Waits until the request has reached the fake and its reply is held, so that Release has
  // something to let go.
  ASSERT_TRUE(api_->WaitHeld());
  api_->Release();
  ASSERT_TRUE(WaitFor([&] { return d->Status(*sid).state == "idle"; }));
  d->Shutdown(agent::Ctx{}.WithTimeout(5s));
}

// The scripted ACP agents: the prompt is the turn's script.
class ACPFast : public FastDriversE2E, public ::testing::WithParamInterface<std::string> {
 protected:
  // Sets up both agents whichever one the parameter names, so the test differs only in the kind it
  // passes on.
  void SetUp() override {
    FastDriversE2E::SetUp();
    env_.Set("VESK_AGY", VESK_FAKE_AGY);
    env_.Set("VESK_AGY_HOME", (tmp_ / "agy-user/antigravity-cli").c_str());
    env_.Set("VESK_CODEBUDDY_BIN", VESK_FAKE_CODEBUDDY);
    env_.Set("VESK_CODEBUDDY_HOME", (tmp_ / "codebuddy-user").c_str());
  }
};

TEST_P(ACPFast, TwoTurnsBusyRuleAndAnInterruptWithoutReason) {
  const std::string kind = GetParam();
  subscriptionFastBackend b({.home = home_});
  Heard first, second;
  // Steps are separated by semicolons, and a newline before one belongs to the text being said.
  // The pauses split the reply into three pieces, one for each expected line.
  auto r1 = Turn(b, kind, "say:click 保存\n;sleep:80;say:type hello\n;sleep:80;say:done\n", first.fn());
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(first.lines, kLines);
  auto r2 = Turn(b, kind, "say:ok\n", second.fn());
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(second.lines, std::vector<std::string>{"ok"});
  std::set<std::string> workers;
  for (const auto& e : std::filesystem::directory_iterator(b.BaseDir())) workers.insert(e.path().filename());
  // Two turns leave a single entry in the backend's folder, so the second turn reused the first
  // one's worker.
  EXPECT_EQ(workers.size(), 1u);

  auto d = Driver(kind);
  ASSERT_TRUE(d);
  // The script says x and then hangs, so the turn cannot finish by itself and only the interrupt
  // below can end it.
  auto sid = d->Create({}, Work(), "", "", "say:x;hang", {}, false);
  ASSERT_TRUE(sid) << sid.error().message;
  EXPECT_EQ(d->Status(*sid).state, "busy");
  d->Interrupt({}, *sid);
  // Waits for anything but busy, because an interrupted turn need not end as idle.
  ASSERT_TRUE(WaitFor([&] { return d->Status(*sid).state != "busy"; }));
  FastSessionStatus st = d->Status(*sid);
  // The agent gives no reason for the stop, so the status must carry the standard interruption
  // text.
  EXPECT_EQ(st.errorText, kFastReplyInterrupted) << st.state;
  d->Shutdown(agent::Ctx{}.WithTimeout(5s));
}

// Each value is the kind handed to the backend and to the driver factory, so the whole test runs
// once per agent.
INSTANTIATE_TEST_SUITE_P(Agents, ACPFast, ::testing::Values("agy", "codebuddy"));

}  // namespace
}  // namespace vesk::server
