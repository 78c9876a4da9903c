/*
 * Checks the runtime in two ways: some tests hand JSON frames and control requests straight to its
 * handlers on a session with an idle fake process, others start the fake through Create or
 * resumeWithAuthInherit. What a handler changed is read back through Snapshot, Stream and Quota,
 * or from the process record under its own lock. What the runtime sent is read from a log the fake
 * keeps of its standard input, which arrives late, so tests that expect a message usually poll for
 * it. The environment of started processes has to be set before Create or resume is called.
 */
#include "claude/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claude/proc.h"
#include "osutil/procgroup.h"
#include "sessions/list.h"
#include "claude/testing.h"
#include "testkit/testkit.h"

namespace vesk::claude {

// Drives the frame handlers of a runtime directly, on a session whose
// process is an idle fake.
class RuntimeTestPeer {
 public:
  // Puts the record into procs_ directly, so nothing is launched or initialised and the status
  // keeps its default. An entry already stored under the id is replaced.
  static std::shared_ptr<sessionProc> Add(Runtime& rt, const std::string& id, std::shared_ptr<Conn> conn) {
    auto p = std::make_shared<sessionProc>();
    p->id = id;
    p->conn = std::move(conn);
    p->changed = std::chrono::system_clock::now();
    std::lock_guard lk(rt.mu_);
    rt.procs_[id] = p;
    return p;
  }
  static std::shared_ptr<sessionProc> Get(Runtime& rt, const std::string& id) {
    std::lock_guard lk(rt.mu_);
    auto it = rt.procs_.find(id);
    return it == rt.procs_.end() ? nullptr : it->second;
  }
  // Returns void because gtest's fatal assertions need that. A line that doesn't decode ends only
  // this helper, and the calling test carries on with its next statement.
  static void Frame(Runtime& rt, const std::shared_ptr<sessionProc>& p, std::string_view line) {
    rawFrame f;
    ASSERT_TRUE(decodeFrame(line, f)) << line;
    rt.handleFrame(p, f);
  }
  // Takes the request body alone and passes the id beside it, so the envelope of a control frame
  // plays no part here.
  static void Request(Runtime& rt, const std::shared_ptr<sessionProc>& p, const std::string& id,
                      std::string_view request) {
    rt.handleControlRequest(p, id, jsx::Decode(request).value());
  }
};

namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using P = RuntimeTestPeer;
using ::testing::HasSubstr;

// Gives each test its own runtime, temporary folder and environment, with handlers that count
// changes and collect titles.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    env_.Set("VESK_CLAUDE_CMD", VESK_FAKE_CLAUDE);
    env_.Set("VESK_PROJECTS", (tmp_.path() + "/projects").c_str());
    rt_.SetChangeHandler([this] { ++changes_; });
    // Titles are kept as "id=title", which lets one comparison cover both arguments. The lock is
    // there because the runtime may call handlers from its own threads.
    rt_.SetTitleHandler([this](const std::string& id, const std::string& t) {
      std::lock_guard lk(mu_);
      titles_.push_back(id + "=" + t);
    });
  }
  // A session whose process is an idle fake that logs what it reads.
  std::shared_ptr<sessionProc> Idle(const std::string& id = "s-1") {
    // The log path goes in through these options because this process doesn't pass through the
    // runtime's launch environment. UseFake therefore has no effect on it.
    LaunchOptions o{.Program = VESK_FAKE_CLAUDE, .Env = {{"FAKE_CLAUDE_LOG", Log()}}};
    auto conn = StartConn(nullptr, nullptr, nullptr, o);
    EXPECT_TRUE(conn);
    return P::Add(rt_, id, *conn);
  }
  std::string Log() { return tmp_ / "stdin.log"; }
  // Reads the whole log again on each call. Lines that don't decode are left out, so a line the
  // fake has only half written isn't counted yet, and a log that doesn't exist gives an empty
  // list. Both make it usable inside Eventually.
  std::vector<jsx::Value> Written() {
    std::vector<jsx::Value> out;
    std::ifstream in(Log());
    std::string line;
    while (std::getline(in, line))
      if (auto v = jsx::Decode(line)) out.push_back(*v);
    return out;
  }
  // Applies to processes started after the call. The log entry is set last, so it overrides one
  // given by the test, and Written keeps working whatever the test passes.
  void UseFake(std::map<std::string, std::string> env) {
    env["FAKE_CLAUDE_LOG"] = Log();
    rt_.SetLaunchEnv(std::move(env));
  }
  std::string Script(std::string_view text) { return tmp_.Write("script.txt", text); }

  // Members are destroyed in reverse order, so the folder and the environment outlive rt_, whose
  // destructor closes the processes that still use them.
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  Runtime rt_;
  std::atomic<int> changes_{0};
  std::mutex mu_;
  std::vector<std::string> titles_;
};

// --- Pure conversions ---------------------------------------------------------------------

TEST(Conversions, CentsRoundHalfUpOnTheDecimalValue) {
  // Several of these values have no exact double: 0.145, 1.005 and 2.675 are stored slightly below
  // the half cent, so rounding the binary value would give 0.14, 1.00 and 2.67. The expected
  // results come from the decimal text.
  for (auto [in, want] : std::vector<std::pair<double, double>>{
           {0.123, 0.12}, {0.125, 0.13}, {0.145, 0.15}, {1.005, 1.01}, {2.675, 2.68}, {0.000416, 0}, {12.0, 12}}) {
    EXPECT_DOUBLE_EQ(roundCents(in), want) << in;
  }
}

