// Every test of this binary runs with a Codex home of its own and without
// the machine's API key: the user's login (its fingerprint, a rebind after
// it changed, the account state) must not decide what a test sees.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::codex {
namespace {

class HermeticCodex : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    env_ = std::make_unique<testkit::ScopedEnv>();
    env_->Set("CODEX_HOME", home_->path().c_str());
    env_->Set("OPENAI_API_KEY", nullptr);
  }
  void TearDown() override {
    env_.reset();
    home_.reset();
  }

 private:
  std::optional<testkit::TempDir> home_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};

[[maybe_unused]] const auto* kHermetic = ::testing::AddGlobalTestEnvironment(new HermeticCodex);

}  // namespace
}  // namespace vesk::codex
