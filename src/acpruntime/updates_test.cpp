// What the agent's session updates do to a live session's state, one table
// of update sequences and the state they leave.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acpruntime/runtime.h"

namespace vesk::acpruntime {

// The tests' access to the update handler and the record it changes.
class RuntimeTestPeer {
 public:
  // A copy of the session fields under test. The defaults double as expectations: whatever a case
  // leaves out of `want` must be empty, zero or false.
  struct Seen {
    std::string text, warning, tool, stopped, status;
    int64_t used = 0, size = 0;
    uint64_t stoppedSeq = 0;
    bool bgWaiting = false;
  };

  // Wraps the update in the envelope the handler decodes and calls the handler directly, so the
  // session needs no client.
  static void Update(Runtime& rt, const SessionPtr& s, const std::string& update) {
    rt.handleNotify(s, "session/update", R"({"sessionId":"s1","update":)" + update + "}");
  }
  // Puts the session in its state before the first update. With `compacted`, the current count is
  // also the one from before the compaction, so a usage update repeating `used` is the stale one.
  static void Prepare(const SessionPtr& s, int64_t used, int64_t size, bool compacted,
                      bool bgWaiting) {
    std::lock_guard lock(s->mu);
    s->id = "s1";
    s->status = bgWaiting ? "idle" : "busy";
    s->bgWaiting = bgWaiting;
    s->usedTokens = used;
    s->contextSize = size;
    s->compaction.Compacted = compacted;
    if (compacted) s->preCompactTokens = used;
  }
  // Copies under the lock, since the runtime may still touch the session from another thread.
  static Seen Look(const SessionPtr& s) {
    std::lock_guard lock(s->mu);
    return {.text = s->streamText,
            .warning = s->pendingWarning,
            .tool = s->streamTool,
            .stopped = s->stopped,
            .status = s->status,
            .used = s->usedTokens,
            .size = s->contextSize,
            .stoppedSeq = s->stoppedSeq,
            .bgWaiting = s->bgWaiting};
  }
};

namespace {

using Peer = RuntimeTestPeer;

// The text is spliced in without escaping, so quotes, backslashes and line feeds would break the
// JSON. The same holds for the helpers below.
std::string chunk(const std::string& text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text +
         R"("}})";
}
std::string tool(const std::string& title, const std::string& kind) {
  return R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":")" + title + R"(","kind":")" +
         kind + R"("})";
}
// Takes unfinished statuses too: "in_progress" checks that the tool stays on show.
std::string toolDone(const std::string& status) {
  return R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":")" + status + R"("})";
}
std::string usage(int64_t used, int64_t size) {
  return R"({"sessionUpdate":"usage_update","used":)" + std::to_string(used) + R"(,"size":)" +
         std::to_string(size) + "}";
}

