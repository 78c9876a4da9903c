/*
 * Feeds literal inputs to the formatters and compares every field of what comes back. Most tests
 * walk a local table of cases, and a failing row is identified by its name or its input. The
 * functions under test take strings or a ThreadItem built in place, so only the automation lookup
 * needs files, which it gets from a temporary home. In the diff test the split pieces are passed
 * on to the edit builder, so the split has to succeed before the later checks mean anything.
 */
#include "codex/format.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

namespace fs = std::filesystem;

// Injected blocks are peeled only from the front of a turn, and the user's words start at the
// first text that is not such a block. That is why a request marker after prose stays in the text,
// and why a heartbeat followed by more words is shown verbatim instead of being read as a
// scheduled turn.
TEST(Format, UserTexts) {
  struct Case {
    const char* name;
    std::string in;
    // Fields are given in the order text, kind, label, ok. A row with empty braces therefore
    // expects ok to be false, meaning that nothing of the turn is left to show.
    CleanUserText want;
  } cases[] = {
      {"scheduled turn with an id only",
       "<heartbeat><automation_id>daily</automation_id><current_time_iso>2026-01-01</current_time_iso></heartbeat>",
       {"定时任务（daily）", "user", "由定时任务发送", true}},
      {"scheduled turn with instructions",
       " <heartbeat><automation_id>daily</automation_id><instructions> 汇总日志 </instructions></heartbeat>\n",
       {"汇总日志", "user", "由定时任务发送", true}},
      {"heartbeat then other text is plain user text",
       "<heartbeat><automation_id>d</automation_id></heartbeat> and more",
       {"<heartbeat><automation_id>d</automation_id></heartbeat> and more", "user", "", true}},
      {"context blocks before the user's words",
       "<environment_context>\n<cwd>/w</cwd>\n</environment_context>\n# AGENTS.md instructions for /w\n"
       "<INSTRUCTIONS>\nbe nice\n</INSTRUCTIONS>\n修一下这个 bug",
       {"修一下这个 bug", "user", "", true}},
      {"only injected blocks", "<environment_context>x</environment_context>\n<skill>y</skill>", {}},
      {"a block holding a fence stays, and what follows too",
       "<user_instructions>\n```\n</user_instructions>\n```\n</user_instructions>\nhello",
       {"<user_instructions>\n```\n</user_instructions>\n```\n</user_instructions>\nhello", "user", "",
        true}},
      {"context heading then the request marker",
       "# Context from my IDE setup:\n## Active file: a.go\n## My request for Codex:\n为什么失败？",
       {"为什么失败？", "user", "", true}},
      {"a marker after prose stays",
       "I wrote this.\n## My request for Codex:\nq",
       {"I wrote this.\n## My request for Codex:\nq", "user", "", true}},
      {"an aborted turn", "  <turn_aborted>\nuser interrupted\n</turn_aborted>\n ", {"已中断", "note", "", true}},
      {"blank", "  \n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanCodexUserText(c.in);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.label, c.want.label);
  }
}

// A message inside the heartbeat replaces the element while the text around it stays: "前言
// <heartbeat>…</heartbeat> 后记" becomes "前言 有新邮件 后记". Without a message or summary, the decision
// picks a fixed sentence; it is matched without regard to case, yet returned as written, so
// "dont_Notify" keeps its spelling. A heartbeat in a code fence, or one with none of the known
// elements, gives ok false and the input unchanged.
TEST(Format, AssistantHeartbeats) {
  struct Case {
    std::string in;
    bool ok;
    std::string text, id, decision;
  } cases[] = {
      {"<heartbeat><decision>dont_Notify</decision></heartbeat>", true, "本轮定时任务已完成，无需通知。", "",
       "dont_Notify"},
      {"<heartbeat><automation_id>a1</automation_id><decision>NOTIFY</decision></heartbeat>", true,
       "本轮定时任务已完成。", "a1", "NOTIFY"},
      {"前言 <heartbeat><message>有新邮件</message><automation_id>a</automation_id></heartbeat> 后记", true,
       "前言 有新邮件 后记", "a", ""},
      {"<heartbeat><message></message><summary>s</summary></heartbeat>", true, "s", "", ""},
      {"```\n<heartbeat><message>m</message></heartbeat>\n```", false,
       "```\n<heartbeat><message>m</message></heartbeat>\n```", "", ""},
      {"<heartbeat>just text</heartbeat>", false, "<heartbeat>just text</heartbeat>", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseHeartbeatAssistant(c.in);
    EXPECT_EQ(got.ok, c.ok) << c.in;
    EXPECT_EQ(got.text, c.text) << c.in;
    EXPECT_EQ(got.automationID, c.id) << c.in;
    EXPECT_EQ(got.decision, c.decision) << c.in;
  }
}

// Only keys before the first table header count. A value that cannot be read, such as a number or
// an unclosed multi-line string, does not end the search: the scan goes on and a later line with
// the same key can still supply the result.
TEST(Format, TOMLAndAutomationPrompts) {
  struct Case {
    const char* name;
    std::string toml;
    std::string want;
  } cases[] = {
      {"after a table header", "[a]\nprompt = \"x\"\n", ""},
      {"literal keeps backslashes", "prompt = 'C:\\dir\\n'  # c\n", "C:\\dir\\n"},
      {"basic keeps unknown escapes", "prompt = \"a\\tb\\u0041\\\"q\\\"\"\n", "a\tb\\u0041\"q\""},
      {"multi-line basic", "prompt = \"\"\"first\nsecond\n  third\nend\"\"\"\nname = \"n\"\n",
       "first\nsecond\n  third\nend"},
      {"unclosed multi-line goes on", "prompt = '''open\nprompt = \"later\"\n", "later"},
      {"a number is no value", "prompt = 3\nprompt = \"s\"\n", "s"},
      {"other keys", "# c\nprompts = \"no\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTOMLStringField(c.toml, "prompt"), c.want) << c.name;

  testkit::TempDir home;
  fs::create_directories(fs::path(home.path()) / "automations" / "daily");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the lookup reads the file. The prompt in it has no text, which makes the lookup fall back to
  // the name.
  std::ofstream(fs::path(home.path()) / "automations" / "daily" / "automation.toml")
      << "name = \"每日汇总\"\nprompt = \"\"\n";
  // Blanks around the id are trimmed before it is used as a folder name.
  EXPECT_EQ(lookupAutomationPrompt(home.path(), " daily "), "每日汇总");
  for (const char* bad : {"../daily", "da..ily", "日报", "a/b", ""})
    EXPECT_EQ(lookupAutomationPrompt(home.path(), bad), "") << bad;
  EXPECT_EQ(lookupAutomationPrompt(home.path(), std::string(129, 'a')), "");
}

TEST(Format, Diffs) {
  // One git diff with an update, a deletion and a creation, in that order. The checks below index
  // the split result by these positions.
  const std::string twoFiles =
      "diff --git a/a.txt b/a.txt\n"
      "index 1..2 100644\n"
      "--- a/a.txt\n"
      "+++ b/a.txt\n"
      "@@ -1 +1,2 @@\n"
      "-old\n"
      "+new\n"
      "+more\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n"
      "-x\n"
      "-y\n"
      "diff --git a/new.txt b/new.txt\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.txt\n"
      "@@ -0,0 +1 @@\n"
      "+hello\n";
  auto changes = splitMultiFileDiff(twoFiles);
  // Stops the test on a wrong count, since the lines below would otherwise index past the end.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Path, "a.txt");
  EXPECT_EQ(changes[0].Kind.Type, "update");
  EXPECT_EQ(changes[1].Path, "gone.txt");
  // The new side is /dev/null here, so the path asserted above can only come from the old side or
  // the git header.
  EXPECT_EQ(changes[1].Kind.Type, "delete");
  EXPECT_TRUE(changes[1].Diff.starts_with("diff --git a/gone.txt"));
  EXPECT_EQ(changes[2].Path, "new.txt");
  EXPECT_EQ(changes[2].Kind.Type, "add");

  // In the first row the added lines are new, more and hello, and the removed ones old, x and y,
  // hence 3 and 3; the file header lines lie outside the hunks. With no hunk header, lines
  // starting with + or - count directly, except the +++ and --- ones, which leaves 1 and 1.
  struct Count {
    const char* name;
    std::string diff;
    std::pair<int, int> want;
  } counts[] = {
      {"hunks only count inside", twoFiles, {3, 3}},
      {"no hunk header", "--- a/x\n+++ b/x\n+a\n-b\n+++\nindex 1\n", {1, 1}},
      {"blank", " \n", {0, 0}},
  };
  for (const auto& c : counts) EXPECT_EQ(countUnifiedDiffLines(c.diff), c.want) << c.name;

  auto hunks = parseUnifiedDiff("junk\n@@ -3 +4 @@ ctx\n a\n-b\n+c\n\\ No newline\nother\n");
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0], (transcript::Hunk{3, 1, 4, 1, {" a", "-b", "+c", "\\ No newline"}}));

  std::string big(12001, 'x');
  // The marker is added after the cut, so the result is longer than the limit.
  EXPECT_EQ(truncateDiffForInput(big + "\n\n", 12000), std::string(12000, 'x') + "\n…（差异较长，已截断）");
  EXPECT_EQ(truncateDiffForInput("a\r\nb\r\n", 12000), "a\nb");
  EXPECT_EQ(truncateDiffForInput("a", 0), "");

  // The path is normalized, and a created file's content is rebuilt from the added lines without
  // their plus signs, even when the diff has no hunk header.
  auto created = buildEditFromChange("t1", "Write", "/w/./n.txt", true, "+line1\n+line2\n");
  EXPECT_EQ(created.Path, "/w/n.txt");
  EXPECT_EQ(created.Content, "line1\nline2");
  EXPECT_EQ(created.Result->Type, "create");
  // Takes the whole piece from the split, headers included; the "+++ b/new.txt" line must not end
  // up in the content.
  auto fromHunk = buildEditFromChange("t2", "Write", "n.txt", true, changes[2].Diff);
  EXPECT_EQ(fromHunk.Content, "hello");
  auto updated = buildEditFromChange("t3", "Edit", "a.txt", false, changes[0].Diff);
  EXPECT_EQ(updated.Result->Type, "update");
  EXPECT_FALSE(updated.Result->Content.has_value());
  EXPECT_EQ(updated.Result->Patch.size(), 1u);
}

ThreadItem web(std::optional<WebSearchAction> a, std::string query = "") {
  return ThreadItem{.Type = "webSearch", .Query = std::move(query), .Action = std::move(a)};
}

// Queries are trimmed, freed of blanks and duplicates, then joined, so " q ", "q" and "r" become
// "q, r". A page search without a URL has nothing to fetch and is classed as a web search for its
// pattern.
TEST(Format, WebSearchToolOutputAndPlans) {
  struct Case {
    ThreadItem item;
    std::string tool, input, label;
  } cases[] = {
      {web(WebSearchAction{.Type = "search", .Queries = {" q ", "", "q", "r"}}), "WebSearch",
       R"({"query":"q, r"})", "搜索：q, r"},
      {web(WebSearchAction{.Type = "openPage"}, "https://x"), "WebFetch", R"({"url":"https://x"})",
       "读取网页：https://x"},
      {web(WebSearchAction{.Type = "findInPage", .URL = "u", .Pattern = "p"}), "WebFetch",
       R"({"url":"u","pattern":"p"})", "页内查找：p"},
      {web(WebSearchAction{.Type = "findInPage", .Pattern = "p"}), "WebSearch", R"({"query":"p"})",
       "搜索：p"},
      {web(std::nullopt), "WebSearch", R"({"query":""})", "网络搜索"},
  };
  for (const auto& c : cases) {
    auto got = classifyWebSearch(c.item);
    EXPECT_EQ(got.tool, c.tool);
    // Comparing serialized text also pins the key order, such as url before pattern.
    EXPECT_EQ(jsx::Marshal(got.input).value(), c.input);
    EXPECT_EQ(got.label, c.label);
  }

  // An error member sets the flag, but the result's own content is preferred as text; the error's
  // message is shown only when there is no result. A JSON null in the error member does not count
  // as an error.
  struct Out {
    const char* name;
    ThreadItem item;
    ToolOutput want;
  } outs[] = {
      {"error member with content",
       {.Result = R"({"content":[{"type":"text","text":"partial"}]})", .Error = R"({"message":"boom"})"},
       {"partial", true}},
      {"null error and a string result", {.Result = R"( "plain" )", .Error = "null"}, {"plain", false}},
      {"image and text", {.Result = R"([{"type":"image"},{"type":"text","text":"t"}])"}, {"[图片]\nt", false}},
      {"an unknown block without text falls back to the raw result",
       {.Result = R"([{"type":"resource"}])"},
       {R"([{"type":"resource"}])", false}},
      {"is_error on the output object", {.Output = R"({"content":[],"is_error":true})", .Error = ""}, {R"({"content":[],"is_error":true})", true}},
      {"only an error", {.Error = R"("denied")"}, {"denied", true}},
  };
  for (const auto& c : outs) {
    auto got = extractToolCallOutput(c.item);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.isError, c.want.isError) << c.name;
  }

  auto none = formatTurnPlanTodo(" ", {{" ", "done"}});
  EXPECT_FALSE(none.input);
  // Statuses are normalized first: "inProgress" becomes "in_progress" and the unknown "x" becomes
  // "pending". The checklist, signature and input all use the normalized form.
  auto plan = formatTurnPlanTodo("先看看", {{"读代码", "completed"}, {"改", "inProgress"}, {"测", "x"}});
  ASSERT_TRUE(plan.input);
  EXPECT_EQ(plan.checklist, "先看看\n[✓] 读代码\n[•] 改\n[ ] 测");
  EXPECT_EQ(plan.signature, "先看看\ncompleted:读代码\nin_progress:改\npending:测\n");
  EXPECT_EQ(jsx::Marshal(plan.input).value(),
            R"({"todos":[{"content":"读代码","status":"completed"},{"content":"改","status":"in_progress"},{"content":"测","status":"pending"}],"explanation":"先看看"})");

  // Summary parts are trimmed, blank ones dropped and the rest joined by an empty line. RawBody is
  // ignored as long as the summary yields text.
  ThreadItem reasoning{.Type = "reasoning", .Summary = R"([" ","a"," b "])", .RawBody = R"("raw")"};
  EXPECT_EQ(extractReasoningText(reasoning), "a\n\nb");
  reasoning.Summary = "";
  EXPECT_EQ(extractReasoningText(reasoning), "raw");
}

}  // namespace
}  // namespace vesk::codex
