/*
 * Exercises the thread history in two layers. The first half feeds item JSON straight into a
 * threadHistory and compares the resulting rows, ids, edits, pictures and pages. The picture test
 * and the StoredHistory tests go through a Runtime instead, the latter against a scripted
 * app-server that serves a recorded thread. Rows are mostly compared as the short strings that
 * describe() builds, while fields outside that string are checked one by one. Row numbers matter
 * throughout: row ids count from 1, page and follow positions from 0.
 */
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codex/history.h"
#include "codex/runtime.h"
#include "codex/testing.h"
#include "files/files.h"
#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

namespace fs = std::filesystem;

// A fixture that does not decode makes value() throw, so a typo in a JSON literal stops the test
// instead of feeding it an empty item.
ThreadItem item(std::string_view json) { return DecodeThreadItem(json).value(); }

// One row as "kind|name|text|err" (err: "" none, "ok", "err").
std::string describe(const transcript::Item& r) {
  // An absent name or text prints the same as an empty one, so a test that must tell them apart
  // has to look at the field itself. Ids, input, cuts and pictures are not part of the string
  // either.
  return fmt::format("{}|{}|{}|{}", r.Kind, r.Name.value_or(""), r.Text.value_or(""),
                     r.Error ? (*r.Error ? "err" : "ok") : "");
}
// Keeps only the transcript item of an entry; its edits and images drop out and need their own
// checks.
std::vector<std::string> describe(const std::vector<histEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) out.push_back(describe(e.item));
  return out;
}
std::vector<std::string> describe(const std::vector<transcript::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(describe(r));
  return out;
}

// Items of one turn, ingested in order.
struct Case {
  // Printed when the comparison fails, so it states the rule the case stands for.
  const char* name;
  std::vector<const char*> items;
  std::vector<std::string> want;
  // When null, no diff is recorded for the turn, which is what separates the two cases with an
  // empty completed change list.
  const char* diff = nullptr;  // recorded turn diff
};

