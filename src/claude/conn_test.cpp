/*
 * Runs the connection against a fake program that is started as a real child process and steered
 * through environment entries: a script of lines to write, a log of the input it got, a dump of
 * its arguments and variables. The fixture builds the launch options and reads those files back,
 * so the checks see what really crossed the process boundary. Callbacks run on the connection's
 * own threads, so their results reach the test through promises or a locked list of frames.
 * Effects inside the child show up later than the call that caused them and are polled for with
 * `Eventually`.
 */
#include "claude/conn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claude/env.h"
#include "osutil/procgroup.h"
#include "claude/testing.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using ::testing::HasSubstr;

// A test folder with the fake program's files, and the environment that
// keeps children off the login shell.
class FakeClaude : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("VESK_NO_LOGIN_ENV", "1"); }

  // Naming the program here keeps `Bin()` and its variables out of every test that uses these
  // options; only the environment differs between them.
  LaunchOptions Opts(std::map<std::string, std::string> env = {}) {
    LaunchOptions o;
    o.Program = VESK_FAKE_CLAUDE;
    o.Env = std::move(env);
    return o;
  }
  std::string Script(std::string_view text) { return tmp_.Write("script.txt", text); }
  // Returns the lines that begin with `prefix`, with the prefix cut off: "arg:-p" read with "arg:"
  // gives "-p", and an empty prefix gives every line. A file that does not exist yet gives an
  // empty list, so a caller can poll before the child has created it.
  std::vector<std::string> Lines(const std::string& path, std::string_view prefix) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }

  // Members are destroyed in reverse order, so `env_` goes before the folder that its variables
  // may point into.
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
};

// --- The program, its folders and its command line -----------------------------

TEST_F(FakeClaude, BinOverridesDecideAlone) {
  std::string file = tmp_.Write("bin/claude", "#!/bin/sh\n");
  ::chmod(file.c_str(), 0755);
  // A usable `claude` is on the search path throughout. The cases that want an empty result
  // therefore show that a bad override ends the lookup instead of falling through to a search.
  env_.Set("PATH", (tmp_.path() + "/bin").c_str());
  struct Case {
    const char* cmd;
    const char* bin;
    std::string want;
  };
  // A folder exists but is not a file, so naming it must give nothing.
  std::string dir = tmp_.path() + "/bin";
  for (const Case& c : {Case{file.c_str(), nullptr, file}, Case{dir.c_str(), nullptr, ""},
                        Case{"/nonexistent/claude", nullptr, ""}, Case{nullptr, file.c_str(), file},
                        Case{"  ", file.c_str(), file},     // blank: as if not set
                        Case{"", "/nonexistent/claude", ""}}) {
    // A null pointer cannot be formatted as a string, so a variable without a value is shown as a
    // dash.
    SCOPED_TRACE(fmt::format("{} {}", c.cmd ? c.cmd : "-", c.bin ? c.bin : "-"));
    testkit::ScopedEnv e;
    e.Set("VESK_CLAUDE_CMD", c.cmd);
    e.Set("VESK_CLAUDE_BIN", c.bin);
    EXPECT_EQ(Bin(), c.want);
  }
}

