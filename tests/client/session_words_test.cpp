// The session words, `update`, `voice hotwords` and `relay-admin` of the real
// binary against a fake service on the data home's admin socket: what each
// prints, its exit code, and the requests it sent. Polls run on a scaled
// clock (VESK_TEST_TICK), so the scripted sequences take milliseconds.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/vesk_cli.h"

namespace vesk {
namespace {

using e2e::FakeReply;
using e2e::FakeRequest;
using Strs = std::vector<std::string>;

// Tests here describe one run of the binary as a Case and hand it to run(), or to table() for
// several in a row. The fields are filled by position: arguments, expected stdout, expected
// stderr, exit code, then the text fed to stdin. Both streams are compared whole, so a stray line
// or a missing newline fails the case. Code and input may be left out and default to 0 and an
// empty string. What the runs sent is checked afterwards through bodies() and the fake's request
// log.
struct Case {
  Strs args;
  std::string out, err;
  int code = 0;
  std::string input = "";
};

// A handler that answers the listed replies in turn, then the last forever.
e2e::FakeService::Handler seq(std::vector<FakeReply> replies) {
  // An atomic can be neither copied nor moved, so the closure holds it through a shared_ptr.
  // Copies of the handler then advance the same position instead of each starting over.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](const FakeRequest&) {
    // fetch_add returns the count before this call, and min clamps it to the last index: with
    // three replies, calls 0, 1, 2, 3 and 4 get replies 0, 1, 2, 2 and 2. The list needs at least
    // one reply, since size() - 1 would wrap on an empty one.
    size_t i = next->fetch_add(1);
    return replies[std::min(i, replies.size() - 1)];
  };
}

// Shorthand for a scripted 200 with a JSON body; failures in a script are spelled out as a
// FakeReply with their status.
FakeReply ok(std::string body) { return {200, std::move(body)}; }

// Fixture giving each test its own CLI environment and fake service. Handlers stay installed until
// replaced by another On for the same method and target, and the request log runs on through the
// whole test, so counts include earlier runs.
class SessionWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Archive rows print a calendar date. 1767225600000 ms is midnight UTC on 2026-01-01, so a
    // zone west of UTC would print 2025-12-31 and break the expected text.
    cli_.SetEnv("TZ", "UTC");
    cli_.SetEnv("VESK_TEST_TICK", "5");
    auto f = e2e::FakeService::ForCli(cli_);
    // ASSERT stops SetUp here, before the dereference below, and gtest then skips the test body,
    // so no test meets a null fake_.
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
  }

  // ASSERT_TRUE in a helper leaves just this helper, so a binary that fails to start ends this
  // case and the test goes on with the next. The three EXPECTs then report output, errors and exit
  // code together, which shows more than stopping at the first difference.
  void run(const Case& c, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // Cases share the checks below, so a failure would point at the same line whichever case
    // broke; the trace adds the arguments that tell them apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = cli_.Run(c.args, {.input = c.input, .env = env});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->code, c.code);
  }

  // Runs the cases in the order written against the same fake with nothing reset between them, so
  // a later row may rely on what an earlier one stored, as the hotword rows do.
  void table(std::initializer_list<Case> cases) {
    for (const Case& c : cases) run(c);
  }

  // The bodies posted to `target`, in order.
  Strs bodies(std::string_view target) const {
    Strs out;
    // Some targets, /api/sessions among them, are both polled with GET and posted to, hence the
    // filter on the method. Installing a new handler does not clear the log, so after several runs
    // a test looks at back() or counts the total.
    for (const FakeRequest& r : fake_->RequestsTo(target)) {
      if (r.method == "POST") out.push_back(r.body);
    }
    return out;
  }

  // Runs the binary with its standard streams on a terminal: what it wrote
  // there (line ends as the terminal gives them) and the exit code.
  std::pair<std::string, int> onTerminal(const Strs& args) {
    // Everything the child needs is built before the fork: it only execs.
    std::vector<std::string> env;
    // Inherited settings that would steer the child are dropped before the wanted ones are
    // appended: were both present, a lookup would usually find the earlier, inherited entry.
    // Dropping the whole VESK_ prefix also leaves out VESK_TEST_TICK and VESK_SESSION_ID, so a
    // terminal run has neither the scaled clock nor a calling session.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("VESK_") && !kv.starts_with("XDG_RUNTIME_DIR=") && !kv.starts_with("TZ=")) {
        env.emplace_back(kv);
      }
    }
    // The child gets the same data home as cli_.Run uses, which is how a terminal run reaches the
    // fake started in SetUp.
    env.push_back("VESK_HOME=" + cli_.Home());
    env.push_back("XDG_RUNTIME_DIR=" + cli_.Root() + "/run");
    env.push_back("TZ=UTC");
    std::vector<char*> envp, argv{const_cast<char*>(e2e::VeskBinary().c_str())};
    // envp and argv borrow pointers into env and args and own nothing. No string may be added to
    // env after this loop, because a reallocation would leave the pointers dangling. Both arrays
    // end in a null pointer, as execve requires.
    for (std::string& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int master = -1;
    // The child's stdin, stdout and stderr all become the slave side of a new terminal, so its
    // output and errors arrive mixed in one stream here. Nothing is written to master: a child
    // that waited for typed input would hang the test.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // If execve returns, it has failed. _exit ends the child without running the exit handlers and
    // buffered output it copied from the test process; 127 is the shell's code for a command that
    // could not be run.
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // A failed fork gives -1, the same code as a child ended by a signal; the text tells them
    // apart.
    if (pid < 0) return {"forkpty failed", -1};
    std::string out;
    char buf[4096];
    // Output is drained before waitpid, since a child that filled the terminal's buffer would
    // block on its write while the parent waited for its exit. On Linux a read from the master
    // fails with EIO once the slave side is closed, so an error here is the normal end, just like
    // 0.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // The exit status is meaningful only if the child exited by itself; after a signal the result
    // is -1, which matches no expected code.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Declared before fake_, which is set up from it, and therefore destroyed after it.
  e2e::VeskCli cli_;
  std::unique_ptr<e2e::FakeService> fake_;
};

// --- sessions --------------------------------------------------------------

constexpr std::string_view kListed = R"({
  "sessions": [
    {"session": "aaaa1111-x", "title": "写文档", "folder": "/w/a", "agent": "claude", "live": true,
     "status": "idle", "at": 10, "group": "工作", "usage": {"context": {"used": 72.5}}},
    {"session": "bbbb2222-x", "title": "修 bug", "at": 50, "group": "工作"},
    {"session": "cccc3333-x", "title": "子任务", "live": true, "status": "waiting", "at": 5,
     "parent": "bbbb2222-x", "group": "工作"},
    {"session": "dddd4444-x", "title": "杂事", "agent": "agy", "live": true, "status": "busy", "at": 20,
     "group": "生活"},
    {"session": "eeee5555-x", "title": "其他", "group": "野组"},
    {"session": "ffff6666-x", "title": "藏起来", "hidden": true},
    {"session": null, "title": "还没开始"}
  ],
  "groups": [{"name": "工作"}, {"name": "空组"}, {"name": "生活", "pinned": true}]
})";

