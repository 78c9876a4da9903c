// Prompt queues and multi-line messages as Claude Code 2.1 and 2.0 write them
// (files captured from the real CLI, bookkeeping lines trimmed).
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/claude.h"
#include "transcript/transcript.h"
#include "transcript/usage.h"

namespace vesk::transcript {
namespace {

std::string fixture(std::string_view name) {
  return testkit::ReadAll(fmt::format("{}/{}", VESK_TRANSCRIPT_TESTDATA, name));
}

// "kind" or "kind:text" (the text's first 24 bytes) of each row, with the
// output tokens when a row carries them.
std::vector<std::string> shape(const std::vector<Item>& rows) {
  std::vector<std::string> out;
  for (const Item& it : rows) {
    std::string s = it.Kind;
    if (it.Wake) s += "(wake)";
    if (it.Text && !it.Text->empty()) s += ":" + it.Text->substr(0, 24);
    if (it.Out) s += fmt::format(" out={}", *it.Out);
    out.push_back(std::move(s));
  }
  return out;
}

// The rows a client gets by following the file as it grows, line by line.
std::vector<Item> followLineByLine(const testkit::TempDir& dir, const std::string& text) {
  const std::string path = dir.Write("follow.jsonl", "");
  std::vector<Item> rows;
  int64_t next = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    dir.Append("follow.jsonl", text.substr(at, nl + 1 - at));
    at = nl + 1;
    NewRows r = New("claude", path, next);
    EXPECT_FALSE(r.reset);
    for (Item& it : r.items) rows.push_back(std::move(it));
    next = r.next;
  }
  return rows;
}

TEST(ClaudeQueue, RealFilesShowOnlyPromptsThatWaited) {
  struct Case {
    const char* file;
    std::vector<std::string> want;
  } cases[] = {
      // A prompt sent while the first turn ran waits; the others do not. The
      // picture prompt's enqueue has no content. One message of three lines
      // (thinking, text, tool call) carries its output tokens once.
      {"claude-2.1.358-queue.jsonl",
       {"user:first SLOW", "queued:second while busy", "text:Slow answer finished. out=25",
        "dequeued", "user:second while busy", "text:Reply to: second while b out=25",
        "user:TOOL please", "text:I will run a command. out=25",
        "tool", "result:hi", "text:All done. out=25", "user:what is in this picture",
        "text:Reply to: [Image: source out=25"}},
      // A picture prompt and a background task's notification both wait
      // behind a slow turn: neither shows as queued, the notification shows
      // as its wake note only.
      {"claude-2.1.358-task-queue.jsonl",
       {"user:BG go", "text:Starting it in the backg out=25", "tool", "result:Command running in backg",
        "text:All done. out=25", "user:now SLOW", "text:Slow answer finished. out=25",
        "user:what is in this picture", "text:Reply to: [Image: source out=25", "note(wake):Background command \"Back",
        "text:Reply to: <system-remind out=25"}},
      // A prompt sent on standard input while a tool ran: the program takes it
      // into the running turn ("remove") and it shows once, as the user's
      // words; the prompt after the turn never waited.
      {"claude-2.1.358-absorbed.jsonl",
       {"user:跑个命令", "tool out=8", "result:ok", "user:顺便说一句", "text:命令跑完了。 out=8", "user:后一条",
        "text:收到后一条。 out=8"}},
      // A prompt sent on standard input while the reply's text streamed
      // waited for the turn's end, but its enqueue has no content (it went
      // out as content blocks): it shows once, as the user's words.
      {"claude-2.1.358-streaming.jsonl",
       {"user:写一段", "text:慢慢写。写完了。 out=8", "user:插一句", "text:收到插话。 out=8"}},
      // A prompt sent after the result never waited.
      {"claude-2.1.358-after-result.jsonl",
       {"user:第一句", "text:第一轮。 out=8", "user:第二句", "text:第二轮。 out=8"}},
      // Claude Code 2.0 writes no enqueue for a prompt from standard input,
      // only a dequeue when the prompt starts its turn.
      {"claude-2.0.77-streaming.jsonl",
       {"user:写一段", "text:慢慢写。写完了。 out=8", "user:插一句", "text:收到插话。 out=8"}},
      {"claude-2.0.77-after-result.jsonl",
       {"user:第一句", "text:第一轮。 out=8", "user:第二句", "text:第二轮。 out=8"}},
      // 2.0 folds a prompt sent while a tool ran into the tool's result for
      // the model, and the file keeps only a "remove" without content and the
      // bare result: the prompt's words are not in the file to show.
      {"claude-2.0.77-absorbed.jsonl",
       {"user:跑个命令", "tool out=8", "result:ok", "text:命令跑完了。 out=8", "text:好。 out=8", "user:后一条",
        "text:收到后一条。 out=8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testkit::TempDir dir;
    const std::string text = fixture(c.file);
    const std::string path = dir.Write("s.jsonl", text);
    // One reading for all: the page, the tail, the client following the
    // file, and the forward window of `?after=`.
    EXPECT_EQ(shape(ReadPage("claude", path, -1, 0, 0).Items), c.want);
    EXPECT_EQ(shape(TailItems("claude", path, 0)), c.want);
    EXPECT_EQ(shape(followLineByLine(dir, text)), c.want);
    EXPECT_EQ(shape(ReadAfter("claude", path, 0, 1000).page.Items), c.want);
  }
}

// Where a read starts or ends does not change what it shows: a page that
// ends at any line joined with the forward read from there, and the window
// around any line, show what a whole read of the same lines shows.
TEST(ClaudeQueue, ReadBoundariesChangeNothing) {
  for (const char* file : {"claude-2.1.358-queue.jsonl", "claude-2.1.358-task-queue.jsonl",
                           "claude-2.1.358-absorbed.jsonl", "claude-2.1.358-streaming.jsonl",
                           "claude-2.0.77-absorbed.jsonl", "claude-2.0.77-streaming.jsonl"}) {
    SCOPED_TRACE(file);
    testkit::TempDir dir;
    const std::string text = fixture(file);
    const std::string path = dir.Write("s.jsonl", text);
    const std::vector<std::string> whole = shape(ReadPage("claude", path, -1, 0, 0).Items);
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      SCOPED_TRACE(at);
      const auto offset = static_cast<int64_t>(at);
      std::vector<std::string> joined = shape(ReadPage("claude", path, offset, 0, 0).Items);
      for (std::string& row : shape(ReadAfter("claude", path, offset, 1000).page.Items)) joined.push_back(row);
      EXPECT_EQ(joined, whole) << "page before and read after";
      EXPECT_EQ(shape(ReadAround("claude", path, offset, 1000).page.Items), whole) << "around";
    }
  }
}

// Claude Code 2.0 streaming one message slowly writes a line per block, the
// earlier ones with an output count of 1 and only the last with the full
// count: a client following the file ends with the full count, as a whole
// read of it does (the largest count of a message is its count).
TEST(ClaudeQueue, AMessagesLargerCountOnALaterLineIsTaken) {
  auto line = [](std::string_view block, int out) {
    return fmt::format(R"({{"type":"assistant","uuid":"u","message":{{"id":"msg_1","role":"assistant","content":[{}],)"
                       R"("usage":{{"output_tokens":{}}}}}}})",
                       block, out) +
           "\n";
  };
  const std::string text = R"({"type":"user","uuid":"p","message":{"role":"user","content":"go"}})"
                           "\n" +
                           line(R"({"type":"text","text":"first part"})", 1) +
                           line(R"({"type":"text","text":"second part"})", 1) +
                           line(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})", 120);
  auto counted = [](const std::vector<Item>& rows) {
    std::map<std::string, double> best;
    for (const Item& it : rows)
      if (!it.Msg.empty() && it.Out) best[it.Msg] = std::max(best[it.Msg], *it.Out);
    return best;
  };
  testkit::TempDir dir;
  const std::string path = dir.Write("s.jsonl", text);
  const std::map<std::string, double> whole = counted(ReadPage("claude", path, -1, 0, 0).Items);
  EXPECT_EQ(whole, (std::map<std::string, double>{{"msg_1", 120}}));
  EXPECT_EQ(counted(followLineByLine(dir, text)), whole);
}

// Claude Code 2.1 may write a tool's result between two lines of one message;
// a client following the file still counts the message's output tokens once.
TEST(ClaudeQueue, FollowerCountsAMessageOnceAcrossAToolResult) {
  auto line = [](std::string_view block) {
    return fmt::format(R"({{"type":"assistant","uuid":"u","message":{{"id":"msg_1","role":"assistant","content":[{}],)"
                       R"("usage":{{"output_tokens":40}}}}}})",
                       block) +
           "\n";
  };
  const std::string text =
      R"({"type":"user","uuid":"p","message":{"role":"user","content":"go"}})"
      "\n" +
      line(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})") +
      R"({"type":"user","uuid":"r","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]}})"
      "\n" +
      line(R"({"type":"text","text":"done"})");
  testkit::TempDir dir;
  const std::string path = dir.Write("s.jsonl", text);
  const std::vector<std::string> page = shape(ReadPage("claude", path, -1, 0, 0).Items);
  EXPECT_EQ(page, (std::vector<std::string>{"user:go", "tool out=40", "result:a", "text:done"}));
  EXPECT_EQ(shape(followLineByLine(dir, text)), page);
  // The result and the message's next line arrive in one read.
  const size_t cut = text.find(R"({"type":"user","uuid":"r")");
  const std::string follow = dir.Write("f.jsonl", text.substr(0, cut));
  NewRows first = New("claude", follow, 0);
  dir.Append("f.jsonl", text.substr(cut));
  NewRows second = New("claude", follow, first.next);
  std::vector<Item> rows = std::move(first.items);
  for (Item& it : second.items) rows.push_back(std::move(it));
  EXPECT_EQ(shape(rows), page);
}