TEST_F(FakeClaude, FoldersAndMode) {
  // The default is built from the home folder, and each of the three variables below would take
  // precedence over it, so all four are pinned before the first check.
  env_.Set("HOME", tmp_.path().c_str());
  env_.Set("VESK_CLAUDE_CONFIG", nullptr);
  env_.Set("VESK_CLAUDE", nullptr);
  env_.Set("VESK_SESSIONS", nullptr);
  EXPECT_EQ(ConfigDir(), tmp_.path() + "/.claude");
  EXPECT_EQ(SessionsDir(), tmp_.path() + "/.claude/sessions");
  // The variables are added from the weakest to the strongest and earlier ones stay set, so each
  // check also proves which one wins. Surrounding blanks are trimmed: " /b " gives "/b".
  env_.Set("VESK_CLAUDE", " /b ");
  EXPECT_EQ(ConfigDir(), "/b");
  env_.Set("VESK_CLAUDE_CONFIG", "/a");
  EXPECT_EQ(ConfigDir(), "/a");
  EXPECT_EQ(SessionsDir(), "/a/sessions");
  env_.Set("VESK_SESSIONS", " /s ");
  EXPECT_EQ(SessionsDir(), "/s");

  struct Case {
    const char* var;
    const char* setting;
    const char* want;
  };
  // A variable that is set decides even when its value is unusable: "bogus" over "direct" gives an
  // empty mode. A blank one leaves the choice to the setting. Case and outer blanks do not matter,
  // so " Direct " gives "direct".
  for (const Case& c : {Case{nullptr, " Direct ", "direct"}, Case{nullptr, "fernhop", "fernhop"},
                        Case{nullptr, "other", ""}, Case{"FERNHOP", "direct", "fernhop"},
                        Case{"bogus", "direct", ""}, Case{"  ", "direct", "direct"}}) {
    testkit::ScopedEnv e;
    e.Set("VESK_CLAUDE_MODE", c.var);
    EXPECT_EQ(ResolveMode(c.setting), c.want) << (c.var ? c.var : "-") << " / " << c.setting;
  }
}

TEST_F(FakeClaude, NewUUIDIsVersion4) {
  std::string a = newUUID(), b = newUUID();
  EXPECT_NE(a, b);
  // The fixed 4 is the version digit. The class [89ab] covers the variant, whose top two bits are
  // 1 and 0: binary 1000 to 1011.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// What the child really receives for each launch option: its arguments
// after the program path, and the variables the launch adds.
TEST_F(FakeClaude, ArgvAndEnvironmentPerLaunchOption) {
  // The arguments shared by all launches, in order. The list ends with an option that still lacks
  // its value, so the first entry of each case's tail is the permission mode.
  const std::vector<std::string> head = {"-p",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--permission-prompts",
                                         "host",
                                         "--permission-prompt-tool",
                                         "stdio",
                                         "--include-partial-messages",
                                         "--forward-subagent-text",
                                         "--permission-mode"};
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    LaunchOptions o;
    Strings tail;                          // after the head
    std::map<std::string, std::string> env;  // present with these values
    Strings absent;                        // variables the child must not have
  };
  const std::string hint = kSkillHint;
  // In these cases the hint is passed only with a session id, and not for a text-only or ephemeral
  // launch. Resuming swaps `--session-id` for `--resume` and adds two variables, but a value given
  // by the caller stays: "1" is not replaced by "0". Designated initializers must follow the
  // member order of `LaunchOptions`.
  std::vector<Case> cases = {
      {"empty mode", {}, {"bypassPermissions"}, {}, {"VESK_SESSION_ID", "CLAUDE_CODE_RESUME_REASON"}},
      {"new session",
       {.SessionID = "s-1", .PermissionMode = "default", .Model = "opus", .Effort = "high"},
       {"default", "--session-id", "s-1", "--model", "opus", "--effort", "high", "--append-system-prompt", hint},
       {{"VESK_SESSION_ID", "s-1"}},
       {"MCP_CONNECTION_NONBLOCKING"}},
      {"resume at",
       {.SessionID = "s-2", .Resume = true, .ResumeAt = "u-9"},
       {"bypassPermissions", "--resume", "s-2", "--resume-session-at", "u-9", "--append-system-prompt", hint},
       {{"CLAUDE_CODE_RESUME_REASON", "user_resume"}, {"MCP_CONNECTION_NONBLOCKING", "0"}},
       {}},
      {"resume keeps given values",
       {.SessionID = "s-3", .Resume = true, .Env = {{"MCP_CONNECTION_NONBLOCKING", "1"}}},
       {"bypassPermissions", "--resume", "s-3", "--append-system-prompt", hint},
       {{"MCP_CONNECTION_NONBLOCKING", "1"}, {"CLAUDE_CODE_RESUME_REASON", "user_resume"}},
       {}},
      {"text only",
       {.TextOnly = true, .SessionID = "s-4"},
       {"bypassPermissions", "--session-id", "s-4", "--tools", "", "--strict-mcp-config", "--setting-sources", ""},
       {},
       {}},
      {"ephemeral probe",
       {.SessionID = "s-5", .PermissionMode = "default", .Ephemeral = true},
       {"default", "--session-id", "s-5", "--no-session-persistence"},
       {},
       {}},
      {"extra env wins", {.Env = {{"FOO", "bar"}}}, {"bypassPermissions"}, {{"FOO", "bar"}}, {}},
  };
  env_.Set("VESK_CLAUDE_CONFIG", "/cfg/claude");
  // `VESK_CLAUDE` names the folder for the service only.
  env_.Set("VESK_CLAUDE", "/not/passed");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own dump file; with a shared one, the wait below could be satisfied by the
    // lines of the case before.
    std::string dump = tmp_ / (std::string("dump-") + c.name);
    c.o.Program = VESK_FAKE_CLAUDE;
    c.o.Env["FAKE_CLAUDE_DUMP"] = dump;
    auto conn = StartConn(nullptr, nullptr, nullptr, c.o);
    ASSERT_TRUE(conn) << conn.error().message;
    // `StartConn` can return before the child has written anything, so the dump is polled for.
    ASSERT_TRUE(Eventually([&] { return !Lines(dump, "env:").empty(); }));
    (*conn)->Close();
    Strings want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Lines(dump, "arg:"), want);
    Strings env = Lines(dump, "env:");
    // Looks for the name together with its "=", so "FOO" does not match "FOOBAR=1". A missing
    // variable gives no value, which keeps it apart from one that is set but empty.
    auto value = [&](const std::string& k) -> std::optional<std::string> {
      for (const std::string& e : env)
        if (e.starts_with(k + "=")) return e.substr(k.size() + 1);
      return std::nullopt;
    };
    // The two folder variables hold different paths, so this match shows which of them reaches the
    // child.
    EXPECT_EQ(value("CLAUDE_CONFIG_DIR"), "/cfg/claude");
    for (const auto& [k, v] : c.env) EXPECT_EQ(value(k), v) << k;
    for (const std::string& k : c.absent) EXPECT_EQ(value(k), std::nullopt) << k;
  }
}

