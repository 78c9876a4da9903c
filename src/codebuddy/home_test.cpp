/*
 * Pins down how the environment variables choose the home, how transcripts are looked up and
 * remembered, what command line and environment the agent process gets, and which status each
 * failure maps to. Most tests are tables of inputs and expected results. The transcript test is
 * instead one sequence whose steps build on paths remembered earlier, so its order matters.
 */
#include "codebuddy/home.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "acpruntime/runtime.h"
#include "codebuddy/test_fixture.h"
#include "jsonrpc/conn.h"
#include "osutil/procgroup.h"

namespace vesk::codebuddy {
namespace {

using HomeTest = CodeBuddyTest;

// Each row gives the variables and the two expected folders. A blank variable counts as unset and
// the next one is used; blanks around a value are cut. The last row shows that an explicit
// CodeBuddy home keeps its projects folder even when `VESK_PROJECTS` is set.
TEST_F(HomeTest, HomeAndProjectsRootFollowTheVariables) {
  const std::string h = home_.path();
  struct Case {
    std::map<std::string, const char*> vars;
    std::string home, root;
  } cases[] = {
      {{}, h + "/.codebuddy", h + "/.codebuddy/projects"},
      {{{"VESK_CODEBUDDY_HOME", "   "}, {"CODEBUDDY_HOME", "/cb"}}, "/cb", "/cb/projects"},
      {{{"VESK_CODEBUDDY_HOME", " /vesk-cb "}, {"CODEBUDDY_HOME", "/cb"}}, "/vesk-cb", "/vesk-cb/projects"},
      // Other agents' folders moved away: the user's real CodeBuddy folder is not indexed.
      {{{"VESK_AGY_HOME", "/agy"}}, h + "/.codebuddy", ""},
      {{{"VESK_PROJECTS", "/p"}}, h + "/.codebuddy", ""},
      {{{"VESK_PROJECTS", "/p"}, {"CODEBUDDY_HOME", "/cb"}}, "/cb", "/cb/projects"},
  };
  for (const Case& c : cases) {
    // One scope per row: a `CODEBUDDY_HOME` left over from an earlier row would change the rows
    // that expect the default home.
    testkit::ScopedEnv vars;
    for (const auto& [k, v] : c.vars) vars.Set(k, v);
    EXPECT_EQ(Home(), c.home);
    EXPECT_EQ(ProjectsRoot(), c.root);
  }
}

TEST_F(HomeTest, RecordFileFindsMovedWorkspacesAndSkipsHiddenFolders) {
  const std::string projects = home_.path() + "/.codebuddy/projects";
  // The session ran in /work/old; it is asked for with its new folder.
  const std::string old = home_.Write(".codebuddy/projects/-work-old/sess-moved-1.jsonl", "{}\n");
  // There is no folder for /work/new, so the direct guess fails and the search through all project
  // folders finds the old one.
  EXPECT_EQ(RecordFile("sess-moved-1", "/work/new"), old);
  EXPECT_EQ(RecordFile("sess-moved-1", ""), old);

  // The encoded folder of the workspace is tried first.
  home_.Write(".codebuddy/projects/-a-first/sess-direct-1.jsonl", "{}\n");
  // The workspace /w/x.y is encoded as -w-x-y, with slashes and the dot turned into dashes. A
  // search in name order would meet -a-first earlier, so getting this path proves that the
  // workspace's own folder is tried before the search.
  const std::string direct = home_.Write(".codebuddy/projects/-w-x-y/sess-direct-1.jsonl", "{}\n");
  EXPECT_EQ(RecordFile("sess-direct-1", "/w/x.y"), direct);

  // Hidden folders are never searched; a plain file named like a folder is skipped.
  home_.Write(".codebuddy/projects/.hidden/sess-hidden-1.jsonl", "{}\n");
  // The name sorts before zzz, so the search has to get past this file to reach the visible
  // folder.
  home_.Write(".codebuddy/projects/aaa", "not a folder");
  EXPECT_EQ(RecordFile("sess-hidden-1", ""), "");
  const std::string visible = home_.Write(".codebuddy/projects/zzz/sess-hidden-1.jsonl", "{}\n");
  // The same id was not found two lines earlier. Finding it now shows that a miss is not
  // remembered.
  EXPECT_EQ(RecordFile("sess-hidden-1", ""), visible);

  // A remembered path that has gone is searched again and replaced.
  std::filesystem::remove(old);
  // The remembered path no longer exists, so the lookup must notice that and search again instead
  // of returning it.
  const std::string again = home_.Write(".codebuddy/projects/-work-new/sess-moved-1.jsonl", "{}\n");
  EXPECT_EQ(RecordFile("sess-moved-1", ""), again);

  // A folder with the session's name is no transcript; bad ids have none.
  std::filesystem::create_directories(projects + "/b/sess-folder-1.jsonl");
  // The name matches, but a directory is not accepted as a transcript.
  EXPECT_EQ(RecordFile("sess-folder-1", ""), "");
  EXPECT_EQ(RecordFile("short", ""), "");
  // An id with path separators is refused before it can become part of a path.
  EXPECT_EQ(RecordFile("../../etc/passwd", ""), "");

  // Moved-away agent folders do not stop the search of the home's projects.
  env_.Set("VESK_AGY_HOME", "/agy");
  // The variable empties `ProjectsRoot()` but leaves `Home()` alone. `RecordFile` depends on the
  // latter, so the transcript is still found.
  EXPECT_EQ(ProjectsRoot(), "");
  EXPECT_EQ(RecordFile("sess-direct-1", "/w/x.y"), direct);
}

// The words from the variable replace "--acp" and do not add to it, while the permission arguments
// follow in every case. An unset or blank variable gives the default. A JSON list can hold a word
// with a space, such as "x y"; a text that does not parse as JSON is split at blanks, so `bad
// json)` falls apart into separate words.
TEST_F(HomeTest, CommandLineKeepsThePermissionArgumentsLast) {
  const std::string bin = exe("bin/codebuddy");
  install(bin);
  const std::vector<std::string> ask = {"--permission-mode", "default"};
  const std::vector<std::string> skip = {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"};
  struct Case {
    // A null pointer stands for the variable being unset.
    const char* args;
    std::vector<std::string> words;
  } cases[] = {
      {nullptr, {"--acp"}},
      {"   ", {"--acp"}},
      {R"(["--acp","--model","x y"])", {"--acp", "--model", "x y"}},
      {R"([ "--acp", bad json)", {"[", "\"--acp\",", "bad", "json"}},
      {"  --acp   --verbose ", {"--acp", "--verbose"}},
  };
  for (const Case& c : cases) {
    env_.Set("VESK_CODEBUDDY_ARGS", c.args);
    for (bool skipPerm : {false, true}) {
      // The expected line is put together in the order the command must have: program, words,
      // permission arguments.
      std::vector<std::string> want = {bin};
      want.insert(want.end(), c.words.begin(), c.words.end());
      const auto& perm = skipPerm ? skip : ask;
      want.insert(want.end(), perm.begin(), perm.end());
      auto got = CommandSpec(skipPerm);
      // Stops the test here, because the next line reads the value.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want) << (c.args ? c.args : "(unset)") << " skip=" << skipPerm;
    }
  }
}

TEST_F(HomeTest, NoProgramIsNotInstalled) {
  // Covers words that switch the program off, in capitals and with blanks around them too, the
  // empty value, and a path where no file exists.
  for (const char* bin : {"off", " NONE ", "-", "", "/no/such/codebuddy"}) {
    install(bin);
    auto got = CommandSpec(false);
    ASSERT_FALSE(got.has_value()) << bin;
    EXPECT_EQ(got.error().message, kErrNotInstalled);
    // The plain error carries only its text and code, so this also checks that `ErrorStatus`
    // recognises it by the exact message.
    EXPECT_EQ(ErrorStatus(got.error()), std::make_pair(503, std::string(kErrNotInstalled)));
  }
  // A file without execute rights is no program either.
  std::string plain = home_.Write("bin/codebuddy", "#!/bin/sh\n");
  install(plain);
  EXPECT_EQ(Program(), "");
}

TEST_F(HomeTest, EnvironmentAlwaysHasPythonUTF8AndTheChosenHome) {
  auto get = [](const std::vector<std::string>& env, std::string_view key) {
    // The placeholder makes a missing variable visible and distinct from an empty one.
    return osutil::GetEnv(env, key).value_or("(unset)");
  };
  // The service's own value is 0, so reading 1 below proves that it is replaced and not merely
  // inherited.
  env_.Set("PYTHONUTF8", "0");
  env_.Set("CODEBUDDY_HOME", "/service-own");
  auto plain = SubprocessEnv("/opt/cb/codebuddy", "");
  EXPECT_EQ(get(plain, "PYTHONUTF8"), "1");
  EXPECT_EQ(get(plain, "CODEBUDDY_HOME"), "/service-own");  // inherited, not chosen by us
  EXPECT_EQ(get(plain, "VESK_SESSION_ID"), "(unset)");

  env_.Set("VESK_CODEBUDDY_HOME", "  /vesk-cb  ");
  auto resumed = SubprocessEnv("/opt/cb/codebuddy", "sess-resume-1");
  // The VESK variable wins over the inherited /service-own, with its blanks cut.
  EXPECT_EQ(get(resumed, "CODEBUDDY_HOME"), "/vesk-cb");
  EXPECT_EQ(get(resumed, "VESK_SESSION_ID"), "sess-resume-1");
  // The program's own folder must be on the search path of the process.
  EXPECT_NE(get(resumed, "PATH").find("/opt/cb"), std::string::npos);

  // Values given by the caller beat both the VESK home, which is still set here, and the default
  // for `PYTHONUTF8`.
  auto own = SubprocessEnv("/opt/cb/codebuddy", "", {{"CODEBUDDY_HOME", "/mine"}, {"PYTHONUTF8", "2"}});
  EXPECT_EQ(get(own, "CODEBUDDY_HOME"), "/mine");
  EXPECT_EQ(get(own, "PYTHONUTF8"), "2");
}

TEST(ErrorStatusTest, RulesInOrderAndPhrasesInContext) {
  using acpruntime::RuntimeError;
  const std::string notLoggedIn(kErrNotLoggedIn);
  // Fills both places: the message with the "jsonrpc error" prefix and the bare rpc message. The
  // row "the rpc message decides" expects a sentence without the prefix, which tells the two
  // apart.
  auto rpc = [](int64_t code, std::string msg) {
    RuntimeError e = RuntimeError::Plain("jsonrpc error " + std::to_string(code) + ": " + msg);
    e.rpc = jsonrpc::RPCError{.code = code, .message = msg};
    return e;
  };
  // With the default cause no timeout or cancel rule applies, so the text alone decides.
  auto plain = [](std::string msg, Code cause = Code::kUnknown) {
    RuntimeError e = RuntimeError::Plain(std::move(msg));
    e.cause = cause;
    return e;
  };
  const std::string quota = "已达 WorkBuddy 额度上限，请稍后再试";
  const std::string missing = "未找到该 WorkBuddy 会话记录";
  // Rows follow the order of the rules, and some fit two of them. "quota: model not found"
  // contains phrases for both 429 and 404 and must give 429. The rows holding 429 within a longer
  // word fall through to 502.
  struct Case {
    std::string name;
    RuntimeError err;
    int status;
    std::string msg;
  } cases[] = {
      {"a failure keeps its own", RuntimeError::Fail(410, "会话已归档"), 410, "会话已归档"},
      {"not installed", plain(std::string(kErrNotInstalled)), 503, std::string(kErrNotInstalled)},
      {"not logged in", plain(notLoggedIn), 401, notLoggedIn},
      {"the runtime's auth error", RuntimeError{.msg = "x", .auth = true}, 401, notLoggedIn},
      {"-32000", rpc(-32000, "need auth"), 401, notLoggedIn},
      {"deadline", plain("context deadline exceeded", Code::kTimeout), 504, "WorkBuddy 响应超时，请稍后重试"},
      {"cancelled", plain("context canceled", Code::kCanceled), 409, "操作已取消"},
      {"closed", RuntimeError{.msg = "jsonrpc connection closed", .connClosed = true}, 503,
       "WorkBuddy 进程连接已断开，请重试"},
      {"login phrase", plain("Error: Login Required"), 401, notLoggedIn},
      {"a leading 429", plain("429 from upstream"), 429, quota},
      {"quota before not found", plain("quota: model not found"), 429, quota},
      {"not found in capitals", plain("SESSION NOT FOUND: abc"), 404, missing},
      {"the rpc message decides", rpc(-32602, "Invalid params: model"), 400, "参数不正确：Invalid params: model"},
      {"invalid argument keeps its case", plain("Invalid Argument x"), 400, "参数不正确：Invalid Argument x"},
      // In context: a longer number holding 429 is no quota error, and a
      // missing program is no missing session.
      {"429 inside a number", plain("request 14290 rejected by gateway"), 502,
       "无法执行 WorkBuddy 操作：request 14290 rejected by gateway"},
      {"429 inside an id", plain("trace a429b rejected by gateway"), 502,
       "无法执行 WorkBuddy 操作：trace a429b rejected by gateway"},
      {"command not found", plain("sh: codebuddy: command not found"), 502,
       "无法执行 WorkBuddy 操作：sh: codebuddy: command not found"},
      {"anything else", plain("boom"), 502, "无法执行 WorkBuddy 操作：boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorStatus(c.err), std::make_pair(c.status, c.msg)) << c.name;

  // The remaining lines go through the other overloads: no error at all gives 200, and a plain
  // error must keep its closed-connection mark, its timeout code or its exact text on the way to
  // the shared rules.
  EXPECT_EQ(ErrorStatus(std::optional<RuntimeError>()), std::make_pair(200, std::string()));
  EXPECT_EQ(ErrorStatus(jsonrpc::ErrConnClosed()).first, 503);
  EXPECT_EQ(ErrorStatus(Error(Code::kTimeout, "context deadline exceeded")).first, 504);
  EXPECT_EQ(ErrorStatus(errNotLoggedIn()), std::make_pair(401, notLoggedIn));
}

}  // namespace
}  // namespace vesk::codebuddy
