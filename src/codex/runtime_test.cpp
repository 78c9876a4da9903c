/*
 * Plays the app-server's side against a Codex runtime and checks what the runtime does to its
 * session state, history, queue and replies. Fixture feeds in notifications and server requests,
 * f.locked reads or edits the session, and f.pair.peer carries the JSON-RPC lines that the runtime
 * sends and the answers it gets back. Tables of message sequences cover single rules, while longer
 * tests follow one message through queueing, steering or starting a turn. Where a runtime call
 * waits for the app-server, it runs in std::async so that the test thread can read the request and
 * answer it. The answer must carry the id that was read.
 */
#include "codex/runtime.h"

#include <atomic>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "codex/testing.h"

namespace vesk::codex {
namespace {

using scripted::Fixture;
using scripted::kThread;

using Step = std::pair<std::string, std::string>;

TEST(Notifications, Table) {
  // Each case gets its own Fixture, so nothing carries over between cases. In the params, "$T"
  // stands for the fixture's thread id, kThread.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Runs inside f.locked after the last step, so it sees the end state and not the states
    // between steps.
    std::function<void(sessionState&)> check;
  } cases[] = {
      {"a completion of another turn is ignored",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"turn/completed", R"({"threadId":"$T","turn":{"id":"b","status":"completed"}})"}},
       [](sessionState& s) {
         // Turn "b" is not the running one, so its completion must leave turn "a" active;
         // otherwise a late message could make a busy thread look idle.
         EXPECT_EQ(s.status, "busy");
         EXPECT_EQ(s.activeTurnID, "a");
       }},
      {"a completion without an id ends the turn",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"turn/completed", R"({"threadId":"$T","turn":{"status":"completed"}})"}},
       [](sessionState& s) {
         // With no id to compare, the completion is taken to mean the running turn, and the active
         // id is emptied along with the status.
         EXPECT_EQ(s.status, "idle");
         EXPECT_TRUE(s.ended);
         EXPECT_EQ(s.activeTurnID, "");
       }},
      {"a failed turn keeps its error",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"turn/completed",
         R"({"threadId":"$T","turn":{"id":"a","status":"failed","error":{"message":"stream error: 429 Too Many Requests"}}})"}},
       [](sessionState& s) {
         EXPECT_EQ(s.status, "idle");
         // A failure makes the thread idle but does not set ended, which tells it apart from the
         // completed and interrupted cases, where ended is true.
         EXPECT_FALSE(s.ended);
         // The 429 message is replaced by a fixed quota text. Other messages keep their words
         // behind a prefix, as "boom" does in a later case.
         EXPECT_EQ(s.stopped, "已达 Codex 额度上限，请稍后再试");
       }},
      {"an interrupted turn ends without a stop text",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"turn/completed", R"({"threadId":"$T","turn":{"id":"a","status":"interrupted"}})"}},
       [](sessionState& s) {
         // An interruption counts as an ordinary end: ended is set and stopped stays empty, so no
         // error is shown for it.
         EXPECT_TRUE(s.ended);
         EXPECT_EQ(s.stopped, "");
       }},
      {"errors that retry, or of another turn, are ignored",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"error", R"({"threadId":"$T","turnId":"a","willRetry":true,"error":{"message":"x"}})"},
        {"error", R"({"threadId":"$T","turnId":"b","willRetry":false,"error":{"message":"x"}})"}},
       [](sessionState& s) {
         // Two different filters are at work: the first error names the running turn but has
         // willRetry true, the second is final but names turn "b". Either reason is enough to
         // leave stopped empty.
         EXPECT_EQ(s.stopped, "");
         EXPECT_EQ(s.status, "busy");
       }},
      {"an error without a turn id is applied; the turn goes on",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"error", R"({"threadId":"$T","willRetry":false,"error":{"message":"boom"}})"}},
       [](sessionState& s) {
         // An error notification records the text but does not end the turn; turn/completed does
         // that. So the status stays busy and "a" stays active.
         EXPECT_EQ(s.stopped, "Codex 执行失败：boom");
         EXPECT_EQ(s.status, "busy");
         EXPECT_EQ(s.activeTurnID, "a");
       }},
      {"tokens without a total and without a window",
       {{"thread/tokenUsage/updated",
         R"({"threadId":"$T","tokenUsage":{"last":{"totalTokens":0,"inputTokens":600,"cachedInputTokens":300,"outputTokens":100},"modelContextWindow":0}})"}},
       [](sessionState& s) {
         // With totalTokens 0 the parts are added: 600 + 300 + 100 = 1000. With a window of 0 the
         // size falls back to 200000. 1000 of 200000 is half a percent, which shows as 1 and not
         // 0. At the other end, the next case has 250000 of 200000, or 125 percent, and Used stops
         // at 100.
         EXPECT_EQ(s.context, (usage::Context{.Used = 1, .Size = 200000, .Tokens = 1000}));
       }},
      {"tokens beyond the window",
       {{"thread/tokenUsage/updated",
         R"({"threadId":"$T","tokenUsage":{"last":{"totalTokens":250000},"modelContextWindow":200000}})"}},
       [](sessionState& s) { EXPECT_EQ(s.context->Used, 100); }},
      {"commentary sets the last text only before a final one",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m1","phase":"Commentary ","text":"c1"}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m2","text":"final"}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m3","phase":"commentary","text":"c2"}})"}},
       [](sessionState& s) { EXPECT_EQ(s.lastTurnText, "final"); }},
      {"streamed text becomes the last text at the end of the turn",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"item/started", R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m1"}})"},
        {"item/agentMessage/delta", R"({"threadId":"$T","itemId":"m1","delta":"Hel"})"},
        {"item/agentMessage/delta", R"({"threadId":"$T","itemId":"m1","delta":"lo"})"},
        {"turn/completed", R"({"threadId":"$T","turn":{"id":"a","status":"completed"}})"}},
       [](sessionState& s) {
         // No item/completed arrives for m1, so the text comes from the joined deltas, "Hel" +
         // "lo". Ending the turn must move it into lastTurnText and leave the stream with nothing
         // to show.
         EXPECT_EQ(s.lastTurnText, "Hello");
         EXPECT_FALSE(s.stream->Snapshot());
       }},
      {"a compaction finished by its item and then by thread/compacted is finished once",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"item/started", R"({"threadId":"$T","turnId":"a","item":{"type":"contextCompaction","id":"c"}})"},
        {"thread/tokenUsage/updated", R"({"threadId":"$T","tokenUsage":{"last":{"totalTokens":10}}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","completedAtMs":1000,"item":{"type":"contextCompaction","id":"c"}})"},
        {"thread/compacted", R"({"threadId":"$T","turnId":"a"})"}},
       [](sessionState& s) {
         EXPECT_FALSE(s.compacting);
         // The time comes from completedAtMs of the finished item. The thread/compacted that
         // follows has no time and must not overwrite the 1000 or finish the compaction again.
         EXPECT_EQ(s.compactedAt, 1000);
         EXPECT_EQ(s.compactedTurn, "a");
         EXPECT_TRUE(s.context.has_value()) << "a usage report during the compaction stays";
       }},
      {"an asynchronous question is taken once, and a new turn clears it",
       {{"turn/started", R"({"threadId":"$T","turn":{"id":"a"}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m","delivery":"async","text":"q","questions":[{"title":"哪个？","options":["x","y"]}]}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m","delivery":"async","text":"q","questions":[{"title":"哪个？","options":["x","y"]}]}})"}},
       [](sessionState& s) {
         // The same item arrives twice but gives one entry. ASSERT is needed here because the next
         // lines index the list.
         ASSERT_EQ(s.asyncAsks.size(), 1u);
         // The id is built from "async", the turn id and the item id, so turn "a" and item "m"
         // give "async:a:m". Clients pass this id back to Answer.
         EXPECT_EQ(s.asyncAsks[0]->ask.ToolUseID, "async:a:m");
         EXPECT_EQ(s.snapshotLocked(0).Ask->ToolUseID, "async:a:m");
       }},
      {"asynchronous questions after the turn, or with a blank option, are not taken",
       {{"item/completed",
         R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m","delivery":"async","questions":[{"title":"t"}]}})"},
        {"turn/started", R"({"threadId":"$T","turn":{"id":"b"}})"},
        {"item/completed",
         R"({"threadId":"$T","turnId":"b","item":{"type":"agentMessage","id":"m","delivery":"async","questions":[{"title":"t","options":["x"," "]}]}})"}},
       [](sessionState& s) { EXPECT_TRUE(s.asyncAsks.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Order matters: most cases need turn/started first, since later messages are judged against
    // the active turn.
    for (const auto& [m, p] : c.steps) f.note(m, p);
    f.locked([&](sessionState& s) {
      c.check(s);
      // f.locked hands back what its callable returns; callables with nothing to report return 0.
      return 0;
    });
  }
}

TEST(Notifications, HistoryTitlesAndDurations) {
  Fixture f;
  f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
  // startedAtMs is sent here and completedAtMs in a later message, so the runtime has to remember
  // the start of item "r" until its end to get a duration.
  f.note("item/started",
         R"({"threadId":"$T","turnId":"a","startedAtMs":5000,"item":{"type":"reasoning","id":"r"}})");
  f.note("item/reasoning/summaryTextDelta",
         R"({"threadId":"$T","itemId":"r","summaryIndex":0,"delta":"想一想"})");
  f.note("item/completed",
         R"({"threadId":"$T","turnId":"a","completedAtMs":6234,"item":{"type":"reasoning","id":"r","summary":["想一想"]}})");
  // A thread that is not live still gets its history.
  f.note("item/completed",
         R"({"threadId":"other","turnId":"x","item":{"type":"agentMessage","id":"m","text":"hi"}})");
  f.note("turn/plan/updated",
         R"({"threadId":"$T","turnId":"a","plan":[{"step":"s1","status":"pending"}]})");
  f.note("turn/plan/updated",
         R"({"threadId":"$T","turnId":"a","plan":[{"step":"s1","status":"pending"}]})");
  auto rows = f.rt.historyFor(kThread)->Entries();
  // The reasoning row, then one plan pair for the repeated plan.
  ASSERT_EQ(rows.size(), 3u);
  // 6234 - 5000 = 1234 milliseconds.
  EXPECT_EQ(rows[0].item.DurationMs, 1234);
  EXPECT_EQ(rows[1].item.Name, "TodoWrite");
  EXPECT_EQ(rows[2].item.Kind, "result");
  EXPECT_EQ(f.rt.historyFor("other")->Len(), 1u);

  f.note("thread/name/updated", R"({"threadId":"$T","threadName":"  "})");
  f.note("thread/name/updated", R"({"threadId":"$T","threadName":" 修复登录 "})");
  // The blank name is dropped and the second is trimmed, so one title is reported for two
  // notifications.
  ASSERT_EQ(f.titles.size(), 1u);
  EXPECT_EQ(f.titles[0].second, "修复登录");
}

TEST(Notifications, QueuedMessageIsDispatchedAfterTheTurn) {
  Fixture f;
  f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
  f.locked([](sessionState& s) {
    // Fills the record of dispatched ids past its limit: 22 old ids plus "q-1" make 23, of which
    // 20 may remain, with "q-1" as the last.
    for (int i = 0; i < 22; ++i) s.queue.MarkDispatched("old-" + std::to_string(i));
    s.queue.items.push_back(agent::QueuedMsg{.ID = "q-1", .Text = "next"});
    return 0;
  });
  f.note("turn/completed", R"({"threadId":"$T","turn":{"id":"a","status":"completed"}})");
  f.locked([](sessionState& s) {
    // Ending turn "a" takes the queued message at once, so the status is busy again although the
    // app-server has not yet answered turn/start.
    EXPECT_EQ(s.status, "busy");
    EXPECT_EQ(s.queue.Len(), 0u);
    EXPECT_EQ(s.queue.dispatched.size(), 20u);
    EXPECT_EQ(s.queue.dispatched.back(), "q-1");
    return 0;
  });
  auto line = jsx::Decode(f.pair.peer.Line()).value();
  EXPECT_EQ(jsx::Str(jsx::Get(line, "method")), "turn/start");
  EXPECT_EQ(jsx::Str(jsx::Path(line, {"params", "threadId"})), kThread);
  EXPECT_EQ(jsx::Str(jsx::Path(line, {"params", "input"}).AsList()->at(0).AsObject()->Get("text")),
            "next");
  // The app-server refuses: the message goes back to the front of the queue.
  f.pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(line, "id")).value() +
                       R"(,"error":{"code":-32600,"message":"thread not found"}})");
  // The refusal is handled on another thread, so the test polls for the message to return, up to
  // 200 times 10 ms, about two seconds. If it never does, the loop ends and the checks below fail.
  for (int i = 0; i < 200 && f.locked([](sessionState& s) { return s.queue.Len(); }) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.locked([](sessionState& s) {
    EXPECT_EQ(s.queue.Len(), 1u);
    EXPECT_EQ(s.status, "idle");
    // The app-server's "thread not found" is shown as a text of its own, without the general
    // failure prefix seen for "boom".
    EXPECT_EQ(s.stopped, "未找到该 Codex 会话记录");
    // The dispatch mark is taken back too; a message that is queued again must not count as
    // already sent.
    EXPECT_NE(s.queue.dispatched.back(), "q-1");
    return 0;
  });
}