// The list is built so that each row settles one rule: a pinned group comes before the others, a
// group without sessions prints no header, an unknown group name files under 未分类, and hidden
// sessions and those without an id are left out.
TEST_F(SessionWords, SessionsSectionsFiltersAndRefusals) {
  fake_->On("GET", "/api/sessions", 200, std::string(kListed));
  // A two-character status is padded with one ideographic space, U+3000, to line up with
  // three-character ones such as 未打开. The context use of 72.5 is shown as 72.
  const std::string a1 = "aaaa1111  空闲\u3000  上下文 72%  claude  /w/a  写文档\n";
  // Top-level rows run from newest to oldest, so bbbb with at 50 precedes aaaa with at 10. cccc
  // has the lowest at of the three, 5, yet comes second: a child follows its parent, indented by
  // two spaces.
  const std::string work = "bbbb2222  未打开  修 bug\n  cccc3333  待确认  子任务\n" + a1;
  // The padded name " 工作 " is trimmed before matching. Filtered output drops the section headers.
  // Five of the eight rows get as far as asking the service, once each, which gives the request
  // count checked after the table.
  table({
      {{"sessions"},
       "[生活 · 置顶]\ndddd4444  进行中  Antigravity  杂事\n\n[工作]\n" + work + "\n[未分类]\neeee5555  未打开  其他\n",
       "", 0},
      {{"sessions", "--group", " 工作 "}, work, "", 0},
      {{"sessions", "--ungrouped"}, "eeee5555  未打开  其他\n", "", 0},
      // A name the groups list lacks files under none.
      {{"sessions", "--group=野组"}, "暂无会话\n", "", 0},
      {{"sessions", "--json", "--group", "空组"}, "[]\n", "", 0},
      {{"sessions", "--all", "--host", "2"}, "", "--all 和 --host 不能同时使用\n", 1},
      {{"sessions", "--group", "x", "--ungrouped"}, "", "--group 和 --ungrouped 不能同时使用\n", 1},
      {{"sessions", "--host", " "}, "", "--host 要写主机名或编号（vesk hosts 可以看到）\n", 1},
  });
  // The refusals asked nothing.
  EXPECT_EQ(fake_->Requests().size(), 5u);

  // The source row has just a session, a title and a group, so this pins the defaults for the
  // rest: pid and usage become null, at 0, flags false and strings empty. The group keeps its raw
  // name 野组 although --ungrouped selected it.
  auto json = cli_.Run({"sessions", "--ungrouped", "--json"});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->out,
            "[\n  {\n    \"session\": \"eeee5555-x\",\n    \"pid\": null,\n    \"title\": \"其他\",\n"
            "    \"folder\": \"\",\n    \"group\": \"野组\",\n    \"branch\": \"\",\n    \"parent\": \"\",\n"
            "    \"hidden\": false,\n    \"at\": 0,\n    \"live\": false,\n    \"status\": \"\",\n"
            "    \"waitingFor\": \"\",\n    \"dialog\": \"\",\n    \"compacting\": false,\n    \"stopped\": \"\",\n"
            "    \"compactedAt\": 0,\n    \"agent\": \"\",\n    \"usage\": null\n  }\n]\n");

  // Without groups the rows print without headers.
  fake_->On("GET", "/api/sessions", 200,
            R"({"sessions":[{"session":"aaaa1111-x","title":"写文档","group":"工作","live":true,"status":"idle"}]})");
  run({{"sessions"}, "aaaa1111  空闲\u3000  写文档\n", "", 0});
  // An empty list still succeeds: people get a sentence, while --json stays parseable as an empty
  // array.
  fake_->On("GET", "/api/sessions", 200, R"({"sessions":[]})");
  table({{{"sessions"}, "暂无会话\n", "", 0}, {{"sessions", "--json"}, "[]\n", "", 0}});
}

// The same command runs on a terminal and through a pipe. Only the first may hold escape
// sequences, as these would end up in the data of a script reading the pipe.
TEST_F(SessionWords, SessionsColourOnlyOnATerminal) {
  fake_->On("GET", "/api/sessions", 200, std::string(kListed));
  auto [out, code] = onTerminal({"sessions", "--group", "工作"});
  EXPECT_EQ(code, 0);
  // A substring is matched, not the whole output, because the terminal turns each newline into a
  // carriage return and newline.
  EXPECT_THAT(out, testing::HasSubstr("\x1b[33m上下文 72%\x1b[0m")) << out;
  auto piped = cli_.Run({"sessions", "--group", "工作"});
  ASSERT_TRUE(piped);
  EXPECT_THAT(piped->out, testing::HasSubstr("  上下文 72%  "));
  // Looks for the bare escape byte, so a colour or other control sequence anywhere in the piped
  // output fails the test.
  EXPECT_EQ(piped->out.find('\x1b'), std::string::npos);
}

