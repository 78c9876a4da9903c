#include "subenv/subenv.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/process.h"
#include "subenv/testing.h"
#include "testkit/testkit.h"

namespace vesk::subenv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::optional<std::string> valueOf(const Env& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      return e.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// What a real child receives: `env -0` run with the built environment.
Env childEnv(const Env& env) {
  auto out = osutil::Run({.program = "/usr/bin/env", .args = {"-0"}, .env = env});
  EXPECT_TRUE(out.has_value());
  Env got;
  if (!out) return got;
  std::string_view body = out->out;
  while (!body.empty()) {
    size_t nul = body.find('\0');
    got.emplace_back(body.substr(0, nul));
    if (nul == std::string_view::npos) break;
    body.remove_prefix(nul + 1);
  }
  return got;
}

std::string script(const testkit::TempDir& tmp, std::string_view name, std::string_view body) {
  std::string p = tmp.Write(name, fmt::format("#!/bin/sh\n{}\n", body));
  ::chmod(p.c_str(), 0755);
  return p;
}

// Every test runs in an isolated data home, so `Build` starts from this
// process's own environment unless a test says otherwise.
class SubenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_HOME", home_.path().c_str());
    env_.Set("BU_CDP_WS", nullptr);
    env_.Set("VESK_SESSION_ID", nullptr);
  }
  void TearDown() override {
    SetSharedEnv("BU_CDP_WS", "");
    SetSharedEnv("SHARED_X", "");
  }
  testkit::TempDir home_;
  testkit::ScopedEnv env_;
};

