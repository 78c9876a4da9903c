/*
 * Pins down how Claude Code transcript lines become rows, and how the text, time and idle-notice
 * helpers below that step behave. The table tests feed literal lines or texts through one call and
 * compare the outcome with a literal; for lines that is the whole row list as JSON, so an extra,
 * missing or reordered member fails as surely as a wrong value. The remaining tests build their
 * input at run time, where size, nesting or picture numbering is the point. No state is shared
 * between tests, so they can run in any order.
 */
#include "transcript/claude.h"

#include <gtest/gtest.h>

#include "transcript/testutil.h"
#include "transcript/text.h"

namespace vesk::transcript {
namespace {

using testing::Q;

// Turns rows into the text the expectations are written in. A marshalling failure yields
// "<error>", which equals no expected list, so it shows up as a mismatch instead of ending the
// test.
std::string JSON(const std::vector<Item>& items) {
  Result<std::string> s = jsx::Marshal(jsx::Value(ToJSON(items)));
  return s.value_or("<error>");
}

// The id is the line's offset, a dot and the row's index in that line, so the same text at offset
// 4096 becomes "4096.0". The time is in milliseconds: 1735787045678 is 2025-01-02T03:04:05.678Z,
// the instant ParseTime checks as well.
TEST(ClaudeLine, UserTextGetsOffsetIdAndTime) {
  std::vector<Item> rows = claudeLineItems(testing::UserLine("hello"), 0, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(JSON(rows), R"([{"id":"0.0","time":1735787045678,"kind":"user","text":"hello"}])");
  rows = claudeLineItems(testing::UserLine("hello"), 4096, false);
  EXPECT_EQ(rows[0].ID, "4096.0");
}

// One rule per case: the line and the rows it must give (as JSON, ids at offset 7).
TEST(ClaudeLine, Table) {
  // A header for a 3 by 4 picture. The image-only case embeds it and must get w 3 and h 4 back,
  // which shows that the size is read from the picture's own bytes. The image without a source in
  // the tool result case keeps its entry with size 0 by 0.
  const std::string png = testing::PngHeader(3, 4);
  // `want` is compared as exact text, so member order counts, and a member left out of it asserts
  // that the row does not carry it.
  struct Case {
    const char* name;
    // Owned text rather than a literal, because the image-only case is put together at run time.
    std::string line;
    const char* want;
    // Stays false for a main transcript file; the sidechain pair runs the same line with both
    // values to show that only this flag decides whether it is visible.
    bool inAgent = false;
  } cases[] = {
      {"invalid JSON", "{not json", "[]"},
      {"unknown type", R"({"type":"summary","message":{"content":"x"}})", "[]"},
      {"user without message", R"({"type":"user"})", "[]"},
      {"compact summary hidden", R"({"type":"user","isCompactSummary":true,"message":{"content":"s"}})", "[]"},
      {"visible-only hidden", R"({"type":"user","isVisibleInTranscriptOnly":1,"message":{"content":"s"}})", "[]"},
      {"sidechain hidden in main file", R"({"type":"user","isSidechain":true,"message":{"content":"s"}})", "[]"},
      {"sidechain shown in sub-agent file", R"({"type":"user","isSidechain":true,"message":{"content":"s"}})",
       R"([{"id":"7.0","time":0,"kind":"user","text":"s"}])", true},
      {"meta line hidden", R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})", "[]"},
      {"assistant text, tool and reasoning",
       R"({"type":"assistant","message":{"id":"msg1","usage":{"output_tokens":12},"content":[)"
       R"({"type":"text","text":"hi"},{"type":"thinking","thinking":"..."},)"
       R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       R"([{"id":"7.0","time":0,"kind":"text","text":"hi","msg":"msg1","out":12},)"
       R"({"id":"7.1","time":0,"kind":"tool","tool":"t1","name":"Bash","input":{"command":"ls"}}])"},
      {"no message id: no msg or out",
       R"({"type":"assistant","message":{"usage":{"output_tokens":12},"content":[{"type":"text","text":"hi"}]}})",
       R"([{"id":"7.0","time":0,"kind":"text","text":"hi"}])"},
      {"blank assistant text skipped", R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})",
       "[]"},
      {"api error is an error note",
       R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"overloaded"}]}})",
       R"([{"id":"7.0","time":0,"kind":"note","text":"overloaded","error":true}])"},
      {"null input becomes an empty object",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X","input":null}]}})",
       R"([{"id":"7.0","time":0,"kind":"tool","tool":"t","name":"X","input":{}}])"},
      {"tool result success writes error false",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]}})",
       R"([{"id":"7.0","time":0,"kind":"result","text":"a\n[图片]\nb","images":1,"pics":[{"w":0,"h":0,"n":0}],"tool":"t1","error":false}])"},
      {"tool result with error", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true}]}})",
       R"([{"id":"7.0","time":0,"kind":"result","text":"bad","tool":"t1","error":true}])"},
      {"created file result",
       R"({"type":"user","toolUseResult":{"type":"create"},"message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
       R"([{"id":"7.0","time":0,"kind":"result","text":"ok","tool":"t1","error":false,"created":true}])"},
      {"two results set neither created nor answers",
       R"({"type":"user","toolUseResult":{"type":"create","answers":{"q":"a"}},"message":{"content":[)"
       R"({"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b","content":"2"}]}})",
       R"([{"id":"7.0","time":0,"kind":"result","text":"1","tool":"a","error":false},)"
       R"({"id":"7.1","time":0,"kind":"result","text":"2","tool":"b","error":false}])"},
      {"answers of a question tool",
       R"({"type":"user","toolUseResult":{"questions":[{"question":" Color? ","header":" H "}],)"
       R"("answers":{" Color? ":" red ","Extra":"x"},"annotations":{" Color? ":{"notes":" dark "}}},)"
       R"("message":{"content":[{"type":"tool_result","tool_use_id":"q","content":"done"}]}})",
       R"([{"id":"7.0","time":0,"kind":"result","text":"done","tool":"q","error":false,)"
       R"("answers":[{"header":"H","question":"Color?","answer":"red（dark）"},{"question":"Extra","answer":"x"}]}])"},
      {"image-only user message",
       R"({"type":"user","message":{"content":[)" + testing::ImageBlock(png) + "]}}",
       R"([{"id":"7.0","time":0,"kind":"user","text":"","images":1,"pics":[{"w":3,"h":4,"n":0}]}])"},
      {"compact boundary", R"({"type":"system","subtype":"compact_boundary"})",
       R"([{"id":"7.0","time":0,"kind":"divider","text":"更早的对话已压缩"}])"},
      {"local command output", R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>done</local-command-stdout>"})",
       R"([{"id":"7.0","time":0,"kind":"note","text":"done"}])"},
      {"enqueue unwraps pasted content",
       R"({"type":"queue-operation","operation":"enqueue","content":" <pasted_content id=\"1\">\nbody\n</pasted_content id=\"1\"> "})",
       R"([{"id":"7.0","time":0,"kind":"queued","text":"body"}])"},
      {"dequeue", R"({"type":"queue-operation","operation":"dequeue"})", R"([{"id":"7.0","time":0,"kind":"dequeued"}])"},
      {"popAll", R"({"type":"queue-operation","operation":"popAll","content":"a\nb"})",
       R"([{"id":"7.0","time":0,"kind":"unqueued","text":"a\nb"}])"},
      {"peer origin", R"({"type":"user","origin":{"kind":"peer","name":"alice","body":" hi there "},"message":{"content":"x"}})",
       R"([{"id":"7.0","time":0,"kind":"peer","text":"hi there","from":"alice"}])"},
      {"peer origin on a meta line still shows",
       R"({"type":"user","isMeta":true,"origin":{"kind":"peer","name":"bob","body":"yo"},"message":{"content":"x"}})",
       R"([{"id":"7.0","time":0,"kind":"peer","text":"yo","from":"bob"}])"},
      {"sub-agent hand-back",
       R"({"type":"user","isMeta":true,"origin":{"kind":"peer","from":"ag1","body":"[Subagent hand-back] x The report follows:\n  line1\n  line2\n"},"message":{"content":"x"}})",
       R"([{"id":"7.0","time":0,"kind":"peer","text":"line1\nline2","agent":"ag1"}])"},
      {"idle notice in a meta line",
       R"({"type":"user","isMeta":true,"message":{"content":"[Cross-session idle notice] \"build\", which you asked to be notified about, is idle now. Its harness reports: «all green».\n"}})",
       R"([{"id":"7.0","time":0,"kind":"note","text":"all green","from":"build","wake":true,"idle":true}])"},
      {"queued human prompt", R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"do it","origin":{"kind":"human"}}})",
       R"([{"id":"7.0","time":0,"kind":"user","text":"do it"}])"},
      {"queued prompt without origin", R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"do it"}})", "[]"},
      {"queued cross-session message",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"<cross-session-message from-name=\"alice\" id=\"3\">\nhello\n</cross-session-message>\n","origin":{"kind":"peer"}}})",
       R"([{"id":"7.0","time":0,"kind":"peer","text":"hello","from":"alice"}])"},
      {"other attachment", R"({"type":"attachment","attachment":{"type":"file","prompt":"x","origin":{"kind":"human"}}})", "[]"},
      {"member of the wrong type is left empty",
       R"({"type":"user","origin":"nope","timestamp":5,"message":{"content":"still read"}})",
       R"([{"id":"7.0","time":0,"kind":"user","text":"still read"}])"},
  };
  // Offset 7 gives ids such as "7.0" and "7.1", which can't be mistaken for a bare row index. The
  // check does not stop the loop, so one run reports all failing cases by name.
  for (const Case& c : cases) {
    EXPECT_EQ(JSON(claudeLineItems(c.line, 7, c.inAgent)), c.want) << c.name;
  }
}