TEST_F(SessionWords, SessionsOfEveryHostWithOneOffline) {
  // The host marked "me" is asked on the plain paths, the others under /h/<slot>/. Slot 3 answers
  // 502 for both lists, which makes it the offline host.
  fake_->On("GET", "/api/group", 200,
            R"({"hosts":[{"id":"h1","slot":1,"name":"书房","me":true},{"id":"h2","slot":2,"name":"客厅"},
                         {"id":"h3","slot":3,"name":"阁楼"}]})");
  fake_->On("GET", "/api/sessions", 200,
            R"({"sessions":[{"session":"xxxx1111-x","title":"本机的","live":true,"status":"idle","at":1}]})");
  fake_->On("GET", "/h/2/api/sessions", 200, R"({"sessions":[{"session":"yyyy2222-x","title":"远程的","at":9}]})");
  fake_->On("GET", "/h/3/api/sessions", 502, R"({"error":"电脑未连接"})");
  // This time is one day before the one on host 2: 1767139200000 is 2025-12-31 and 1767225600000
  // is 2026-01-01, both at midnight UTC.
  fake_->On("GET", "/api/archive", 200, R"({"archived":[{"session":"zzzz0000-x","title":"早的","at":1767139200000}]})");
  fake_->On("GET", "/h/2/api/archive", 200,
            R"({"archived":[{"session":"zzzz9999-x","title":"旧的","folder":"/r","at":1767225600000}]})");
  fake_->On("GET", "/h/3/api/archive", 502, R"({"error":"电脑未连接"})");
  const std::string skipped = "主机「阁楼」离线，已跳过\n";
  // Live sessions under --all keep the host order, so at 1 on 书房 precedes at 9 on 客厅, while
  // archived ones are merged newest first and 客厅 leads. An offline host is a note on stderr with
  // exit 0 under --all, but an error with exit 1 when --host names it. A host can be given by name
  // or by slot.
  table({
      {{"sessions", "--all"}, "xxxx1111  [书房]  空闲\u3000  本机的\nyyyy2222  [客厅]  未打开  远程的\n", skipped, 0},
      {{"sessions", "--archived", "--all"},
       "zzzz9999  [客厅]  2026-01-01  /r  旧的\nzzzz0000  [书房]  2025-12-31  早的\n", skipped, 0},
      {{"sessions", "--archived"}, "zzzz0000  2025-12-31  早的\n", "", 0},
      {{"sessions", "--host", "客厅"}, "yyyy2222  未打开  远程的\n", "", 0},
      {{"sessions", "--host", "阁楼"}, "", "无法连接主机「阁楼」：电脑未连接\n", 1},
      {{"sessions", "--archived", "--host", "3"}, "", "无法连接主机「阁楼」：电脑未连接\n", 1},
  });
  auto json = cli_.Run({"sessions", "--all", "--json"});
  // This run also meets the offline host, and the exit code stays 0; the remote session must
  // appear next to the local ones.
  ASSERT_TRUE(json);
  EXPECT_EQ(json->code, 0);
  EXPECT_THAT(json->out, testing::HasSubstr("\"yyyy2222-x\""));
  EXPECT_EQ(json->out.find("客厅"), std::string::npos) << "no host members in JSON";
  // An archive without entries has its own sentence, different from the one for an empty session
  // list.
  fake_->On("GET", "/api/archive", 200, R"({"archived":[]})");
  run({{"sessions", "--archived"}, "暂无已归档的会话\n", "", 0});
}

// --- new -------------------------------------------------------------------------

constexpr std::string_view kOverview = R"({
  "agents": [{"kind": "claude", "name": "Claude Code", "canCreate": true},
             {"kind": "codex", "name": "Codex", "canCreate": false}],
  "models": {"claude": {"models": [{"value": "opus", "label": "Opus", "efforts": ["high", "low"]},
                                    {"value": "haiku", "label": "haiku", "fixed": true}]},
             "codex": {"models": [{"value": "gpt-5", "label": "GPT-5"}]}}
})";

// Covers three stages of creating a session: the local checks on the options, the body that is
// posted, and how the reply is reported. The new id goes alone to stdout so a script can capture
// it; the explanations go to stderr.
TEST_F(SessionWords, NewChecksChoicesAndSendsTheBody) {
  fake_->On("GET", "/api/overview", 200, std::string(kOverview));
  fake_->On("POST", "/api/sessions", 200, R"({"session":"new-session-1","model":"opus"})");
  // No --agent is given, so the choices offered are those of claude, and the body carries no
  // agent. The words after the options are joined with a space into one prompt. The reply names a
  // model but no effort, which is reported as not read (未读到) and not as the requested value.
  run({{"new", "/w/proj/", "--model", "opus", "--effort", "high", "你好", "世界"},
       "new-session-1\n",
       "已新建会话 new-session-1\n模型：opus，推理强度：未读到\n",
       0},
      {{"VESK_SESSION_ID", "caller-session-1"}});
  // A reply with "problem" means the session exists but is not as asked. The id is still printed,
  // with exit code 1 so that a caller notices the task was not sent.
  fake_->On("POST", "/api/sessions", 200, R"({"session":"s2","problem":"模型不可用"})");
  run({{"new", "rel/dir", "--top", "--agent", " Codex ", "--title", "  a\tb  ", "--group", " 工作 ",
        "--skip-permissions"},
       "s2\n",
       "已新建会话 s2\n新会话没按要的开（模型不可用），任务没有发送，请在电脑端或手机上的 Vesk 中查看这个会话\n",
       1,
       "do it\n"},
      {{"VESK_SESSION_ID", "caller-session-1"}});
  // The first body loses the trailing slash of /w/proj/ and has the calling session as both parent
  // and caller. In the second, --top empties the parent but keeps the caller, " Codex " becomes
  // codex, the tab in the title becomes a space, the relative folder is resolved against the CLI's
  // root, and the prompt comes from stdin without its newline. Options not given have no key.
  EXPECT_EQ(bodies("/api/sessions"),
            (Strs{R"({"workspace":"/w/proj","parent":"caller-session-1","caller":"caller-session-1","model":"opus","effort":"high","prompt":"你好 世界"})",
                  R"({"workspace":")" + cli_.Root() +
                      R"(/rel/dir","parent":"","caller":"caller-session-1","agent":"codex","name":"a b","group":"工作","prompt":"do it","skipPermissions":"1"})"}));

  const std::string usage =
      "用法：vesk new <文件夹> [--host 主机名或编号] [--agent Agent] [--model 模型] [--effort 推理强度] "
      "[--title 会话名] [--group 分类名] [--skip-permissions] [--top] [消息]\n";
  // opus lists efforts, so one must be chosen; haiku is marked fixed, so giving one is refused.
  // The title of \x01, a space and \x7f counts as empty once control characters and blanks are
  // removed, and 61 characters is one too many.
  table({
      {{"new", "/w"}, "", "要写 --model，可选 opus、haiku\n", 1},
      {{"new", "/w", "--model", "opus"}, "", "要写 --effort，可选 high、low\n", 1},
      {{"new", "/w", "--model", "haiku", "--effort", "low"}, "", "--model haiku 的推理强度固定，无需 --effort\n", 1},
      {{"new"}, "", usage, 1},
      {{"new", "/w", "--agent", "codex", "--title", std::string(61, 'x')}, "", "--title 要写 1～60 个字\n", 1},
      {{"new", "/w", "--agent", "codex", "--title", "\x01 \x7f"}, "", "--title 要写 1～60 个字\n", 1},
      {{"new", "/w", "--agent", "codex", "--group", " "}, "", "--group：分类名称不能为空\n", 1},
      {{"new", "/w", "--bogus"}, "", "未知选项 --bogus。若消息正文以 - 开头，请在消息前加 -- 分隔\n", 1},
  });
  EXPECT_EQ(bodies("/api/sessions").size(), 2u) << "refusals create nothing";

  // A refusal of the service explains itself through the choice check when
  // the check did not run before.
  fake_->On("POST", "/api/sessions", 400, R"({"error":"不支持的 Agent"})");
  // gemini is not among the agents of the overview, so the service's refusal is replaced by the
  // possible values: claude, the one agent with canCreate true. codex is listed there, and in the
  // next run the service's own text is shown.
  run({{"new", "/w", "--agent", "gemini"}, "", "--agent 的值「gemini」不可用，可选 claude\n", 1});
  run({{"new", "/w", "--agent", "codex"}, "", "不支持的 Agent\n", 1});
  // A 60-character title passes.
  fake_->On("POST", "/api/sessions", 200, R"({"session":"s3"})");
  // 30 + 1 + 29 makes exactly 60 characters but 62 bytes, as 题 takes three bytes in UTF-8. The
  // limit therefore counts characters, and a check on the byte length would refuse this title.
  run({{"new", "/w", "--agent", "codex", "--title", std::string(30, 'y') + std::string("题") + std::string(29, 'z')},
       "s3\n", "已新建会话 s3\n", 0});
}

