// Two real `vesk` services of one seeded host group: the voice preferences,
// key and hotwords of one host's voice.json reach the other's, and so does a
// later clear of the key.
#include <signal.h>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/e2e_util.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;

class VoiceHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto hosts = HostGroup::Make(a_.Root(), {&a_, &b_}, "100");  // the 30 s announce loop every 3 s
    ASSERT_TRUE(hosts) << hosts.error().message;
    hosts_ = std::move(*hosts);
    seeds_ = hosts_->Seeds();
    hosts_->Seed(seeds_);
  }
  void start(VeskCli& cli) {
    auto started = hosts_->Start(cli);
    ASSERT_TRUE(started) << started.error().message;
  }
  static jsx::Value voice(VeskCli& cli) {
    return jsx::Decode(testkit::ReadAll(cli.Home() + "/voice.json")).value_or(jsx::Value());
  }
  static std::string member(VeskCli& cli, std::string_view key) {
    return jsx::Marshal(jsx::Get(voice(cli), key)).value_or("");
  }

  VeskCli a_, b_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<HostGroup> hosts_;
};

TEST_F(VoiceHostsTest, TheSecondHostTakesTheFirstHostsVoiceSettings) {
  testkit::WriteAll(a_.Home() + "/voice.json", R"({
  "mode": "custom", "autoSend": true, "prefsUpdatedAt": 1000,
  "apiKey": "sk-desk-1234", "keyUpdatedAt": 1000,
  "hotwords": ["栗舟", "WebRTC"], "hotwordsUpdatedAt": 1000
})");
  start(a_);
  start(b_);
  EXPECT_TRUE(Eventually(
      [&] {
        return member(b_, "apiKey") == R"("sk-desk-1234")" && member(b_, "mode") == R"("custom")" &&
               member(b_, "autoSend") == "true" && member(b_, "hotwords") == R"(["栗舟","WebRTC"])";
      },
      30s))
      << testkit::ReadAll(b_.Home() + "/voice.json");
  EXPECT_EQ(testkit::ModeOf(b_.Home() + "/voice.json"), 0600u);

  // A clear of the key on the first host, newer than the key: the second
  // host's key goes too.
  ASSERT_TRUE(a_.Run({"stop"}));
  testkit::WriteAll(a_.Home() + "/voice.json", R"({
  "mode": "custom", "autoSend": true, "prefsUpdatedAt": 1000,
  "keyUpdatedAt": 2000, "keyClearedAt": 2000,
  "hotwords": ["栗舟", "WebRTC"], "hotwordsUpdatedAt": 1000
})");
  start(a_);
  EXPECT_TRUE(Eventually([&] { return jsx::Get(voice(b_), "apiKey").IsAbsent() && member(b_, "keyClearedAt") == "2000"; },
                         30s))
      << testkit::ReadAll(b_.Home() + "/voice.json");
  EXPECT_EQ(member(b_, "hotwords"), R"(["栗舟","WebRTC"])") << "the rest stays";
}

// The hotword words of the command line on the real service: the change
// reaches the other host through the group document.
TEST_F(VoiceHostsTest, HotwordWordsReachTheSecondHost) {
  start(a_);
  start(b_);
  auto run = [&](VeskCli& cli, std::vector<std::string> args) {
    auto r = cli.Run(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : CliResult{};
  };
  CliResult added = run(a_, {"voice", "hotwords", "add", "栗舟", "WebRTC", "工单"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "已新增 3 个，当前共 3 个自定义热词\n");
  CliResult removed = run(a_, {"voice", "hotwords", "rm", "webrtc"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  CliResult listed = run(a_, {"voice", "hotwords", "list", "--json"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(jsx::Marshal(jsx::Decode(listed.out).value_or(jsx::Value())).value_or(""), R"(["栗舟","工单"])");
  EXPECT_TRUE(Eventually([&] { return member(b_, "hotwords") == R"(["栗舟","工单"])"; }, 30s))
      << testkit::ReadAll(b_.Home() + "/voice.json");
  CliResult there = run(b_, {"voice", "hotwords"});
  EXPECT_EQ(there.code, 0) << there.err;
  EXPECT_EQ(there.out, "共 2 个自定义热词：\n栗舟\n工单\n");
}

}  // namespace
}  // namespace vesk::e2e