// Picture numbers run through the whole message in reading order and do not restart per row. The
// tool result holds the first picture (0), the message itself the next two (1 and 2), so a number
// alone finds the picture again from the line.
TEST(ClaudeLine, UserBlocksNumberImagesAcrossToolResults) {
  // Three different sizes, so that a picture attached to the wrong row or in the wrong order can't
  // pass.
  const std::string a = testing::PngHeader(1, 1), b = testing::PngHeader(2, 2), c = testing::PngHeader(3, 3);
  std::string line = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[)" +
                     testing::ImageBlock(a) + "]}," + testing::ImageBlock(b) + "," + testing::ImageBlock(c) + "]}}";
  std::vector<Item> rows = claudeLineItems(line, 0, false);
  // The later checks index both rows, so a wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Kind, "result");
  EXPECT_EQ(rows[0].Pics, (std::vector<Pic>{{1, 1, 0}}));
  // A picture in a tool result leaves this placeholder in the text, in the place where it stood.
  EXPECT_EQ(rows[0].Text, "[图片]");
  EXPECT_EQ(rows[1].Kind, "user");
  EXPECT_EQ(rows[1].Pics, (std::vector<Pic>{{2, 2, 1}, {3, 3, 2}}));
  // The count covers this row's own pictures; the one in the tool result is not added.
  EXPECT_EQ(rows[1].Images, 2);
}