TEST_F(SessionWords, NewOnAnotherHostAndTheTrustWait) {
  fake_->On("GET", "/api/group", 200,
            R"({"hosts":[{"id":"h1","slot":1,"name":"书房","me":true},{"id":"h2","slot":2,"name":"客厅"}]})");
  // A 409 carrying "trust" is not a plain refusal: the number is the pid of a process waiting for
  // the folder to be trusted, and the client follows that pid through the session list.
  fake_->On("POST", "/h/2/api/sessions", 409, R"({"error":"请在电脑上确认信任","trust":4242})");
  // The pid stands in the trust list for two polls and then turns up as a session with the same
  // pid. That match gives the id to print, since the 409 carried none.
  fake_->On("GET", "/h/2/api/sessions",
            seq({ok(R"({"sessions":[],"trust":[{"pid":4242}]})"), ok(R"({"sessions":[],"trust":[{"pid":4242}]})"),
                 ok(R"({"sessions":[{"session":"trusted-1","pid":4242,"live":true}]})")}));
  run({{"new", " ./x ", "--host", "客厅", "--agent", "codex", "hi"},
       "trusted-1\n",
       "请在电脑上确认信任，正在等待……\n已新建会话 trusted-1\n",
       0},
      {{"VESK_SESSION_ID", "caller-session-1"}});
  // On another host the path is trimmed but stays relative, because the local directory means
  // nothing there. The parent is empty even without --top, while the caller is still passed on.
  EXPECT_EQ(bodies("/h/2/api/sessions"), Strs{R"({"workspace":"./x","parent":"","caller":"caller-session-1","agent":"codex","prompt":"hi"})"});

  // The process leaves the trust list: five misses in a row end the wait.
  fake_->On("GET", "/h/2/api/sessions", seq({ok(R"({"sessions":[],"trust":[{"pid":4242}]})"),
                                             ok(R"({"sessions":[]})")}));
  run({{"new", "/x", "--host", "2", "--agent", "codex"},
       "",
       "请在电脑上确认信任，正在等待……\n新会话已退出（没有信任这个文件夹）\n",
       1});
  // Three polls for the first wait, six for the second (one hit, five misses).
  EXPECT_EQ(fake_->RequestsTo("/h/2/api/sessions").size() - bodies("/h/2/api/sessions").size(), 3u + 6u);
}

// --- send, compact, wait, view ---------------------------------------------------

constexpr std::string_view kFour = R"({"sessions":[
  {"session":"idle1111-aa","title":"空闲的","live":true,"status":"idle"},
  {"session":"busy2222-aa","title":"忙的","live":true,"status":"busy"},
  {"session":"wait3333-aa","title":"等的","live":true,"status":"waiting","caps":{"fernhop":true}},
  {"session":"shut4444-aa","title":"关的"}
]})";

// Sessions are picked by the start of the id (busy2) or by title (关的). The line printed depends on
// both the status in the list and the "queued" flag in the reply.
TEST_F(SessionWords, Send) {
  fake_->On("GET", "/api/sessions", 200, std::string(kFour));
  // The reply depends on the body: with "now" the message is taken at once, without it the message
  // is queued. Both rows for the busy session thus run against one handler.
  fake_->On("POST", "/api/sessions/busy2222-aa/send", [](const FakeRequest& r) {
    return ok(r.body.find("\"now\"") != std::string::npos ? R"({"ok":true,"queued":false})"
                                                          : R"({"ok":true,"queued":true})");
  });
  fake_->On("POST", "/api/sessions/idle1111-aa/send", 200, R"({"ok":true,"queued":false})");
  fake_->On("POST", "/api/sessions/wait3333-aa/send", 200, R"({"ok":true,"queued":true})");
  fake_->On("POST", "/api/sessions/shut4444-aa/send", 200, R"({"ok":true})");
  // --now changes the wording only where it matters: an idle session reports a normal send, a busy
  // one an interruption, and a waiting one that the message was queued after all. After -- a word
  // beginning with dashes is text. With --compact, a waiting session is refused before the message
  // goes out.
  table({
      {{"send", "busy2", "hello"}, "", "已发送到「忙的」，它正在回复，这一轮做完后才处理\n", 0},
      {{"send", "busy2", "--now", "hi"}, "", "已立即插话到「忙的」\n", 0},
      {{"send", "idle1", "--now", "hi"}, "", "已发送到「空闲的」\n", 0},
      {{"send", "wait3", "--now", "hi"}, "", "已发送到「等的」，对方当前无法立即插话（如正等待确认），已排入队列\n", 0},
      {{"send", "关的", "--", "--flag-like text"}, "", "正在打开会话…\n已发送到「关的」\n", 0},
      {{"send", "idle1"},
       "",
       "消息不能为空。用法：vesk send <会话> [--host 主机] [--now] [--compact 话题] [消息]，或从标准输入传入\n",
       1},
      {{"send", "wait3", "--compact", "x", "hi"}, "", "「等的」在等确认，请先在Fernhop 或手机上处理\n消息没有发送\n", 1},
      {{"send", "nobody", "hi"}, "", "没有找到会话「nobody」\n", 1},
      {{"send", "idle1", "from stdin"}, "", "已发送到「空闲的」\n", 0},
  });
  // The "now" key is present only in the body of the run that asked for it; the plain send leaves
  // it out instead of sending false.
  EXPECT_EQ(bodies("/api/sessions/busy2222-aa/send"), (Strs{R"({"text":"hello"})", R"({"text":"hi","now":true})"}));
  EXPECT_EQ(bodies("/api/sessions/shut4444-aa/send"), Strs{R"({"text":"--flag-like text"})"});
  EXPECT_EQ(bodies("/api/sessions/wait3333-aa/send").size(), 1u) << "the compaction refusal sent nothing";

  // From inside a session: tagged with the sender, except to itself.
  const std::vector<std::pair<std::string, std::string>> inside = {{"VESK_SESSION_ID", "idle1111-aa"}};
  run({{"send", "shut4", "看一下"}, "", "正在打开会话…\n已发送到「关的」\n", 0, ""}, inside);
  run({{"send", "idle1", "自己"}, "", "已发送到「空闲的」\n", 0, ""}, inside);
  // The receiver sees the sender's title in front of the text, and "from" holds the full id. When
  // the sender writes to itself the heading is dropped but "from" stays.
  EXPECT_EQ(bodies("/api/sessions/shut4444-aa/send").back(),
            R"({"text":"[来自 空闲的]\n看一下","from":"idle1111-aa"})");
  EXPECT_EQ(bodies("/api/sessions/idle1111-aa/send").back(), R"({"text":"自己","from":"idle1111-aa"})");
}

