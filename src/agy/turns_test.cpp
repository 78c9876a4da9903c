// Turn completion read from the transcript (the idle guard against a live
// agent is tested with the fake `agy` under tests/agy).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agy/runtime.h"
#include "agy/testing.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

// Names the session's folder under brain, where the transcript is looked up.
constexpr std::string_view kID = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// Makes one transcript line. The extra members are raw JSON without a leading comma, and doubled
// braces are fmt's escape for single ones: step("MODEL_ERROR") gives
// {"step_index":1,"type":"MODEL_ERROR"} and a line feed.
std::string step(std::string_view type, std::string_view extra = "") {
  return fmt::format(R"({{"step_index":1,"type":"{}"{}{}}})", type, extra.empty() ? "" : ",",
                     extra) +
         "\n";
}

const std::string kUser = step("USER_INPUT", R"("status":"DONE","content":"hi")");
// Meets every condition for the end of a turn: right type, status DONE, no tool calls and no
// error. The cases below break one condition at a time.
const std::string kReply =
    step("PLANNER_RESPONSE", R"("status":"DONE","content":"ok","tool_calls":[])");

TEST(AgyTurns, AFinishedReplyEndsTheTurnOnlyOnceItsLineIsWhole) {
  struct Case {
    std::string name;
    std::string after;  // what follows the offset
    bool compacting;
    bool done;
  };
  // The half-written case lacks only its line feed: the JSON is complete, yet the line may still
  // be growing, so it does not count. Blank lines after a whole reply are skipped. The two
  // CHECKPOINT cases have the same text and differ only in the compacting flag.
  const std::vector<Case> cases = {
      {"finished reply", kUser + kReply, false, true},
      {"reply without tool_calls", kUser + step("PLANNER_RESPONSE", R"("status":"DONE")"), false,
       true},
      {"half-written last line", kUser + kReply.substr(0, kReply.size() - 1), false, false},
      {"trailing blank lines", kUser + kReply + "\n  \n", false, true},
      {"a tool call is not the end",
       step("PLANNER_RESPONSE",
            R"("status":"DONE","tool_calls":[{"name":"run_command","args":{}}])"),
       false, false},
      {"still running", step("PLANNER_RESPONSE", R"("status":"RUNNING")"), false, false},
      {"with an error", step("PLANNER_RESPONSE", R"("status":"DONE","error":"quota")"), false,
       false},
      {"a blank error is none", step("PLANNER_RESPONSE", R"("status":"DONE","error":"  ")"), false,
       true},
      {"a checkpoint only ends a compaction", step("CHECKPOINT", R"("status":"DONE")"), false,
       false},
      {"checkpoint while compacting", step("CHECKPOINT", R"("status":"DONE")"), true, true},
      {"reply while compacting", kReply, true, false},
      {"not JSON", "oops\n", false, false},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    const std::string before = kReply;  // an earlier turn's reply
    const std::string path = tmp.Write("t.jsonl", before + c.after);
    // The offset is the size of the earlier reply, so the probe starts exactly at the first byte
    // of the new turn.
    TranscriptProbe p =
        probeTranscriptDone(path, static_cast<int64_t>(before.size()), c.compacting);
    EXPECT_EQ(p.done, c.done) << c.name;
    // The size is that of the whole file, not of the part after the offset, and it is reported for
    // unfinished turns too.
    EXPECT_EQ(p.size, static_cast<int64_t>(before.size() + c.after.size())) << c.name;
    EXPECT_TRUE(p.modTime) << c.name;
  }
}

TEST(AgyTurns, NothingAfterTheOffsetOrNoFileIsNotDone) {
  testkit::TempDir tmp;
  const std::string path = tmp.Write("t.jsonl", kReply);
  // The file does end with a finished reply, but the offset lies behind it, so it belongs to an
  // earlier turn and must not end the new one.
  TranscriptProbe p = probeTranscriptDone(path, static_cast<int64_t>(kReply.size()), false);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.size, static_cast<int64_t>(kReply.size()));
  // Without a file there is no size or time to report, whereas a file with nothing new still has
  // both.
  p = probeTranscriptDone(tmp.Path("missing"), 0, false);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.size, 0);
  EXPECT_FALSE(p.modTime);
  EXPECT_FALSE(probeTranscriptDone("", 0, false).done);
}