TEST(Conversions, UsageLimitsAndResets) {
  struct Case {
    std::optional<double> u;
    const char* reset;
    std::optional<double> used;
    double resets;
  };
  // Utilisation up to 1 is a fraction (0.42 gives 42, 1 gives 100), while anything above is
  // already a percentage, so 1.5 gives 2 and not 150. Results are held to 0 to 100, as 150 and -3
  // show. A reset of 1700000000 is read as seconds and 1700000000000 as milliseconds, both giving
  // 1.7e12; null and "14 Nov 2023" give 0.
  for (const Case& c : {Case{0.42, "1700000000", 42, 1.7e12}, Case{1, "1700000000000", 100, 1.7e12},
                        Case{1.5, "null", 2, 0}, Case{150, R"("2023-11-14T22:13:20Z")", 100, 1.7e12},
                        Case{-3, R"("2023-11-14T22:13:20.250Z")", 0, 1.7e12 + 250},
                        Case{50, R"("14 Nov 2023")", 50, 0}, Case{std::nullopt, "1", std::nullopt, 0},
                        Case{std::nan(""), "1", std::nullopt, 0}}) {
    SCOPED_TRACE(c.reset);
    auto l = toUsageLimit(c.u, jsx::Decode(c.reset).value());
    // A missing or NaN utilisation yields no limit at all, even when the reset is readable.
    ASSERT_EQ(l.has_value(), c.used.has_value());
    if (!l) continue;
    EXPECT_EQ(l->Used, *c.used);
    EXPECT_EQ(l->Resets, c.resets);
  }
  auto raw = jsx::Decode(R"({"five_hour":{"utilization":0.3,"used_percentage":55,"resets_at":1700000000},
                             "seven_day":{"utilization":0.1}})")
                 .value();
  auto limits = limitsFromRaw(raw);
  ASSERT_TRUE(limits && limits->Five && limits->Seven);
  // The explicit percentage wins over the fraction beside it, which would have given 30.
  EXPECT_EQ(limits->Five->Used, 55);
  EXPECT_EQ(limits->Five->Resets, 1.7e12);
  EXPECT_EQ(limits->Seven->Used, 10);
  // An object without a known window gives none, not an empty Limits, so callers can tell "nothing
  // known" from "nothing used".
  EXPECT_FALSE(limitsFromRaw(jsx::Decode(R"({"other":{}})").value()));
  EXPECT_FALSE(limitsFromRaw({}));
}

TEST(Conversions, SnapUsageContextWindow) {
  Snap s{.Model = "claude-opus-4-1"};
  // The window size follows from the token count: 250000 can't fit in 200000, so the size becomes
  // 1000000 and the share 25 percent. Exactly 200000 still fits the smaller window and shows as
  // 100 percent.
  for (auto [tokens, size, used] : std::vector<std::tuple<double, double, double>>{
           {250000, 1000000, 25}, {150000, 200000, 75}, {200000, 200000, 100}}) {
    s.ContextTokens = tokens;
    auto u = s.Usage("", std::nullopt);
    ASSERT_TRUE(u && u->Context);
    EXPECT_EQ(u->Context->Size, size);
    EXPECT_EQ(u->Context->Used, used);
  }
  EXPECT_FALSE(Snap{}.Usage("", std::nullopt));
}

// --- Frames -----------------------------------------------------------------------------------