// Builds a list with one session whose varying members are given as raw JSON. The fixed part ends
// in a comma, so fields must hold at least one member or the result is not valid JSON.
std::string oneRow(std::string_view fields) {
  return std::string(R"({"sessions":[{"session":"comp5555-aa","title":"压缩的","agent":"claude",)") +
         std::string(fields) + "}]}";
}

// Completion is told by compactedAt moving past the value read before the command was sent, not by
// the status alone. The first reply of each script serves that initial look; the later ones are
// the polls.
TEST_F(SessionWords, CompactFollowsTheCompaction) {
  // The starting point is compactedAt 100; a script reports success by ending in an idle row with
  // a higher value, such as 200, 300 or 900.
  const FakeReply idle = ok(oneRow(R"("live":true,"status":"idle","compactedAt":100)"));
  const FakeReply busy = ok(oneRow(R"("live":true,"status":"busy","compactedAt":100)"));
  fake_->On("POST", "/api/sessions/comp5555-aa/send", 200, R"({"ok":true})");

  fake_->On("GET", "/api/sessions", seq({idle, busy, ok(oneRow(R"("live":true,"status":"idle","compactedAt":200)"))}));
  run({{"compact", "comp5", "登录", "问题"}, "", "正在压缩「压缩的」\n已压缩「压缩的」\n", 0});
  EXPECT_EQ(bodies("/api/sessions/comp5555-aa/send"),
            Strs{R"({"text":"/compact 接下来要做：登录 问题。只保留和它有关的背景、定下的决定、没做完的事，别的一两句带过"})"});

  // Finished between two polls: never seen busy.
  fake_->On("GET", "/api/sessions", seq({idle, ok(oneRow(R"("live":true,"status":"idle","compactedAt":300)"))}));
  run({{"compact", "comp5"}, "", "正在压缩「压缩的」\n已压缩「压缩的」\n", 0});
  EXPECT_EQ(bodies("/api/sessions/comp5555-aa/send").back(), R"({"text":"/compact"})");

  // The session was seen busy and is idle again with compactedAt still 100, so the compaction
  // ended without result: exit 1.
  fake_->On("GET", "/api/sessions", seq({idle, busy, idle}));
  run({{"compact", "comp5"}, "", "正在压缩「压缩的」\n「压缩的」的压缩没有完成，请检查会话日志或重试\n", 1});
  // A session that asks for confirmation will not go on by itself, so the wait ends with 2, the
  // code `wait` uses for the same state. A session that closes gives 1.
  fake_->On("GET", "/api/sessions", seq({idle, ok(oneRow(R"("live":true,"status":"waiting")"))}));
  run({{"compact", "comp5"}, "", "正在压缩「压缩的」\n「压缩的」在等确认，请在电脑端或手机上的 Vesk 中处理\n", 2});
  fake_->On("GET", "/api/sessions", seq({idle, ok(oneRow(R"("live":false)"))}));
  run({{"compact", "comp5"}, "", "正在压缩「压缩的」\n「压缩的」已关闭\n", 1});
  // Idle with an unchanged compactedAt and no busy poll in between is not a failure yet, as the
  // work may not have begun. The script repeats this reply, so the time-out is what ends the run.
  fake_->On("GET", "/api/sessions", seq({idle}));
  run({{"compact", "comp5", "--timeout", "0.01"}, "", "正在压缩「压缩的」\n等「压缩的」压缩超时\n", 1});

  // A busy session is refused before the line 正在压缩 is printed, so no compaction is started during
  // a reply.
  fake_->On("GET", "/api/sessions", 200, oneRow(R"("live":true,"status":"busy")"));
  run({{"compact", "comp5"}, "", "「压缩的」正在回复，等它停下（vesk wait）再压缩\n", 1});
  fake_->On("GET", "/api/sessions", 200, oneRow(R"("live":false)"));
  table({
      {{"compact", "comp5"}, "", "「压缩的」未打开，不能压缩\n", 1},
      {{"compact"}, "", "用法：vesk compact <会话> [话题] [--timeout 秒]\n", 1},
      {{"compact", "comp5", "--timeout", "abc"}, "", "--timeout 要写秒数\n", 1},
  });
  // A successful compaction lets the message go out.
  fake_->On("GET", "/api/sessions", seq({idle, ok(oneRow(R"("live":true,"status":"idle","compactedAt":900)"))}));
  // An empty topic is accepted here. The wait must succeed first (compactedAt 100 to 900); the
  // last body posted is then the message itself and not the /compact command.
  run({{"send", "comp5", "--compact", "", "继续"}, "", "正在压缩「压缩的」\n已压缩「压缩的」\n已发送到「压缩的」\n", 0});
  EXPECT_EQ(bodies("/api/sessions/comp5555-aa/send").back(), R"({"text":"继续"})");
}

// Pins the exit codes scripts rely on: 0 for idle or closed, 2 for a pending confirmation, 3 for a
// stop on an error, 1 for a time-out or a session that vanished. The state is printed on stdout in
// each of these, with stderr empty.
TEST_F(SessionWords, WaitExitCodes) {
  const FakeReply idle = ok(oneRow(R"("live":true,"status":"idle")"));
  const FakeReply busy = ok(oneRow(R"("live":true,"status":"busy")"));
  // One scripted wait: the replies in poll order, the last of which repeats, extra arguments, and
  // the expected output. A script of a single idle reply therefore still serves the three quiet
  // polls.
  struct Script {
    const char* name;
    std::vector<FakeReply> replies;
    Strs extra;
    std::string out;
    int code;
  };
  // "dialog" wins over "waitingFor" when both are set, and with neither the bare state is printed.
  // Closed and deleted both print 未打开, but a row still listed as not live gives 0 and a missing
  // row gives 1.
  const Script scripts[] = {
      {"idle after three quiet polls", {idle}, {}, "空闲\n", 0},
      {"busy resets the count", {idle, busy, idle, busy, idle}, {}, "空闲\n", 0},
      {"stopped on an error", {busy, ok(oneRow(R"("live":true,"status":"idle","stopped":"额度用完")"))}, {},
       "已中断：额度用完\n", 3},
      {"waiting with a dialog", {busy, ok(oneRow(R"("live":true,"status":"waiting","dialog":"要运行 rm 吗","waitingFor":"x")"))},
       {}, "待确认：要运行 rm 吗\n", 2},
      {"waiting for a tool", {ok(oneRow(R"("live":true,"status":"waiting","waitingFor":"Bash")"))}, {}, "待确认：Bash\n", 2},
      {"waiting for nothing named", {ok(oneRow(R"("live":true,"status":"waiting")"))}, {}, "待确认\n", 2},
      {"closed while listed", {busy, ok(oneRow(R"("live":false)"))}, {}, "未打开\n", 0},
      {"deleted during the wait", {busy, ok(R"({"sessions":[]})")}, {}, "未打开\n", 1},
      {"time-out", {busy}, {"--timeout", "0.05"}, "超时\n", 1},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // A new sequence for each script starts again at its first reply; reusing a handler would
    // carry over the position of the previous script.
    fake_->On("GET", "/api/sessions", seq(s.replies));
    Strs args{"wait", "comp5"};
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    run({args, s.out, "", s.code});
  }
  // Zero is refused like text that is no number; the limit must be a positive number of seconds.
  run({{"wait", "comp5", "--timeout", "0"}, "", "--timeout 要写秒数\n", 1});
}