// Covers three separate limits on tool input: nesting depth, members per object and text length.
TEST(ClaudeLine, ToolInputIsPruned) {
  // Six nested objects keep five levels; the sixth becomes empty.
  std::string input = R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})";
  std::vector<Item> rows = claudeLineItems(testing::ToolUse("t", "X", input), 0, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(jsx::Marshal(rows[0].Input).value_or(""), R"({"a":{"b":{"c":{"d":{"e":{}}}}}})");

  // Builds {"k0":0,"k1":1,...} with 60 members. Pruning keeps 50, and only that count is checked,
  // not which members survive.
  std::string many = "{";
  for (int k = 0; k < 60; ++k) many += fmt::format("{}\"k{}\":{}", k ? "," : "", k, k);
  many += "}";
  rows = claudeLineItems(testing::ToolUse("t", "X", many), 0, false);
  EXPECT_EQ(rows[0].Input.AsObject()->size(), 50u);

  // 6005 characters against a limit of 6000: the first 6000 stay, and the appended notice names
  // the 5 that were dropped.
  std::string longText = Q(std::string(6005, 'x'));
  rows = claudeLineItems(testing::ToolUse("t", "X", R"({"content":)" + longText + "}"), 0, false);
  EXPECT_EQ(jsx::Str(jsx::Get(rows[0].Input, "content")), std::string(6000, 'x') + "\n…（已截断，余 5 字）");
}