TEST(Requests, Table) {
  struct Case {
    const char* name;
    // live says whether the fixture has a session for the thread; skip is copied to
    // skipPermissions.
    bool live, skip;
    std::vector<std::tuple<std::string, std::string, std::string>> requests;  // id, method, params
    // The exact lines expected, in the order sent. Wording differs by method: item/... approvals
    // answer "accept" or "decline", while execCommandApproval and applyPatchApproval answer
    // "approved" or "denied". Declined permissions are an empty set, and declined questions get
    // empty answer lists. A question without an id is named by its position, so the second becomes
    // "q2".
    std::vector<std::string> replies;
    // The state after all requests. A request still open has no line in replies and shows here as
    // "waiting", with the tool it waits for. In the first case request 1 is declined when request
    // 2 arrives, and request 2 stays open.
    std::string status, waitingFor;
  } cases[] = {
      {"an approval waits for the user; a newer one declines the older",
       true, false,
       {{"1", "item/commandExecution/requestApproval",
         R"({"threadId":"$T","turnId":"a","itemId":"c1","command":" ls "})"},
        {"2", "item/commandExecution/requestApproval",
         R"({"threadId":"$T","turnId":"a","itemId":"c2","command":"rm x"})"}},
       {R"({"jsonrpc":"2.0","id":1,"result":{"decision":"decline"}})"},
       "waiting", "Bash"},
      {"a thread that skips permissions is granted at once",
       true, true,
       {{"3", "item/fileChange/requestApproval", R"({"threadId":"$T","itemId":"f"})"},
        {"4", "execCommandApproval", R"({"conversationId":"$T","callId":"k","command":["ls","-la"]})"}},
       {R"({"jsonrpc":"2.0","id":3,"result":{"decision":"accept"}})",
        R"({"jsonrpc":"2.0","id":4,"result":{"decision":"approved"}})"},
       "idle", ""},
      {"requests of a thread that is not live are declined",
       false, false,
       {{"5", "applyPatchApproval", R"({"conversationId":"$T","callId":"p"})"},
        {"6", "item/permissions/requestApproval", R"({"threadId":"$T","permissions":{"network":true}})"},
        {"7", "item/tool/requestUserInput",
         R"({"threadId":"$T","questions":[{"id":"q","question":"?"},{"question":"!"}]})"},
        {"8", "mcpServer/elicitation/request",
         R"({"threadId":"$T","requestedSchema":{"properties":{"a":{"type":"string"}}}})"}},
       {R"({"jsonrpc":"2.0","id":5,"result":{"decision":"denied"}})",
        R"({"jsonrpc":"2.0","id":6,"result":{"permissions":{},"scope":"turn"}})",
        R"({"jsonrpc":"2.0","id":7,"result":{"answers":{"q":{"answers":[]},"q2":{"answers":[]}}}})",
        R"({"jsonrpc":"2.0","id":8,"result":{"action":"decline"}})"},
       "idle", ""},
      {"malformed questions and unknown requests are answered at once",
       true, false,
       {{"9", "item/tool/requestUserInput", R"({"threadId":"$T","questions":[]})"},
        {"10", "mcpServer/elicitation/request",
         R"({"threadId":"$T","mode":"url","requestedSchema":{"properties":{"a":{}}}})"},
        {"11", "item/tool/call", R"({"threadId":"$T"})"},
        {"12", "item/commandExecution/requestApproval", R"({"command":"ls"})"}},
       {R"({"jsonrpc":"2.0","id":9,"result":{"answers":{}}})",
        R"({"jsonrpc":"2.0","id":10,"result":{"action":"decline"}})",
        R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"unsupported server request: item/tool/call"}})",
        R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"unsupported server request: item/commandExecution/requestApproval"}})"},
       "idle", ""},
      {"a question waits; a newer one rejects the older",
       true, false,
       {{"13", "item/tool/requestUserInput",
         R"({"threadId":"$T","itemId":"u1","questions":[{"id":"q","question":"?","options":[{"label":" "}]}]})"},
        {"14", "mcpServer/elicitation/request",
         R"({"threadId":"$T","turnId":"t","message":"m","requestedSchema":{"properties":{"b":{"type":"string"},"a":{"type":"array","items":{"enum":["x","y"]}}}}})"}},
       {R"({"jsonrpc":"2.0","id":13,"result":{"answers":{"q":{"answers":[]}}}})"},
       "waiting", "AskUserQuestion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.live);
    // Must be set before the requests go in, because a granted request is answered on arrival.
    if (f.st) f.locked([&](sessionState& s) { return s.skipPermissions = c.skip; });
    for (const auto& [id, m, p] : c.requests) f.request(id, m, p);
    // The replies are read after all requests have been made, so the table has to list them in
    // sending order, which need not follow the requests one to one.
    for (const auto& want : c.replies) EXPECT_EQ(f.pair.peer.Line(), want);
    // Without a session there is no state to compare, so status and waitingFor of such a case are
    // not checked.
    if (f.st)
      f.locked([&](sessionState& s) {
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.waitingFor, c.waitingFor);
        return 0;
      });
  }
}

}  // namespace
}  // namespace vesk::codex

