/*
 * Checks how transcript lines and items become index rows, working up from the text classifier and
 * time formatter through the per-dialect line parsers to the file reader, the item converter and
 * the hashes. The early tests run tables of literal input and compare the kind and text that come
 * back, where an empty result means the input yields no row. The reader tests write small logs
 * into a temporary directory and then read from a byte offset, with the line count and step floor
 * that a stored state would supply. Every test builds its own data, so they can run in any order.
 */
#include "talkindex/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talkindex/testutil.h"
#include "testkit/testkit.h"

namespace vesk::talkindex {
namespace {

using testing::AgyLine;
using testing::ReplyLine;
using testing::UserLine;
using testkit::TempDir;

TEST(Human, ClassifiesAndCleansUserTexts) {
  struct Case {
    std::string in;
    // No value means human() must drop the text. Otherwise the pair holds the kind, then the
    // cleaned text: a command name and its arguments are joined by one space, so /model with opus
    // gives "/model opus", and shell input gets a "! " prefix.
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"<system-reminder>be nice</system-reminder>", std::nullopt},
      {"<system-reminder>x\ny</system-reminder>\nwhy does it fail?", {{"user", "why does it fail?"}}},
      {"<command-name>/model</command-name><command-args>opus</command-args>", {{"command", "/model opus"}}},
      {"<command-name>/clear</command-name>", {{"command", "/clear"}}},
      {"<bash-input>ls</bash-input>", {{"command", "! ls"}}},
      {"<task-notification><id>1</id></task-notification>", {{"wake", "后台任务已完成"}}},
      {"<task-notification><summary>build done</summary></task-notification>", {{"wake", "build done"}}},
      {"[Request interrupted by user]", std::nullopt},
      {"<bash-stdout>out</bash-stdout>", std::nullopt},
      {"<pasted_content id=\"1\">\npasted text\n</pasted_content id=\"1\"> tail", {{"user", "pasted text tail"}}},
  };
  for (const Case& c : cases) {
    auto got = human(c.in);
    // Dropped texts leave the loop here, because the checks below dereference the result.
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // ASSERT ends the whole test at the first unexpected empty result, so the dereferences below
    // never touch an empty optional; the cases after it then do not run.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->kind, c.want->first) << c.in;
    EXPECT_EQ(got->text, c.want->second) << c.in;
  }
}

// Each case goes through lineRowFor, so raw JSON parsing is covered too. A tool call adds nothing
// to the text beside it, and a line holding only tool blocks gives no row. The sidechain flag is
// judged by truthiness: the string "yes" drops the line, while false and 0 keep it. One non-object
// element in a content array costs the whole row. The last case contains the user type marker but
// is not JSON, so finding that marker must not be enough.
TEST(ClaudeLines, RowsByLineShape) {
  struct Case {
    std::string line;
    std::string kind;  // empty: no row
    std::string text;
  } cases[] = {
      {R"j({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash"}]}})j", "", ""},
      {R"j({"type":"assistant","message":{"content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t"}]}})j", "reply", "ok"},
      {R"j({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})j", "", ""},
      {R"j({"type":"user","isSidechain":"yes","message":{"content":"hi"}})j", "", ""},
      {R"j({"type":"user","isSidechain":false,"message":{"content":"hi"}})j", "user", "hi"},
      {R"j({"type":"user","isSidechain":0,"message":{"content":"hi"}})j", "user", "hi"},
      {R"j({"type":"user","message":{"content":[{"type":"text","text":"a"},"odd"]}})j", "", ""},
      {R"j({"type":"user","isCompactSummary":true,"message":{"content":"the summary"}})j", "summary", "the summary"},
      {R"j({"type":"user","isMeta":true,"message":{"content":"meta"}})j", "", ""},
      {R"j({"type":"system","subtype":"away_summary","content":"you did x (disable recaps in /config)"})j", "recap", "you did x"},
      {R"j({"type":"user","origin":{"kind":"peer","name":"other","body":" hello "},"message":{"content":"x"}})j", "peer", "hello"},
      {R"j({"type":"user","origin":{"kind":"peer","from":"a1","body":"[Subagent hand-back] done. The report follows:\n  line one\n  line two"},"message":{"content":"x"}})j", "peer", "line one\nline two"},
      {R"j({"type":"attachment","attachment":{"type":"queued_command","prompt":"<cross-session-message from-name=\"bob\">\nping\n</cross-session-message>","origin":{"kind":"peer"}}})j", "peer", "ping"},
      {R"j({"type":"attachment","attachment":{"type":"queued_command","prompt":"queued ask","origin":{"kind":"human"}}})j", "user", "queued ask"},
      {R"j({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"err"}]}})j", "", ""},
      {"not json \"type\":\"user\"", "", ""},
  };
  for (const Case& c : cases) {
    auto r = lineRowFor(Dialect::kClaude, c.line);
    if (c.kind.empty()) {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->Kind, c.kind) << c.line;
    EXPECT_EQ(r->Text, c.text) << c.line;
  }
}

