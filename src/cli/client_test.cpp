/*
 * Checks the client's parsers, input readers, reply check and record decoders without a running
 * service. Most tests walk a table of inputs and expected results, with SCOPED_TRACE naming the
 * failing row; pipes take the place of standard input, and replies are built by hand from a status
 * and a body. Expected error texts are written out in full, so a change of wording in the client
 * has to be made here as well.
 */
#include "cli/client.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/records.h"
#include "testkit/testkit.h"

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;
using Opts = std::map<std::string, std::string, std::less<>>;
using Strs = std::vector<std::string>;

TEST(Options, Lenient) {
  struct Case {
    Strs args;
    std::vector<std::string_view> names;
    Opts opts;
    Strs rest;
  };
  // The last row shows three rules at once: the first "--effort" refuses "--x" and is stored
  // empty, "--x" goes to `rest` as an unlisted word, and "--effort=high" then overwrites the empty
  // value.
  const Case cases[] = {
      // `agent`, `model` and `effort` never take a following option word.
      {{"--host=2", "a", "--agent", "--model", "x", "b"}, {"host", "agent", "model"},
       {{"host", "2"}, {"agent", ""}, {"model", "x"}}, {"a", "b"}},
      {{"--title", "--top"}, {"title"}, {{"title", "--top"}}, {}},
      {{"--host"}, {"host"}, {{"host", ""}}, {}},
      {{"--host=", "-x", "--other=1", "--other"}, {"host"}, {{"host", ""}}, {"-x", "--other=1", "--other"}},
      {{"--host", "1", "--host", "2"}, {"host"}, {{"host", "2"}}, {}},
      {{"--effort", "--x", "--effort=high"}, {"effort"}, {{"effort", "high"}}, {"--x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = options(c.args, c.names);
    EXPECT_EQ(p.opts, c.opts);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Options, Message) {
  static constexpr std::string_view kNames[] = {"compact", "host"};
  static constexpr std::string_view kFlags[] = {"--now"};
  struct Case {
    Strs args;
    Opts opts;
    Strs rest;
    std::string err;
  };
  // In the first row "--host" stands behind "--" and is plain text, although it is a listed name.
  // In the fourth the flag is not swallowed as the value of "--host".
  const Case cases[] = {
      {{"s1", "--now", "--", "--host", "x"}, {{"--now", "1"}}, {"s1", "--host", "x"}, ""},
      {{"s1", "--colour"}, {}, {}, "未知选项 --colour。若消息正文以 - 开头，请在消息前加 -- 分隔"},
      {{"s1", "--colour=red"}, {}, {}, "未知选项 --colour。若消息正文以 - 开头，请在消息前加 -- 分隔"},
      {{"s1", "--host", "--now"}, {{"host", ""}, {"--now", "1"}}, {"s1"}, ""},
      // A one-character next word is a value even when it is "-".
      {{"--host", "-", "hi"}, {{"host", "-"}}, {"hi"}, ""},
      {{"--compact=a=b", "-x", "hi"}, {{"compact", "a=b"}}, {"-x", "hi"}, ""},
      {{"--host", "1", "--host=2"}, {{"host", "2"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = messageOptions(c.args, kNames, kFlags);
    // A row with an error text is compared by that text alone; its `opts` and `rest` are not
    // looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->opts, c.opts);
    EXPECT_EQ(p->rest, c.rest);
  }
}

TEST(Options, Timeout) {
  struct Case {
    std::optional<std::string> value;
    double want;  // 0: fails
  };
  // An absent option gives the default of 600, while one that is present but empty fails, which is
  // why the value is optional. "+" fails as well, because nothing is left once the sign is
  // removed.
  const Case cases[] = {
      {std::nullopt, 600}, {"1.5", 1.5}, {" 2 ", 2}, {"1e1", 10}, {"0", 0}, {"-3", 0}, {"abc", 0}, {"", 0},
      {"nan", 0},          {"inf", 0},   {"5s", 0},  {"+5", 5},  {" +0.5", 0.5}, {"+-5", 0}, {"++5", 0},
      {"+", 0},            {"+0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    Opts o;
    if (c.value) o["timeout"] = *c.value;
    auto t = timeoutOf(o, 600);
    if (c.want == 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, "--timeout 要写秒数");
    } else {
      ASSERT_TRUE(t) << t.error().message;
      EXPECT_DOUBLE_EQ(*t, c.want);
    }
  }
}

// Owns both ends of a pipe, so that a test decides when input arrives and when it ends.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    CloseWrite();
    ::close(fds_[0]);
  }
  int r() const { return fds_[0]; }
  // The texts written here are small enough for the pipe's buffer, so a test can write first and
  // read afterwards in the same thread. A failed ASSERT leaves only this method, not the test.
  void Write(std::string_view s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), ssize_t(s.size())); }
  void CloseWrite() {
    // The exchange leaves -1 behind, so the destructor's call after an explicit one does nothing
    // instead of closing a descriptor number that may be in use again.
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Message, Words) {
  const Strs words = {"hello", "", "world"};
  auto m = message(words);
  ASSERT_TRUE(m);
  // The empty word keeps its place between two separators, hence two blanks.
  EXPECT_EQ(*m, "hello  world");
}

TEST(Message, StandardInput) {
  {
    Pipe p;
    p.Write("line one\nline two\n");
    // Needed before reading: once the first byte has arrived, `messageFrom` waits for end of input
    // without a deadline.
    p.CloseWrite();
    auto m = messageFrom(p.r(), 1024, 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "line one\nline two\n");
  }
  {
    // The wait is for the first byte only: a message that is still coming
    // after it is read to its end, never sent in part.
    Pipe p;
    // The pause of 600 ms is longer than the 300 ms wait below, so the second half arrives only if
    // the deadline is dropped after the first byte. The thread is declared after the pipe and is
    // therefore joined before the pipe is destroyed.
    std::jthread writer([&] {
      p.Write("first half, ");
      std::this_thread::sleep_for(600ms);
      p.Write("second half");
      p.CloseWrite();
    });
    auto m = messageFrom(p.r(), 1024, 300ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "first half, second half");
  }
  {
    // Nothing by the deadline: no message.
    Pipe p;
    // The write end is still open, so the empty result comes from the wait running out and not
    // from end of input.
    auto m = messageFrom(p.r(), 1024, 300ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "");
  }
  {
    Pipe p;
    // Each write fits the limit of 1000, but together they make 1200. The result is the same
    // whether they arrive in one read or two.
    std::jthread writer([&] {
      p.Write(std::string(600, 'x'));
      p.Write(std::string(600, 'y'));
      p.CloseWrite();
    });
    auto m = messageFrom(p.r(), 1000, 5s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "内容过长");
  }
}

TEST(Message, OneLine) {
  struct Case {
    std::string input;
    bool closed;  // the writer's end closed after the input
    std::string want;  // the line, or the error
  };
  // All rows run with a limit of 16 bytes. The last has neither a line break nor a closed writer,
  // so it passes only if the limit is enforced while reading.
  const std::vector<Case> cases = {
      {" pa ss \r\nsecond line\n", true, " pa ss "},
      {"no line break", true, "no line break"},
      {"", true, ""},
      {"\n", true, ""},
      // A writer that stays after its line is not waited for.
      {"pw\n", false, "pw"},
      {std::string(16, 'x') + "\n", true, std::string(16, 'x')},
      {std::string(17, 'x') + "\n", true, "内容过长"},
      {std::string(17, 'x'), false, "内容过长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Pipe p;
    p.Write(c.input);
    if (c.closed) p.CloseWrite();
    auto line = lineFrom(p.r(), 16, 5s);
    // One column serves both outcomes, so a row expecting the error text would also accept a line
    // with that very text.
    EXPECT_EQ(line ? *line : line.error().message, c.want);
  }
}

TEST(Answer, Checked) {
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: ok
    bool offline = false;
  };
  // The offline error needs both the status 502 and the exact text: one character more, or a 503,
  // leaves an ordinary refusal. The number 42 as `error` is printed as text.
  const Case cases[] = {
      {200, R"({"ok":true})", ""},
      {500, R"({"error":"x"})", "x"},
      {404, "", "服务返回 404"},
      {404, "not json", "服务返回 404"},
      {400, R"({"error":""})", "服务返回 400"},
      {502, R"({"error":"电脑未连接"})", "电脑未连接", true},
      {502, R"({"error":"电脑未连接了"})", "电脑未连接了"},
      {503, R"({"error":"电脑未连接"})", "电脑未连接"},
      {409, R"({"error":42})", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Repeats the steps of `answerOf`, which has internal linkage and cannot be called from here;
    // the bound of 300 has to stay the same in both.
    Answer a{.ok = c.status < 300, .status = c.status, .reply = jsx::NewObject()};
    if (auto v = jsx::Decode(c.body); v && v->AsObject()) a.reply = v->ObjectRef();
    auto r = a.checked();
    if (c.err.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.err);
    EXPECT_EQ(IsOffline(r.error()), c.offline);
    // Holds for the offline row too, since `IsNetError` excludes that error explicitly.
    EXPECT_FALSE(IsNetError(r.error()));
  }
}

TEST(Loose, NumbersPrintShortest) {
  auto v = jsx::Decode(R"({"b":1.0,"a":[1e3,0.5,{"z":2,"y":1e-7}],"c":"<&>"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*jsx::Marshal(Loose(*v)), R"({"b":1,"a":[1000,0.5,{"z":2,"y":1e-7}],"c":"<&>"})");
  // Sorting reaches the object inside the list, but the list's own elements stay in their order.
  EXPECT_EQ(*jsx::Marshal(Sorted(*v)), R"({"a":[1000,0.5,{"y":1e-7,"z":2}],"b":1,"c":"<&>"})");
}

TEST(Text, Helpers) {
  EXPECT_EQ(Runes("会话ab"), 4u);
  EXPECT_EQ(FirstRunes("会话abc", 3), "会话a");
  EXPECT_EQ(FirstRunes("ab", 8), "ab");
  // Two characters padded to three get one ideographic space, although the text is six bytes long:
  // the width counts characters, not bytes.
  EXPECT_EQ(PadRight("空闲", 3, "\u3000"), "空闲\u3000");
  EXPECT_EQ(PadRight("Claude", 8), "Claude  ");
  EXPECT_TRUE(IsIDPrefix("ab_-"));
  EXPECT_FALSE(IsIDPrefix("abc"));
  EXPECT_FALSE(IsIDPrefix("ab c"));
}

TEST(When, LocalTime) {
  // `localtime_r` need not read TZ again by itself, so the variable is set first and `tzset`
  // called after it, before the first conversion.
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(when(0), "1/1 00:00");
  EXPECT_EQ(when(1767225600000.0 - 60000), "12/31 23:59");  // 2026-01-01 minus a minute
  // 3723000 ms are 3600 + 120 + 3 seconds; the three seconds do not appear in the result.
  EXPECT_EQ(when(1740787200000.0 + 3723000), "3/1 01:02");   // 2025-03-01 01:02:03
}

TEST(Decode, Lenient) {
  auto v = jsx::Decode(R"([{"session":null,"pid":null,"title":5,"live":true,"at":12.5,
    "usage":{"context":{"used":84.9}},"caps":{"fernhop":true}},
    {"session":"abc","pid":42,"folder":"/w","live":"yes","usage":{}}, "junk"])");
  ASSERT_TRUE(v);
  std::vector<Session> rows = DecodeSessions(*v);
  // The text "junk" still yields a record, an empty one, so rows keep the positions of the list's
  // elements.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "");
  EXPECT_FALSE(rows[0].Pid);
  EXPECT_EQ(rows[0].Title, "");  // a number is no title
  EXPECT_TRUE(rows[0].Live);
  EXPECT_DOUBLE_EQ(rows[0].At, 12.5);
  EXPECT_EQ(rows[0].ContextUsed, 84.9);
  EXPECT_EQ(rows[0].Fernhop, true);
  EXPECT_EQ(rows[1].Pid, 42);
  EXPECT_FALSE(rows[1].Live);
  // An empty `usage` leaves the figure without a value, which stays distinct from a reported 0.
  EXPECT_FALSE(rows[1].ContextUsed);
  EXPECT_EQ(rows[2].ID, "");
  EXPECT_TRUE(DecodeSessions(jsx::Value()).empty());

  auto h = jsx::Decode(R"([{"id":"H1","slot":2.0,"name":"A","me":true},{"slot":1.5},{"slot":"3"}])");
  ASSERT_TRUE(h);
  std::vector<Host> hosts = DecodeHosts(*h);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], (Host{.ID = "H1", .Slot = 2, .Name = "A", .Me = true}));
  // Neither 1.5 nor the text "3" is a whole number, so both give 0, while 2.0 above is accepted as
  // 2.
  EXPECT_EQ(hosts[1].Slot, 0);
  EXPECT_EQ(hosts[2].Slot, 0);
}

}  // namespace
}  // namespace vesk::cli