TEST_F(RuntimeTest, SystemFrames) {
  auto p = Idle();
  // Copies the fields while holding the process lock and releases it on return. It mustn't be held
  // across a Frame call, whose handlers need the same non-recursive mutex. The positions are 0
  // compacting, 1 compacted, 2 context tokens, 3 background tasks, 4 session crons and 5 running
  // agents.
  auto state = [&] {
    std::lock_guard lk(p->mu);
    return std::make_tuple(p->compacting, p->compacted, p->contextTokens, p->workInFlight.BackgroundTasks,
                           p->workInFlight.SessionCrons, p->runningAgents.size());
  };
  P::Frame(rt_, p, R"({"type":"system","subtype":"init","model":"m-1","permissionMode":"plan"})");
  EXPECT_EQ(rt_.Snapshot("s-1")->Model, "m-1");
  P::Frame(rt_, p, R"({"type":"system","subtype":"status","status":"compacting"})");
  EXPECT_TRUE(std::get<0>(state()));
  // Another status text doesn't end a compaction; the null status further down does.
  P::Frame(rt_, p, R"({"type":"system","subtype":"status","status":"running"})");
  EXPECT_TRUE(std::get<0>(state()));
  P::Frame(rt_, p, R"({"type":"system","subtype":"status","status":null})");
  EXPECT_FALSE(std::get<0>(state()));

  // A boundary while idle is shown; while busy an automatic one is not, and
  // a manual one (by its metadata) is.
  P::Frame(rt_, p, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"post_tokens":900}})");
  EXPECT_TRUE(std::get<1>(state()));
  // The size after compaction replaces the context count at once, without waiting for the next
  // assistant frame.
  EXPECT_EQ(std::get<2>(state()), 900);
  {
    std::lock_guard lk(p->mu);
    p->status = "busy";
  }
  // When both triggers are present the outer one decides, so this counts as automatic although its
  // metadata says manual. It has no post_tokens, which resets the context count to 0.
  P::Frame(rt_, p, R"({"type":"system","subtype":"compact_boundary","trigger":"auto","compact_metadata":{"trigger":"manual"}})");
  EXPECT_FALSE(std::get<1>(state()));
  EXPECT_EQ(std::get<2>(state()), 0);
  P::Frame(rt_, p, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual"}})");
  EXPECT_TRUE(std::get<1>(state()));
  P::Frame(rt_, p, R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto"}})");
  EXPECT_FALSE(std::get<1>(state()));

  P::Frame(rt_, p, R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_bash"})");
  P::Frame(rt_, p, R"({"type":"system","subtype":"task_started","task_id":"t2","task_type":"agent"})");
  // Both tasks are tracked as running agents, but only the local_bash one counts as background
  // work.
  EXPECT_EQ(std::get<3>(state()), 1);
  EXPECT_EQ(std::get<5>(state()), 2u);
  // The notification ends the task with the same id: t1 leaves both counts, and t2 stays among the
  // agents.
  P::Frame(rt_, p, R"({"type":"system","subtype":"task_notification","task_id":"t1","task_type":"local_bash"})");
  EXPECT_EQ(std::get<3>(state()), 0);
  EXPECT_EQ(std::get<5>(state()), 1u);

  // Of the three tasks, "done" isn't counted and the entry without a status is, which gives 2.
  P::Frame(rt_, p, R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"status":"running"},{"status":"done"},{}],"session_crons":2})");
  EXPECT_EQ(std::get<3>(state()), 2);
  EXPECT_EQ(std::get<4>(state()), 2);
  // Null means no information and keeps the count of 2, whereas the empty list in the next frame
  // is a real zero. That frame names no session_crons, so their count stays at 2.
  P::Frame(rt_, p, R"({"type":"system","subtype":"background_tasks_changed","tasks":null})");
  EXPECT_EQ(std::get<3>(state()), 2);
  P::Frame(rt_, p, R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})");
  EXPECT_EQ(std::get<3>(state()), 0);
  EXPECT_EQ(std::get<4>(state()), 2);
  P::Frame(rt_, p, R"({"type":"system","subtype":"background_tasks_changed","work_in_flight":{"background_tasks":4,"session_crons":0,"busy":true}})");
  // A complete work_in_flight record replaces all three fields, including the crons that the
  // earlier frames had kept.
  EXPECT_EQ(rt_.Snapshot("s-1")->WorkInFlight, (WorkInFlight{4, 0, true}));

  P::Frame(rt_, p, R"({"type":"system","subtype":"session_title_changed","title":"  新标题 "})");
  P::Frame(rt_, p, R"({"type":"system","subtype":"session_title_changed","title":"  "})");
  std::lock_guard lk(mu_);
  // The title reaches the handler trimmed, and the blank one doesn't reach it at all, so just one
  // entry is recorded.
  EXPECT_EQ(titles_, std::vector<std::string>{"s-1=新标题"});
}

TEST_F(RuntimeTest, AssistantAndResultFrames) {
  auto p = Idle();
  P::Frame(rt_, p, R"({"type":"assistant","uuid":"u-1","message":{"model":"m-a","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":1}}})");
  P::Frame(rt_, p, R"({"type":"assistant","message":{"model":"<synthetic>"}})");
  P::Frame(rt_, p, R"({"type":"assistant","parent_tool_use_id":"x","uuid":"u-sub","message":{"model":"m-sub"}})");
  Snap s = rt_.Snapshot("s-1").value();
  // The "<synthetic>" model doesn't replace the real one, and neither does the frame with a
  // parent_tool_use_id.
  EXPECT_EQ(s.Model, "m-a");
  // The context is the sum of new, cache-creation and cache-read input: 10 + 5 + 1 = 16.
  EXPECT_EQ(s.ContextTokens, 16);
  {
    std::lock_guard lk(p->mu);
    EXPECT_TRUE(p->emittedUUIDs.contains("u-1"));
    // Entries of a sub-agent aren't recorded among the session's own uuids.
    EXPECT_FALSE(p->emittedUUIDs.contains("u-sub"));
  }
  // The first text block is blank, so the error has to be found in the second.
  P::Frame(rt_, p, R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":" "},{"type":"text","text":"API Error: boom"}]}})");
  EXPECT_FALSE(rt_.Snapshot("s-1")->Stopped.empty());
  // Blank text is no sign that the turn recovered, so the stop reason stays. The tool use in the
  // next frame is real progress and clears it.
  P::Frame(rt_, p, R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})");
  EXPECT_FALSE(rt_.Snapshot("s-1")->Stopped.empty());
  P::Frame(rt_, p, R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})");
  EXPECT_EQ(rt_.Snapshot("s-1")->Stopped, "");

  {
    std::lock_guard lk(p->mu);
    p->status = "busy";
    p->interrupted = true;
  }
  // With an empty result text the stop reason is built from the errors list, joined by "; ". The
  // cost of 0.125 is shown as 0.13, and the interrupt mark is reset so that it can't leak into the
  // next turn.
  P::Frame(rt_, p, R"({"type":"result","is_error":true,"result":"","errors":["第一","第二"],"total_cost_usd":0.125})");
  s = rt_.Snapshot("s-1").value();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_TRUE(s.Ended);
  EXPECT_EQ(s.Stopped, "第一; 第二");
  EXPECT_DOUBLE_EQ(s.CostUSD, 0.13);
  {
    std::lock_guard lk(p->mu);
    EXPECT_FALSE(p->interrupted);
  }
  P::Frame(rt_, p, R"({"type":"result","result":"最终答案"})");
  // Nothing was streamed in this turn, so the text comes from the result frame.
  EXPECT_EQ(rt_.LastTurnText("s-1"), "最终答案");
}