TEST(ThreadHistory, RowsOfEachItem) {
  // A step usually gives two rows, the "tool" call and its "result", while messages, reasoning and
  // dividers give one. Take the fallback case: the change list is empty, the recorded diff names
  // files x and y, so two Edit calls with a result each come out, four rows. With the same item
  // and no diff the list is empty. Texts are compared after trimming, as in " 你好 " against "你好".
  const std::vector<Case> cases = {
      {"the same item twice gives its row once",
       {R"({"type":"agentMessage","id":"a","text":" 你好 "})",
        R"({"type":"agentMessage","id":"a","text":"你好"})"},
       {"text||你好|"}},
      {"an item without id is keyed by the row count",
       {R"({"type":"agentMessage","text":"x"})", R"({"type":"agentMessage","text":"x"})"},
       {"text||x|", "text||x|"}},
      {"a search ending with exit code 1 is no error",
       {R"({"type":"commandExecution","id":"c","command":"rg -n foo","status":"completed","exitCode":1,
            "aggregatedOutput":"\n","commandActions":[{"type":"search","command":"rg -n foo","query":"foo"}]})"},
       {"tool|Grep||", "result|||ok"}},
      {"another command with exit code 1 is",
       {R"({"type":"commandExecution","id":"c","command":"make","status":"completed","exitCode":1,
            "aggregatedOutput":"boom\r\n"})"},
       {"tool|Bash||", "result||boom|err"}},
      {"a declined command is an error",
       {R"({"type":"commandExecution","id":"c","command":"ls","status":"declined"})"},
       {"tool|Bash||", "result|||err"}},
      {"a failed add is not created and says so",
       {R"({"type":"fileChange","id":"f","status":"failed","changes":[{"path":"/p/a","kind":{"type":"add"},"diff":"x"}]})"},
       {"tool|Write||", "result||已新建文件|err"}},
      {"changes: delete, declined update",
       {R"({"type":"fileChange","id":"f","status":"completed","changes":[{"path":"/p/a","kind":{"type":"delete"}}]})",
        R"({"type":"fileChange","id":"g","status":"declined","changes":[{"path":"/p/b","kind":{"type":"update"}}]})"},
       {"tool|Edit||", "result||已删除文件|ok", "tool|Edit||", "result||文件修改未应用|err"}},
      {"a change list left empty falls back to the turn diff",
       {R"({"type":"fileChange","id":"f","status":"completed","changes":[]})"},
       {"tool|Edit||", "result||已应用更改|ok", "tool|Edit||", "result||已应用更改|ok"},
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
       "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c\n+d\n"},
      {"a failed change that names no file is still a failed step",
       {R"({"type":"fileChange","id":"f","status":"failed","changes":[]})"},
       {"tool|Edit||", "result||文件修改未应用|err"}},
      {"a failed tool call shows its error",
       {R"({"type":"mcpToolCall","id":"m","server":"fs","tool":"read","status":"failed","error":{"message":"连接被拒绝"}})"},
       {"tool|fs/read||", "result||连接被拒绝|err"}},
      {"without a turn diff it shows nothing",
       {R"({"type":"fileChange","id":"f","status":"completed","changes":[]})"},
       {}},
      {"reasoning, plan text, compaction",
       {R"({"type":"reasoning","id":"r","summary":["想"],"durationMs":0})",
        R"({"type":"plan","id":"p","text":"1. 改"})", R"({"type":"contextCompaction","id":"k"})"},
       {"thinking||想|", "text||1. 改|", "divider|||"}},
      {"tool calls, web search, image view and generation",
       {R"({"type":"mcpToolCall","id":"m","server":"fs","tool":"read","arguments":"{\"p\":1}","status":"failed"})",
        R"({"type":"webSearch","id":"w","query":"天气"})",
        R"({"type":"imageView","id":"v","path":"/p/a.png"})",
        R"({"type":"imageGeneration","id":"g","status":"completed"})"},
       {"tool|fs/read||", "result|||err", "tool|WebSearch||", "result||已完成搜索|ok",
        "tool|Read||", "result||/p/a.png|ok", "tool|生成图片||", "result||已完成图片生成|ok"}},
      {"a subagent call",
       {R"({"type":"collabAgentToolCall","id":"s","prompt":"查","receiverThreadIds":["sub-thread-1"],"status":"failed"})"},
       {"tool|Agent||", "result||子代理调用失败|err"}},
      {"a heartbeat reply gets one scheduled user row ahead",
       {R"({"type":"agentMessage","id":"a","text":"<heartbeat><automation_id>daily</automation_id><message>正常</message></heartbeat>"})",
        R"({"type":"agentMessage","id":"b","text":"<heartbeat><automation_id>daily</automation_id><message>又</message></heartbeat>"})"},
       {"user||定时任务（daily）|", "text||正常|", "text||又|"}},
      {"a turn with a user message gets none",
       {R"({"type":"userMessage","id":"u","content":[{"type":"text","text":"嗨"}]})",
        R"({"type":"agentMessage","id":"a","text":"<heartbeat><automation_id>d</automation_id><message>正常</message></heartbeat>"})"},
       {"user||嗨|", "text||正常|"}},
      {"unknown types and empty texts add nothing",
       {R"({"type":"mystery","id":"x"})", R"({"type":"agentMessage","id":"a","text":"  "})",
        R"({"type":"userMessage","id":"u","content":[]})"},
       {}},
  };
  for (const auto& c : cases) {
    // A new history for each case, because ids without an item id depend on the row count and
    // leftovers would shift them.
    threadHistory h;
    // Goes in ahead of the items, so that the diff is there when the empty change list arrives.
    if (c.diff) h.recordTurnDiff("t", c.diff);
    // The null argument means no picture sizes are known; turn "t" and time 5 are the same for the
    // whole table.
    for (const char* it : c.items) h.ingestThreadItemWithSizes("t", nullptr, 5, item(it));
    EXPECT_EQ(describe(h.Entries()), c.want) << c.name;
  }
}