// Numbers become UTC seconds; texts stay as the transcript wrote them, so
// every writer of one index stores the same rows.
TEST(Timestamps, TextsAsWrittenNumbersInUTC) {
  // The seconds and milliseconds inputs name the same moment, and the 678 ms are cut off, not
  // rounded, or the result would end in 06. Zero, negative numbers and booleans give an empty
  // string, which is what lets a row fall back to another time field.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {"1735787045", "2025-01-02T03:04:05Z"},
      {"1735787045678", "2025-01-02T03:04:05Z"},
      {"\"2025-01-02T03:04:05.678Z\"", "2025-01-02T03:04:05.678Z"},
      {"\" 2025-01-02T11:04:05.123456+08:00\\n\"", "2025-01-02T11:04:05.123456+08:00"},
      {"\" not a time \"", "not a time"},
      {"0", ""},
      {"-5", ""},
      {"true", ""},
  };
  for (const Case& c : cases) {
    // Decoding first gives the formatter a typed value, since numbers are converted and strings
    // are only trimmed.
    auto v = jsx::Decode(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(formatTimestamp(*v), c.want) << c.json;
  }
  // "timestamp" 0 falls back to "created_at".
  auto r = lineRowFor(Dialect::kClaude,
                      R"j({"type":"user","timestamp":0,"created_at":1735787045,"message":{"content":"hi"}})j");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TS, "2025-01-02T03:04:05Z");
  r = lineRowFor(Dialect::kClaude,
                 R"j({"type":"user","timestamp":"2025-01-02T03:04:05.678Z","message":{"content":"hi"}})j");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TS, "2025-01-02T03:04:05.678Z");
  // Antigravity's own time text, exactly.
  auto agy = jsx::Decode(AgyLine(3, "USER_INPUT", "<USER_REQUEST>go</USER_REQUEST>", "2025-01-02T11:04:05+08:00"));
  // The offset +08:00 must survive, while the request wrapper around the text is removed.
  auto a = parseAgy(*agy);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TS, "2025-01-02T11:04:05+08:00");
  EXPECT_EQ(a->Text, "go");
}

TEST(CodeBuddyLines, RolesAndKeys) {
  // The role is matched after trimming and ignoring case, so " User " counts as user. The key may
  // come from "id" or "uuid", and the role and content may sit on the line itself or inside
  // "message".
  auto u = lineRowFor(Dialect::kCodeBuddy,
                      R"j({"type":"message","id":"m1","role":" User ","content":[{"type":"input_text","text":"fix it"}]})j");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Kind, "user");
  EXPECT_EQ(u->Text, "fix it");
  EXPECT_EQ(u->UUID, "m1");
  auto a = lineRowFor(Dialect::kCodeBuddy,
                      R"j({"type": "message","uuid":"u2","message":{"role":"assistant","content":[{"type":"output_text","text":"done"}]}})j");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "reply");
  EXPECT_EQ(a->UUID, "u2");
  EXPECT_FALSE(lineRowFor(Dialect::kCodeBuddy, R"j({"type":"message","role":"tool","content":"x"})j"));
}

