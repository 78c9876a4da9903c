/*
 * Checks how a command line is unwrapped, titled and turned into tool calls, and how the small
 * text helpers trim and cut. The first three tests are tables: a loop feeds each row to the
 * function under test and compares the result with the row's expected value, so a new rule is
 * covered by adding a row. The classification table also checks the progress line made from the
 * same item, which ties both outputs to one input.
 */
#include "codex/commands.h"

#include <gtest/gtest.h>

namespace vesk::codex {
namespace {

// A line that doesn't fit a known wrapper has to come back unchanged: cmd /k, an extra argument
// after the -c script, an unknown -o option and an unquoted ;rm all keep the whole text. The three
// nested shells lose two layers and keep the innermost "bash -c ls".
TEST(Commands, Unwrap) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"bash -lc 'sed -n 1,80p src/main.go'", "sed -n 1,80p src/main.go"},
      {R"(powershell -NoProfile -Command "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-Content a.txt")",
       "Get-Content a.txt"},
      {R"(cmd /s /c "dir")", "dir"},
      {"cmd /k dir", "cmd /k dir"},
      {"bash -c 'ls' x", "bash -c 'ls' x"},
      {"pwsh -c 'bash -lc ls'", "ls"},
      {"sh -c \"sh -c 'bash -c ls'\"", "bash -c ls"},
      {"/usr/bin/env bash -o pipefail -c 'echo \"a b\"'", "echo \"a b\""},
      {"bash -o nosuch -c ls", "bash -o nosuch -c ls"},
      {"bash -lc \"echo \\\"x\\\" \\$HOME\"", "echo \"x\" $HOME"},
      {"bash -lc ls;rm", "bash -lc ls;rm"},
      {"C:\\Windows\\System32\\cmd.exe /d/s/c \"\"type a\"\"", "\"type a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapShellCommand(c.in), c.want) << c.in;
}

// A title depends on the whole line, not just its first word. A pipe into tail or head keeps the
// title of what is piped, a leading plain cd is ignored, and three joined commands still get a
// combined title while four get the general one. Options and redirects matter too: git diff --stat
// is a view, but git diff --output=x.patch is only a git command.
TEST(Commands, Titles) {
  struct Case {
    const char* command;
    const char* title;
  } cases[] = {
      {"", "执行命令"},
      {"sed -n 1,80p src/main.go", "读取文件"},
      {"git -C repo status && git diff --stat", "查看 Git 变更"},
      {"git diff --output=x.patch", "执行 git 命令"},
      {"cat app.log | tail -50", "查看日志"},
      {"rg needle | head -20", "搜索内容"},
      {"rg --files", "查找文件"},
      {"cat a.go && rg foo", "读取文件并搜索内容"},
      {"cat a.go && cat b.log", "查看文件和日志"},
      {"cat a && cat b.log && vesk view x", "查看文件、日志和会话"},
      {"cd /repo && npm run test", "运行 npm 测试"},
      {"cd $(pwd) && ls", "执行多条命令"},
      {"cat <<'EOF' > a.txt\nhi\nEOF\nrm a.txt", "执行多条命令"},
      {"cat <<EOF\nhi\nEOF", "执行 cat 命令"},
      {"空格 程序", "执行命令"},
      {"abcdefghijklmnopqrstuvwxyz1234", "执行 abcdefghijklmnopqrstuvwx… 命令"},
      {"python3 -m pytest -q", "运行 Python 测试"},
      {"python3 tools/gen.py", "运行 Python 脚本 gen.py"},
      {"node --test", "运行 Node.js 测试"},
      {"go test ./...", "运行 Go 测试"},
      {"mktemp -d", "创建临时目录"},
      {"bash -x run.sh", "运行 Shell 脚本"},
      {"rg --pre cat x", "执行 rg 命令"},
      {"A=1 make test", "运行 make 测试"},
      {"cat a; cat b; cat c.log; rg x", "执行多条命令"},
      {"cat a > b", "执行 cat 命令"},
      {"echo \"a;b\" && cat x", "执行多条命令"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandTitle(c.command), c.title) << c.command;

  // With 130 commands commandParts gives up with an empty list rather than a shortened one. The
  // title must still say that there are several commands, not fall back to 执行命令, the title of an
  // empty line.
  std::string many;
  for (int i = 0; i < 130; ++i) many += "cat a; ";
  EXPECT_TRUE(commandParts(many).empty());
  EXPECT_EQ(commandTitle(many), "执行多条命令");
}

// The working directory is fixed at /repo, which is why the relative path "a" is expected as
// "/repo/a" below while "/abs/b" stays as it is. Pass an empty id to reach the "read#0" fallback.
ThreadItem command(std::string cmd, std::vector<CommandAction> actions, std::string id = "it1") {
  return ThreadItem{.Type = "commandExecution", .ID = std::move(id), .Command = std::move(cmd),
                    .Cwd = "/repo", .CommandActions = std::move(actions)};
}

// Several reads become one call per distinct path, numbered after duplicates are dropped: a, a, b
// gives #0 and #1. A single call keeps the bare item id. The raw_command entry is expected only in
// rows where a wrapper was removed.
TEST(Commands, Classification) {
  using In = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    ThreadItem item;
    std::vector<classifiedToolCall> want;
    const char* progress;
  } cases[] = {
      {"a read action with a path",
       command("/bin/bash -lc 'sed -n 1,80p src/main.go'",
               {{.type = "read", .command = "sed -n 1,80p src/main.go", .path = "src/main.go"}}),
       {{"it1",
         "Read",
         In{{"command", "sed -n 1,80p src/main.go"},
            {"raw_command", "/bin/bash -lc 'sed -n 1,80p src/main.go'"},
            {"cwd", "/repo"},
            {"file_path", "/repo/src/main.go"}},
         false}},
       "读取文件：main.go"},
      {"several reads",
       command("cat a b", {{.type = "read", .path = "a"}, {.type = "read", .path = "/abs/b"}}),
       {{"it1#0", "Read", In{{"command", "cat a b"}, {"cwd", "/repo"}, {"file_path", "/repo/a"}}, false},
        {"it1#1", "Read", In{{"command", "cat a b"}, {"cwd", "/repo"}, {"file_path", "/abs/b"}}, false}},
       "读取文件：a 等 2 个文件"},
      {"several reads without an item id",
       command("cat a b", {{.type = "read", .path = "a"}, {.type = "read", .path = "a"}, {.type = "read", .path = "b"}}, ""),
       {{"read#0", "Read", In{{"command", "cat a b"}, {"cwd", "/repo"}, {"file_path", "/repo/a"}}, false},
        {"read#1", "Read", In{{"command", "cat a b"}, {"cwd", "/repo"}, {"file_path", "/repo/b"}}, false}},
       "读取文件：a 等 2 个文件"},
      {"a listing without paths",
       command("ls", {{.type = "listFiles", .command = "ls"}}),
       {{"it1", "Glob", In{{"command", "ls"}, {"cwd", "/repo"}, {"pattern", "."}, {"path", "."}}, false}},
       "查找文件：."},
      {"a search",
       command("rg -n foo src", {{.type = "search", .query = " foo "}, {.type = "search", .path = "src", .query = "foo"}}),
       {{"it1", "Grep", In{{"command", "rg -n foo src"}, {"cwd", "/repo"}, {"pattern", "foo"}, {"path", "src"}}, true}},
       "搜索内容：foo"},
      {"mixed kinds are a command",
       command("cat a && rg x", {{.type = "read", .path = "a"}, {.type = "search", .query = "x"}}),
       {{"it1", "Bash", In{{"command", "cat a && rg x"}, {"cwd", "/repo"}, {"description", "读取文件并搜索内容"}}, false}},
       "读取文件并搜索内容"},
      {"an unknown action's command is the one unwrapped",
       command("/bin/bash -lc 'touch x && echo hi'", {{.type = "unknown", .command = "touch x && echo hi"}}),
       {{"it1", "Bash",
         In{{"command", "touch x && echo hi"},
            {"raw_command", "/bin/bash -lc 'touch x && echo hi'"},
            {"cwd", "/repo"},
            {"description", "执行多条命令"}},
         false}},
       "执行多条命令"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classifyCommandExecution(c.item);
    // This must be an ASSERT: the loop below indexes both vectors by got's size, so going on after
    // a mismatch could read past the end of want.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ToolID, c.want[i].ToolID);
      EXPECT_EQ(got[i].Name, c.want[i].Name);
      EXPECT_EQ(got[i].Input, c.want[i].Input);
      EXPECT_EQ(got[i].IsSearch, c.want[i].IsSearch);
    }
    EXPECT_EQ(commandProgressSummary(c.item), c.progress);
  }
}

// The limit of truncateRunes counts characters, not bytes, and leaves out the added "…": five
// characters cut at 4 give four plus the mark, while "abc" at 3 is untouched.
TEST(Commands, SmallHelpers) {
  EXPECT_EQ(truncateRunes("读取文件吧", 4), "读取文件…");
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
  EXPECT_EQ(baseNameCrossPlatform(" C:\\x\\y.txt\\ "), "y.txt");
  EXPECT_EQ(baseNameCrossPlatform("/"), "");
  EXPECT_EQ(firstNonEmptyLine("\r\n  \r\n  two \r\nthree"), "two");
}

}  // namespace
}  // namespace vesk::codex