// Covers what describe() leaves out: tool ids, created flags, edit inputs, picture numbering and
// shortened texts.
TEST(ThreadHistory, IdsEditsPicturesAndCuts) {
  threadHistory h;
  h.ingestThreadItemWithSizes(
      "t", nullptr, 5,
      item(R"({"type":"fileChange","id":"f","status":"completed","changes":[
        {"path":"/p/a","kind":{"type":"add"},"diff":"x\n"},
        {"path":"/p/b","kind":{"type":"update","move_path":"/p/c"},"diff":"@@ -1 +1 @@\n-a\n+b\n"},
        {"path":"/p/d","kind":{"type":"update"},"diff":""}]})"));
  h.ingestThreadItemWithSizes(
      "t", nullptr, 5,
      item(R"({"type":"fileChange","id":"g","status":"failed","changes":[{"path":"/p/e","kind":{"type":"add"},"diff":"y"}]})"));
  auto rows = h.Entries();
  // Three changes of item f and one of g, each with a call row and a result row: 3 * 2 + 1 * 2 =
  // 8. The indexes below rely on this, hence ASSERT.
  ASSERT_EQ(rows.size(), 8u);
  // With several changes in one item the call id gets "#" and the position of the change; item g
  // has a single change and keeps its bare id.
  EXPECT_EQ(rows[0].item.Tool, "f#0");
  EXPECT_EQ(rows[2].item.Tool, "f#1");
  EXPECT_EQ(rows[4].item.Tool, "f#2");
  EXPECT_EQ(rows[6].item.Tool, "g");
  // The number before the dot is the row's position counted from 1, so the row at index 0 is
  // "1.0".
  EXPECT_EQ(rows[0].item.ID, "1.0");
  // The created flag sits on the result row, not on the call, and only when the add went through.
  EXPECT_TRUE(rows[1].item.Created);
  EXPECT_FALSE(rows[7].item.Created);
  // A moved file is listed under its new path, with the old one kept beside it.
  EXPECT_EQ(jsx::Str(jsx::Get(rows[2].item.Input, "file_path")), "/p/c");
  EXPECT_EQ(jsx::Str(jsx::Get(rows[2].item.Input, "old_path")), "/p/b");
  EXPECT_EQ(jsx::Num(jsx::Get(rows[2].item.Input, "additions")), 1);
  // An empty diff leaves the line count out altogether, which is different from counting 0 added
  // lines.
  EXPECT_TRUE(jsx::Get(rows[4].item.Input, "additions").IsAbsent());
  EXPECT_EQ(rows[0].edits.size(), 1u);
  EXPECT_TRUE(rows[6].edits.empty());  // a failed change edits nothing
  // A negative start is accepted and begins at the first row. The calls for /p/a and /p/c are at
  // rows 0 and 2, below the bound 3; the call for /p/d is at row 4 and stays out.
  auto edits = h.editsInRange(-5, 3);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[1].Path, "/p/c");

  // A message of pictures only: an empty user row numbering them from 0.
  threadHistory pics;
  // A small PNG that measures 3 by 2, the numbers the checks below look for.
  std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAAElFTkSuQmCC";
  pics.ingestThreadItemWithSizes(
      "t", nullptr, 5,
      item(fmt::format(R"({{"type":"userMessage","id":"u","content":[
        {{"type":"image","url":"data:image/png;base64,{}"}},{{"type":"localImage","path":"/p/x.png"}}]}})",
                       png)));
  auto prow = pics.Entries().at(0);
  EXPECT_EQ(describe(prow.item), "user|||");
  // The data URL picture and the local one are counted together.
  EXPECT_EQ(prow.item.Images, 2);
  // Width, height, number. The data URL carries its bytes, so its size is known at once; the local
  // file has no size because none was passed in, and shows 0 by 0.
  EXPECT_EQ(prow.item.Pics, (std::vector<transcript::Pic>{{3, 2, 0}, {0, 0, 1}}));
  EXPECT_TRUE(prow.images[0].DataURL);
  EXPECT_TRUE(prow.images[0].URL.empty());  // the data URL itself is not kept
  EXPECT_EQ(prow.images[0].Mime, "image/png");
  // Lookup takes the row id and the number of the picture within that row, across both kinds of
  // picture.
  EXPECT_EQ(pics.findImage("1.0", 1)->Path, "/p/x.png");
  // The remaining lookups miss in three ways: a number past the last picture, a row that does not
  // exist, and an id that is no number. Each gives an empty result, not an exception.
  EXPECT_FALSE(pics.findImage("1.0", 2));
  EXPECT_FALSE(pics.findImage("2.0", 0));
  EXPECT_FALSE(pics.findImage("x.0", 0));

  // Cuts count code points; mentions keep the whole text.
  threadHistory cut;
  // One character more than the 6000 that are kept. Each takes 3 bytes in UTF-8, so a cut that
  // counted bytes would give another length than the 18000 expected below.
  std::string big;
  for (int i = 0; i < 6001; ++i) big += "字";
  cut.ingestThreadItemWithSizes("t", nullptr, 5,
                                item(fmt::format(R"({{"type":"agentMessage","id":"a","text":"{}"}})", big)));
  auto crow = cut.Entries().at(0);
  EXPECT_EQ(crow.item.Cut, 1);
  EXPECT_EQ(crow.item.Text->size(), 6000u * 3);
  // The shortened row must not shorten what mentions are searched in, or a path late in a long
  // message would not be found.
  EXPECT_EQ(cut.mentionBytes(), big + "\n");
}

