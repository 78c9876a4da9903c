/*
 * Drives `Watcher` and `Lost` through hand-made snapshots of sessions and checks which events each
 * step returns, then checks the exact Chinese wording of the notification texts. Both classes
 * remember earlier steps, so the order of the calls inside a test is part of the test: most
 * expectations depend on the state the previous step left. Time is passed in as a value, so the
 * settling window is tested without sleeping. The text tests need no state and run mostly from
 * tables of transcript items.
 */
#include "alerts/alerts.h"

#include <gtest/gtest.h>

namespace vesk::alerts {
namespace {

using namespace std::chrono_literals;
using Clock = Watcher::Clock;

// Leaves `Ended`, `Compacted` and `Reported` false; a test that needs one sets it on the returned
// state.
State S(std::string id, std::string status, bool live = true) {
  return State{.Session = std::move(id), .Title = "T", .Status = std::move(status), .Live = live};
}

class WatcherTest : public ::testing::Test {
 protected:
  // The window is given explicitly, so the expected times below don't depend on the default.
  Watcher w{2s};
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  std::vector<Alert> at(Clock::duration d, std::vector<State> states) { return w.Step(states, t0 + d); }
};

// Session a carries `Ended` and is done at once. Session b only turns idle at 1 s, so it must stay
// idle until 3 s.
TEST_F(WatcherTest, DoneAtOnceWhenEndedElseAfterSettling) {
  EXPECT_TRUE(at(0s, {S("a", "busy"), S("b", "busy")}).empty());  // first sight
  State ended = S("a", "idle");
  ended.Ended = true;
  ended.Reported = true;
  auto got = at(1s, {ended, S("b", "idle")});
  ASSERT_EQ(got.size(), 1u);
  // `Reported` travels from the state into the alert.
  EXPECT_EQ(got[0], (Alert{"a", "T", "done", true}));
  EXPECT_TRUE(at(2500ms, {S("a", "idle"), S("b", "idle")}).empty());  // 1.5 s after b settled
  // Exactly 2 s after b went idle: the end of the window already counts.
  got = at(3s, {S("a", "idle"), S("b", "idle")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Session, "b");
  EXPECT_TRUE(at(10s, {S("a", "idle"), S("b", "idle")}).empty());  // once only
}

// Idle at 1 s would be due at 3 s. Turning busy at 2 s must drop that deadline, so the step at 5
// s, well past it, stays silent.
TEST_F(WatcherTest, BusyAgainInsideTheWindowGivesNothing) {
  at(0s, {S("a", "busy")});
  at(1s, {S("a", "idle")});
  at(2s, {S("a", "busy")});
  EXPECT_TRUE(at(5s, {S("a", "busy")}).empty());
}

// Compaction outranks `Ended`, and it uses up the change to idle instead of delaying it: the later
// plain idle state raises nothing either.
TEST_F(WatcherTest, CompactedIdleGivesNoDone) {
  at(0s, {S("a", "busy")});
  State compacted = S("a", "idle");
  compacted.Compacted = true;
  compacted.Ended = true;
  EXPECT_TRUE(at(1s, {compacted}).empty());
  EXPECT_TRUE(at(10s, {S("a", "idle")}).empty());
}

// "waiting" is raised on the change into that status, not for as long as it lasts. A session
// missing from one step is forgotten, so its return counts as a first sight.
TEST_F(WatcherTest, WaitingOnceAndFreshStarts) {
  at(0s, {S("a", "busy")});
  auto got = at(1s, {S("a", "waiting")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "waiting");
  EXPECT_TRUE(at(2s, {S("a", "waiting")}).empty());
  EXPECT_TRUE(at(3s, {}).empty());                    // gone for a step
  EXPECT_TRUE(at(4s, {S("a", "waiting")}).empty());   // back: its first step gives nothing
  EXPECT_TRUE(at(5s, {S("a", "waiting", false), S("", "waiting")}).empty());
  EXPECT_EQ(at(6s, {S("a", "waiting")}).size(), 1u);  // not live counted as no status
}

// Busy and waiting sessions count as work, idle ones don't. The titles come out as A, B although
// the session ids would give B, A, so the sort is by title.
TEST(LostTest, FernhopGoneListsTitlesSorted) {
  Lost l;
  State b = S("s1", "busy");
  b.Title = "B";
  State a = S("s2", "waiting");
  a.Title = "A";
  EXPECT_TRUE(l.Step(true, {b, a, S("s3", "idle")}).empty());
  auto got = l.Step(false, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (agent::Gone{"", "Fernhop 已退出", "2 个进行中的会话被中断：「A」、「B」"}));
  EXPECT_EQ(l.Step(true, {}), std::vector<agent::Gone>{});  // nothing was working
  EXPECT_EQ(l.Step(false, {}).size(), 1u);                   // the host went again
}

// Work vanishes either by missing from the list (s1) or by no longer being live (s3). Turning idle
// (s2) is a normal end. The closing empty step shows that nothing is reported twice.
TEST(LostTest, VanishedWorkIsReported) {
  Lost l;
  State noTitle = S("s1", "busy");
  noTitle.Title = "";
  EXPECT_TRUE(l.Step(true, {noTitle, S("s2", "busy"), S("s3", "waiting")}).empty());
  auto got = l.Step(true, {S("s2", "idle"), S("s3", "waiting", false)});
  // Sorted here so that the test doesn't fix the order of the returned entries.
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.Session < y.Session; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (agent::Gone{"s1", "会话", "会话在进行中被中断"}));
  EXPECT_EQ(got[1].Session, "s3");
  EXPECT_TRUE(l.Step(true, {}).empty());
}

// The host going away is reported even when no session was working, with a general body instead of
// a list of titles.
TEST(LostTest, EmptyWorkingSetWhenTheHostGoes) {
  Lost l;
  l.Step(true, {});
  auto got = l.Step(false, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Body, "会话已断开");
}

// The item's `Tool` field holds the id of the call and `Name` the tool's name. `input` has to be
// valid JSON, since the decoded value is taken unchecked.
transcript::Item Tool(std::string id, std::string name, std::string_view input) {
  transcript::Item it;
  it.Kind = "tool";
  it.Tool = std::move(id);
  it.Name = std::move(name);
  it.Input = jsx::Decode(input).value();
  return it;
}
transcript::Item Row(std::string kind, std::string text, bool error = false) {
  transcript::Item it;
  it.Kind = std::move(kind);
  it.Text = std::move(text);
  if (error) it.Error = true;
  return it;
}

// A call is pending until a result with the same id follows. The wording depends on the tool: a
// question loses its closing "？", a command keeps the indentation of its first non-blank line, and
// a path is cut at "/" only, so one with backslashes stays whole.
TEST(AlertTextTest, PendingQuestions) {
  transcript::Item answered = Tool("t0", "Bash", R"({"command":"ls"})");
  transcript::Item result;
  result.Kind = "result";
  result.Tool = "t0";
  struct {
    const char* name;
    std::vector<transcript::Item> items;
    const char* want;
  } cases[] = {
      {"question", {Tool("t1", "AskUserQuestion", R"({"questions":[{"question":"用哪个？"}]})")}, "待回答：用哪个"},
      {"no questions", {Tool("t1", "AskUserQuestion", "{}")}, "待回答："},
      {"plan", {Tool("t1", "ExitPlanMode", "{}")}, "待确认：计划"},
      {"bash first non-blank line", {Tool("t1", "Bash", R"({"command":"\n  \n  make test\nrm x"})")},
       "待确认：执行命令   make test"},
      {"write shows the last slash element", {Tool("t1", "Write", R"({"file_path":"C:\\work\\a.txt"})")},
       "待确认：写入文件 C:\\work\\a.txt"},
      {"edit path", {Tool("t1", "Edit", R"({"file_path":"/src/a/b.cpp"})")}, "待确认：编辑文件 b.cpp"},
      {"notebook", {Tool("t1", "NotebookEdit", R"({"notebook_path":"/n/x.ipynb"})")}, "待确认：编辑文件 x.ipynb"},
      {"fetch url", {Tool("t1", "WebFetch", R"({"url":"https://x.y"})")}, "待确认：读取网页 https://x.y"},
      {"unknown tool", {Tool("t1", "Mystery", "{}")}, "待确认：Mystery"},
      {"answered call", {answered, result}, ""},
      {"last unanswered", {Tool("t1", "Bash", R"({"command":"a"})"), answered, result}, "待确认：执行命令 a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pendingQuestion(c.items), c.want);
  }
}

// Shows the order of sources: a pending call in the items beats the dialog, the dialog beats the
// hook question, and a bare "待确认" is left when all are empty. The dialog gets the prefix added,
// while the hook question arrives with it.
TEST(AlertTextTest, WaitingBodies) {
  EXPECT_EQ(AlertText("waiting", "", {Tool("t", "ExitPlanMode", "{}")}, "d", "h"), (Text{"会话", "待确认：计划"}));
  EXPECT_EQ(AlertText("waiting", "x", {}, "选项", "h").Body, "待确认：选项");
  EXPECT_EQ(AlertText("waiting", "x", {}, "", "待确认：执行命令 ls").Body, "待确认：执行命令 ls");
  EXPECT_EQ(AlertText("waiting", "x", {}, "", "").Body, "待确认");
}

TEST(AlertTextTest, DoneBodies) {
  // Has no sentence end, so only the 100 character limit can shorten it.
  const std::string longText(150, 'x');
  struct {
    const char* name;
    std::vector<transcript::Item> items;
    std::string want;
  } cases[] = {
      {"first sentence", {Row("text", "## Done\n\nAll **tests** pass. Next I will push.")}, "Done All tests pass."},
      {"chinese sentence", {Row("text", "改好了。还要提交吗")}, "改好了。"},
      {"long answer cut", {Row("text", longText)}, std::string(100, 'x') + "…"},
      {"error note", {Row("text", "working"), Row("note", "API Error: 429 too many", true)},
       "已中断：请求过于频繁，请稍后重试"},
      {"user ends the search", {Row("text", "old"), Row("user", "hi")}, "回复完成"},
      {"tools passed over", {Row("text", "Final."), Tool("t", "Bash", "{}")}, "Final."},
      {"empty text ends the search", {Row("text", "earlier"), Row("text", "```\ncode\n```")}, "回复完成"},
      {"nothing", {}, "回复完成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlertText("done", "t", c.items, "", "").Body, c.want);
  }
}

// Block markers, table rules and link targets disappear while link and image labels stay. An
// unclosed code fence swallows the rest of the text. `AskText` shows the command for Bash but not
// for Write.
TEST(AlertTextTest, PlainAndSentences) {
  EXPECT_EQ(Plain("# Title\n> quote\n- item\n1. first\n| a | b |\n|---|:-:|\nsee [docs](http://x) and ![img](y)"),
            "Title quote item first a b see docs and img");
  EXPECT_EQ(Plain("before ```unclosed\ncode"), "before");
  EXPECT_EQ(FirstSentence("v1.2 is out. Yes"), "v1.2 is out.");
  EXPECT_EQ(FirstSentence("ends here."), "ends here.");
  EXPECT_EQ(FirstSentence("no end"), "no end");
  EXPECT_EQ(AskText("Bash", "\n  make all  \nx"), "待确认：执行命令 make all");
  EXPECT_EQ(AskText("Write", "ignored"), "待确认：写入文件");
  EXPECT_EQ(AskText("", "x"), "");
}

}  // namespace
}  // namespace vesk::alerts
