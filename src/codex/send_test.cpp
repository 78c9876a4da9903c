/*
 * Drives the runtime against a scripted app-server and checks both the exact JSON sent and the
 * session state left behind. Calls that wait for a reply run on a second thread while the test
 * thread takes the request, looks at the state in between, and then answers, refuses or stays
 * silent. Most tests are tables whose rows each get a fresh fixture, so no session state leaks
 * from one row to the next. The cases run from turn and steer requests through the queue, slash
 * commands, keys and permission prompts to calls that get no answer.
 */
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "codex/testing.h"

namespace vesk::codex {
namespace {

using scripted::Fixture;
using scripted::kThread;
using namespace std::chrono_literals;

// The deadline turns a request the test forgot to answer into a failed call instead of a hang.
agent::Ctx ctx10() { return agent::Ctx::Background().WithTimeout(10s); }

// The request line with its client message id masked (it holds the clock).
std::string masked(const jsx::Value& call) {
  std::string s = jsx::Marshal(jsx::Get(call, "params")).value();
  // "vesk-steer-1700000000000-2" becomes "vesk-steer-T-2". The counter is kept, so the expected
  // strings also pin how many IDs the session has handed out.
  RE2::GlobalReplace(&s, R"re("(vesk(?:-steer)?)-\d+-(\d+)")re", R"("\1-T-\2")");
  return s;
}

// Runs `fn` while the test answers the one request it sends with `result`.
template <class F>
auto withAnswer(Fixture& f, F fn, std::string_view result, std::string* sent) {
  // fn blocks until its request is answered, so it needs its own thread. The request is recorded
  // before the answer goes out, and only then is the result collected.
  auto fut = std::async(std::launch::async, fn);
  auto call = f.call();
  if (sent) *sent = jsx::Str(jsx::Get(call, "method")) + " " + masked(call);
  f.answer(call, result);
  return fut.get();
}

// Compares whole request lines, so key order and left-out keys count as well as values: an empty
// model or effort must be absent, and a cleared tier must be null.
TEST(TurnShapes, Table) {
  struct Case {
    const char* name;
    bool textOnly, skip, fast, fastTouched;
    std::string model, effort;
    bool steer;
    std::string want;
  } cases[] = {
      {"a default turn", false, false, false, false, "gpt-5", "high", false,
       R"(turn/start {"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"cwd":"/w","model":"gpt-5","effort":"high","approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite"},"clientUserMessageId":"vesk-T-1"})"},
      {"full access on the fast tier", false, true, true, true, "", "", false,
       R"(turn/start {"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"cwd":"/w","serviceTier":"fast","approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"},"clientUserMessageId":"vesk-T-1"})"},
      {"a tier turned off is cleared", false, false, false, true, "", "", false,
       R"(turn/start {"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"cwd":"/w","serviceTier":null,"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite"},"clientUserMessageId":"vesk-T-1"})"},
      {"a text-only thread is read-only whatever it asks", true, true, false, false, "", "", false,
       R"(turn/start {"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"cwd":"/w","approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"clientUserMessageId":"vesk-T-1"})"},
      {"a steer", false, false, true, true, "gpt-5", "high", true,
       R"(turn/steer {"threadId":"thread-1","expectedTurnId":"a","input":[{"type":"text","text":"hi"}],"clientUserMessageId":"vesk-steer-T-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is what makes the thread text-only here. That row also sets skip, to
    // show that readOnly wins over full access.
    Fixture f(true, c.textOnly ? "/tmp/text-only-home" : "");
    f.locked([&](sessionState& s) {
      s.skipPermissions = c.skip;
      s.fast = c.fast;
      s.fastTouched = c.fastTouched;
      s.model = c.model;
      s.effort = c.effort;
      return 0;
    });
    // Makes "a" the running turn. Without a known turn ID the forced send could not steer.
    if (c.steer) f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
    std::string sent;
    // Every row sends with force set, and the thread's state alone decides between turn/start and
    // turn/steer. The spaces around "hi" show that the text is trimmed.
    auto r = withAnswer(
        f, [&] { return f.rt.sendInternal(ctx10(), kThread, " hi ", true, false, {}, nullptr); },
        c.steer ? R"({"turnId":"a"})" : R"({"turn":{"id":"t1"}})", &sent);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->queued);
    EXPECT_EQ(sent, c.want);
    // The ID comes from the scripted reply, so this checks that startTurn stored it.
    if (!c.steer) { EXPECT_EQ(f.locked([](sessionState& s) { return s.activeTurnID; }), "t1"); }
  }
}