namespace vesk::codex {
namespace {

// A thread whose turn "a" posted the question sets `sets` (each a list of
// option lists, one per question).
void postAsks(Fixture& f, const std::vector<std::string>& questionsJSON) {
  // The turn has to be running first: a question whose turn is not active is not taken.
  f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
  // Numbers the items from 0, so the sets get the ids "async:a:m0", "async:a:m1" and so on.
  int n = 0;
  for (const auto& q : questionsJSON)
    f.note("item/completed", R"({"threadId":"$T","turnId":"a","item":{"type":"agentMessage","id":"m)" +
                                 std::to_string(n++) +
                                 R"(","delivery":"async","questions":)" + q + "}}");
}

// The answers are an array with one object per question: "pick" is a zero-based option index,
// "picks" a list of them, and "text" is typed text.
jsx::Value answers(const char* json) { return jsx::Decode(json).value(); }

TEST(AsyncAsks, AnswerTexts) {
  // A single answer is sent bare, as "x", unless it begins with a slash: "/fix" becomes "1. /fix".
  // Several answers are numbered, one per line. Refused with 400 are pick together with picks, a
  // pick where the question has no options, and a list that leaves questions out.
  struct Case {
    const char* questions;
    const char* answers;
    std::string text;  // or the refusal
    // 0 means the answers are accepted and text is the message; otherwise text is the refusal and
    // this its HTTP status.
    int status = 0;
  } cases[] = {
      {R"([{"title":"怎么办？","options":["/fix","skip"]}])", R"([{"pick":0}])", "1. /fix"},
      {R"([{"title":"a"},{"title":"b"}])", R"([{"text":"A"},{"text":"B"}])", "1. A\n2. B"},
      {R"([{"title":"a","options":["x"]}])", R"([{"pick":0}])", "x"},
      {R"([{"title":"a","options":["x"]}])", R"([{"pick":0,"picks":[0]}])", "第 1 题的回答无效", 400},
      {R"([{"title":"a"}])", R"([{"pick":0}])", "第 1 题的回答无效", 400},
      {R"([{"title":"a","options":["x"]}])", R"([])", "每道题都要回答", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.questions + std::string(" ") + c.answers);
    Fixture f;
    postAsks(f, {c.questions});
    // Takes the entry out under the lock and formats the answer after releasing it. at(0) throws
    // if the question was not taken.
    auto a = f.locked([](sessionState& s) { return s.asyncAsks.at(0); });
    auto got = a->answerText(answers(c.answers));
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().Msg;
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().HTTPStatus(), c.status);
      EXPECT_EQ(got.error().Msg, c.text);
    }
  }
}