// Three lookups built on top of the rows: plan updates, the subagent list, and the command that
// started a session.
TEST(ThreadHistory, PlansSubagentsAndOrigins) {
  threadHistory h;
  std::vector<TurnPlanStep> plan{{"改代码", "pending"}};
  // The return value tells whether rows were added. Sending the same plan again gives false, and a
  // changed step status gives true again.
  EXPECT_TRUE(h.ingestTurnPlan("t", "", plan, 5));
  EXPECT_FALSE(h.ingestTurnPlan("t", "", plan, 5));
  plan[0].Status = "completed";
  EXPECT_TRUE(h.ingestTurnPlan("t", "", plan, 5));
  auto rows = h.Entries();
  ASSERT_EQ(rows.size(), 4u);
  // The number in the id is the row the plan starts at, counted from 1. The first plan takes rows
  // 1 and 2, so the second one starts at 3; the refused repeat used up none.
  EXPECT_EQ(rows[0].item.Tool, "plan-t-1");
  EXPECT_EQ(rows[2].item.Tool, "plan-t-3");
  EXPECT_EQ(rows[2].item.Name, "TodoWrite");

  // Both calls name the same receiving thread and differ only in item id, status and time.
  auto spawn = [&](const char* id, const char* status, double at) {
    h.ingestThreadItemWithSizes(
        "t", nullptr, at,
        item(fmt::format(R"({{"type":"collabAgentToolCall","id":"{}","prompt":"查","receiverThreadIds":["sub-thread-1"],"status":"{}"}})",
                         id, status)));
  };
  spawn("s1", "inProgress", 10);
  spawn("s2", "completed", 20);
  auto subs = h.listSubagents();
  // Two calls to one thread make one entry. It keeps the id and start time of the first call, 10,
  // and takes the latest time, 20, and the finished state from the second.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Tool, "s1");
  EXPECT_EQ(subs[0].Start, 10);
  EXPECT_EQ(subs[0].At, 20);
  EXPECT_TRUE(subs[0].Finished);

  // Two commands print the same session id, so that the lookup has to choose between them.
  for (const char* id : {"c1", "c2"})
    h.ingestThreadItemWithSizes(
        "t", nullptr, 5,
        item(fmt::format(R"({{"type":"commandExecution","id":"{}","command":"vesk new --agent codex hi","status":"completed","exitCode":0,
          "aggregatedOutput":"会话 0f0e0d0c-1111-2222-3333-444455556666 已创建"}})",
                         id)));
  // The earliest command that mentions the session counts as its origin, so c1 wins over c2.
  auto o = h.findOrigin("0f0e0d0c-1111-2222-3333-444455556666");
  EXPECT_EQ(o.tool, "c1");
  EXPECT_EQ(o.seq, 9);
  // A session nobody mentions gives sequence 0, which callers can read as "none".
  EXPECT_EQ(h.findOrigin("nobody").seq, 0);
}

// 450 rows of text.
threadHistory& rowsOf(threadHistory& h, int n) {
  // Distinct item ids keep the messages from being merged. Message i carries the text "r" plus i
  // and lands on row id i + 1.
  for (int i = 0; i < n; ++i)
    h.ingestThreadItemWithSizes("t", nullptr, 5,
                                item(fmt::format(R"({{"type":"agentMessage","id":"a{}","text":"r{}"}})", i, i)));
  return h;
}