// Messages sent during a turn wait in the queue, and each result frame releases exactly one of
// them, oldest first.
TEST_F(RuntimeTest, ResultSendsTheNextQueuedMessage) {
  auto p = Idle();
  {
    std::lock_guard lk(p->mu);
    p->status = "busy";
  }
  SendResult a = rt_.sendInternal(agent::Ctx::Background(), "s-1", false, "第一条", {}, {});
  SendResult b = rt_.sendInternal(agent::Ctx::Background(), "s-1", false, "第二条", {}, {});
  ASSERT_TRUE(a.queued && b.queued);
  EXPECT_NE(a.queueID, b.queueID);
  EXPECT_EQ(rt_.Snapshot("s-1")->QueueCount, 2);
  P::Frame(rt_, p, R"({"type":"result","result":"ok"})");
  ASSERT_TRUE(Eventually([&] { return Written().size() == 1; }));
  // Str renders a list holding one object the way JavaScript does, which shows that the content is
  // sent as a list of blocks and not as a bare string.
  EXPECT_EQ(jsx::Str(jsx::Path(Written()[0], {"message", "content"})), "[object Object]");
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Path(Written()[0], {"message", "content"}).AsList()->at(0), "text")), "第一条");
  Snap s = rt_.Snapshot("s-1").value();
  // Sending the queued message starts a new turn, so the session goes from the result straight
  // back to busy.
  EXPECT_EQ(s.Status, "busy");
  EXPECT_EQ(s.QueueCount, 1);
  // An interrupt ends the turn, not the queue: the next message still goes.
  {
    std::lock_guard lk(p->mu);
    p->interrupted = true;
  }
  P::Frame(rt_, p, R"({"type":"result","result":"ok"})");
  ASSERT_TRUE(Eventually([&] { return Written().size() == 2; }));
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Path(Written()[1], {"message", "content"}).AsList()->at(0), "text")), "第二条");
  EXPECT_EQ(rt_.Snapshot("s-1")->QueueCount, 0);
}

TEST_F(RuntimeTest, RateLimitFramesMergeIntoTheQuota) {
  auto p = Idle();
  P::Frame(rt_, p, R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","utilization":0.42,"resetsAt":1700000000}})");
  // A limit type that is neither the 5-hour nor the 7-day window is dropped. The "7d" frame after
  // it is merged in, leaving the 5-hour value from the first frame in place.
  P::Frame(rt_, p, R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"opus","utilization":0.9}})");
  P::Frame(rt_, p, R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"7d","utilization":12,"resetsAt":"2023-11-14T22:13:20Z"}})");
  auto q = rt_.Quota();
  ASSERT_TRUE(q && q->Five && q->Seven);
  EXPECT_EQ(q->Five->Used, 42);
  EXPECT_EQ(q->Seven->Used, 12);
  EXPECT_EQ(q->Seven->Resets, 1.7e12);
}

// --- The live stream --------------------------------------------------------------------------

std::string delta(std::string_view type, std::string_view key, std::string_view text) {
  return fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_delta","delta":{{"type":"{}","{}":"{}"}}}}}})",
                     type, key, text);
}
std::string start(std::string_view type, std::string_view name = {}) {
  return fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_start","content_block":{{"type":"{}","name":"{}"}}}}}})",
                     type, name);
}

