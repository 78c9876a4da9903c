#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "codex/client.h"
#include "support/agents.h"
#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

using namespace std::chrono_literals;

agent::Ctx within(std::chrono::seconds s = 60s) { return agent::Ctx{}.WithTimeout(s); }

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::AgentBin("codex");
    ASSERT_FALSE(bin_.empty()) << "the Codex CLI is not installed: run scripts/setup.sh";
    env_.Set("VESK_CODEX_BIN", bin_.c_str());
    env_.Set("VESK_CODEX_ARGS", nullptr);
    ResetBinCache();
    home_ = tmp_.path() + "/codex-home";
    std::filesystem::create_directories(home_);
    // A provider of our own on a port nothing listens on, and no plugin
    // lookups at start.
    std::ofstream(home_ + "/config.toml") << "model = \"gpt-fake\"\n"
                                             "model_provider = \"fake\"\n"
                                             "[model_providers.fake]\n"
                                             "name = \"fake\"\n"
                                             "base_url = \"http://127.0.0.1:9/v1\"\n"
                                             "wire_api = \"responses\"\n"
                                             "env_key = \"VESK_FAKE_CODEX_KEY\"\n"
                                             "[features]\n"
                                             "plugins = false\n";
  }

  CResult<std::unique_ptr<Client>> Start() {
    return Client::Start(within(), home_, {{"CODEX_HOME", home_}, {"VESK_FAKE_CODEX_KEY", "x"}},
                         nullptr, nullptr);
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  std::string bin_, home_;
};

TEST_F(CodexCLITest, HandshakeModelsAndAMissingThread) {
  auto client = Start();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_NE((*client)->UserAgent().find("vesk"), std::string::npos) << (*client)->UserAgent();
  EXPECT_EQ(std::filesystem::weakly_canonical((*client)->CodexHome()),
            std::filesystem::weakly_canonical(home_));
  EXPECT_GT((*client)->PID(), 0);

  auto models = (*client)->ModelList(within(), true);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_FALSE(models->empty());

  ThreadResumeParams p{.threadId = "00000000-0000-4000-8000-000000000000", .excludeTurns = true};
  ThreadResumeResult out;
  auto st = (*client)->ThreadResume(within(), p, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorStatus(st.error()).first, 404) << st.error().message();

  ASSERT_TRUE((*client)->Close(2s));
  EXPECT_TRUE((*client)->Done().WaitFor(5s));
}

}  // namespace
}  // namespace vesk::codex