TEST(AsyncAsks, Delivery) {
  Fixture f;
  postAsks(f, {R"([{"title":"继续？","options":["是","否"]}])", R"([{"title":"第二个"}])"});
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(5));
  // Turns success into {200, ""} and an error into its code and text, so that both can be compared
  // with one EXPECT_EQ.
  auto status = [](const CStatus& s) { return s ? std::make_pair(200, std::string()) : ErrorStatus(s.error()); };
  const std::pair<int, std::string> stale{409, "该问题已过期或正在处理"};

  // Only the first unanswered set can be answered.
  EXPECT_EQ(status(f.rt.Answer(ctx, kThread, "async:a:m1", answers(R"([{"text":"x"}])"))), stale);

  // While the asking turn runs, the answer is steered into it.
  auto steer = std::async(std::launch::async, [&] {
    // Answer waits for the app-server's reply to the steer, so it runs on its own thread; called
    // directly, it would block before the test could reply.
    return f.rt.Answer(ctx, kThread, "async:a:m0", answers(R"([{"pick":0}])"));
  });
  auto call = jsx::Decode(f.pair.peer.Line()).value();
  EXPECT_EQ(jsx::Str(jsx::Get(call, "method")), "turn/steer");
  // The steer names the turn it is meant for, so the app-server can refuse it if another turn is
  // running by then.
  EXPECT_EQ(jsx::Str(jsx::Path(call, {"params", "expectedTurnId"})), "a");
  // The chosen option's text is sent, not its index: pick 0 of 是 and 否 gives "是".
  EXPECT_EQ(jsx::Str(jsx::Path(call, {"params", "input"}).AsList()->at(0).AsObject()->Get("text")), "是");
  EXPECT_TRUE(jsx::Str(jsx::Path(call, {"params", "clientUserMessageId"})).starts_with("vesk-steer-"));
  f.pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(call, "id")).value() +
                       R"(,"result":{"turnId":"a"}})");
  EXPECT_EQ(status(steer.get()), std::make_pair(200, std::string()));

  // The second set is current now; a later turn makes it stale.
  auto snap = f.rt.Snapshot(kThread).first;
  ASSERT_TRUE(snap.Ask);
  EXPECT_EQ(snap.Ask->ToolUseID, "async:a:m1");
  EXPECT_TRUE(snap.Ask->Async);
  // Changes the active turn directly, without a notification, so the question stays in the list
  // and the refusal must come from comparing turns.
  f.locked([](sessionState& s) { return s.activeTurnID = "later"; });
  EXPECT_EQ(status(f.rt.Answer(ctx, kThread, "async:a:m1", answers(R"([{"text":"x"}])"))), stale);

  // An empty answer dismisses it without a message.
  f.locked([](sessionState& s) { return s.activeTurnID = "a"; });
  // Here an empty list means dismissal, although answerText refuses one. Nothing is steered, so no
  // peer reply is needed and the call can run on this thread.
  EXPECT_EQ(status(f.rt.Answer(ctx, kThread, "async:a:m1", answers("[]"))), std::make_pair(200, std::string()));
  EXPECT_FALSE(f.rt.Snapshot(kThread).first.Ask);
}