// The last reply is what follows the last user item: 旧 stands before the question and is skipped.
// Text items are trimmed and joined by a blank line, and the tool item leaves no trace.
TEST_F(SessionWords, View) {
  fake_->On("GET", "/api/sessions", 200, oneRow(R"("live":true)"));
  const std::string items = "/api/sessions/comp5555-aa/items";
  fake_->On("GET", items, 200,
            R"({"items":[{"kind":"text","text":"旧"},{"kind":"user","text":"问"},{"kind":"text","text":" 答一 "},
                         {"kind":"tool"},{"kind":"text","text":"答二"}]})");
  run({{"view", "comp5", "ignored"}, "答一\n\n答二\n", "", 0});
  fake_->On("GET", items, 200,
            R"({"items":[{"kind":"user","text":"问"},{"kind":"text","text":"一半"},{"kind":"note","text":"boom","error":true}]})");
  // An error note after the text is printed as a further paragraph and gives exit 3, the same code
  // as `wait` for a stopped session. Without text before it, as in the next run, it stands alone
  // with no leading blank line.
  run({{"view", "comp5"}, "一半\n\n已中断：boom\n", "", 3});
  fake_->On("GET", items, 200, R"({"items":[{"kind":"user","text":"问"},{"kind":"note","text":"boom","error":true}]})");
  run({{"view", "comp5"}, "已中断：boom\n", "", 3});
  // The question is the last item, so the older text must not be passed off as its answer: stdout
  // stays empty and the exit code is 1.
  fake_->On("GET", items, 200, R"({"items":[{"kind":"text","text":"旧"},{"kind":"user","text":"问"}]})");
  run({{"view", "comp5"}, "", "暂无回复\n", 1});
}

// --- archive, unarchive, open, rename ---------------------------------------------

TEST_F(SessionWords, ArchiveUnarchiveOpenRename) {
  fake_->On("GET", "/api/sessions", 200, std::string(kFour));
  fake_->On("GET", "/api/archive", 200, R"({"archived":[{"session":"arch6666-aa","title":"旧的"}]})");
  fake_->On("POST", "/api/sessions/idle1111-aa/archive", 200, R"({"ok":true,"kids":2})");
  fake_->On("POST", "/api/sessions/shut4444-aa/archive", 200, R"({"ok":true,"kids":0})");
  fake_->On("POST", "/api/sessions/busy2222-aa/archive", 409, R"({"error":"会话进行中，请等待回复完成后再归档"})");
  fake_->On("POST", "/api/sessions/arch6666-aa/unarchive", 200, R"({"session":"arch6666-aa","kids":1})");
  fake_->On("POST", "/api/sessions/idle1111-aa/open", 200, R"({"ok":true})");
  fake_->On("POST", "/api/sessions/shut4444-aa/open", 200, R"({"ok":true})");
  // Answers with a title of its own when the body contains "trim", and with none otherwise. This
  // shows that the confirmation prints the service's title if there is one and the typed name if
  // not.
  fake_->On("POST", "/api/sessions/idle1111-aa/rename", [](const FakeRequest& r) {
    return ok(r.body.find("trim") != std::string::npos ? R"({"ok":true,"title":"trimmed"})" : R"({"ok":true})");
  });
  // `unarchive` searches the archive, so idle1, a current session, is not found. `open` on a live
  // session sends nothing unless --front is given. The literal "a\x01" "b" is split because \x01b
  // would be read as a single hex escape. A control character inside a name is kept, but a name of
  // nothing else counts as empty.
  table({
      {{"archive", "idle1"}, "", "已归档「空闲的」和 2 个子会话\n", 0},
      {{"archive", "关的", "ignored"}, "", "已归档「关的」\n", 0},
      {{"archive", "busy2"}, "", "会话进行中，请等待回复完成后再归档\n", 1},
      {{"archive"}, "", "请写上会话：编号的前几位或会话名的一部分（vesk sessions 可以看到）\n", 1},
      {{"unarchive", "arch6"}, "", "已恢复「旧的」和 1 个子会话\n", 0},
      {{"unarchive", "idle1"}, "", "没有找到会话「idle1」\n", 1},
      {{"open", "idle1"}, "", "「空闲的」已打开\n", 0},
      {{"open", "--front", "idle1"}, "", "已打开「空闲的」\n", 0},
      {{"open", "shut4"}, "", "正在打开会话…\n已打开「关的」\n", 0},
      {{"rename", "idle1", "新", "名字"}, "", "已把「空闲的」重命名为「新 名字」\n", 0},
      {{"rename", "idle1", "  trim me  "}, "", "已把「空闲的」重命名为「trimmed」\n", 0},
      {{"rename", "idle1", "a\x01" "b"}, "", "已把「空闲的」重命名为「a\x01" "b」\n", 0},
      {{"rename", "idle1"}, "", "用法：vesk rename <会话> <新名字>\n", 1},
      {{"rename", "idle1", "\x01", "\t"}, "", "新名字不能为空。用法：vesk rename <会话> <新名字>\n", 1},
  });
  EXPECT_EQ(bodies("/api/sessions/idle1111-aa/archive"), Strs{"{}"});
  // Two runs opened idle1 and just one request was made: the plain `open` found it live already.
  EXPECT_EQ(bodies("/api/sessions/idle1111-aa/open"), Strs{R"({"front":true})"});
  EXPECT_EQ(bodies("/api/sessions/shut4444-aa/open"), Strs{R"({"front":false})"});
  // The name is posted as typed, outer blanks included; trimming is left to the service. The
  // control character is sent as a JSON escape.
  EXPECT_EQ(bodies("/api/sessions/idle1111-aa/rename"),
            (Strs{R"({"title":"新 名字"})", R"({"title":"  trim me  "})", R"({"title":"a\u0001b"})"}));
}

// --- update ----------------------------------------------------------------------