TEST_F(FakeClaude, StartWithoutProgram) {
  testkit::ScopedEnv e;
  // An override that names no file also rules out a search, so a program installed on the test
  // machine cannot be started by accident.
  e.Set("VESK_CLAUDE_CMD", "/nonexistent/claude");
  auto conn = StartConn(nullptr, nullptr, nullptr, LaunchOptions{});
  ASSERT_FALSE(conn);
  // The text says that the Claude Code executable was not found.
  EXPECT_EQ(conn.error().message, "未找到 Claude Code 可执行文件");
}

// --- Reading ------------------------------------------------------------------------

// Collects the frames a connection hands on, in order.
struct Frames {
  // Guards `got`, which the dispatcher thread fills while the test thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<rawFrame> got;
  Conn::EventFn Fn() {
    // The handler keeps a bare pointer to this object, which therefore has to outlive the delivery
    // of frames. Each frame is copied, so it can be examined after the handler has returned.
    return [this](const rawFrame& f) {
      std::lock_guard lk(mu);
      got.push_back(f);
      cv.notify_all();
    };
  }
  // Waits for at least `n` frames; those that came before the call count too. False when the time
  // runs out, so a caller that needs an exact number checks the size itself.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return got.size() >= n; });
  }
};

TEST_F(FakeClaude, LineCapKeepsExactlyThirtyTwoMebibytes) {
  // A line of exactly the cap decodes; one byte more is dropped, and the
  // next line is read in step.
  Frames frames;
  // Nine lines follow the start, and four become frames: the line at the cap, "a", the padded "b"
  // and "c". The line one byte over the cap, the array, the plain text and the broken object are
  // dropped. Doubled braces are the formatter's escape for single ones.
  std::string script = fmt::format(
      "@start\n@huge {}\n{{\"type\":\"a\"}}\n@huge {}\n   {{\"type\":\"b\"}}   \n[1,2]\nplain text\n{{bad\n"
      "{{\"type\":\"c\"}}",
      kLineCap, kLineCap + 1);
  auto conn = StartConn(frames.Fn(), nullptr, nullptr, Opts({{"FAKE_CLAUDE_SCRIPT", Script(script)}}));
  ASSERT_TRUE(conn);
  // Frames arrive in order and "c" is the script's last line, so once four are in, every line
  // before it has been dealt with.
  ASSERT_TRUE(frames.WaitFor(4));
  (*conn)->Close();
  std::lock_guard lk(frames.mu);
  ASSERT_EQ(frames.got.size(), 4u);
  EXPECT_EQ(frames.got[0].subtype, "huge");
  // The newline is not part of the cap: the text alone is 33554432 bytes long.
  EXPECT_EQ(frames.got[0].Raw.size(), kLineCap);
  EXPECT_EQ(frames.got[1].type, "a");
  EXPECT_EQ(frames.got[2].type, "b");
  EXPECT_EQ(frames.got[2].Raw, R"({"type":"b"})");
  EXPECT_EQ(frames.got[3].type, "c");
}