// Paging backwards and following forwards use the same positions, counted from 0, with the end
// excluded.
TEST(ThreadHistory, PagesAndNewRows) {
  threadHistory h;
  // Asking an empty history for its last page gives a default page and is no error.
  EXPECT_EQ(h.page(-1, 0), transcript::Page{});
  rowsOf(h, 450);
  // The expected page runs from start up to, but not including, end.
  struct Want {
    int64_t before, start, end;
  };
  // Limit 0 stands for 200 rows. From 450 rows the pages going back are 250 to 450, 50 to 250,
  // then the 50 that are left. Before 0 there is nothing, and a position past the end, 9999, gives
  // the last page just as -1 does.
  for (auto w : {Want{-1, 250, 450}, Want{250, 50, 250}, Want{50, 0, 50}, Want{0, 0, 0},
                 Want{9999, 250, 450}}) {
    auto p = h.page(w.before, 0);
    EXPECT_EQ(p.Start, w.start) << w.before;
    EXPECT_EQ(p.End, w.end) << w.before;
    ASSERT_EQ(int64_t(p.Items.size()), w.end - w.start);
    if (!p.Items.empty()) {
      // Position 250 is the 251st row, hence "251.0".
      EXPECT_EQ(p.Items.front().ID, fmt::format("{}.0", w.start + 1));
    }
  }
  // A follower that is ahead of the history, 451 against 450 rows, holds a position from some
  // other state. It is told to reset and to begin again at 0.
  auto past = h.readNew(451);
  EXPECT_TRUE(past.reset);
  EXPECT_EQ(past.next, 0);
  // Standing exactly at the end is the normal idle case: no rows, no reset, same position.
  auto at = h.readNew(450);
  EXPECT_FALSE(at.reset);
  EXPECT_EQ(at.next, 450);
  EXPECT_TRUE(at.rows.empty());
  // Positions 448 and 449 remain, and texts are numbered from 0 like positions.
  auto some = h.readNew(448);
  EXPECT_EQ(describe(some.rows), (std::vector<std::string>{"text||r448|", "text||r449|"}));
  // The last two rows are positions 448 and 449, so the first of them has id "449.0".
  EXPECT_EQ(h.tail(2).front().ID, "449.0");
}

// The short list holds user messages and one answer for each of them, leaving out reasoning and
// commands. All items here share turn id "t", so it is the user rows that separate one exchange
// from the next.
TEST(ThreadHistory, RecentRowsPickTheAnswerOfTheTurn) {
  threadHistory h;
  auto add = [&](const std::string& json) { h.ingestThreadItemWithSizes("t", nullptr, 5, item(json)); };
  add(R"({"type":"userMessage","id":"u1","content":[{"type":"text","text":"一"}]})");
  add(R"({"type":"agentMessage","id":"f1","text":"答一"})");
  add(R"({"type":"userMessage","id":"u2","content":[{"type":"text","text":"二"}]})");
  add(R"({"type":"reasoning","id":"r","summary":["想"]})");
  add(R"({"type":"agentMessage","id":"cA","text":"A","phase":"commentary"})");
  add(R"({"type":"commandExecution","id":"c","command":"ls","status":"completed","exitCode":0})");
  add(R"({"type":"agentMessage","id":"cB","text":"B","phase":"commentary"})");
  // The second question has no final answer yet, so the latest commentary, B, takes its place; A
  // is passed over.
  EXPECT_EQ(describe(h.recentItems(3)),
            (std::vector<std::string>{"text||答一|", "user||二|", "text||B|"}));
  // A message without the commentary phase is the answer proper and replaces B in the list.
  add(R"({"type":"agentMessage","id":"fC","text":"C"})");
  EXPECT_EQ(describe(h.recentItems(3)),
            (std::vector<std::string>{"text||答一|", "user||二|", "text||C|"}));
}

// Checks which data URLs are accepted and which picture type they end up with.
TEST(ThreadHistory, DataURLs) {
  struct C {
    const char* url;
    bool ok;
    const char* mime;
  };
  std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAAElFTkSuQmCC";
  // Refused are an empty payload, a text type without the base64 mark, a payload that is not
  // base64, and a plain web address. The same short payload is taken as image/webp when that is
  // declared, and as image/png when no type is given.
  for (const auto& c : std::vector<C>{{"data:image/png;base64,", false, ""},
                                      {"data:text/plain,aGk=", false, ""},
                                      {"data:image/webp;base64,aGk=", true, "image/webp"},
                                      {"data:;base64,aGk=", true, "image/png"},
                                      {"data:image/png;base64,@@", false, ""},
                                      {"https://x/a.png", false, ""}}) {
    auto d = decodeDataURL(c.url);
    EXPECT_EQ(d.has_value(), c.ok) << c.url;
    if (d) {
      EXPECT_EQ(d->mime, c.mime) << c.url;
    }
  }
  // Bytes decide over the declared type.
  auto d = decodeDataURL("data:image/jpeg;base64," + png);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/png");
  EXPECT_EQ(decodeImageSize(d->bytes), (std::pair{3, 2}));
}

