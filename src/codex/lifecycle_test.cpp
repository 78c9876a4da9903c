/*
 * Runs the runtime against a scripted app-server process and checks what callers, sessions and
 * logs see when that process starts, fails, is killed, idles out or is shut down. The tests share
 * a fixture that collects log lines and change notices under one lock, while the fake records each
 * request it gets in a file that is read back as JSON. Starts and exits happen on other threads,
 * so the tests join their callers or wait with a time limit before they look at results. The later
 * tests compare the exact requests sent for threads, and feed notifications in by hand to reach
 * states that are hard to time.
 */
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "acpruntime/runtime.h"
#include "codex/runtime.h"
#include "codex/testing.h"

namespace vesk::codex {
namespace {

using scripted::FakeCodex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A runtime on the scripted app-server, with its log lines and changes.
struct LiveRuntime {
  FakeCodex fake;
  // The fake appends its requests here, one JSON object per line. Built from `fake`, which
  // therefore has to be declared before it.
  std::string calls = (fs::path(fake.tmp.path()) / "calls.log").string();
  Runtime rt;
  // Guards `logs` and `changes`, which the handlers fill from the runtime's threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  int changes = 0;

  explicit LiveRuntime(const std::string& mode = "ok") : fake(mode) {
    // Must be in place before `SetStartEnv`, which takes the map by value; a later change to
    // `extra` needs another call.
    fake.extra["FAKE_CODEX_CALLS"] = calls;
    rt.SetStartEnv(fake.extra);
    rt.SetLogger([this](std::string line) {
      std::lock_guard lk(mu);
      logs.push_back(std::move(line));
      cv.notify_all();
    });
    rt.SetChangeHandler([this] {
      std::lock_guard lk(mu);
      ++changes;
      cv.notify_all();
    });
  }
  // Throws when the start fails, which ends the test at once.
  std::shared_ptr<Client> client() { return rt.ensureClient(agent::Ctx::Background()).value(); }
  // Until the exit watch logged and announced its change.
  bool waitExitReported() {
    std::unique_lock lk(mu);
    // Waits for both, because the exit watch logs first and announces the change after it. The
    // change is announced only if at least one session was live.
    return cv.wait_for(lk, 20s, [&] { return !logs.empty() && changes > 0; });
  }
  // The params of every call of `method`, as we would write them.
  std::vector<std::string> paramsOf(std::string_view method) const {
    std::vector<std::string> out;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) {
      auto v = jsx::Decode(line).value();
      if (jsx::Str(jsx::Get(v, "method")) == method)
        out.push_back(jsx::Marshal(jsx::Get(v, "params")).value());
    }
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);)
      out.push_back(jsx::Str(jsx::Get(jsx::Decode(line).value(), "method")));
    return out;
  }
};

// An empty text stands for success, so a test can tell both outcomes from one string.
std::string failText(const CResult<std::shared_ptr<Client>>& r) {
  return r ? "" : ErrorStatus(r.error()).second;
}

TEST(SharedAppServer, ConcurrentCallersShareOneStart) {
  LiveRuntime live;
  constexpr int kCallers = 10;
  // Every slot starts as an error, so a caller that never stored its result fails the test.
  std::vector<CResult<std::shared_ptr<Client>>> got(kCallers, std::unexpected(ClientError(Error(Code::kUnknown, ""))));
  {
    // The threads join at the end of this block, so the results are read only after the last
    // caller has written its own.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] { got[i] = live.rt.ensureClient(agent::Ctx::Background()); });
  }
  ASSERT_TRUE(got[0].has_value()) << got[0].error().message();
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value());
    // The same object, not merely an equal one.
    EXPECT_EQ(r->get(), got[0]->get());
  }
  // One process and one handshake for ten callers: those that did not start it waited and took the
  // published client.
  EXPECT_EQ(live.fake.Runs().size(), 1u);
  auto methods = live.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 1);
}