TEST_F(RuntimeTest, StreamTextThinkingAndTool) {
  auto p = Idle();
  EXPECT_FALSE(rt_.Stream("s-1"));
  P::Frame(rt_, p, start("thinking"));
  P::Frame(rt_, p, delta("thinking_delta", "thinking", "想"));
  // Gives the thinking phase a measurable length. The lower bound checked below is 25 ms, a little
  // under this sleep, to allow for clock rounding.
  std::this_thread::sleep_for(30ms);
  P::Frame(rt_, p, start("text"));
  std::this_thread::sleep_for(30ms);
  P::Frame(rt_, p, delta("text_delta", "text", "你好"));
  auto s = rt_.Stream("s-1");
  ASSERT_TRUE(s);  // a delta while idle makes the session busy
  EXPECT_EQ(rt_.Snapshot("s-1")->Status, "busy");
  EXPECT_EQ(s->Text, "你好");
  EXPECT_EQ(s->Thought, "想");
  EXPECT_GT(s->ThoughtAt, 0);
  EXPECT_GE(s->ThoughtMs, 25);
  // Measured once, up to the first text: more text later does not grow it.
  const int64_t thought = s->ThoughtMs;
  std::this_thread::sleep_for(20ms);
  // Neither an empty text delta nor thinking that resumes after the first text extends the
  // measured time, though the later thinking is still appended to the thought.
  P::Frame(rt_, p, delta("text_delta", "text", ""));
  P::Frame(rt_, p, delta("thinking_delta", "thinking", "再想"));
  EXPECT_EQ(rt_.Stream("s-1")->ThoughtMs, thought);
  P::Frame(rt_, p, start("tool_use", "Bash"));
  // A tool start without a name leaves "Bash" in place.
  P::Frame(rt_, p, start("tool_use", ""));
  // Output of a sub-agent carries a parent id and must not mix into the session's own text.
  P::Frame(rt_, p, R"({"type":"stream_event","parent_tool_use_id":"sub","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"子"}}})");
  s = rt_.Stream("s-1");
  EXPECT_EQ(s->Tool, "Bash");
  EXPECT_EQ(s->Text, "你好");
  EXPECT_EQ(s->Thought, "想再想");
  EXPECT_EQ(rt_.LastTurnText("s-1"), "你好");

  // A permission request clears the stream, and a waiting session shows none.
  P::Request(rt_, p, "r-1", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}})");
  EXPECT_EQ(rt_.Snapshot("s-1")->Status, "waiting");
  EXPECT_FALSE(rt_.Stream("s-1"));
  // The turn's text is kept apart from the live stream, so it survives the clearing and goes away
  // only when asked for.
  EXPECT_EQ(rt_.LastTurnText("s-1"), "你好");
  rt_.ClearLastTurnText("s-1");
  EXPECT_EQ(rt_.LastTurnText("s-1"), "");
}

TEST_F(RuntimeTest, ClearFlushedStream) {
  auto p = Idle();
  struct Case {
    const char* flushed;
    bool force;
    bool textCleared, toolCleared;
  };
  // The streamed text is dropped once the flushed text covers it: longer text that starts with it
  // counts, and so does the same text with spaces around it, but a mere beginning of it doesn't.
  // The tool is cleared only with force, which needs no flushed text.
  for (const Case& c : {Case{"部分文本已经写入", false, true, false}, Case{"部分", false, false, false},
                        Case{" 部分文本 ", false, true, false}, Case{"", true, true, true}}) {
    SCOPED_TRACE(c.flushed);
    P::Frame(rt_, p, start("tool_use", "Read"));
    P::Frame(rt_, p, delta("text_delta", "text", "部分文本"));
    rt_.ClearFlushedStream("s-1", c.flushed, c.force);
    // Taken only after ClearFlushedStream has returned, because that call works on the same
    // record. Emptying both fields keeps one case from appending to the text of the last.
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->streamText.empty(), c.textCleared);
    EXPECT_EQ(p->streamTool.empty(), c.toolCleared);
    p->streamText.clear();
    p->streamTool.clear();
  }
}

TEST_F(RuntimeTest, StreamNotificationsAreThrottled) {
  std::atomic<int> streams{0};
  std::promise<std::chrono::steady_clock::time_point> first;
  std::atomic<bool> once{false};
  rt_.SetStreamHandler([&] {
    // A promise can be set only once and throws the second time, so the flag lets just the first
    // call through.
    if (!once.exchange(true)) first.set_value(std::chrono::steady_clock::now());
    ++streams;
  });
  auto p = Idle();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) P::Frame(rt_, p, delta("text_delta", "text", "x"));
  auto at = first.get_future().get();
  // Waits past the delay so that a second notification, if one were scheduled, would be counted.
  // The 20 deltas must end in a single call.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(streams.load(), 1);
  EXPECT_GE(at - t0, 30ms);
}

// Close takes the runtime's locks, so this works only because the stream handler is called with
// none held. A handler called under a lock would block here.
TEST_F(RuntimeTest, StreamHandlerMayCloseTheSession) {
  std::promise<void> closed;
  rt_.SetStreamHandler([&] {
    EXPECT_TRUE(rt_.Close("s-1"));
    closed.set_value();
  });
  auto p = Idle();
  P::Frame(rt_, p, delta("text_delta", "text", "x"));
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rt_.Has("s-1"));
}

// --- Permission requests -------------------------------------------------------------------