// Local pictures of a thread of the service are read, and their sizes
// probed, through the file service's guards: a file it refuses stays unread,
// and without the service no local picture is read at all.
TEST(LocalPictures, ReadAndSizedThroughTheFileGuards) {
  scripted::Fixture f;
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_CODEX_BIN", "off");
  // The lookup of the binary is cached, so the cache has to be cleared after the variable is set
  // for the setting to count.
  ResetBinCache();
  const std::string work = tmp.path() + "/code/demo";
  // Also creates the work folder itself. The picture under .ssh is a real one and is refused for
  // where it lies.
  fs::create_directories(work + "/.ssh");
  const std::string png = work + "/shot.png", hidden = work + "/.ssh/key.png", fake = work + "/fake.png";
  const std::string bytes =
      decodeDataURL("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAAElFTkSuQmCC")->bytes;
  for (const auto& p : {png, hidden}) std::ofstream(p, std::ios::binary) << bytes;
  // Has the name of a picture but not the content, so it passes by extension and must fail on its
  // bytes.
  std::ofstream(fake) << "not a picture";
  files::Files gate(tmp.path() + "/data");
  // Must come before the notification: sizes are probed while an item is taken in, and without the
  // gate the first picture would stay 0 by 0.
  f.rt.SetFileGate(&gate, [&](std::string) { return work; });
  f.note("item/completed", fmt::format(R"({{"threadId":"$T","turnId":"t1","item":{{"type":"userMessage","id":"u1",
      "content":[{{"type":"localImage","path":"{}"}},{{"type":"localImage","path":"{}"}},{{"type":"localImage","path":"{}"}}]}}}})",
      png, hidden, fake));
  auto page = f.rt.ReadPage(agent::Ctx::Background(), scripted::kThread, -1, 0);
  ASSERT_EQ(page.Items.size(), 1u);
  // Only the plain picture gets a size. The protected one and the fake stay in the row with 0 by
  // 0, so the numbering of the pictures does not shift.
  EXPECT_EQ(page.Items[0].Pics, (std::vector<transcript::Pic>{{3, 2, 0}, {0, 0, 1}, {0, 0, 2}}));
  auto read = f.rt.ReadImage(agent::Ctx::Background(), scripted::kThread, "1.0", 0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->bytes, bytes);
  EXPECT_EQ(read->mime, "image/png");
  // The protected file and the fake fail with different messages, so the guard's own reason must
  // reach the caller.
  struct {
    int n;
    std::string error;
  } refused[] = {{1, "文件受保护，无法查看"}, {2, "不是支持的图片格式"}};
  for (const auto& r : refused) {
    auto got = f.rt.ReadImage(agent::Ctx::Background(), scripted::kThread, "1.0", r.n);
    ASSERT_FALSE(got) << r.n;
    EXPECT_EQ(got.error().message, r.error);
  }

  // The file is still there and was readable a moment ago; taking the gate away alone is enough to
  // make it unavailable.
  f.rt.SetFileGate(nullptr, [&](std::string) { return work; });
  auto none = f.rt.ReadImage(agent::Ctx::Background(), scripted::kThread, "1.0", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "图片不存在");
}

// ---- through the scripted app-server ---------------------------------------------

constexpr std::string_view kStored = "thr-recorded-1";

// A runtime wired to the scripted app-server, which serves the recorded thread. The fake is
// declared before the runtime and so outlives it on destruction.
struct StoredThread {
  scripted::FakeCodex fake{"ok"};
  Runtime rt;
  StoredThread() {
    fake.extra["FAKE_CODEX_THREADS"] =
        (fs::path(scripted::kFake).parent_path() / "recorded_thread.json").string();
    rt.SetStartEnv(fake.extra);
  }
  // Asks for the last page with the default limit of 200 rows, which holds the whole recorded
  // thread of 15.
  std::vector<std::string> rows() {
    auto page = rt.ReadPage(agent::Ctx::Background(), kStored, -1, 0);
    EXPECT_FALSE(page.Missing);
    return describe(page.Items);
  }
};