TEST(SharedAppServer, FailedStartIsEachCallersOwn) {
  LiveRuntime live;
  fs::remove(live.fake.bin);
  // The program is missing both at its usual place and at the configured path. The cached lookup
  // has to be reset after each such change, or the old answer would be used.
  live.fake.env.Set("VESK_CODEX_BIN", (fs::path(live.fake.tmp.path()) / "missing").c_str());
  ResetBinCache();
  std::vector<std::string> texts(4);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, i] { texts[i] = failText(live.rt.ensureClient(agent::Ctx::Background())); });
  }
  // All four get the real reason: a waiter whose starter failed goes on to try a start itself, and
  // fails in the same way.
  for (const auto& t : texts) EXPECT_EQ(t, "这台电脑上没有安装 Codex CLI");
  // Nothing is left in flight: the program appearing is enough for the next call.
  fs::copy_file(scripted::kFake, live.fake.bin);
  fs::permissions(live.fake.bin, fs::perms::owner_all);
  live.fake.env.Set("VESK_CODEX_BIN", live.fake.bin.c_str());
  ResetBinCache();
  EXPECT_TRUE(live.rt.ensureClient(agent::Ctx::Background()).has_value());
}

TEST(SharedAppServer, KilledProcessStopsItsThreadsAndLogsOnce) {
  // In this mode the fake writes a long text to its standard error, which the log line has to cut
  // down.
  LiveRuntime live("noisy");
  auto c = live.client();
  // The test keeps its own pointers, so both sessions can still be examined after the runtime has
  // dropped them from its map.
  auto a = live.rt.openSession("thread-a", "/w");
  auto b = live.rt.openSession("thread-b", "/w");
  {
    std::lock_guard lk(a->mu);
    // Sets the state of a thread waiting on an approval, which the exit watch has to clear. `b`
    // stays untouched, to show that an unoccupied thread is marked stopped as well.
    a->status = "waiting";
    a->activeTurnID = "turn-1";
    a->waitingFor = "approval";
    a->pendingPerm = std::make_shared<PendingPerm>(PendingPerm{.Tool = "Bash", .Command = "ls"});
    a->queue.items.push_back(a->queue.newItem("later", {}));
  }
  const int pid = c->PID();
  // Checked before the kill, because a pid of 0 or below would signal a whole group of processes.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The watch clears the sessions before it logs, so after this wait their fields are final.
  ASSERT_TRUE(live.waitExitReported());

  EXPECT_FALSE(live.rt.Has("thread-a"));
  EXPECT_FALSE(live.rt.Has("thread-b"));
  for (const auto& st : {a, b}) {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->status, "idle");
    EXPECT_EQ(st->stopped, "Codex 进程已退出");
    EXPECT_TRUE(st->activeTurnID.empty());
    EXPECT_TRUE(st->waitingFor.empty());
    EXPECT_FALSE(st->pendingPerm);
  }
  EXPECT_EQ(a->queue.Len(), 1u);  // the queue outlives the process
  {
    std::lock_guard lk(live.mu);
    ASSERT_EQ(live.logs.size(), 1u);
    const std::string& line = live.logs[0];
    EXPECT_NE(line.find("Codex 共享进程异常断开（进程号 " + std::to_string(pid) + "，影响 2 个会话）"),
              std::string::npos)
        << line;
    // The summary is the tail's last 512 characters, quoted.
    const std::string want = "\"" + std::string(512 - 9, 'w') + " tail-end\"";
    // The match includes both quotes, so a summary one character longer or shorter would fail.
    EXPECT_TRUE(line.ends_with("标准错误摘要 " + want)) << line;
  }
  // The next caller starts a new process.
  auto next = live.client();
  // `c` is still held here, so the new client cannot happen to reuse its address.
  EXPECT_NE(next.get(), c.get());
  EXPECT_NE(next->PID(), pid);
  EXPECT_EQ(live.fake.Runs().size(), 2u);
}

TEST(SharedAppServer, IdleStopClosesSilently) {
  LiveRuntime live;
  // Set before the first client, since the grace is read when a stop is armed.
  live.rt.SetIdleStopGrace(50ms);
  // Opened before the client is asked for: with an empty session map, `ensureClient` would arm the
  // stop and the process could end after 50 ms.
  auto st = live.rt.openSession("thread-a", "/w");
  auto c = live.client();  // a live thread keeps it up: no stop armed
  live.rt.Disconnect(agent::Ctx::Background());
  EXPECT_FALSE(live.rt.Has("thread-a"));
  EXPECT_TRUE(c->Done().WaitFor(20s));
  auto methods = live.methods();
  // The disconnect told the app-server about the thread before it closed the connection.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "thread/unsubscribe"), methods.end());

  // With no live thread the new process is stopped after the grace.
  auto idle = live.client();
  EXPECT_NE(idle.get(), c.get());
  EXPECT_TRUE(idle->Done().WaitFor(20s));
  // The idle stop detaches the client before closing it, so the runtime has already forgotten it
  // when the process ends.
  EXPECT_EQ(live.rt.currentClient(), nullptr);
  std::lock_guard lk(live.mu);
  // Both processes ended on purpose, one by the disconnect and one by the idle stop, so the exit
  // watch stayed silent.
  EXPECT_TRUE(live.logs.empty());
  // Only an unexpected exit writes a reason into the session; a disconnect leaves it empty.
  EXPECT_EQ(st->stopped, "");
}

