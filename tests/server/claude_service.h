// A service in this process with the real Claude Code program registered,
// driven against the loopback fake of the Messages API in a test home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "claude/provider.h"
#include "server/agents/builtin.h"
#include "server/testing.h"
#include "support/agents.h"
#include "support/fake_messages.h"

namespace vesk::server::testing {

// Prepares a test home, a loopback Messages API and the Claude provider, and joins them by giving
// the provider's runtime the launch environment that leads to the API. It does not call Start: a
// derived fixture or test does so once its own variables and scripted replies are in place.
class ClaudeServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("claude");
    // Stops before api_ exists, so a derived SetUp has to check for a fatal failure before it uses
    // api_.
    ASSERT_FALSE(bin_.empty()) << "Claude Code is not installed in " << testsupport::AgentCache()
                               << " (run scripts/setup.sh)";
    api_ = testsupport::FakeMessagesAPI::Start().value();
    config_ = tmp_.Path("claude");
    work_ = tmp_.Path("projects/demo/work");
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(work_);
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", tmp_.path()},  // sessions may only use folders under the home
             {"VESK_CLAUDE_CMD", bin_},
             {"VESK_NO_LOGIN_ENV", "1"},
             {"CLAUDE_CONFIG_DIR", config_},
             {"VESK_PROJECTS", config_ + "/projects"}})
      env_.emplace_back(std::make_unique<testkit::ScopedEnv>(k, v));
    ServiceTest::SetUp();
    // Registers the provider only if the service has none of this kind yet.
    if (!state().providerByKind.contains("claude")) {
      ASSERT_TRUE(RegisterProvider(state(), NewClaudeProvider(state())));
    }
    auto* claude = dynamic_cast<claude::Provider*>(state().providerByKind.at("claude"));
    ASSERT_TRUE(claude);
    claude->Rt().SetLaunchEnv(testsupport::ClaudeCodeEnv(api_->BaseURL(), config_));
  }
  void TearDown() override {
    // The service goes first, because the program it launched is set up to talk to the API
    // destroyed next.
    ServiceTest::TearDown();
    api_.reset();
  }

  std::string bin_, config_, work_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::unique_ptr<testsupport::FakeMessagesAPI> api_;
};

}  // namespace vesk::server::testing