TEST(TurnShapes, UserInputsFromParts) {
  testkit::TempDir tmp;
  const std::string png = tmp.path() + "/p.png";
  {
    std::ofstream out(png, std::ios::binary);
    // The eight signature bytes plus "xyz" make 11 bytes. It is no complete picture, which shows
    // that the signature is enough for the type.
    out << std::string("\x89PNG\r\n\x1a\n", 8) << "xyz";
  }
  // 11 bytes encode to 16 characters. The last group holds two bytes, hence the single "=" at the
  // end.
  const std::string pngURL = "data:image/png;base64,iVBORw0KGgp4eXo=";
  // The file is never created, so reading it fails and its path must turn up in the text.
  const std::string missing = tmp.path() + "/gone.png";
  // The text "ignored" must not appear in its row's result, because the parts gave something. The
  // row with a blank part shows the opposite: there the text is used.
  struct Case {
    const char* name;
    std::string text;
    std::vector<agent::Part> parts;
    std::vector<std::pair<std::string, std::string>> want;  // type, text or url
    bool empty = false;
  } cases[] = {
      {"plain text is trimmed", "  hi  ", {}, {{"text", "hi"}}},
      {"a missing picture is named in the text",
       "ignored",
       {{.Text = " a"}, {.Image = missing}, {.Text = " b "}},
       {{"text", "a " + missing + " b"}}},
      {"a picture between texts",
       "",
       {{.Text = "a"}, {.Image = png}, {.Text = "b"}},
       {{"text", "a"}, {"image", pngURL}, {"text", "b"}}},
      {"parts that give nothing leave the text", "the text", {{.Text = "  "}}, {{"text", "the text"}}},
      {"nothing at all", " ", {{.Text = " "}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildUserInputs(c.text, c.parts);
    if (c.empty) {
      ASSERT_FALSE(r);
      // The code is compared as well as the message, so the caller is told of bad input and not of
      // a conflict.
      EXPECT_EQ(ErrorStatus(r.error()), std::make_pair(400, std::string("消息不能为空")));
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> got;
    // Reduces each input to its type and the one field that matters for it, the url for a picture
    // and the text otherwise.
    for (const auto& in : *r) got.emplace_back(in.type, in.type == "image" ? in.url : in.text);
    EXPECT_EQ(got, c.want);
  }
}

// The turn's answer arriving after the turn already ended leaves no turn id;
// an interrupt asked while "turn/start" was under way goes out with its id.
TEST(TurnShapes, LateAnswerAndEarlyInterrupt) {
  Fixture f;
  auto fut = std::async(std::launch::async,
                        [&] { return f.rt.sendInternal(ctx10(), kThread, "x", false, false, {}, nullptr); });
  // Taken but not yet answered, which holds the send in the gap where the thread is busy and no
  // turn ID is known.
  auto call = f.call();
  // With no ID to name, esc cannot send an interrupt yet. It succeeds and leaves the wish in
  // interruptPending.
  ASSERT_TRUE(f.rt.Key(ctx10(), kThread, "esc"));
  EXPECT_TRUE(f.locked([](sessionState& s) { return s.interruptPending; }));
  f.answer(call, R"({"turn":{"id":"t9"}})");
  // The reply brings "t9", and startTurn sends the kept interrupt with it before returning.
  auto interrupt = f.call();
  EXPECT_EQ(jsx::Str(jsx::Get(interrupt, "method")) + " " + masked(interrupt),
            R"(turn/interrupt {"threadId":"thread-1","turnId":"t9"})");
  // The send is still waiting on the interrupt, so it has to be answered before fut can finish.
  f.answer(interrupt, "{}");
  ASSERT_TRUE(fut.get());

  // No turn/completed was reported for "t9", so the thread is set back by hand for the second
  // half.
  f.locked([](sessionState& s) { return s.status = "idle"; });
  f.locked([](sessionState& s) { return s.activeTurnID = ""; });
  auto late = std::async(std::launch::async,
                         [&] { return f.rt.sendInternal(ctx10(), kThread, "y", false, false, {}, nullptr); });
  auto second = f.call();
  // Sent before the reply to turn/start. startTurn flushes notifications before it looks at the
  // status, so it finds the thread idle and does not store "t10".
  f.note("turn/completed", R"({"threadId":"$T","turn":{"status":"completed"}})");
  f.answer(second, R"({"turn":{"id":"t10"}})");
  ASSERT_TRUE(late.get());
  f.locked([](sessionState& s) {
    EXPECT_EQ(s.status, "idle");
    EXPECT_EQ(s.activeTurnID, "");
    return 0;
  });
}

TEST(Queue, ListWithdrawAndSendNow) {
  Fixture f;
  // An unknown thread reads as an empty queue, while withdrawing from it is an error.
  EXPECT_TRUE(f.rt.QueueState("nope").Queued.empty());
  EXPECT_EQ(ErrorStatus(f.rt.Unqueue("nope", "q", "").error()).second, "会话未打开");
  // With a turn running, the unforced sends below go into the queue without a request, so they can
  // be called directly on the test thread.
  f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
  auto one = f.rt.sendInternal(ctx10(), kThread, "one", false, false, {}, nullptr).value();
  auto two = f.rt.sendInternal(ctx10(), kThread, "two", false, false, {}, nullptr).value();
  ASSERT_TRUE(one.queued && two.queued);
  EXPECT_TRUE(one.id.starts_with("q-"));
  EXPECT_EQ(f.rt.QueueState(kThread).Queued.size(), 2u);

  // Withdrawn by its text; a second withdrawal finds nothing.
  auto back = f.rt.Unqueue(kThread, "", "one");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, one.id);
  // "one" was taken out by its text, so asking again by its ID must fail too.
  EXPECT_EQ(ErrorStatus(f.rt.Unqueue(kThread, one.id, "").error()).second,
            "这条排队消息已发送或已撤回");

  // Sent now into the running turn; a failed steer puts it back in front.
  std::string sent;
  // The expected ID ends in 1: queueing "one" and "two" used none of the session's client message
  // numbers.
  auto r = withAnswer(f, [&] { return f.rt.SendNow(ctx10(), kThread, two.id, ""); }, R"({"turnId":"a"})", &sent);
  ASSERT_TRUE(r);
  EXPECT_EQ(sent, R"(turn/steer {"threadId":"thread-1","expectedTurnId":"a","input":[{"type":"text","text":"two"}],"clientUserMessageId":"vesk-steer-T-1"})");
  // The mark outlives the send. It is what lets the repeated SendNow below succeed without a
  // second request.
  EXPECT_EQ(f.rt.QueueState(kThread).Dispatched, std::vector<std::string>{two.id});
  // Already on its way: nothing is sent twice.
  EXPECT_TRUE(f.rt.SendNow(ctx10(), kThread, two.id, ""));

  auto three = f.rt.sendInternal(ctx10(), kThread, "three", false, false, {}, nullptr).value();
  auto fut = std::async(std::launch::async, [&] { return f.rt.SendNow(ctx10(), kThread, three.id, ""); });
  // The refusal makes steerTurn fail, and SendNow returns that error after putting the message
  // back.
  f.refuse(f.call(), "no active turn");
  ASSERT_FALSE(fut.get());
  auto q = f.rt.QueueState(kThread);
  ASSERT_EQ(q.Queued.size(), 1u);
  EXPECT_EQ(q.Queued[0].ID, three.id);
  // "three" was marked as dispatched before the steer and unmarked when it was put back, so only
  // "two" remains.
  EXPECT_EQ(q.Dispatched, std::vector<std::string>{two.id});

  // Opens an approval. SendNow is now refused before it touches the queue, so "three" stays there.
  f.request("7", "item/commandExecution/requestApproval", R"({"threadId":"$T","itemId":"c","command":"ls"})");
  EXPECT_EQ(ErrorStatus(f.rt.SendNow(ctx10(), kThread, three.id, "").error()).second,
            "会话待确认，请先处理确认项");
  // With an approval open, a message sent now waits in the queue.
  auto now = f.rt.sendInternal(ctx10(), kThread, "now", true, false, {}, nullptr);
  ASSERT_TRUE(now);
  // The call succeeds although force could not be honoured; the caller learns that from queued.
  EXPECT_TRUE(now->queued);
}

// Each row gives the command and the settings wanted afterwards. In the failing rows those equal
// the starting values, so a rejected command must change nothing.
TEST(SlashCommands, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string model, effort;
    bool fast;
    std::string fail;
  } cases[] = {
      {"a model of two words, in capitals", "/MODEL  gpt 5 pro ", "gpt 5 pro", "medium", true, ""},
      {"a model without the fast tier turns it off", "/model slow-one", "slow-one", "medium", false, ""},
      {"no model", "/model ", "gpt-5", "medium", true, "请指定要切换的模型名"},
      {"an effort in capitals and a further word", "/effort HIGH now", "gpt-5", "high", true, ""},
      {"an effort a model adds", "/effort minimal", "gpt-5", "minimal", true, ""},
      {"no effort", "/effort", "gpt-5", "medium", true, "请指定推理强度"},
      {"an unknown effort", "/effort huge", "gpt-5", "medium", true,
       "推理强度只能是 low、medium、high、xhigh、max、ultra、minimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ModelInfo slow{.id = "slow-one"};
    // gpt-5 offers the fast tier and adds the effort "minimal"; slow-one has neither. "gpt 5 pro"
    // is not in the list at all, and switching to it leaves the fast setting alone.
    ModelInfo fast{.id = "gpt-5", .supportedReasoningEfforts = {{"minimal", ""}}, .serviceTiers = {"fast"}};
    f.rt.SetModels({slow, fast});
    f.locked([](sessionState& s) {
      s.model = "gpt-5";
      s.effort = "medium";
      s.fast = true;
      return 0;
    });
    // Called on the test thread with nobody answering, so a command that sent a request and waited
    // for it would run into the deadline and fail.
    auto r = f.rt.sendInternal(ctx10(), kThread, c.text, false, false, {}, nullptr);
    if (c.fail.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->queued);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(ErrorStatus(r.error()), std::make_pair(400, c.fail));
    }
    auto snap = f.rt.Snapshot(kThread).first;
    EXPECT_EQ(snap.Model, c.model);
    EXPECT_EQ(snap.Effort, c.effort);
    EXPECT_EQ(snap.Fast, c.fast);
    // A handled command starts no turn, so the thread must still be idle.
    EXPECT_EQ(snap.Status, "idle");
    if (c.fail.empty()) {
      // The chosen model must also reach the preferences, not just the open session.
      EXPECT_EQ(f.rt.effectivePrefs(kThread).prefs.model, c.model);
    }
  }
}

TEST(SlashCommands, NotCommandsAndCompact) {
  Fixture f;
  // Only the exact word is a command: the rest goes to Codex as text.
  std::string sent;
  // "/models x" begins with a slash and with the letters of a command, yet handleSlashCommand must
  // decline it so that it goes out as an ordinary turn.
  ASSERT_TRUE(withAnswer(
      f, [&] { return f.rt.sendInternal(ctx10(), kThread, "/models x", false, false, {}, nullptr); },
      R"({"turn":{"id":"t"}})", &sent));
  EXPECT_NE(sent.find(R"("text":"/models x")"), std::string::npos) << sent;
  // Ends that turn, because /compact is refused while one is running.
  f.note("turn/completed", R"({"threadId":"$T","turn":{"id":"t","status":"completed"}})");

  auto fut = std::async(std::launch::async,
                        [&] { return f.rt.sendInternal(ctx10(), kThread, "/compact", false, false, {}, nullptr); });
  auto call = f.call();
  EXPECT_EQ(jsx::Str(jsx::Get(call, "method")) + " " + masked(call),
            R"(thread/compact/start {"threadId":"thread-1"})");
  // Read while the request is unanswered: compaction already shows as busy, which makes other
  // sends queue behind it.
  auto during = f.rt.Snapshot(kThread).first;
  EXPECT_EQ(during.Status, "busy");
  EXPECT_TRUE(during.Compacting);
  // A second /compact is turned away with an error, not queued as a message would be.
  EXPECT_EQ(ErrorStatus(f.rt.sendInternal(ctx10(), kThread, "/compact", false, false, {}, nullptr).error()).second,
            "会话进行中，请等当前回复完成后再压缩");
  // A refused compaction must give the thread back; a leftover compacting flag would keep every
  // later send in the queue.
  f.refuse(call, "compaction failed");
  ASSERT_FALSE(fut.get());
  auto after = f.rt.Snapshot(kThread).first;
  EXPECT_EQ(after.Status, "idle");
  EXPECT_FALSE(after.Compacting);
}

// The same key gives different answers by request: esc becomes "denied" for execCommandApproval,
// an empty answer list for a question, and an interrupt when nothing is open but a turn runs. "
// ESC " shows that spaces and case do not matter.
TEST(Keys, Table) {
  struct Case {
    const char* name;
    std::string request;  // method and params of the open prompt; empty for none
    bool turn;            // a turn id is known
    std::string key;
    std::string reply;    // what reaches the app-server; empty for nothing
    std::string fail;
    std::string status;
  } cases[] = {
      {"enter accepts the approval", "item/commandExecution/requestApproval", true, "enter",
       R"({"jsonrpc":"2.0","id":5,"result":{"decision":"accept"}})", "", "busy"},
      {"esc declines it", "execCommandApproval", true, " ESC ",
       R"({"jsonrpc":"2.0","id":5,"result":{"decision":"denied"}})", "", "busy"},
      {"esc rejects a question", "item/tool/requestUserInput", true, "esc",
       R"({"jsonrpc":"2.0","id":5,"result":{"answers":{"q1":{"answers":[]}}}})", "", "busy"},
      {"enter is no answer to a question", "item/tool/requestUserInput", true, "enter", "",
       "当前没有等待处理的确认项", "waiting"},
      {"ctrl-c interrupts and leaves the approval open", "item/commandExecution/requestApproval", true,
       "ctrl-c", R"(turn/interrupt {"threadId":"thread-1","turnId":"a"})", "", "waiting"},
      {"esc on an idle thread does nothing", "", false, "esc", "", "", "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.turn) f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
    // One body serves all the request kinds. It carries both namings of the thread and the call,
    // and each method reads the fields it knows.
    if (!c.request.empty())
      f.request("5", c.request,
                R"({"threadId":"$T","conversationId":"$T","itemId":"i","callId":"i","command":["ls"],"questions":[{"question":"?"}]})");
    std::future<CStatus> fut = std::async(std::launch::async, [&] { return f.rt.Key(ctx10(), kThread, c.key); });
    // An interrupt is a request of ours and has to be answered before Key returns. The other
    // replies answer a request of the app-server, so they are read as a raw line and nothing is
    // sent back.
    if (c.reply.starts_with("turn/")) {
      auto call = f.call();
      EXPECT_EQ(jsx::Str(jsx::Get(call, "method")) + " " + masked(call), c.reply);
      f.answer(call, "{}");
    } else if (!c.reply.empty()) {
      EXPECT_EQ(f.pair.peer.Line(), c.reply);
    }
    // Where no reply is expected the line is not read, as there would be nothing to read; such
    // rows are checked by the result and the status.
    auto r = fut.get();
    if (c.fail.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(ErrorStatus(r.error()).second, c.fail);
    }
    // Ctrl-c leaves the status at waiting, because the interrupt alone does not close the
    // approval.
    EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, c.status);
  }
}

// An approval's ask names the call as the thread's items do: the command, or
// the file a change writes (named by the request, or by the change that
// started just before it).
TEST(Permissions, TheAskNamesTheStep) {
  // The rows differ in where the file's path comes from: the change that started earlier, matched
  // by its item ID, or the patch request itself. In the third row "f" started but "g" is asked
  // about, so the ask must name no file and not borrow the path of "f".
  struct Case {
    const char* name;
    const char* started;  // an item/started before the request, or empty
    const char* method;
    const char* params;
    const char* tool;
    const char* input;  // the ask's input as JSON; empty = none
  } cases[] = {
      {"a command", "", "item/commandExecution/requestApproval", R"({"threadId":"$T","itemId":"c","command":"ls -la"})",
       "Bash", R"({"command":"ls -la"})"},
      {"a change that started", R"({"threadId":"$T","item":{"type":"fileChange","id":"f","changes":[{"path":"/w/a.py","kind":{"type":"add"},"diff":"+x"}]}})",
       "item/fileChange/requestApproval", R"({"threadId":"$T","itemId":"f"})", "Edit", R"({"file_path":"/w/a.py"})"},
      {"another change than the one that started", R"({"threadId":"$T","item":{"type":"fileChange","id":"f","changes":[{"path":"/w/a.py","kind":{"type":"add"}}]}})",
       "item/fileChange/requestApproval", R"({"threadId":"$T","itemId":"g"})", "Edit", ""},
      {"an old-style patch", "", "applyPatchApproval", R"({"conversationId":"$T","callId":"p","fileChanges":{"/w/b.py":{"update":{}}}})",
       "Edit", R"({"file_path":"/w/b.py"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (*c.started) f.note("item/started", c.started);
    f.request("1", c.method, c.params);
    auto ask = f.rt.Snapshot(kThread).first.Ask;
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->Tool, c.tool);
    if (*c.input) {
      // Stops the row when the input is no object, since the next line dereferences it.
      ASSERT_NE(ask->Input.AsObject(), nullptr);
      EXPECT_EQ(ask->Input.AsObject()->MarshalJSON().value(), c.input);
    } else {
      // Absent, not an empty object: an ask without a known file carries no input.
      EXPECT_TRUE(ask->Input.IsAbsent());
    }
  }
}

TEST(Permissions, TheSetIsShownAndOnlyAKnownOneGranted) {
  Fixture f;
  f.request("1", "item/permissions/requestApproval",
            R"({"threadId":"$T","itemId":"p","reason":"要联网",)"
            R"("permissions":{"network":{"enabled":true},"fileSystem":{"write":["/tmp/a"],)"
            R"("entries":[{"access":"read","path":{"type":"path","path":"/srv/x"}}]}}})");
  auto ask = f.rt.Snapshot(kThread).first.Ask;
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Tool, "Permissions");
  // The reason comes first, then network, reads and writes. The request lists the write before the
  // read entry, so the order shown is not simply that of the JSON.
  EXPECT_EQ(ask->Command, "要联网\n网络访问\n读取：/srv/x\n写入：/tmp/a");
  ASSERT_TRUE(f.rt.Key(ctx10(), kThread, "enter"));
  // What is granted is the very set that was asked for and shown, limited to this turn.
  EXPECT_EQ(f.pair.peer.Line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/tmp/a"],"entries":[{"access":"read","path":{"type":"path","path":"/srv/x"}}]}},"scope":"turn"}})");

  // Anything we cannot show is refused at once, without a prompt.
  for (const char* perms : {R"({"network":{"enabled":true},"everything":true})",
                            R"({"fileSystem":{"entries":[{"access":"own","path":{"type":"path","path":"/"}}]}})",
                            R"("all")"}) {
    // The three rows are an unknown key beside a valid one, an unknown kind of access, and a
    // string where an object belongs. In the first the network part alone could be shown, but one
    // unknown key refuses the whole set.
    SCOPED_TRACE(perms);
    f.request("2", "item/permissions/requestApproval",
              std::string(R"({"threadId":"$T","itemId":"q","permissions":)") + perms + "}");
    // A refusal is a normal result with an empty set, not a JSON-RPC error.
    EXPECT_EQ(f.pair.peer.Line(), R"({"jsonrpc":"2.0","id":2,"result":{"permissions":{},"scope":"turn"}})");
    // Busy, not waiting, is the proof that no prompt was opened.
    EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, "busy");
  }
}