TEST(SharedAppServer, ShutdownRefusesLaterStarts) {
  LiveRuntime live;
  auto c = live.client();
  live.rt.Shutdown(agent::Ctx::Background());
  EXPECT_TRUE(c->Done().WaitFor(20s));
  // Refused by the closed flag before any start is tried, which is why the count of runs stays at
  // one.
  EXPECT_EQ(failText(live.rt.ensureClient(agent::Ctx::Background())), "Codex 运行时已关闭");
  EXPECT_EQ(live.fake.Runs().size(), 1u);
}

TEST(SharedAppServer, DisconnectDuringStartFailsEveryWaiter) {
  // In this mode the start does not finish by itself, so the callers stay inside `ensureClient`
  // until something cancels it.
  LiveRuntime live("hang");
  std::vector<std::string> texts(3);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i)
      callers.emplace_back([&, i] { texts[i] = failText(live.rt.ensureClient(agent::Ctx::Background())); });
    // Wait until the hanging start is under way.
    for (int i = 0; i < 2000 && live.fake.Runs().empty(); ++i) std::this_thread::sleep_for(5ms);
    // Called inside the block, because the threads join at its end and would otherwise wait for
    // the hanging start.
    live.rt.Disconnect(agent::Ctx::Background());
  }
  int detached = 0;
  for (const auto& t : texts) {
    // Nobody may come away with a client, whichever failure text they got.
    EXPECT_FALSE(t.empty());
    detached += t == "Codex 连接已取消";
  }
  // Of three callers one is the starter and two are waiters; the waiters see the raised generation
  // and report the detach.
  EXPECT_GE(detached, 2) << texts[0];  // the starter may see the start's own failure
  EXPECT_EQ(live.rt.currentClient(), nullptr);
}

TEST(SharedAppServer, CallerContextEndsWhileWaiting) {
  LiveRuntime live("hang");
  std::stop_source stop;
  // It has no deadline, so the stop request is the only thing that can end the call.
  agent::Ctx ctx{.stop = stop.get_token()};
  std::string text;
  std::jthread caller([&] {
    auto r = live.rt.ensureClient(ctx);
    text = r ? "" : r.error().message();
  });
  // Polls for up to 10 seconds, so that the stop arrives while the process is starting and not
  // before.
  for (int i = 0; i < 2000 && live.fake.Runs().empty(); ++i) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  // Joined before `text` is read, as the other thread writes it without a lock.
  caller.join();
  EXPECT_FALSE(text.empty());
  // A start whose caller has gone must not leave a client behind.
  EXPECT_EQ(live.rt.currentClient(), nullptr);
}