// What the stored thread shows, in order.
const std::vector<std::string> kStoredRows = {
    "user||列出 TODO|",
    "thinking||先搜一遍|",
    "tool|Grep||",
    "result|||ok",
    "text||没有 TODO。|",
    "user||建两个文件，再开个会话|",
    "tool|Write||",
    "result||已新建文件|ok",
    "tool|Edit||",
    "result||已应用更改|ok",
    "tool|Bash||",
    "result||已创建会话 0f0e0d0c-1111-2222-3333-444455556666|ok",
    "text||好了。|",
    "user||定时任务（daily）|",
    "text||日志正常|",
};

// Walks through the read side of the runtime on one stored thread: rows, origin, edits, pictures,
// and the answers for ids that lead nowhere.
TEST(StoredHistory, LoadedOnceWithEveryPage) {
  StoredThread s;
  EXPECT_EQ(s.rows(), kStoredRows);
  EXPECT_EQ(s.rows(), kStoredRows);  // served from memory, nothing added

  auto ctx = agent::Ctx::Background();
  auto o = s.rt.Origin(ctx, kStored, "0f0e0d0c-1111-2222-3333-444455556666");
  // The Bash call is the eleventh row of kStoredRows, and its output names the session.
  EXPECT_EQ(o.tool, "c2");
  EXPECT_EQ(o.offset, 11);
  // With no agent id the thread itself is meant. The two edits come from the Write and the Edit
  // step.
  EXPECT_EQ(s.rt.TurnEdits(ctx, kStored, "", 1, 13)->size(), 2u);
  // A malformed id is turned down before anything is loaded.
  EXPECT_EQ(s.rt.TurnEdits(ctx, "bad id!", "", 1, 13).error().message, "会话编号格式不正确");

  // The data URL is read again from the app-server; the reference through
  // the image request.
  auto probe = s.rt.ProbeImage(ctx, kStored, "1.0", 0);
  ASSERT_TRUE(probe) << probe.error().message;
  // For a data URL the type comes from the history alone, and there is no local path to hand out.
  EXPECT_EQ(probe->Mime, "image/png");
  EXPECT_TRUE(probe->LocalPath.empty());
  auto first = s.rt.ReadImage(ctx, kStored, "1.0", 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(decodeImageSize(first->bytes), (std::pair{3, 2}));
  // Row 6 is the second user message; its picture is held by the app-server under a reference.
  auto ref = s.rt.ReadImage(ctx, kStored, "6.0", 0);
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->mime, "image/png");
  EXPECT_EQ(s.rt.ReadImage(ctx, kStored, "6.0", 1).error().message, "图片不存在");
  // Row 7 is the Write call and carries no picture. It gives the same answer as a number out of
  // range.
  EXPECT_EQ(s.rt.ReadImage(ctx, kStored, "7.0", 0).error().message, "图片不存在");

  // A thread the app-server does not know: a missing page, empty answers.
  EXPECT_TRUE(s.rt.ReadPage(ctx, "thr-unknown", -1, 0).Missing);
  EXPECT_TRUE(s.rt.ReadPage(ctx, "no", -1, 0).Missing);
  // A negative "after" asks for a page rather than new rows, and a missing page becomes the error
  // about the subagent.
  auto sub = s.rt.SubagentPage(ctx, kStored, "thr-unknown", -1, -1);
  EXPECT_EQ(sub.error().message, "子代理不存在");
  auto follow = s.rt.ReadNew(ctx, "bad id!", 7);
  // The caller's position comes back unchanged, so a failed follow neither moves nor resets it.
  EXPECT_EQ(follow.end, 7);
}

// A picture that came as a data URL is read from the thread once; viewing it
// again, or another of the same read, asks the app-server nothing.
TEST(StoredHistory, ADataURLPictureIsNotReadAgainForEachView) {
  StoredThread s;
  const std::string calls = s.fake.tmp.path() + "/calls.log";
  s.fake.extra["FAKE_CODEX_CALLS"] = calls;
  // The constructor passed the environment on before the log entry was added, so it is passed
  // again, ahead of the first read that starts the app-server.
  s.rt.SetStartEnv(s.fake.extra);
  // Reads the log from the start each time and counts only the thread/read requests.
  auto reads = [&] {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += jsx::Str(jsx::Get(jsx::Decode(line).value(), "method")) == "thread/read";
    return n;
  };
  auto ctx = agent::Ctx::Background();
  auto first = s.rt.ReadImage(ctx, kStored, "1.0", 0);
  ASSERT_TRUE(first) << first.error().message;
  // Loading the history also uses thread/read, so the test compares against the count after the
  // first view and not against a fixed number.
  const int once = reads();
  auto again = s.rt.ReadImage(ctx, kStored, "1.0", 0);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_EQ(again->mime, "image/png");
  EXPECT_EQ(reads(), once);
}

