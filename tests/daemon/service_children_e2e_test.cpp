// What the service's children leave and get: the real service with a
// CodeBuddy agent wrapped in a script that, like an agent's tool, starts
// programs that detach into sessions of their own, and that takes its time
// to end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "osutil/procgroup.h"
#include "support/agent_session.h"
#include "support/e2e_util.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ServiceChildren : public e2e::AgentSession {
 protected:
  void configure() override {
    // The service is started with the person's mask, one it would not pick.
    oldMask_ = ::umask(027);
    strays_ = cli_.Root() + "/strays";
    agentMask_ = cli_.Root() + "/agent-umask";
    const std::string agent = cli_.Root() + "/codebuddy";
    // Two leftovers per start, each in a session of its own with a clean
    // environment: one that ends on SIGTERM, one that ignores it and keeps
    // starting children. The agent itself outlasts its standard input by 2 s.
    testkit::WriteAll(agent, fmt::format(R"(#!/bin/sh
umask > '{mask}'
/usr/bin/env -i /usr/bin/setsid /bin/sh -c 'echo $$ >> "$0"; exec sleep 300' '{strays}' </dev/null >/dev/null 2>&1 &
/usr/bin/env -i /usr/bin/setsid /bin/sh -c 'trap "" TERM; echo $$ >> "$0"; while :; do /bin/sleep 1; done' '{strays}' </dev/null >/dev/null 2>&1 &
trap '' TERM
'{fake}' "$@"
sleep 2
)",
                                         fmt::arg("mask", agentMask_), fmt::arg("strays", strays_),
                                         fmt::arg("fake", FAKE_CODEBUDDY)));
    fs::permissions(agent, fs::perms::owner_all);
    const std::string cbHome = cli_.Root() + "/user/.codebuddy";
    fs::create_directories(cbHome);
    std::ofstream(cbHome + "/auth.json") << R"({"accessToken":"token-one","userId":"u-1"})";
    cli_.SetEnv("VESK_CODEBUDDY_BIN", agent);
    cli_.SetEnv("VESK_AGY", cli_.Root() + "/no-agy");
  }
  void TearDown() override {
    AgentSession::TearDown();
    ::umask(oldMask_);
    // Whatever a failing run left must not outlive the test either.
    for (int pid : strays()) {
      if (osutil::ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::vector<int> strays() {
    std::vector<int> out;
    std::istringstream in(testkit::ReadAll(strays_));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  int servicePid() {
    const std::string text = testkit::ReadAll(cli_.Home() + "/server.pid");
    return text.empty() ? 0 : std::stoi(text);
  }
  // A session of the wrapped agent; its leftovers are running once it is made.
  std::string newSession() {
    const size_t before = strays().size();
    auto made = run({"new", work_, "--agent", "codebuddy"});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_TRUE(e2e::Eventually([&] { return strays().size() >= before + 2; }, 10s));
    const std::vector<int> now = strays();
    for (size_t i = before; i < now.size(); ++i) EXPECT_TRUE(osutil::ProcessAlive(now[i])) << now[i];
    return std::string(jsx::Trim(made.out));
  }

  mode_t oldMask_ = 022;
  std::string strays_, agentMask_;
};

// Programs an agent detached from everything are no orphans of the service
// past its end, however it was told to stop.
TEST_F(ServiceChildren, WhatAgentsDetachedEndsWithTheService) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "stop");
    if (bySignal) {
      ASSERT_EQ(run({"start"}).code, 0);
    }
    const int pid = servicePid();
    ASSERT_GT(pid, 0);
    (void)newSession();
    const std::vector<int> left = strays();
    if (bySignal) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      EXPECT_EQ(run({"stop"}).out, "服务已停止\n");
    }
    ASSERT_TRUE(e2e::Eventually([&] { return !osutil::ProcessAlive(pid); }, 30s));
    for (int stray : left) EXPECT_FALSE(osutil::ProcessAlive(stray)) << stray;
  }
}

// `stop` of a service that no `server.pid` names (started at logon or by an
// update) says so once it has ended: a service started right after it
// starts.
TEST_F(ServiceChildren, StopReturnsOnceTheServiceHasEnded) {
  const int pid = servicePid();
  ASSERT_GT(pid, 0);
  (void)newSession();
  fs::remove(cli_.Home() + "/server.pid");
  EXPECT_EQ(run({"stop"}).out, "服务已停止\n");
  EXPECT_FALSE(osutil::ProcessAlive(pid));

  cli_.SetEnv("VESK_TEST_TTL", "1");
  auto next = run({"serve"});
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_THAT(next.out, HasSubstr("Vesk 服务已启动"));
  EXPECT_THAT(next.out, ::testing::Not(HasSubstr("服务启动失败")));
}

// The agent and the shell commands of the composer make files with the
// mask the service was started with; the service's own files stay private.
TEST_F(ServiceChildren, ChildrenGetThePersonsMask) {
  const std::string id = newSession();
  EXPECT_EQ(jsx::Trim(testkit::ReadAll(agentMask_)), "0027");
  auto [status, reply] = call("POST", "/api/sessions/" + id + "/send",
                              R"({"text":"!umask; touch made.txt; mkdir made.d"})");
  EXPECT_EQ(status, 200) << jsx::Marshal(reply).value_or("");
  EXPECT_THAT(jsx::Marshal(reply).value_or(""), HasSubstr("0027"));
  struct stat st {};
  ASSERT_EQ(::stat((work_ + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((work_ + "/made.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  for (const auto& e : fs::recursive_directory_iterator(cli_.Home())) {
    // config.json is the fixture's.
    if (e.is_symlink() || e.path().filename() == "config.json") continue;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << fmt::format(" {:o}", st.st_mode & 0777);
  }
}

}  // namespace
}  // namespace vesk