// An idle thread that still has a queue (its turn was interrupted or failed,
// or a queued message did not start): a plain send goes behind the queue and
// the queue's head starts the next turn.
TEST(TurnShapes, PlainSendToAnIdleThreadSendsTheQueueHeadFirst) {
  Fixture f;
  // Puts the message in the queue directly, with a stop reason, to stand for a thread whose last
  // turn was interrupted.
  f.locked([](sessionState& s) {
    s.queue.items.push_back(agent::QueuedMsg{.ID = "q-1-1", .Text = "older"});
    s.stopped = "已中断";
    return 0;
  });
  auto sent = std::async(std::launch::async,
                         [&] { return f.rt.sendInternal(ctx10(), kThread, "newer", false, false, {}, nullptr); });
  auto call = f.call();
  EXPECT_EQ(jsx::Str(jsx::Get(call, "method")), "turn/start");
  // The caller sent "newer", but the request has to carry "older".
  EXPECT_EQ(jsx::Str(jsx::Path(call, {"params", "input"}).AsList()->at(0).AsObject()->Get("text")), "older");
  f.answer(call, R"({"turn":{"id":"t1"}})");
  auto r = sent.get();
  ASSERT_TRUE(r) << r.error().message();
  // Reported as queued although a turn did start, because the caller's own message is the one that
  // waits.
  EXPECT_TRUE(r->queued);
  f.locked([&](sessionState& s) {
    EXPECT_EQ(s.status, "busy");
    EXPECT_EQ(s.activeTurnID, "t1");
    // Starting the head clears the old stop reason, as any new turn does.
    EXPECT_EQ(s.stopped, "");
    EXPECT_TRUE(s.queue.WasDispatched("q-1-1"));
    EXPECT_EQ(s.queue.Len(), 1u);
    // EXPECT does not end the test, so this keeps front() from being called on an empty queue.
    if (s.queue.Len() == 1) {
      EXPECT_EQ(s.queue.items.front().Text, "newer");
      EXPECT_EQ(s.queue.items.front().ID, r->id);
    }
    return 0;
  });
}