TEST_F(RuntimeTest, PendingRequestsAreShownInOrderAndAnsweredOnce) {
  auto p = Idle();
  P::Request(rt_, p, "r-1", R"({"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1","input":{"command":"a"}})");
  P::Request(rt_, p, "r-2", R"({"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":"t2",
                                "input":{"questions":[{"question":"Q","options":[{"label":"A"},{"label":"B"}]}]}})");
  Snap s = rt_.Snapshot("s-1").value();
  EXPECT_EQ(s.PendingCount, 2);
  EXPECT_EQ(s.WaitingFor, "permission");
  // With two requests waiting, the older one is shown, and the newer one must not replace it.
  EXPECT_EQ(s.Ask->Command, "a");
  EXPECT_EQ(rt_.sendInternal(agent::Ctx::Background(), "s-1", false, "hi", {}, {}).fail->Msg,
            "会话待确认，请先处理确认项");
  // The tool use id exists but belongs to a permission request, which can't be answered like a
  // question.
  EXPECT_EQ(rt_.Answer("s-1", "t1", jsx::Decode("[]").value())->Msg, "会话未在等待回答");

  // Allows r-1, the oldest. The session stays waiting because r-2 moves up, and what it waits for
  // changes from a permission to a question.
  ASSERT_FALSE(rt_.Key(agent::Ctx::Background(), "s-1", "y"));
  s = rt_.Snapshot("s-1").value();
  EXPECT_EQ(s.Status, "waiting");
  EXPECT_EQ(s.WaitingFor, "question");
  EXPECT_EQ(s.Ask->Tool, "AskUserQuestion");
  // A question needs a choice, so the allow key is refused and the request stays pending.
  EXPECT_EQ(rt_.Key(agent::Ctx::Background(), "s-1", "enter")->Msg, "请直接选择或输入答案后再提交");
  EXPECT_EQ(rt_.Key(agent::Ctx::Background(), "s-1", "x")->Code, 400);
  // An id that matches no pending request is refused and not applied to the question that happens
  // to be shown.
  EXPECT_EQ(rt_.Answer("s-1", "t9", jsx::Decode(R"([{"pick":1}])").value())->Msg, "这道题已经回答过或已取消");
  // Picks count from 0, so 1 selects the second option and the written answer is "B".
  ASSERT_FALSE(rt_.Answer("s-1", "t2", jsx::Decode(R"([{"pick":1}])").value()));
  s = rt_.Snapshot("s-1").value();
  EXPECT_EQ(s.Status, "busy");
  EXPECT_EQ(s.PendingCount, 0);
  EXPECT_FALSE(s.Ask);
  EXPECT_EQ(rt_.Key(agent::Ctx::Background(), "s-1", "enter")->Msg, "当前没有待处理的确认项");

  // Just two replies reach the process; the refused calls in between wrote nothing.
  ASSERT_TRUE(Eventually([&] { return Written().size() == 2; }));
  auto w = Written();
  EXPECT_EQ(jsx::Str(jsx::Path(w[0], {"response", "request_id"})), "r-1");
  EXPECT_EQ(jsx::Str(jsx::Path(w[0], {"response", "response", "behavior"})), "allow");
  EXPECT_EQ(jsx::Str(jsx::Path(w[1], {"response", "request_id"})), "r-2");
  EXPECT_EQ(jsx::Str(jsx::Path(w[1], {"response", "response", "updatedInput", "answers", "Q"})), "B");
}

TEST_F(RuntimeTest, CancelledRequestIsNoLongerAsked) {
  auto p = Idle();
  P::Request(rt_, p, "r-1", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"a"}})");
  P::Request(rt_, p, "r-2", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"b"}})");
  P::Frame(rt_, p, R"({"type":"control_cancel_request","request_id":"r-1"})");
  Snap s = rt_.Snapshot("s-1").value();
  EXPECT_EQ(s.PendingCount, 1);
  EXPECT_EQ(s.Ask->Command, "b");
  P::Frame(rt_, p, R"({"type":"control_cancel_request","request_id":"r-2"})");
  s = rt_.Snapshot("s-1").value();
  // Cancelling the last request doesn't end the turn, so the session returns to busy and not to
  // idle.
  EXPECT_EQ(s.Status, "busy");
  EXPECT_EQ(s.WaitingFor, "");
  EXPECT_FALSE(s.Ask);
}

// Every request gets a reply, even one that is unknown or unreadable, since the process would
// otherwise be left waiting for it.
TEST_F(RuntimeTest, OtherControlRequests) {
  auto p = Idle();
  P::Request(rt_, p, "r-1", R"({"subtype":"request_user_dialog"})");
  P::Request(rt_, p, "r-2", R"({"subtype":"mystery"})");
  P::Request(rt_, p, "r-3", R"({"nothing":1})");
  {
    std::lock_guard lk(p->mu);
    p->closing = true;
  }
  // Once the session is closing, a permission request is denied immediately with an interrupt and
  // never becomes pending.
  P::Request(rt_, p, "r-4", R"({"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t4"})");
  EXPECT_EQ(rt_.Snapshot("s-1")->PendingCount, 0);
  ASSERT_TRUE(Eventually([&] { return Written().size() == 4; }));
  std::vector<std::string> got;
  for (const jsx::Value& v : Written()) got.push_back(jsx::Marshal(jsx::Get(v, "response")).value());
  // Replies are compared as marshalled text, so the order of their members matters as well as the
  // values.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"subtype":"success","request_id":"r-1","response":{"action":"continue"}})",
                     R"({"subtype":"error","request_id":"r-2","error":"不支持的反向控制请求：mystery"})",
                     R"({"subtype":"error","request_id":"r-3","error":"无法解析控制请求"})",
                     R"({"subtype":"success","request_id":"r-4","response":{"behavior":"deny","message":"会话已关闭","interrupt":true,"toolUseID":"t4"}})"}));
}

// --- Starting and ending processes ----------------------------------------------------------