// Covers what a typed text can turn into: a user row, a note, or nothing once wrappers and
// reminders are taken out.
TEST(UserText, Table) {
  // An empty `kind` means no row is expected, and `want` and `wake` are then not looked at.
  struct Case {
    const char* name;
    std::string text;
    const char* kind;  // empty: no row
    std::string want;
    // Compared for each case that gives a row, so the default also asserts that ordinary text and
    // shell output do not set the flag.
    bool wake = false;
  } cases[] = {
      {"plain", "  hi  ", "user", "hi"},
      {"empty after trim", " \n ", "", ""},
      {"slash command", "<command-name>/model</command-name>\n<command-args>opus</command-args>", "user", "/model opus"},
      {"command caption removed", "<command-message>model is running</command-message>\n<command-name>/model</command-name>",
       "user", "/model "},
      {"shell input", "<bash-input> ls -la </bash-input>", "user", "! ls -la"},
      {"shell output with escapes", "<bash-stdout>\x1b[31mred\x1b[0m</bash-stdout><bash-stderr>\x1b]0;title\x07warn</bash-stderr>",
       "note", "red\nwarn"},
      {"empty shell output", "<bash-stdout></bash-stdout><bash-stderr></bash-stderr>", "", ""},
      {"task notification", "<task-notification><summary>Build done</summary></task-notification>", "note", "Build done", true},
      {"task notification without summary", "<task-notification>x</task-notification>", "note", "后台任务已完成", true},
      {"interrupted", "[Request interrupted by user for tool use]", "note", "已中断"},
      {"turn aborted", "<turn_aborted reason=\"x\">\nstop\n</turn_aborted>", "note", "已中断"},
      {"system reminder removed", "before<system-reminder>secret\nstuff</system-reminder> after", "user", "before after"},
      {"reminder inside a fence kept", "```\n<system-reminder>x</system-reminder>\n```", "user",
       "```\n<system-reminder>x</system-reminder>\n```"},
      {"ide context prefix removed", " <ide_opened_file path=\"a\">opened</ide_opened_file>\n<IDE_SELECTION>sel</ide_selection> ask",
       "user", "ask"},
      {"pasted content unwrapped", "see <pasted_content id=\"p1\">\nbig\n</pasted_content id=\"p1\"> ok", "user", "see big ok"},
      {"only a reminder", "<system-reminder>x</system-reminder>", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<Item> rows = userText(c.text);
    // The view makes this a comparison of characters; `==` on the bare pointer and a literal would
    // compare addresses.
    if (std::string_view(c.kind).empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    // Guards the rows[0] reads below. Unlike the other checks it leaves the test at once, so cases
    // after a failing one are not run.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Kind, c.kind) << c.name;
    EXPECT_EQ(rows[0].Text.value_or("<none>"), c.want) << c.name;
    EXPECT_EQ(rows[0].Wake, c.wake) << c.name;
  }
  // `Cut` is the number of characters dropped. Typed text is limited to 6000, so 6001 loses 1;
  // shell output is limited to 2000, so 2500 loses 500.
  std::vector<Item> big = userText(std::string(6001, 'a'));
  EXPECT_EQ(big[0].Cut, 1);
  std::vector<Item> out = userText("<bash-stdout>" + std::string(2500, 'o') + "</bash-stdout>");
  EXPECT_EQ(out[0].Cut, 500);
}

// Text that can't be read gives 0 instead of an error. An offset is applied (05:04 at +02:00 is
// 03:04 UTC), a time without a zone counts as UTC, digits past the millisecond are dropped, and a
// bare date is midnight UTC. A day that doesn't exist and a space in place of the T are both
// refused.
TEST(ParseTime, Layouts) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"2025-01-02T03:04:05.678Z", 1735787045678},
      {"2025-01-02T03:04:05Z", 1735787045000},
      {"2025-01-02T05:04:05.678+02:00", 1735787045678},
      {"2025-01-02T03:04:05.678", 1735787045678},
      {"2025-01-02T03:04:05.678123456Z", 1735787045678},
      {"2025-01-02", 1735776000000},
      {"2025-02-30", 0},
      {"yesterday", 0},
      {"2025-01-02 03:04:05", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTimeText(c.in), c.want) << c.in;
  // A JSON number is not accepted as a time, even a positive one; a dialect with numeric times has
  // to convert them before calling parseTime.
  EXPECT_EQ(parseTime(jsx::Value(5)), 0);
}

// A notice without a report still gives a row, with its text present but empty. The bracketed
// prefix alone is not enough: the sentence naming the session has to follow.
TEST(IdleNotice, WithoutReport) {
  auto n = idleNotice(R"([Cross-session idle notice] "x", which you asked to be notified about, is idle now.)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->From, "x");
  EXPECT_EQ(n->Text, "");
  EXPECT_FALSE(idleNotice("[Cross-session idle notice] nope"));
}

}  // namespace
}  // namespace vesk::transcript