TEST(LineReader, LastLineWithoutNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = "one\ntwo-long-line\nlast";
  // These 22 bytes fit into the pipe's own buffer, so the write finishes before anyone reads.
  // Closing the write end then lets the reader meet the end of input instead of waiting for more.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  LineReader r(fds[0]);
  EXPECT_EQ(r.readLineLimited(100).bytes, "one");
  EXPECT_EQ(r.readLineLimited(3).bytes, "two");  // cut, the rest dropped
  // The previous call consumed "-long-line" and its newline, so this one starts at "last". With no
  // newline after it, the bytes and the end of input come back together.
  auto last = r.readLineLimited(100);
  EXPECT_EQ(last.bytes, "last");
  EXPECT_TRUE(last.eof);
  ::close(fds[0]);
}

// --- The control channel -----------------------------------------------------------------

TEST_F(FakeClaude, CallsAreNumberedAndAnswered) {
  std::string log = tmp_ / "stdin.log";
  auto conn = StartConn(nullptr, nullptr, nullptr, Opts({{"FAKE_CLAUDE_LOG", log}}));
  ASSERT_TRUE(conn);
  auto init = (*conn)->Call(agent::Ctx::Background(), "initialize");
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ(jsx::Str(jsx::Get(*init, "claude_code_version")), "0.0.0-fake");
  ASSERT_TRUE((*conn)->Call(agent::Ctx::Background(), "set_model", jsx::Obj({{"model", "m"}, {"subtype", "x"}})));
  (*conn)->Close();
  std::vector<std::string> lines = Lines(log, "");
  // Two calls give exactly two lines, so neither starting nor closing writes any of its own.
  ASSERT_EQ(lines.size(), 2u);
  auto first = jsx::Decode(lines[0]).value(), second = jsx::Decode(lines[1]).value();
  EXPECT_EQ(jsx::Str(jsx::Get(first, "request_id")), "vesk-1");
  EXPECT_EQ(jsx::Str(jsx::Get(second, "request_id")), "vesk-2");
  // The subtype argument wins over one in the payload.
  EXPECT_EQ(jsx::Str(jsx::Path(second, {"request", "subtype"})), "set_model");
  EXPECT_EQ(jsx::Str(jsx::Path(second, {"request", "model"})), "m");
}