TEST_F(RuntimeTest, CreatePublishesAndReadsInitialize) {
  UseFake({});
  CreateResult r = rt_.Create(agent::Ctx::Background(), false, "", tmp_.path(), "标题", "", "", "", {}, true);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  // An empty id makes Create generate one, in the 36-character form of a UUID.
  EXPECT_THAT(r.id, ::testing::MatchesRegex("[0-9a-f-]{36}"));
  Snap s = rt_.Snapshot(r.id).value();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.Model, "fake-model");
  EXPECT_EQ(s.Effort, "low");
  EXPECT_GT(s.PID, 0);
  EXPECT_EQ(rt_.ownPIDs(), std::set<int>{s.PID});
  EXPECT_EQ(rt_.ReportedModels().size(), 1u);
  EXPECT_TRUE(rt_.CanSleep(r.id));
  auto w = Written();
  ASSERT_GE(w.size(), 4u);
  // Startup writes three messages before this one, so the title's rename request is the fourth.
  EXPECT_EQ(jsx::Str(jsx::Path(w[3], {"request", "subtype"})), "rename_session");
  EXPECT_EQ(jsx::Str(jsx::Path(w[3], {"request", "source"})), "host");
  ASSERT_TRUE(rt_.Close(r.id));
  EXPECT_FALSE(rt_.Has(r.id));
}

TEST_F(RuntimeTest, CreateRemembersTheChosenModelAndSendsTheFirstPrompt) {
  UseFake({});
  CreateResult r = rt_.Create(agent::Ctx::Background(), false, "s-p", tmp_.path(), "", "opus", "", "你好", {}, false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  auto prefs = rt_.SavedModelPrefs("s-p");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->model, "opus");
  EXPECT_EQ(prefs->effort, "low");  // what the process reports
  Snap s = rt_.Snapshot("s-p").value();
  // The first prompt is sent as part of Create, so the session is already in a turn when the call
  // returns.
  EXPECT_EQ(s.Status, "busy");
  ASSERT_TRUE(Eventually([&] { return Written().size() >= 4; }));
  // No title was given, so the fourth message is the prompt itself and not a rename.
  jsx::Value user = Written()[3];
  EXPECT_EQ(jsx::Str(jsx::Get(user, "type")), "user");
  EXPECT_THAT(jsx::Str(jsx::Get(user, "uuid")), ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_EQ(jsx::Marshal(jsx::Path(user, {"message"})).value(),
            R"({"role":"user","content":[{"type":"text","text":"你好"}]})");
}

TEST_F(RuntimeTest, ChildThatNeverAnswersInitialize) {
  UseFake({{"FAKE_CLAUDE_SILENT", "1"}, {"FAKE_CLAUDE_SCRIPT", Script("@start\n@stderr 凭据无效")}});
  // The fake never answers, so this deadline ends the wait. The failure then quotes what the
  // process wrote to stderr, and the session isn't published.
  auto ctx = agent::Ctx::Background().WithTimeout(400ms);
  CreateResult r = rt_.Create(ctx, false, "s-x", tmp_.path(), "", "", "", "", {}, false);
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(r.fail->Code, 500);
  EXPECT_EQ(r.fail->Msg, "Claude Code 初始化失败：凭据无效");
  EXPECT_FALSE(rt_.Has("s-x"));
}

TEST_F(RuntimeTest, ChildExitingMidTurnLeavesNoSession) {
  // The turn writes one delta, pauses for 50 ms and exits with code 3 without a result frame. The
  // pause leaves time to see the session busy.
  std::string turn = "@start\n---\n" + delta("text_delta", "text", "写到一半") + "\n@sleep 50\n@exit 3";
  UseFake({{"FAKE_CLAUDE_SCRIPT", Script(turn)}});
  CreateResult r = rt_.Create(agent::Ctx::Background(), false, "s-y", tmp_.path(), "", "", "", "开始", {}, false);
  ASSERT_FALSE(r.fail) << r.fail->Msg;
  EXPECT_EQ(rt_.Snapshot("s-y")->Status, "busy");
  ASSERT_TRUE(Eventually([&] { return !rt_.Has("s-y"); }));
  EXPECT_TRUE(rt_.Snapshots().empty());
  EXPECT_FALSE(rt_.Stream("s-y"));
  EXPECT_EQ(rt_.sendInternal(agent::Ctx::Background(), "s-y", false, "还在吗", {}, {}).fail->Msg, "会话未打开");
}

TEST_F(RuntimeTest, ConcurrentOpensStartOneProcess) {
  std::string starts = tmp_ / "starts";
  UseFake({{"FAKE_CLAUDE_STARTS", starts}});
  std::vector<std::future<agent::MaybeFail>> opens;
  // Four callers ask for one id at once. Whoever arrives during the start shares its result, and
  // whoever comes later finds the session live, so all succeed.
  for (int i = 0; i < 4; ++i) {
    opens.push_back(std::async(std::launch::async, [&] {
      return rt_.resumeWithAuthInherit(agent::Ctx::Background(), nullptr, false, "s-z", tmp_.path(), false, "", "",
                                       "");
    }));
  }
  for (auto& f : opens) EXPECT_FALSE(f.get());
  EXPECT_TRUE(rt_.Has("s-z"));
  std::string started = testkit::ReadAll(starts);
  // The fake adds a line to this file for each start, so one line break means one process.
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
  EXPECT_EQ(rt_.resumeWithAuthInherit(agent::Ctx::Background(), nullptr, false, " ", "", false, "", "", "")->Msg,
            "会话编号不能为空");
}

TEST_F(RuntimeTest, OldProcessExitingKeepsItsSuccessor) {
  UseFake({});
  ASSERT_FALSE(rt_.Create(agent::Ctx::Background(), false, "s-r", tmp_.path(), "", "", "", "", {}, false).fail);
  int first = rt_.Snapshot("s-r")->PID;
  // Creating an id that is already live replaces its process.
  ASSERT_FALSE(rt_.Create(agent::Ctx::Background(), false, "s-r", tmp_.path(), "", "", "", "", {}, false).fail);
  int second = rt_.Snapshot("s-r")->PID;
  EXPECT_NE(first, second);
  ASSERT_TRUE(Eventually([&] { return !osutil::ProcessAlive(first); }));
  // The end of the old process is handled a little after its pid disappears. The wait lets that
  // happen, to show that it doesn't remove the entry now held by the new process.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rt_.Has("s-r"));
  EXPECT_EQ(rt_.Snapshot("s-r")->PID, second);
}

TEST_F(RuntimeTest, ResumeFallsBackWhenTheSavedModelNoLongerStarts) {
  UseFake({{"FAKE_CLAUDE_REFUSE", "gone-model"}});
  std::vector<std::string> logged;
  rt_.SetLogger([&](const std::string& line) { logged.push_back(line); });
  rt_.RecordModelPrefs("s-m", "gone-model", "max");
  // The transcript's entries are known at once, so a replay is not news.
  std::string transcript = tmp_.Write("t.jsonl", R"({"type":"user","uuid":"u-old-1"}
{"type":"assistant","uuid":"u-old-2"}
{"type":"summary"}
)");
  // Model and effort are passed empty, so the saved "gone-model" and "max" are tried first. The
  // fake refuses that model, and the resume goes on without it.
  ASSERT_FALSE(rt_.resumeWithAuthInherit(agent::Ctx::Background(), nullptr, false, "s-m", tmp_.path(), false,
                                         transcript, "", ""));
  Snap s = rt_.Snapshot("s-m").value();
  EXPECT_EQ(s.Model, "fake-model");
  EXPECT_EQ(s.Effort, "low");
  EXPECT_EQ(logged, std::vector<std::string>{"Claude 会话 s-m 恢复目标模型/强度失败，已降级为当前可用配置"});
  // The saved preference is overwritten with what really runs, so the next resume doesn't try the
  // refused model again.
  EXPECT_EQ(rt_.SavedModelPrefs("s-m")->model, "fake-model");
  {
    auto p = P::Get(rt_, "s-m");
    std::lock_guard lk(p->mu);
    // The order follows the transcript, and the summary line, which has no uuid, adds nothing.
    EXPECT_EQ(p->emittedOrder, (std::deque<std::string>{"u-old-1", "u-old-2"}));
  }
  auto w = Written();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(jsx::Str(jsx::Path(w[0], {"request", "subtype"})), "initialize");
  // Resumed twice would be a second process: the session is live already.
  ASSERT_FALSE(rt_.resumeWithAuthInherit(agent::Ctx::Background(), nullptr, false, "s-m", tmp_.path(), false, "",
                                         "", ""));
  EXPECT_EQ(rt_.Snapshot("s-m")->PID, s.PID);
}

TEST_F(RuntimeTest, ShutdownClosesEverything) {
  UseFake({});
  for (const char* id : {"a-1", "a-2", "a-3"})
    ASSERT_FALSE(rt_.Create(agent::Ctx::Background(), false, id, tmp_.path(), "", "", "", "", {}, false).fail);
  // Collected before the shutdown, because afterwards the runtime no longer knows the pids.
  std::set<int> pids = rt_.ownPIDs();
  EXPECT_EQ(pids.size(), 3u);
  auto t0 = std::chrono::steady_clock::now();
  rt_.Shutdown(agent::Ctx::Background().WithTimeout(4s));
  // The limit lies below the context's 4 s, so passing means the processes really closed and the
  // deadline didn't merely run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // in parallel
  EXPECT_TRUE(rt_.Snapshots().empty());
  for (int pid : pids) EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(pid); }));
}