// A prompt queued as the last line of a file that stopped growing (the
// program was killed) comes back from a forward read as queued, as the page
// shows it; while the file still grows the follower waits for the next line.
TEST(ClaudeQueue, LastQueuedRowOfAStillFileComesBack) {
  const std::string text = R"({"type":"user","uuid":"p","message":{"role":"user","content":"go"}})"
                           "\n"
                           R"({"type":"queue-operation","operation":"enqueue","content":"later"})"
                           "\n";
  testkit::TempDir dir;
  const std::string path = dir.Write("s.jsonl", text);
  EXPECT_EQ(shape(New("claude", path, 0).items), (std::vector<std::string>{"user:go"})) << "still growing";
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  const std::vector<std::string> want{"user:go", "queued:later"};
  EXPECT_EQ(shape(ReadPage("claude", path, -1, 0, 0).Items), want);
  EXPECT_EQ(shape(New("claude", path, 0).items), want);
}

// A prompt that waited behind a turn of more than 2 MiB of transcript still
// leaves the queue for a client following the file.
TEST(ClaudeQueue, FollowerFindsAnEnqueueFarBehindItsDequeue) {
  const std::string head = R"({"type":"user","uuid":"p","message":{"role":"user","content":"go"}})"
                           "\n"
                           R"({"type":"queue-operation","operation":"enqueue","content":"later"})"
                           "\n";
  std::string turn;  // 3 MiB of tool calls and results
  for (int i = 0; i < 48; ++i)
    turn += fmt::format(
        R"({{"type":"user","uuid":"r{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t","content":"{}"}}]}}}})"
        "\n",
        i, std::string(64 << 10, 'x'));
  const std::string tail = R"({"type":"queue-operation","operation":"dequeue"})"
                           "\n"
                           R"({"type":"user","uuid":"q","message":{"role":"user","content":"later"}})"
                           "\n";
  testkit::TempDir dir;
  const std::string path = dir.Write("s.jsonl", head + turn);
  NewRows first = New("claude", path, 0);
  dir.Append("s.jsonl", tail);
  NewRows second = New("claude", path, first.next);
  std::vector<std::string> got;
  for (const std::vector<Item>* rows : {&first.items, &second.items})
    for (const std::string& row : shape(*rows))
      if (!row.starts_with("result:")) got.push_back(row);
  EXPECT_EQ(got, (std::vector<std::string>{"user:go", "queued:later", "dequeued", "user:later"}))
      << "the queued row must leave the client's queue";
}

TEST(ClaudeQueue, FoldRules) {
  auto row = [](const char* kind, std::optional<std::string> text = std::nullopt) {
    Item it;
    it.Kind = kind;
    it.Text = std::move(text);
    return it;
  };
  Item reply = row("text", "reply");
  struct Case {
    const char* name;
    std::vector<Item> before, rows;
    std::vector<std::string> want;
    bool orphan;
  } cases[] = {
      {"waited behind the turn", {}, {row("queued", "b"), reply, row("dequeued")},
       {"queued:b", "text:reply", "dequeued"}, false},
      {"taken at once", {}, {row("queued", "b"), row("dequeued"), reply}, {"text:reply"}, false},
      {"dequeue without its enqueue", {}, {row("dequeued"), reply}, {"text:reply"}, true},
      {"enqueue seen before the rows", {row("queued", "b"), reply}, {row("dequeued")}, {"dequeued"}, false},
      {"queue order: picture first", {},
       {row("queued"), row("queued", "b"), reply, row("dequeued"), row("dequeued")},
       {"queued:b", "text:reply", "dequeued"}, false},
      {"task notification", {},
       {row("queued", "<task-notification>x</task-notification>"), reply, row("dequeued")}, {"text:reply"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folded f = FoldClaudeRows(c.rows, c.before);
    EXPECT_EQ(shape(f.rows), c.want);
    EXPECT_EQ(f.orphan, c.orphan);
  }
}

}  // namespace
}  // namespace vesk::transcript
