#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "testkit/testkit.h"
#include "transcript/scan.h"
#include "transcript/testutil.h"
#include "transcript/waits.h"

namespace vesk::transcript {
namespace {

using std::chrono::seconds;
using testing::Q;
using testkit::TempDir;
using SysClock = std::chrono::system_clock;

// --- Claude Code ------------------------------------------------------------------------

std::string Cron(std::string_view id, std::string_view name, std::string_view input) {
  return testing::ToolUse(id, name, input);
}

TEST(ClaudeWaits, CronJobsAndLastTurn) {
  using testing::AssistantText;
  using testing::ToolResult;
  using testing::UserLine;
  struct Case {
    std::string name;
    std::string body;
    bool want;
  };
  const std::string create = Cron("t1", "CronCreate", R"({"cron":"* * * * *"})");
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"plain conversation", UserLine("hi") + AssistantText("hello"), false},
      {"recurring create survives a later request",
       UserLine("a") + create + ToolResult("t1", "Scheduled recurring job abc123") + UserLine("b"), true},
      {"non-recurring create waits only in its turn",
       UserLine("a") + Cron("t1", "CronCreate", R"({"recurring":false})"), true},
      {"non-recurring create after the turn ended",
       UserLine("a") + Cron("t1", "CronCreate", R"({"recurring":false})") + UserLine("b"), false},
      {"one-shot result", UserLine("a") + create + ToolResult("t1", "Created ONE-SHOT job j1") + UserLine("b"),
       false},
      {"failed create counts nowhere",
       UserLine("a") + create + ToolResult("t1", "bad", true), false},
      {"delete ends the job",
       UserLine("a") + create + ToolResult("t1", "Scheduled job job-42") + UserLine("b") +
           Cron("t2", "CronDelete", R"({"id":"job-42"})") + ToolResult("t2", "Deleted") + UserLine("c"),
       false},
      {"refused delete keeps the job",
       UserLine("a") + create + ToolResult("t1", "Scheduled job job-42") + UserLine("b") +
           Cron("t2", "CronDelete", R"({"id":"job-42"})") +
           ToolResult("t2", "Permission denied", true) + UserLine("c"),
       true},
      {"delete of an unknown id ends the oldest anonymous job",
       UserLine("a") + create + ToolResult("t1", "Scheduled it") + UserLine("b") +
           Cron("t2", "CronDelete", R"({"id":"zzz"})") + ToolResult("t2", "ok") + UserLine("c"),
       false},
      {"result far from its call",
       UserLine("a") + create + AssistantText("working") + AssistantText("still") +
           ToolResult("t1", "Scheduled recurring job abc123") + UserLine("b"),
       true},
      {"background bash in the last turn",
       UserLine("a") + testing::ToolUse("b1", "Bash", R"({"command":"serve","run_in_background":true})"),
       true},
      {"slash command does not end the turn",
       UserLine("a") + testing::ToolUse("m1", "Monitor", "{}") + UserLine("/compact"), true},
      {"typed request ends the turn",
       UserLine("a") + testing::ToolUse("m1", "Monitor", "{}") + UserLine("thanks"), false},
      {"sidechain create does not count in the main transcript",
       UserLine("a") +
           R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"tool_use","id":"t9","name":"CronCreate","input":{}}]}})"
           "\n" + UserLine("b"),
       false},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Write(fmt::format("c{}.jsonl", n++), c.body);
    EXPECT_EQ(Awaiting("claude", p), c.want);
    EXPECT_FALSE(Awaiting("codebuddy", p));
  }
}

TEST(ClaudeWaits, CronIDs) {
  EXPECT_EQ(extractClaudeCronID(jsx::Value(), R"(done {"jobId": "j-7"})"), "j-7");
  EXPECT_EQ(extractClaudeCronID(jsx::Value(), "Scheduled recurring job abc123."), "abc123");
  EXPECT_EQ(extractClaudeCronID(jsx::Value(), "created task for you"), "");
  EXPECT_EQ(extractClaudeCronID(jsx::Decode(R"({"task_id":" t1 "})").value(), "x"), "t1");
  EXPECT_EQ(trimTaskID(R"( "abc);" )"), "abc");
}