TEST_F(SubenvTest, ChildGetsTheTableOfVariables) {
  env_.Set("CLAUDECODE", "1");
  env_.Set("CLAUDE_CONFIG_DIR", "/x");
  env_.Set("claude_code_entrypoint", "cli");
  env_.Set("CLAUDE", "kept");
  env_.Set("TMUX", "/tmp/tmux-1/default,1,0");
  env_.Set("tmux_pane", "%1");
  env_.Set("VESK_TURN_SECRET", "turn-secret");
  env_.Set("VESK_ICE_SERVERS", "[{\"urls\":\"turn:x\"}]");
  env_.Set("VESK_DAEMON", "1");
  env_.Set("VESK_TEST_MARK", "kept");
  env_.Set("SHARED_X", "own");
  SetSharedEnv(" SHARED_X ", "shared");
  SetSharedEnv("BU_CDP_WS", "ws://127.0.0.1:9222/devtools/browser/1");

  Env got = childEnv(Build({.SessionID = "s1",
                            .ExtraEnv = {{"CLAUDE_CONFIG_DIR", "/given"}, {"EXTRA_ONE", "1"}}}));

  struct Case {
    std::string key;
    std::optional<std::string> want;  // none: the child must not have it
  };
  const Case cases[] = {
      {"CLAUDECODE", std::nullopt},
      {"claude_code_entrypoint", std::nullopt},
      {"CLAUDE", "kept"},
      {"TMUX", std::nullopt},
      {"tmux_pane", std::nullopt},
      {"VESK_TURN_SECRET", std::nullopt},
      {"VESK_ICE_SERVERS", std::nullopt},
      {"VESK_DAEMON", std::nullopt},
      {"VESK_TEST_MARK", "kept"},
      {"VESK_HOME", home_.path()},  // a child's `vesk` must reach this very service
      {"VESK_SESSION_ID", "s1"},
      {"SHARED_X", "own"},  // the user's own value wins over a shared one
      {"BU_CDP_WS", "ws://127.0.0.1:9222/devtools/browser/1?sid=s1"},
      {"CLAUDE_CONFIG_DIR", "/given"},  // the caller's own variables win over the table
      {"EXTRA_ONE", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(got, c.key), c.want) << c.key;
}

TEST_F(SubenvTest, PathPutsTheProgramFirstOrLastAndTheAgentFoldersLast) {
  env_.Set("HOME", home_.path().c_str());
  env_.Set("PATH", "/usr/bin:/bin");
  Env env = Build({.ExtraPathDirs = {" /opt/extra ", ""}});
  auto path = valueOf(env, "PATH");
  ASSERT_TRUE(path);
  const std::string h = home_.path();
  // The test program is not named "vesk": its folder goes last with the
  // agent folders, not first.
  EXPECT_THAT(*path, ::testing::StartsWith("/usr/bin:/bin:"));
  EXPECT_THAT(*path, ::testing::EndsWith(
                         fmt::format(":{0}/.local/bin:{0}/.gemini/bin:{0}/.npm-global/bin:/opt/extra", h)));

  env_.Set("PATH", nullptr);
  env = Build();
  path = valueOf(env, "PATH");
  ASSERT_TRUE(path);
  EXPECT_THAT(*path, HasSubstr(h + "/.local/bin"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
}

TEST_F(SubenvTest, ExtraPathReplacesTheComputedOne) {
  EXPECT_EQ(valueOf(Build({.ExtraEnv = {{"PATH", "/only"}}}), "PATH"), "/only");
  EXPECT_EQ(valueOf(Build({.ExtraEnv = {{"PATH", ""}}}), "PATH"), "");
}

TEST_F(SubenvTest, PathListOperations) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> dirs;
    bool prepend;
    Env want;
  };
  const Case cases[] = {
      {"no PATH appends one", {"A=1"}, {"/x"}, false, {"A=1", "PATH=/x"}},
      {"blank folders change nothing", {"PATH=/a"}, {" ", ""}, true, {"PATH=/a"}},
      {"same folder spelled three ways keeps the first",
       {"PATH=/a/b:/a/b/:/a/./b:/c"},
       {"/a/b/."},
       false,
       {"PATH=/a/b:/c"}},
      {"prepending moves a folder to the front", {"PATH=/a:/b"}, {"/b"}, true, {"PATH=/b:/a"}},
      {"appending keeps its old place", {"PATH=/a:/b"}, {"/a"}, false, {"PATH=/a:/b"}},
      {"position kept, empty elements dropped", {"A=1", "PATH=/a::/b", "B=2"}, {"/z"}, true,
       {"A=1", "PATH=/z:/a:/b", "B=2"}},
      {"keys compare exactly on this system", {"Path=/w"}, {"/x"}, false, {"Path=/w", "PATH=/x"}},
  };
  for (const auto& c : cases) {
    Env got = c.prepend ? PrependPathDirs(c.env, c.dirs) : AppendPathDirs(c.env, c.dirs);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SubenvTest, SetEnvReplacesTheFirstOrAppends) {
  EXPECT_EQ(SetEnv({"A=1", "NOEQ", "B=2", "A=3"}, "A", "9"), (Env{"A=9", "NOEQ", "B=2", "A=3"}));
  EXPECT_EQ(SetEnv({"NOEQ"}, "C", ""), (Env{"NOEQ", "C="}));
  EXPECT_TRUE(SkipKey("claude_anything"));
  EXPECT_TRUE(SkipKey("TMUX"));
  EXPECT_FALSE(SkipKey("CLAUDE"));
  EXPECT_FALSE(SkipKey("TMUX_TMPDIR"));
}

TEST_F(SubenvTest, SharedDevToolsAddressGetsTheSessionOnlyOnLoopback) {
  struct Case {
    std::string addr;
    std::string sid;
    std::string want;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222", "s1", "ws://127.0.0.1:9222?sid=s1"},
      {"ws://[::1]:9222/devtools?a=1", "s 1", "ws://[::1]:9222/devtools?a=1&sid=s+1"},
      {"wss://LOCALHOST:1/x", "a&b", "wss://LOCALHOST:1/x?sid=a%26b"},
      {"ws://127.0.0.1/devtools", "s1", "ws://127.0.0.1/devtools"},          // no port
      {"ws://10.0.0.2:9222/devtools", "s1", "ws://10.0.0.2:9222/devtools"},  // not loopback
      {"http://127.0.0.1:9222/json", "s1", "http://127.0.0.1:9222/json"},    // not a WebSocket
      {"ws://127.0.0.1:9222/?sid=old", "s1", "ws://127.0.0.1:9222/?sid=old"},
      {"ws://127.0.0.1:9222", "", "ws://127.0.0.1:9222"},  // no session: as registered
  };
  for (const auto& c : cases) {
    SetSharedEnv("BU_CDP_WS", c.addr);
    EXPECT_EQ(valueOf(Build({.SessionID = c.sid}), "BU_CDP_WS"), c.want) << c.addr;
  }
  SetSharedEnv("BU_CDP_WS", "");
  EXPECT_EQ(valueOf(Build({.SessionID = "s1"}), "BU_CDP_WS"), std::nullopt);
}

TEST_F(SubenvTest, OwnValueBlocksTheSharedOneOnlyWhenNotEmpty) {
  SetSharedEnv("BU_CDP_WS", "ws://127.0.0.1:9222");
  env_.Set("BU_CDP_WS", "");
  EXPECT_EQ(valueOf(Build({.SessionID = "s1"}), "BU_CDP_WS"), "ws://127.0.0.1:9222?sid=s1");
  env_.Set("BU_CDP_WS", "ws://127.0.0.1:1/mine");
  EXPECT_EQ(valueOf(Build({.SessionID = "s1"}), "BU_CDP_WS"), "ws://127.0.0.1:1/mine");
  // Without a session an inherited session id passes through.
  env_.Set("VESK_SESSION_ID", "outer");
  EXPECT_EQ(valueOf(Build(), "VESK_SESSION_ID"), "outer");
}

TEST_F(SubenvTest, LoginShellEnvironment) {
  testkit::TempDir tmp;
  const Env base = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "KEEP=1"};
  // A profile that prints banners on both streams and adds to PATH.
  tmp.Write(".bash_profile", "echo 'Welcome!'; echo warn >&2\nexport FROM_PROFILE=yes\n"
                             "export PATH=/opt/profile/bin:$PATH\n");
  tmp.Write(".bash_logout", "echo bye\n");
  auto got = LoginShellEnv("/bin/bash", base, std::chrono::seconds(10));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(valueOf(*got, "FROM_PROFILE"), "yes");
  EXPECT_EQ(valueOf(*got, "KEEP"), "1");
  // /etc/profile may set its own PATH first; the user's profile comes after.
  EXPECT_THAT(valueOf(*got, "PATH").value_or(""), ::testing::StartsWith("/opt/profile/bin:"));

  struct Case {
    const char* name;
    std::string body;
    Code code;
  };
  const Case cases[] = {
      {"hangs", "exec sleep 30", Code::kTimeout},
      {"exits non-zero", "/bin/sh -c \"$2\"; exit 3", Code::kUnavailable},
      {"prints no environment", "echo hello", Code::kInvalid},
  };
  for (const auto& c : cases) {
    auto r = LoginShellEnv(script(tmp, c.name, c.body), base, std::chrono::milliseconds(300));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
  }
}

// The login environment is read once; a hanging shell gives the service's
// own environment after the deadline and one log line.
TEST_F(SubenvTest, BuildUsesTheLoginEnvironmentOnceOrFallsBack) {
  testkit::TempDir tmp;
  env_.Set("VESK_HOME", nullptr);
  env_.Set("XDG_DATA_HOME", nullptr);
  env_.Set("VESK_NO_LOGIN_ENV", nullptr);
  env_.Set("VESK_AGY_LOGIN", nullptr);
  env_.Set("HOME", tmp.path().c_str());
  env_.Set("SHELL", script(tmp, "shell", "export FROM_LOGIN=yes\nexec /bin/sh -c \"$2\"").c_str());
  ResetLoginEnvForTesting(std::chrono::seconds(10));
  EXPECT_EQ(valueOf(Build(), "FROM_LOGIN"), "yes");
  env_.Set("LATER", "1");
  EXPECT_EQ(valueOf(Build(), "LATER"), std::nullopt);  // the login environment stays as read
  EXPECT_EQ(valueOf(Build({.ExtraEnv = {{"LATER", "2"}}}), "LATER"), "2");
  env_.Set("VESK_NO_LOGIN_ENV", "1");
  EXPECT_EQ(valueOf(Build(), "LATER"), "1");  // the service's current environment
  EXPECT_EQ(RegistryPathDirs(), std::vector<std::string>{});
  env_.Set("VESK_NO_LOGIN_ENV", nullptr);

  env_.Set("SHELL", script(tmp, "hang", "exec sleep 30").c_str());
  ResetLoginEnvForTesting(std::chrono::milliseconds(300));
  testkit::LogCapture log;
  Env env = Build();
  EXPECT_EQ(valueOf(env, "LATER"), "1");
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("环境：读取登录 shell")));
  Build();
  EXPECT_EQ(log.lines().size(), 1u);
  ResetLoginEnvForTesting();
}

}  // namespace
}  // namespace vesk::subenv
