// The real service in a data home of its own, for the end-to-end session
// tests of one agent kind: a project folder below the user's home, a trash,
// Claude Code and Codex switched off, the service started on free ports with
// a runtime folder of its own, and requests on its admin socket.
//
//   class MySession : public e2e::AgentSession {
//     void configure() override { cli_.SetEnv("VESK_MY_BIN", FAKE_MY); }
//   };
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

class AgentSession : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    work_ = cli_.Root() + "/user/code/demo/app";
    std::filesystem::create_directories(work_);
    trash_ = cli_.Root() + "/trash";
    std::filesystem::create_directories(trash_);
    configure();
    cli_.SetEnv("VESK_CLAUDE_CMD", "-");
    cli_.SetEnv("VESK_CODEX_BIN", cli_.Root() + "/no-codex");
    cli_.SetEnv("VESK_NO_LOGIN_ENV", "1");
    cli_.SetEnv("VESK_TRASH_DIR", trash_);
    cli_.SetEnv("HOME", cli_.Root() + "/user");
    for (const auto& [k, v] : extraEnv()) cli_.SetEnv(k, v);
    fixture();
    UseFreePorts(cli_.Home());
    runtimeDir_ = UseOwnRuntimeDir(cli_);
    auto start = cli_.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
  }
  void TearDown() override { (void)cli_.Run({"stop"}); }

  // The agent's own program, files and environment, before the service starts.
  virtual void configure() = 0;
  // Files the service must find at its start.
  virtual void fixture() {}
  // Variables a derived fixture sets over the rest.
  virtual Env extraEnv() { return {}; }
  // An idle-sleep pass every 1.2 s that closes a process idle for a second.
  static Env QuickSleep() { return {{"VESK_TEST_TICK", "20"}, {"VESK_SLEEP_AFTER", "1"}}; }

  CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }
  // One request on the admin socket: the status and the decoded body.
  std::pair<int, jsx::Value> call(std::string method, std::string target, std::string body = "") {
    testkit::ScopedEnv env;
    env.Set("XDG_RUNTIME_DIR", runtimeDir_.c_str());
    localipc::Request req{.method = std::move(method), .target = target, .body = std::move(body)};
    if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto res = localipc::Call(cli_.Home(), req, {.deadline = localipc::After(std::chrono::seconds(30))});
    EXPECT_TRUE(res) << target;
    if (!res) return {0, {}};
    auto v = jsx::Decode(res->body);
    return {res->status, v ? *v : jsx::Value()};
  }
  jsx::Value overview() { return call("GET", "/api/sessions").second; }
  // The session's row of the overview; absent when it has none.
  jsx::Value rowOf(const std::string& id) {
    const jsx::Value ov = overview();
    if (const auto* rows = jsx::Get(ov, "sessions").AsList())
      for (const auto& r : *rows)
        if (jsx::Str(jsx::Get(r, "session")) == id) return r;
    return {};
  }
  std::string serverLog() { return testkit::ReadAll(cli_.Home() + "/server.log"); }

  // A session of `agent` made with a first message goes idle, the sleep
  // pass (`QuickSleep`) closes its process, and the next message wakes it.
  void expectIdleSleepAndWake(const std::string& agent) {
    using namespace std::chrono_literals;
    auto created = run({"new", work_, "--agent", agent, "say:醒着"});
    ASSERT_EQ(created.code, 0) << created.err;
    const std::string id(jsx::Trim(created.out));
    EXPECT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(rowOf(id), "status")) == "idle"; }, 20s));
    EXPECT_TRUE(Eventually([&] { return !jsx::Truthy(jsx::Get(rowOf(id), "live")); }, 30s))
        << jsx::Marshal(rowOf(id)).value_or("");
    EXPECT_THAT(serverLog(), testing::HasSubstr("休眠：关掉"));
    auto sent = run({"send", id, "say:又醒了"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    auto waited = run({"wait", id, "--timeout", "60"});
    EXPECT_EQ(waited.out, "空闲\n") << waited.err;
    EXPECT_EQ(run({"view", id}).out, "又醒了\n");
  }

  VeskCli cli_;
  std::string work_, trash_, runtimeDir_;
};

}  // namespace vesk::e2e