TEST(Waits, CacheIsBoundedAndReusesAnswers) {
  TempDir dir;
  const std::string p = dir.Write("a.jsonl", testing::UserLine("a") + testing::ToolUse("m", "Monitor", "{}"));
  EXPECT_TRUE(Awaiting("claude", p));
  // Same size and time: the cached answer, even with other bytes in place.
  const std::string same = testing::UserLine("a") + testing::ToolUse("m", "Monitox", "{}");
  Result<File> f = File::Open(p);
  struct timespec times[2];
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
  dir.Write("a.jsonl", same);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_TRUE(Awaiting("claude", p));
  for (int i = 0; waitCacheSize() < 512; ++i) Awaiting("claude", dir.Write(fmt::format("f{}", i), "x\n"));
  Awaiting("claude", dir.Write("last", "x\n"));
  EXPECT_EQ(waitCacheSize(), 1u);
  EXPECT_FALSE(Awaiting("claude", p));  // read again
}

// --- Antigravity ---------------------------------------------------------------------------

std::string Step(int index, std::string_view type, std::string_view extra = "",
                 std::string_view ts = "2025-03-01T10:00:00Z") {
  std::string s = fmt::format(R"({{"step_index":{},"type":{},"created_at":{})", index, Q(type), Q(ts));
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}\n";
}
std::string Planner(int index, std::string_view name, std::string_view args) {
  return Step(index, "PLANNER_RESPONSE",
              fmt::format(R"("status":"DONE","tool_calls":[{{"name":{},"args":{}}}])", Q(name), args));
}
std::string Result_(int index, std::string_view content, std::string_view status = "DONE",
                    std::string_view ts = "2025-03-01T10:00:05Z") {
  return Step(index, "GENERIC", fmt::format(R"("status":{},"content":{})", Q(status), Q(content)), ts);
}
std::string SysMsg(int index, std::string_view sender, std::string_view content) {
  return Step(index, "SYSTEM_MESSAGE",
              "\"content\":" + Q(fmt::format("[Message] sender={} at=x content={}\n</SYSTEM_MESSAGE>",
                                             sender, content)));
}

constexpr std::string_view kSubID = "11111111-2222-4333-8444-555555555555";

TEST(AgyWaits, OpenWaits) {
  struct Case {
    std::string name;
    std::string body;
    bool want;
  };
  const std::string conv = fmt::format(R"({{"conversationId":"{}"}})", kSubID);
  const std::vector<Case> cases = {
      {"nothing open", Step(0, "USER_INPUT") + Step(1, "PLANNER_RESPONSE"), false},
      {"command in flight at the end", Planner(1, "run_command", R"({"CommandLine":"make"})"), true},
      {"command without result, later step exists",
       Planner(1, "run_command", "{}") + Step(3, "PLANNER_RESPONSE"), false},
      {"background command",
       Planner(1, "run_command", "{}") + Result_(2, "Running in the background, task id: task-2"), true},
      {"background command exited",
       Planner(1, "run_command", "{}") + Result_(2, "running in the background; command exited with code 0"),
       false},
      {"daemon killed by id",
       Planner(1, "run_command", R"({"IsDaemon":true})") + Result_(2, "task id: d-1") +
           Planner(3, "manage_task", R"({"Action":"KILL","TaskId":"d-1"})") + Result_(4, "killed"),
       false},
      {"refused kill keeps the task",
       Planner(1, "run_command", R"({"IsDaemon":true})") + Result_(2, "task id: d-1") +
           Planner(3, "manage_task", R"({"Action":"kill","TaskId":"d-1"})") + Result_(4, "no", "CANCELED"),
       true},
      {"kill of an unknown id removes the first anonymous task",
       Planner(1, "run_command", R"({"IsDaemon":true})") + Result_(2, "started") +
           Planner(3, "manage_task", R"({"Action":"kill","TaskId":"zz"})") + Result_(4, "ok"),
       false},
      {"cron with two iterations ends after the second report",
       Planner(1, "schedule", R"({"CronExpression":"* * * * *","MaxIterations":2})") +
           Result_(2, "Scheduled cron-2") + SysMsg(3, "cron-2", "tick") + SysMsg(4, "cron-2", "tick"),
       false},
      {"cron after one report", 
       Planner(1, "schedule", R"({"CronExpression":"* * * * *","MaxIterations":2})") +
           Result_(2, "Scheduled cron-2") + SysMsg(3, "cron-2", "tick"),
       true},
      {"subagent waited for",
       Planner(1, "invoke_subagent", "{}") + Result_(2, conv) + Step(3, "PLANNER_RESPONSE"), true},
      {"subagent reported back",
       Planner(1, "invoke_subagent", "{}") + Result_(2, conv) + SysMsg(3, kSubID, "done"), false},
      {"subagent killed",
       Planner(1, "invoke_subagent", "{}") + Result_(2, conv) +
           Planner(3, "manage_subagents", R"({"Action":"kill_all"})") + Result_(4, "ok"),
       false},
      {"server restart ends everything",
       Planner(1, "run_command", R"({"IsDaemon":true})") + Result_(2, "started") +
           Step(3, "SYSTEM_MESSAGE", R"("content":"Tasks STOPPED due to server restart")"),
       false},
      {"rewind forgets the rewritten steps",
       Step(0, "USER_INPUT") + Planner(1, "run_command", R"({"IsDaemon":true})") + Result_(2, "started") +
           Step(1, "PLANNER_RESPONSE") ,
       false},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Write(fmt::format("a{}.jsonl", n++), c.body);
    EXPECT_EQ(Awaiting("agy", p), c.want);
  }
}