// The app-server's own questions answered through the runtime.
TEST(Requests, AnswersToQuestionsAndForms) {
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(5));
  struct Case {
    const char* name;
    const char* method;
    const char* params;
    // The form's fields are asked in name order, not schema order: the first answer goes to "a"
    // and the second to "b". In the list field, picks 0 and 1 plus the typed "z" give
    // ["x","y","z"]. Pick 0 on a form's text field yields an empty string, whereas on a free-text
    // user-input question it is refused.
    const char* answers;
    std::string reply;  // empty: nothing sent
    std::pair<int, std::string> status;
  } cases[] = {
      {"picked and typed answers", "item/tool/requestUserInput",
       R"({"threadId":"$T","itemId":"u","questions":[{"id":"a","question":"?","options":[{"label":"x"},{"label":"y"}]},{"question":"!"}]})",
       R"([{"pick":1},{"text":"自由"}])",
       R"({"jsonrpc":"2.0","id":1,"result":{"answers":{"a":{"answers":["y"]},"q2":{"answers":["自由"]}}}})",
       {200, ""}},
      {"the placeholder of a free-text question", "item/tool/requestUserInput",
       R"({"threadId":"$T","itemId":"u","questions":[{"question":"?"}]})", R"([{"pick":0}])", "",
       {400, "第 1 题请输入文字回答"}},
      {"a form with a list and a text field", "mcpServer/elicitation/request",
       R"({"threadId":"$T","turnId":"t","requestedSchema":{"properties":{"b":{"type":"string"},"a":{"type":"array","items":{"enum":["x","y"]}}}}})",
       R"([{"picks":[0,1],"text":"z"},{"pick":0}])",
       R"({"jsonrpc":"2.0","id":1,"result":{"action":"accept","content":{"a":["x","y","z"],"b":""}}})",
       {200, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.request("1", c.method, c.params);
    // The id is read from the snapshot because the form request carries no itemId.
    std::string item = f.rt.Snapshot(kThread).first.Ask->ToolUseID;
    auto st = f.rt.Answer(ctx, kThread, item, answers(c.answers));
    EXPECT_EQ(st ? std::make_pair(200, std::string()) : ErrorStatus(st.error()), c.status);
    if (!c.reply.empty()) { EXPECT_EQ(f.pair.peer.Line(), c.reply); }
    // A refused answer must leave the question open so the user can try again; an accepted one
    // lets the thread go on as busy.
    EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, c.reply.empty() ? "waiting" : "busy");
  }
}