TEST_F(FakeClaude, CallFailures) {
  // Silent: only what the script writes answers.
  std::string script =
      "@start\n@sleep 100\n"
      R"({"type":"control_response","response":{"subtype":"error","request_id":"vesk-1","error":""}})"
      "\n"
      R"({"type":"control_response","response":{"subtype":"error","request_id":"vesk-2","error":"坏了"}})"
      "\n"
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vesk-99"}})";
  auto conn = StartConn(nullptr, nullptr, nullptr,
                        Opts({{"FAKE_CLAUDE_SILENT", "1"}, {"FAKE_CLAUDE_SCRIPT", Script(script)}}));
  ASSERT_TRUE(conn);
  // The scripted replies name `vesk-1` and `vesk-2`, so this call has to take the first number.
  // The pause after it gives it time to do so before the second call starts.
  auto a = std::async(std::launch::async, [&] { return (*conn)->Call(agent::Ctx::Background(), "get_usage"); });
  std::this_thread::sleep_for(20ms);
  auto b = std::async(std::launch::async, [&] { return (*conn)->Call(agent::Ctx::Background(), "get_settings"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra);
  // An empty error text in the reply is replaced by a general one that names the subtype; the
  // second call shows that a given text is passed on unchanged.
  EXPECT_EQ(ra.error().message, "控制请求失败：get_usage");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message, "坏了");

  // No answer: the context's deadline; the late id is forgotten.
  auto t = (*conn)->Call(agent::Ctx::Background().WithTimeout(100ms), "initialize");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, Code::kTimeout);

  // Close while a call waits: the call fails with the closed text, and so
  // does every later call.
  auto c = std::async(std::launch::async, [&] { return (*conn)->Call(agent::Ctx::Background(), "interrupt"); });
  // Gives the call time to be sent and waiting, so that `Close` meets it in that state.
  std::this_thread::sleep_for(50ms);
  // `Close` may wait for the process to leave, so it runs on another thread while the test
  // collects the failed call.
  auto closer = std::async(std::launch::async, [&] { (*conn)->Close(); });
  auto rc = c.get();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message, "Claude Code 协议连接已关闭");
  (*conn)->Close();  // waits for the first, then does nothing
  closer.get();
  EXPECT_TRUE((*conn)->Done());
  auto late = (*conn)->Call(agent::Ctx::Background(), "interrupt");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Claude Code 协议连接已关闭");
}

TEST_F(FakeClaude, ControlResponseCompletesWhileDispatcherIsBusy) {
  // Frames may still be handed on after Close returns, so what the handler
  // touches is shared with it rather than living on this stack.
  struct Hold {
    std::promise<void> entered, release;
    // Made from `release`, so it must be declared after it: members are initialized in order of
    // declaration.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
  };
  auto h = std::make_shared<Hold>();
  auto onEvent = [h](const rawFrame&) {
    // Only the first frame blocks. Later ones return at once, which also matters because setting
    // the value of a promise twice throws.
    if (!h->first.exchange(false)) return;
    h->entered.set_value();
    h->released.wait();
  };
  auto conn = StartConn(onEvent, nullptr, nullptr,
                        Opts({{"FAKE_CLAUDE_SCRIPT", Script("@start\n{\"type\":\"assistant\"}\n{\"type\":\"x\"}")}}));
  ASSERT_TRUE(conn);
  h->entered.get_future().wait();
  // The dispatcher is held inside the first frame here. If replies queued behind frames, this call
  // would run into its 5 s deadline.
  auto r = (*conn)->Call(agent::Ctx::Background().WithTimeout(5s), "get_settings");
  EXPECT_TRUE(r) << r.error().message;
  // Lets the held handler return; until then the dispatcher thread is stuck in it.
  h->release.set_value();
  (*conn)->Close();
}

TEST_F(FakeClaude, RespondShapesAndRequestsRunBesideFrames) {
  std::string log = tmp_ / "stdin.log";
  std::promise<std::pair<std::string, std::string>> got;
  auto onRequest = [&](const std::string& id, const jsx::Value& req) {
    got.set_value({id, jsx::Str(jsx::Get(req, "subtype"))});
  };
  std::string script =
      "@start\n"
      R"({"type":"control_request","request_id":"r-1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})";
  auto conn = StartConn(nullptr, onRequest, nullptr, Opts({{"FAKE_CLAUDE_SCRIPT", Script(script)}, {"FAKE_CLAUDE_LOG", log}}));
  ASSERT_TRUE(conn);
  auto [id, sub] = got.get_future().get();
  EXPECT_EQ(id, "r-1");
  EXPECT_EQ(sub, "can_use_tool");
  ASSERT_TRUE((*conn)->Respond("r-1", true, {}, {}));
  // Only "r-1" was asked by the process: `Respond` does not require a matching request. This one
  // has no error text, so a default refusal is sent in its place.
  ASSERT_TRUE((*conn)->Respond("r-2", false, {}, {}));
  ASSERT_TRUE((*conn)->Respond("r-3", false, {}, "不行"));
  // `Respond` only queues the line, so the log is polled until the child has received all three.
  ASSERT_TRUE(Eventually([&] { return Lines(log, "").size() >= 3; }));
  (*conn)->Close();
  auto lines = Lines(log, "");
  // Whole lines are compared, so the order of the members counts as well. The missing response
  // value is sent as an empty object.
  EXPECT_EQ(lines[0], R"({"type":"control_response","response":{"subtype":"success","request_id":"r-1","response":{}}})");
  EXPECT_EQ(lines[1], R"({"type":"control_response","response":{"subtype":"error","request_id":"r-2","error":"宿主拒绝请求"}})");
  EXPECT_EQ(lines[2], R"({"type":"control_response","response":{"subtype":"error","request_id":"r-3","error":"不行"}})");
}

