/*
 * Checks Antigravity transcript reading from single step lines up to whole subagent listings.
 * Small builders write JSON step lines, which go either straight to the decoder or into files
 * under a temporary folder that the file readers then open. Tests that need a home use a fixture
 * that points `VESK_AGY_HOME` at such a folder before each test. The snapshot cache and the set of
 * known subagent files live as long as the process, so tests share them and must not assume they
 * start empty.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "testkit/testkit.h"
#include "transcript/agy.h"
#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/scan.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testing::Q;
using testkit::TempDir;

// Must be a valid UUID, because it names the brain folder and stands as the sender in message
// texts.
constexpr std::string_view kConv = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kSub = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// Builds one complete line with its newline. `step_index` comes first because readers recognise a
// step by that prefix. `extra` is raw JSON members without a leading comma. The default time is
// 1740823200000 in milliseconds, the value expected by later tests.
std::string Step(int index, std::string_view type, std::string_view extra = "",
                 std::string_view ts = "2025-03-01T10:00:00Z") {
  std::string s = fmt::format(R"({{"step_index":{},"type":{},"created_at":{})", index, Q(type), Q(ts));
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}\n";
}

// `args` is inserted as raw JSON, so it must already be a valid value; only the name is quoted
// here.
std::string Call(std::string_view name, std::string_view args) {
  return fmt::format(R"({{"name":{},"args":{}}})", Q(name), args);
}

// Sets status `DONE` and a `tool_calls` list even when there are no calls, which makes `Planner(n,
// {})` a clean end of a turn. Responses with another status are built with `Step`.
std::string Planner(int index, std::vector<std::string> calls, std::string_view extra = "") {
  std::string list;
  for (const std::string& c : calls) list += (list.empty() ? "" : ",") + c;
  std::string e = R"("status":"DONE","tool_calls":[)" + list + "]";
  if (!extra.empty()) e += "," + std::string(extra);
  return Step(index, "PLANNER_RESPONSE", e);
}

// To answer call `i` of `Planner(n, ...)`, the index must be `n + 1 + i`.
std::string Generic(int index, std::string_view content, std::string_view status = "DONE") {
  return Step(index, "GENERIC", fmt::format(R"("status":{},"content":{})", Q(status), Q(content)));
}

// A value that cannot be serialised becomes "?", which matches no expected text and so fails the
// comparison.
std::string Json(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

// --- Rows of one step ----------------------------------------------------------------

TEST(AgyItems, StepLinesBecomeRows) {
  struct Case {
    std::string name;
    std::string line;
    bool inAgent = false;
    // kind|text|tool|error per row
    std::vector<std::string> rows;
  };
  // Holds a real newline before the closing tag; `Q` escapes it when the text is put into a step
  // line.
  const std::string sys = fmt::format(
      "[Message] from=x sender={} at=now content=all done\n</SYSTEM_MESSAGE>", kConv);
  // The two calls of step 7 give tools s8 and s9, the indexes of their results. A cancelled result
  // has the error flag false while a failed one has it true, and both hide or replace the content.
  // The same message gives a `peer` row in a parent and a `user` row inside a subagent. Cases with
  // no rows cover input that must be dropped without a trace: blank errors, senders that are not
  // conversation ids, unknown types and lines that do not decode.
  const std::vector<Case> cases = {
      {"planner text and calls link to later steps",
       Planner(7, {Call("run_command", R"({"CommandLine":"ls"})"), Call("view_file", "{}")},
               R"("content":"  thinking aloud  ")"),
       false,
       {"text|  thinking aloud  ||", "tool||s8|", "tool||s9|"}},
      {"planner error without any text", Step(3, "PLANNER_RESPONSE", R"("status":"ERROR")"), false,
       {"note|模型回复出错||true"}},
      {"planner error object with a code stays raw",
       Step(3, "PLANNER_RESPONSE", R"("error":{"message":"quota","code":429})"), false,
       {R"(note|{"message":"quota","code":429}||true)"}},
      {"planner error object without a code gives its message",
       Step(3, "PLANNER_RESPONSE", R"("error":{"message":" quota "})"), false,
       {"note|quota||true"}},
      {"blank and null errors are none", Step(3, "PLANNER_RESPONSE", R"("error":"   ")"), false, {}},
      {"generic result", Generic(8, "Created At: x\nDuration: 2s\n\n  output here "), false,
       {"result|output here|s8|false"}},
      {"canceled result wins over content", Generic(8, "partial", "CANCELED"), false,
       {"result|已取消|s8|false"}},
      {"failed result shows the error",
       Step(8, "GENERIC", R"("status":"ERROR","error":"boom","content":"x")"), false,
       {"result|boom|s8|true"}},
      {"message from a subagent", Step(9, "SYSTEM_MESSAGE", "\"content\":" + Q(sys)), false,
       {"peer|all done||"}},
      {"parent's message inside a subagent", Step(9, "SYSTEM_MESSAGE", "\"content\":" + Q(sys)),
       true, {"user|all done||"}},
      {"system message from no conversation",
       Step(9, "SYSTEM_MESSAGE",
            R"("content":"[Message] sender=bob x content=hi\n</SYSTEM_MESSAGE>")"),
       false, {}},
      {"system error", Step(9, "SYSTEM_MESSAGE", R"("status":"ERROR","message":"down")"), false,
       {"note|down||true"}},
      {"checkpoint", Step(4, "CHECKPOINT"), false, {"divider|更早的对话已压缩||"}},
      {"model error falls back", Step(4, "MODEL_ERROR"), false, {"note|模型请求出错||true"}},
      {"user request element",
       Step(0, "USER_INPUT", R"("content":"ctx\n<USER_REQUEST>\nfix it\n</USER_REQUEST>")"), false,
       {"user|fix it||"}},
      {"unknown type", Step(4, "SOMETHING"), false, {}},
      {"wrong member type fails the line", R"({"step_index":1,"type":"GENERIC","status":5})", false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 500 stands for the offset of the line in its file; it forms the first half of each row id.
    std::vector<Item> rows = agyItems(c.line, 500, c.inAgent);
    // Must stop the test here, since the loop below indexes `c.rows` by the number of actual rows.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      const Item& it = rows[k];
      // An unset flag prints as nothing, so the expected texts tell "not a result" from "a result
      // without an error".
      std::string err = it.Error ? (*it.Error ? "true" : "false") : "";
      EXPECT_EQ(fmt::format("{}|{}|{}|{}", it.Kind, it.Text.value_or(""), it.Tool, err), c.rows[k]);
      EXPECT_EQ(it.ID, fmt::format("500.{}", k));
      // Rows carry the step index plus one. The user request case has index 0 and must still give
      // a positive number, because 0 means a row without a step.
      EXPECT_GT(it.step, 0);
    }
  }
}

// The message id and the output token count belong to the response as a whole, so only its first
// row carries the id. Repeating it would open a second message.
TEST(AgyItems, FirstRowOfAResponseOpensTheMessage) {
  std::vector<Item> rows =
      agyItems(Planner(7, {Call("a", "{}"), Call("b", "{}")}, R"("output_tokens":42)"), 500, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Msg, "agy-500");
  EXPECT_EQ(rows[0].Out, 42);
  EXPECT_EQ(rows[1].Msg, "");
  // Step index 7 plus one.
  EXPECT_EQ(rows[0].step, 8);
  EXPECT_EQ(rows[0].Time, 1740823200000.0);
}

// Results are compared as serialised text, so the order of members counts as well as their values.
TEST(AgyToolInput, MapsOntoClaudeTools) {
  struct Case {
    std::string tool, args, name, input;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"AbsolutePath":"/a","StartLine":10,"EndLine":30})", "Read",
       R"({"file_path":"/a","offset":10,"limit":21,"start_line":10,"end_line":30})"},
      {"view_file", R"({"Path":"/a","StartLine":10,"EndLine":5})", "Read",
       R"({"file_path":"/a","offset":10,"start_line":10,"end_line":5})"},
      {"replace_file_content", R"({"Path":null,"TargetFile":"/b","Target":"x","Replacement":"y"})",
       "Edit", R"({"old_string":"x","new_string":"y"})"},
      {"edit_file", R"({"TargetFile":"/b","Edits":"[{\"Target\":\"a\",\"Replacement\":\"b\"},3]"})",
       "MultiEdit", R"({"file_path":"/b","edits":[{"old_string":"a","new_string":"b"},{}]})"},
      {"write_to_file", R"({"TargetFile":"/c","CodeContent":"hi"})", "Write",
       R"({"file_path":"/c","content":"hi"})"},
      {"run_command", R"({"CommandLine":"make","toolSummary":"build"})", "Bash",
       R"({"command":"make","description":"build"})"},
      {"grep_search", R"({"Query":"x","SearchPath":"/s"})", "Grep", R"({"pattern":"x","path":"/s"})"},
      {"invoke_subagent", R"({"TypeName":"coder","Prompt":"go"})", "Agent",
       R"({"description":"coder","prompt":"go","subagent_type":"coder"})"},
      {"ask_question",
       R"({"questions":[{"question":"Which?","options":["a",2],"is_multi_select":1},"bad"]})",
       "AskUserQuestion",
       R"({"questions":[{"question":"Which?","options":[{"label":"a"},{"label":"2"}],"multiSelect":true},{"question":"","options":null,"multiSelect":false}]})"},
      {"ask_question", R"({"questions":"nope"})", "AskUserQuestion", R"({"questions":null})"},
      {"custom_tool", R"({"n":"42","s":"plain"})", "custom_tool", R"({"n":42,"s":"plain"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // `value()` throws on arguments that do not decode, so a typing mistake in the table fails
    // loudly.
    AgyTool t = agyToolInput(c.tool, jsx::Decode(c.args).value());
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(Json(t.input), c.input);
  }
}

TEST(AgyErrorText, ReadsEveryShape) {
  // An object gives its message only when nothing else in it would be lost: with a `status` beside
  // the message the raw JSON is kept. An empty `userErrorMessage` is passed over for `message`.
  // Text that is not JSON comes back as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" null ", ""},
      {R"("  spaced  ")", "spaced"},
      {R"({"userErrorMessage":"","message":"m"})", "m"},
      {R"({"message":"m","status":"X"})", R"({"message":"m","status":"X"})"},
      {R"({})", "{}"},
      {R"([1,2])", "[1,2]"},
      {"not json", "not json"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(agyErrorText(raw), want) << raw;
}

// --- Rewinds ---------------------------------------------------------------------------

std::vector<Item> StepRows(std::initializer_list<int> steps) {
  std::vector<Item> rows;
  int64_t off = 0;
  for (int s : steps) {
    // `step` takes the numbers as given, so they are indexes plus one, and 0 makes a row that
    // belongs to no step.
    Item it;
    it.Kind = "text";
    it.ID = fmt::format("{}.0", off);
    it.step = s;
    rows.push_back(it);
    // Gives each row its own offset, as if each came from a separate line.
    off += 10;
  }
  return rows;
}

std::vector<int> Steps(const std::vector<Item>& rows) {
  std::vector<int> out;
  for (const Item& it : rows) out.push_back(it.step);
  return out;
}

// In the first case the later 3 and 4 replace the old 3, 4 and 5. In the second, the row with step
// 0 neither drops others nor is dropped. In the third, going back to step 1 leaves only the new
// step 1.
TEST(DropRewound, KeepsTheRewrittenSteps) {
  EXPECT_EQ(Steps(dropRewound(StepRows({1, 2, 3, 4, 5, 3, 4}))), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Steps(dropRewound(StepRows({1, 2, 0, 3}))), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(Steps(dropRewound(StepRows({1, 2, 3, 1}))), (std::vector<int>{1}));
}

TEST(AgyFiles, PagesAndIncrementalReadsSeeRewinds) {
  TempDir dir;
  std::string body;
  // Each response has text and no calls, so it yields exactly one row: five steps, five rows.
  for (int i = 0; i < 5; ++i) body += Planner(i, {}, fmt::format(R"("content":"old {}")", i));
  const std::string p = dir.Write("t.jsonl", body);
  NewRows first = New("agy", p, 0);
  ASSERT_EQ(first.items.size(), 5u);
  EXPECT_FALSE(first.reset);

  // Steps 2 and 3 written again: a reader at the end must start over.
  dir.Append("t.jsonl", Planner(2, {}, R"("content":"new 2")") + Planner(3, {}, R"("content":"new 3")"));
  NewRows next = New("agy", p, first.next);
  // Rows already handed out are no longer valid, so the reader is sent back to offset 0 rather
  // than given only the two new rows.
  EXPECT_TRUE(next.reset);
  EXPECT_EQ(next.next, 0);

  Page page = ReadPage("agy", p, -1, 0, 0);
  std::vector<std::string> texts;
  for (const Item& it : page.Items) texts.push_back(it.Text.value_or(""));
  // "old 4" is gone although no new step 4 was written: going back to step 2 discards everything
  // from there on.
  EXPECT_EQ(texts, (std::vector<std::string>{"old 0", "old 1", "new 2", "new 3"}));

  // The scan for questions continues from an offset in the same way, so it must report the rewind
  // too.
  AskScan asks = ScanAsks("agy", p, first.next, 5);
  EXPECT_TRUE(asks.restart);
}

TEST(AgyFiles, LastStepKindIgnoresAPartialLine) {
  TempDir dir;
  // The third line has no newline and its type is cut off; the answer must come from the last
  // complete line.
  const std::string p = dir.Write("t.jsonl", Step(0, "USER_INPUT") + Step(1, "CHECKPOINT") +
                                                 R"({"step_index":2,"type":"GENER)");
  EXPECT_EQ(LastStepKind(p), "CHECKPOINT");
  // A missing file gives an empty kind, not an error.
  EXPECT_EQ(LastStepKind(dir.Path("none")), "");
}

// --- Images ------------------------------------------------------------------------------

class AgyHome : public ::testing::Test {
 protected:
  // The other home variables are removed so that values from the surrounding environment, or left
  // by an earlier test, cannot add folders.
  void SetUp() override {
    ::setenv("VESK_AGY_HOME", home_.c_str(), 1);
    ::unsetenv("VESK_AGY_IMPORTED_HOME");
    ::unsetenv("VESK_AGY_DESKTOP_HOME");
    // Only the folders are made here; each test writes its own transcript.
    std::filesystem::create_directories(ConvDir(kConv) + "/.system_generated/logs");
  }
  void TearDown() override { ::unsetenv("VESK_AGY_HOME"); }

  std::string ConvDir(std::string_view id) const { return home_ + "/brain/" + std::string(id); }
  // Reads `VESK_AGY_HOME`, so it gives the right path only after `SetUp`.
  std::string Transcript(std::string_view id) const { return agyTranscriptPath(id); }

  TempDir dir_;
  // Must stay declared after `dir_`: members are initialised in declaration order and this one
  // uses `dir_`.
  std::string home_ = dir_.Path("agy");
};

// A size or an image is given only if the file, after links are followed, lies in a brain folder.
// The link sits inside the conversation folder but points outside it, so a check of its text alone
// would accept it.
TEST_F(AgyHome, ImagesComeFromTheConversationFolderOnly) {
  const std::string png = testing::PngHeader(640, 480);
  const std::string inside = dir_.Write("agy/brain/" + std::string(kConv) + "/shot.png", png);
  const std::string outside = dir_.Write("elsewhere/secret.png", png);
  const std::string link = ConvDir(kConv) + "/link.png";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // The bitmap comes first on purpose: its type is not shown, and it must not take up a number.
  // The PNG files are therefore 0 and 1.
  const std::string line = Step(
      0, "USER_INPUT",
      fmt::format(R"("media":[{{"mime_type":"image/bmp","uri":"/x.bmp"}},{{"mime_type":"image/png","uri":{}}},{{"mime_type":"image/png","uri":{}}}])",
                  Q(inside), Q(link)));
  const std::string path = dir_.Write("agy/brain/" + std::string(kConv) +
                                          "/.system_generated/logs/transcript_full.jsonl",
                                      line);
  // Confirms that the file written by hand is the one the path helper names for this conversation.
  ASSERT_EQ(path, Transcript(kConv));

  std::vector<Item> rows = agyItems(line, 0, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "user");
  // A step with pictures and no text still makes a row, with text that is set but empty.
  EXPECT_EQ(rows[0].Text, "");
  ASSERT_EQ(rows[0].Pics.size(), 2u);
  EXPECT_EQ(rows[0].Pics[0], (Pic{.W = 640, .H = 480, .N = 0}));
  // The link resolves outside every brain folder: no size.
  EXPECT_EQ(rows[0].Pics[1], (Pic{.W = 0, .H = 0, .N = 1}));

  Result<Image> img = ImageAt("agy", path, 0, 0);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->bytes, png);
  EXPECT_EQ(img->type, "image/png");
  // The link keeps its place in the row as number 1, yet reading it fails with the message that
  // the image does not exist.
  Result<Image> escaped = ImageAt("agy", path, 0, 1);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message, "图片不存在");
  // Only two media are counted, so number 2 is out of range.
  EXPECT_FALSE(ImageAt("agy", path, 0, 2).has_value());
}

TEST_F(AgyHome, MediaOfACopiedConversationMapIntoThisOne) {
  dir_.Write("agy/brain/" + std::string(kConv) + "/sub/p.png", testing::PngHeader(3, 4));
  // Another home, but the same conversation id; the part after the id, `sub/p.png`, is looked up
  // in the current folder.
  const std::string other = "/other/home/brain/" + std::string(kConv) + "/sub/p.png";
  EXPECT_EQ(mapClonedAgyMediaURI(ConvDir(kConv), other), ConvDir(kConv) + "/sub/p.png");
  // Here the folder after `brain` is `x`, not this conversation, so nothing is mapped.
  EXPECT_EQ(mapClonedAgyMediaURI(ConvDir(kConv), "/other/brain/x/p.png"), "");
  const std::string line =
      Step(0, "USER_INPUT", fmt::format(R"("media":[{{"mime_type":"image/png","uri":{}}}])", Q(other)));
  const std::string path = dir_.Write("agy/brain/" + std::string(kConv) +
                                          "/.system_generated/logs/transcript_full.jsonl",
                                      line);
  // The recorded path does not exist, so the image can only have been found through the mapping.
  EXPECT_TRUE(ImageAt("agy", path, 0, 0).has_value());
}

TEST_F(AgyHome, BrainRootsFollowTheHomes) {
  ::setenv("VESK_AGY_DESKTOP_HOME", "none", 1);
  ::unsetenv("VESK_HOME");
  std::vector<std::string> roots = agyPicBrainRoots();
  // "none" switches the desktop home off. What remains is the `agy-vesk` folder beside the home,
  // then the home itself, in that order.
  EXPECT_EQ(roots, (std::vector<std::string>{dir_.Path("agy-vesk/brain"), home_ + "/brain"}));
  ::setenv("VESK_AGY_DESKTOP_HOME", (home_ + "/").c_str(), 1);
  EXPECT_EQ(agyPicBrainRoots().size(), 2u);  // the same folder once
}

// --- Subagents ---------------------------------------------------------------------------

TEST_F(AgyHome, SubagentsAndTheirStates) {
  // The parent's spawning call has no result and no message from a subagent yet; the message is
  // appended further down.
  const std::string parent =
      dir_.Write("agy/brain/" + std::string(kConv) + "/.system_generated/logs/transcript_full.jsonl",
                 Step(0, "USER_INPUT") + Planner(1, {Call("invoke_subagent", "{}")}));
  const std::string subs = ConvDir(kConv) + "/.system_generated/subagents/";
  const std::string running = "11111111-2222-4333-8444-555555555555";
  const std::string ended = "22222222-2222-4333-8444-555555555555";
  const std::string silent = "33333333-2222-4333-8444-555555555555";
  // The empty role makes the description fall back to the type name.
  dir_.Write("agy/brain/" + std::string(kConv) + "/.system_generated/subagents/" + running + ".json",
             R"({"subagentDescriptor":{"typeName":"coder","role":""},"state":"SUBAGENT_STATE_ALIVE","spawnStepIndex":2})");
  dir_.Write("agy/brain/" + std::string(kConv) + "/.system_generated/subagents/" + ended + ".json",
             R"({"subagentDescriptor":{"role":"reviewer"},"state":"SUBAGENT_STATE_DONE"})");
  // Not ended by its state and without a transcript, so only a message in the parent can finish
  // it.
  dir_.Write("agy/brain/" + std::string(kConv) + "/.system_generated/subagents/" + silent + ".json",
             R"({"state":""})");
  // Must be left out of the list, because its name is not a UUID.
  dir_.Write("agy/brain/" + std::string(kConv) + "/.system_generated/subagents/not-an-id.json", "{}");
  auto subTranscript = [&](const std::string& id) {
    return "agy/brain/" + id + "/.system_generated/logs/transcript_full.jsonl";
  };
  dir_.Write(subTranscript(running),
             Step(0, "SYSTEM_MESSAGE") + Planner(1, {Call("run_command", R"({"CommandLine":"make"})")}));
  // Ends with an unanswered call, which on its own would read as working; the descriptor's state
  // must win.
  dir_.Write(subTranscript(ended), Step(0, "USER_INPUT") + Planner(1, {Call("x", "{}")}));

  std::vector<Agent> agents = Agents("agy", parent);
  ASSERT_EQ(agents.size(), 3u);
  // Looked up by id, so the test does not depend on the order of the listing.
  std::map<std::string, Agent> byID;
  for (const Agent& a : agents) byID[a.ID] = a;
  EXPECT_EQ(byID[running].Description, "coder");
  EXPECT_EQ(byID[running].Tool, "s2");
  EXPECT_FALSE(byID[running].Finished);
  EXPECT_EQ(byID[running].Doing, "Bash");
  ASSERT_TRUE(byID[running].Pending.has_value());
  // This "s2" comes from the call in the subagent's own step 1. The equal `Tool` above comes from
  // `spawnStepIndex` in the descriptor.
  EXPECT_EQ(byID[running].Pending->Tool, "s2");
  EXPECT_EQ(byID[running].Start, 1740823200000.0);
  EXPECT_TRUE(byID[ended].Finished);
  EXPECT_EQ(byID[ended].Doing, "");
  EXPECT_FALSE(byID[silent].Finished);  // no transcript, no message to the parent yet

  // Goes into the parent's transcript, as `kConv` is the parent. The `\n` stays an escape inside
  // the raw string, so the step remains one line.
  dir_.Append(subTranscript(std::string(kConv)),
              Step(2, "SYSTEM_MESSAGE",
                   R"("content":"[Message] sender=)" + silent + R"( content=done\n</SYSTEM_MESSAGE>")"));
  agents = Agents("agy", parent);
  for (const Agent& a : agents) {
    if (a.ID == silent) {
      EXPECT_TRUE(a.Finished);
    }
  }

  // Only a resolved subagent makes its transcript read as a subagent's.
  EXPECT_EQ(AgentFile("agy", parent, "44444444-2222-4333-8444-555555555555"), "");
  // This call has a side effect: it records the path, which the next check depends on.
  const std::string file = AgentFile("agy", parent, running);
  EXPECT_EQ(file, dir_.Path(subTranscript(running)));
  EXPECT_TRUE(isAgent("agy", file));
  // This transcript exists and has a descriptor, but it was never resolved through `AgentFile`,
  // and listing it does not count.
  EXPECT_FALSE(isAgent("agy", dir_.Path(subTranscript(ended))));
}

TEST(AgySubagentTail, JudgesTheLastStep) {
  struct Case {
    std::string name;
    std::string body;
    AgyTail want;
  };
  // The call in step 1 is answered by step 2, whose text marks a background task. The capital
  // "Running" also shows that the match ignores case.
  const std::string bg = Planner(1, {Call("run_command", R"({"CommandLine":"serve"})")}) +
                         Generic(2, "Running as a background task with task id t-1");
  const std::string cleanEnd = Planner(3, {}, R"("content":"waiting")");
  // The clean end alone is finished, but after the background command it is still working, until a
  // status result says completed. A sent message also ends the wait for a subagent. The text
  // "true" for `IsDaemon` is read as a boolean, so that schedule sets no wait. In the last case
  // the command lies before the newest user input and is not counted.
  const std::vector<Case> cases = {
      {"empty", "", AgyTail::kUndecided},
      {"calls still to run", Step(0, "USER_INPUT") + Planner(1, {Call("x", "{}")}), AgyTail::kWorking},
      {"partial line being written", Step(0, "USER_INPUT") + Planner(1, {}) + "{\"step_in",
       AgyTail::kWorking},
      {"blank partial line", Step(0, "USER_INPUT") + Planner(1, {}) + "   ", AgyTail::kFinished},
      {"error step", Step(0, "USER_INPUT") + Step(1, "API_ERROR"), AgyTail::kFinished},
      {"canceled response", Step(1, "PLANNER_RESPONSE", R"("status":"CANCELED")"), AgyTail::kFinished},
      {"clean end", Step(0, "USER_INPUT") + cleanEnd, AgyTail::kFinished},
      {"background command still running", Step(0, "USER_INPUT") + bg + cleanEnd, AgyTail::kWorking},
      {"background command reported done",
       Step(0, "USER_INPUT") + bg +
           Planner(3, {Call("manage_task", R"({"Action":" Status ","TaskId":"t-1"})")}) +
           Generic(4, "Status: completed") + Planner(5, {}),
       AgyTail::kFinished},
      {"subagent call without result",
       Step(0, "USER_INPUT") + Planner(1, {Call("invoke_subagent", "{}")}) + Planner(2, {}),
       AgyTail::kWorking},
      {"subagent then message sent",
       Step(0, "USER_INPUT") + Planner(1, {Call("invoke_subagent", "{}")}) +
           Planner(2, {Call("send_message", "{}")}) + Generic(3, "sent") + Planner(4, {}),
       AgyTail::kFinished},
      {"daemon schedule given as JSON text",
       Step(0, "USER_INPUT") + Planner(1, {Call("schedule", R"({"IsDaemon":"true"})")}) +
           Planner(3, {}),
       AgyTail::kFinished},
      {"earlier turn does not count",
       bg + Step(3, "USER_INPUT") + Planner(4, {}), AgyTail::kFinished},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Write("t.jsonl", c.body);
    Result<File> f = File::Open(p);
    ASSERT_TRUE(f.has_value());
    // The size is the length of the body just written, so a partial last line is included in what
    // is judged.
    EXPECT_EQ(inspectAgySubagentTail(*f, static_cast<int64_t>(c.body.size())), c.want);
  }
}

TEST(AgySubagentSnap, KeepsTheStartWhileGrowingAndIsBounded) {
  TempDir dir;
  const std::string p = dir.Write("t.jsonl", Step(0, "USER_INPUT", "", "2025-01-01T00:00:00Z"));
  // Size 10 and time 1 are made up: the cache compares only the numbers it is given, so growth can
  // be imitated without real file sizes.
  AgySubSnap a = agySubagentSnap(p, 10, 1, false);
  EXPECT_EQ(a.start, 1735689600000.0);
  dir.Write("t.jsonl", Step(0, "USER_INPUT", "", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(agySubagentSnap(p, 20, 2, false).start, 1735689600000.0);  // grew: kept
  // A smaller size means the file was replaced, so the stored start is not trusted and the 2026
  // time on disk is read.
  EXPECT_EQ(agySubagentSnap(p, 5, 3, false).start, 1767225600000.0);   // shrank: read again

  // With 4096 entries stored, one more empties the table first.
  for (int i = 0; agySnapCacheSize() < 4096; ++i) {
    // A new path each round adds one entry. The loop checks the real cache size because other
    // tests may have left entries. The text "x" gives no start time but is stored all the same.
    const std::string q = dir.Write(fmt::format("n/{}", i), "x");
    agySubagentSnap(q, 1, 1, false);
  }
  // `p` already has an entry, yet the full table is still emptied first, which leaves exactly one.
  agySubagentSnap(p, 30, 4, false);
  EXPECT_EQ(agySnapCacheSize(), 1u);
}

}  // namespace
}  // namespace vesk::transcript