TEST_F(SessionWords, Update) {
  // With several notes each is headed by its version; the next run has a single note, which is
  // printed without a heading because the line above already names that version.
  fake_->On("POST", "/api/update/check", 200,
            R"({"state":{"version":"1.0","latest":"1.2","notes":[{"version":"1.2","notes":"新"},{"version":"1.1","notes":"旧"}]}})");
  run({{"update"}, "当前版本 1.0\n有新版本 1.2（vesk update install 安装）\n\n1.2\n新\n\n1.1\n旧\n", "", 0});
  fake_->On("POST", "/api/update/check", 200,
            R"({"state":{"version":"1.0","latest":"1.2","notes":[{"version":"1.2","notes":"新"}]}})");
  run({{"update"}, "当前版本 1.0\n有新版本 1.2（vesk update install 安装）\n新\n", "", 0});
  // A state without "latest" means there is nothing newer.
  fake_->On("POST", "/api/update/check", 200, R"({"state":{"version":"1.2"}})");
  run({{"update"}, "当前版本 1.2\n已是最新版本\n", "", 0});
  // When the check fails, the current version is still read from GET /api/update and printed, so
  // stdout holds something useful while the error and exit code 1 report the failure.
  fake_->On("POST", "/api/update/check", 502, R"({"error":"连不上发布站"})");
  fake_->On("GET", "/api/update", 200, R"({"state":{"version":"1.0"}})");
  run({{"update"}, "当前版本 1.0\n", "连不上发布站\n", 1});
  run({{"update", "status"}, "", "用法：vesk update [install]\n", 1});
  EXPECT_EQ(bodies("/api/update/check").front(), "{}");

  // Wraps the given members as the "state" object of a 200 reply, keeping the scripts below to the
  // fields that change.
  auto state = [](std::string_view fields) { return ok("{\"state\":{" + std::string(fields) + "}}"); };
  fake_->On("POST", "/api/update", 200, R"({"ok":true,"state":{"version":"1.0","latest":"1.2"}})");
  // The same step twice prints once; the restart's failed polls pass quietly.
  fake_->On("GET", "/api/update",
            seq({state(R"("version":"1.0")"), state(R"("version":"1.0","phase":"working","step":"下载中")"),
                 state(R"("version":"1.0","phase":"working","step":"下载中")"),
                 state(R"("version":"1.0","phase":"restarting","step":"重启中")"), FakeReply{503, "{}"},
                 FakeReply{503, "{}"}, state(R"("version":"1.2")")}));
  // Steps go to stderr as progress, and stdout gets just the result. The first state, still
  // without a phase, does not end the run; after the restart the new version number is the sign of
  // success.
  run({{"update", "install"}, "已更新到 1.2\n", "下载中\n重启中\n", 0});
  EXPECT_EQ(bodies("/api/update"), Strs{"{}"});
  fake_->On("GET", "/api/update",
            seq({state(R"("version":"1.0","phase":"working","step":"下载中")"),
                 state(R"("version":"1.0","phase":"failed","error":"校验失败")")}));
  // A phase of "failed" ends the run with the service's error text.
  run({{"update", "install"}, "", "下载中\n校验失败\n", 1});
  fake_->On("GET", "/api/update",
            seq({state(R"("version":"1.0","phase":"working","step":"下载中")"), state(R"("version":"1.0")")}));
  // The phase disappears after work had begun and the version is still 1.0, so the update counts
  // as aborted. Compare the first script, where a missing phase came before any work.
  run({{"update", "install"}, "", "下载中\n更新已中止\n", 1});
  fake_->On("POST", "/api/update", 409, R"({"error":"已是最新版本"})");
  run({{"update", "install"}, "", "已是最新版本\n", 1});
}

// --- voice hotwords ----------------------------------------------------------------

TEST_F(SessionWords, VoiceHotwords) {
  // The fake stores what is posted, as the service would after normalising.
  auto stored = std::make_shared<std::string>(R"(["栗舟","工单","LiZhou"])");
  // Both handlers capture these pointers by value, so they share one string and one lock and keep
  // them alive as long as the handlers exist.
  auto mu = std::make_shared<std::mutex>();
  fake_->On("GET", "/api/voice/config", [=](const FakeRequest&) {
    std::lock_guard lock(*mu);
    return ok(R"({"configured":true,"hotwords":)" + *stored + "}");
  });
  fake_->On("POST", "/api/voice/config", [=](const FakeRequest& r) {
    std::lock_guard lock(*mu);
    // The prefix {"hotwords": is 12 characters and the closing brace is one more, hence size - 13.
    // For {"hotwords":[]}, 15 characters, this takes 2 from position 12, the array []. It works as
    // long as the body has this single key and no spaces.
    const std::string_view b = r.body;
    *stored = std::string(b.substr(12, b.size() - 13));  // {"hotwords": ... }
    return ok(R"({"hotwords":)" + *stored + "}");
  });
  const std::string usage =
      "用法：\n"
      "  vesk voice hotwords [list [--json]]       查看当前自定义热词\n"
      "  vesk voice hotwords add <词1> [词2 ...]   追加自定义热词（无参数时从标准输入读取）\n"
      "  vesk voice hotwords set <词1> [词2 ...]   覆盖设置全部自定义热词（无参数时从标准输入读取）\n"
      "  vesk voice hotwords rm <词1> [词2 ...]    移除指定自定义热词（大小写不敏感）\n"
      "  vesk voice hotwords clear                 清空全部自定义热词\n";
  table({
      {{"voice"}, usage, "", 0},
      {{"voice", "hotwords", "--help"}, usage, "", 0},
      {{"voice", "talk"}, "", "未知的 voice 子命令「talk」\n" + usage, 1},
      {{"voice", "hotwords", "push"}, "", "未知的 voice hotwords 子命令「push」\n" + usage, 1},
      {{"voice", "hotwords"}, "共 3 个自定义热词：\n栗舟\n工单\nLiZhou\n", "", 0},
      {{"voice", "hotwords", "--json"}, "[\n  \"栗舟\",\n  \"工单\",\n  \"LiZhou\"\n]\n", "", 0},
      {{"voice", "hotwords", "ls", "--json", "extra"}, "[\n  \"栗舟\",\n  \"工单\",\n  \"LiZhou\"\n]\n", "", 0},
      {{"voice", "hotwords", "add", "甲,乙；栗舟", "lizhou"}, "已新增 2 个，当前共 5 个自定义热词\n", "", 0},
      {{"voice", "hotwords", "add", "LIZHOU"}, "已新增 0 个，当前共 5 个自定义热词\n", "", 0},
      {{"voice", "hotwords", "add"}, "已新增 2 个，当前共 7 个自定义热词\n", "", 0, "丙\n丁\n"},
      {{"voice", "hotwords", "add"}, "", "请提供要追加的热词，例如：vesk voice hotwords add 栗舟 工单\n", 1, " \n"},
      {{"voice", "hotwords", "rm", "lizhou", "不在", "甲"}, "已移除 2 个，当前共 5 个自定义热词\n", "", 0},
      {{"voice", "hotwords", "del", "不在"}, "已移除 0 个，当前共 5 个自定义热词\n", "", 0},
      {{"voice", "hotwords", "rm"}, "", "请提供要移除的热词，例如：vesk voice hotwords rm 栗舟\n", 1},
      {{"voice", "hotwords", "set"}, "已更新自定义热词，共 2 个\n", "", 0, "a<b>\nc&d\n"},
      {{"voice", "hotwords", "list", "--json"}, "[\n  \"a\\u003cb\\u003e\",\n  \"c\\u0026d\"\n]\n", "", 0},
      {{"voice", "hotwords", "set"}, "", "请提供要设置的热词；如需清空请运行 vesk voice hotwords clear\n", 1},
      {{"voice", "hotwords", "clear", "ignored"}, "已清空自定义热词\n", "", 0},
      {{"voice", "hotwords"}, "暂无自定义热词\n", "", 0},
      {{"voice", "hotwords", "--json"}, "[]\n", "", 0},
  });
  Strs posted = bodies("/api/voice/config");
  // Seven posts: three adds, two removals, one set and one clear. Adding a known word or removing
  // an absent one still posts the list; the runs refused for lack of words post nothing. ASSERT
  // protects the indexing below.
  ASSERT_EQ(posted.size(), 7u);
  EXPECT_EQ(posted[0], R"({"hotwords":["栗舟","工单","LiZhou","甲","乙"]})");
  // Index 3 is the first removal, after the three adds; the remaining words keep their order.
  EXPECT_EQ(posted[3], R"({"hotwords":["栗舟","工单","乙","丙","丁"]})");
  EXPECT_EQ(posted.back(), R"({"hotwords":[]})");

  // More than 200 words: the counts follow the saved list.
  Strs many{"voice", "hotwords", "set"};
  // 205 different words are given and the fake cuts nothing, so the count of 200 comes from the
  // binary's own limit.
  for (int i = 0; i < 205; ++i) many.push_back("w" + std::to_string(i));
  run({many, "已更新自定义热词，共 200 个\n", "", 0});

  fake_->On("GET", "/api/voice/config", 503, R"({"error":"语音服务未初始化"})");
  run({{"voice", "hotwords"}, "", "语音服务未初始化\n", 1});
}