TEST(AgyWaits, TimersRunOutWithTheClock) {
  TempDir dir;
  // Two timers: the later end counts. Starts are the results' times.
  const std::string body =
      Planner(1, "schedule", R"({"DurationSeconds":300})") + Result_(2, "timer-2 set", "DONE", "2025-03-01T10:00:00Z") +
      Planner(3, "schedule", R"({"DurationSeconds":"600"})") + Result_(4, "timer-4 set", "DONE", "2025-03-01T10:00:00Z");
  const std::string p = dir.Write("t.jsonl", body);
  const SysClock::time_point start = SysClock::from_time_t(1740823200);  // 2025-03-01T10:00:00Z
  SysClock::time_point now = start + seconds(599);
  SetWaitClock([&] { return now; });
  EXPECT_TRUE(Awaiting("agy", p));
  now = start + seconds(600);
  EXPECT_FALSE(Awaiting("agy", p));  // cached state, evaluated again
  SetWaitClock(nullptr);

  Result<File> f = File::Open(p);
  WaitState w = scanAgyWaits(*f, static_cast<int64_t>(body.size()), SysClock::time_point{});
  EXPECT_FALSE(w.always);
  EXPECT_EQ(w.until, start + seconds(600));
}

TEST(AgyWaits, TimerConditions) {
  std::vector<AgyTask> tasks = {
      {.kind = AgyTaskKind::kTimer, .step = 2, .expiresAt = 1, .timerCond = "ANY"},
      {.kind = AgyTaskKind::kTimer, .step = 4, .expiresAt = 1, .timerCond = "never"},
  };
  tasks = applyAgySystemMessage(tasks, "someone", "hi");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].step, 4);
  tasks = applyAgySystemMessage(tasks, "task-4", "fired");
  EXPECT_TRUE(tasks.empty());

  EXPECT_TRUE(taskIDMatch("abc", fmt::format("{}/abc", kSubID)));
  EXPECT_FALSE(taskIDMatch("x/abc", "y/abc"));
  EXPECT_FALSE(taskIDMatch("", ""));
  EXPECT_EQ(extractStepIndex(R"({ "step_index" : 12,"x":1})"), 12);
  EXPECT_EQ(extractStepIndex(R"({"a":"\"step_index\":3"})"), std::nullopt);
  EXPECT_EQ(extractAgyTaskID(R"(started "task_id": "q-9")"), "q-9");
  EXPECT_EQ(extractAgyTaskID("launched timer-17."), "timer-17");
  std::vector<AgySysMessage> msgs = parseAgySystemMessages(
      "[Message] sender=a x content=one\nmore\n[Message] sender=b y content=two\n</SYSTEM_MESSAGE>tail");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].content, "one\nmore");
  EXPECT_EQ(msgs[1].sender, "b");
}

}  // namespace
}  // namespace vesk::transcript