// --- Ending ---------------------------------------------------------------------------------

TEST_F(FakeClaude, ProcessDyingFailsCallsWithItsExitStatus) {
  std::promise<std::string> exited;
  std::string script = "@start\n@stderr 出错了\n@sleep 150\n@exit 3";
  auto conn = StartConn(nullptr, nullptr, [&](const std::string& err) { exited.set_value(err); },
                        Opts({{"FAKE_CLAUDE_SILENT", "1"}, {"FAKE_CLAUDE_SCRIPT", Script(script)}}));
  ASSERT_TRUE(conn);
  // The program is silent and its script holds no reply, so this call can end early only through
  // the death of the process.
  auto r = (*conn)->Call(agent::Ctx::Background(), "initialize");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 3");
  EXPECT_EQ(exited.get_future().get(), "exit status 3");
  EXPECT_EQ((*conn)->Stderr(), "出错了");
  // The exit status stays the reason for later calls, in place of the closed text that they get
  // after `Close`.
  auto late = (*conn)->Call(agent::Ctx::Background(), "initialize");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "exit status 3");
}

TEST_F(FakeClaude, CloseNeverWaitsBehindAStuckWrite) {
  // The program reads nothing: once the pipe is full every write blocks.
  auto conn = StartConn(nullptr, nullptr, nullptr, Opts({{"FAKE_CLAUDE_NOREAD", "1"}}));
  ASSERT_TRUE(conn);
  std::string big(256 * 1024, 'x');
  // Eight lines of 256 KiB make about 2 MiB: more than a pipe normally holds, so the writer gets
  // stuck, yet far below the 64 MiB queue cap, so every call is still accepted.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*conn)->writeJSON(jsx::Obj({{"type", "user"}, {"pad", big}})));
  int pid = (*conn)->PID();
  auto start = std::chrono::steady_clock::now();
  (*conn)->Close();
  // The bound leaves room for the 1.2 s in which the process may leave by itself, plus the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(pid); }));
  auto after = (*conn)->writeJSON(jsx::Obj({{"type", "user"}}));
  EXPECT_FALSE(after);
}

TEST_F(FakeClaude, LeftoverChildrenOfACrashedServiceEnd) {
  std::string record = tmp_ / "claude-children.json";
  // Has to come before the start, because the record read below must already hold this child.
  RecordChildrenIn(record);
  auto conn = StartConn(nullptr, nullptr, nullptr, Opts());
  ASSERT_TRUE(conn);
  int pid = (*conn)->PID();
  std::string saved = testkit::ReadAll(record);
  EXPECT_THAT(saved, HasSubstr(fmt::format("\"pid\":{}", pid)));
  RecordChildrenIn("");

  // A record of another process under a reused pid (wrong start time) is
  // left alone.
  std::string stale = tmp_.Write("stale.json", fmt::format(R"({{"children":[{{"pid":{},"start":1}}]}})", ::getpid()));
  // The stale record names the test process itself, so matching by pid alone would end the test
  // run. The start time 1 does not fit, and nothing is counted as ended.
  EXPECT_EQ(EndLeftoverChildren(stale), 0);

  // What a crashed service left: the group is ended and the record emptied.
  std::string left = tmp_.Write("left.json", saved);
  // `saved` was read while the child was running, so both its pid and its start time match and one
  // group is ended.
  EXPECT_EQ(EndLeftoverChildren(left), 1);
  EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(pid); }));
  // With the list emptied, another pass over the same file finds nothing to end.
  EXPECT_EQ(testkit::ReadAll(left), R"({"children":[]})");
  (*conn)->Close();
}

}  // namespace
}  // namespace vesk::claude