// --- relay-admin -------------------------------------------------------------------

TEST_F(SessionWords, RelayAdmin) {
  // The members are out of order and orgId holds <, > and &, to show that the output is printed
  // with sorted keys and those characters escaped.
  fake_->On("POST", "/local/relay-admin/login", 200,
            R"({"name":"admin","role":"owner","orgId":"o<1>&","instanceId":"i","revision":3,"statsEnabled":true})");
  fake_->On("GET", "/local/relay-admin/status", 200, R"({"enabled":false,"authenticated":false})");
  fake_->On("POST", "/local/relay-admin/logout", 200, R"({"enabled":false,"authenticated":false})");
  const std::string usage =
      "用法：vesk relay-admin login [--name admin] [--token 一次性凭证] 或 vesk relay-admin status|logout\n";
  // The pass phrase is the first line of stdin without its line end (\r\n or \n, or none as in
  // "pw"); blanks inside and around it are kept, since they may belong to it. The second login
  // posts the name root but prints admin, because the output is the service's reply. Options and
  // extra words are refused where they have no use.
  table({
      {{"relay-admin", "login"},
       R"({"instanceId":"i","name":"admin","orgId":"o\u003c1\u003e\u0026","revision":3,"role":"owner","statsEnabled":true})"
       "\n",
       "", 0, " pa ss \r\nsecond line\n"},
      {{"relay-admin", "login", "--name", "root", "--token=T1"},
       R"({"instanceId":"i","name":"admin","orgId":"o\u003c1\u003e\u0026","revision":3,"role":"owner","statsEnabled":true})"
       "\n",
       "", 0, "pw"},
      {{"relay-admin", "login"}, "", "请通过标准输入提供管理口令\n", 1, "\n"},
      {{"relay-admin", "login"}, "", "请通过标准输入提供管理口令\n", 1, ""},
      // A line over 64 KiB is no pass phrase.
      {{"relay-admin", "login"}, "", "请通过标准输入提供管理口令\n", 1, std::string(64 * 1024 + 1, 'p') + "\n"},
      {{"relay-admin", "status"}, "{\"authenticated\":false,\"enabled\":false}\n", "", 0},
      {{"relay-admin", "logout"}, "{\"authenticated\":false,\"enabled\":false}\n", "", 0},
      {{"relay-admin", "status", "--name", "x"}, "", usage, 1},
      {{"relay-admin"}, "", usage, 1},
      {{"relay-admin", "login", "extra"}, "", usage, 1},
      {{"relay-admin", "whoami"}, "", usage, 1},
  });
  // Two bodies for five login attempts with valid arguments or blank input, so a missing pass
  // phrase is caught before a request is made. Without --name the name is admin, and "token"
  // appears only when given.
  EXPECT_EQ(bodies("/local/relay-admin/login"),
            (Strs{R"({"name":"admin","password":" pa ss "})", R"({"name":"root","token":"T1","password":"pw"})"}));
  EXPECT_EQ(bodies("/local/relay-admin/logout"), Strs{"{}"});
  // The service's own refusal is shown as it is, with exit code 1.
  fake_->On("POST", "/local/relay-admin/login", 423, R"({"error":"请重新输入管理口令"})");
  run({{"relay-admin", "login"}, "", "请重新输入管理口令\n", 1, "wrong\n"});
}

// onTerminal types nothing, so a command that read from the terminal would block and hang this
// test. Both commands must notice the terminal and give up at once with code 1.
TEST_F(SessionWords, TerminalInputIsNeverWaitedFor) {
  auto [login, loginCode] = onTerminal({"relay-admin", "login"});
  EXPECT_EQ(loginCode, 1);
  EXPECT_THAT(login, testing::HasSubstr("请通过标准输入提供一行管理口令，避免终端显示口令"));
  // An empty stored list, so that the refusal that follows is about the missing words and not
  // about a failed request.
  fake_->On("GET", "/api/voice/config", 200, R"({"hotwords":[]})");
  auto [set, setCode] = onTerminal({"voice", "hotwords", "set"});
  EXPECT_EQ(setCode, 1);
  EXPECT_THAT(set, testing::HasSubstr("请提供要设置的热词"));
  // The login ended before the service was contacted at all.
  EXPECT_TRUE(fake_->RequestsTo("/local/relay-admin/login").empty());
}

}  // namespace
}  // namespace vesk