TEST(AgyLines, SubagentMessagesAndStepIndex) {
  // The content ends before the closing tag, and the words between the sender and the content are
  // skipped.
  auto m = parseSubagentMessage("[Message] from sender=agent_01 at 10:00 content=hello there</SYSTEM_MESSAGE>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sender, "agent_01");
  EXPECT_EQ(m->content, "hello there");
  EXPECT_FALSE(parseSubagentMessage("[Message] sender=ab content=x"));  // id too short
  // The fast path reads the step only when it is the first key and a bare number; a later key or a
  // quoted number gives no value.
  EXPECT_EQ(fastStepIndex(R"j({"step_index": 42,"type":"X"})j"), 42);
  EXPECT_FALSE(fastStepIndex(R"j({"type":"X","step_index":42})j"));
  EXPECT_FALSE(fastStepIndex(R"j({"step_index":"4"})j"));
}

TEST(AgyReader, RewoundStepsAndResets) {
  TempDir dir;
  std::string full;
  for (int s = 1; s <= 10; ++s) full += AgyLine(s, "PLANNER_RESPONSE", fmt::format("r{}", s));
  for (int s = 5; s <= 7; ++s) full += AgyLine(s, "PLANNER_RESPONSE", fmt::format("again{}", s));
  std::string path = dir.Write("t.jsonl", full);
  // A floor of -1 lies below every step, so a read from the start is not mistaken for a rewind.
  auto c = readChunkFor(Dialect::kAgy, path, 0, 0, -1);
  ASSERT_TRUE(c);
  std::vector<std::string> got;
  for (const Row& r : c->rows) got.push_back(r.Text);
  // Going back to step 5 discards everything from the old step 5 on, so r8 to r10 vanish although
  // nothing replaced them.
  EXPECT_THAT(got, ::testing::ElementsAre("r1", "r2", "r3", "r4", "again5", "again6", "again7"));
  // Lines count what was read, not what was kept: 10 + 3 = 13, against seven rows.
  EXPECT_EQ(c->lines, 13);

  // An incremental read that meets step 5 after 10 asks for a reset.
  std::string head;
  for (int s = 1; s <= 10; ++s) head += AgyLine(s, "PLANNER_RESPONSE", "x");
  auto inc = readChunkFor(Dialect::kAgy, path, static_cast<int64_t>(head.size()), 10, 10);
  ASSERT_TRUE(inc);
  EXPECT_TRUE(inc->reset);

  // A GENERIC line repeating the previous step does not; a first new step
  // not above the stored floor does.
  std::string p2 = dir.Write("g.jsonl", AgyLine(1, "USER_INPUT", "a") + AgyLine(2, "PLANNER_RESPONSE", "b") +
                                            AgyLine(2, "GENERIC", "") + AgyLine(3, "PLANNER_RESPONSE", "c"));
  // The offset, the line count of 1 and the step floor of 1 all describe the same skipped first
  // line and must agree.
  const int64_t from = static_cast<int64_t>(AgyLine(1, "USER_INPUT", "a").size());
  auto ok = readChunkFor(Dialect::kAgy, p2, from, 1, 1);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->reset);
  // Each step survives at its last line only: the GENERIC repeat of step 2
  // hides that step's reply.
  ASSERT_EQ(ok->rows.size(), 1u);
  EXPECT_EQ(ok->rows[0].Text, "c");
  // Same bytes, but with floor 2 the first step read is 2, which is not above it.
  auto floor = readChunkFor(Dialect::kAgy, p2, from, 1, 2);
  ASSERT_TRUE(floor);
  EXPECT_TRUE(floor->reset);
}