// Each case runs its updates in order on a fresh runtime and session, then compares the whole
// state and the number of notifications.
TEST(SessionUpdatesTest, UpdatesLeaveTheSessionInTheirState) {
  const std::string warn = "\u26a0 quota low";
  struct Case {
    std::string name;
    std::vector<std::string> updates;
    Peer::Seen want;
    int changes = 0;         // change notifications
    int streams = 0;         // immediate stream-handler calls
    bool replyHook = false;  // the runtime looks for the turn's reply in the transcript
    int64_t used = 0, size = 0;
    bool compacted = false, bgWaiting = false;
  };
  // The counts follow from the handler's flags. A finished tool makes two stream calls, one when
  // it starts and one when it is cleared; a reply after a tool makes only one for certain, as text
  // goes through the throttle. Two usage updates notify twice even if the second changes nothing,
  // while the stale count after a compaction notifies not at all. An error followed by a reply
  // gives two changes: the report and its clearing. stoppedSeq stays 1 there, because clearing
  // does not lower the counter.
  const std::vector<Case> cases = {
      {.name = "a tool call without a title shows its kind",
       .updates = {tool("", "read")},
       .want = {.tool = "read", .status = "busy"},
       .streams = 1},
      {.name = "a running tool stays shown",
       .updates = {tool("", "read"), toolDone("in_progress")},
       .want = {.tool = "read", .status = "busy"},
       .streams = 1},
      {.name = "a finished tool is cleared",
       .updates = {tool("Read a.go", "read"), toolDone("completed")},
       .want = {.status = "busy"},
       .streams = 2},
      {.name = "a reply chunk clears the tool",
       .updates = {tool("ls", "execute"), chunk("done")},
       .want = {.text = "done", .status = "busy"},
       .streams = 1},
      {.name = "a zero count keeps the last one and a zero size the last size",
       .updates = {usage(5000, 200000), usage(0, 0)},
       .want = {.status = "busy", .used = 5000, .size = 200000},
       .changes = 2},
      {.name = "the count from before a compaction is dropped without a word",
       .updates = {usage(5000, 100000)},
       .want = {.status = "busy", .used = 5000, .size = 200000},
       .used = 5000,
       .size = 200000,
       .compacted = true},
      {.name = "a new count after a compaction is taken",
       .updates = {usage(1200, 100000)},
       .want = {.status = "busy", .used = 1200, .size = 100000},
       .changes = 1,
       .used = 5000,
       .size = 200000,
       .compacted = true},
      {.name = "a warning that opens the turn is held back",
       .updates = {chunk(warn)},
       .want = {.warning = warn, .status = "busy"},
       .replyHook = true},
      {.name = "the next chunk streams the held warning first",
       .updates = {chunk(warn), chunk(" go on")},
       .want = {.text = warn + " go on", .status = "busy"},
       .replyHook = true},
      {.name = "a warning after text streams at once",
       .updates = {chunk("hi "), chunk(warn)},
       .want = {.text = "hi " + warn, .status = "busy"},
       .replyHook = true},
      {.name = "without the reply hook a warning streams at once",
       .updates = {chunk(warn)},
       .want = {.text = warn, .status = "busy"}},
      {.name = "an error kind raises the stop counter",
       .updates = {R"({"sessionUpdate":"turn_error","message":"plan failed"})"},
       .want = {.stopped = "plan failed", .status = "busy", .stoppedSeq = 1},
       .changes = 1},
      {.name = "an error status of another kind does not",
       .updates = {R"({"sessionUpdate":"plan","status":"ERROR","message":"plan failed"})"},
       .want = {.stopped = "plan failed", .status = "busy"},
       .changes = 1},
      {.name = "a plan only marks activity",
       .updates = {R"({"sessionUpdate":"plan","entries":[]})"},
       .want = {.status = "busy"}},
      {.name = "the next reply clears a reported error",
       .updates = {R"({"sessionUpdate":"error","error":{"message":"boom"}})", chunk("ok")},
       .want = {.text = "ok", .status = "busy", .stoppedSeq = 1},
       .changes = 2},
      {.name = "output after a background settle turns the session busy",
       .updates = {chunk("late")},
       .want = {.text = "late", .status = "busy"},
       .changes = 1,
       .bgWaiting = true},
      {.name = "a finished tool after a settle leaves it idle",
       .updates = {toolDone("completed")},
       .want = {.status = "idle", .bgWaiting = true},
       .bgWaiting = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic, because the throttle's signal may come from another thread. They are declared before
    // the runtime and so outlive it, which its handlers need.
    std::atomic<int> changes{0}, streams{0};
    Hooks h;
    h.OnChange = [&] { ++changes; };
    // The update handler only looks at whether this hook is set, so its result does not matter
    // here.
    if (c.replyHook) h.HasTurnReplyAfter = [](const std::string&, int64_t) { return false; };
    Runtime rt(h);
    rt.SetStreamHandler([&] { ++streams; });
    auto s = std::make_shared<Session>("/tmp", false);
    // Must come before the updates: a title, for example, is passed on only once the session has
    // an id.
    Peer::Prepare(s, c.used, c.size, c.compacted, c.bgWaiting);
    for (const std::string& u : c.updates) Peer::Update(rt, s, u);
    // No waiting is needed: the handler has changed the state by the time it returns.
    const Peer::Seen got = Peer::Look(s);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.warning, c.want.warning);
    EXPECT_EQ(got.tool, c.want.tool);
    EXPECT_EQ(got.stopped, c.want.stopped);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.used, c.want.used);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.stoppedSeq, c.want.stoppedSeq);
    EXPECT_EQ(got.bgWaiting, c.want.bgWaiting);
    // Compared exactly and without waiting, so OnChange must have run before the handler returned.
    // A missing or an extra notification both fail.
    EXPECT_EQ(changes.load(), c.changes);
    // Tool changes call the stream handler at once; text only marks the
    // throttle, whose signal may come at any time after.
    EXPECT_LE(c.streams, streams.load());
  }
}

}  // namespace
}  // namespace vesk::acpruntime
