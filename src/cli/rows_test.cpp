/*
 * Pins what a user or script sees from session data: the family order of rows, the archive line,
 * the JSON listing, lenient decoding of replies, and the checks on command options and the calling
 * session. The JSON tests hold three paths against each other: the value tree from `SessionJSON`,
 * the text from `SessionsJSON`, and the pieces from `PrintSessionsJSON`, so a key added to one
 * must be added to the other. The reply tests do the same for `ReadSessionsReply` and
 * `DecodeSessions`, comparing rows through their JSON. Tests that depend on the time zone or on
 * session variables set the environment themselves before calling the code.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "cli/records.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "live/live.h"
#include "cli/sessions.h"
#include "testkit/testkit.h"

namespace vesk::cli {
namespace {

using Strs = std::vector<std::string>;

// Overloads the `row` of records.h that formats a line. A string does not convert to `Session`, so
// `row("a")` picks this one.
Session row(std::string id, std::string parent = "", int64_t slot = 0) {
  return {.ID = std::move(id), .Parent = std::move(parent), .HostSlot = slot};
}

// Writes a child as "id<parent" and a top row as the bare id, so a parent that `Nest` cleared
// shows up as a missing suffix.
Strs ids(const std::vector<Session>& rows) {
  Strs out;
  for (const Session& s : rows) out.push_back(s.ID + (s.Parent.empty() ? "" : "<" + s.Parent));
  return out;
}

// A family is keyed by host and by the parent id, or by the row's own id when it has no parent.
TEST(Nest, FamiliesKeepFirstAppearanceAndDropDanglingParents) {
  // c is b's child listed before b; d's parent is missing; e is a grandchild
  // (child of c); f on another host names a parent that lives on host 0 only.
  std::vector<Session> rows = {row("c", "b"), row("a"), row("e", "c"), row("b"), row("d", "gone"),
                               row("f", "a", 2)};
  // Families are numbered as the rows are met: b is 0 (through c), a is 1, c is 2 (through e), d
  // is 3 and f is 4. Within family 0 the top row b then goes before c. The grandchild e is keyed
  // by c, not b, so it stands in a family of its own and keeps its parent.
  EXPECT_EQ(ids(Nest(rows)), (Strs{"b", "c<b", "a", "e<c", "d", "f"}));
}

TEST(ArchivedRow, DateInLocalTime) {
  // `localtime_r` need not look at TZ again by itself, so `tzset` has to follow the change and
  // come before the first `archivedRow`.
  testkit::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  // 1767196800000 is midnight of 2026-01-01 in UTC+8, so one second less is still the old year
  // there.
  Session s{.ID = "0123456789", .Folder = "/w", .At = 1767196800000.0 - 1000};  // 2025-12-31T15:59:59Z
  s.Title = "写文档";
  EXPECT_EQ(archivedRow(s), "01234567  2025-12-31  /w  写文档");  // 23:59:59 in UTC+8
  // Nine hours on, the local time is 08:59:59 of the next day. The host name alone brings in the
  // host cell, as `HostSlot` is still 0, and the emptied folder leaves no gap between its
  // neighbours.
  s.At = 1767196800000.0 - 1000 + 3600 * 1000 * 9;
  s.HostName = "书房";
  s.Folder.clear();
  EXPECT_EQ(archivedRow(s), "01234567  [书房]  2026-01-01  写文档");
}

// `LastReply` scans back to the nearest user, queued or peer item and joins the texts after it,
// while `Stopped` looks at the last item only. Each case runs through both, since one transcript
// can end in an error and still hold half a reply.
TEST(EndOfConversation, StoppedAndLastReply) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string reply, stopped;
  };
  // Items are given as kind, text and error flag, the flag being false when left out. A blank text
  // is trimmed to an empty string but still joined: "a", "" and "b" give "a", two separators in a
  // row, then "b".
  const Case cases[] = {
      {"no user item joins every text", {{"text", " a "}, {"tool", "x"}, {"text", "b"}}, "a\n\nb", ""},
      {"only after the last user, queued or peer item",
       {{"text", "old"}, {"user", "q"}, {"text", "mid"}, {"peer", "p"}, {"text", " new\n"}}, "new", ""},
      {"blank texts keep their place", {{"queued", "q"}, {"text", "a"}, {"text", "  "}, {"text", "b"}},
       "a\n\n\n\nb", ""},
      {"nothing after the user", {{"text", "a"}, {"user", "q"}}, "", ""},
      {"final error note", {{"user", "q"}, {"text", "half"}, {"note", "  boom  ", true}}, "half", "boom"},
      {"an error note that is not last", {{"note", "boom", true}, {"text", "ok"}}, "ok", ""},
      {"a note without the error flag", {{"text", "ok"}, {"note", "fyi"}}, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastReply(c.items), c.reply);
    EXPECT_EQ(Stopped(c.items), c.stopped);
  }
}

TEST(Decode, ItemsAndRowsAreLenient) {
  // The string "yes" is no boolean and so reads as false, the number 5 is no string and so reads
  // as an empty kind, and the bare 7 still yields an item, which keeps positions in step with the
  // list.
  auto v = jsx::Decode(R"([{"kind":"text","text":"hi","error":"yes"},{"kind":5,"text":"x"},7])");
  ASSERT_TRUE(v);
  std::vector<Item> items = DecodeItems(*v);
  // Stops the test here on a wrong size, as the lines below index into the vector.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Text, "hi");
  EXPECT_FALSE(items[0].Error);
  EXPECT_EQ(items[1].Kind, "");
  EXPECT_EQ(items[1].Text, "x");
  EXPECT_TRUE(DecodeItems(jsx::Value()).empty());
}

TEST(SessionJSON, ReplyKeysOnly) {
  // `Project` and `DirectParent` stay empty, so their keys must be absent from the text, while
  // other empty strings such as `folder` are still written as "".
  Session s{.ID = "abc", .Pid = 12, .Title = "t", .Group = "g", .At = 5, .Live = true, .Status = "idle"};
  s.ContextUsed = 70.5;
  s.Fernhop = true;
  // Set only to show that the client's own marks do not reach the JSON.
  s.HostSlot = 3;
  s.HostName = "书房";
  auto text = jsx::Marshal(SessionJSON(s));
  ASSERT_TRUE(text);
  // The comparison covers key order too, which follows the order of the `Set` calls.
  EXPECT_EQ(*text,
            R"({"session":"abc","pid":12,"title":"t","folder":"","group":"g","branch":"","parent":"","hidden":false,)"
            R"("at":5,"live":true,"status":"idle","waitingFor":"","dialog":"","compacting":false,"stopped":"",)"
            R"("compactedAt":0,"agent":"","caps":{"fernhop":true},"usage":{"context":{"used":70.5}}})");
  EXPECT_EQ(text->find("host"), std::string::npos);
}

// `sessions --json` writes its text without a value tree; its bytes must be
// those of the indented encoding of the `SessionJSON` rows.
TEST(SessionsJSON, SameBytesAsTheIndentedTree) {
  // Takes the branches that write optional keys, with strings that need care in JSON: quotes, a
  // backslash, markup characters, tab, line feed, a control byte, U+2028 and a byte that is not
  // valid UTF-8.
  Session full{.ID = "abc", .Pid = -12, .Title = "标题 \"引号\" \\ <b>&amp;", .Folder = "f\tg\n",
               .Project = "p", .Group = "组", .Branch = "main", .Parent = "par", .Hidden = true,
               .At = 1767225600123, .Live = true, .Status = "busy", .WaitingFor = "w\x01", .Dialog = "d",
               .Compacting = true, .Stopped = "断开\u2028了\xff", .DirectParent = "dp", .CompactedAt = 0.5,
               .Agent = "codex"};
  // Present but false: `caps` must still be written, because the writer tests whether the optional
  // holds a value, not the value itself.
  full.Fernhop = false;
  full.ContextUsed = 70.25;
  // The opposite branches: no pid gives null, `caps` is left out, `usage` is null, and the time is
  // a negative zero.
  Session bare{.ID = "", .At = -0.0};
  // INT64_MAX has no exact double, so the pid must take the integer path and not `Float`. The two
  // times need an exponent.
  Session numbers{.ID = "n", .Pid = INT64_MAX, .At = 1e21, .CompactedAt = 1.5e-7};
  numbers.Fernhop = true;
  // A context use of 0 is still a value, so `usage` is an object here and not null.
  numbers.ContextUsed = 0;
  // The last case puts rows after one another, which fails if `RowWriter::Row` does not reset
  // `first_`: the second row would then open with a stray comma.
  const std::vector<std::vector<Session>> cases = {{full}, {bare}, {numbers}, {full, bare, numbers, full}};
  for (const auto& rows : cases) {
    jsx::List l;
    for (const Session& s : rows) l.push_back(SessionJSON(s));
    auto tree = jsx::MarshalIndent(jsx::Value(std::move(l)));
    ASSERT_TRUE(tree);
    EXPECT_EQ(SessionsJSON(rows), *tree);
  }
  // No rows returns before `writeRows`, which would put a line feed between the brackets.
  EXPECT_EQ(SessionsJSON({}), "[]\n");
  // A number the encoder refuses fails the list, as it did.
  Session nan{.ID = "x", .At = std::nan("")};
  // One refused number drops the good row beside it as well.
  EXPECT_EQ(SessionsJSON({full, nan}), "[]\n");
  // Spelled out in full, so a change that moves the tree encoder and the row writer together is
  // still caught.
  EXPECT_EQ(SessionsJSON({numbers}),
            "[\n  {\n    \"session\": \"n\",\n    \"pid\": 9223372036854775807,\n    \"title\": \"\",\n"
            "    \"folder\": \"\",\n    \"branch\": \"\",\n    \"parent\": \"\",\n    \"hidden\": false,\n"
            "    \"at\": 1e+21,\n    \"live\": false,\n    \"status\": \"\",\n    \"waitingFor\": \"\",\n"
            "    \"dialog\": \"\",\n    \"compacting\": false,\n    \"stopped\": \"\",\n"
            "    \"compactedAt\": 1.5e-7,\n    \"agent\": \"\",\n    \"caps\": {\n      \"fernhop\": true\n    },\n"
            "    \"usage\": {\n      \"context\": {\n        \"used\": 0\n      }\n    }\n  }\n]\n");
}

// `sessions --json` prints the same text in pieces as it makes it; a thousand
// rows span many pieces, and a refused number still prints the empty list.
TEST(SessionsJSON, PrintedAsMade) {
  Session full{.ID = "abc", .Title = "标题 \"引号\"", .Folder = "f", .At = 1767225600123, .Live = true,
               .Status = "busy", .CompactedAt = 0.5, .Agent = "codex"};
  full.ContextUsed = 70.25;
  // `At` is finite here, so the refusal must come from the context value, the optional one of the
  // three numbers `finite` checks.
  Session nan{.ID = "x", .At = 1};
  nan.ContextUsed = std::nan("");
  const std::vector<Session> many(1000, full);
  const std::vector<std::vector<Session>> cases = {{}, {full}, many, {full, nan}};
  for (const auto& rows : cases) {
    // The pointers reach into `rows`, which stays unchanged until the printing is done.
    std::vector<const Session*> at;
    for (const Session& s : rows) at.push_back(&s);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    PrintSessionsJSON(at, f);
    // `open_memstream` guarantees `buf` and `len` only after a flush or close, so they are read
    // after this line. The buffer then belongs to the caller, hence the `free` once it is copied.
    std::fclose(f);
    const std::string printed(buf, len);
    std::free(buf);
    EXPECT_EQ(printed, SessionsJSON(rows)) << rows.size() << " rows";
  }
}

// The listing reads `/api/sessions` straight from its bytes: a row with every
// member set, among members only the page reads (scalars, lists and objects
// the reader passes over), comes out with every field it carries.
TEST(SessionRow, ReadFromTheReplyBytes) {
  const std::string reply =
      R"({"boot":"b","agents":[{"kind":"claude"}],"groups":[{"name":"g","pinned":true,"projects":["p"]}],)"
      R"("sessions":[{"key":"k","session":"abc","pid":12,"title":"t","summary":"page","folder":"f","project":"p",)"
      R"("group":"g","pinned":true,"branch":"main","parent":"par","directParent":"dp","hidden":true,"at":5,)"
      R"("touched":6,"live":true,"status":"busy","waitingFor":"w","ask":{"tool":"Bash","input":{"c":"x"}},)"
      R"("compacting":true,"stopped":"s","compactedAt":7,"dialog":"d","agents":["a"],"queue":{"takeBack":true},)"
      R"("usage":{"context":{"used":70.5,"max":9},"cost":3},"agent":"codex","caps":{"fernhop":true,"other":1},)"
      R"("continuedFrom":{"id":"x"},"pageOnly":[1,[2,{"z":null}]]}],"archived":3})";
  SessionsReply got = ReadSessionsReply(reply, "sessions");
  ASSERT_EQ(got.rows.size(), 1u);
  const Session want{.ID = "abc", .Pid = 12, .Title = "t", .Folder = "f", .Project = "p", .Group = "g",
                     .Branch = "main", .Parent = "par", .Hidden = true, .At = 5, .Live = true, .Status = "busy",
                     .WaitingFor = "w", .Dialog = "d", .Compacting = true, .Stopped = "s", .DirectParent = "dp",
                     .CompactedAt = 7, .Agent = "codex", .Fernhop = true, .ContextUsed = 70.5};
  // Comparing as JSON leaves out `HostSlot` and `HostName`, which a reply does not carry.
  EXPECT_EQ(SessionsJSON(got.rows), SessionsJSON({want}));
  auto full = jsx::Decode(reply);
  ASSERT_TRUE(full);
  // The two fallbacks differ on purpose: if both encodings failed, "" and "-" would still not
  // compare equal.
  EXPECT_EQ(jsx::Marshal(got.groups).value_or(""), jsx::Marshal(jsx::Get(*full, "groups")).value_or("-"));
  // The same rows under another member name, as `/api/archive` sends them.
  EXPECT_EQ(ReadSessionsReply(R"({"archived":[{"session":"z","at":1}]})", "archived").rows.size(), 1u);
  EXPECT_TRUE(ReadSessionsReply(reply, "archived").rows.empty());  // a number, not a list
}

// `decode`'s leniency, read from bytes: a member of another type is its
// field's zero value, the last of a repeated member counts (also inside
// `caps` and `usage`), a row that is no object is a zero row, and a body
// that is not one JSON document is an empty reply.
TEST(SessionRow, ReadsLenientlyAsDecode) {
  struct Case {
    const char* name;
    std::string body;
    size_t rows;
    std::string json;  // SessionsJSON of the rows, when checked
  };
  // Expected text for a single row, built by the writer that the tests above hold to the tree
  // encoding.
  auto one = [](const Session& s) { return SessionsJSON({s}); };
  // Absent and zero are kept apart. A pid of "1" or 1.5 reads as no pid, but 1e19, a whole number
  // beyond int64, reads as 0. An empty `caps` gives false and an empty `context` gives 0, while
  // null or a list gives no value. With repeated members the last one replaces the earlier whole,
  // so a final `context` of null wipes out the 1 before it. A fault after the rows empties the
  // reply, even though those rows were already complete.
  const Case cases[] = {
      {"wrong types", R"({"sessions":[{"session":7,"pid":"1","title":null,"hidden":1,"live":"true","at":"5",)"
                      R"("caps":[],"usage":{"context":5}}]})",
       1, one(Session{})},
      {"repeated members", R"({"sessions":[{"session":"a","session":"b","at":1,"at":"x","pid":3,"pid":1.5,)"
                           R"("caps":{"fernhop":true},"caps":{"fernhop":false,"fernhop":true},)"
                           R"("usage":{"context":{"used":9}},"usage":{"context":{"used":1},"context":null}}]})",
       1, one(Session{.ID = "b", .Fernhop = true})},
      {"nested shapes", R"({"sessions":[{"session":"a","caps":{},"usage":{"context":{}}},)"
                        R"({"session":"b","usage":null,"caps":null}]})",
       2, SessionsJSON({Session{.ID = "a", .Fernhop = false, .ContextUsed = 0}, Session{.ID = "b"}})},
      {"numbers", R"({"sessions":[{"session":"n","pid":-0,"at":1e400,"compactedAt":-2.5e-3,)"
                  R"("usage":{"context":{"used":1E2}}},{"session":"m","pid":1e19}]})",
       2, SessionsJSON({Session{.ID = "n", .Pid = 0, .CompactedAt = -2.5e-3, .ContextUsed = 100},
                        Session{.ID = "m", .Pid = 0}})},
      {"escapes", R"({"sessions":[{"session":"\u0061\"b","title":"\ud83d\ude00 \ud800 x\/y","folder":"\u4f1a"}]})",
       1, one(Session{.ID = "a\"b", .Title = "\xF0\x9F\x98\x80 \xEF\xBF\xBD x/y", .Folder = "会"})},
      {"rows that are no objects", R"({"sessions":["x",null,[],{"session":"s"}]})", 4, ""},
      {"sessions not a list", R"({"sessions":{"session":"s"}})", 0, ""},
      {"not an object", R"([{"session":"s"}])", 0, ""},
      {"broken after the rows", R"({"sessions":[{"session":"s"}],"groups":[1,})", 0, ""},
      {"broken inside a skipped member", R"({"sessions":[{"session":"s","ask":{"a":tru}}]})", 0, ""},
      {"trailing text", R"({"sessions":[{"session":"s"}]} x)", 0, ""},
      {"unterminated", R"({"sessions":[{"session":"s"})", 0, ""},
      {"nothing", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionsReply got = ReadSessionsReply(c.body, "sessions");
    ASSERT_EQ(got.rows.size(), c.rows);
    // An empty `json` means only the row count is checked.
    if (!c.json.empty()) { EXPECT_EQ(SessionsJSON(got.rows), c.json); }
    // The rows of a decoded value read the same.
    if (auto v = jsx::Decode(c.body); v && v->AsObject() && c.rows > 0) {
      // `DecodeSessions` takes the list itself, so the member is fetched first. Bodies that fail
      // to decode or are no object have nothing to compare.
      EXPECT_EQ(SessionsJSON(DecodeSessions(jsx::Get(*v, "sessions"))), SessionsJSON(got.rows));
    }
  }
  // The case above counted these rows; here the zero rows are shown to hold their places, so the
  // real one stays at index 3.
  std::vector<Session> odd = ReadSessionsReply(R"({"sessions":["x",null,[],{"session":"s"}]})", "sessions").rows;
  EXPECT_EQ(odd[0].ID, "");
  EXPECT_EQ(odd[3].ID, "s");
}

TEST(GroupRows, UrgencyThenNewestThenFamilies) {
  auto mk = [](std::string id, bool live, std::string status, double at, std::string group = "",
               std::string parent = "") {
    Session s{.ID = std::move(id), .Group = std::move(group), .Parent = std::move(parent), .At = at, .Live = live};
    s.Status = std::move(status);
    return s;
  };
  // Its status is idle and its time the oldest of all, so only the error text can lift it above
  // the busy row.
  Session stopped = mk("stopped", true, "idle", 1);
  stopped.Stopped = "boom";
  // Times run against urgency: the closed row is the newest at 99 yet comes last, and the waiting
  // rows at 3 and 2 come first. Between those two the newer, kid, wins and pulls its parent idle
  // up with it.
  std::vector<Session> rows = {mk("closed", false, "", 99, "工作"), mk("idle", true, "idle", 50, "工作"),
                               mk("busy", true, "busy", 90, "生活"), mk("wait", true, "waiting", 2, "野组"),
                               stopped, mk("kid", true, "waiting", 3, "生活", "idle")};
  std::vector<ListedRow> got = GroupRows(rows, {"工作", "生活"});
  Strs order, groups;
  for (const ListedRow& r : got) {
    order.push_back(r.row.ID);
    groups.push_back(r.group);
  }
  // The waiting child sorts first, so its family (keyed by the parent) takes
  // that place, with the parent on top.
  EXPECT_EQ(order, (Strs{"idle", "kid", "wait", "stopped", "busy", "closed"}));
  // A family takes its top row's group; an unknown name files under none.
  EXPECT_EQ(groups, (Strs{"工作", "工作", "", "", "生活", "工作"}));
  // With no groups known, any name counts.
  EXPECT_EQ(GroupRows({mk("x", true, "idle", 1, "野组")}, {}).front().group, "野组");
}

TEST(CompactNote, Topic) {
  // Nothing but blanks or full stops counts as no topic and gives an empty note.
  EXPECT_EQ(compactNote("  \n "), "");
  EXPECT_EQ(compactNote("..。"), "");
  // Runs of blanks inside, the tab among them, become one space, and the mixed full stops at the
  // end go, since the note adds its own.
  EXPECT_EQ(compactNote("  修复\t登录  问题。。.."),
            "接下来要做：修复 登录 问题。只保留和它有关的背景、定下的决定、没做完的事，别的一两句带过");
  // The topic is cut to 300 letters, with the fixed wording after it kept whole.
  std::string longTopic(400, 'x');
  EXPECT_EQ(compactNote(longTopic), "接下来要做：" + std::string(300, 'x') +
                                        "。只保留和它有关的背景、定下的决定、没做完的事，别的一两句带过");
}

TEST(Caller, FirstValidVariableInOrder) {
  testkit::ScopedEnv env;
  testkit::TempDir none;
  // An empty directory here keeps the search for a live session from finding one, such as when the
  // tests are themselves run from a session.
  env.Set("VESK_SESSIONS", none.path().c_str());
  for (const char* v : {"VESK_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "ANTIGRAVITY_CONVERSATION_ID",
                        "CODEX_THREAD_ID", "CODEBUDDY_SESSION_ID"}) {
    env.Set(v, nullptr);
  }
  EXPECT_EQ(caller(), "");
  // Set before the variables that outrank it, so each later step shows either a skipped value or a
  // higher one taking over.
  env.Set("CODEBUDDY_SESSION_ID", "buddy-123");
  env.Set("VESK_SESSION_ID", "abc");  // too short: skipped
  env.Set("CLAUDE_CODE_SESSION_ID", " claude-1234");  // not trimmed, so not valid
  EXPECT_EQ(caller(), "buddy-123");
  // Goes ahead of CODEBUDDY_SESSION_ID although that is still set and valid.
  env.Set("CODEX_THREAD_ID", "codex_thread-1");
  EXPECT_EQ(caller(), "codex_thread-1");
  // 64 characters is the longest id accepted. With 65 the variable is skipped, not cut, and the
  // next valid one answers.
  env.Set("VESK_SESSION_ID", std::string(64, 'a').c_str());
  EXPECT_EQ(caller(), std::string(64, 'a'));
  env.Set("VESK_SESSION_ID", std::string(65, 'a').c_str());
  EXPECT_EQ(caller(), "codex_thread-1");
}

// Without a session variable the client finds the live Claude Code session
// among its own ancestors, through the real process table.
TEST(Caller, LiveSessionOfAnAncestor) {
  testkit::ScopedEnv env;
  for (const char* v : {"VESK_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "ANTIGRAVITY_CONVERSATION_ID",
                        "CODEX_THREAD_ID", "CODEBUDDY_SESSION_ID"}) {
    env.Set(v, nullptr);
  }
  testkit::TempDir dir;
  env.Set("VESK_SESSIONS", dir.path().c_str());
  // Session files are named after the process id and repeat it inside. The ASSERT leaves only this
  // lambda when it fails, not the test around it.
  auto write = [&](long pid, std::string_view id) {
    ASSERT_TRUE(config::WriteFile(dir.path() + "/" + std::to_string(pid) + ".json",
                                  fmt::format(R"({{"pid":{},"sessionId":"{}"}})", pid, id)));
  };
  write(999999999, "not-running-1");  // no such process
  EXPECT_EQ(caller(), "");
  // The parent of the test's own parent. It is used only above 1, as a shorter process chain has
  // no ordinary grandparent to claim.
  const long grand = live::Processes().at(::getppid()).PPid;
  if (grand > 1) {
    write(grand, "grand-session-1");
    EXPECT_EQ(caller(), "grand-session-1");
  }
  // The grandparent's file is still there, so both ancestors now match.
  write(::getppid(), "parent-session-1");
  EXPECT_EQ(caller(), "parent-session-1");  // the nearest wins
  env.Set("CODEX_THREAD_ID", "codex_thread-1");
  EXPECT_EQ(caller(), "codex_thread-1");  // a named session comes first
}

// Errors are compared as whole messages, so the choices offered and their order are fixed here as
// well.
TEST(CheckChoices, AgentModelAndEffort) {
  commands::Option opus{.value = "opus", .efforts = {"low", "high"}};
  // A fixed model takes no effort: leaving it out is accepted and giving one is an error.
  commands::Option haiku{.value = "haiku", .fixed = true};
  commands::Option sonnet{.value = "sonnet", .efforts = {"high", "max"}};
  // The last agent cannot create sessions, so it must not appear among the choices offered for
  // `--agent`.
  const std::vector<agentModels> list = {
      {.Kind = "claude", .CanCreate = true, .Models = {opus, haiku, sonnet}},
      {.Kind = "codex", .CanCreate = true, .Models = {{.value = "gpt", .efforts = {"low"}}}},
      {.Kind = "agy", .CanCreate = false},
  };
  struct Case {
    Options opts;
    bool listed;
    std::string want;  // "" accepted
  };
  // With no `--agent` the checks are those of claude, which needs a model and, unless that is
  // fixed, an effort. For codex both may be left out, but an effort that is given must be one its
  // models list. An option given as an empty string is asked for as if it were missing, and a
  // missing model is reported before a bad effort.
  const Case cases[] = {
      {{}, true, "要写 --model，可选 opus、haiku、sonnet"},
      {{{"model", "opus"}}, true, "要写 --effort，可选 low、high"},
      {{{"model", "opus"}, {"effort", "max"}}, true, "--effort 的值「max」不可用，可选 low、high"},
      {{{"model", "opus"}, {"effort", "high"}}, true, ""},
      {{{"model", "haiku"}}, true, ""},
      {{{"model", "haiku"}, {"effort", "low"}}, true, "--model haiku 的推理强度固定，无需 --effort"},
      {{{"model", "nope"}}, true, "--model 的值「nope」不可用，可选 opus、haiku、sonnet"},
      {{{"model", ""}, {"effort", "x"}}, true, "要写 --model，可选 opus、haiku、sonnet"},
      {{{"agent", "gemini"}}, true, "--agent 的值「gemini」不可用，可选 claude、codex"},
      {{{"agent", ""}}, true, "要写 --agent，可选 claude、codex"},
      {{{"agent", "codex"}}, true, ""},
      {{{"agent", "codex"}, {"effort", "max"}}, true, "--effort 的值「max」不可用，可选 low"},
      {{{"agent", "codex"}, {"effort", ""}}, true, "要写 --effort，可选 low"},
      // Without the list: what is given passes, what Claude Code needs is still asked.
      {{{"model", "anything"}}, false, "要写 --effort。请运行 vesk models 查看接入状态"},
      {{{"model", "anything"}, {"effort", "any"}}, false, ""},
      {{{"agent", "whatever"}}, false, ""},
      {{{"agent", ""}}, false, "要写 --agent。请运行 vesk models 查看接入状态"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so a failure is labelled with its options.
    SCOPED_TRACE(testing::PrintToString(c.opts));
    // `nullopt` stands for a list that could not be had, which is different from a list with no
    // agents in it.
    Status st = CheckChoices(c.opts, c.listed ? std::optional(list) : std::nullopt);
    EXPECT_EQ(st ? "" : st.error().message, c.want);
  }
}

}  // namespace
}  // namespace vesk::cli