TEST(Reader, PartialLastLineDuplicatesAndLimits) {
  TempDir dir;
  std::string a = UserLine("first", "u1"), b = ReplyLine("second", "u2");
  // The last line has no newline, as when a writer is still in the middle of it.
  std::string path = dir.Write("s.jsonl", a + b + UserLine("dup", "u1") + "{\"type\":\"user\"");
  auto c = readChunkFor(Dialect::kClaude, path, 0, 0, -1);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->rows.size(), 2u);  // the repeated uuid is dropped
  EXPECT_EQ(c->rows[1].Off, static_cast<int64_t>(a.size()));
  EXPECT_EQ(c->rows[1].Line, 2);
  // The duplicate yields no row but still counts as a line, which keeps later line numbers right.
  EXPECT_EQ(c->lines, 3);
  // The offset stops before the unfinished line, so a later read from here sees it whole.
  EXPECT_EQ(c->done, static_cast<int64_t>(a.size() + b.size() + UserLine("dup", "u1").size()));

  // A byte limit stops after the first line that reaches it.
  auto lim = readChunkFor(Dialect::kClaude, path, 0, 0, -1, {.bytes = 1});
  ASSERT_TRUE(lim);
  EXPECT_TRUE(lim->more);
  // A line is never split by the limit: with 1 byte allowed the whole first line is still
  // consumed, so a repeated read always advances.
  EXPECT_EQ(lim->done, static_cast<int64_t>(a.size()));
  EXPECT_EQ(lim->lines, 1);

  // A missing file is an error, not an empty chunk, so it cannot pass for a file without rows.
  EXPECT_FALSE(readChunkFor(Dialect::kClaude, dir.Path("missing"), 0, 0, -1));
}

TEST(Items, RowsKeysAndOffsets) {
  std::vector<transcript::Item> items(5);
  items[0].ID = "7.1";
  items[0].Kind = "user";
  items[0].Text = "question";
  items[0].Time = 1735787045678;
  items[1].ID = "7.2";
  items[1].Kind = "text";
  items[1].Text = "answer";
  items[2].ID = "7.2";
  items[2].Kind = "text";
  items[2].Text = "again";
  items[3].Kind = "peer";
  items[3].Text = "hi";
  items[3].From = " bob ";
  items[4].Kind = "user";
  items[4].Wake = true;
  items[4].Text = "woke";
  auto rows = RowsFromItems(items);
  // Five items give four rows, because the third repeats the ID "7.2" and the first one with it
  // wins.
  ASSERT_EQ(rows.size(), 4u);
  // The offset is the part of the ID before the dot, so "7.1" and "7.2" share offset 7.
  EXPECT_EQ(rows[0].Off, 7);
  EXPECT_EQ(rows[0].TS, "2025-01-02T03:04:05Z");
  EXPECT_EQ(rows[1].Off, 7);
  EXPECT_EQ(rows[1].Text, "answer");
  // An item without an ID is keyed by its one-based place in the input, here 4, although it is the
  // third row; dropped duplicates still count.
  EXPECT_EQ(rows[2].UUID, "item:4");
  EXPECT_EQ(rows[2].Peer, "bob");
  // The wake flag overrides the item's own kind, "user".
  EXPECT_EQ(rows[3].Kind, "wake");
  EXPECT_EQ(rows[3].Line, 5);
}

TEST(Fingerprints, HeadAndRows) {
  TempDir dir;
  std::string path = dir.Write("h", std::string(100, 'a'));
  // A limit beyond the end hashes the whole file, and the limit itself does not enter the hash; 99
  // of the 100 bytes give a different one.
  EXPECT_EQ(Head(path, 4096), Head(path, 100));
  EXPECT_NE(Head(path, 4096), Head(path, 99));
  EXPECT_EQ(Head(path, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file gives an empty string, unlike a read of zero bytes, which still gives a full
  // digest.
  EXPECT_EQ(Head(dir.Path("none"), 10), "");
  Row r{.Off = 1, .Line = 1, .Kind = "user", .Text = "x"};
  Row r2 = r;
  r2.Text = "y";
  // The two rows differ in text alone, so an edit that moves no offset or line still changes the
  // hash.
  EXPECT_NE(hashRows({r}), hashRows({r2}));
  EXPECT_EQ(hashRows({r}).size(), 64u);
}

}  // namespace
}  // namespace vesk::talkindex