TEST(Threads, StartRequestShapes) {
  struct Case {
    const char* name;
    bool textOnly, skip, fast;
    // The whole request as text, so a missing, extra or reordered key fails the case.
    std::string want;
  } cases[] = {
      {"asks before acting", false, false, false,
       R"({"cwd":"/w","model":"m1","sandbox":"workspace-write","approvalPolicy":"on-request","threadSource":"user"})"},
      {"skips permissions, fast", false, true, true,
       R"({"cwd":"/w","model":"m1","serviceTier":"fast","sandbox":"danger-full-access","approvalPolicy":"never","threadSource":"user"})"},
      {"text-only whatever the flag", true, true, false,
       R"({"environments":[],"cwd":"/w","model":"m1","sandbox":"read-only","approvalPolicy":"never","ephemeral":true,"threadSource":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the recorded calls start empty and the fake's first thread
    // is "thr-1" each time.
    LiveRuntime live;
    std::unique_ptr<Runtime> textOnly;
    Runtime* rt = &live.rt;
    if (c.textOnly) {
      textOnly = NewTextOnlyRuntime(live.fake.tmp.path(), nullptr).value();
      // This runtime gets the same environment, so its calls land in the same file and
      // `live.paramsOf` can read them.
      textOnly->SetStartEnv(live.fake.extra);
      rt = textOnly.get();
    }
    // The effort is left empty and the text is only blanks: the first shows the default being read
    // back, the second a thread that starts without a turn.
    auto made = rt->Create(agent::Ctx::Background(), "/w", "m1", "", "  ", {}, c.skip, c.fast);
    ASSERT_FALSE(made.err) << made.err->message();
    EXPECT_EQ(made.id, "thr-1");
    EXPECT_EQ(live.paramsOf("thread/start"), std::vector<std::string>{c.want});
    // Blank text starts the thread and sends nothing.
    EXPECT_TRUE(live.paramsOf("turn/start").empty());
    auto [snap, ok] = rt->Snapshot("thr-1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(snap.Model, "m1");
    EXPECT_EQ(snap.Effort, "medium");  // read back
    EXPECT_EQ(snap.Fast, c.fast);
  }
}

TEST(Threads, TextOnlyHomeConfigAndLogin) {
  testkit::TempDir user, home;
  testkit::ScopedEnv env;
  // The user's home, from which the login is copied. It has to be set before the runtime is made,
  // because the copying happens there.
  env.Set("CODEX_HOME", user.path().c_str());
  { std::ofstream(fs::path(user.path()) / "auth.json") << R"({"token":"t"})"; }
  ASSERT_TRUE(NewTextOnlyRuntime(home.path(), nullptr).has_value());
  // Opened in binary mode, so that the line ends are compared as they were written.
  std::ifstream in(fs::path(home.path()) / "config.toml", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes,
            "web_search = \"disabled\"\n[features]\nshell_tool = false\nunified_exec = false\n"
            "apps = false\nplugins = false\nmulti_agent = false\n");
  EXPECT_EQ(bytes.size(), 124u);
  // Readable and writable by the owner alone; the mask leaves out the special bits.
  EXPECT_EQ(fs::status(fs::path(home.path()) / "config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream login(fs::path(home.path()) / "auth.json");
  std::string copied((std::istreambuf_iterator<char>(login)), {});
  EXPECT_EQ(copied, R"({"token":"t"})");
}

TEST(Threads, ResumeOnceThenCloseArmsIdleStop) {
  LiveRuntime live;
  // A slow answer keeps the first resume under way while the second caller comes in. The
  // environment is handed over again because the fixture already passed on an earlier copy.
  live.fake.extra["FAKE_CODEX_RESUME"] = "slow";
  live.rt.SetStartEnv(live.fake.extra);
  std::vector<CStatus> got(2);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&, i] {
        got[i] = live.rt.Resume(agent::Ctx::Background(), "thr-9", "/w", "", "", false);
      });
  }
  for (const auto& r : got) ASSERT_TRUE(r.has_value()) << r.error().message();
  auto resumes = live.paramsOf("thread/resume");
  // Both callers succeeded on one request: the second shared the first one's resume instead of
  // sending its own.
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0],
            R"({"threadId":"thr-9","cwd":"/w","sandbox":"workspace-write","approvalPolicy":"on-request",)"
            R"("excludeTurns":true,"config":{"shell_environment_policy":{"set":{"VESK_SESSION_ID":"thr-9"}}}})");
  auto [snap, ok] = live.rt.Snapshot("thr-9");
  ASSERT_TRUE(ok);
  // The resume named no model, so this one came from the app-server's answer.
  EXPECT_EQ(snap.Model, "gpt-fake");
  // Live already: nothing is sent.
  ASSERT_TRUE(live.rt.Resume(agent::Ctx::Background(), "thr-9", "/w", "", "", false));
  EXPECT_EQ(live.paramsOf("thread/resume").size(), 1u);

  // Taken before the close, because the runtime forgets the client once the idle stop fires.
  auto c = live.rt.currentClient();
  // Has to come before the close, which arms the stop with the grace valid at that moment.
  live.rt.SetIdleStopGrace(50ms);
  live.rt.Close("thr-9");
  EXPECT_FALSE(live.rt.Has("thr-9"));
  EXPECT_EQ(live.paramsOf("thread/unsubscribe"), std::vector<std::string>{R"({"threadId":"thr-9"})"});
  EXPECT_TRUE(c->Done().WaitFor(20s));  // the idle stop followed
}