TEST(AgyTurns, OnlyTheLast512KiBAreReadAndTheirCutLineDropped) {
  testkit::TempDir tmp;
  // 600 KiB of one long line, then the reply: the window starts inside the
  // long line, which is dropped.
  const std::string big = step("GENERIC", R"("content":")" + std::string(600 << 10, 'x') + "\"");
  // The long line has over 614,400 bytes and the window 524,288, so the cut falls among the x
  // characters. The first line feed in the window ends that line, and the reply after it is whole.
  std::string path = tmp.Write("t.jsonl", big + kReply);
  EXPECT_TRUE(probeTranscriptDone(path, 0, false).done);
  // A window that holds only part of one line: nothing to judge.
  path = tmp.Write("u.jsonl", big);
  // Here the only line feed in the window is its last byte, so nothing is left once the cut line
  // is dropped.
  EXPECT_FALSE(probeTranscriptDone(path, 0, false).done);
}

TEST(AgyTurns, TheLastTypedStepAfterTheOffsetDecidesWhetherTheTurnReplied) {
  struct Case {
    std::string name;
    std::string after;
    bool replied;
  };
  // An error may be a number or a text, but a text of spaces is none. In the case with untyped
  // lines, {"x":1} decodes without a type and the next line does not decode; the scan passes both
  // and reaches the reply.
  const std::vector<Case> cases = {
      {"a reply", kUser + kReply, true},
      {"a reply with a tool call",
       kUser + step("PLANNER_RESPONSE", R"("tool_calls":[{"name":"x"}])"), false},
      {"only the user's input", kUser, false},
      {"an error number", kUser + step("GENERIC", R"("error":3)"), true},
      {"an error text", kUser + step("GENERIC", R"("error":"quota")"), true},
      {"a blank error text", kUser + step("GENERIC", R"("error":" ")"), false},
      {"an error type", kUser + step("MODEL_ERROR"), true},
      {"a type starting with ERROR", kUser + step("ERROR_STEP"), true},
      {"untyped lines are skipped", kUser + kReply + "{\"x\":1}\nnot json\n", true},
      {"nothing after the offset", "", false},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    testing::CleanEnv env(tmp.Path("u"));
    env.Set("VESK_AGY_HOME", tmp.Path("agent"));
    // The isolated home gets a path but no files, so the transcript has to be found in the agent
    // home.
    env.Set("VESK_AGY_IMPORTED_HOME", tmp.Path("iso"));
    // Neither a reply nor an error, so a wrong true could not come from this earlier step.
    const std::string before = step("GENERIC", R"("status":"DONE")");
    tmp.Write("agent/brain/" + std::string(kID) + "/.system_generated/logs/transcript_full.jsonl",
              before + c.after);
    EXPECT_EQ(hasTurnReplyAfter(std::string(kID), static_cast<int64_t>(before.size())), c.replied)
        << c.name;
    // Counts from the start of the file, so it includes the step before the offset.
    EXPECT_EQ(transcriptSize(std::string(kID)),
              static_cast<int64_t>(before.size() + c.after.size()))
        << c.name;
  }
}

TEST(AgyTurns, ALineTheOffsetCutsIsNotRead) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_HOME", tmp.Path("agent"));
  const std::string id(kID);
  tmp.Write("agent/brain/" + id + "/.system_generated/logs/transcript_full.jsonl", kReply);
  // Without its first bytes the rest of the line is no JSON object, though it still contains the
  // text PLANNER_RESPONSE.
  EXPECT_FALSE(hasTurnReplyAfter(id, 5));  // inside the only line
  EXPECT_TRUE(hasTurnReplyAfter(id, 0));
  // A malformed id yields no path, so the answers are false and 0, as for a session without a
  // transcript.
  EXPECT_FALSE(hasTurnReplyAfter("bad", 0));
  EXPECT_EQ(transcriptSize("bad"), 0);
}

}  // namespace
}  // namespace vesk::agy