TEST(Snapshots, AskOrderAndDefaults) {
  Fixture f;
  EXPECT_FALSE(f.rt.Snapshot("nope").second);
  f.locked([](sessionState& s) { return s.status = ""; });
  EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, "idle");
  postAsks(f, {R"([{"title":"q"}])"});
  f.request("1", "item/commandExecution/requestApproval", R"({"threadId":"$T","itemId":"c","command":"ls"})");
  // Three kinds of question are opened in rising order of precedence. The approval hides the
  // asynchronous question, and the user-input question below then takes the place of the approval.
  EXPECT_EQ(f.rt.Snapshot(kThread).first.Ask->Tool, "Bash");
  f.request("2", "item/tool/requestUserInput",
            R"({"threadId":"$T","itemId":"u","questions":[{"question":"?"}]})");
  auto ask = f.rt.Snapshot(kThread).first.Ask;
  EXPECT_EQ(ask->Tool, "AskUserQuestion");
  EXPECT_EQ(ask->ToolUseID, "u");
  EXPECT_FALSE(ask->Async);
  // A thread that is waiting on a question still counts as active here.
  EXPECT_EQ(f.rt.ActiveBusy(), std::vector<std::string>{kThread});
}

// A message sent now while a turn runs is steered into it; when the steer
// fails, it waits first in the queue, or starts the next turn when the
// turn ended meanwhile.
TEST(Send, FailedSteerQueuesOrStartsTheNextTurn) {
  for (bool endedMeanwhile : {false, true}) {
    SCOPED_TRACE(endedMeanwhile ? "turn ended" : "turn still running");
    Fixture f;
    f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
    f.locked([](sessionState& s) {
      // An older message is queued beforehand so that the test can tell the front of the queue
      // from its end.
      s.queue.items.push_back(agent::QueuedMsg{.ID = "q-old", .Text = "older"});
      return 0;
    });
    auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(10));
    auto sent = std::async(std::launch::async,
                           [&] { return f.rt.sendInternal(ctx, kThread, "now", true, false, {}, nullptr); });
    auto call = jsx::Decode(f.pair.peer.Line()).value();
    ASSERT_EQ(jsx::Str(jsx::Get(call, "method")), "turn/steer");
    EXPECT_EQ(jsx::Str(jsx::Path(call, {"params", "expectedTurnId"})), "a");
    if (endedMeanwhile) {
      f.locked([](sessionState& s) {
        // The older message has to go before the turn completes; otherwise the completion would
        // dispatch it as the next turn, and "now" would not be the one to start it.
        s.queue.items.clear();
        return 0;
      });
      // The turn ends before the steer is refused, so the failure is handled when no turn is
      // running.
      f.note("turn/completed", R"({"threadId":"$T","turn":{"id":"a","status":"completed"}})");
    }
    f.pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(call, "id")).value() +
                         R"(,"error":{"code":-32600,"message":"no active turn to steer"}})");
    if (!endedMeanwhile) {
      auto r = sent.get();
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->queued);
      f.locked([](sessionState& s) {
        EXPECT_EQ(s.queue.Len(), 2u);
        // "now" goes ahead of "older", since the user asked for it to be sent at once.
        EXPECT_EQ(s.queue.items.front().Text, "now");
        return 0;
      });
      // Nothing more is sent in this case, so reading another line would wait for one that never
      // comes.
      continue;
    }
    auto start = jsx::Decode(f.pair.peer.Line()).value();
    ASSERT_EQ(jsx::Str(jsx::Get(start, "method")), "turn/start");
    EXPECT_EQ(jsx::Str(jsx::Path(start, {"params", "input"}).AsList()->at(0).AsObject()->Get("text")),
              "now");
    f.pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(start, "id")).value() +
                         R"(,"result":{"turn":{"id":"b"}}})");
    // The result is fetched after turn/start has been answered, because sendInternal is still
    // waiting for that answer until then.
    auto r = sent.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->queued);
    f.locked([](sessionState& s) {
      EXPECT_EQ(s.queue.Len(), 0u);
      EXPECT_EQ(s.activeTurnID, "b");
      return 0;
    });
  }
}