// An approval asked for just before the turn ended leaves the thread idle,
// not waiting on an approval of a turn that is over.
TEST(SharedAppServer, ApprovalJustBeforeTheTurnEnds) {
  // In this mode the fake asks for an approval and then ends the turn right after it.
  LiveRuntime live("late-approval");
  auto made = live.rt.Create(agent::Ctx::Background().WithTimeout(10s), "/w", "", "", "hi", {}, false, false);
  ASSERT_FALSE(made.err) << made.err->message();
  std::unique_lock lk(live.mu);
  ASSERT_TRUE(live.cv.wait_for(lk, 10s, [&] {
    // The snapshot is taken without `live.mu`, which the change handler needs on the runtime's
    // threads, so the fixture's lock is never held while calling into the runtime.
    lk.unlock();
    bool ended = live.rt.Snapshot(made.id).first.Ended;
    lk.lock();
    return ended;
  }));
  // Released before the shutdown, during which the handlers may still need the lock.
  lk.unlock();
  auto snap = live.rt.Snapshot(made.id).first;
  // The late approval must not leave its mark: neither a waiting status nor a question to answer.
  EXPECT_EQ(snap.Status, "idle");
  EXPECT_FALSE(snap.Ask);
  live.rt.Shutdown(agent::Ctx::Background().WithTimeout(5s));
}

// A turn fails on the login after the user logged in again: the prompt is
// sent again by itself only when the turn ran no command, changed no file and
// called no tool; otherwise the thread says why it was not.
TEST(SharedAppServer, ResendAfterALoginChangeOnlyWhenNothingRan) {
  // The empty string is the turn that used no tool; the other two are kinds of item that may have
  // changed something already.
  for (const char* item : {"", "commandExecution", "fileChange"}) {
    SCOPED_TRACE(*item ? item : "no tool");
    LiveRuntime live;
    testkit::ScopedEnv env;
    env.Set("CODEX_HOME", live.fake.tmp.path().c_str());
    // Starts the process before the new login is written, so the login noted at the start differs
    // from the one on disk when the turn fails.
    ASSERT_TRUE(live.rt.ensureClient(agent::Ctx::Background()));
    auto st = live.rt.openSession("thr-1", "/w");
    {
      std::lock_guard lk(st->mu);
      st->status = "busy";
      // The same number as in `lastPrompt`, which marks the stored prompt as the one this turn is
      // answering.
      st->promptSeq = 1;
      st->lastPrompt = codexAuthPrompt{1, "做一件事", {}, false};
    }
    // Handed to the runtime directly, so the order of events is fixed and does not depend on the
    // process.
    live.rt.handleNotification("turn/started", R"({"threadId":"thr-1","turn":{"id":"t1"}})");
    if (*item)
      live.rt.handleNotification(
          "item/started",
          std::string(R"({"threadId":"thr-1","turnId":"t1","item":{"id":"i1","type":")") + item + R"("}})");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the failure is reported.
    std::ofstream(live.fake.tmp.path() + "/auth.json") << R"({"tokens":{"id_token":"new"}})";
    live.rt.handleNotification(
        "turn/completed",
        R"({"threadId":"thr-1","turn":{"id":"t1","status":"failed","error":{"message":"unexpected status 401 Unauthorized"}}})");
    const bool resend = !*item;
    // Each case waits for its own final log line. In the resend case that is the one for a failed
    // send, and the recorded turn/start below shows that the send was tried.
    const std::string done = resend ? "换号自动重试发送失败" : "换号后不自动重发";
    std::unique_lock lk(live.mu);
    ASSERT_TRUE(live.cv.wait_for(lk, 20s, [&] {
      return std::ranges::any_of(live.logs,
                                 [&](const std::string& l) { return l.find(done) != std::string::npos; });
    }));
    lk.unlock();
    // The thread is resumed once in all three cases, whether or not the prompt follows.
    EXPECT_EQ(live.paramsOf("thread/resume").size(), 1u);
    EXPECT_EQ(live.paramsOf("turn/start").size(), resend ? 1u : 0u);
    if (!resend) {
      // The thread itself carries the reason, so the user can see why the prompt was not repeated.
      EXPECT_EQ(live.rt.Snapshot("thr-1").first.Stopped, acpruntime::kNoResendAfterTools);
    }
    live.rt.Shutdown(agent::Ctx::Background().WithTimeout(5s));
  }
}

}  // namespace
}  // namespace vesk::codex