TEST_F(RuntimeTest, ModelPreferences) {
  sessions::List list(tmp_ / "sessions.json");
  ASSERT_TRUE(list.Update([](sessions::Entries& m) {
    m["s-1"].model = "from-list";
    return true;
  }));
  rt_.SetSessionListFunc([&] { return &list; });
  // Nothing has been recorded for s-1, so the answer comes from the session list.
  EXPECT_EQ(rt_.SavedModelPrefs("s-1")->model, "from-list");
  rt_.RecordModelPrefs("s-2", " default ", "high");
  // " default " is cleaned to an empty model, but the effort given with it is still stored.
  EXPECT_EQ(rt_.SavedModelPrefs("s-2")->model, "");
  EXPECT_EQ(rt_.SavedModelPrefs("s-2")->effort, "high");
  rt_.RecordModelPrefs("s-2", "opus", "");
  // Empty values don't erase stored ones: "<synthetic>" is cleaned to nothing and leaves "opus",
  // while "low" replaces the effort.
  rt_.RecordModelPrefs("s-2", "<synthetic>", "low");
  EXPECT_EQ(rt_.SavedModelPrefs("s-2")->model, "opus");
  EXPECT_EQ(rt_.SavedModelPrefs("s-2")->effort, "low");
  EXPECT_FALSE(rt_.SavedModelPrefs(""));
  EXPECT_EQ(cleanClaudeModelPref(" DEFAULT "), "");
}

}  // namespace
}  // namespace vesk::claude