// What an app-server that is no longer the runtime's still says is dropped;
// the current one's messages are applied.
TEST(Notifications, AnOldClientIsNotListenedTo) {
  Fixture f;
  // The handlers are taken before the new client is attached and stay tied to the one that was
  // current at the time.
  auto old = f.rt.NotifyHandler();
  auto oldRequests = f.rt.RequestHandler();
  // next lives until the end of the test, which keeps its peer end open while the moved connection
  // is in use.
  jsonrpc::testing::Pair next = jsonrpc::testing::OpenPair();
  f.rt.AttachClient(std::shared_ptr<Client>(Client::Over(std::move(next.conn))));
  // The handlers are called directly here, not through f.note, so the thread id is written out in
  // place of "$T".
  old("thread/name/updated", R"({"threadId":"thread-1","threadName":"旧的"})");
  oldRequests(R"("r1")", "item/commandExecution/requestApproval",
              R"({"threadId":"thread-1","turnId":"t1","itemId":"c1","command":"ls"})");
  EXPECT_TRUE(f.titles.empty());
  // Had the approval request been applied, the thread would be "waiting".
  EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, "idle");
  // A handler taken now belongs to the new client. The same kind of message gets through, which
  // shows that the silence above came from the old client and not from the message.
  f.rt.NotifyHandler()("thread/name/updated", R"({"threadId":"thread-1","threadName":"新的"})");
  ASSERT_EQ(f.titles.size(), 1u);
  EXPECT_EQ(f.titles[0].second, "新的");
}

}  // namespace
}  // namespace vesk::codex