// An app-server that stays up but never answers: every call made for a
// user's action ends with the deadline's error, on a caller's context that
// has no deadline of its own, and the thread is not left busy.
TEST(Deadlines, SilentAppServerFailsTheAction) {
  testkit::ScopedEnv env;
  env.Set("VESK_CODEX_BIN", "/bin/sh");
  // Follows the change of the variable, so that a path looked up by an earlier test is not used
  // again.
  ResetBinCache();
  // Has no deadline, so the 504 can only come from the limits the runtime sets on its own calls.
  const auto none = agent::Ctx::Background();
  const std::pair<int, std::string> late{504, "Codex 响应超时，请稍后重试"};
  struct Case {
    const char* method;
    // live gives the fixture an open thread, which a send or a key needs; running adds a turn for
    // esc to interrupt.
    bool live, running;
    // Brings the different result types down to one: the error, or none when the action succeeded,
    // which fails the row.
    std::function<std::optional<ClientError>(Runtime&)> act;
  } cases[] = {
      {"thread/start", false, false,
       [&](Runtime& rt) { return rt.Create(none, "/w", "", "", "", {}, false, false).err; }},
      {"thread/resume", false, false,
       [&](Runtime& rt) -> std::optional<ClientError> {
         auto r = rt.Resume(none, kThread, "/w", "", "", false);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"turn/start", true, false,
       [&](Runtime& rt) -> std::optional<ClientError> {
         auto r = rt.sendInternal(none, kThread, "hi", false, false, {}, nullptr);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"turn/interrupt", true, true,
       [&](Runtime& rt) -> std::optional<ClientError> {
         auto r = rt.Key(none, kThread, "esc");
         if (r) return std::nullopt;
         return r.error();
       }},
      {"thread/list", false, false,
       [&](Runtime& rt) -> std::optional<ClientError> {
         auto r = rt.Discover(none);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Fixture f(c.live);
    // Short limits keep the test quick while the same code path runs out of time.
    f.rt.SetCallDeadlines(60ms, 30ms, 5ms);
    // Otherwise the send would first ask for the history, and the f.call() below would take that
    // request for the one under test.
    f.rt.historyFor(kThread)->MarkLoaded();  // only the call under test goes out
    if (c.running) f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
    auto done = std::async(std::launch::async, [&] { return c.act(f.rt); });
    // The request is taken and never answered, which is the silence being tested.
    EXPECT_EQ(jsx::Str(jsx::Get(f.call(), "method")), c.method);
    // Far beyond the short limits, so only a call without a working deadline gets here. Closing
    // the peer's end then makes that call return; otherwise done.get() would block and hide the
    // failure.
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer ends the action";
      f.pair.peer.toConn = osutil::UniqueFd();  // lets the call go
    }
    auto err = done.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(ErrorStatus(*err), late);
    // Applies to the turn/start row alone. The send had marked the thread busy, and it must be
    // idle again or later messages would queue for good.
    if (c.live && !c.running) { EXPECT_EQ(f.rt.Snapshot(kThread).first.Status, "idle"); }
  }

  // A steer that gets no answer puts the message first in the queue.
  Fixture f;
  f.rt.SetCallDeadlines(60ms, 30ms, 5ms);
  f.rt.historyFor(kThread)->MarkLoaded();
  f.note("turn/started", R"({"threadId":"$T","turn":{"id":"a"}})");
  // force is set and turn "a" is known, so this goes out as a steer. After the timeout the turn
  // still counts as running, so the second pass queues the message.
  auto steered = std::async(std::launch::async,
                            [&] { return f.rt.sendInternal(none, kThread, "now", true, false, {}, nullptr); });
  EXPECT_EQ(jsx::Str(jsx::Get(f.call(), "method")), "turn/steer");
  if (steered.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer ends the steer";
    f.pair.peer.toConn = osutil::UniqueFd();
  }
  auto r = steered.get();
  // The timeout is not passed on as an error, since the message was kept and will go out later.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->queued);
}

}  // namespace
}  // namespace vesk::codex