// The first send to a thread that was opened but never read: its stored
// turns stay before the new turn's rows.
TEST(StoredHistory, AFirstSendAfterAResumeComesAfterTheStoredTurns) {
  StoredThread s;
  // The timeout keeps the test from hanging if the scripted server does not answer.
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(s.rt.Resume(ctx, kStored, "/w", "", "", false));
  (void)s.rt.sendInternal(ctx, kStored, "新问题", false, false, {}, nullptr);
  // The user message of the new turn is delivered by hand, as the app-server would report it.
  s.rt.handleNotification(
      "item/completed",
      R"({"threadId":"thr-recorded-1","turnId":"turn-new","item":{"type":"userMessage","id":"u-new",)"
      R"("content":[{"type":"text","text":"新问题"}]}})");
  auto rows = s.rows();
  // One more row than stored. The first and last row together show that the stored turns were not
  // placed after the new message.
  ASSERT_EQ(rows.size(), kStoredRows.size() + 1);
  EXPECT_EQ(rows.front(), kStoredRows.front());
  EXPECT_EQ(rows.back(), "user||新问题|");
}

TEST(StoredHistory, LiveRowsThenTheLoadAddNoDuplicates) {
  StoredThread s;
  // The first turn arrives live before anyone reads the stored thread.
  std::ifstream in(fs::path(scripted::kFake).parent_path() / "recorded_thread.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto fixture = jsx::Decode(text).value();
  // The items are taken from the very file the fake serves, so their ids match those of the later
  // load.
  const auto& turn1 = jsx::Get(jsx::Get(jsx::Get(fixture, kStored), "thread"), "turns").AsList()->at(0);
  for (const auto& it : *jsx::Get(turn1, "items").AsList())
    s.rt.handleNotification(
        "item/completed",
        jsx::Marshal(jsx::Value(jsx::Obj({{"threadId", kStored}, {"turnId", "turn-1"}, {"item", it}})))
            .value());
  // The first turn makes five rows. This call only looks at memory, so the rest of the thread is
  // not loaded yet.
  EXPECT_EQ(s.rt.CachedTailItems(kStored, 0).size(), 5u);
  // The load now brings the first turn a second time along with the others; its five rows must
  // appear once, in their place.
  EXPECT_EQ(s.rows(), kStoredRows);

  // A thread never seen leaves no history behind.
  EXPECT_TRUE(s.rt.CachedTailItems("thr-never", 0).empty());
  // Asked twice on purpose: the first question must not have created a history that the second
  // would find.
  EXPECT_TRUE(s.rt.CachedTailItems("thr-never", 0).empty());
}

TEST(StoredHistory, IdleHistoriesAreDroppedOverBudgetAndReload) {
  StoredThread s;
  auto ctx = agent::Ctx::Background();
  // One byte, so that any idle history with content is over the budget.
  s.rt.SetHistoryBudget(1);
  EXPECT_EQ(s.rows(), kStoredRows);
  // The history in use is not dropped even when it is larger than the budget, and looking at
  // cached rows does not trigger a clean-up.
  EXPECT_EQ(s.rt.CachedTailItems(kStored, 0).size(), kStoredRows.size());
  // Using another thread's history pushes the idle one out ...
  s.rt.historyFor("thr-other-1");
  EXPECT_TRUE(s.rt.CachedTailItems(kStored, 0).empty());
  // ... and the next read brings it back whole.
  EXPECT_EQ(s.rows(), kStoredRows);
  // A live thread's history stays.
  s.rt.openSession(kStored, "/work/proj");
  // Same push as before, but the stored thread now has an open session, which exempts it from the
  // budget.
  s.rt.historyFor("thr-other-2");
  EXPECT_EQ(s.rt.CachedTailItems(kStored, 0).size(), kStoredRows.size());
  (void)ctx;
}

}  // namespace
}  // namespace vesk::codex
