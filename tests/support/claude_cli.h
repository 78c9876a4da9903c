// A `vesk` service started through the command line in a test home, running
// the real Claude Code program against a loopback fake of the Messages API.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/agents.h"
#include "support/e2e_util.h"
#include "support/fake_messages.h"
#include "support/vesk_cli.h"

namespace vesk::testsupport {

class ClaudeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = AgentBin("claude");
    ASSERT_FALSE(bin.empty()) << "Claude Code is not installed in " << AgentCache() << " (run scripts/setup.sh)";
    auto api = FakeMessagesAPI::Start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    const std::string config = cli_.Root() + "/claude";
    work_ = cli_.Root() + "/user/code/demo/app";  // new sessions must lie below the user's home
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(work_);
    for (const auto& [k, v] : ClaudeServiceEnv(api_->BaseURL(), config, bin)) cli_.SetEnv(k, v);
    cli_.SetEnv("HOME", cli_.Root() + "/user");
    e2e::UseFreePorts(cli_.Home());
    runtimeDir_ = e2e::UseOwnRuntimeDir(cli_);
    BeforeStart();
    auto start = cli_.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
  }
  void TearDown() override {
    if (auto stop = cli_.Run({"stop"}); !stop || stop->code != 0) ADD_FAILURE() << "vesk stop failed";
  }
  // More of the test's own set-up, before the service starts.
  virtual void BeforeStart() {}

  e2e::CliResult run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : e2e::CliResult{};
  }

  e2e::VeskCli cli_;
  std::unique_ptr<FakeMessagesAPI> api_;
  std::string work_, runtimeDir_;
};

}  // namespace vesk::testsupport
